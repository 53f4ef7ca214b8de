// The program's entry, the main window's life cycle, its handlers and the error guard.
#include "ui/main_window.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "app/kemto.h"
#include "fakes/fake_platform.h"
#include "fakes/fake_view.h"
#include "persist/settingsfile.h"

namespace kemto {
namespace {

using test::at;
using Entries = std::vector<std::string>;

const std::string kIni = test::FakePlatform::kIni;

class MainWindowTest : public testing::Test {
 protected:
  // Runs the program from its entry; `during` is the message loop's work.
  int run(std::function<void(MainWindow&, test::FakeView&)> during = nullptr) {
    app.loop = std::move(during);
    return kemtoMain(p.services, app);
  }
  Entries saves(int n) { return Entries(n, "files: save '" + kIni + "'"); }

  MainWindowTest() { app.clock = &p.clock; }

  test::FakePlatform p;
  test::FakeApplication app{p.journal};
};

TEST_F(MainWindowTest, ASecondInstanceBringsTheFirstForwardAndIsRefusedWithoutAWindow) {
  p.instance.other = true;
  EXPECT_EQ(run(), 0);
  // The first comes forward before the box shows, so that the box comes above it.
  EXPECT_EQ(p.journal.entries(),
            (Entries{"instance: bring the other forward",
                     "application: box [kemto 1.2 by tinkerhouse] Програмата вече е стартирана! "
                     "(information)"}));
  EXPECT_TRUE(p.files.content.empty());  // not even the settings file was touched
}

TEST_F(MainWindowTest, CreationLoadsTheFileSetsTheCaptionsAndShowsNoIcon) {
  p.files.content[kIni] = "h\r\n02:00:00\r\nnightline\r\n\r\n\r\n\r\n\r\n06:00:00\r\nx\r\n\r\n\r\n";
  run([&](MainWindow& mainWindow, test::FakeView& view) {
    EXPECT_EQ(mainWindow.settingsPath(), kIni);
    EXPECT_EQ(view.caption, "kemto 1.1a от tinkerhouse");
    EXPECT_EQ(view.title, "kemto 1.1a");
    ASSERT_TRUE(view.shown.has_value());
    EXPECT_EQ(view.shown->edialupname, "nightline");
    EXPECT_TRUE(view.endControlsEnabled);
    // The icon comes with the first minimising, not before (the Windows record it is shown
    // with is the Windows view's, tested there).
    EXPECT_FALSE(view.iconShown);
    EXPECT_EQ(mainWindow.iconTip(), "");
    EXPECT_TRUE(mainWindow.startWatch().enabled);
    EXPECT_FALSE(mainWindow.endWatch().enabled);
    EXPECT_TRUE(view.visible);
  });
}

TEST_F(MainWindowTest, HiddenStartShowsOnlyTheIconWithTheStartTimeInItsTip) {
  p.autostart.entries.insert("tinkerhouse-kemto");  // written by hand, any data
  p.files.content[kIni] = "h\r\n02:00:00\r\n\r\n\r\n\r\n\r\n\r\n06:00:00\r\n\r\n\r\n\r\n";
  run([&](MainWindow& mainWindow, test::FakeView& view) {
    EXPECT_FALSE(view.visible);
    EXPECT_TRUE(view.iconShown);
    EXPECT_TRUE(mainWindow.inTray());
    EXPECT_EQ(view.tip, "kemto1.1a by tinkerhouse\rпусков час: 02:00:00");
    EXPECT_FALSE(mainWindow.settings().cbautostart());  // the switch shows what the file stores
  });
  const Entries entries = p.journal.entries();
  ASSERT_GE(entries.size(), 2u);
  EXPECT_EQ(entries[1], "view: add tray icon");
  EXPECT_EQ(std::count(entries.begin(), entries.end(), "view: show window"), 0);
}

TEST_F(MainWindowTest, HiddenStartWithoutANotificationAreaShowsTheWindow) {
  p.autostart.entries.insert("tinkerhouse-kemto");
  app.trayAvailable = false;
  run([&](MainWindow& mainWindow, test::FakeView& view) {
    EXPECT_TRUE(view.visible);
    EXPECT_FALSE(mainWindow.inTray());
    mainWindow.minimised();  // no icon: the window is not hidden
    EXPECT_TRUE(view.visible);
  });
}

TEST_F(MainWindowTest, CloseWritesTheSettingsTwiceExitWritesThemOnce) {
  std::string closed, exited;
  run([&](MainWindow& mainWindow, test::FakeView&) {
    p.journal.take();
    mainWindow.edialupnameChange("nightline");
    mainWindow.close();
  });
  EXPECT_EQ(p.journal.take(),
            (Entries{"files: save '" + kIni + "'", "view: terminate", "application: loop ended",
                     "files: save '" + kIni + "'", "view: remove tray icon"}));
  closed = p.files.content[kIni];

  p.files.content.clear();
  run([&](MainWindow& mainWindow, test::FakeView&) {
    p.journal.take();
    mainWindow.edialupnameChange("nightline");
    mainWindow.exitChosen();
  });
  EXPECT_EQ(p.journal.take(), (Entries{"view: terminate", "application: loop ended",
                                       "files: save '" + kIni + "'", "view: remove tray icon"}));
  exited = p.files.content[kIni];
  EXPECT_EQ(closed, exited);
  EXPECT_EQ(splitLines(closed)[2], "nightline");
}

TEST_F(MainWindowTest, AFailedLoadIsShownAndCreationGoesOn) {
  const std::string file = "h\r\n02:00:00\r\nnightline\r\n\r\n\r\n\r\n\r\n25:00\r\nx\r\nx\r\n\r\n";
  p.files.content[kIni] = file;
  p.autostart.entries.insert("tinkerhouse-kemto");
  run([&](MainWindow& mainWindow, test::FakeView& view) {
    EXPECT_EQ(view.shown->edialupname, "nightline");  // every line but the bad one
    EXPECT_TRUE(mainWindow.settings().cbend());
    EXPECT_EQ(TimeToText(mainWindow.settings().dtendon), "00:00:01");
    EXPECT_EQ(view.caption, "kemto 1.1a от tinkerhouse");  // steps 3 to 5 still ran
    EXPECT_TRUE(view.iconShown);
    mainWindow.exitChosen();
  });
  // The box came before the window set its title: the program's own name is the caption. A
  // start at logon may find nobody there, so the box is not waited for; the log has it too.
  EXPECT_EQ(p.journal.entries()[1],
            "view: box shown [kemto] '25:00' is not a valid date and time. (stop)");
  EXPECT_EQ(p.logLines()[1],
            "Настройките не са прочетени докрай: '25:00' is not a valid date and time; копие на "
            "файла ще бъде запазено в „/opt/kemto/kemto.ini.bak“ преди първия запис");
  // The file the user wrote is kept beside the new one.
  EXPECT_EQ(p.files.content[kIni + ".bak"], file);
  EXPECT_EQ(splitLines(p.files.content[kIni])[2], "nightline");

  test::FakePlatform q;
  q.files.failRead = true;
  q.files.content[kIni] = "";
  test::FakeApplication other(q.journal);
  kemtoMain(q.services, other);
  EXPECT_EQ(q.journal.entries()[1],
            "view: box shown [kemto] Cannot open file \"" + kIni + "\". Access denied. (stop)");
}

TEST_F(MainWindowTest, AFailedWriteAtCloseKeepsTheWindowOpenAndAtDestroyStillExits) {
  run([&](MainWindow& mainWindow, test::FakeView& view) {
    p.journal.take();
    p.files.failReplace = true;
    mainWindow.close();
    EXPECT_FALSE(view.terminated);
    EXPECT_EQ(p.journal.take(), (Entries{"files: save '" + kIni + "'",
                                         "view: box [kemto 1.1a] Cannot create file \"" + kIni +
                                             "\". Disk full. (stop)"}));
    mainWindow.exitChosen();
  });
  EXPECT_EQ(
      p.journal.take(),
      (Entries{"view: terminate", "application: loop ended", "files: save '" + kIni + "'",
               "view: box [kemto 1.1a] Cannot create file \"" + kIni + "\". Disk full. (stop)",
               "view: remove tray icon"}));
}

TEST_F(MainWindowTest, FileOpenFillsTheProgramPathUnlessCancelled) {
  run([&](MainWindow& mainWindow, test::FakeView& view) {
    mainWindow.eexepathChange("typed.exe");
    mainWindow.browseClicked();  // cancelled
    EXPECT_EQ(mainWindow.settings().eexepath, "typed.exe");
    view.chosenFile = "/home/u/bin/get";
    mainWindow.pickProgram();  // Ctrl+O
    EXPECT_EQ(mainWindow.settings().eexepath, "/home/u/bin/get");
    EXPECT_EQ(view.shown->eexepath, "/home/u/bin/get");
  });
}

TEST_F(MainWindowTest, TheLinkOpensTheMakersPage) {
  run([&](MainWindow& mainWindow, test::FakeView&) {
    p.journal.take();
    mainWindow.makersLinkClicked();
    // No page set for the build: the README beside the program.
    EXPECT_EQ(mainWindow.makersPage(), "/opt/kemto/README.md");
    EXPECT_EQ(p.journal.take(), Entries{"open url: /opt/kemto/README.md"});
  });
}

TEST_F(MainWindowTest, TheErrorGuardAddsAFullStopOnlyWhenMissing) {
  p.autostart.refuseWrite = true;
  run([&](MainWindow& mainWindow, test::FakeView&) {
    p.journal.take();
    mainWindow.cbautostartClick(true);
    EXPECT_TRUE(mainWindow.settings().cbautostart());  // stays on
    p.files.failReplace = true;
    p.files.content.clear();
    EXPECT_EQ(
        p.journal.take(),
        (Entries{"autostart: write 'tinkerhouse-kemto' -> '/opt/kemto/kemto'",
                 "view: box [kemto 1.1a] Failed to set data for 'tinkerhouse-kemto'. (stop)"}));
    p.files.failReplace = false;
    mainWindow.exitChosen();
  });
}

TEST_F(MainWindowTest, WhileShownItLooksShortlyAfterEachSecondAndShowsNoSecondTwice) {
  run([&](MainWindow& mainWindow, test::FakeView& view) {
    const auto delayAt = [&](DateTime now) {
      p.clock.current = now;
      return mainWindow.nextLookDelay(p.clock.read());
    };
    p.clock.current = at(9, 59, 0, 0, 1);
    mainWindow.look();
    EXPECT_EQ(delayAt(at(10, 0, 0, 500, 1)), 520);
    EXPECT_EQ(delayAt(at(10, 0, 0, 10, 1)), 10);
    EXPECT_EQ(delayAt(at(10, 0, 0, 20, 1)), 1000);

    p.clock.current = at(10, 0, 1, 20, 1);
    mainWindow.look();
    EXPECT_EQ(view.clockText, "10:00:01");
    EXPECT_EQ(view.clockHint, "day 46373");
    EXPECT_EQ(view.armedDelay, 1000);
    view.clockText.clear();
    p.clock.current = at(10, 0, 1, 990, 1);  // a look early for the next second
    mainWindow.look();
    EXPECT_EQ(view.armedDelay, 30);
    EXPECT_EQ(view.clockText, "");      // that second was shown
    p.clock.current = at(9, 0, 0, 40, 1);  // the wall clock went back an hour
    mainWindow.look();
    EXPECT_EQ(view.armedDelay, 980);
    EXPECT_EQ(view.clockText, "09:00:00");
    mainWindow.exitChosen();
  });
}

TEST_F(MainWindowTest, HiddenInTheTrayItLooksOnlyWhenSomethingIsDueAndThenOnTheMillisecond) {
  std::vector<DateTime> launches;
  p.launcher.during = [&] { launches.push_back(p.clock.current); };
  p.connection.online = true;
  run([&](MainWindow& mainWindow, test::FakeView& view) {
    mainWindow.dtstartonChange(EncodeTime(2, 0, 0));
    mainWindow.dtendonChange(EncodeTime(6, 0, 0));
    mainWindow.cbendClick(true);
    mainWindow.rbdisconClick();
    p.clock.current = at(21, 30, 0, 437);
    mainWindow.minimised();
    const int before = view.looksArmed;
    test::runLooksUntil(mainWindow, view, p.clock, at(1, 59, 59, 900, 1));
    // The last stretch to the start waits on the wall clock for the start's own moment.
    ASSERT_TRUE(view.wallClockAt.has_value());
    EXPECT_EQ(DateTimeToText(p.clock.localAt(*view.wallClockAt)), "2026-12-17 02:00:00");
    EXPECT_NEAR(p.clock.localAt(*view.wallClockAt), view.dueAt, 1.0 / kMillisecondsPerDay)
        << "and its delay says the same";
    test::runLooksUntil(mainWindow, view, p.clock, at(7, 0, 0, 0, 1));
    ASSERT_EQ(launches.size(), 1u);
    // On the millisecond, not a second early.
    EXPECT_GE(launches[0], at(2, 0, 0, 0, 1) - 1e-4 / kMillisecondsPerDay);
    EXPECT_LT(launches[0], at(2, 0, 0, 2, 1));
    // A long wait ends a little early and goes the rest; nothing else wakes the window.
    EXPECT_LE(view.looksArmed - before, 12);
    EXPECT_EQ(view.clockText, "");  // nothing drawn in the tray

    // Shown again, the clock is current at once and goes on every second.
    mainWindow.showChosen();
    EXPECT_EQ(view.clockText, "07:00:00");
    EXPECT_LE(view.armedDelay, 1000);
    mainWindow.exitChosen();
  });
  const std::vector<std::string> log = p.logLines();
  EXPECT_NE(std::find(log.begin(), log.end(),
                      "Краен час: няма връзка, набрана от kemto, за прекъсване"),
            log.end())
      << "the end came too";
}

TEST_F(MainWindowTest, AStartMissedInTheTrayIsMadeUpAndTheLogSaysWhy) {
  p.connection.online = true;
  run([&](MainWindow& mainWindow, test::FakeView& view) {
    mainWindow.dtstartonChange(EncodeTime(2, 0, 0));
    mainWindow.dtendonChange(EncodeTime(6, 0, 0));
    mainWindow.cbendClick(true);
    mainWindow.rbdisconClick();
    p.clock.current = at(1, 0, 0, 0, 1);
    mainWindow.minimised();
    test::runLooksUntil(mainWindow, view, p.clock, at(1, 59, 57, 0, 1));
    p.clock.current = at(2, 0, 3, 0, 1);  // the process was stopped over the start time
    test::runLooksUntil(mainWindow, view, p.clock, at(2, 0, 4, 0, 1));
    // The computer slept over a second night's start, and woke.
    mainWindow.dtstartonChange(EncodeTime(2, 0, 0));
    p.clock.current = at(1, 30, 0, 0, 2);
    mainWindow.look();
    p.power.tellSleep(true);
    p.clock.asleepMs = 50 * 60 * 1000;
    p.clock.current = at(2, 20, 0, 0, 2);
    p.power.tellSleep(false);
    // The clock was set forward over a third.
    mainWindow.dtstartonChange(EncodeTime(2, 0, 0));
    p.clock.current = at(1, 0, 0, 0, 3);
    mainWindow.look();
    p.clock.setForward(3 * 3600);
    p.clockChanges.tell();
    mainWindow.exitChosen();
  });
  const std::vector<std::string> log = p.logLines();
  for (const char* line :
       {"Пусков час 02:00:00 е наваксан с 3 с закъснение (нямаше поглед към часовника 6 с)",
        "Пусков час 02:00:00 е наваксан с 20 мин закъснение (компютърът спеше от 01:30:00 до "
        "02:20:00)",
        "Пусков час 02:00:00 е наваксан с 2 ч закъснение (часовникът се премести от 01:00:00 на "
        "04:00:00)"}) {
    EXPECT_NE(std::find(log.begin(), log.end(), line), log.end()) << "the log does not say: "
                                                                  << line;
  }
  EXPECT_EQ(std::count(log.begin(), log.end(), "Пусков час: има връзка с Интернет, без набиране"),
            3);
}

TEST_F(MainWindowTest, TrayClicksAndTheMenu) {
  run([&](MainWindow& mainWindow, test::FakeView& view) {
    mainWindow.minimised();
    EXPECT_TRUE(view.iconShown);
    EXPECT_FALSE(view.visible);
    p.journal.take();
    mainWindow.trayClicked(TrayClick::context);
    EXPECT_EQ(p.journal.take(), Entries{"view: pop-up menu at cursor"});
    mainWindow.trayClicked(TrayClick::primary);
    EXPECT_EQ(p.journal.take(), (Entries{"view: remove tray icon", "view: show window"}));
    EXPECT_FALSE(mainWindow.inTray());

    mainWindow.dtstartonChange(EncodeTime(3, 15, 0));
    mainWindow.minimised();  // minimising again adds it again, with the new time
    EXPECT_EQ(view.tip, "kemto1.1a by tinkerhouse\rпусков час: 03:15:00");
    mainWindow.showChosen();
    EXPECT_TRUE(view.visible);
    EXPECT_FALSE(view.iconShown);
    mainWindow.minimised();
    p.journal.take();
    mainWindow.exitChosen();
  });
  // Leaving removes the icon.
  EXPECT_EQ(p.journal.take(), (Entries{"view: terminate", "application: loop ended",
                                       "files: save '" + kIni + "'", "view: remove tray icon"}));
}

// Where the toolkit never learns of minimising (Wayland), the icon is the way into the tray.
struct StartCase {
  const char* name;
  bool minimisingSeen;
  bool notificationArea;
  bool hiddenStart;
  bool visible, iconShown, inTray;
};

class MainWindowStartTest : public MainWindowTest, public testing::WithParamInterface<StartCase> {};

TEST_P(MainWindowStartTest, WindowAndIconAtTheStart) {
  const StartCase& c = GetParam();
  app.minimisingSeen = c.minimisingSeen;
  app.trayAvailable = c.notificationArea;
  if (c.hiddenStart) p.autostart.entries.insert("tinkerhouse-kemto");
  p.files.content[kIni] = "h\r\n02:00:00\r\n\r\n\r\n\r\n\r\n\r\n06:00:00\r\n\r\n\r\n\r\n";
  run([&](MainWindow& mainWindow, test::FakeView& view) {
    EXPECT_EQ(view.visible, c.visible);
    EXPECT_EQ(view.iconShown, c.iconShown);
    EXPECT_EQ(mainWindow.inTray(), c.inTray);
    if (!c.iconShown) return;
    EXPECT_EQ(view.tip, "kemto1.1a by tinkerhouse\rпусков час: 02:00:00");
    mainWindow.trayClicked(TrayClick::primary);  // the click turns the window
    EXPECT_EQ(view.visible, !c.visible);
  });
}

INSTANTIATE_TEST_SUITE_P(
    Starts, MainWindowStartTest,
    testing::Values(
        StartCase{"X11Shown", true, true, false, true, false, false},
        StartCase{"X11Hidden", true, true, true, false, true, true},
        StartCase{"WaylandShown", false, true, false, true, true, false},
        StartCase{"WaylandHidden", false, true, true, false, true, true},
        StartCase{"WaylandShownWithoutNotificationArea", false, false, false, true, false, false},
        StartCase{"WaylandHiddenWithoutNotificationArea", false, false, true, true, false, false}),
    [](const testing::TestParamInfo<StartCase>& info) { return std::string(info.param.name); });

TEST_F(MainWindowTest, OnWaylandTheIconStaysAndItsClickHidesOrShowsTheWindow) {
  app.minimisingSeen = false;
  run([&](MainWindow& mainWindow, test::FakeView& view) {
    EXPECT_TRUE(mainWindow.iconForTheWholeRun());
    p.journal.take();
    mainWindow.trayClicked(TrayClick::primary);
    EXPECT_EQ(p.journal.take(), (Entries{"view: add tray icon", "view: hide window"}));
    EXPECT_TRUE(mainWindow.inTray());
    mainWindow.trayClicked(TrayClick::primary);
    EXPECT_EQ(p.journal.take(), Entries{"view: show window"});  // the icon stays
    EXPECT_FALSE(mainWindow.inTray());
    mainWindow.trayClicked(TrayClick::context);
    EXPECT_EQ(p.journal.take(), Entries{"view: pop-up menu at cursor"});
    // The compositor minimised the window without a word, and it lost the focus: a click brings
    // it forward rather than hiding it.
    view.active = false;
    mainWindow.trayClicked(TrayClick::primary);
    EXPECT_EQ(p.journal.take(), Entries{"view: show window"});
    EXPECT_FALSE(mainWindow.inTray());

    // The tip in sight follows the start time.
    mainWindow.dtstartonChange(EncodeTime(3, 15, 0));
    EXPECT_EQ(view.tip, "kemto1.1a by tinkerhouse\rпусков час: 03:15:00");
    mainWindow.trayClicked(TrayClick::primary);
    mainWindow.showChosen();  // "Покажи"
    EXPECT_TRUE(view.visible);
    EXPECT_TRUE(view.iconShown);
    mainWindow.trayClicked(TrayClick::primary);
    mainWindow.broughtForward();  // a second start
    EXPECT_TRUE(view.visible);
    EXPECT_TRUE(view.iconShown);
    p.journal.take();
    mainWindow.exitChosen();
  });
  EXPECT_EQ(p.journal.take(), (Entries{"view: terminate", "application: loop ended",
                                       "files: save '" + kIni + "'", "view: remove tray icon"}));
}

TEST_F(MainWindowTest, OnWaylandTheIconComesWithTheNotificationAreaAndTheWindowWhenItGoes) {
  app.minimisingSeen = false;
  app.trayAvailable = false;
  run([&](MainWindow& mainWindow, test::FakeView& view) {
    p.clock.current = at(22, 0, 0);
    mainWindow.look();
    EXPECT_FALSE(view.iconShown);
    view.trayAvailable = true;  // the panel started after kemto
    mainWindow.notificationAreaChanged();
    EXPECT_TRUE(view.iconShown);
    mainWindow.trayClicked(TrayClick::primary);
    ASSERT_FALSE(view.visible);
    view.trayAvailable = false;  // and went away while the window was hidden there
    mainWindow.notificationAreaChanged();
    test::runLooksUntil(mainWindow, view, p.clock, at(22, 0, 2, 900));
    EXPECT_FALSE(view.visible);
    test::runLooksUntil(mainWindow, view, p.clock, at(22, 0, 3));
    EXPECT_TRUE(view.visible);
    EXPECT_FALSE(mainWindow.inTray());
    mainWindow.exitChosen();
  });
}

TEST_F(MainWindowTest, ASecondStartBringsTheWindowOutOfTheTrayOrToTheFront) {
  run([&](MainWindow& mainWindow, test::FakeView& view) {
    mainWindow.minimised();
    p.journal.take();
    mainWindow.broughtForward();
    EXPECT_TRUE(view.visible);
    EXPECT_FALSE(mainWindow.inTray());
    EXPECT_EQ(p.journal.take(), (Entries{"view: remove tray icon", "view: show window"}));
    mainWindow.broughtForward();  // shown already: to the front
    EXPECT_EQ(p.journal.take(), Entries{"view: show window"});
    mainWindow.exitChosen();
  });
}

TEST_F(MainWindowTest, TheWindowComesBackWhenTheNotificationAreaIsGoneForThreeSeconds) {
  run([&](MainWindow& mainWindow, test::FakeView& view) {
    p.clock.current = at(22, 0, 0);
    mainWindow.minimised();
    ASSERT_FALSE(view.visible);
    view.trayAvailable = false;  // the panel crashed
    mainWindow.notificationAreaChanged();
    EXPECT_EQ(view.armedDelay, MainWindow::kTrayMissingMs);
    test::runLooksUntil(mainWindow, view, p.clock, at(22, 0, 2));
    view.trayAvailable = true;  // and came back in time: the icon stays where it is
    mainWindow.notificationAreaChanged();
    view.trayAvailable = false;
    mainWindow.notificationAreaChanged();
    test::runLooksUntil(mainWindow, view, p.clock, at(22, 0, 4, 990));
    EXPECT_FALSE(view.visible);
    EXPECT_TRUE(mainWindow.inTray());
    test::runLooksUntil(mainWindow, view, p.clock, at(22, 0, 5));  // three seconds without one
    EXPECT_TRUE(view.visible);
    EXPECT_FALSE(mainWindow.inTray());
    mainWindow.exitChosen();
  });
}

TEST_F(MainWindowTest, WhereTheViewCannotTellItAsksEveryTenSecondsInTheTray) {
  run([&](MainWindow& mainWindow, test::FakeView& view) {
    view.trayTellsWhenGone = false;  // Windows: only the taskbar's return is told
    p.clock.current = at(22, 0, 0);
    mainWindow.minimised();
    EXPECT_EQ(view.armedDelay, MainWindow::kTrayPollMs);
    p.clock.current = at(22, 0, 4);
    view.trayAvailable = false;  // Explorer ended, without a word
    test::runLooksUntil(mainWindow, view, p.clock, at(22, 0, 12, 999));
    EXPECT_FALSE(view.visible);
    test::runLooksUntil(mainWindow, view, p.clock, at(22, 0, 13));
    EXPECT_TRUE(view.visible);
    mainWindow.exitChosen();
  });
}

TEST_F(MainWindowTest, TheSystemEndingTheProgramIsNeverRefused) {
  run([&](MainWindow& mainWindow, test::FakeView& view) {
    p.journal.take();
    p.files.failReplace = true;  // the settings folder turned read-only
    mainWindow.close();          // the close box keeps its rule: the window stays open
    EXPECT_FALSE(view.terminated);
    p.journal.take();
    mainWindow.systemEnd();  // SIGTERM, a logout: it ends, and nothing waits for a person
    EXPECT_TRUE(view.terminated);
  });
  const Entries entries = p.journal.take();
  const std::string failure = "Cannot create file \"" + kIni + "\". Disk full";
  EXPECT_EQ(entries,
            (Entries{"files: save '" + kIni + "'", "view: print kemto: " + failure,
                     "view: terminate", "application: loop ended", "files: save '" + kIni + "'",
                     "view: print kemto: " + failure, "view: remove tray icon"}));
  const std::vector<std::string> log = p.logLines();
  EXPECT_EQ(std::count(log.begin(), log.end(), "Настройките не са записани: " + failure), 3);
}

TEST_F(MainWindowTest, TheSystemEndsTheProgramDuringADialToo) {
  p.connection.holdDial = true;
  run([&](MainWindow& mainWindow, test::FakeView& view) {
    mainWindow.dtstartonChange(EncodeTime(2, 0, 0));
    p.clock.current = at(2, 0, 0, 20, 1);
    mainWindow.look();
    ASSERT_TRUE(p.connection.dialHeld());
    mainWindow.systemEnd();
    EXPECT_TRUE(view.terminated);
  });
}

TEST_F(MainWindowTest, ASettingsFolderThatCannotBeMadeIsNamedWithItsReason) {
  const std::string problem = "Cannot create folder \"/home/u/.config/kemto\". Permission denied";
  p.executable.folderProblem = problem;
  run([&](MainWindow& mainWindow, test::FakeView&) {
    // Shown at the start, without waiting, instead of a misleading "Cannot create file".
    EXPECT_EQ(p.journal.take()[1], "view: box shown [kemto] " + problem + ". (stop)");
    mainWindow.close();
    EXPECT_EQ(p.journal.take(), Entries{"view: box [kemto 1.1a] " + problem + ". (stop)"});
    p.executable.folderProblem.clear();  // someone fixed the permissions
    mainWindow.close();
    EXPECT_EQ(p.journal.take(), (Entries{"files: save '" + kIni + "'", "view: terminate"}));
  });
}

// The program's folder cannot be written: the settings live in the user's folder, and a kemto.ini
// beside the program is what the user set up until that folder has one of its own.
TEST_F(MainWindowTest, SettingsBesideAReadOnlyProgramAreReadAndSavedElsewhere) {
  const std::string elsewhere = "/home/u/.config/kemto/kemto.ini";
  const std::string beside =
      "h\r\n02:30:00\r\nnightline\r\n\r\n\r\n\r\n\r\n06:00:00\r\nx\r\nx\r\n\r\n";
  p.executable.settingsElsewhere = "/home/u/.config/kemto/";
  p.files.content[kIni] = beside;
  run([&](MainWindow& mainWindow, test::FakeView&) {
    EXPECT_EQ(mainWindow.settingsPath(), elsewhere);
    EXPECT_EQ(TimeToText(mainWindow.settings().dtstarton), "02:30:00");
    EXPECT_EQ(p.files.content[elsewhere], beside) << "the bytes as they were";
    mainWindow.dtstartonChange(EncodeTime(3, 0, 0));
    mainWindow.exitChosen();
  });
  EXPECT_EQ(p.files.content[kIni], beside) << "the file beside the program is never written";
  EXPECT_EQ(splitLines(p.files.content[elsewhere])[1], "03:00:00");
  const std::vector<std::string> log = sessionLogLines(p.files, "/home/u/.config/kemto/kemto.log");
  ASSERT_GE(log.size(), 3u);
  EXPECT_EQ(log[1],
            "Настройките се пазят в „/home/u/.config/kemto/kemto.ini“, защото в папката на "
            "програмата „/opt/kemto/“ не може да се записва");
  EXPECT_EQ(log[2],
            "Настройките са прочетени от „/opt/kemto/kemto.ini“ и копирани в "
            "„/home/u/.config/kemto/kemto.ini“, където се записват оттук нататък");

  // The next start reads its own file; the one beside the program no longer counts.
  test::FakePlatform q;
  q.executable.settingsElsewhere = "/home/u/.config/kemto/";
  q.files.content[kIni] = beside;
  q.files.content[elsewhere] = p.files.content[elsewhere];
  test::FakeApplication again(q.journal);
  again.clock = &q.clock;
  again.loop = [&](MainWindow& mainWindow, test::FakeView&) {
    EXPECT_EQ(TimeToText(mainWindow.settings().dtstarton), "03:00:00");
    mainWindow.exitChosen();
  };
  kemtoMain(q.services, again);
}

TEST_F(MainWindowTest, AFileThatIsNotReadIsLoggedWithWhereItsCopyGoes) {
  using namespace std::string_literals;
  const std::string binary = "\x7f" "ELF\x02\x01\0\r\n\x01\x02"s;
  struct Case {
    std::string bytes;
    const char* why;
  } cases[] = {
      {"h\r\n02:00:00\r\nnightline\r\n", "файлът има 3 реда вместо 11 и нищо от него не е прочетено"},
      {binary, "до първия байт NUL файлът има 1 ред вместо 11 и нищо от него не е прочетено"},
      {"h\r\n02:00:00\r\nnight\0line\r\n\r\n\r\n\r\n\r\n06:00:00\r\n\r\n\r\n\r\n"s,
       "до първия байт NUL файлът има 3 реда вместо 11 и нищо от него не е прочетено"},
      {"h\r\n02:00:00\r\n\r\n\r\n\r\n\r\n\r\n06:00:00\r\n\r\n\r\nx\0tail\r\n"s,
       "ред 11 съдържа байт NUL и текстът от него нататък не е прочетен"},
      {"h\r\n02:00:00\r\n\r\n\r\n\r\nX\r\n\r\n06:00:00\r\n\r\n\r\n\r\n",
       "ред 6 не е нито празен, нито „x“ и се чете като изключен"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    test::FakePlatform q;
    q.files.content[kIni] = c.bytes;
    test::FakeApplication once(q.journal);
    once.clock = &q.clock;
    once.loop = [](MainWindow& mainWindow, test::FakeView&) { mainWindow.exitChosen(); };
    kemtoMain(q.services, once);
    const std::vector<std::string> log = q.logLines();
    ASSERT_GE(log.size(), 2u);
    EXPECT_EQ(log[1], std::string("Настройките в „/opt/kemto/kemto.ini“ не са използвани изцяло: ") +
                          c.why +
                          "; копие на файла ще бъде запазено в „/opt/kemto/kemto.ini.bak“ преди "
                          "първия запис");
    EXPECT_EQ(q.files.content[kIni + ".bak"], c.bytes) << "and it is there after the save";
  }
}

TEST(TrayTip, CountsCharactersAndCutsAtTheEnd) {
  const std::string tip = trayTip("02:00:00");
  EXPECT_EQ(tip,
            "kemto1.1a by tinkerhouse\x0d\xd0\xbf\xd1\x83\xd1\x81\xd0\xba\xd0\xbe\xd0\xb2 "
            "\xd1\x87\xd0\xb0\xd1\x81: 02:00:00");
  // 37 characters before the time; a long time format is cut to 63 characters in all.
  const std::string longTime = "02 часа 00 минути и 00 секунди сутринта";
  const std::string cut = trayTip(longTime);
  EXPECT_EQ(cut, trayTip("") + "02 часа 00 минути и 00 сек");
  size_t characters = 0;
  for (unsigned char c : cut) characters += (c & 0xC0) != 0x80;
  EXPECT_EQ(characters, 63u);
}

}  // namespace
}  // namespace kemto
