// Owners of windows and window classes, for the services that need a window of their own and for
// the views.
#pragma once

#include <windows.h>

#include "platform/unique_object.h"

namespace kemto {

inline void destroyWindow(HWND window) { ::DestroyWindow(window); }

using UniqueWindow = UniqueObject<HWND, destroyWindow>;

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
