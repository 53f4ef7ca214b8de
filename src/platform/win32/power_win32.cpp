#include "platform/win32/power_win32.h"

#include <windows.h>

#include <utility>

#include "platform/win32/broadcast_window.h"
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

std::optional<bool> SleepEvents::heard(unsigned long event) {
  switch (event) {
    case PBT_APMSUSPEND:
      wakeTold_ = false;
      return true;
    case PBT_APMRESUMEAUTOMATIC:  // every wake, from Windows Vista on
    case PBT_APMRESUMESUSPEND:    // a wake by a person, after the automatic one
    case PBT_APMRESUMECRITICAL:   // a wake after a sleep without warning (before Vista)
      if (wakeTold_) return std::nullopt;
      wakeTold_ = true;
      return false;
    default:
      return std::nullopt;
  }
}

WindowsPower::WindowsPower() = default;
WindowsPower::~WindowsPower() = default;

void WindowsPower::watchSleep(std::function<void(bool sleeping)> changed) {
  changed_ = std::move(changed);
  if (window_) return;
  window_ = std::make_unique<BroadcastWindow>(
      [this](UINT message, WPARAM event, LPARAM) -> std::optional<LRESULT> {
        if (message != WM_POWERBROADCAST) return std::nullopt;
        // Decided in the order the events come; the window's logic runs once the loop takes it
        // up. When the thread is idle, as it is at night, that is at once, before the system
        // goes on to sleep.
        if (const std::optional<bool> sleeping = events_.heard(static_cast<unsigned long>(event))) {
          window_->later([this, asleep = *sleeping] {
            if (changed_) changed_(asleep);
          });
        }
        return TRUE;  // no objection to a sleep, where the system still asks
      });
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
