// Message boxes that nobody waits for: each is the standard MessageBoxW, shown on a thread of its
// own, and the window hears of its end through a posted message, so that whatever follows runs
// on the GUI thread.
#pragma once

#include <windows.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/win32/unique_handle.h"
#include "platform/win32/unique_window.h"
#include "ui/win32/owners_win32.h"

namespace kemto {

// While it lives, every message box of this thread goes above the topmost windows when it is
// activated: MessageBoxW's own MB_TOPMOST was seen not to hold under Wine, leaving the box under
// the always-on-top window it speaks of.
class BoxesOnTop {
 public:
  BoxesOnTop();
  BoxesOnTop(const BoxesOnTop&) = delete;
  BoxesOnTop& operator=(const BoxesOnTop&) = delete;

 private:
  UniqueHook hook_;
};

class BoxThreads {
 public:
  // The message posted to the window when a box has been closed; wParam names the box.
  static constexpr UINT kClosedMessage = WM_APP + 2;

  BoxThreads();
  // Closes the boxes still open (closeAll).
  ~BoxThreads();
  BoxThreads(const BoxThreads&) = delete;
  BoxThreads& operator=(const BoxThreads&) = delete;

  // The window that hears of each box's end; none until set.
  void setWindow(HWND window);

  // Shows the box with that text, caption and MessageBoxW type, without owner, and returns at
  // once. When no thread can be made the box is not shown, and its end is posted all the same.
  void show(const std::wstring& text, const std::wstring& caption, UINT type,
            std::function<void()> closed);

  // The window got kClosedMessage for the box `id`: its thread is ended, and what was to run
  // when it closed is handed back (empty for a box not known here).
  std::function<void()> closed(WPARAM id);

  // Puts every open box that is under `window` above the topmost windows, without activating it.
  void raiseAbove(HWND window) const;

  // Closes every open box and waits a bounded time for its thread to end; their ends are not
  // posted any more, and nothing of theirs runs. A thread still running after the wait uses only
  // what it owns.
  void closeAll();

  bool empty() const { return boxes_.empty(); }

  struct Channel;  // what the threads share with the window's side

 private:
  struct Box {
    unsigned id;
    UniqueHandle thread;  // empty when no thread could be made
    DWORD threadId;
    std::function<void()> closed;
  };

  std::shared_ptr<Channel> channel_;
  std::vector<Box> boxes_;
  unsigned lastId_ = 0;
};

}  // namespace kemto
