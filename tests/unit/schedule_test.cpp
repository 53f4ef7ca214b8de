#include "schedule/schedule.h"

#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>
#include <vector>

#include "fakes/fake_clock.h"

namespace kemto {
namespace {

using test::at;

struct Case {
  const char* what;
  DateTime now;
  bool fires;
};

void expectMatches(DateTime watched, const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(matchesTime(c.now, watched), c.fires);
  }
}

TEST(MatchingRule, TwoSecondWindowWithOneMillisecondTolerance) {
  const DateTime start = 37848.0 + EncodeTime(2, 0, 0);
  expectMatches(start, {
                           {"01:59:59.2", at(1, 59, 59, 200), true},
                           {"02:00:00.9", at(2, 0, 0, 900), true},
                           {"01:59:58.9", at(1, 59, 58, 900), false},
                           {"02:00:01.3", at(2, 0, 1, 300), false},
                           {"T + 1 s + 0.5 ms", at(2, 0, 1) + 0.5 / 86400000.0, true},
                           {"T + 1 s + 2 ms", at(2, 0, 1, 2), false},
                           {"T - 1 s - 0.5 ms", at(1, 59, 59) - 0.5 / 86400000.0, true},
                           {"T - 1 s - 2 ms", at(1, 59, 58, 998), false},
                           {"a day later", at(2, 0, 0, 0, 1), true},
                       });
}

TEST(MatchingRule, TheDateNeverMatters) {
  for (DateTime start : {EncodeTime(2, 0, 0), 37848.0 + EncodeTime(2, 0, 0)}) {
    SCOPED_TRACE(start);
    EXPECT_TRUE(matchesTime(at(2, 0, 0, 400), start));
    EXPECT_TRUE(matchesTime(at(2, 0, 0, 400, 400), start));
    EXPECT_FALSE(matchesTime(at(14, 0, 0), start));
  }
}

TEST(MatchingRule, WindowsNearMidnightWrapOnEveryDay) {
  for (double day : {0.0, 37848.0}) {
    SCOPED_TRACE(day);
    expectMatches(day + EncodeTime(0, 0, 0),
                  {
                      {"23:59:59.2 the evening before", at(23, 59, 59, 200), true},
                      {"00:00:00.0", at(0, 0, 0), true},
                      {"00:00:00.9", at(0, 0, 0, 900), true},
                      {"23:59:58.8", at(23, 59, 58, 800), false},
                      {"00:00:01.3", at(0, 0, 1, 300), false},
                  });
    expectMatches(day + EncodeTime(0, 0, 0, 500), {
                                                      {"23:59:59.7", at(23, 59, 59, 700), true},
                                                      {"00:00:01.4", at(0, 0, 1, 400), true},
                                                      {"23:59:59.4", at(23, 59, 59, 400), false},
                                                      {"00:00:01.6", at(0, 0, 1, 600), false},
                                                  });
    expectMatches(day + EncodeTime(23, 59, 59),
                  {
                      {"23:59:58.2", at(23, 59, 58, 200), true},
                      {"23:59:59.9", at(23, 59, 59, 900), true},
                      {"00:00:00.0 next day", at(0, 0, 0, 0, 1), true},
                      {"23:59:57.9", at(23, 59, 57, 900), false},
                      {"00:00:00.2 next day", at(0, 0, 0, 200, 1), false},
                  });
  }
}

struct RecordingActions : Schedule::Actions {
  std::vector<std::string> calls;
  bool throwOnStart = false;
  bool holdStart = false;  // the start finishes when the test says (a dial in progress)
  std::function<void()> finishStart;
  void sessionStart(std::function<void()> finished) override {
    calls.push_back("start");
    if (throwOnStart) throw std::runtime_error("Thread creation error");
    if (holdStart) {
      finishStart = std::move(finished);
    } else {
      finished();
    }
  }
  void sessionEnd() override { calls.push_back("end"); }
};

class ScheduleTest : public testing::Test {
 protected:
  ScheduleTest() {
    settings.dtstarton = EncodeTime(2, 0, 0);
    settings.dtendon = EncodeTime(6, 0, 0);
    settings.setCbend(true);
  }
  // One tick of each armed watch, as the window's timers give them.
  void tickAt(DateTime now) {
    clock.current = now;
    if (schedule.startWatch.enabled) schedule.startWatchTick();
    if (schedule.endWatch.enabled) schedule.endWatchTick();
  }
  // Ticks once a second, 100 ms after each second begins, over [from, to).
  void ticksBetween(DateTime from, DateTime to) {
    for (long i = 0; from + i / 86400.0 < to; ++i) tickAt(from + i / 86400.0);
  }

  test::FakeClock clock;
  SessionSettings settings;
  RecordingActions actions;
  Schedule schedule{clock, settings, actions};
};

TEST_F(ScheduleTest, StartWatchFiresOnceThenArmsTheEndWatch) {
  EXPECT_TRUE(schedule.startWatch.enabled);
  EXPECT_FALSE(schedule.endWatch.enabled);
  ticksBetween(at(1, 59, 55, 100), at(2, 0, 5, 100));
  EXPECT_EQ(actions.calls, std::vector<std::string>{"start"});
  EXPECT_FALSE(schedule.startWatch.enabled);
  EXPECT_TRUE(schedule.endWatch.enabled);
}

TEST_F(ScheduleTest, EndActionRunsOnEveryMatchingTickEveryDayAfterTheStart) {
  ticksBetween(at(1, 59, 58, 100), at(2, 0, 3, 100));
  actions.calls.clear();
  ticksBetween(at(5, 59, 55, 100), at(6, 0, 5, 100));
  EXPECT_EQ(actions.calls, (std::vector<std::string>{"end", "end"}));  // 05:59:59.1, 06:00:00.1
  actions.calls.clear();
  ticksBetween(at(1, 59, 55, 100, 1), at(6, 0, 5, 100, 1));  // the second night
  EXPECT_EQ(actions.calls, (std::vector<std::string>{"end", "end"}));
}

TEST_F(ScheduleTest, NoEndActionBeforeTheFirstStart) {
  settings.dtstarton = EncodeTime(8, 0, 0);
  ticksBetween(at(5, 59, 55, 100), at(6, 0, 5, 100));
  EXPECT_TRUE(actions.calls.empty());
}

TEST_F(ScheduleTest, EndSwitchOffSkipsTheEndUntilSwitchedOnAgain) {
  ticksBetween(at(1, 59, 58, 100), at(2, 0, 3, 100));
  actions.calls.clear();
  settings.setCbend(false);
  ticksBetween(at(5, 59, 55, 100), at(6, 0, 5, 100));
  EXPECT_TRUE(actions.calls.empty());
  settings.setCbend(true);
  ticksBetween(at(6, 0, 5, 100), at(7, 0, 0, 100));  // switched on later in the day: nothing yet
  EXPECT_TRUE(actions.calls.empty());
  ticksBetween(at(5, 59, 59, 100, 1), at(6, 0, 0, 200, 1));
  EXPECT_EQ(actions.calls, (std::vector<std::string>{"end", "end"}));
}

TEST_F(ScheduleTest, APickerChangeRearmsTheStartWatch) {
  ticksBetween(at(1, 59, 58, 100), at(2, 0, 3, 100));
  schedule.dtstartonChange();  // the end picker raises the same change
  EXPECT_TRUE(schedule.startWatch.enabled);
  EXPECT_TRUE(schedule.endWatch.enabled);
  schedule.dtstartonChange();  // arming an armed watch changes nothing
  ticksBetween(at(1, 59, 58, 100, 1), at(2, 0, 3, 100, 1));
  EXPECT_EQ(actions.calls, (std::vector<std::string>{"start", "start"}));
  EXPECT_FALSE(schedule.startWatch.enabled);
}

TEST_F(ScheduleTest, NothingStartsOnTheSecondNightWithoutARearm) {
  ticksBetween(at(1, 59, 58, 100), at(2, 0, 3, 100));
  ticksBetween(at(1, 59, 58, 100, 1), at(2, 0, 3, 100, 1));
  EXPECT_EQ(actions.calls, std::vector<std::string>{"start"});
}

TEST_F(ScheduleTest, AStartThatWaitsOnADialArmsTheEndWatchWhenItFinishes) {
  actions.holdStart = true;
  ticksBetween(at(1, 59, 58, 100), at(2, 0, 3, 100));
  EXPECT_TRUE(schedule.starting());
  schedule.dtstartonChange();  // re-armed during the dial: the match waits for the dial
  ticksBetween(at(1, 59, 58, 100, 1), at(2, 0, 3, 100, 1));
  EXPECT_EQ(actions.calls, std::vector<std::string>{"start"});
  EXPECT_FALSE(schedule.endWatch.enabled);
  actions.finishStart();
  EXPECT_FALSE(schedule.starting());
  EXPECT_TRUE(schedule.endWatch.enabled);
  EXPECT_TRUE(schedule.startWatch.enabled);  // and the re-armed start comes at the next match
}

TEST_F(ScheduleTest, AFailedStartActionLeavesTheEndWatchDisarmed) {
  actions.throwOnStart = true;
  clock.current = at(2, 0, 0, 100);
  EXPECT_THROW(schedule.startWatchTick(), std::runtime_error);
  EXPECT_FALSE(schedule.startWatch.enabled);
  EXPECT_FALSE(schedule.endWatch.enabled);
  EXPECT_FALSE(schedule.starting());
}

}  // namespace
}  // namespace kemto
