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
#include <QDBusObjectPath>
#include <QDBusVariant>
#include <QEventLoop>
#include <QString>
#include <QTimer>
#include <QVariant>
#include <array>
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
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "platform/linux/power_linux.h"
#include "linux/lib/read_file.h"
#include "linux/lib/temporary_folder.h"
#include "linux/lib/test_process.h"
#include "platform/linux/unique_fd.h"

namespace kemto {
namespace {

using std::chrono::milliseconds;
using test::millisecondsSince;
using test::Process;
using test::readFile;
using test::SteadyClock;
using test::TemporaryFolder;

const QString kLogind = QStringLiteral("org.freedesktop.login1");
const QString kLogindPath = QStringLiteral("/org/freedesktop/login1");
const QString kMockInterface = QStringLiteral("org.freedesktop.DBus.Mock");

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

// One of the test's own buses: a dbus-daemon listening in a temporary folder, which the whole
// process uses as its system or session bus (Qt keeps its bus connections for the process's life).
struct PrivateBus {
  TemporaryFolder folder{"kemto-logind"};
  std::optional<Process> daemon;
  std::string address;  // as DBUS_SYSTEM_BUS_ADDRESS or DBUS_SESSION_BUS_ADDRESS says it
  std::string id;       // the bus's id, asked over a connection to that address
};

std::string pythonWithDbusmock(const std::string& folder) {
  for (const char* python : {"/usr/bin/python3", "python3"}) {
    std::optional<Process> probe =
        Process::start({python, "-c", "import dbusmock"}, folder + "/probe.out");
    if (probe && probe->wait(milliseconds(20000)) == 0) return python;
  }
  return {};
}

// Starts a bus of that type ("system" or "session"); on failure says why in `problem`, and
// `skip` tells whether the machine lacks something rather than the test failing.
std::unique_ptr<PrivateBus> startPrivateBus(const std::string& type, std::string& problem,
                                            bool& skip) {
  auto bus = std::make_unique<PrivateBus>();
  const std::string folder = bus->folder.path().string();
  if (folder.empty()) {
    problem = "cannot make a temporary folder";
    return nullptr;
  }

  const std::string socket = folder + "/" + type + "_bus_socket";
  std::ofstream(folder + "/bus.conf")
      << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
         " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
         "<busconfig>\n"
         "  <type>"
      << type
      << "</type>\n"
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

// The power managers keepAwake() asks, each as a dbusmock on one of the test's buses.
enum class Peer { logind, portal, powerManagement };

// A desktop portal's Inhibit as a dbusmock template: each inhibition a request object at the path
// the real portal gives it, open until Close. What is open, and how many after each change, the
// mock tells over its own interface; Close goes into the portal's call log too, so that one log
// orders every call.
constexpr const char* kPortalTemplate = R"(
import time

import dbus
from dbusmock import MOCK_IFACE, mockobject

BUS_NAME = 'org.freedesktop.portal.Desktop'
MAIN_OBJ = '/org/freedesktop/portal/desktop'
MAIN_IFACE = 'org.freedesktop.portal.Inhibit'
SYSTEM_BUS = False


def load(mock, parameters):
    mock.open_inhibitions = {}
    mock.open_counts = []


def close(request):
    portal = mockobject.objects[MAIN_OBJ]
    portal.call_log.append((int(time.time()), 'Close', [dbus.ObjectPath(request.path)]))
    portal.open_inhibitions.pop(request.path, None)
    portal.open_counts.append(len(portal.open_inhibitions))


@dbus.service.method(MAIN_IFACE, in_signature='sua{sv}', out_signature='o',
                     sender_keyword='sender')
def Inhibit(self, window, flags, options, sender):
    handle = '%s/request/%s/%s' % (MAIN_OBJ, sender[1:].replace('.', '_'),
                                   options['handle_token'])
    self.AddObject(handle, 'org.freedesktop.portal.Request', {}, [('Close', '', '', close)])
    self.open_inhibitions[handle] = (options.get('reason', ''),
                                     "window='%s' flags=%d" % (window, flags))
    self.open_counts.append(len(self.open_inhibitions))
    return dbus.ObjectPath(handle)


@dbus.service.method(MOCK_IFACE, in_signature='', out_signature='a(ss)')
def Held(self):
    return dbus.Array(list(self.open_inhibitions.values()), signature='(ss)')


@dbus.service.method(MOCK_IFACE, in_signature='', out_signature='au')
def HeldCounts(self):
    return dbus.Array(self.open_counts, signature='u')
)";

// org.freedesktop.PowerManagement's Inhibit (KDE's PowerDevil, xfce4-power-manager) as a dbusmock
// template: cookies 1, 2, 3 ..., each held until UnInhibit. With the parameter "refusals" (-1: for
// ever) its first Inhibit calls are refused with the D-Bus error named by "refusal", as a service
// that owns its name before its object is there.
constexpr const char* kPowerManagementTemplate = R"(
import dbus
from dbusmock import MOCK_IFACE

BUS_NAME = 'org.freedesktop.PowerManagement'
MAIN_OBJ = '/org/freedesktop/PowerManagement/Inhibit'
MAIN_IFACE = 'org.freedesktop.PowerManagement.Inhibit'
SYSTEM_BUS = False


def load(mock, parameters):
    parameters = parameters or {}
    mock.last_cookie = 0
    mock.open_inhibitions = {}
    mock.open_counts = []
    mock.refusals = int(parameters.get('refusals', 0))
    mock.refusal = parameters.get('refusal', 'org.freedesktop.DBus.Error.UnknownObject')


@dbus.service.method(MAIN_IFACE, in_signature='ss', out_signature='u')
def Inhibit(self, application, reason):
    if self.refusals != 0:
        self.refusals -= 1
        raise dbus.exceptions.DBusException('No such object path yet', name=self.refusal)
    self.last_cookie += 1
    self.open_inhibitions[self.last_cookie] = (reason, 'application=' + application)
    self.open_counts.append(len(self.open_inhibitions))
    return dbus.UInt32(self.last_cookie)


@dbus.service.method(MAIN_IFACE, in_signature='u', out_signature='')
def UnInhibit(self, cookie):
    if cookie not in self.open_inhibitions:
        raise dbus.exceptions.DBusException('no inhibition %d' % cookie,
                                            name='org.freedesktop.DBus.Error.InvalidArgs')
    del self.open_inhibitions[cookie]
    self.open_counts.append(len(self.open_inhibitions))


@dbus.service.method(MOCK_IFACE, in_signature='', out_signature='a(ss)')
def Held(self):
    return dbus.Array(list(self.open_inhibitions.values()), signature='(ss)')


@dbus.service.method(MOCK_IFACE, in_signature='', out_signature='au')
def HeldCounts(self):
    return dbus.Array(self.open_counts, signature='u')
)";

// Where each peer lives and how it shows kemto's inhibition.
struct PeerCase {
  Peer peer;
  const char* name;     // for the test's name
  const char* by;       // as `told` names it
  const char* details;  // what the peer shows beside the why
  bool systemBus;
  const char* service;
  const char* path;
  const char* interface;
  const char* inSignature;  // of Inhibit
  const char* outSignature;
};

const PeerCase kLogindCase{Peer::logind,
                           "logind",
                           "logind",
                           "what=idle who=kemto mode=block",
                           true,
                           "org.freedesktop.login1",
                           "/org/freedesktop/login1",
                           "org.freedesktop.login1.Manager",
                           "ssss",
                           "h"};
const PeerCase kPortalCase{Peer::portal,
                           "portal",
                           "xdg-desktop-portal",
                           "window='' flags=4",
                           false,
                           "org.freedesktop.portal.Desktop",
                           "/org/freedesktop/portal/desktop",
                           "org.freedesktop.portal.Inhibit",
                           "sua{sv}",
                           "o"};
const PeerCase kPowerManagementCase{Peer::powerManagement,
                                    "PowerManagement",
                                    "org.freedesktop.PowerManagement",
                                    "application=kemto",
                                    false,
                                    "org.freedesktop.PowerManagement",
                                    "/org/freedesktop/PowerManagement/Inhibit",
                                    "org.freedesktop.PowerManagement.Inhibit",
                                    "ss",
                                    "u"};
const std::array<PeerCase, 3> kPeerCases{kLogindCase, kPortalCase, kPowerManagementCase};

void PrintTo(const PeerCase& peer, std::ostream* out) { *out << peer.by; }

const PeerCase& caseOf(Peer peer) {
  for (const PeerCase& peerCase : kPeerCases) {
    if (peerCase.peer == peer) return peerCase;
  }
  return kPeerCases.front();
}

// One inhibition as a peer lists it.
struct Held {
  std::string why;
  std::string details;
  bool operator==(const Held& other) const { return why == other.why && details == other.details; }
};

std::ostream& operator<<(std::ostream& out, const Held& held) {
  return out << "{'" << held.why << "', " << held.details << "}";
}

// "asked: held", "gone", "back: not held": what one answer tells, without its failure.
std::string momentOf(const Power::KeptAwake& answer) {
  switch (answer.moment) {
    case Power::KeptAwake::Moment::gone:
      return answer.held ? "gone, yet held" : "gone";
    case Power::KeptAwake::Moment::back:
      return answer.held ? "back: held" : "back: not held";
    case Power::KeptAwake::Moment::asked:
      break;
  }
  return answer.held ? "asked: held" : "asked: not held";
}

std::string describe(const std::vector<Power::KeptAwake>& heard) {
  std::string said;
  for (const Power::KeptAwake& answer : heard) {
    said += "\n  " + answer.by + " " + momentOf(answer) +
            (answer.failure.empty() ? "" : " (" + answer.failure + ")");
  }
  return said.empty() ? " nothing" : said;
}

using Moments = std::vector<std::string>;

// What `told` heard, in order.
struct Told {
  std::vector<Power::KeptAwake> heard;

  std::function<void(const Power::KeptAwake&)> callback() {
    return [this](const Power::KeptAwake& answer) { heard.push_back(answer); };
  }
  std::vector<Power::KeptAwake> by(const std::string& manager) const {
    std::vector<Power::KeptAwake> found;
    for (const Power::KeptAwake& answer : heard) {
      if (answer.by == manager) found.push_back(answer);
    }
    return found;
  }
  Moments momentsOf(const std::string& manager) const {
    Moments moments;
    for (const Power::KeptAwake& answer : by(manager)) moments.push_back(momentOf(answer));
    return moments;
  }
};

// The pipes this process holds whose other end `pid` holds: the inhibitors logind's mock gave.
std::set<std::string> pipesSharedWith(pid_t pid) {
  const auto pipes = [](const std::string& folder) {
    std::set<std::string> found;
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator(folder, error)) {
      std::error_code unreadable;
      const std::string target = std::filesystem::read_symlink(entry.path(), unreadable).string();
      if (!unreadable && target.rfind("pipe:", 0) == 0) found.insert(target);
    }
    return found;
  };
  const std::set<std::string> ours = pipes("/proc/self/fd");
  const std::set<std::string> theirs = pipes("/proc/" + std::to_string(pid) + "/fd");
  std::set<std::string> shared;
  for (const std::string& pipe : ours) {
    if (theirs.count(pipe) != 0) shared.insert(pipe);
  }
  return shared;
}

// Runs the Qt loop until `done`, at most `limitMs`.
testing::AssertionResult runLoopUntil(const std::function<bool()>& done,
                                      long long limitMs = 10000) {
  QTimer tick;  // wakes the loop to look at the time
  tick.start(20);
  const SteadyClock::time_point start = SteadyClock::now();
  while (!done()) {
    if (millisecondsSince(start) > limitMs) {
      return testing::AssertionFailure() << "not within " << limitMs << " ms";
    }
    QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
  }
  return testing::AssertionSuccess();
}

// Runs the Qt loop for that long: what must not happen has had its chance.
void runLoopFor(long long ms) {
  QTimer tick;
  tick.start(20);
  const SteadyClock::time_point start = SteadyClock::now();
  while (millisecondsSince(start) < ms) {
    QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
  }
}

// The night's texts as the session writes them: UTF-8, beyond ASCII.
const std::string kWhy = "kemto: нощна сесия до 06:00:00";
const std::string kLaterWhy = "kemto: нощна сесия до 07:30:00";

class LogindPowerTest : public testing::Test {
 protected:
  // The buses are set up once per process and kept until the test program ends: Qt keeps the
  // process's first connection to each, so a second bus (another --gtest_repeat round) could
  // not be reached.
  static void SetUpTestSuite() {
    if (started_) return;
    started_ = true;
    bool skip = false;
    bus_ = startPrivateBus("system", problem_, skip);
    if (bus_) sessionBus_ = startPrivateBus("session", problem_, skip);
    if (bus_ && sessionBus_) {
      python_ = pythonWithDbusmock(bus_->folder.path().string());
      if (python_.empty()) {
        problem_ = "no python3 with python3-dbusmock on this machine";
        skip = true;
      }
    }
    skipSuite_ = skip;
    if (!bus_ || !sessionBus_ || python_.empty()) return;
    // Before anything in this process touches either bus; the mocks inherit both.
    ::setenv("DBUS_SYSTEM_BUS_ADDRESS", bus_->address.c_str(), 1);
    ::setenv("DBUS_SESSION_BUS_ADDRESS", sessionBus_->address.c_str(), 1);
    QtMessages::install();
    application_ = std::make_unique<QCoreApplication>(argc_, argv_);
    // The id of the bus at each socket, over a connection of its own.
    for (PrivateBus* bus : {bus_.get(), sessionBus_.get()}) {
      const QString name = QStringLiteral("kemto-private-bus");
      bus->id = busId(QDBusConnection::connectToBus(QString::fromStdString(bus->address), name));
      QDBusConnection::disconnectFromBus(name);
    }
    std::ofstream((sessionBus_->folder / "portal.py").string()) << kPortalTemplate;
    std::ofstream((sessionBus_->folder / "power_management.py").string()) << kPowerManagementTemplate;
    testing::UnitTest::GetInstance()->listeners().Append(new ReleaseAtProgramEnd);
  }

  class ReleaseAtProgramEnd : public testing::EmptyTestEventListener {
    void OnTestProgramEnd(const testing::UnitTest&) override {
      application_.reset();
      QtMessages::uninstall();
      bus_.reset();  // stops dbus-daemon and removes its folder
      sessionBus_.reset();
      ::unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
      ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
    }
  };

  void SetUp() override {
    if (python_.empty() && skipSuite_) GTEST_SKIP() << problem_;
    ASSERT_TRUE(bus_ && sessionBus_ && !python_.empty()) << problem_;
    // Never let a real logind see a PowerOff, nor a real desktop an inhibition: every test
    // starts by proving where it talks.
    ASSERT_TRUE(onPrivateBus());
    ASSERT_TRUE(onPrivateSessionBus());
    // A peer an earlier test of this process stopped may still be leaving the bus.
    ASSERT_TRUE(runLoopUntil([] {
      for (const PeerCase& peer : kPeerCases) {
        if (peerOnItsBus(peer)) return false;
      }
      return true;
    })) << "something else holds a power manager's name";
    QtMessages::take();
  }

  void TearDown() override {
    stopLogind();
    portal_.reset();
    powerManagement_.reset();
  }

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

  static testing::AssertionResult onPrivateSessionBus() {
    const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    if (address == nullptr || address != sessionBus_->address) {
      return testing::AssertionFailure() << "DBUS_SESSION_BUS_ADDRESS is not the test's own bus";
    }
    const std::string id = busId(QDBusConnection::sessionBus());
    if (sessionBus_->id.empty() || id != sessionBus_->id) {
      return testing::AssertionFailure()
             << "the process's session bus (id '" << id << "') is not the test's own (id '"
             << sessionBus_->id << "')";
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

  static QDBusConnection busOf(const PeerCase& peer) {
    return peer.systemBus ? QDBusConnection::systemBus() : QDBusConnection::sessionBus();
  }

  static bool peerOnItsBus(const PeerCase& peer) {
    return busOf(peer).interface()->isServiceRegistered(QString::fromUtf8(peer.service)).value();
  }

  static bool logindOnTheBus() { return peerOnItsBus(kLogindCase); }

  std::optional<Process>& processOf(Peer peer) {
    switch (peer) {
      case Peer::logind:
        return logind_;
      case Peer::portal:
        return portal_;
      case Peer::powerManagement:
        break;
    }
    return powerManagement_;
  }

  // Starts the peer's dbusmock (with the template's parameters, JSON, when given) and waits until
  // it holds its name.
  testing::AssertionResult startPeer(Peer peer, const std::string& parameters = "") {
    const PeerCase& peerCase = caseOf(peer);
    const std::string folder = (peerCase.systemBus ? bus_ : sessionBus_)->folder.path().string();
    const std::string output = folder + "/" + peerCase.name + ".out";
    std::filesystem::remove(output);
    std::vector<std::string> argv{python_, "-m", "dbusmock"};
    switch (peer) {
      case Peer::logind:
        argv.insert(argv.end(), {"--system", "--template", "logind"});
        break;
      case Peer::portal:
        argv.insert(argv.end(), {"--session", "--template", folder + "/portal.py"});
        break;
      case Peer::powerManagement:
        argv.insert(argv.end(), {"--session", "--template", folder + "/power_management.py"});
        break;
    }
    if (!parameters.empty()) argv.insert(argv.end(), {"--parameters", parameters});
    std::optional<Process>& process = processOf(peer);
    process = Process::start(argv, output);
    if (!process) return testing::AssertionFailure() << "dbusmock cannot be started";
    // Up to 30 s: python starts slowly on a loaded machine.
    if (!runLoopUntil([&] { return !process->running() || peerOnItsBus(peerCase); }, 30000) ||
        !process->running()) {
      return testing::AssertionFailure()
             << "the mock of " << peerCase.by << " did not come up: " << readFile(output);
    }
    return testing::AssertionSuccess();
  }

  testing::AssertionResult startLogind() { return startPeer(Peer::logind); }

  // Ends the peer's mock by its process id and waits until its name is free.
  testing::AssertionResult stopPeer(Peer peer) {
    processOf(peer).reset();
    if (!runLoopUntil([&] { return !peerOnItsBus(caseOf(peer)); }, 20000)) {
      return testing::AssertionFailure() << caseOf(peer).by << " still holds its name";
    }
    return testing::AssertionSuccess();
  }
  void stopLogind() { logind_.reset(); }

  // The peer holds its name but reads nothing until resumed.
  testing::AssertionResult pause(Peer peer) {
    std::optional<Process>& process = processOf(peer);
    if (!process || ::kill(process->pid(), SIGSTOP) != 0) {
      return testing::AssertionFailure() << "cannot stop the mock of " << caseOf(peer).by;
    }
    return testing::AssertionSuccess();
  }
  testing::AssertionResult resume(Peer peer) {
    std::optional<Process>& process = processOf(peer);
    if (!process || ::kill(process->pid(), SIGCONT) != 0) {
      return testing::AssertionFailure() << "cannot resume the mock of " << caseOf(peer).by;
    }
    return testing::AssertionSuccess();
  }

  // A call on a mock's own control interface.
  static QDBusMessage callMockOf(const PeerCase& peer, const QString& method,
                                 const QVariantList& arguments) {
    QDBusMessage call = QDBusMessage::createMethodCall(
        QString::fromUtf8(peer.service), QString::fromUtf8(peer.path), kMockInterface, method);
    call.setArguments(arguments);
    return busOf(peer).call(call, QDBus::Block, 10000);
  }

  static QDBusMessage callMock(const QString& method, const QVariantList& arguments) {
    return callMockOf(kLogindCase, method, arguments);
  }

  // From now on the peer answers every Inhibit with `code` (python, `ret` the answer), whose
  // answer has the signature `outSignature`.
  static testing::AssertionResult replaceInhibit(const PeerCase& peer, const char* outSignature,
                                                 const std::string& code) {
    const QDBusMessage replaced = callMockOf(
        peer, QStringLiteral("AddMethod"),
        {QString::fromUtf8(peer.interface), QStringLiteral("Inhibit"),
         QString::fromUtf8(peer.inSignature), QString::fromUtf8(outSignature),
         QString::fromStdString(code)});
    if (replaced.type() != QDBusMessage::ReplyMessage) {
      return testing::AssertionFailure() << replaced.errorMessage().toStdString();
    }
    return testing::AssertionSuccess();
  }

  // From now on the peer refuses every Inhibit with `message`.
  static testing::AssertionResult refuseInhibit(const PeerCase& peer, const std::string& message) {
    return replaceInhibit(peer, peer.outSignature,
                          "raise dbus.exceptions.DBusException('" + message +
                              "', name='org.freedesktop.DBus.Error.AccessDenied')");
  }

  // What the peer holds for anyone now; nothing when it cannot be asked.
  static std::optional<std::vector<Held>> heldBy(const PeerCase& peer) {
    if (peer.peer == Peer::logind) {
      QDBusMessage call = QDBusMessage::createMethodCall(
          kLogind, kLogindPath, QStringLiteral("org.freedesktop.login1.Manager"),
          QStringLiteral("ListInhibitors"));
      const QDBusMessage reply = QDBusConnection::systemBus().call(call, QDBus::Block, 10000);
      if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().size() != 1) {
        return std::nullopt;
      }
      const QDBusArgument list = reply.arguments()[0].value<QDBusArgument>();
      std::vector<Held> held;
      list.beginArray();
      while (!list.atEnd()) {
        QString what, who, why, mode;
        uint uid = 0;
        uint pid = 0;
        list.beginStructure();
        list >> what >> who >> why >> mode >> uid >> pid;
        list.endStructure();
        held.push_back({why.toStdString(), "what=" + what.toStdString() + " who=" +
                                               who.toStdString() + " mode=" + mode.toStdString()});
      }
      list.endArray();
      return held;
    }
    const QDBusMessage reply = callMockOf(peer, QStringLiteral("Held"), {});
    if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().size() != 1) {
      return std::nullopt;
    }
    const QDBusArgument list = reply.arguments()[0].value<QDBusArgument>();
    std::vector<Held> held;
    list.beginArray();
    while (!list.atEnd()) {
      QString why, details;
      list.beginStructure();
      list >> why >> details;
      list.endStructure();
      held.push_back({why.toStdString(), details.toStdString()});
    }
    list.endArray();
    return held;
  }

  static bool holds(const PeerCase& peer, const std::vector<Held>& expected) {
    const std::optional<std::vector<Held>> held = heldBy(peer);
    return held && *held == expected;
  }

  static std::string heldText(const PeerCase& peer) {
    const std::optional<std::vector<Held>> held = heldBy(peer);
    if (!held) return "(cannot be read)";
    std::ostringstream text;
    for (const Held& one : *held) text << " " << one;
    return held->empty() ? " nothing" : text.str();
  }

  // How many inhibitions a session peer held after each change, oldest first.
  static std::optional<std::vector<uint>> heldCounts(const PeerCase& peer) {
    const QDBusMessage reply = callMockOf(peer, QStringLiteral("HeldCounts"), {});
    if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().size() != 1) {
      return std::nullopt;
    }
    const QList<uint> counts = qdbus_cast<QList<uint>>(reply.arguments()[0]);
    return std::vector<uint>(counts.begin(), counts.end());
  }

  // Every call a mock's main object logged, oldest first: the method and its arguments.
  struct Call {
    std::string method;
    QVariantList arguments;
  };
  static std::optional<std::vector<Call>> callsTo(const PeerCase& peer) {
    const QDBusMessage reply = callMockOf(peer, QStringLiteral("GetCalls"), {});
    if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().size() != 1) {
      return std::nullopt;
    }
    const QDBusArgument list = reply.arguments()[0].value<QDBusArgument>();
    std::vector<Call> calls;
    list.beginArray();
    while (!list.atEnd()) {
      qulonglong when = 0;
      QString method;
      QVariantList arguments;
      list.beginStructure();
      list >> when >> method;
      list.beginArray();
      while (!list.atEnd()) {
        QDBusVariant argument;
        list >> argument;
        arguments << argument.variant();
      }
      list.endArray();
      list.endStructure();
      calls.push_back({method.toStdString(), arguments});
    }
    list.endArray();
    return calls;
  }

  // How many Inhibit calls the peer has read.
  static int inhibitsSeen(const PeerCase& peer) {
    const QDBusMessage reply = callMockOf(peer, QStringLiteral("GetMethodCalls"), {"Inhibit"});
    if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().size() != 1) return -1;
    const QDBusArgument list = reply.arguments()[0].value<QDBusArgument>();
    int seen = 0;
    list.beginArray();
    while (!list.atEnd()) {
      qulonglong when = 0;
      list.beginStructure();
      list >> when;
      list.beginArray();
      while (!list.atEnd()) {
        QDBusVariant argument;
        list >> argument;
      }
      list.endArray();
      list.endStructure();
      ++seen;
    }
    list.endArray();
    return seen;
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
  std::optional<Process> portal_;
  std::optional<Process> powerManagement_;

  static inline std::unique_ptr<PrivateBus> bus_;
  static inline std::unique_ptr<PrivateBus> sessionBus_;
  static inline std::string python_;  // a python3 that has dbusmock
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

// keepAwake() and letSleep() against one power manager at a time; the others are not there.
class KeepAwakeWithEachManager : public LogindPowerTest,
                                 public testing::WithParamInterface<PeerCase> {};

TEST_P(KeepAwakeWithEachManager, HoldsTheWhyUntilLetSleep) {
  const PeerCase& peer = GetParam();
  ASSERT_TRUE(startPeer(peer.peer));
  Told told;
  LogindPower power;
  power.keepAwake(kWhy, told.callback());
  EXPECT_TRUE(told.heard.empty()) << "nothing is told during the call";
  ASSERT_TRUE(runLoopUntil([&] { return told.heard.size() >= kPeerCases.size(); }))
      << "heard:" << describe(told.heard);
  for (const PeerCase& manager : kPeerCases) {
    const std::vector<Power::KeptAwake> answers = told.by(manager.by);
    ASSERT_EQ(answers.size(), 1u) << manager.by << " is told once; heard:" << describe(told.heard);
    if (manager.peer == peer.peer) {
      EXPECT_TRUE(answers[0].held) << describe(answers);
      EXPECT_EQ(answers[0].failure, "");
    } else {
      EXPECT_FALSE(answers[0].held) << manager.by << " is not there";
      EXPECT_NE(answers[0].failure, "") << "the log says why";
    }
  }
  EXPECT_TRUE(holds(peer, {{kWhy, peer.details}})) << "the peer holds:" << heldText(peer);

  power.letSleep();
  EXPECT_TRUE(runLoopUntil([&] { return holds(peer, {}); }))
      << "given back after letSleep; the peer still holds:" << heldText(peer);
  runLoopFor(300);
  EXPECT_EQ(told.heard.size(), kPeerCases.size())
      << "nothing more is told; heard:" << describe(told.heard);
  expectQtSaidNothing();
}

TEST_P(KeepAwakeWithEachManager, GivesBackAnAnswerThatComesAfterLetSleep) {
  const PeerCase& peer = GetParam();
  ASSERT_TRUE(startPeer(peer.peer));
  Told told;
  LogindPower power;
  ASSERT_TRUE(pause(peer.peer));
  power.keepAwake(kWhy, told.callback());
  power.letSleep();
  ASSERT_TRUE(resume(peer.peer));
  // Once the peer has read the question, it has taken the inhibition; then it must go.
  EXPECT_TRUE(runLoopUntil([&] { return inhibitsSeen(peer) == 1 && holds(peer, {}); }))
      << "the peer saw " << inhibitsSeen(peer) << " Inhibit and holds:" << heldText(peer);
  runLoopFor(300);
  EXPECT_TRUE(holds(peer, {})) << heldText(peer);
  EXPECT_TRUE(told.heard.empty()) << "a request letSleep overtook tells nothing; heard:"
                                  << describe(told.heard);
  expectQtSaidNothing();
}

TEST_P(KeepAwakeWithEachManager, GivesBackAnOvertakenAnswerAndHoldsTheNewWhy) {
  const PeerCase& peer = GetParam();
  ASSERT_TRUE(startPeer(peer.peer));
  Told first;
  Told second;
  LogindPower power;
  ASSERT_TRUE(pause(peer.peer));
  power.keepAwake(kWhy, first.callback());
  power.keepAwake(kLaterWhy, second.callback());
  ASSERT_TRUE(resume(peer.peer));
  EXPECT_TRUE(runLoopUntil([&] {
    return !second.by(peer.by).empty() && inhibitsSeen(peer) == 2 &&
           holds(peer, {{kLaterWhy, peer.details}});
  })) << "the peer saw "
      << inhibitsSeen(peer) << " Inhibit and holds:" << heldText(peer)
      << "; told:" << describe(second.heard);
  runLoopFor(300);
  EXPECT_TRUE(holds(peer, {{kLaterWhy, peer.details}})) << heldText(peer);
  const std::vector<Power::KeptAwake> answers = second.by(peer.by);
  ASSERT_EQ(answers.size(), 1u) << describe(second.heard);
  EXPECT_TRUE(answers[0].held);
  EXPECT_TRUE(first.heard.empty())
      << "the overtaken request tells nothing; heard:" << describe(first.heard);
  expectQtSaidNothing();
}

TEST_P(KeepAwakeWithEachManager, GivesBackWhatItHoldsWhenDestroyed) {
  const PeerCase& peer = GetParam();
  ASSERT_TRUE(startPeer(peer.peer));
  {
    Told told;
    LogindPower power;
    power.keepAwake(kWhy, told.callback());
    ASSERT_TRUE(runLoopUntil([&] { return !told.by(peer.by).empty(); }));
    ASSERT_TRUE(told.by(peer.by)[0].held) << describe(told.heard);
    ASSERT_TRUE(holds(peer, {{kWhy, peer.details}})) << heldText(peer);
  }
  EXPECT_TRUE(runLoopUntil([&] { return holds(peer, {}); }))
      << "held after the service went:" << heldText(peer);

  // And what an answer takes after the service went.
  ASSERT_TRUE(pause(peer.peer));
  {
    LogindPower power;
    power.keepAwake(kLaterWhy, [](const Power::KeptAwake&) {});
  }
  ASSERT_TRUE(resume(peer.peer));
  EXPECT_TRUE(runLoopUntil([&] { return inhibitsSeen(peer) == 2 && holds(peer, {}); }))
      << "the peer saw " << inhibitsSeen(peer) << " Inhibit and holds:" << heldText(peer);
  expectQtSaidNothing();
}

TEST_P(KeepAwakeWithEachManager, KeepsTheOldInhibitionWhenTheNewWhyIsRefused) {
  const PeerCase& peer = GetParam();
  ASSERT_TRUE(startPeer(peer.peer));
  Told told;
  LogindPower power;
  power.keepAwake(kWhy, told.callback());
  ASSERT_TRUE(runLoopUntil([&] { return told.by(peer.by).size() == 1; }));
  ASSERT_TRUE(told.by(peer.by)[0].held) << describe(told.heard);

  const std::string refusal = "Inhibiting is not allowed for this user";
  ASSERT_TRUE(refuseInhibit(peer, refusal));
  power.keepAwake(kLaterWhy, told.callback());
  ASSERT_TRUE(runLoopUntil([&] { return told.by(peer.by).size() == 2; })) << describe(told.heard);
  const Power::KeptAwake answer = told.by(peer.by)[1];
  EXPECT_FALSE(answer.held);
  EXPECT_EQ(answer.failure, refusal) << "in the system's words";
  EXPECT_TRUE(holds(peer, {{kWhy, peer.details}}))
      << "the old inhibition stays rather than none; the peer holds:" << heldText(peer);

  power.letSleep();
  EXPECT_TRUE(runLoopUntil([&] { return holds(peer, {}); })) << heldText(peer);
  expectQtSaidNothing();
}

TEST_P(KeepAwakeWithEachManager, TellsAnAnswerOfTheWrongShapeAsNotHeld) {
  const PeerCase& peer = GetParam();
  ASSERT_TRUE(startPeer(peer.peer));
  ASSERT_TRUE(replaceInhibit(peer, "s", "ret = 'yes'"));
  Told told;
  LogindPower power;
  power.keepAwake(kWhy, told.callback());
  ASSERT_TRUE(runLoopUntil([&] { return told.by(peer.by).size() == 1; })) << describe(told.heard);
  const Power::KeptAwake answer = told.by(peer.by)[0];
  EXPECT_FALSE(answer.held);
  EXPECT_EQ(answer.failure,
            std::string("отговор със сигнатура 's' вместо '") + peer.outSignature + "'");
  power.letSleep();
  expectQtSaidNothing();
}

// A manager that restarts has forgotten what it held: the one that comes is asked again, until
// letSleep().
TEST_P(KeepAwakeWithEachManager, AsksAManagerThatRestartsAgainUntilLetSleep) {
  const PeerCase& peer = GetParam();
  ASSERT_TRUE(startPeer(peer.peer));
  Told told;
  LogindPower power;
  power.keepAwake(kWhy, told.callback());
  ASSERT_TRUE(runLoopUntil([&] { return told.heard.size() >= kPeerCases.size(); }))
      << describe(told.heard);
  ASSERT_EQ(told.momentsOf(peer.by), (Moments{"asked: held"})) << describe(told.heard);

  ASSERT_TRUE(stopPeer(peer.peer));
  EXPECT_TRUE(runLoopUntil([&] { return told.by(peer.by).size() >= 2; }, 20000))
      << "its departure is told; told:" << describe(told.heard);
  ASSERT_TRUE(startPeer(peer.peer));
  // The behaviour's own bound is LogindPower::kBackWithinMs; a loaded machine gets more.
  EXPECT_TRUE(runLoopUntil(
      [&] { return told.by(peer.by).size() >= 3 && holds(peer, {{kWhy, peer.details}}); }, 20000))
      << "the new " << peer.by << " holds:" << heldText(peer) << "; told:" << describe(told.heard);
  EXPECT_EQ(told.momentsOf(peer.by), (Moments{"asked: held", "gone", "back: held"}))
      << describe(told.heard);
  EXPECT_EQ(told.by(peer.by).back().failure, "");
  for (const PeerCase& other : kPeerCases) {
    if (other.peer == peer.peer) continue;
    EXPECT_EQ(told.momentsOf(other.by), (Moments{"asked: not held"}))
        << "never there, still away: nothing new; told:" << describe(told.heard);
  }

  power.letSleep();
  EXPECT_TRUE(runLoopUntil([&] { return holds(peer, {}); }))
      << "given back to the new " << peer.by << "; it holds:" << heldText(peer);
  const std::size_t toldBefore = told.heard.size();
  ASSERT_TRUE(stopPeer(peer.peer));
  ASSERT_TRUE(startPeer(peer.peer));
  runLoopFor(1500);  // an answer to its coming would be on its way at once
  EXPECT_EQ(inhibitsSeen(peer), 0) << "after letSleep a manager that comes is asked nothing";
  EXPECT_TRUE(holds(peer, {})) << heldText(peer);
  EXPECT_EQ(told.heard.size(), toldBefore) << "nothing is told after letSleep:"
                                           << describe(told.heard);
  expectQtSaidNothing();
}

// As at logon, when the desktop's services start after kemto.
TEST_P(KeepAwakeWithEachManager, AsksAManagerThatStartsLater) {
  const PeerCase& peer = GetParam();
  Told told;
  LogindPower power;
  power.keepAwake(kWhy, told.callback());
  ASSERT_TRUE(runLoopUntil([&] { return told.heard.size() >= kPeerCases.size(); }))
      << describe(told.heard);
  power.keepAwake(kLaterWhy, told.callback());  // the why in force is the one asked for
  ASSERT_TRUE(runLoopUntil([&] { return told.heard.size() >= 2 * kPeerCases.size(); }))
      << describe(told.heard);

  ASSERT_TRUE(startPeer(peer.peer));
  EXPECT_TRUE(runLoopUntil(
      [&] { return told.by(peer.by).size() >= 3 && holds(peer, {{kLaterWhy, peer.details}}); },
      20000))
      << peer.by << " holds:" << heldText(peer) << "; told:" << describe(told.heard);
  EXPECT_EQ(told.momentsOf(peer.by), (Moments{"asked: not held", "asked: not held", "back: held"}))
      << describe(told.heard);
  runLoopFor(300);
  EXPECT_EQ(told.heard.size(), 2 * kPeerCases.size() + 1) << describe(told.heard);
  EXPECT_EQ(inhibitsSeen(peer), 1) << "asked once";

  power.letSleep();
  EXPECT_TRUE(runLoopUntil([&] { return holds(peer, {}); })) << heldText(peer);
  expectQtSaidNothing();
}

INSTANTIATE_TEST_SUITE_P(Peers, KeepAwakeWithEachManager, testing::ValuesIn(kPeerCases),
                         [](const testing::TestParamInfo<PeerCase>& info) {
                           return std::string(info.param.name);
                         });

// A manager that has just come may own its name before its object is on the bus: it is asked
// again while it says so, for a while; any other refusal is told at once.
struct ComingBackCase {
  const char* name;
  int refusals;         // how many Inhibit calls the new manager refuses; -1: every one
  const char* refusal;  // with this D-Bus error
  bool held;            // what `told` hears in the end
  bool askedAgain;
};

const ComingBackCase kComingBackCases[] = {
    {"ObjectNotThereYet", 2, "org.freedesktop.DBus.Error.UnknownObject", true, true},
    {"MethodNeverThere", -1, "org.freedesktop.DBus.Error.UnknownMethod", false, true},
    {"Refused", -1, "org.freedesktop.DBus.Error.AccessDenied", false, false},
};

void PrintTo(const ComingBackCase& comingBack, std::ostream* out) { *out << comingBack.name; }

class AManagerComingBack : public LogindPowerTest,
                           public testing::WithParamInterface<ComingBackCase> {};

TEST_P(AManagerComingBack, IsAskedAgainOnlyWhileItsObjectIsNotThere) {
  const ComingBackCase& comingBack = GetParam();
  const PeerCase& peer = kPowerManagementCase;
  Told told;
  LogindPower power;
  power.keepAwake(kWhy, told.callback());
  ASSERT_TRUE(runLoopUntil([&] { return told.heard.size() >= kPeerCases.size(); }))
      << describe(told.heard);
  ASSERT_TRUE(startPeer(peer.peer, "{\"refusals\": " + std::to_string(comingBack.refusals) +
                                       ", \"refusal\": \"" + comingBack.refusal + "\"}"));
  // The asking again lasts LogindPower::kBackWithinMs; a loaded machine gets more.
  ASSERT_TRUE(runLoopUntil([&] { return told.by(peer.by).size() >= 2; }, 20000))
      << describe(told.heard);
  runLoopFor(LogindPower::kAskAgainEveryMs + 500);  // a question too many has had its chance
  const Power::KeptAwake answer = told.by(peer.by).back();
  EXPECT_EQ(told.momentsOf(peer.by),
            (Moments{"asked: not held", comingBack.held ? "back: held" : "back: not held"}))
      << describe(told.heard);
  const int asked = inhibitsSeen(peer);
  if (comingBack.held) {
    EXPECT_EQ(asked, comingBack.refusals + 1) << "asked until it held, and no more";
    EXPECT_TRUE(holds(peer, {{kWhy, peer.details}})) << heldText(peer);
  } else {
    EXPECT_EQ(answer.failure, "No such object path yet") << "in the manager's words";
    if (comingBack.askedAgain) {
      EXPECT_GE(asked, 2) << "asked again";
    } else {
      EXPECT_EQ(asked, 1) << "a refusal is an answer";
    }
  }
  power.letSleep();
  EXPECT_TRUE(runLoopUntil([&] { return holds(peer, {}); })) << heldText(peer);
  expectQtSaidNothing();
}

INSTANTIATE_TEST_SUITE_P(Refusals, AManagerComingBack, testing::ValuesIn(kComingBackCases),
                         [](const testing::TestParamInfo<ComingBackCase>& info) {
                           return std::string(info.param.name);
                         });

using KeepAwakeWithLogind = LogindPowerTest;

// logind's inhibitor lives as long as its descriptor: while the new one is on its way, the
// old descriptor must stay open in this process.
TEST_F(KeepAwakeWithLogind, ANewWhyReplacesTheOldWithoutAMomentWithNone) {
  ASSERT_TRUE(startLogind());
  // What the mock shares with this process from the start (the pipes it inherited).
  const std::set<std::string> before = pipesSharedWith(logind_->pid());
  const auto inhibitorPipes = [&] {
    std::set<std::string> pipes = pipesSharedWith(logind_->pid());
    for (const std::string& pipe : before) pipes.erase(pipe);
    return pipes;
  };
  Told told;
  LogindPower power;
  power.keepAwake(kWhy, told.callback());
  ASSERT_TRUE(runLoopUntil([&] { return told.by("logind").size() == 1; }));
  ASSERT_TRUE(told.by("logind")[0].held) << describe(told.heard);
  ASSERT_TRUE(holds(kLogindCase, {{kWhy, kLogindCase.details}})) << heldText(kLogindCase);
  const std::set<std::string> old = inhibitorPipes();
  ASSERT_EQ(old.size(), 1u) << "one inhibitor, one descriptor";

  ASSERT_TRUE(pause(Peer::logind));  // the new inhibitor cannot come yet
  power.keepAwake(kLaterWhy, told.callback());
  runLoopFor(500);
  const std::set<std::string> meanwhile = inhibitorPipes();
  ASSERT_TRUE(resume(Peer::logind));
  EXPECT_EQ(meanwhile, old) << "the old inhibitor is kept until the new one holds";

  ASSERT_TRUE(runLoopUntil([&] {
    return told.by("logind").size() == 2 && holds(kLogindCase, {{kLaterWhy, kLogindCase.details}});
  })) << "logind holds:"
      << heldText(kLogindCase) << "; told:" << describe(told.heard);
  EXPECT_TRUE(told.by("logind")[1].held);
  const std::set<std::string> now = inhibitorPipes();
  EXPECT_EQ(now.size(), 1u);
  EXPECT_EQ(now.count(*old.begin()), 0u) << "the old inhibitor's descriptor is closed";
  expectQtSaidNothing();
}

// The word that a manager went may let the computer sleep at once: the manager that comes next
// is asked nothing.
TEST_F(KeepAwakeWithLogind, LetsSleepFromTheWordThatAManagerWent) {
  const PeerCase& peer = kPowerManagementCase;
  ASSERT_TRUE(startPeer(peer.peer));
  Told told;
  LogindPower power;
  power.keepAwake(kWhy, [&](const Power::KeptAwake& answer) {
    told.heard.push_back(answer);
    if (answer.moment == Power::KeptAwake::Moment::gone) power.letSleep();
  });
  ASSERT_TRUE(runLoopUntil([&] { return told.by(peer.by).size() == 1; })) << describe(told.heard);
  ASSERT_TRUE(stopPeer(peer.peer));
  ASSERT_TRUE(runLoopUntil([&] { return told.by(peer.by).size() == 2; }, 20000))
      << describe(told.heard);
  ASSERT_TRUE(startPeer(peer.peer));
  runLoopFor(1500);
  EXPECT_EQ(told.momentsOf(peer.by), (Moments{"asked: held", "gone"})) << describe(told.heard);
  EXPECT_EQ(inhibitsSeen(peer), 0) << "asked nothing after letSleep";
  expectQtSaidNothing();
}

TEST_F(KeepAwakeWithLogind, GivesUpOnManagersThatDoNotAnswerAndGivesBackTheirLateAnswers) {
  ASSERT_TRUE(startLogind());
  ASSERT_TRUE(startPeer(Peer::powerManagement));
  ASSERT_TRUE(pause(Peer::logind));
  ASSERT_TRUE(pause(Peer::powerManagement));
  Told told;
  std::vector<long long> toldAfter;
  LogindPower power;
  const SteadyClock::time_point start = SteadyClock::now();
  power.keepAwake(kWhy, [&](const Power::KeptAwake& answer) {
    told.heard.push_back(answer);
    toldAfter.push_back(millisecondsSince(start));
  });
  ASSERT_TRUE(runLoopUntil([&] { return told.heard.size() >= kPeerCases.size(); },
                           LogindPower::kAnswerTimeoutMs + 10000))
      << describe(told.heard);
  for (std::size_t i = 0; i < told.heard.size(); ++i) {
    const Power::KeptAwake& answer = told.heard[i];
    EXPECT_FALSE(answer.held) << answer.by;
    EXPECT_NE(answer.failure, "") << answer.by;
    if (answer.by == kPortalCase.by) {
      EXPECT_LT(toldAfter[i], LogindPower::kAnswerTimeoutMs / 2) << "nobody there: said at once";
    } else {
      // Qt's timers are coarse (a few per cent early or late).
      EXPECT_GE(toldAfter[i], LogindPower::kAnswerTimeoutMs / 2) << answer.by << " was waited for";
      EXPECT_EQ(answer.failure, "няма отговор до 10 с") << answer.by;
    }
  }
  runLoopFor(1000);
  EXPECT_EQ(told.heard.size(), kPeerCases.size()) << "each is told once:" << describe(told.heard);

  ASSERT_TRUE(resume(Peer::logind));
  ASSERT_TRUE(resume(Peer::powerManagement));
  EXPECT_TRUE(runLoopUntil([&] {
    return inhibitsSeen(kLogindCase) == 1 && inhibitsSeen(kPowerManagementCase) == 1 &&
           holds(kLogindCase, {}) && holds(kPowerManagementCase, {});
  })) << "logind holds:"
      << heldText(kLogindCase) << "; PowerManagement holds:" << heldText(kPowerManagementCase);
  runLoopFor(300);
  EXPECT_EQ(told.heard.size(), kPeerCases.size())
      << "a late answer tells nothing more:" << describe(told.heard);
  expectQtSaidNothing();
}

TEST_F(KeepAwakeWithLogind, TellsEachAbsentManagerOnceAsNotHeld) {
  Told told;
  LogindPower power;
  const SteadyClock::time_point start = SteadyClock::now();
  power.keepAwake(kWhy, told.callback());
  EXPECT_TRUE(told.heard.empty()) << "nothing is told during the call";
  ASSERT_TRUE(runLoopUntil([&] { return told.heard.size() >= kPeerCases.size(); }))
      << describe(told.heard);
  EXPECT_LT(millisecondsSince(start), LogindPower::kAnswerTimeoutMs / 2)
      << "the bus says at once that nobody is there";
  for (const PeerCase& manager : kPeerCases) {
    const std::vector<Power::KeptAwake> answers = told.by(manager.by);
    ASSERT_EQ(answers.size(), 1u) << manager.by << ":" << describe(told.heard);
    EXPECT_FALSE(answers[0].held);
    EXPECT_NE(answers[0].failure.find(manager.service), std::string::npos)
        << "in the bus's words: " << answers[0].failure;
  }
  runLoopFor(300);
  EXPECT_EQ(told.heard.size(), kPeerCases.size()) << describe(told.heard);
  power.letSleep();  // nothing to give back
  expectQtSaidNothing();
}

// With every manager there, each is asked: a portal that answers may have nothing behind it.
TEST_F(KeepAwakeWithLogind, AsksEveryManagerAndGivesBackAsEachInterfaceSays) {
  for (const PeerCase& peer : kPeerCases) ASSERT_TRUE(startPeer(peer.peer));
  Told told;
  LogindPower power;
  power.keepAwake(kWhy, told.callback());
  ASSERT_TRUE(runLoopUntil([&] { return told.heard.size() >= kPeerCases.size(); }))
      << describe(told.heard);
  for (const PeerCase& peer : kPeerCases) {
    const std::vector<Power::KeptAwake> answers = told.by(peer.by);
    ASSERT_EQ(answers.size(), 1u) << peer.by << ":" << describe(told.heard);
    EXPECT_TRUE(answers[0].held) << describe(answers);
    EXPECT_TRUE(holds(peer, {{kWhy, peer.details}})) << peer.by << " holds:" << heldText(peer);
  }
  power.letSleep();
  ASSERT_TRUE(runLoopUntil([&] {
    for (const PeerCase& peer : kPeerCases) {
      if (!holds(peer, {})) return false;
    }
    return true;
  })) << "logind holds:"
      << heldText(kLogindCase) << "; the portal holds:" << heldText(kPortalCase)
      << "; PowerManagement holds:" << heldText(kPowerManagementCase);

  // The portal: Inhibit("", suspend, {handle_token, reason}), then Close on the request
  // at the path the portal names after the caller and the token.
  std::optional<std::vector<Call>> calls = callsTo(kPortalCase);
  ASSERT_TRUE(calls.has_value());
  std::vector<Call> portalCalls;
  for (const Call& call : *calls) {
    if (call.method == "Inhibit" || call.method == "Close") portalCalls.push_back(call);
  }
  ASSERT_EQ(portalCalls.size(), 2u);
  ASSERT_EQ(portalCalls[0].method, "Inhibit");
  const QVariantList& inhibit = portalCalls[0].arguments;
  ASSERT_EQ(inhibit.size(), 3);
  EXPECT_EQ(inhibit[0].metaType(), QMetaType::fromType<QString>());
  EXPECT_EQ(inhibit[0].toString(), QString()) << "no window";
  EXPECT_EQ(inhibit[1].metaType(), QMetaType::fromType<uint>()) << "the flags are a u";
  EXPECT_EQ(inhibit[1].toUInt(), 4u) << "suspend only: idle (8) keeps the screen from locking";
  const QVariantMap options = qdbus_cast<QVariantMap>(inhibit[2]);
  EXPECT_EQ(options.keys(), (QStringList{"handle_token", "reason"}));
  EXPECT_EQ(options.value("reason").toString().toStdString(), kWhy);
  const QString token = options.value("handle_token").toString();
  EXPECT_FALSE(token.isEmpty());
  for (const QChar c : token) {
    EXPECT_TRUE((c.isLetterOrNumber() && c.unicode() < 128) || c == '_')
        << "a token is a path element: " << token.toStdString();
  }
  QString sender = QDBusConnection::sessionBus().baseService().mid(1);
  sender.replace('.', '_');
  ASSERT_EQ(portalCalls[1].method, "Close");
  ASSERT_EQ(portalCalls[1].arguments.size(), 1);
  EXPECT_EQ(portalCalls[1].arguments[0].value<QDBusObjectPath>().path().toStdString(),
            ("/org/freedesktop/portal/desktop/request/" + sender + "/" + token).toStdString());

  // PowerManagement: Inhibit("kemto", why) -> cookie 1, then UnInhibit(1).
  calls = callsTo(kPowerManagementCase);
  ASSERT_TRUE(calls.has_value());
  std::vector<Call> managerCalls;
  for (const Call& call : *calls) {
    if (call.method == "Inhibit" || call.method == "UnInhibit") managerCalls.push_back(call);
  }
  ASSERT_EQ(managerCalls.size(), 2u);
  EXPECT_EQ(managerCalls[0].method, "Inhibit");
  EXPECT_EQ(managerCalls[0].arguments,
            (QVariantList{QStringLiteral("kemto"), QString::fromStdString(kWhy)}));
  EXPECT_EQ(managerCalls[1].method, "UnInhibit");
  ASSERT_EQ(managerCalls[1].arguments.size(), 1);
  EXPECT_EQ(managerCalls[1].arguments[0].metaType(), QMetaType::fromType<uint>());
  EXPECT_EQ(managerCalls[1].arguments[0].toUInt(), 1u) << "the cookie it was given";
  expectQtSaidNothing();
}

// On the session bus one log orders every call: the new inhibition comes before the old one goes.
class ReplacingOnTheSessionBus : public LogindPowerTest,
                                 public testing::WithParamInterface<PeerCase> {};

TEST_P(ReplacingOnTheSessionBus, TakesTheNewWhyBeforeGivingBackTheOld) {
  const PeerCase& peer = GetParam();
  ASSERT_TRUE(startPeer(peer.peer));
  Told told;
  LogindPower power;
  power.keepAwake(kWhy, told.callback());
  ASSERT_TRUE(runLoopUntil([&] { return told.by(peer.by).size() == 1; }));
  power.keepAwake(kLaterWhy, told.callback());
  ASSERT_TRUE(runLoopUntil([&] {
    return told.by(peer.by).size() == 2 && holds(peer, {{kLaterWhy, peer.details}});
  })) << "the peer holds:"
      << heldText(peer) << "; told:" << describe(told.heard);
  EXPECT_TRUE(told.by(peer.by)[1].held);
  const std::optional<std::vector<uint>> counts = heldCounts(peer);
  ASSERT_TRUE(counts.has_value());
  EXPECT_EQ(*counts, (std::vector<uint>{1, 2, 1})) << "never none between the two";
  expectQtSaidNothing();
}

INSTANTIATE_TEST_SUITE_P(Peers, ReplacingOnTheSessionBus,
                         testing::Values(kPortalCase, kPowerManagementCase),
                         [](const testing::TestParamInfo<PeerCase>& info) {
                           return std::string(info.param.name);
                         });

// Without any bus (a bare X session has no session bus), each manager is still told, from the
// loop. Qt keeps a process's bus connections, so this runs in a process of its own.
TEST(LogindPowerWithoutBuses, TellsEveryManagerNotHeldOnce) {
  if (std::getenv("KEMTO_POWER_TEST_WITHOUT_BUSES") == nullptr) {
    TemporaryFolder folder("kemto-logind");
    ASSERT_FALSE(folder.path().empty());
    std::error_code error;
    const std::string self = std::filesystem::read_symlink("/proc/self/exe", error).string();
    ASSERT_FALSE(error) << error.message();
    const std::string absent = "unix:path=" + (folder / "no-bus-here").string();
    const std::string output = (folder / "child.out").string();
    std::optional<Process> child = Process::start(
        {self, "--gtest_filter=LogindPowerWithoutBuses.TellsEveryManagerNotHeldOnce"}, output, -1,
        {"KEMTO_POWER_TEST_WITHOUT_BUSES=1", "DBUS_SYSTEM_BUS_ADDRESS=" + absent,
         "DBUS_SESSION_BUS_ADDRESS=" + absent});
    ASSERT_TRUE(child.has_value());
    const int status = child->wait(milliseconds(60000));
    const std::string said = readFile(output);
    EXPECT_EQ(status, 0) << said;
    EXPECT_NE(said.find("[  PASSED  ] 1 test."), std::string::npos) << said;
    return;
  }
  QtMessages::install();
  static char program[] = "kemto_linux_power_tests";
  static char* argv[] = {program, nullptr};
  int argc = 1;
  {
    QCoreApplication application(argc, argv);
    Told told;
    LogindPower power;
    power.keepAwake(kWhy, told.callback());
    EXPECT_TRUE(told.heard.empty()) << "nothing is told during the call";
    ASSERT_TRUE(runLoopUntil([&] { return told.heard.size() >= kPeerCases.size(); }))
        << describe(told.heard);
    runLoopFor(300);
    EXPECT_EQ(told.heard.size(), kPeerCases.size()) << describe(told.heard);
    for (const PeerCase& manager : kPeerCases) {
      const std::vector<Power::KeptAwake> answers = told.by(manager.by);
      ASSERT_EQ(answers.size(), 1u) << manager.by << ":" << describe(told.heard);
      EXPECT_FALSE(answers[0].held);
      EXPECT_NE(answers[0].failure, "") << manager.by;
    }
    power.letSleep();
  }
  std::string said;
  for (const std::string& message : QtMessages::take()) said += "\n  " + message;
  QtMessages::uninstall();
  EXPECT_TRUE(said.empty()) << "Qt said:" << said;
}

// An unprivileged program cannot set the real-time clock's wake alarm; the log says what can.
TEST(LogindWake, RefusesAndSaysWhatToDoInstead) {
  LogindPower power;
  power.cancelWake();  // none set: nothing to do
  // 1899, a night in 2027, the last second of 2099.
  for (const DateTime moment : {0.0, 46388.125, 73415.99999}) {
    std::string reason;
    EXPECT_FALSE(power.wakeAt(moment, reason)) << moment;
    EXPECT_EQ(reason,
              "само root може да настрои будилника на компютъра: събудете го с rtcwake като root "
              "или със systemd таймер с WakeSystem=true");
  }
  power.cancelWake();
}

}  // namespace
}  // namespace kemto
