// Connection service: is the machine on line, dial a named connection, hang up what was dialled.
//
// The check, the dial and the hang-up may take long (a peer that does not answer, a modem), so
// they never hold the GUI thread: each returns at once and gives its answer to a callback, at most
// once, on the GUI thread: during the call when the answer is known at once, else later from the
// message loop.
#pragma once

#include <chrono>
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
  // Whether the machine is on line, and whether the system could be asked at all.
  struct Availability {
    bool available = false;
    // Empty when the system's connection manager answered. Otherwise why it could not be asked,
    // in the system's words; `available` then says what the system's routes show instead (Linux:
    // a default route), and the log must say that nothing was checked.
    std::string notChecked;
  };

  virtual ~Connection() = default;

  // A dial's answer is awaited this long, on every system: then the night goes on as after a failed
  // dial, and a line that comes up later is still kept, to be hung up at the end.
  static constexpr std::chrono::seconds kDialBound{120};

  // Whether an Internet connection is available now.
  virtual void checkAvailable(std::function<void(const Availability&)> answer) = 0;

  // Brings up the connection of that name without asking the user; `done` hears when it is up or
  // has failed, also after kDialBound (a dial has no bound of its own: a line that comes up late
  // is told).
  virtual void dial(const std::string& name, std::function<void(const Dialled&)> done) = 0;

  // Hangs up the connection of that number, and only that one; 0 names none. `done` hears the
  // outcome, with the system's reason on failure, within a bound of the system's own.
  virtual void hangUp(std::uint32_t connectionId,
                      std::function<void(HangUp outcome, const std::string& reason)> done) = 0;
};

}  // namespace kemto
