// Playing through the receiver app, in the test's veth namespaces: the TV's
// REST peer on 10.77.0.2:8001, the receiver-app server on en0 and the app
// (python3-websockets) connecting back from the TV's address. The device is
// the current one; the play request launches the app, which reports "none"
// and gets UPDATE and LOAD, then PLAY on each "ready"; pause, seek and stop
// reach it as commands.
#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>

#include "KSTNDLNA/Control/Kestrovia.h"
#include "drivers/receiverapp/ReceiverAppMessages.h"
#include "drivers/receiverapp/ReceiverAppPublisher.h"
#include "drivers/samsung/SAMSUNGWSDevice.h"
#include "unit/drivers/receiverapp/ReceiverAppTestSupport.h"
#include "unit/drivers/samsung/SamsungTestSupport.h"

namespace kst {
namespace {

using Json = nlohmann::json;
using test::AppClient;
using test::kRendererAddress;

constexpr const char* kURL9001 = "ws://10.77.0.1:9001";
constexpr const char* kStream = "http://10.77.0.1:8080/mirror/ws/screen.ts";

std::string text(const Json& command) { return command.dump(); }

// The server on en0 and an active device for 10.77.0.2 playing a stream, selected.
struct Stage {
  std::shared_ptr<test::RecordingRegistry> registry = std::make_shared<test::RecordingRegistry>();
  std::shared_ptr<SAMSUNGWSDevice> device;
  std::unique_ptr<test::CurrentDeviceTable> current;
};

void setUp(Stage& stage) {
  auto& server = test::startServer();
  ASSERT_TRUE(test::waitUntil([&] { return server.started(); }));
  // The library's service manager answers the streaming server's URL; made
  // now, it installs its registry's selection before the test's own.
  ASSERT_FALSE(Kestrovia::HttpServerURL());
  auto renderer = test::tizenRenderer("uuid:dlna-tv", kRendererAddress, "TIZEN,Y2019");
  stage.device = SAMSUNGWSDevice::initWithDevice(*renderer, {}, test::deviceConfig(stage.registry));
  MainQueue::sync([&] {
    stage.device->setIsActiveWSDevice(true);
    stage.device->setPlaybackURL(kStream);
  });
  ASSERT_EQ(stage.device->mrType(), 5);
  stage.current = std::make_unique<test::CurrentDeviceTable>();
  stage.current->select(stage.device);
}

TEST(PrivateNetworkSamsungReceiverApp, PlayThroughTheAppFromLaunchToStop) {
  if (!test::RunInPrivateNetwork(test::Topology::kVethPair)) return;
  auto rest = test::restPeerOnTheTV([](const test::RecordedRequest&) {
    return test::CannedResponse(200, {}, R"({"id":"KstRcv0417.KestroviaReceiver"})");
  });
  Stage stage;
  ASSERT_NO_FATAL_FAILURE(setUp(stage));
  auto& device = stage.device;

  test::NotificationLog progress({SAMSUNGWSDevice::kProgressNotification});
  MainQueue::sync([&] { device->playMedia(kStream, "video/vnd.dlna.mpeg-tts"); });
  // No publishing endpoint here: the skip is logged and the launch goes on.
  ASSERT_TRUE(rest->waitForRequests(1));
  EXPECT_EQ(rest->requests()[0].method, "POST");
  EXPECT_EQ(rest->requests()[0].target, "/api/v2/applications/KstRcv0417.KestroviaReceiver");
  ASSERT_TRUE(test::waitUntil([&] { return device->isNativeAppConnected() == true; }));

  const std::string none = R"({"uuid":"10.77.0.2","message":{"status":"none"}})";
  const std::string ready = R"({"uuid":"10.77.0.2","message":{"status":"ready"}})";
  AppClient app(kURL9001, kRendererAddress,
                {"t:" + none, "file:" + (test::freshDirectory("gate") / "a").string()});
  const std::string update = text(receiverapp::updateCommand(Json::object()));
  const std::string load = text(
      receiverapp::samsungLoadCommand(kStream, false, std::nullopt, std::nullopt, std::nullopt));
  ASSERT_TRUE(app.waitFor("recv " + load)) << testing::PrintToString(app.events());
  auto received = app.received();
  ASSERT_EQ(received.size(), 2u);
  EXPECT_EQ(received[0], update);
  EXPECT_EQ(device->nativeAppState(), SAMSUNGWSDevice::kAppConnected);
  EXPECT_TRUE(device->shouldPlayOnReady());

  // A second app session on the same connection: ready, ready, none, playing, paused.
  AppClient second(
      kURL9001, kRendererAddress,
      {"t:" + ready, "t:" + ready, "t:" + none,
       R"(t:{"uuid":"10.77.0.2","message":{"status":"playing","position":3,"duration":0,"tier":2}})",
       R"(t:{"uuid":"10.77.0.2","message":{"status":"paused"}})"});
  const std::string play = text(receiverapp::playCommand());
  ASSERT_TRUE(test::waitUntil([&] { return device->playbackState() == 4; }));
  ASSERT_TRUE(test::waitUntil([&] { return second.received().size() >= 4; }));
  EXPECT_EQ(second.received(), (std::vector<std::string>{play, play, update, load}));

  MainQueue::sync([&] {
    device->pauseMedia();  // after "paused": resumes
    device->seekMedia(12);
    device->stopMedia();
  });
  ASSERT_TRUE(test::waitUntil([&] { return second.received().size() >= 7; }));
  auto last = second.received();
  EXPECT_EQ(std::vector<std::string>(last.begin() + 4, last.end()),
            (std::vector<std::string>{play, text(receiverapp::seekCommand(12)),
                                      text(receiverapp::stopCommand())}));
  test::drainMainQueue();
  auto posted = progress.named(SAMSUNGWSDevice::kProgressNotification);
  ASSERT_EQ(posted.size(), 6u);
  EXPECT_EQ(posted[4],
            (Json{{"status", "playing"}, {"position", 3}, {"duration", 0}, {"tier", 2}}));
  EXPECT_EQ(posted[5], (Json{{"status", "paused"}}));
}

TEST(PrivateNetworkSamsungReceiverApp, AnAppThatTakesCMAFIsToldTheSpiegelRoute) {
  if (!test::RunInPrivateNetwork(test::Topology::kVethPair)) return;
  auto rest = test::restPeerOnTheTV(
      [](const test::RecordedRequest&) { return test::CannedResponse(200, {}, "{}"); });
  Stage stage;
  ASSERT_NO_FATAL_FAILURE(setUp(stage));
  auto& device = stage.device;
  MainQueue::sync([&] { device->playMedia(kStream, ""); });
  ASSERT_TRUE(rest->waitForRequests(1));
  AppClient app(kURL9001, kRendererAddress,
                {R"(t:{"uuid":"10.77.0.2","message":{"status":"none","isCMAF":true}})"});
  ASSERT_TRUE(test::waitUntil([&] { return app.received().size() >= 2; }));
  auto load = Json::parse(app.received()[1]);
  EXPECT_EQ(load["instruction"], "LOAD");
  EXPECT_EQ(load["type"], "video/vnd.dlna.mpeg-tts");
  EXPECT_TRUE(device->doesSupportCMAF());
  // Without a streaming server in this process the URL stays; with one it is
  // "<HttpServerURL>/spiegel?chunked=true" (the message set's own tests).
  EXPECT_EQ(load["url"], kStream);
}

// The publish → launch chain runs off the main queue: a publishing service
// that never answers holds back the launch, not a 100 ms timer.
TEST(PrivateNetworkSamsungReceiverApp, AStallingPublishServiceNeverHoldsTheMainQueue) {
  if (!test::RunInPrivateNetwork(test::Topology::kVethPair)) return;
  auto rest = test::restPeerOnTheTV(
      [](const test::RecordedRequest&) { return test::CannedResponse(200, {}, "{}"); });
  test::SilentServer publish;
  Settings::standard().set(ReceiverAppPublisher::kEndpointKey,
                           "https://127.0.0.1:" + std::to_string(publish.port()));
  Stage stage;
  ASSERT_NO_FATAL_FAILURE(setUp(stage));

  std::mutex mutex;
  std::vector<int64_t> ticks;
  TimerHandle timer;
  MainQueue::sync([&] {
    timer = MainQueue::get().repeat(100 * kNsPerMs, [&] {
      std::lock_guard lock(mutex);
      ticks.push_back(hostTimeNs());
    });
    stage.device->playMedia(kStream, "video/vnd.dlna.mpeg-tts");
  });
  // Five seconds of the stall.
  ASSERT_TRUE(test::waitUntil(
      [&] {
        std::lock_guard lock(mutex);
        return ticks.size() >= 50;
      },
      20 * kNsPerSec));
  MainQueue::sync([&] { timer.cancel(); });
  EXPECT_TRUE(rest->requests().empty()) << "launched before the address was published";
  std::unique_lock lock(mutex);
  int64_t longest = 0;
  for (size_t i = 1; i < ticks.size(); ++i) longest = std::max(longest, ticks[i] - ticks[i - 1]);
  // A loaded machine delays a tick now and then; a held queue would stop them for seconds.
  EXPECT_LT(longest, 1 * kNsPerSec);
  lock.unlock();
  // The publish times out and the launch follows; waited for, so that no
  // request is under way when the process ends.
  EXPECT_TRUE(rest->waitForRequests(1, 30'000));
  EXPECT_TRUE(test::waitUntil([&] { return stage.device->isNativeAppConnected() == true; }));
  Settings::standard().remove(ReceiverAppPublisher::kEndpointKey);
}

}  // namespace
}  // namespace kst
