// The home a Linux desktop service's test program lives in, and what its tests share: temporary
// XDG folders and runtime folder, no session bus and no desktop named, so that nothing touches the
// user's files or the network (DesktopHome, set up once for the whole program); environment
// variables and folder modes changed for a while; and work done as another user.
#pragma once

#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>

#include "linux/lib/temporary_folder.h"
#include "platform/linux/unique_fd.h"

namespace kemto::test {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

inline constexpr auto kPatience = std::chrono::seconds(20);  // a bound for every wait, never a goal

// Waits until the condition holds; false when it still does not after kPatience.
inline bool waitFor(const std::function<bool()>& condition) {
  const auto deadline = Clock::now() + kPatience;
  while (!condition()) {
    if (Clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

// Sets or clears an environment variable and puts the old value back.
class EnvironmentVariable {
 public:
  explicit EnvironmentVariable(std::string name) : name_(std::move(name)) {
    if (const char* value = std::getenv(name_.c_str())) old_ = value;
  }
  ~EnvironmentVariable() {
    if (old_) {
      ::setenv(name_.c_str(), old_->c_str(), 1);
    } else {
      ::unsetenv(name_.c_str());
    }
  }
  EnvironmentVariable(const EnvironmentVariable&) = delete;
  EnvironmentVariable& operator=(const EnvironmentVariable&) = delete;

  void set(const std::string& value) { ::setenv(name_.c_str(), value.c_str(), 1); }
  void unset() { ::unsetenv(name_.c_str()); }

 private:
  std::string name_;
  std::optional<std::string> old_;
};

// Gives a folder its mode for a while (to make it unwritable), then the old one back.
class FolderMode {
 public:
  FolderMode(fs::path folder, fs::perms mode) : folder_(std::move(folder)) {
    old_ = fs::status(folder_).permissions();
    fs::permissions(folder_, mode, fs::perm_options::replace);
  }
  ~FolderMode() {
    std::error_code ignored;
    fs::permissions(folder_, old_, fs::perm_options::replace, ignored);
  }
  FolderMode(const FolderMode&) = delete;
  FolderMode& operator=(const FolderMode&) = delete;

 private:
  fs::path folder_;
  fs::perms old_;
};

inline void writeFile(const fs::path& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary);
  out << bytes;
  if (!out.flush()) throw std::runtime_error("cannot write " + path.string());
}

inline unsigned modeOf(const fs::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

inline bool runsAsRoot() { return ::geteuid() == 0; }

// The unprivileged user and group that the tests become to see what another user meets.
inline constexpr uid_t kNobody = 65534;

// Runs `work` in a child process that first becomes the user nobody (so it needs root), and gives
// back what it returned; nothing when the child could not become nobody or gave no answer within
// kPatience. Killed and reaped before this returns.
inline std::optional<std::string> asNobody(const std::function<std::string()>& work) {
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC) != 0) throw std::runtime_error("pipe2 failed");
  UniqueFd readEnd(ends[0]);
  UniqueFd writeEnd(ends[1]);
  const pid_t pid = ::fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    readEnd.reset();
    if (::setgroups(0, nullptr) != 0 || ::setgid(kNobody) != 0 || ::setuid(kNobody) != 0) {
      ::_exit(1);
    }
    const std::string answer = work();
    const bool sent = ::write(writeEnd.get(), answer.data(), answer.size()) ==
                      static_cast<ssize_t>(answer.size());
    ::_exit(sent ? 0 : 1);
  }
  writeEnd.reset();
  std::string answer;
  bool complete = false;
  const auto deadline = Clock::now() + kPatience;
  for (;;) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    pollfd ready{readEnd.get(), POLLIN, 0};
    if (left.count() <= 0 || ::poll(&ready, 1, static_cast<int>(left.count())) <= 0) break;
    char buffer[512];
    const ssize_t n = ::read(readEnd.get(), buffer, sizeof buffer);
    if (n <= 0) {
      complete = n == 0;
      break;
    }
    answer.append(buffer, static_cast<size_t>(n));
  }
  ::kill(pid, SIGKILL);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (!complete || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
  return answer;
}

// ---------------------------------------------------------------------------------------------
// The test program's home.

inline std::string desktopFile(const std::string& exec, const std::string& mimeTypes) {
  return "[Desktop Entry]\nType=Application\nName=Recorder\nExec=" + exec +
         "\nMimeType=" + mimeTypes + "\n";
}

class DesktopHome : public ::testing::Environment {
 public:
  // With `handlerExec` (an Exec value: a program and its quoting), that program is the desktop's
  // default handler for text files, folders and https addresses; without, there is none.
  explicit DesktopHome(std::string handlerExec = {}) : handlerExec_(std::move(handlerExec)) {}

  void SetUp() override {
    root_ = std::make_unique<TemporaryFolder>("kemto-desktop");
    const fs::path& root = root_->path();
    if (root.empty()) throw std::runtime_error("cannot make the test program's home (mkdtemp)");
    for (const char* folder :
         {"home", "data/applications", "data-dirs", "config", "config-dirs", "run", "records"}) {
      fs::create_directories(root / folder);
    }
    fs::permissions(root / "run", fs::perms::owner_all, fs::perm_options::replace);
    ::setenv("HOME", (root / "home").c_str(), 1);
    ::setenv("XDG_DATA_HOME", (root / "data").c_str(), 1);
    ::setenv("XDG_DATA_DIRS", (root / "data-dirs").c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (root / "config").c_str(), 1);
    ::setenv("XDG_CONFIG_DIRS", (root / "config-dirs").c_str(), 1);
    ::setenv("XDG_RUNTIME_DIR", (root / "run").c_str(), 1);
    ::setenv("KEMTO_RECORD_DIR", (root / "records").c_str(), 1);
    // Local files only, and a session bus address that leads nowhere.
    ::setenv("GIO_USE_VFS", "local", 1);
    ::setenv("DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + (root / "no-bus").string()).c_str(), 1);
    ::unsetenv("XDG_CURRENT_DESKTOP");
    ::unsetenv("GTK_USE_PORTAL");

    if (handlerExec_.empty()) return;
    const std::string& recorder = handlerExec_;
    writeFile(root / "data/applications/kemto-test-open.desktop",
              desktopFile(recorder + " %f", "text/plain;inode/directory;"));
    writeFile(root / "data/applications/kemto-test-browser.desktop",
              desktopFile(recorder + " %u", "x-scheme-handler/https;"));
    writeFile(root / "config/mimeapps.list",
              "[Default Applications]\n"
              "text/plain=kemto-test-open.desktop\n"
              "inode/directory=kemto-test-open.desktop\n"
              "x-scheme-handler/https=kemto-test-browser.desktop\n");
  }
  void TearDown() override { root_.reset(); }

 private:
  std::string handlerExec_;
  std::unique_ptr<TemporaryFolder> root_;
};

}  // namespace kemto::test
