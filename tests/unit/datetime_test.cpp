#include "schedule/datetime.h"

#include <gtest/gtest.h>

#include <chrono>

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

// The day numbers of the proleptic Gregorian calendar, from 30 December 1899 on, both ways.
TEST(Calendar, NumbersTheDaysFromThe30thOfDecember1899) {
  struct Case {
    long long year;
    unsigned month, day;
    long long number;
  } cases[] = {
      // clang-format off
      {1899, 12, 30, 0},
      {1900, 2, 28, 60},  // 1900 had no 29 February
      {1900, 3, 1, 61},
      {1970, 1, 1, 25569},    // where the Linux clocks begin
      {1601, 1, 1, -109205},  // where FILETIME begins
      {2003, 8, 15, 37848},
      {2000, 2, 29, 36585},   // 2000 had one
      {2399, 12, 31, 182622},
      {2400, 3, 1, 182683},
      {100, 1, 1, -657434},
      {1, 1, 1, -693593},
      {0, 3, 1, -693899},
      {-1, 12, 31, -693960},
      {9999, 12, 31, 2958465},
      {30828, 9, 13, 10565993},   // the last day a FILETIME holds
      {32767, 12, 31, 11274306},  // the last year std::chrono has,
      {32768, 1, 1, 11274307},    // and beyond it either way
      {50000, 6, 15, 17568332},
      {-40000, 1, 1, -15303659},
      // clang-format on
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.year << "-" << c.month << "-" << c.day);
    EXPECT_EQ(toDateTime(static_cast<int>(c.year), static_cast<int>(c.month),
                         static_cast<int>(c.day), 0, 0, 0, 0),
              static_cast<double>(c.number));
    const CalendarDate date = calendarDateOf(c.number);
    EXPECT_EQ(date.year, c.year);
    EXPECT_EQ(date.month, c.month);
    EXPECT_EQ(date.day, c.day);
  }
  EXPECT_EQ(dayNumberOf(kDateTimeEpoch), 0);
  EXPECT_EQ(dayNumberOf(std::chrono::sys_days{}), 25569);
  EXPECT_DOUBLE_EQ(toDateTime(2026, 12, 16, 12, 0, 0, 0), 46372.5);
  EXPECT_DOUBLE_EQ(toDateTime(1899, 12, 30, 23, 59, 59, 999), EncodeTime(23, 59, 59, 999));
}

// The length of a month by the Gregorian rules: a leap year every fourth, but not in the
// centuries other than every fourth.
unsigned lastDayOf(long long year, unsigned month) {
  const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  constexpr unsigned kLengths[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return month == 2 && leap ? 29 : kLengths[month - 1];
}

// Each day, around day 0 and across the 400-year cycles, is the day after the one before it and
// comes back as the same number.
TEST(Calendar, EveryDayFollowsTheDayBefore) {
  const auto check = [](long long first, long long last) {
    CalendarDate before = calendarDateOf(first - 1);
    for (long long n = first; n <= last; ++n) {
      const CalendarDate date = calendarDateOf(n);
      const bool nextDay = date.year == before.year && date.month == before.month &&
                           date.day == before.day + 1 &&
                           date.day <= lastDayOf(date.year, date.month);
      const bool nextMonth = date.year == before.year && date.month == before.month + 1 &&
                             date.day == 1 && before.day == lastDayOf(before.year, before.month);
      const bool nextYear = date.year == before.year + 1 && date.month == 1 && date.day == 1 &&
                            before.month == 12 && before.day == 31;
      ASSERT_TRUE(nextDay || nextMonth || nextYear)
          << "day " << n << ": " << date.year << "-" << date.month << "-" << date.day << " after "
          << before.year << "-" << before.month << "-" << before.day;
      ASSERT_EQ(toDateTime(static_cast<int>(date.year), static_cast<int>(date.month),
                           static_cast<int>(date.day), 0, 0, 0, 0),
                static_cast<double>(n));
      before = date;
    }
  };
  check(-146097, 146097);                   // four centuries either side of 1899
  check(11274306 - 800, 11274307 + 800);    // past the last year std::chrono has
  check(-12661860 - 800, -12661860 + 800);  // and past its first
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
      {-657434.0 + EncodeTime(9, 8, 7), "0100-01-01 09:08:07"},     // the year has four digits
      {17568332.0 + EncodeTime(12, 0, 0), "50000-06-15 12:00:00"},  // or more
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
