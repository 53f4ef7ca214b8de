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

class NetworkManagerStateWatch;

// Talks to NetworkManager on the calling (GUI) thread without blocking it: the check, the dial and
// the hang-up are exchanges of D-Bus messages that go on from the thread's event loop.
//
// From the event loop's first turn after construction on (never before: the program's start is
// not held up by the bus), the service follows NetworkManager on the system bus: who owns its
// name, and its global state, read when a process takes the name and then told by its signals.
// The state of a process that left the bus is forgotten at once. Without a QCoreApplication
// nothing is followed.
//
// A dial activates the profile whose id is the given name and follows the activation through its
// StateChanged signals until it is up or NetworkManager gives it up; it has no bound of its own
// (NetworkManager's own time-outs end a hopeless activation, the caller bounds its wait). Each
// call to NetworkManager on the way, and each hang-up as a whole, is bounded by kCallBound.
//
// The number a dial hands out names the profile it activated (by its UUID), not the active
// connection: NetworkManager renumbers those when it restarts, and then takes the line that is
// still up back under the same profile. A hang-up takes down the active connection of that
// profile, whoever brought it up again meanwhile, and nothing else. The number stays good after a
// failed hang-up, to be tried again; after one that took the line down or found none up it names
// nothing any more, and neither does an older number once a later dial of the same profile took
// the profile over.
//
// Destroying the service drops every exchange in progress: no answer comes after that, and an
// activation a dial was following is cancelled.
class NetworkManagerConnection final : public Connection {
 public:
  NetworkManagerConnection();
  ~NetworkManagerConnection() override;
  NetworkManagerConnection(const NetworkManagerConnection&) = delete;
  NetworkManagerConnection& operator=(const NetworkManagerConnection&) = delete;

  // NetworkManager's global state is "connected" (global). When the state followed is known, the
  // answer comes during the call. Otherwise NetworkManager is asked; when it cannot be asked (no
  // system bus, nobody owns its name, no answer within kCallBound) or its answer says no state (a
  // refusal, a value of another type), notChecked says so in words and `available` is whether the
  // machine has a default route.
  void checkAvailable(std::function<void(const Availability&)> answer) override;
  void dial(const std::string& name, std::function<void(const Dialled&)> done) override;
  void hangUp(std::uint32_t connectionId,
              std::function<void(HangUp outcome, const std::string& reason)> done) override;

  // The bound of a single call to NetworkManager, and of a hang-up.
  static constexpr std::chrono::milliseconds kCallBound{3000};

 private:
  class Dial;
  class Hang;

  // Hands out the number of a profile that came up; an older number of the same profile names
  // nothing any more.
  std::uint32_t remember(const std::string& profileUuid);
  // The number names nothing any more, unless a later dial has reused it for another profile.
  void forget(std::uint32_t connectionId, const std::string& profileUuid);

  std::uint32_t lastId_ = 0;
  std::map<std::uint32_t, std::string> dialled_;  // number -> UUID of the profile
  // NetworkManager's global state as far as it is known, kept current from the event loop.
  std::unique_ptr<NetworkManagerStateWatch> stateWatch_;
  // Owns every exchange in progress (its children): they end with it.
  std::unique_ptr<QObject> exchanges_;
};

// Why an activation failed, in a few Bulgarian words: NetworkManager's reason for taking the active
// connection down (NMActiveConnectionStateReason) or, when that only says that its device went
// down, the device's reason (NMDeviceStateReason, 0 when none is known).
std::string activationFailure(std::uint32_t activeReason, std::uint32_t deviceReason);

// Whether a routing table in the kernel's text form holds a default route in use (up, not a
// reject route): /proc/net/route for IPv4, /proc/net/ipv6_route for IPv6.
bool hasDefaultRoute4(std::string_view table);
bool hasDefaultRoute6(std::string_view table);

}  // namespace kemto
