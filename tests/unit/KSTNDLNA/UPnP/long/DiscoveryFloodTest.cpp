// The control point against one hostile machine with many addresses: the
// control side's bridge (en0 10.77.0.1) joins the user's TV (rn0 10.77.0.2,
// gmediarender or a scripted renderer, a machine of its own) and a hostile
// namespace whose one interface carries up to 250 addresses, each serving
// and announcing scripted devices (HostileNetwork.h). The control point runs
// with a real SSDP listen task on the control side. Each test names its
// bound on how soon the TV is listed or followed.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "KSTNDLNA/UPnP/PLT_CtrlPoint.h"
#include "KSTNDLNA/UPnP/PLT_UPnP.h"
#include "platform/Paths.h"
#include "platform/net/Neighbours.h"
#include "support/Commands.h"
#include "support/Gmediarender.h"
#include "support/HostileNetwork.h"
#include "support/PrivateNetwork.h"
#include "support/TestEnvironment.h"
#include "support/WaitUntil.h"
#include "unit/KSTNDLNA/UPnP/CtrlPointTestDevices.h"
#include "unit/KSTNDLNA/UPnP/long/HostileLanTV.h"

namespace kst::upnp {
namespace {

using ::kst::test::HostileDevices;
using ::kst::test::ScriptedDevices;
using test::kTVPort;
using test::ListeningControlPoint;
using test::MoveTV;
using test::StartTV;

constexpr int64_t kTVListedWithinNs = 30 * kNsPerSec;
constexpr int64_t kTVFollowedWithinNs = 30 * kNsPerSec;
constexpr int kRunSeconds = 170;
// State variables per service description (three services) of a hostile
// device holding about 459 KB once parsed, and of a TV holding about 538 KB.
constexpr int kHostileVariables = 441;
constexpr int kTVVariables = 518;
// Per service description of a dense device: 60 of them just under
// PLT_DeviceData::kMaxServiceDescriptionBytes together.
constexpr int kDenseVariables = 240;

std::string tvUUID(int n) {
  return "5e1f0c2a-f100d-" + std::to_string(n) + "-" + std::to_string(getpid());
}

// Datagrams this namespace's UDP sockets dropped for a full receive buffer.
long long UdpReceiveBufferErrors() {
  std::istringstream lines(paths::readFile("/proc/net/snmp").value_or(""));
  std::string names, values;
  for (std::string line; std::getline(lines, line);)
    if (line.rfind("Udp:", 0) == 0) (names.empty() ? names : values) = line;
  std::istringstream n(names), v(values);
  for (std::string name, value; n >> name && v >> value;)
    if (name == "RcvbufErrors") return std::stoll(value);
  return -1;
}

// How many of `addresses` the kernel's neighbour table knows.
size_t KnownByLinkLayer(const std::vector<std::string>& addresses) {
  size_t n = 0;
  for (const auto& a : addresses) n += net::linkLayerAddressOf(a).has_value();
  return n;
}

// How long a wait took, for the figures printed.
long long MsSince(int64_t startNs) {
  return static_cast<long long>((Clock::system().nowNs() - startNs) / kNsPerMs);
}

// The hostile devices listed by the control point.
size_t ListedHostile(PLT_CtrlPoint& cp, const std::string& prefix) {
  size_t n = 0;
  for (const auto& d : cp.GetRootDevices())
    if (d->GetUUID().rfind(prefix, 0) == 0) ++n;
  return n;
}

TEST(DiscoveryFlood, ATVThatMovesIsFollowedWhileOneMachinesAddressesClaimTheirDevices) {
  // Four addresses of one machine list four small devices each, then claim
  // each of them at a new location (a new query) every 50 ms; every later
  // description takes 9.5 s, so the fetches of their claims (and the checks
  // they lead to) stay busy. The TV, listed, moves to a new address: it is
  // listed there within kTVFollowedWithinNs.
  if (!kst::test::RunInPrivateNetwork(kst::test::Topology::kHostileLan, kRunSeconds)) return;
  constexpr int kAddresses = 4;
  ASSERT_TRUE(kst::test::AddHostileAddresses(kAddresses));
  ListeningControlPoint control;
  ASSERT_TRUE(control.started);
  const std::string uuid = tvUUID(3);
  pid_t tv = StartTV(uuid);
  ASSERT_GT(tv, 0);
  int64_t since = Clock::system().nowNs();
  ASSERT_TRUE(
      kst::test::waitUntil([&] { return control.Ready(uuid); }, kTVListedWithinNs, 50 * kNsPerMs))
      << "the TV was not listed within 30 s";
  std::printf("[ LISTED   ] the TV after %lld ms (bound 30000 ms)\n", MsSince(since));

  HostileDevices hostile(ScriptedDevices{.addresses = kst::test::HostileAddresses(kAddresses),
                                         .devices = 4,
                                         .trickleSec = 0,
                                         .trickleLaterSec = 9.5,
                                         .announceSec = 1,
                                         .claimMs = 50});
  ASSERT_TRUE(hostile.ok()) << hostile.log();
  // Until some of its devices are listed and the fetches of their claims
  // (which share the machine's places with its first ones) hold the
  // machine's whole share, then while they run.
  EXPECT_TRUE(kst::test::waitUntil(
      [&] {
        return ListedHostile(*control.cp, "hostile-") > 0 &&
               control.cp->GetInspectionCount() >= PLT_CtrlPoint::kMaxInspectionsPerSender;
      },
      40 * kNsPerSec, 100 * kNsPerMs))
      << "listed " << ListedHostile(*control.cp, "hostile-") << ", fetches under way "
      << control.cp->GetInspectionCount();
  std::this_thread::sleep_for(std::chrono::seconds(12));
  std::printf("[ CLAIMS   ] %zu claims sent, %zu descriptions asked of the hostile machine\n",
              hostile.counts().notifies, hostile.counts().descriptionsInAll());

  constexpr const char* kNewAddress = "10.77.0.4";
  kill(-tv, SIGKILL);
  waitpid(tv, nullptr, 0);
  ASSERT_TRUE(MoveTV(kNewAddress));
  tv = StartTV(uuid);
  ASSERT_GT(tv, 0);
  since = Clock::system().nowNs();
  const bool followed = kst::test::waitUntil(
      [&] { return control.Ready(uuid) && control.ListedAt(uuid) == kNewAddress; },
      kTVFollowedWithinNs, 50 * kNsPerMs);
  EXPECT_TRUE(followed) << "the TV was not listed at its new address within 30 s; listed at \""
                        << control.ListedAt(uuid) << "\"";
  std::printf("[ FOLLOWED ] the TV at its new address: %s after %lld ms (bound 30000 ms)\n",
              followed ? "listed" : "not listed", MsSince(since));
  kst::test::StopProcess(tv);
}

TEST(DiscoveryFlood, ALargeTVIsListedAndStaysBesideManyAddressesOfOneMachine) {
  // 250 addresses of one machine list one device each, about 459 KB once
  // parsed: together past the devices' budget. The TV, a renderer that holds
  // about 538 KB once parsed, is switched on: it is listed within
  // kTVListedWithinNs and never dropped while they keep announcing.
  if (!kst::test::RunInPrivateNetwork(kst::test::Topology::kHostileLan, kRunSeconds)) return;
  constexpr int kAddresses = 250;
  ASSERT_TRUE(kst::test::AddHostileAddresses(kAddresses));
  ListeningControlPoint control;
  ASSERT_TRUE(control.started);
  HostileDevices hostile(ScriptedDevices{.addresses = kst::test::HostileAddresses(kAddresses),
                                         .services = 3,
                                         .variables = kHostileVariables,
                                         .announceSec = 2});
  ASSERT_TRUE(hostile.ok()) << hostile.log();
  // Until the budget is reached (or nothing more is listed for a while).
  size_t listed = 0;
  int still = 0;
  const bool full = kst::test::waitUntil(
      [&] {
        const size_t now = ListedHostile(*control.cp, "hostile-");
        still = now == listed ? still + 1 : 0;
        listed = now;
        return control.cp->GetListedFootprint() + (1u << 20) >=
                   PLT_CtrlPoint::kMaxListedFootprintBytes ||
               (listed > 0 && still >= 30);
      },
      60 * kNsPerSec, 100 * kNsPerMs);
  PLT_DeviceDataReference sample;
  size_t hostileHolds = 0;
  if (control.cp->FindDevice(hostile.uuid(0, 0), sample) == NPT_SUCCESS)
    hostileHolds = sample->GetFootprint();
  sample.reset();
  std::printf("[ BUDGET   ] %zu hostile devices listed (%zu KB each), %zu MB in all\n", listed,
              hostileHolds >> 10, control.cp->GetListedFootprint() >> 20);
  EXPECT_TRUE(full) << "the hostile devices did not reach the budget";

  const std::string uuid = tvUUID(5);
  HostileDevices tv(ScriptedDevices{.addresses = {kst::test::kRendererAddress},
                                    .ns = kst::test::RendererNamespace(),
                                    .prefix = uuid,
                                    .name = "Smart TV",
                                    .port = kTVPort,
                                    .services = 3,
                                    .variables = kTVVariables,
                                    .announceSec = 1});
  ASSERT_TRUE(tv.ok()) << tv.log();
  const std::string tvId = tv.uuid(0, 0);
  const int64_t since = Clock::system().nowNs();
  const bool listedTV =
      kst::test::waitUntil([&] { return control.Ready(tvId); }, kTVListedWithinNs, 50 * kNsPerMs);
  EXPECT_TRUE(listedTV) << "the TV was not listed within 30 s";
  std::printf("[ LISTED   ] the TV: %s after %lld ms (bound 30000 ms)\n",
              listedTV ? "listed" : "not listed", MsSince(since));
  // It stays while they go on announcing.
  std::this_thread::sleep_for(std::chrono::seconds(20));
  PLT_DeviceDataReference device;
  if (control.cp->FindDevice(tvId, device) == NPT_SUCCESS)
    std::printf("[ TV       ] holds %zu KB once parsed\n", device->GetFootprint() >> 10);
  device.reset();
  EXPECT_TRUE(control.Ready(tvId)) << "the TV was dropped";
  EXPECT_EQ(control.Events("-" + tvId), 0u)
      << "the TV was removed " << control.Events("-" + tvId) << " times, added "
      << control.Events("+" + tvId) << " times";
  EXPECT_LE(control.cp->GetListedFootprint(), PLT_CtrlPoint::kMaxListedFootprintBytes);
}

TEST(DiscoveryFlood, ATVIsListedWhileManyAddressesOfOneMachineTrickleTheirDescriptions) {
  // 200 addresses of one machine list 8 devices each, announced every second,
  // each description sent over 9.5 s. Once their fetches are under way, the
  // TV is switched on: it is listed within kTVListedWithinNs.
  if (!kst::test::RunInPrivateNetwork(kst::test::Topology::kHostileLan, kRunSeconds)) return;
  constexpr int kAddresses = 200;
  ASSERT_TRUE(kst::test::AddHostileAddresses(kAddresses));
  ListeningControlPoint control;
  ASSERT_TRUE(control.started);
  HostileDevices hostile(ScriptedDevices{.addresses = kst::test::HostileAddresses(kAddresses),
                                         .devices = 8,
                                         .trickleSec = 9.5,
                                         .announceSec = 1});
  ASSERT_TRUE(hostile.ok()) << hostile.log();
  // Until their fetches have run a round and others hold the places.
  const bool held = kst::test::waitUntil(
      [&] {
        return hostile.counts().descriptionsInAll() > PLT_CtrlPoint::kMaxInspectionsPerSender &&
               control.cp->GetInspectionCount() > 0;
      },
      40 * kNsPerSec, 100 * kNsPerMs);
  EXPECT_TRUE(held) << "the hostile fetches did not start";
  std::this_thread::sleep_for(std::chrono::seconds(10));

  const size_t known = KnownByLinkLayer(kst::test::HostileAddresses(kAddresses));
  const long long droppedBefore = UdpReceiveBufferErrors();
  const std::string uuid = tvUUID(6);
  const int64_t since = Clock::system().nowNs();
  const pid_t tv = StartTV(uuid);
  ASSERT_GT(tv, 0);
  const bool listed =
      kst::test::waitUntil([&] { return control.Ready(uuid); }, kTVListedWithinNs, 50 * kNsPerMs);
  const auto counts = hostile.counts();
  EXPECT_TRUE(listed) << "the TV was not listed within 30 s of its start";
  std::printf(
      "[ LISTED   ] beside %d addresses x 8 trickled devices: %s after %lld ms (bound 30000 ms); "
      "%zu descriptions asked of them, %zu datagrams sent; %zu of their addresses known by "
      "link-layer address when the TV started; %lld datagrams dropped by full receive buffers "
      "since\n",
      kAddresses, listed ? "listed" : "not listed", MsSince(since), counts.descriptionsInAll(),
      counts.notifies, known, UdpReceiveBufferErrors() - droppedBefore);
  kst::test::StopProcess(tv);
}

TEST(DiscoveryFlood, DevicesPastTheBudgetAreNotFetchedAgainAtEachAnnouncement) {
  // 20 addresses of one machine list 16 dense devices each (60 services, 1 MiB
  // of the smallest declarations in all) and announce them every second: far
  // past the budget. Once each was fetched, kWindowSec more announcements
  // fetch at most kRefetchedAtMost descriptions again (not one per
  // announcement of each device dropped), and the TV stays listed.
  if (!kst::test::RunInPrivateNetwork(kst::test::Topology::kHostileLan, kRunSeconds)) return;
  constexpr int kAddresses = 20;
  constexpr int kEach = 16;
  constexpr int kWindowSec = 20;
  constexpr size_t kRefetchedAtMost = 32;
  ASSERT_TRUE(kst::test::AddHostileAddresses(kAddresses));
  ListeningControlPoint control;
  ASSERT_TRUE(control.started);
  const std::string uuid = tvUUID(7);
  const pid_t tv = StartTV(uuid);
  ASSERT_GT(tv, 0);
  ASSERT_TRUE(
      kst::test::waitUntil([&] { return control.Ready(uuid); }, kTVListedWithinNs, 50 * kNsPerMs))
      << "the TV was not listed within 30 s";

  HostileDevices hostile(ScriptedDevices{.addresses = kst::test::HostileAddresses(kAddresses),
                                         .devices = kEach,
                                         .services = static_cast<int>(test::kHeavyServices),
                                         .variables = kDenseVariables,
                                         .announceSec = 1});
  ASSERT_TRUE(hostile.ok()) << hostile.log();
  // Until each device was asked for once, or no new one was for 10 s.
  const size_t devices = kAddresses * kEach;
  size_t asked = 0;
  int64_t lastNewNs = Clock::system().nowNs();
  kst::test::waitUntil(
      [&] {
        const size_t now = hostile.counts().descriptions.size();
        if (now != asked) lastNewNs = Clock::system().nowNs();
        asked = now;
        return asked >= devices || Clock::system().nowNs() - lastNewNs > 10 * kNsPerSec;
      },
      60 * kNsPerSec, 200 * kNsPerMs);
  const auto before = hostile.counts();
  std::this_thread::sleep_for(std::chrono::seconds(kWindowSec));
  const auto after = hostile.counts();
  size_t refetched = 0;
  for (const auto& [device, count] : after.descriptions) {
    const auto was = before.descriptions.find(device);
    if (was != before.descriptions.end()) refetched += count - was->second;
  }
  std::printf(
      "[ REFETCH  ] %zu of %zu devices asked for before the window; in %d s of announcements "
      "%zu of them asked for again, %zu service descriptions (bound %zu); %zu MB listed\n",
      before.descriptions.size(), devices, kWindowSec, refetched, after.scpds - before.scpds,
      kRefetchedAtMost, control.cp->GetListedFootprint() >> 20);
  EXPECT_LE(refetched, kRefetchedAtMost);
  EXPECT_LE(after.scpds - before.scpds, kRefetchedAtMost * test::kHeavyServices);
  EXPECT_TRUE(control.Ready(uuid)) << "the TV was dropped";
  EXPECT_EQ(control.Events("-" + uuid), 0u);
  kst::test::StopProcess(tv);
}

}  // namespace
}  // namespace kst::upnp
