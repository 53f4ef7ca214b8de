// The power service over systemd-logind on the system bus.
#pragma once

#include <functional>
#include <memory>

#include "platform/power.h"

namespace kemto {

class SleepSignal;

class LogindPower final : public Power {
 public:
  // How long shutDown() waits at most for logind's answer.
  static constexpr int kCallTimeoutMs = 3000;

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

 private:
  std::unique_ptr<SleepSignal> sleepSignal_;
};

}  // namespace kemto
