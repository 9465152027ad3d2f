// Relay players fed by the real engine: a private X display and sound server
// with a tone, the engine with the real capture and encoders as the library's
// delegate, a relay player as the session's TV, and its uploader pulling the
// live stream to the scripted relay over TLS on loopback in the test's own
// namespace. The relay reassembles the pieces; ffprobe and ffmpeg judge them.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstring>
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

// The frames of a CMAF uploader's stream; a frame that does not parse ends it.
std::vector<CMAFFragment> frames(const std::string& stream) {
  std::vector<CMAFFragment> out;
  size_t at = 0;
  const auto read64 = [&](size_t offset) {
    int64_t v = 0;
    std::memcpy(&v, stream.data() + at + offset, sizeof v);  // little-endian host
    return v;
  };
  while (at + OONCMAFStreamer::kFrameHeaderBytes <= stream.size()) {
    EXPECT_EQ(stream.compare(at, 4, "KSTR"), 0) << "at " << at;
    if (stream.compare(at, 4, "KSTR") != 0) break;
    uint32_t length = 0;
    std::memcpy(&length, stream.data() + at + 4, sizeof length);
    EXPECT_LE(at + OONCMAFStreamer::kFrameHeaderBytes + length, stream.size()) << "at " << at;
    if (at + OONCMAFStreamer::kFrameHeaderBytes + length > stream.size()) break;
    CMAFFragment f;
    f.startCTS = read64(8);
    f.duration = read64(16);
    f.sequenceNumber = read64(24);
    f.flags = read64(32);
    f.data = stream.substr(at + OONCMAFStreamer::kFrameHeaderBytes, length);
    out.push_back(std::move(f));
    at += OONCMAFStreamer::kFrameHeaderBytes + length;
  }
  return out;
}

// One mirroring session to a relay player described by `properties`: the
// stream the relay reassembled for it, every piece of it received.
std::string mirrorToRelayPlayer(const json& properties, const std::string& alias) {
  setenv("SSL_CERT_FILE", test::RelayCertificates::get().ca().c_str(), 1);
  test::XvfbServer xvfb(1280, 720, 96);
  EXPECT_TRUE(xvfb.running());
  test::PulseServer pulse({{"kst.test.speakers", "Speakers"}, {kDriverSink, "Kestrovia Audio"}});
  EXPECT_TRUE(pulse.running());
  EXPECT_EQ(pulse
                .pactl({"load-module", "module-sine", std::string("sink=") + kDriverSink,
                        "frequency=440"})
                .status,
            0);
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
    // Some seconds of stream: a few hundred pieces.
    EXPECT_TRUE(
        test::waitUntil([&] { return uploader->messageSequenceNumber() > 300; }, 60 * kNsPerSec))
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
  const auto streams =
      shell("ffprobe -v error -show_entries stream=codec_type,codec_name -of csv=p=0 " +
            test::shellQuote(file.string()) + " | grep . | sort -u");
  EXPECT_EQ(streams.output, "aac,audio\nh264,video\n");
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
  const auto all = frames(stream);
  // The init segment and some seconds of media fragments.
  ASSERT_GE(all.size(), 4u);
  std::string mp4;
  for (size_t i = 0; i < all.size(); ++i) {
    EXPECT_EQ(all[i].flags & CMAFFragment::kInitSegmentFlag,
              i == 0 ? CMAFFragment::kInitSegmentFlag : 0)
        << i;
    // Every frame carries a fragment: nothing is framed for a pull the engine answers empty.
    EXPECT_FALSE(all[i].data.empty()) << i;
    mp4 += all[i].data;
  }
  const auto file = test::freshDirectory("relay-cmaf") / "stream.mp4";
  ASSERT_TRUE(paths::writeFileAtomically(file, mp4));
  // Timestamps passed through: frames bunched by a busy machine are not the
  // null muxer's frame-rate guess to complain about.
  const auto decoded = shell("ffmpeg -nostdin -v error -i " + test::shellQuote(file.string()) +
                             " -fps_mode passthrough -f null -");
  EXPECT_EQ(decoded.status, 0);
  EXPECT_EQ(decoded.output, "");
  const auto probe = shell("ffprobe -v error -show_entries stream=codec_name -of csv=p=0 " +
                           test::shellQuote(file.string()));
  EXPECT_EQ(probe.output, "h264\naac\n");
}

}  // namespace
}  // namespace kst
