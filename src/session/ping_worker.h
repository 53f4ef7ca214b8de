// The ping worker: ICMP echo requests to a host while ping is switched on, keeping the line awake.
//
// Each start action starts one worker. The worker copies the host once, then, while cbping is on,
// epinghost is not empty (both read afresh before every echo) and the session has not ended,
// sends one echo, waits up to 1000 ms for its reply and sleeps 1000 ms. An echo that cannot be
// sent (a name that does not resolve yet, a network that is not there) counts as a lost reply:
// the worker goes on and tries again, resolving the name afresh. It writes to the session log
// when it starts, at its first reply, when replies stop coming (with the time), when they come
// back, and when it stops. Nothing waits for a worker, and several may run at once.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "platform/echo.h"
#include "platform/threads.h"
#include "session/sessionlog.h"

namespace kemto {

// What the workers share with the window: the window publishes cbping and epinghost here at every
// change, and each worker holds the whole object, so a worker that outlives the window touches
// nothing freed.
class PingState {
 public:
  PingState(std::shared_ptr<Echo> echo, std::shared_ptr<SessionLog> log);

  void publish(bool cbping, const std::string& epinghost);
  bool cbping() const { return cbping_.load(); }
  std::string epinghost() const;

  // Ends every worker started so far (the end action); the next start action starts a new one.
  // A worker asleep between two echoes wakes at once.
  void endSession();
  // How many sessions have ended: a worker runs while this stays what it was at its start.
  std::uint64_t endedSessions() const { return endedSessions_.load(); }

  // Sleeps `length`, or less when a session ends meanwhile.
  void pauseUnlessEnded(std::chrono::milliseconds length, std::uint64_t session);

  Echo& echo() const { return *echo_; }
  SessionLog& log() const { return *log_; }
  // The running sequence number, continued across workers.
  std::uint16_t nextSequence() { return sequence_.fetch_add(1) + 1; }

  int replyTimeoutMs = 1000;
  std::chrono::milliseconds pauseLength{1000};
  // How the worker sleeps between echoes, instead of pauseUnlessEnded (for tests).
  std::function<void(std::chrono::milliseconds)> pause;

 private:
  std::shared_ptr<Echo> echo_;
  std::shared_ptr<SessionLog> log_;
  std::atomic<bool> cbping_{false};
  mutable std::mutex mutex_;
  std::condition_variable ended_;
  std::string epinghost_;
  std::atomic<std::uint64_t> endedSessions_{0};
  std::atomic<std::uint16_t> sequence_{0};
};

class PingWorker {
 public:
  // Starts a worker for the session running now on its own thread; throws kemto::Error when no
  // thread can be made. The session is taken here, on the caller's thread: a worker whose thread
  // starts only after the end action has ended its session sends nothing.
  static void start(const std::shared_ptr<PingState>& state, Threads& threads);

  // The worker's whole life, on the calling thread, for the session counted as `session` (what
  // PingState::endedSessions() was when the worker was made).
  static void pingLoop(PingState& state, std::uint64_t session);
};

}  // namespace kemto
