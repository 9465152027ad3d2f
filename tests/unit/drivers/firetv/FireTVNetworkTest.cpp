// Fire TVs found by the real control point and heard through the receiver-app
// server: scripted DIAL devices and DLNA renderers answer searches in the
// renderer namespace (rn0 10.77.0.2); the library runs in this process on the
// control side (en0 10.77.0.1) with the drivers' finders installed.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "KSTNCommon/FeatureProtocol.h"
#include "KSTNCommon/KSTNLogger.h"
#include "KSTNCommon/KSTNNetworking.h"
#include "KSTNDLNA/Control/KSTNMediaControllerWrapper.h"
#include "KSTNDLNA/Control/Kestrovia.h"
#include "KSTNDLNA/UPnP/PLT_SsdpNetwork.h"
#include "KSTNModel/KSTNRendererCapabilitiesManager.h"
#include "drivers/DriverFinders.h"
#include "drivers/firetv/FireTVFinder.h"
#include "platform/MainQueue.h"
#include "platform/Settings.h"
#include "support/PrivateNetwork.h"
#include "support/WaitUntil.h"
#include "tests/support/ScriptedFireTV.h"
#include "unit/KSTNDLNA/UPnP/CtrlPointTestDevices.h"
#include "unit/KSTNDLNA/UPnP/SsdpTestPeers.h"
#include "unit/drivers/receiverapp/ReceiverAppTestSupport.h"

namespace kst {
namespace {

constexpr const char* kOwnApp = "com.kestrovia.receiver";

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

// The Fire TV family on, with our receiver's DIAL name.
class FireTVFeatures final : public FeatureProtocol {
 public:
  bool ROKU_SUPPORT() const override { return false; }
  std::string rokuAppID() const override { return {}; }
  bool CHROMECAST_SUPPORT() const override { return false; }
  std::string CCAppID() const override { return {}; }
  bool LGNATIVE_SUPPORT() const override { return false; }
  std::string LGNativeID() const override { return {}; }
  bool SAMSUNGNATIVE_SUPPORT() const override { return false; }
  std::string SamsungNativeID() const override { return {}; }
  std::string SamsungNativeIDWAS() const override { return {}; }
  bool FIRETV_SUPPORT() const override { return true; }
  std::string FireTVID() const override { return {}; }
  std::string FireTVDialID() const override { return kOwnApp; }
  std::string FireTVFlingPackageName() const override { return {}; }
  std::string FireTVFlingASIN() const override { return {}; }
  bool OON_SUPPORT() const override { return false; }
};

// In the renderer namespace: a Fire TV's DIAL server (description with its
// Application-URL) and DLNA renderers, each answering the searches of its type.
class NamespaceTVs {
 public:
  struct Renderer {
    std::string uuid, name, model;
  };
  NamespaceTVs(std::vector<std::pair<std::string, std::string>> dial,  // uuid, name
               std::vector<Renderer> renderers)
      : dial_(std::move(dial)), renderers_(std::move(renderers)) {
    std::thread([this] {
      test::EnterNamespace renderer(test::RendererNamespace());
      if (!renderer.ok()) return;
      tv_ = std::make_unique<test::ScriptedFireTV>(test::kRendererAddress);
      http_ = std::make_unique<upnp::test::FakeDeviceServer>(test::kRendererAddress);
      ssdp_ = std::make_unique<upnp::test::UdpPeer>(1900, test::kRendererAddress);
    }).join();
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
    responder_ = std::thread([this] { answerSearches(); });
  }
  ~NamespaceTVs() {
    stop_ = true;
    if (responder_.joinable()) responder_.join();
  }
  bool ok() const { return tv_ && http_ && ssdp_; }
  test::ScriptedFireTV& tv() { return *tv_; }
  std::string location(const std::string& uuid) const { return http_->Url("/" + uuid + ".xml"); }

 private:
  static constexpr const char* kDialDevice = "urn:dial-multiscreen-org:device:dial:1";

  void answer(const upnp::test::UdpPeer::Datagram& to, const std::string& st,
              const std::string& uuid) {
    const std::string usn = "uuid:" + uuid + "::" + st;
    ssdp_->sendTo("HTTP/1.1 200 OK\r\nCACHE-CONTROL: max-age=1800\r\nEXT:\r\nLOCATION: " +
                      location(uuid) + "\r\nST: " + st + "\r\nUSN: " + usn + "\r\n\r\n",
                  to.from, to.fromPort);
  }
  void answerSearches() {
    while (!stop_) {
      auto datagram = ssdp_->receive(100);
      if (!datagram || datagram->payload.rfind("M-SEARCH", 0) != 0) continue;
      const std::string st = header(datagram->payload, "ST");
      if (st == kDialDevice)
        for (const auto& d : dial_) answer(*datagram, st, d.first);
      if (st == upnp::test::kRendererType)
        for (const auto& r : renderers_) answer(*datagram, st, r.uuid);
    }
  }

  std::vector<std::pair<std::string, std::string>> dial_;
  std::vector<Renderer> renderers_;
  std::unique_ptr<test::ScriptedFireTV> tv_;
  std::unique_ptr<upnp::test::FakeDeviceServer> http_;
  std::unique_ptr<upnp::test::UdpPeer> ssdp_;
  std::atomic<bool> stop_{false};
  std::thread responder_;
};

void startLibraryWithFireTV() {
  static const auto delegate = std::make_shared<KestroviaDelegate>();
  auto& settings = Settings::standard();
  settings.set(KSTNRendererCapabilitiesManager::kDownloadURLKey, "");
  settings.set(KSTNLogger::kRemoteLogURLKey, "");
  settings.set(KSTNNetworking::kInterfaceSettingKey, test::kControlInterface);
  settings.set(upnp::kSsdpInterfaceAllowListKey, nlohmann::json::array({test::kControlInterface}));
  installDriverFinders();
  MainQueue::sync(
      [&] { Kestrovia::startWithDelegate(delegate, std::make_shared<FireTVFeatures>()); });
}

std::shared_ptr<KSTNRendererDevice> registered(const std::string& uuid) {
  for (const auto& d : KSTNMediaControllerWrapper::defaultWrapper().rendererDevices())
    if (d->uuid() == uuid) return d;
  return nullptr;
}

TEST(PrivateNetworkFireTV, DialAndReceiverDetectionsMergeThroughTheControlPoint) {
  if (!test::RunInPrivateNetwork(test::Topology::kVethPair, 180)) return;
  if (getuid() != 0) GTEST_SKIP() << "needs root";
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
  ASSERT_TRUE(waitFor([&] { return registered(dialOnly) != nullptr; }, 20'000));
  auto hall = registered(dialOnly);
  EXPECT_EQ(hall->alias(), "FIRETVDIAL");
  EXPECT_EQ(hall->mrType(), 5);
  EXPECT_EQ(hall->host(), test::kRendererAddress);

  // Our receiver's renderer and the DIAL device of the same TV: one entry, the DLNA face.
  ASSERT_TRUE(waitFor(
      [&] {
        auto d = registered(ownDMR);
        return d && FireTVFinder::onlyInstance()->isFireTVDialDeviceUUID(dialMerged);
      },
      20'000));
  MainQueue::sync([] {});
  auto den = registered(ownDMR);
  EXPECT_EQ(den->alias(), "FireTV");
  EXPECT_EQ(den->mrType(), 1);
  EXPECT_EQ(den->friendlyName(), "Den Fire TV");
  EXPECT_EQ(registered(dialMerged), nullptr);
  EXPECT_NE(std::dynamic_pointer_cast<FireTVDevice>(den), nullptr);

  // Another family app's receiver stands as itself.
  ASSERT_TRUE(waitFor([&] { return registered(otherDMR) != nullptr; }, 20'000));
  EXPECT_EQ(registered(otherDMR)->alias(), "FireTVBR");
  EXPECT_EQ(std::dynamic_pointer_cast<FireTVDevice>(registered(otherDMR)), nullptr);

  // Launching through DIAL: "stopped" → one POST, then questions until "running".
  std::atomic<int> launched{-1};
  den->launchNativePlayerIfRequired([&](bool ok) { launched = ok ? 1 : 0; });
  ASSERT_TRUE(waitFor([&] { return launched >= 0; }, 20'000));
  EXPECT_EQ(launched, 1);
  EXPECT_EQ(tvs.tv().requestCount("POST"), 1u);

  // The app gone ("Error 404"): back to the DIAL face, no longer the current device.
  auto& registry = KSTNMediaControllerWrapper::defaultWrapper();
  MainQueue::sync([&] { registry.setCurrentDeviceWithUUID(ownDMR, true); });
  ASSERT_EQ(registry.currentDevice(), den);
  tvs.tv().setAppState("<html>Error 404</html>");
  std::atomic<int> installed{-1};
  den->isNativePlayerInstalled([&](bool ok) { installed = ok ? 1 : 0; });
  ASSERT_TRUE(waitFor([&] { return installed >= 0; }, 10'000));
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
  installDriverFinders();

  // Our receiver's renderer as the finder knows it before its app connected: listed, not
  // registered.
  auto device = FireTVDevice::initWithFireTVDMRDevice(std::make_shared<KSTNRendererDevice>(
      std::string("Den Fire TV"), std::string("Kestrovia FireTV DLNA DMR"), std::string("1"),
      std::string("http://10.77.0.2:49152/dd.xml"), std::string("ftv-dlna"), std::nullopt));
  device->setIsActiveFireTVDevice(false);
  FireTVFinder::onlyInstance()->addDevice(device);
  ASSERT_EQ(registered("ftv-dlna"), nullptr);

  // A PLAY asked before the server runs waits for it.
  const std::string media = "http://10.77.0.1:9999/stream.m3u8";
  MainQueue::sync([&] { device->playMedia(media, "application/x-mpegURL"); });

  auto& server = test::startServer();
  ASSERT_TRUE(waitFor([&] { return server.started(); }, 10'000));
  const std::string url = server.serverURL();
  const std::string connected = R"(t:{"uuid":"ftv-dlna","message":{"msg":"connected"}})";

  // From another address: only logged.
  {
    test::AppClient stranger(url, "10.77.0.3", {connected});
    ASSERT_TRUE(stranger.waitFor("open"));
    EXPECT_FALSE(waitFor([&] { return registered("ftv-dlna") != nullptr; }, 1'500));
    EXPECT_TRUE(stranger.received().empty());
  }
  // From the TV: active and registered, and the PLAY arrives once.
  test::AppClient app(url, "10.77.0.2", {connected});
  ASSERT_TRUE(app.waitFor("open"));
  ASSERT_TRUE(waitFor([&] { return registered("ftv-dlna") != nullptr; }, 10'000));
  EXPECT_TRUE(device->isActive());
  const std::string play = "recv " + nlohmann::json({{"command", "PLAY"}, {"uri", media}}).dump();
  ASSERT_TRUE(app.waitFor(play));
  EXPECT_FALSE(waitFor(
      [&] {
        size_t plays = 0;
        for (const auto& e : app.events()) plays += e.find("\"PLAY\"") != std::string::npos;
        return plays > 1;
      },
      1'500));
}

}  // namespace
}  // namespace kst
