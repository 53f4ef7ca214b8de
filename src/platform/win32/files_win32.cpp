#include "platform/win32/files_win32.h"

#include <windows.h>

#include <cstring>
#include <memory>
#include <mutex>

#include "platform/codepage.h"
#include "platform/win32/unique_handle.h"
#include "platform/win32/wide.h"

namespace kemto {
namespace {

// The process's appends, one at a time. FILE_APPEND_DATA puts each write at the end of the file,
// but under Wine two threads' appends were seen to overlap, the later one written over the end
// of the other.
std::mutex appending;

// The longest path the system knows, with its terminating NUL.
constexpr DWORD kLongestPath = 32768;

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

// Finds the file that `path` names once every symbolic link on the way is followed, and puts its
// path there; `path` stays when nothing is there yet. A link that leads nowhere is given its file,
// empty, where the link says, so that the link stays. False, with the system's error, when the
// links cannot be followed (a loop) or that file cannot be made.
bool followLinks(std::wstring& path, DWORD& error) {
  constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
  UniqueHandle opened(::CreateFileW(path.c_str(), 0, kShareAll, nullptr, OPEN_EXISTING,
                                    FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  if (!opened) {
    error = ::GetLastError();
    if (!isMissing(error)) return false;
    const DWORD attributes = ::GetFileAttributesW(path.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES || !(attributes & FILE_ATTRIBUTE_REPARSE_POINT)) {
      return true;
    }
    opened.reset(::CreateFileW(path.c_str(), GENERIC_WRITE, kShareAll, nullptr, CREATE_NEW,
                               FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!opened) {
      error = ::GetLastError();
      return false;
    }
  }
  const std::unique_ptr<wchar_t[]> found(new wchar_t[kLongestPath]);
  const DWORD length = ::GetFinalPathNameByHandleW(opened.get(), found.get(), kLongestPath,
                                                   FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
  if (length == 0 || length >= kLongestPath) {
    error = length == 0 ? ::GetLastError() : ERROR_FILENAME_EXCED_RANGE;
    return false;
  }
  // The system gives \\?\C:\... or \\?\UNC\server\...: the usual form (C:\..., \\server\...) when
  // that is short enough for every call, the temporary file's name beside it included.
  constexpr DWORD kRoom = MAX_PATH - sizeof ".tmp";
  const std::wstring_view given(found.get(), length);
  DWORD skip = 0;
  if (given.starts_with(L"\\\\?\\UNC\\")) {
    if (length - 6 < kRoom) {
      skip = 6;  // \\?\UNC\server is \\server: its two backslashes end where "UNC" did
      found[6] = L'\\';
    }
  } else if (given.starts_with(L"\\\\?\\") && length - 4 < kRoom) {
    skip = 4;
  }
  path.assign(found.get() + skip, length - skip);
  return true;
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

Files::Read WinFiles::readTail(const std::string& path, std::size_t most, std::string& bytes,
                               std::uint64_t& size, std::string& reason) {
  UniqueHandle file(::CreateFileW(widen(path).c_str(), GENERIC_READ,
                                  FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                  OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!file) {
    const DWORD error = ::GetLastError();
    reason = systemMessage(error);
    return isMissing(error) ? Read::missing : Read::failed;
  }
  LARGE_INTEGER length{};
  if (!::GetFileSizeEx(file.get(), &length)) {
    reason = systemMessage(::GetLastError());
    return Read::failed;
  }
  size = length.QuadPart > 0 ? static_cast<std::uint64_t>(length.QuadPart) : 0;
  const std::uint64_t from = size > most ? size - most : 0;
  LARGE_INTEGER start{};
  start.QuadPart = static_cast<LONGLONG>(from);
  if (!::SetFilePointerEx(file.get(), start, nullptr, FILE_BEGIN)) {
    reason = systemMessage(::GetLastError());
    return Read::failed;
  }
  bytes.assign(static_cast<size_t>(size - from), '\0');
  // A file that another program shortens meanwhile gives what is still there.
  size_t got = 0;
  while (got < bytes.size()) {
    const size_t left = bytes.size() - got;
    const DWORD chunk = left > 0x10000000 ? 0x10000000 : static_cast<DWORD>(left);
    DWORD n = 0;
    if (!::ReadFile(file.get(), bytes.data() + got, chunk, &n, nullptr)) {
      reason = systemMessage(::GetLastError());
      return Read::failed;
    }
    if (n == 0) break;
    got += n;
  }
  bytes.resize(got);
  return Read::ok;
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

bool WinFiles::replace(const std::string& linkOrFile, std::string_view bytes, std::string& reason) {
  // A link stays a link: the file it leads to is the one replaced, beside itself.
  std::wstring target = widen(linkOrFile);
  DWORD error = ERROR_SUCCESS;
  if (!followLinks(target, error)) {
    reason = systemMessage(error);
    return false;
  }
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

CodePage::Table codePageTable(unsigned codePage) {
  // A sequence's character, when the system writes that character back as the same bytes.
  const auto character = [codePage](const char* bytes, int length) -> char32_t {
    wchar_t wide[2] = {};
    char back[4] = {};
    if (::MultiByteToWideChar(codePage, MB_ERR_INVALID_CHARS, bytes, length, wide, 2) != 1 ||
        ::WideCharToMultiByte(codePage, 0, wide, 1, back, sizeof back, nullptr, nullptr) !=
            length ||
        std::memcmp(back, bytes, static_cast<size_t>(length)) != 0) {
      return CodePage::kUnmapped;
    }
    return static_cast<char16_t>(wide[0]);
  };
  CodePage::Table table{};
  size_t leads = 0;
  for (int b = 0x80; b < 0x100; ++b) {
    if (::IsDBCSLeadByteEx(codePage, static_cast<BYTE>(b))) ++leads;
  }
  table.pairs = std::vector<char32_t>(leads * 256);
  size_t next = 0;
  for (int b = 0x80; b < 0x100; ++b) {  // the bytes below are ASCII in every ANSI code page
    const char byte = static_cast<char>(b);
    if (!::IsDBCSLeadByteEx(codePage, static_cast<BYTE>(b))) {
      table.single[b] = character(&byte, 1);
      continue;
    }
    table.single[b] = CodePage::kLeadByte;
    for (int trail = 0; trail < 0x100; ++trail) {
      const char pair[2] = {byte, static_cast<char>(trail)};
      table.pairs[next++] = character(pair, 2);
    }
  }
  return table;
}

const FileText& ansiFileText() {
  static const CodePage codePage(codePageTable(CP_ACP));
  return codePage;
}

}  // namespace kemto
