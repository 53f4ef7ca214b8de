#include "schedule/datetime.h"

#include <gtest/gtest.h>

namespace kemto {
namespace {

constexpr double kSecond = 1.0 / 86400.0;
constexpr double kMs = 1.0 / 86400000.0;

TEST(IncSecond, CrossesDaysAndZero) {
  EXPECT_DOUBLE_EQ(IncSecond(37848.5, 1), 37848.5 + kSecond);
  EXPECT_DOUBLE_EQ(IncSecond(37848.0, -1), 37848.0 - kSecond);  // into the day before
  EXPECT_DOUBLE_EQ(IncSecond(1.0 - kSecond, 1), 1.0);           // into the next day
  EXPECT_LT(IncSecond(0.0, -1), 0.0);                           // day 0 goes negative
}

TEST(CompareTime, TimeOfDayOnlyWithOneMillisecondTolerance) {
  struct Case {
    double a, b;
    int expected;
  } cases[] = {
      {37848.5, 0.5, 0},  // the date never counts
      {46372.25, 0.5, -1},       {46372.75, 0.5, +1},
      {0.5 + 0.5 * kMs, 0.5, 0},  // inside the tolerance, both ways
      {0.5 - 0.5 * kMs, 0.5, 0}, {0.5 + 2 * kMs, 0.5, +1},
      {0.5 - 2 * kMs, 0.5, -1},  {-0.25, 0.25, -1},  // a negative value has a negative fraction
      {-kSecond, 0.0, -1},       {0.1, -0.1, +1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.a << " vs " << c.b);
    EXPECT_EQ(CompareTime(c.a, c.b), c.expected);
  }
}

TEST(TimeText, WritesTwentyFourHourTimeAndReadsItBack) {
  EXPECT_EQ(TimeToText(37848.0 + EncodeTime(0, 0, 1)), "00:00:01");
  EXPECT_EQ(TimeToText(EncodeTime(23, 59, 59, 999)), "23:59:59");  // milliseconds are cut off
  EXPECT_EQ(TimeToText(46372.0 + EncodeTime(14, 5, 9)), "14:05:09");
  for (int s = 0; s < 86400; s += 7) {
    const DateTime t = EncodeTime(s / 3600, s / 60 % 60, s % 60);
    ASSERT_EQ(TextToTime(TimeToText(t)), t) << TimeToText(t);
  }
}

TEST(DateTimeText, WritesTheCivilDateAndTheTimeToTheSecond) {
  struct Case {
    DateTime value;
    const char* text;
  } cases[] = {
      {0.0, "1899-12-30 00:00:00"},
      {37848.0 + EncodeTime(0, 0, 1), "2003-08-15 00:00:01"},
      {46372.0 + EncodeTime(2, 0, 0, 999), "2026-12-16 02:00:00"},  // milliseconds are cut off
      {60.0, "1900-02-28 00:00:00"},                                // 1900 had no 29 February
      {61.0, "1900-03-01 00:00:00"},
      {46447.0 + EncodeTime(23, 59, 59), "2027-03-01 23:59:59"},
      {-657434.0 + EncodeTime(9, 8, 7), "0100-01-01 09:08:07"},  // the year has four digits
  };
  for (const Case& c : cases) EXPECT_EQ(DateTimeToText(c.value), c.text) << c.value;
}

TEST(TimeText, ReadsOnlyTimesOfDay) {
  EXPECT_EQ(TextToTime("2:00:00"), EncodeTime(2, 0, 0));
  EXPECT_EQ(TextToTime(" 02:00 "), EncodeTime(2, 0, 0));
  for (const char* bad : {"", " ", "24:00:00", "12:60:00", "12:00:60", "12", "12:", ":12",
                          "12:00:00:00", "1a:00:00", "002:00:00", "12.00.00", "-1:00:00"}) {
    EXPECT_FALSE(TextToTime(bad).has_value()) << '"' << bad << '"';
  }
}

}  // namespace
}  // namespace kemto
