// Keeping the computer awake for the night and waking it for the start, as the window's looks
// drive it.
#include "session/wakefulness.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "fakes/fake_platform.h"
#include "fakes/fake_view.h"
#include "fakes/memory_log.h"
#include "ui/main_window.h"

namespace kemto {
namespace {

using test::at;
using Calls = std::vector<std::string>;

// Starts each test at 21:00 with a connection up and a settings file of start 02:00:00 and end
// 06:00:00. In that file cbend is off and rbdiscon is on. view is attached before create.
class WakefulnessTest : public testing::Test {
 protected:
  WakefulnessTest() {
    view.clock = &p.clock;
    p.clock.current = at(21, 0, 0);
    p.connection.online = true;
    p.files.content[test::FakePlatform::kIni] =
        "h\r\n02:00:00\r\n\r\n\r\n\r\n\r\n\r\n06:00:00\r\n\r\nx\r\n\r\n";  // end switch off
    mainWindow.attach(view);
    mainWindow.create(true);
  }
  // Returns the power calls made since the last take and clears them, so each check sees only new
  // calls.
  Calls take() { return std::exchange(p.power.awake, {}); }
  void runUntil(DateTime end) { test::runLooksUntil(mainWindow, view, p.clock, end); }
  // True when any log line matches exactly.
  bool logged(const std::string& line) {
    const std::vector<std::string> log = p.logLines();
    return std::find(log.begin(), log.end(), line) != log.end();
  }

  test::FakePlatform p;
  test::FakeView view{p.journal};
  MainWindow mainWindow{p.services};
};

TEST_F(WakefulnessTest, FromTheWaitForTheStartToTheEndTimeAfterItWhatEverTheEndSwitch) {
  // Waiting for 02:00:00 from the start of the program: kept awake, and woken a minute before.
  EXPECT_EQ(take(), (Calls{"keep awake: kemto: нощна сесия до 2026-12-17 06:00:00",
                           "wake at: 2026-12-17 01:59:00"}));
  EXPECT_TRUE(logged("Компютърът се държи буден до 2026-12-17 06:00:00"));
  EXPECT_TRUE(logged("Компютърът се държи буден чрез logind"));

  runUntil(at(2, 0, 30, 0, 1));
  EXPECT_EQ(take(), Calls{"no wake"}) << "the start fired: no wake, still awake";
  EXPECT_EQ(p.power.holding, "kemto: нощна сесия до 2026-12-17 06:00:00");

  runUntil(at(6, 0, 30, 0, 1));
  EXPECT_EQ(take(), Calls{"let sleep"}) << "the end time came, with the end switch off too";
  EXPECT_TRUE(logged("Компютърът вече може да заспи"));

  // A picker re-arms the start: awake again, until the new end time.
  mainWindow.dtendonChange(EncodeTime(7, 30, 0));
  EXPECT_EQ(take(), (Calls{"keep awake: kemto: нощна сесия до 2026-12-18 07:30:00",
                           "wake at: 2026-12-18 01:59:00"}));
  mainWindow.exitChosen();
  mainWindow.destroy();
  EXPECT_EQ(take(), (Calls{"let sleep", "no wake"})) << "the end of the program gives all back";
}

TEST_F(WakefulnessTest, ARefusalIsLoggedOnceAndNeverShown) {
  // One manager holds the computer awake and the other refuses with a reason. refuseWake makes
  // every wake request fail.
  p.power.managers = {{"logind", true, ""},
                      {"org.freedesktop.PowerManagement", false, "The name is not activatable"}};
  p.power.refuseWake = true;
  mainWindow.dtstartonChange(EncodeTime(3, 0, 0));
  mainWindow.dtendonChange(EncodeTime(5, 0, 0));  // the why changes: each manager is asked again
  const std::vector<std::string> log = p.logLines();
  const auto count = [&](const std::string& line) {
    return std::count(log.begin(), log.end(), line);
  };
  // Even though both changes ask again, each refusal reaches the log once.
  EXPECT_EQ(count("Компютърът не може да бъде държан буден чрез org.freedesktop.PowerManagement: "
                  "The name is not activatable"),
            1);
  EXPECT_EQ(count("Компютърът не може да бъде събуден за пусковия час: The request is not "
                  "supported"),
            1);
  EXPECT_EQ(count("Компютърът се държи буден чрез logind"), 1);
  // Refusals only go to the log: no message box opens.
  EXPECT_TRUE(view.openBoxes.empty());
  mainWindow.exitChosen();
}

TEST_F(WakefulnessTest, ASkippedNightNamesTheNextEndTime) {
  take();
  // Asleep from 01:00 to 07:00: both times went by, the night is not made up.
  p.clock.current = at(1, 0, 0, 0, 1);
  mainWindow.look();
  p.power.tellSleep(true);
  // Tells the fake clock how long the computer slept, six hours here.
  p.clock.asleepMs = 6 * 60 * 60 * 1000;
  p.clock.current = at(7, 0, 0, 0, 1);
  p.power.tellSleep(false);
  // After waking, the hold's reason names the next night's end time instead of the missed one.
  EXPECT_EQ(p.power.holding, "kemto: нощна сесия до 2026-12-18 06:00:00");
  EXPECT_TRUE(logged("Компютърът се държи буден до 2026-12-18 06:00:00"));
  mainWindow.exitChosen();
}

TEST_F(WakefulnessTest, APowerManagerThatRestartsIsToldGoneAndBack) {
  using Moment = Power::KeptAwake::Moment;
  p.power.tell({"logind", false, "", Moment::gone});
  p.power.tell({"logind", true, "", Moment::back});
  p.power.tell({"logind", false, "", Moment::gone});
  // Coming back with a reason logs the refusal form instead of the plain "back" line.
  p.power.tell({"logind", false, "Access denied", Moment::back});
  const std::vector<std::string> log = p.logLines();
  // Only the last four lines matter: one per tell.
  const std::vector<std::string> told(log.end() - 4, log.end());
  EXPECT_EQ(told, (std::vector<std::string>{
                      "logind спря: компютърът вече не се държи буден чрез него",
                      "logind е достъпен отново: компютърът пак се държи буден чрез него",
                      "logind спря: компютърът вече не се държи буден чрез него",
                      "logind е достъпен отново, но компютърът не може да бъде държан буден чрез "
                      "него: Access denied",
                  }));
  mainWindow.exitChosen();
}

TEST(WakefulnessAtStart, TheBusesWaitForTheFirstFrame) {
  test::FakePlatform p;
  test::FakeView view{p.journal};
  view.clock = &p.clock;
  view.holdFirstFrame = true;
  p.clock.current = at(21, 0, 0);
  MainWindow mainWindow{p.services};
  mainWindow.attach(view);
  mainWindow.create(true);
  // While holdFirstFrame holds, nothing is kept awake, yet looks are already armed.
  EXPECT_TRUE(p.power.awake.empty()) << "kept awake before the first frame";
  EXPECT_GT(view.looksArmed, 0) << "the schedule waits for nothing";
  ASSERT_TRUE(view.firstFrame);
  view.firstFrame();
  EXPECT_EQ(p.power.holding, "kemto: нощна сесия до 2026-12-17 00:00:01");
  const int armed = view.looksArmed;
  p.power.tellSleep(true);  // heard from now on: a look at once
  // Once the first frame is shown, a sleep notice arms a further look at once.
  EXPECT_GT(view.looksArmed, armed);
  mainWindow.exitChosen();
}

// Drives Wakefulness alone through update(end, start). Repeating the same pair does nothing, and
// moving the start sends a new wake one minute before it. No start cancels the wake, no end lets
// the computer sleep, and a repeat of that does nothing again.
TEST(Wakefulness, WakesAMinuteBeforeTheStartAndFollowsItsMoves) {
  test::FakePlatform p;
  test::MemoryLog memory;
  Wakefulness wakefulness(p.power, memory.log);
  const DateTime end = at(6, 0, 0, 0, 1);
  wakefulness.update(end, at(2, 0, 0, 0, 1));
  wakefulness.update(end, at(2, 0, 0, 0, 1));  // nothing changed: nothing
  wakefulness.update(end, at(3, 0, 0, 0, 1));
  wakefulness.update(end, std::nullopt);
  wakefulness.update(std::nullopt, std::nullopt);
  wakefulness.update(std::nullopt, std::nullopt);
  EXPECT_EQ(p.power.awake,
            (Calls{"keep awake: kemto: нощна сесия до 2026-12-17 06:00:00",
                   "wake at: 2026-12-17 01:59:00",
                   "wake at: 2026-12-17 02:59:00", "no wake", "let sleep"}));
}

}  // namespace
}  // namespace kemto
