// Keeps the computer awake for the night, and wakes it for the night where the system allows.
//
// From the moment a start time is waited for until the end time after the start, the computer
// must not fall asleep on its own: asleep at the start time, the night would not come. While a
// start time is waited for, the computer is woken a minute before it, where the system lets a
// program do that. What began, what ended and what could not be done goes to the session log,
// each refusal once; nothing here is ever shown in a box.
#pragma once

#include <memory>
#include <optional>
#include <set>
#include <string>

#include "platform/power.h"
#include "schedule/datetime.h"
#include "session/sessionlog.h"

namespace kemto {

class Wakefulness {
 public:
  // How long before the start time the computer is woken.
  static constexpr double kWakeAheadSeconds = 60;

  Wakefulness(Power& power, std::shared_ptr<SessionLog> log);
  Wakefulness(const Wakefulness&) = delete;
  Wakefulness& operator=(const Wakefulness&) = delete;
  ~Wakefulness();

  // The night's state after a look or a change: while a night is pending, the local date and time
  // of its end (the system's list and the log name it), and the universal time of the next start
  // while one is waited for.
  void update(std::optional<DateTime> until, std::optional<DateTime> nextStart);
  // The program ends: everything taken is given back.
  void release();

  bool keepingAwake() const { return held_; }

 private:
  Power& power_;
  std::shared_ptr<SessionLog> log_;
  bool held_ = false;
  std::string why_;
  std::optional<DateTime> wakeAt_;
  bool wakeRefusalTold_ = false;
  // The power managers whose answer was told in this span, and those that refused this run.
  std::shared_ptr<std::set<std::string>> toldHeld_ = std::make_shared<std::set<std::string>>();
  std::shared_ptr<std::set<std::string>> toldRefused_ = std::make_shared<std::set<std::string>>();
};

}  // namespace kemto
