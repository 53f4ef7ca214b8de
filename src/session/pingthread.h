// The ping worker: ICMP echo requests to a host while ping is switched on.
//
// Each start action starts one worker. The worker copies the host once, then, while cbping is on
// and epinghost is not empty (both read afresh before every echo), sends one echo, waits up to
// 1000 ms for its reply and sleeps 1000 ms. An echo error ends it quietly; a time-out does not.
// Nothing waits for a worker, and several may run at once.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "platform/echo.h"
#include "platform/threads.h"

namespace kemto {

// What the workers share with the window: the window publishes cbping and epinghost here at every
// change, and each worker holds the whole object, so a worker that outlives the window touches
// nothing freed.
class PingState {
 public:
  explicit PingState(std::shared_ptr<Echo> echo) : echo_(std::move(echo)) {}

  void publish(bool cbping, const std::string& epinghost);
  bool cbping() const { return cbping_.load(); }
  std::string epinghost() const;

  Echo& echo() const { return *echo_; }
  // The running sequence number, continued across workers.
  std::uint16_t nextSequence() { return sequence_.fetch_add(1) + 1; }

  int replyTimeoutMs = 1000;
  std::chrono::milliseconds pauseLength{1000};
  // How the worker sleeps between echoes.
  std::function<void(std::chrono::milliseconds)> pause;

 private:
  std::shared_ptr<Echo> echo_;
  std::atomic<bool> cbping_{false};
  mutable std::mutex mutex_;
  std::string epinghost_;
  std::atomic<std::uint16_t> sequence_{0};
};

class Tpingtread {
 public:
  // Starts a worker on its own thread; throws kemto::Error when no thread can be made.
  static void start(const std::shared_ptr<PingState>& state, Threads& threads);

  // The worker's whole life, on the calling thread.
  static void pingLoop(PingState& state);
};

}  // namespace kemto
