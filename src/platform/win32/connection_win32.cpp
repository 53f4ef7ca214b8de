#include "platform/win32/connection_win32.h"

#include <process.h>
#include <wininet.h>

#include <memory>
#include <mutex>
#include <utility>

#include "platform/win32/unique_handle.h"
#include "platform/win32/wide.h"

namespace kemto {
namespace {

constexpr wchar_t kWindowClass[] = L"kemtoConnectionAnswers";
// Posted by a worker: answers wait in the mailbox.
constexpr UINT kAnswersMessage = WM_APP + 1;

bool checkNow() {
  return ::InternetCheckConnectionA(nullptr, FLAG_ICC_FORCE_CONNECTION, 0) != FALSE;
}

// The entry's name is a copy of the caller's: the dialler takes it writable.
Connection::Dialled dialNow(HWND owner, std::wstring entry) {
  Connection::Dialled dialled;
  DWORD_PTR connection = 0;
  const DWORD error =
      ::InternetDialW(owner, entry.data(), INTERNET_DIAL_UNATTENDED, &connection, 0);
  if (error != ERROR_SUCCESS) {
    dialled.reason = systemMessage(error);
    return dialled;
  }
  dialled.up = true;
  // The system numbers its connections with 32 bits, also where DWORD_PTR is wider.
  dialled.connectionId = static_cast<std::uint32_t>(connection);
  return dialled;
}

}  // namespace

struct WinInetConnection::Mailbox {
  std::mutex mutex;
  HWND window = nullptr;  // none once the connection is gone: answers are dropped
  std::vector<Answer> answers;
};

WinInetConnection::WinInetConnection() : mailbox_(std::make_shared<Mailbox>()) {
  const HINSTANCE instance = ::GetModuleHandleW(nullptr);
  // One registration for the process, undone at its end.
  static WindowClass windowClass(kWindowClass, instance);
  static const bool registered = [] {
    WNDCLASSEXW description{};
    description.cbSize = sizeof description;
    description.lpfnWndProc = windowProc;
    return windowClass.registerWith(description);
  }();
  if (!registered) return;
  window_.reset(::CreateWindowExW(0, kWindowClass, L"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr,
                                  instance, nullptr));
  if (!window_) return;
  ::SetWindowLongPtrW(window_.get(), GWLP_USERDATA, reinterpret_cast<LONG_PTR>(this));
  mailbox_->window = window_.get();
}

WinInetConnection::~WinInetConnection() {
  {
    const std::lock_guard<std::mutex> lock(mailbox_->mutex);
    mailbox_->window = nullptr;
    mailbox_->answers.clear();
  }
  if (window_) ::SetWindowLongPtrW(window_.get(), GWLP_USERDATA, 0);
}

LRESULT CALLBACK WinInetConnection::windowProc(HWND window, UINT message, WPARAM wParam,
                                               LPARAM lParam) {
  if (message == kAnswersMessage) {
    auto* self = reinterpret_cast<WinInetConnection*>(::GetWindowLongPtrW(window, GWLP_USERDATA));
    if (self != nullptr) self->deliverAnswers();
    return 0;
  }
  return ::DefWindowProcW(window, message, wParam, lParam);
}

WinInetConnection::Answer WinInetConnection::answerTo(const Request& request) {
  Answer answer;
  answer.request = request.id;
  if (request.dial) {
    answer.dialled = dialNow(request.owner, request.entry);
  } else {
    answer.available = checkNow();
  }
  return answer;
}

// What a worker owns: its request, and the mailbox it shares with the connection (never the
// connection itself, which it may outlive, as it may outlive the window).
struct WinInetConnection::Job {
  std::shared_ptr<Mailbox> mailbox;
  Request request;

  static unsigned __stdcall run(void* parameter) {
    const std::unique_ptr<Job> job(static_cast<Job*>(parameter));
    Answer answer = answerTo(job->request);
    Mailbox& mailbox = *job->mailbox;
    const std::lock_guard<std::mutex> lock(mailbox.mutex);
    if (mailbox.window == nullptr) return 0;
    mailbox.answers.push_back(std::move(answer));
    ::PostMessageW(mailbox.window, kAnswersMessage, 0, 0);
    return 0;
  }
};

void WinInetConnection::ask(const Request& request) {
  if (window_) {
    auto job = std::make_unique<Job>(Job{mailbox_, request});
    // Nothing waits for the worker: its handle is closed at once, and it runs on.
    const UniqueHandle worker(
        reinterpret_cast<HANDLE>(::_beginthreadex(nullptr, 0, Job::run, job.get(), 0, nullptr)));
    if (worker) {
      job.release();  // the worker's own now
      return;
    }
  }
  // No worker: the request runs here, and its answer is known at once. A late night is better
  // than none.
  deliver(answerTo(request));
}

void WinInetConnection::deliverAnswers() {
  std::vector<Answer> answers;
  {
    const std::lock_guard<std::mutex> lock(mailbox_->mutex);
    answers.swap(mailbox_->answers);
  }
  for (const Answer& answer : answers) deliver(answer);
}

void WinInetConnection::deliver(const Answer& answer) {
  for (auto it = waiting_.begin(); it != waiting_.end(); ++it) {
    if (it->request != answer.request) continue;
    // Taken out first: the callback may ask for more.
    Waiting waiting = std::move(*it);
    waiting_.erase(it);
    if (waiting.checked) waiting.checked(Availability{answer.available, {}});
    if (waiting.dialled) waiting.dialled(answer.dialled);
    return;
  }
}

void WinInetConnection::checkAvailable(std::function<void(const Availability&)> answer) {
  const unsigned id = ++lastRequest_;
  waiting_.push_back(Waiting{id, std::move(answer), nullptr});
  ask(Request{id, false, nullptr, std::wstring()});
}

void WinInetConnection::dial(const std::string& name, std::function<void(const Dialled&)> done) {
  const unsigned id = ++lastRequest_;
  waiting_.push_back(Waiting{id, nullptr, std::move(done)});
  ask(Request{id, true, owner_, widen(name)});
}

void WinInetConnection::hangUp(
    std::uint32_t connectionId,
    std::function<void(HangUp outcome, const std::string& reason)> done) {
  if (connectionId == 0) {
    done(HangUp::nothingToDo, std::string());
    return;
  }
  const DWORD error = ::InternetHangUp(connectionId, 0);
  if (error == ERROR_SUCCESS) {
    done(HangUp::done, std::string());
  } else {
    done(HangUp::failed, systemMessage(error));
  }
}

}  // namespace kemto
