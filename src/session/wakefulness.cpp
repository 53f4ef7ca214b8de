#include "session/wakefulness.h"

#include <cmath>
#include <utility>

#include "session/logtexts.h"

namespace kemto {

Wakefulness::Wakefulness(Power& power, std::shared_ptr<SessionLog> log)
    : power_(power), log_(std::move(log)) {}

Wakefulness::~Wakefulness() = default;

void Wakefulness::update(bool keepAwake, DateTime until, std::optional<DateTime> nextStart) {
  if (keepAwake) {
    const std::string why = logtext::awakeReason(until);
    if (!held_ || why != why_) {
      if (!held_) {
        log_->write(logtext::keptAwake(until));
        toldHeld_->clear();
      }
      held_ = true;
      why_ = why;
      // Each power manager's answer is told once a span, a refusal once a run.
      const std::weak_ptr<SessionLog> log = log_;
      const auto held = toldHeld_;
      const auto refused = toldRefused_;
      power_.keepAwake(why, [log, held, refused](const Power::KeptAwake& answer) {
        const std::shared_ptr<SessionLog> writer = log.lock();
        if (!writer) return;
        if (answer.held) {
          if (held->insert(answer.by).second) writer->write(logtext::keptAwakeBy(answer.by));
        } else if (refused->insert(answer.by).second) {
          writer->write(logtext::notKeptAwakeBy(answer.by, answer.failure));
        }
      });
    }
  } else if (held_) {
    power_.letSleep();
    held_ = false;
    why_.clear();
    log_->write(logtext::mayFallAsleep());
  }

  std::optional<DateTime> wake;
  if (nextStart) wake = *nextStart - kWakeAheadSeconds / kSecondsPerDay;
  const bool same = wake.has_value() == wakeAt_.has_value() &&
                    (!wake || std::fabs(*wake - *wakeAt_) * kMillisecondsPerDay < 0.5);
  if (same) return;
  wakeAt_ = wake;
  if (!wake) {
    power_.cancelWake();
    return;
  }
  std::string reason;
  if (!power_.wakeAt(*wake, reason) && !wakeRefusalTold_) {
    wakeRefusalTold_ = true;
    log_->write(logtext::cannotWake(reason));
  }
}

void Wakefulness::release() {
  update(false, 0, std::nullopt);
}

}  // namespace kemto
