// Connection service: is the machine on line, dial a named connection, hang up what was dialled.
#pragma once

#include <cstdint>
#include <string>

namespace kemto {

class Connection {
 public:
  virtual ~Connection() = default;

  // An Internet connection is available now.
  virtual bool available() = 0;

  // Brings up the connection of that name without asking the user and returns only when it is up
  // or has failed. On success the connection's number is stored in connectionId.
  virtual bool dial(const std::string& name, std::uint32_t& connectionId) = 0;

  // Hangs up the connection of that number; 0 names none. Failures are silent.
  virtual void hangUp(std::uint32_t connectionId) = 0;
};

}  // namespace kemto
