// The clock service over the system's local time.
#pragma once

#include <windows.h>

#include "platform/clock.h"

namespace kemto {

class Win32Clock final : public Clock {
 public:
  DateTime now() override;
};

// A local calendar time as a DateTime, milliseconds included.
DateTime toDateTime(const SYSTEMTIME& time);

// The other way, to the millisecond: a time of day alone (date part 0) is on 30 December 1899;
// a value before 1601 or after 30828 is on the first or last day the system's calendar has.
SYSTEMTIME toSystemTime(DateTime value);

}  // namespace kemto
