// What the renderer controller makes of a playing renderer's reports, end to
// end: library_host plays a file on the scripted fake_renderer (renderer
// namespace, 10.77.0.2), whose polls answer by the script after each Play.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "FakeRendererPeer.h"
#include "RendererHostPeers.h"
#include "support/Skip.h"

namespace kst {
namespace {

using nlohmann::json;
using test::FakeRenderer;

const std::string kContentAlert =
    "alert type=1 title=\"Device cannot play the content.\" message=\"Please try again or choose "
    "another piece of content.\"";
const std::string kDeviceAlert =
    "alert type=1 title=\"Error occurred on device.\" message=\"Please try again or reset your "
    "play-out device.\"";

// A file outside the server's folder: published for the renderer alone, never proxied.
std::string clipFile() {
  const auto path = test::freshDirectory("clip") / "clip.mp4";
  std::ofstream(path) << std::string(4096, 'x');
  return path.string();
}

// Each Play makes the polls answer these transport statuses in turn (the last repeats).
json afterEachPlay(const std::string& state, const std::vector<std::string>& statuses) {
  json polls = json::array();
  for (const auto& status : statuses)
    polls.push_back({{"values", {{"CurrentTransportStatus", status}}}});
  return {{"Play", json::array({{{"set", {{"TransportState", state}}},
                                 {"then", {{"GetTransportInfo", polls}}}}})}};
}

// "URI" on the first poll after each Play: the item is played again three
// times, then the user is told the content cannot be played.
TEST(PrivateNetworkPlaybackState, AURIStatusReplaysThreeTimesThenTheContentAlert) {
  if (!test::RunInPrivateNetwork(test::Topology::kVethPair, 240)) return;
  if (!test::prepareFakeRendererNetwork()) KST_SKIP() << "needs root and ip";
  const std::string uuid = test::fakeRendererUUID(40);
  FakeRenderer fake({{"uuid", uuid}, {"actions", afterEachPlay("TRANSITIONING", {"URI", "OK"})}});
  ASSERT_TRUE(fake.started()) << fake.output();
  test::LibraryHost host({"--select", "Fake TV", "--play", clipFile()},
                         test::freshDirectory("state"));
  ASSERT_TRUE(host.waitForLine("selected uuid=" + uuid, 20'000)) << host.output();
  ASSERT_TRUE(host.waitForLine(kContentAlert, 60'000)) << fake.output() << host.output();
  const std::string out = host.output();
  EXPECT_EQ(test::countOf(out, "RETRYING: "), 3u) << out;
  for (const char* n : {"RETRYING: 0", "RETRYING: 1", "RETRYING: 2"})
    EXPECT_NE(out.find(n), std::string::npos) << n;
  // Told while the playback was starting.
  EXPECT_TRUE(host.waitForLine("playback_failed code=6", 5'000)) << out;
  // Nothing more is replayed, and the alert is not repeated.
  const size_t plays = fake.count("Play");
  std::this_thread::sleep_for(std::chrono::seconds(2));
  EXPECT_EQ(fake.count("Play"), plays) << fake.output();
  EXPECT_EQ(test::countOf(host.output(), kContentAlert), 1u) << host.output();
  host.stop();
}

// ERROR_OCCURRED on three polls in a row acts once; after two polls without
// it, a new one acts again. A device error is never replayed.
TEST(PrivateNetworkPlaybackState, ADeviceErrorActsOncePerAppearance) {
  if (!test::RunInPrivateNetwork(test::Topology::kVethPair, 240)) return;
  if (!test::prepareFakeRendererNetwork()) KST_SKIP() << "needs root and ip";
  const std::string uuid = test::fakeRendererUUID(41);
  FakeRenderer fake({{"uuid", uuid},
                     {"actions", afterEachPlay("PLAYING", {"OK", "ERROR_OCCURRED", "ERROR_OCCURRED",
                                                           "ERROR_OCCURRED", "OK", "OK",
                                                           "ERROR_OCCURRED", "OK"})}});
  ASSERT_TRUE(fake.started()) << fake.output();
  test::LibraryHost host({"--select", "Fake TV", "--play", clipFile()},
                         test::freshDirectory("state"));
  ASSERT_TRUE(host.waitForLine("selected uuid=" + uuid, 20'000)) << host.output();
  ASSERT_TRUE(test::waitUntil([&] { return test::countOf(host.output(), kDeviceAlert) >= 2; },
                              60 * kNsPerSec, 50 * kNsPerMs))
      << fake.output() << host.output();
  // Well past the script's last error.
  const size_t plays = fake.count("Play");
  const size_t polls = fake.count("GetTransportInfo");
  ASSERT_TRUE(test::waitUntil([&] { return fake.count("GetTransportInfo") >= polls + 10; },
                              20 * kNsPerSec, 50 * kNsPerMs));
  host.stop();
  const std::string out = host.output();
  EXPECT_EQ(test::countOf(out, kDeviceAlert), 2u) << out;
  EXPECT_EQ(test::countOf(out, "RETRYING"), 0u) << out;
  EXPECT_EQ(fake.count("Play"), plays) << fake.output();
  // The first poll saw it playing; both errors came while it played.
  EXPECT_LT(out.find("notification KestroviaPlaybackStarted"), out.find(kDeviceAlert)) << out;
  EXPECT_EQ(test::countOf(out, "playback_failed code=7"), 2u) << out;
}

// Playing, then stopped: the host hears the start, then the end twice over
// (ours, then the library's own end, which its core re-posts publicly).
TEST(PrivateNetworkPlaybackState, StartAndEndReachTheHost) {
  if (!test::RunInPrivateNetwork(test::Topology::kVethPair, 240)) return;
  if (!test::prepareFakeRendererNetwork()) KST_SKIP() << "needs root and ip";
  const std::string uuid = test::fakeRendererUUID(42);
  json polls = json::array();
  for (int i = 0; i < 10; ++i) polls.push_back(json::object());
  polls.push_back({{"values", {{"CurrentTransportState", "STOPPED"}}}});
  FakeRenderer fake({{"uuid", uuid},
                     {"actions",
                      {{"Play", json::array({{{"set", {{"TransportState", "PLAYING"}}},
                                              {"then", {{"GetTransportInfo", polls}}}}})}}}});
  ASSERT_TRUE(fake.started()) << fake.output();
  test::LibraryHost host({"--select", "Fake TV", "--play", clipFile()},
                         test::freshDirectory("state"));
  ASSERT_TRUE(host.waitForLine("selected uuid=" + uuid, 20'000)) << host.output();
  ASSERT_TRUE(host.waitForLine("notification KSTNDidStopPlayingContent", 60'000))
      << fake.output() << host.output();
  const size_t plays = fake.count("Play");
  std::this_thread::sleep_for(std::chrono::seconds(2));
  host.stop();
  const std::string out = host.output();
  const size_t started = out.find("notification KestroviaPlaybackStarted");
  const size_t stopped = out.find("notification KestroviaDidStopPlayingContent");
  const size_t ended = out.find("notification KSTNDidStopPlayingContent");
  ASSERT_NE(started, std::string::npos) << out;
  EXPECT_LT(started, stopped) << out;
  EXPECT_LT(stopped, ended) << out;
  EXPECT_EQ(test::countOf(out, "notification KestroviaPlaybackStarted"), 1u) << out;
  EXPECT_EQ(test::countOf(out, "notification KestroviaDidStopPlayingContent"), 2u) << out;
  EXPECT_EQ(out.find("alert"), std::string::npos) << out;
  // Nothing follows the end: no autoplay.
  EXPECT_EQ(fake.count("Play"), plays) << fake.output();
}

}  // namespace
}  // namespace kst
