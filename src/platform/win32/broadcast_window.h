// A hidden top-level window of a service's own, for what the system tells every top-level window:
// the clock being set (WM_TIMECHANGE) and sleep and wake (WM_POWERBROADCAST). A message-only window
// would hear none of it. Its class is not the main window's, so that the test for a running
// instance (FindWindow of class "TKemtor") still finds the main window alone.
#pragma once

#include <windows.h>

#include <functional>
#include <optional>
#include <vector>

#include "platform/win32/unique_window.h"

namespace kemto {

inline constexpr wchar_t kBroadcastWindowClass[] = L"kemtoSystemBroadcasts";

class BroadcastWindow {
 public:
  // What the window heard: the answer to give, or nothing to leave the message to the system's
  // default. It runs while the sender waits (the system, or another program), so it decides and
  // answers at once and leaves the work to later().
  using Listener =
      std::function<std::optional<LRESULT>(UINT message, WPARAM wParam, LPARAM lParam)>;

  // Made on the thread whose message loop runs the tasks: the GUI thread. Without a window (the
  // system refused one) nothing is heard and nothing runs.
  explicit BroadcastWindow(Listener listener);
  ~BroadcastWindow();
  BroadcastWindow(const BroadcastWindow&) = delete;
  BroadcastWindow& operator=(const BroadcastWindow&) = delete;

  explicit operator bool() const { return static_cast<bool>(window_); }
  HWND handle() const { return window_.get(); }

  // Runs `task` when the thread's message loop (or a modal dialog's) next dispatches the window's
  // messages: never during this call, nor while the thread waits inside a call that sends a
  // message elsewhere. Tasks run in the order they were given.
  void later(std::function<void()> task);

 private:
  static LRESULT CALLBACK windowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam);
  void runTasks();

  Listener listener_;
  std::vector<std::function<void()>> tasks_;
  UniqueWindow window_;  // last: gone before what its messages use
};

}  // namespace kemto
