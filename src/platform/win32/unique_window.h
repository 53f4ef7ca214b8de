// Owners of windows and window classes, for the services that need a window of their own and for
// the views.
#pragma once

#include <windows.h>

namespace kemto {

// Any object a handle names, destroyed with the call that object needs.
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
