// Owners of the window's drawing, menu, keyboard and hook resources (windows and classes have
// theirs in platform/win32): each destroys its object with the call that object needs.
#pragma once

#include <windows.h>

#include "platform/win32/unique_window.h"

namespace kemto {

inline void destroyFont(HFONT font) { ::DeleteObject(font); }
inline void destroyBrush(HBRUSH brush) { ::DeleteObject(brush); }
inline void destroyIcon(HICON icon) { ::DestroyIcon(icon); }
inline void destroyMenu(HMENU menu) { ::DestroyMenu(menu); }
inline void destroyAccelerators(HACCEL table) { ::DestroyAcceleratorTable(table); }
inline void unhook(HHOOK hook) { ::UnhookWindowsHookEx(hook); }

using UniqueFont = UniqueObject<HFONT, destroyFont>;
using UniqueBrush = UniqueObject<HBRUSH, destroyBrush>;
using UniqueIcon = UniqueObject<HICON, destroyIcon>;
using UniqueMenu = UniqueObject<HMENU, destroyMenu>;
using UniqueAccelerators = UniqueObject<HACCEL, destroyAccelerators>;
using UniqueHook = UniqueObject<HHOOK, unhook>;

// A device context borrowed from a window (GetDC), given back on destruction.
class WindowDc {
 public:
  explicit WindowDc(HWND window) : window_(window), dc_(::GetDC(window)) {}
  ~WindowDc() {
    if (dc_ != nullptr) ::ReleaseDC(window_, dc_);
  }
  WindowDc(const WindowDc&) = delete;
  WindowDc& operator=(const WindowDc&) = delete;
  HDC get() const { return dc_; }

 private:
  HWND window_;
  HDC dc_;
};

}  // namespace kemto
