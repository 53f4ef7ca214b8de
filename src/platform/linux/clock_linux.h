// The clock service over the system's local time.
#pragma once

#include "platform/clock.h"

namespace kemto {

class SystemClock final : public Clock {
 public:
  DateTime now() override;
};

// A local calendar time as a DateTime.
DateTime toDateTime(int year, int month, int day, int hour, int minute, int second,
                    int millisecond);

}  // namespace kemto
