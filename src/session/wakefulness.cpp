#include "session/wakefulness.h"

#include <cmath>
#include <utility>

#include "session/logtexts.h"

namespace kemto {

Wakefulness::Wakefulness(Power& power, std::shared_ptr<SessionLog> log)
    : power_(power), log_(std::move(log)) {}

Wakefulness::~Wakefulness() = default;

void Wakefulness::update(std::optional<DateTime> until, std::optional<DateTime> nextStart) {
  if (until) {
    const std::string why = logtext::awakeReason(*until);
    if (!held_ || why != why_) {
      // A new end (a skipped night, a moved time) is told too: the log names the end in force.
      log_->write(logtext::keptAwake(*until));
      if (!held_) toldHeld_->clear();
      held_ = true;
      why_ = why;
      // Each power manager's answer is told once a span, a refusal once a run.
      const std::weak_ptr<SessionLog> log = log_;
      const auto held = toldHeld_;
      const auto refused = toldRefused_;
      power_.keepAwake(why, [log, held, refused](const Power::KeptAwake& answer) {
        const std::shared_ptr<SessionLog> writer = log.lock();
        if (!writer) return;
        switch (answer.moment) {
          case Power::KeptAwake::Moment::gone:
            // What it held is gone with it; when it comes back it is told afresh.
            held->erase(answer.by);
            writer->write(logtext::powerManagerGone(answer.by));
            return;
          case Power::KeptAwake::Moment::back:
            if (answer.held) held->insert(answer.by);
            writer->write(answer.held ? logtext::powerManagerBack(answer.by)
                                      : logtext::powerManagerBackRefused(answer.by, answer.failure));
            return;
          case Power::KeptAwake::Moment::asked:
            break;
        }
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

void Wakefulness::release() { update(std::nullopt, std::nullopt); }

}  // namespace kemto
