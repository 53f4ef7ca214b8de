// The start and end actions as the window runs them.
#include <gtest/gtest.h>

#include <algorithm>

#include "fakes/fake_platform.h"
#include "fakes/fake_view.h"
#include "ui/Unit1.h"

namespace kemto {
namespace {

using test::at;
using Entries = std::vector<std::string>;

class SessionTest : public testing::Test {
 protected:
  SessionTest() {
    kemtor.attach(view);
    kemtor.FormCreate(true);
    kemtor.dtstartonChange(EncodeTime(2, 0, 0));
    kemtor.dtendonChange(EncodeTime(6, 0, 0));
    kemtor.edialupnameChange("nightline");
    kemtor.eexepathChange("get.exe");
    kemtor.eexeoptionsChange("-o \"C:\\My Files\\\" --name='a b' \"\"");
    kemtor.cbendClick(true);
    p.journal.take();
  }
  void tickAt(TDateTime now) {
    p.clock.current = now;
    kemtor.tick();
  }
  void startNight(int day = 0) {
    tickAt(at(1, 59, 59, 20, day));
    tickAt(at(2, 0, 0, 20, day));
  }
  void endNight(int day = 0) {
    tickAt(at(5, 59, 59, 20, day));
    tickAt(at(6, 0, 0, 20, day));
  }

  test::FakePlatform p;
  test::FakeView view{p.journal};
  TKemtor kemtor{p.services};
  const std::string save = std::string("files: save '") + test::FakePlatform::kIni + "'";
};

TEST_F(SessionTest, OnLineAlreadyNothingIsDialledAndTheHangUpNamesNoLine) {
  p.connection.online = true;
  kemtor.rbdisconClick();
  startNight();
  EXPECT_EQ(p.journal.take(),
            (Entries{"connection: available",
                     "launch: 'get.exe' '-o \"C:\\My Files\\\" --name='a b' \"\"' in '/opt/kemto/'",
                     "thread: start"}));
  EXPECT_EQ(kemtor.connectionId(), 0u);
  endNight();
  EXPECT_EQ(p.journal.take(),
            (Entries{save, "connection: hang up 0", save, "connection: hang up 0"}));
}

TEST_F(SessionTest, AFailedDialIsReportedAndTheSessionGoesOn) {
  p.connection.dialSucceeds = false;
  // While the box is open the ticks go on, but both watches are disarmed: only the clock moves.
  view.duringBox = [&] {
    view.duringBox = nullptr;
    EXPECT_FALSE(kemtor.Timer1().enabled);
    EXPECT_FALSE(kemtor.Timer2().enabled);
    tickAt(at(2, 0, 1, 20));
    EXPECT_EQ(view.clockText, "02:00:01");
  };
  tickAt(at(1, 59, 59, 20));
  EXPECT_EQ(p.journal.take(),
            (Entries{"connection: not available", "connection: dial 'nightline'",
                     "view: box [Error] Неуспешен опит за набиране (error)",
                     "launch: 'get.exe' '-o \"C:\\My Files\\\" --name='a b' \"\"' in '/opt/kemto/'",
                     "thread: start"}));
  EXPECT_EQ(kemtor.connectionId(), 0u);
  EXPECT_TRUE(kemtor.Timer2().enabled);
}

TEST_F(SessionTest, TheDialErrorLeftOpenPastTheEndTimeSkipsThatEnd) {
  p.connection.dialSucceeds = false;
  view.duringBox = [&] {
    view.duringBox = nullptr;
    endNight();  // the user is away: the box stays open through 06:00
  };
  startNight();
  p.journal.take();
  tickAt(at(6, 0, 2, 20));
  EXPECT_TRUE(p.journal.take().empty());
  endNight(1);
  EXPECT_EQ(p.journal.take(), (Entries{save, "power: shut down", save, "power: shut down"}));
}

TEST_F(SessionTest, AnEmptyProgramPathIsStillLaunched) {
  kemtor.eexepathChange("");
  kemtor.eexeoptionsChange("");
  p.connection.online = true;
  startNight();
  EXPECT_EQ(p.journal.take()[1], "launch: '' '' in '/opt/kemto/'");
}

TEST_F(SessionTest, AWorkerThatCannotBeMadeIsShownAndTheEndWatchStaysDisarmed) {
  p.connection.online = true;
  p.threads.refuse = true;
  startNight();
  const Entries entries = p.journal.take();
  ASSERT_EQ(entries.size(), 4u);
  EXPECT_EQ(
      entries[3],
      "view: box [kemto 1.1a] Thread creation error: Resource temporarily unavailable. (stop)");
  EXPECT_FALSE(kemtor.Timer1().enabled);
  EXPECT_FALSE(kemtor.Timer2().enabled);
  endNight();
  EXPECT_TRUE(p.journal.take().empty());
}

TEST_F(SessionTest, EndShutsDownOrHangsUpTheLineItDialled) {
  startNight();
  EXPECT_EQ(kemtor.connectionId(), 7u);
  p.journal.take();
  endNight();  // shut down is the default choice
  EXPECT_EQ(p.journal.take(), (Entries{save, "power: shut down", save, "power: shut down"}));
  kemtor.rbdisconClick();
  endNight(1);
  EXPECT_EQ(p.journal.take(),
            (Entries{save, "connection: hang up 7", save, "connection: hang up 7"}));
}

TEST_F(SessionTest, AFailedWriteStopsThatTicksEndAndTheWatchStaysArmed) {
  startNight();
  p.journal.take();
  p.files.failReplace = true;
  tickAt(at(5, 59, 59, 20));
  p.files.failReplace = false;
  tickAt(at(6, 0, 0, 20));
  EXPECT_EQ(
      p.journal.take(),
      (Entries{
          save,
          "view: box [kemto 1.1a] Cannot create file \"/opt/kemto/kemto.ini\". Disk full. (stop)",
          save, "power: shut down"}));
  EXPECT_TRUE(kemtor.Timer2().enabled);
}

TEST_F(SessionTest, ARestartedStartRunsTheWholeStartAgain) {
  p.connection.online = true;
  startNight();
  kemtor.dtstartonChange(EncodeTime(3, 0, 0));
  tickAt(at(3, 0, 0, 20));
  const Entries entries = p.journal.take();
  EXPECT_EQ(std::count(entries.begin(), entries.end(), "thread: start"), 2);
  EXPECT_EQ(p.threads.pending.size(), 2u);
}

}  // namespace
}  // namespace kemto
