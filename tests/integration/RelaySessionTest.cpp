// Relay players fed by the real engine: a private X display and sound server
// with a tone, the engine with the real capture and encoders as the library's
// delegate, a relay player as the session's TV, and its uploader pulling the
// live stream to the scripted relay over TLS on loopback in the test's own
// namespace. The relay reassembles the pieces; ffprobe and ffmpeg judge them.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <string>
#include <vector>

#include "KSTNDLNA/Control/KSTNMediaControllerWrapper.h"
#include "drivers/relay/OONDevice.h"
#include "drivers/relay/OONFinder.h"
#include "engine/MirroringEngine.h"
#include "platform/Clock.h"
#include "platform/MainQueue.h"
#include "platform/Paths.h"
#include "platform/Settings.h"
#include "support/Commands.h"
#include "support/DisplayServers.h"
#include "support/PrivateNetwork.h"
#include "support/RelayPeer.h"
#include "support/Skip.h"
#include "support/StreamDecode.h"
#include "support/TestEnvironment.h"
#include "support/WaitUntil.h"
#include "tools/session/MirrorSession.h"

namespace kst {
namespace {

using nlohmann::json;

constexpr const char* kDriverSink = "tv.kestrov.audiodriver_v2_3";
constexpr const char* kPlayer = "tv";

test::CommandResult shell(const std::string& command) { return test::runShell(command + " 2>&1"); }

bool hasTools() {
  return shell("command -v ffmpeg ffprobe pactl Xvfb pulseaudio >/dev/null").status == 0;
}

// One mirroring session to a relay player described by `properties`: the
// stream the relay reassembled for it, every piece of it received.
std::string mirrorToRelayPlayer(const json& properties, const std::string& alias) {
  setenv("SSL_CERT_FILE", test::RelayCertificates::get().ca().c_str(), 1);
  test::XvfbServer xvfb(1280, 720, 96);
  EXPECT_TRUE(xvfb.running());
  test::PulseServer pulse({{"kst.test.speakers", "Speakers"}, {kDriverSink, "Kestrovia Audio"}});
  EXPECT_TRUE(pulse.running());
  EXPECT_TRUE(pulse.playTone(kDriverSink));
  shell("command -v xsetroot >/dev/null && DISPLAY=" + xvfb.name() + " xsetroot -solid '#3366cc'");

  test::RelayPeer relay;
  EXPECT_TRUE(relay.running());
  if (!relay.running()) return {};
  KSTNMediaControllerWrapper registry(nullptr);
  OONFinder::Config config;
  config.endpoint = relay.endpoint();
  config.registry = &registry;
  config.sharedSettings = &Settings::suite("relay-session");
  auto finder = OONFinder::make(config);
  finder->connectToDeviceWithSessionID("S1");
  relay.send({{"PEERS", {{{"connection", kPlayer}, {"roles", {"player"}}}}}, {"SESSION_ID", "S1"}});
  relay.send({{"contenttype", "INFORESPONSE"}, {"peer", kPlayer}, {"content", properties.dump()}});
  EXPECT_TRUE(test::waitUntil([&] {
    auto d = finder->deviceForRemoteID(kPlayer);
    return d && d->uuid() && d->alias() == alias;
  })) << relay.log();
  auto player = finder->deviceForRemoteID(kPlayer);
  if (!player || player->alias() != alias) return {};

  // Renderer control's part for a relay player: play and stop through the relay client.
  {
    MirrorSession::Options options;
    options.tv = player;
    // Renderer control runs its play task later on the main queue, after the
    // engine's play call has returned (pulls before that start no delivery).
    options.onServing = [&](const std::string& url) {
      MainQueue::post([&, url] { finder->playMedia(url, "", player); });
    };
    options.onStopRequested = [&] { finder->stopMediaOnDevice(player); };
    MirrorSession session(options);
    EXPECT_TRUE(session.start().ok());
    EXPECT_TRUE(relay.waitForMessages([](const std::vector<json>& all) {
      for (const auto& m : all)
        if (m.value("contenttype", "") == "PLAYBACKCONTROL" && m.value("content", "") == "PLAY")
          return true;
      return false;
    })) << relay.log();
    auto uploader = player->streamer();
    EXPECT_TRUE(test::waitUntil(
        [&] { return session.engine()->currentState() == MirroringEngine::kStateMirroring; },
        10 * kNsPerSec));
    // Some seconds of stream: a 1080p session cuts some 75 pieces a second.
    EXPECT_TRUE(
        test::waitUntil([&] { return uploader->messageSequenceNumber() > 600; }, 60 * kNsPerSec))
        << uploader->messageSequenceNumber();
    session.stop();
    EXPECT_TRUE(session.waitUntilIdle(10 * kNsPerSec));
    // The stopped uploader sends what it queued, then the relay has every piece.
    EXPECT_TRUE(uploader->isStopped());
    EXPECT_TRUE(test::waitUntil([&] { return uploader->pendingMessages() == 0; }, 30 * kNsPerSec));
    const int last = uploader->messageSequenceNumber() - 1;
    EXPECT_TRUE(relay.waitForLog("PIECE " + std::string(kPlayer) + " " + std::to_string(last) +
                                 " lastvideofragment"))
        << last;
  }
  EXPECT_NE(relay.log().find("\"content\":\"STOP\""), std::string::npos);
  // Every buffer the uploader pulled arrived as its own run of pieces.
  const std::string log = relay.log();
  EXPECT_EQ(log.find("BADPIECE"), std::string::npos) << log.substr(log.find("BADPIECE"), 2000);
  finder.reset();
  return relay.stream(kPlayer);
}

TEST(RelaySessionTest, ATransportStreamPlayerGetsH264AndAacInMpegTS) {
  if (!test::RunInPrivateNetwork(test::Topology::kLoopback, 240)) return;
  if (!hasTools()) KST_SKIP() << "needs ffmpeg, Xvfb and PulseAudio";
  const auto stream = mirrorToRelayPlayer({{"manufacturer", "SAMSUNG"},
                                           {"uuid", "relay-samsung"},
                                           {"friendlyName", "Lounge"},
                                           {"proxyrequired", "no"},
                                           {"localnetwork", "yes"}},
                                          "OONSamsung");
  // Unframed: whole transport-stream packets from the first byte.
  ASSERT_GT(stream.size(), 188u * 1000);
  EXPECT_EQ(stream[0], '\x47');
  EXPECT_EQ(stream.size() % 188, 0u);
  const auto file = test::freshDirectory("relay-ts") / "stream.ts";
  ASSERT_TRUE(paths::writeFileAtomically(file, stream));
  const auto format = shell("ffprobe -v error -show_entries format=format_name -of csv=p=0 " +
                            test::shellQuote(file.string()));
  EXPECT_EQ(format.status, 0) << format.output;
  EXPECT_EQ(format.output, "mpegts\n");
  // A Samsung player takes the Samsung app's second quality tier, 1080p.
  test::expectH264AndAac(test::decodeStream(file), 1920, 1080, 5.0);
  const auto decoded =
      shell("ffmpeg -nostdin -v error -i " + test::shellQuote(file.string()) + " -f null -");
  EXPECT_EQ(decoded.status, 0) << decoded.output;
}

TEST(RelaySessionTest, ACMAFPlayerGetsFramesThatDecodeAfterTheInitSegment) {
  if (!test::RunInPrivateNetwork(test::Topology::kLoopback, 240)) return;
  if (!hasTools()) KST_SKIP() << "needs ffmpeg, Xvfb and PulseAudio";
  const auto stream = mirrorToRelayPlayer({{"manufacturer", "LG"},
                                           {"CMAF", "yes"},
                                           {"uuid", "relay-lg"},
                                           {"friendlyName", "Study"},
                                           {"proxyrequired", "no"},
                                           {"localnetwork", "yes"}},
                                          "OONCMAFLG");
  size_t framed = 0;
  const auto all = test::cmafFrames(stream, /*scrambled=*/false, &framed);
  EXPECT_EQ(framed, stream.size()) << "the stream ends with a whole frame";
  // The init segment and some seconds of media fragments.
  ASSERT_GE(all.size(), 4u);
  std::string mp4;
  for (size_t i = 0; i < all.size(); ++i) {
    EXPECT_EQ(all[i].flags & CMAFFragment::kInitSegmentFlag,
              i == 0 ? CMAFFragment::kInitSegmentFlag : 0)
        << i;
    // Every frame carries a fragment: nothing is framed for a pull the engine answers empty.
    EXPECT_FALSE(all[i].fragment.empty()) << i;
    mp4 += all[i].fragment;
  }
  const auto file = test::freshDirectory("relay-cmaf") / "stream.mp4";
  ASSERT_TRUE(paths::writeFileAtomically(file, mp4));
  // Timestamps passed through: frames bunched by a busy machine are not the
  // null muxer's frame-rate guess to complain about.
  const auto decoded = shell("ffmpeg -nostdin -v error -i " + test::shellQuote(file.string()) +
                             " -fps_mode passthrough -f null -");
  EXPECT_EQ(decoded.status, 0);
  EXPECT_EQ(decoded.output, "");
  test::expectH264AndAac(test::decodeStream(file), 1280, 720, 5.0);
}

}  // namespace
}  // namespace kst
