// The notification-area record: one first-version NOTIFYICONDATA, filled once when the window is
// created. The window handle and the icon are the view's to add.
#pragma once

#include <cstdint>
#include <string>

namespace kemto {

struct TrayData {
  static constexpr std::uint32_t kMessage = 0x0401;  // WM_USER + 1
  static constexpr std::uint32_t kFlags = 7;         // NIF_MESSAGE | NIF_ICON | NIF_TIP
  static constexpr std::size_t kTipCharacters = 63;  // szTip holds 64 with its NUL

  std::uint32_t cbSize = 0;
  std::uint32_t uID = 0;
  std::uint32_t uFlags = 0;
  std::uint32_t uCallbackMessage = 0;
  std::string tip;  // UTF-8, at most kTipCharacters characters

  // The record as the window's creation fills it.
  static TrayData filled();
};

// Mouse messages that arrive with the tray's callback message.
inline constexpr unsigned kLeftButtonUp = 0x0202;     // WM_LBUTTONUP
inline constexpr unsigned kRightButtonDown = 0x0204;  // WM_RBUTTONDOWN

// "kemto1.1a by tinkerhouse", CR, "пусков час: " and the start time as the user's long time format
// shows it; cut at the end to at most 63 characters.
std::string trayTip(const std::string& startTimeText);

}  // namespace kemto
