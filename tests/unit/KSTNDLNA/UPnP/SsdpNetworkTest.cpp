/*
 * Checks two pure decisions behind the SSDP sockets: which interface addresses take part, and
 * which local port a search uses. Both are table-driven and open no socket. Interfaces are built
 * by hand, while the port picker gets its random draws and its bind results from lambdas, so each
 * outcome is fixed and the number of draws can be counted.
 */
#include <gtest/gtest.h>

#include <deque>

#include "KSTNDLNA/UPnP/PLT_SsdpNetwork.h"

namespace kst::upnp {
namespace {

// The defaults describe an ordinary usable interface, so a case spells out only what disqualifies
// it. The flags are positional: loopback, multicast, up, then point-to-point.
net::InterfaceAddress addr(const char* name, const char* ip, bool loopback = false,
                           bool multicast = true, bool up = true, bool p2p = false) {
  net::InterfaceAddress a;
  a.name = name;
  a.ipv4 = ip;
  a.up = up;
  a.loopback = loopback;
  a.multicast = multicast;
  a.broadcast = !loopback && !p2p;
  a.pointToPoint = p2p;
  return a;
}

std::vector<std::string> names(const std::vector<PLT_NetworkInterface>& list) {
  std::vector<std::string> out;
  for (const auto& i : list) out.push_back(i.name);
  return out;
}

TEST(SsdpNetwork, ChoosesInterfaces) {
  const auto lo = addr("lo", "127.0.0.1", true);
  const auto en0 = addr("en0", "10.0.0.1");
  const auto en0b = addr("en0", "10.0.1.1");
  const auto wlan = addr("wlan0", "192.168.1.5");
  const auto tun = addr("tun0", "10.8.0.1", false, true, true, true);
  const auto down = addr("eth1", "10.9.0.1", false, true, false);
  const auto noMcast = addr("eth2", "10.10.0.1", false, false);
  const auto zero = addr("eth3", "0.0.0.0");
  struct Case {
    const char* name;
    std::vector<net::InterfaceAddress> addresses;
    std::vector<std::string> allow;
    std::vector<std::string> expected;
  };
  const Case cases[] = {
      {"loopback left out beside others", {lo, en0, wlan}, {}, {"en0", "wlan0"}},
      {"point-to-point, down, no multicast, 0.0.0.0 left out",
       {lo, tun, down, noMcast, zero, en0},
       {},
       {"en0"}},
      {"loopback alone when nothing else", {lo, tun}, {}, {"lo"}},
      {"nothing at all", {}, {}, {}},
      {"allow list keeps only en0", {lo, en0, wlan}, {"en0"}, {"en0"}},
      {"allow list naming an absent interface sends nowhere", {lo, wlan}, {"en0"}, {}},
      {"allow list naming lo", {lo, en0}, {"lo"}, {"lo"}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(names(SelectNetworkInterfaces(c.addresses, c.allow)), c.expected) << c.name;

  // Addresses of one interface stay together, in order.
  auto grouped = SelectNetworkInterfaces({en0, wlan, en0b}, {});
  // Stops here on a wrong count, since the next line indexes the first group.
  ASSERT_EQ(grouped.size(), 2u);
  EXPECT_EQ(grouped[0].addresses, (std::vector<std::string>{"10.0.0.1", "10.0.1.1"}));
}

TEST(SsdpNetwork, SearchPortRule) {
  struct Case {
    const char* name;
    // Raw random values; the expected port is 1024 + draw % 15000, so 15007 gives 1031 and 7056
    // gives the forbidden 8080.
    std::deque<uint32_t> draws;
    std::vector<uint16_t> refused;  // ports whose bind fails
    std::optional<uint16_t> port;
    size_t drawsUsed;
  };
  std::deque<uint32_t> twentyForbidden;
  for (int i = 0; i < 20; ++i) twentyForbidden.push_back(876 + 15000u * i);  // 1024 + 876 = 1900
  // The extra draw, 5, would give the valid port 1029. A picker that tried a 21st time would
  // return it instead of nullopt.
  std::deque<uint32_t> twentyOneLast = twentyForbidden;
  twentyOneLast.push_back(5);
  const Case cases[] = {
      {"first draw", {0}, {}, 1024, 1},
      {"wraps at 15000", {15000 + 7}, {}, 1031, 1},
      {"largest", {14999}, {}, 16023, 1},
      {"1900 skipped", {876, 1}, {}, 1025, 2},
      {"8080 to 8083 skipped", {7056, 7057, 7058, 7059, 7060}, {}, 8084, 5},
      {"busy port retried", {10, 11}, {1034}, 1035, 2},
      {"twenty forbidden draws give up", twentyOneLast, {}, std::nullopt, 20},
  };
  for (const auto& c : cases) {
    // A copy, because the table is const and drawing consumes the values.
    auto draws = c.draws;
    size_t used = 0;
    auto port = PickSearchPort(
        [&] {
          ++used;
          // front() on an empty deque is undefined, so a row needs at least as many draws as the
          // picker takes.
          uint32_t d = draws.front();
          draws.pop_front();
          return d;
        },
        [&](uint16_t p) {
          // True means the bind succeeded. With 1034 refused, draw 10 fails and draw 11 yields
          // 1035.
          return std::find(c.refused.begin(), c.refused.end(), p) == c.refused.end();
        });
    EXPECT_EQ(port, c.port) << c.name;
    EXPECT_EQ(used, c.drawsUsed) << c.name;
  }
}

}  // namespace
}  // namespace kst::upnp
