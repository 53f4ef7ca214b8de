#include "platform/win32/echo_win32.h"

// clang-format off
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>
#include <iphlpapi.h>
#include <icmpapi.h>
// clang-format on

#include <cstddef>
#include <cstring>
#include <memory>
#include <string_view>

#include "platform/win32/unique_handle.h"
#include "platform/win32/wide.h"

namespace kemto {
namespace {

// The data every request carries.
constexpr std::string_view kPayload = "kemto keeps the line awake 0123";

// Room for a reply's record, its data, an ICMP error's 8 bytes and the largest IPv4 options.
constexpr std::size_t kReplyRoom = kPayload.size() + 8 + 40;

// Icmp6SendEcho2's reply record as the system lays it out (mingw-w64's headers lack it).
#pragma pack(push, 1)
struct Ipv6AddressEx {
  USHORT port;
  ULONG flowInfo;
  USHORT address[8];
  ULONG scopeId;
};
#pragma pack(pop)
struct Icmpv6EchoReply {
  Ipv6AddressEx address;
  ULONG status;
  unsigned int roundTripTime;
};
static_assert(sizeof(Icmpv6EchoReply) == 36 && offsetof(Icmpv6EchoReply, status) == 28);

void closeIcmpHandle(HANDLE handle) { ::IcmpCloseHandle(handle); }

// A handle of IcmpCreateFile or Icmp6CreateFile, which answer a failure with INVALID_HANDLE_VALUE.
using IcmpHandle = UniqueOwner<KernelHandlePolicy<closeIcmpHandle>>;

// Winsock, started once for the process and cleaned up at its end.
class Winsock {
 public:
  Winsock() {
    WSADATA data{};
    started_ = ::WSAStartup(MAKEWORD(2, 2), &data) == 0;
  }
  ~Winsock() {
    if (started_) ::WSACleanup();
  }
  Winsock(const Winsock&) = delete;
  Winsock& operator=(const Winsock&) = delete;

  bool started() const { return started_; }

 private:
  bool started_ = false;
};

bool winsockStarted() {
  static const Winsock winsock;
  return winsock.started();
}

struct AddrInfoFree {
  void operator()(ADDRINFOW* list) const { ::FreeAddrInfoW(list); }
};
using AddrInfoList = std::unique_ptr<ADDRINFOW, AddrInfoFree>;

// Results and replies share one buffer, which must hold pointers: the IPv4 record does.
union ReplyBuffer {
  ICMP_ECHO_REPLY v4;
  Icmpv6EchoReply v6;
  unsigned char bytes[sizeof(ICMP_ECHO_REPLY) + kReplyRoom];
};

Echo::Result echoV4(const sockaddr_in& target, DWORD timeout) {
  const IcmpHandle icmp(::IcmpCreateFile());
  if (!icmp) return Echo::Result::error;
  char request[kPayload.size()];
  std::memcpy(request, kPayload.data(), kPayload.size());
  ReplyBuffer reply{};
  const DWORD replies = ::IcmpSendEcho(icmp.get(), target.sin_addr.s_addr, request, sizeof request,
                                       nullptr, &reply, sizeof reply, timeout);
  const DWORD lastError = replies == 0 ? ::GetLastError() : ERROR_SUCCESS;
  return echoResult(replies, reply.v4.Status, lastError);
}

Echo::Result echoV6(const sockaddr_in6& target, DWORD timeout) {
  const IcmpHandle icmp(::Icmp6CreateFile());
  if (!icmp) return Echo::Result::error;
  sockaddr_in6 source{};
  source.sin6_family = AF_INET6;
  sockaddr_in6 destination = target;
  char request[kPayload.size()];
  std::memcpy(request, kPayload.data(), kPayload.size());
  ReplyBuffer reply{};
  const DWORD replies =
      ::Icmp6SendEcho2(icmp.get(), nullptr, nullptr, nullptr, &source, &destination, request,
                       sizeof request, nullptr, &reply, sizeof reply, timeout);
  const DWORD lastError = replies == 0 ? ::GetLastError() : ERROR_SUCCESS;
  return echoResult(replies, reply.v6.status, lastError);
}

}  // namespace

Echo::Result echoResult(unsigned long replies, unsigned long status, unsigned long lastError) {
  if (replies == 0) {
    return lastError == IP_REQ_TIMED_OUT || lastError == ERROR_TIMEOUT ? Echo::Result::timeout
                                                                       : Echo::Result::error;
  }
  if (status == IP_SUCCESS) return Echo::Result::reply;
  return status == IP_REQ_TIMED_OUT ? Echo::Result::timeout : Echo::Result::error;
}

Echo::Result IcmpServiceEcho::echo(const std::string& host, std::uint16_t /*sequence*/,
                                   int timeoutMs) {
  if (!winsockStarted() || host.empty()) return Result::error;
  ADDRINFOW hints{};
  hints.ai_family = AF_UNSPEC;
  ADDRINFOW* found = nullptr;
  if (::GetAddrInfoW(widen(host).c_str(), nullptr, &hints, &found) != 0 || found == nullptr) {
    return Result::error;
  }
  const AddrInfoList list(found);
  const DWORD timeout = timeoutMs > 0 ? static_cast<DWORD>(timeoutMs) : 0;
  if (found->ai_family == AF_INET && found->ai_addrlen >= sizeof(sockaddr_in)) {
    return echoV4(*reinterpret_cast<const sockaddr_in*>(found->ai_addr), timeout);
  }
  if (found->ai_family == AF_INET6 && found->ai_addrlen >= sizeof(sockaddr_in6)) {
    return echoV6(*reinterpret_cast<const sockaddr_in6*>(found->ai_addr), timeout);
  }
  return Result::error;
}

}  // namespace kemto
