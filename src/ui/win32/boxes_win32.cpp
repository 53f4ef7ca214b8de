#include "ui/win32/boxes_win32.h"

#include <process.h>

#include <mutex>
#include <string_view>
#include <utility>

namespace kemto {
namespace {

// How long closeAll waits for the boxes' threads, all together.
constexpr ULONGLONG kCloseBoundMs = 5000;
// How long a box's thread may take to end once it has posted its end.
constexpr DWORD kEndingBoundMs = 5000;

// The class of a dialog, which a message box is.
bool isDialog(HWND window) {
  wchar_t name[16] = {};
  return ::GetClassNameW(window, name, 16) > 0 && std::wstring_view(name) == L"#32770";
}

BOOL CALLBACK pressOk(HWND window, LPARAM) {
  if (isDialog(window)) ::PostMessageW(window, WM_COMMAND, MAKEWPARAM(IDOK, BN_CLICKED), 0);
  return TRUE;
}

// Whether `upper` comes before `lower` in the Z order of the top-level windows.
bool above(HWND upper, HWND lower) {
  for (HWND window = ::GetWindow(upper, GW_HWNDNEXT); window != nullptr;
       window = ::GetWindow(window, GW_HWNDNEXT)) {
    if (window == lower) return true;
  }
  return false;
}

void raise(HWND box) {
  ::SetWindowPos(box, HWND_TOPMOST, 0, 0, 0, 0, SWP_NOMOVE | SWP_NOSIZE | SWP_NOACTIVATE);
}

// A box of the thread that is under the window (lParam) goes above it.
BOOL CALLBACK raiseAboveWindow(HWND box, LPARAM window) {
  if (isDialog(box) && !above(box, reinterpret_cast<HWND>(window))) raise(box);
  return TRUE;
}

LRESULT CALLBACK keepOnTop(int code, WPARAM wParam, LPARAM lParam) {
  const auto window = reinterpret_cast<HWND>(wParam);
  if (code == HCBT_ACTIVATE && isDialog(window)) raise(window);
  return ::CallNextHookEx(nullptr, code, wParam, lParam);
}

bool running(const UniqueHandle& thread) {
  return thread && ::WaitForSingleObject(thread.get(), 0) == WAIT_TIMEOUT;
}

}  // namespace

BoxesOnTop::BoxesOnTop()
    : hook_(::SetWindowsHookExW(WH_CBT, keepOnTop, nullptr, ::GetCurrentThreadId())) {}

struct BoxThreads::Channel {
  std::mutex mutex;
  HWND window = nullptr;  // none once the boxes are closed for good

  void post(unsigned id) {
    const std::lock_guard<std::mutex> lock(mutex);
    if (window != nullptr) ::PostMessageW(window, kClosedMessage, id, 0);
  }
};

namespace {

// Everything a box's thread uses: its own, and the channel it shares.
struct BoxRequest {
  std::shared_ptr<BoxThreads::Channel> channel;
  unsigned id;
  std::wstring text;
  std::wstring caption;
  UINT type;
};

unsigned __stdcall showBox(void* parameter) {
  const std::unique_ptr<BoxRequest> request(static_cast<BoxRequest*>(parameter));
  const BoxesOnTop onTop;
  ::MessageBoxW(nullptr, request->text.c_str(), request->caption.c_str(), request->type);
  request->channel->post(request->id);
  return 0;
}

}  // namespace

BoxThreads::BoxThreads() : channel_(std::make_shared<Channel>()) {}

BoxThreads::~BoxThreads() { closeAll(); }

void BoxThreads::setWindow(HWND window) {
  const std::lock_guard<std::mutex> lock(channel_->mutex);
  channel_->window = window;
}

void BoxThreads::show(const std::wstring& text, const std::wstring& caption, UINT type,
                      std::function<void()> closed) {
  const unsigned id = ++lastId_;
  auto request = std::make_unique<BoxRequest>(BoxRequest{channel_, id, text, caption, type});
  unsigned threadId = 0;
  UniqueHandle thread(
      reinterpret_cast<HANDLE>(::_beginthreadex(nullptr, 0, showBox, request.get(), 0, &threadId)));
  if (thread) {
    request.release();  // the thread's own now
  } else {
    channel_->post(id);
  }
  boxes_.push_back(Box{id, std::move(thread), threadId, std::move(closed)});
}

std::function<void()> BoxThreads::closed(WPARAM id) {
  for (auto it = boxes_.begin(); it != boxes_.end(); ++it) {
    if (it->id != id) continue;
    if (it->thread) ::WaitForSingleObject(it->thread.get(), kEndingBoundMs);
    std::function<void()> closed = std::move(it->closed);
    boxes_.erase(it);
    return closed;
  }
  return nullptr;
}

void BoxThreads::raiseAbove(HWND window) const {
  for (const Box& box : boxes_) {
    if (running(box.thread)) {
      ::EnumThreadWindows(box.threadId, raiseAboveWindow, reinterpret_cast<LPARAM>(window));
    }
  }
}

void BoxThreads::closeAll() {
  setWindow(nullptr);
  const ULONGLONG deadline = ::GetTickCount64() + kCloseBoundMs;
  for (;;) {
    bool open = false;
    for (const Box& box : boxes_) {
      if (!running(box.thread)) continue;
      open = true;
      // Pressed again on every round: a thread may not have made its box yet.
      ::EnumThreadWindows(box.threadId, pressOk, 0);
    }
    if (!open || ::GetTickCount64() >= deadline) break;
    ::Sleep(20);
  }
  boxes_.clear();
}

}  // namespace kemto
