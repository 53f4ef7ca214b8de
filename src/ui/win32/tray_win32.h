// The tray icon on Win32: the record Shell_NotifyIcon takes and the mouse messages its callback
// brings, told in the core's words. Known to the window and to programs that drive it.
#pragma once

#include <windows.h>
// After windows.h, whose types it takes.
#include <shellapi.h>

#include <cwchar>
#include <optional>
#include <string>

#include "platform/win32/wide.h"
#include "ui/tray.h"

namespace kemto::win32 {

// What the notification area sends the window about its icon; the low word of lParam is the
// mouse message.
inline constexpr UINT kTrayCallbackMessage = WM_USER + 1;

// The record in its first version, which every Windows takes: the window's one icon (identifier
// 0), the callback message, the icon and the tip (UTF-8, cut to what the record holds).
inline NOTIFYICONDATAW trayRecord(HWND window, HICON icon, const std::string& tip) {
  NOTIFYICONDATAW record{};
  record.cbSize = NOTIFYICONDATAW_V1_SIZE;
  record.hWnd = window;
  record.uID = 0;
  record.uFlags = NIF_MESSAGE | NIF_ICON | NIF_TIP;
  record.uCallbackMessage = kTrayCallbackMessage;
  record.hIcon = icon;
  std::wstring text = widen(tip);
  constexpr size_t kRoom = sizeof record.szTip / sizeof record.szTip[0] - 1;
  if (text.size() > kRoom) {
    text.resize(kRoom);
    if (!text.empty() && text.back() >= 0xD800 && text.back() < 0xDC00) text.pop_back();
  }
  std::wmemcpy(record.szTip, text.c_str(), text.size() + 1);
  return record;
}

// The click that a mouse message of the callback makes: the left button's release, the right
// button's press; any other (a move, the right button's release, ...) is none.
inline std::optional<TrayClick> trayClickOf(UINT mouseMessage) {
  switch (mouseMessage) {
    case WM_LBUTTONUP:
      return TrayClick::primary;
    case WM_RBUTTONDOWN:
      return TrayClick::context;
    default:
      return std::nullopt;
  }
}

}  // namespace kemto::win32
