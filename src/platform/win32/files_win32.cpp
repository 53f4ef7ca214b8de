#include "platform/win32/files_win32.h"

#include <windows.h>

#include <mutex>

#include "persist/codepage.h"
#include "platform/win32/unique_handle.h"
#include "platform/win32/wide.h"

namespace kemto {
namespace {

// The process's appends, one at a time. FILE_APPEND_DATA puts each write at the end of the file,
// but under Wine two threads' appends were seen to overlap, the later one written over the end
// of the other.
std::mutex appending;

bool isMissing(DWORD error) {
  return error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND;
}

bool writeAll(HANDLE file, std::string_view bytes) {
  while (!bytes.empty()) {
    const DWORD chunk = bytes.size() > 0x10000000 ? 0x10000000 : static_cast<DWORD>(bytes.size());
    DWORD written = 0;
    if (!::WriteFile(file, bytes.data(), chunk, &written, nullptr) || written == 0) return false;
    bytes.remove_prefix(written);
  }
  return true;
}

class TemporaryFile {
 public:
  explicit TemporaryFile(std::wstring path) : path_(std::move(path)) {}
  ~TemporaryFile() {
    if (!kept_) ::DeleteFileW(path_.c_str());
  }
  TemporaryFile(const TemporaryFile&) = delete;
  TemporaryFile& operator=(const TemporaryFile&) = delete;
  const std::wstring& path() const { return path_; }
  void keep() { kept_ = true; }

 private:
  std::wstring path_;
  bool kept_ = false;
};

SingleByteCodePage::Table systemTable() {
  SingleByteCodePage::Table table{};
  for (int b = 0; b < 256; ++b) {
    const char byte = static_cast<char>(b);
    wchar_t wide[2] = {};
    const int n = ::MultiByteToWideChar(CP_ACP, MB_ERR_INVALID_CHARS, &byte, 1, wide, 2);
    table[b] = n == 1 ? static_cast<char32_t>(wide[0]) : SingleByteCodePage::kUnmapped;
  }
  return table;
}

}  // namespace

Files::Read WinFiles::readAll(const std::string& path, std::string& bytes, std::string& reason) {
  UniqueHandle file(::CreateFileW(widen(path).c_str(), GENERIC_READ,
                                  FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                  OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!file) {
    const DWORD error = ::GetLastError();
    reason = systemMessage(error);
    return isMissing(error) ? Read::missing : Read::failed;
  }
  bytes.clear();
  char buffer[8192];
  for (;;) {
    DWORD n = 0;
    if (!::ReadFile(file.get(), buffer, sizeof buffer, &n, nullptr)) {
      reason = systemMessage(::GetLastError());
      return Read::failed;
    }
    if (n == 0) return Read::ok;
    bytes.append(buffer, n);
  }
}

bool WinFiles::createEmpty(const std::string& path, std::string& reason) {
  UniqueHandle file(::CreateFileW(widen(path).c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr,
                                  OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!file) {
    reason = systemMessage(::GetLastError());
    return false;
  }
  return true;
}

bool WinFiles::replace(const std::string& path, std::string_view bytes, std::string& reason) {
  const std::wstring target = widen(path);
  TemporaryFile temporary(target + L".tmp");
  {
    UniqueHandle file(::CreateFileW(temporary.path().c_str(), GENERIC_WRITE, 0, nullptr,
                                    CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!file) {
      reason = systemMessage(::GetLastError());
      temporary.keep();
      return false;
    }
    if (!writeAll(file.get(), bytes) || !::FlushFileBuffers(file.get())) {
      reason = systemMessage(::GetLastError());
      return false;
    }
  }
  beforeReplace();
  if (!::MoveFileExW(temporary.path().c_str(), target.c_str(),
                     MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    reason = systemMessage(::GetLastError());
    return false;
  }
  temporary.keep();
  return true;
}

bool WinFiles::append(const std::string& path, std::string_view bytes, std::string& reason) {
  if (bytes.size() > MAXDWORD) {  // more than one write takes
    reason = systemMessage(ERROR_INVALID_PARAMETER);
    return false;
  }
  const std::wstring name = widen(path);
  const std::lock_guard<std::mutex> lock(appending);
  UniqueHandle file(::CreateFileW(name.c_str(), FILE_APPEND_DATA,
                                  FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                  OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!file) {
    reason = systemMessage(::GetLastError());
    return false;
  }
  // One write of the whole line, so that no other writer's line can come between its parts.
  const DWORD size = static_cast<DWORD>(bytes.size());
  DWORD written = 0;
  if (!::WriteFile(file.get(), bytes.data(), size, &written, nullptr)) {
    reason = systemMessage(::GetLastError());
    return false;
  }
  if (written != size) {
    reason = systemMessage(ERROR_HANDLE_DISK_FULL);
    return false;
  }
  return true;
}

const FileText& ansiFileText() {
  static const SingleByteCodePage codePage(systemTable());
  return codePage;
}

}  // namespace kemto
