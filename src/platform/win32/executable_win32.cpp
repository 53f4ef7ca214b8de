#include "platform/win32/executable_win32.h"

#include <windows.h>

#include "platform/win32/wide.h"

namespace kemto {
namespace {

// Paths may be longer than MAX_PATH; the longest the system knows has 32767 characters.
constexpr DWORD kLongestPath = 32768;

}  // namespace

std::string moduleFileName(unsigned long firstBufferSize) {
  std::wstring buffer(firstBufferSize > 0 ? firstBufferSize : 1, L'\0');
  for (;;) {
    const DWORD size = static_cast<DWORD>(buffer.size());
    const DWORD length = ::GetModuleFileNameW(nullptr, buffer.data(), size);
    if (length == 0) return std::string();
    // A name that fills the buffer may have been cut short.
    if (length < size || size >= kLongestPath) {
      buffer.resize(length < size ? length : size);
      return narrow(buffer);
    }
    buffer.resize(size * 2 < kLongestPath ? size * 2 : kLongestPath);
  }
}

Win32Executable::Win32Executable() : path_(moduleFileName(MAX_PATH)) {}

std::string Win32Executable::path() { return path_; }

std::string Win32Executable::folder() {
  const size_t separator = path_.find_last_of("\\/");
  return separator == std::string::npos ? std::string() : path_.substr(0, separator + 1);
}

std::string Win32Executable::readme() {
  const std::string file = folder() + "README.txt";
  const DWORD attributes = ::GetFileAttributesW(widen(file).c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES || (attributes & FILE_ATTRIBUTE_DIRECTORY)) return {};
  return file;
}

}  // namespace kemto
