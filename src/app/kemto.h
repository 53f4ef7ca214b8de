// The program's life, shared by both entry points (main_linux.cpp, main_win32.cpp): single
// instance, hidden or shown start, the main window's life.
#pragma once

#include "platform/services.h"
#include "ui/view.h"

namespace kemto {

// Refuses to run beside another instance; otherwise creates the window (hidden in the
// notification area when the run-at-logon entry exists), runs the message loop and destroys the
// window. Returns the process's exit code.
int kemtoMain(Services& services, Application& application);

}  // namespace kemto
