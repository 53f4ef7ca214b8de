// The connection service against the real NetworkManager daemon, which the tests start on a
// private system bus in network namespaces of their own (tests/linux/lib/networkmanager.h); the
// route rule without NetworkManager in a namespace of the test thread's own. Needs root; skips
// without.
#include <gtest/gtest.h>
#include <sys/types.h>

#include <QCoreApplication>
#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QDBusVariant>
#include <QObject>
#include <QString>
#include <QTimer>
#include <QVariant>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "linux/lib/connection_calls.h"
#include "linux/lib/networkmanager.h"
#include "linux/lib/read_file.h"
#include "linux/lib/test_process.h"
#include "platform/linux/connection_linux.h"

namespace kemto {
namespace {

using namespace std::chrono_literals;
using namespace test;
namespace fs = std::filesystem;

// The python that has dbusmock, when the machine has it; another may come first on PATH.
constexpr char kPython[] = "/usr/bin/python3";

bool haveDbusmock() {
  std::optional<Process> probe = Process::start({kPython, "-c", "import dbusmock"},
                                                (Lab::get().folder() / "probe.out").string());
  return probe && probe->wait(20s) == 0;
}

// ---------------------------------------------------------------------------------------------
// With NetworkManager running.

class NetworkManagerDaemon : public Quiet {
 protected:
  static void SetUpTestSuite() {
    bool skip = false;
    problem_ = labProblem(skip);
    skip_ = skip;
    if (problem_.empty()) problem_ = Lab::get().startNetworkManager();
  }
  static void TearDownTestSuite() {
    if (Lab::made()) Lab::get().stopNetworkManager();
  }

  void SetUp() override {
    if (skip_) GTEST_SKIP() << problem_;
    ASSERT_TRUE(problem_.empty()) << problem_;
    ASSERT_TRUE(nm::takeDownOurs()) << "a test profile stays active";
    ready_ = true;
    Quiet::SetUp();
  }
  void TearDown() override {
    if (!ready_) return;
    EXPECT_TRUE(nm::takeDownOurs()) << "a test profile stays active";
    Quiet::TearDown();
  }

  static std::vector<QString> activeOf(const char* uuid) { return nm::activeOf(nm::profile(uuid)); }
  static bool noneActive(const char* uuid) { return activeOf(uuid).empty(); }

 private:
  static inline std::string problem_;
  static inline bool skip_ = false;
  bool ready_ = false;
};

TEST_F(NetworkManagerDaemon, IsAvailableOnlyWhenConnectedGlobally) {
  // The test thread's own routes say the opposite each time: NetworkManager's word counts.
  struct Case {
    const char* what;
    const char* uuid;
    std::uint32_t state;
    const std::vector<std::vector<std::string>>& routesHere;
    bool available;
  };
  const Case cases[] = {
      {"no profile active", nullptr, kDisconnected, kDefaultRoute, false},
      {"a local line without a gateway", kNightLine, kConnectedLocal, kDefaultRoute, false},
      {"a line with a gateway", kOnline, kConnectedGlobal, kNoRoute, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_TRUE(nm::takeDownOurs());
    if (c.uuid) {
      ASSERT_FALSE(nm::activate(nm::profile(c.uuid)).isEmpty());
    }
    ASSERT_TRUE(eventually([&] { return nm::state() == c.state; }))
        << "NetworkManager's state is " << nm::state();
    ClientNamespace client(c.routesHere);
    ASSERT_TRUE(client.ready());
    InNamespace inside(client.netns());
    ASSERT_TRUE(inside.entered());
    NetworkManagerConnection connection;
    const Answer<Connection::Availability> available = checkAvailable(connection);
    ASSERT_TRUE(available.came);
    EXPECT_EQ(available.value.available, c.available);
    EXPECT_EQ(available.value.notChecked, "") << "NetworkManager answered";
  }
}

TEST_F(NetworkManagerDaemon, AnswersAtOnceFromTheStateItFollows) {
  NetworkManagerConnection connection;
  // Before the event loop has turned the service has asked nothing, so it cannot know.
  const Answer<Connection::Availability> first = checkAvailable(connection);
  ASSERT_TRUE(first.came);
  EXPECT_FALSE(first.atOnce) << "the state was read as the service was made";
  EXPECT_FALSE(first.value.available);
  EXPECT_EQ(first.value.notChecked, "");
  const Answer<Connection::Availability> known =
      checkUntil(connection, [](const auto& answer) { return answer.atOnce; });
  ASSERT_TRUE(known.atOnce) << "the state never became known";
  EXPECT_FALSE(known.value.available);
  EXPECT_EQ(known.value.notChecked, "");

  // Each step changes NetworkManager's state; from then on every check answers during the call,
  // so the new state can only have come from NetworkManager's signals.
  struct Step {
    const char* what;
    const char* uuid;  // the profile brought up; none: ours are taken down
    std::uint32_t state;
    bool available;
  };
  const Step steps[] = {
      {"a line with a gateway comes up", kOnline, kConnectedGlobal, true},
      {"a local line takes its device", kNightLine, kConnectedLocal, false},
      {"the line with a gateway takes the device back", kOnline, kConnectedGlobal, true},
      {"the lines go down", nullptr, kDisconnected, false},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.what);
    if (step.uuid) {
      ASSERT_FALSE(nm::activate(nm::profile(step.uuid)).isEmpty());
    } else {
      ASSERT_TRUE(nm::takeDownOurs());
    }
    ASSERT_TRUE(eventually([&] { return nm::state() == step.state; }))
        << "NetworkManager's state is " << nm::state();
    const Answer<Connection::Availability> followed = checkUntil(connection, [&](const auto& a) {
      return !a.atOnce || a.value.available == step.available;
    });
    EXPECT_TRUE(followed.atOnce) << "the state known was forgotten";
    EXPECT_EQ(followed.value.available, step.available) << "the change was not heard";
    EXPECT_EQ(followed.value.notChecked, "");
  }
}

TEST_F(NetworkManagerDaemon, ForgetsTheStateWhileNetworkManagerIsGoneAndReadsItWhenBack) {
  ASSERT_FALSE(nm::activate(nm::profile(kOnline)).isEmpty());
  ASSERT_TRUE(eventually([] { return nm::state() == kConnectedGlobal; }))
      << "NetworkManager's state is " << nm::state();
  NetworkManagerConnection connection;
  const Answer<Connection::Availability> known =
      checkUntil(connection, [](const auto& answer) { return answer.atOnce; });
  ASSERT_TRUE(known.atOnce) << "the state never became known";
  EXPECT_TRUE(known.value.available);

  Lab::get().stopNetworkManager();
  {
    // The routes here say the opposite of what NetworkManager last said.
    ClientNamespace client(kNoRoute);
    ASSERT_TRUE(client.ready());
    InNamespace inside(client.netns());
    ASSERT_TRUE(inside.entered());
    // Known at once too: nobody is there to ask.
    const Answer<Connection::Availability> gone = checkUntil(
        connection, [](const auto& answer) { return !answer.value.notChecked.empty(); });
    EXPECT_TRUE(gone.atOnce) << "the absence heard on the bus was not kept";
    EXPECT_FALSE(gone.value.available) << "not the routes' word";
    EXPECT_TRUE(startsWith(gone.value.notChecked, "NetworkManager не работи: "))
        << gone.value.notChecked;
  }

  // What comes on the bus is read at once. A stand-in (dbusmock's NetworkManager, connected)
  // tells its state only when asked, so the state known afterwards was read. The real daemon,
  // started again, may also signal as it takes the line back.
  if (haveDbusmock()) {
    const fs::path log = Lab::get().folder() / "standin.log";
    std::optional<Process> standIn = Process::start(
        {kPython, "-m", "dbusmock", "--system", "--template", "networkmanager"}, log.string());
    ASSERT_TRUE(standIn);
    ASSERT_TRUE(eventually([] { return nm::onBus(); }, 30s))
        << "the stand-in did not take NetworkManager's name; " << tail(log);
    const Answer<Connection::Availability> read =
        checkUntil(connection, [](const auto& answer) { return answer.atOnce; });
    EXPECT_TRUE(read.atOnce) << "the state of the stand-in that came was never read";
    EXPECT_TRUE(read.value.available);
    standIn.reset();
    ASSERT_TRUE(eventually([] { return !nm::onBus(); })) << "the stand-in stays on the bus";
    EXPECT_FALSE(checkUntil(connection, [](const auto& answer) {
                   return !answer.value.notChecked.empty();
                 }).value.notChecked.empty())
        << "the stand-in's state was kept after it left";
  }

  const std::string restart = Lab::get().startNetworkManager();
  ASSERT_TRUE(restart.empty()) << restart;
  ASSERT_TRUE(eventually([] { return nm::state() == kConnectedGlobal; }, 30s))
      << "NetworkManager did not take the line back; its state is " << nm::state();
  const Answer<Connection::Availability> back = checkUntil(connection, [](const auto& answer) {
    return answer.atOnce && answer.value.notChecked.empty() && answer.value.available;
  });
  EXPECT_TRUE(back.atOnce) << "the state of the NetworkManager that came back was never read";
  EXPECT_TRUE(back.value.available);
  EXPECT_EQ(back.value.notChecked, "");
}

TEST_F(NetworkManagerDaemon, DialsTheProfileOfThatNameAndHangsUpItsLine) {
  NetworkManagerConnection connection;
  const Answer<Connection::Dialled> dialled = dial(connection, "Нощна връзка");
  ASSERT_TRUE(dialled.came);
  ASSERT_TRUE(dialled.value.up) << dialled.value.reason;
  const std::uint32_t id = dialled.value.connectionId;
  EXPECT_NE(id, 0u);
  const std::vector<QString> line = activeOf(kNightLine);
  ASSERT_EQ(line.size(), 1u);
  EXPECT_EQ(nm::activeState(line[0]), kActivated);
  // Time passes without a word from the dial that came up, and the line is left alone.
  runEventLoopFor(2500ms);
  EXPECT_EQ(activeOf(kNightLine), line);
  EXPECT_EQ(nm::activeState(line[0]), kActivated);

  EXPECT_EQ(hangUp(connection, 0).value.outcome, Connection::HangUp::nothingToDo);
  EXPECT_EQ(hangUp(connection, id + 1).value.outcome, Connection::HangUp::nothingToDo);
  EXPECT_EQ(activeOf(kNightLine), line) << "a hang-up of no line of ours took one down";
  EXPECT_EQ(nm::activeState(line[0]), kActivated);

  const Answer<HungUp> hungUp = hangUp(connection, id);
  EXPECT_EQ(hungUp.value.outcome, Connection::HangUp::done) << hungUp.value.reason;
  EXPECT_TRUE(eventually([] { return noneActive(kNightLine); }));
  EXPECT_EQ(hangUp(connection, id).value.outcome, Connection::HangUp::nothingToDo)
      << "a line hung up is forgotten";

  const Answer<Connection::Dialled> next = dial(connection, "kemto online");
  ASSERT_TRUE(next.came);
  ASSERT_TRUE(next.value.up) << next.value.reason;
  EXPECT_NE(next.value.connectionId, 0u);
  EXPECT_NE(next.value.connectionId, id);
  EXPECT_EQ(activeOf(kOnline).size(), 1u);
}

TEST_F(NetworkManagerDaemon, HangsUpExactlyTheActivationItsNumberNames) {
  NetworkManagerConnection connection;
  const Answer<Connection::Dialled> first = dial(connection, "Нощна връзка");
  ASSERT_TRUE(first.came);
  ASSERT_TRUE(first.value.up) << first.value.reason;
  const std::vector<QString> firstLine = activeOf(kNightLine);
  // A second dial of the same profile: NetworkManager replaces the first activation, and the
  // second number takes the profile over.
  const Answer<Connection::Dialled> second = dial(connection, "Нощна връзка");
  ASSERT_TRUE(second.came);
  ASSERT_TRUE(second.value.up) << second.value.reason;
  EXPECT_NE(second.value.connectionId, 0u);
  EXPECT_NE(second.value.connectionId, first.value.connectionId);
  const std::vector<QString> secondLine = activeOf(kNightLine);
  ASSERT_EQ(secondLine.size(), 1u);
  EXPECT_NE(secondLine, firstLine);

  // Its line is gone already; the newer one stays up.
  const Answer<HungUp> old = hangUp(connection, first.value.connectionId);
  EXPECT_EQ(old.value.outcome, Connection::HangUp::nothingToDo) << old.value.reason;
  EXPECT_EQ(activeOf(kNightLine), secondLine);
  EXPECT_EQ(nm::activeState(secondLine[0]), kActivated);

  const Answer<HungUp> hungUp = hangUp(connection, second.value.connectionId);
  EXPECT_EQ(hungUp.value.outcome, Connection::HangUp::done) << hungUp.value.reason;
  EXPECT_TRUE(eventually([] { return noneActive(kNightLine); }));
}

TEST_F(NetworkManagerDaemon, HangsUpTheLineOfItsProfileAndNoOther) {
  // Each case dials the night line on nm0 beside the other line on nm1, then something happens
  // before the hang-up; the other line stays up whatever happened.
  struct Case {
    const char* what;
    bool freshNumbers;  // NetworkManager starts again first, numbering active connections from 1
    std::function<void(NetworkManagerConnection&, std::uint32_t id, const QString& dialledLine)>
        meanwhile;
    Connection::HangUp outcome;
    const char* alsoUp;  // a profile that stays up besides the other line
  };
  const Case cases[] = {
      {"nothing", false, nullptr, Connection::HangUp::done, nullptr},
      {"NetworkManager restarted; while it was gone, the hang-up failed", true,
       [](NetworkManagerConnection& connection, std::uint32_t id, const QString& dialledLine) {
         Lab::get().stopNetworkManager();
         const Answer<HungUp> away = hangUp(connection, id);
         EXPECT_EQ(away.value.outcome, Connection::HangUp::failed);
         EXPECT_TRUE(startsWith(away.value.reason, "NetworkManager не работи: "))
             << away.value.reason;
         const std::string restart = Lab::get().startNetworkManager();
         ASSERT_TRUE(restart.empty()) << restart;
         ASSERT_TRUE(eventually([] {
           const std::vector<QString> line = activeOf(kNightLine);
           return line.size() == 1 && nm::activeState(line[0]) == kActivated;
         })) << "NetworkManager did not take the night line back";
         // NetworkManager takes the lines back in the order of their devices: the other line
         // now has the number the night line had when it was dialled.
         ASSERT_EQ(activeOf(kOther), std::vector<QString>{dialledLine})
             << "the other line did not get the dialled line's old number: the case shows nothing";
       },
       Connection::HangUp::done, nullptr},
      {"the line went down", false,
       [](NetworkManagerConnection&, std::uint32_t, const QString& dialledLine) {
         nm::call(nm::kManagerPath, nm::kManager, QStringLiteral("DeactivateConnection"),
                  {QVariant::fromValue(QDBusObjectPath(dialledLine))});
         ASSERT_TRUE(eventually([] { return noneActive(kNightLine); }));
       },
       Connection::HangUp::nothingToDo, nullptr},
      {"another profile took the device", false,
       [](NetworkManagerConnection&, std::uint32_t, const QString&) {
         ASSERT_FALSE(nm::activate(nm::profile(kOnline)).isEmpty());
         ASSERT_TRUE(eventually([] { return noneActive(kNightLine) && !noneActive(kOnline); }));
       },
       Connection::HangUp::nothingToDo, kOnline},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_TRUE(nm::takeDownOurs());
    if (c.freshNumbers) {
      Lab::get().stopNetworkManager();
      const std::string restart = Lab::get().startNetworkManager();
      ASSERT_TRUE(restart.empty()) << restart;
    }
    ASSERT_FALSE(nm::activate(nm::profile(kOther)).isEmpty());
    ASSERT_TRUE(eventually([] {
      const std::vector<QString> line = activeOf(kOther);
      return line.size() == 1 && nm::activeState(line[0]) == kActivated;
    }));
    NetworkManagerConnection connection;
    const Answer<Connection::Dialled> dialled = dial(connection, "Нощна връзка");
    ASSERT_TRUE(dialled.came);
    ASSERT_TRUE(dialled.value.up) << dialled.value.reason;
    const std::vector<QString> line = activeOf(kNightLine);
    ASSERT_EQ(line.size(), 1u);
    if (c.meanwhile) c.meanwhile(connection, dialled.value.connectionId, line[0]);
    if (testing::Test::HasFatalFailure()) return;

    const Answer<HungUp> hungUp = hangUp(connection, dialled.value.connectionId);
    EXPECT_EQ(hungUp.value.outcome, c.outcome) << hungUp.value.reason;
    EXPECT_TRUE(eventually([] { return noneActive(kNightLine); }));
    for (const char* uuid : {kOther, c.alsoUp}) {
      if (uuid == nullptr) continue;
      const std::vector<QString> up = activeOf(uuid);
      ASSERT_EQ(up.size(), 1u) << uuid << " was taken down";
      EXPECT_EQ(nm::activeState(up[0]), kActivated) << uuid;
    }
    // Hung up or found gone: the number names nothing any more.
    const Answer<HungUp> again = hangUp(connection, dialled.value.connectionId);
    EXPECT_TRUE(again.atOnce);
    EXPECT_EQ(again.value.outcome, Connection::HangUp::nothingToDo);
  }
}

TEST_F(NetworkManagerDaemon, RefusesAtOnceANameNoProfileHasExactly) {
  const std::string names[] = {
      "",
      "нощна връзка",   // the id in other letter case
      "Нощна",          // a prefix of it
      "Нощна връзка ",  // with a space after
      " Нощна връзка",
      "Нощна\xd0",  // bytes that are no UTF-8
      "kemto",
      "no such line",
  };
  NetworkManagerConnection connection;  // the full bound: a refusal must not wait for it
  for (const std::string& name : names) {
    SCOPED_TRACE("name '" + name + "'");
    const Answer<Connection::Dialled> dialled = dial(connection, name);
    ASSERT_TRUE(dialled.came);
    EXPECT_FALSE(dialled.value.up);
    EXPECT_EQ(dialled.value.connectionId, 0u);
    EXPECT_LT(dialled.took, 10s);
    if (name.empty()) {
      EXPECT_TRUE(dialled.atOnce) << "nothing to ask NetworkManager";
      EXPECT_EQ(dialled.value.reason, "не е дадено име на връзка");
    } else {
      EXPECT_EQ(dialled.value.reason, "няма профил на връзка с име „" + name + "“");
    }
  }
  for (const char* uuid : kProfiles) EXPECT_TRUE(noneActive(uuid)) << uuid;
}

TEST_F(NetworkManagerDaemon, FailsWhenTheActivationFails) {
  // The reason is NetworkManager's, in words. Where another program meddles, it does so once the
  // activation is under way.
  struct Case {
    const char* what;
    const char* name;
    const char* uuid;
    std::function<void(const QString& activation)> meddle;
    std::string reason;
  };
  const Case cases[] = {
      // The peer end already has the profile's address: duplicate address detection fails it.
      {"no address to be had", "kemto clash", kClash, nullptr,
       "не можаха да се получат IP настройки (няма свободен адрес или времето изтече)"},
      {"another program takes it down", "kemto dhcp", kDhcp,
       [](const QString& activation) {
         nm::call(nm::kManagerPath, nm::kManager, QStringLiteral("DeactivateConnection"),
                  {QVariant::fromValue(QDBusObjectPath(activation))});
       },
       "потребител или друга програма прекъсна връзката на устройството"},
      {"another profile takes the device", "kemto dhcp", kDhcp,
       [](const QString&) { nm::activate(nm::profile(kNightLine)); },
       "на устройството беше стартирана друга връзка"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_TRUE(nm::takeDownOurs());
    const QString profile = nm::profile(c.uuid);
    std::atomic<bool> meddled{false};
    std::jthread meddler([&](std::stop_token stop) {
      if (!c.meddle) return;
      while (!stop.stop_requested()) {
        const std::vector<QString> activations = nm::activeOf(profile);
        if (!activations.empty()) {
          c.meddle(activations[0]);
          meddled = true;
          return;
        }
        std::this_thread::sleep_for(20ms);
      }
    });
    NetworkManagerConnection connection;
    const Answer<Connection::Dialled> dialled = dial(connection, c.name, 60s);
    meddler.request_stop();
    meddler.join();
    ASSERT_TRUE(dialled.came);
    if (c.meddle) {
      EXPECT_TRUE(meddled) << "the dial never started the activation";
    }
    EXPECT_FALSE(dialled.value.up);
    EXPECT_EQ(dialled.value.connectionId, 0u);
    EXPECT_LT(dialled.took, 30s);
    EXPECT_EQ(dialled.value.reason, c.reason);
    EXPECT_TRUE(eventually([&] { return nm::activeOf(profile).empty(); }));
  }
}

TEST_F(NetworkManagerDaemon, TellsALineThatComesUpLate) {
  // DHCP with no server on the peer end: the activation waits, and so does the dial, without a
  // bound of its own and without cancelling anything. A server that starts later brings the line
  // up, and the dial tells it.
  const std::string dnsmasq = findProgram("dnsmasq");
  if (dnsmasq.empty()) GTEST_SKIP() << "no dnsmasq (Debian's dnsmasq-base) to serve DHCP";
  const QString dhcp = nm::profile(kDhcp);
  // Started from this thread: a child dies with the thread that started it.
  std::optional<Process> server;
  std::optional<Clock::time_point> seen;
  bool waitedPending = true;
  QTimer look;
  QObject::connect(&look, &QTimer::timeout, [&] {
    const std::vector<QString> activations = nm::activeOf(dhcp);
    if (!seen) {
      if (!activations.empty()) seen = Clock::now();
      return;
    }
    waitedPending =
        waitedPending && activations.size() == 1 && nm::activeState(activations[0]) == kActivating;
    if (Clock::now() - *seen < 3s) return;
    look.stop();
    const fs::path folder = Lab::get().folder();
    server = Process::start(
        {Lab::get().ip(), "netns", "exec", Lab::get().namespaceName("peer"), dnsmasq,
         "--keep-in-foreground", "--conf-file=/dev/null", "--port=0", "--interface=peer0",
         "--bind-interfaces", "--dhcp-range=192.0.2.50,192.0.2.99,255.255.255.0,1h",
         "--dhcp-leasefile=" + (folder / "dnsmasq.leases").string(),
         "--pid-file=" + (folder / "dnsmasq.pid").string(), "--user=root", "--log-facility=-"},
        (folder / "dnsmasq.log").string());
  });
  look.start(50ms);
  NetworkManagerConnection connection;
  const Answer<Connection::Dialled> dialled = dial(connection, "kemto dhcp", 90s);
  look.stop();

  ASSERT_TRUE(server) << "the dial never started the activation";
  EXPECT_TRUE(waitedPending) << "the activation did not wait for the server";
  ASSERT_TRUE(dialled.came) << tail(Lab::get().folder() / "dnsmasq.log");
  ASSERT_TRUE(dialled.value.up) << dialled.value.reason;
  EXPECT_GE(dialled.took, 3s) << "up before there was a server";
  EXPECT_NE(dialled.value.connectionId, 0u);
  const Answer<HungUp> hungUp = hangUp(connection, dialled.value.connectionId);
  EXPECT_EQ(hungUp.value.outcome, Connection::HangUp::done) << hungUp.value.reason;
  EXPECT_TRUE(eventually([&] { return nm::activeOf(dhcp).empty(); }));
}

TEST_F(NetworkManagerDaemon, FailsWhenNetworkManagerGoesAwayDuringTheDial) {
  const QString dhcp = nm::profile(kDhcp);
  std::atomic<bool> stopped{false};
  std::jthread stopper([&] {
    if (eventually([&] { return !nm::activeOf(dhcp).empty(); })) {
      Lab::get().stopNetworkManager();
      stopped = true;
    }
  });
  NetworkManagerConnection connection;  // the full bound
  const Answer<Connection::Dialled> dialled = dial(connection, "kemto dhcp");
  stopper.join();

  ASSERT_TRUE(stopped) << "the dial never started the activation";
  ASSERT_TRUE(dialled.came);
  EXPECT_FALSE(dialled.value.up);
  EXPECT_EQ(dialled.value.connectionId, 0u);
  EXPECT_LT(dialled.took, 30s) << "the dial waited on after NetworkManager had gone";
  EXPECT_TRUE(startsWith(dialled.value.reason, "NetworkManager не работи: "))
      << dialled.value.reason;
  const std::string restart = Lab::get().startNetworkManager();
  ASSERT_TRUE(restart.empty()) << restart;
}

TEST_F(NetworkManagerDaemon, KeepsTheEventLoopRunningWhileNetworkManagerDoesNotAnswer) {
  NetworkManagerConnection connection;
  const Answer<Connection::Dialled> up = dial(connection, "Нощна връзка");
  ASSERT_TRUE(up.came);
  ASSERT_TRUE(up.value.up) << up.value.reason;
  const pid_t daemon = Lab::get().networkManagerPid();
  ASSERT_EQ(readFile("/proc/" + std::to_string(daemon) + "/comm"), "NetworkManager\n");
  std::optional<Stopped> stopped(std::in_place,
                                 daemon);  // holds its name on the bus, reads nothing
  ASSERT_TRUE(stopped->stopped());

  {
    // No word from NetworkManager within the call bound: the routes here decide. Had it
    // answered, it would have said "connected (local)". The check is made by a service that
    // has not heard NetworkManager's state yet, so that it must ask.
    ClientNamespace client(kDefaultRoute);
    ASSERT_TRUE(client.ready());
    InNamespace inside(client.netns());
    ASSERT_TRUE(inside.entered());
    NetworkManagerConnection unknowing;
    const Ticker ticker;
    const Answer<Connection::Availability> available = checkAvailable(unknowing);
    ASSERT_TRUE(available.came);
    EXPECT_TRUE(available.value.available);
    EXPECT_EQ(available.value.notChecked, "NetworkManager не отговори до 3 с");
    // Qt's time-out timers are coarse (a few per cent early or late).
    EXPECT_GE(available.took, NetworkManagerConnection::kCallBound / 2) << "it asked no one";
    EXPECT_LT(available.took, NetworkManagerConnection::kCallBound + 5s);
    EXPECT_LT(ticker.longestGap(), 1500ms) << "the event loop stood still during the check";
  }

  {
    const Ticker ticker;
    const Answer<Connection::Dialled> dialled = dial(connection, "kemto online", 30s);
    ASSERT_TRUE(dialled.came);
    EXPECT_FALSE(dialled.value.up);
    EXPECT_EQ(dialled.value.reason, "NetworkManager не отговори до 3 с");
    EXPECT_GE(dialled.took, NetworkManagerConnection::kCallBound / 2);
    EXPECT_LT(dialled.took, NetworkManagerConnection::kCallBound + 5s);
    EXPECT_GE(ticker.ticks(), 10);
    EXPECT_LT(ticker.longestGap(), 1500ms) << "the event loop stood still during the dial";
  }

  {
    const Ticker ticker;
    const Answer<HungUp> hungUp = hangUp(connection, up.value.connectionId);
    EXPECT_FALSE(hungUp.atOnce);
    EXPECT_EQ(hungUp.value.outcome, Connection::HangUp::failed);
    EXPECT_EQ(hungUp.value.reason, "NetworkManager не отговори до 3 с");
    EXPECT_GE(hungUp.took, NetworkManagerConnection::kCallBound / 2);
    EXPECT_LT(hungUp.took, NetworkManagerConnection::kCallBound + 5s);
    EXPECT_GE(ticker.ticks(), 10);
    EXPECT_LT(ticker.longestGap(), 1500ms) << "the event loop stood still during the hang-up";
  }

  // Once NetworkManager answers again, the same number hangs the line up.
  stopped.reset();
  EXPECT_FALSE(noneActive(kNightLine));
  const Answer<HungUp> again = hangUp(connection, up.value.connectionId);
  EXPECT_EQ(again.value.outcome, Connection::HangUp::done) << again.value.reason;
  EXPECT_TRUE(eventually([] { return noneActive(kNightLine); }));
}

TEST_F(NetworkManagerDaemon, AnswersNothingOnceDestroyed) {
  // Each case ends the service at another point of its exchanges; none of their answers may
  // reach the callback afterwards.
  using Ask = std::function<void(NetworkManagerConnection&, std::function<void()> answered)>;
  struct Case {
    const char* what;
    Ask ask;
    bool activationSeen;
  };
  const Ask dhcp = [](NetworkManagerConnection& connection, std::function<void()> answered) {
    connection.dial("kemto dhcp", [answered](const Connection::Dialled&) { answered(); });
  };
  const Case cases[] = {
      {"a check just asked",
       [](NetworkManagerConnection& connection, std::function<void()> answered) {
         connection.checkAvailable([answered](const Connection::Availability&) { answered(); });
       },
       false},
      {"a dial just asked", dhcp, false},
      {"a dial following its activation", dhcp, true},
      {"a hang-up just asked",
       [](NetworkManagerConnection& connection, std::function<void()> answered) {
         const Answer<Connection::Dialled> up = dial(connection, "Нощна връзка");
         ASSERT_TRUE(up.value.up) << up.value.reason;
         connection.hangUp(up.value.connectionId,
                           [answered](Connection::HangUp, const std::string&) { answered(); });
       },
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_TRUE(nm::takeDownOurs());
    const auto answers = std::make_shared<int>(0);
    auto connection = std::make_unique<NetworkManagerConnection>();
    c.ask(*connection, [answers] { ++*answers; });
    if (testing::Test::HasFatalFailure()) return;
    if (c.activationSeen) {
      ASSERT_TRUE(eventLoopUntil([] { return !noneActive(kDhcp); }))
          << "the dial never started the activation";
    }
    ASSERT_EQ(*answers, 0) << "answered early: the case shows nothing";
    connection.reset();
    runEventLoopFor(3s);
    EXPECT_EQ(*answers, 0);
    EXPECT_TRUE(eventLoopUntil([] { return noneActive(kDhcp); }))
        << "the activation it followed was left pending";
  }
}

TEST_F(NetworkManagerDaemon, MayBeEndedByItsOwnAnswer) {
  // As a program that ends when the night is over: the answer is the last the service does. Each
  // case answers from another place (a reply, a signal, a hang-up's exchange, the call itself).
  using Ask = std::function<void(NetworkManagerConnection&, std::function<void()> end)>;
  const auto dialOf = [](const char* name) -> Ask {
    return [name](NetworkManagerConnection& connection, std::function<void()> end) {
      connection.dial(name, [end](const Connection::Dialled&) { end(); });
    };
  };
  struct Case {
    const char* what;
    Ask ask;
  };
  const Case cases[] = {
      {"the check",
       [](NetworkManagerConnection& connection, std::function<void()> end) {
         connection.checkAvailable([end](const Connection::Availability&) { end(); });
       }},
      {"the check, during the call from the state followed",
       [](NetworkManagerConnection& connection, std::function<void()> end) {
         const Answer<Connection::Availability> known =
             checkUntil(connection, [](const auto& answer) { return answer.atOnce; });
         ASSERT_TRUE(known.atOnce) << "the state never became known: the case shows nothing";
         connection.checkAvailable([end](const Connection::Availability&) { end(); });
       }},
      {"a refused dial", dialOf("no such line")},
      {"a failed activation", dialOf("kemto clash")},
      {"a line that came up", dialOf("Нощна връзка")},
      {"a hang-up",
       [](NetworkManagerConnection& connection, std::function<void()> end) {
         const Answer<Connection::Dialled> up = dial(connection, "Нощна връзка");
         ASSERT_TRUE(up.value.up) << up.value.reason;
         connection.hangUp(up.value.connectionId,
                           [end](Connection::HangUp, const std::string&) { end(); });
       }},
      {"a hang-up with nothing to do, during the call",
       [](NetworkManagerConnection& connection, std::function<void()> end) {
         connection.hangUp(7, [end](Connection::HangUp, const std::string&) { end(); });
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_TRUE(nm::takeDownOurs());
    auto connection = std::make_unique<NetworkManagerConnection>();
    const auto answers = std::make_shared<int>(0);
    c.ask(*connection, [answers, &connection] {
      ++*answers;
      connection.reset();
    });
    if (testing::Test::HasFatalFailure()) return;
    EXPECT_TRUE(eventLoopUntil([&] { return !connection; }, 30s)) << "no answer";
    runEventLoopFor(500ms);
    EXPECT_EQ(*answers, 1);
    EXPECT_TRUE(eventLoopUntil([] { return noneActive(kDhcp) && noneActive(kClash); }))
        << "an activation outlived the service";
  }
}

// ---------------------------------------------------------------------------------------------
// With the bus but no NetworkManager on it.

class NetworkManagerAbsent : public Quiet {
 protected:
  void SetUp() override {
    bool skip = false;
    const std::string problem = labProblem(skip);
    if (skip) GTEST_SKIP() << problem;
    ASSERT_TRUE(problem.empty()) << problem;
    ready_ = true;
    ASSERT_TRUE(eventually([] { return !nm::onBus(); })) << "NetworkManager is on the bus";
    Quiet::SetUp();
  }
  void TearDown() override {
    if (ready_) Quiet::TearDown();
  }

 private:
  bool ready_ = false;
};

TEST_F(NetworkManagerAbsent, DialFailsAtOnceSayingWhyAndHangUpHasNothingToDo) {
  struct Case {
    std::string name;
    std::string reasonStart;
  };
  const Case cases[] = {
      {"Нощна връзка", "NetworkManager не работи: "},
      {"", "не е дадено име на връзка"},
  };
  NetworkManagerConnection connection;
  for (const Case& c : cases) {
    SCOPED_TRACE("name '" + c.name + "'");
    const Answer<Connection::Dialled> dialled = dial(connection, c.name);
    ASSERT_TRUE(dialled.came);
    EXPECT_FALSE(dialled.value.up);
    EXPECT_EQ(dialled.value.connectionId, 0u);
    EXPECT_LT(dialled.took, 10s);
    EXPECT_TRUE(startsWith(dialled.value.reason, c.reasonStart)) << dialled.value.reason;
  }
  for (const std::uint32_t id : {0u, 1u}) {
    const Answer<HungUp> hungUp = hangUp(connection, id);
    EXPECT_TRUE(hungUp.atOnce) << id;
    EXPECT_EQ(hungUp.value.outcome, Connection::HangUp::nothingToDo) << id;
  }
}

TEST_F(NetworkManagerAbsent, IsAvailableWhenTheMachineHasADefaultRoute) {
  struct Case {
    const char* what;
    std::vector<std::vector<std::string>> routes;
    bool available;
  };
  const Case cases[] = {
      {"no routes", {}, false},
      {"a route to the link only", {{"address", "add", "192.0.2.10/24", "dev", "c0"}}, false},
      {"IPv4 default via a gateway",
       {{"address", "add", "192.0.2.10/24", "dev", "c0"},
        {"route", "add", "default", "via", "192.0.2.1"}},
       true},
      {"IPv4 default over a device, as on a PPP line",
       {{"route", "add", "default", "dev", "c0"}},
       true},
      {"IPv6 default only", {{"-6", "route", "add", "default", "dev", "c0"}}, true},
      {"unreachable defaults",
       {{"route", "add", "unreachable", "default"},
        {"-6", "route", "add", "unreachable", "default"}},
       false},
  };
  // One service for all: from the second case on, it has followed the bus for a while, knows
  // that nobody owns NetworkManager's name, and answers at once.
  NetworkManagerConnection connection;
  bool first = true;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ClientNamespace client(c.routes);
    ASSERT_TRUE(client.ready()) << tail(Lab::get().log());
    InNamespace inside(client.netns());
    ASSERT_TRUE(inside.entered());
    // After the first, once the bus has told that nobody owns the name, the answer comes at once.
    const Answer<Connection::Availability> available =
        first ? checkAvailable(connection)
              : checkUntil(connection, [](const auto& answer) { return answer.atOnce; });
    ASSERT_TRUE(available.came);
    if (!first) EXPECT_TRUE(available.atOnce) << "the absence of NetworkManager was not kept";
    first = false;
    EXPECT_EQ(available.value.available, c.available)
        << readFile("/proc/net/route") << readFile("/proc/net/ipv6_route");
    // Nothing was checked, and the bus's own words say why after kemto's.
    const std::string notRunning = "NetworkManager не работи: ";
    EXPECT_TRUE(startsWith(available.value.notChecked, notRunning) &&
                available.value.notChecked.size() > notRunning.size())
        << available.value.notChecked;
  }
}

TEST_F(NetworkManagerAbsent, AStandInThatTellsNoStateChecksNothing) {
  // Something else holds NetworkManager's name (a dbusmock object where NetworkManager's would
  // be) and answers, but tells no state as NetworkManager does: the routes here decide, and the
  // words say why nothing was checked.
  if (!haveDbusmock()) GTEST_SKIP() << "no python3-dbusmock on this machine";
  const std::string unreadable = "NetworkManager отговори неразбираемо за състоянието си: ";
  struct Case {
    const char* what;
    std::optional<QVariant> state;  // none: it has no such property
    const std::vector<std::vector<std::string>>& routes;
    std::string notChecked;
    bool theirWordsFollow;  // the stand-in's own words come after kemto's
    bool available;
  };
  const Case cases[] = {
      {"the state as text", QVariant(QStringLiteral("70")), kNoRoute,
       unreadable + "стойност от вид „s“ вместо „u“", false, false},
      {"the state as a signed number", QVariant(qint32(70)), kDefaultRoute,
       unreadable + "стойност от вид „i“ вместо „u“", false, true},
      {"no state at all", std::nullopt, kDefaultRoute,
       "състоянието на NetworkManager не може да се прочете: ", true, true},
  };
  // One service for all: it follows the stand-ins as they come and go, and keeps none of their
  // states.
  NetworkManagerConnection connection;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const fs::path log = Lab::get().folder() / "standin.log";
    std::optional<Process> standIn =
        Process::start({kPython, "-m", "dbusmock", "--system", nm::kService.toStdString(),
                        nm::kManagerPath.toStdString(), nm::kManager.toStdString()},
                       log.string());
    ASSERT_TRUE(standIn);
    ASSERT_TRUE(eventually([] { return nm::onBus(); }, 30s))
        << "the stand-in did not take NetworkManager's name; " << tail(log);
    if (c.state) {
      const QDBusMessage added = nm::call(
          nm::kManagerPath, QStringLiteral("org.freedesktop.DBus.Mock"),
          QStringLiteral("AddProperty"),
          {nm::kManager, QStringLiteral("State"), QVariant::fromValue(QDBusVariant(*c.state))});
      ASSERT_EQ(added.type(), QDBusMessage::ReplyMessage) << added.errorMessage().toStdString();
    }
    {
      ClientNamespace client(c.routes);
      ASSERT_TRUE(client.ready()) << tail(Lab::get().log());
      InNamespace inside(client.netns());
      ASSERT_TRUE(inside.entered());
      const Answer<Connection::Availability> available = checkAvailable(connection);
      ASSERT_TRUE(available.came);
      EXPECT_FALSE(available.atOnce) << "a state that is not NetworkManager's was kept";
      EXPECT_EQ(available.value.available, c.available);
      if (c.theirWordsFollow) {
        EXPECT_TRUE(startsWith(available.value.notChecked, c.notChecked) &&
                    available.value.notChecked.size() > c.notChecked.size())
            << available.value.notChecked;
      } else {
        EXPECT_EQ(available.value.notChecked, c.notChecked);
      }
    }
    standIn.reset();
    ASSERT_TRUE(eventually([] { return !nm::onBus(); })) << "the stand-in stays on the bus";
  }
}

// ---------------------------------------------------------------------------------------------
// NetworkManager's reasons in words.

TEST(NetworkManagerReasons, SayWhyAnActivationFailed) {
  struct Case {
    const char* what;
    std::uint32_t activeReason;
    std::uint32_t deviceReason;
    std::string words;
  };
  const Case cases[] = {
      {"no reason", 0, 0, "NetworkManager не посочи причина"},
      {"no secrets", 9, 0, "не бяха дадени паролите или ключовете за връзката"},
      {"login failed", 10, 0, "влизането беше неуспешно"},
      {"timed out", 6, 0, "времето за връзката изтече"},
      {"the device went down, no word why", 3, 0, "устройството, през което минаваше, прекъсна"},
      {"the device went down, for an unknown reason", 3, 1,
       "устройството, през което минаваше, прекъсна"},
      {"the device went down for want of an address", 3, 5,
       "не можаха да се получат IP настройки (няма свободен адрес или времето изтече)"},
      {"the modem found no carrier", 3, 25, "не можа да се установи носещ сигнал"},
      {"a device's reason does not count when the connection has its own", 9, 5,
       "не бяха дадени паролите или ключовете за връзката"},
      {"the last device reason known", 3, 67,
       "отсрещното устройство за Wi-Fi P2P не беше намерено"},
      {"a device reason newer than these words", 3, 68,
       "устройството прекъсна (причина № 68 на NetworkManager)"},
      {"a reason newer than these words", 15, 0, "NetworkManager прекъсна връзката (причина № 15)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(activationFailure(c.activeReason, c.deviceReason), c.words);
  }
}

}  // namespace
}  // namespace kemto

int main(int argc, char** argv) {
  testing::InitGoogleTest(&argc, argv);
  qInstallMessageHandler(kemto::test::recordQtMessage);
  // The program runs the service on its GUI thread, whose event loop carries the exchanges: the
  // tests run the event loop of their own thread while they wait for an answer.
  QCoreApplication application(argc, argv);
  testing::AddGlobalTestEnvironment(new kemto::test::LabEnvironment);
  return RUN_ALL_TESTS();
}
