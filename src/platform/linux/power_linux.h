// The power service over systemd-logind on the system bus, and the session's power managers on
// the session bus.
#pragma once

#include <functional>
#include <memory>

#include "platform/power.h"

namespace kemto {

class SleepSignal;
class Inhibitions;

class LogindPower final : public Power {
 public:
  // How long shutDown() waits at most for logind's answer.
  static constexpr int kCallTimeoutMs = 3000;
  // How long keepAwake() waits for each power manager before it tells that one as not holding.
  static constexpr int kAnswerTimeoutMs = 10000;
  // How long an answer that came too late is still waited for, to give back what it took.
  static constexpr int kLateAnswerTimeoutMs = 5 * 60 * 1000;
  // For how long after a power manager came on its bus a refusal that says its object is not
  // there yet (a service that has just started) is asked again, and how often.
  static constexpr int kBackWithinMs = 5000;
  static constexpr int kAskAgainEveryMs = 1000;

  LogindPower();
  ~LogindPower() override;
  LogindPower(const LogindPower&) = delete;
  LogindPower& operator=(const LogindPower&) = delete;

  // Asks logind to power the machine off, without asking the user anything. A blocking call: no
  // event loop needs to run. When there is no system bus, no logind, or logind refuses, nothing
  // happens but the answer: false, with the bus's error.
  bool shutDown(std::string& reason) override;

  // Listens to logind's PrepareForSleep on the system bus, on the loop of the thread that calls
  // it (the GUI thread); a logind that starts or restarts later is heard too. The first call
  // subscribes, a later one only replaces `changed`. Without a system bus nothing is heard.
  void watchSleep(std::function<void(bool sleeping)> changed) override;

  // Asks, without waiting, logind for an "idle" block inhibitor (sleep on request stays
  // possible) and, on the session bus, the desktop portal (for suspend only, so that the screen
  // still locks) and org.freedesktop.PowerManagement (every one of them: a desktop may answer on
  // one with nothing behind it). `told` hears each
  // on the loop of the calling thread, once: held, refused in the bus's words, or no answer
  // within kAnswerTimeoutMs. A new call takes the new inhibitions before it gives back the old
  // ones; a manager that refuses the new one keeps the old one until letSleep(). A request that
  // letSleep() or a newer keepAwake() overtook tells nothing more: what its late answers took is
  // given back at once, as is whatever answers after the manager was told as not answering.
  // Until letSleep() each manager's name is followed on its bus: when it loses its owner, what
  // that manager held is dropped and told as gone (when it held something or was being asked);
  // when it gets one (a restart, or a manager that starts later), that one is asked at once with
  // the why in force and told as back: held, or refused after asking again once a second for
  // kBackWithinMs while it says its object is not there yet.
  void keepAwake(const std::string& why, std::function<void(const KeptAwake&)> told) override;
  // Gives back every inhibition at once; answers still on their way are given back as they come.
  void letSleep() override;

  // Setting the real-time clock's wake alarm takes root, which this program does not have:
  // always false, with what to do instead.
  bool wakeAt(DateTime utc, std::string& reason) override;
  void cancelWake() override;

 private:
  std::unique_ptr<SleepSignal> sleepSignal_;
  std::unique_ptr<Inhibitions> inhibitions_;
};

}  // namespace kemto
