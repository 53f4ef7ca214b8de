// A real NetworkManager for the connection tests, on a private system bus in network namespaces
// of the tests' own:
//
//   kemto<pid>-nm: NetworkManager, nm0 ==veth== peer0 (192.0.2.1/24) :kemto<pid>-peer
//                                  nm1 ==veth== peer1 (198.51.100.1/24)
//
// and, for the route rule, the test thread itself in a third namespace (kemto<pid>-client) whose
// routes each case sets (ClientNamespace, InNamespace). Profiles and NetworkManager's
// configuration are in tests/linux/networkmanager (KEMTO_NM_FILES). Needs root; without, the Lab
// says why it is unusable.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QDBusVariant>
#include <QList>
#include <QString>
#include <QVariant>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "linux/lib/namespace_child.h"
#include "linux/lib/read_file.h"
#include "linux/lib/temporary_folder.h"
#include "linux/lib/test_process.h"
#include "platform/linux/unique_fd.h"

namespace kemto::test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The profiles in tests/linux/networkmanager/profiles, by uuid.
constexpr char kNightLine[] = "3f0c2a1e-6a7b-4c1d-9e2f-0a1b2c3d4e01";  // "Нощна връзка", local
constexpr char kOnline[] = "3f0c2a1e-6a7b-4c1d-9e2f-0a1b2c3d4e02";  // "kemto online", gateway
constexpr char kDhcp[] = "3f0c2a1e-6a7b-4c1d-9e2f-0a1b2c3d4e03";    // "kemto dhcp", no server
constexpr char kClash[] = "3f0c2a1e-6a7b-4c1d-9e2f-0a1b2c3d4e04";   // "kemto clash", fails
constexpr char kOther[] = "3f0c2a1e-6a7b-4c1d-9e2f-0a1b2c3d4e05";   // "kemto other", on nm1
constexpr const char* kProfiles[] = {kNightLine, kOnline, kDhcp, kClash, kOther};

// NetworkManager's numbers (NMState, NMActiveConnectionState, NMDeviceState).
constexpr std::uint32_t kDisconnected = 20;
constexpr std::uint32_t kConnectedLocal = 50;
constexpr std::uint32_t kConnectedGlobal = 70;
constexpr std::uint32_t kActivating = 1;
constexpr std::uint32_t kActivated = 2;
constexpr std::uint32_t kDeviceDisconnected = 30;

// Looks every 20 ms until the condition holds, for at most `within`.
template <class Condition>
bool eventually(Condition condition, std::chrono::milliseconds within = std::chrono::seconds(10)) {
  const SteadyClock::time_point deadline = SteadyClock::now() + within;
  while (!condition()) {
    if (SteadyClock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

// The last lines of a log, for a failure's message.
inline std::string tail(const std::filesystem::path& path, std::size_t lines = 25) {
  std::vector<std::string> kept;
  std::ifstream in(path);
  for (std::string line; std::getline(in, line);) {
    kept.push_back(line);
    if (kept.size() > lines) kept.erase(kept.begin());
  }
  std::string text = "last lines of " + path.string() + ":\n";
  for (const std::string& line : kept) text += line + "\n";
  return text;
}

// A program from PATH or the system folders; empty when there is none.
inline std::string findProgram(const std::string& name) {
  std::string found = inPath(name);
  for (const char* folder : {"/usr/sbin/", "/sbin/", "/usr/bin/", "/bin/"}) {
    if (found.empty()) found = inPath(folder + name);
  }
  return found;
}

// Runs a program to its end; true when it succeeded.
inline bool run(const std::vector<std::string>& argv, const std::filesystem::path& log) {
  std::optional<Process> process = Process::start(argv, log.string());
  return process && process->wait(std::chrono::seconds(20)) == 0;
}

// A named network namespace (ip netns), deleted with its devices by its owner.
class Netns {
 public:
  Netns(std::string ip, std::string name, fs::path log)
      : ip_(std::move(ip)), name_(std::move(name)), log_(std::move(log)) {
    made_ = run({ip_, "netns", "add", name_}, log_);
  }
  ~Netns() {
    if (made_) run({ip_, "netns", "delete", name_}, log_);
  }
  Netns(const Netns&) = delete;
  Netns& operator=(const Netns&) = delete;

  bool made() const { return made_; }
  const std::string& name() const { return name_; }
  // Runs ip with these arguments inside the namespace.
  bool ip(std::vector<std::string> arguments) const {
    arguments.insert(arguments.begin(), {ip_, "-n", name_});
    return run(arguments, log_);
  }

 private:
  std::string ip_;
  std::string name_;
  fs::path log_;
  bool made_ = false;
};

// The calling thread in a network namespace until the end of the scope. /proc/net is the main
// thread's view, and the tests run on the main thread.
class InNamespace {
 public:
  explicit InNamespace(const Netns& netns)
      : home_(::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC)) {
    const UniqueFd target(::open(("/run/netns/" + netns.name()).c_str(), O_RDONLY | O_CLOEXEC));
    entered_ = home_ && target && ::setns(target.get(), CLONE_NEWNET) == 0;
  }
  ~InNamespace() {
    if (entered_) ::setns(home_.get(), CLONE_NEWNET);
  }
  InNamespace(const InNamespace&) = delete;
  InNamespace& operator=(const InNamespace&) = delete;
  bool entered() const { return entered_; }

 private:
  UniqueFd home_;
  bool entered_ = false;
};

// The test's own look at NetworkManager, over the same private bus.
namespace nm {

const QString kService = QStringLiteral("org.freedesktop.NetworkManager");
const QString kManagerPath = QStringLiteral("/org/freedesktop/NetworkManager");
const QString kManager = QStringLiteral("org.freedesktop.NetworkManager");
const QString kActive = QStringLiteral("org.freedesktop.NetworkManager.Connection.Active");

QDBusMessage callService(const QString& service, const QString& path, const QString& interface,
                         const QString& method, const QList<QVariant>& arguments) {
  QDBusMessage message = QDBusMessage::createMethodCall(service, path, interface, method);
  message.setArguments(arguments);
  message.setAutoStartService(false);
  return QDBusConnection::systemBus().call(message, QDBus::Block, 5000);
}

QDBusMessage call(const QString& path, const QString& interface, const QString& method,
                  const QList<QVariant>& arguments = {}) {
  return callService(kService, path, interface, method, arguments);
}

bool ok(const QDBusMessage& reply) {
  return reply.type() == QDBusMessage::ReplyMessage && !reply.arguments().isEmpty();
}

QVariant property(const QString& path, const QString& interface, const QString& name) {
  const QDBusMessage reply = call(path, QStringLiteral("org.freedesktop.DBus.Properties"),
                                  QStringLiteral("Get"), {interface, name});
  return ok(reply) ? reply.arguments().at(0).value<QDBusVariant>().variant() : QVariant();
}

QString objectPath(const QDBusMessage& reply) {
  return ok(reply) ? reply.arguments().at(0).value<QDBusObjectPath>().path() : QString();
}

bool onBus() {
  const QDBusMessage reply = callService(
      QStringLiteral("org.freedesktop.DBus"), QStringLiteral("/org/freedesktop/DBus"),
      QStringLiteral("org.freedesktop.DBus"), QStringLiteral("NameHasOwner"), {kService});
  return ok(reply) && reply.arguments().at(0).toBool();
}

std::uint32_t state() { return property(kManagerPath, kManager, QStringLiteral("State")).toUInt(); }

QString profile(const char* uuid) {
  return objectPath(call(QStringLiteral("/org/freedesktop/NetworkManager/Settings"),
                         QStringLiteral("org.freedesktop.NetworkManager.Settings"),
                         QStringLiteral("GetConnectionByUuid"), {QString::fromLatin1(uuid)}));
}

// The active connections of a profile.
std::vector<QString> activeOf(const QString& profile) {
  std::vector<QString> found;
  const QVariant all = property(kManagerPath, kManager, QStringLiteral("ActiveConnections"));
  for (const QDBusObjectPath& active : qdbus_cast<QList<QDBusObjectPath>>(all)) {
    const QVariant of = property(active.path(), kActive, QStringLiteral("Connection"));
    if (of.value<QDBusObjectPath>().path() == profile) found.push_back(active.path());
  }
  return found;
}

std::uint32_t activeState(const QString& active) {
  return property(active, kActive, QStringLiteral("State")).toUInt();
}

QString activate(const QString& profile) {
  const QDBusObjectPath none(QStringLiteral("/"));
  return objectPath(call(kManagerPath, kManager, QStringLiteral("ActivateConnection"),
                         {QVariant::fromValue(QDBusObjectPath(profile)), QVariant::fromValue(none),
                          QVariant::fromValue(none)}));
}

QString device(const char* interface) {
  return objectPath(call(kManagerPath, kManager, QStringLiteral("GetDeviceByIpIface"),
                         {QString::fromLatin1(interface)}));
}

std::uint32_t deviceState(const QString& device) {
  return property(device, QStringLiteral("org.freedesktop.NetworkManager.Device"),
                  QStringLiteral("State"))
      .toUInt();
}

// Takes down whatever the tests' profiles brought up; true once none of them is active.
bool takeDownOurs() {
  for (const char* uuid : kProfiles) {
    for (const QString& active : activeOf(profile(uuid))) {
      call(kManagerPath, kManager, QStringLiteral("DeactivateConnection"),
           {QVariant::fromValue(QDBusObjectPath(active))});
    }
  }
  return eventually([] {
    for (const char* uuid : kProfiles) {
      if (!activeOf(profile(uuid)).empty()) return false;
    }
    return true;
  });
}

}  // namespace nm

// Everything the tests start, made on first use and ended once the tests are over: the private
// system bus and the two namespaces with the veth between them; NetworkManager is started and
// stopped by the suite that wants it.
class Lab {
 public:
  static Lab& get() {
    if (!instance()) instance().reset(new Lab);
    return *instance();
  }
  static void end() { instance().reset(); }
  static bool made() { return static_cast<bool>(instance()); }

  // Why this machine cannot run these tests (skip); empty when it can.
  const std::string& unusable() const { return unusable_; }
  // What went wrong although it should not have (failure); empty when nothing did.
  const std::string& fault() const { return fault_; }

  // Empty when NetworkManager is up and manages nm0 and nm1, else what went wrong. Its run and
  // state folders outlive it: started again, it takes the lines still up back.
  std::string startNetworkManager() {
    const fs::path folder = dir_.path() / "nm";
    const fs::path profiles = folder / "profiles";
    std::error_code error;
    fs::create_directories(profiles, error);
    std::string config = readFile(fs::path(KEMTO_NM_FILES) / "NetworkManager.conf");
    config = std::regex_replace(config, std::regex("@PROFILES@"), profiles.string());
    if (error || config.empty()) return "cannot prepare " + folder.string();
    if (!writeFile((folder / "NetworkManager.conf").string(), config))
      return "cannot write its config";
    for (const fs::directory_entry& entry :
         fs::directory_iterator(fs::path(KEMTO_NM_FILES) / "profiles")) {
      const fs::path to = profiles / entry.path().filename();
      if (!writeFile(to.string(), readFile(entry.path())) || ::chmod(to.c_str(), 0600) != 0) {
        return "cannot write the profile " + to.string();
      }
    }
    const fs::path log = folder / "NetworkManager.log";
    networkManager_ = Process::start(
        {ip_, "netns", "exec", nmNs_->name(), unshare_, "-m", sh_,
         KEMTO_NM_FILES "/networkmanager.sh", folder.string(), networkManagerProgram_},
        log.string());
    const auto running = [&] { return networkManager_ && networkManager_->running(); };
    if (!eventually([&] { return !running() || nm::onBus(); }, 30s) || !running()) {
      return "NetworkManager did not come on the bus; " + tail(log);
    }
    for (const char* name : {"nm0", "nm1"}) {
      if (!eventually(
              [&] {
                const QString device = nm::device(name);
                return !device.isEmpty() && nm::deviceState(device) >= kDeviceDisconnected;
              },
              30s)) {
        return std::string("NetworkManager does not manage ") + name + "; " + tail(log);
      }
    }
    for (const char* uuid : kProfiles) {
      if (nm::profile(uuid).isEmpty()) return std::string("no profile ") + uuid + "; " + tail(log);
    }
    return {};
  }

  // The daemon's process id: ip, unshare and the script each exec the next, so the process
  // started becomes NetworkManager itself.
  pid_t networkManagerPid() const { return networkManager_ ? networkManager_->pid() : -1; }

  void stopNetworkManager() {
    networkManager_.reset();
    if (!unusable_.empty() || !fault_.empty()) return;
    eventually([] { return !nm::onBus(); });
  }

  std::string ip() const { return ip_; }
  fs::path log() const { return log_; }
  fs::path folder() const { return dir_.path(); }
  std::string namespaceName(const std::string& role) const {
    return "kemto" + std::to_string(::getpid()) + "-" + role;
  }

 private:
  static std::unique_ptr<Lab>& instance() {
    static std::unique_ptr<Lab> lab;
    return lab;
  }

  Lab() {
    if (::geteuid() != 0) {
      unusable_ = "needs root to make network namespaces and run NetworkManager";
      return;
    }
    ip_ = findProgram("ip");
    unshare_ = findProgram("unshare");
    sh_ = findProgram("sh");
    networkManagerProgram_ = findProgram("NetworkManager");
    const std::string busDaemon = findProgram("dbus-daemon");
    const std::pair<const std::string*, const char*> programs[] = {
        {&ip_, "ip"},
        {&unshare_, "unshare"},
        {&sh_, "sh"},
        {&networkManagerProgram_, "NetworkManager"},
        {&busDaemon, "dbus-daemon"}};
    for (const auto& [program, name] : programs) {
      if (program->empty()) {
        unusable_ = std::string("no ") + name + " on this machine";
        return;
      }
    }
    if (dir_.path().empty()) {
      fault_ = "cannot make a temporary folder";
      return;
    }
    log_ = dir_.path() / "lab.log";
    removeLeftovers();
    nmNs_.emplace(ip_, namespaceName("nm"), log_);
    peerNs_.emplace(ip_, namespaceName("peer"), log_);
    if (!nmNs_->made() || !peerNs_->made()) {
      unusable_ = "cannot make network namespaces (ip netns add failed); " + tail(log_);
      return;
    }
    if (!nmNs_->ip({"link", "add", "nm0", "type", "veth", "peer", "name", "peer0", "netns",
                    peerNs_->name()}) ||
        !nmNs_->ip({"link", "add", "nm1", "type", "veth", "peer", "name", "peer1", "netns",
                    peerNs_->name()})) {
      unusable_ = "cannot make the veth pairs; " + tail(log_);
      return;
    }
    if (!nmNs_->ip({"link", "set", "lo", "up"}) ||
        !peerNs_->ip({"address", "add", "192.0.2.1/24", "dev", "peer0"}) ||
        !peerNs_->ip({"link", "set", "peer0", "up"}) ||
        !peerNs_->ip({"address", "add", "198.51.100.1/24", "dev", "peer1"}) ||
        !peerNs_->ip({"link", "set", "peer1", "up"})) {
      fault_ = "cannot set up the veth pairs; " + tail(log_);
      return;
    }
    fault_ = startBus(busDaemon);
  }

  // A dbus-daemon with the system bus's configuration, listening in the test's folder.
  std::string startBus(const std::string& busDaemon) {
    std::string config = readFile("/usr/share/dbus-1/system.conf");
    const std::string socket = (dir_.path() / "system_bus_socket").string();
    const std::regex listen("<listen>[^<]*</listen>");
    if (!std::regex_search(config, listen)) return "no <listen> in the system bus configuration";
    config = std::regex_replace(config, listen, "<listen>unix:path=" + socket + "</listen>");
    // No forking, no user switch, no pid file, no syslog and no activation of services.
    config = std::regex_replace(config,
                                std::regex("<(user|pidfile|servicehelper)>[^<]*</\\1>|<fork/>|"
                                           "<syslog/>|<standard_system_servicedirs/>"),
                                "");
    // The policy files beside the original, NetworkManager's among them.
    config = std::regex_replace(config, std::regex("<includedir>system\\.d</includedir>"),
                                "<includedir>/usr/share/dbus-1/system.d</includedir>");
    const fs::path configFile = dir_.path() / "system.conf";
    if (!writeFile(configFile.string(), config)) return "cannot write " + configFile.string();

    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0) return "no pipe";
    UniqueFd readEnd(ends[0]);
    UniqueFd writeEnd(ends[1]);
    bus_ = Process::start(
        {busDaemon, "--nofork", "--config-file=" + configFile.string(), "--print-address=3"},
        (dir_.path() / "dbus-daemon.log").string(), writeEnd.get());
    writeEnd.reset();
    const std::string address = firstLine(readEnd.get(), 10000);
    if (address.empty()) {
      return "the bus did not start; " + tail(dir_.path() / "dbus-daemon.log");
    }
    ::setenv("DBUS_SYSTEM_BUS_ADDRESS", address.c_str(), 1);
    return {};
  }

  // What runs that were killed left behind (their daemons died with them): namespaces and
  // folders named after a process that is gone.
  void removeLeftovers() {
    const auto gone = [](const std::string& pid) {
      return ::kill(std::stoi(pid), 0) != 0 && errno == ESRCH;
    };
    std::error_code error;
    std::smatch match;
    for (const fs::directory_entry& entry : fs::directory_iterator("/run/netns", error)) {
      const std::string name = entry.path().filename().string();
      if (std::regex_match(name, match, std::regex("kemto([0-9]{1,9})-(nm|peer|client)")) &&
          gone(match[1])) {
        run({ip_, "netns", "delete", name}, log_);
      }
    }
    for (const fs::directory_entry& entry : fs::directory_iterator("/tmp", error)) {
      const std::string name = entry.path().filename().string();
      if (std::regex_match(name, match, std::regex("kemto-nm([0-9]{1,9})-[A-Za-z0-9]{6}")) &&
          gone(match[1])) {
        std::error_code ignored;
        fs::remove_all(entry.path(), ignored);
      }
    }
  }

  // Declared in the order of making; ended in the reverse order.
  TemporaryFolder dir_{"kemto-nm" + std::to_string(::getpid())};
  fs::path log_;
  std::string ip_, unshare_, sh_, networkManagerProgram_;
  std::string unusable_, fault_;
  std::optional<Netns> nmNs_, peerNs_;
  std::optional<Process> bus_;
  std::optional<Process> networkManager_;
};

class LabEnvironment : public testing::Environment {
 public:
  void TearDown() override { Lab::end(); }
};

// A namespace for the test thread: a veth pair c0/c1, both up, and the routes of a case.
class ClientNamespace {
 public:
  explicit ClientNamespace(const std::vector<std::vector<std::string>>& routes)
      : netns_(Lab::get().ip(), Lab::get().namespaceName("client"), Lab::get().log()) {
    ready_ = netns_.made() &&
             netns_.ip({"link", "add", "c0", "type", "veth", "peer", "name", "c1"}) &&
             netns_.ip({"link", "set", "c0", "up"}) && netns_.ip({"link", "set", "c1", "up"});
    for (const std::vector<std::string>& route : routes) ready_ = ready_ && netns_.ip(route);
  }
  bool ready() const { return ready_; }
  const Netns& netns() const { return netns_; }

 private:
  Netns netns_;
  bool ready_ = false;
};

const std::vector<std::vector<std::string>> kDefaultRoute = {
    {"route", "add", "default", "dev", "c0"}};
const std::vector<std::vector<std::string>> kNoRoute = {};

}  // namespace kemto::test
