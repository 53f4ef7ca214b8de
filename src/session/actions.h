// What happens at the start time and at the end time. Nothing here waits for a person, and every
// step goes to the session log.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>

#include "platform/services.h"
#include "schedule/datetime.h"
#include "schedule/settings.h"
#include "session/ping_worker.h"
#include "session/sessionlog.h"

namespace kemto {

class SessionActions {
 public:
  // What the actions need from the window.
  class Window {
   public:
    virtual ~Window() = default;
    // The dial failed: the "Error" box, shown without waiting for it.
    virtual void dialFailed() = 0;
    // Writes the settings file; throws kemto::Error when that fails.
    virtual void saveSettings() = 0;
    // A failure the user must see, shown without waiting for it; the log has it already.
    virtual void showFailure(const std::string& text) = 0;
    // nextDeadline() moved outside a look: the window arms its next look again.
    virtual void deadlinesChanged() = 0;
  };

  // A hang-up that fails is tried again this often, for this long from its first failure.
  static constexpr long long kHangUpRetryMs = 10 * 1000;
  static constexpr long long kHangUpRetryForMs = 5 * 60 * 1000;

  SessionActions(Services& services, Window& window, std::shared_ptr<PingState> ping,
                 std::shared_ptr<SessionLog> log);
  SessionActions(const SessionActions&) = delete;
  SessionActions& operator=(const SessionActions&) = delete;

  // Number of the line this program dialled; 0 until the first dial, overwritten by every dial.
  std::uint32_t connectionId = 0;

  // On line already, or dial the named connection without asking; then, also after a failed dial,
  // start the program in this program's folder and a ping worker, then `finished`. The check and
  // the dial may answer later, from the message loop: then the rest follows there. A dial not
  // answered within Connection::kDialBound counts as failed; a line that still comes up later is
  // kept for the end. The settings are read at the moment each step uses them; they outlive this.
  void sessionStart(const SessionSettings& settings, std::function<void()> finished);

  // Writes the settings, ends the keep-alive, then shuts down or hangs up the line dialled. A
  // failed write is logged and shown, and the rest still happens: the line must not stay up. A
  // hang-up that fails is tried again every kHangUpRetryMs for kHangUpRetryForMs.
  void sessionEnd(const SessionSettings& settings);

  // The moment of the elapsed clock at which something here is due: a dial's bound, a hang-up's
  // next try. Nothing when nothing waits.
  std::optional<long long> nextDeadline() const;
  // A look at the clock: runs what is due.
  void look(const ClockReading& now);

 private:
  struct PendingDial {
    std::string name;
    const SessionSettings* settings = nullptr;
    long long deadlineMs = 0;
    std::function<void()> finished;  // empty once the night went on without the dial
  };
  struct PendingHangUp {
    std::uint32_t connectionId = 0;
    int tries = 0;
    bool asking = false;
    std::optional<long long> firstFailureMs;
    long long nextTryMs = 0;
    std::set<std::string> toldReasons;
  };

  // `told` is the log's line for it.
  void dial(const SessionSettings& settings, std::function<void()> finished,
            const std::string& told);
  void dialAnswered(const std::shared_ptr<PendingDial>& pending,
                    const Connection::Dialled& dialled);
  // `toldBefore`: a line of the log that belongs before the launch's own, written after the
  // launch so that nothing holds the program at the start time.
  void launchAndKeepAlive(const SessionSettings& settings, std::function<void()> finished,
                          const std::string& toldBefore = {});
  void launchProgram(const SessionSettings& settings, const std::string& toldBefore);
  void startKeepAlive();
  void tryHangUp();
  void hangUpAnswered(const std::shared_ptr<PendingHangUp>& pending, Connection::HangUp outcome,
                      const std::string& reason);

  Services& services_;
  Window& window_;
  std::shared_ptr<PingState> ping_;
  std::shared_ptr<SessionLog> log_;
  // The dial the start waits for, until it answered or its bound passed.
  std::shared_ptr<PendingDial> dial_;
  // The hang-up being tried, until it is done or given up.
  std::shared_ptr<PendingHangUp> hangUp_;
  // An answer that comes after these actions are gone finds this expired and does nothing.
  std::shared_ptr<int> alive_ = std::make_shared<int>(0);
};

}  // namespace kemto
