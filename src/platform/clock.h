// Clock service: the current local date and time, with milliseconds.
#pragma once

#include "schedule/datetime.h"

namespace kemto {

class Clock {
 public:
  virtual ~Clock() = default;
  virtual DateTime now() = 0;
};

}  // namespace kemto
