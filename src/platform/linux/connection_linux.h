// The connection service over NetworkManager on the system bus.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "platform/connection.h"

namespace kemto {

// Talks to NetworkManager with blocking D-Bus calls, each with a time-out, so it needs no running
// event loop. A dial activates the profile whose id is the given name and waits at most dialBound
// for it to come up; an activation still pending then is cancelled. The numbers it hands out name
// the active connections it started.
class NetworkManagerConnection final : public Connection {
 public:
  explicit NetworkManagerConnection(std::chrono::milliseconds dialBound = std::chrono::seconds(60));

  // NetworkManager's global state is "connected" (global); without NetworkManager on the bus, the
  // machine has a default route.
  bool available() override;
  bool dial(const std::string& name, std::uint32_t& connectionId) override;
  void hangUp(std::uint32_t connectionId) override;

 private:
  std::chrono::milliseconds dialBound_;
  std::uint32_t lastId_ = 0;
  std::map<std::uint32_t, std::string> dialled_;  // number -> active connection object path
};

// Whether a routing table in the kernel's text form holds a default route in use (up, not a
// reject route): /proc/net/route for IPv4, /proc/net/ipv6_route for IPv6.
bool hasDefaultRoute4(std::string_view table);
bool hasDefaultRoute6(std::string_view table);

}  // namespace kemto
