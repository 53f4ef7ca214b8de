// The power service over systemd-logind on the system bus.
#pragma once

#include "platform/power.h"

namespace kemto {

class LogindPower final : public Power {
 public:
  // How long shutDown() waits at most for logind's answer.
  static constexpr int kCallTimeoutMs = 3000;

  // Asks logind to power the machine off, without asking the user anything. A blocking call: no
  // event loop needs to run. When there is no system bus, no logind, or logind refuses, nothing
  // happens but the answer: false, with the bus's error.
  bool shutDown(std::string& reason) override;
};

}  // namespace kemto
