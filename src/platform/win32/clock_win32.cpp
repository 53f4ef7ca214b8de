#include "platform/win32/clock_win32.h"

#include <algorithm>
#include <cmath>

namespace kemto {
namespace {

constexpr unsigned long long kTicksPerDay = 864000000000ULL;  // FILETIME counts 100 ns ticks

// 30 December 1899, day 0 of DateTime, counted from 1 January 1601, day 0 of FILETIME.
constexpr long long kDayZero = 109205;
// The last whole day a FILETIME holds, 13 September 30828, counted the same way.
constexpr long long kLastFileTimeDay = 10675198;

}  // namespace

DateTime toDateTime(const SYSTEMTIME& time) {
  SYSTEMTIME midnight = time;
  midnight.wHour = midnight.wMinute = midnight.wSecond = midnight.wMilliseconds = 0;
  FILETIME ticks{};
  ::SystemTimeToFileTime(&midnight, &ticks);
  const unsigned long long count =
      (static_cast<unsigned long long>(ticks.dwHighDateTime) << 32) | ticks.dwLowDateTime;
  const long long days = static_cast<long long>(count / kTicksPerDay) - kDayZero;
  return static_cast<double>(days) +
         EncodeTime(time.wHour, time.wMinute, time.wSecond, time.wMilliseconds);
}

SYSTEMTIME toSystemTime(DateTime value) {
  const double day = std::floor(value);
  constexpr long long kLastMillisecond = 86399999;
  const long long ms =
      std::min(std::llround((value - day) * kMillisecondsPerDay), kLastMillisecond);
  const auto days =
      static_cast<long long>(std::clamp(day + kDayZero, 0.0, double{kLastFileTimeDay}));
  const unsigned long long ticks =
      days * kTicksPerDay + static_cast<unsigned long long>(ms) * 10000;
  const FILETIME count{static_cast<DWORD>(ticks), static_cast<DWORD>(ticks >> 32)};
  SYSTEMTIME time{};
  ::FileTimeToSystemTime(&count, &time);
  return time;
}

DateTime Win32Clock::now() {
  SYSTEMTIME local{};
  ::GetLocalTime(&local);
  return toDateTime(local);
}

}  // namespace kemto
