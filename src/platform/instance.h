// Running-instance service: one instance per user, found by a fixed name.
#pragma once

namespace kemto {

// The fixed name: on Windows the class of the main window, on Linux the lock file's and socket's
// name, and on X11 the class of the main window that the desktop entry's StartupWMClass names.
// A macro as well, so that a wide literal can be made of it (L"" KEMTO_INSTANCE_NAME).
#define KEMTO_INSTANCE_NAME "TKemtor"
inline constexpr char kInstanceName[] = KEMTO_INSTANCE_NAME;

class RunningInstance {
 public:
  virtual ~RunningInstance() = default;

  // Another instance of the program runs for this user. Where the system needs it, a false answer
  // also claims the name for this process for as long as it runs.
  virtual bool otherExists() = 0;

  // Asks the other instance to show its window and come to the front, and returns once it has
  // (or could not be reached within a few seconds: false).
  virtual bool bringForward() = 0;
};

}  // namespace kemto
