#include "platform/win32/clock_win32.h"

namespace kemto {
namespace {

constexpr unsigned long long kTicksPerDay = 864000000000ULL;  // FILETIME counts 100 ns ticks

// 30 December 1899, day 0 of TDateTime, counted from 1 January 1601, day 0 of FILETIME.
constexpr long long kDayZero = 109205;

}  // namespace

TDateTime toDateTime(const SYSTEMTIME& time) {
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

TDateTime Win32Clock::now() {
  SYSTEMTIME local{};
  ::GetLocalTime(&local);
  return toDateTime(local);
}

}  // namespace kemto
