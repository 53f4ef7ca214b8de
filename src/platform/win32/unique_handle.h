// Owners of Win32 handles.
#pragma once

#include <windows.h>

#include "platform/unique_object.h"

namespace kemto {

// The policy of the handles of kernel objects (files, events, threads, ...), closed with `destroy`.
// Some calls answer a failure with null and others with INVALID_HANDLE_VALUE: neither names an
// object. An empty owner holds null.
template <auto destroy>
struct KernelHandlePolicy {
  using Handle = HANDLE;
  static constexpr Handle invalid() { return nullptr; }
  static bool isValid(Handle handle) { return handle != nullptr && handle != INVALID_HANDLE_VALUE; }
  static void close(Handle handle) { destroy(handle); }
};

inline void closeHandle(HANDLE handle) { ::CloseHandle(handle); }

using UniqueHandle = UniqueOwner<KernelHandlePolicy<closeHandle>>;

}  // namespace kemto
