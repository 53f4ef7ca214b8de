// Owners of the window's Win32 resources: each destroys its object with the call that object needs.
#pragma once

#include <windows.h>

namespace kemto {

template <class Handle, auto destroy>
class UniqueObject {
 public:
  UniqueObject() = default;
  explicit UniqueObject(Handle handle) : handle_(handle) {}
  ~UniqueObject() { reset(); }
  UniqueObject(UniqueObject&& other) noexcept : handle_(other.release()) {}
  UniqueObject& operator=(UniqueObject&& other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
  }
  UniqueObject(const UniqueObject&) = delete;
  UniqueObject& operator=(const UniqueObject&) = delete;

  Handle get() const { return handle_; }
  explicit operator bool() const { return handle_ != nullptr; }
  Handle release() {
    Handle handle = handle_;
    handle_ = nullptr;
    return handle;
  }
  void reset(Handle handle = nullptr) {
    if (handle_ != nullptr) destroy(handle_);
    handle_ = handle;
  }

 private:
  Handle handle_ = nullptr;
};

inline void destroyFont(HFONT font) { ::DeleteObject(font); }
inline void destroyBrush(HBRUSH brush) { ::DeleteObject(brush); }
inline void destroyIcon(HICON icon) { ::DestroyIcon(icon); }
inline void destroyMenu(HMENU menu) { ::DestroyMenu(menu); }
inline void destroyAccelerators(HACCEL table) { ::DestroyAcceleratorTable(table); }
inline void destroyWindow(HWND window) { ::DestroyWindow(window); }

using UniqueFont = UniqueObject<HFONT, destroyFont>;
using UniqueBrush = UniqueObject<HBRUSH, destroyBrush>;
using UniqueIcon = UniqueObject<HICON, destroyIcon>;
using UniqueMenu = UniqueObject<HMENU, destroyMenu>;
using UniqueAccelerators = UniqueObject<HACCEL, destroyAccelerators>;
using UniqueWindow = UniqueObject<HWND, destroyWindow>;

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

// A class registration, undone on destruction.
class WindowClass {
 public:
  WindowClass(const wchar_t* name, HINSTANCE instance) : name_(name), instance_(instance) {}
  ~WindowClass() {
    if (registered_) ::UnregisterClassW(name_, instance_);
  }
  WindowClass(const WindowClass&) = delete;
  WindowClass& operator=(const WindowClass&) = delete;
  bool registerWith(WNDCLASSEXW& description) {
    description.lpszClassName = name_;
    description.hInstance = instance_;
    registered_ = ::RegisterClassExW(&description) != 0;
    return registered_;
  }

 private:
  const wchar_t* name_;
  HINSTANCE instance_;
  bool registered_ = false;
};

}  // namespace kemto
