// The schedule engine: two watches that compare the time of day with the start and end times.
//
// The start watch is armed at start-up; its match disarms it and runs the start action, which
// arms the end watch when it has finished; a dial can make that take a while, and the start
// watch leaves a match alone meanwhile. The end watch is never disarmed: once the session has
// started, the end action runs on every tick that matches the end time while cbend is on. A change
// of either time picker re-arms the start watch.
#pragma once

#include <functional>
#include <memory>

#include "schedule/clock.h"
#include "schedule/datetime.h"
#include "schedule/settings.h"

namespace kemto {

// True when `now` lies in the two-second window centred on `watched`, with a tolerance of one
// millisecond at both edges. Only the time of day counts; the window wraps around midnight, so a
// time within a second of midnight matches on every day.
bool matchesTime(DateTime now, DateTime watched);

// A one-second timer as the schedule sees it: armed or not. Arming one that is armed changes
// nothing; the tick source decides when an armed timer ticks.
struct WatchTimer {
  bool enabled = false;
};

class Schedule {
 public:
  class Actions {
   public:
    virtual ~Actions() = default;
    // Runs the start action; `finished` runs when it is done, during the call or later.
    virtual void sessionStart(std::function<void()> finished) = 0;
    virtual void sessionEnd() = 0;
  };

  Schedule(Clock& clock, const SessionSettings& settings, Actions& actions)
      : clock_(clock), settings_(settings), actions_(actions) {}

  WatchTimer startWatch{true};
  WatchTimer endWatch{false};

  // Tick of the start watch. An error out of the start action leaves the end watch disarmed.
  void startWatchTick();
  // A start action runs and has not finished yet.
  bool starting() const { return starting_; }
  // Tick of the end watch.
  void endWatchTick();
  // Either time picker changed.
  void dtstartonChange() { startWatch.enabled = true; }

 private:
  Clock& clock_;
  const SessionSettings& settings_;
  Actions& actions_;
  bool starting_ = false;
  // Told when the start action has finished, unless the schedule is gone by then.
  std::shared_ptr<int> alive_ = std::make_shared<int>(0);
};

}  // namespace kemto
