// The single-instance lock, and the socket on which the instance holding it hears another start,
// against the real system: other instances in child processes, and a peer of another user.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "linux/lib/desktop_home.h"
#include "linux/lib/read_file.h"
#include "linux/lib/temporary_folder.h"
#include "platform/linux/instance_linux.h"
#include "platform/linux/unique_fd.h"

namespace kemto {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace std::string_literals;
using namespace test;

::testing::Environment* const kDesktopHome = ::testing::AddGlobalTestEnvironment(new DesktopHome());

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

  TemporaryFolder temp_;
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
