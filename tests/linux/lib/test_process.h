// Processes a Linux test starts (daemons, mocks, ip): found in PATH, reading nothing, their output
// in a file, stopped and reaped by their owner, and killed with the test process so that none
// outlives a crashed run.
//
// The kill comes from PR_SET_PDEATHSIG, which fires when the *thread* that started the process
// ends, not the process: start a process that must live on from the test's main thread (or a
// thread that outlives it), never from a helper thread that ends before it should.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

extern char** environ;

namespace kemto::test {

using SteadyClock = std::chrono::steady_clock;

inline long long millisecondsSince(SteadyClock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(SteadyClock::now() - start).count();
}

// The program's file: `name` itself when it holds a slash, else the first match in PATH.
inline std::string inPath(const std::string& name) {
  if (name.find('/') != std::string::npos) return ::access(name.c_str(), X_OK) == 0 ? name : "";
  const char* path = std::getenv("PATH");
  std::istringstream folders(path != nullptr ? path : "/usr/bin:/bin");
  for (std::string folder; std::getline(folders, folder, ':');) {
    const std::string candidate = (folder.empty() ? "." : folder) + "/" + name;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return {};
}

// A process the test started: stopped (SIGTERM, then SIGKILL) and reaped when the owner goes.
class Process {
 public:
  // Starts argv[0] (searched in PATH) with the test's environment, changed by `changes`
  // ("NAME=value" sets NAME, a bare "NAME" takes it out); stdin is /dev/null, stdout and stderr
  // go to the end of `output`, and `extraFd`, when given, becomes its file descriptor 3. The
  // process is killed when the thread that started it ends (see above), so that even a crashed
  // test leaves no daemon behind.
  static std::optional<Process> start(const std::vector<std::string>& argv,
                                      const std::string& output, int extraFd = -1,
                                      const std::vector<std::string>& changes = {}) {
    const std::string program = inPath(argv.at(0));
    if (program.empty()) return std::nullopt;
    std::vector<char*> args;
    for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
    args.push_back(nullptr);
    std::vector<char*> environment;
    const auto nameOf = [](std::string_view variable) {
      return variable.substr(0, variable.find('='));
    };
    for (char** variable = environ; *variable != nullptr; ++variable) {
      const bool changed = std::any_of(changes.begin(), changes.end(), [&](const std::string& c) {
        return nameOf(c) == nameOf(*variable);
      });
      if (!changed) environment.push_back(*variable);
    }
    for (const std::string& change : changes) {
      if (change.find('=') != std::string::npos) {
        environment.push_back(const_cast<char*>(change.c_str()));
      }
    }
    environment.push_back(nullptr);
    const pid_t parent = ::getpid();
    const pid_t pid = ::fork();
    if (pid < 0) return std::nullopt;
    if (pid == 0) {  // only async-signal-safe calls from here on
      const int in = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
      const int out = ::open(output.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
      if (in < 0 || out < 0 || ::dup2(in, 0) < 0 || ::dup2(out, 1) < 0 || ::dup2(out, 2) < 0) {
        ::_exit(127);
      }
      if (extraFd >= 0) {
        if (extraFd == 3 ? ::fcntl(3, F_SETFD, 0) < 0 : ::dup2(extraFd, 3) < 0) ::_exit(127);
      }
      if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || ::getppid() != parent) ::_exit(127);
      ::execve(program.c_str(), args.data(), environment.data());
      ::_exit(127);
    }
    return Process(pid);
  }

  Process(Process&& other) noexcept : pid_(other.pid_) { other.pid_ = -1; }
  Process& operator=(Process&& other) noexcept {
    if (this != &other) {
      stop();
      pid_ = std::exchange(other.pid_, -1);
    }
    return *this;
  }
  Process(const Process&) = delete;
  ~Process() { stop(); }

  pid_t pid() const { return pid_; }

  // Whether it still runs; reaps it when it ended.
  bool running() {
    if (pid_ <= 0) return false;
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == 0) return true;
    pid_ = -1;
    return false;
  }

  // Waits for it to end by itself; its exit status, or -1 when it had to be killed.
  int wait(std::chrono::milliseconds limit) {
    const SteadyClock::time_point start = SteadyClock::now();
    while (pid_ > 0 && millisecondsSince(start) < limit.count()) {
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    stop();
    return -1;
  }

  // SIGTERM, and SIGKILL when it has not ended within 10 s (a daemon may take a while to let its
  // devices go).
  void stop() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    ::kill(pid_, SIGCONT);  // a stopped process must run to die of SIGTERM
    const SteadyClock::time_point start = SteadyClock::now();
    int status = 0;
    while (::waitpid(pid_, &status, WNOHANG) == 0) {
      if (millisecondsSince(start) > 10000) {
        ::kill(pid_, SIGKILL);
        while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
        }
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    pid_ = -1;
  }

 private:
  explicit Process(pid_t pid) : pid_(pid) {}
  pid_t pid_;
};

// What a process prints on `fd` up to its first line end (say, the address a dbus-daemon prints
// with --print-address), without the line end; empty when nothing came within `limitMs`.
inline std::string firstLine(int fd, int limitMs) {
  std::string printed;
  char buffer[256];
  pollfd ready{fd, POLLIN, 0};
  while (printed.find('\n') == std::string::npos && ::poll(&ready, 1, limitMs) == 1) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n <= 0) break;
    printed.append(buffer, static_cast<size_t>(n));
  }
  const size_t end = printed.find('\n');
  return end == std::string::npos ? std::string() : printed.substr(0, end);
}

}  // namespace kemto::test
