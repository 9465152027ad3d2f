// How the playback task answers a renderer's failures: the scripted
// fake_renderer in the renderer namespace fails the actions it is told to,
// library_host plays a published file on it from the control namespace, and
// the fake's own lines (with their times) say what reached it.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "FakeRendererPeer.h"
#include "support/Skip.h"

namespace kst {
namespace {

using nlohmann::json;
using test::FakeRenderer;

json fault(int code) {
  return {{"fault", code}, {"description", "Scripted fault " + std::to_string(code)}};
}
const json kPlays = {{"set", {{"TransportState", "PLAYING"}}}};

struct Run {
  std::string host;
  std::vector<std::string> setURI, play, stop;
};

// Plays a small published file on a fake renderer of that model until `done`
// holds for the host's lines (or the time is up).
Run play(int n, const std::string& modelName, const json& actions,
         const std::function<bool(const std::string&)>& done, int seconds) {
  const auto clip = test::freshDirectory("clip") / "clip.mp4";
  std::ofstream(clip) << "not really a clip";
  json script = {
      {"uuid", test::fakeRendererUUID(n)}, {"modelName", modelName}, {"actions", actions}};
  FakeRenderer fake(script);
  EXPECT_TRUE(fake.started()) << fake.output();
  test::LibraryHost host({"--select", "Fake TV", "--play", clip.string()},
                         test::freshDirectory("state"));
  EXPECT_TRUE(host.waitForLine("command play", 30'000)) << host.output();
  test::waitUntil([&] { return done(host.output()); }, int64_t{seconds} * kNsPerSec, 50 * kNsPerMs);
  host.stop();
  return {host.output(), fake.requests("SetAVTransportURI"), fake.requests("Play"),
          fake.requests("Stop")};
}

bool hasAlert(const std::string& out) { return out.find("alert type=1") != std::string::npos; }

// An action failing each time is sent four times, 1.0 s after each failure,
// then the failure is reported once.
TEST(PrivateNetworkPlaybackErrors, FourFailuresFourSendsASecondApart) {
  if (!test::RunInPrivateNetwork(test::Topology::kVethPair, 180)) return;
  if (!test::prepareFakeRendererNetwork()) KST_SKIP() << "needs root and ip";
  const auto run =
      play(0, "Rygel", {{"SetAVTransportURI", json::array({fault(500)})}}, hasAlert, 40);
  ASSERT_EQ(run.setURI.size(), 4u) << run.host;
  for (size_t i = 1; i < run.setURI.size(); ++i) {
    const int64_t gap =
        FakeRenderer::timeMs(run.setURI[i]) - FakeRenderer::timeMs(run.setURI[i - 1]);
    EXPECT_GE(gap, 1000) << i;
    EXPECT_LE(gap, 1600) << i;
  }
  EXPECT_TRUE(run.play.empty());
  EXPECT_EQ(test::countOf(run.host, "alert type=1"), 1u) << run.host;
  EXPECT_NE(run.host.find("playback_failed code=6"), std::string::npos) << run.host;
}

// 716 is reported at once with its own text, never resent.
TEST(PrivateNetworkPlaybackErrors, ResourceNotFoundIsReportedAtOnce) {
  if (!test::RunInPrivateNetwork(test::Topology::kVethPair, 180)) return;
  if (!test::prepareFakeRendererNetwork()) KST_SKIP() << "needs root and ip";
  const auto run =
      play(1, "Rygel", {{"SetAVTransportURI", json::array({fault(716)})}}, hasAlert, 30);
  EXPECT_EQ(run.setURI.size(), 1u) << run.host;
  EXPECT_NE(run.host.find("alert type=1 title=\"Resource not found\" message=\"Your device cannot "
                          "reach the content."),
            std::string::npos)
      << run.host;
}

// 701 with actions left skips the failed one; with none left the reset
// sequence runs once, and a 701 after it is reported.
TEST(PrivateNetworkPlaybackErrors, TransitionNotAvailableSkipsThenFallsBackOnce) {
  if (!test::RunInPrivateNetwork(test::Topology::kVethPair, 240)) return;
  if (!test::prepareFakeRendererNetwork()) KST_SKIP() << "needs root and ip";
  const auto run = play(2, "Rygel", {{"Play", json::array({fault(701)})}}, hasAlert, 90);
  // Stop, SetURI, then the Plays; the fallback's Stop and SetURI, then its Play.
  EXPECT_EQ(run.stop.size(), 2u) << run.host;
  EXPECT_EQ(run.setURI.size(), 2u) << run.host;
  ASSERT_GE(run.play.size(), 3u) << run.host;
  ASSERT_EQ(run.stop.size(), 2u);
  EXPECT_LT(FakeRenderer::seq(run.play[1]), FakeRenderer::seq(run.stop[1])) << run.host;
  EXPECT_EQ(test::countOf(run.host, "alert type=1"), 1u) << run.host;
  EXPECT_NE(run.host.find("Scripted fault 701"), std::string::npos) << run.host;
}

// 705 on a Samsung TV: each resend tells the host the transport is locked;
// after the fallback's resends the lock is reported with our text.
TEST(PrivateNetworkPlaybackErrors, TransportLockedOnASamsungTV) {
  if (!test::RunInPrivateNetwork(test::Topology::kVethPair, 240)) return;
  if (!test::prepareFakeRendererNetwork()) KST_SKIP() << "needs root and ip";
  const auto run =
      play(3, "Samsung DTV DMR", {{"SetAVTransportURI", json::array({fault(705)})}}, hasAlert, 60);
  EXPECT_NE(run.host.find("alert type=1 title=\"Transport locked\" message=\"The device cannot be "
                          "controlled at this moment, try again later or restart the device\""),
            std::string::npos)
      << run.host;
  EXPECT_EQ(test::countOf(run.host, "alert type=1"), 1u) << run.host;
  // Three resends before the fallback, three after it.
  EXPECT_GE(test::countOf(run.host, "unauthorized ErrorCode=705"), 6u) << run.host;
  EXPECT_EQ(test::countOf(run.host, "unauthorized ErrorCode=705"), run.setURI.size() - 2)
      << run.host;
  EXPECT_EQ(run.stop.size(), 2u) << run.host;
}

// An "LGDLNATV" renderer's failure skips to the next action 0.1 s later;
// nothing is reported.
TEST(PrivateNetworkPlaybackErrors, LGSkipsOn) {
  if (!test::RunInPrivateNetwork(test::Topology::kVethPair, 180)) return;
  if (!test::prepareFakeRendererNetwork()) KST_SKIP() << "needs root and ip";
  const auto run = play(
      4, "LG TV",
      {{"SetAVTransportURI", json::array({fault(500)})}, {"Play", json::array({kPlays})}},
      [](const std::string& out) { return out.find("transport_state 0") != std::string::npos; },
      30);
  ASSERT_EQ(run.setURI.size(), 1u) << run.host;
  ASSERT_EQ(run.play.size(), 1u) << run.host;
  const int64_t gap = FakeRenderer::timeMs(run.play[0]) - FakeRenderer::timeMs(run.setURI[0]);
  EXPECT_GE(gap, 100);
  EXPECT_LE(gap, 600);
  EXPECT_FALSE(hasAlert(run.host)) << run.host;
}

}  // namespace
}  // namespace kst
