#include "schedule/schedule.h"

#include <algorithm>
#include <cmath>
#include <exception>
#include <utility>

namespace kemto {
namespace {

constexpr long long kDayMs = 86400000;
constexpr double kMillisecond = 1.0 / kMillisecondsPerDay;
// Offsets of time zones differ by a quarter of an hour at least; a reading's own offset is exact to
// its millisecond.
constexpr double kSameOffset = 500 * kMillisecond;
// Clocks read a moment apart, and timers, disagree by this much without anything having happened.
constexpr long long kClockSlackMs = 2000;

long long toMs(DateTime x) { return std::llround(x * kMillisecondsPerDay); }
DateTime fromMs(long long ms) { return static_cast<double>(ms) / kMillisecondsPerDay; }

long long floorDiv(long long a, long long b) {
  const long long q = a / b;
  return (a % b != 0 && (a < 0) != (b < 0)) ? q - 1 : q;
}

// The watched time of day in milliseconds after midnight; only the time of day counts.
long long timeOfDayMs(DateTime watched) {
  const long long ms = toMs(watched) % kDayMs;
  return ms < 0 ? ms + kDayMs : ms;
}

// The latest moment at or before `to` at which the local clock shows the time of day `t`. Nothing
// runs before its time: the clock must have reached it, to the millisecond it reads.
long long latestAtOrBefore(long long t, long long to) {
  return floorDiv(to - t, kDayMs) * kDayMs + t;
}

// Whether the local clock passed the watched time of day after `from` and up to `to`.
bool passesBetween(DateTime watched, DateTime from, DateTime to) {
  return latestAtOrBefore(timeOfDayMs(watched), toMs(to)) > toMs(from);
}

double offsetAt(Clock& zone, DateTime utc) { return zone.localAt(utc) - utc; }

bool sameTimeOfDay(DateTime a, DateTime b) { return timeOfDayMs(a) == timeOfDayMs(b); }

}  // namespace

std::optional<Passage> passageOf(DateTime watched, const ClockReading& since,
                                 const ClockReading& now, Clock& zone) {
  const long long occurrence = latestAtOrBefore(timeOfDayMs(watched), toMs(now.local));
  if (occurrence <= toMs(since.local)) return std::nullopt;
  const DateTime target = fromMs(occurrence);

  // The first millisecond of universal time between the looks at which the local clock showed it.
  long long lo = toMs(since.utc);
  long long hi = toMs(now.utc);
  const double offsetBefore = since.local - since.utc;
  const double offsetAfter = now.local - now.utc;
  const bool sameOffset = std::fabs(offsetBefore - offsetAfter) < kSameOffset;
  if (sameOffset) {
    hi = std::clamp(toMs(target - offsetAfter), lo, hi);
  } else if (zone.localAt(fromMs(lo)) >= target) {
    hi = lo;
  } else {
    while (hi - lo > 1) {
      const long long mid = lo + (hi - lo) / 2;
      (zone.localAt(fromMs(mid)) >= target ? hi : lo) = mid;
    }
  }

  Passage passage;
  passage.local = fromMs(occurrence);
  passage.lateSeconds = static_cast<double>(std::max(0LL, toMs(now.utc) - hi)) / 1000.0;
  // At that moment the clock showed a later time: it sprang over the watched one.
  passage.skipped = !sameOffset && toMs(zone.localAt(fromMs(hi))) - occurrence >
                                       static_cast<long long>(kOnTimeSeconds * 1000);
  return passage;
}

namespace {

// The next look for `watched` after `now`; `change` says whether it is a change of the zone's
// offset rather than the watched time itself.
DateTime nextLook(DateTime watched, const ClockReading& now, Clock& zone, bool& change) {
  const long long t = timeOfDayMs(watched);
  const long long from = toMs(now.local);
  long long occurrence = latestAtOrBefore(t, from);
  if (occurrence <= from) occurrence += kDayMs;

  const double offset = now.local - now.utc;
  const DateTime at = fromMs(occurrence) - offset;
  change = !(std::fabs(offsetAt(zone, at) - offset) < kSameOffset);
  if (!change) return at;
  // The zone's offset changes before: look at its first millisecond, and reckon again from there.
  long long lo = toMs(now.utc);
  long long hi = toMs(at);
  while (hi - lo > 1) {
    const long long mid = lo + (hi - lo) / 2;
    (std::fabs(offsetAt(zone, fromMs(mid)) - offset) < kSameOffset ? lo : hi) = mid;
  }
  return fromMs(hi);
}

}  // namespace

DateTime nextLookFor(DateTime watched, const ClockReading& now, Clock& zone) {
  bool change = false;
  return nextLook(watched, now, zone, change);
}

DateTime nextTimeOf(DateTime watched, const ClockReading& now, Clock& zone) {
  ClockReading from = now;
  DateTime at = now.utc;
  // Two changes of the offset within a day are more than any zone has.
  for (int changes = 0; changes < 3; ++changes) {
    bool change = false;
    at = nextLook(watched, from, zone, change);
    if (!change) return at;
    // The clock springs at that moment: a time it springs over is reached then.
    const DateTime before = zone.localAt(at - kMillisecond);
    const DateTime after = zone.localAt(at);
    if (passesBetween(watched, before, after)) return at;
    from.utc = at;
    from.local = after;
  }
  return at;
}

MissedReason missedReason(const ClockReading& last, const ClockReading& now,
                          const SystemNews& news) {
  MissedReason reason;
  const long long elapsedMs = now.elapsedMs - last.elapsedMs;
  const long long asleepMs = elapsedMs - (now.awakeMs - last.awakeMs);
  if (news.wokeAt || asleepMs > kClockSlackMs) {
    reason.kind = MissedReason::Kind::slept;
    reason.to = news.wokeAt.value_or(now.local);
    reason.from = news.sleptAt               ? *news.sleptAt
                  : asleepMs > kClockSlackMs ? reason.to - fromMs(asleepMs)
                                             : last.local;
    return reason;
  }
  const long long wallMs = toMs(now.utc) - toMs(last.utc);
  const bool offsetChanged =
      !(std::fabs((now.local - now.utc) - (last.local - last.utc)) < kSameOffset);
  if (news.clockSet || offsetChanged || std::llabs(wallMs - elapsedMs) > kClockSlackMs) {
    reason.kind = MissedReason::Kind::clockMoved;
    reason.from = last.local + fromMs(elapsedMs);
    reason.to = now.local;
    return reason;
  }
  reason.kind = MissedReason::Kind::noLook;
  reason.seconds = std::max(0LL, elapsedMs) / 1000;
  return reason;
}

Schedule::Schedule(Clock& clock, const SessionSettings& settings, Actions& actions)
    : clock_(clock), settings_(settings), actions_(actions), last_(clock.read()) {
  startWatch = {true, last_};
  endWatch = {false, last_};
}

void Schedule::look(const ClockReading& now) {
  std::exception_ptr failure;
  try {
    lookForStart(now);
  } catch (...) {
    failure = std::current_exception();
  }
  try {
    lookForEnd(now);
  } catch (...) {
    if (!failure) failure = std::current_exception();
  }
  if (sessionSince_ && !starting_ &&
      (sameTimeOfDay(settings_.dtendon, settings_.dtstarton) ||
       passesBetween(settings_.dtendon, sessionSince_->local, now.local))) {
    sessionSince_.reset();
  }
  last_ = now;
  startFinished_ = false;
  // The moment the computer went to sleep is news until it has woken.
  news_ = news_.wokeAt ? SystemNews{} : SystemNews{news_.sleptAt, std::nullopt, false};
  if (failure) std::rethrow_exception(failure);
}

std::optional<DateTime> Schedule::nextStart() const {
  if (!startWatch.enabled || starting_) return std::nullopt;
  return nextTimeOf(settings_.dtstarton, last_, clock_);
}

std::optional<DateTime> Schedule::nightEnd() const {
  const long long end = timeOfDayMs(settings_.dtendon);
  // The first moment after `from` at which the local clock shows the end time.
  const auto endAfter = [end](DateTime from) {
    long long at = latestAtOrBefore(end, toMs(from));
    if (at <= toMs(from)) at += kDayMs;
    return fromMs(at);
  };
  if (sessionSince_) {
    if (sameTimeOfDay(settings_.dtendon, settings_.dtstarton)) return sessionSince_->local;
    return endAfter(sessionSince_->local);
  }
  const std::optional<DateTime> start = nextStart();
  if (!start) return std::nullopt;
  const DateTime startLocal = clock_.localAt(*start);
  if (sameTimeOfDay(settings_.dtendon, settings_.dtstarton)) return startLocal;
  return endAfter(startLocal);
}

std::optional<DateTime> Schedule::nextLook() const {
  if (endDueNow_ || startFinished_) return last_.utc;
  std::optional<DateTime> next;
  const auto consider = [&](DateTime watched) {
    const DateTime at = nextLookFor(watched, last_, clock_);
    if (!next || at < *next) next = at;
  };
  if (startWatch.enabled && !starting_) consider(settings_.dtstarton);
  if (endWatch.enabled) consider(settings_.dtendon);
  return next;
}

void Schedule::systemSleeping(DateTime local) {
  if (!news_.sleptAt) news_.sleptAt = local;
}

void Schedule::systemWoke(DateTime local) { news_.wokeAt = local; }

void Schedule::dtstartonChange() {
  const ClockReading now = clock_.read();
  startWatch = {true, now};
  if (endWatch.enabled) endWatch.since = now;
}

Missed Schedule::missedAt(Missed::Watch watch, DateTime watched, const Passage& passage,
                          const ClockReading& now) const {
  Missed missed;
  missed.watch = watch;
  missed.watched = watched;
  missed.passage = passage;
  missed.reason = missedReason(last_, now, news_);
  return missed;
}

void Schedule::lookForStart(const ClockReading& now) {
  if (!startWatch.enabled) return;
  const ClockReading since = std::exchange(startWatch.since, now);
  if (starting_) return;  // no second start while one runs: its time is left alone
  const std::optional<Passage> passage = passageOf(settings_.dtstarton, since, now, clock_);
  if (!passage) return;
  if (!passage->onTime()) {
    Missed missed = missedAt(Missed::Watch::start, settings_.dtstarton, *passage, now);
    if (settings_.cbend()) {
      if (passesBetween(settings_.dtendon, passage->local, now.local)) {
        missed.bound = Missed::Bound::endPassed;
      }
    } else if (passage->lateSeconds > kStartMakeUpSeconds) {
      missed.bound = Missed::Bound::tooLateToStart;
    }
    actions_.missed(missed);
    if (!missed.madeUp()) return;  // armed still: the next start time starts the session
  }
  runStart(now);
}

void Schedule::runStart(const ClockReading& now) {
  startWatch.enabled = false;
  starting_ = true;
  sessionSince_ = now;
  const std::weak_ptr<int> alive = alive_;
  try {
    actions_.sessionStart([this, alive, now] {
      if (alive.expired()) return;
      starting_ = false;
      startFinished_ = true;
      startDoneAt_ = clock_.read().utc;
      // Counting from the start: an end time that came while the start was busy is made up.
      if (!endWatch.enabled) endWatch = {true, now};
      // An end time equal to the start time ends the session right after its start, not a day
      // later.
      if (sameTimeOfDay(settings_.dtendon, settings_.dtstarton)) endDueNow_ = true;
    });
  } catch (...) {
    starting_ = false;
    throw;
  }
}

void Schedule::lookForEnd(const ClockReading& now) {
  // While a start runs its end waits: an end time that comes meanwhile is made up after it.
  if (!endWatch.enabled || starting_) return;
  const ClockReading since = std::exchange(endWatch.since, now);
  const bool dueNow = std::exchange(endDueNow_, false);
  if (!settings_.cbend()) return;
  if (dueNow && sessionSince_) {
    // The end time of the start that just finished: the moment that start was due.
    lastEnd_ = fromMs(latestAtOrBefore(timeOfDayMs(settings_.dtendon), toMs(sessionSince_->local)));
    actions_.sessionEnd();
    return;
  }
  const std::optional<Passage> passage = passageOf(settings_.dtendon, since, now, clock_);
  if (!passage) return;
  // The same end time again (autumn's repeated hour, a clock set back): done already.
  if (lastEnd_ && toMs(*lastEnd_) == toMs(passage->local)) return;
  lastEnd_ = passage->local;
  if (!passage->onTime()) {
    Missed missed = missedAt(Missed::Watch::end, settings_.dtendon, *passage, now);
    const DateTime passedAt = now.utc - passage->lateSeconds / kSecondsPerDay;
    if (startDoneAt_ && passedAt <= *startDoneAt_ && sessionSince_ &&
        passedAt >= sessionSince_->utc) {
      missed.reason = MissedReason{MissedReason::Kind::startRunning, 0, 0, 0};
    }
    if (settings_.rbshutdn() && passage->lateSeconds > kShutdownMakeUpSeconds) {
      missed.bound = Missed::Bound::tooLateToShutDown;
    }
    actions_.missed(missed);
    if (!missed.madeUp()) return;
  }
  actions_.sessionEnd();
}

}  // namespace kemto
