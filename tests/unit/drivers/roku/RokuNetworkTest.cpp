// A Roku player found by the real control point: the scripted player answers
// "roku:ecp" searches, ECP and the command port in the renderer namespace
// (rn0 10.77.0.2); the library runs in this process on the control side
// (en0 10.77.0.1) with the drivers' finders installed.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>

#include "KSTNDLNA/Control/KSTNMediaControllerWrapper.h"
#include "KSTNDLNA/Control/Kestrovia_DevicesAndMedia.h"
#include "drivers/FamilyDrivers.h"
#include "drivers/roku/RokuFinder.h"
#include "platform/MainQueue.h"
#include "support/Commands.h"
#include "support/DiscoveryPeers.h"
#include "support/PrivateNetwork.h"
#include "support/Skip.h"
#include "support/WaitUntil.h"
#include "tests/support/LoopbackHttpServer.h"
#include "tests/support/ScriptedRoku.h"
#include "unit/KSTNDLNA/UPnP/SsdpTestPeers.h"

namespace kst {
namespace {

constexpr const char* kChannelStoreID = "718204";

using test::RegisteredDevice;
using test::SsdpHeader;
using test::WaitForMs;

// The scripted player in the renderer namespace, answering "roku:ecp" searches.
class NamespaceRoku {
 public:
  NamespaceRoku(const std::string& serial, const std::string& name)
      : serial_(serial), ssdp_([this] {
          roku_ = std::make_unique<test::ScriptedRoku>(test::kRendererAddress);
          roku_->listen();
        }) {
    if (!ok()) return;
    roku_->setDescription(test::ScriptedRoku::descriptionXml("uuid:" + uuid(), name));
    ssdp_.start([this](const std::string& st) -> std::vector<std::string> {
      if (st != "roku:ecp") return {};
      ++searches_;
      return {
          "HTTP/1.1 200 OK\r\nCache-Control: max-age=3600\r\nEXT:\r\nST: roku:ecp\r\nLocation: " +
          roku_->location() + "\r\nUSN: uuid:" + uuid() + "\r\n\r\n"};
    });
  }
  bool ok() const { return roku_ && ssdp_.ok(); }
  std::string uuid() const { return "roku:ecp:" + serial_; }
  test::ScriptedRoku& roku() { return *roku_; }
  int searches() const { return searches_; }

 private:
  std::string serial_;
  std::unique_ptr<test::ScriptedRoku> roku_;
  std::atomic<int> searches_{0};
  test::SsdpSearchResponder ssdp_;  // last: its thread stops before the player goes
};

void startLibraryWithRoku() {
  installDrivers();
  test::StartLibraryOnControlInterface(std::make_shared<test::FamilyFeatures>(
      FeatureFamilies{.roku = true}, test::CompanionApps{.roku = kChannelStoreID}));
}

TEST(PrivateNetworkRoku, APlayerWithOurChannelIsRegisteredPlaysAndStopsThroughTheFacade) {
  if (!test::RunInPrivateNetwork(test::Topology::kVethPair, 180)) return;
  if (getuid() != 0) KST_SKIP() << "needs root";
  NamespaceRoku player("YH00A1" + std::to_string(getpid() % 100000), "Living room Roku");
  ASSERT_TRUE(player.ok());
  player.roku().setApps(200, test::ScriptedRoku::appsListing(kChannelStoreID, "dev"));
  startLibraryWithRoku();

  // Discovery → the Roku finder → the registry: our channel is listed, so active.
  ASSERT_TRUE(WaitForMs([&] { return RegisteredDevice(player.uuid()) != nullptr; }, 20'000))
      << player.roku().requests().size() << " ECP requests, " << player.searches() << " searches";
  auto device = RegisteredDevice(player.uuid());
  EXPECT_EQ(device->alias(), "ROKU");
  EXPECT_EQ(device->mrType(), 4);
  EXPECT_EQ(device->host(), test::kRendererAddress);
  EXPECT_TRUE(device->isActive());
  EXPECT_FALSE(Kestrovia_DevicesAndMedia::isRokuWithLimitedAccess(device));

  // The façade's play reaches the player as one ECP launch of our channel, then the channel.
  // The origin the redirect follower asks before the hand-off (control side).
  test::LoopbackHttpServer origin(
      [](const test::RecordedRequest&) {
        return test::CannedResponse(200, {{"Content-Type", "video/mp4"}}, std::string(64, 'x'));
      },
      {.address = test::kControlAddress});
  const std::string media = origin.baseURL() + "/clip.mp4?a=1&b=2";
  MainQueue::sync([&] { Kestrovia_DevicesAndMedia::playMedia(media, device, false); });
  ASSERT_TRUE(
      WaitForMs([&] { return player.roku().requestCount("POST", "/launch/dev?") == 1; }, 20'000));
  std::string launch;
  for (const auto& r : player.roku().requests())
    if (r.method == "POST" && r.target.rfind("/launch/", 0) == 0) launch = r.target;
  EXPECT_NE(launch.find("streamformat=mp4&url="), std::string::npos) << launch;
  EXPECT_NE(launch.find("&url="), std::string::npos) << launch;
  EXPECT_TRUE(WaitForMs([&] { return player.roku().connections() >= 1; }, 10'000));

  // The stop task reaches the player's channel.
  MainQueue::sync([&] { KSTNMediaControllerWrapper::defaultWrapper().stopWithText(false); });
  EXPECT_TRUE(WaitForMs(
      [&] { return player.roku().receivedAll().find("action/stop") != std::string::npos; }, 10'000))
      << player.roku().receivedAll();
}

TEST(PrivateNetworkRoku, ASilentECPPortIsNotRegistered) {
  if (!test::RunInPrivateNetwork(test::Topology::kVethPair, 180)) return;
  if (getuid() != 0) KST_SKIP() << "needs root";
  NamespaceRoku player("YH00B2" + std::to_string(getpid() % 100000), "Bedroom Roku");
  ASSERT_TRUE(player.ok());
  // The description is served; every ECP question goes unanswered.
  player.roku().setDead(true);
  startLibraryWithRoku();
  ASSERT_TRUE(
      WaitForMs([&] { return player.roku().requestCount("GET", "/query/apps") >= 1; }, 20'000));
  EXPECT_NE(RokuFinder::onlyInstance()->deviceWithUUID(player.uuid()), nullptr);
  // Past the check's 1.5 s time-out it has still not been registered.
  EXPECT_FALSE(WaitForMs([&] { return RegisteredDevice(player.uuid()) != nullptr; }, 4'000));
}

}  // namespace
}  // namespace kst
