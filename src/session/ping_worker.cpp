/*
 * Runs the keep-alive echoes on detached threads that share one PingState with the window. The
 * host string sits behind a mutex, while cbping is a lone atomic. endSession counts ended sessions
 * and wakes any sleeper, and each worker compares that count with the one taken at its start to
 * know when to stop. The loop writes log lines only at changes: start, first reply, loss, recovery
 * and stop.
 */
#include "session/ping_worker.h"

#include "session/logtexts.h"

namespace kemto {

PingState::PingState(std::shared_ptr<Echo> echo, std::shared_ptr<SessionLog> log)
    : echo_(std::move(echo)), log_(std::move(log)) {}

void PingState::publish(bool cbping, const std::string& epinghost) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    epinghost_ = epinghost;
  }
  cbping_.store(cbping);
}

std::string PingState::epinghost() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return epinghost_;
}

void PingState::endSession() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // The increment happens under the mutex, so a worker between its predicate check and its wait
    // cannot miss the notify.
    endedSessions_.fetch_add(1);
  }
  ended_.notify_all();
}

void PingState::pauseUnlessEnded(std::chrono::milliseconds length, std::uint64_t session) {
  std::unique_lock<std::mutex> lock(mutex_);
  ended_.wait_for(lock, length, [&] { return endedSessions_.load() != session; });
}

void PingWorker::start(const std::shared_ptr<PingState>& state, Threads& threads) {
  // The count is read here, before the thread runs, so an end action that comes first already
  // makes the worker's first check fail.
  const std::uint64_t session = state->endedSessions();
  threads.startDetached([state, session] { pingLoop(*state, session); });
}

void PingWorker::pingLoop(PingState& state, std::uint64_t session) {
  const std::string host = state.epinghost();  // the one target for the worker's whole life
  const auto running = [&] {
    return state.cbping() && !state.epinghost().empty() && state.endedSessions() == session;
  };
  if (!running()) return;  // ping is off: nothing to keep awake, nothing to tell

  SessionLog& log = state.log();
  log.write(logtext::pingStarted(host));
  bool replied = false;  // a reply came since the worker started
  bool losing = false;   // the replies stopped coming, and the log says so
  while (running()) {
    // The time is read before the echo, so the lost line names when the failing echo went out;
    // while already losing, it is never used.
    const std::string sentAt = losing ? std::string() : log.timeOfDay();
    const Echo::Result result = state.echo().echo(host, state.nextSequence(), state.replyTimeoutMs);
    if (result == Echo::Result::reply) {
      if (!replied) {
        log.write(logtext::pingFirstReply(host));
      } else if (losing) {
        log.write(logtext::pingBack(host));
      }
      replied = true;
      losing = false;
    } else if (!losing) {
      losing = true;
      log.write(logtext::pingLost(host, sentAt, result == Echo::Result::error));
    }
    // The test hook sleeps its full length; an ended session is then seen only at the next
    // running() check.
    if (state.pause) {
      state.pause(state.pauseLength);
    } else {
      state.pauseUnlessEnded(state.pauseLength, session);
    }
  }
  log.write(logtext::pingStopped(host));
}

}  // namespace kemto
