// Child processes with namespaces of their own, for tests that mount, fill or switch things that
// must not outlive them: the child unshares its namespaces, runs the test's body and sends its
// result back through a pipe; its namespaces, and whatever was mounted or switched in them, die
// with it. Also what a child in a fresh network namespace needs first: loopback up, and the ping
// sockets allowed or refused.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <net/if.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <exception>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/linux/unique_fd.h"

namespace kemto::test {

inline std::string lastError(const std::string& what) { return what + ": " + std::strerror(errno); }

inline bool writeFile(const std::string& path, const std::string& bytes) {
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_TRUNC | O_CREAT | O_CLOEXEC, 0644));
  return fd && ::write(fd.get(), bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
}

// A fresh network namespace has loopback down.
inline bool bringLoopbackUp() {
  UniqueFd fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  ifreq request{};
  std::strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
  if (!fd || ::ioctl(fd.get(), SIOCGIFFLAGS, &request) != 0) return false;
  request.ifr_flags |= IFF_UP;
  return ::ioctl(fd.get(), SIOCSIFFLAGS, &request) == 0;
}

// Lets every group open ICMP ping sockets in this network namespace, or none
// (net.ipv4.ping_group_range is the namespace's own).
inline bool allowPingSockets(bool allowed) {
  return writeFile("/proc/sys/net/ipv4/ping_group_range", allowed ? "0 2147483647" : "1 0");
}

// What a child sends back through the pipe: its status, a note, and the values the test checks.
struct ChildResult {
  enum Status { passed, skipped, failed };
  Status status = failed;
  std::string note;
  std::vector<std::string> values;
};

inline ChildResult problem(ChildResult::Status status, const std::string& note) {
  ChildResult result;
  result.status = status;
  result.note = note;
  return result;
}

namespace detail {

inline void appendField(std::string& out, const std::string& field) {
  const std::uint64_t size = field.size();
  out.append(reinterpret_cast<const char*>(&size), sizeof size);
  out += field;
}

inline std::string serialize(const ChildResult& result) {
  std::string out;
  appendField(out, std::to_string(static_cast<int>(result.status)));
  appendField(out, result.note);
  for (const std::string& value : result.values) appendField(out, value);
  return out;
}

inline bool deserialize(std::string_view in, ChildResult& result) {
  std::vector<std::string> fields;
  while (!in.empty()) {
    std::uint64_t size = 0;
    if (in.size() < sizeof size) return false;
    std::memcpy(&size, in.data(), sizeof size);
    in.remove_prefix(sizeof size);
    if (in.size() < size) return false;
    fields.emplace_back(in.substr(0, size));
    in.remove_prefix(size);
  }
  if (fields.size() < 2) return false;
  result.status = static_cast<ChildResult::Status>(std::stoi(fields[0]));
  result.note = fields[1];
  result.values.assign(fields.begin() + 2, fields.end());
  return true;
}

}  // namespace detail

// Owns a child process: kills and reaps it unless it was reaped already.
class ChildProcess {
 public:
  explicit ChildProcess(pid_t pid) : pid_(pid) {}
  ~ChildProcess() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    reap();
  }
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  pid_t pid() const { return pid_; }
  int reap() {
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    pid_ = -1;
    return status;
  }

 private:
  pid_t pid_;
};

// Runs `body` in a child process that first unshares `namespaces` (CLONE_NEWNET, CLONE_NEWNS...;
// with a mount namespace its mounts are made private first), and brings back its result. A
// child that cannot make its namespaces is skipped; one that throws, or sends nothing within
// 60 s, has failed.
inline ChildResult inChild(int namespaces, const std::function<ChildResult()>& body) {
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC) != 0) return problem(ChildResult::failed, lastError("pipe2"));
  UniqueFd readEnd(ends[0]);
  UniqueFd writeEnd(ends[1]);
  std::fflush(nullptr);
  const pid_t pid = ::fork();
  if (pid < 0) return problem(ChildResult::failed, lastError("fork"));
  if (pid == 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);  // never outlives the test
    readEnd.reset();
    ChildResult result;
    if (::unshare(namespaces) != 0) {
      result = problem(ChildResult::skipped, lastError("cannot make namespaces (unshare)"));
    } else if ((namespaces & CLONE_NEWNS) &&
               ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
      result = problem(ChildResult::skipped, lastError("cannot make the mounts private"));
    } else {
      try {
        result = body();
      } catch (const std::exception& e) {
        result = problem(ChildResult::failed, std::string("exception: ") + e.what());
      } catch (...) {
        result = problem(ChildResult::failed, "unknown exception");
      }
    }
    const std::string bytes = detail::serialize(result);
    std::string_view rest = bytes;
    while (!rest.empty()) {
      const ssize_t n = ::write(writeEnd.get(), rest.data(), rest.size());
      if (n <= 0) ::_exit(1);
      rest.remove_prefix(static_cast<size_t>(n));
    }
    ::_exit(0);
  }

  ChildProcess child(pid);
  writeEnd.reset();
  std::string bytes;
  using Clock = std::chrono::steady_clock;
  const Clock::time_point deadline = Clock::now() + std::chrono::seconds(60);
  for (;;) {
    const long long left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    pollfd ready{readEnd.get(), POLLIN, 0};
    if (left <= 0 || ::poll(&ready, 1, static_cast<int>(left)) != 1) {
      return problem(ChildResult::failed, "the child process did not finish within 60 s");
    }
    char buffer[4096];
    const ssize_t n = ::read(readEnd.get(), buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    bytes.append(buffer, static_cast<size_t>(n));
  }
  const int status = child.reap();
  ChildResult result;
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0 || !detail::deserialize(bytes, result)) {
    return problem(ChildResult::failed, "the child process did not end well");
  }
  return result;
}

}  // namespace kemto::test

// Skips the test when the child was skipped; otherwise fails it unless the child passed.
#define EXPECT_CHILD_PASSED(result)                                                  \
  do {                                                                               \
    if ((result).status == ::kemto::test::ChildResult::skipped) {                    \
      GTEST_SKIP() << (result).note;                                                 \
    }                                                                                \
    ASSERT_EQ((result).status, ::kemto::test::ChildResult::passed) << (result).note; \
  } while (false)
