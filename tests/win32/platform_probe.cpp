// Started by the platform tests: writes how it was started to the file named by the environment
// variable KEMTO_PROBE_REPORT, in UTF-8, one item a line: the executable's path and folder as
// Win32Executable sees them, the command line's arguments (everything after the program's name),
// and the current folder. The report appears complete or not at all.
#include <windows.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "platform/win32/executable_win32.h"
#include "platform/win32/wide.h"

namespace {

std::wstring environmentVariable(const wchar_t* name) {
  std::wstring value(32768, L'\0');
  const DWORD length = ::GetEnvironmentVariableW(name, value.data(), 32768);
  value.resize(length < 32768 ? length : 0);
  return value;
}

// The arguments as the command line has them: the program's name ends at its closing quote or at
// the first blank, and the blanks after it are no argument.
std::wstring arguments(std::wstring_view line) {
  size_t pos = 0;
  if (!line.empty() && line[0] == L'"') {
    pos = line.find(L'"', 1);
    pos = pos == std::wstring_view::npos ? line.size() : pos + 1;
  } else {
    while (pos < line.size() && line[pos] != L' ' && line[pos] != L'\t') ++pos;
  }
  while (pos < line.size() && (line[pos] == L' ' || line[pos] == L'\t')) ++pos;
  return std::wstring(line.substr(pos));
}

std::wstring currentFolder() {
  std::wstring folder(32768, L'\0');
  folder.resize(::GetCurrentDirectoryW(32768, folder.data()));
  return folder;
}

}  // namespace

int main() {
  const std::wstring report = environmentVariable(L"KEMTO_PROBE_REPORT");
  if (report.empty()) return 2;
  kemto::Win32Executable executable;
  const std::filesystem::path partial(report + L".partial");
  {
    std::ofstream out(partial, std::ios::binary);
    out << executable.path() << '\n'
        << executable.folder() << '\n'
        << kemto::narrow(arguments(::GetCommandLineW())) << '\n'
        << kemto::narrow(currentFolder()) << '\n';
    if (!out.flush()) return 1;
  }
  return ::MoveFileExW(partial.c_str(), report.c_str(), MOVEFILE_REPLACE_EXISTING) ? 0 : 1;
}
