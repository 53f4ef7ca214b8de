#include "platform/win32/power_win32.h"

#include <windows.h>

#include <utility>

#include "platform/win32/broadcast_window.h"
#include "platform/win32/clock_win32.h"
#include "platform/win32/unique_handle.h"
#include "platform/win32/wide.h"

namespace kemto {
namespace {

constexpr wchar_t kAnswersWindowClass[] = L"kemtoPowerAnswers";
// Posted to the answers' window: answers wait.
constexpr UINT kAnswersMessage = WM_APP + 1;

// The names the session log gives the two ways of keeping the computer awake.
constexpr char kByPowerRequest[] = "PowerSetRequest";
constexpr char kByExecutionState[] = "SetThreadExecutionState";

// STATUS_TIMER_RESUME_IGNORED as a Win32 error (ERROR_TIMER_RESUME_IGNORED, which mingw-w64's
// headers lack): a timer set that cannot wake the machine.
constexpr DWORD kTimerResumeIgnored = 722;

// Why the system's `call` failed, as the session log gives it: the call's name, then the
// system's words for the error.
std::string failureOf(const char* call, DWORD error) {
  return std::string(call) + ": " + systemMessage(error);
}

// The same for the last error. Some calls fail without saying why.
std::string lastFailureOf(const char* call) {
  const DWORD error = ::GetLastError();
  if (error != ERROR_SUCCESS) return failureOf(call, error);
  return std::string(call) + ": системата отказа, без да посочи причина";
}

template <class Function>
Function kernelFunction(HMODULE kernel, const char* name) {
  return reinterpret_cast<Function>(reinterpret_cast<void*>(::GetProcAddress(kernel, name)));
}

void enableShutdownPrivilege() {
  HANDLE token = nullptr;
  if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_ADJUST_PRIVILEGES | TOKEN_QUERY, &token)) {
    return;
  }
  const UniqueHandle owner(token);
  TOKEN_PRIVILEGES wanted{};
  wanted.PrivilegeCount = 1;
  wanted.Privileges[0].Attributes = SE_PRIVILEGE_ENABLED;
  ::LookupPrivilegeValueA(nullptr, "SeShutdownPrivilege", &wanted.Privileges[0].Luid);
  TOKEN_PRIVILEGES previous{};
  DWORD length = 0;
  ::AdjustTokenPrivileges(token, FALSE, &wanted, sizeof(TOKEN_PRIVILEGES), &previous, &length);
}

}  // namespace

ShutdownPath shutdownPath(unsigned long major, unsigned long minor) {
  return major >= 5 || (major == 4 && minor == 0) ? ShutdownPath::initiate
                                                  : ShutdownPath::exitWindows;
}

std::optional<bool> SleepEvents::heard(unsigned long event) {
  switch (event) {
    case PBT_APMSUSPEND:
      wakeTold_ = false;
      return true;
    case PBT_APMRESUMEAUTOMATIC:  // every wake, from Windows Vista on
    case PBT_APMRESUMESUSPEND:    // a wake by a person, after the automatic one
    case PBT_APMRESUMECRITICAL:   // a wake after a sleep without warning (before Vista)
      if (wakeTold_) return std::nullopt;
      wakeTold_ = true;
      return false;
    default:
      return std::nullopt;
  }
}

PowerRequestCalls systemPowerRequests() {
  const HMODULE kernel = ::GetModuleHandleW(L"kernel32.dll");
  if (kernel == nullptr) return {};
  PowerRequestCalls calls;
  calls.create = kernelFunction<decltype(calls.create)>(kernel, "PowerCreateRequest");
  calls.set = kernelFunction<decltype(calls.set)>(kernel, "PowerSetRequest");
  calls.clear = kernelFunction<decltype(calls.clear)>(kernel, "PowerClearRequest");
  return calls ? calls : PowerRequestCalls{};
}

void PowerRequestRelease::operator()(HANDLE request) const {
  if (clear != nullptr) clear(request, PowerRequestSystemRequired);
  ::CloseHandle(request);
}

bool SystemRequiredState::hold(std::string& failure) {
  if (held_) return true;  // one call holds it until the next that clears it
  if (::SetThreadExecutionState(ES_CONTINUOUS | ES_SYSTEM_REQUIRED) == 0) {
    failure = lastFailureOf("SetThreadExecutionState");
    return false;
  }
  held_ = true;
  return true;
}

void SystemRequiredState::release() {
  if (!held_) return;
  ::SetThreadExecutionState(ES_CONTINUOUS);
  held_ = false;
}

WindowsPower::WindowsPower() : WindowsPower(systemPowerRequests()) {}

WindowsPower::WindowsPower(PowerRequestCalls requests) : requests_(requests) {}

WindowsPower::~WindowsPower() {
  if (answersWindow_) ::SetWindowLongPtrW(answersWindow_.get(), GWLP_USERDATA, 0);
  cancelWake();
  letSleep();
}

void WindowsPower::watchSleep(std::function<void(bool sleeping)> changed) {
  changed_ = std::move(changed);
  if (window_) return;
  window_ = std::make_unique<BroadcastWindow>(
      [this](UINT message, WPARAM event, LPARAM) -> std::optional<LRESULT> {
        if (message != WM_POWERBROADCAST) return std::nullopt;
        // Decided in the order the events come; the window's logic runs once the loop takes it
        // up. When the thread is idle, as it is at night, that is at once, before the system
        // goes on to sleep.
        if (const std::optional<bool> sleeping = events_.heard(static_cast<unsigned long>(event))) {
          window_->later([this, asleep = *sleeping] {
            if (changed_) changed_(asleep);
          });
        }
        return TRUE;  // no objection to a sleep, where the system still asks
      });
}

bool WindowsPower::shutDown(std::string& reason) {
  OSVERSIONINFOA version{};
  version.dwOSVersionInfoSize = sizeof version;
  ::GetVersionExA(&version);
  BOOL accepted = FALSE;
  const char* call = "InitiateSystemShutdown";
  if (shutdownPath(version.dwMajorVersion, version.dwMinorVersion) == ShutdownPath::initiate) {
    enableShutdownPrivilege();
    accepted = ::InitiateSystemShutdownA(nullptr, nullptr, 0, TRUE, FALSE);
  } else {
    call = "ExitWindowsEx";
    // Taken on no system kemto runs on: its header names Windows 6.0 (Vista), so older systems
    // refuse to start it, and from 6.0 on GetVersionEx answers 6.0 or later (6.2 on Windows 8.1
    // and later, for a program whose manifest does not name them), which shutdownPath sends to
    // InitiateSystemShutdown. This is the way of the versions before 5 other than 4.0.
    accepted = ::ExitWindowsEx(EWX_SHUTDOWN | EWX_FORCEIFHUNG, 0);
  }
  if (!accepted) reason = lastFailureOf(call);
  return accepted != FALSE;
}

HeldPowerRequest WindowsPower::requestFor(const std::string& why, std::string& failure) const {
  // The system keeps a copy of the reason.
  std::wstring reason = widen(why);
  REASON_CONTEXT context{};
  context.Version = POWER_REQUEST_CONTEXT_VERSION;
  context.Flags = POWER_REQUEST_CONTEXT_SIMPLE_STRING;
  context.Reason.SimpleReasonString = reason.data();
  const HANDLE made = requests_.create(&context);
  if (made == nullptr || made == INVALID_HANDLE_VALUE) {
    failure = lastFailureOf("PowerCreateRequest");
    return nullptr;
  }
  HeldPowerRequest request(made, PowerRequestRelease{});  // closed alone until it is set
  if (!requests_.set(made, PowerRequestSystemRequired)) {
    failure = lastFailureOf("PowerSetRequest");
    return nullptr;
  }
  request.get_deleter().clear = requests_.clear;
  return request;
}

void WindowsPower::keepAwake(const std::string& why,
                             std::function<void(const KeptAwake&)> told) {
  std::vector<KeptAwake> answers;
  HeldPowerRequest request;
  if (requests_) {
    KeptAwake answer{kByPowerRequest, false, {}};
    request = requestFor(why, answer.failure);
    answer.held = static_cast<bool>(request);
    answers.push_back(std::move(answer));
  }
  if (request) {
    // The new request holds before the old one, or the execution state, is given back.
    request_ = std::move(request);
    executionState_.release();
  } else {
    // Without a request of its own the system still keeps running for this thread. Where that
    // is refused too, whatever held before holds on, with its older reason: awake matters more.
    KeptAwake answer{kByExecutionState, false, {}};
    answer.held = executionState_.hold(answer.failure);
    if (answer.held) request_.reset();
    answers.push_back(std::move(answer));
  }
  tellLater(std::move(told), std::move(answers));
}

void WindowsPower::letSleep() {
  request_.reset();
  executionState_.release();
}

bool WindowsPower::wakeAt(DateTime utc, std::string& reason) {
  if (!wakeTimer_) {
    // Manual reset: it stays signalled once its moment has come, as a wake stays done.
    wakeTimer_.reset(::CreateWaitableTimerW(nullptr, TRUE, nullptr));
    if (!wakeTimer_) {
      reason = lastFailureOf("CreateWaitableTimer");
      return false;
    }
  }
  const SYSTEMTIME when = toSystemTime(utc);
  FILETIME ticks{};
  ::SystemTimeToFileTime(&when, &ticks);
  LARGE_INTEGER due{};  // positive: a moment of universal time, not a time from now
  due.LowPart = ticks.dwLowDateTime;
  due.HighPart = static_cast<LONG>(ticks.dwHighDateTime);
  // The call may succeed and still say something through the last error.
  ::SetLastError(ERROR_SUCCESS);
  if (!::SetWaitableTimer(wakeTimer_.get(), &due, 0, nullptr, nullptr, TRUE)) {
    reason = lastFailureOf("SetWaitableTimer");
    cancelWake();  // the moment set before is not kept either
    return false;
  }
  const DWORD error = ::GetLastError();
  // Windows says ERROR_NOT_SUPPORTED where the machine cannot be woken; Wine passes on the
  // status underneath.
  if (error == ERROR_NOT_SUPPORTED || error == kTimerResumeIgnored) {
    reason = failureOf("SetWaitableTimer", error);
    return false;
  }
  return true;
}

void WindowsPower::cancelWake() {
  if (!wakeTimer_) return;
  ::CancelWaitableTimer(wakeTimer_.get());
  wakeTimer_.reset();
}

LRESULT CALLBACK WindowsPower::answersProc(HWND window, UINT message, WPARAM wParam,
                                           LPARAM lParam) {
  if (message == kAnswersMessage) {
    auto* self = reinterpret_cast<WindowsPower*>(::GetWindowLongPtrW(window, GWLP_USERDATA));
    if (self != nullptr) self->tellAnswers();
    return 0;
  }
  return ::DefWindowProcW(window, message, wParam, lParam);
}

void WindowsPower::tellLater(std::function<void(const KeptAwake&)> told,
                             std::vector<KeptAwake> answers) {
  if (!answersWindow_) {
    const HINSTANCE instance = ::GetModuleHandleW(nullptr);
    // One registration for the process, undone at its end.
    static WindowClass windowClass(kAnswersWindowClass, instance);
    static const bool registered = [] {
      WNDCLASSEXW description{};
      description.cbSize = sizeof description;
      description.lpfnWndProc = answersProc;
      return windowClass.registerWith(description);
    }();
    // Message-only: it hears nothing from the system, and needs no display.
    if (registered) {
      answersWindow_.reset(::CreateWindowExW(0, kAnswersWindowClass, L"", 0, 0, 0, 0, 0,
                                             HWND_MESSAGE, nullptr, instance, nullptr));
    }
    // Without it the answers are not told; what they tell is held all the same.
    if (!answersWindow_) return;
    ::SetWindowLongPtrW(answersWindow_.get(), GWLP_USERDATA, reinterpret_cast<LONG_PTR>(this));
  }
  answers_.push_back([told = std::move(told), answers = std::move(answers)] {
    if (!told) return;
    for (const KeptAwake& answer : answers) told(answer);
  });
  // A message that cannot be posted (a full queue) leaves the answers for the next one that can.
  ::PostMessageW(answersWindow_.get(), kAnswersMessage, 0, 0);
}

void WindowsPower::tellAnswers() {
  // Taken out first: a callback may ask again, and its answers wait for their own message.
  std::vector<std::function<void()>> answers;
  answers.swap(answers_);
  for (const auto& answer : answers) answer();
}

}  // namespace kemto
