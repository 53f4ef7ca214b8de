// Clock service: the current local date and time, with milliseconds. Its interface is the
// schedule's Clock (schedule/clock.h), which the schedule reads without knowing the platform.
#pragma once

#include "schedule/clock.h"
