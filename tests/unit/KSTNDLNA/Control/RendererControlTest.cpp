// Renderer control against gmediarender: library_host selects it in the
// control namespace (en0 10.77.0.1) while gmediarender runs in the renderer
// namespace (rn0 10.77.0.2); tcpdump on en0 sees the SOAP actions we send.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "RendererHostPeers.h"
#include "support/Skip.h"

namespace kst {
namespace {

using test::indexOf;
using test::names;
using Wire = test::SoapWire;

// Makes the ID differ between tests through n and between runs through the process ID. With n = 0
// and process 1234 it ends in "8210-101234"; adding 100000 keeps the last part at six digits.
std::string uniqueUUID(int n) {
  return "5e1f0a52-d15c-4e00-82" + std::to_string(10 + n) + "-" +
         std::to_string(100000 + getpid() % 100000);
}

TEST(PrivateNetworkRendererControl, SelectionReadsVolumeAndMuteThenPollsEveryFiveSeconds) {
  if (!test::RunInPrivateNetwork(test::Topology::kVethPair, 180)) return;
  if (!test::prepareRendererNetwork()) KST_SKIP() << "needs root, gmediarender, tcpdump and ip";
  const std::string uuid = uniqueUUID(0);
  Wire wire;
  // The capture has to be running before the library starts, or the first GetVolume could be
  // missed.
  ASSERT_TRUE(wire.ready()) << wire.text();
  ASSERT_GT(test::SpawnGmediarender("Smart TV", 49494, uuid), 0);
  // Eleven seconds leave room for polls at about 0, 5 and 10 seconds. With the one made before the
  // volume task, that gives the four asked for below.
  test::LibraryHost host({"--select", "Smart TV", "--wait", "11", "--volume", "0.37"},
                         test::freshDirectory("state"));
  ASSERT_TRUE(host.waitForLine("selected uuid=" + uuid, 20'000)) << host.output();
  ASSERT_TRUE(host.waitForLine("command volume", 30'000)) << host.output();
  // indexOf gives the list's size when nothing is found, so this holds only once a GetMute has
  // been seen after the SetVolume.
  ASSERT_TRUE(wire.waitFor(
      [](const auto& a) { return indexOf(a, "GetMute", indexOf(a, "SetVolume")) < a.size(); },
      15'000))
      << names(wire.actions());
  // Stopped before the actions are read, so that no further polls join the list under examination.
  host.stop();
  const auto actions = wire.actions();
  const std::string seen = names(actions);

  // GetVolume, then GetMute; then polls: GetTransportInfo + GetPositionInfo, 5.0 s apart.
  const size_t volume = indexOf(actions, "GetVolume");
  // Each search starts at the previous hit, which makes the order part of the check. A missing
  // action carries the list's size forward to the assertion.
  const size_t mute = indexOf(actions, "GetMute", volume);
  ASSERT_LT(mute, actions.size()) << seen;
  const size_t setVolume = indexOf(actions, "SetVolume", mute);
  ASSERT_LT(setVolume, actions.size()) << seen;
  std::vector<double> polls;
  // The bound is i + 1, so the entry looked at after a GetTransportInfo still lies before the
  // SetVolume.
  for (size_t i = mute + 1; i + 1 < setVolume; ++i)
    if (actions[i].action == "GetTransportInfo") {
      EXPECT_EQ(actions[i + 1].action, "GetPositionInfo") << seen;
      polls.push_back(actions[i].timeSec);
    }
  // The last of them is the poll that every task waits for before it starts.
  ASSERT_GE(polls.size(), 4u) << seen;
  polls.pop_back();
  // The first poll after initialisation follows at once; the others keep the idle interval.
  for (size_t i = 1; i < polls.size(); ++i) {
    // The capture's times jitter, so an interval may be slightly short of five seconds and
    // somewhat more over it.
    EXPECT_GE(polls[i] - polls[i - 1], 4.95) << seen;
    EXPECT_LE(polls[i] - polls[i - 1], 5.6) << seen;
  }

  // Volume 0.37 is DesiredVolume 37 of gmediarender's 0..100, then the mute state is read.
  EXPECT_NE(wire.text().find("<DesiredVolume>37</DesiredVolume>"), std::string::npos)
      << wire.text();
  EXPECT_EQ(actions[indexOf(actions, "GetMute", setVolume)].action, "GetMute") << seen;
  EXPECT_EQ(host.output().find("alert"), std::string::npos) << host.output();
}

TEST(PrivateNetworkRendererControl, PauseAndSeekWhilePlaying) {
  if (!test::RunInPrivateNetwork(test::Topology::kVethPair, 180)) return;
  if (!test::prepareRendererNetwork()) KST_SKIP() << "needs root, gmediarender, tcpdump and ip";
  const std::string uuid = uniqueUUID(1);
  // The tone lasts 300 seconds, so it cannot run out before the pause and the seek.
  const auto media = test::freshDirectory("media") / "tone.wav";
  ASSERT_EQ(test::runCommand({"ffmpeg", "-v", "error", "-f", "lavfi", "-i",
                              "sine=frequency=440:duration=300", media.string()})
                .status,
            0);
  ASSERT_GT(test::SpawnGmediarender("Smart TV", 49494, uuid), 0);
  const std::string base = "http://10.77.0.2:49494";
  std::string description;
  // The renderer needs a moment to come up, so its description is fetched again until it names the
  // AVTransport service. Failed attempts stay silent.
  ASSERT_TRUE(test::waitUntil(
      [&] {
        description = test::runCommand({"curl", "-s", "-m", "2", base + "/description.xml"},
                                       test::Stderr::kDiscard)
                          .output;
        return description.find("AVTransport") != std::string::npos;
      },
      20 * kNsPerSec, 100 * kNsPerMs));
  const std::string avt = "urn:schemas-upnp-org:service:AVTransport:1";
  // The control address is taken from the description and completed with the base address, not
  // assumed.
  const std::string control = test::controlURL(description, avt, base);
  ASSERT_FALSE(control.empty()) << description;
  // Our own control point's play: the renderer plays before we select it.
  ASSERT_TRUE(test::postSoap(control, avt, "SetAVTransportURI",
                             "<InstanceID>0</InstanceID><CurrentURI>file://" + media.string() +
                                 "</CurrentURI><CurrentURIMetaData></CurrentURIMetaData>"));
  ASSERT_TRUE(test::postSoap(control, avt, "Play", "<InstanceID>0</InstanceID><Speed>1</Speed>"));

  // Started only after our own Play, so any Play in the capture would be the library's.
  Wire wire;
  ASSERT_TRUE(wire.ready()) << wire.text();
  // 3725.6 seconds are 1 hour, 2 minutes and 5.6 seconds; the fraction is dropped, hence the
  // target 01:02:05 below.
  test::LibraryHost host({"--select", "Smart TV", "--pause", "--seek", "3725.6"},
                         test::freshDirectory("state"));
  ASSERT_TRUE(host.waitForLine("selected uuid=" + uuid, 20'000)) << host.output();
  EXPECT_TRUE(host.waitForLine("transport_state 0", 20'000)) << host.output();
  ASSERT_TRUE(host.waitForLine("command seek", 20'000)) << host.output();
  ASSERT_TRUE(wire.waitFor([](const auto& a) { return indexOf(a, "Seek") < a.size(); }, 15'000))
      << names(wire.actions());
  EXPECT_TRUE(host.waitForLine("transport_state 1", 10'000)) << host.output();
  host.stop();
  const auto actions = wire.actions();
  // Playing, so the toggle pauses; the seek follows it.
  EXPECT_LT(indexOf(actions, "Pause"), indexOf(actions, "Seek")) << names(actions);
  // An index equal to the list's size means not found: the toggle must not have sent a Play.
  EXPECT_EQ(indexOf(actions, "Play"), actions.size()) << names(actions);
  EXPECT_NE(wire.text().find("<Target>01:02:05</Target>"), std::string::npos) << wire.text();
  EXPECT_NE(wire.text().find("<Unit>REL_TIME</Unit>"), std::string::npos) << wire.text();
}

TEST(PrivateNetworkRendererControl, UnansweredRendererIsDroppedAndComesBack) {
  if (!test::RunInPrivateNetwork(test::Topology::kVethPair, 240)) return;
  if (!test::prepareRendererNetwork()) KST_SKIP() << "needs root, gmediarender, tcpdump and ip";
  const std::string uuid = uniqueUUID(2);
  Wire wire;
  ASSERT_TRUE(wire.ready()) << wire.text();
  const pid_t renderer = test::SpawnGmediarender("Smart TV", 49494, uuid);
  ASSERT_GT(renderer, 0);
  test::LibraryHost host({"--select", "Smart TV", "--wait", "2", "--volume", "0.5"},
                         test::freshDirectory("state"));
  ASSERT_TRUE(host.waitForLine("selected uuid=" + uuid, 20'000)) << host.output();
  // Waits until the first volume and mute reading is under way, so the freeze hits a renderer that
  // is already selected.
  ASSERT_TRUE(wire.waitFor([](const auto& a) { return indexOf(a, "GetMute") < a.size(); }, 20'000))
      << names(wire.actions());
  // A stopped process keeps its sockets, so the system can still accept connections for it while
  // no answer comes. This tests the time-out, not a refused connection.
  ASSERT_EQ(kill(renderer, SIGSTOP), 0);
  ASSERT_TRUE(host.waitForLine("command volume", 10'000)) << host.output();

  // A poll in flight holds the queue until its own time-out; then SetVolume goes out unanswered.
  ASSERT_TRUE(
      wire.waitFor([](const auto& a) { return indexOf(a, "SetVolume") < a.size(); }, 30'000))
      << names(wire.actions());
  // Taken when the SetVolume is seen on the wire, not when the command is given, so the time spent
  // on a poll ahead of it does not count.
  const int64_t sentNs = hostTimeNs();
  const std::string alert =
      "alert type=1 title=\"Error occurred\" message=\"We didn't get a response from your "
      "play-out device. Please check your network connection and try again.\"";
  ASSERT_TRUE(host.waitForLine(alert, 20'000)) << host.output();
  const double waitedSec = static_cast<double>(hostTimeNs() - sentNs) / kNsPerSec;
  // The measurement starts a little after the action was really sent, so the bound is on the low
  // side. The wait for the alert sets the upper limit of 20 seconds.
  EXPECT_GE(waitedSec, 9.0) << host.output();
  EXPECT_TRUE(host.waitForLine("device removed uuid=" + uuid, 10'000)) << host.output();

  // Once it answers again, discovery's second look brings it back.
  ASSERT_EQ(kill(renderer, SIGCONT), 0);
  // The first "device added" line dates from the original discovery, so only a second one proves
  // the return.
  EXPECT_TRUE(test::waitUntil(
      [&] { return test::countOf(host.output(), "device added uuid=" + uuid) >= 2; },
      60 * kNsPerSec, 50 * kNsPerMs))
      << host.output();
}

}  // namespace
}  // namespace kst
