// The one owner of a system object named by a handle (a file descriptor, a Win32 handle, a
// registry key, a window, ...): it closes the object when it goes, and can be moved, never copied.
#pragma once

namespace kemto {

// What an owner needs to know of one kind of handle, as a policy class:
//   using Handle = ...;                         the handle's type
//   static Handle invalid();                    the value that names nothing: an empty owner's
//   static bool isValid(Handle handle);         whether a handle names an object to close
//   static void close(Handle handle);           closes the object a valid handle names
template <class Policy>
class UniqueOwner {
 public:
  using Handle = typename Policy::Handle;

  UniqueOwner() = default;
  explicit UniqueOwner(Handle handle) : handle_(handle) {}
  ~UniqueOwner() { reset(); }
  UniqueOwner(UniqueOwner&& other) noexcept : handle_(other.release()) {}
  UniqueOwner& operator=(UniqueOwner&& other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
  }
  UniqueOwner(const UniqueOwner&) = delete;
  UniqueOwner& operator=(const UniqueOwner&) = delete;

  Handle get() const { return handle_; }
  explicit operator bool() const { return Policy::isValid(handle_); }
  // For the functions that give a new handle through a pointer: closes the object held now.
  Handle* put() {
    reset();
    return &handle_;
  }
  Handle release() {
    const Handle handle = handle_;
    handle_ = Policy::invalid();
    return handle;
  }
  void reset(Handle handle = Policy::invalid()) {
    if (Policy::isValid(handle_)) Policy::close(handle_);
    handle_ = handle;
  }

 private:
  Handle handle_ = Policy::invalid();
};

// The policy of handles whose null value names nothing, closed with `destroy`.
template <class HandleType, auto destroy>
struct NullHandlePolicy {
  using Handle = HandleType;
  static constexpr Handle invalid() { return nullptr; }
  static bool isValid(Handle handle) { return handle != nullptr; }
  static void close(Handle handle) { destroy(handle); }
};

// An owner of a handle whose null value names nothing (most of Win32's).
template <class Handle, auto destroy>
using UniqueObject = UniqueOwner<NullHandlePolicy<Handle, destroy>>;

}  // namespace kemto
