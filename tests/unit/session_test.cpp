// The start and end actions as the window runs them.
#include <gtest/gtest.h>

#include <algorithm>
#include <iterator>

#include "fakes/fake_platform.h"
#include "fakes/fake_view.h"
#include "ui/main_window.h"

namespace kemto {
namespace {

using test::at;
using Entries = std::vector<std::string>;

// Fixture that runs a window on a fake platform and view: start at 02:00, end at 06:00, a dial
// name, a program with tricky options and the end action turned on. The constructor empties the
// journal, so each test sees only what its own steps add.
class SessionTest : public testing::Test {
 protected:
  SessionTest() {
    mainWindow.attach(view);
    mainWindow.create(true);
    mainWindow.dtstartonChange(EncodeTime(2, 0, 0));
    mainWindow.dtendonChange(EncodeTime(6, 0, 0));
    mainWindow.edialupnameChange("nightline");
    mainWindow.eexepathChange("get.exe");
    // The options hold quotes, a trailing backslash and an empty pair of quotes, and the launch
    // entries below expect them unchanged as one string.
    mainWindow.eexeoptionsChange("-o \"C:\\My Files\\\" --name='a b' \"\"");
    mainWindow.cbendClick(true);
    // Discards the entries that the setup itself left, such as those from create and the setters.
    p.journal.take();
  }
  // A look at the clock at that moment, as the window's timer gives them.
  void lookAt(DateTime now) {
    // The window reads the time from the fake clock, so the clock must be set before look runs.
    p.clock.current = now;
    mainWindow.look();
  }
  // The first look comes one second before the start time and the second comes at it, so the
  // window sees the time pass the start; `day` moves both looks to a later day.
  void startNight(int day = 0) {
    lookAt(at(1, 59, 59, 20, day));
    lookAt(at(2, 0, 0, 20, day));
  }
  // Like startNight, but around the 06:00 end time.
  void endNight(int day = 0) {
    lookAt(at(5, 59, 59, 20, day));
    lookAt(at(6, 0, 0, 20, day));
  }

  // Must come first: view and mainWindow are built from its journal and services, and members are
  // initialized in declaration order.
  test::FakePlatform p;
  // Shares the platform's journal, so view entries such as shown boxes fall in order among
  // connection and launch entries.
  test::FakeView view{p.journal};
  MainWindow mainWindow{p.services};
  // The journal entry for writing the settings file, which every end action and close is expected
  // to produce first.
  const std::string save = std::string("files: save '") + test::FakePlatform::kIni + "'";
};

// rbdisconClick makes hanging up the end action. With the line already up, the window dials
// nothing, so there is no line of its own to hang up.
TEST_F(SessionTest, OnLineAlreadyNothingIsDialledAndTheHangUpNamesNoLine) {
  p.connection.online = true;
  mainWindow.rbdisconClick();
  startNight();
  EXPECT_EQ(p.journal.take(),
            (Entries{"connection: available",
                     "launch: 'get.exe' '-o \"C:\\My Files\\\" --name='a b' \"\"' in '/opt/kemto/'",
                     "thread: start"}));
  // Zero means the window holds no line that it dialled itself.
  EXPECT_EQ(mainWindow.connectionId(), 0u);
  endNight();
  EXPECT_EQ(p.journal.take(), Entries{save});  // no line of kemto's: nothing is asked to go
  const std::vector<std::string> log = p.logLines();
  EXPECT_NE(std::find(log.begin(), log.end(),
                      "Краен час: няма връзка, набрана от kemto, за прекъсване"),
            log.end());
}

TEST_F(SessionTest, AFailedDialShowsItsBoxWithoutWaitingAndTheSessionGoesOn) {
  p.connection.dialSucceeds = false;
  startNight();
  EXPECT_EQ(p.journal.take(),
            (Entries{"connection: not available", "connection: dial 'nightline'",
                     "view: box shown [Error] Неуспешен опит за набиране (error)",
                     "launch: 'get.exe' '-o \"C:\\My Files\\\" --name='a b' \"\"' in '/opt/kemto/'",
                     "thread: start"}));
  EXPECT_EQ(mainWindow.connectionId(), 0u);
  // openBoxes counts the boxes not yet closed. The start went on to launch while this one still
  // waits.
  ASSERT_EQ(view.openBoxes.size(), 1u);  // nobody has pressed OK
  EXPECT_TRUE(mainWindow.endWatch().enabled);

  // The box stays open through the end time: the end action comes all the same.
  endNight();
  EXPECT_EQ(p.journal.take(), (Entries{save, "power: shut down"}));

  // The next start fails again while the first box is still open: no second box.
  mainWindow.dtstartonChange(EncodeTime(2, 0, 0));
  startNight(1);
  EXPECT_EQ(view.openBoxes.size(), 1u);
  view.closeBox();
  mainWindow.dtstartonChange(EncodeTime(2, 0, 0));
  startNight(2);
  EXPECT_EQ(view.openBoxes.size(), 1u);  // closed, so the next failure shows it again
}

// holdDial keeps the dial pending until answerDial, so this shows the window still taking looks
// during a dial. Closing waits, then saves and terminates only after the launch.
TEST_F(SessionTest, TheWindowLivesOnWhileADialRunsAndACloseWaitsForIt) {
  p.connection.holdDial = true;
  startNight();
  ASSERT_TRUE(p.connection.dialHeld());
  EXPECT_EQ(p.journal.take(),
            (Entries{"connection: not available", "connection: dial 'nightline'"}));

  // The looks go on during the dial; both watches are disarmed until the start has finished.
  lookAt(at(2, 0, 5, 20));
  EXPECT_EQ(view.clockText, "02:00:05");
  EXPECT_FALSE(mainWindow.startWatch().enabled);
  EXPECT_FALSE(mainWindow.endWatch().enabled);
  mainWindow.close();  // the user closes the window meanwhile
  // The close is held back: there is no terminate and no save entry yet.
  EXPECT_FALSE(view.terminated);
  EXPECT_TRUE(p.journal.take().empty());

  p.connection.answerDial();
  // 7 is the number the fake connection gives an answered dial.
  EXPECT_EQ(mainWindow.connectionId(), 7u);
  EXPECT_EQ(p.journal.take(),
            (Entries{"launch: 'get.exe' '-o \"C:\\My Files\\\" --name='a b' \"\"' in '/opt/kemto/'",
                     "thread: start", save, "view: terminate"}));
  EXPECT_TRUE(mainWindow.endWatch().enabled);
}

// The dial never answers on its own. At 02:01:59 nothing has happened yet, but by 02:02:00.100 the
// window has given up, shown the box, launched and closed. That matches the 120 s named in the log
// line.
TEST_F(SessionTest, ADialThatNeverAnswersGivesWayAfterItsBoundAndALateLineIsHungUpAtTheEnd) {
  p.connection.holdDial = true;
  // runLooksUntil advances this clock while it runs looks, and the view is given the same clock.
  view.clock = &p.clock;
  mainWindow.rbdisconClick();
  startNight();
  mainWindow.close();  // waits for the dial, never longer than its bound
  p.journal.take();
  test::runLooksUntil(mainWindow, view, p.clock, at(2, 1, 59, 0));
  EXPECT_TRUE(p.journal.take().empty()) << "nothing before the bound";
  test::runLooksUntil(mainWindow, view, p.clock, at(2, 2, 0, 100));
  EXPECT_EQ(p.journal.take(),
            (Entries{"view: box shown [Error] Неуспешен опит за набиране (error)",
                     "launch: 'get.exe' '-o \"C:\\My Files\\\" --name='a b' \"\"' in '/opt/kemto/'",
                     "thread: start", save, "view: terminate"}));
  EXPECT_TRUE(mainWindow.endWatch().enabled);
  std::vector<std::string> log = p.logLines();
  EXPECT_NE(std::find(log.begin(), log.end(),
                      "Неуспешен опит за набиране на „nightline“: няма отговор до 120 с"),
            log.end());

  // A line that comes up after the timeout is still recorded, so the end action at 06:00 hangs up
  // number 7.
  p.connection.answerDial();  // the line comes up after all
  EXPECT_EQ(mainWindow.connectionId(), 7u);
  log = p.logLines();
  EXPECT_EQ(log.back(),
            "Връзката „nightline“ се установи след края на изчакването; запомнена е за крайния час");
  endNight();
  EXPECT_EQ(p.journal.take(), (Entries{save, "connection: hang up 7"}));
}

// Three failures followed by a success give four hang-up entries and one retry log line. The
// second night never succeeds: attempts at 06:00 and then every 10 s up to 06:05 make 0, 10, …,
// 300 s, which is 31 tries.
TEST_F(SessionTest, AFailedHangUpIsTriedAgainEveryTenSecondsForFiveMinutes) {
  view.clock = &p.clock;
  mainWindow.rbdisconClick();
  startNight();
  p.connection.hangUpFailures = 3;
  p.journal.take();
  endNight();
  test::runLooksUntil(mainWindow, view, p.clock, at(6, 1, 0));
  EXPECT_EQ(p.journal.take(), (Entries{save, "connection: hang up 7", "connection: hang up 7",
                                       "connection: hang up 7", "connection: hang up 7"}));
  EXPECT_EQ(mainWindow.connectionId(), 0u) << "the line is gone: its number names nothing now";
  std::vector<std::string> log = p.logLines();
  const auto count = [&](const std::string& line) {
    return std::count(log.begin(), log.end(), line);
  };
  EXPECT_EQ(count("Краен час: прекъсването е неуспешно: The connection handle is invalid; нов "
                  "опит на всеки 10 с до 5 мин"),
            1);
  EXPECT_EQ(count("Краен час: връзката е прекъсната при опит 4"), 1);

  // A line that will not go: tried for five minutes, then given up, and its number kept.
  p.connection.online = false;
  mainWindow.dtstartonChange(EncodeTime(2, 0, 0));
  startNight(1);
  p.connection.hangUpFailures = 1000;
  p.journal.take();
  endNight(1);
  test::runLooksUntil(mainWindow, view, p.clock, at(6, 10, 0, 0, 1));
  const Entries entries = p.journal.take();
  EXPECT_EQ(std::count(entries.begin(), entries.end(), "connection: hang up 8"), 31);
  log = p.logLines();
  EXPECT_EQ(count("Краен час: прекъсването е изоставено след 5 мин опити: The connection handle "
                  "is invalid"),
            1);
  // After giving up, the window keeps the number of the line that would not go.
  EXPECT_EQ(mainWindow.connectionId(), 8u);
}

// The dial is held and then fails, so the exit can end the program only after answerDial. The
// failure box is still shown.
TEST_F(SessionTest, ExitDuringADialWaitsForItToo) {
  p.connection.holdDial = true;
  p.connection.dialSucceeds = false;
  startNight();
  mainWindow.exitChosen();
  EXPECT_FALSE(view.terminated);
  p.connection.answerDial();
  EXPECT_TRUE(view.terminated);
  EXPECT_EQ(view.openBoxes.size(), 1u);
}

// Each case pairs a launch outcome from the fake launcher with the log line the window must write
// for it. The last case has no path and expects the no-program line.
TEST_F(SessionTest, TheLogTellsWhatBecameOfTheProgram) {
  using Outcome = Launcher::Launched::Outcome;
  struct Case {
    const char* path;
    Launcher::Launched launched;
    const char* line;
  } cases[] = {
      {"get.exe", {Outcome::started, ""}, "Стартирана е програмата „get.exe“"},
      {"get.exe",
       {Outcome::notFound, "No such file"},
       "Програмата „get.exe“ не е стартирана: не е намерена"},
      {"get.sh",
       {Outcome::notExecutable, "Permission denied"},
       "Програмата „get.sh“ не е стартирана: не е изпълним файл (Permission denied)"},
      {"list.odt",
       {Outcome::noHandler, ""},
       "Програмата „list.odt“ не е стартирана: няма програма, която да я отвори"},
      {"get.exe",
       {Outcome::failed, "Argument list too long"},
       "Програмата „get.exe“ не е стартирана: Argument list too long"},
      {"", {Outcome::notFound, ""}, "Не е зададена програма за стартиране"},
  };
  p.connection.online = true;
  // The index also serves as the day, so each case runs as its own night after the start is armed
  // again.
  for (int day = 0; day < static_cast<int>(std::size(cases)); ++day) {
    const Case& c = cases[day];
    SCOPED_TRACE(c.line);
    mainWindow.eexepathChange(c.path);
    p.launcher.result = c.launched;
    mainWindow.dtstartonChange(EncodeTime(2, 0, 0));
    startNight(day);
    const std::vector<std::string> log = p.logLines();
    EXPECT_NE(std::find(log.begin(), log.end(), c.line), log.end());
    // The options may hold a password: they never reach the log.
    for (const std::string& line : log) EXPECT_EQ(line.find("My Files"), std::string::npos);
  }
}

// cannotAsk makes the connection check fail. The window then decides from the default route: with
// one it does not dial, and without one it dials and logs which path it took.
TEST_F(SessionTest, ACheckThatCouldNotBeMadeIsLoggedAsSuchWithWhatWasDoneInstead) {
  p.connection.cannotAsk = "NetworkManager не работи: The name is not activatable";
  p.connection.online = true;  // a default route says so
  startNight();
  // The journal records that no check was made, instead of reporting the line as available.
  EXPECT_EQ(p.journal.take()[0], "connection: not checked");
  p.connection.online = false;
  mainWindow.dtstartonChange(EncodeTime(2, 0, 0));
  startNight(1);
  EXPECT_EQ(p.journal.take()[1], "connection: dial 'nightline'");
  const std::vector<std::string> log = p.logLines();
  for (const char* line :
       {"Пусков час: не може да се провери връзката: NetworkManager не работи: The name is not "
        "activatable; има маршрут по подразбиране, затова без набиране",
        "Пусков час: не може да се провери връзката: NetworkManager не работи: The name is not "
        "activatable; няма маршрут по подразбиране, набиране на „nightline“"}) {
    EXPECT_NE(std::find(log.begin(), log.end(), line), log.end()) << line;
  }
  EXPECT_EQ(std::find(log.begin(), log.end(), "Пусков час: има връзка с Интернет, без набиране"),
            log.end())
      << "nothing was checked";
}

// Log text is pushed past the limit before the end. Trimming at the end leaves at most half the
// limit plus room for the night's own end lines.
TEST_F(SessionTest, TheLogIsTrimmedAtTheEndOfEachNight) {
  p.connection.online = true;
  startNight();
  // Weeks of nights later (or another program's output in the same file): past the bound.
  const std::string line(99, 'x');
  std::string grown;
  while (grown.size() <= SessionLog::kLimit) grown += line + "\n";
  p.files.content[p.kLog] = grown + p.files.content[p.kLog];
  endNight();
  const std::string& log = p.files.content[p.kLog];
  EXPECT_LE(log.size(), SessionLog::kLimit / 2 + 200);
  EXPECT_NE(log.find("Краен час"), std::string::npos) << "the night's own lines are kept";
}

// An empty path and empty options still reach the launcher, in the program's folder.
TEST_F(SessionTest, AnEmptyProgramPathIsStillLaunched) {
  mainWindow.eexepathChange("");
  mainWindow.eexeoptionsChange("");
  p.connection.online = true;
  startNight();
  EXPECT_EQ(p.journal.take()[1], "launch: '' '' in '/opt/kemto/'");
}

// threads.refuse makes creating the worker fail. The fourth entry is the stop box, and the start
// watch stays off while the end watch stays armed.
TEST_F(SessionTest, AWorkerThatCannotBeMadeIsShownAndTheEndStillComes) {
  p.connection.online = true;
  p.threads.refuse = true;
  startNight();
  const Entries entries = p.journal.take();
  ASSERT_EQ(entries.size(), 4u);
  EXPECT_EQ(entries[3],
            "view: box shown [kemto 1.1a] Thread creation error: Resource temporarily "
            "unavailable. (stop)");
  EXPECT_FALSE(mainWindow.startWatch().enabled);
  EXPECT_TRUE(mainWindow.endWatch().enabled);
  endNight();
  EXPECT_EQ(p.journal.take(), (Entries{save, "power: shut down"}));
}

TEST_F(SessionTest, EndShutsDownOrHangsUpTheLineItDialled) {
  startNight();
  EXPECT_EQ(mainWindow.connectionId(), 7u);
  p.journal.take();
  endNight();  // shut down is the default choice; once for the end time
  EXPECT_EQ(p.journal.take(), (Entries{save, "power: shut down"}));
  mainWindow.rbdisconClick();
  endNight(1);
  EXPECT_EQ(p.journal.take(), (Entries{save, "connection: hang up 7"}));
}

// failReplace makes writing the settings fail. The box appears at once, and the shutdown still
// follows.
TEST_F(SessionTest, AFailedWriteIsShownWithoutWaitingAndTheEndStillHappens) {
  startNight();
  p.journal.take();
  p.files.failReplace = true;
  endNight();
  EXPECT_EQ(p.journal.take(),
            (Entries{save,
                     "view: box shown [kemto 1.1a] Cannot create file \"/opt/kemto/kemto.ini\". "
                     "Disk full. (stop)",
                     "power: shut down"}));
  EXPECT_TRUE(mainWindow.endWatch().enabled);
}

// pingState counts the keep-alive sessions ended. Only an end action with cbend on ends one.
TEST_F(SessionTest, TheEndActionEndsTheKeepAliveOfItsSession) {
  p.connection.online = true;
  startNight();
  EXPECT_EQ(mainWindow.pingState()->endedSessions(), 0u);
  endNight();
  EXPECT_EQ(mainWindow.pingState()->endedSessions(), 1u);
  mainWindow.cbendClick(false);
  endNight(1);
  EXPECT_EQ(mainWindow.pingState()->endedSessions(),
            1u);  // no end action, no end of the keep-alive
}

// Moving the start to 03:00 on the same night makes the 03:00 look run the whole start a second
// time. The fake thread layer keeps both workers pending, without running them.
TEST_F(SessionTest, ARestartedStartRunsTheWholeStartAgain) {
  p.connection.online = true;
  startNight();
  mainWindow.dtstartonChange(EncodeTime(3, 0, 0));
  lookAt(at(3, 0, 0, 20));
  const Entries entries = p.journal.take();
  EXPECT_EQ(std::count(entries.begin(), entries.end(), "thread: start"), 2);
  EXPECT_EQ(p.threads.pending.size(), 2u);
}

}  // namespace
}  // namespace kemto
