#include "platform/win32/instance_win32.h"

#include <windows.h>

namespace kemto {

bool WindowClassInstance::otherExists() {
  return ::FindWindowW(kMainWindowClass, nullptr) != nullptr;
}

bool WindowClassInstance::bringForward() {
  const HWND window = ::FindWindowW(kMainWindowClass, nullptr);
  if (window == nullptr) return false;
  // The process that is in the foreground (a start by the user is) passes the right on.
  DWORD process = 0;
  ::GetWindowThreadProcessId(window, &process);
  if (process != 0) ::AllowSetForegroundWindow(process);
  const UINT message = ::RegisterWindowMessageW(kBringForwardMessage);
  if (message == 0) return false;
  DWORD_PTR answer = 0;
  if (!::SendMessageTimeoutW(window, message, 0, 0, SMTO_ABORTIFHUNG, kAnswerBoundMs, &answer)) {
    return false;
  }
  return answer == static_cast<DWORD_PTR>(kCameForward);
}

}  // namespace kemto
