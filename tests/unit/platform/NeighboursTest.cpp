// The kernel's neighbour table, read on a private network: a hostile machine
// with several addresses on one interface and the TV on another (kHostileLan).
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <optional>
#include <string>

#include "platform/Clock.h"
#include "platform/net/Neighbours.h"
#include "platform/net/Rtnetlink.h"
#include "support/Commands.h"
#include "support/HostileNetwork.h"
#include "support/PrivateNetwork.h"
#include "support/WaitUntil.h"

namespace kst::net {
namespace {

// A datagram to a port nobody listens on: the kernel resolves the address first.
void poke(const std::string& address) {
  const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(9);
  inet_pton(AF_INET, address.c_str(), &to.sin_addr);
  sendto(fd, "x", 1, 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
  close(fd);
}

// Resolved within a few re-reads of the table.
std::optional<std::string> resolved(const std::string& address) {
  std::optional<std::string> found;
  test::waitUntil(
      [&] {
        poke(address);
        found = linkLayerAddressOf(address);
        return found.has_value();
      },
      10 * kNsPerSec, 100 * kNsPerMs);
  return found;
}

std::string interfaceAddress(const std::string& ns, const std::string& interface) {
  auto out = test::runCommand(
                 {"ip", "netns", "exec", ns, "cat", "/sys/class/net/" + interface + "/address"})
                 .output;
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

TEST(Neighbours, OneMachinesAddressesShareItsLinkLayerAddressAndAnotherMachinesDiffers) {
  if (!test::RunInPrivateNetwork(test::Topology::kHostileLan)) return;
  ASSERT_TRUE(test::AddHostileAddresses(4));
  const std::string hostile = interfaceAddress(test::HostileNamespace(), test::kHostileInterface);
  const std::string tv = interfaceAddress(test::RendererNamespace(), test::kRendererInterface);
  ASSERT_EQ(hostile.size(), 17u);
  ASSERT_NE(hostile, tv);

  for (const auto& address : test::HostileAddresses(4))
    EXPECT_EQ(resolved(address), hostile) << address;
  EXPECT_EQ(resolved(test::kRendererAddress), tv);
}

TEST(Neighbours, UnresolvedGarbageAndAddresslessEntriesGiveNone) {
  if (!test::RunInPrivateNetwork(test::Topology::kHostileLan)) return;
  // Nobody answers for it: INCOMPLETE, then FAILED.
  poke("10.77.9.9");
  ASSERT_EQ(test::runCommand({"ip", "neigh", "add", "10.77.9.10", "lladdr", "00:00:00:00:00:00",
                              "nud", "noarp", "dev", test::kControlInterface})
                .status,
            0);
  ASSERT_EQ(test::runCommand({"ip", "neigh", "add", "10.77.9.11", "lladdr", "02:00:00:00:09:0b",
                              "nud", "permanent", "dev", test::kControlInterface})
                .status,
            0);
  // Seen once the table is read again, so the others were read with it.
  ASSERT_EQ(resolved("10.77.9.11"), "02:00:00:00:09:0b");
  for (const char* address : {"10.77.9.9", "10.77.9.10", "10.77.9.12", test::kControlAddress})
    EXPECT_EQ(linkLayerAddressOf(address), std::nullopt) << address;
  for (const char* garbage :
       {"", "10.77.9", "10.77.9.11.1", " 10.77.9.11", "10.77.9.11 ", "10.77.9.011x", "::1",
        "fe80::1", "router", "10.77.9.256", "10.77.9.11/24", "10.77.9.11:80"})
    EXPECT_EQ(linkLayerAddressOf(garbage), std::nullopt) << garbage;
}

// The hostile machine only multicasts: the kernel never resolves its
// addresses unless asked. Asking sends nothing for a local or unattached one.
TEST(Neighbours, AnAddressNotYetResolvedIsAskedForAndKnownAtALaterLookUp) {
  if (!test::RunInPrivateNetwork(test::Topology::kHostileLan)) return;
  ASSERT_TRUE(test::AddHostileAddresses(3));
  const std::string hostile = interfaceAddress(test::HostileNamespace(), test::kHostileInterface);
  for (const auto& address : test::HostileAddresses(3)) {
    SCOPED_TRACE(address);
    EXPECT_EQ(linkLayerAddressResolving(address), std::nullopt);
    EXPECT_TRUE(test::waitUntil([&] { return linkLayerAddressOf(address) == hostile; },
                                10 * kNsPerSec, 100 * kNsPerMs));
  }
  // Local, unreachable (no route here) and malformed: nothing to learn.
  for (const char* address : {test::kControlAddress, "127.0.0.1", "192.0.2.1", "garbage"})
    EXPECT_EQ(linkLayerAddressResolving(address), std::nullopt) << address;
  const auto neighbours = test::runCommand({"ip", "-4", "neigh", "show"}).output;
  EXPECT_EQ(neighbours.find("192.0.2.1"), std::string::npos) << neighbours;
}

// Off the link: neither a neighbour nor on any of this namespace's
// networks. Loopback and the namespace's own addresses never are.
TEST(Neighbours, AnAddressOnNoNetworkOfOursIsOffTheLink) {
  if (!test::RunInPrivateNetwork(test::Topology::kHostileLan)) return;
  const std::string hostile = test::HostileAddresses(1)[0];
  ASSERT_TRUE(resolved(hostile));
  const struct Row {
    std::string ip;
    bool offLink;
  } rows[] = {
      {"10.99.0.1", true},
      {"192.0.2.7", true},
      {"8.8.8.8", true},
      {"127.0.0.1", false},
      {"127.0.0.44", false},
      {test::kControlAddress, false},
      {test::kRendererAddress, false},
      {"10.77.200.9", false},  // on the link, nobody's
      {hostile, false},
      {"not an address", false},
      {"", false},
  };
  for (const auto& row : rows) EXPECT_EQ(isOffLink(row.ip), row.offLink) << row.ip;
}

// A flood of forged sources: off-link ones (no route here, or local) spend
// nothing of the second's bound, so an on-link sender is still asked for;
// on-link ones nobody owns spend it all, and a TV the caller knows is
// still asked for on a bound of its own.
TEST(Neighbours, WhatCannotBeAskedForSpendsNothingAndAKnownTVIsAskedFirst) {
  if (!test::RunInPrivateNetwork(test::Topology::kHostileLan)) return;
  ASSERT_TRUE(test::AddHostileAddresses(2));
  for (int i = 0; i < 4000; ++i) {
    const std::string offLink =
        "192.0." + std::to_string(2 + i / 250 % 2) + "." + std::to_string(i % 250 + 1);
    EXPECT_FALSE(resolveLinkLayerAddress(i % 2 ? offLink : "127.0.0." + std::to_string(i % 250)));
  }
  EXPECT_TRUE(resolveLinkLayerAddress(test::HostileAddresses(2)[0]));
  const auto neighbours = test::runCommand({"ip", "-4", "neigh", "show"}).output;
  EXPECT_EQ(neighbours.find("192.0.2."), std::string::npos) << neighbours;
  // On-link and unowned: past the bound (of this second and the next, at
  // most), the others are not asked for now...
  size_t asked = 0;
  for (size_t i = 0; i < 4 * kMaxResolvesPerSecond; ++i)
    asked += resolveLinkLayerAddress("10.77." + std::to_string(100 + i / 250) + "." +
                                     std::to_string(i % 250 + 1));
  EXPECT_LE(asked, 2 * kMaxResolvesPerSecond);
  // ...but the TV the caller knows is.
  EXPECT_TRUE(resolveLinkLayerAddress(test::kRendererAddress, true));
  EXPECT_TRUE(test::waitUntil([] { return linkLayerAddressOf(test::kRendererAddress).has_value(); },
                              10 * kNsPerSec, 100 * kNsPerMs));
}

// A flood of new sources, each heard once: on-link ones nobody owns (some
// as if passed over before, asked first), off-link and local ones. Each
// second's look-ups cost at most the bounds' netlink exchanges (a route
// look-up each) and one read of the namespace's networks, however many
// sources come.
TEST(Neighbours, AFloodOfNewSourcesCostsNoMoreNetlinkExchangesThanTheSecondsBounds) {
  if (!test::RunInPrivateNetwork(test::Topology::kHostileLan)) return;
  constexpr size_t kSources = 6000;
  const uint64_t before = rtnetlinkExchanges();
  const int64_t start = hostTimeNs();
  for (size_t i = 0; i < kSources; ++i) {
    const std::string low = std::to_string(i / 250 % 250) + "." + std::to_string(i % 250 + 1);
    switch (i % 3) {
      case 0:
        (void)resolveLinkLayerAddress(
            "10.77." + std::to_string(100 + i / 250 % 100) + "." + std::to_string(i % 250 + 1),
            i % 2 == 0);
        break;
      case 1:
        (void)resolveLinkLayerAddress("198.18." + low);
        break;
      default:
        (void)resolveLinkLayerAddress("127.1." + low);
        break;
    }
  }
  const uint64_t exchanges = rtnetlinkExchanges() - before;
  // Whole seconds begun while it ran, and one more for a second straddled.
  const int64_t seconds = (hostTimeNs() - start) / kNsPerSec + 2;
  std::printf("[ NETLINK  ] %zu new sources: %llu netlink exchanges in %.2f s\n", kSources,
              static_cast<unsigned long long>(exchanges),
              static_cast<double>(hostTimeNs() - start) / kNsPerSec);
  EXPECT_LE(exchanges, static_cast<uint64_t>(seconds) *
                           (kMaxResolvesPerSecond + kMaxFirstResolvesPerSecond + 1));
}

TEST(Neighbours, AChangedEntryIsSeenAfterTheNextRead) {
  if (!test::RunInPrivateNetwork(test::Topology::kHostileLan)) return;
  ASSERT_EQ(test::runCommand({"ip", "neigh", "add", "10.77.9.20", "lladdr", "02:00:00:00:09:14",
                              "nud", "permanent", "dev", test::kControlInterface})
                .status,
            0);
  ASSERT_EQ(resolved("10.77.9.20"), "02:00:00:00:09:14");
  ASSERT_EQ(test::runCommand({"ip", "neigh", "replace", "10.77.9.20", "lladdr", "02:00:00:00:09:15",
                              "nud", "permanent", "dev", test::kControlInterface})
                .status,
            0);
  EXPECT_TRUE(test::waitUntil(
      [] {
        return linkLayerAddressOf("10.77.9.20") == std::optional<std::string>("02:00:00:00:09:15");
      },
      10 * kNsPerSec, 100 * kNsPerMs));
  ASSERT_EQ(
      test::runCommand({"ip", "neigh", "del", "10.77.9.20", "dev", test::kControlInterface}).status,
      0);
  EXPECT_TRUE(test::waitUntil([] { return !linkLayerAddressOf("10.77.9.20"); }, 10 * kNsPerSec,
                              100 * kNsPerMs));
}

}  // namespace
}  // namespace kst::net
