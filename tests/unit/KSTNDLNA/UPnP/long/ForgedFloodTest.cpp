// The control point against floods of forged SSDP datagrams (raw frames from
// the hostile namespace, forged_ssdp.py) while the user's TV (gmediarender in
// the renderer namespace, rn0 10.77.0.2) restarts, moves or is switched on:
//  - from the TV's own address, with its UUID, each at a new location of the
//    TV's host (a new closed port, or a new path on its open port);
//  - from thousands of source addresses, each datagram from the next, each
//    announcing a device at its own address: off-link ones beyond a router
//    nobody answers for, or unheld ones on the control side's link, which
//    the kernel's neighbour look-up never resolves.
// Each case prints its figures against the bound it asserts: the TV listed
// (at its new location when it moved) within 30 s of being switched on.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "KSTNDLNA/UPnP/PLT_CtrlPoint.h"
#include "KSTNDLNA/UPnP/PLT_UPnP.h"
#include "support/Commands.h"
#include "support/HostileNetwork.h"
#include "support/PrivateNetwork.h"
#include "support/TestEnvironment.h"
#include "support/WaitUntil.h"
#include "unit/KSTNDLNA/UPnP/CtrlPointTestDevices.h"
#include "unit/KSTNDLNA/UPnP/long/HostileLanTV.h"

namespace kst::upnp {
namespace {

using ::kst::test::ForgedDatagrams;
using ::kst::test::ForgedSsdp;
using test::kTVPort;
using test::Listed;
using test::ListedAt;
using test::ListedLocation;
using test::ListeningControlPoint;
using test::MoveTV;
using test::MsSince;
using test::StartTV;
using test::SwitchOff;
using test::tvLocation;

constexpr int64_t kTVListedWithinNs = 30 * kNsPerSec;
constexpr int kRunSeconds = 150;
// A flood of forged sources on the link may first wait for another's to end
// (LinkFloodLock), within ctest's bound of 300 s.
constexpr int kLinkFloodRunSeconds = 280;
// The flood runs this long before the TV is switched on (again), long enough
// for its fetches, refusals and memories to fill whatever they fill.
constexpr auto kFloodBeforeOn = std::chrono::seconds(8);
// Of which the TV is off this long (a restart or a move).
constexpr auto kOff = std::chrono::seconds(5);
// A forged flood stops by itself after this long (the test stops it sooner).
constexpr double kFloodSeconds = 90;

std::string tvUUID(int n) {
  return "5e1f0c2a-f10d-" + std::to_string(n) + "-" + std::to_string(getpid());
}

// ---- forged from the TV's address, with its UUID ----

enum class ForgedAt {
  kClosedPorts,  // a new closed port of the TV's host each datagram
  kOpenPort,     // a new path on the TV's own HTTP port each datagram
};

enum class Back {
  kSameLocation,  // switched off (no byebye) and on again at its address and port
  kNewPort,       // restarted on another port
  kFirstTime,     // switched on for the first time, at the port the flood names
};

struct TVPortsCase {
  const char* name;
  ForgedAt at;
  double perSecond;
  Back back;
  // Closed ports named over and over, in turn; 0: a new one each datagram.
  int ports = 0;
};

// The case's name in a failure's message.
void PrintTo(const TVPortsCase& c, std::ostream* os) { *os << c.name; }

class ForgedFromTheTV : public ::testing::TestWithParam<TVPortsCase> {};

TEST_P(ForgedFromTheTV, TheTVIsListedAgainWithinTheBound) {
  // The TV, listed. Datagrams forged with its address as their source
  // announce its UUID at a new location of its host each time (a port where
  // nothing listens, or a path its server does not have). The TV is switched
  // off without a byebye and back, at its location or on a new port, once
  // the flood has run kFloodBeforeOn (or, never seen before, switched on
  // at the port the flood names): it is listed there within
  // kTVListedWithinNs.
  const TVPortsCase c = GetParam();
  if (!kst::test::RunInPrivateNetwork(kst::test::Topology::kHostileLan, kRunSeconds)) return;
  ListeningControlPoint control;
  ASSERT_TRUE(control.started);
  const std::string uuid = tvUUID(1);
  const std::string tvAddress = kst::test::kRendererAddress;
  pid_t tv = -1;
  if (c.back != Back::kFirstTime) {
    tv = StartTV(uuid);
    ASSERT_GT(tv, 0);
    ASSERT_TRUE(kst::test::waitUntil([&] { return ListedAt(control, uuid, tvLocation()); },
                                     kTVListedWithinNs, 50 * kNsPerMs))
        << "the TV was not listed";
  }

  // The forged ports lie outside the TV's (kTVPort and the next).
  const std::string forgedAt =
      c.at == ForgedAt::kClosedPorts
          ? "http://" + tvAddress + ":{port}/description.xml"
          : "http://" + tvAddress + ":" + std::to_string(kTVPort) + "/forged/{n}/description.xml";
  ForgedDatagrams datagrams{.messages = {{tvAddress, uuid, forgedAt}},
                            .perSecond = c.perSecond,
                            .seconds = kFloodSeconds};
  if (c.ports > 0) datagrams.lastPort = datagrams.firstPort + c.ports - 1;
  auto forged = std::make_unique<ForgedSsdp>(datagrams);
  ASSERT_TRUE(forged->ok()) << forged->log();
  std::this_thread::sleep_for(kFloodBeforeOn - kOff);
  if (tv > 0) SwitchOff(tv);
  std::this_thread::sleep_for(kOff);

  const int port = c.back == Back::kNewPort ? kTVPort + 1 : kTVPort;
  const size_t dropped = control.Events("-" + uuid);
  const size_t underWay = control.cp->GetInspectionCount();
  const int64_t since = Clock::system().nowNs();
  tv = StartTV(uuid, port);
  EXPECT_GT(tv, 0);
  const bool listed =
      tv > 0 &&
      kst::test::waitUntil([&] { return ListedAt(control, uuid, tvLocation(tvAddress, port)); },
                           kTVListedWithinNs, 50 * kNsPerMs);
  const long long ms = MsSince(since);
  const size_t sent = forged->sent();
  // What the control point made of the TV's address and UUID by then.
  const std::string machine = control.cp->MachineOf(tvAddress);
  const bool fetching = control.cp->IsInspecting(uuid);
  forged.reset();
  EXPECT_TRUE(listed) << "the TV was not listed at port " << port
                      << " within 30 s of being switched on; listed at \""
                      << ListedLocation(*control.cp, uuid) << "\"";
  std::printf(
      "[ LISTED   ] %s on %s amid %.0f datagrams a second forged from its address with its UUID "
      "at %s: %s after %lld ms (bound 30000 ms); dropped %zu times while off; %zu fetches under "
      "way when it was switched on; %zu datagrams sent; its address counted as %s, a fetch of its "
      "UUID %s\n",
      c.back == Back::kSameLocation ? "switched off and on again"
      : c.back == Back::kNewPort    ? "restarted"
                                    : "switched on for the first time",
      c.back == Back::kNewPort ? "a new port" : "its location", c.perSecond,
      c.at == ForgedAt::kOpenPort ? "a new path on its port each"
      : c.ports > 0               ? (std::to_string(c.ports) + " closed ports in turn").c_str()
                                  : "a new closed port each",
      Listed(listed), ms, dropped, underWay, sent, machine.c_str(),
      fetching ? "under way or waiting" : "not under way");
  if (tv > 0) kst::test::StopProcess(tv);
}

INSTANTIATE_TEST_SUITE_P(
    Floods, ForgedFromTheTV,
    ::testing::Values(
        TVPortsCase{"BackAtItsLocationAmid200ClosedPorts", ForgedAt::kClosedPorts, 200,
                    Back::kSameLocation},
        TVPortsCase{"BackAtItsLocationAmid2000ClosedPorts", ForgedAt::kClosedPorts, 2000,
                    Back::kSameLocation},
        TVPortsCase{"OnANewPortAmid200ClosedPorts", ForgedAt::kClosedPorts, 200, Back::kNewPort},
        TVPortsCase{"OnANewPortAmid2000ClosedPorts", ForgedAt::kClosedPorts, 2000, Back::kNewPort},
        TVPortsCase{"BackAtItsLocationAmid1200PathsOnItsPort", ForgedAt::kOpenPort, 1200,
                    Back::kSameLocation},
        TVPortsCase{"OnANewPortAmid1200PathsOnItsOldPort", ForgedAt::kOpenPort, 1200,
                    Back::kNewPort},
        // Paths on a port before anything listens there: refused, so that
        // host and port are held back when the TV is switched on at it.
        TVPortsCase{"FirstTimeAtAPortAmid1000PathsOnIt", ForgedAt::kOpenPort, 1000,
                    Back::kFirstTime},
        // The same closed ports over and over: each is named far more often
        // than the TV's new one, which its machine gives when asked.
        TVPortsCase{"OnANewPortAmid64ClosedPortsRepeatedAt2000", ForgedAt::kClosedPorts, 2000,
                    Back::kNewPort, 64},
        TVPortsCase{"OnANewPortAmid64ClosedPortsRepeatedAt200", ForgedAt::kClosedPorts, 200,
                    Back::kNewPort, 64},
        TVPortsCase{"OnANewPortAmid200ClosedPortsRepeatedAt2000", ForgedAt::kClosedPorts, 2000,
                    Back::kNewPort, 200}),
    [](const ::testing::TestParamInfo<TVPortsCase>& info) { return info.param.name; });

// ---- forged from a new source address each datagram ----

enum class Sources {
  // 16,000 addresses beyond a router that never answers (10.99.0.0/16 via
  // 10.77.3.254, which nobody holds).
  kOffLink,
  // 60,000 addresses on the control side's link held by no one: each new for
  // the first 30 s at 2,000 a second.
  kUnheldOnLink,
  // Sent so that the flood's senders look heard again: half the datagrams
  // from 3,000 addresses unheld on the link and a sixth from 1,000 beyond a
  // router, each sent twice back to back, the rest from 14,000 more unheld
  // on the link, each heard once; a fresh UUID and closed port each time.
  kHeard,
};

enum class TVEvent {
  kSwitchedOn,  // a TV never seen before
  kMoved,       // the listed TV at a new address, same link-layer address
};

struct SourcesCase {
  const char* name;
  Sources sources;
  double perSecond;
  TVEvent event;
};

void PrintTo(const SourcesCase& c, std::ostream* os) { *os << c.name; }

// The control side's neighbour entries, and those of them not resolved
// (incomplete or failed): what the look-ups of forged on-link sources leave
// in the kernel's table.
struct Neighbours {
  size_t all = 0;
  size_t unresolved = 0;
};
Neighbours ControlSideNeighbours() {
  const auto out =
      kst::test::runCommand({"ip", "-4", "neigh", "show", "dev", kst::test::kControlInterface},
                            kst::test::Stderr::kDiscard);
  Neighbours n;
  for (size_t at = 0; at < out.output.size();) {
    const size_t end = std::min(out.output.find('\n', at), out.output.size());
    const std::string_view line(out.output.data() + at, end - at);
    if (!line.empty()) {
      ++n.all;
      if (line.find("INCOMPLETE") != line.npos || line.find("FAILED") != line.npos) ++n.unresolved;
    }
    at = end + 1;
  }
  return n;
}

class ForgedSources : public ::testing::TestWithParam<SourcesCase> {};

TEST_P(ForgedSources, TheTVIsListedWithinTheBound) {
  // Each datagram comes from the next of thousands of forged addresses and
  // announces a device at its own address; no description ever arrives. Once
  // the flood has run kFloodBeforeOn, a TV never seen is switched on, or the
  // listed TV comes back at a new address: it is listed there within
  // kTVListedWithinNs.
  const SourcesCase c = GetParam();
  if (!kst::test::RunInPrivateNetwork(kst::test::Topology::kHostileLan, kLinkFloodRunSeconds))
    return;
  constexpr const char* kDeadRouter = "10.77.3.254";
  constexpr const char* kNewAddress = "10.77.0.4";
  ListeningControlPoint control;
  ASSERT_TRUE(control.started);
  const std::string uuid = tvUUID(2);
  pid_t tv = -1;
  if (c.event == TVEvent::kMoved) {
    tv = StartTV(uuid);
    ASSERT_GT(tv, 0);
    ASSERT_TRUE(kst::test::waitUntil([&] { return ListedAt(control, uuid, tvLocation()); },
                                     kTVListedWithinNs, 50 * kNsPerMs))
        << "the TV was not listed";
  }

  const char* what = "";
  if (c.sources != Sources::kUnheldOnLink)
    ASSERT_EQ(kst::test::runCommand({"ip", "route", "add", "10.99.0.0/16", "via", kDeadRouter,
                                     "dev", kst::test::kControlInterface})
                  .status,
              0);
  // Each flood: its sources, its share of the rate, and whether each
  // datagram goes out twice.
  // Each address announces a device of its own at one location, or a fresh
  // UUID at a fresh closed port each time.
  const kst::test::ForgedMessage own{"", "forged-{source}", "http://{source}:8200/d.xml"};
  const kst::test::ForgedMessage fresh{"", "forged-{n}", "http://{source}:{port}/d.xml"};
  struct Flood {
    std::string sources;
    double share;
    bool twice;
    kst::test::ForgedMessage message;
  };
  std::vector<Flood> floods;
  if (c.sources == Sources::kOffLink) {
    floods = {{"10.99.0.1+16000", 1, false, own}};
    what = "16,000 forged sources beyond a router, a new one each datagram";
  } else if (c.sources == Sources::kUnheldOnLink) {
    floods = {{"10.77.8.1+60000", 1, false, own}};
    what = "60,000 forged sources unheld on the link, a new one each datagram";
  } else {
    floods = {{"10.77.8.1+3000", 1.0 / 2, true, fresh},
              {"10.99.0.1+1000", 1.0 / 6, true, fresh},
              {"10.77.20.1+14000", 1.0 / 3, false, fresh}};
    what = "18,000 forged sources, a half and a sixth sent twice back to back";
  }
  // One flood of forged sources on the link at a time on this machine.
  std::optional<kst::test::LinkFloodLock> linkFlood;
  if (c.sources != Sources::kOffLink) linkFlood.emplace();
  std::vector<std::unique_ptr<ForgedSsdp>> forgers;
  for (auto& f : floods) {
    f.message.source = f.sources;
    forgers.push_back(
        std::make_unique<ForgedSsdp>(ForgedDatagrams{.messages = {f.message},
                                                     .perSecond = c.perSecond * f.share,
                                                     .seconds = kFloodSeconds,
                                                     .twice = f.twice}));
    ASSERT_TRUE(forgers.back()->ok()) << forgers.back()->log();
  }
  std::this_thread::sleep_for(kFloodBeforeOn);

  std::string location = tvLocation();
  if (c.event == TVEvent::kMoved) {
    SwitchOff(tv);
    ASSERT_TRUE(MoveTV(kNewAddress));
    location = tvLocation(kNewAddress);
  }
  const size_t underWay = control.cp->GetInspectionCount();
  const Neighbours neighbours = ControlSideNeighbours();
  const int64_t since = Clock::system().nowNs();
  tv = StartTV(uuid);
  EXPECT_GT(tv, 0);
  const bool listed =
      tv > 0 && kst::test::waitUntil([&] { return ListedAt(control, uuid, location); },
                                     kTVListedWithinNs, 50 * kNsPerMs);
  const long long ms = MsSince(since);
  size_t sent = 0;
  for (const auto& forger : forgers) sent += forger->sent();
  const std::string machine =
      control.cp->MachineOf(c.event == TVEvent::kMoved ? kNewAddress : kst::test::kRendererAddress);
  const bool fetching = control.cp->IsInspecting(uuid);
  forgers.clear();
  EXPECT_TRUE(listed) << "the TV was not listed at " << location
                      << " within 30 s of being switched on; listed at \""
                      << ListedLocation(*control.cp, uuid) << "\"";
  std::printf(
      "[ LISTED   ] %s amid %s, %.0f a second: %s after %lld ms (bound "
      "30000 ms); %zu fetches under way when it was switched on; %zu datagrams sent; its address "
      "counted as %s, a fetch of its UUID %s; %zu neighbour entries on the control side (%zu "
      "unresolved) when it was switched on\n",
      c.event == TVEvent::kSwitchedOn ? "a TV switched on" : "the TV moved to a new address", what,
      c.perSecond, Listed(listed), ms, underWay, sent, machine.c_str(),
      fetching ? "under way or waiting" : "not under way", neighbours.all, neighbours.unresolved);
  if (tv > 0) kst::test::StopProcess(tv);
}

// A TV that moves amid either flood is followed in seconds: its old location
// (an address gone from the link, where a connection hangs) is asked only
// briefly once its machine answered at the new one, and its announcements
// keep their turn among the forged sources while the listeners fall behind.
INSTANTIATE_TEST_SUITE_P(
    Floods, ForgedSources,
    ::testing::Values(
        SourcesCase{"OffLinkTVSwitchedOn", Sources::kOffLink, 3000, TVEvent::kSwitchedOn},
        SourcesCase{"OffLinkTVMoved", Sources::kOffLink, 3000, TVEvent::kMoved},
        SourcesCase{"UnheldOnLinkTVSwitchedOn", Sources::kUnheldOnLink, 2000, TVEvent::kSwitchedOn},
        SourcesCase{"UnheldOnLinkTVMoved", Sources::kUnheldOnLink, 2000, TVEvent::kMoved},
        // The TV's first announcements reach the look-ups among a flood's
        // thousands of addresses a second; its burst's second round, naming
        // its location again, is asked for among the first.
        SourcesCase{"HeardAgainTVSwitchedOn", Sources::kHeard, 2400, TVEvent::kSwitchedOn},
        SourcesCase{"HeardAgainAt3000TVSwitchedOn", Sources::kHeard, 3000, TVEvent::kSwitchedOn}),
    [](const ::testing::TestParamInfo<SourcesCase>& info) { return info.param.name; });

}  // namespace
}  // namespace kst::upnp
