// The schedule engine: when the session starts and when it ends.
//
// Two watches compare the local time of day with the start and end times. The start watch is
// armed at start-up; when its time comes it disarms itself and runs the start action, which arms
// the end watch when it has finished (a dial can make that take a while; both watches leave their
// times alone meanwhile, and an end time that came is made up when the start has finished). The
// end watch is never disarmed: once the session has started, the end action runs whenever the end
// time comes while cbend is on, once a night (autumn's repeated hour brings it once). An end time
// equal to the start time ends the session right after its start. A change of either time picker
// re-arms the start watch.
//
// The schedule is a pure function of the moments it looks at the clock. Given its last look and
// this one it knows which watched times the local clock passed in between, and when: a time passed
// within a second of this look is on time; one whose moment went by without a look near it (the
// process stalled, the computer slept, the clock was set forward, summer time sprang over it) is
// made up now, within the bounds below, and told either way. It also says when to look next: at
// the next watched time, or at the next change of the zone's offset before it, so that a time
// summer time skips runs the moment the clock springs past it. Nothing polls.
#pragma once

#include <functional>
#include <memory>
#include <optional>

#include "schedule/clock.h"
#include "schedule/datetime.h"
#include "schedule/settings.h"

namespace kemto {

// A look this long after the watched time, or less, is on time: the second after the time, with a
// millisecond of tolerance. A look before the time, by however little, is too early: nothing runs
// before its time.
inline constexpr double kOnTimeSeconds = 1.001;
// A start later than this is not made up when the end switch is off: the session would start in
// the day. With the end switch on, a start is made up while its end time has not come.
inline constexpr double kStartMakeUpSeconds = 60 * 60;
// A shutdown later than this is not made up: a computer that wakes that late was woken by someone,
// who must not lose their work to it. A hang-up is always made up.
inline constexpr double kShutdownMakeUpSeconds = 10 * 60;

// Where the local clock passed a watched time of day between two looks.
struct Passage {
  DateTime local = 0;      // that time on the day it was passed, as the local clock writes it
  double lateSeconds = 0;  // how long before the later look it was passed, in universal time
  bool skipped = false;    // the time did not exist: the clock sprang past it (summer time)
  bool onTime() const { return !skipped && lateSeconds <= kOnTimeSeconds; }
};

// The latest passage of the time of day of `watched` after the look `since` and up to the look
// `now`, or nothing when the local clock did not reach it between them (it stood, went back, or
// had not got there yet). `zone` finds the moment it was passed.
std::optional<Passage> passageOf(DateTime watched, const ClockReading& since,
                                 const ClockReading& now, Clock& zone);

// The universal time of the next look for the time of day of `watched` after the look `now`: when
// the local clock next shows it, or, when the zone's offset changes before that, the moment it
// changes.
DateTime nextLookFor(DateTime watched, const ClockReading& now, Clock& zone);

// The universal time at which the local clock next reaches the time of day of `watched` after the
// look `now`: when it shows it, or springs past it.
DateTime nextTimeOf(DateTime watched, const ClockReading& now, Clock& zone);

// What the system told between two looks.
struct SystemNews {
  std::optional<DateTime> sleptAt;  // local time: the computer was about to sleep
  std::optional<DateTime> wokeAt;   // local time: it had woken
  bool clockSet = false;            // the clock or the time zone was set
};

// Why no look came near a watched time.
struct MissedReason {
  enum class Kind {
    slept,       // the computer slept from `from` to `to`
    clockMoved,  // the local clock went from `from` to `to` at once
    noLook,      // the program did not look at the clock for `seconds` (it stalled)
    startRunning,  // an end time came while the start action had not finished (a dial)
  };
  Kind kind = Kind::noLook;
  DateTime from = 0;
  DateTime to = 0;
  long long seconds = 0;
};

// The reason for a passage between the looks `last` and `now`; `news` is what the system told in
// between.
MissedReason missedReason(const ClockReading& last, const ClockReading& now,
                          const SystemNews& news);

// A watched time whose moment went by without a look near it, made up or not.
struct Missed {
  enum class Watch { start, end };
  enum class Bound {
    none,           // made up
    endPassed,      // a start whose end time has come too: no session in the day
    tooLateToStart, // a start later than kStartMakeUpSeconds with the end switch off
    tooLateToShutDown,  // a shutdown later than kShutdownMakeUpSeconds
  };
  Watch watch = Watch::start;
  DateTime watched = 0;  // the time of day watched
  Passage passage;
  MissedReason reason;
  Bound bound = Bound::none;
  bool madeUp() const { return bound == Bound::none; }
};

// A watch as the views and tests see it: armed or not, and the look from which it counts.
struct WatchTimer {
  bool enabled = false;
  ClockReading since;
};

class Schedule {
 public:
  class Actions {
   public:
    virtual ~Actions() = default;
    // Runs the start action; `finished` runs when it is done, during the call or later.
    virtual void sessionStart(std::function<void()> finished) = 0;
    virtual void sessionEnd() = 0;
    // A watched time went by without a look near it; `missed` says whether it is made up (then its
    // action follows at once) and why.
    virtual void missed(const Missed& missed) = 0;
  };

  // The first look is now: only the looks of a running program count, so a time that passed
  // before it started is not made up.
  Schedule(Clock& clock, const SessionSettings& settings, Actions& actions);

  WatchTimer startWatch;
  WatchTimer endWatch;

  // Looks at the clock: runs what is due and makes up what went by without a look near it. An
  // error out of an action ends its watch's part of the look and comes out of the call once the
  // look is done; an error out of the start action leaves the end watch disarmed.
  void look(const ClockReading& now);
  const ClockReading& lastLook() const { return last_; }
  // The universal time of the next look the watches need, counted from the last look; nothing
  // while no watch waits. After a start that finished outside its look (an end time may have
  // come meanwhile, or equal the start time) it is the last look's moment.
  std::optional<DateTime> nextLook() const;

  // What the system tells, for the reason of the next look.
  void systemSleeping(DateTime local);
  void systemWoke(DateTime local);
  void clockSet() { news_.clockSet = true; }

  // A start action runs and has not finished yet.
  bool starting() const { return starting_; }
  // The universal time of the next start, while one is waited for.
  std::optional<DateTime> nextStart() const;
  // The local date and time at which the pending night ends: the end time after the start that
  // runs or ran, or else after the next start. Nothing while no night is pending. A night is
  // pending, and needs the computer awake, while a start time is waited for, a start runs, or the
  // session it started has not reached its end time yet (whether or not the end switch is on).
  std::optional<DateTime> nightEnd() const;
  // Either time picker changed: the start watch is armed, and both watches count from now, so
  // that a time moved into the span since the last look (hours, hidden in the notification area)
  // is not taken for one that went by.
  void dtstartonChange();

 private:
  void lookForStart(const ClockReading& now);
  void lookForEnd(const ClockReading& now);
  Missed missedAt(Missed::Watch watch, DateTime watched, const Passage& passage,
                  const ClockReading& now) const;
  void runStart(const ClockReading& now);

  Clock& clock_;
  const SessionSettings& settings_;
  Actions& actions_;
  ClockReading last_;
  SystemNews news_;
  bool starting_ = false;
  // The look that ran the start, until the local clock passes the end time after it.
  std::optional<ClockReading> sessionSince_;
  // The start has finished and its end time is its start time: the end is due at once.
  bool endDueNow_ = false;
  // A start finished after the look that ran it: the next look comes at once, for an end time
  // that came meanwhile.
  bool startFinished_ = false;
  // The universal time at which the last start that finished outside its look was done: an end
  // time passed before it waited for the start.
  std::optional<DateTime> startDoneAt_;
  // The local date and time of the end time the end watch last acted on: autumn's repeated hour
  // and a clock set back bring the same moment again, and the end acts once a night.
  std::optional<DateTime> lastEnd_;
  // Told when the start action has finished, unless the schedule is gone by then.
  std::shared_ptr<int> alive_ = std::make_shared<int>(0);
};

}  // namespace kemto
