// The ping worker, on fakes and on real threads.
#include "session/ping_worker.h"

#include <gtest/gtest.h>

#include <iterator>
#include <thread>

#include "fakes/fake_platform.h"
#include "fakes/fake_view.h"
#include "fakes/memory_log.h"
#include "ui/main_window.h"

namespace kemto {
namespace {

using namespace std::chrono_literals;

using test::MemoryLog;

struct Timed {
  MemoryLog memory;
  std::shared_ptr<test::FakeEcho> echo = std::make_shared<test::FakeEcho>();
  std::shared_ptr<PingState> state = std::make_shared<PingState>(echo, memory.log);
  long long now = 0;  // milliseconds of virtual time
  std::vector<long long> sentAt;

  // The host never answers: each echo takes its whole time-out; each pause its length.
  Timed() {
    echo->result = Echo::Result::timeout;
    echo->during = [this] {
      sentAt.push_back(now);
      now += state->replyTimeoutMs;
    };
    state->pause = [this](std::chrono::milliseconds length) { now += length.count(); };
  }
};

TEST(PingWorker, SendsNothingWithPingOffOrAnEmptyHost) {
  for (auto [cbping, host] : {std::pair{false, "example.org"}, std::pair{true, ""}}) {
    Timed t;
    t.state->publish(cbping, host);
    PingWorker::pingLoop(*t.state, t.state->endedSessions());
    EXPECT_TRUE(t.echo->sent().empty()) << cbping << " '" << host << "'";
    EXPECT_TRUE(t.memory.lines().empty());  // nothing kept awake, nothing to tell
  }
}

TEST(PingWorker, AHostThatNeverAnswersGetsAnEchoEveryTwoSecondsUntilPingIsSwitchedOff) {
  Timed t;
  t.state->publish(true, "192.0.2.1");
  t.echo->during = [&] {
    t.sentAt.push_back(t.now);
    t.now += t.state->replyTimeoutMs;
    if (t.sentAt.size() == 5) t.state->publish(false, "192.0.2.1");
  };
  PingWorker::pingLoop(*t.state, t.state->endedSessions());
  EXPECT_EQ(t.sentAt, (std::vector<long long>{0, 2000, 4000, 6000, 8000}));
  for (const auto& sent : t.echo->sent()) EXPECT_EQ(sent.timeoutMs, 1000);
}

TEST(PingWorker, KeepsItsFirstHostAndStopsWhenTheHostIsEmptied) {
  Timed t;
  t.echo->result = Echo::Result::reply;
  t.state->publish(true, "first.example");
  t.echo->during = [&] {
    if (t.echo->sent().size() == 2) t.state->publish(true, "second.example");
    if (t.echo->sent().size() == 3) t.state->publish(true, "");
  };
  PingWorker::pingLoop(*t.state, t.state->endedSessions());
  const auto sent = t.echo->sent();
  ASSERT_EQ(sent.size(), 3u);
  for (const auto& s : sent) EXPECT_EQ(s.host, "first.example");
}

TEST(PingWorker, AnEchoThatCannotBeSentIsALostReplyAndTheWorkerTriesAgain) {
  Timed t;
  t.state->publish(true, "night.example");
  // The resolver is not ready for three tries after the dial, then the host answers; later it
  // stops answering and comes back.
  const Echo::Result answers[] = {Echo::Result::error, Echo::Result::error, Echo::Result::error,
                                  Echo::Result::reply, Echo::Result::reply, Echo::Result::timeout,
                                  Echo::Result::reply};
  const auto passes = [&](long long ms) {
    t.now += ms;
    t.memory.clock->current = test::at(2, 0, 0) + t.now / kMillisecondsPerDay;
  };
  passes(0);
  t.echo->during = [&] {
    const size_t n = t.sentAt.size();
    t.sentAt.push_back(t.now);
    t.echo->result = answers[n];
    if (answers[n] == Echo::Result::timeout) passes(t.state->replyTimeoutMs);
    if (n + 1 == std::size(answers)) t.state->publish(false, "night.example");
  };
  t.state->pause = [&](std::chrono::milliseconds length) { passes(length.count()); };
  PingWorker::pingLoop(*t.state, t.state->endedSessions());
  // An echo that cannot be sent keeps the echo-a-second cadence; a silent host's takes two.
  EXPECT_EQ(t.sentAt, (std::vector<long long>{0, 1000, 2000, 3000, 4000, 5000, 7000}));
  EXPECT_EQ(t.memory.lines(),
            (std::vector<std::string>{
                "Ping до night.example: започнат",
                "Ping до night.example: няма отговори от 02:00:00 (заявката не може да бъде "
                "изпратена)",
                "Ping до night.example: първи отговор",
                "Ping до night.example: няма отговори от 02:00:05",
                "Ping до night.example: отговорите се възстановиха",
                "Ping до night.example: спрян",
            }));
}

TEST(PingWorker, TheEndOfTheSessionWakesAndEndsASleepingWorker) {
  MemoryLog memory;
  auto echo = std::make_shared<test::FakeEcho>();
  auto state = std::make_shared<PingState>(echo, memory.log);
  state->pauseLength = 1h;  // it would sleep through the night
  state->publish(true, "127.0.0.1");
  std::thread worker([&] { PingWorker::pingLoop(*state, state->endedSessions()); });
  ASSERT_TRUE(echo->waitFor(1));
  state->endSession();
  worker.join();  // returns only when the worker has ended
  EXPECT_EQ(echo->sent().size(), 1u);
  EXPECT_EQ(memory.lines().back(), "Ping до 127.0.0.1: спрян");

  // The next start's worker runs again.
  std::thread next([&] { PingWorker::pingLoop(*state, state->endedSessions()); });
  ASSERT_TRUE(echo->waitFor(2));
  state->endSession();
  next.join();
}

TEST(PingWorker, AWorkerWhoseThreadStartsAfterTheEndSendsNothing) {
  test::Journal journal;
  test::FakeThreads threads(journal);
  MemoryLog memory;
  auto echo = std::make_shared<test::FakeEcho>();
  auto state = std::make_shared<PingState>(echo, memory.log);
  state->publish(true, "127.0.0.1");
  PingWorker::start(state, threads);  // the start action made it
  state->endSession();                // the end action came before its thread ran
  threads.runOne();
  EXPECT_TRUE(echo->sent().empty());
  EXPECT_TRUE(memory.lines().empty());
}

TEST(PingWorker, TwoWorkersAtOnceShareOneSequence) {
  MemoryLog memory;
  auto echo = std::make_shared<test::FakeEcho>();
  auto state = std::make_shared<PingState>(echo, memory.log);
  state->pauseLength = 1ms;
  state->publish(true, "127.0.0.1");
  StdThreads threads;
  PingWorker::start(state, threads);
  PingWorker::start(state, threads);
  ASSERT_TRUE(echo->waitFor(40));
  state->publish(false, "127.0.0.1");

  std::vector<std::uint16_t> sequences;
  for (const auto& sent : echo->sent()) sequences.push_back(sent.sequence);
  std::sort(sequences.begin(), sequences.end());
  for (size_t i = 0; i < 40; ++i) EXPECT_EQ(sequences[i], i + 1);  // none twice, none skipped

  // Both end, and let go of what they shared, before the test process goes on to its end.
  const std::weak_ptr<PingState> shared = state;
  state.reset();
  for (int i = 0; i < 2500 && !shared.expired(); ++i) std::this_thread::sleep_for(2ms);
  EXPECT_TRUE(shared.expired()) << "a worker still runs after ping was switched off";
}

TEST(PingWorker, AWorkerOutlivesTheWindowSafely) {
  test::FakePlatform p;
  std::mutex gate;
  std::unique_lock<std::mutex> held(gate);
  p.echo->during = [&] { std::lock_guard<std::mutex> wait(gate); };  // blocks until released
  StdThreads threads;
  Services real{p.sharedClock, p.clockChanges, p.sharedFiles, p.fileText, p.connection,
                p.launcher,    p.power,        p.autostart,   p.instance, p.executable,
                threads,       p.echo};
  std::weak_ptr<PingState> state;
  {
    test::FakeView view(p.journal);
    MainWindow mainWindow(real);
    mainWindow.attach(view);
    mainWindow.create(true);
    mainWindow.pingState()->pauseLength = 1ms;
    mainWindow.cbpingClick(true);
    mainWindow.epinghostChange("127.0.0.1");
    mainWindow.dtstartonChange(EncodeTime(2, 0, 0));
    p.connection.online = true;
    p.clock.current = test::at(2, 0, 0, 20, 1);
    mainWindow.look();
    ASSERT_TRUE(p.echo->waitFor(1));
    state = mainWindow.pingState();
    mainWindow.destroy();
  }  // the window is gone while the worker waits for its reply
  auto kept = state.lock();
  ASSERT_TRUE(kept) << "the worker holds what it shares";
  held.unlock();
  ASSERT_TRUE(p.echo->waitFor(3));  // still echoing, on what it holds
  kept->publish(false, "");
  kept.reset();
  for (int i = 0; i < 500 && !state.expired(); ++i) std::this_thread::sleep_for(2ms);
  EXPECT_TRUE(state.expired()) << "the worker ended and freed what it held";
}

}  // namespace
}  // namespace kemto
