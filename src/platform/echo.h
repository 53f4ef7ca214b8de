// ICMP echo service.
#pragma once

#include <cstdint>
#include <string>

namespace kemto {

class Echo {
 public:
  enum class Result {
    reply,    // the matching reply came
    timeout,  // no reply within the time-out; not an error
    error,    // the host cannot be resolved, no socket can be opened, or a reply is malformed
  };

  virtual ~Echo() = default;

  // Sends one echo request to `host` and waits up to `timeoutMs` for its reply. Safe to call from
  // several threads at once.
  virtual Result echo(const std::string& host, std::uint16_t sequence, int timeoutMs) = 0;
};

}  // namespace kemto
