// The Qt window: layout, controls and their wiring to the window's logic, on Qt's offscreen
// platform.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <QApplication>
#include <QCheckBox>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusVariant>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMessageBox>
#include <QPushButton>
#include <QRadioButton>
#include <QDeadlineTimer>
#include <QTest>
#include <QTimeEdit>
#include <QTimer>
#include <QToolButton>
#include <QWheelEvent>
#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "fakes/fake_platform.h"
#include "linux/lib/test_process.h"
#include "platform/linux/unique_fd.h"
#include "ui/layout.h"
#include "ui/qt/notification_area_qt.h"
#include "ui/qt/window_qt.h"
#include "ui/texts.h"

namespace kemto {
namespace {

class QtViewTest : public testing::Test {
 protected:
  QtViewTest() {
    mainWindow.attach(window);
    p.files.content[test::FakePlatform::kIni] =
        "h\r\n02:00:00\r\nnightline\r\nget\r\n-q\r\nx\r\nexample.org\r\n06:30:00\r\n\r\nx\r\n\r\n";
    mainWindow.create(true);
  }
  template <class W>
  W* get(const char* name) {
    auto* widget = qobject_cast<W*>(window.control(name));
    EXPECT_NE(widget, nullptr) << name;
    return widget;
  }

  test::FakePlatform p;
  MainWindow mainWindow{p.services};
  QtMainWindow window{mainWindow};
};

TEST_F(QtViewTest, EveryControlOfTheLayoutAtItsPlaceWithItsText) {
  for (const Control& c : controls()) {
    SCOPED_TRACE(c.name);
    QWidget* widget = window.control(c.name);
    ASSERT_NE(widget, nullptr);
    EXPECT_EQ(widget->geometry(), QRect(c.left, c.top, c.width, c.height));
    const QString text = QString::fromUtf8(c.text);
    if (auto* label = qobject_cast<QLabel*>(widget); label && std::string(c.name) != "lclock") {
      EXPECT_EQ(label->text(), text);
    } else if (auto* button = qobject_cast<QAbstractButton*>(widget)) {
      EXPECT_EQ(button->text(), text);
    }
  }
  EXPECT_EQ(get<QLabel>("lclock")->text(), "88:88:88");  // until the first tick
  EXPECT_TRUE(get<QToolButton>("browseButton")->font().bold());
  EXPECT_EQ(window.font().family(), "MS Sans Serif");
  EXPECT_EQ(window.font().pixelSize(), 11);
  QLabel* link = get<QLabel>("makersLink");
  EXPECT_EQ(link->text(), "tinkerhouse");
  EXPECT_EQ(link->toolTip(), "/opt/kemto/README.md");  // what a click opens: the README
  EXPECT_EQ(link->cursor().shape(), Qt::PointingHandCursor);
  // The maker's name is drawn in blue.
  const QImage drawn = link->grab().toImage();
  int blue = 0;
  for (int y = 0; y < drawn.height(); ++y) {
    for (int x = 0; x < drawn.width(); ++x) {
      const QColor c = drawn.pixelColor(x, y);
      blue += c.blue() > 150 && c.red() < 100 && c.green() < 100;
    }
  }
  EXPECT_GT(blue, 10);
  EXPECT_EQ(get<QTimeEdit>("dtstarton")->displayFormat(), "HH:mm:ss");
}

TEST_F(QtViewTest, EditBoxesTakeTextsOfAnyLength) {
  SessionSettings settings = mainWindow.settings();
  settings.eexeoptions = std::string(40000, 'o');
  window.showSettings(settings);
  auto* options = get<QLineEdit>("eexeoptions");
  EXPECT_EQ(options->text().size(), 40000);
  options->end(false);
  QTest::keyClicks(options, "p");  // an edit reports the whole text, nothing cut
  EXPECT_EQ(mainWindow.settings().eexeoptions, std::string(40000, 'o') + "p");
}

TEST_F(QtViewTest, FixedAlwaysOnTopWindowWithMinimiseAndCloseOnly) {
  EXPECT_EQ(window.size(), QSize(272, 175));
  EXPECT_EQ(window.minimumSize(), window.maximumSize());
  const Qt::WindowFlags flags = window.windowFlags();
  EXPECT_TRUE(flags & Qt::WindowStaysOnTopHint);
  EXPECT_TRUE(flags & Qt::WindowMinimizeButtonHint);
  EXPECT_TRUE(flags & Qt::WindowCloseButtonHint);
  EXPECT_FALSE(flags & Qt::WindowMaximizeButtonHint);
  EXPECT_EQ(window.windowTitle(), "kemto 1.1a от tinkerhouse");
}

// Asked to maximise (a title bar that offers it, a double click, the desktop's shortcut), the
// fixed window gives the state back and keeps its size and place.
TEST_F(QtViewTest, AskedToMaximiseTheFixedWindowStaysAsItWas) {
  window.move(82, 79);
  window.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
  const QRect before = window.geometry();
  for (const Qt::WindowState asked : {Qt::WindowMaximized, Qt::WindowFullScreen}) {
    SCOPED_TRACE(asked == Qt::WindowMaximized ? "maximised" : "full screen");
    window.setWindowState(asked);
    const QDeadlineTimer bound(10000);
    while ((window.windowState() & asked) && !bound.hasExpired()) QTest::qWait(20);
    EXPECT_FALSE(window.windowState() & asked) << "the state stayed";
    QTest::qWait(100);
    EXPECT_EQ(window.geometry(), before);
  }
}

TEST_F(QtViewTest, TabOrderFollowsTheTable) {
  std::vector<std::pair<int, QWidget*>> stops;
  for (const Control& c : controls()) {
    if (c.tabOrder >= 0) stops.emplace_back(c.tabOrder, window.control(c.name));
  }
  std::sort(stops.begin(), stops.end(),
            [](const auto& a, const auto& b) { return a.first < b.first; });
  // The next control of the table along the focus chain (inner parts of a control skipped).
  std::set<QWidget*> tableControls;
  for (const Control& c : controls()) tableControls.insert(window.control(c.name));
  auto nextControl = [&](QWidget* from) {
    QWidget* w = from->nextInFocusChain();
    while (w != from && !(tableControls.count(w) && (w->focusPolicy() & Qt::TabFocus))) {
      w = w->nextInFocusChain();
    }
    return w;
  };
  for (size_t i = 1; i < stops.size(); ++i) {
    EXPECT_EQ(nextControl(stops[i - 1].second), stops[i].second)
        << stops[i - 1].second->objectName().toStdString();
  }
  EXPECT_EQ(stops.front().second->objectName(), "dtstarton");
  EXPECT_EQ(stops.back().second->objectName(), "cbautostart");
  // The layout's one order, which both windows follow, is the table's.
  const auto order = tabOrder();
  ASSERT_EQ(order.size(), stops.size());
  for (size_t i = 0; i < order.size(); ++i) EXPECT_EQ(window.control(order[i]), stops[i].second);
}

TEST_F(QtViewTest, ShowsTheLoadedSettingsWithoutRaisingChangeEvents) {
  EXPECT_EQ(get<QTimeEdit>("dtstarton")->time(), QTime(2, 0, 0));
  EXPECT_EQ(get<QTimeEdit>("dtendon")->time(), QTime(6, 30, 0));
  EXPECT_EQ(get<QLineEdit>("edialupname")->text(), "nightline");
  EXPECT_EQ(get<QLineEdit>("epinghost")->text(), "example.org");
  EXPECT_TRUE(get<QCheckBox>("cbping")->isChecked());
  EXPECT_TRUE(get<QRadioButton>("rbdiscon")->isChecked());
  EXPECT_FALSE(get<QRadioButton>("rbshutdn")->isChecked());
  EXPECT_FALSE(get<QTimeEdit>("dtendon")->isEnabled());  // cbend is off
  // Showing the file's times kept the day count 0 they were read with.
  EXPECT_EQ(mainWindow.settings().dtstarton, EncodeTime(2, 0, 0));
}

TEST_F(QtViewTest, UserEditsReachTheWindowsLogic) {
  QLineEdit* name = get<QLineEdit>("edialupname");
  name->clear();
  QTest::keyClicks(name, "dsl");
  EXPECT_EQ(mainWindow.settings().edialupname, "dsl");
  QTest::mouseClick(get<QCheckBox>("cbend"), Qt::LeftButton);
  EXPECT_TRUE(mainWindow.settings().cbend());
  EXPECT_TRUE(get<QTimeEdit>("dtendon")->isEnabled());
  EXPECT_TRUE(get<QRadioButton>("rbshutdn")->isEnabled());
  QTest::mouseClick(get<QRadioButton>("rbshutdn"), Qt::LeftButton);
  EXPECT_TRUE(mainWindow.settings().rbshutdn());
  get<QTimeEdit>("dtstarton")->setTime(QTime(3, 4, 5));
  EXPECT_EQ(TimeToText(mainWindow.settings().dtstarton), "03:04:05");
  QTest::mouseClick(get<QCheckBox>("cbping"), Qt::LeftButton);
  EXPECT_FALSE(mainWindow.settings().cbping);
  EXPECT_FALSE(mainWindow.pingState()->cbping());
}

TEST_F(QtViewTest, TheLinkClickOpensTheMakersPage) {
  p.journal.take();
  QTest::mouseClick(get<QLabel>("makersLink"), Qt::LeftButton);
  EXPECT_EQ(p.journal.take(), std::vector<std::string>{"open url: /opt/kemto/README.md"});
}

TEST_F(QtViewTest, WithoutANotificationAreaMinimisingKeepsTheWindow) {
  window.showWindow();
  mainWindow.minimised();
  EXPECT_FALSE(mainWindow.inTray());
  EXPECT_TRUE(window.isVisible());
}

// Hidden, the window keeps nothing it draws with; shown again it is the same window, where it was,
// with what the user typed and the focus where it was.
TEST_F(QtViewTest, HiddenTheWindowHoldsNoDrawingAndComesBackAsItWas) {
  window.hideWindow();  // a hidden start: nothing was ever shown
  EXPECT_FALSE(window.isVisible());
  window.showWindow();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
  QLineEdit* host = get<QLineEdit>("epinghost");
  host->setFocus();
  QTest::keyClicks(host, "-x");
  const QPoint position = window.pos();
  ASSERT_NE(window.backingStore(), nullptr);

  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    window.hideWindow();
    EXPECT_FALSE(window.isVisible());
    EXPECT_EQ(window.windowHandle(), nullptr) << "the hidden window keeps its native window";
    EXPECT_EQ(window.backingStore(), nullptr) << "the hidden window keeps its backing store";

    window.showWindow();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
    EXPECT_NE(window.backingStore(), nullptr);
    EXPECT_EQ(window.pos(), position);
    EXPECT_EQ(host->text(), "example.org-x");
    EXPECT_EQ(window.focusWidget(), host);
  }
  EXPECT_EQ(mainWindow.settings().epinghost, "example.org-x");
}

TEST_F(QtViewTest, TheMenuGoesWithTheIconAndNothingPopsAtTheCursor) {
  QMenu* menu = window.trayIcon().contextMenu();
  ASSERT_EQ(menu, &window.trayMenu()) << "a StatusNotifierItem host shows no menu without it";
  const QList<QAction*> items = menu->actions();
  ASSERT_EQ(items.size(), 2);
  EXPECT_EQ(items[0]->text(), "Покажи");
  EXPECT_EQ(items[1]->text(), "Изход");

  mainWindow.trayClicked(TrayClick::context);  // what the window's logic asks on a right press
  QTest::qWait(50);
  EXPECT_FALSE(menu->isVisible()) << "a second menu at a stale cursor position";

  EXPECT_TRUE(window.learnsOfMinimising()) << "Qt's offscreen platform reports minimising";
  items[0]->trigger();  // "Покажи"
  EXPECT_TRUE(window.isVisible());
  EXPECT_FALSE(mainWindow.inTray());
}

// The x of a point inside the time picker's text where a click puts the cursor at `position`.
std::optional<int> xForCursorAt(QLineEdit* text, int position) {
  for (int x = 0; x < text->width(); ++x) {
    if (text->cursorPositionAt(QPoint(x, text->height() / 2)) == position) return x;
  }
  return std::nullopt;
}

TEST_F(QtViewTest, AClickInATimePickerSelectsTheFieldThatDigitsAndStepsChange) {
  window.showWindow();
  auto* picker = get<QTimeEdit>("dtstarton");
  QLineEdit* text = picker->findChild<QLineEdit*>();
  ASSERT_NE(text, nullptr);
  struct Case {
    int cursor;  // "HH:mm:ss": inside the hours, the minutes, the seconds
    const char* typed;
    QTime afterTyping;
    QTime afterUp;
  };
  const Case cases[] = {
      {4, "45", QTime(2, 45, 0), QTime(2, 46, 0)},
      {1, "17", QTime(17, 46, 0), QTime(18, 46, 0)},
      {7, "09", QTime(18, 46, 9), QTime(18, 46, 10)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.typed);
    const std::optional<int> x = xForCursorAt(text, c.cursor);
    ASSERT_TRUE(x.has_value());
    QTest::mouseClick(text, Qt::LeftButton, Qt::NoModifier, QPoint(*x, text->height() / 2));
    QTest::keyClicks(picker, c.typed);
    EXPECT_EQ(picker->time(), c.afterTyping);
    // Every change reached the window's logic, which re-armed the start watch.
    EXPECT_EQ(TimeToText(mainWindow.settings().dtstarton),
              c.afterTyping.toString("HH:mm:ss").toStdString());
    QTest::mouseClick(text, Qt::LeftButton, Qt::NoModifier, QPoint(*x, text->height() / 2));
    QTest::keyClick(picker, Qt::Key_Up);
    EXPECT_EQ(picker->time(), c.afterUp);
    EXPECT_EQ(TimeToText(mainWindow.settings().dtstarton),
              c.afterUp.toString("HH:mm:ss").toStdString());
  }
  // The wheel steps the field clicked last: the seconds.
  const QPoint centre(text->width() / 2, text->height() / 2);
  QWheelEvent down(centre, text->mapToGlobal(centre), QPoint(), QPoint(0, -120), Qt::NoButton,
                   Qt::NoModifier, Qt::NoScrollPhase, false);
  QApplication::sendEvent(picker, &down);
  EXPECT_EQ(picker->time(), QTime(18, 46, 9));
  EXPECT_EQ(TimeToText(mainWindow.settings().dtstarton), "18:46:09");
}

TEST_F(QtViewTest, TheLookTimerDrivesTheClock) {
  for (int i = 0; i < 40 && get<QLabel>("lclock")->text() == "88:88:88"; ++i) {
    QTest::qWait(50);
  }
  EXPECT_EQ(get<QLabel>("lclock")->text().toStdString(), window.timeText(p.clock.current));
  EXPECT_EQ(get<QLabel>("lclock")->toolTip().toStdString(), window.dateText(p.clock.current));
}

// Waits for a condition while the event loop runs; false when it did not come within the bound.
template <class Condition>
bool eventually(Condition condition, int boundMs = 15000) {
  for (int waited = 0; !condition(); waited += 20) {
    if (waited >= boundMs) return false;
    QTest::qWait(20);
  }
  return true;
}

TEST_F(QtViewTest, TheClockAndTheEndWatchTickUnderAnOpenBox) {
  mainWindow.cbendClick(true);
  mainWindow.dtendonChange(EncodeTime(6, 0, 0));
  QLabel* clock = get<QLabel>("lclock");

  // While a box that waits for someone is open, the fake clock moves on: the label must follow,
  // and at 06:00:00 the end action must run ("прекъсни" is chosen in the file: it hangs up).
  // Then the box is closed as a user would.
  bool ticked = false;
  bool ended = false;
  const auto underTheBox = [&](DateTime from) {
    p.clock.current = from;
    ticked = eventually([&] { return clock->text().toStdString() == TimeToText(from); });
    p.clock.current = from + 2 / kSecondsPerDay;  // 06:00:00.020 of that day
    ticked = ticked && eventually([&] { return clock->text() == "06:00:00"; });
    const std::vector<std::string> journal = p.journal.take();
    // The end action saves the settings first, whatever it does then.
    ended = std::find(journal.begin(), journal.end(),
                      std::string("files: save '") + test::FakePlatform::kIni + "'") !=
            journal.end();
    if (auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget())) box->accept();
  };
  const auto openBox = [&](DateTime from) {
    QTimer::singleShot(0, [&, from] { underTheBox(from); });
    QMessageBox box(QMessageBox::Information, "kemto", "a box that waits", QMessageBox::Ok);
    box.exec();
  };

  // Opened from inside a tick: the session has started, the start watch was re-armed, and the
  // second start's launch opens it (any system call that runs a dialog of its own would do so).
  p.connection.online = true;
  p.clock.current = test::at(2, 0, 0, 20, 1);
  ASSERT_TRUE(eventually([&] { return mainWindow.endWatch().enabled; }));
  mainWindow.dtstartonChange(EncodeTime(3, 0, 0));
  p.launcher.during = [&] { openBox(test::at(5, 59, 58, 20, 1)); };
  p.clock.current = test::at(3, 0, 0, 20, 1);
  ASSERT_TRUE(eventually([&] { return !mainWindow.startWatch().enabled; }));
  EXPECT_TRUE(ticked) << "opened from a tick, the box stopped the clock";
  // The end time came while the start action still ran: it waits for the start to finish (no
  // hang-up before the start is done), then it is made up at once.
  EXPECT_FALSE(ended) << "the end ran in the middle of the start action";
  EXPECT_TRUE(eventually([&] {
    const std::vector<std::string> journal = p.journal.take();
    return std::find(journal.begin(), journal.end(),
                     std::string("files: save '") + test::FakePlatform::kIni + "'") !=
           journal.end();
  })) << "the end that came during the start was not made up after it";
  p.launcher.during = nullptr;

  // Opened from a control: a refused autostart entry's error box.
  ticked = ended = false;
  p.autostart.refuseWrite = true;
  QTimer::singleShot(0, [&] { underTheBox(test::at(5, 59, 58, 20, 2)); });
  QTest::mouseClick(get<QCheckBox>("cbautostart"), Qt::LeftButton);  // returns when it closed
  EXPECT_TRUE(ticked) << "opened from a control, the box stopped the clock";
  EXPECT_TRUE(ended) << "opened from a control, the box held the end action";
}

TEST_F(QtViewTest, TheFailedDialBoxIsNotWaitedForAndStaysUntilClosed) {
  p.connection.dialSucceeds = false;
  mainWindow.dtstartonChange(EncodeTime(2, 0, 0));
  p.clock.current = test::at(2, 0, 0, 20, 1);
  mainWindow.look();  // returns with the box open
  ASSERT_EQ(window.openBoxes().size(), 1u);
  QMessageBox* box = window.openBoxes().front();
  EXPECT_EQ(box->windowTitle(), "Error");
  EXPECT_EQ(box->text(), "Неуспешен опит за набиране");
  EXPECT_EQ(box->icon(), QMessageBox::Critical);
  EXPECT_TRUE(box->windowFlags() & Qt::WindowStaysOnTopHint);
  EXPECT_TRUE(mainWindow.endWatch().enabled) << "the start went on behind the box";

  QPointer<QMessageBox> closing(box);
  box->button(QMessageBox::Ok)->click();
  EXPECT_TRUE(window.openBoxes().empty());
  ASSERT_TRUE(eventually([&] { return closing.isNull(); })) << "the closed box is freed";
  mainWindow.dtstartonChange(EncodeTime(2, 0, 0));
  p.clock.current = test::at(2, 0, 0, 20, 2);
  mainWindow.look();
  EXPECT_EQ(window.openBoxes().size(), 1u) << "closed, the box comes again at the next failure";
}

// ---------------------------------------------------------------------------------------------
// StatusNotifierItem hosts on a session bus of the test's own

using test::Process;

// The watcher as python3-dbusmock plays it: the property, and the signals the test makes it send.
constexpr char kWatcherTemplate[] = R"(import dbus
BUS_NAME = 'org.kde.StatusNotifierWatcher'
MAIN_OBJ = '/StatusNotifierWatcher'
MAIN_IFACE = 'org.kde.StatusNotifierWatcher'
SYSTEM_BUS = False

def load(mock, parameters):
    mock.AddProperties(MAIN_IFACE, dbus.Dictionary(
        {'IsStatusNotifierHostRegistered': dbus.Boolean(parameters.get('host', True))},
        signature='sv'))
)";

class StatusNotifierHostsTest : public testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = "/tmp/kemto-sni-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    folder_ = pattern;
    if (::system("/usr/bin/python3 -c 'import dbusmock' 2>/dev/null") != 0) {
      GTEST_SKIP() << "no python3 with python3-dbusmock on this machine";
    }
    int ends[2];
    ASSERT_EQ(::pipe2(ends, O_CLOEXEC), 0);
    UniqueFd readEnd(ends[0]);
    UniqueFd writeEnd(ends[1]);
    daemon_ = Process::start(
        {"dbus-daemon", "--session", "--nofork", "--nopidfile",
         "--address=unix:path=" + folder_ + "/bus", "--print-address=3"},
        folder_ + "/dbus-daemon.out", writeEnd.get(), {"DBUS_SESSION_BUS_ADDRESS"});
    writeEnd.reset();
    ASSERT_TRUE(daemon_) << "dbus-daemon cannot be started";
    address_ = test::firstLine(readEnd.get(), 20000);
    ASSERT_NE(address_.find("guid="), std::string::npos) << "dbus-daemon printed no address";
    std::ofstream(folder_ + "/watcher.py") << kWatcherTemplate;
    bus_.emplace(QDBusConnection::connectToBus(QString::fromStdString(address_), kConnection));
    ASSERT_TRUE(bus_->isConnected());
  }
  void TearDown() override {
    watcher_.reset();
    bus_.reset();
    QDBusConnection::disconnectFromBus(kConnection);
    daemon_.reset();
    std::error_code ignored;
    if (!folder_.empty()) std::filesystem::remove_all(folder_, ignored);
  }

  // The watcher comes, with a host registered or not, once it holds its name.
  testing::AssertionResult startWatcher(bool host) {
    watcher_ = Process::start({"/usr/bin/python3", "-m", "dbusmock", "--session", "--template",
                               folder_ + "/watcher.py", "--parameters",
                               host ? R"({"host": true})" : R"({"host": false})"},
                              folder_ + "/watcher.out", -1,
                              {"DBUS_SESSION_BUS_ADDRESS=" + address_});
    if (!watcher_) return testing::AssertionFailure() << "python3 cannot be started";
    if (!eventually([&] { return watcherOnTheBus(); })) {
      return testing::AssertionFailure() << "the mock watcher did not come up";
    }
    return testing::AssertionSuccess();
  }
  bool watcherOnTheBus() {
    return bus_->interface()->isServiceRegistered(QStringLiteral("org.kde.StatusNotifierWatcher"));
  }
  // A host comes or goes as the watcher tells it: the property, then the signal.
  testing::AssertionResult hostChanges(bool registered) {
    QDBusMessage set = QDBusMessage::createMethodCall(
        QStringLiteral("org.kde.StatusNotifierWatcher"), QStringLiteral("/StatusNotifierWatcher"),
        QStringLiteral("org.freedesktop.DBus.Properties"), QStringLiteral("Set"));
    set.setArguments({QStringLiteral("org.kde.StatusNotifierWatcher"),
                      QStringLiteral("IsStatusNotifierHostRegistered"),
                      QVariant::fromValue(QDBusVariant(registered))});
    QDBusMessage announce = QDBusMessage::createMethodCall(
        QStringLiteral("org.kde.StatusNotifierWatcher"), QStringLiteral("/StatusNotifierWatcher"),
        QStringLiteral("org.freedesktop.DBus.Mock"), QStringLiteral("EmitSignal"));
    announce.setArguments({QStringLiteral("org.kde.StatusNotifierWatcher"),
                           registered ? QStringLiteral("StatusNotifierHostRegistered")
                                      : QStringLiteral("StatusNotifierHostUnregistered"),
                           QString(), QVariantList()});
    for (const QDBusMessage& call : {set, announce}) {
      const QDBusMessage reply = bus_->call(call, QDBus::Block, 20000);
      if (reply.type() != QDBusMessage::ReplyMessage) {
        return testing::AssertionFailure() << reply.errorMessage().toStdString();
      }
    }
    return testing::AssertionSuccess();
  }

  static inline const QString kConnection = QStringLiteral("kemto-status-notifier-test");
  std::string folder_;
  std::string address_;
  std::optional<Process> daemon_;
  std::optional<Process> watcher_;
  std::optional<QDBusConnection> bus_;
};

TEST_F(StatusNotifierHostsTest, FollowTheWatcherAndTheHostsItReportsAndTellEachChange) {
  int told = 0;
  StatusNotifierHosts hosts(*bus_, [&] { ++told; });
  ASSERT_TRUE(startWatcher(true));
  EXPECT_TRUE(eventually([&] { return hosts.registered(); })) << "a watcher came with a host";
  EXPECT_EQ(told, 1);
  ASSERT_TRUE(hostChanges(false));
  EXPECT_TRUE(eventually([&] { return !hosts.registered(); })) << "the host went";
  EXPECT_EQ(told, 2);
  ASSERT_TRUE(hostChanges(true));
  EXPECT_TRUE(eventually([&] { return hosts.registered(); })) << "a host came";
  EXPECT_EQ(told, 3);
  watcher_->stop();
  EXPECT_TRUE(eventually([&] { return !hosts.registered(); })) << "the watcher went";
  EXPECT_EQ(told, 4);

  ASSERT_TRUE(startWatcher(false));
  ASSERT_TRUE(hostChanges(false));  // a round trip through the watcher: its first answer is in
  QTest::qWait(100);
  EXPECT_FALSE(hosts.registered()) << "a watcher came without a host";
  EXPECT_EQ(told, 4) << "nothing changed, nothing told";
}

TEST(QtTimeText, LongTimeFormatWithoutTheZone) {
  EXPECT_EQ(longTimeFormat(QLocale(QLocale::English, QLocale::UnitedKingdom)), "HH:mm:ss");
  EXPECT_FALSE(longTimeFormat(QLocale(QLocale::Bulgarian, QLocale::Bulgaria)).contains('t'));
  EXPECT_EQ(toQTime(37848.0 + EncodeTime(23, 59, 59, 999)), QTime(23, 59, 59, 999));
  EXPECT_EQ(toQDate(37848.25), QDate(2003, 8, 15));
  EXPECT_EQ(fromQTime(QTime(2, 0, 0)), EncodeTime(2, 0, 0));
}

}  // namespace
}  // namespace kemto

int main(int argc, char** argv) {
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  QApplication app(argc, argv);
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
