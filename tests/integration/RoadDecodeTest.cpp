// Each TV family's road from the real engine to the TV: a private X display
// and sound server with a tone, the engine with the real capture and encoders,
// and a TV-side peer that pulls the URL it was given. FFmpeg decodes what the
// peer received. Everything runs in the test's own network namespace.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "KSTNDLNA/Control/ChromecastController.h"
#include "KSTNDLNA/Control/KSTNMediaControllerWrapper.h"
#include "KSTNDLNA/Tessacast/OCCastFraming.h"
#include "engine/MirroringEngine.h"
#include "platform/Clock.h"
#include "platform/MainQueue.h"
#include "platform/Paths.h"
#include "support/Commands.h"
#include "support/DisplayServers.h"
#include "support/LoopbackHttpServer.h"
#include "support/PrivateNetwork.h"
#include "support/Skip.h"
#include "support/StreamDecode.h"
#include "support/TestEnvironment.h"
#include "support/WaitUntil.h"
#include "tests/unit/KSTNDLNA/Tessacast/CastTestSupport.h"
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

}  // namespace
}  // namespace kst
