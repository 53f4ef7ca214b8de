#include "schedule/schedule.h"

#include <cmath>

namespace kemto {
namespace {

constexpr double kSecond = 1.0 / kSecondsPerDay;
constexpr double kTolerance = 1.0 / kMillisecondsPerDay;

double timeOfDay(DateTime x) {
  double fraction = x - std::trunc(x);
  return fraction < 0 ? fraction + 1.0 : fraction;
}

// The window as compared on the time-of-day fractions, without wrapping.
bool matchesWithinDay(DateTime now, DateTime watched) {
  return CompareTime(now, IncSecond(watched, +1)) <= 0 &&
         CompareTime(now, IncSecond(watched, -1)) >= 0;
}

// The same window on the circle of the day, for times whose window crosses midnight.
bool matchesAcrossMidnight(DateTime now, DateTime watched) {
  const double t = timeOfDay(watched);
  if (t >= kSecond + kTolerance && t <= 1.0 - kSecond - kTolerance) return false;
  double d = std::fabs(timeOfDay(now) - t);
  if (d > 0.5) d = 1.0 - d;
  return d < kSecond + kTolerance;
}

}  // namespace

bool matchesTime(DateTime now, DateTime watched) {
  return matchesWithinDay(now, watched) || matchesAcrossMidnight(now, watched);
}

void Schedule::startWatchTick() {
  if (starting_ || !matchesTime(clock_.now(), settings_.dtstarton)) return;
  startWatch.enabled = false;
  starting_ = true;
  const std::weak_ptr<int> alive = alive_;
  try {
    actions_.sessionStart([this, alive] {
      if (alive.expired()) return;
      starting_ = false;
      endWatch.enabled = true;
    });
  } catch (...) {
    starting_ = false;
    throw;
  }
}

void Schedule::endWatchTick() {
  if (!matchesTime(clock_.now(), settings_.dtendon)) return;
  if (!settings_.cbend()) return;
  actions_.sessionEnd();
}

}  // namespace kemto
