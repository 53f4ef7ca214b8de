// The connection service over NetworkManager on the system bus.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "platform/connection.h"

class QObject;

namespace kemto {

// Talks to NetworkManager on the calling (GUI) thread without blocking it: the check and the dial
// are exchanges of D-Bus messages that go on from the thread's event loop. A dial activates the
// profile whose id is the given name and gives it at most dialBound to come up; an activation
// still pending then is cancelled. The numbers it hands out name the active connections it
// started. Destroying the service drops every exchange in progress: no answer comes after that,
// and an activation it was waiting for is cancelled.
class NetworkManagerConnection final : public Connection {
 public:
  explicit NetworkManagerConnection(std::chrono::milliseconds dialBound = std::chrono::seconds(60));
  ~NetworkManagerConnection() override;
  NetworkManagerConnection(const NetworkManagerConnection&) = delete;
  NetworkManagerConnection& operator=(const NetworkManagerConnection&) = delete;

  // NetworkManager's global state is "connected" (global); without NetworkManager on the bus, or
  // when it does not answer within kCallBound, the machine has a default route.
  void checkAvailable(std::function<void(bool available)> answer) override;
  void dial(const std::string& name, std::function<void(const Dialled&)> done) override;
  // Blocks for at most kCallBound. A number is good for one hang-up, whatever its outcome.
  HangUp hangUp(std::uint32_t connectionId, std::string& reason) override;

  // The bound of a single call outside a dial.
  static constexpr std::chrono::milliseconds kCallBound{3000};

 private:
  class Dial;

  // Hands out the number of an active connection that came up.
  std::uint32_t remember(const std::string& activePath);

  std::chrono::milliseconds dialBound_;
  std::uint32_t lastId_ = 0;
  std::map<std::uint32_t, std::string> dialled_;  // number -> active connection object path
  // Owns every exchange in progress (its children): they end with it.
  std::unique_ptr<QObject> exchanges_;
};

// Whether a routing table in the kernel's text form holds a default route in use (up, not a
// reject route): /proc/net/route for IPv4, /proc/net/ipv6_route for IPv6.
bool hasDefaultRoute4(std::string_view table);
bool hasDefaultRoute6(std::string_view table);

}  // namespace kemto
