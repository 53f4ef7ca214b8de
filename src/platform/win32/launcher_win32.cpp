#include "platform/win32/launcher_win32.h"

#include <shellapi.h>

#include <string>

#include "platform/win32/wide.h"

namespace kemto {
namespace {

// Empty text is no text for the shell: no parameters, the caller's folder.
const wchar_t* orNull(const std::wstring& text) { return text.empty() ? nullptr : text.c_str(); }

using Outcome = Launcher::Launched::Outcome;

// What the shell's error code says of a launch that failed.
Outcome launchOutcome(unsigned long error) {
  switch (error) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
      return Outcome::notFound;
    case ERROR_NO_ASSOCIATION:
      return Outcome::noHandler;
    case ERROR_BAD_EXE_FORMAT:
      return Outcome::notExecutable;
    default:
      return Outcome::failed;
  }
}

}  // namespace

Launcher::Launched ShellLauncher::launch(const std::string& program, const std::string& options,
                                         const std::string& folder) {
  const std::wstring file = widen(program);
  const std::wstring parameters = widen(options);
  const std::wstring directory = widen(folder);
  SHELLEXECUTEINFOW request{};
  request.cbSize = sizeof request;
  // The shell shows no box of its own, and has finished with the request when the call returns.
  request.fMask = SEE_MASK_FLAG_NO_UI | SEE_MASK_NOASYNC;
  request.hwnd = owner_;
  request.lpVerb = L"open";
  request.lpFile = file.c_str();
  request.lpParameters = orNull(parameters);
  request.lpDirectory = orNull(directory);
  request.nShow = SW_SHOWNORMAL;
  Launched launched;
  if (::ShellExecuteExW(&request)) {
    launched.outcome = Launched::Outcome::started;
    return launched;
  }
  const DWORD error = ::GetLastError();
  launched.outcome = launchOutcome(error);
  launched.reason = systemMessage(error);
  return launched;
}

void ShellLauncher::openUrl(const std::string& url) {
  ::ShellExecuteW(owner_, L"open", widen(url).c_str(), nullptr, nullptr, SW_SHOWNORMAL);
}

}  // namespace kemto
