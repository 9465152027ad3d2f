// Fire TVs found by the real control point and heard through the receiver-app
// server: scripted DIAL devices and DLNA renderers answer searches in the
// renderer namespace (rn0 10.77.0.2); the library runs in this process on the
// control side (en0 10.77.0.1) with the drivers' finders installed.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "KSTNDLNA/Control/KSTNMediaControllerWrapper.h"
#include "drivers/FamilyDrivers.h"
#include "drivers/firetv/FireTVFinder.h"
#include "platform/MainQueue.h"
#include "support/DiscoveryPeers.h"
#include "support/PrivateNetwork.h"
#include "support/Skip.h"
#include "support/WaitUntil.h"
#include "tests/support/ScriptedFireTV.h"
#include "unit/KSTNDLNA/UPnP/CtrlPointTestDevices.h"
#include "unit/KSTNDLNA/UPnP/SsdpTestPeers.h"
#include "unit/drivers/receiverapp/ReceiverAppTestSupport.h"

namespace kst {
namespace {

constexpr const char* kOwnApp = "com.kestrovia.receiver";

using test::RegisteredDevice;
using test::SsdpHeader;
using test::WaitForMs;

// In the renderer namespace: a Fire TV's DIAL server (description with its
// Application-URL) and DLNA renderers, each answering the searches of its type.
class NamespaceTVs {
 public:
  struct Renderer {
    std::string uuid, name, model;
  };
  NamespaceTVs(std::vector<std::pair<std::string, std::string>> dial,  // uuid, name
               std::vector<Renderer> renderers)
      : dial_(std::move(dial)), renderers_(std::move(renderers)), ssdp_([this] {
          tv_ = std::make_unique<test::ScriptedFireTV>(test::kRendererAddress);
          http_ = std::make_unique<upnp::test::FakeDeviceServer>(test::kRendererAddress);
        }) {
    if (!ok()) return;
    for (const auto& [uuid, name] : dial_)
      http_->Route("/" + uuid + ".xml",
                   {200,
                    {{"Content-Type", "text/xml"}, {"Application-URL", tv_->applicationURL()}},
                    upnp::test::RootXml(upnp::test::DeviceXml(kDialDevice, "uuid:" + uuid, name, {},
                                                              {}, "Amazon", "AFTMM"))});
    for (const auto& r : renderers_)
      http_->Route("/" + r.uuid + ".xml",
                   upnp::test::RootXml(upnp::test::DeviceXml(
                       upnp::test::kRendererType, "uuid:" + r.uuid, r.name,
                       upnp::test::kRendererServices, {}, "Kestrovia", r.model)));
    http_->RouteRendererScpds();
    ssdp_.start([this](const std::string& st) {
      std::vector<std::string> answers;
      if (st == kDialDevice)
        for (const auto& d : dial_) answers.push_back(answer(st, d.first));
      if (st == upnp::test::kRendererType)
        for (const auto& r : renderers_) answers.push_back(answer(st, r.uuid));
      return answers;
    });
  }
  bool ok() const { return tv_ && http_ && ssdp_.ok(); }
  test::ScriptedFireTV& tv() { return *tv_; }
  std::string location(const std::string& uuid) const { return http_->Url("/" + uuid + ".xml"); }

 private:
  static constexpr const char* kDialDevice = "urn:dial-multiscreen-org:device:dial:1";

  std::string answer(const std::string& st, const std::string& uuid) const {
    const std::string usn = "uuid:" + uuid + "::" + st;
    return "HTTP/1.1 200 OK\r\nCACHE-CONTROL: max-age=1800\r\nEXT:\r\nLOCATION: " + location(uuid) +
           "\r\nST: " + st + "\r\nUSN: " + usn + "\r\n\r\n";
  }

  std::vector<std::pair<std::string, std::string>> dial_;
  std::vector<Renderer> renderers_;
  std::unique_ptr<test::ScriptedFireTV> tv_;
  std::unique_ptr<upnp::test::FakeDeviceServer> http_;
  test::SsdpSearchResponder ssdp_;  // last: its thread stops before the peers go
};

void startLibraryWithFireTV() {
  installDrivers();
  test::StartLibraryOnControlInterface(std::make_shared<test::FamilyFeatures>(
      FeatureFamilies{.fireTV = true}, test::CompanionApps{.fireTVDial = kOwnApp}));
}

TEST(PrivateNetworkFireTV, DialAndReceiverDetectionsMergeThroughTheControlPoint) {
  if (!test::RunInPrivateNetwork(test::Topology::kVethPair, 180)) return;
  if (getuid() != 0) KST_SKIP() << "needs root";
  const std::string n = std::to_string(getpid() % 100000);
  const std::string dialOnly = "ftv-dial-a" + n, dialMerged = "ftv-dial-b" + n,
                    ownDMR = "ftv-dmr-b" + n, otherDMR = "ftv-dmr-c" + n;
  NamespaceTVs tvs({{dialOnly, "Hall Fire TV"}, {dialMerged, "Den Fire TV"}},
                   {{ownDMR, "Den Fire TV", "Kestrovia FireTV DLNA DMR"},
                    {otherDMR, "Loft Fire TV", "Brisola DLNA DMR"}});
  ASSERT_TRUE(tvs.ok());
  tvs.tv().setAppState("<service><state>stopped</state></service>");
  tvs.tv().setLaunchGets(2);
  startLibraryWithFireTV();

  // DIAL only: the DIAL face.
  ASSERT_TRUE(WaitForMs([&] { return RegisteredDevice(dialOnly) != nullptr; }, 20'000));
  auto hall = RegisteredDevice(dialOnly);
  EXPECT_EQ(hall->alias(), "FIRETVDIAL");
  EXPECT_EQ(hall->mrType(), 5);
  EXPECT_EQ(hall->host(), test::kRendererAddress);

  // Our receiver's renderer and the DIAL device of the same TV: one entry, the DLNA face.
  ASSERT_TRUE(WaitForMs(
      [&] {
        auto d = RegisteredDevice(ownDMR);
        return d && FireTVFinder::onlyInstance()->isFireTVDialDeviceUUID(dialMerged);
      },
      20'000));
  MainQueue::sync([] {});
  auto den = RegisteredDevice(ownDMR);
  EXPECT_EQ(den->alias(), "FireTV");
  EXPECT_EQ(den->mrType(), 1);
  EXPECT_EQ(den->friendlyName(), "Den Fire TV");
  EXPECT_EQ(RegisteredDevice(dialMerged), nullptr);
  EXPECT_NE(std::dynamic_pointer_cast<FireTVDevice>(den), nullptr);

  // Another family app's receiver stands as itself.
  ASSERT_TRUE(WaitForMs([&] { return RegisteredDevice(otherDMR) != nullptr; }, 20'000));
  EXPECT_EQ(RegisteredDevice(otherDMR)->alias(), "FireTVBR");
  EXPECT_EQ(std::dynamic_pointer_cast<FireTVDevice>(RegisteredDevice(otherDMR)), nullptr);

  // Launching through DIAL: "stopped" → one POST, then questions until "running".
  std::atomic<int> launched{-1};
  den->launchNativePlayerIfRequired([&](bool ok) { launched = ok ? 1 : 0; });
  ASSERT_TRUE(WaitForMs([&] { return launched >= 0; }, 20'000));
  EXPECT_EQ(launched, 1);
  EXPECT_EQ(tvs.tv().requestCount("POST"), 1u);

  // The app gone ("Error 404"): back to the DIAL face, no longer the current device.
  auto& registry = KSTNMediaControllerWrapper::defaultWrapper();
  MainQueue::sync([&] { registry.setCurrentDeviceWithUUID(ownDMR, true); });
  ASSERT_EQ(registry.currentDevice(), den);
  tvs.tv().setAppState("<html>Error 404</html>");
  std::atomic<int> installed{-1};
  den->isNativePlayerInstalled([&](bool ok) { installed = ok ? 1 : 0; });
  ASSERT_TRUE(WaitForMs([&] { return installed >= 0; }, 10'000));
  EXPECT_EQ(installed, 0);
  EXPECT_EQ(den->alias(), "FIRETVDIAL");
  EXPECT_EQ(den->uuid(), dialMerged);
  MainQueue::sync([] {});
  EXPECT_EQ(registry.currentDevice(), nullptr);
}

TEST(PrivateNetworkFireTV, ReceiverAppMessagesCountOnlyFromTheTVsAddress) {
  if (!test::RunInPrivateNetwork(test::Topology::kVethPair)) return;
  ASSERT_TRUE(test::addAppAddress("10.77.0.3"));
  setenv(KSTNMediaControllerWrapper::kShowAllDevicesSwitch, "1", 1);
  installDrivers();

  // Our receiver's renderer as the finder knows it before its app connected: listed, not
  // registered.
  auto device = FireTVDevice::initWithFireTVDMRDevice(std::make_shared<KSTNRendererDevice>(
      std::string("Den Fire TV"), std::string("Kestrovia FireTV DLNA DMR"), std::string("1"),
      std::string("http://10.77.0.2:49152/dd.xml"), std::string("ftv-dlna"), std::nullopt));
  device->setIsActiveFireTVDevice(false);
  FireTVFinder::onlyInstance()->addDevice(device);
  ASSERT_EQ(RegisteredDevice("ftv-dlna"), nullptr);

  // A PLAY asked before the server runs waits for it.
  const std::string media = "http://10.77.0.1:9999/stream.m3u8";
  MainQueue::sync([&] { device->playMedia(media, "application/x-mpegURL"); });

  auto& server = test::startServer();
  ASSERT_TRUE(WaitForMs([&] { return server.started(); }, 10'000));
  const std::string url = server.serverURL();
  const std::string connected = R"(t:{"uuid":"ftv-dlna","message":{"msg":"connected"}})";

  // From another address: only logged.
  {
    test::AppClient stranger(url, "10.77.0.3", {connected});
    ASSERT_TRUE(stranger.waitFor("open"));
    EXPECT_FALSE(WaitForMs([&] { return RegisteredDevice("ftv-dlna") != nullptr; }, 1'500));
    EXPECT_TRUE(stranger.received().empty());
  }
  // From the TV: active and registered, and the PLAY arrives once.
  test::AppClient app(url, "10.77.0.2", {connected});
  ASSERT_TRUE(app.waitFor("open"));
  ASSERT_TRUE(WaitForMs([&] { return RegisteredDevice("ftv-dlna") != nullptr; }, 10'000));
  EXPECT_TRUE(device->isActive());
  const std::string play = "recv " + nlohmann::json({{"command", "PLAY"}, {"uri", media}}).dump();
  ASSERT_TRUE(app.waitFor(play));
  EXPECT_FALSE(WaitForMs(
      [&] {
        size_t plays = 0;
        for (const auto& e : app.events()) plays += e.find("\"PLAY\"") != std::string::npos;
        return plays > 1;
      },
      1'500));
}

}  // namespace
}  // namespace kst
