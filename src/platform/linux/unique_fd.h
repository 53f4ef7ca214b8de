// Owner of a file descriptor.
#pragma once

#include <unistd.h>

#include "platform/unique_object.h"

namespace kemto {

// A descriptor is a number from 0 on; the calls that make one answer a failure with -1.
struct FdPolicy {
  using Handle = int;
  static constexpr Handle invalid() { return -1; }
  static bool isValid(Handle fd) { return fd >= 0; }
  static void close(Handle fd) { ::close(fd); }
};

using UniqueFd = UniqueOwner<FdPolicy>;

}  // namespace kemto
