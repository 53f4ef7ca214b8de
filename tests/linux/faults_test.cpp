// Faults from outside the program: a settings folder that cannot be written, a full disk, a
// process killed in the middle of a save, and a ping host that stops answering. Each runs in a
// child process with namespaces of its own, so nothing it mounts or switches outlives it.
#include <dirent.h>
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
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <ostream>
#include <random>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "fakes/memory_log.h"
#include "linux/lib/namespace_child.h"
#include "linux/lib/read_file.h"
#include "linux/lib/temporary_folder.h"
#include "persist/settingsfile.h"
#include "platform/error.h"
#include "platform/filetext.h"
#include "platform/linux/echo_linux.h"
#include "platform/linux/files_linux.h"
#include "platform/linux/unique_fd.h"
#include "session/ping_worker.h"

namespace kemto {
namespace {

using test::bringLoopbackUp;
using test::ChildProcess;
using test::ChildResult;
using test::inChild;
using test::lastError;
using test::problem;
using test::writeFile;

using std::chrono::milliseconds;
using SteadyClock = std::chrono::steady_clock;

long long millisecondsSince(SteadyClock::time_point start) {
  return std::chrono::duration_cast<milliseconds>(SteadyClock::now() - start).count();
}

bool runningAsRoot() { return ::geteuid() == 0; }

#define SKIP_UNLESS_ROOT() \
  if (!runningAsRoot()) GTEST_SKIP() << "mount and network namespaces need root (CAP_SYS_ADMIN)"

// ---------------------------------------------------------------------------------------------
// Files.

// The whole file, or "<unreadable: reason>".
std::string readFile(const std::string& path) {
  std::string reason;
  const std::optional<std::string> bytes = test::readWholeFile(path, &reason);
  return bytes ? *bytes : "<unreadable: " + reason + ">";
}

// The names in a folder, sorted, one a line; names starting with `skip` left out.
std::string listing(const std::string& folder, const std::string& skip = "") {
  std::vector<std::string> names;
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator(folder, error)) {
    const std::string name = entry.path().filename().string();
    if (skip.empty() || name.rfind(skip, 0) != 0) names.push_back(name);
  }
  if (error) return "<unlistable: " + error.message() + ">";
  std::sort(names.begin(), names.end());
  std::string text;
  for (const std::string& name : names) text += name + "\n";
  return text;
}

// Two different settings, as the file holds them.
SessionSettings oldSettings() {
  SessionSettings settings;
  settings.dtstarton = kPickerDay + EncodeTime(2, 0, 0);
  settings.edialupname = "нощна линия";
  settings.cbping = true;
  settings.epinghost = "192.0.2.1";
  settings.dtendon = kPickerDay + EncodeTime(6, 30, 0);
  settings.setCbend(true);
  settings.setRbdiscon(true);
  return settings;
}

SessionSettings newSettings() {
  SessionSettings settings;
  settings.dtstarton = kPickerDay + EncodeTime(23, 15, 0);
  settings.edialupname = "dsl";
  settings.eexepath = "/usr/bin/downloader";
  settings.eexeoptions = "--all --quiet --resume";
  settings.epinghost = "gateway.example";
  return settings;
}

// ---------------------------------------------------------------------------------------------
// A settings folder that cannot take the new file: the save fails with the box's text, and the
// old file, the folder and a later load are as they were.

enum class Fill { nothing, space, inodes };

struct FolderFault {
  const char* name;
  const char* tmpfsOptions;  // a tmpfs with these options; nullptr: a bind mount of a plain folder
  bool readOnly;             // remounted read-only once the old file is in place
  Fill fill;                 // what is used up once the old file is in place
  int expectedError;
};

void PrintTo(const FolderFault& fault, std::ostream* out) { *out << fault.name; }

const FolderFault kFolderFaults[] = {
    {"ReadOnlyTmpfs", "size=64k", true, Fill::nothing, EROFS},
    {"ReadOnlyBindMount", nullptr, true, Fill::nothing, EROFS},
    {"DiskFull", "size=64k", false, Fill::space, ENOSPC},
    {"NoInodeLeft", "size=64k,nr_inodes=16", false, Fill::inodes, ENOSPC},
};

constexpr const char* kFillerPrefix = "filler";

// Uses up the space or the inodes of the folder's file system with files named filler*.
std::string useUp(const std::string& folder, Fill fill) {
  if (fill == Fill::space) {
    UniqueFd fd(
        ::open((folder + "/" + kFillerPrefix).c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644));
    if (!fd) return lastError("creating the filler");
    const std::string block(4096, 'f');
    for (;;) {
      const ssize_t n = ::write(fd.get(), block.data(), block.size());
      if (n > 0) continue;
      if (n < 0 && errno == ENOSPC) break;
      return lastError("filling the disk");
    }
    // Nothing more fits, not even a byte.
    if (::write(fd.get(), "f", 1) == 1) return "the disk took more after ENOSPC";
  } else if (fill == Fill::inodes) {
    for (int i = 0;; ++i) {
      UniqueFd fd(::open((folder + "/" + kFillerPrefix + std::to_string(i)).c_str(),
                         O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644));
      if (fd) continue;
      if (errno == ENOSPC) break;
      return lastError("using up the inodes");
    }
  }
  return {};
}

class SettingsFolderFault : public testing::TestWithParam<FolderFault> {};

TEST_P(SettingsFolderFault, SaveFailsCleanlyAndTheOldFileStays) {
  SKIP_UNLESS_ROOT();
  const FolderFault& fault = GetParam();
  test::TemporaryFolder base("kemto-faults");
  ASSERT_FALSE(base.path().empty()) << lastError("mkdtemp");
  const std::string folder = (base / "app").string();
  ASSERT_EQ(::mkdir(folder.c_str(), 0755), 0) << lastError("mkdir");
  const std::string ini = folder + "/" + kSettingsFileName;
  const Utf8FileText text;
  const std::string oldBytes = settingsText(oldSettings(), text);

  const ChildResult result = inChild(CLONE_NEWNS, [&] {
    const bool tmpfs = fault.tmpfsOptions != nullptr;
    if (tmpfs ? ::mount("tmpfs", folder.c_str(), "tmpfs", 0, fault.tmpfsOptions) != 0
              : ::mount(folder.c_str(), folder.c_str(), nullptr, MS_BIND, nullptr) != 0) {
      return problem(ChildResult::skipped, lastError("cannot mount over the settings folder"));
    }
    if (!writeFile(ini, oldBytes)) return problem(ChildResult::failed, lastError("old file"));
    if (fault.readOnly &&
        ::mount(nullptr, folder.c_str(), nullptr, MS_REMOUNT | MS_RDONLY | (tmpfs ? 0 : MS_BIND),
                fault.tmpfsOptions) != 0) {
      return problem(ChildResult::skipped, lastError("cannot remount read-only"));
    }
    const std::string trouble = useUp(folder, fault.fill);
    if (!trouble.empty()) return problem(ChildResult::failed, trouble);

    PosixFiles files;
    std::optional<std::string> unused;
    std::string message = "<no error>";
    try {
      saveSettings(ini, newSettings(), files, text, unused);
    } catch (const Error& e) {
      message = e.what();
    }
    SessionSettings loaded;
    std::string loadMessage = "<no error>";
    try {
      loadSettings(ini, loaded, files, text, unused);
    } catch (const Error& e) {
      loadMessage = e.what();
    }
    ChildResult done;
    done.status = ChildResult::passed;
    done.values = {message,     readFile(ini),      listing(folder, kFillerPrefix),
                   loadMessage, loaded.edialupname, loaded.epinghost};
    return done;
  });
  EXPECT_CHILD_PASSED(result);
  ASSERT_EQ(result.values.size(), 6u);
  EXPECT_EQ(result.values[0],
            "Cannot create file \"" + ini + "\". " + std::strerror(fault.expectedError));
  EXPECT_EQ(result.values[1], oldBytes) << "the old file changed";
  EXPECT_EQ(result.values[2], std::string(kSettingsFileName) + "\n")
      << "the folder holds more than the old file (a temporary file left behind?)";
  EXPECT_EQ(result.values[3], "<no error>") << "the old file cannot be loaded";
  EXPECT_EQ(result.values[4], "нощна линия");
  EXPECT_EQ(result.values[5], "192.0.2.1");
}

INSTANTIATE_TEST_SUITE_P(Faults, SettingsFolderFault, testing::ValuesIn(kFolderFaults),
                         [](const testing::TestParamInfo<FolderFault>& info) {
                           return std::string(info.param.name);
                         });

// ---------------------------------------------------------------------------------------------
// A process killed at any point of a save: the file is always one whole content, old or new.

TEST(SettingsSaveKilled, FileIsAlwaysOneWholeContent) {
  test::TemporaryFolder base("kemto-faults");
  ASSERT_FALSE(base.path().empty()) << lastError("mkdtemp");
  const std::string ini = (base / kSettingsFileName).string();
  const Utf8FileText text;
  const SessionSettings contents[2] = {oldSettings(), newSettings()};
  const std::string bytes[2] = {settingsText(contents[0], text), settingsText(contents[1], text)};
  ASSERT_NE(bytes[0].size(), bytes[1].size()) << "a mix of the two would not show in the size";
  ASSERT_TRUE(writeFile(ini, bytes[0]));

  const unsigned seed = std::random_device{}();
  std::mt19937 random(seed);
  std::uniform_int_distribution<int> delayUs(0, 20000);
  constexpr int kKills = 200;
  int seen[2] = {0, 0};
  const SteadyClock::time_point start = SteadyClock::now();
  for (int kill = 0; kill < kKills; ++kill) {
    int ends[2];
    ASSERT_EQ(::pipe2(ends, O_CLOEXEC), 0) << lastError("pipe2");
    UniqueFd readEnd(ends[0]);
    UniqueFd writeEnd(ends[1]);
    std::fflush(nullptr);
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0) << lastError("fork");
    if (pid == 0) {
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
      readEnd.reset();
      PosixFiles files;
      std::optional<std::string> unused;
      for (unsigned long save = 1;; ++save) {
        try {
          saveSettings(ini, contents[save % 2], files, text, unused);
        } catch (...) {
          ::_exit(3);
        }
        if (save == 1 && ::write(writeEnd.get(), "s", 1) != 1) ::_exit(4);
      }
    }
    ChildProcess child(pid);
    writeEnd.reset();
    pollfd ready{readEnd.get(), POLLIN, 0};
    ASSERT_EQ(::poll(&ready, 1, 10000), 1) << "the saving process did not save within 10 s";
    std::this_thread::sleep_for(std::chrono::microseconds(delayUs(random)));
    ASSERT_EQ(::kill(child.pid(), SIGKILL), 0) << lastError("kill");
    const int status = child.reap();
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL)
        << "the saving process stopped by itself (status " << status << ")";

    const std::string after = readFile(ini);
    const int which = after == bytes[0] ? 0 : after == bytes[1] ? 1 : -1;
    ASSERT_NE(which, -1) << "after kill " << kill << " (seed " << seed << ") the file holds "
                         << after.size() << " bytes that are neither content:\n"
                         << after;
    ++seen[which];
    ASSERT_LT(millisecondsSince(start), 60000) << "the kills take far too long";
  }
  RecordProperty("old_content_seen", seen[0]);
  RecordProperty("new_content_seen", seen[1]);

  // What a killed save leaves behind (at most its temporary file) does not stop the next save,
  // and the next load reads what that save wrote.
  PosixFiles files;
  std::optional<std::string> unused;
  saveSettings(ini, contents[1], files, text, unused);
  EXPECT_EQ(readFile(ini), bytes[1]);
  EXPECT_EQ(listing(base.path()), std::string(kSettingsFileName) + "\n");
  SessionSettings loaded;
  loadSettings(ini, loaded, files, text, unused);
  EXPECT_EQ(loaded.edialupname, "dsl");
  EXPECT_EQ(loaded.eexeoptions, "--all --quiet --resume");
}

// ---------------------------------------------------------------------------------------------
// A ping host that stops answering mid-session and starts again, over the real echo service in
// a network namespace of the test's own.

// The real echo service, with a log of when each echo began and how it ended.
class LoggingEcho final : public Echo {
 public:
  struct Entry {
    long long startMs;
    Result result;
  };

  Result echo(const std::string& host, std::uint16_t sequence, int timeoutMs) override {
    const long long at = millisecondsSince(start_);
    const Result result = real_.echo(host, sequence, timeoutMs);
    {
      std::lock_guard<std::mutex> lock(mutex_);
      log_.push_back({at, result});
    }
    changed_.notify_all();
    return result;
  }

  // Waits up to `timeout` for the log to satisfy `done`.
  bool waitFor(milliseconds timeout, const std::function<bool(const std::vector<Entry>&)>& done) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return done(log_); });
  }
  std::vector<Entry> log() {
    std::lock_guard<std::mutex> lock(mutex_);
    return log_;
  }

 private:
  IcmpEcho real_;
  const SteadyClock::time_point start_ = SteadyClock::now();
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Entry> log_;
};

int countTrailing(const std::vector<LoggingEcho::Entry>& log, Echo::Result result) {
  int n = 0;
  for (auto entry = log.rbegin(); entry != log.rend() && entry->result == result; ++entry) ++n;
  return n;
}

const char* letterOf(Echo::Result result) {
  switch (result) {
    case Echo::Result::reply:
      return "r";
    case Echo::Result::timeout:
      return "t";
    case Echo::Result::error:
      return "e";
  }
  return "?";
}

TEST(PingHostFault, WorkerKeepsSendingThroughSilenceAndEndsWhenSwitchedOff) {
  SKIP_UNLESS_ROOT();
  const ChildResult result = inChild(CLONE_NEWNET, [] {
    if (!bringLoopbackUp()) return problem(ChildResult::failed, lastError("bringing lo up"));
    const char* ignoreAll = "/proc/sys/net/ipv4/icmp_echo_ignore_all";
    auto echo = std::make_shared<LoggingEcho>();
    test::MemoryLog memory;
    auto state = std::make_shared<PingState>(echo, memory.log);
    state->publish(true, "127.0.0.1");
    auto ended = std::make_shared<std::atomic<bool>>(false);
    // Detached, as the program runs its workers; the process ends with _exit either way.
    std::thread([state, ended] {
      PingWorker::pingLoop(*state, state->endedSessions());
      ended->store(true);
    }).detach();

    using Log = std::vector<LoggingEcho::Entry>;
    const auto trailing = [](Echo::Result r, int n) {
      return [r, n](const Log& log) { return countTrailing(log, r) >= n; };
    };
    std::string note;
    if (!echo->waitFor(milliseconds(15000), trailing(Echo::Result::reply, 3))) {
      note = "no three replies within 15 s";
    } else if (!writeFile(ignoreAll, "1")) {
      note = lastError("switching echo answers off");
    } else if (!echo->waitFor(milliseconds(20000), trailing(Echo::Result::timeout, 3))) {
      note = "no three time-outs within 20 s of the host going silent";
    } else if (!writeFile(ignoreAll, "0")) {
      note = lastError("switching echo answers on");
    } else if (!echo->waitFor(milliseconds(15000), trailing(Echo::Result::reply, 2))) {
      note = "no two replies within 15 s of the host answering again";
    }
    state->publish(false, "127.0.0.1");
    const SteadyClock::time_point off = SteadyClock::now();
    while (!ended->load() && millisecondsSince(off) < 10000) {
      std::this_thread::sleep_for(milliseconds(20));
    }
    ChildResult done;
    done.status = note.empty() ? ChildResult::passed : ChildResult::failed;
    done.note = note;
    done.values.push_back(ended->load() ? "ended" : "still running 10 s after cbping off");
    for (const LoggingEcho::Entry& entry : echo->log()) {
      done.values.push_back(std::string(letterOf(entry.result)) + std::to_string(entry.startMs));
    }
    return done;
  });
  std::string trace;
  for (size_t i = 1; i < result.values.size(); ++i) trace += result.values[i] + " ";
  SCOPED_TRACE("echoes (r: reply, t: time-out, e: error, ms): " + trace);
  EXPECT_CHILD_PASSED(result);
  ASSERT_GE(result.values.size(), 1u);
  EXPECT_EQ(result.values[0], "ended");

  // The echoes as results and start times: replies, then time-outs, then replies again.
  std::string shape;
  std::vector<long long> starts;
  for (size_t i = 1; i < result.values.size(); ++i) {
    shape += result.values[i][0];
    starts.push_back(std::stoll(result.values[i].substr(1)));
  }
  const size_t silent = shape.find('t');
  const size_t answering = shape.find('r', silent);
  ASSERT_NE(silent, std::string::npos) << trace;
  ASSERT_NE(answering, std::string::npos) << trace;
  EXPECT_EQ(shape.find_first_not_of('r'), silent) << "results before the silence: " << trace;
  EXPECT_EQ(shape.find_first_not_of('t', silent), answering) << trace;
  EXPECT_EQ(shape.find_first_not_of('r', answering), std::string::npos)
      << "results after the host answered again: " << trace;
  EXPECT_GE(answering - silent, 3u) << trace;

  // About one echo a second while the host answers, one every two seconds while it is silent
  // (the wait for the reply plus the pause). Wide bounds: the machine is shared.
  for (size_t i = 0; i + 1 < starts.size(); ++i) {
    const long long interval = starts[i + 1] - starts[i];
    if (shape[i] == 't') {
      EXPECT_GE(interval, 1950) << "after echo " << i << ": " << trace;
      EXPECT_LE(interval, 3500) << "after echo " << i << ": " << trace;
    } else {
      EXPECT_GE(interval, 950) << "after echo " << i << ": " << trace;
      EXPECT_LE(interval, 1900) << "after echo " << i << ": " << trace;
    }
  }
}

}  // namespace
}  // namespace kemto
