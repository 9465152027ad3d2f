// A Samsung Tizen TV from discovery to playing through its receiver app, with
// the whole library in this process on the control side of the veth pair:
// the scripted renderer (Samsung model, Tizen product cap), the TV's REST peer
// on 10.77.0.2:8001 and the receiver app (python3-websockets) in the renderer
// namespace; the support list and the HTTPS publishing service on the control
// side's loopback. The live stream is a recorded transport stream the library's
// delegate serves, as a host application that serves its own stream does.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <mutex>

#include "KSTNCommon/FeatureProtocol.h"
#include "KSTNCommon/KestroviaDelegate.h"
#include "KSTNDLNA/Control/KSTNMediaControllerWrapper.h"
#include "KSTNDLNA/Control/Kestrovia.h"
#include "KSTNDLNA/Control/Kestrovia_DevicesAndMedia.h"
#include "KSTNDLNA/Server/KSTNHTTPResponse.h"
#include "drivers/FamilyDrivers.h"
#include "drivers/receiverapp/ReceiverAppPublisher.h"
#include "drivers/samsung/SAMSUNGWSFinder.h"
#include "support/DiscoveryPeers.h"
#include "support/LoopbackHttpServer.h"
#include "support/PublishPeer.h"
#include "support/Skip.h"
#include "unit/KSTNDLNA/Control/FakeRendererPeer.h"
#include "unit/drivers/receiverapp/ReceiverAppTestSupport.h"
#include "unit/drivers/samsung/SamsungTestSupport.h"

namespace kst {
namespace {

using Json = nlohmann::json;
using Facade = Kestrovia_DevicesAndMedia;

// The application's answers with the Samsung route on and every other family off.
std::shared_ptr<FeatureProtocol> samsungFeatures() {
  return std::make_shared<test::FamilyFeatures>(
      FeatureFamilies{.samsungNative = true},
      test::CompanionApps{.samsungNative = test::kAppId, .samsungNativeWAS = test::kAppIdWAS});
}

class RecordedStream final : public HTTPDataResponse {
 public:
  using HTTPDataResponse::HTTPDataResponse;
  bool isChunked() override { return true; }
};

// Serves the recorded stream for every path the library asks it about.
class StreamDelegate final : public KestroviaDelegate {
 public:
  explicit StreamDelegate(std::string bytes) : bytes_(std::move(bytes)) {}
  std::optional<bool> willRespondWithResponse(const std::string&) override { return true; }
  std::shared_ptr<KSTNHTTPResponse> responseForPath(const std::string&,
                                                    const std::shared_ptr<KSTNHTTPConnection>&,
                                                    bool) override {
    return std::make_shared<RecordedStream>(bytes_);
  }
  std::optional<bool> showSDKAlertForType(int) override { return false; }

 private:
  std::string bytes_;
};

// Six seconds of H.264 and AAC in a transport stream.
std::string recordedStream() {
  const auto file = test::freshDirectory("stream") / "screen.ts";
  const auto r = test::runShell(
      "ffmpeg -v error -f lavfi -i testsrc=size=320x240:rate=25 -f lavfi -i sine=frequency=440"
      " -t 6 -c:v libx264 -pix_fmt yuv420p -c:a aac -f mpegts " +
      test::shellQuote(file.string()));
  return r.status == 0 ? test::readTextFile(file) : std::string();
}

std::vector<Facade::DevicePtr> registeredOnTheTV() {
  std::vector<Facade::DevicePtr> out;
  MainQueue::sync([&] {
    for (const auto& d : KSTNMediaControllerWrapper::defaultWrapper().rendererDevices())
      if (d->host() == test::kRendererAddress) out.push_back(d);
  });
  return out;
}

Json command(const std::string& text) { return Json::parse(text, nullptr, false); }

TEST(PrivateNetworkSamsungEndToEnd, FromDiscoveryToPlayingThroughTheReceiverApp) {
  if (!test::RunInPrivateNetwork(test::Topology::kVethPair, 240)) return;
  if (!test::prepareFakeRendererNetwork() ||
      test::runShell("command -v ffmpeg ffprobe openssl >/dev/null").status != 0)
    KST_SKIP() << "needs root, ip, ffmpeg and openssl";
  const std::string stream = recordedStream();
  ASSERT_FALSE(stream.empty());

  // The support list, the publishing service and the TV's REST interface.
  test::LoopbackHttpServer list([](const test::RecordedRequest& r) {
    if (r.target != std::string("/") + SAMSUNGWSFinder::kSupportListFile)
      return test::CannedResponse(404);
    return test::CannedResponse(200, {}, R"(["Y2019","y2020"])");
  });
  test::PublishPeer publish;
  ASSERT_FALSE(publish.endpoint().empty());
  std::mutex restMutex;
  std::string publishedBeforeLaunch;
  auto rest = test::restPeerOnTheTV([&](const test::RecordedRequest& r) {
    if (r.method == "POST") {
      std::lock_guard lock(restMutex);
      publishedBeforeLaunch = publish.requests();
    }
    return test::CannedResponse(200, {}, R"({"id":"KstRcv0417.KestroviaReceiver"})");
  });
  auto& settings = Settings::standard();
  settings.set(SAMSUNGWSFinder::kSupportListEndpointKey, list.baseURL());
  settings.set(ReceiverAppPublisher::kEndpointKey, publish.endpoint());

  // The Samsung section with a finder that trusts the test authority.
  SAMSUNGWSFinder::Config config;
  config.device.appId = test::kAppId;
  config.device.appIdWAS = test::kAppIdWAS;
  config.device.publishCAFile = publish.ca().string();
  auto finder = SAMSUNGWSFinder::create(config);
  ASSERT_TRUE(list.waitForRequests(1));
  installFamilyDrivers({.samsung = finder});

  const std::string dlnaUUID = test::fakeRendererUUID(1);
  test::FakeRenderer tv({{"uuid", dlnaUUID},
                         {"friendlyName", "Living Room TV"},
                         {"manufacturer", "Samsung Electronics"},
                         {"modelName", "UE55RU7400"},
                         {"productCap", "W1080i,TIZEN,Y2019,WebURLPlayback,SeekTRACK_NR"}});
  ASSERT_TRUE(tv.started()) << tv.output();
  static const auto delegate = std::make_shared<StreamDelegate>(stream);
  test::StartLibraryOnControlInterface(samsungFeatures(), delegate);

  // Discovered: the Samsung device stands in the registry with its DLNA face.
  ASSERT_TRUE(test::waitUntil([&] { return !registeredOnTheTV().empty(); }, 30 * kNsPerSec))
      << tv.output();
  auto faces = registeredOnTheTV();
  ASSERT_EQ(faces.size(), 1u);
  auto device = std::dynamic_pointer_cast<SAMSUNGWSDevice>(faces[0]);
  ASSERT_TRUE(device);
  EXPECT_FALSE(device->isActive());
  EXPECT_EQ(device->alias(), "SamsungTV");
  EXPECT_EQ(device->uuid(), dlnaUUID);
  EXPECT_EQ(finder->deviceWithDLNAUUID(dlnaUUID), device);

  // The install check names our app: the native face, registered once; the
  // receiver-app type comes with a stream URL, a file URL turns it back.
  MainQueue::sync([] { Facade::installSamsungNativeAppOnDevice(test::kRendererAddress); });
  ASSERT_TRUE(test::waitUntil([&] { return device->isActive(); }));
  ASSERT_TRUE(test::waitUntil([&] {
    auto now = registeredOnTheTV();
    return now.size() == 1 && now[0]->uuid() == test::kRendererAddress;
  }));
  EXPECT_EQ(device->alias(), "SamsungTVNative");
  EXPECT_EQ(rest->requests()[0].method, "GET");
  MainQueue::sync([&] { device->setPlaybackURL("file:///srv/clip.mp4"); });
  ASSERT_TRUE(test::waitUntil([&] {
    auto now = registeredOnTheTV();
    return now.size() == 1 && now[0]->uuid() == dlnaUUID;
  }));
  EXPECT_EQ(device->alias(), "SamsungTV");
  EXPECT_EQ(device->mrType(), 1);

  // The façade plays the screen: published, then launched.
  test::NotificationLog progress({SAMSUNGWSDevice::kProgressNotification});
  MainQueue::sync([&] { Facade::playMedia("mirror://OurScreen", device, false); });
  ASSERT_TRUE(test::waitUntil(
      [&] {
        for (const auto& r : rest->requests())
          if (r.method == "POST") return true;
        return false;
      },
      20 * kNsPerSec))
      << publish.requests();
  {
    std::lock_guard lock(restMutex);
    EXPECT_NE(publishedBeforeLaunch.find("/write?uuid=10.77.0.2&ip=10.77.0.1&port=900"),
              std::string::npos)
        << publishedBeforeLaunch;
  }
  EXPECT_EQ(device->uuid(), test::kRendererAddress);
  EXPECT_EQ(device->mrType(), 5);
  EXPECT_EQ(registeredOnTheTV().size(), 1u);

  // The app connects from the TV and reports "none": UPDATE, then LOAD with the live URL.
  const auto gates = test::freshDirectory("gates");
  auto gate = [&](int n) { return (gates / std::to_string(n)).string(); };
  auto open = [&](int n) { std::ofstream(gate(n)) << "go"; };
  test::AppClient app(
      WSServer::sharedInstance().serverURL(), test::kRendererAddress,
      {R"(t:{"uuid":"10.77.0.2","message":{"status":"none"}})", "file:" + gate(1),
       R"(t:{"uuid":"10.77.0.2","message":{"status":"ready"}})",
       R"(t:{"uuid":"10.77.0.2","message":{"status":"playing","position":3,"duration":0,"tier":2}})",
       "file:" + gate(2), R"(t:{"uuid":"10.77.0.2","message":{"status":"paused"}})",
       "file:" + gate(3), R"(t:{"uuid":"10.77.0.2","message":{"status":"none","isCMAF":true}})"});
  ASSERT_TRUE(test::waitUntil([&] { return app.received().size() >= 2; }, 20 * kNsPerSec))
      << testing::PrintToString(app.events());
  EXPECT_EQ(command(app.received()[0])["instruction"], "UPDATE");
  const Json load = command(app.received()[1]);
  ASSERT_EQ(load["instruction"], "LOAD") << load;
  EXPECT_EQ(load["type"], "video/vnd.dlna.mpeg-tts");
  const std::string url = load.value("url", "");
  EXPECT_EQ(url.rfind("http://10.77.0.1:", 0), 0u) << url;
  EXPECT_NE(url.find("/mirror/ws/"), std::string::npos) << url;
  // What the TV would pull: H.264 and AAC.
  const std::string codecs =
      test::runCommand({"ip", "netns", "exec", test::RendererNamespace(), "ffprobe", "-v", "error",
                        "-show_entries", "stream=codec_name", "-of", "default=nw=1:nk=1", url})
          .output;
  EXPECT_NE(codecs.find("h264"), std::string::npos) << codecs;
  EXPECT_NE(codecs.find("aac"), std::string::npos) << codecs;

  // "ready" → PLAY; the playing report reaches the façade.
  open(1);
  ASSERT_TRUE(test::waitUntil([&] { return app.received().size() >= 3; })) << tv.output();
  EXPECT_EQ(command(app.received()[2])["instruction"], "PLAY");
  ASSERT_TRUE(test::waitUntil([&] {
    return Facade::sharedInstance().transportState.get() == 1 &&
           Facade::sharedInstance().qualityTier.get() == 2;
  }));

  // After "paused" a pause resumes; a seek goes in whole seconds.
  open(2);
  ASSERT_TRUE(test::waitUntil([&] { return device->playbackState() == 4; }));
  MainQueue::sync([&] {
    Facade::pauseMediaOnDevice(device);
    Facade::seekMedia(device, 12.7);
  });
  ASSERT_TRUE(test::waitUntil([&] { return app.received().size() >= 5; }));
  EXPECT_EQ(command(app.received()[3])["instruction"], "PLAY");
  EXPECT_EQ(command(app.received()[4])["instruction"], "SEEK");
  EXPECT_EQ(command(app.received()[4])["position"], 12);

  // A second "none", now taking CMAF: UPDATE and LOAD of the spiegel route.
  open(3);
  ASSERT_TRUE(test::waitUntil([&] { return app.received().size() >= 7; }));
  EXPECT_EQ(command(app.received()[5])["instruction"], "UPDATE");
  const Json cmaf = command(app.received()[6]);
  EXPECT_EQ(cmaf["instruction"], "LOAD");
  EXPECT_EQ(cmaf["url"], Kestrovia::HttpServerURL().value_or("?") + "/spiegel?chunked=true");
  EXPECT_TRUE(device->doesSupportCMAF());

  MainQueue::sync([&] { Facade::stopMediaOnDevice(device); });
  ASSERT_TRUE(test::waitUntil([&] {
    for (const auto& r : app.received())
      if (command(r)["instruction"] == "STOP") return true;
    return false;
  })) << testing::PrintToString(app.received());
  test::drainMainQueue();
  const auto posted = progress.named(SAMSUNGWSDevice::kProgressNotification);
  ASSERT_GE(posted.size(), 4u);
  EXPECT_EQ(posted[2],
            (Json{{"status", "playing"}, {"position", 3}, {"duration", 0}, {"tier", 2}}));

  // The TV leaves: its byebye takes it out of the registry and the finder.
  tv.stop();
  EXPECT_TRUE(test::waitUntil([&] { return registeredOnTheTV().empty(); }, 20 * kNsPerSec));
  EXPECT_TRUE(test::waitUntil([&] { return finder->devices().empty(); }));
}

// An address change reloads the devices: the finder's list is reset with the
// registry's, and the TV found again is a new device.
TEST(PrivateNetworkSamsungEndToEnd, AnAddressChangeEmptiesTheRegistryAndTheFinder) {
  if (!test::RunInPrivateNetwork(test::Topology::kVethPair, 180)) return;
  if (!test::prepareFakeRendererNetwork()) KST_SKIP() << "needs root and ip";
  test::LoopbackHttpServer list(
      [](const test::RecordedRequest&) { return test::CannedResponse(200, {}, R"(["Y2019"])"); });
  Settings::standard().set(SAMSUNGWSFinder::kSupportListEndpointKey, list.baseURL());
  SAMSUNGWSFinder::Config config;
  config.device.appId = test::kAppId;
  auto finder = SAMSUNGWSFinder::create(config);
  ASSERT_TRUE(list.waitForRequests(1));
  installFamilyDrivers({.samsung = finder});
  test::FakeRenderer tv({{"uuid", test::fakeRendererUUID(2)},
                         {"manufacturer", "Samsung Electronics"},
                         {"productCap", "TIZEN,Y2019"}});
  ASSERT_TRUE(tv.started()) << tv.output();
  test::StartLibraryOnControlInterface(samsungFeatures());
  ASSERT_TRUE(test::waitUntil([&] { return !registeredOnTheTV().empty(); }, 30 * kNsPerSec));
  auto first = std::dynamic_pointer_cast<SAMSUNGWSDevice>(registeredOnTheTV()[0]);
  ASSERT_TRUE(first);
  ASSERT_EQ(finder->devices().size(), 1u);

  std::mutex mutex;
  std::vector<size_t> counts;
  Subscription subscription;
  MainQueue::sync([&] {
    auto& registry = KSTNMediaControllerWrapper::defaultWrapper();
    subscription = registry.observeDevicesList([&](bool will) {
      if (will) return;
      std::lock_guard lock(mutex);
      counts.push_back(registry.rendererDevices().size());
    });
  });
  ASSERT_EQ(test::runCommand({"ip", "addr", "flush", "dev", "en0"}).status, 0);
  ASSERT_EQ(test::runCommand({"ip", "addr", "add", "10.77.0.5/24", "dev", "en0"}).status, 0);
  EXPECT_TRUE(test::waitUntil(
      [&] {
        std::lock_guard lock(mutex);
        return std::find(counts.begin(), counts.end(), 0u) != counts.end();
      },
      20 * kNsPerSec));
  auto now = finder->devices();
  EXPECT_EQ(std::find(now.begin(), now.end(), first), now.end());
  MainQueue::sync([&] { subscription.reset(); });
}

}  // namespace
}  // namespace kst
