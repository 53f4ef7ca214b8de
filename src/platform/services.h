// The operating-system services the program uses, as one bundle handed to the core.
#pragma once

#include <memory>

#include "platform/autostart.h"
#include "platform/clock.h"
#include "platform/connection.h"
#include "platform/echo.h"
#include "platform/executable.h"
#include "platform/files.h"
#include "platform/filetext.h"
#include "platform/instance.h"
#include "platform/launcher.h"
#include "platform/power.h"
#include "platform/threads.h"

namespace kemto {

struct Services {
  // Shared with the session log, which the ping workers write to.
  std::shared_ptr<Clock> clock;
  ClockChanges& clockChanges;
  std::shared_ptr<Files> files;
  const FileText& fileText;
  Connection& connection;
  Launcher& launcher;
  Power& power;
  Autostart& autostart;
  RunningInstance& instance;
  Executable& executable;
  Threads& threads;
  // Shared with the ping workers, which may outlive everything else.
  std::shared_ptr<Echo> echo;
};

}  // namespace kemto
