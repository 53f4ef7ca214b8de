// The ICMP echo service over the system's ICMP helper, which needs no administrator rights.
#pragma once

#include <cstdint>
#include <string>

#include "platform/echo.h"

namespace kemto {

// One echo request per call, IPv4 or IPv6 as the host name resolves (afresh on every call), on a
// handle of the call's own. The system numbers the requests itself: `sequence` is not used.
class IcmpServiceEcho final : public Echo {
 public:
  Result echo(const std::string& host, std::uint16_t sequence, int timeoutMs) override;
};

// The result of one IcmpSendEcho or Icmp6SendEcho2 call: `replies` is its return value, `status`
// the first reply's status when there is one, `lastError` GetLastError() when there is none.
Echo::Result echoResult(unsigned long replies, unsigned long status, unsigned long lastError);

}  // namespace kemto
