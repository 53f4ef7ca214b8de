// What happens at the start time and at the end time.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "platform/services.h"
#include "schedule/settings.h"
#include "session/pingthread.h"

namespace kemto {

class SessionActions {
 public:
  // What the actions need from the window.
  class Window {
   public:
    virtual ~Window() = default;
    // The dial failed: the "Error" dialog, waited for until the user closes it.
    virtual void dialFailed() = 0;
    // Writes the settings file; throws kemto::Error when that fails.
    virtual void saveSettings() = 0;
  };

  SessionActions(Services& services, Window& window, std::shared_ptr<PingState> ping)
      : services_(services), window_(window), ping_(std::move(ping)) {}

  // Number of the line this program dialled; 0 until the first dial, overwritten by every dial.
  std::uint32_t connectionId = 0;

  // On line already, or dial the named connection; then start the program (also after a failed
  // dial) in this program's folder, then a ping worker. A worker that cannot be made throws.
  void sessionStart(const SessionSettings& settings);

  // Writes the settings, then shuts down or hangs up the line dialled. A failed write throws, and
  // nothing else happens.
  void sessionEnd(const SessionSettings& settings);

 private:
  Services& services_;
  Window& window_;
  std::shared_ptr<PingState> ping_;
};

}  // namespace kemto
