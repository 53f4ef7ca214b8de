// The clock the schedule reads. It lives with the date and time type, at the bottom of the house,
// so that the schedule needs nothing of the platform; each platform's clock service implements it
// (platform/clock.h).
#pragma once

#include "schedule/datetime.h"

namespace kemto {

// One look at the clocks, all read at the same moment.
struct ClockReading {
  // The local date and time, as the wall clock shows it, with milliseconds.
  DateTime local = 0;
  // The same moment in universal time, counted as DateTime counts (days since 30 December 1899).
  // The wall clock: a person or the network may set it.
  DateTime utc = 0;
  // Milliseconds of a clock that nobody sets and that goes on while the computer sleeps.
  long long elapsedMs = 0;
  // Milliseconds of a clock that nobody sets and that stands still while the computer sleeps.
  long long awakeMs = 0;
};

class Clock {
 public:
  virtual ~Clock() = default;
  // The local date and time now, with milliseconds.
  virtual DateTime now() = 0;
  // Every clock at once.
  virtual ClockReading read() = 0;
  // The local date and time at a moment of universal time, by the rules of the time zone in force
  // now (summer time included).
  virtual DateTime localAt(DateTime utc) = 0;
};

}  // namespace kemto
