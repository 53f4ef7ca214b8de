// The power service: the system's shutdown, as each generation of Windows offers it, and word of
// sleep and wake from the power broadcasts.
#pragma once

#include <functional>
#include <memory>
#include <optional>

#include "platform/power.h"

namespace kemto {

class BroadcastWindow;

enum class ShutdownPath {
  initiate,     // InitiateSystemShutdown, once the process holds the shutdown privilege
  exitWindows,  // ExitWindowsEx
};

// The way to shut down a system of that version (GetVersionEx's major and minor numbers):
// Windows NT 4.0 and every version from 5 on initiate; the rest exit Windows.
ShutdownPath shutdownPath(unsigned long major, unsigned long minor);

// What WM_POWERBROADCAST's events say of sleep. The system tells of one wake twice when a person
// woke the computer (PBT_APMRESUMEAUTOMATIC, then PBT_APMRESUMESUSPEND), so a wake is told once:
// at the first resume event after PBT_APMSUSPEND, or the first one at all.
class SleepEvents {
 public:
  // True: about to sleep. False: woken. Nothing: no news (a resume already told, another event).
  std::optional<bool> heard(unsigned long event);

 private:
  bool wakeTold_ = false;
};

class WindowsPower final : public Power {
 public:
  WindowsPower();
  ~WindowsPower() override;
  WindowsPower(const WindowsPower&) = delete;
  WindowsPower& operator=(const WindowsPower&) = delete;

  bool shutDown(std::string& reason) override;
  // Hears WM_POWERBROADCAST through a hidden top-level window that it makes on this thread, the
  // GUI thread, the first time.
  void watchSleep(std::function<void(bool sleeping)> changed) override;

 private:
  std::function<void(bool)> changed_;
  SleepEvents events_;
  std::unique_ptr<BroadcastWindow> window_;
};

}  // namespace kemto
