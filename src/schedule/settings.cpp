/*
 * Each switch setter returns early when the state is unchanged; otherwise it stores the state,
 * re-applies the enabling rule for cbend, and calls the owner's handler last.
 */
#include "schedule/settings.h"

#include <cmath>

namespace kemto {

SessionSettings::SessionSettings() { applyEnablingRule(); }

void SessionSettings::setCbend(bool on) {
  if (on == cbend_) return;
  cbend_ = on;
  applyEnablingRule();
  if (handlers_) handlers_->cbendClick();
}

void SessionSettings::setCbautostart(bool on) {
  if (on == cbautostart_) return;
  cbautostart_ = on;
  if (handlers_) handlers_->cbautostartClick();
}

// Keeps the whole days of held and sets its fraction from timeOfDay, signed like the day: held
// 45000.25 with 0.75 gives 45000.75, held -3.5 gives -3.75.
DateTime SessionSettings::withTimeOfDay(DateTime held, DateTime timeOfDay) {
  const double day = std::trunc(held);
  const double time = timeOfDay - std::trunc(timeOfDay);
  return day >= 0 ? day + std::fabs(time) : day - std::fabs(time);
}

}  // namespace kemto
