// A clock the test sets by hand.
#pragma once

#include <atomic>

#include "platform/clock.h"

namespace kemto::test {

// 16 December 2026 as a day count.
inline constexpr double kSomeDay = 46372.0;

// A moment on kSomeDay (or a later day) with milliseconds.
inline DateTime at(int h, int m, int s, int ms = 0, int day = 0) {
  return kSomeDay + day + EncodeTime(h, m, s, ms);
}

// Read by ping workers on their own threads too.
class FakeClock : public Clock {
 public:
  DateTime now() override { return current; }
  std::atomic<DateTime> current{at(12, 0, 0)};
};

}  // namespace kemto::test
