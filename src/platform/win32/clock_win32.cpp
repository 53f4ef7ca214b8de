#include "platform/win32/clock_win32.h"

#include <algorithm>
#include <cmath>
#include <utility>

#include "platform/win32/broadcast_window.h"

namespace kemto {
namespace {

constexpr unsigned long long kTicksPerDay = 864000000000ULL;  // FILETIME counts 100 ns ticks

// 1 January 1601, where FILETIME begins counting, as DateTime counts days: -109205.
constexpr long long kFileTimeEpochDay =
    dayNumberOf(std::chrono::year{1601} / std::chrono::January / 1);
// The last whole day a FILETIME holds, 13 September 30828, counted from 1 January 1601: 10675198.
constexpr long long kLastFileTimeDay =
    dayNumberOf(std::chrono::year{30828} / std::chrono::September / 13) - kFileTimeEpochDay;

}  // namespace

DateTime toDateTime(const SYSTEMTIME& time) {
  return toDateTime(time.wYear, time.wMonth, time.wDay, time.wHour, time.wMinute, time.wSecond,
                    time.wMilliseconds);
}

SYSTEMTIME toSystemTime(DateTime value) {
  const double day = std::floor(value);
  constexpr long long kLastMillisecond = 86399999;
  const long long ms =
      std::min(std::llround((value - day) * kMillisecondsPerDay), kLastMillisecond);
  const auto days =
      static_cast<long long>(std::clamp(day - kFileTimeEpochDay, 0.0, double{kLastFileTimeDay}));
  const unsigned long long ticks =
      days * kTicksPerDay + static_cast<unsigned long long>(ms) * 10000;
  const FILETIME count{static_cast<DWORD>(ticks), static_cast<DWORD>(ticks >> 32)};
  SYSTEMTIME time{};
  ::FileTimeToSystemTime(&count, &time);
  return time;
}

namespace {

// The local time of a moment of universal time, by the zone in force now. Where the system cannot
// convert it (a moment its calendar does not hold), the moment as it is.
DateTime localOf(const SYSTEMTIME& utc) {
  SYSTEMTIME local{};
  if (!::SystemTimeToTzSpecificLocalTime(nullptr, &utc, &local)) return toDateTime(utc);
  return toDateTime(local);
}

// The system's time now, cut to the millisecond, as the calendar writes it.
SYSTEMTIME universalNow() {
  FILETIME ticks{};
  ::GetSystemTimeAsFileTime(&ticks);
  SYSTEMTIME utc{};
  ::FileTimeToSystemTime(&ticks, &utc);
  return utc;
}

}  // namespace

long long awakeMilliseconds(UnbiasedTimeQuery query, long long elapsedMs) {
  ULONGLONG awake = 0;  // 100 ns units
  if (query == nullptr || !query(&awake)) return elapsedMs;
  return static_cast<long long>(awake / 10000);
}

// Windows 7 has it; Windows Vista, which the program runs on too, has not.
Win32Clock::Win32Clock() {
  if (const HMODULE kernel = ::GetModuleHandleW(L"kernel32.dll")) {
    queryUnbiasedTime_ = reinterpret_cast<UnbiasedTimeQuery>(
        reinterpret_cast<void*>(::GetProcAddress(kernel, "QueryUnbiasedInterruptTime")));
  }
}

DateTime Win32Clock::now() { return localOf(universalNow()); }

ClockReading Win32Clock::read() {
  ClockReading reading;
  const SYSTEMTIME utc = universalNow();
  reading.elapsedMs = static_cast<long long>(::GetTickCount64());
  reading.awakeMs = awakeMilliseconds(queryUnbiasedTime_, reading.elapsedMs);
  reading.utc = toDateTime(utc);
  reading.local = localOf(utc);
  return reading;
}

// A DateTime of whole milliseconds comes back as the same SYSTEMTIME, so this is read()'s own
// conversion for read()'s universal time.
DateTime Win32Clock::localAt(DateTime utc) { return localOf(toSystemTime(utc)); }

Win32ClockChanges::Win32ClockChanges() = default;
Win32ClockChanges::~Win32ClockChanges() = default;

void Win32ClockChanges::watch(std::function<void()> changed) {
  changed_ = std::move(changed);
  if (window_) return;
  window_ = std::make_unique<BroadcastWindow>(
      [this](UINT message, WPARAM, LPARAM) -> std::optional<LRESULT> {
        if (message != WM_TIMECHANGE) return std::nullopt;
        // The sender waits for the answer; the window's logic runs once the loop takes it up.
        window_->later([this] {
          if (changed_) changed_();
        });
        return 0;
      });
}

}  // namespace kemto
