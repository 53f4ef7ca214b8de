#include "schedule/datetime.h"

#include <cmath>

namespace kemto {
namespace {

double fractionOf(DateTime x) { return x - std::trunc(x); }

bool isBlank(char c) { return c == ' ' || c == '\t'; }

// The calendar repeats every 400 years, which are 146,097 days. std::chrono's years reach from
// -32767 to 32767 only: a date is moved by whole cycles into the years from 2000 to 2399, and the
// cycles are counted back into its year.
constexpr long long kYearsPerCycle = 400;
constexpr long long kDaysPerCycle = 146097;
constexpr long long kCycleYear = 2000;

long long floorDivide(long long a, long long b) {
  const long long q = a / b;
  return (a % b != 0 && (a < 0) != (b < 0)) ? q - 1 : q;
}

// Appends the number in decimal, zero-padded to `width` characters, a minus sign included (as
// printf's "%0*lld" writes it). Written by hand: the printf family would bring its whole
// formatting engine into the Windows program, a sixteenth of its size.
void appendNumber(std::string& text, long long value, int width) {
  char digits[24];
  int n = 0;
  unsigned long long magnitude = value < 0 ? 0ULL - static_cast<unsigned long long>(value)
                                           : static_cast<unsigned long long>(value);
  do {
    digits[n++] = static_cast<char>('0' + magnitude % 10);
    magnitude /= 10;
  } while (magnitude != 0);
  if (value < 0) {
    text += '-';
    --width;
  }
  for (int pad = width - n; pad > 0; --pad) text += '0';
  while (n > 0) text += digits[--n];
}

// HH:MM:SS of a second of the day.
void appendTimeOfDay(std::string& text, long long seconds) {
  appendNumber(text, seconds / 3600, 2);
  text += ':';
  appendNumber(text, seconds / 60 % 60, 2);
  text += ':';
  appendNumber(text, seconds % 60, 2);
}

}  // namespace

DateTime toDateTime(int year, int month, int day, int hour, int minute, int second,
                    int millisecond) {
  using namespace std::chrono;
  const long long cycles = floorDivide(year - kCycleYear, kYearsPerCycle);
  // The first of the month, and the day counted on from there (so a day past the month's end
  // falls into the next).
  const sys_days first = std::chrono::year{static_cast<int>(year - cycles * kYearsPerCycle)} /
                         std::chrono::month{static_cast<unsigned>(month)} / 1;
  const long long days = dayNumberOf(first + std::chrono::days{day - 1}) + cycles * kDaysPerCycle;
  return static_cast<double>(days) + EncodeTime(hour, minute, second, millisecond);
}

CalendarDate calendarDateOf(long long dayNumber) {
  using namespace std::chrono;
  constexpr long long kCycleStart =
      dayNumberOf(std::chrono::year{static_cast<int>(kCycleYear)} / January / 1);
  const long long cycles = floorDivide(dayNumber - kCycleStart, kDaysPerCycle);
  const year_month_day date{kDateTimeEpoch + std::chrono::days{dayNumber - cycles * kDaysPerCycle}};
  return {static_cast<int>(date.year()) + cycles * kYearsPerCycle,
          static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day())};
}

DateTime IncSecond(DateTime value, long long n) {
  return (value * kSecondsPerDay + static_cast<double>(n)) / kSecondsPerDay;
}

int CompareTime(DateTime a, DateTime b) {
  const double fa = fractionOf(a);
  const double fb = fractionOf(b);
  if (std::fabs(fa - fb) < 1.0 / kMillisecondsPerDay) return 0;
  return fa >= fb ? 1 : -1;
}

DateTime EncodeTime(int hours, int minutes, int seconds, int milliseconds) {
  const double ms = ((hours * 60.0 + minutes) * 60.0 + seconds) * 1000.0 + milliseconds;
  return ms / kMillisecondsPerDay;
}

std::string TimeToText(DateTime value) {
  double fraction = std::fabs(fractionOf(value));
  long long ms = std::llround(fraction * kMillisecondsPerDay);
  if (ms >= 86400000LL) ms = 86399999LL;  // rounding a hair below midnight
  std::string text;
  appendTimeOfDay(text, ms / 1000);
  return text;
}

std::string DateTimeToText(DateTime value) {
  long long ms = std::llround(value * kMillisecondsPerDay);
  long long days = ms / 86400000LL;
  long long msOfDay = ms % 86400000LL;
  if (msOfDay < 0) {
    msOfDay += 86400000LL;
    --days;
  }
  const CalendarDate date = calendarDateOf(days);
  std::string text;
  appendNumber(text, date.year, 4);
  text += '-';
  appendNumber(text, date.month, 2);
  text += '-';
  appendNumber(text, date.day, 2);
  text += ' ';
  appendTimeOfDay(text, msOfDay / 1000);
  return text;
}

std::optional<DateTime> TextToTime(std::string_view text) {
  size_t i = 0;
  while (i < text.size() && isBlank(text[i])) ++i;
  size_t end = text.size();
  while (end > i && isBlank(text[end - 1])) --end;

  int parts[3] = {0, 0, 0};
  int count = 0;
  while (i < end) {
    if (count == 3) return std::nullopt;
    int digits = 0;
    int value = 0;
    while (i < end && text[i] >= '0' && text[i] <= '9' && digits < 3) {
      value = value * 10 + (text[i] - '0');
      ++digits;
      ++i;
    }
    if (digits == 0 || digits > 2) return std::nullopt;
    parts[count++] = value;
    if (i < end) {
      if (text[i] != ':') return std::nullopt;
      ++i;
      if (i == end) return std::nullopt;  // "12:" has a missing field
    }
  }
  if (count < 2) return std::nullopt;
  if (parts[0] > 23 || parts[1] > 59 || parts[2] > 59) return std::nullopt;
  return EncodeTime(parts[0], parts[1], parts[2]);
}

}  // namespace kemto
