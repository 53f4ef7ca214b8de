// A typical night, played from program entry to the second night on fakes.
#include <gtest/gtest.h>

#include "app/kemto.h"
#include "fakes/fake_platform.h"
#include "fakes/fake_view.h"
#include "persist/settingsfile.h"

namespace kemto {
namespace {

using test::at;

struct StopWorker {};

TEST(TypicalDay, FromEveningToTheSecondNight) {
  test::FakePlatform p;
  test::FakeApplication app(p.journal);
  app.clock = &p.clock;
  p.clock.current = at(21, 30, 0, 437);

  std::vector<std::vector<std::string>> nights;
  app.loop = [&](MainWindow& mainWindow, test::FakeView& view) {
    // Runs the looks as a view's one timer does.
    auto runUntil = [&](DateTime end) { test::runLooksUntil(mainWindow, view, p.clock, end); };

    // The evening: the user fills in the night's session and minimises the window.
    runUntil(at(21, 31, 0));
    EXPECT_EQ(view.clockText, "21:30:59");
    mainWindow.dtstartonChange(EncodeTime(2, 0, 0));
    mainWindow.edialupnameChange("nightline");
    mainWindow.eexepathChange("C:\\dl\\get.exe");
    mainWindow.eexeoptionsChange("-q \"big file\"");
    mainWindow.cbpingClick(true);
    mainWindow.epinghostChange("example.org");
    mainWindow.dtendonChange(EncodeTime(6, 0, 0));
    mainWindow.cbendClick(true);
    mainWindow.rbdisconClick();
    mainWindow.minimised();
    EXPECT_EQ(view.tip, "kemto1.1a by tinkerhouse\rпусков час: 02:00:00");
    EXPECT_FALSE(view.visible);
    EXPECT_TRUE(view.iconShown);
    nights.push_back(p.journal.take());

    // The first night: the start at 02:00:00, the worker's echoes, the end at 06:00:00.
    runUntil(at(2, 0, 30, 0, 1));
    ASSERT_EQ(p.threads.pending.size(), 1u);
    int pauses = 0;
    mainWindow.pingState()->pause = [&](std::chrono::milliseconds length) {
      EXPECT_EQ(length.count(), 1000);
      if (++pauses == 3) throw StopWorker{};  // the process ends while the worker sleeps
    };
    EXPECT_THROW(p.threads.runOne(), StopWorker);
    runUntil(at(6, 1, 0, 0, 1));
    nights.push_back(p.journal.take());

    // The second night: no start, the end again; then "Изход".
    runUntil(at(6, 1, 0, 0, 2));
    nights.push_back(p.journal.take());
    mainWindow.exitChosen();
  };

  EXPECT_EQ(kemtoMain(p.services, app), 0);

  const std::string ini = p.kIni;
  ASSERT_EQ(nights.size(), 3u);
  EXPECT_EQ(nights[0], (std::vector<std::string>{
                           "application: create main window",
                           "view: show window",
                           "application: run",
                           "view: add tray icon",
                           "view: hide window",
                       }));
  EXPECT_EQ(nights[1], (std::vector<std::string>{
                           "connection: not available",
                           "connection: dial 'nightline'",
                           "launch: 'C:\\dl\\get.exe' '-q \"big file\"' in '/opt/kemto/'",
                           "thread: start",
                           // at 06:00:00, once
                           "files: save '" + ini + "'",
                           "connection: hang up 7",
                       }));
  // The line kemto dialled was hung up: the second night has none of its own to hang up.
  EXPECT_EQ(nights[2], (std::vector<std::string>{
                           "files: save '" + ini + "'",
                       }));
  EXPECT_EQ(p.journal.entries(), (std::vector<std::string>{
                                     "view: terminate",
                                     "application: loop ended",
                                     "files: save '" + ini + "'",
                                     "view: remove tray icon",
                                 }));

  const auto echoes = p.echo->sent();
  ASSERT_EQ(echoes.size(), 3u);
  for (size_t i = 0; i < echoes.size(); ++i) {
    EXPECT_EQ(echoes[i].host, "example.org");
    EXPECT_EQ(echoes[i].sequence, i + 1);
    EXPECT_EQ(echoes[i].timeoutMs, 1000);
  }

  EXPECT_EQ(
      p.files.content[ini],
      "<<tinkrehouse-kemto_options DON`T EDIT>>\r\n02:00:00\r\nnightline\r\nC:\\dl\\get.exe\r\n"
      "-q \"big file\"\r\nx\r\nexample.org\r\n06:00:00\r\nx\r\nx\r\n\r\n");
}

// A night with everything going wrong that can, and the log that tells of it in the morning.
TEST(TypicalDay, ANightNobodyWatchedIsToldInTheLog) {
  test::FakePlatform p;
  test::FakeApplication app(p.journal);
  app.clock = &p.clock;
  p.clock.current = at(21, 30, 0, 437);
  p.files.content[p.kIni] =
      "<<tinkrehouse-kemto_options DON`T EDIT>>\r\n02:00:00\r\nnightline\r\n/opt/dl/get\r\n"
      "--password=secret\r\nx\r\nexample.org\r\n06:00:00\r\nx\r\nx\r\n\r\n";
  p.connection.dialSucceeds = false;
  p.connection.dialFailure = "No such connection profile";
  p.launcher.result = {Launcher::Launched::Outcome::notFound, "No such file or directory"};

  app.loop = [&](MainWindow& mainWindow, test::FakeView& view) {
    auto runUntil = [&](DateTime end) { test::runLooksUntil(mainWindow, view, p.clock, end); };
    runUntil(at(2, 0, 30, 0, 1));
    // The start went on while the dial's box is open: program, worker, end watch.
    ASSERT_EQ(view.openBoxes.size(), 1u);
    ASSERT_EQ(p.threads.pending.size(), 1u);
    EXPECT_TRUE(mainWindow.endWatch().enabled);

    // The keep-alive: the name does not resolve at first, then the host answers, then it is
    // silent for a while, then it answers again; the end action stops it.
    const Echo::Result answers[] = {
        Echo::Result::error,   Echo::Result::error,   Echo::Result::reply, Echo::Result::reply,
        Echo::Result::timeout, Echo::Result::timeout, Echo::Result::reply};
    size_t sent = 0;
    p.echo->during = [&] {
      p.echo->result = sent < std::size(answers) ? answers[sent] : Echo::Result::reply;
      ++sent;
    };
    mainWindow.pingState()->pause = [&](std::chrono::milliseconds length) {
      p.clock.current = p.clock.current + length.count() / kMillisecondsPerDay;
      if (sent == std::size(answers)) runUntil(at(6, 0, 30, 0, 1));  // the night passes
    };
    p.threads.runOne();
    EXPECT_EQ(sent, std::size(answers));  // the end action ended it at 06:00:00
    mainWindow.exitChosen();
  };
  kemtoMain(p.services, app);

  EXPECT_EQ(
      p.logLines(),
      (std::vector<std::string>{
          "kemto е стартиран, настройки: /opt/kemto/kemto.ini",
          "Компютърът се държи буден до 2026-12-17 06:00:00",  // from the wait for the start on
          "Компютърът се държи буден чрез logind",
          "Пусков час: няма връзка, набиране на „nightline“",
          "Неуспешен опит за набиране на „nightline“: No such connection profile",
          "Програмата „/opt/dl/get“ не е стартирана: не е намерена",
          "Ping до example.org: започнат",
          "Ping до example.org: няма отговори от 02:00:30 (заявката не може да бъде изпратена)",
          "Ping до example.org: първи отговор",
          "Ping до example.org: няма отговори от 02:00:34",
          "Ping до example.org: отговорите се възстановиха",
          "Краен час: няма връзка, набрана от kemto, за прекъсване",  // it never came up
          "Компютърът вече може да заспи",
          "Ping до example.org: спрян",
          "kemto приключи",
      }));
  // The options may hold a password: the log never shows them.
  std::string bytes, reason;
  p.files.readAll(p.kLog, bytes, reason);
  EXPECT_EQ(bytes.find("secret"), std::string::npos);
}

}  // namespace
}  // namespace kemto
