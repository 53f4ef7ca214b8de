// The Linux desktop services against the real system: program launch and the desktop's default
// handlers, the XDG autostart entry, the executable's folders and the single-instance lock.
//
// The whole test program lives in a home of its own (see DesktopHome): temporary XDG folders, a
// desktop whose default handlers for text files, folders and https addresses are the argument
// recorder, and no session bus, so nothing here touches the user's files or the network.
#include <fcntl.h>
#include <gio/gdesktopappinfo.h>
#include <gio/gio.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <mutex>
#include <thread>
#include <vector>

#include "persist/autostart.h"
#include "platform/linux/autostart_linux.h"
#include "platform/linux/executable_linux.h"
#include "platform/linux/instance_linux.h"
#include "platform/linux/launcher_linux.h"
#include "platform/linux/unique_fd.h"

namespace kemto {

// For gtest's messages.
void PrintTo(Launcher::Launched::Outcome outcome, std::ostream* out) {
  using Outcome = Launcher::Launched::Outcome;
  switch (outcome) {
    case Outcome::started:
      *out << "started";
      return;
    case Outcome::notFound:
      *out << "notFound";
      return;
    case Outcome::notExecutable:
      *out << "notExecutable";
      return;
    case Outcome::noHandler:
      *out << "noHandler";
      return;
    case Outcome::failed:
      *out << "failed";
      return;
  }
  *out << "outcome " << static_cast<int>(outcome);
}

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace std::string_literals;
using Clock = std::chrono::steady_clock;

constexpr auto kPatience = 20s;  // a bound for every wait, never a goal

const std::string kRecorder = KEMTO_ARGV_RECORDER;

// ---------------------------------------------------------------------------------------------
// Small owners and helpers.

// A fresh folder, removed with all it holds.
class TempFolder {
 public:
  TempFolder() {
    std::string pattern = (fs::temp_directory_path() / "kemto-desktop-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = fs::canonical(pattern);
  }
  ~TempFolder() {
    std::error_code ignored;
    fs::remove_all(path_, ignored);
  }
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;

  const fs::path& path() const { return path_; }
  fs::path operator/(const std::string& name) const { return path_ / name; }

 private:
  fs::path path_;
};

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

void writeFile(const fs::path& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary);
  out << bytes;
  if (!out.flush()) throw std::runtime_error("cannot write " + path.string());
}

std::string readFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream bytes;
  bytes << in.rdbuf();
  return bytes.str();
}

// A copy of the argument recorder under another name.
void copyRecorder(const fs::path& to) {
  fs::create_directories(to.parent_path());
  fs::copy_file(kRecorder, to);
  fs::permissions(to, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec,
                  fs::perm_options::replace);
}

unsigned modeOf(const fs::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

bool runsAsRoot() { return ::geteuid() == 0; }

// Takes what this process writes to its standard error while it lives.
class StandardErrorCapture {
 public:
  StandardErrorCapture()
      : capture_(::memfd_create("stderr", MFD_CLOEXEC)), saved_(::dup(STDERR_FILENO)) {
    if (!capture_ || !saved_) throw std::runtime_error("cannot capture the standard error");
    std::fflush(stderr);
    ::dup2(capture_.get(), STDERR_FILENO);
  }
  ~StandardErrorCapture() { restore(); }
  StandardErrorCapture(const StandardErrorCapture&) = delete;
  StandardErrorCapture& operator=(const StandardErrorCapture&) = delete;

  // What was written so far; the standard error is the old one again.
  std::string text() {
    restore();
    std::string bytes;
    char buffer[4096];
    ssize_t n = 0;
    while ((n = ::pread(capture_.get(), buffer, sizeof buffer, bytes.size())) > 0) {
      bytes.append(buffer, static_cast<size_t>(n));
    }
    return bytes;
  }

 private:
  void restore() {
    if (!saved_) return;
    std::fflush(stderr);
    ::dup2(saved_.get(), STDERR_FILENO);
    saved_.reset();
  }

  UniqueFd capture_;
  UniqueFd saved_;
};

// ---------------------------------------------------------------------------------------------
// Processes.

struct ProcessState {
  pid_t pid;
  char state;  // as in /proc/<pid>/stat: R, S, Z, ...
};

// The state of a process, when it is still there.
std::optional<ProcessState> processState(pid_t pid, pid_t* parent = nullptr) {
  const std::string stat = readFile("/proc/" + std::to_string(pid) + "/stat");
  const size_t name_end = stat.rfind(')');  // the command name may hold anything
  if (name_end == std::string::npos) return std::nullopt;
  std::istringstream fields(stat.substr(name_end + 1));
  char state = 0;
  pid_t ppid = 0;
  if (!(fields >> state >> ppid)) return std::nullopt;
  if (parent != nullptr) *parent = ppid;
  return ProcessState{pid, state};
}

// Every child of this process, in whatever state, from /proc.
std::vector<ProcessState> childrenOfThisProcess() {
  std::vector<ProcessState> children;
  for (const fs::directory_entry& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    pid_t parent = 0;
    const std::optional<ProcessState> state = processState(std::stoi(name), &parent);
    if (state && parent == ::getpid()) children.push_back(*state);
  }
  return children;
}

std::string describe(const std::vector<ProcessState>& processes) {
  std::string text;
  for (const ProcessState& p : processes) {
    text += std::to_string(p.pid) + " (" + std::string(1, p.state) + ") ";
  }
  return text.empty() ? "none" : text;
}

// Waits until the condition holds; false when it still does not after kPatience.
bool waitFor(const std::function<bool()>& condition) {
  const auto deadline = Clock::now() + kPatience;
  while (!condition()) {
    if (Clock::now() > deadline) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

// Makes this process the reaper of everything it starts, however deep: a program started through
// a double fork comes back here as a child. So "no child left" means that every process started
// has ended, and "no child at all, at once" that nothing was started.
class Reaper {
 public:
  Reaper() { ::prctl(PR_SET_CHILD_SUBREAPER, 1); }
  ~Reaper() {
    for (const ProcessState& child : childrenOfThisProcess()) ::kill(child.pid, SIGKILL);
    waitForAll();
    ::prctl(PR_SET_CHILD_SUBREAPER, 0);
  }
  Reaper(const Reaper&) = delete;
  Reaper& operator=(const Reaper&) = delete;

  // Reaps children until none is left; false when one is still running after kPatience.
  bool waitForAll() {
    return waitFor([] {
      for (;;) {
        const pid_t pid = ::waitpid(-1, nullptr, WNOHANG);
        if (pid > 0) continue;
        if (pid < 0 && errno == EINTR) continue;
        return pid < 0;  // ECHILD: nobody left
      }
    });
  }
};

// The unprivileged user and group that the tests become to see what another user meets.
constexpr uid_t kNobody = 65534;

// Runs `work` in a child process that first becomes the user nobody (so it needs root), and gives
// back what it returned; nothing when the child could not become nobody or gave no answer within
// kPatience. Killed and reaped before this returns.
std::optional<std::string> asNobody(const std::function<std::string()>& work) {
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

// What the argument recorder wrote down about one start.
struct Record {
  pid_t pid = 0;
  std::string exe;
  std::string cwd;
  pid_t sid = 0;
  std::vector<std::string> argv;
};

fs::path recordFolder() { return std::getenv("KEMTO_RECORD_DIR"); }

// Reads and removes every finished record.
std::vector<Record> takeRecords() {
  std::vector<Record> records;
  for (const fs::directory_entry& entry : fs::directory_iterator(recordFolder())) {
    if (entry.path().extension() != ".rec") continue;
    const std::string bytes = readFile(entry.path());
    std::vector<std::string> fields;
    for (size_t start = 0; start < bytes.size();) {
      const size_t end = bytes.find('\0', start);
      fields.push_back(bytes.substr(start, end - start));
      start = end + 1;
    }
    if (fields.size() < 4) throw std::runtime_error("short record " + entry.path().string());
    Record record;
    record.pid = std::stoi(entry.path().stem().string());
    record.exe = fields[0];
    record.cwd = fields[1];
    record.sid = std::stoi(fields[2]);
    record.argv.assign(fields.begin() + 3, fields.end());
    records.push_back(std::move(record));
    fs::remove(entry.path());
  }
  return records;
}

// ---------------------------------------------------------------------------------------------
// The test program's home.

std::string desktopFile(const std::string& exec, const std::string& mimeTypes) {
  return "[Desktop Entry]\nType=Application\nName=Recorder\nExec=" + exec +
         "\nMimeType=" + mimeTypes + "\n";
}

class DesktopHome : public ::testing::Environment {
 public:
  void SetUp() override {
    root_ = std::make_unique<TempFolder>();
    const fs::path& root = root_->path();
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

    const std::string recorder = desktopExecValue(kRecorder);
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
  std::unique_ptr<TempFolder> root_;
};

::testing::Environment* const kDesktopHome = ::testing::AddGlobalTestEnvironment(new DesktopHome);

// ---------------------------------------------------------------------------------------------
// Splitting the options

TEST(SplitOptionsTest, ByTheShellsRulesElseByWindowsRules) {
  using Words = std::vector<std::string>;
  struct Case {
    std::string options;
    std::optional<Words> shell;  // nothing: the shell refuses the text
    Words windows;
  };
  const std::vector<Case> cases = {
      {"", Words{}, {}},
      {" \t  ", Words{}, {}},
      {R"(a 'b c' "d e")", Words{"a", "b c", "d e"}, {"a", "'b", "c'", "d e"}},
      {R"(a\ b C:\dir\file)", Words{"a b", "C:dirfile"}, {R"(a\)", "b", R"(C:\dir\file)"}},
      {R"(\"q\" '' "")", Words{R"("q")", "", ""}, {R"("q")", "''", ""}},
      {"#comment", Words{}, {"#comment"}},
      {"$HOME | * `id`", Words{"$HOME", "|", "*", "`id`"}, {"$HOME", "|", "*", "`id`"}},
      // What the shell refuses.
      {"--title=Don't", std::nullopt, {"--title=Don't"}},
      {R"(one "two three)", std::nullopt, {"one", "two three"}},
      {R"(trailing\)", std::nullopt, {R"(trailing\)"}},
      {R"("C:\Program Files\" --quiet)", std::nullopt, {R"(C:\Program Files" --quiet)"}},
      {R"(it's a\\"b c" d)", std::nullopt, {"it's", R"(a\b c)", "d"}},
      {R"(it's a\\\"b c)", std::nullopt, {"it's", R"(a\"b)", "c"}},
      {R"(it's a\\b\)", std::nullopt, {"it's", R"(a\\b\)"}},
      {R"(it's "say ""hi""" ""x "")", std::nullopt, {"it's", R"(say "hi")", "x", ""}},
      {"it's\ttab", std::nullopt, {"it's", "tab"}},
      // The text ends at a NUL byte.
      {"a 'b c'\0 \"d"s, Words{"a", "b c"}, {"a", "'b", "c'"}},
      {"one \"two\0 three\""s, std::nullopt, {"one", "two"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("options: " + c.options);
    EXPECT_EQ(splitByShellRules(c.options), c.shell);
    EXPECT_EQ(splitByWindowsRules(c.options), c.windows);
    EXPECT_EQ(splitOptions(c.options), c.shell.value_or(c.windows));
  }
}

// ---------------------------------------------------------------------------------------------
// DesktopLauncher

using Outcome = Launcher::Launched::Outcome;

class DesktopLauncherTest : public ::testing::Test {
 protected:
  void SetUp() override {
    takeRecords();
    fs::create_directories(folder_);
  }

  // Launches in the folder, expects the outcome and waits until everything started has ended;
  // what the recorder wrote down, one record for each process it ran in.
  std::vector<Record> launch(const std::string& program, const std::string& options,
                             Outcome expected = Outcome::started) {
    const Launcher::Launched launched =
        DesktopLauncher().launch(program, options, folderArgument());
    EXPECT_EQ(launched.outcome, expected) << "reason: " << launched.reason;
    EXPECT_TRUE(reaper_.waitForAll()) << "a started program is still running";
    return takeRecords();
  }

  std::vector<Record> openUrl(const std::string& url) {
    DesktopLauncher().openUrl(url);
    EXPECT_TRUE(reaper_.waitForAll()) << "a started program is still running";
    return takeRecords();
  }

  // The folder as the program passes it: with the trailing '/'.
  std::string folderArgument() const { return folder_.string() + "/"; }

  Reaper reaper_;
  TempFolder temp_;
  const fs::path folder_ = temp_ / "work folder Ф";
};

TEST_F(DesktopLauncherTest, SplitsOptionsAsAShellUserExpectsAndRunsNoShell) {
  const std::string marker = (temp_ / "a shell ran").string();
  writeFile(folder_ / "glob-bait.txt", "a shell would expand * to this name\n");
  struct Case {
    std::string options;
    std::vector<std::string> arguments;
  };
  const std::vector<Case> cases = {
      {"", {}},
      {"  \t ", {}},
      {R"(-o "C:\My Files" --name='a b' plain \"q\")",
       {"-o", R"(C:\My Files)", "--name=a b", "plain", "\"q\""}},
      {"$HOME; touch '" + marker + "'", {"$HOME;", "touch", marker}},
      {"$(touch '" + marker + "') `touch '" + marker + "'` | & > '" + marker + "' *",
       {"$(touch", marker + ")", "`touch", marker + "`", "|", "&", ">", marker, "*"}},
      {R"('' "" a\ b "x"'y'z)", {"", "", "a b", "xyz"}},
      {"\"Моят файл\" ünï", {"Моят файл", "ünï"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("options: " + c.options);
    const std::vector<Record> records = launch(kRecorder, c.options);
    ASSERT_EQ(records.size(), 1u);
    std::vector<std::string> expected = {kRecorder};
    expected.insert(expected.end(), c.arguments.begin(), c.arguments.end());
    EXPECT_EQ(records[0].argv, expected);
    EXPECT_EQ(records[0].exe, fs::canonical(kRecorder).string()) << "not started directly";
  }
  EXPECT_FALSE(fs::exists(marker)) << "a shell ran the options";
}

TEST_F(DesktopLauncherTest, StartsTheProgramInTheFolderInASessionOfItsOwn) {
  const std::vector<Record> records = launch(kRecorder, "x");
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].cwd, folder_.string());
  EXPECT_NE(records[0].sid, ::getsid(0));
  EXPECT_NE(records[0].sid, records[0].pid)
      << "the program leads a session it may take a terminal in";
}

TEST_F(DesktopLauncherTest, ReturnsWhileTheProgramStillRuns) {
  // `sleep` from PATH; it comes back here as a child only because this process is the reaper.
  std::future<Launcher::Launched> launched = std::async(std::launch::async, [this] {
    return DesktopLauncher().launch("sleep", "600", folderArgument());
  });
  if (launched.wait_for(kPatience) != std::future_status::ready) {
    for (const ProcessState& child : childrenOfThisProcess()) ::kill(child.pid, SIGKILL);
    FAIL() << "the launch waited for the program to end";
  }
  EXPECT_EQ(launched.get().outcome, Outcome::started);
  const std::vector<ProcessState> children = childrenOfThisProcess();
  ASSERT_EQ(children.size(), 1u) << describe(children);
  EXPECT_NE(children[0].state, 'Z');
  const fs::path cwd = "/proc/" + std::to_string(children[0].pid) + "/cwd";
  EXPECT_TRUE(waitFor([&] {
    std::error_code unreadable;
    return fs::read_symlink(cwd, unreadable) == folder_;
  }));
  ::kill(children[0].pid, SIGKILL);
  EXPECT_TRUE(reaper_.waitForAll());
}

TEST_F(DesktopLauncherTest, FindsARelativeNameInTheFolderBeforePath) {
  const TempFolder bin;
  copyRecorder(bin / "kemto-rec");
  copyRecorder(folder_ / "kemto-rec");
  copyRecorder(folder_ / "sub folder/kemto-rec");
  EnvironmentVariable path("PATH");
  path.set(bin.path().string() + ":" + std::getenv("PATH"));

  struct Case {
    std::string program;
    fs::path runs;
  };
  for (const Case& c : {Case{"kemto-rec", folder_ / "kemto-rec"},
                        Case{"sub folder/kemto-rec", folder_ / "sub folder/kemto-rec"},
                        Case{"./kemto-rec", folder_ / "kemto-rec"}}) {
    SCOPED_TRACE(c.program);
    const std::vector<Record> records = launch(c.program, "one 'two three'");
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].exe, c.runs.string());
    EXPECT_EQ(records[0].argv, (std::vector<std::string>{c.program, "one", "two three"}));
    EXPECT_EQ(records[0].cwd, folder_.string());
  }
}

TEST_F(DesktopLauncherTest, FindsANameWithoutSlashAlongPath) {
  const TempFolder bin;
  copyRecorder(bin / "kemto-path-rec");
  writeFile(bin / "kemto-not-executable", "#!/bin/sh\n");
  copyRecorder(bin / "later/kemto-not-executable");
  EnvironmentVariable path("PATH");
  path.set(bin.path().string() + "::" + (bin / "later").string() + ":" + std::getenv("PATH"));

  std::vector<Record> records = launch("kemto-path-rec", "--flag");
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].exe, (bin / "kemto-path-rec").string());
  EXPECT_EQ(records[0].argv, (std::vector<std::string>{"kemto-path-rec", "--flag"}));
  EXPECT_EQ(records[0].cwd, folder_.string());

  // A file without the execute permission is passed by, as execvp passes it.
  records = launch("kemto-not-executable", "");
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].exe, (bin / "later/kemto-not-executable").string());
}

TEST_F(DesktopLauncherTest, LooksUpOnlyNamesWithoutSlashAlongPath) {
  const TempFolder bin;
  copyRecorder(bin / "sub/kemto-rec");
  EnvironmentVariable path("PATH");
  path.set(bin.path().string() + ":" + std::getenv("PATH"));
  EXPECT_TRUE(launch("sub/kemto-rec", "", Outcome::notFound).empty());
  EXPECT_TRUE(childrenOfThisProcess().empty());
}

TEST_F(DesktopLauncherTest, StartsTheProgramWhenTheShellCannotSplitItsOptions) {
  struct Case {
    std::string options;
    std::vector<std::string> arguments;  // by the rules Windows applies to a command line
  };
  const std::vector<Case> cases = {
      {"--title=Don't", {"--title=Don't"}},
      {R"(one "two three)", {"one", "two three"}},
      {R"(trailing\)", {R"(trailing\)"}},
      {R"("C:\Program Files\" --quiet)", {R"(C:\Program Files" --quiet)"}},
      {"nul \"byte\0 cut\""s, {"nul", "byte"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("options: " + c.options);
    const std::vector<Record> records = launch(kRecorder, c.options);
    ASSERT_EQ(records.size(), 1u);
    std::vector<std::string> expected = {kRecorder};
    expected.insert(expected.end(), c.arguments.begin(), c.arguments.end());
    EXPECT_EQ(records[0].argv, expected);
  }
}

TEST_F(DesktopLauncherTest, ReportsWhatBecameOfTheProgram) {
  copyRecorder(folder_ / "no execute permission");
  fs::permissions(folder_ / "no execute permission",
                  fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read,
                  fs::perm_options::replace);
  writeFile(folder_ / "no format", "echo a text with the execute permission but no #! line\n");
  fs::permissions(folder_ / "no format", fs::perms::owner_all, fs::perm_options::replace);
  writeFile(folder_ / "broken", "#!/no/such/interpreter\n");
  fs::permissions(folder_ / "broken", fs::perms::owner_all, fs::perm_options::replace);
  writeFile(folder_ / "picture.kemto-unknown", "\x89PNG\r\n\x1a\n\x00\x01\x02"s);
  writeFile(folder_ / "notes.txt", "plain text\n");
  struct Case {
    std::string program;
    Outcome outcome;
    std::optional<std::string> reason;  // nothing: the desktop's words, whatever they are
  };
  const std::string noSuchFile = std::strerror(ENOENT);
  const std::vector<Case> cases = {
      {kRecorder, Outcome::started, ""},
      {"notes.txt", Outcome::started, ""},
      {"", Outcome::notFound, ""},
      {"kemto-no-such-program", Outcome::notFound, noSuchFile},
      {"/no/such/kemto", Outcome::notFound, noSuchFile},
      {"missing/kemto", Outcome::notFound, noSuchFile},
      // A program nothing opens as a document: what is missing is the permission.
      {"no execute permission", Outcome::notExecutable, std::strerror(EACCES)},
      {"no format", Outcome::notExecutable, std::strerror(ENOEXEC)},
      // The file is there and cannot run: what execv says is about its interpreter.
      {"broken", Outcome::notExecutable, noSuchFile},
      {"picture.kemto-unknown", Outcome::noHandler, std::nullopt},
      {"kemto-unknown-scheme:nothing", Outcome::noHandler, std::nullopt},
  };
  StandardErrorCapture standardError;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.program);
    const Launcher::Launched launched = DesktopLauncher().launch(c.program, "a", folderArgument());
    EXPECT_EQ(launched.outcome, c.outcome);
    if (c.reason) {
      EXPECT_EQ(launched.reason, *c.reason);
    } else {
      EXPECT_NE(launched.reason, "");
    }
    EXPECT_TRUE(reaper_.waitForAll());
    EXPECT_EQ(takeRecords().size(), c.outcome == Outcome::started ? 1u : 0u);
  }

  // A program that can run, in a folder that is gone: the program is not to blame.
  const Launcher::Launched launched =
      DesktopLauncher().launch(kRecorder, "a", (temp_ / "gone").string() + "/");
  EXPECT_EQ(launched.outcome, Outcome::failed);
  EXPECT_EQ(launched.reason, noSuchFile);
  EXPECT_TRUE(reaper_.waitForAll());
  EXPECT_TRUE(takeRecords().empty());
  EXPECT_EQ(standardError.text(), "");
}

TEST_F(DesktopLauncherTest, HandsDocumentsAndFoldersToTheDefaultHandler) {
  writeFile(folder_ / "my notes.txt", "plain text\n");
  writeFile(temp_ / "report.txt", "plain text\n");
  fs::create_directories(temp_ / "docs folder");
  struct Case {
    std::string program;
    fs::path opened;
  };
  for (const Case& c : {Case{"my notes.txt", folder_ / "my notes.txt"},
                        Case{(temp_ / "report.txt").string(), temp_ / "report.txt"},
                        Case{(temp_ / "docs folder").string(), temp_ / "docs folder"}}) {
    SCOPED_TRACE(c.program);
    const std::vector<Record> records = launch(c.program, "--not-for-documents 1");
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].argv, (std::vector<std::string>{kRecorder, c.opened.string()}));
  }
}

TEST_F(DesktopLauncherTest, OpensAddressesWithTheDefaultBrowser) {
  std::vector<Record> records = openUrl("https://example.invalid/page?q=a%20b#top");
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].argv,
            (std::vector<std::string>{kRecorder, "https://example.invalid/page?q=a%20b#top"}));

  records = launch("https://example.invalid/", "--ignored");
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].argv, (std::vector<std::string>{kRecorder, "https://example.invalid/"}));
}

TEST_F(DesktopLauncherTest, AnAddressNothingOpensIsNoErrorAndNoOutput) {
  StandardErrorCapture standardError;
  EXPECT_TRUE(openUrl("kemto-unknown-scheme:nothing").empty());
  EXPECT_TRUE(openUrl("").empty());
  EXPECT_EQ(standardError.text(), "");
}

// GIO is loaded only for the default handler: without it programs still start, and what needs it
// fails with the loader's reason (none of it on standard error).
TEST_F(DesktopLauncherTest, WithoutGioProgramsStillStartAndDocumentsFailWithTheReason) {
  writeFile(folder_ / "notes.txt", "plain text\n");
  struct Case {
    std::string library;
    std::string inReason;
  };
  // A library that is not there, and one that is there but is no GIO.
  for (const Case& c : {Case{"libkemto-no-such-gio.so.0", "libkemto-no-such-gio.so.0"},
                        Case{"libglib-2.0.so.0", "g_app_info_launch_default_for_uri"}}) {
    SCOPED_TRACE(c.library);
    StandardErrorCapture standardError;
    DesktopLauncher launcher(c.library);
    for (const std::string program : {"notes.txt", "https://example.invalid/"}) {
      SCOPED_TRACE(program);
      const Launcher::Launched launched = launcher.launch(program, "", folderArgument());
      EXPECT_EQ(launched.outcome, Outcome::failed);
      EXPECT_NE(launched.reason.find(c.inReason), std::string::npos) << launched.reason;
    }
    launcher.openUrl("https://example.invalid/");
    launcher.openUrl((folder_ / "notes.txt").string());
    EXPECT_TRUE(reaper_.waitForAll());
    EXPECT_TRUE(takeRecords().empty()) << "something was opened without GIO";

    EXPECT_EQ(launcher.launch(kRecorder, "a", folderArgument()).outcome, Outcome::started);
    EXPECT_TRUE(reaper_.waitForAll());
    EXPECT_EQ(takeRecords().size(), 1u);
    EXPECT_EQ(standardError.text(), "");
  }
}

// Without the reaper: what the launcher leaves behind itself.
TEST(DesktopLauncherChildren, NoneIsLeftBehind) {
  ASSERT_TRUE(childrenOfThisProcess().empty());
  const TempFolder folder;
  writeFile(folder / "notes.txt", "plain text\n");
  takeRecords();
  DesktopLauncher launcher;
  launcher.launch(kRecorder, "a 'b c'", folder.path().string() + "/");
  launcher.launch("notes.txt", "", folder.path().string() + "/");
  std::vector<Record> records;
  ASSERT_TRUE(waitFor([&] {
    for (Record& record : takeRecords()) records.push_back(std::move(record));
    return records.size() == 2;
  })) << "the programs did not run";
  for (const Record& record : records) {
    // Gone, or a zombie of whoever it belongs to now.
    EXPECT_TRUE(waitFor([&] {
      const std::optional<ProcessState> state = processState(record.pid);
      return !state || state->state == 'Z';
    }));
  }
  const std::vector<ProcessState> children = childrenOfThisProcess();
  EXPECT_TRUE(children.empty()) << "children of this process: " << describe(children);
}

// ---------------------------------------------------------------------------------------------
// XdgAutostart

struct DesktopEntry {
  std::vector<std::string> groups;
  std::string type;
  std::string name;
  std::string exec;  // with the key file's escapes undone
  bool autostartEnabled = false;
};

struct KeyFileDeleter {
  void operator()(GKeyFile* keys) const { g_key_file_unref(keys); }
};

std::optional<DesktopEntry> readDesktopEntry(const fs::path& file) {
  const std::unique_ptr<GKeyFile, KeyFileDeleter> keys(g_key_file_new());
  if (!g_key_file_load_from_file(keys.get(), file.c_str(), G_KEY_FILE_NONE, nullptr)) {
    return std::nullopt;
  }
  DesktopEntry entry;
  gsize count = 0;
  gchar** groups = g_key_file_get_groups(keys.get(), &count);
  entry.groups.assign(groups, groups + count);
  g_strfreev(groups);
  const auto text = [&](const char* key) {
    gchar* value = g_key_file_get_string(keys.get(), G_KEY_FILE_DESKTOP_GROUP, key, nullptr);
    std::string result = value != nullptr ? value : "(missing)";
    g_free(value);
    return result;
  };
  entry.type = text(G_KEY_FILE_DESKTOP_KEY_TYPE);
  entry.name = text(G_KEY_FILE_DESKTOP_KEY_NAME);
  entry.exec = text(G_KEY_FILE_DESKTOP_KEY_EXEC);
  entry.autostartEnabled = g_key_file_get_boolean(keys.get(), G_KEY_FILE_DESKTOP_GROUP,
                                                  "X-GNOME-Autostart-enabled", nullptr);
  return entry;
}

// The words of an Exec value as a desktop's launcher reads them, through GLib: the field code
// "%%" becomes '%', then the shell's quoting rules, which inside double quotes are the Exec rules.
std::optional<std::vector<std::string>> execWords(const std::string& exec) {
  std::string expanded;
  for (size_t i = 0; i < exec.size(); ++i) {
    expanded += exec[i];
    if (exec[i] == '%' && i + 1 < exec.size() && exec[i + 1] == '%') ++i;
  }
  int argc = 0;
  gchar** argv = nullptr;
  if (!g_shell_parse_argv(expanded.c_str(), &argc, &argv, nullptr)) return std::nullopt;
  std::vector<std::string> words(argv, argv + argc);
  g_strfreev(argv);
  return words;
}

class XdgAutostartTest : public ::testing::Test {
 protected:
  fs::path entryFile() const {
    return configHome_ / "autostart" / (std::string(kAutostartName) + ".desktop");
  }

  TempFolder temp_;
  const fs::path configHome_ = temp_ / "config";
  XdgAutostart autostart_{configHome_.string()};
};

TEST_F(XdgAutostartTest, WritesAnEntryThatNamesTheExecutable) {
  const std::vector<std::string> paths = {
      "/usr/bin/kemto",
      "/home/user/My Programs/kemto",
      "/opt/100% sure/%f %u %%/kemto%",
      "/tmp/it's \"quoted\"/kemto",
      "/tmp/$HOME/`id`/$(id)/kemto",
      "/tmp/back\\slash\\\\/kemto\\",
      "/tmp/tab\there/new\nline/cr\rhere/kemto",
      " /leading and trailing space/kemto ",
      "/tmp/Моите програми/kemto",
      "/tmp/x\n[Other Group]\nExec=/bin/false/kemto",
  };
  for (const std::string& path : paths) {
    SCOPED_TRACE(path);
    ASSERT_TRUE(autostart_.write(kAutostartName, path));
    EXPECT_TRUE(autostart_.exists(kAutostartName));
    const std::optional<DesktopEntry> entry = readDesktopEntry(entryFile());
    ASSERT_TRUE(entry) << "not a key file:\n" << readFile(entryFile());
    EXPECT_EQ(entry->groups, std::vector<std::string>{"Desktop Entry"});
    EXPECT_EQ(entry->type, "Application");
    EXPECT_EQ(entry->name, "kemto");
    EXPECT_TRUE(entry->autostartEnabled);
    std::string program;
    EXPECT_TRUE(desktopExecProgram(entry->exec, program)) << entry->exec;
    EXPECT_EQ(program, path);
    EXPECT_EQ(execWords(entry->exec), std::vector<std::string>{path}) << entry->exec;
  }
  EXPECT_EQ(modeOf(configHome_), 0700u);
  EXPECT_EQ(modeOf(configHome_ / "autostart"), 0700u);
}

TEST_F(XdgAutostartTest, TheEntryStartsTheProgramThroughGio) {
  // GIO loads no entry whose program's path holds '%': it looks for the program before it reads
  // "%%", so this path has every other awkward character.
  const fs::path program = temp_ / "it's a \"folder\" with $HOME `id` \\ and spaces" / "kemto rec";
  copyRecorder(program);
  ASSERT_TRUE(autostart_.write(kAutostartName, program.string()));
  takeRecords();
  Reaper reaper;
  GDesktopAppInfo* info = g_desktop_app_info_new_from_filename(entryFile().c_str());
  ASSERT_NE(info, nullptr) << readFile(entryFile());
  const bool launched = g_app_info_launch(G_APP_INFO(info), nullptr, nullptr, nullptr);
  g_object_unref(info);
  ASSERT_TRUE(launched);
  ASSERT_TRUE(reaper.waitForAll());
  const std::vector<Record> records = takeRecords();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].exe, program.string());
  EXPECT_EQ(records[0].argv, std::vector<std::string>{program.string()});
}

TEST_F(XdgAutostartTest, ReplacesAnOlderEntryAndLeavesNothingElse) {
  ASSERT_TRUE(autostart_.write(kAutostartName, "/old/place/kemto"));
  ASSERT_TRUE(autostart_.write(kAutostartName, "/new/place/kemto"));
  std::string program;
  ASSERT_TRUE(desktopExecProgram(readDesktopEntry(entryFile()).value().exec, program));
  EXPECT_EQ(program, "/new/place/kemto");
  std::vector<fs::path> files;
  for (const fs::directory_entry& entry : fs::directory_iterator(configHome_ / "autostart")) {
    files.push_back(entry.path());
  }
  EXPECT_EQ(files, std::vector<fs::path>{entryFile()});
}

TEST_F(XdgAutostartTest, ExistsForAnyFileOfThatName) {
  EXPECT_FALSE(autostart_.exists(kAutostartName));
  fs::create_directories(configHome_ / "autostart");
  writeFile(configHome_ / "autostart/other-program.desktop", "[Desktop Entry]\n");
  writeFile(configHome_ / "autostart" / kAutostartName, "no .desktop ending\n");
  EXPECT_FALSE(autostart_.exists(kAutostartName));
  for (const std::string& content : std::vector<std::string>{
           "", "not a key file \xff\xfe \0 at all"s,
           "[Desktop Entry]\nType=Application\nExec=/elsewhere\nHidden=true\n"}) {
    writeFile(entryFile(), content);
    EXPECT_TRUE(autostart_.exists(kAutostartName));
  }
}

TEST_F(XdgAutostartTest, RemoveDeletesTheEntryAndAMissingOneIsNoError) {
  ASSERT_TRUE(autostart_.write(kAutostartName, "/usr/bin/kemto"));
  writeFile(configHome_ / "autostart/other-program.desktop", "[Desktop Entry]\n");
  autostart_.remove(kAutostartName);
  EXPECT_FALSE(autostart_.exists(kAutostartName));
  EXPECT_FALSE(fs::exists(entryFile()));
  EXPECT_TRUE(fs::exists(configHome_ / "autostart/other-program.desktop"));
  autostart_.remove(kAutostartName);  // missing: nothing happens

  writeFile(entryFile(), "written by hand");
  autostart_.remove(kAutostartName);
  EXPECT_FALSE(fs::exists(entryFile()));

  XdgAutostart nowhere((temp_ / "no such folder").string());
  nowhere.remove(kAutostartName);
  EXPECT_FALSE(fs::exists(temp_ / "no such folder"));
}

TEST_F(XdgAutostartTest, WriteFailsWhenTheFolderCannotBeMade) {
  writeFile(temp_ / "plain file", "in the way\n");
  fs::create_directories(temp_ / "config-with-file");
  writeFile(temp_ / "config-with-file/autostart", "in the way\n");
  for (const fs::path& configHome : {temp_ / "plain file", temp_ / "config-with-file"}) {
    SCOPED_TRACE(configHome.string());
    XdgAutostart blocked(configHome.string());
    EXPECT_FALSE(blocked.write(kAutostartName, "/usr/bin/kemto"));
    EXPECT_FALSE(blocked.exists(kAutostartName));
  }
}

TEST_F(XdgAutostartTest, WriteFailsInAFolderTheUserCannotWrite) {
  if (runsAsRoot()) GTEST_SKIP() << "root writes into any folder; needs an ordinary user";
  fs::create_directories(configHome_ / "autostart");
  const FolderMode readOnly(configHome_ / "autostart",
                            fs::perms::owner_read | fs::perms::owner_exec);
  EXPECT_FALSE(autostart_.write(kAutostartName, "/usr/bin/kemto"));
  EXPECT_FALSE(autostart_.exists(kAutostartName));
}

TEST_F(XdgAutostartTest, RefusesAPathThatCannotStandInAnEntry) {
  for (const std::string& path :
       std::vector<std::string>{"", "/tmp/\xff\xfe/kemto", "/tmp/a\0b/kemto"s}) {
    EXPECT_FALSE(autostart_.write(kAutostartName, path));
    EXPECT_FALSE(autostart_.exists(kAutostartName));
  }
}

TEST_F(XdgAutostartTest, TheUsersFolderFollowsXdgConfigHomeOrHome) {
  EnvironmentVariable xdgConfigHome("XDG_CONFIG_HOME");
  EnvironmentVariable home("HOME");
  home.set((temp_ / "home").string());
  const std::string entryName = std::string(kAutostartName) + ".desktop";

  xdgConfigHome.set((temp_ / "xdg").string());
  EXPECT_TRUE(XdgAutostart().write(kAutostartName, "/usr/bin/kemto"));
  EXPECT_TRUE(fs::exists(temp_ / "xdg/autostart" / entryName));

  for (const bool unset : {false, true}) {
    SCOPED_TRACE(unset ? "unset" : "relative");
    if (unset) {
      xdgConfigHome.unset();
    } else {
      xdgConfigHome.set("relative/config");
    }
    XdgAutostart autostart;
    fs::remove_all(temp_ / "home");
    EXPECT_TRUE(autostart.write(kAutostartName, "/usr/bin/kemto"));
    EXPECT_TRUE(fs::exists(temp_ / "home/.config/autostart" / entryName));
    EXPECT_TRUE(autostart.exists(kAutostartName));
    EXPECT_FALSE(fs::exists("relative"));
  }
}

// ---------------------------------------------------------------------------------------------
// LinuxExecutable

TEST(LinuxExecutableTest, PathAndFolderAreThoseOfThisProgram) {
  LinuxExecutable executable;
  const fs::path program = fs::canonical(KEMTO_TEST_PROGRAM);
  EXPECT_EQ(executable.path(), program.string());
  EXPECT_EQ(executable.folder(), program.parent_path().string() + "/");
}

TEST(LinuxExecutableTest, TheReadmeIsTheInstalledOneOrTheSourceTreesBesideABuild) {
  const std::string installed = "/usr/share/doc/kemto/README.md";
  const std::string source = "/home/u/src/kemto/README.md";
  struct Case {
    const char* executable;
    std::vector<std::string> there;
    std::string readme;
  } cases[] = {
      {"/usr/bin/kemto", {installed, source}, installed},
      {"/home/u/src/kemto/build/linux/kemto", {installed, source}, source},
      {"/usr/bin/kemto", {source}, source},  // whichever is there
      {"/home/u/bin/kemto", {installed}, installed},
      {"/home/u/bin/kemto", {}, ""},
  };
  for (const Case& c : cases) {
    static const std::vector<std::string>* there = nullptr;
    there = &c.there;
    const auto exists = [](const std::string& file) {
      return std::find(there->begin(), there->end(), file) != there->end();
    };
    EXPECT_EQ(readmeFor(c.executable, installed, source, exists), c.readme) << c.executable;
  }
  // This test program runs from where it was built: the source tree's README, which is there.
  const std::string readme = LinuxExecutable().readme();
  EXPECT_TRUE(readme.ends_with("/README.md")) << readme;
  EXPECT_TRUE(fs::is_regular_file(readme)) << readme;
}

TEST(LinuxExecutableTest, ConfigHomeIsAnAbsoluteXdgConfigHomeElseHomeDotConfig) {
  struct Case {
    const char* xdgConfigHome;
    std::string home;
    std::string configHome;
  };
  const std::vector<Case> cases = {
      {"/xdg/config", "/home/u", "/xdg/config"},         {"/xdg/config/", "/home/u", "/xdg/config"},
      {nullptr, "/home/u", "/home/u/.config"},           {"", "/home/u/", "/home/u/.config"},
      {"relative/config", "/home/u", "/home/u/.config"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.xdgConfigHome != nullptr ? c.xdgConfigHome : "(unset)");
    EXPECT_EQ(configHomeFrom(c.xdgConfigHome, c.home), c.configHome);
  }
}

TEST(LinuxExecutableTest, SettingsStayBesideAProgramUsersCanWriteOutsideTheSystemFolders) {
  struct Case {
    std::string executable;
    bool folderWritable;
    std::string settings;
  };
  const std::string user = "/home/u/.config/kemto/";
  const std::vector<Case> cases = {
      {"/home/u/apps/kemto", true, "/home/u/apps/"},
      {"/home/u/apps/kemto", false, user},
      {"/media/stick/kemto", false, user},
      {"/usr/bin/kemto", true, user},  // root may write there; it is still installed
      {"/usr/local/bin/kemto", true, user},
      {"/bin/kemto", true, user},
      {"/sbin/kemto", true, user},
      {"/lib/kemto/kemto", true, user},
      {"/lib64/kemto/kemto", true, user},
      {"/opt/kemto/kemto", true, user},
      {"/usrdata/kemto", true, "/usrdata/"},
      {"/optical/kemto", true, "/optical/"},
      {"/kemto", true, "/"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.executable + (c.folderWritable ? " (writable)" : " (not writable)"));
    EXPECT_EQ(settingsFolderFor(c.executable, c.folderWritable, "/home/u/.config"), c.settings);
  }
}

TEST(LinuxExecutableTest, SettingsOfAProgramInAWritableFolderStayThere) {
  const TempFolder temp;
  fs::create_directories(temp / "apps");
  LinuxExecutable executable((temp / "apps/kemto").string(), (temp / "config").string());
  EXPECT_EQ(executable.settingsFolder(), (temp / "apps").string() + "/");
  EXPECT_FALSE(fs::exists(temp / "config"));
}

TEST(LinuxExecutableTest, SettingsOfAnInstalledProgramGoToANewUserFolder) {
  const TempFolder temp;
  LinuxExecutable executable("/usr/bin/kemto", (temp / "new/config").string());
  const fs::path settings = temp / "new/config/kemto";
  EXPECT_EQ(executable.settingsFolder(), settings.string() + "/");
  EXPECT_TRUE(fs::is_directory(settings));
  for (const fs::path& made : {temp / "new", temp / "new/config", settings}) {
    EXPECT_EQ(modeOf(made), 0700u) << made;
  }
  EXPECT_EQ(executable.settingsFolder(), settings.string() + "/");  // there already: the same
  EXPECT_EQ(executable.settingsFolderProblem(), "");
}

TEST(LinuxExecutableTest, SettingsOfAProgramInAFolderTheUserCannotWriteGoToTheUserFolder) {
  if (runsAsRoot()) GTEST_SKIP() << "root writes into any folder; needs an ordinary user";
  const TempFolder temp;
  fs::create_directories(temp / "apps");
  const FolderMode readOnly(temp / "apps", fs::perms::owner_read | fs::perms::owner_exec);
  LinuxExecutable executable((temp / "apps/kemto").string(), (temp / "config").string());
  EXPECT_EQ(executable.settingsFolder(), (temp / "config/kemto").string() + "/");
  EXPECT_TRUE(fs::is_directory(temp / "config/kemto"));
}

TEST(LinuxExecutableTest, ASettingsFolderThatCannotBeMadeIsNamedWithTheSystemsReason) {
  const TempFolder temp;
  fs::permissions(temp.path(), fs::perms(0755), fs::perm_options::replace);  // others may look
  writeFile(temp / "config", "a file where the configuration folder goes");
  fs::create_directories(temp / "home");
  fs::permissions(temp / "home", fs::perms(0555), fs::perm_options::replace);
  struct Case {
    const char* name;
    fs::path configHome;
    fs::path folder;  // the one that cannot be made
    int error;
    bool ordinaryUser;  // root could make it
  };
  const std::vector<Case> cases = {
      {"a file in the way", temp / "config", temp / "config", EEXIST, false},
      {"a home the user cannot write", temp / "home/.config", temp / "home/.config", EACCES, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto problem = [&] {
      LinuxExecutable executable("/usr/bin/kemto", c.configHome.string());
      executable.settingsFolder();
      return executable.settingsFolderProblem();
    };
    const std::optional<std::string> text =
        c.ordinaryUser && runsAsRoot() ? asNobody(problem) : problem();
    EXPECT_EQ(text,
              "Cannot create folder \"" + c.folder.string() + "\". " + std::strerror(c.error));
  }

  // Once the way is free, the folder is made and there is no problem any more.
  LinuxExecutable executable("/usr/bin/kemto", (temp / "config").string());
  executable.settingsFolder();
  EXPECT_NE(executable.settingsFolderProblem(), "");
  fs::remove(temp / "config");
  EXPECT_EQ(executable.settingsFolder(), (temp / "config/kemto").string() + "/");
  EXPECT_EQ(executable.settingsFolderProblem(), "");
  EXPECT_TRUE(fs::is_directory(temp / "config/kemto"));
}

// ---------------------------------------------------------------------------------------------
// LockInstance

// A child process that runs `work` and sends back its answer; then it ends, or with `stay` it
// waits until it is killed. Killed and reaped at the latest when the owner goes.
class ChildProcess {
 public:
  ChildProcess(const std::function<bool()>& work, bool stay) {
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0) throw std::runtime_error("pipe2 failed");
    UniqueFd readEnd(ends[0]);
    UniqueFd writeEnd(ends[1]);
    pid_ = ::fork();
    if (pid_ < 0) throw std::runtime_error("fork failed");
    if (pid_ == 0) {
      const char answer = work() ? '1' : '0';
      if (::write(writeEnd.get(), &answer, 1) != 1) ::_exit(1);
      while (stay) ::pause();
      ::_exit(0);
    }
    answers_ = std::move(readEnd);
  }
  ~ChildProcess() { kill(); }
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  // The child's answer; nothing when it gave none in time.
  std::optional<bool> answer() {
    pollfd ready{answers_.get(), POLLIN, 0};
    const int timeout = std::chrono::duration_cast<std::chrono::milliseconds>(kPatience).count();
    char answer = 0;
    if (::poll(&ready, 1, timeout) != 1 || ::read(answers_.get(), &answer, 1) != 1) {
      return std::nullopt;
    }
    return answer == '1';
  }

  void kill() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    while (::waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
    }
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
  UniqueFd answers_;
};

class LockInstanceTest : public ::testing::Test {
 protected:
  // Another process that takes the lock in the folder and keeps it until it is killed.
  std::unique_ptr<ChildProcess> holder(const fs::path& folder) {
    auto child = std::make_unique<ChildProcess>(
        [folder, this] {
          held_.emplace(folder.string());  // lives in the child's copy of this object
          return held_->otherExists();
        },
        true);
    EXPECT_EQ(child->answer(), false) << "the holder did not get the lock";
    return child;
  }

  // What a new instance in another process answers.
  static std::optional<bool> askInAnotherProcess(const fs::path& folder) {
    ChildProcess child([folder] { return LockInstance(folder.string()).otherExists(); }, false);
    return child.answer();
  }

  TempFolder temp_;
  std::optional<LockInstance> held_;
};

TEST_F(LockInstanceTest, ASecondInstanceSeesTheFirst) {
  LockInstance first(temp_.path().string());
  EXPECT_FALSE(first.otherExists());
  EXPECT_EQ(askInAnotherProcess(temp_.path()), true);
  EXPECT_FALSE(first.otherExists()) << "asking again gives the claim up";
  EXPECT_EQ(askInAnotherProcess(temp_.path()), true);
}

TEST_F(LockInstanceTest, AKilledInstanceDoesNotBlockTheNextStart) {
  std::unique_ptr<ChildProcess> first = holder(temp_.path());
  LockInstance second(temp_.path().string());
  EXPECT_TRUE(second.otherExists());
  first->kill();
  EXPECT_FALSE(second.otherExists());
  EXPECT_EQ(askInAnotherProcess(temp_.path()), true) << "the next start took no lock";
}

TEST_F(LockInstanceTest, TwoUsersDoNotBlockEachOther) {
  fs::create_directories(temp_ / "one");
  fs::create_directories(temp_ / "other");
  const std::unique_ptr<ChildProcess> oneUser = holder(temp_ / "one");
  EXPECT_FALSE(LockInstance((temp_ / "other").string()).otherExists());
  EXPECT_TRUE(LockInstance((temp_ / "one").string()).otherExists());
}

TEST_F(LockInstanceTest, TheUsersLockIsInXdgRuntimeDirElseInTmp) {
  writeFile(temp_ / "a file", "");
  const std::string runtime = temp_.path().string();
  struct Case {
    const char* xdgRuntimeDir;
    std::string lock;
  };
  const std::string fallback = "/tmp/TKemtor-4242.lock";
  const std::string file = (temp_ / "a file").string();
  const std::string missing = (temp_ / "missing").string();
  const std::vector<Case> cases = {
      {runtime.c_str(), runtime + "/TKemtor.lock"},
      {nullptr, fallback},
      {"", fallback},
      {"relative/run", fallback},
      {missing.c_str(), fallback},
      {file.c_str(), fallback},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.xdgRuntimeDir != nullptr ? c.xdgRuntimeDir : "(unset)");
    EXPECT_EQ(lockPathFor(c.xdgRuntimeDir, 4242), c.lock);
  }
}

TEST_F(LockInstanceTest, TheDefaultLockIsTheUsersOwnFile) {
  const fs::path runtime = std::getenv("XDG_RUNTIME_DIR");  // this program's own, see DesktopHome
  LockInstance instance;
  EXPECT_FALSE(instance.otherExists());
  const fs::path lock = runtime / "TKemtor.lock";
  struct stat st {};
  ASSERT_EQ(::stat(lock.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, ::geteuid());
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(askInAnotherProcess(runtime), true);
}

TEST_F(LockInstanceTest, NeverFollowsALink) {
  fs::create_symlink(temp_ / "target", temp_ / "TKemtor.lock");
  EXPECT_FALSE(LockInstance(temp_.path().string()).otherExists());
  EXPECT_FALSE(fs::exists(temp_ / "target"));
}

TEST_F(LockInstanceTest, NeverUsesAFileOfAnotherUser) {
  if (!runsAsRoot()) GTEST_SKIP() << "making another user's file needs root";
  const fs::path lock = temp_ / "TKemtor.lock";
  writeFile(lock, "");
  ASSERT_EQ(::chown(lock.c_str(), 65534, 65534), 0);
  LockInstance instance(temp_.path().string());
  EXPECT_FALSE(instance.otherExists());
  const UniqueFd fd(::open(lock.c_str(), O_RDONLY | O_CLOEXEC));
  ASSERT_TRUE(fd);
  EXPECT_EQ(::flock(fd.get(), LOCK_EX | LOCK_NB), 0) << "the instance locked the foreign file";
}

// ---------------------------------------------------------------------------------------------
// The socket on which the instance holding the lock hears another start

// Answers what comes to an instance's socket on a thread of its own, as the message loop does when
// the descriptor becomes readable, until the owner goes.
class Answerer {
 public:
  explicit Answerer(LockInstance& instance)
      : thread_([&instance, this](std::stop_token stop) {
          while (!stop.stop_requested()) {
            pollfd ready{instance.requestDescriptor(), POLLIN, 0};
            if (::poll(&ready, 1, 20) == 1) {
              instance.answerRequest([this](const std::string& token) {
                std::lock_guard<std::mutex> lock(mutex_);
                token_ = token;
                ++cameForward_;
              });
            }
          }
        }) {}

  int timesCameForward() const { return cameForward_; }
  // The activation token of the last start that asked.
  std::string lastToken() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return token_;
  }

 private:
  std::atomic<int> cameForward_{0};
  mutable std::mutex mutex_;
  std::string token_;
  std::jthread thread_;  // after what it uses: it stops and is joined first
};

// A connection to a socket that says nothing until the owner goes.
UniqueFd connectTo(const fs::path& socket) {
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, socket.c_str(), sizeof address.sun_path - 1);
  if (!fd ||
      ::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    return UniqueFd();
  }
  return fd;
}

// Runs the call on a thread and waits at most kPatience for it; nothing when it did not return.
template <class Call>
std::optional<std::invoke_result_t<Call>> withinPatience(Call call) {
  auto result = std::async(std::launch::async, std::move(call));
  if (result.wait_for(kPatience) != std::future_status::ready) {
    ADD_FAILURE() << "the call did not return within " << kPatience.count() << " s";
    std::abort();  // the thread cannot be left behind
  }
  return result.get();
}

class InstanceSocketTest : public LockInstanceTest {
 protected:
  const fs::path socket_ = temp_ / "TKemtor.socket";
};

TEST_F(InstanceSocketTest, ASecondStartBringsTheFirstForward) {
  {
    LockInstance first(temp_.path().string());
    ASSERT_FALSE(first.otherExists());
    ASSERT_GE(first.requestDescriptor(), 0) << "the holder of the lock does not listen";
    struct stat st {};
    ASSERT_EQ(::lstat(socket_.c_str(), &st), 0);
    EXPECT_TRUE(S_ISSOCK(st.st_mode));
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_EQ(st.st_uid, ::geteuid());

    Answerer answerer(first);
    LockInstance second(temp_.path().string());
    ASSERT_TRUE(second.otherExists());
    EXPECT_LT(second.requestDescriptor(), 0) << "a start that found another listens too";
    EXPECT_EQ(withinPatience([&] { return second.bringForward(); }), true);
    EXPECT_EQ(answerer.timesCameForward(), 1);
    EXPECT_EQ(withinPatience([&] { return second.bringForward(); }), true) << "asked again";
    EXPECT_EQ(answerer.timesCameForward(), 2);
  }
  EXPECT_FALSE(fs::exists(fs::symlink_status(socket_))) << "the socket outlived its instance";
}

TEST_F(InstanceSocketTest, TheSecondStartsActivationTokenGoesAlong) {
  LockInstance first(temp_.path().string());
  ASSERT_FALSE(first.otherExists());
  Answerer answerer(first);
  LockInstance second(temp_.path().string());
  ASSERT_TRUE(second.otherExists());
  struct Case {
    const char* token;      // in the second start's environment; nothing: unset
    const char* startupId;  // DESKTOP_STARTUP_ID, which a launcher on GLib before 2.76 gives
    const char* heard;
  } cases[] = {
      {nullptr, nullptr, ""},
      {"gnome-shell/kemto/1234-5-kemto_TIME42", nullptr, "gnome-shell/kemto/1234-5-kemto_TIME42"},
      {nullptr, "gnome-shell/kemto/1234-6-kemto_TIME43", "gnome-shell/kemto/1234-6-kemto_TIME43"},
      {"", "gnome-shell/kemto/1234-7-kemto_TIME44", "gnome-shell/kemto/1234-7-kemto_TIME44"},
      {"kwin-token", "gnome-shell/kemto/1234-8-kemto_TIME45", "kwin-token"},  // the token first
      {"two words", nullptr, ""},  // not a token: the window comes forward without one
      {"", nullptr, ""},
  };
  const auto put = [](const char* name, const char* value) {
    if (value) {
      ::setenv(name, value, 1);
    } else {
      ::unsetenv(name);
    }
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.token ? c.token : "(unset)") + " / " +
                 (c.startupId ? c.startupId : "(unset)"));
    put("XDG_ACTIVATION_TOKEN", c.token);
    put("DESKTOP_STARTUP_ID", c.startupId);
    const int before = answerer.timesCameForward();
    EXPECT_EQ(withinPatience([&] { return second.bringForward(); }), true);
    EXPECT_EQ(answerer.timesCameForward(), before + 1);
    EXPECT_EQ(answerer.lastToken(), c.heard);
  }
  ::unsetenv("DESKTOP_STARTUP_ID");
  ::unsetenv("XDG_ACTIVATION_TOKEN");
  // A token that never ends is no token, and the peer is let go within the bound.
  const UniqueFd peer = connectTo(socket_);
  ASSERT_TRUE(peer);
  ::send(peer.get(), "Aunended", 8, MSG_NOSIGNAL);
  const int before = answerer.timesCameForward();
  for (int i = 0; i < 200 && answerer.timesCameForward() == before; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_EQ(answerer.timesCameForward(), before + 1);
  EXPECT_EQ(answerer.lastToken(), "");
}

TEST_F(InstanceSocketTest, WithoutAnAnswerBringForwardGivesUp) {
  LockInstance first(temp_.path().string());
  ASSERT_FALSE(first.otherExists());
  LockInstance second(temp_.path().string());
  ASSERT_TRUE(second.otherExists());
  // Nobody answers on the socket: the first one's loop is busy.
  EXPECT_EQ(withinPatience([&] { return second.bringForward(); }), false);
  // Nothing listens on the name any more (the socket of an instance that was killed).
  UniqueFd stale(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, socket_.c_str(), sizeof address.sun_path - 1);
  fs::remove(socket_);
  ASSERT_EQ(::bind(stale.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
  EXPECT_EQ(withinPatience([&] { return second.bringForward(); }), false);
  // No socket at all.
  fs::remove(socket_);
  EXPECT_EQ(withinPatience([&] { return second.bringForward(); }), false);
}

TEST_F(InstanceSocketTest, APeerThatSaysNothingIsLetGoAndTheNextStartIsAnswered) {
  LockInstance first(temp_.path().string());
  ASSERT_FALSE(first.otherExists());
  const UniqueFd silent = connectTo(socket_);
  ASSERT_TRUE(silent);
  int cameForward = 0;
  withinPatience([&] {
    first.answerRequest([&](const std::string&) { ++cameForward; });
    return true;
  });
  EXPECT_EQ(cameForward, 0);

  Answerer answerer(first);
  LockInstance second(temp_.path().string());
  ASSERT_TRUE(second.otherExists());
  EXPECT_EQ(withinPatience([&] { return second.bringForward(); }), true);
  EXPECT_EQ(answerer.timesCameForward(), 1);
}

TEST_F(InstanceSocketTest, AStaleSocketIsReplacedAndNothingElseIsTouched) {
  struct Case {
    const char* name;
    std::function<void()> prepare;
    bool listens;
  };
  const auto staleSocket = [this] {
    UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, socket_.c_str(), sizeof address.sun_path - 1);
    if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
      throw std::runtime_error("cannot bind the stale socket");
    }
  };
  const std::vector<Case> cases = {
      {"nothing there", [] {}, true},
      {"a stale socket of this user", staleSocket, true},
      {"a file", [this] { writeFile(socket_, "mine"); }, false},
      {"a link", [this] { fs::create_symlink(temp_ / "target", socket_); }, false},
      {"a folder others can write",
       [this] { fs::permissions(temp_.path(), fs::perms(0777), fs::perm_options::replace); },
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::permissions(temp_.path(), fs::perms(0700), fs::perm_options::replace);
    fs::remove(socket_);
    fs::remove(temp_ / "target");
    c.prepare();
    const fs::file_type before = fs::symlink_status(socket_).type();
    {
      LockInstance first(temp_.path().string());
      EXPECT_FALSE(first.otherExists());
      EXPECT_EQ(askInAnotherProcess(temp_.path()), true) << "the lock is held all the same";
      EXPECT_EQ(first.requestDescriptor() >= 0, c.listens);
      if (c.listens) {
        Answerer answerer(first);
        LockInstance second(temp_.path().string());
        ASSERT_TRUE(second.otherExists());
        EXPECT_EQ(withinPatience([&] { return second.bringForward(); }), true);
      }
    }
    if (!c.listens) {
      EXPECT_EQ(fs::symlink_status(socket_).type(), before) << "what had the name was replaced";
    }
    if (before == fs::file_type::regular) {
      EXPECT_EQ(readFile(socket_), "mine");
    }
    EXPECT_FALSE(fs::exists(temp_ / "target")) << "a link was followed";
  }
}

TEST_F(InstanceSocketTest, APeerOfAnotherUserIsRefused) {
  if (!runsAsRoot()) GTEST_SKIP() << "a peer of another user needs root to become one";
  LockInstance first(temp_.path().string());
  ASSERT_FALSE(first.otherExists());
  // Let the other user reach the socket at all, so that only the listening side can refuse it.
  fs::permissions(temp_.path(), fs::perms(0755), fs::perm_options::replace);
  fs::permissions(socket_, fs::perms(0666), fs::perm_options::replace);
  Answerer answerer(first);
  const std::optional<std::string> heard = asNobody([this]() -> std::string {
    const UniqueFd fd = connectTo(socket_);
    if (!fd) return std::string("cannot connect: ") + std::strerror(errno);
    // The refusal may come before the request is sent: then the send fails.
    ::send(fd.get(), &LockInstance::kComeForward, 1, MSG_NOSIGNAL);
    pollfd ready{fd.get(), POLLIN, 0};
    char answer = 0;
    if (::poll(&ready, 1, 10000) != 1) return "no answer in time";
    return ::recv(fd.get(), &answer, 1, 0) == 1 ? "answered" : "refused";
  });
  EXPECT_EQ(heard, "refused");
  EXPECT_EQ(answerer.timesCameForward(), 0);
}

}  // namespace
}  // namespace kemto
