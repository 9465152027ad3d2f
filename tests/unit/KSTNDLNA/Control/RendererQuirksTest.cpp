// Renderer control against quirks a real renderer cannot show: the scripted
// fake_renderer runs in the renderer namespace (10.77.0.2), library_host in
// the control namespace, and the fake's own lines say what reached it.
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "FakeRendererPeer.h"
#include "RendererHostPeers.h"
#include "support/Skip.h"

namespace kst {
namespace {

using nlohmann::json;

using test::FakeRenderer;

// While a playback waits for its effect, polls that fail end the controller
// as unauthorized: five in a row without a code on a "Y2013" TV, or one 401.
TEST(PrivateNetworkRendererQuirks, UnauthorizedPollsFinishTheController) {
  if (!test::RunInPrivateNetwork(test::Topology::kVethPair, 240)) return;
  if (!test::prepareFakeRendererNetwork()) KST_SKIP() << "needs root and ip";
  const json closeConnection = {{"close", true}};
  const json unauthorized = {{"fault", 401}, {"description", "Unauthorized"}};
  const struct {
    const char* what;
    std::string productCap;
    json failingPolls;
    bool finishes;
  } cases[] = {
      {"five failures without a code on a Y2013 TV", "Y2013,Tizen", json::array({closeConnection}),
       true},
      {"a 401 Unauthorized poll", "", json::array({unauthorized}), true},
      {"four failures then an answer", "Y2013",
       json::array(
           {closeConnection, closeConnection, closeConnection, closeConnection, json::object()}),
       false},
      {"failures without a code elsewhere", "", json::array({closeConnection}), false},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string uuid = test::fakeRendererUUID(n++);
    json script = {{"uuid", uuid},
                   {"actions",
                    {{"Play", json::array({{{"then", {{"GetTransportInfo", c.failingPolls}}},
                                            {"set", {{"TransportState", "TRANSITIONING"}}}}})}}}};
    if (!c.productCap.empty()) script["productCap"] = c.productCap;
    FakeRenderer fake(script);
    ASSERT_TRUE(fake.started()) << fake.output();
    // A file of ours, published for the renderer: nothing to resolve before Play.
    const auto clip = test::freshDirectory("clip") / "a.mp4";
    std::ofstream(clip) << "clip";
    test::LibraryHost host({"--select", "Fake TV", "--play", clip.string()},
                           test::freshDirectory("state"));
    ASSERT_TRUE(host.waitForLine("selected uuid=" + uuid, 20'000)) << host.output();
    ASSERT_TRUE(test::waitUntil([&] { return fake.count("Play") == 1; }, 20 * kNsPerSec))
        << fake.output();
    if (c.finishes) {
      EXPECT_TRUE(host.waitForLine("unauthorized ErrorCode=401", 10'000)) << host.output();
      EXPECT_TRUE(host.waitForLine("renderer finishing", 5'000)) << host.output();
      // Once: the flag is cleared with the post, and a finished controller polls no more.
      const size_t polls = fake.count("GetTransportInfo");
      std::this_thread::sleep_for(std::chrono::milliseconds(500));
      EXPECT_EQ(test::countOf(host.output(), "unauthorized ErrorCode"), 1u) << host.output();
      EXPECT_EQ(fake.count("GetTransportInfo"), polls) << fake.output();
    } else {
      // Polls follow each other 0.1 s apart while the playback waits.
      const size_t before = fake.count("GetTransportInfo");
      ASSERT_TRUE(test::waitUntil([&] { return fake.count("GetTransportInfo") >= before + 10; },
                                  20 * kNsPerSec))
          << fake.output();
      EXPECT_EQ(host.output().find("unauthorized"), std::string::npos) << host.output();
      EXPECT_EQ(host.output().find("renderer finishing"), std::string::npos) << host.output();
    }
    host.stop();
  }
}

// RelCount "NOT_IMPLEMENTED" breaks the whole position answer, unless the
// renderer has the Philips workaround: then the position is read.
TEST(PrivateNetworkRendererQuirks, BrokenRelCountReadsAsAPositionWithTheWorkaround) {
  if (!test::RunInPrivateNetwork(test::Topology::kVethPair, 180)) return;
  if (!test::prepareFakeRendererNetwork()) KST_SKIP() << "needs root and ip";
  const struct {
    const char* modelName;
    bool positionRead;
  } cases[] = {{"Philips TV DMR", true}, {"Rygel", false}};
  int n = 10;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.modelName);
    const std::string uuid = test::fakeRendererUUID(n++);
    FakeRenderer fake({{"uuid", uuid},
                       {"modelName", c.modelName},
                       {"state",
                        {{"TransportState", "PLAYING"},
                         {"RelTime", "00:00:42"},
                         {"RelCount", "NOT_IMPLEMENTED"}}}});
    ASSERT_TRUE(fake.started()) << fake.output();
    test::LibraryHost host({"--select", "Fake TV"}, test::freshDirectory("state"));
    ASSERT_TRUE(host.waitForLine("selected uuid=" + uuid, 20'000)) << host.output();
    if (c.positionRead) {
      EXPECT_TRUE(host.waitForLine("track_position 42.0", 15'000)) << host.output();
      EXPECT_TRUE(host.waitForLine("transport_state 0", 5'000)) << host.output();
    } else {
      ASSERT_TRUE(
          test::waitUntil([&] { return fake.count("GetPositionInfo") >= 3; }, 20 * kNsPerSec))
          << fake.output();
      EXPECT_EQ(host.output().find("track_position"), std::string::npos) << host.output();
    }
    host.stop();
  }
}

TEST(PrivateNetworkRendererQuirks, AVolumeWithoutRangeTurnsVolumeControlOff) {
  if (!test::RunInPrivateNetwork(test::Topology::kVethPair, 180)) return;
  if (!test::prepareFakeRendererNetwork()) KST_SKIP() << "needs root and ip";
  const std::string uuid = test::fakeRendererUUID(20);
  FakeRenderer fake({{"uuid", uuid}, {"volume", {{"range", false}}}});
  ASSERT_TRUE(fake.started()) << fake.output();
  test::LibraryHost host({"--select", "Fake TV", "--volume", "0.5"}, test::freshDirectory("state"));
  ASSERT_TRUE(host.waitForLine("command volume", 20'000)) << host.output();
  EXPECT_TRUE(host.waitForLine("volume_control 0", 10'000)) << host.output();
  // The change goes on as if answered: the mute state is read, no SetVolume is sent.
  EXPECT_TRUE(test::waitUntil([&] { return fake.count("GetMute") >= 2; }, 10 * kNsPerSec))
      << fake.output();
  host.stop();
  EXPECT_EQ(fake.count("SetVolume"), 0u) << fake.output();
  EXPECT_EQ(fake.count("GetVolume"), 1u) << fake.output();
}

// A poll the renderer never answers ends on its own response timer, so the
// task queued behind it still runs, and no alert is raised for a poll.
TEST(PrivateNetworkRendererQuirks, ASilentPollStallsNoLaterTask) {
  if (!test::RunInPrivateNetwork(test::Topology::kVethPair, 180)) return;
  if (!test::prepareFakeRendererNetwork()) KST_SKIP() << "needs root and ip";
  const std::string uuid = test::fakeRendererUUID(30);
  const json silentOnce = json::array({{{"silence", true}}, json::object()});
  FakeRenderer fake(
      {{"uuid", uuid},
       {"actions", {{"GetMute", json::array({{{"then", {{"GetTransportInfo", silentOnce}}}}})}}}});
  ASSERT_TRUE(fake.started()) << fake.output();
  test::LibraryHost host({"--select", "Fake TV", "--wait", "1", "--volume", "0.25"},
                         test::freshDirectory("state"));
  ASSERT_TRUE(host.waitForLine("command volume", 20'000)) << host.output();
  ASSERT_TRUE(test::waitUntil([&] { return fake.count("SetVolume") == 1; }, 20 * kNsPerSec))
      << fake.output();
  const auto polls = fake.requests("GetTransportInfo");
  const auto mute = fake.requests("GetMute");
  ASSERT_FALSE(mute.empty());
  // The first poll after GetMute is the silent one (the same millisecond may hold both).
  int64_t silentAt = -1;
  for (const auto& p : polls)
    if (FakeRenderer::seq(p) > FakeRenderer::seq(mute.front())) {
      silentAt = FakeRenderer::timeMs(p);
      break;
    }
  ASSERT_GE(silentAt, 0) << fake.output();
  const int64_t setAt = FakeRenderer::timeMs(fake.requests("SetVolume").front());
  EXPECT_GE(setAt - silentAt, 9'500) << fake.output();
  EXPECT_NE(fake.requests("SetVolume").front().find("DesiredVolume=25"), std::string::npos)
      << fake.output();
  host.stop();
  EXPECT_EQ(host.output().find("alert"), std::string::npos) << host.output();
}

}  // namespace
}  // namespace kst
