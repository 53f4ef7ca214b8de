// The clock service: the system's time as universal and local time, the tick count, the time
// awake, and word of the clock being set.
#pragma once

#include <windows.h>

#include <functional>
#include <memory>

#include "platform/clock.h"

namespace kemto {

class BroadcastWindow;

// QueryUnbiasedInterruptTime's shape: the time the system has been awake, in 100 ns units.
using UnbiasedTimeQuery = BOOL(WINAPI*)(PULONGLONG);

// Milliseconds awake by `query`; where there is none (before Windows 7) or it fails, the sleep
// cannot be told apart and the elapsed milliseconds stand for it.
long long awakeMilliseconds(UnbiasedTimeQuery query, long long elapsedMs);

class Win32Clock final : public Clock {
 public:
  // Finds the system's count of the time awake, where it has one.
  Win32Clock();

  // The local time as localAt gives it for the system's time now.
  DateTime now() override;
  // Universal time from GetSystemTimeAsFileTime, cut to the millisecond; local time from that same
  // reading through the time zone (so that localAt(read().utc) is read().local); elapsed time
  // from GetTickCount64, which goes on during sleep; the time awake from
  // QueryUnbiasedInterruptTime, which stands still then.
  ClockReading read() override;
  // SystemTimeToTzSpecificLocalTime with the zone in force now.
  DateTime localAt(DateTime utc) override;

 private:
  UnbiasedTimeQuery queryUnbiasedTime_ = nullptr;
};

// Tells when the system's clock or time zone was set: Windows and the programs that set them
// send WM_TIMECHANGE to every top-level window, so a hidden one of the service's own hears it.
class Win32ClockChanges final : public ClockChanges {
 public:
  Win32ClockChanges();
  ~Win32ClockChanges() override;
  Win32ClockChanges(const Win32ClockChanges&) = delete;
  Win32ClockChanges& operator=(const Win32ClockChanges&) = delete;

  // Makes the window on this thread, the GUI thread, the first time.
  void watch(std::function<void()> changed) override;

 private:
  std::function<void()> changed_;
  std::unique_ptr<BroadcastWindow> window_;
};

// A local calendar time as a DateTime, milliseconds included.
DateTime toDateTime(const SYSTEMTIME& time);

// The other way, to the millisecond: a time of day alone (date part 0) is on 30 December 1899;
// a value before 1601 or after 30828 is on the first or last day the system's calendar has.
SYSTEMTIME toSystemTime(DateTime value);

}  // namespace kemto
