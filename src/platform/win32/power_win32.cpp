#include "platform/win32/power_win32.h"

#include <windows.h>

#include "platform/win32/unique_handle.h"
#include "platform/win32/wide.h"

namespace kemto {
namespace {

void enableShutdownPrivilege() {
  HANDLE token = nullptr;
  if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_ADJUST_PRIVILEGES | TOKEN_QUERY, &token)) {
    return;
  }
  const UniqueHandle owner(token);
  TOKEN_PRIVILEGES wanted{};
  wanted.PrivilegeCount = 1;
  wanted.Privileges[0].Attributes = SE_PRIVILEGE_ENABLED;
  ::LookupPrivilegeValueA(nullptr, "SeShutdownPrivilege", &wanted.Privileges[0].Luid);
  TOKEN_PRIVILEGES previous{};
  DWORD length = 0;
  ::AdjustTokenPrivileges(token, FALSE, &wanted, sizeof(TOKEN_PRIVILEGES), &previous, &length);
}

}  // namespace

ShutdownPath shutdownPath(unsigned long major, unsigned long minor) {
  return major >= 5 || (major == 4 && minor == 0) ? ShutdownPath::initiate
                                                  : ShutdownPath::exitWindows;
}

bool WindowsPower::shutDown(std::string& reason) {
  OSVERSIONINFOA version{};
  version.dwOSVersionInfoSize = sizeof version;
  ::GetVersionExA(&version);
  BOOL accepted = FALSE;
  if (shutdownPath(version.dwMajorVersion, version.dwMinorVersion) == ShutdownPath::initiate) {
    enableShutdownPrivilege();
    accepted = ::InitiateSystemShutdownA(nullptr, nullptr, 0, TRUE, FALSE);
  } else {
    accepted = ::ExitWindowsEx(EWX_SHUTDOWN | EWX_FORCEIFHUNG, 0);
  }
  if (!accepted) reason = systemMessage(::GetLastError());
  return accepted != FALSE;
}

}  // namespace kemto
