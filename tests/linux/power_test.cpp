#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusVariant>
#include <QEventLoop>
#include <QString>
#include <QTimer>
#include <QVariant>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/linux/power_linux.h"
#include "linux/lib/test_process.h"
#include "platform/linux/unique_fd.h"

namespace kemto {
namespace {

using std::chrono::milliseconds;
using test::millisecondsSince;
using test::Process;
using test::SteadyClock;

const QString kLogind = QStringLiteral("org.freedesktop.login1");
const QString kLogindPath = QStringLiteral("/org/freedesktop/login1");
const QString kMockInterface = QStringLiteral("org.freedesktop.DBus.Mock");

std::string readFile(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  std::ostringstream text;
  text << file.rdbuf();
  return text.str();
}

// A temporary folder, removed with everything in it.
class TemporaryFolder {
 public:
  TemporaryFolder() {
    std::string pattern = "/tmp/kemto-logind-XXXXXX";
    if (::mkdtemp(pattern.data()) != nullptr) path_ = pattern;
  }
  ~TemporaryFolder() {
    if (!path_.empty()) std::filesystem::remove_all(path_);
  }
  TemporaryFolder(const TemporaryFolder&) = delete;
  TemporaryFolder& operator=(const TemporaryFolder&) = delete;

  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// Everything Qt says while the tests run; the service must say nothing.
class QtMessages {
 public:
  static void install() { previous_ = qInstallMessageHandler(&QtMessages::record); }
  static void uninstall() { qInstallMessageHandler(previous_); }
  static std::vector<std::string> take() {
    std::lock_guard<std::mutex> lock(mutex_);
    return std::exchange(messages_, {});
  }

 private:
  static void record(QtMsgType, const QMessageLogContext&, const QString& message) {
    std::lock_guard<std::mutex> lock(mutex_);
    messages_.push_back(message.toStdString());
  }
  static inline std::mutex mutex_;
  static inline std::vector<std::string> messages_;
  static inline QtMessageHandler previous_ = nullptr;
};

// The test's own system bus: a dbus-daemon listening in a temporary folder, which the whole
// process uses as its system bus (Qt keeps its system bus connection for the process's life).
struct PrivateBus {
  TemporaryFolder folder;
  std::optional<Process> daemon;
  std::string address;  // as DBUS_SYSTEM_BUS_ADDRESS says it
  std::string id;       // the bus's id, asked over a connection to that address
  std::string python;   // a python3 that has dbusmock
};

std::string pythonWithDbusmock(const std::string& folder) {
  for (const char* python : {"/usr/bin/python3", "python3"}) {
    std::optional<Process> probe =
        Process::start({python, "-c", "import dbusmock"}, folder + "/probe.out");
    if (probe && probe->wait(milliseconds(20000)) == 0) return python;
  }
  return {};
}

// Starts the bus; on failure says why in `problem`, and `skip` tells whether the machine lacks
// something rather than the test failing.
std::unique_ptr<PrivateBus> startPrivateBus(std::string& problem, bool& skip) {
  auto bus = std::make_unique<PrivateBus>();
  const std::string& folder = bus->folder.path();
  if (folder.empty()) {
    problem = "cannot make a temporary folder";
    return nullptr;
  }
  bus->python = pythonWithDbusmock(folder);
  if (bus->python.empty()) {
    problem = "no python3 with python3-dbusmock on this machine";
    skip = true;
    return nullptr;
  }

  const std::string socket = folder + "/system_bus_socket";
  std::ofstream(folder + "/bus.conf")
      << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
         " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
         "<busconfig>\n"
         "  <type>system</type>\n"
         "  <listen>unix:path="
      << socket
      << "</listen>\n"
         "  <auth>EXTERNAL</auth>\n"
         "  <policy context=\"default\">\n"
         "    <allow send_destination=\"*\" eavesdrop=\"true\"/>\n"
         "    <allow eavesdrop=\"true\"/>\n"
         "    <allow own=\"*\"/>\n"
         "  </policy>\n"
         "</busconfig>\n";

  int ends[2];
  if (::pipe2(ends, O_CLOEXEC) != 0) {
    problem = std::string("pipe2: ") + std::strerror(errno);
    return nullptr;
  }
  UniqueFd readEnd(ends[0]);
  UniqueFd writeEnd(ends[1]);
  bus->daemon = Process::start({"dbus-daemon", "--config-file=" + folder + "/bus.conf", "--nofork",
                                "--nopidfile", "--print-address=3"},
                               folder + "/dbus-daemon.out", writeEnd.get());
  writeEnd.reset();
  if (!bus->daemon) {
    problem = "dbus-daemon cannot be started";
    skip = true;
    return nullptr;
  }
  const std::string printed = test::firstLine(readEnd.get(), 10000);
  if (printed.find("guid=") == std::string::npos) {
    problem = "dbus-daemon printed no address: " + readFile(folder + "/dbus-daemon.out");
    return nullptr;
  }
  bus->address = "unix:path=" + socket;
  return bus;
}

class LogindPowerTest : public testing::Test {
 protected:
  // The bus is set up once per process and kept until the test program ends: Qt keeps the
  // process's first system bus connection, so a second bus (another --gtest_repeat round) could
  // not be reached.
  static void SetUpTestSuite() {
    if (started_) return;
    started_ = true;
    bool skip = false;
    bus_ = startPrivateBus(problem_, skip);
    skipSuite_ = skip;
    if (!bus_) return;
    // Before anything in this process touches the system bus.
    ::setenv("DBUS_SYSTEM_BUS_ADDRESS", bus_->address.c_str(), 1);
    QtMessages::install();
    application_ = std::make_unique<QCoreApplication>(argc_, argv_);
    // The id of the bus at our own socket, over a connection of its own.
    const QString name = QStringLiteral("kemto-private-bus");
    bus_->id = busId(QDBusConnection::connectToBus(QString::fromStdString(bus_->address), name));
    QDBusConnection::disconnectFromBus(name);
    testing::UnitTest::GetInstance()->listeners().Append(new ReleaseAtProgramEnd);
  }

  class ReleaseAtProgramEnd : public testing::EmptyTestEventListener {
    void OnTestProgramEnd(const testing::UnitTest&) override {
      application_.reset();
      QtMessages::uninstall();
      bus_.reset();  // stops dbus-daemon and removes its folder
      ::unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
    }
  };

  void SetUp() override {
    if (!bus_ && skipSuite_) GTEST_SKIP() << problem_;
    ASSERT_TRUE(bus_) << problem_;
    // Never let a real logind see a PowerOff: every test starts by proving where it talks.
    ASSERT_TRUE(onPrivateBus());
    ASSERT_FALSE(logindOnTheBus()) << "something else holds org.freedesktop.login1";
    QtMessages::take();
  }

  void TearDown() override { stopLogind(); }

  static testing::AssertionResult onPrivateBus() {
    const char* address = std::getenv("DBUS_SYSTEM_BUS_ADDRESS");
    if (address == nullptr || address != bus_->address) {
      return testing::AssertionFailure() << "DBUS_SYSTEM_BUS_ADDRESS is not the test's own bus";
    }
    const std::string id = busId(QDBusConnection::systemBus());
    if (bus_->id.empty() || id != bus_->id) {
      return testing::AssertionFailure() << "the process's system bus (id '" << id
                                         << "') is not the test's own (id '" << bus_->id << "')";
    }
    return testing::AssertionSuccess();
  }

  static std::string busId(const QDBusConnection& connection) {
    const QDBusMessage reply = connection.call(
        QDBusMessage::createMethodCall(
            QStringLiteral("org.freedesktop.DBus"), QStringLiteral("/org/freedesktop/DBus"),
            QStringLiteral("org.freedesktop.DBus"), QStringLiteral("GetId")),
        QDBus::Block, 10000);
    if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().size() != 1) return {};
    return reply.arguments()[0].toString().toStdString();
  }

  static bool logindOnTheBus() {
    return QDBusConnection::systemBus().interface()->isServiceRegistered(kLogind).value();
  }

  // Starts dbusmock's logind on the bus and waits until it holds its name.
  testing::AssertionResult startLogind() {
    const std::string output = bus_->folder.path() + "/logind.out";
    std::filesystem::remove(output);
    logind_ = Process::start({bus_->python, "-m", "dbusmock", "--system", "--template", "logind"},
                             output);
    if (!logind_) return testing::AssertionFailure() << "dbusmock cannot be started";
    const SteadyClock::time_point start = SteadyClock::now();
    while (!logindOnTheBus()) {
      if (!logind_->running() || millisecondsSince(start) > 30000) {
        return testing::AssertionFailure()
               << "dbusmock's logind did not come up: " << readFile(output);
      }
      std::this_thread::sleep_for(milliseconds(20));
    }
    return testing::AssertionSuccess();
  }

  void stopLogind() { logind_.reset(); }

  // A call on the mock's own control interface.
  static QDBusMessage callMock(const QString& method, const QVariantList& arguments) {
    QDBusMessage call =
        QDBusMessage::createMethodCall(kLogind, kLogindPath, kMockInterface, method);
    call.setArguments(arguments);
    return QDBusConnection::systemBus().call(call, QDBus::Block, 10000);
  }

  // The mock sends logind's word that the computer is about to sleep (true) or has woken (false).
  static testing::AssertionResult emitPrepareForSleep(bool sleeping) {
    const QDBusMessage reply = callMock(
        QStringLiteral("EmitSignal"),
        {QStringLiteral("org.freedesktop.login1.Manager"), QStringLiteral("PrepareForSleep"),
         QStringLiteral("b"), QVariant(QVariantList{sleeping})});
    if (reply.type() != QDBusMessage::ReplyMessage) {
      return testing::AssertionFailure()
             << "the mock did not send PrepareForSleep: " << reply.errorMessage().toStdString();
    }
    return testing::AssertionSuccess();
  }

  // Runs the Qt loop until `done`, at most 10 s.
  static testing::AssertionResult runLoopUntil(const std::function<bool()>& done) {
    QTimer tick;  // wakes the loop to look at the time
    tick.start(20);
    const SteadyClock::time_point start = SteadyClock::now();
    while (!done()) {
      if (millisecondsSince(start) > 10000) {
        return testing::AssertionFailure() << "not within 10 s";
      }
      QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
    }
    return testing::AssertionSuccess();
  }

  // The arguments of every PowerOff the mock has seen, oldest first.
  static std::optional<std::vector<QVariantList>> powerOffCalls() {
    const QDBusMessage reply = callMock(QStringLiteral("GetMethodCalls"), {"PowerOff"});
    if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().size() != 1) {
      return std::nullopt;
    }
    const QDBusArgument list = reply.arguments()[0].value<QDBusArgument>();
    std::vector<QVariantList> calls;
    list.beginArray();
    while (!list.atEnd()) {
      qulonglong when = 0;
      QVariantList arguments;
      list.beginStructure();
      list >> when;
      list.beginArray();
      while (!list.atEnd()) {
        QDBusVariant argument;
        list >> argument;
        arguments << argument.variant();
      }
      list.endArray();
      list.endStructure();
      calls.push_back(arguments);
    }
    list.endArray();
    return calls;
  }

  // Calls shutDown() and says how long it took and what it answered; only ever after
  // onPrivateBus() held.
  struct Answer {
    long long took;
    bool accepted;
    std::string reason;
  };
  static Answer timedShutDown() {
    LogindPower power;
    const SteadyClock::time_point start = SteadyClock::now();
    std::string reason;
    const bool accepted = power.shutDown(reason);
    return {millisecondsSince(start), accepted, reason};
  }

  static void expectQtSaidNothing() {
    std::string said;
    for (const std::string& message : QtMessages::take()) said += "\n  " + message;
    EXPECT_TRUE(said.empty()) << "Qt said:" << said;
  }

  std::optional<Process> logind_;

  static inline std::unique_ptr<PrivateBus> bus_;
  static inline std::string problem_;
  static inline bool skipSuite_ = false;
  static inline bool started_ = false;
  static inline std::unique_ptr<QCoreApplication> application_;
  static inline char program_[] = "kemto_linux_power_tests";
  static inline char* argv_[] = {program_, nullptr};
  static inline int argc_ = 1;
};

using LogindPowerOnPrivateBus = LogindPowerTest;

TEST_F(LogindPowerOnPrivateBus, CallsPowerOffOnceWithoutInteraction) {
  ASSERT_TRUE(startLogind());
  ASSERT_TRUE(onPrivateBus());
  EXPECT_TRUE(timedShutDown().accepted);

  const std::optional<std::vector<QVariantList>> calls = powerOffCalls();
  ASSERT_TRUE(calls.has_value()) << "the mock's call log cannot be read";
  ASSERT_EQ(calls->size(), 1u);
  const QVariantList& arguments = calls->front();
  ASSERT_EQ(arguments.size(), 1);
  EXPECT_EQ(arguments[0].metaType(), QMetaType::fromType<bool>()) << "interactive is a boolean";
  EXPECT_FALSE(arguments[0].toBool()) << "interactive must be false";
  expectQtSaidNothing();
}

TEST_F(LogindPowerOnPrivateBus, ReturnsQuietlyWhenNoLogindIsOnTheBus) {
  ASSERT_TRUE(onPrivateBus());
  const Answer answer = timedShutDown();
  EXPECT_LT(answer.took, LogindPower::kCallTimeoutMs)
      << "the bus says at once that nobody is there";
  EXPECT_FALSE(answer.accepted);
  EXPECT_FALSE(answer.reason.empty()) << "the log says why";
  expectQtSaidNothing();
}

TEST_F(LogindPowerOnPrivateBus, ReturnsQuietlyWhenLogindRefuses) {
  ASSERT_TRUE(startLogind());
  // The answer logind gives a caller without the right to power off.
  const QDBusMessage replaced =
      callMock(QStringLiteral("AddMethod"),
               {QStringLiteral("org.freedesktop.login1.Manager"), QStringLiteral("PowerOff"),
                QStringLiteral("b"), QString(),
                QStringLiteral("raise dbus.exceptions.DBusException('Access denied', "
                               "name='org.freedesktop.DBus.Error.AccessDenied')")});
  ASSERT_EQ(replaced.type(), QDBusMessage::ReplyMessage) << replaced.errorMessage().toStdString();

  ASSERT_TRUE(onPrivateBus());
  const Answer answer = timedShutDown();
  EXPECT_LT(answer.took, LogindPower::kCallTimeoutMs)
      << "a refusal is an answer: nothing to wait for";
  EXPECT_FALSE(answer.accepted);
  EXPECT_EQ(answer.reason, "Access denied");
  const std::optional<std::vector<QVariantList>> calls = powerOffCalls();
  ASSERT_TRUE(calls.has_value());
  EXPECT_EQ(calls->size(), 1u) << "asked once, refused, and not asked again";
  expectQtSaidNothing();
}

TEST_F(LogindPowerOnPrivateBus, GivesUpOnALogindThatNeverAnswers) {
  ASSERT_TRUE(startLogind());
  ASSERT_TRUE(onPrivateBus());
  ASSERT_EQ(::kill(logind_->pid(), SIGSTOP), 0);  // holds the name, reads nothing
  const Answer answer = timedShutDown();
  const long long took = answer.took;
  ASSERT_EQ(::kill(logind_->pid(), SIGCONT), 0);
  EXPECT_FALSE(answer.accepted);

  // Qt's time-out timers are coarse (a few per cent early or late).
  EXPECT_GE(took, LogindPower::kCallTimeoutMs / 2) << "it waited for an answer";
  EXPECT_LT(took, LogindPower::kCallTimeoutMs + 5000) << "and gave up in bounded time";
  // The call was addressed to the mock: woken up, it finds it waiting.
  const std::optional<std::vector<QVariantList>> calls = powerOffCalls();
  ASSERT_TRUE(calls.has_value());
  EXPECT_EQ(calls->size(), 1u);
  expectQtSaidNothing();
}

using LogindSleepOnPrivateBus = LogindPowerTest;

TEST_F(LogindSleepOnPrivateBus, HearsTheComputerGoToSleepAndWakeFromTheLoop) {
  ASSERT_TRUE(startLogind());
  ASSERT_TRUE(onPrivateBus());
  LogindPower power;
  std::vector<bool> heard;
  power.watchSleep([&heard](bool sleeping) { heard.push_back(sleeping); });

  ASSERT_TRUE(emitPrepareForSleep(true));
  EXPECT_TRUE(heard.empty()) << "nothing is heard outside the loop";
  ASSERT_TRUE(runLoopUntil([&heard] { return !heard.empty(); })) << "going to sleep";
  ASSERT_TRUE(emitPrepareForSleep(false));
  ASSERT_TRUE(runLoopUntil([&heard] { return heard.size() >= 2; })) << "waking";
  EXPECT_EQ(heard, (std::vector<bool>{true, false}));
  expectQtSaidNothing();
}

TEST_F(LogindSleepOnPrivateBus, HearsALogindThatStartsAfterTheWatch) {
  ASSERT_TRUE(onPrivateBus());
  LogindPower power;
  std::vector<bool> first;
  std::vector<bool> heard;
  // Before logind is there: as when it restarts while the program runs.
  power.watchSleep([&first](bool sleeping) { first.push_back(sleeping); });
  power.watchSleep([&heard](bool sleeping) { heard.push_back(sleeping); });
  ASSERT_TRUE(startLogind());

  ASSERT_TRUE(emitPrepareForSleep(true));
  ASSERT_TRUE(emitPrepareForSleep(false));
  ASSERT_TRUE(runLoopUntil([&heard] { return heard.size() >= 2; }));
  EXPECT_EQ(heard, (std::vector<bool>{true, false})) << "heard once each: one subscription";
  EXPECT_TRUE(first.empty()) << "the second watch replaced the first one's callback";
  expectQtSaidNothing();
}

TEST_F(LogindSleepOnPrivateBus, HearsNothingFromAnotherSenderOfTheSameSignal) {
  ASSERT_TRUE(startLogind());
  ASSERT_TRUE(onPrivateBus());
  LogindPower power;
  std::vector<bool> heard;
  power.watchSleep([&heard](bool sleeping) { heard.push_back(sleeping); });

  // Anyone on the bus can send a signal with logind's path and interface; only logind's counts.
  QDBusConnection impostor = QDBusConnection::connectToBus(
      QString::fromStdString(bus_->address), QStringLiteral("kemto-impostor"));
  ASSERT_TRUE(impostor.isConnected());
  QDBusMessage signal = QDBusMessage::createSignal(
      kLogindPath, QStringLiteral("org.freedesktop.login1.Manager"),
      QStringLiteral("PrepareForSleep"));
  signal << true;
  EXPECT_TRUE(impostor.send(signal));
  // Then logind's own word, which comes after the impostor's.
  ASSERT_TRUE(emitPrepareForSleep(false));
  ASSERT_TRUE(runLoopUntil([&heard] { return !heard.empty(); }));
  QDBusConnection::disconnectFromBus(QStringLiteral("kemto-impostor"));
  EXPECT_EQ(heard, (std::vector<bool>{false})) << "only logind's word";
  expectQtSaidNothing();
}

}  // namespace
}  // namespace kemto
