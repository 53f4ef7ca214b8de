// Clock service: the local date and time, universal time and the clocks nobody sets, and word of
// the moments the wall clock may have jumped. Its reading interface is the schedule's Clock
// (schedule/clock.h), which the schedule reads without knowing the platform.
#pragma once

#include <functional>

#include "schedule/clock.h"

namespace kemto {

// Tells when the system's clock or its time zone was set, so that the local time may have jumped.
// Nothing tells of summer time: its changes are in the zone's rules, which Clock::localAt follows.
class ClockChanges {
 public:
  virtual ~ClockChanges() = default;

  // From now on `changed` runs on the GUI thread's loop after every such change, never during
  // this call. Watching where the system cannot tell does nothing.
  virtual void watch(std::function<void()> changed) = 0;
};

}  // namespace kemto
