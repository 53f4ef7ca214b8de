// The clock service over the system's local time.
#pragma once

#include <windows.h>

#include "platform/clock.h"

namespace kemto {

class Win32Clock final : public Clock {
 public:
  TDateTime now() override;
};

// A local calendar time as a TDateTime, milliseconds included.
TDateTime toDateTime(const SYSTEMTIME& time);

}  // namespace kemto
