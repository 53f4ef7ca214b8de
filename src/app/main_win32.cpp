// kemto on Windows: the Win32 application over the Windows services.
#include <objbase.h>
#include <windows.h>

#include <cstdlib>
#include <memory>

#include "app/kemto.h"
#include "platform/threads.h"
#include "platform/win32/autostart_win32.h"
#include "platform/win32/clock_win32.h"
#include "platform/win32/connection_win32.h"
#include "platform/win32/echo_win32.h"
#include "platform/win32/executable_win32.h"
#include "platform/win32/files_win32.h"
#include "platform/win32/instance_win32.h"
#include "platform/win32/launcher_win32.h"
#include "platform/win32/power_win32.h"
#include "ui/win32/application_win32.h"

// The standard library's default terminate handler demangles the exception's type and prints it to
// standard error, which a GUI program does not have; its demangler alone is a sixth of the program.
// Here termination just aborts.
namespace __gnu_cxx {
void __verbose_terminate_handler() { std::abort(); }
}  // namespace __gnu_cxx

namespace {

// COM for the shell's "open", as ShellExecute asks of its callers.
class ComApartment {
 public:
  ComApartment()
      : initialised_(SUCCEEDED(
            ::CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE))) {}
  ~ComApartment() {
    if (initialised_) ::CoUninitialize();
  }
  ComApartment(const ComApartment&) = delete;
  ComApartment& operator=(const ComApartment&) = delete;

 private:
  bool initialised_;
};

}  // namespace

int WINAPI wWinMain(HINSTANCE instance, HINSTANCE, PWSTR, int) {
  const ComApartment com;
  // The clock and the files are shared with the session log, which the ping workers write to.
  auto clock = std::make_shared<kemto::Win32Clock>();
  auto files = std::make_shared<kemto::WinFiles>();
  kemto::Win32ClockChanges clockChanges;
  kemto::WinInetConnection connection;
  kemto::ShellLauncher launcher;
  kemto::WindowsPower power;
  kemto::RegistryAutostart autostart;
  kemto::WindowClassInstance running;
  kemto::Win32Executable executable;
  kemto::StdThreads threads;
  kemto::Services services{
      clock,      clockChanges, files,   kemto::ansiFileText(),
      connection, launcher,     power,   autostart,
      running,    executable,   threads, std::make_shared<kemto::IcmpServiceEcho>()};

  // Dial-up and launch dialogs belong to the main window once it exists.
  kemto::Win32Application application(instance, [&](HWND window) {
    connection.setOwner(window);
    launcher.setOwner(window);
  });
  return kemto::kemtoMain(services, application);
}
