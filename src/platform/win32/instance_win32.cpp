#include "platform/win32/instance_win32.h"

#include <windows.h>

namespace kemto {

bool WindowClassInstance::otherExists() {
  return ::FindWindowA(kMainWindowClass, nullptr) != nullptr;
}

}  // namespace kemto
