#include "schedule/datetime.h"

#include <cmath>

namespace kemto {
namespace {

double fractionOf(DateTime x) { return x - std::trunc(x); }

bool isBlank(char c) { return c == ' ' || c == '\t'; }

// 30 December 1899, day 0, counted from 1 March of year 0 of the proleptic Gregorian calendar.
constexpr long long kDayZeroFromMarch0 = 693899;

// The civil date of a day count (Howard Hinnant's civil_from_days, on days from 1 March 0).
void civilDate(long long days, long long& year, int& month, int& day) {
  const long long z = days + kDayZeroFromMarch0;
  const long long era = (z >= 0 ? z : z - 146096) / 146097;
  const long long doe = z - era * 146097;
  const long long yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const long long doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const long long mp = (5 * doy + 2) / 153;
  day = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  month = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  year = yoe + era * 400 + (month <= 2 ? 1 : 0);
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
  long long year = 0;
  int month = 0, day = 0;
  civilDate(days, year, month, day);
  std::string text;
  appendNumber(text, year, 4);
  text += '-';
  appendNumber(text, month, 2);
  text += '-';
  appendNumber(text, day, 2);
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
