// The connection tests' calls of the service, made as the program's GUI thread makes them: each
// answer awaited on the test thread's event loop within a bound, every answer that comes again and
// everything Qt reports meanwhile caught (Quiet), and the timers that show the loop kept running.
#pragma once

#include <gtest/gtest.h>
#include <signal.h>

#include <QEventLoop>
#include <QObject>
#include <QString>
#include <QTimer>
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "linux/lib/networkmanager.h"
#include "platform/linux/connection_linux.h"

namespace kemto::test {

using Clock = std::chrono::steady_clock;

// Everything Qt reports; the service must not produce any of it.
inline std::mutex qtMessageLock;
inline std::vector<std::string> qtMessages;

inline void recordQtMessage(QtMsgType, const QMessageLogContext&, const QString& text) {
  std::lock_guard lock(qtMessageLock);
  qtMessages.push_back(text.toStdString());
}

inline std::size_t qtMessageCount() {
  std::lock_guard lock(qtMessageLock);
  return qtMessages.size();
}

// Answers that came again after the first, by what they answered; a test with any fails.
inline std::vector<std::string> repeatedAnswers;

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

inline Answer<Connection::Availability> checkAvailable(NetworkManagerConnection& connection) {
  return await<Connection::Availability>(
      "the check",
      [&](std::function<void(const Connection::Availability&)> answer) {
        connection.checkAvailable(answer);
      },
      30s);
}

inline Answer<Connection::Dialled> dial(NetworkManagerConnection& connection,
                                        const std::string& name,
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

inline Answer<HungUp> hangUp(NetworkManagerConnection& connection, std::uint32_t id) {
  return await<HungUp>(
      "the hang-up of " + std::to_string(id),
      [&](std::function<void(const HungUp&)> done) {
        connection.hangUp(id, [done](Connection::HangUp outcome, const std::string& reason) {
          done({outcome, reason});
        });
      },
      30s);
}

inline bool startsWith(const std::string& text, const std::string& start) {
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

inline void runEventLoopFor(std::chrono::milliseconds duration) {
  eventLoopUntil([] { return false; }, duration);
}

// Checks again and again, the event loop running 50 ms between two checks, until an answer
// satisfies `enough` or `within` has passed; the last answer.
template <class Enough>
Answer<Connection::Availability> checkUntil(NetworkManagerConnection& connection, Enough enough,
                                            std::chrono::milliseconds within = 30s) {
  const Clock::time_point deadline = Clock::now() + within;
  for (;;) {
    const Answer<Connection::Availability> answer = checkAvailable(connection);
    if (!answer.came || enough(answer) || Clock::now() >= deadline) return answer;
    runEventLoopFor(50ms);
  }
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

}  // namespace kemto::test
