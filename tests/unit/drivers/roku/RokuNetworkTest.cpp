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

#include "KSTNCommon/FeatureProtocol.h"
#include "KSTNCommon/KSTNLogger.h"
#include "KSTNCommon/KSTNNetworking.h"
#include "KSTNDLNA/Control/KSTNMediaControllerWrapper.h"
#include "KSTNDLNA/Control/Kestrovia.h"
#include "KSTNDLNA/Control/Kestrovia_DevicesAndMedia.h"
#include "KSTNDLNA/UPnP/PLT_SsdpNetwork.h"
#include "KSTNModel/KSTNRendererCapabilitiesManager.h"
#include "drivers/DriverFinders.h"
#include "drivers/roku/RokuFinder.h"
#include "platform/MainQueue.h"
#include "platform/Settings.h"
#include "support/Commands.h"
#include "support/PrivateNetwork.h"
#include "support/WaitUntil.h"
#include "tests/support/LoopbackHttpServer.h"
#include "tests/support/ScriptedRoku.h"
#include "unit/KSTNDLNA/UPnP/SsdpTestPeers.h"

namespace kst {
namespace {

constexpr const char* kChannelStoreID = "718204";

bool waitFor(const std::function<bool()>& pred, int ms) {
  return test::waitUntil(pred, int64_t{ms} * kNsPerMs, 20 * kNsPerMs);
}

std::string header(const std::string& message, const std::string& name) {
  const std::string key = "\r\n" + name + ":";
  auto at = message.find(key);
  if (at == std::string::npos) return {};
  at += key.size();
  while (at < message.size() && message[at] == ' ') ++at;
  return message.substr(at, message.find("\r\n", at) - at);
}

// The scripted player in the renderer namespace, answering "roku:ecp" searches.
class NamespaceRoku {
 public:
  NamespaceRoku(const std::string& serial, const std::string& name) : serial_(serial) {
    // Sockets (and the threads that make them later) belong to the namespace of their maker.
    std::thread([&] {
      test::EnterNamespace renderer(test::RendererNamespace());
      if (!renderer.ok()) return;
      roku_ = std::make_unique<test::ScriptedRoku>(test::kRendererAddress);
      roku_->listen();
      ssdp_ = std::make_unique<upnp::test::UdpPeer>(1900, test::kRendererAddress);
    }).join();
    if (!ok()) return;
    roku_->setDescription(test::ScriptedRoku::descriptionXml("uuid:" + uuid(), name));
    responder_ = std::thread([this] { answerSearches(); });
  }
  ~NamespaceRoku() {
    stop_ = true;
    if (responder_.joinable()) responder_.join();
  }
  bool ok() const { return roku_ && ssdp_; }
  std::string uuid() const { return "roku:ecp:" + serial_; }
  test::ScriptedRoku& roku() { return *roku_; }
  int searches() const { return searches_; }

 private:
  void answerSearches() {
    while (!stop_) {
      auto datagram = ssdp_->receive(100);
      if (!datagram || datagram->payload.rfind("M-SEARCH", 0) != 0) continue;
      if (header(datagram->payload, "ST") != "roku:ecp") continue;
      ++searches_;
      ssdp_->sendTo(
          "HTTP/1.1 200 OK\r\nCache-Control: max-age=3600\r\nEXT:\r\nST: roku:ecp\r\nLocation: " +
              roku_->location() + "\r\nUSN: uuid:" + uuid() + "\r\n\r\n",
          datagram->from, datagram->fromPort);
    }
  }

  std::string serial_;
  std::unique_ptr<test::ScriptedRoku> roku_;
  std::unique_ptr<upnp::test::UdpPeer> ssdp_;
  std::atomic<bool> stop_{false};
  std::atomic<int> searches_{0};
  std::thread responder_;
};

// The Roku family on, with our channel's store id.
class RokuFeatures final : public FeatureProtocol {
 public:
  bool ROKU_SUPPORT() const override { return true; }
  std::string rokuAppID() const override { return kChannelStoreID; }
  bool CHROMECAST_SUPPORT() const override { return false; }
  std::string CCAppID() const override { return {}; }
  bool LGNATIVE_SUPPORT() const override { return false; }
  std::string LGNativeID() const override { return {}; }
  bool SAMSUNGNATIVE_SUPPORT() const override { return false; }
  std::string SamsungNativeID() const override { return {}; }
  std::string SamsungNativeIDWAS() const override { return {}; }
  bool FIRETV_SUPPORT() const override { return false; }
  std::string FireTVID() const override { return {}; }
  std::string FireTVDialID() const override { return {}; }
  std::string FireTVFlingPackageName() const override { return {}; }
  std::string FireTVFlingASIN() const override { return {}; }
  bool OON_SUPPORT() const override { return false; }
};

void startLibraryWithRoku() {
  static const auto delegate = std::make_shared<KestroviaDelegate>();
  auto& settings = Settings::standard();
  settings.set(KSTNRendererCapabilitiesManager::kDownloadURLKey, "");
  settings.set(KSTNLogger::kRemoteLogURLKey, "");
  settings.set(KSTNNetworking::kInterfaceSettingKey, test::kControlInterface);
  settings.set(upnp::kSsdpInterfaceAllowListKey, nlohmann::json::array({test::kControlInterface}));
  installDriverFinders();
  MainQueue::sync(
      [&] { Kestrovia::startWithDelegate(delegate, std::make_shared<RokuFeatures>()); });
}

std::shared_ptr<KSTNRendererDevice> registered(const std::string& uuid) {
  for (const auto& d : KSTNMediaControllerWrapper::defaultWrapper().rendererDevices())
    if (d->uuid() == uuid) return d;
  return nullptr;
}

TEST(PrivateNetworkRoku, APlayerWithOurChannelIsRegisteredPlaysAndStopsThroughTheFacade) {
  if (!test::RunInPrivateNetwork(test::Topology::kVethPair, 180)) return;
  if (getuid() != 0) GTEST_SKIP() << "needs root";
  NamespaceRoku player("YH00A1" + std::to_string(getpid() % 100000), "Living room Roku");
  ASSERT_TRUE(player.ok());
  player.roku().setApps(200, test::ScriptedRoku::appsListing(kChannelStoreID, "dev"));
  startLibraryWithRoku();

  // Discovery → the Roku finder → the registry: our channel is listed, so active.
  ASSERT_TRUE(waitFor([&] { return registered(player.uuid()) != nullptr; }, 20'000))
      << player.roku().requests().size() << " ECP requests, " << player.searches() << " searches";
  auto device = registered(player.uuid());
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
      waitFor([&] { return player.roku().requestCount("POST", "/launch/dev?") == 1; }, 20'000));
  std::string launch;
  for (const auto& r : player.roku().requests())
    if (r.method == "POST" && r.target.rfind("/launch/", 0) == 0) launch = r.target;
  EXPECT_NE(launch.find("streamformat=mp4&url="), std::string::npos) << launch;
  EXPECT_NE(launch.find("&url="), std::string::npos) << launch;
  EXPECT_TRUE(waitFor([&] { return player.roku().connections() >= 1; }, 10'000));

  // The stop task reaches the player's channel.
  MainQueue::sync([&] { KSTNMediaControllerWrapper::defaultWrapper().stopWithText(false); });
  EXPECT_TRUE(waitFor(
      [&] { return player.roku().receivedAll().find("action/stop") != std::string::npos; }, 10'000))
      << player.roku().receivedAll();
}

TEST(PrivateNetworkRoku, ASilentECPPortIsNotRegistered) {
  if (!test::RunInPrivateNetwork(test::Topology::kVethPair, 180)) return;
  if (getuid() != 0) GTEST_SKIP() << "needs root";
  NamespaceRoku player("YH00B2" + std::to_string(getpid() % 100000), "Bedroom Roku");
  ASSERT_TRUE(player.ok());
  // The description is served; every ECP question goes unanswered.
  player.roku().setDead(true);
  startLibraryWithRoku();
  ASSERT_TRUE(
      waitFor([&] { return player.roku().requestCount("GET", "/query/apps") >= 1; }, 20'000));
  EXPECT_NE(RokuFinder::onlyInstance()->deviceWithUUID(player.uuid()), nullptr);
  // Past the check's 1.5 s time-out it has still not been registered.
  EXPECT_FALSE(waitFor([&] { return registered(player.uuid()) != nullptr; }, 4'000));
}

}  // namespace
}  // namespace kst
