#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <ctime>

#include "platform/linux/clock_linux.h"

namespace kemto {
namespace {

TEST(SystemClock, CountsDaysFromThe30thOfDecember1899) {
  EXPECT_EQ(toDateTime(1899, 12, 30, 0, 0, 0, 0), 0.0);
  EXPECT_EQ(toDateTime(2003, 8, 15, 0, 0, 0, 0), 37848.0);
  EXPECT_EQ(toDateTime(2026, 12, 16, 12, 0, 0, 0), 46372.5);
  EXPECT_EQ(toDateTime(1900, 3, 1, 0, 0, 0, 0), 61.0);  // 1900 was no leap year
}

TEST(SystemClock, GivesTheLocalTimeOfDayWithMilliseconds) {
  SystemClock clock;
  const DateTime now = clock.now();
  const std::time_t t = std::time(nullptr);
  std::tm local{};
  localtime_r(&t, &local);
  const double expected = local.tm_hour * 3600.0 + local.tm_min * 60.0 + local.tm_sec;
  const double got = (now - std::floor(now)) * 86400.0;
  const double apart = std::fabs(got - expected);
  EXPECT_LT(std::min(apart, 86400.0 - apart), 2.0);  // across midnight too
}

}  // namespace
}  // namespace kemto
