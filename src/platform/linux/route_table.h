// The route rule that stands in for NetworkManager's word when it does not answer: whether the
// machine has a default route, read from the kernel's routing tables in their text form.
#pragma once

#include <string_view>

namespace kemto {

// Whether a routing table in the kernel's text form holds a default route in use (up, not a
// reject route): /proc/net/route for IPv4, /proc/net/ipv6_route for IPv6.
bool hasDefaultRoute4(std::string_view table);
bool hasDefaultRoute6(std::string_view table);

}  // namespace kemto
