#include "platform/win32/broadcast_window.h"

#include <utility>

namespace kemto {
namespace {

// Posted to itself: tasks wait.
constexpr UINT kTasksMessage = WM_APP + 1;

}  // namespace

BroadcastWindow::BroadcastWindow(Listener listener) : listener_(std::move(listener)) {
  const HINSTANCE instance = ::GetModuleHandleW(nullptr);
  // One registration for the process, undone at its end.
  static WindowClass windowClass(kBroadcastWindowClass, instance);
  static const bool registered = [] {
    WNDCLASSEXW description{};
    description.cbSize = sizeof description;
    description.lpfnWndProc = windowProc;
    return windowClass.registerWith(description);
  }();
  if (!registered) return;
  // Top-level and never shown; a tool window, so that nothing lists it among the programs.
  window_.reset(::CreateWindowExW(WS_EX_TOOLWINDOW, kBroadcastWindowClass, L"", WS_POPUP, 0, 0, 0,
                                  0, nullptr, nullptr, instance, nullptr));
  if (window_) ::SetWindowLongPtrW(window_.get(), GWLP_USERDATA, reinterpret_cast<LONG_PTR>(this));
}

BroadcastWindow::~BroadcastWindow() {
  // Tasks still posted are dropped with the window.
  if (window_) ::SetWindowLongPtrW(window_.get(), GWLP_USERDATA, 0);
}

LRESULT CALLBACK BroadcastWindow::windowProc(HWND window, UINT message, WPARAM wParam,
                                             LPARAM lParam) {
  auto* self = reinterpret_cast<BroadcastWindow*>(::GetWindowLongPtrW(window, GWLP_USERDATA));
  if (self != nullptr) {
    if (message == kTasksMessage) {
      self->runTasks();
      return 0;
    }
    if (self->listener_) {
      if (const std::optional<LRESULT> answer = self->listener_(message, wParam, lParam)) {
        return *answer;
      }
    }
  }
  return ::DefWindowProcW(window, message, wParam, lParam);
}

void BroadcastWindow::later(std::function<void()> task) {
  if (!window_) return;
  tasks_.push_back(std::move(task));
  // A message that cannot be posted (a full queue) leaves the task for the next one that can.
  ::PostMessageW(window_.get(), kTasksMessage, 0, 0);
}

void BroadcastWindow::runTasks() {
  // Taken out first: a task may give more, which wait for their own message.
  std::vector<std::function<void()>> tasks;
  tasks.swap(tasks_);
  for (const auto& task : tasks) task();
}

}  // namespace kemto
