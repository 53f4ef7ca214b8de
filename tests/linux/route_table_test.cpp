// The route rule on the kernel's routing tables as text: the connection service's answer when
// NetworkManager does not give one. Plain text in, no namespace, no NetworkManager, no root.
#include "platform/linux/route_table.h"

#include <gtest/gtest.h>

#include <string>

namespace kemto {
namespace {

TEST(NetworkManagerRouteTable, FindsAnIPv4DefaultRouteInUse) {
  const std::string heading =
      "Iface\tDestination\tGateway \tFlags\tRefCnt\tUse\tMetric\tMask\t\tMTU\tWindow\tIRTT\n";
  const std::string link = "eth0\t000200C0\t00000000\t0001\t0\t0\t0\t00FFFFFF\t0\t0\t0\n";
  struct Case {
    const char* what;
    std::string table;
    bool found;
  };
  const Case cases[] = {
      {"empty", "", false},
      {"heading only", heading, false},
      {"a link route", heading + link, false},
      {"default via a gateway",
       heading + "eth0\t00000000\t010200C0\t0003\t0\t0\t0\t00000000\t0\t0\t0\n" + link, true},
      {"default over a device, after another route, no line end",
       heading + link + "ppp0\t00000000\t00000000\t0001\t0\t0\t0\t00000000\t0\t0\t0", true},
      {"a default that is not up",
       heading + "eth0\t00000000\t010200C0\t0002\t0\t0\t0\t00000000\t0\t0\t0\n", false},
      {"an unreachable default",
       heading + "*\t00000000\t00000000\t0201\t0\t0\t0\t00000000\t0\t0\t0\n", false},
      {"half the address space (0.0.0.0/1)",
       heading + "tun0\t00000000\t00000000\t0001\t0\t0\t0\t00000080\t0\t0\t0\n", false},
      {"a cut line", heading + "eth0\t00000000\t010200C0\t0003\n", false},
      {"not numbers", heading + "eth0\tdefault\t010200C0\t0003\t0\t0\t0\t0x0\t0\t0\t0\n", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(hasDefaultRoute4(c.table), c.found);
  }
}

TEST(NetworkManagerRouteTable, FindsAnIPv6DefaultRouteInUse) {
  const std::string zero = "00000000000000000000000000000000";
  const std::string linkLocal = "fe800000000000000000000000000000 40 " + zero + " 00 " + zero +
                                " 00000100 00000001 00000000 00000001     eth0\n";
  // The kernel's own reject entry, listed in every namespace.
  const std::string nullEntry =
      zero + " 00 " + zero + " 00 " + zero + " ffffffff 00000001 00000000 00200200       lo\n";
  struct Case {
    const char* what;
    std::string table;
    bool found;
  };
  const Case cases[] = {
      {"empty", "", false},
      {"the reject entry and a link route", linkLocal + nullEntry, false},
      {"default via a gateway",
       linkLocal + zero + " 00 " + zero + " 00 fd000000000000000000000000000001" +
           " 00000400 00000002 00000000 00000003     eth0\n" + nullEntry,
       true},
      {"default over a device, no line end",
       zero + " 00 " + zero + " 00 " + zero + " 00000400 00000001 00000000 00000001       c0",
       true},
      {"an unreachable default",
       zero + " 00 " + zero + " 00 " + zero + " 00000400 00000001 00000000 00200200       lo\n",
       false},
      {"half the address space (::/1)",
       zero + " 01 " + zero + " 00 " + zero + " 00000400 00000001 00000000 00000001     tun0\n",
       false},
      {"a cut line", zero + " 00 " + zero + " 00 " + zero + "\n", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(hasDefaultRoute6(c.table), c.found);
  }
}

}  // namespace
}  // namespace kemto
