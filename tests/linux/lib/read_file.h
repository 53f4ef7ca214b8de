// A file's bytes, for tests that look at what a service or a daemon wrote.
#pragma once

#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <optional>
#include <string>

#include "platform/linux/unique_fd.h"

namespace kemto::test {

// The whole file; nothing when it cannot be read, and then `why` (when given) says why.
inline std::optional<std::string> readWholeFile(const std::filesystem::path& path,
                                                std::string* why = nullptr) {
  const UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  std::string bytes;
  for (;;) {
    char buffer[4096];
    const ssize_t n = fd ? ::read(fd.get(), buffer, sizeof buffer) : -1;
    if (n > 0) {
      bytes.append(buffer, static_cast<size_t>(n));
    } else if (n == 0) {
      return bytes;
    } else if (!fd || errno != EINTR) {
      if (why != nullptr) *why = std::strerror(errno);
      return std::nullopt;
    }
  }
}

// The whole file; empty when it cannot be read.
inline std::string readFile(const std::filesystem::path& path) {
  return readWholeFile(path).value_or(std::string());
}

}  // namespace kemto::test
