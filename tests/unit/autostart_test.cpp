// The run-at-logon entry, as the switch and the settings file drive it.
#include <gtest/gtest.h>

#include <algorithm>

#include "app/kemto.h"
#include "fakes/fake_platform.h"
#include "fakes/fake_view.h"
#include "persist/settingsfile.h"

namespace kemto {
namespace {

using Entries = std::vector<std::string>;

const std::string kIni = test::FakePlatform::kIni;
// The exact journal lines the fake platform records when it writes or removes the run-at-logon
// entry, so the tests compare journal entries against them.
const std::string kWrite = "autostart: write 'tinkerhouse-kemto' -> '/opt/kemto/kemto'";
const std::string kRemove = "autostart: remove 'tinkerhouse-kemto'";

// Builds settings text of eleven CRLF-ended lines, with the last one (index 10) holding "x" when
// autostart is on and empty otherwise, which is the index the last test reads back.
std::string settingsFile(bool autostart) {
  return std::string("h\r\n02:00:00\r\n\r\n\r\n\r\n\r\n\r\n06:00:00\r\n\r\n\r\n") +
         (autostart ? "x" : "") + "\r\n";
}

class AutostartTest : public testing::Test {
 protected:
  // Runs kemtoMain on the fake services, storing `during` as app.loop so it gets the main window
  // and view while the program runs; a null callback leaves the loop empty.
  void run(std::function<void(MainWindow&, test::FakeView&)> during = nullptr) {
    app.loop = std::move(during);
    kemtoMain(p.services, app);
  }
  test::FakePlatform p;
  test::FakeApplication app{p.journal};
};

TEST_F(AutostartTest, TheSwitchWritesAndRemovesTheEntryAtOnce) {
  run([&](MainWindow& mainWindow, test::FakeView&) {
    // Clears what start-up journaled, so each following take holds only the effect of the switch
    // click before it.
    p.journal.take();
    mainWindow.cbautostartClick(true);
    EXPECT_EQ(p.journal.take(), Entries{kWrite});  // before any settings file is written
    EXPECT_EQ(p.autostart.target, "/opt/kemto/kemto");
    mainWindow.cbautostartClick(false);
    EXPECT_EQ(p.journal.take(), Entries{kRemove});
    mainWindow.cbautostartClick(false);  // no change, nothing to do
    EXPECT_TRUE(p.journal.take().empty());
    mainWindow.exitChosen();
  });
  EXPECT_TRUE(p.autostart.entries.empty());
}

TEST_F(AutostartTest, LoadingWithTheSwitchOnRenewsTheEntrySoTheNextStartIsHidden) {
  p.files.content[kIni] = settingsFile(true);
  run([&](MainWindow& mainWindow, test::FakeView& view) {
    EXPECT_TRUE(view.visible);  // the entry was absent at this start
    EXPECT_TRUE(mainWindow.settings().cbautostart());
  });
  // The load renewed the entry, so the second run below starts with it present.
  EXPECT_EQ(p.journal.entries()[1], kWrite);
  // Empties the journal so the second run's entries do not mix with the first's.
  p.journal.take();
  run([&](MainWindow&, test::FakeView& view) {
    EXPECT_FALSE(view.visible);
    EXPECT_TRUE(view.iconShown);
  });
}

TEST_F(AutostartTest, LoadingWithTheSwitchOffNeverRemovesAnEntry) {
  p.files.content[kIni] = settingsFile(false);
  // An entry already present, which a load with the switch off must leave in place.
  p.autostart.entries.insert("tinkerhouse-kemto");
  run();
  const Entries entries = p.journal.entries();
  EXPECT_EQ(std::count(entries.begin(), entries.end(), kRemove), 0);
  EXPECT_EQ(p.autostart.entries.count("tinkerhouse-kemto"), 1u);
}

TEST_F(AutostartTest, ARefusedWriteIsShownAndTheSwitchStaysOn) {
  p.files.content[kIni] = settingsFile(true);
  p.autostart.refuseWrite = true;
  run([&](MainWindow& mainWindow, test::FakeView& view) {
    EXPECT_TRUE(mainWindow.settings().cbautostart());
    EXPECT_TRUE(view.shown->cbautostart());
    mainWindow.exitChosen();
  });
  // Start-up entries come first, so the box lands at index 2.
  const Entries entries = p.journal.entries();
  // Shown while loading, at a start that may come at logon: not waited for.
  EXPECT_EQ(entries[2],
            "view: box shown [kemto] Failed to set data for 'tinkerhouse-kemto'. (stop)");
  EXPECT_EQ(splitLines(p.files.content[kIni])[10], "x");  // still stored on
}

}  // namespace
}  // namespace kemto
