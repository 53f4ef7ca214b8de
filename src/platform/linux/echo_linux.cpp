#include "platform/linux/echo_linux.h"

#include <netdb.h>
#include <netinet/icmp6.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstring>
#include <memory>
#include <optional>
#include <string_view>

#include "platform/linux/unique_fd.h"

namespace kemto {
namespace {

using SteadyClock = std::chrono::steady_clock;

constexpr std::size_t kIcmpHeaderSize = 8;
constexpr std::size_t kIpv4MinHeaderSize = 20;

// The data every request carries; its reply must bring it back unchanged.
constexpr std::string_view kPayload = "kemto keeps the line awake 0123";

// The ICMP of one address family.
struct Protocol {
  int family;
  int protocol;
  std::uint8_t requestType;
  std::uint8_t replyType;
};
constexpr Protocol kIcmpV4{AF_INET, IPPROTO_ICMP, 8, 0};
constexpr Protocol kIcmpV6{AF_INET6, IPPROTO_ICMPV6, ICMP6_ECHO_REQUEST, ICMP6_ECHO_REPLY};

// A ping socket: the kernel chooses the identifier, fills in the checksum and hands over only the
// ICMP message of replies to that identifier. A raw socket: we do all of it ourselves, and raw
// IPv4 sockets receive every ICMP packet of the host with its IP header in front.
enum class Path { ping, raw };

struct EchoSocket {
  UniqueFd fd;
  Path path = Path::ping;
};

struct AddrInfoFree {
  void operator()(addrinfo* list) const { ::freeaddrinfo(list); }
};

bool pingSocketsRefused(int error) {
  return error == EACCES || error == EPERM || error == EPROTONOSUPPORT;
}

// A ping socket where this user may have one, else a raw socket; nothing when neither opens.
std::optional<EchoSocket> openSocket(const Protocol& protocol) {
  UniqueFd ping(::socket(protocol.family, SOCK_DGRAM | SOCK_CLOEXEC, protocol.protocol));
  if (ping) return EchoSocket{std::move(ping), Path::ping};
  if (!pingSocketsRefused(errno)) return std::nullopt;
  UniqueFd raw(::socket(protocol.family, SOCK_RAW | SOCK_CLOEXEC, protocol.protocol));
  if (!raw) return std::nullopt;
  if (protocol.family == AF_INET6) {
    // Spares us the neighbour discovery traffic; every packet is still checked in full.
    icmp6_filter filter;
    ICMP6_FILTER_SETBLOCKALL(&filter);
    ICMP6_FILTER_SETPASS(ICMP6_ECHO_REPLY, &filter);
    ::setsockopt(raw.get(), IPPROTO_ICMPV6, ICMP6_FILTER, &filter, sizeof filter);
  }
  return EchoSocket{std::move(raw), Path::raw};
}

// Identifiers of raw requests: one per call, so that concurrent calls tell their replies apart.
std::uint16_t nextIdentifier() {
  static std::atomic<std::uint16_t> next{static_cast<std::uint16_t>(::getpid())};
  return next.fetch_add(1);
}

void putUint16(unsigned char* at, std::uint16_t value) {
  at[0] = static_cast<unsigned char>(value >> 8);
  at[1] = static_cast<unsigned char>(value & 0xff);
}

std::uint16_t getUint16(const unsigned char* at) {
  return static_cast<std::uint16_t>((at[0] << 8) | at[1]);
}

// The Internet checksum; over a message that carries a correct one it comes out 0.
std::uint16_t internetChecksum(const unsigned char* data, std::size_t size) {
  std::uint32_t sum = 0;
  for (std::size_t i = 0; i + 1 < size; i += 2) sum += getUint16(data + i);
  if (size % 2 != 0) sum += static_cast<std::uint32_t>(data[size - 1]) << 8;
  while (sum > 0xffff) sum = (sum & 0xffff) + (sum >> 16);
  return static_cast<std::uint16_t>(~sum & 0xffff);
}

bool sameAddress(const sockaddr_storage& a, const sockaddr_storage& b) {
  if (a.ss_family != b.ss_family) return false;
  if (a.ss_family == AF_INET) {
    return reinterpret_cast<const sockaddr_in&>(a).sin_addr.s_addr ==
           reinterpret_cast<const sockaddr_in&>(b).sin_addr.s_addr;
  }
  if (a.ss_family == AF_INET6) {
    return std::memcmp(&reinterpret_cast<const sockaddr_in6&>(a).sin6_addr,
                       &reinterpret_cast<const sockaddr_in6&>(b).sin6_addr, sizeof(in6_addr)) == 0;
  }
  return false;
}

// Errors the network reports on the socket (an ICMP error came in); they are no reply and leave
// the socket usable.
bool reportedByTheNetwork(int error) {
  return error == ECONNREFUSED || error == EHOSTUNREACH || error == ENETUNREACH ||
         error == EHOSTDOWN || error == ENETDOWN || error == EPROTO;
}

// The one request in flight and what its reply must look like.
class Exchange {
 public:
  Exchange(const EchoSocket& socket, const Protocol& protocol, const sockaddr_storage& target,
           socklen_t targetLength, std::uint16_t sequence)
      : socket_(socket),
        protocol_(protocol),
        target_(target),
        targetLength_(targetLength),
        identifier_(socket.path == Path::raw ? nextIdentifier() : 0),
        sequence_(sequence) {}

  bool send() const {
    std::array<unsigned char, kIcmpHeaderSize + kPayload.size()> request{};
    request[0] = protocol_.requestType;
    putUint16(&request[4], identifier_);
    putUint16(&request[6], sequence_);
    std::copy(kPayload.begin(), kPayload.end(), request.begin() + kIcmpHeaderSize);
    // The kernel sums ICMPv6 itself, and ping sockets; raw ICMP for IPv4 is ours to sum.
    putUint16(&request[2], internetChecksum(request.data(), request.size()));
    ssize_t sent;
    do {
      sent = ::sendto(socket_.fd.get(), request.data(), request.size(), 0,
                      reinterpret_cast<const sockaddr*>(&target_), targetLength_);
    } while (sent < 0 && errno == EINTR);
    return sent == static_cast<ssize_t>(request.size());
  }

  Echo::Result awaitReply(int timeoutMs) const {
    const SteadyClock::time_point deadline =
        SteadyClock::now() + std::chrono::milliseconds(std::max(timeoutMs, 0));
    std::array<unsigned char, 4096> packet;
    for (;;) {
      const SteadyClock::duration left = deadline - SteadyClock::now();
      if (left <= SteadyClock::duration::zero()) return Echo::Result::timeout;
      pollfd ready{socket_.fd.get(), POLLIN, 0};
      const int waitMs =
          static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(left).count());
      const int count = ::poll(&ready, 1, waitMs);
      if (count < 0 && errno != EINTR) return Echo::Result::error;
      if (count <= 0) continue;

      sockaddr_storage from{};
      socklen_t fromLength = sizeof from;
      const ssize_t size = ::recvfrom(socket_.fd.get(), packet.data(), packet.size(), MSG_DONTWAIT,
                                      reinterpret_cast<sockaddr*>(&from), &fromLength);
      if (size < 0) {
        if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
        if (reportedByTheNetwork(errno)) continue;
        return Echo::Result::error;
      }
      switch (judge(packet.data(), static_cast<std::size_t>(size), from)) {
        case Verdict::unrelated:
          continue;
        case Verdict::reply:
          return Echo::Result::reply;
        case Verdict::malformed:
          return Echo::Result::error;
      }
    }
  }

 private:
  enum class Verdict { unrelated, reply, malformed };

  Verdict judge(const unsigned char* data, std::size_t size, const sockaddr_storage& from) const {
    const bool raw = socket_.path == Path::raw;
    if (raw && protocol_.family == AF_INET) {
      if (size < kIpv4MinHeaderSize || (data[0] >> 4) != 4) return Verdict::unrelated;
      const std::size_t headerSize = (data[0] & 0x0fu) * 4u;
      if (headerSize < kIpv4MinHeaderSize || headerSize > size) return Verdict::unrelated;
      data += headerSize;
      size -= headerSize;
    }
    if (size < kIcmpHeaderSize || data[0] != protocol_.replyType) return Verdict::unrelated;
    if (raw && getUint16(data + 4) != identifier_) return Verdict::unrelated;
    if (getUint16(data + 6) != sequence_ || !sameAddress(from, target_)) return Verdict::unrelated;

    // Our reply, as far as it can tell: now it must be whole.
    if (raw && protocol_.family == AF_INET && internetChecksum(data, size) != 0) {
      return Verdict::malformed;
    }
    const std::string_view echoed(reinterpret_cast<const char*>(data + kIcmpHeaderSize),
                                  size - kIcmpHeaderSize);
    return echoed == kPayload ? Verdict::reply : Verdict::malformed;
  }

  const EchoSocket& socket_;
  const Protocol& protocol_;
  const sockaddr_storage& target_;
  const socklen_t targetLength_;
  const std::uint16_t identifier_;
  const std::uint16_t sequence_;
};

}  // namespace

Echo::Result IcmpEcho::echo(const std::string& host, std::uint16_t sequence, int timeoutMs) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_DGRAM;  // one entry per address
  addrinfo* found = nullptr;
  if (::getaddrinfo(host.c_str(), nullptr, &hints, &found) != 0) return Result::error;
  const std::unique_ptr<addrinfo, AddrInfoFree> addresses(found);

  for (const addrinfo* address = found; address != nullptr; address = address->ai_next) {
    const Protocol* protocol = address->ai_family == AF_INET    ? &kIcmpV4
                               : address->ai_family == AF_INET6 ? &kIcmpV6
                                                                : nullptr;
    if (protocol == nullptr || address->ai_addrlen > sizeof(sockaddr_storage)) continue;
    const std::optional<EchoSocket> socket = openSocket(*protocol);
    if (!socket) continue;  // e.g. IPv6 switched off: the next address may do

    sockaddr_storage target{};
    std::memcpy(&target, address->ai_addr, address->ai_addrlen);
    const Exchange exchange(*socket, *protocol, target, address->ai_addrlen, sequence);
    if (!exchange.send()) return Result::error;
    return exchange.awaitReply(timeoutMs);
  }
  return Result::error;
}

}  // namespace kemto
