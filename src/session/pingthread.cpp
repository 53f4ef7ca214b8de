/*
 * A plainer worker over its own PingState: it copies the host once and repeats echoes while cbping
 * and a host are set. An echo error returns at once, the sleep cannot be cut short, and nothing is
 * written to any log.
 */
#include "session/pingthread.h"

#include <thread>

namespace kemto {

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

void Tpingtread::start(const std::shared_ptr<PingState>& state, Threads& threads) {
  threads.startDetached([state] { pingLoop(*state); });
}

void Tpingtread::pingLoop(PingState& state) {
  const std::string host = state.epinghost();  // the one target for the worker's whole life
  while (state.cbping() && !state.epinghost().empty()) {
    if (state.echo().echo(host, state.nextSequence(), state.replyTimeoutMs) ==
        Echo::Result::error) {
      return;
    }
    if (state.pause) {
      state.pause(state.pauseLength);
    } else {
      std::this_thread::sleep_for(state.pauseLength);
    }
  }
}

}  // namespace kemto
