// The toolkit's application object on Win32: the common controls, a hidden window that owns the
// boxes shown before the main window exists, and the message loop.
#pragma once

#include <windows.h>

#include <functional>
#include <memory>

#include "ui/view.h"
#include "ui/win32/owners_win32.h"
#include "ui/win32/window_win32.h"

namespace kemto {

class Win32Application final : public Application {
 public:
  // mainWindowCreated receives the main window's handle as soon as it exists.
  Win32Application(HINSTANCE instance, std::function<void(HWND)> mainWindowCreated);
  ~Win32Application() override;
  Win32Application(const Win32Application&) = delete;
  Win32Application& operator=(const Win32Application&) = delete;

  void messageBox(const std::string& text, const std::string& caption, BoxIcon icon) override;
  std::unique_ptr<MainWindowView> createMainWindow(MainWindow& mainWindow) override;
  // Runs the message loop until WM_QUIT, with the main window's keyboard handling.
  void run(MainWindowView& view) override;

 private:
  HINSTANCE instance_;
  std::function<void(HWND)> mainWindowCreated_;
  Win32MainWindow* window_ = nullptr;
  WindowClass class_;
  UniqueWindow hidden_;  // last: destroyed before its class
};

}  // namespace kemto
