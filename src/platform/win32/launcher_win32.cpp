#include "platform/win32/launcher_win32.h"

#include <shellapi.h>

#include <string>

#include "platform/win32/wide.h"

namespace kemto {
namespace {

// Empty text is no text for the shell: no parameters, the caller's folder.
const wchar_t* orNull(const std::wstring& text) { return text.empty() ? nullptr : text.c_str(); }

}  // namespace

void ShellLauncher::launch(const std::string& program, const std::string& options,
                           const std::string& folder) {
  const std::wstring file = widen(program);
  const std::wstring parameters = widen(options);
  const std::wstring directory = widen(folder);
  ::ShellExecuteW(owner_, L"open", file.c_str(), orNull(parameters), orNull(directory),
                  SW_SHOWNORMAL);
}

void ShellLauncher::openUrl(const std::string& url) {
  ::ShellExecuteW(owner_, L"open", widen(url).c_str(), nullptr, nullptr, SW_SHOWNORMAL);
}

}  // namespace kemto
