// The ICMP echo service over ping sockets, with raw sockets where ping sockets are refused.
#pragma once

#include <cstdint>
#include <string>

#include "platform/echo.h"

namespace kemto {

// One echo request per call, IPv4 or IPv6 as the host name resolves (afresh on every call). Each
// call has its own socket; calls from several threads at once share nothing but an atomic counter.
class IcmpEcho final : public Echo {
 public:
  Result echo(const std::string& host, std::uint16_t sequence, int timeoutMs) override;
};

}  // namespace kemto
