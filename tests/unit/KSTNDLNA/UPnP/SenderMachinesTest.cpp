// Which machine sent a datagram, in virtual time. One hostile machine speaks
// from 127.0.0.10-13 (one link-layer address); the TV is 127.0.0.20 and
// 127.0.0.21 (its link-layer address); 127.0.0.30, 127.0.0.31 and 127.0.1.1
// are routed hosts that answered at their locations (no link-layer address
// known); 10.99.0.x are forged sources (never resolved, never answered).
// The kernel's own table is read on a private network.
#include "KSTNDLNA/UPnP/SenderMachines.h"

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "platform/net/Neighbours.h"
#include "support/Commands.h"
#include "support/HostileNetwork.h"
#include "support/PrivateNetwork.h"
#include "support/WaitUntil.h"

namespace kst::upnp {
namespace {

using Table = std::map<std::string, std::string, std::less<>>;

// What `table` holds now (an empty answer is a resolver's "none" too).
SenderMachines::Resolver resolverOf(const Table& table) {
  return [&table](std::string_view ip) -> std::optional<std::string> {
    auto it = table.find(ip);
    return it == table.end() ? std::nullopt : std::optional<std::string>(it->second);
  };
}

TEST(SenderMachines, AMachineIsOneSenderWhateverItsAddresses) {
  const Table neighbours = {
      {"127.0.0.10", "02:00:00:00:00:aa"},
      {"127.0.0.11", "02:00:00:00:00:aa"},
      {"127.0.0.12", "02:00:00:00:00:aa"},
      {"127.0.0.13", "02:00:00:00:00:aa"},
      {"127.0.0.20", "02:00:00:00:00:7e"},
      {"127.0.0.21", "02:00:00:00:00:7e"},
      {"127.0.0.40", ""},
  };
  ManualClock clock;
  SenderMachines machines(clock, {}, resolverOf(neighbours));
  for (const char* answered : {"127.0.0.30", "127.0.0.31", "127.0.1.1", "127.0.0.13"})
    machines.noteAnswered(answered);

  struct Machine {
    const char* ip;
    std::string machine;
  };
  const Machine machineRows[] = {
      {"127.0.0.11", "ll:02:00:00:00:00:aa"},
      // A host that answered is its own machine; its link-layer address, once
      // known, stands for it.
      {"127.0.0.30", "127.0.0.30"},
      {"127.0.0.13", "ll:02:00:00:00:00:aa"},
      // Senders that neither resolved nor answered are one machine together.
      {"10.99.0.1", SenderMachines::kUnknownMachine},
      {"10.99.0.2", SenderMachines::kUnknownMachine},
      {"127.0.0.40", SenderMachines::kUnknownMachine},
      {"", SenderMachines::kUnknownMachine},
  };
  for (const auto& r : machineRows) {
    SCOPED_TRACE(r.ip);
    EXPECT_EQ(machines.machineOf(r.ip), r.machine);
    // A given resolver is asked nothing more: nothing waits.
    EXPECT_FALSE(machines.deferUntilResolved(r.ip));
  }

  struct Same {
    const char* a;
    const char* b;
    bool same;
  };
  const Same sameRows[] = {
      {"10.99.0.1", "10.99.0.2", false},   {"127.0.0.10", "127.0.0.13", true},
      {"127.0.0.20", "127.0.0.21", true},  {"127.0.0.30", "127.0.0.30", true},
      {"127.0.0.30", "127.0.0.31", false}, {"127.0.0.10", "127.0.0.20", false},
  };
  for (const auto& r : sameRows) {
    SCOPED_TRACE(std::string(r.a) + " " + r.b);
    EXPECT_EQ(machines.sameMachine(r.a, r.b), r.same);
  }
}

TEST(SenderMachines, ALinkLayerAddressTheResolverForgetsIsKept) {
  // The kernel's table drops a machine's entries: its addresses stay that
  // machine, so they do not become many (nor unknown).
  ManualClock clock;
  Table table = {{"127.0.5.1", "02:00:00:00:05:01"}, {"127.0.5.2", "02:00:00:00:05:01"}};
  SenderMachines machines(clock, {}, resolverOf(table));
  EXPECT_TRUE(machines.sameMachine("127.0.5.1", "127.0.5.2"));
  table.clear();
  clock.advance(SenderMachines::Limits{}.resolvedForNs);
  EXPECT_TRUE(machines.sameMachine("127.0.5.1", "127.0.5.2"));
  EXPECT_EQ(machines.machineOf("127.0.5.2"), "ll:02:00:00:00:05:01");
}

TEST(SenderMachines, AnAnswerIsUsedForResolvedForNsThenAskedAgain) {
  ManualClock clock;
  const SenderMachines::Limits limits;
  Table table;
  size_t asked = 0;
  SenderMachines machines(clock, limits, [&](std::string_view ip) {
    ++asked;
    return resolverOf(table)(ip);
  });
  // Steps in order: the resolver's answer from then on, the time that
  // passes, then what the machine is and how often the resolver was asked.
  struct Step {
    const char* name;
    const char* answer;
    int64_t advanceNs;
    std::string machine;
    size_t asked;
  };
  const Step steps[] = {
      {"asked at first", "02:00:00:00:06:01", 0, "ll:02:00:00:00:06:01", 1},
      {"used while fresh, though changed", "02:00:00:00:06:02", limits.resolvedForNs - 1,
       "ll:02:00:00:00:06:01", 1},
      {"asked again once it is not", "02:00:00:00:06:02", 1, "ll:02:00:00:00:06:02", 2},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.name);
    table["127.0.6.1"] = s.answer;
    clock.advance(s.advanceNs);
    EXPECT_EQ(machines.machineOf("127.0.6.1"), s.machine);
    EXPECT_EQ(asked, s.asked);
  }
}

TEST(SenderMachines, TheMostRecentlySeenAddressesAreKept) {
  // The TV's link-layer address and a routed host's answer stay remembered
  // while 4,096 other addresses are seen after them, as long as they are
  // seen again meanwhile; the kernel forgets them all.
  ManualClock clock;
  Table table = {{"127.0.0.20", "02:00:00:00:00:7e"}};
  SenderMachines::Limits limits;
  SenderMachines machines(clock, limits, resolverOf(table));
  machines.noteAnswered("10.1.0.1");
  EXPECT_EQ(machines.machineOf("127.0.0.20"), "ll:02:00:00:00:00:7e");
  for (size_t i = 0; i < limits.maxKnownAddresses; ++i) {
    const std::string ip = "127.1." + std::to_string(i / 250) + "." + std::to_string(i % 250);
    table[ip] = "02:00:00:01:" + std::to_string(i / 250) + ":" + std::to_string(i % 250);
    (void)machines.machineOf(ip);
    machines.noteAnswered("10.2." + std::to_string(i / 250) + "." + std::to_string(i % 250));
    if (i % 1000 == 0) {
      clock.advance(limits.resolvedForNs);
      (void)machines.machineOf("127.0.0.20");
      (void)machines.machineOf("10.1.0.1");
    }
  }
  table.clear();
  clock.advance(limits.resolvedForNs);
  EXPECT_EQ(machines.machineOf("127.0.0.20"), "ll:02:00:00:00:00:7e");
  EXPECT_EQ(machines.machineOf("10.1.0.1"), "10.1.0.1");
  // Seen least recently of all, the first of the others is forgotten.
  EXPECT_EQ(machines.machineOf("127.1.0.0"), SenderMachines::kUnknownMachine);
}

// The kernel's table (no resolver given). The hostile machine only
// multicasts, so the kernel has not resolved it; 10.77.9.9 is on the link
// and nobody holds it.
TEST(SenderMachines, ANeighbourTheKernelIsAskedForWaitsAndIsThenDecided) {
  if (!test::RunInPrivateNetwork(test::Topology::kHostileLan)) return;
  ManualClock clock;
  SenderMachines machines(clock);
  const std::string hostile = test::HostileAddresses(1)[0];
  // Off-link, local and answered senders are decided at once and nothing is
  // asked for them.
  machines.noteAnswered("10.77.9.20");
  for (const char* now : {"192.0.2.1", test::kControlAddress, "127.0.0.1", "10.77.9.20"})
    EXPECT_FALSE(machines.deferUntilResolved(now)) << now;
  const auto neighbours = test::runCommand({"ip", "-4", "neigh", "show"}).output;
  EXPECT_EQ(neighbours.find("10.77.9.20"), std::string::npos) << neighbours;
  EXPECT_EQ(neighbours.find("192.0.2.1"), std::string::npos) << neighbours;

  const std::vector<std::string> waiting = {hostile, "10.77.9.9"};
  for (const auto& ip : waiting) EXPECT_TRUE(machines.deferUntilResolved(ip)) << ip;
  clock.advance(SenderMachines::kResolveWaitNs - 1);
  for (const auto& ip : waiting) EXPECT_TRUE(machines.deferUntilResolved(ip)) << ip;
  ASSERT_TRUE(test::waitUntil([&] { return net::linkLayerAddressOf(hostile).has_value(); },
                              10 * kNsPerSec, 100 * kNsPerMs));
  // The wait is over: decided with the kernel's answer read afresh (well
  // within resolvedForNs of the first look-up), and never waiting again.
  clock.advance(1);
  EXPECT_FALSE(machines.deferUntilResolved(hostile));
  EXPECT_EQ(machines.machineOf(hostile), "ll:" + *net::linkLayerAddressOf(hostile));
  // Nobody answers for 10.77.9.9: decided once the kernel gives up, at the
  // latest kMaxResolveWaitNs after it was asked.
  clock.advance(SenderMachines::kMaxResolveWaitNs - SenderMachines::kResolveWaitNs);
  for (const auto& ip : waiting) EXPECT_FALSE(machines.deferUntilResolved(ip)) << ip;
  EXPECT_EQ(machines.machineOf("10.77.9.9"), SenderMachines::kUnknownMachine);
  clock.advance(SenderMachines::kResolveWaitNs);
  for (const auto& ip : waiting) EXPECT_FALSE(machines.deferUntilResolved(ip)) << ip;
}

TEST(SenderMachines, ANeighbourThatAnswersTheKernelLateCountsAsItself) {
  // The TV does not answer the kernel's first request (its answer lost, as
  // when the neighbour tables every namespace shares are full, or late on a
  // loaded machine); it answers the next, a second later. What it sent
  // waits on while the kernel still asks, so that the TV counts as its own
  // machine, not among the unknown senders; 10.77.9.9, which nobody holds,
  // waits no longer than kMaxResolveWaitNs.
  if (!test::RunInPrivateNetwork(test::Topology::kHostileLan)) return;
  // The kernel asks for 20 s (3 s by default), however slowly the test runs.
  ASSERT_EQ(test::runCommand(
                {"sysctl", "-qw",
                 std::string("net.ipv4.neigh.") + test::kControlInterface + ".mcast_solicit=20"})
                .status,
            0);
  const std::string renderer = test::RendererNamespace();
  const auto tvAnswers = [&](bool answers) {
    return test::RunInNamespace(renderer,
                                {"sysctl", "-qw",
                                 std::string("net.ipv4.conf.") + test::kRendererInterface +
                                     ".arp_ignore=" + (answers ? "0" : "8")});
  };
  ASSERT_TRUE(tvAnswers(false));
  ManualClock clock;
  SenderMachines machines(clock);
  const std::string tv = test::kRendererAddress;
  const std::string unheld = "10.77.9.9";
  for (const auto& ip : {tv, unheld}) EXPECT_TRUE(machines.deferUntilResolved(ip)) << ip;
  clock.advance(SenderMachines::kResolveWaitNs);
  for (const auto& ip : {tv, unheld}) {
    EXPECT_TRUE(machines.deferUntilResolved(ip)) << ip << " is decided while the kernel asks";
    EXPECT_EQ(machines.machineOf(ip), SenderMachines::kUnknownMachine) << ip;
  }

  ASSERT_TRUE(tvAnswers(true));
  ASSERT_TRUE(test::waitUntil(
      [&] {
        return test::runCommand({"ip", "-4", "neigh", "show", tv}).output.find("lladdr") !=
               std::string::npos;
      },
      10 * kNsPerSec, 100 * kNsPerMs));
  // Read again a second after the last look: the TV is itself.
  clock.advance(SenderMachines::kLookAgainNs - 1);
  EXPECT_TRUE(machines.deferUntilResolved(tv));
  clock.advance(1);
  EXPECT_FALSE(machines.deferUntilResolved(tv));
  const auto tvLinkLayer = net::linkLayerAddressNow(tv);
  ASSERT_TRUE(tvLinkLayer);
  EXPECT_EQ(machines.machineOf(tv), "ll:" + *tvLinkLayer);
  EXPECT_TRUE(machines.deferUntilResolved(unheld));
  clock.advance(SenderMachines::kMaxResolveWaitNs - SenderMachines::kResolveWaitNs -
                SenderMachines::kLookAgainNs - 1);
  EXPECT_TRUE(machines.deferUntilResolved(unheld));
  clock.advance(1);
  EXPECT_FALSE(machines.deferUntilResolved(unheld));
  EXPECT_EQ(machines.machineOf(unheld), SenderMachines::kUnknownMachine);
  clock.advance(SenderMachines::kLookAgainNs);
  for (const auto& ip : {tv, unheld}) EXPECT_FALSE(machines.deferUntilResolved(ip)) << ip;
}

// A given resolver stands for the kernel's table: the kernel is asked for
// nothing, not even for neighbours on the link it has not resolved.
TEST(SenderMachines, AGivenResolverLeavesTheKernelUnasked) {
  if (!test::RunInPrivateNetwork(test::Topology::kHostileLan)) return;
  ManualClock clock;
  const Table none;
  SenderMachines machines(clock, {}, resolverOf(none));
  const std::vector<std::string> neighbours = {test::HostileAddresses(1)[0], "10.77.9.9"};
  for (const auto& ip : neighbours) {
    EXPECT_FALSE(machines.deferUntilResolved(ip)) << ip;
    EXPECT_EQ(machines.machineOf(ip), SenderMachines::kUnknownMachine) << ip;
  }
  const auto table = test::runCommand({"ip", "-4", "neigh", "show"}).output;
  for (const auto& ip : neighbours) EXPECT_EQ(table.find(ip), std::string::npos) << table;
}

TEST(SenderMachines, ASenderNamingItsLocationAgainIsAskedForWhateverAFloodOfNewAddressesSends) {
  // Unowned addresses on the link, each new and each datagram sent twice
  // back to back, want far more look-ups than a second has. A TV never seen
  // before announces its location, and again in its burst's second round a
  // tenth of a second later: named again, it is asked for among the first
  // (which the flood's copies never are), and then counts as its own machine.
  if (!test::RunInPrivateNetwork(test::Topology::kHostileLan)) return;
  ManualClock clock;
  SenderMachines machines(clock);
  size_t n = 0;
  const auto flood = [&](int datagrams) {
    for (int i = 0; i < datagrams; ++i) {
      ++n;
      const std::string ip =
          "10.77." + std::to_string(100 + n / 250) + "." + std::to_string(n % 250 + 1);
      const std::string at = "http://" + ip + ":50000/" + std::to_string(n) + ".xml";
      for (int copy = 0; copy < 2; ++copy) {
        EXPECT_FALSE(machines.namedAgain(ip, at)) << ip;
        (void)machines.deferUntilResolved(ip, {}, machines.namedAgain(ip, at));
      }
    }
  };
  flood(static_cast<int>(8 * net::kMaxResolvesPerSecond));
  const std::string tv = test::kRendererAddress;
  const std::string tvAt = "http://" + tv + ":49494/description.xml";
  EXPECT_FALSE(machines.namedAgain(tv, tvAt));
  (void)machines.deferUntilResolved(tv);
  flood(64);
  clock.advance(100 * kNsPerMs);
  const bool again = machines.namedAgain(tv, tvAt);
  EXPECT_TRUE(again);
  EXPECT_TRUE(machines.deferUntilResolved(tv, {}, again)) << "the TV was not asked for";
  ASSERT_TRUE(test::waitUntil([&] { return net::linkLayerAddressOf(tv).has_value(); },
                              10 * kNsPerSec, 100 * kNsPerMs));
  clock.advance(SenderMachines::kResolveWaitNs);
  EXPECT_FALSE(machines.deferUntilResolved(tv));
  EXPECT_EQ(machines.machineOf(tv), "ll:" + *net::linkLayerAddressOf(tv));
  // Known now: nothing it names is kept any more.
  clock.advance(kNsPerSec);
  EXPECT_FALSE(machines.namedAgain(tv, tvAt));
}

TEST(SenderMachines, ASenderTheListenerHeardAgainIsAskedForAtItsFirstDatagram) {
  // Unowned addresses on the link, each new, spend the second's look-ups.
  // The network thread is behind: the SSDP listener hands on one datagram of
  // the TV's burst, marked as heard again. It is asked for at once, and the
  // TV then counts as its own machine.
  if (!test::RunInPrivateNetwork(test::Topology::kHostileLan)) return;
  ManualClock clock;
  SenderMachines machines(clock);
  size_t n = 0;
  bool spent = false;
  while (!spent && n < 4 * net::kMaxResolvesPerSecond) {
    ++n;
    spent = !machines.deferUntilResolved("10.77." + std::to_string(100 + n / 250) + "." +
                                         std::to_string(n % 250 + 1));
  }
  ASSERT_TRUE(spent);
  const std::string tv = test::kRendererAddress;
  EXPECT_TRUE(machines.deferUntilResolved(tv, {}, true)) << "the TV was passed over";
  ASSERT_TRUE(test::waitUntil([&] { return net::linkLayerAddressOf(tv).has_value(); },
                              10 * kNsPerSec, 100 * kNsPerMs));
  clock.advance(SenderMachines::kResolveWaitNs);
  EXPECT_FALSE(machines.deferUntilResolved(tv));
  EXPECT_EQ(machines.machineOf(tv), "ll:" + *net::linkLayerAddressOf(tv));
}

}  // namespace
}  // namespace kst::upnp
