// The connection service against the real NetworkManager daemon, which the tests start on a
// private system bus in network namespaces of their own:
//
//   kemto<pid>-nm: NetworkManager, nm0 ==veth== peer0 (192.0.2.1/24) :kemto<pid>-peer
//                                  nm1 ==veth== peer1 (198.51.100.1/24)
//
// and, for the route rule, the test thread itself in a third namespace (kemto<pid>-client) whose
// routes each case sets. Profiles and NetworkManager's configuration are in
// tests/linux/networkmanager.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QDBusVariant>
#include <QEventLoop>
#include <QList>
#include <QObject>
#include <QString>
#include <QTimer>
#include <QVariant>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <mutex>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/linux/connection_linux.h"
#include "platform/linux/unique_fd.h"

namespace kemto {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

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

// Everything Qt reports; the service must not produce any of it.
std::mutex qtMessageLock;
std::vector<std::string> qtMessages;

void recordQtMessage(QtMsgType, const QMessageLogContext&, const QString& text) {
  std::lock_guard lock(qtMessageLock);
  qtMessages.push_back(text.toStdString());
}

std::size_t qtMessageCount() {
  std::lock_guard lock(qtMessageLock);
  return qtMessages.size();
}

template <class Condition>
bool eventually(Condition condition, std::chrono::milliseconds within = 10s) {
  const Clock::time_point deadline = Clock::now() + within;
  while (!condition()) {
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

std::string readFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

bool writeFile(const fs::path& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  return static_cast<bool>(out.flush());
}

std::string tail(const fs::path& path, std::size_t lines = 25) {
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
std::string findProgram(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::string folders = std::string(path ? path : "") + ":/usr/sbin:/sbin:/usr/bin:/bin";
  std::size_t at = 0;
  while (at <= folders.size()) {
    std::size_t end = folders.find(':', at);
    if (end == std::string::npos) end = folders.size();
    const std::string candidate = folders.substr(at, end - at) + "/" + name;
    if (end > at && ::access(candidate.c_str(), X_OK) == 0) return candidate;
    at = end + 1;
  }
  return {};
}

// A child process, ended (TERM, then KILL) and reaped by its owner. It also dies with the test
// process, so no daemon outlives a crashed run.
class Process {
 public:
  Process() = default;
  Process(Process&& other) noexcept : pid_(std::exchange(other.pid_, -1)) {}
  Process& operator=(Process&& other) noexcept {
    if (this != &other) {
      stop();
      pid_ = std::exchange(other.pid_, -1);
    }
    return *this;
  }
  ~Process() { stop(); }

  // argv[0] is a full path. Standard output goes to output when given, else with standard
  // error to the end of the file log.
  static Process start(const std::vector<std::string>& argv, const fs::path& log, int output = -1) {
    std::vector<char*> args;
    for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
    args.push_back(nullptr);
    UniqueFd in(::open("/dev/null", O_RDONLY | O_CLOEXEC));
    UniqueFd err(::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600));
    Process process;
    if (!in || !err) return process;
    const pid_t parent = ::getpid();
    const pid_t pid = ::fork();
    if (pid == 0) {
      ::prctl(PR_SET_PDEATHSIG, SIGTERM);
      if (::getppid() != parent) ::_exit(127);
      ::dup2(in.get(), 0);
      ::dup2(output >= 0 ? output : err.get(), 1);
      ::dup2(err.get(), 2);
      ::execv(args[0], args.data());
      ::_exit(127);
    }
    process.pid_ = pid;
    return process;
  }

  pid_t pid() const { return pid_; }

  bool running() {
    if (pid_ < 0) return false;
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == 0) return true;
    pid_ = -1;
    return false;
  }

  // Waits for the end and gives the exit code; -1 when it did not end within the time.
  int wait(std::chrono::milliseconds within) {
    int code = -1;
    eventually(
        [&] {
          int status = 0;
          if (pid_ < 0 || ::waitpid(pid_, &status, WNOHANG) != pid_) return false;
          pid_ = -1;
          code = WIFEXITED(status) ? WEXITSTATUS(status) : 128;
          return true;
        },
        within);
    return code;
  }

  void stop() {
    if (pid_ < 0) return;
    ::kill(pid_, SIGTERM);
    ::kill(pid_, SIGCONT);  // a stopped process must run to die of SIGTERM
    if (wait(10s) == -1 && pid_ >= 0) {
      ::kill(pid_, SIGKILL);
      int status = 0;
      ::waitpid(pid_, &status, 0);
    }
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
};

// Runs a program to its end; true when it succeeded.
bool run(const std::vector<std::string>& argv, const fs::path& log) {
  Process process = Process::start(argv, log);
  return process.wait(20s) == 0;
}

// A folder of the test's own, removed with everything in it.
class TempDir {
 public:
  TempDir() {
    std::string pattern = "/tmp/kemto-nm" + std::to_string(::getpid()) + "-XXXXXX";
    if (::mkdtemp(pattern.data()) != nullptr) path_ = pattern;
  }
  ~TempDir() {
    std::error_code ignored;
    if (!path_.empty()) fs::remove_all(path_, ignored);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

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
    if (!writeFile(folder / "NetworkManager.conf", config)) return "cannot write its config";
    for (const fs::directory_entry& entry :
         fs::directory_iterator(fs::path(KEMTO_NM_FILES) / "profiles")) {
      const fs::path to = profiles / entry.path().filename();
      if (!writeFile(to, readFile(entry.path())) || ::chmod(to.c_str(), 0600) != 0) {
        return "cannot write the profile " + to.string();
      }
    }
    const fs::path log = folder / "NetworkManager.log";
    networkManager_ = Process::start(
        {ip_, "netns", "exec", nmNs_->name(), unshare_, "-m", sh_,
         KEMTO_NM_FILES "/networkmanager.sh", folder.string(), networkManagerProgram_},
        log);
    if (!eventually([&] { return !networkManager_.running() || nm::onBus(); }, 30s) ||
        !networkManager_.running()) {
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
  pid_t networkManagerPid() const { return networkManager_.pid(); }

  void stopNetworkManager() {
    networkManager_.stop();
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
    if (!writeFile(configFile, config)) return "cannot write " + configFile.string();

    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0) return "no pipe";
    UniqueFd readEnd(ends[0]);
    UniqueFd writeEnd(ends[1]);
    bus_ = Process::start(
        {busDaemon, "--nofork", "--config-file=" + configFile.string(), "--print-address=1"},
        dir_.path() / "dbus-daemon.log", writeEnd.get());
    writeEnd.reset();
    std::string address;
    pollfd ready{readEnd.get(), POLLIN, 0};
    char buffer[512];
    while (address.find('\n') == std::string::npos && ::poll(&ready, 1, 10000) == 1) {
      const ssize_t got = ::read(readEnd.get(), buffer, sizeof buffer);
      if (got <= 0) break;
      address.append(buffer, static_cast<std::size_t>(got));
    }
    if (address.find('\n') == std::string::npos) {
      return "the bus did not start; " + tail(dir_.path() / "dbus-daemon.log");
    }
    address.resize(address.find('\n'));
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
  TempDir dir_;
  fs::path log_;
  std::string ip_, unshare_, sh_, networkManagerProgram_;
  std::string unusable_, fault_;
  std::optional<Netns> nmNs_, peerNs_;
  Process bus_;
  Process networkManager_;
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

// Answers that came again after the first, by what they answered; a test with any fails.
std::vector<std::string> repeatedAnswers;

// What a call of the service answered through its callback.
template <class T>
struct Answer {
  bool came = false;
  bool atOnce = false;  // during the call itself
  T value{};
  Clock::duration took{};
};

// Starts a call of the service that answers through a callback and runs the event loop, as the
// program's GUI thread does, until the answer comes or `within` has passed. An answer that comes
// again, whenever it comes, lands in repeatedAnswers.
template <class T>
Answer<T> await(const std::string& what,
                const std::function<void(std::function<void(const T&)>)>& start,
                std::chrono::milliseconds within) {
  struct Waiting {
    Answer<T> answer;
    QEventLoop* loop = nullptr;
    bool inCall = true;
  };
  auto waiting = std::make_shared<Waiting>();
  QEventLoop loop;
  waiting->loop = &loop;
  const Clock::time_point began = Clock::now();
  start([waiting, what, began](const T& value) {
    if (waiting->answer.came) {
      repeatedAnswers.push_back(what);
      return;
    }
    waiting->answer = {true, waiting->inCall, value, Clock::now() - began};
    if (waiting->loop) waiting->loop->quit();
  });
  waiting->inCall = false;
  if (!waiting->answer.came) {
    QTimer limit;
    limit.setSingleShot(true);
    QObject::connect(&limit, &QTimer::timeout, &loop, &QEventLoop::quit);
    limit.start(within);
    loop.exec();
  }
  waiting->loop = nullptr;
  EXPECT_TRUE(waiting->answer.came) << what << ": no answer within " << within.count() << " ms";
  return waiting->answer;
}

Answer<bool> checkAvailable(NetworkManagerConnection& connection) {
  return await<bool>(
      "the check",
      [&](std::function<void(const bool&)> answer) {
        connection.checkAvailable([answer](bool available) { answer(available); });
      },
      30s);
}

Answer<Connection::Dialled> dial(NetworkManagerConnection& connection, const std::string& name,
                                 std::chrono::milliseconds within = 120s) {
  return await<Connection::Dialled>(
      "the dial of '" + name + "'",
      [&](std::function<void(const Connection::Dialled&)> done) { connection.dial(name, done); },
      within);
}

// What a hang-up answered.
struct HungUp {
  Connection::HangUp outcome = Connection::HangUp::failed;
  std::string reason;
};

Answer<HungUp> hangUp(NetworkManagerConnection& connection, std::uint32_t id) {
  return await<HungUp>(
      "the hang-up of " + std::to_string(id),
      [&](std::function<void(const HungUp&)> done) {
        connection.hangUp(id, [done](Connection::HangUp outcome, const std::string& reason) {
          done({outcome, reason});
        });
      },
      30s);
}

bool startsWith(const std::string& text, const std::string& start) {
  return text.compare(0, start.size(), start) == 0;
}

// Runs the event loop until the condition holds, looking every 20 ms, for at most `within`.
template <class Condition>
bool eventLoopUntil(Condition condition, std::chrono::milliseconds within = 10s) {
  const Clock::time_point deadline = Clock::now() + within;
  QEventLoop loop;
  QTimer look;
  QObject::connect(&look, &QTimer::timeout, &loop, [&] {
    if (condition() || Clock::now() >= deadline) loop.quit();
  });
  look.start(20ms);
  if (!condition()) loop.exec();
  return condition();
}

void runEventLoopFor(std::chrono::milliseconds duration) {
  eventLoopUntil([] { return false; }, duration);
}

// A timer on the test thread that ticks every 50 ms while the event loop runs; it keeps the
// longest time that went by without a tick.
class Ticker {
 public:
  Ticker() : last_(Clock::now()) {
    QObject::connect(&timer_, &QTimer::timeout, &timer_, [this] {
      const Clock::time_point now = Clock::now();
      longestGap_ = std::max(longestGap_, now - last_);
      last_ = now;
      ++ticks_;
    });
    timer_.start(50ms);
  }
  int ticks() const { return ticks_; }
  Clock::duration longestGap() const { return std::max(longestGap_, Clock::now() - last_); }

 private:
  QTimer timer_;
  Clock::time_point last_;
  Clock::duration longestGap_{};
  int ticks_ = 0;
};

// A process stopped with SIGSTOP, continued at the end of the scope.
class Stopped {
 public:
  explicit Stopped(pid_t pid) : pid_(pid), stopped_(::kill(pid, SIGSTOP) == 0) {}
  ~Stopped() {
    if (stopped_) ::kill(pid_, SIGCONT);
  }
  Stopped(const Stopped&) = delete;
  Stopped& operator=(const Stopped&) = delete;
  bool stopped() const { return stopped_; }

 private:
  pid_t pid_;
  bool stopped_;
};

// The calls of the service under test must neither print nor log, and answer once; Qt's
// messages and repeated answers are caught.
class Quiet : public testing::Test {
 protected:
  void SetUp() override {
    messages_ = qtMessageCount();
    repeated_ = repeatedAnswers.size();
  }
  void TearDown() override {
    for (std::size_t i = repeated_; i < repeatedAnswers.size(); ++i) {
      ADD_FAILURE() << "answered more than once: " << repeatedAnswers[i];
    }
    std::lock_guard lock(qtMessageLock);
    for (std::size_t i = messages_; i < qtMessages.size(); ++i) {
      ADD_FAILURE() << "Qt message: " << qtMessages[i];
    }
  }

  // Skips or fails unless the lab is up.
  static std::string labProblem(bool& skip) {
    const Lab& lab = Lab::get();
    skip = !lab.unusable().empty();
    return skip ? lab.unusable() : lab.fault();
  }

 private:
  std::size_t messages_ = 0;
  std::size_t repeated_ = 0;
};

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
    const Answer<bool> available = checkAvailable(connection);
    ASSERT_TRUE(available.came);
    EXPECT_EQ(available.value, c.available);
  }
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
         EXPECT_TRUE(startsWith(away.value.reason, "NetworkManager is not running"))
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
      EXPECT_EQ(dialled.value.reason, "no connection name given");
    } else {
      EXPECT_EQ(dialled.value.reason, "no connection profile named \"" + name + "\"");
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
       "IP configuration could not be reserved (no address available, or a time-out)"},
      {"another program takes it down", "kemto dhcp", kDhcp,
       [](const QString& activation) {
         nm::call(nm::kManagerPath, nm::kManager, QStringLiteral("DeactivateConnection"),
                  {QVariant::fromValue(QDBusObjectPath(activation))});
       },
       "a user or another program disconnected the device"},
      {"another profile takes the device", "kemto dhcp", kDhcp,
       [](const QString&) { nm::activate(nm::profile(kNightLine)); },
       "another connection was started on the device"},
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
    server.emplace(Process::start(
        {Lab::get().ip(), "netns", "exec", Lab::get().namespaceName("peer"), dnsmasq,
         "--keep-in-foreground", "--conf-file=/dev/null", "--port=0", "--interface=peer0",
         "--bind-interfaces", "--dhcp-range=192.0.2.50,192.0.2.99,255.255.255.0,1h",
         "--dhcp-leasefile=" + (folder / "dnsmasq.leases").string(),
         "--pid-file=" + (folder / "dnsmasq.pid").string(), "--user=root", "--log-facility=-"},
        folder / "dnsmasq.log"));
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
  EXPECT_TRUE(startsWith(dialled.value.reason, "NetworkManager is not running"))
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
    // answered, it would have said "connected (local)".
    ClientNamespace client(kDefaultRoute);
    ASSERT_TRUE(client.ready());
    InNamespace inside(client.netns());
    ASSERT_TRUE(inside.entered());
    const Ticker ticker;
    const Answer<bool> available = checkAvailable(connection);
    ASSERT_TRUE(available.came);
    EXPECT_TRUE(available.value);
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
    EXPECT_EQ(dialled.value.reason, "NetworkManager did not answer within 3 s");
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
    EXPECT_EQ(hungUp.value.reason, "NetworkManager did not answer within 3 s");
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
         connection.checkAvailable([answered](bool) { answered(); });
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
         connection.checkAvailable([end](bool) { end(); });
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
      {"Нощна връзка", "NetworkManager is not running: "},
      {"", "no connection name given"},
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
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ClientNamespace client(c.routes);
    ASSERT_TRUE(client.ready()) << tail(Lab::get().log());
    InNamespace inside(client.netns());
    ASSERT_TRUE(inside.entered());
    NetworkManagerConnection connection;
    const Answer<bool> available = checkAvailable(connection);
    ASSERT_TRUE(available.came);
    EXPECT_EQ(available.value, c.available)
        << readFile("/proc/net/route") << readFile("/proc/net/ipv6_route");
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
      {"no reason", 0, 0, "NetworkManager gave no reason"},
      {"no secrets", 9, 0, "no secrets were given for the connection"},
      {"login failed", 10, 0, "login failed"},
      {"timed out", 6, 0, "the connection timed out"},
      {"the device went down, no word why", 3, 0, "the device it was using was disconnected"},
      {"the device went down, for an unknown reason", 3, 1,
       "the device it was using was disconnected"},
      {"the device went down for want of an address", 3, 5,
       "IP configuration could not be reserved (no address available, or a time-out)"},
      {"the modem found no carrier", 3, 25, "no carrier could be established"},
      {"a device's reason does not count when the connection has its own", 9, 5,
       "no secrets were given for the connection"},
      {"the last device reason known", 3, 67, "the Wi-Fi P2P peer could not be found"},
      {"a device reason newer than these words", 3, 68,
       "the device went down (NetworkManager's reason 68)"},
      {"a reason newer than these words", 15, 0, "NetworkManager took it down (its reason 15)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(activationFailure(c.activeReason, c.deviceReason), c.words);
  }
}

// ---------------------------------------------------------------------------------------------
// The route rule on the kernel's tables as text.

TEST(NetworkManagerRouteTable, FindsAnIPv4DefaultRouteInUse) {
  const std::string heading =
      "Iface\tDestination\tGateway \tFlags\tRefCnt\tUse\tMetric\tMask\t\tMTU\tWindow\tIRTT\n";
  const std::string link = "eth0\t000200C0\t00000000\t0001\t0\t0\t0\t00FFFFFF\t0\t0\t0\n";
  struct Case {
    const char* what;
    std::string table;
    bool found;
  };
  const Case cases[] = {
      {"empty", "", false},
      {"heading only", heading, false},
      {"a link route", heading + link, false},
      {"default via a gateway",
       heading + "eth0\t00000000\t010200C0\t0003\t0\t0\t0\t00000000\t0\t0\t0\n" + link, true},
      {"default over a device, after another route, no line end",
       heading + link + "ppp0\t00000000\t00000000\t0001\t0\t0\t0\t00000000\t0\t0\t0", true},
      {"a default that is not up",
       heading + "eth0\t00000000\t010200C0\t0002\t0\t0\t0\t00000000\t0\t0\t0\n", false},
      {"an unreachable default",
       heading + "*\t00000000\t00000000\t0201\t0\t0\t0\t00000000\t0\t0\t0\n", false},
      {"half the address space (0.0.0.0/1)",
       heading + "tun0\t00000000\t00000000\t0001\t0\t0\t0\t00000080\t0\t0\t0\n", false},
      {"a cut line", heading + "eth0\t00000000\t010200C0\t0003\n", false},
      {"not numbers", heading + "eth0\tdefault\t010200C0\t0003\t0\t0\t0\t0x0\t0\t0\t0\n", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(hasDefaultRoute4(c.table), c.found);
  }
}

TEST(NetworkManagerRouteTable, FindsAnIPv6DefaultRouteInUse) {
  const std::string zero = "00000000000000000000000000000000";
  const std::string linkLocal = "fe800000000000000000000000000000 40 " + zero + " 00 " + zero +
                                " 00000100 00000001 00000000 00000001     eth0\n";
  // The kernel's own reject entry, listed in every namespace.
  const std::string nullEntry =
      zero + " 00 " + zero + " 00 " + zero + " ffffffff 00000001 00000000 00200200       lo\n";
  struct Case {
    const char* what;
    std::string table;
    bool found;
  };
  const Case cases[] = {
      {"empty", "", false},
      {"the reject entry and a link route", linkLocal + nullEntry, false},
      {"default via a gateway",
       linkLocal + zero + " 00 " + zero + " 00 fd000000000000000000000000000001" +
           " 00000400 00000002 00000000 00000003     eth0\n" + nullEntry,
       true},
      {"default over a device, no line end",
       zero + " 00 " + zero + " 00 " + zero + " 00000400 00000001 00000000 00000001       c0",
       true},
      {"an unreachable default",
       zero + " 00 " + zero + " 00 " + zero + " 00000400 00000001 00000000 00200200       lo\n",
       false},
      {"half the address space (::/1)",
       zero + " 01 " + zero + " 00 " + zero + " 00000400 00000001 00000000 00000001     tun0\n",
       false},
      {"a cut line", zero + " 00 " + zero + " 00 " + zero + "\n", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(hasDefaultRoute6(c.table), c.found);
  }
}

}  // namespace
}  // namespace kemto

int main(int argc, char** argv) {
  testing::InitGoogleTest(&argc, argv);
  qInstallMessageHandler(kemto::recordQtMessage);
  // The program runs the service on its GUI thread, whose event loop carries the exchanges: the
  // tests run the event loop of their own thread while they wait for an answer.
  QCoreApplication application(argc, argv);
  testing::AddGlobalTestEnvironment(new kemto::LabEnvironment);
  return RUN_ALL_TESTS();
}
