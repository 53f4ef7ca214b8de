#include "schedule/schedule.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "fakes/fake_clock.h"

namespace kemto {
namespace {

using test::at;

constexpr double kHour = 1.0 / 24.0;

// A local time of day with milliseconds, as the journal of these tests writes it.
std::string hms(DateTime local) {
  const long long ms = std::llround((local - std::floor(local)) * kMillisecondsPerDay);
  const std::string text = TimeToText(local);
  std::string milli = std::to_string(ms % 1000);
  return text + "." + std::string(3 - milli.size(), '0') + milli;
}

// A missed time in a line: which watch, whether it was made up, how late and why.
std::string describe(const Missed& missed) {
  std::string line = missed.watch == Missed::Watch::start ? "start " : "end ";
  switch (missed.bound) {
    case Missed::Bound::none:
      line += "made up";
      break;
    case Missed::Bound::endPassed:
      line += "not made up (end passed)";
      break;
    case Missed::Bound::tooLateToStart:
      line += "not made up (too late to start)";
      break;
    case Missed::Bound::tooLateToShutDown:
      line += "not made up (too late to shut down)";
      break;
  }
  line += missed.passage.skipped
              ? ", skipped"
              : " " + std::to_string(std::llround(missed.passage.lateSeconds)) + " s late";
  const MissedReason& why = missed.reason;
  switch (why.kind) {
    case MissedReason::Kind::slept:
      return line + ": slept " + TimeToText(why.from) + " -> " + TimeToText(why.to);
    case MissedReason::Kind::clockMoved:
      return line + ": clock moved " + TimeToText(why.from) + " -> " + TimeToText(why.to);
    case MissedReason::Kind::startRunning:
      return line + ": the start was running";
    case MissedReason::Kind::noLook:
      break;
  }
  return line + ": no look for " + std::to_string(why.seconds) + " s";
}

struct RecordingActions : Schedule::Actions {
  explicit RecordingActions(Clock& clock) : clock(clock) {}
  Clock& clock;
  std::vector<std::string> calls;
  bool throwOnStart = false;
  bool holdStart = false;  // the start finishes when the test says (a dial in progress)
  std::function<void()> finishStart;

  void sessionStart(std::function<void()> finished) override {
    calls.push_back("start " + hms(clock.now()));
    if (throwOnStart) throw std::runtime_error("Thread creation error");
    if (holdStart) {
      finishStart = std::move(finished);
    } else {
      finished();
    }
  }
  void sessionEnd() override { calls.push_back("end " + hms(clock.now())); }
  void missed(const Missed& missed) override { calls.push_back(describe(missed)); }
};

class ScheduleTest : public testing::Test {
 public:
  ScheduleTest() {
    settings.dtstarton = EncodeTime(2, 0, 0);
    settings.dtendon = EncodeTime(6, 0, 0);
    settings.setCbend(true);
    settings.setRbdiscon(true);
  }

  // The program starts: its first look at the clock.
  void begin(DateTime local) {
    clock.current = local;
    schedule.emplace(clock, settings, actions);
  }
  void lookAt(DateTime local) {
    clock.current = local;
    schedule->look(clock.read());
  }
  // Looks as a view's precise timer does, each at the moment the schedule asks for, until the
  // local clock would pass `end`; then one look at `end`.
  void followTo(DateTime end) {
    for (int looks = 0; looks < 100; ++looks) {
      const std::optional<DateTime> next = schedule->nextLook();
      if (!next || clock.localAt(*next) > end) break;
      clock.setUtc(*next);
      schedule->look(clock.read());
    }
    clock.setUtc(end - clock.offset);
    schedule->look(clock.read());
  }
  // The clock is set by that many seconds, and the system says so.
  void setClock(double seconds) {
    clock.setForward(seconds);
    schedule->clockSet();
    schedule->look(clock.read());
  }
  // The computer sleeps from now until the local time `woke`, and says so when it wakes.
  void sleepUntil(DateTime woke) {
    schedule->systemSleeping(clock.now());
    clock.asleepMs += std::llround((woke - clock.current) * kMillisecondsPerDay);
    clock.current = woke;
    schedule->systemWoke(woke);
    schedule->look(clock.read());
  }
  std::vector<std::string> take() { return std::exchange(actions.calls, {}); }

  test::FakeClock clock;
  SessionSettings settings;
  RecordingActions actions{clock};
  std::optional<Schedule> schedule;
};

using Calls = std::vector<std::string>;

// The rule over looks at a fake clock: what runs, what is made up, what is not, and why.
struct NightCase {
  const char* what;
  std::function<void(SessionSettings&)> set;
  std::function<void(ScheduleTest&)> night;
  Calls expected;
};

class NightTest : public ScheduleTest, public testing::WithParamInterface<NightCase> {};

TEST_P(NightTest, RunsWhatIsDueAndMakesUpWhatWasMissed) {
  const NightCase& c = GetParam();
  if (c.set) c.set(settings);
  c.night(*this);
  EXPECT_EQ(take(), c.expected);
}

const auto shutDown = [](SessionSettings& s) { s.setRbshutdn(true); };
const auto endSwitchOff = [](SessionSettings& s) { s.setCbend(false); };

INSTANTIATE_TEST_SUITE_P(
    Schedule, NightTest,
    testing::Values(
        NightCase{"LooksOnTime", nullptr,
                  [](ScheduleTest& t) {
                    t.begin(at(21, 30, 0));
                    t.followTo(at(7, 0, 0, 0, 1));
                  },
                  {"start 02:00:00.000", "end 06:00:00.000"}},
        NightCase{"ALookLateButInsideTheWindow", nullptr,
                  [](ScheduleTest& t) {
                    t.begin(at(1, 0, 0));
                    t.lookAt(at(2, 0, 0, 900));
                    t.lookAt(at(2, 0, 1, 2));  // the window has passed: nothing twice
                  },
                  {"start 02:00:00.900"}},
        NightCase{"NothingRunsBeforeItsTime", nullptr,
                  [](ScheduleTest& t) {
                    t.begin(at(1, 0, 0));
                    t.lookAt(at(1, 59, 59, 500));
                    t.lookAt(at(1, 59, 59, 999));  // not even a millisecond early
                    t.lookAt(at(2, 0, 0, 0));
                  },
                  {"start 02:00:00.000"}},
        NightCase{"AStallAcrossTheStart", nullptr,
                  [](ScheduleTest& t) {
                    t.begin(at(1, 59, 50));
                    t.lookAt(at(1, 59, 57));
                    t.lookAt(at(2, 0, 3));
                  },
                  {"start made up 3 s late: no look for 6 s", "start 02:00:03.000"}},
        NightCase{"AStallAcrossTheEnd", nullptr,
                  [](ScheduleTest& t) {
                    t.begin(at(1, 0, 0));
                    t.followTo(at(3, 0, 0));
                    t.lookAt(at(5, 59, 57));
                    t.lookAt(at(6, 0, 3));
                  },
                  {"start 02:00:00.000", "end made up 3 s late: no look for 6 s",
                   "end 06:00:03.000"}},
        NightCase{"AStallAcrossBothStartsNothingTillTheNextNight", nullptr,
                  [](ScheduleTest& t) {
                    t.begin(at(1, 59, 0));
                    t.lookAt(at(1, 59, 57));
                    t.lookAt(at(6, 0, 3));
                    t.followTo(at(3, 0, 0, 0, 1));
                  },
                  {"start not made up (end passed) 14403 s late: no look for 14406 s",
                   "start 02:00:00.000"}},
        NightCase{"AStartHoursLateWhileItsEndIsToCome", nullptr,
                  [](ScheduleTest& t) {
                    t.begin(at(1, 59, 0));
                    t.lookAt(at(5, 0, 0));
                  },
                  {"start made up 10800 s late: no look for 10860 s", "start 05:00:00.000"}},
        NightCase{"AStart61MinutesLateWithTheEndSwitchOff", endSwitchOff,
                  [](ScheduleTest& t) {
                    t.begin(at(1, 59, 0));
                    t.lookAt(at(3, 1, 0));
                  },
                  {"start not made up (too late to start) 3660 s late: no look for 3720 s"}},
        NightCase{"AStart59MinutesLateWithTheEndSwitchOff", endSwitchOff,
                  [](ScheduleTest& t) {
                    t.begin(at(1, 59, 0));
                    t.lookAt(at(2, 59, 0));
                  },
                  {"start made up 3540 s late: no look for 3600 s", "start 02:59:00.000"}},
        NightCase{"AShutdown11MinutesLate", shutDown,
                  [](ScheduleTest& t) {
                    t.begin(at(1, 0, 0));
                    t.followTo(at(5, 59, 0));
                    t.lookAt(at(6, 11, 0));
                  },
                  {"start 02:00:00.000",
                   "end not made up (too late to shut down) 660 s late: no look for 720 s"}},
        NightCase{"AShutdown9MinutesLate", shutDown,
                  [](ScheduleTest& t) {
                    t.begin(at(1, 0, 0));
                    t.followTo(at(5, 59, 0));
                    t.lookAt(at(6, 9, 0));
                  },
                  {"start 02:00:00.000", "end made up 540 s late: no look for 600 s",
                   "end 06:09:00.000"}},
        NightCase{"AHangUpFiveHoursLate", nullptr,
                  [](ScheduleTest& t) {
                    t.begin(at(1, 0, 0));
                    t.followTo(at(5, 0, 0));
                    t.lookAt(at(11, 0, 0));
                  },
                  {"start 02:00:00.000", "end made up 18000 s late: no look for 21600 s",
                   "end 11:00:00.000"}},
        NightCase{"AComputerAsleepAcrossTheStart", nullptr,
                  [](ScheduleTest& t) {
                    t.begin(at(1, 0, 0));
                    t.followTo(at(1, 30, 0));
                    t.sleepUntil(at(2, 10, 0));
                  },
                  {"start made up 600 s late: slept 01:30:00 -> 02:10:00", "start 02:10:00.000"}},
        NightCase{"AClockSetForward", nullptr,
                  [](ScheduleTest& t) {
                    t.begin(at(1, 0, 0));
                    t.setClock(4 * 3600);
                  },
                  {"start made up 10800 s late: clock moved 01:00:00 -> 05:00:00",
                   "start 05:00:00.000"}},
        NightCase{"AnEndTimeEqualToTheStartEndsRightAfterTheStart",
                  [](SessionSettings& s) { s.dtendon = s.dtstarton; },
                  [](ScheduleTest& t) {
                    t.begin(at(1, 0, 0));
                    t.followTo(at(3, 0, 0, 0, 1));  // the next night has its end only
                  },
                  {"start 02:00:00.000", "end 02:00:00.000", "end 02:00:00.000"}},
        NightCase{"AShutdownEqualToTheStartComesRightAfterTheStart",
                  [](SessionSettings& s) {
                    s.dtendon = s.dtstarton;
                    s.setRbshutdn(true);
                  },
                  [](ScheduleTest& t) {
                    t.begin(at(1, 0, 0));
                    t.followTo(at(3, 0, 0));
                  },
                  {"start 02:00:00.000", "end 02:00:00.000"}},
        NightCase{"AClockSetBackStartsNothingTwice", nullptr,
                  [](ScheduleTest& t) {
                    t.begin(at(1, 0, 0));
                    t.followTo(at(2, 30, 0));
                    t.setClock(-3600);
                    t.followTo(at(7, 0, 0));
                  },
                  {"start 02:00:00.000", "end 06:00:00.000"}},
        NightCase{"AClockSetBackOverTheEndEndsNothingTwice", nullptr,
                  [](ScheduleTest& t) {
                    t.begin(at(1, 0, 0));
                    t.followTo(at(6, 30, 0));
                    t.setClock(-3600);  // 06:00 comes again this night: nothing
                    t.followTo(at(7, 0, 0));
                  },
                  {"start 02:00:00.000", "end 06:00:00.000"}}),
    [](const testing::TestParamInfo<NightCase>& info) { return info.param.what; });

// Europe/Sofia in 2027: the clock springs from 03:00 to 04:00 on 28 March (01:00 universal time)
// and falls from 04:00 back to 03:00 on 31 October (also 01:00 universal time).
constexpr DateTime kSpringDay = 46474.0;
constexpr DateTime kFallDay = 46691.0;
double sofia(DateTime utc) {
  const bool summer = utc >= kSpringDay + kHour && utc < kFallDay + kHour;
  return (summer ? 3 : 2) * kHour;
}

class SummerTimeTest : public ScheduleTest {
 protected:
  SummerTimeTest() { clock.zone = sofia; }
  // Local times of the two nights, before the change.
  DateTime spring(int h, int m) { return kSpringDay + EncodeTime(h, m, 0); }
  DateTime fall(int h, int m) { return kFallDay + EncodeTime(h, m, 0); }
};

TEST_F(SummerTimeTest, ATimeTheSpringSkipsRunsWhenTheClockSpringsPastIt) {
  settings.dtstarton = EncodeTime(3, 30, 0);
  settings.dtendon = EncodeTime(6, 0, 0);
  clock.setUtc(spring(0, 0) - 2 * kHour);
  begin(clock.current);
  followTo(spring(7, 0));
  EXPECT_EQ(take(), (Calls{"start made up, skipped: clock moved 03:00:00 -> 04:00:00",
                           "start 04:00:00.000", "end 06:00:00.000"}));
}

TEST_F(SummerTimeTest, AShutdownTheSpringSkipsIsMadeUpAtTheChange) {
  settings.setRbshutdn(true);
  settings.dtendon = EncodeTime(3, 15, 0);
  clock.setUtc(spring(0, 0) - 2 * kHour);
  begin(clock.current);
  followTo(spring(7, 0));
  EXPECT_EQ(take(), (Calls{"start 02:00:00.000",
                           "end made up, skipped: clock moved 03:00:00 -> 04:00:00",
                           "end 04:00:00.000"}));
}

class FallTest : public SummerTimeTest, public testing::WithParamInterface<bool> {};

TEST_P(FallTest, TheHourTheFallRepeatsStartsOnceAndEndsOnce) {
  settings.dtstarton = EncodeTime(3, 10, 0);
  settings.dtendon = EncodeTime(3, 45, 0);
  if (GetParam()) settings.setRbshutdn(true);
  clock.setUtc(fall(0, 0) - 3 * kHour);
  begin(clock.current);
  followTo(fall(5, 0));
  EXPECT_EQ(take(), (Calls{"start 03:10:00.000", "end 03:45:00.000"}));
  followTo(fall(5, 0) + 1);  // the next night's end still comes
  EXPECT_EQ(take(), Calls{"end 03:45:00.000"});
}

INSTANTIATE_TEST_SUITE_P(Schedule, FallTest, testing::Values(false, true),
                         [](const testing::TestParamInfo<bool>& info) {
                           return info.param ? "ShutDown" : "HangUp";
                         });

TEST(NextLook, IsTheWatchedTimeOrTheZonesNextChangeBeforeIt) {
  test::FakeClock zone;
  zone.zone = sofia;
  const auto reading = [&](DateTime utc) {
    zone.setUtc(utc);
    return zone.read();
  };
  // An ordinary evening: the watched time itself, in universal time.
  EXPECT_DOUBLE_EQ(nextLookFor(EncodeTime(2, 0, 0), reading(kFallDay - 3 * kHour), zone),
                   kFallDay + EncodeTime(2, 0, 0) - 3 * kHour);
  // A time already passed today is tomorrow's.
  EXPECT_DOUBLE_EQ(nextLookFor(EncodeTime(2, 0, 0), reading(kFallDay + 2 * kHour), zone),
                   kFallDay + 1 + EncodeTime(2, 0, 0) - 2 * kHour);
  // Summer time ends before the watched time: the change first, to the millisecond.
  EXPECT_NEAR(nextLookFor(EncodeTime(5, 0, 0), reading(kFallDay - 3 * kHour), zone),
              kFallDay + kHour, 0.5 / kMillisecondsPerDay);
}

TEST_F(ScheduleTest, TheStartFiresOnceThenArmsTheEndWatch) {
  begin(at(21, 0, 0));
  EXPECT_TRUE(schedule->startWatch.enabled);
  EXPECT_FALSE(schedule->endWatch.enabled);
  followTo(at(2, 30, 0, 0, 1));
  EXPECT_EQ(take(), Calls{"start 02:00:00.000"});
  EXPECT_FALSE(schedule->startWatch.enabled);
  EXPECT_TRUE(schedule->endWatch.enabled);
}

TEST_F(ScheduleTest, TheEndRunsOnceAtEveryEndTimeAfterTheStartAndNeverBefore) {
  settings.dtstarton = EncodeTime(8, 0, 0);
  begin(at(5, 0, 0));
  followTo(at(7, 0, 0));  // 06:00 comes before the first start
  EXPECT_TRUE(take().empty());
  followTo(at(7, 0, 0, 0, 2));
  EXPECT_EQ(take(), (Calls{"start 08:00:00.000", "end 06:00:00.000", "end 06:00:00.000"}));
}

TEST_F(ScheduleTest, TheEndSwitchOffSkipsTheEndUntilSwitchedOnAgain) {
  begin(at(1, 0, 0));
  followTo(at(3, 0, 0));
  take();
  settings.setCbend(false);
  followTo(at(7, 0, 0));
  EXPECT_TRUE(take().empty());
  settings.setCbend(true);  // switched on later in the day: nothing until the next end time
  followTo(at(5, 0, 0, 0, 1));
  EXPECT_TRUE(take().empty());
  followTo(at(7, 0, 0, 0, 1));
  EXPECT_EQ(take(), Calls{"end 06:00:00.000"});
}

TEST_F(ScheduleTest, APickerChangeRearmsTheStartWatchFromThatMoment) {
  begin(at(1, 0, 0));
  followTo(at(3, 0, 0));
  schedule->dtstartonChange();  // the end picker raises the same change
  EXPECT_TRUE(schedule->startWatch.enabled);
  EXPECT_TRUE(schedule->endWatch.enabled);
  clock.current = at(4, 0, 0);
  schedule->dtstartonChange();  // arming an armed watch changes nothing
  followTo(at(3, 0, 0, 0, 1));
  EXPECT_EQ(take(), (Calls{"start 02:00:00.000", "end 06:00:00.000", "start 02:00:00.000"}));
  EXPECT_FALSE(schedule->startWatch.enabled);
}

TEST_F(ScheduleTest, ARearmedWatchDoesNotMakeUpATimeBeforeItWasArmed) {
  settings.setCbend(false);
  begin(at(1, 0, 0));
  followTo(at(3, 0, 0));
  take();
  lookAt(at(9, 0, 0));
  clock.current = at(21, 0, 0);  // hours without a look, then the picker changes
  settings.dtstarton = EncodeTime(20, 0, 0);
  schedule->dtstartonChange();
  lookAt(at(21, 0, 1));
  EXPECT_TRUE(take().empty());
}

TEST_F(ScheduleTest, APickerChangeAfterHoursWithoutALookCountsFromTheChange) {
  // Hidden in the notification area, the last look was the start itself; the watches wait.
  begin(at(1, 0, 0));
  followTo(at(2, 0, 0));
  take();
  schedule->dtstartonChange();
  lookAt(at(3, 0, 0));
  clock.current = at(23, 0, 0);  // hours later the window is shown and both pickers change
  settings.dtstarton = EncodeTime(22, 0, 0);
  schedule->dtstartonChange();
  settings.dtendon = EncodeTime(22, 30, 0);
  schedule->dtstartonChange();
  lookAt(at(23, 0, 1));
  EXPECT_TRUE(take().empty()) << "22:00 and 22:30 were not passed: they were set after them";
  followTo(at(22, 40, 0, 0, 1));
  EXPECT_EQ(take(), (Calls{"start 22:00:00.000", "end 22:30:00.000"}));
}

TEST_F(ScheduleTest, TheNightEndsAtTheEndTimeAfterTheStartThatRunsOrComes) {
  begin(at(21, 0, 0));
  ASSERT_TRUE(schedule->nightEnd().has_value());
  EXPECT_EQ(DateTimeToText(*schedule->nightEnd()), DateTimeToText(at(6, 0, 0, 0, 1)));
  followTo(at(4, 0, 0, 0, 1));
  EXPECT_EQ(DateTimeToText(*schedule->nightEnd()), DateTimeToText(at(6, 0, 0, 0, 1)));
  followTo(at(6, 0, 1, 0, 1));
  EXPECT_FALSE(schedule->nightEnd().has_value()) << "the session is over";

  // A night skipped (both times passed while nothing looked): the next night's end.
  schedule->dtstartonChange();
  clock.current = at(6, 0, 30, 0, 1);
  lookAt(at(6, 30, 0, 0, 2));
  take();
  ASSERT_TRUE(schedule->nightEnd().has_value());
  EXPECT_EQ(DateTimeToText(*schedule->nightEnd()), DateTimeToText(at(6, 0, 0, 0, 3)));
}

TEST_F(ScheduleTest, NothingStartsOnTheSecondNightWithoutARearm) {
  begin(at(1, 0, 0));
  settings.setCbend(false);
  followTo(at(3, 0, 0, 0, 1));
  EXPECT_EQ(take(), Calls{"start 02:00:00.000"});
}

TEST_F(ScheduleTest, AStartThatWaitsOnADialArmsTheEndWatchWhenItFinishes) {
  actions.holdStart = true;
  begin(at(1, 0, 0));
  followTo(at(2, 0, 30));
  EXPECT_TRUE(schedule->starting());
  schedule->dtstartonChange();  // re-armed during the dial: its time waits for the dial
  followTo(at(3, 0, 0, 0, 1));
  EXPECT_EQ(take(), Calls{"start 02:00:00.000"});
  EXPECT_FALSE(schedule->endWatch.enabled);
  actions.finishStart();
  EXPECT_FALSE(schedule->starting());
  EXPECT_TRUE(schedule->endWatch.enabled);
  EXPECT_TRUE(schedule->startWatch.enabled);  // and the re-armed start comes at the next night
  followTo(at(3, 0, 0, 0, 2));
  // The first night's end went by during the start: made up when it finished, once.
  EXPECT_EQ(take(), (Calls{"end made up 75600 s late: the start was running", "end 03:00:00.000",
                           "end 06:00:00.000", "start 02:00:00.000"}));
}

TEST_F(ScheduleTest, AnEndEqualToTheStartWaitsForTheDialThenComesAtOnce) {
  settings.dtendon = settings.dtstarton;
  begin(at(1, 0, 0));
  followTo(at(3, 0, 0));
  EXPECT_EQ(take(), (Calls{"start 02:00:00.000", "end 02:00:00.000"}));
  // A second night, re-armed: the end watch is armed while the dial runs.
  actions.holdStart = true;
  schedule->dtstartonChange();
  followTo(at(2, 0, 0, 0, 1));
  lookAt(at(2, 0, 40, 0, 1));
  EXPECT_EQ(take(), Calls{"start 02:00:00.000"}) << "no hang-up before the dial has answered";
  actions.finishStart();
  ASSERT_TRUE(schedule->nextLook().has_value());
  EXPECT_EQ(*schedule->nextLook(), schedule->lastLook().utc) << "the end is due at once";
  lookAt(at(2, 0, 41, 0, 1));
  EXPECT_EQ(take(), Calls{"end 02:00:41.000"});
  EXPECT_FALSE(schedule->nightEnd().has_value());
}

TEST_F(ScheduleTest, AnEndThatCameDuringTheDialIsMadeUpWhenTheDialReturns) {
  actions.holdStart = true;
  settings.dtendon = EncodeTime(2, 1, 0);
  begin(at(1, 0, 0));
  followTo(at(2, 0, 0));
  lookAt(at(2, 2, 0));
  actions.finishStart();
  EXPECT_EQ(schedule->nextLook(), std::optional<DateTime>(schedule->lastLook().utc))
      << "a look at once, for the end that came meanwhile";
  lookAt(at(2, 2, 1));
  EXPECT_EQ(take(), (Calls{"start 02:00:00.000", "end made up 61 s late: the start was running",
                           "end 02:02:01.000"}));
}

TEST_F(ScheduleTest, AFailedStartActionLeavesTheEndWatchDisarmed) {
  actions.throwOnStart = true;
  begin(at(1, 0, 0));
  clock.current = at(2, 0, 0, 100);
  EXPECT_THROW(schedule->look(clock.read()), std::runtime_error);
  EXPECT_FALSE(schedule->startWatch.enabled);
  EXPECT_FALSE(schedule->endWatch.enabled);
  EXPECT_FALSE(schedule->starting());
  EXPECT_EQ(schedule->lastLook().local, clock.current.load());  // the look still counts
}

TEST(MissedReason, SaysWhatKeptTheLookAway) {
  test::FakeClock clock;
  clock.current = at(1, 59, 57);
  const ClockReading last = clock.read();
  clock.current = at(2, 0, 3);
  const ClockReading stalled = clock.read();
  // Six seconds without a look, however long the program meant to wait.
  const MissedReason late = missedReason(last, stalled, {});
  EXPECT_EQ(late.kind, MissedReason::Kind::noLook);
  EXPECT_EQ(late.seconds, 6);
  // The computer slept, and the awake clock did not count it, though nobody said so.
  clock.asleepMs = 5000;
  const MissedReason slept = missedReason(last, clock.read(), {});
  EXPECT_EQ(slept.kind, MissedReason::Kind::slept);
  EXPECT_EQ(TimeToText(slept.from), "01:59:58");
  EXPECT_EQ(TimeToText(slept.to), "02:00:03");
}

}  // namespace
}  // namespace kemto
