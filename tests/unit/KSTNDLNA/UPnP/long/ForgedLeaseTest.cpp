// A short lease forged in the name of the user's TV, against the library
// started in this process on the control side of a kHostileLan run (its
// control point and renderer registry): gmediarender is the TV (rn0
// 10.77.0.2) and the registry's current one, as in a session. Once it is
// listed, its datagrams (announcements, answers to searches) are lost on
// their way out while its HTTP answers, and the hostile namespace forges one
// alive from its address naming its own location and UUID with a max-age of
// 10 s (raw frames, forged_ssdp.py). A datagram may renew a lease, never
// shorten it: the TV stays listed and current, its renderer untouched.
#include <gtest/gtest.h>

#include <unistd.h>
#include <cstdio>
#include <memory>
#include <string>

#include "KSTNDLNA/Control/KSTNMediaControllerWrapper.h"
#include "KSTNDLNA/Control/KSTNMediaRenderer.h"
#include "platform/MainQueue.h"
#include "support/Commands.h"
#include "support/DiscoveryPeers.h"
#include "support/HostileNetwork.h"
#include "support/PrivateNetwork.h"
#include "support/WaitUntil.h"
#include "unit/KSTNDLNA/UPnP/long/HostileLanTV.h"

namespace kst::upnp {
namespace {

// How long the TV is watched after the forged datagram: many times its 10 s.
constexpr int64_t kWatchNs = 90 * kNsPerSec;

struct Current {
  std::shared_ptr<KSTNRendererDevice> device;
  std::shared_ptr<KSTNMediaRenderer> renderer;
};

Current current() {
  Current now;
  MainQueue::sync([&] {
    auto& registry = KSTNMediaControllerWrapper::defaultWrapper();
    now.device = registry.currentDevice();
    now.renderer = registry.currentMediaRenderer();
  });
  return now;
}

bool isCurrent(const std::string& uuid) {
  const auto device = current().device;
  return device && device->uuid() == uuid;
}

TEST(ForgedLease, AShortLeaseForgedInTheCurrentTVsNameEndsNothing) {
  if (!kst::test::RunInPrivateNetwork(kst::test::Topology::kHostileLan, 240)) return;
  const std::string uuid = "5e1f0c2a-1ea5-4e00-8000-" + std::to_string(100000 + getpid() % 100000);
  const pid_t tv = test::StartTV(uuid);
  ASSERT_GT(tv, 0);
  kst::test::StartLibraryOnControlInterface();
  ASSERT_TRUE(
      kst::test::WaitForMs([&] { return kst::test::RegisteredDevice(uuid) != nullptr; }, 30'000))
      << "the TV was not listed";
  MainQueue::sync(
      [&] { KSTNMediaControllerWrapper::defaultWrapper().setCurrentDeviceWithUUID(uuid, true); });
  ASSERT_TRUE(isCurrent(uuid));
  ASSERT_TRUE(kst::test::WaitForMs([] { return current().renderer != nullptr; }, 10'000));
  const auto renderer = current().renderer;
  kst::test::LeaveWatch watch(uuid);

  const std::string ns = kst::test::RendererNamespace();
  ASSERT_TRUE(kst::test::DropOutgoingDatagrams(ns, kst::test::kRendererInterface, true));
  kst::test::ForgedSsdp forged(
      {.messages = {{kst::test::kRendererAddress, uuid, test::tvLocation()}},
       .perSecond = 1,
       .seconds = 10,
       .count = 1,
       .maxAgeSec = 10});
  ASSERT_TRUE(forged.ok()) << forged.log();
  ASSERT_TRUE(kst::test::waitUntil([&] { return forged.sent() == 1; }, 10 * kNsPerSec))
      << forged.log();
  const int64_t sentNs = Clock::system().nowNs();
  int64_t lostNs = 0;
  kst::test::waitUntil(
      [&] {
        if (!lostNs && (watch.left() || !isCurrent(uuid))) lostNs = Clock::system().nowNs();
        return Clock::system().nowNs() - sentNs >= kWatchNs;
      },
      kWatchNs + 10 * kNsPerSec, 250 * kNsPerMs);
  std::printf("[ LEASE    ] the current TV, 90 s after a forged max-age of 10 s: %s\n",
              lostNs ? "dropped" : "listed and current");
  EXPECT_EQ(lostNs, 0) << "dropped " << (lostNs - sentNs) / kNsPerMs << " ms after the datagram";
  EXPECT_FALSE(watch.left());
  EXPECT_TRUE(isCurrent(uuid));
  // The session's renderer goes on: the same one, not ending.
  const auto now = current().renderer;
  EXPECT_EQ(now, renderer);
  if (now) EXPECT_FALSE(now->finishing());
  (void)kst::test::DropOutgoingDatagrams(ns, kst::test::kRendererInterface, false);
  kst::test::StopProcess(tv, 5000);
}

}  // namespace
}  // namespace kst::upnp
