// Program launch and the desktop's default handlers, against the real system: the argument
// recorder started directly, along PATH and as the default handler of text files, folders and
// https addresses in the test program's own home (tests/linux/lib/desktop_home.h).
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <future>
#include <map>
#include <optional>
#include <ostream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "linux/lib/argv_recorder.h"
#include "linux/lib/desktop_home.h"
#include "linux/lib/temporary_folder.h"
#include "platform/linux/autostart_linux.h"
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
using namespace test;

::testing::Environment* const kDesktopHome =
    ::testing::AddGlobalTestEnvironment(new DesktopHome(desktopExecValue(kRecorder)));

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

// Another file in place of this process's standard input while it lives.
class StandardInputReplaced {
 public:
  StandardInputReplaced()
      : replacement_(::memfd_create("kemto-test-input", MFD_CLOEXEC)),
        saved_(::fcntl(STDIN_FILENO, F_DUPFD_CLOEXEC, 3)) {
    if (!replacement_) throw std::runtime_error("cannot replace the standard input");
    ::dup2(replacement_.get(), STDIN_FILENO);
  }
  ~StandardInputReplaced() {
    if (saved_) {
      ::dup2(saved_.get(), STDIN_FILENO);
    } else {
      ::close(STDIN_FILENO);
    }
  }
  StandardInputReplaced(const StandardInputReplaced&) = delete;
  StandardInputReplaced& operator=(const StandardInputReplaced&) = delete;

 private:
  UniqueFd replacement_;
  UniqueFd saved_;
};

// Blocks a signal in this thread, and so in the threads it starts, while it lives.
class BlockedSignal {
 public:
  explicit BlockedSignal(int signal) {
    sigset_t one;
    sigemptyset(&one);
    sigaddset(&one, signal);
    ::pthread_sigmask(SIG_BLOCK, &one, &old_);
  }
  ~BlockedSignal() { ::pthread_sigmask(SIG_SETMASK, &old_, nullptr); }
  BlockedSignal(const BlockedSignal&) = delete;
  BlockedSignal& operator=(const BlockedSignal&) = delete;

 private:
  sigset_t old_;
};

// Ignores a signal in this whole process while it lives.
class IgnoredSignal {
 public:
  explicit IgnoredSignal(int signal) : signal_(signal) {
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    ::sigaction(signal_, &ignore, &old_);
  }
  ~IgnoredSignal() { ::sigaction(signal_, &old_, nullptr); }
  IgnoredSignal(const IgnoredSignal&) = delete;
  IgnoredSignal& operator=(const IgnoredSignal&) = delete;

 private:
  int signal_;
  struct sigaction old_ {};
};

// What a process may have taken from the one that started it, from /proc: whether it leads its
// session, its blocked and ignored signals, and each descriptor it holds with what it names.
std::string inheritedState(pid_t pid) {
  const std::string proc = "/proc/" + std::to_string(pid);
  std::string state = ::getsid(pid) == pid ? "leads its session" : "does not lead its session";
  std::istringstream status(readFile(proc + "/status"));
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("SigBlk:", 0) == 0 || line.rfind("SigIgn:", 0) == 0) state += "; " + line;
  }
  std::map<int, std::string> files;
  std::error_code gone;
  for (fs::directory_iterator entry(proc + "/fd", gone), end; !gone && entry != end;
       entry.increment(gone)) {
    files[std::stoi(entry->path().filename().string())] =
        fs::read_symlink(entry->path(), gone).string();
  }
  for (const auto& [fd, names] : files) state += "; " + std::to_string(fd) + " -> " + names;
  return state;
}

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
  TemporaryFolder temp_;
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
  EXPECT_EQ(records[0].sid, records[0].pid) << "the program's session is not its own";
}

TEST_F(DesktopLauncherTest, ReturnsWhileTheProgramRunsWithNothingOfThisProcessButItsOutput) {
  // Blocked and ignored here, a descriptor that is not closed on exec, an input of this process's
  // own, and a launch from a thread that has blocked the signal too and ends before the program:
  // none of it reaches the program, which has /dev/null for input and this process's output.
  const StandardInputReplaced input;
  const BlockedSignal blocked(SIGUSR1);
  const IgnoredSignal ignored(SIGUSR2);
  const UniqueFd inheritable(::open("/dev/null", O_RDONLY));
  ASSERT_TRUE(inheritable);
  const std::string clean =
      "leads its session; SigBlk:\t0000000000000000; "
      "SigIgn:\t0000000000000000; 0 -> /dev/null; 1 -> " +
      fs::read_symlink("/proc/self/fd/1").string() + "; 2 -> " +
      fs::read_symlink("/proc/self/fd/2").string();
  // `sleep` from PATH, a child of this process.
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
  std::string state;
  waitFor([&] {  // until execve has closed what it closes
    state = inheritedState(children[0].pid);
    return state == clean;
  });
  EXPECT_EQ(state, clean);
  const fs::path cwd = "/proc/" + std::to_string(children[0].pid) + "/cwd";
  EXPECT_TRUE(waitFor([&] {
    std::error_code unreadable;
    return fs::read_symlink(cwd, unreadable) == folder_;
  }));
  ::kill(children[0].pid, SIGKILL);
  EXPECT_TRUE(reaper_.waitForAll());
}

// The process that started the program ends: the program runs on, handed to the reaper (this
// process), and ends when it is told to, by that signal.
TEST_F(DesktopLauncherTest, TheProgramOutlivesTheProcessThatStartedIt) {
  const pid_t launching = ::fork();
  ASSERT_GE(launching, 0);
  if (launching == 0) {
    const Launcher::Launched launched = DesktopLauncher().launch("sleep", "600", folderArgument());
    ::_exit(launched.outcome == Outcome::started ? 0 : 1);
  }
  int status = -1;
  ASSERT_TRUE(waitFor([&] { return ::waitpid(launching, &status, WNOHANG) == launching; }))
      << "the launching process did not end";
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "launching process: " << status;
  const std::vector<ProcessState> children = childrenOfThisProcess();
  ASSERT_EQ(children.size(), 1u) << describe(children);
  EXPECT_NE(children[0].state, 'Z') << "the program ended with the process that started it";
  ::kill(children[0].pid, SIGTERM);
  ASSERT_TRUE(waitFor([&] { return ::waitpid(children[0].pid, &status, WNOHANG) != 0; }))
      << "the program did not end";
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM) << "program: " << status;
}

TEST_F(DesktopLauncherTest, FindsARelativeNameInTheFolderBeforePath) {
  const TemporaryFolder bin;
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
  const TemporaryFolder bin;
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
  const TemporaryFolder bin;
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

  // A program that can run, directly or along PATH, in a folder it cannot start in: the program
  // is not to blame.
  writeFile(temp_ / "a file", "");
  fs::create_directories(temp_ / "closed");
  fs::permissions(temp_ / "closed", fs::perms(0600), fs::perm_options::replace);  // no search
  const FolderMode reachable(temp_.path(), fs::perms(0755));
  struct FolderCase {
    std::string program;
    fs::path folder;
    int error;
    bool ordinaryUser;  // root may enter it
  };
  const std::vector<FolderCase> folderCases = {
      {kRecorder, temp_ / "gone", ENOENT, false},
      {"true", temp_ / "gone", ENOENT, false},
      {kRecorder, temp_ / "a file", ENOTDIR, false},
      {"true", temp_ / "closed", EACCES, true},
  };
  for (const FolderCase& c : folderCases) {
    SCOPED_TRACE(c.program + " in " + c.folder.string());
    const auto launched = [&c] {
      const Launcher::Launched result =
          DesktopLauncher().launch(c.program, "a", c.folder.string() + "/");
      std::ostringstream text;
      PrintTo(result.outcome, &text);
      return text.str() + ": " + result.reason;
    };
    const std::optional<std::string> text =
        c.ordinaryUser && runsAsRoot() ? asNobody(launched) : launched();
    EXPECT_EQ(text, "failed: "s + std::strerror(c.error));
    EXPECT_TRUE(reaper_.waitForAll());
    EXPECT_TRUE(takeRecords().empty());
  }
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
// fails saying so, with the loader's reason after (none of it on standard error).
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
      const std::string cannotLoad = "GIO не може да се зареди: ";
      EXPECT_EQ(launched.reason.substr(0, cannotLoad.size()), cannotLoad) << launched.reason;
      EXPECT_NE(launched.reason.find(c.inReason, cannotLoad.size()), std::string::npos)
          << launched.reason;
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
  const TemporaryFolder folder;
  writeFile(folder / "notes.txt", "plain text\n");
  takeRecords();
  DesktopLauncher launcher;
  struct Case {
    std::string program;
    std::string options;
    // Started as this process's child: reaped, no zombie left. Else (the desktop's handler started
    // it) gone, or a zombie of whoever it belongs to now.
    bool child;
  };
  for (const Case& c : {Case{kRecorder, "a 'b c'", true}, Case{"notes.txt", "", false}}) {
    SCOPED_TRACE(c.program);
    launcher.launch(c.program, c.options, folder.path().string() + "/");
    std::vector<Record> records;
    ASSERT_TRUE(waitFor([&] {
      records = takeRecords();
      return !records.empty();
    })) << "the program did not run";
    ASSERT_EQ(records.size(), 1u);
    EXPECT_TRUE(waitFor([&] {
      const std::optional<ProcessState> state = processState(records[0].pid);
      return !state || (!c.child && state->state == 'Z');
    })) << "the program's process is still there";
  }
  const std::vector<ProcessState> children = childrenOfThisProcess();
  EXPECT_TRUE(children.empty()) << "children of this process: " << describe(children);
  errno = 0;
  EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);
}

}  // namespace
}  // namespace kemto
