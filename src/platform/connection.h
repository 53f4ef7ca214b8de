// Connection service: is the machine on line, dial a named connection, hang up what was dialled.
//
// The check and the dial may take long (a peer that does not answer, a modem), so they never hold
// the GUI thread: each returns at once and gives its answer to a callback, exactly once, on the GUI
// thread: during the call when the answer is known at once, else later from the message loop.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

namespace kemto {

class Connection {
 public:
  struct Dialled {
    bool up = false;
    std::uint32_t connectionId = 0;  // the connection's number when it is up
    std::string reason;              // why it is not, in the system's words
  };
  enum class HangUp { done, nothingToDo, failed };

  virtual ~Connection() = default;

  // Whether an Internet connection is available now.
  virtual void checkAvailable(std::function<void(bool available)> answer) = 0;

  // Brings up the connection of that name without asking the user; `done` hears when it is up or
  // has failed.
  virtual void dial(const std::string& name, std::function<void(const Dialled&)> done) = 0;

  // Hangs up the connection of that number; 0 names none. On failure `reason` says why.
  virtual HangUp hangUp(std::uint32_t connectionId, std::string& reason) = 0;
};

}  // namespace kemto
