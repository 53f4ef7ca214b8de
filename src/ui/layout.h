// The main window's controls as data, shared by both views so the two windows cannot drift apart.
#pragma once

#include <span>

namespace kemto {

inline constexpr int kClientWidth = 272;
inline constexpr int kClientHeight = 175;
inline constexpr const char* kFontName = "MS Sans Serif";
inline constexpr int kFontPoints = 8;
inline constexpr int kFontPixels = 11;

// The main window's controls, one each, in the order the window is built (the table's order).
// The ten settings' controls carry their names as the settings know them.
enum class ControlId {
  startTimeLabel,
  dtstarton,
  dialupNameLabel,
  edialupname,
  clockFrame,
  lclock,
  programLabel,
  eexepath,
  browseButton,
  optionsLabel,
  eexeoptions,
  cbping,
  epinghost,
  cbend,
  rbdiscon,
  rbshutdn,
  dtendon,
  cbautostart,
  makersLink,
};

enum class ControlKind { label, timePicker, edit, bevel, flatButton, checkBox, radioButton, link };

struct Control {
  ControlId id;
  const char* name;  // the native control's name, which tests and tools ask for
  ControlKind kind;
  int left, top, width, height;
  const char* text;
  int tabOrder;  // -1: not a tab stop; the stops are numbered from 0 without a gap
  bool bold = false;
};

// In the order the window is built, each at the index of its id; positions and sizes in pixels of
// the client area.
std::span<const Control> controls();

// The control of that id.
const Control& controlOf(ControlId id);

// The control of that name; nullptr when there is none.
const Control* findControl(const char* name);

// The tab stops in the order the Tab key walks them: by their tabOrder.
std::span<const ControlId> tabOrder();

}  // namespace kemto
