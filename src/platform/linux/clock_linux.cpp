#include "platform/linux/clock_linux.h"

#include <ctime>

namespace kemto {
namespace {

// Days from 1 January 1970 of a proleptic Gregorian date (Howard Hinnant's days_from_civil).
long long daysFromCivil(long long y, unsigned m, unsigned d) {
  y -= m <= 2;
  const long long era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<long long>(doe) - 719468;
}

// 30 December 1899, day 0 of DateTime, counted from 1 January 1970.
constexpr long long kDayZero = -25569;

}  // namespace

DateTime toDateTime(int year, int month, int day, int hour, int minute, int second,
                    int millisecond) {
  const long long days = daysFromCivil(year, month, day) - kDayZero;
  return static_cast<double>(days) + EncodeTime(hour, minute, second, millisecond);
}

DateTime SystemClock::now() {
  timespec ts{};
  ::clock_gettime(CLOCK_REALTIME, &ts);
  tm local{};
  ::localtime_r(&ts.tv_sec, &local);
  return toDateTime(local.tm_year + 1900, local.tm_mon + 1, local.tm_mday, local.tm_hour,
                    local.tm_min, local.tm_sec > 59 ? 59 : local.tm_sec,
                    static_cast<int>(ts.tv_nsec / 1000000));
}

}  // namespace kemto
