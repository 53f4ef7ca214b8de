// DateTime and the time arithmetic the schedule is defined in.
//
// A DateTime counts days since 30 December 1899; the fraction is the time of day (0.5 is noon).
// The calendar is the proleptic Gregorian one, std::chrono's.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace kemto {

using DateTime = double;

inline constexpr double kSecondsPerDay = 86400.0;
inline constexpr double kMillisecondsPerDay = 86400000.0;

// 15 August 2003, the day the window's time pickers carry before anything else is set.
inline constexpr DateTime kPickerDay = 37848.0;

// 30 December 1899, day 0, from which DateTime counts.
inline constexpr std::chrono::sys_days kDateTimeEpoch =
    std::chrono::year{1899} / std::chrono::December / 30;

// The number of a day as DateTime counts: 0 for 30 December 1899, 25569 for 1 January 1970.
constexpr long long dayNumberOf(std::chrono::sys_days day) {
  return (day - kDateTimeEpoch).count();
}

// A calendar date and time of day as a DateTime (in whatever zone those are in), for any year.
DateTime toDateTime(int year, int month, int day, int hour, int minute, int second,
                    int millisecond);

// The calendar date of a day number, for any year.
struct CalendarDate {
  long long year;
  unsigned month;  // 1 to 12
  unsigned day;    // 1 to 31
};
CalendarDate calendarDateOf(long long dayNumber);

// (value * 86400 + n) / 86400, in floating point; may cross into another day or below zero.
DateTime IncSecond(DateTime value, long long n);

// Compares the time-of-day parts only: 0 when they lie within one millisecond of each other,
// otherwise +1 when a's fraction is the larger or equal one and -1 when it is the smaller.
// The fraction of x is x minus x truncated toward zero, so a negative value has a negative one.
int CompareTime(DateTime a, DateTime b);

// A time of day built from its parts, with day count 0.
DateTime EncodeTime(int hours, int minutes, int seconds, int milliseconds = 0);

// A time of day as 24-hour "HH:MM:SS" (the date is dropped, milliseconds are cut off).
std::string TimeToText(DateTime value);

// A local date and time as "YYYY-MM-DD HH:MM:SS" (milliseconds are cut off), for the session log.
std::string DateTimeToText(DateTime value);

// Reads the text TimeToText writes; also takes one-digit fields and surrounding blanks.
// The result has day count 0. Nothing when the text is not a time of day.
std::optional<DateTime> TextToTime(std::string_view text);

}  // namespace kemto
