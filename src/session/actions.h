// What happens at the start time and at the end time. Nothing here waits for a person, and every
// step goes to the session log.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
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
  };

  SessionActions(Services& services, Window& window, std::shared_ptr<PingState> ping,
                 std::shared_ptr<SessionLog> log);
  SessionActions(const SessionActions&) = delete;
  SessionActions& operator=(const SessionActions&) = delete;

  // Number of the line this program dialled; 0 until the first dial, overwritten by every dial.
  std::uint32_t connectionId = 0;

  // On line already, or dial the named connection without asking; then, also after a failed dial,
  // start the program in this program's folder and a ping worker, then `finished`. The check and
  // the dial may answer later, from the message loop: then the rest follows there. The settings
  // are read at the moment each step uses them.
  void sessionStart(const SessionSettings& settings, std::function<void()> finished);

  // Writes the settings, ends the keep-alive, then shuts down or hangs up the line dialled. A
  // failed write is logged and shown, and the rest still happens: the line must not stay up.
  void sessionEnd(const SessionSettings& settings);

 private:
  void dial(const SessionSettings& settings, std::function<void()> finished);
  void launchAndKeepAlive(const SessionSettings& settings, std::function<void()> finished);
  void launchProgram(const SessionSettings& settings);
  void startKeepAlive();

  Services& services_;
  Window& window_;
  std::shared_ptr<PingState> ping_;
  std::shared_ptr<SessionLog> log_;
  // An answer that comes after these actions are gone finds this expired and does nothing.
  std::shared_ptr<int> alive_ = std::make_shared<int>(0);
};

}  // namespace kemto
