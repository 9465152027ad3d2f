// The address search over interface lists, the reachability flag rules, and
// the network thread's name. The live behaviour (links going down, addresses
// moving) is tested in private networks with the library start.
#include "KSTNCommon/KSTNNetworking.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "KSTNCommon/KSTNReachability.h"

namespace kst {
namespace {

// Makes one interface entry that is up unless told otherwise. The loopback and pointToPoint flags
// are not set here, so a test whose outcome depends on them sets them on the returned copy.
net::InterfaceAddress iface(const char* name, const char* ip, bool up = true) {
  net::InterfaceAddress ia;
  ia.name = name;
  ia.ipv4 = ip;
  ia.up = up;
  return ia;
}

// Flattens each entry to "name=ip", so one vector comparison checks the choice, the order and the
// address together, and a failure prints readable text.
std::vector<std::string> names(const std::vector<net::InterfaceAddress>& list) {
  std::vector<std::string> out;
  for (const auto& ia : list) out.push_back(ia.name + "=" + ia.ipv4);
  return out;
}

// Runs candidates() on one fixed system list with different settings and default routes. Without a
// setting, the expected lists leave out lo as loopback, en9 as point-to-point although its name
// starts with en, and enp3 because it is down. The name br0 fits none of the en, eth and wl
// prefixes, so it appears only when it is the setting or the default route.
TEST(KSTNNetworkingTest, CandidatesFollowTheInterfaceRule) {
  auto lo = iface("lo", "127.0.0.1");
  lo.loopback = true;
  auto tun = iface("en9", "10.8.0.2");
  tun.pointToPoint = true;
  // The order of this list matters: the expected results keep it for everything after the default
  // route, so moving an entry here changes them.
  const std::vector<net::InterfaceAddress> system = {lo,
                                                     iface("wlp2s0", "192.168.1.5"),
                                                     iface("br0", "10.0.0.1"),
                                                     iface("eth0", "172.16.0.9"),
                                                     tun,
                                                     iface("en1", "10.1.0.1"),
                                                     iface("enp3", "10.2.0.1", false)};
  // An empty wanted means that no interface is set, and a defaultRoute of nullopt means that there
  // is none. When wanted is filled, it decides alone: with br0 wanted and eth0 as the default
  // route, eth0 is not even a fallback.
  struct Case {
    const char* what;
    std::string wanted;
    std::optional<std::string> defaultRoute;
    std::vector<std::string> expected;
  } cases[] = {
      {"the setting alone", "br0", "eth0", {"br0=10.0.0.1"}},
      {"a set interface that is down gives nothing", "enp3", std::nullopt, {}},
      {"default route first, then en/eth/wl in system order",
       "",
       "br0",
       {"br0=10.0.0.1", "wlp2s0=192.168.1.5", "eth0=172.16.0.9", "en1=10.1.0.1"}},
      {"no default route",
       "",
       std::nullopt,
       {"wlp2s0=192.168.1.5", "eth0=172.16.0.9", "en1=10.1.0.1"}},
      {"the default route interface is not repeated",
       "",
       "eth0",
       {"eth0=172.16.0.9", "wlp2s0=192.168.1.5", "en1=10.1.0.1"}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(names(KSTNNetworking::candidates(system, c.wanted, c.defaultRoute)), c.expected)
        << c.what;
}

// A 169.254 address is one a host gives itself when nobody assigned it one, so the search logs it,
// passes over it and goes on to en1. The log lines are compared as exact text, including the
// quotes that the first form has and the skip line lacks.
TEST(KSTNNetworkingTest, SearchSkipsSelfAssignedAddressesAndLogsTheLines) {
  const std::vector<net::InterfaceAddress> system = {iface("en0", "169.254.3.4"),
                                                     iface("en1", "192.168.1.20")};
  // The arguments after the list are the wanted interface, the default route, the stored address
  // and the SSID lookup. All are absent here, and with a null lookup both interfaces are logged as
  // wired.
  auto r = KSTNNetworking::searchAddress(system, "", std::nullopt, std::nullopt, nullptr);
  ASSERT_TRUE(r.found);
  EXPECT_EQ(r.found->interface, "en1");
  EXPECT_EQ(r.found->address, "192.168.1.20");
  EXPECT_EQ(r.logLines,
            (std::vector<std::string>{
                "Found Wired ethernet network interface \"en0\" with ip \"169.254.3.4\"",
                "Found WiFi network interface en0 with self assigned ip 169.254.3.4. Skipping....",
                "Found Wired ethernet network interface \"en1\" with ip \"192.168.1.20\""}));

  // The stored address is not announced again; an SSID turns L2 into L1.
  r = KSTNNetworking::searchAddress(system, "", std::nullopt, std::string("192.168.1.20"),
                                    [](const std::string& name) -> std::optional<std::string> {
                                      // Only en0 has an SSID, so its line changes to the WiFi
                                      // form. The address of en1 equals the stored one passed
                                      // above, so en1 adds no line.
                                      if (name == "en0") return "Home";
                                      return std::nullopt;
                                    });
  EXPECT_EQ(
      r.logLines,
      (std::vector<std::string>{
          "Found WiFi network interface en0 with ip 169.254.3.4 network SSID \"Home\"",
          "Found WiFi network interface en0 with self assigned ip 169.254.3.4. Skipping...."}));

  // Only self-assigned: no address.
  r = KSTNNetworking::searchAddress({iface("en0", "169.254.3.4")}, "", std::nullopt, std::nullopt,
                                    nullptr);
  EXPECT_FALSE(r.found);
}

// A pdp_ip interface goes into r.cellular and does not compete for r.found. Although it comes
// first in the list, the address found is still that of en0.
TEST(KSTNNetworkingTest, CellularInterfaceIsNotedApart) {
  auto pdp = iface("pdp_ip0", "10.64.1.2");
  pdp.pointToPoint = true;
  auto r = KSTNNetworking::searchAddress({pdp, iface("en0", "10.0.0.4")}, "", std::nullopt,
                                         std::nullopt, nullptr);
  ASSERT_TRUE(r.cellular);
  EXPECT_EQ(r.cellular->address, "10.64.1.2");
  ASSERT_TRUE(r.found);
  EXPECT_EQ(r.found->interface, "en0");
}

// Modes 1 to 5 have names. The rows 6, 0 and -1 check both ends of that range, where a fixed text
// comes back instead of a null pointer.
TEST(KSTNNetworkingTest, PhysicalModeNames) {
  const std::pair<int, const char*> cases[] = {
      {1, "802.11a"},  {2, "802.11b"},        {3, "802.11g"},        {4, "802.11n"},
      {5, "802.11ac"}, {6, "?unknown mode?"}, {0, "?unknown mode?"}, {-1, "?unknown mode?"}};
  for (const auto& [mode, name] : cases) EXPECT_STREQ(KSTNNetworking::physicalModeName(mode), name);
}

// The returned id must differ from the caller's, which shows that network work has a thread of its
// own. The name is then looked up through Linux's /proc, where each thread has a directory whose
// comm file holds its name. Linux keeps at most 15 characters of it, and "kst-network" has 11.
TEST(KSTNNetworkingTest, NetworkThreadCarriesItsShortName) {
  const auto id = KSTNNetworking::networkThread();
  EXPECT_NE(id, std::this_thread::get_id());
  bool found = false;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(task.path() / "comm");
    std::string name;
    std::getline(comm, name);
    // A thread that ends during the scan leaves name empty, which simply does not match.
    found = found || name == "kst-network";
  }
  EXPECT_TRUE(found);
}

using R = KSTNReachability;

// The rows fix the precedence of the flags. Without kReachable the status is 0. A required
// connection also gives 0, unless it comes up on demand or on traffic and needs no intervention.
// kIsDirect together with kReachable gives 2, even when a connection is required.
TEST(KSTNReachabilityTest, NetworkStatusForFlags) {
  struct Case {
    uint32_t flags;
    int status;
  } cases[] = {
      {0, 0},
      {R::kIsDirect | R::kIsLocalAddress, 0},  // nothing without reachable
      {R::kConnectionRequired | R::kConnectionOnDemand, 0},
      {R::kReachable, 1},
      {R::kReachable | R::kConnectionRequired, 0},
      {R::kReachable | R::kConnectionRequired | R::kConnectionOnDemand, 1},
      {R::kReachable | R::kConnectionRequired | R::kConnectionOnTraffic, 1},
      {R::kReachable | R::kConnectionRequired | R::kConnectionOnDemand | R::kInterventionRequired,
       0},
      {R::kReachable | R::kIsDirect, 2},
      {R::kReachable | R::kConnectionRequired | R::kIsDirect, 2},
  };
  for (const auto& c : cases) EXPECT_EQ(R::networkStatusForFlags(c.flags), c.status) << c.flags;
}

// The same pair of flags gives 1 here but 2 from networkStatusForFlags, so the two results must
// not be compared with each other.
TEST(KSTNReachabilityTest, LocalWiFiStatusNeedsReachableAndDirect) {
  EXPECT_EQ(R::localWiFiStatusForFlags(R::kReachable | R::kIsDirect), 1);
  EXPECT_EQ(R::localWiFiStatusForFlags(R::kReachable), 0);
  EXPECT_EQ(R::localWiFiStatusForFlags(R::kIsDirect), 0);
  EXPECT_EQ(R::localWiFiStatusForFlags(0), 0);
}

// Every flag letter has a fixed column, and an unset one prints a dash, so lines from different
// moments align. The caller's name and a newline end the line.
TEST(KSTNReachabilityTest, FlagLine) {
  EXPECT_EQ(R::flagStatusLine(0, "networkStatusForFlags"),
            "KSTNReachability Flag Status: -- ------- networkStatusForFlags\n");
  EXPECT_EQ(R::flagStatusLine(R::kReachable | R::kIsDirect | R::kIsLocalAddress |
                                  R::kTransientConnection | R::kConnectionRequired |
                                  R::kConnectionOnTraffic | R::kInterventionRequired |
                                  R::kConnectionOnDemand,
                              "localWiFiStatusForFlags"),
            "KSTNReachability Flag Status: WR tcCiDld localWiFiStatusForFlags\n");
}

// Host names give null, even "localhost", while a numeric address gives an object. The URL checks
// follow the same rule: a name as host, or text that is no URL, counts as not local.
TEST(KSTNReachabilityTest, NamesAreNeverResolved) {
  EXPECT_EQ(R::reachabilityWithHostName("OurScreen"), nullptr);
  EXPECT_EQ(R::reachabilityWithHostName("localhost"), nullptr);
  EXPECT_NE(R::reachabilityWithHostName("127.0.0.1"), nullptr);
  EXPECT_FALSE(R::isLocalNetworkURL("http://OurScreen/"));
  EXPECT_FALSE(R::isLocalURL("not a url"));
  // Loopback is this machine's own address, on no gateway.
  EXPECT_TRUE(R::isLocalURL("http://127.0.0.1:8080/x"));
  EXPECT_TRUE(R::isLocalNetworkURL("http://127.0.0.1/"));
}

}  // namespace
}  // namespace kst
