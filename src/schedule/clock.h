// The clock the schedule reads: the current local date and time, with milliseconds. It lives
// with the date and time type, at the bottom of the house, so that the schedule needs nothing of
// the platform; each platform's clock service implements it (platform/clock.h).
#pragma once

#include "schedule/datetime.h"

namespace kemto {

class Clock {
 public:
  virtual ~Clock() = default;
  virtual DateTime now() = 0;
};

}  // namespace kemto
