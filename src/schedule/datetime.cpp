#include "schedule/datetime.h"

#include <cmath>
#include <cstdio>

namespace kemto {
namespace {

double fractionOf(TDateTime x) { return x - std::trunc(x); }

bool isBlank(char c) { return c == ' ' || c == '\t'; }

}  // namespace

TDateTime IncSecond(TDateTime value, long long n) {
  return (value * kSecondsPerDay + static_cast<double>(n)) / kSecondsPerDay;
}

int CompareTime(TDateTime a, TDateTime b) {
  const double fa = fractionOf(a);
  const double fb = fractionOf(b);
  if (std::fabs(fa - fb) < 1.0 / kMillisecondsPerDay) return 0;
  return fa >= fb ? 1 : -1;
}

TDateTime EncodeTime(int hours, int minutes, int seconds, int milliseconds) {
  const double ms = ((hours * 60.0 + minutes) * 60.0 + seconds) * 1000.0 + milliseconds;
  return ms / kMillisecondsPerDay;
}

std::string TimeToText(TDateTime value) {
  double fraction = std::fabs(fractionOf(value));
  long long ms = std::llround(fraction * kMillisecondsPerDay);
  if (ms >= 86400000LL) ms = 86399999LL;  // rounding a hair below midnight
  const long long seconds = ms / 1000;
  char text[16];
  std::snprintf(text, sizeof text, "%02lld:%02lld:%02lld", seconds / 3600, seconds / 60 % 60,
                seconds % 60);
  return text;
}

std::optional<TDateTime> TextToTime(std::string_view text) {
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
