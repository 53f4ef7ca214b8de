// A clock the test sets by hand.
#pragma once

#include <atomic>
#include <cmath>
#include <functional>

#include "platform/clock.h"

namespace kemto::test {

// 16 December 2026 as a day count.
inline constexpr double kSomeDay = 46372.0;

// A moment on kSomeDay (or a later day) with milliseconds.
inline DateTime at(int h, int m, int s, int ms = 0, int day = 0) {
  return kSomeDay + day + EncodeTime(h, m, s, ms);
}

// Read by ping workers on their own threads too. The test moves `current`, the local wall clock;
// universal time is that less the zone's offset, and the clocks nobody sets follow the wall clock
// unless the test says that the clock was set or that the computer slept.
class FakeClock : public Clock {
 public:
  std::atomic<DateTime> current{at(12, 0, 0)};
  // The local time less universal time now, in days.
  std::atomic<double> offset{0.0};
  // The zone's offset at a moment of universal time, when the test gives it rules; otherwise it
  // is `offset` at every moment.
  std::function<double(DateTime utc)> zone;
  // How far the wall clock was set (forward when positive), so the elapsed clock did not see it.
  std::atomic<long long> setByMs{0};
  // How long the computer slept: the awake clock did not count it.
  std::atomic<long long> asleepMs{0};

  DateTime now() override { return current; }
  ClockReading read() override {
    ClockReading reading;
    reading.local = current;
    reading.utc = reading.local - offset;
    reading.elapsedMs = std::llround(reading.utc * kMillisecondsPerDay) - setByMs;
    reading.awakeMs = reading.elapsedMs - asleepMs;
    return reading;
  }
  DateTime localAt(DateTime utc) override { return utc + (zone ? zone(utc) : offset.load()); }

  // Moves the wall clock to the universal time `utc`, the local time following the zone.
  void setUtc(DateTime utc) {
    offset = zone ? zone(utc) : offset.load();
    current = utc + offset;
  }
  // The clock is set: it jumps by that many seconds, and nobody's elapsed time does.
  void setForward(double seconds) {
    current = current + seconds / kSecondsPerDay;
    setByMs += std::llround(seconds * 1000);
  }
};

// Word of changes to the clock, given when the test says.
class FakeClockChanges : public ClockChanges {
 public:
  void watch(std::function<void()> changed) override { changed_ = std::move(changed); }
  // The system says that the clock or the zone was set.
  void tell() {
    if (changed_) changed_();
  }

 private:
  std::function<void()> changed_;
};

}  // namespace kemto::test
