// The power service: the system's shutdown, as each generation of Windows offers it.
#pragma once

#include "platform/power.h"

namespace kemto {

enum class ShutdownPath {
  initiate,     // InitiateSystemShutdown, once the process holds the shutdown privilege
  exitWindows,  // ExitWindowsEx
};

// The way to shut down a system of that version (GetVersionEx's major and minor numbers):
// Windows NT 4.0 and every version from 5 on initiate; the rest exit Windows.
ShutdownPath shutdownPath(unsigned long major, unsigned long minor);

class WindowsPower final : public Power {
 public:
  bool shutDown(std::string& reason) override;
};

}  // namespace kemto
