// Each TV family's road from the real engine to the TV: a private X display
// and sound server with a tone, the engine with the real capture and encoders,
// and a TV-side peer that pulls the URL it was given. FFmpeg decodes what the
// peer received. Everything runs in the test's own network namespace.
#include <gtest/gtest.h>

#include <openssl/crypto.h>

#include <memory>
#include <string>

#include "KSTNDLNA/Control/ChromecastController.h"
#include "KSTNDLNA/Control/KSTNFamilyDriver.h"
#include "KSTNDLNA/Control/KSTNMediaControllerWrapper.h"
#include "KSTNDLNA/Control/Kestrovia.h"
#include "KSTNDLNA/Control/KestroviaPrivate.h"
#include "KSTNDLNA/Control/Kestrovia_DevicesAndMedia.h"
#include "KSTNDLNA/Tessacast/OCCastFraming.h"
#include "KSTNModel/KSTNFamilyTraits.h"
#include "drivers/FamilyDrivers.h"
#include "drivers/firetv/FireTVDevice.h"
#include "drivers/firetv/FireTVFinder.h"
#include "drivers/lg/LGTVWSFinder.h"
#include "drivers/receiverapp/ReceiverAppPublisher.h"
#include "drivers/samsung/SAMSUNGWSFinder.h"
#include "engine/MirroringEngine.h"
#include "platform/Clock.h"
#include "platform/MainQueue.h"
#include "platform/Paths.h"
#include "platform/Settings.h"
#include "support/Commands.h"
#include "support/DiscoveryPeers.h"
#include "support/DisplayServers.h"
#include "support/HardwareEncoderStandIn.h"
#include "support/LoopbackHttpServer.h"
#include "support/PrivateNetwork.h"
#include "support/PublishPeer.h"
#include "support/Skip.h"
#include "support/StreamDecode.h"
#include "support/TestEnvironment.h"
#include "support/WaitUntil.h"
#include "tests/unit/KSTNDLNA/Tessacast/CastTestSupport.h"
#include "tests/unit/drivers/lg/LGTVWSDeviceTestSupport.h"
#include "tests/unit/drivers/receiverapp/ReceiverAppTestSupport.h"
#include "tests/unit/drivers/samsung/SamsungTestSupport.h"
#include "tools/session/MirrorSession.h"

namespace kst {
namespace {

using nlohmann::json;

constexpr const char* kDriverSink = "tv.kestrov.audiodriver_v2_3";
// The stream a peer takes: enough for five seconds of pictures after its start.
constexpr int kFetchSeconds = 9;

bool hasTools() {
  return test::runShell("command -v ffmpeg ffprobe node pactl Xvfb pulseaudio >/dev/null").status ==
         0;
}

// A 720p display and a sound server whose Kestrovia driver sink plays a tone.
class Desktop {
 public:
  Desktop() {
    EXPECT_TRUE(xvfb_.running());
    EXPECT_TRUE(pulse_.running());
    EXPECT_TRUE(pulse_.playTone(kDriverSink));
    test::runShell("command -v xsetroot >/dev/null && DISPLAY=" + xvfb_.name() +
                   " xsetroot -solid '#3366cc'");
  }

 private:
  test::XvfbServer xvfb_{1280, 720, 96};
  test::PulseServer pulse_{{{"kst.test.speakers", "Speakers"}, {kDriverSink, "Kestrovia Audio"}}};
};

// The fragments of the scrambled CMAF frames a receiver fetched, joined into
// one MP4 file; every frame but a last one cut short by the fetch's end.
std::filesystem::path unscrambledMP4(const std::filesystem::path& fetched) {
  const std::string body = paths::readFile(fetched, 1u << 30).value_or("");
  const auto frames = test::cmafFrames(body, /*scrambled=*/true);
  EXPECT_GE(frames.size(), 2u) << body.size() << " bytes fetched";
  std::string mp4;
  for (const auto& f : frames) mp4 += f.fragment;
  const auto file = fetched.parent_path() / "stream.mp4";
  EXPECT_TRUE(paths::writeFileAtomically(file, mp4));
  return file;
}

// The receiver app's "fetched <status> <bytes>" once its fetch is over; empty before.
std::string fetchedEvent(const test::AppClient& app) {
  for (const auto& e : app.events())
    if (e.rfind("fetched ", 0) == 0) return e;
  return {};
}

// The fetch took the stream's whole time, answered 200.
void expectFetched(const test::AppClient& app) {
  ASSERT_TRUE(
      test::waitUntil([&] { return !fetchedEvent(app).empty(); }, (kFetchSeconds + 30) * kNsPerSec))
      << testing::PrintToString(app.events());
  EXPECT_EQ(fetchedEvent(app).rfind("fetched 200 ", 0), 0u) << fetchedEvent(app);
}

// The last LOAD the receiver app was sent; null without one.
json lastLoad(const test::AppClient& app) {
  json load;
  for (const auto& text : app.received()) {
    auto j = json::parse(text, nullptr, false);
    if (j.is_object() && j.value("instruction", "") == "LOAD") load = std::move(j);
  }
  return load;
}

// A session whose TV is `device`, reached at the control address; `play`
// hands it the stream's URL on the main queue. `hardwareEncoder`: x264 stands
// in for the hardware encoder, whose stream a receiver app plays (the
// software encoder's turns the TV to its DLNA face).
MirrorSession::Options sessionOn(std::shared_ptr<KSTNRendererDevice> device,
                                 std::function<void(const std::string& url)> play,
                                 bool hardwareEncoder = false) {
  MirrorSession::Options options;
  options.tv = std::move(device);
  options.serverAddress = test::kControlAddress;
  options.onServing = [play = std::move(play)](const std::string& url) {
    MainQueue::post([play, url] { play(url); });
  };
  if (hardwareEncoder)
    options.makeHardwareEncoder = [](const VideoSettings& s, H264EncoderSession session) {
      return std::make_unique<test::HardwareEncoderStandIn>(s, std::move(session));
    };
  return options;
}

// The receiver-app client's step that fetches what it was told to play, for
// the stream's time, into `file`.
std::string fetchInto(const std::filesystem::path& file) {
  return "fetch:" + std::to_string(kFetchSeconds) + ":" + file.string();
}

std::shared_ptr<KSTNRendererDevice> registered(const std::string& name) {
  std::shared_ptr<KSTNRendererDevice> found;
  MainQueue::sync([&] {
    for (const auto& d : KSTNMediaControllerWrapper::defaultWrapper().rendererDevices())
      if (d->friendlyName() == name) found = d;
  });
  return found;
}

// Cast: the sender launches the receiver app and loads the stream; the castv2
// receiver fetches the LOAD's contentId as a Cast device's player would.
TEST(RoadDecodeTest, CastReceiverFetchesTheStreamItWasLoadedWith) {
  if (!test::RunInPrivateNetwork(test::Topology::kLoopback, 240)) return;
  if (!hasTools()) KST_SKIP() << "needs ffmpeg, node, Xvfb and PulseAudio";
  Desktop desktop;
  const auto dir = test::freshDirectory("road-cast");
  const auto fetched = dir / "fetched.bin";
  auto certificate = test::MakeSelfSignedCertificate("road-cast");
  ASSERT_TRUE(certificate);
  std::string error;
  auto receiver = test::CastReceiverProcess::start(
      8009, *certificate, &error,
      {"--fetch-to", fetched.string(), "--fetch-seconds", std::to_string(kFetchSeconds)});
  ASSERT_TRUE(receiver) << error;
  test::LoopbackHttpServer description(
      [](const test::RecordedRequest& r) -> test::CannedResponse {
        if (r.target != "/ssdp/device-desc.xml") return 404;
        return {200,
                {{"Content-Type", "text/xml"}},
                R"(<?xml version="1.0"?><root xmlns="urn:schemas-upnp-org:device-1-0"><device>)"
                R"(<friendlyName>Living Room</friendlyName><manufacturer>Vizio</manufacturer>)"
                R"(<modelName>P65</modelName><UDN>uuid:0dd5-road</UDN></device></root>)"};
      },
      {.port = 8008});

  test::NetworkThread network;
  const auto controller = ChromecastController::create();
  MainQueue::sync([&] {
    controller->setNetworkContext(&network.io());
    controller->setAppID("ABCD1234");
    controller->acceptNewDevices(true);
    auto found = std::make_shared<OCDevice>("127.0.0.1", 8009);
    found->friendlyName = "Living Room";
    controller->deviceDidComeOnline(found);
  });
  ASSERT_TRUE(test::waitUntil([] { return registered("Living Room") != nullptr; }, 20 * kNsPerSec));
  const auto device = registered("Living Room");

  MirrorSession::Options options;
  options.alias = "CAST";
  options.cmaf = true;
  options.onServing = [&](const std::string& url) {
    MainQueue::post([&, url] { controller->playOnDevice(device, url, "Kestrovia", nullptr); });
  };
  MirrorSession session(options);
  ASSERT_TRUE(session.start().ok());

  // The receiver's side of the launch, as a receiver answers it.
  ASSERT_TRUE(
      receiver->waitForEvent(test::CastMessageOn(cast::kReceiverNamespace, "LAUNCH"), 20'000));
  receiver->send(cast::kReceiverNamespace,
                 json{{"type", "RECEIVER_STATUS"},
                      {"status",
                       {{"isStandBy", false},
                        {"applications", {{{"appId", "ABCD1234"}, {"transportId", "web-3"}}}}}}}
                     .dump());
  ASSERT_TRUE(
      receiver->waitForEvent(test::CastMessageOn(cast::kMediaNamespace, "GET_STATUS"), 20'000));
  receiver->send(cast::kMediaNamespace,
                 json{{"type", "MEDIA_STATUS"}, {"status", {{{"playerState", "IDLE"}}}}}.dump(),
                 "web-3", "*");
  const auto load =
      receiver->waitForEvent(test::CastMessageOn(cast::kMediaNamespace, "LOAD"), 20'000);
  ASSERT_TRUE(load);
  const auto media = json::parse(load->value("data", "{}"))["media"];
  EXPECT_EQ(media.value("contentId", ""), session.streamURL());
  EXPECT_NE(session.streamURL().find("/spiegel"), std::string::npos) << session.streamURL();

  const auto done = receiver->waitForEvent(
      [](const json& e) { return e.value("event", "") == "fetched"; }, (kFetchSeconds + 20) * 1000);
  ASSERT_TRUE(done);
  EXPECT_EQ(done->value("status", 0), 200);
  session.stop();
  EXPECT_TRUE(session.waitUntilIdle(10 * kNsPerSec));
  MainQueue::sync([&] { controller->disconnect(); });

  test::expectH264AndAac(test::decodeStream(unscrambledMP4(fetched)), 1280, 720, 5.0);
}

// Fire TV: our receiver app, connected back from the TV, is told to PLAY the
// live transport stream and pulls it.
TEST(RoadDecodeTest, FireTVReceiverAppFetchesTheStreamItWasToldToPlay) {
  if (!test::RunInPrivateNetwork(test::Topology::kVethPair, 240)) return;
  if (!hasTools()) KST_SKIP() << "needs ffmpeg, Xvfb and PulseAudio";
  Desktop desktop;
  installDrivers();
  const auto fetched = test::freshDirectory("road-firetv") / "fetched.ts";
  auto device = FireTVDevice::initWithFireTVDMRDevice(std::make_shared<KSTNRendererDevice>(
      std::string("Den Fire TV"), std::string("Kestrovia FireTV DLNA DMR"), std::string("1"),
      std::string("http://") + test::kRendererAddress + ":49152/dd.xml", std::string("ftv-road"),
      std::nullopt));
  FireTVFinder::onlyInstance()->addDevice(device);
  auto& server = test::startServer();
  ASSERT_TRUE(test::waitUntil([&] { return server.started(); }, 10 * kNsPerSec));

  // The app runs before the session starts: its TV is registered by then (a
  // registry change during a session to a TV of the other aliases ends it).
  test::AppClient app(
      server.serverURL(), test::kRendererAddress,
      {R"(t:{"uuid":"ftv-road","message":{"msg":"connected"}})", fetchInto(fetched)});
  ASSERT_TRUE(test::waitUntil([&] { return registered("Den Fire TV") != nullptr; }))
      << testing::PrintToString(app.events());

  MirrorSession session(sessionOn(device, [device](const std::string& url) {
    KSTNFamilyDrivers::get(family::keys::kFireTV)
        ->play({.device = device, .url = url, .contentType = "video/mp2t"});
  }));
  ASSERT_TRUE(session.start().ok());
  EXPECT_EQ(device->alias(), "FireTV");
  ASSERT_NO_FATAL_FAILURE(expectFetched(app));
  EXPECT_NE(testing::PrintToString(app.received()).find(session.streamURL()), std::string::npos)
      << session.streamURL();
  session.stop();
  EXPECT_TRUE(session.waitUntilIdle(10 * kNsPerSec));

  test::expectH264AndAac(test::decodeStream(fetched), 1280, 720, 5.0);
}

// LG on a current webOS: the scripted TV launches our receiver app, which
// connects back, says "init", gets the LOAD of "/spiegel" on the library's
// server and reads it one CMAF frame per request.
TEST(RoadDecodeTest, LGReceiverAppFetchesTheSpiegelFramesOfItsLoad) {
  if (!test::RunInPrivateNetwork(test::Topology::kVethPair, 240)) return;
  if (!hasTools()) KST_SKIP() << "needs ffmpeg, Xvfb and PulseAudio";
  Desktop desktop;
  installDrivers();
  // The library's streaming server is the one a LOAD names.
  test::StartLibraryOnControlInterface();
  auto& server = test::startServer();
  ASSERT_TRUE(test::waitUntil([&] { return server.started(); }, 10 * kNsPerSec));

  const auto dir = test::freshDirectory("road-lg");
  const auto fetched = dir / "fetched.bin";
  SecretStore secrets(dir / "Secrets" / "secrets.json", false);
  Settings settings(dir / "settings.json");
  LGTVWSDevice::setReceiverAppId(test::kReceiverApp);
  LGTVWSDevice::setEnvironment({&secrets, &settings, 3001});
  const auto tvLog = dir / "tv.log";
  test::ConnectedWebOSTV tv("road-lg", {{"apps", {test::kReceiverApp}}, {"version", "4.10.0"}},
                            tvLog, "webos-road");
  auto& device = tv.device();
  ASSERT_TRUE(device) << tv.text();
  ASSERT_TRUE(test::waitUntil([&] { return device->deviceOSReleaseVersion() != 0; }));
  // The "/spiegel" route serves the selected TV only.
  test::CurrentDeviceTable selection;
  selection.select(device);

  {
    MirrorSession session(sessionOn(
        device,
        [weak = std::weak_ptr<LGTVWSDevice>(device)](const std::string& url) {
          if (auto d = weak.lock())
            KSTNFamilyDrivers::get(family::keys::kLG)
                ->play({.device = d, .url = url, .contentType = "video/mp2t"});
        },
        /*hardwareEncoder=*/true));
    ASSERT_TRUE(session.start().ok());
    EXPECT_EQ(device->alias(), "LGTVNative");
    ASSERT_TRUE(test::waitUntil([&] { return device->isReceiverAppLaunched(); }, 20 * kNsPerSec))
        << tv.text();

    const nlohmann::json init = {{"uuid", test::kRendererAddress},
                                 {"message", {{"status", "none"}, {"msg", "init"}}}};
    test::AppClient app(server.serverURL(), test::kRendererAddress,
                        {"t:" + init.dump(), fetchInto(fetched)});
    ASSERT_NO_FATAL_FAILURE(expectFetched(app));
    // The LOAD names the library server's "/spiegel", one frame per request.
    const json load = lastLoad(app);
    const std::string base = Kestrovia::HttpServerURL().value_or("?");
    EXPECT_EQ(load.value("url", ""), base + (base.ends_with('/') ? "" : "/") + "spiegel") << load;
    EXPECT_EQ(load.value("type", ""), "video/mp4") << load;
    session.stop();
    EXPECT_TRUE(session.waitUntilIdle(10 * kNsPerSec));
  }
  MainQueue::sync([&] { device->closeSocket(); });
  LGTVWSFinder::onlyInstance().resetForTests();
  device.reset();
  test::drainMainQueue();
  // The TLS work ran on the main queue's thread, which outlives the test.
  MainQueue::sync([] { OPENSSL_thread_stop(); });

  test::expectH264AndAac(test::decodeStream(unscrambledMP4(fetched)), 1280, 720, 5.0);
}

// Samsung Tizen with our receiver app: the registry turns the TV's renderer
// into the driver's device, whose install check finds the app; the session's
// play publishes our address and launches the app over the TV's REST
// interface; the app connects back, says it takes CMAF and reads the LOAD's
// "/spiegel?chunked=true" from the library's server.
TEST(RoadDecodeTest, SamsungReceiverAppFetchesTheSpiegelStreamOfItsLoad) {
  if (!test::RunInPrivateNetwork(test::Topology::kVethPair, 240)) return;
  if (!hasTools() || test::runShell("command -v openssl >/dev/null").status != 0)
    KST_SKIP() << "needs ffmpeg, Xvfb, PulseAudio and openssl";
  Desktop desktop;
  const auto fetched = test::freshDirectory("road-samsung") / "fetched.bin";

  // The list of model years that run the app, the publishing service and the TV's REST interface.
  test::LoopbackHttpServer list([](const test::RecordedRequest& r) {
    if (r.target != std::string("/") + SAMSUNGWSFinder::kSupportListFile)
      return test::CannedResponse(404);
    return test::CannedResponse(200, {}, R"(["Y2019"])");
  });
  test::PublishPeer publish;
  ASSERT_FALSE(publish.endpoint().empty());
  auto rest = test::restPeerOnTheTV([](const test::RecordedRequest&) {
    return test::CannedResponse(200, {}, json{{"id", test::kAppId}}.dump());
  });
  Settings::standard().set(SAMSUNGWSFinder::kSupportListEndpointKey, list.baseURL());
  Settings::standard().set(ReceiverAppPublisher::kEndpointKey, publish.endpoint());
  SAMSUNGWSFinder::Config config;
  config.device.appId = test::kAppId;
  config.device.appIdWAS = test::kAppIdWAS;
  config.device.publishCAFile = publish.ca().string();
  const auto finder = SAMSUNGWSFinder::create(config);
  ASSERT_TRUE(test::waitUntil([&] { return finder->samsungNativeAppSupportList().has_value(); }));
  installFamilyDrivers({.samsung = finder});
  test::StartLibraryOnControlInterface(std::make_shared<test::FamilyFeatures>(
      FeatureFamilies{.samsungNative = true},
      test::CompanionApps{.samsungNative = test::kAppId, .samsungNativeWAS = test::kAppIdWAS}));
  auto& server = test::startServer();
  ASSERT_TRUE(test::waitUntil([&] { return server.started(); }, 10 * kNsPerSec));

  // Discovered, the TV stands in the registry as the driver's device; the
  // install check finds the app and registers its receiver-app face.
  MainQueue::sync([] {
    KSTNMediaControllerWrapper::defaultWrapper().addMediaRenderer(
        test::tizenRenderer("uuid:road-samsung", test::kRendererAddress, "TIZEN,Y2019"));
  });
  const auto device = finder->deviceWithHost(test::kRendererAddress);
  ASSERT_TRUE(device);
  MainQueue::sync(
      [] { Kestrovia_DevicesAndMedia::installSamsungNativeAppOnDevice(test::kRendererAddress); });
  ASSERT_TRUE(test::waitUntil([&] {
    bool native = false;
    MainQueue::sync([&] { native = test::RegisteredDevice(test::kRendererAddress) == device; });
    return native;
  }));
  EXPECT_EQ(device->alias(), "SamsungTVNative");
  // The app's connection and the "/spiegel" route serve the selected TV only.
  test::CurrentDeviceTable selection;
  selection.select(device);

  MirrorSession session(sessionOn(
      device,
      [device](const std::string& url) {
        KSTNFamilyDrivers::get(family::keys::kSamsung)
            ->play({.device = device,
                    .url = url,
                    .contentType = "video/vnd.dlna.mpeg-tts",
                    .features = KestroviaPrivate::sharedInstance().features()});
      },
      /*hardwareEncoder=*/true));
  ASSERT_TRUE(session.start().ok());
  EXPECT_EQ(device->alias(), "SamsungTVNative");

  // The TV starts the app when asked to launch it; our address was published before.
  ASSERT_TRUE(test::waitUntil(
      [&] {
        for (const auto& r : rest->requests())
          if (r.method == "POST") return true;
        return false;
      },
      20 * kNsPerSec));
  EXPECT_NE(publish.requests().find(
                "/write?uuid=10.77.0.2&ip=10.77.0.1&port=" + std::to_string(server.port()) + "\n"),
            std::string::npos)
      << publish.requests();
  const json none = {{"uuid", test::kRendererAddress},
                     {"message", {{"status", "none"}, {"isCMAF", true}}}};
  test::AppClient app(server.serverURL(), test::kRendererAddress,
                      {"t:" + none.dump(), fetchInto(fetched)});
  ASSERT_NO_FATAL_FAILURE(expectFetched(app));
  const json load = lastLoad(app);
  EXPECT_EQ(load.value("url", ""),
            Kestrovia::HttpServerURL().value_or("?") + "/spiegel?chunked=true")
      << load;
  session.stop();
  EXPECT_TRUE(session.waitUntilIdle(10 * kNsPerSec));

  // A receiver app that takes CMAF gets 1080p whatever the screen's size.
  test::expectH264AndAac(test::decodeStream(unscrambledMP4(fetched)), 1920, 1080, 5.0);
}

}  // namespace
}  // namespace kst
