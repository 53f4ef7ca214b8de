// The power service: the system's shutdown, as each generation of Windows offers it, word of
// sleep and wake from the power broadcasts, a power request (or the GUI thread's execution state)
// that keeps the computer awake, and a waitable timer that wakes it.
#pragma once

#include <windows.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/power.h"
#include "platform/win32/unique_handle.h"
#include "platform/win32/unique_window.h"

namespace kemto {

class BroadcastWindow;

enum class ShutdownPath {
  initiate,     // InitiateSystemShutdown, once the process holds the shutdown privilege
  exitWindows,  // ExitWindowsEx
};

// The way to shut down a system of that version (GetVersionEx's major and minor numbers):
// Windows NT 4.0 and every version from 5 on initiate; the rest exit Windows.
ShutdownPath shutdownPath(unsigned long major, unsigned long minor);

// What WM_POWERBROADCAST's events say of sleep. The system tells of one wake twice when a person
// woke the computer (PBT_APMRESUMEAUTOMATIC, then PBT_APMRESUMESUSPEND), so a wake is told once:
// at the first resume event after PBT_APMSUSPEND, or the first one at all.
class SleepEvents {
 public:
  // True: about to sleep. False: woken. Nothing: no news (a resume already told, another event).
  std::optional<bool> heard(unsigned long event);

 private:
  bool wakeTold_ = false;
};

// Windows 7's power requests, which `powercfg /requests` lists with their reasons. The program
// still starts on Windows Vista, which has none, so they are looked up at run time and never
// imported.
struct PowerRequestCalls {
  decltype(&::PowerCreateRequest) create = nullptr;
  decltype(&::PowerSetRequest) set = nullptr;
  decltype(&::PowerClearRequest) clear = nullptr;

  explicit operator bool() const { return create && set && clear; }
};

// kernel32's three where it has them all, else none.
PowerRequestCalls systemPowerRequests();

// A power request that keeps the system running, cleared and closed when it goes.
struct PowerRequestRelease {
  decltype(&::PowerClearRequest) clear = nullptr;  // none while the request is not set yet
  void operator()(HANDLE request) const;
};
using HeldPowerRequest = std::unique_ptr<void, PowerRequestRelease>;

// The calling thread's execution state while it keeps the system running (ES_CONTINUOUS |
// ES_SYSTEM_REQUIRED), back to ES_CONTINUOUS alone when it goes. The state belongs to the thread
// that set it: this one is made, held and given back on the GUI thread.
class SystemRequiredState {
 public:
  SystemRequiredState() = default;
  ~SystemRequiredState() { release(); }
  SystemRequiredState(const SystemRequiredState&) = delete;
  SystemRequiredState& operator=(const SystemRequiredState&) = delete;

  // False where the system refused, with the reason: "SetThreadExecutionState: " and the
  // system's words.
  bool hold(std::string& failure);
  void release();
  bool held() const { return held_; }

 private:
  bool held_ = false;
};

class WindowsPower final : public Power {
 public:
  // With the system's power requests where it has them.
  WindowsPower();
  // With these calls for the power requests; none stands for a system without them.
  explicit WindowsPower(PowerRequestCalls requests);
  // Gives back what it holds and cancels the wake; answers still on their way are dropped.
  ~WindowsPower() override;
  WindowsPower(const WindowsPower&) = delete;
  WindowsPower& operator=(const WindowsPower&) = delete;

  bool shutDown(std::string& reason) override;
  // Hears WM_POWERBROADCAST through a hidden top-level window that it makes on this thread, the
  // GUI thread, the first time.
  void watchSleep(std::function<void(bool sleeping)> changed) override;

  // A power request for the system (PowerRequestSystemRequired) whose reason is `why`; where the
  // system has no power requests or refuses one, the GUI thread's execution state. Called on the
  // GUI thread. `told` hears through a message-only window of the service's own, made on this
  // thread the first time.
  void keepAwake(const std::string& why, std::function<void(const KeptAwake&)> told) override;
  void letSleep() override;

  // A waitable timer set to that moment with resume asked for. Where the system sets it but says
  // it cannot resume, the timer stays set (it wakes nothing) and the answer is false. A reason
  // names the call (CreateWaitableTimer or SetWaitableTimer), then gives the system's words.
  bool wakeAt(DateTime utc, std::string& reason) override;
  void cancelWake() override;

  // What is held now, as the system knows it: the power request and the wake timer, each none
  // while none is held.
  HANDLE powerRequest() const { return request_.get(); }
  bool holdsExecutionState() const { return executionState_.held(); }
  HANDLE wakeTimer() const { return wakeTimer_.get(); }

 private:
  static LRESULT CALLBACK answersProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam);
  // A power request set for `why`, or none with the reason in `failure`: the call that failed
  // (PowerCreateRequest or PowerSetRequest), then the system's words.
  HeldPowerRequest requestFor(const std::string& why, std::string& failure) const;
  // Runs `told` with each answer once the thread's loop takes up the answers' window's message.
  void tellLater(std::function<void(const KeptAwake&)> told, std::vector<KeptAwake> answers);
  void tellAnswers();

  std::function<void(bool)> changed_;
  SleepEvents events_;
  std::unique_ptr<BroadcastWindow> window_;

  PowerRequestCalls requests_;
  HeldPowerRequest request_;
  SystemRequiredState executionState_;
  UniqueHandle wakeTimer_;

  std::vector<std::function<void()>> answers_;
  UniqueWindow answersWindow_;  // last: gone before the answers its messages run
};

}  // namespace kemto
