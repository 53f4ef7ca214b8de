#include "platform/linux/clock_linux.h"

#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <QObject>
#include <QSocketNotifier>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <ctime>
#include <utility>

#include "platform/path.h"

namespace kemto {
namespace {

// 1 January 1970, where the system's clocks begin counting, as DateTime counts days: 25569.
constexpr long long kUnixEpochDay = dayNumberOf(std::chrono::sys_days{});
constexpr long long kMsPerDay = 86400000;

long long floorDivide(long long a, long long b) {
  const long long q = a / b;
  return (a % b != 0 && (a < 0) != (b < 0)) ? q - 1 : q;
}

long long millisecondsOf(clockid_t clock) {
  timespec ts{};
  ::clock_gettime(clock, &ts);
  return static_cast<long long>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// A moment given as milliseconds since 1970 in universal time, split into the seconds the C
// library converts and the milliseconds it does not know.
struct Moment {
  std::time_t seconds;
  int milliseconds;
};

Moment momentOf(long long unixMs) {
  const long long seconds = floorDivide(unixMs, 1000);
  return {static_cast<std::time_t>(seconds), static_cast<int>(unixMs - seconds * 1000)};
}

DateTime fromFields(const std::tm& fields, int milliseconds) {
  // A leap second (tm_sec 60, in the "right/" zones only) stays in the second before it.
  return toDateTime(fields.tm_year + 1900, fields.tm_mon + 1, fields.tm_mday, fields.tm_hour,
                    fields.tm_min, fields.tm_sec > 59 ? 59 : fields.tm_sec, milliseconds);
}

DateTime universalAt(long long unixMs) {
  const long long days = floorDivide(unixMs, kMsPerDay);
  const long long inDay = unixMs - days * kMsPerDay;
  return static_cast<double>(days + kUnixEpochDay) +
         static_cast<double>(inDay) / kMillisecondsPerDay;
}

// The local time of a moment, by the zone the C library has now. glibc's localtime_r reads the
// zone once only; tzset() reads it again when TZ has changed or, with TZ unset, when
// /etc/localtime has (at the cost of a stat()).
DateTime localAtMs(long long unixMs) {
  const Moment moment = momentOf(unixMs);
  ::tzset();
  std::tm fields{};
  if (::localtime_r(&moment.seconds, &fields) == nullptr) return universalAt(unixMs);
  return fromFields(fields, moment.milliseconds);
}

// Some 8,000 years either side of 1899: a DateTime beyond means no moment, and is not converted.
constexpr double kFarthestDay = 3000000.0;

}  // namespace

DateTime SystemClock::now() { return localAtMs(millisecondsOf(CLOCK_REALTIME)); }

ClockReading SystemClock::read() {
  ClockReading reading;
  // The awake clock first: it never runs ahead of the elapsed one, read after it.
  reading.awakeMs = millisecondsOf(CLOCK_MONOTONIC);
  reading.elapsedMs = millisecondsOf(CLOCK_BOOTTIME);
  const long long wallMs = millisecondsOf(CLOCK_REALTIME);
  reading.utc = universalAt(wallMs);
  reading.local = localAtMs(wallMs);
  return reading;
}

DateTime SystemClock::localAt(DateTime utc) {
  if (!std::isfinite(utc) || std::fabs(utc) > kFarthestDay) return utc;
  // Day and fraction apart, so that the milliseconds come back as universalAt() made them.
  const double day = std::floor(utc);
  const long long inDay = std::llround((utc - day) * kMillisecondsPerDay);
  const long long unixMs = (static_cast<long long>(day) - kUnixEpochDay) * kMsPerDay + inDay;
  return localAtMs(unixMs);
}

SystemClockChanges::SystemClockChanges(std::string zoneFile) : zoneFile_(std::move(zoneFile)) {
  zoneFolder_ = folderOf(zoneFile_);
  zoneName_ = namePartOf(zoneFile_);
}

SystemClockChanges::~SystemClockChanges() = default;

void SystemClockChanges::watch(std::function<void()> changed) {
  changed_ = std::move(changed);
  if (watching_) return;
  watching_ = true;
  watchClockSet();
  watchZone();
}

void SystemClockChanges::tell() {
  // A copy: the callback may give a new one through watch().
  const std::function<void()> changed = changed_;
  if (changed) changed();
}

void SystemClockChanges::watchClockSet() {
  clockSet_.reset(::timerfd_create(CLOCK_REALTIME, TFD_NONBLOCK | TFD_CLOEXEC));
  if (!clockSet_ || !armClockSet()) {
    clockSet_.reset();
    return;
  }
  clockSetNotifier_ = std::make_unique<QSocketNotifier>(clockSet_.get(), QSocketNotifier::Read);
  QObject::connect(clockSetNotifier_.get(), &QSocketNotifier::activated,
                   clockSetNotifier_.get(), [this] { clockSetArrived(); });
}

// The timer is never meant to expire: it is there to be cancelled. A hundred years from now
// rather than the end of time, so that whoever shifts the time the program sees (libfaketime
// moves a timer's moment by its offset) still has a moment to move.
bool SystemClockChanges::armClockSet() {
  constexpr std::time_t kHundredYears = 36525LL * 86400;
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  itimerspec farAway{};
  farAway.it_value.tv_sec = now.tv_sec + kHundredYears;
  return ::timerfd_settime(clockSet_.get(), TFD_TIMER_ABSTIME | TFD_TIMER_CANCEL_ON_SET, &farAway,
                           nullptr) == 0;
}

void SystemClockChanges::clockSetArrived() {
  std::uint64_t expirations = 0;
  const ssize_t got = ::read(clockSet_.get(), &expirations, sizeof expirations);
  if (got < 0 && (errno == EAGAIN || errno == EINTR)) return;
  if (got < 0 && errno == ECANCELED && armClockSet()) {
    tell();
    return;
  }
  // Expired or broken: the descriptor would stay readable and wake the loop for nothing. (Not
  // destroyed here: this runs inside the notifier's own signal.)
  clockSetNotifier_->setEnabled(false);
}

void SystemClockChanges::watchZone() {
  zoneEvents_.reset(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
  if (!zoneEvents_) return;
  watchZoneFile();
  if (zoneFileWatch_ < 0 && zoneFolderWatch_ < 0) {
    zoneEvents_.reset();
    return;
  }
  zoneNotifier_ = std::make_unique<QSocketNotifier>(zoneEvents_.get(), QSocketNotifier::Read);
  QObject::connect(zoneNotifier_.get(), &QSocketNotifier::activated, zoneNotifier_.get(),
                   [this] { zoneEventsArrived(); });
}

// The link itself, not the zone it points to: setting the zone replaces the link, and a watch
// stays with the inode it was put on, so after every replacement it is put on the new one.
void SystemClockChanges::watchZoneFile() {
  constexpr std::uint32_t kFileEvents =
      IN_DONT_FOLLOW | IN_ATTRIB | IN_CLOSE_WRITE | IN_MOVE_SELF | IN_DELETE_SELF;
  constexpr std::uint32_t kFolderEvents = IN_ONLYDIR | IN_CREATE | IN_MOVED_TO;
  const int events = zoneEvents_.get();
  // Twice at most: the file may be made between the first look and the folder's watch.
  for (int look = 0; look < 2; ++look) {
    const int file = ::inotify_add_watch(events, zoneFile_.c_str(), kFileEvents);
    if (file >= 0) {
      if (zoneFileWatch_ >= 0 && zoneFileWatch_ != file) ::inotify_rm_watch(events, zoneFileWatch_);
      zoneFileWatch_ = file;
      if (zoneFolderWatch_ >= 0) ::inotify_rm_watch(events, zoneFolderWatch_);
      zoneFolderWatch_ = -1;
      return;
    }
    // Missing (or moved away, with the old watch still on it).
    if (zoneFileWatch_ >= 0) ::inotify_rm_watch(events, zoneFileWatch_);
    zoneFileWatch_ = -1;
    if (zoneFolderWatch_ < 0) {
      zoneFolderWatch_ = ::inotify_add_watch(events, zoneFolder_.c_str(), kFolderEvents);
      if (zoneFolderWatch_ < 0) return;
    }
    struct stat link {};
    if (::lstat(zoneFile_.c_str(), &link) != 0) return;  // the folder's watch will see it made
  }
}

void SystemClockChanges::zoneEventsArrived() {
  alignas(inotify_event) char buffer[4096];
  bool changed = false;
  for (;;) {
    const ssize_t got = ::read(zoneEvents_.get(), buffer, sizeof buffer);
    if (got <= 0) break;  // EAGAIN: every event read
    for (ssize_t at = 0; at + static_cast<ssize_t>(sizeof(inotify_event)) <= got;) {
      const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
      at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
      if ((event->mask & IN_Q_OVERFLOW) != 0) {
        changed = true;  // events were lost: anything may have happened
      } else if (event->wd == zoneFileWatch_) {
        if ((event->mask & IN_IGNORED) != 0) {
          zoneFileWatch_ = -1;  // the kernel took the watch away with the inode
        }
        changed = true;
      } else if (event->wd == zoneFolderWatch_) {
        if ((event->mask & IN_IGNORED) != 0) {
          zoneFolderWatch_ = -1;
        } else if (event->len > 0 && zoneName_ == event->name) {
          changed = true;
        }
      }
      // Anything else is from a watch already given up.
    }
  }
  if (!changed && (zoneFileWatch_ >= 0 || zoneFolderWatch_ >= 0)) return;
  // On whatever the path holds now: the new file, or its folder while there is none. With the
  // folder gone too nothing more comes, and the descriptor stays quiet.
  watchZoneFile();
  if (!changed) return;
  ::tzset();
  tell();
}

WallClockAlarm::WallClockAlarm(std::function<void()> rang) : rang_(std::move(rang)) {}

WallClockAlarm::~WallClockAlarm() = default;

bool WallClockAlarm::ringAt(DateTime utc) {
  if (!(std::fabs(utc) < kFarthestDay)) return false;
  if (!timer_) {
    timer_.reset(::timerfd_create(CLOCK_REALTIME, TFD_NONBLOCK | TFD_CLOEXEC));
    if (!timer_) return false;
    notifier_ = std::make_unique<QSocketNotifier>(timer_.get(), QSocketNotifier::Read);
    QObject::connect(notifier_.get(), &QSocketNotifier::activated, notifier_.get(),
                     [this] { arrived(); });
  }
  // The millisecond the schedule reckons in, rounded up: never before it.
  const long long unixMs = static_cast<long long>(
      std::ceil((utc - static_cast<double>(kUnixEpochDay)) * kMillisecondsPerDay - 1e-3));
  itimerspec at{};
  at.it_value.tv_sec = static_cast<std::time_t>(floorDivide(unixMs, 1000));
  at.it_value.tv_nsec = static_cast<long>(unixMs - floorDivide(unixMs, 1000) * 1000) * 1000000;
  if (at.it_value.tv_sec <= 0) at.it_value = {0, 1};  // a moment long past: at once
  if (::timerfd_settime(timer_.get(), TFD_TIMER_ABSTIME, &at, nullptr) != 0) return false;
  notifier_->setEnabled(true);
  return true;
}

void WallClockAlarm::cancel() {
  if (!timer_) return;
  const itimerspec none{};
  ::timerfd_settime(timer_.get(), 0, &none, nullptr);
}

void WallClockAlarm::arrived() {
  std::uint64_t expirations = 0;
  if (::read(timer_.get(), &expirations, sizeof expirations) != sizeof expirations) return;
  // A copy: the callee may arm again or end the alarm's owner.
  const std::function<void()> rang = rang_;
  if (rang) rang();
}

}  // namespace kemto
