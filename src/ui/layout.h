// The main window's controls as data, shared by both views so the two windows cannot drift apart.
#pragma once

#include <span>

namespace kemto {

inline constexpr int kClientWidth = 272;
inline constexpr int kClientHeight = 175;
inline constexpr const char* kFontName = "MS Sans Serif";
inline constexpr int kFontPoints = 8;
inline constexpr int kFontPixels = 11;

enum class ControlKind { label, timePicker, edit, bevel, flatButton, checkBox, radioButton, link };

struct Control {
  const char* name;
  ControlKind kind;
  int left, top, width, height;
  const char* text;
  int tabOrder;  // -1: not a tab stop
  bool bold = false;
};

// In the order the window is built; positions and sizes in pixels of the client area.
std::span<const Control> controls();

// The control of that name; nullptr when there is none.
const Control* findControl(const char* name);

}  // namespace kemto
