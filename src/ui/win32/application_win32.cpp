#include "ui/win32/application_win32.h"

#include <commctrl.h>

#include "platform/win32/wide.h"
#include "ui/win32/boxes_win32.h"

namespace kemto {

Win32Application::Win32Application(HINSTANCE instance, std::function<void(HWND)> mainWindowCreated)
    : instance_(instance),
      mainWindowCreated_(std::move(mainWindowCreated)),
      class_(L"kemtoApplication", instance) {
  INITCOMMONCONTROLSEX classes{};
  classes.dwSize = sizeof classes;
  classes.dwICC = ICC_STANDARD_CLASSES | ICC_DATE_CLASSES | ICC_BAR_CLASSES;
  ::InitCommonControlsEx(&classes);

  WNDCLASSEXW description{};
  description.cbSize = sizeof description;
  description.lpfnWndProc = ::DefWindowProcW;
  class_.registerWith(description);
  hidden_.reset(::CreateWindowExW(WS_EX_TOOLWINDOW, L"kemtoApplication", L"kemto", WS_POPUP, 0, 0,
                                  0, 0, nullptr, nullptr, instance, nullptr));
}

Win32Application::~Win32Application() = default;

void Win32Application::messageBox(const std::string& text, const std::string& caption,
                                  BoxIcon icon) {
  // Above every window, the always-on-top main window of another instance too.
  const UINT type = MB_OK | MB_TOPMOST | MB_SETFOREGROUND |
                    (icon == BoxIcon::information ? MB_ICONINFORMATION : MB_ICONERROR);
  const BoxesOnTop onTop;
  ::MessageBoxW(hidden_.get(), widen(text).c_str(), widen(caption).c_str(), type);
}

std::unique_ptr<MainWindowView> Win32Application::createMainWindow(MainWindow& mainWindow) {
  auto window = std::make_unique<Win32MainWindow>(mainWindow, instance_);
  window_ = window.get();
  if (mainWindowCreated_ && window->handle() != nullptr) mainWindowCreated_(window->handle());
  return window;
}

void Win32Application::run(MainWindowView&) {
  MSG message{};
  while (::GetMessageW(&message, nullptr, 0, 0) > 0) {
    if (window_ != nullptr && window_->preTranslate(message)) continue;
    ::TranslateMessage(&message);
    ::DispatchMessageW(&message);
  }
}

}  // namespace kemto
