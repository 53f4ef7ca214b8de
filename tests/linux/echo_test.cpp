#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/capability.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

#include "fakes/memory_log.h"
#include "linux/lib/namespace_child.h"
#include "linux/lib/temporary_folder.h"
#include "platform/linux/echo_linux.h"
#include "platform/linux/unique_fd.h"
#include "session/ping_worker.h"

namespace kemto {
namespace {

using test::bringLoopbackUp;
using test::lastError;
using test::writeFile;

using Result = Echo::Result;
using std::chrono::milliseconds;
using SteadyClock = std::chrono::steady_clock;

constexpr int kTimeoutMs = 1000;  // what the ping worker waits for each reply

const char* nameOf(Result result) {
  switch (result) {
    case Result::reply:
      return "reply";
    case Result::timeout:
      return "timeout";
    case Result::error:
      return "error";
  }
  return "?";
}

long long millisecondsSince(SteadyClock::time_point start) {
  return std::chrono::duration_cast<milliseconds>(SteadyClock::now() - start).count();
}

// ---------------------------------------------------------------------------------------------
// Child processes in network namespaces of their own.

// What a child process tells the test about its run. A plain struct: it goes through a pipe.
struct Report {
  enum Status : int { passed, skipped, failed };
  Status status = failed;
  int count = 0;                  // results used
  std::array<int, 16> results{};  // Echo::Result values, in the order the echoes ran
  long long elapsedMs = 0;
  char note[256] = {};

  void add(Result result) {
    if (count < static_cast<int>(results.size())) results[count++] = static_cast<int>(result);
  }
  Result result(int i) const { return static_cast<Result>(results[i]); }
};
static_assert(std::is_trivially_copyable_v<Report>, "a report goes through a pipe as its bytes");

Report problem(Report::Status status, const std::string& note) {
  Report report;
  report.status = status;
  std::snprintf(report.note, sizeof report.note, "%s", note.c_str());
  return report;
}

// Which ICMP sockets a namespace lets this process open.
enum class Sockets { raw, ping, none };

// The network a child sets up for itself before it runs the test's body.
struct Sandbox {
  Sockets sockets = Sockets::raw;
  bool ignoreEchoes = false;     // the kernel answers no echo request, IPv4 or IPv6
  bool mountNamespace = false;   // a mount namespace too, private from the test's
  bool strangerAddress = false;  // 2001:db8::2 on loopback besides ::1
  // Runs while raw sockets can still be opened; returns what went wrong, or nothing.
  std::function<std::string()> beforeDroppingRaw = nullptr;
};

constexpr const char* kStrangerIpv6 = "2001:db8::2";

// The kernel's struct in6_ifreq, which the C library does not declare.
struct Ipv6AddressRequest {
  in6_addr address;
  std::uint32_t prefixLength;
  int interfaceIndex;
};

bool addLoopbackAddress(const char* text) {
  Ipv6AddressRequest request{};
  if (::inet_pton(AF_INET6, text, &request.address) != 1) return false;
  request.prefixLength = 128;
  request.interfaceIndex = static_cast<int>(::if_nametoindex("lo"));
  UniqueFd fd(::socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  return fd && request.interfaceIndex > 0 && ::ioctl(fd.get(), SIOCSIFADDR, &request) == 0;
}

// Waits until a fresh IPv6 address of loopback can be bound (it starts out tentative).
bool waitUntilUsable(const char* text) {
  sockaddr_in6 address{};
  address.sin6_family = AF_INET6;
  if (::inet_pton(AF_INET6, text, &address.sin6_addr) != 1) return false;
  const SteadyClock::time_point start = SteadyClock::now();
  while (millisecondsSince(start) < 5000) {
    UniqueFd fd(::socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (fd && ::bind(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
      return true;
    }
    std::this_thread::sleep_for(milliseconds(10));
  }
  return false;
}

// Takes CAP_NET_RAW from this process for good; threads made later inherit the loss.
bool dropRawSockets() {
  if (::prctl(PR_CAPBSET_DROP, CAP_NET_RAW, 0, 0, 0) != 0) return false;
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  std::array<__user_cap_data_struct, _LINUX_CAPABILITY_U32S_3> data{};
  if (::syscall(SYS_capget, &header, data.data()) != 0) return false;
  const std::uint32_t bit = 1u << (CAP_NET_RAW % 32);
  auto& word = data[CAP_NET_RAW / 32];
  word.effective &= ~bit;
  word.permitted &= ~bit;
  word.inheritable &= ~bit;
  return ::syscall(SYS_capset, &header, data.data()) == 0;
}

bool canOpen(int family, int type) {
  return static_cast<bool>(UniqueFd(
      ::socket(family, type, family == AF_INET ? int{IPPROTO_ICMP} : int{IPPROTO_ICMPV6})));
}

// Sets up the child's network in its fresh namespace; a report that is not `passed` says why it
// could not.
Report enterSandbox(const Sandbox& sandbox) {
  if (!bringLoopbackUp()) return problem(Report::failed, lastError("bringing lo up"));
  const bool ping = sandbox.sockets == Sockets::ping;
  if (!test::allowPingSockets(ping)) {
    return problem(Report::failed, lastError("writing ping_group_range"));
  }
  if (sandbox.ignoreEchoes) {
    if (!writeFile("/proc/sys/net/ipv4/icmp_echo_ignore_all", "1")) {
      return problem(Report::failed, lastError("writing icmp_echo_ignore_all"));
    }
    const char* ipv6 = "/proc/sys/net/ipv6/icmp/echo_ignore_all";
    if (::access(ipv6, F_OK) != 0) {
      return problem(Report::skipped,
                     "this kernel cannot ignore IPv6 echoes (no " + std::string(ipv6) + ")");
    }
    if (!writeFile(ipv6, "1"))
      return problem(Report::failed, lastError("writing " + std::string(ipv6)));
  }
  if (!waitUntilUsable("::1")) return problem(Report::failed, "::1 did not come up on lo");
  if (sandbox.strangerAddress) {
    if (!addLoopbackAddress(kStrangerIpv6)) {
      return problem(Report::failed, lastError("adding 2001:db8::2 to lo"));
    }
    if (!waitUntilUsable(kStrangerIpv6)) {
      return problem(Report::failed, "2001:db8::2 did not come up on lo");
    }
  }
  if (sandbox.beforeDroppingRaw) {
    const std::string trouble = sandbox.beforeDroppingRaw();
    if (!trouble.empty()) return problem(Report::failed, trouble);
  }
  if (sandbox.sockets != Sockets::raw && !dropRawSockets()) {
    return problem(Report::failed, lastError("dropping CAP_NET_RAW"));
  }
  // The sandbox leaves the echo exactly one way (or none): prove it before the body runs.
  for (const int family : {AF_INET, AF_INET6}) {
    const char* name = family == AF_INET ? "IPv4" : "IPv6";
    if (canOpen(family, SOCK_DGRAM) != ping) {
      return problem(Report::failed, std::string(name) + " ping sockets are not as set up");
    }
    if (canOpen(family, SOCK_RAW) != (sandbox.sockets == Sockets::raw)) {
      return problem(Report::failed, std::string(name) + " raw sockets are not as set up");
    }
  }
  Report ready;
  ready.status = Report::passed;
  return ready;
}

// Runs `body` in a child process inside `sandbox` and brings back its report. The child's
// network namespace dies with it.
Report inSandbox(const Sandbox& sandbox, const std::function<Report()>& body) {
  const int namespaces = CLONE_NEWNET | (sandbox.mountNamespace ? CLONE_NEWNS : 0);
  const test::ChildResult child = test::inChild(namespaces, [&] {
    Report report = enterSandbox(sandbox);
    if (report.status == Report::passed) report = body();
    // The report is a plain struct: its bytes are the one value the child sends back.
    test::ChildResult sent;
    sent.status = test::ChildResult::passed;
    sent.values.emplace_back(reinterpret_cast<const char*>(&report), sizeof report);
    return sent;
  });
  if (child.status == test::ChildResult::skipped) return problem(Report::skipped, child.note);
  if (child.status != test::ChildResult::passed) return problem(Report::failed, child.note);
  Report report;
  if (child.values.size() != 1 || child.values[0].size() != sizeof report) {
    return problem(Report::failed, "the child process sent no report");
  }
  std::memcpy(&report, child.values[0].data(), sizeof report);
  return report;
}

#define EXPECT_REPORT_PASSED(report)                                       \
  do {                                                                     \
    if ((report).status == Report::skipped) GTEST_SKIP() << (report).note; \
    ASSERT_EQ((report).status, Report::passed) << (report).note;           \
  } while (false)

bool runningAsRoot() { return ::geteuid() == 0; }

#define SKIP_UNLESS_ROOT() \
  if (!runningAsRoot()) GTEST_SKIP() << "network namespaces need root (CAP_SYS_ADMIN)"

Report echoes(const std::string& host, std::uint16_t sequence, int timeoutMs) {
  IcmpEcho echo;
  Report report;
  const SteadyClock::time_point start = SteadyClock::now();
  report.add(echo.echo(host, sequence, timeoutMs));
  report.elapsedMs = millisecondsSince(start);
  report.status = Report::passed;
  return report;
}

const char* nameOf(Sockets sockets) {
  switch (sockets) {
    case Sockets::raw:
      return "RawSocket";
    case Sockets::ping:
      return "PingSocket";
    case Sockets::none:
      return "NoSocket";
  }
  return "?";
}

std::string familyName(const std::string& address) {
  return address.find(':') == std::string::npos ? "Ipv4" : "Ipv6";
}

// ---------------------------------------------------------------------------------------------
// The default namespace, as the program meets it.

bool pingSocketsAllowedHere() {
  unsigned long low = 1, high = 0;
  if (FILE* file = std::fopen("/proc/sys/net/ipv4/ping_group_range", "r")) {
    if (std::fscanf(file, "%lu %lu", &low, &high) != 2) low = 1, high = 0;
    std::fclose(file);
  }
  return low <= ::getgid() && ::getgid() <= high;
}

TEST(IcmpEcho, LoopbackAnswersInTheDefaultNamespace) {
  if (!runningAsRoot() && !pingSocketsAllowedHere()) {
    GTEST_SKIP() << "neither root (raw sockets) nor in net.ipv4.ping_group_range";
  }
  IcmpEcho echo;
  std::uint16_t sequence = 1;
  for (const char* host : {"127.0.0.1", "::1", "localhost"}) {
    EXPECT_EQ(echo.echo(host, sequence++, kTimeoutMs), Result::reply) << host;
  }
}

TEST(IcmpEcho, UnresolvableNameIsAnError) {
  IcmpEcho echo;
  for (const char* host : {"no-such-host.invalid", ""}) {
    EXPECT_EQ(echo.echo(host, 1, kTimeoutMs), Result::error) << "'" << host << "'";
  }
}

// The ping worker over the real service: a name that cannot be resolved (yet) is a lost reply;
// the worker tries again after each pause, resolving afresh, and says so once in the log.
TEST(IcmpEchoPingWorker, KeepsTryingANameThatCannotBeResolved) {
  test::MemoryLog memory;
  PingState state(std::make_shared<IcmpEcho>(), memory.log);
  state.publish(true, "no-such-host.invalid");
  int pauses = 0;
  state.pause = [&](milliseconds) {
    if (++pauses == 3) state.publish(false, "");
  };
  PingWorker::pingLoop(state, state.endedSessions());
  EXPECT_EQ(pauses, 3);
  EXPECT_EQ(state.nextSequence(), 4) << "one sequence number for each try";
  EXPECT_EQ(memory.lines(),
            (std::vector<std::string>{
                "Ping до no-such-host.invalid: започнат",
                "Ping до no-such-host.invalid: няма отговори от 12:00:00 (заявката не може да "
                "бъде изпратена)",
                "Ping до no-such-host.invalid: спрян"}));
}

// ---------------------------------------------------------------------------------------------
// Each way out, pinned in a namespace.

struct PathCase {
  Sockets sockets;
  const char* address;
};

int familyOf(const PathCase& path) {
  return familyName(path.address) == "Ipv4" ? AF_INET : AF_INET6;
}

void PrintTo(const PathCase& path, std::ostream* out) {
  *out << nameOf(path.sockets) << " to " << path.address;
}

std::string pathCaseName(const testing::TestParamInfo<PathCase>& info) {
  return std::string(nameOf(info.param.sockets)) + "_" + familyName(info.param.address);
}

const PathCase kPathCases[] = {
    {Sockets::raw, "127.0.0.1"},
    {Sockets::raw, "::1"},
    {Sockets::ping, "127.0.0.1"},
    {Sockets::ping, "::1"},
};

class IcmpEchoPath : public testing::TestWithParam<PathCase> {};

TEST_P(IcmpEchoPath, LoopbackAnswers) {
  SKIP_UNLESS_ROOT();
  const Report report = inSandbox({.sockets = GetParam().sockets},
                                  [] { return echoes(GetParam().address, 1, kTimeoutMs); });
  EXPECT_REPORT_PASSED(report);
  EXPECT_EQ(report.result(0), Result::reply) << nameOf(report.result(0));
}

TEST_P(IcmpEchoPath, SilentHostTimesOutAfterTheTimeOut) {
  SKIP_UNLESS_ROOT();
  const Report report = inSandbox({.sockets = GetParam().sockets, .ignoreEchoes = true},
                                  [] { return echoes(GetParam().address, 1, kTimeoutMs); });
  EXPECT_REPORT_PASSED(report);
  EXPECT_EQ(report.result(0), Result::timeout) << nameOf(report.result(0));
  EXPECT_GE(report.elapsedMs, kTimeoutMs);
  EXPECT_LT(report.elapsedMs, kTimeoutMs + 5000);
}

// Many callers at once, each waiting for its own reply among everyone's. With raw sockets each
// socket sees every reply on the host, and all of them here carry the same sequence number.
TEST_P(IcmpEchoPath, ManyThreadsAtOnceEachGetTheirReply) {
  SKIP_UNLESS_ROOT();
  const Report report = inSandbox({.sockets = GetParam().sockets}, [] {
    IcmpEcho echo;
    std::atomic<int> replies{0};
    {
      std::vector<std::jthread> threads;
      for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&echo, &replies] {
          for (int round = 0; round < 5; ++round) {
            if (echo.echo(GetParam().address, 7, kTimeoutMs) == Result::reply) ++replies;
          }
        });
      }
    }
    Report done;
    done.status = replies.load() == 40 ? Report::passed : Report::failed;
    std::snprintf(done.note, sizeof done.note, "%d of 40 echoes answered", replies.load());
    return done;
  });
  EXPECT_REPORT_PASSED(report);
}

INSTANTIATE_TEST_SUITE_P(IcmpEcho, IcmpEchoPath, testing::ValuesIn(kPathCases), pathCaseName);

TEST(IcmpEchoNoSocket, IsAnErrorForBothFamilies) {
  SKIP_UNLESS_ROOT();
  const Report report = inSandbox({.sockets = Sockets::none}, [] {
    IcmpEcho echo;
    Report results;
    results.add(echo.echo("127.0.0.1", 1, kTimeoutMs));
    results.add(echo.echo("::1", 2, kTimeoutMs));
    results.status = Report::passed;
    return results;
  });
  EXPECT_REPORT_PASSED(report);
  EXPECT_EQ(report.result(0), Result::error) << nameOf(report.result(0));
  EXPECT_EQ(report.result(1), Result::error) << nameOf(report.result(1));
}

// The name is looked up on every call: a change to the hosts file shows at the next echo.
TEST(IcmpEchoResolution, LooksTheNameUpOnEveryCall) {
  SKIP_UNLESS_ROOT();
  const test::TemporaryFolder folder("kemto-echo");
  ASSERT_FALSE(folder.path().empty()) << std::strerror(errno);
  const std::string hosts = (folder / "hosts").string();
  ASSERT_TRUE(writeFile(hosts, "127.0.0.1 localhost\n"));

  const Report report = inSandbox({.sockets = Sockets::raw, .mountNamespace = true}, [&] {
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        ::mount(hosts.c_str(), "/etc/hosts", nullptr, MS_BIND, nullptr) != 0) {
      return problem(Report::skipped, lastError("cannot bind a hosts file over /etc/hosts"));
    }
    IcmpEcho echo;
    Report results;
    const char* name = "kemto-probe.test";
    results.add(echo.echo(name, 1, kTimeoutMs));  // not known yet
    writeFile(hosts, "127.0.0.1 kemto-probe.test\n");
    results.add(echo.echo(name, 2, kTimeoutMs));
    writeFile(hosts, "192.0.2.1 kemto-probe.test\n");  // no route to it in this namespace
    results.add(echo.echo(name, 3, kTimeoutMs));
    writeFile(hosts, "::1 kemto-probe.test\n");
    results.add(echo.echo(name, 4, kTimeoutMs));
    results.status = Report::passed;
    return results;
  });
  EXPECT_REPORT_PASSED(report);
  ASSERT_EQ(report.count, 4);
  EXPECT_EQ(report.result(0), Result::error) << nameOf(report.result(0));
  EXPECT_EQ(report.result(1), Result::reply) << nameOf(report.result(1));
  EXPECT_EQ(report.result(2), Result::error) << nameOf(report.result(2));
  EXPECT_EQ(report.result(3), Result::reply) << nameOf(report.result(3));
}

// ---------------------------------------------------------------------------------------------
// Forged answers: in a namespace whose kernel ignores echo requests, a responder watches for the
// request and sends what the case says instead of the kernel's reply.

enum class Forgery {
  genuine,          // a true reply from the pinged address
  otherSequence,    // ... with the next sequence number
  otherIdentifier,  // ... with another identifier
  otherSource,      // ... from another local address
  otherType,        // an echo request with the same numbers and data
  alteredData,      // a true reply whose data differs in one byte
  shortData,        // a true reply with part of the data missing
  badChecksum,      // a true reply with a wrong checksum (IPv4: the kernel sums ICMPv6 itself)
};

std::vector<unsigned char> forge(Forgery forgery, int family, std::uint16_t identifier,
                                 std::uint16_t sequence, std::vector<unsigned char> data) {
  const bool v4 = family == AF_INET;
  std::uint8_t type = v4 ? 0 : 129;
  if (forgery == Forgery::otherType) type = v4 ? 8 : 128;
  if (forgery == Forgery::otherSequence) ++sequence;
  if (forgery == Forgery::otherIdentifier) ++identifier;
  if (forgery == Forgery::alteredData && !data.empty()) data[0] ^= 0x20;
  if (forgery == Forgery::shortData) data.resize(data.size() / 2);

  std::vector<unsigned char> packet = {type,
                                       0,
                                       0,
                                       0,
                                       static_cast<unsigned char>(identifier >> 8),
                                       static_cast<unsigned char>(identifier),
                                       static_cast<unsigned char>(sequence >> 8),
                                       static_cast<unsigned char>(sequence)};
  packet.insert(packet.end(), data.begin(), data.end());
  std::uint32_t sum = 0;
  for (std::size_t i = 0; i < packet.size(); i += 2) {
    sum += (packet[i] << 8) | (i + 1 < packet.size() ? packet[i + 1] : 0);
  }
  while (sum > 0xffff) sum = (sum & 0xffff) + (sum >> 16);
  std::uint16_t checksum = static_cast<std::uint16_t>(~sum);
  if (forgery == Forgery::badChecksum) checksum ^= 0x5a5a;
  packet[2] = static_cast<unsigned char>(checksum >> 8);
  packet[3] = static_cast<unsigned char>(checksum);
  return packet;
}

sockaddr_storage socketAddress(int family, const char* text) {
  sockaddr_storage address{};
  address.ss_family = static_cast<sa_family_t>(family);
  if (family == AF_INET) {
    ::inet_pton(AF_INET, text, &reinterpret_cast<sockaddr_in&>(address).sin_addr);
  } else {
    ::inet_pton(AF_INET6, text, &reinterpret_cast<sockaddr_in6&>(address).sin6_addr);
  }
  return address;
}

socklen_t lengthOf(int family) {
  return family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6);
}

// Answers the first echo request it sees with the forged packets, in order, on its own thread.
class Responder {
 public:
  Responder(int family, std::vector<Forgery> packets)
      : family_(family), packets_(std::move(packets)) {}
  ~Responder() {
    if (thread_.joinable()) thread_.join();
  }

  // Opens the raw sockets; to be called while they can still be had.
  std::string open() {
    const int protocol = family_ == AF_INET ? int{IPPROTO_ICMP} : int{IPPROTO_ICMPV6};
    listener_.reset(::socket(family_, SOCK_RAW | SOCK_CLOEXEC, protocol));
    genuine_.reset(::socket(family_, SOCK_RAW | SOCK_CLOEXEC, protocol));
    stranger_.reset(::socket(family_, SOCK_RAW | SOCK_CLOEXEC, protocol));
    if (!listener_ || !genuine_ || !stranger_) return lastError("responder sockets");
    const timeval wait{5, 0};
    ::setsockopt(listener_.get(), SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
    const sockaddr_storage own = socketAddress(family_, target());
    const sockaddr_storage other =
        socketAddress(family_, family_ == AF_INET ? "127.0.0.2" : kStrangerIpv6);
    if (::bind(genuine_.get(), reinterpret_cast<const sockaddr*>(&own), lengthOf(family_)) != 0 ||
        ::bind(stranger_.get(), reinterpret_cast<const sockaddr*>(&other), lengthOf(family_)) !=
            0) {
      return lastError("binding responder sockets");
    }
    return {};
  }

  void start() {
    thread_ = std::thread([this] { run(); });
  }
  void finish() {
    if (thread_.joinable()) thread_.join();
  }

  const char* target() const { return family_ == AF_INET ? "127.0.0.1" : "::1"; }

 private:
  void run() {
    std::array<unsigned char, 2048> packet;
    for (;;) {
      sockaddr_storage from{};
      socklen_t fromLength = sizeof from;
      const ssize_t size = ::recvfrom(listener_.get(), packet.data(), packet.size(), 0,
                                      reinterpret_cast<sockaddr*>(&from), &fromLength);
      if (size < 0) return;  // nothing came: the echo's own checks will tell
      std::size_t at = 0;
      if (family_ == AF_INET) at = (packet[0] & 0x0fu) * 4u;
      if (static_cast<std::size_t>(size) < at + 8) continue;
      const unsigned char* icmp = packet.data() + at;
      if (icmp[0] != (family_ == AF_INET ? 8 : 128)) continue;
      const std::uint16_t identifier = static_cast<std::uint16_t>((icmp[4] << 8) | icmp[5]);
      const std::uint16_t sequence = static_cast<std::uint16_t>((icmp[6] << 8) | icmp[7]);
      const unsigned char* end = packet.data() + size;
      const std::vector<unsigned char> data(icmp + 8, end);
      for (const Forgery forgery : packets_) {
        const std::vector<unsigned char> forged =
            forge(forgery, family_, identifier, sequence, data);
        const int fd = forgery == Forgery::otherSource ? stranger_.get() : genuine_.get();
        ::sendto(fd, forged.data(), forged.size(), 0, reinterpret_cast<const sockaddr*>(&from),
                 fromLength);
      }
      return;
    }
  }

  int family_;
  std::vector<Forgery> packets_;
  UniqueFd listener_, genuine_, stranger_;
  std::thread thread_;
};

struct ForgeryCase {
  const char* name;
  std::vector<Forgery> packets;
  Result overRaw;   // what the echo says on a raw socket
  Result overPing;  // and on a ping socket
  bool ipv4Only = false;
};

const ForgeryCase kForgeryCases[] = {
    {"Genuine", {Forgery::genuine}, Result::reply, Result::reply},
    {"OtherSequence", {Forgery::otherSequence}, Result::timeout, Result::timeout},
    {"OtherIdentifier", {Forgery::otherIdentifier}, Result::timeout, Result::timeout},
    {"OtherSource", {Forgery::otherSource}, Result::timeout, Result::timeout},
    {"OtherType", {Forgery::otherType}, Result::timeout, Result::timeout},
    {"StrangersThenGenuine",
     {Forgery::otherSequence, Forgery::otherIdentifier, Forgery::otherSource, Forgery::otherType,
      Forgery::genuine},
     Result::reply,
     Result::reply},
    {"AlteredData", {Forgery::alteredData}, Result::error, Result::error},
    {"ShortData", {Forgery::shortData}, Result::error, Result::error},
    // The kernel drops a bad sum before a ping socket sees it; a raw socket gets it as it came.
    {"BadChecksum", {Forgery::badChecksum}, Result::error, Result::timeout, true},
};

void PrintTo(const ForgeryCase& forgery, std::ostream* out) { *out << forgery.name; }

using ForgeryParam = std::tuple<ForgeryCase, PathCase>;

class IcmpEchoForgedReply : public testing::TestWithParam<ForgeryParam> {};

TEST_P(IcmpEchoForgedReply, IsJudgedByTypeNumbersSourceAndData) {
  SKIP_UNLESS_ROOT();
  const auto& [forgeryCase, path] = GetParam();
  const int family = familyOf(path);

  Responder responder(family, forgeryCase.packets);
  const Report report = inSandbox({.sockets = path.sockets,
                                   .ignoreEchoes = true,
                                   .strangerAddress = family == AF_INET6,
                                   .beforeDroppingRaw = [&] { return responder.open(); }},
                                  [&] {
                                    responder.start();
                                    const Report report = echoes(responder.target(), 0x4242, 500);
                                    responder.finish();
                                    return report;
                                  });
  EXPECT_REPORT_PASSED(report);
  const Result expected = path.sockets == Sockets::raw ? forgeryCase.overRaw : forgeryCase.overPing;
  EXPECT_EQ(report.result(0), expected)
      << "got " << nameOf(report.result(0)) << ", expected " << nameOf(expected);
}

// Every case over every way out, but the checksum case only where there is a sum of ours to spoil.
std::vector<ForgeryParam> forgeryParams() {
  std::vector<ForgeryParam> params;
  for (const ForgeryCase& forgery : kForgeryCases) {
    for (const PathCase& path : kPathCases) {
      if (!forgery.ipv4Only || familyOf(path) == AF_INET) params.emplace_back(forgery, path);
    }
  }
  return params;
}

std::string forgeryParamName(const testing::TestParamInfo<ForgeryParam>& info) {
  const auto& [forgery, path] = info.param;
  return std::string(forgery.name) + "_" + nameOf(path.sockets) + "_" + familyName(path.address);
}

INSTANTIATE_TEST_SUITE_P(IcmpEcho, IcmpEchoForgedReply, testing::ValuesIn(forgeryParams()),
                         forgeryParamName);

}  // namespace
}  // namespace kemto
