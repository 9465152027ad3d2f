// The Cast controller against a real receiver (the npm package castv2's
// Server, scripted by the test) in the test's own network namespace, the
// main queue in virtual time.
#include "KSTNDLNA/Control/ChromecastController.h"

#include <gtest/gtest.h>

#include "KSTNCommon/FeatureFlags.h"
#include "KSTNDLNA/Control/KSTNFamilyDriver.h"
#include "KSTNDLNA/Tessacast/OCCastFraming.h"
#include "KSTNModel/KSTNFamilyTraits.h"
#include "platform/NotificationCenter.h"
#include "support/PrivateNetwork.h"
#include "support/TestEnvironment.h"
#include "tests/unit/KSTNDLNA/Tessacast/CastTestSupport.h"

namespace kst {
namespace {

using nlohmann::json;
using test::CastReceiverProcess;
using test::Topology;

// The receiver process and the fixture's device both use this port, so the two must agree. It can
// be a fixed number because each test that starts a receiver runs in its own network namespace.
constexpr uint16_t kCastPort = 8009;
constexpr const char* kAppID = "ABCD1234";
// The address the launched application goes by. receiverStatus announces it, the controller must
// then send its second CONNECT and the LOAD to it, and media statuses come from it as their
// source.
constexpr const char* kTransport = "web-7";

// Builds the receiver's own status. With `standBy` true the application is announced but the
// controller is expected to hold back its CONNECT to it. The request id is fixed at 1, whatever
// the controller asked with.
json receiverStatus(bool standBy, bool withApp = true) {
  json status{{"isActiveInput", true},
              {"isStandBy", standBy},
              {"volume", {{"level", 1.0}, {"muted", false}}}};
  // The outermost braces make an array and the next ones its single object. With one pair fewer
  // the JSON library would build a plain object, not a list of applications; "namespaces" is
  // nested the same way.
  if (withApp)
    status["applications"] = {{{"appId", kAppID},
                               {"displayName", "Kestrovia"},
                               {"namespaces", {{{"name", cast::kMediaNamespace}}}},
                               {"sessionId", "s-1"},
                               {"statusText", ""},
                               {"transportId", kTransport}}};
  return {{"type", "RECEIVER_STATUS"}, {"requestId", 1}, {"status", status}};
}

// Builds a status for one media session. Pass the LOAD's request id to answer that LOAD, or 0 for
// a status the receiver sends unasked. Session 7 and the duration of 60.0 are expected again in
// the tests' PAUSE and notification checks.
json mediaStatus(const char* state, int64_t requestId, double time = 3.5) {
  return {{"type", "MEDIA_STATUS"},
          {"requestId", requestId},
          {"status",
           {{{"mediaSessionId", 7},
             {"playerState", state},
             {"currentTime", time},
             {"media", {{"contentId", "x"}, {"streamType", "LIVE"}, {"duration", 60.0}}}}}}};
}

// Two kinds of time meet in this fixture. Messages cross a real socket and are awaited with
// runUntil or waitSent, while the controller's delays pass only through advance(). A test
// therefore waits for the message that sets a delay first and moves the clock afterwards; the
// other way round the delay would begin after the jump and not run out.
class ChromecastControllerTest : public test::MainQueueTest {
 protected:
  void SetUp() override {
    MainQueueTest::SetUp();
    controller = ChromecastController::create();
    controller->setNetworkContext(&network.io());
    controller->setAppID(kAppID);
    // No connection is made here. Tests that need a peer call startReceiver before they play, and
    // DisconnectEndsTheReconnects leaves the port empty to get a refused connection.
    auto ocDevice = std::make_shared<OCDevice>("127.0.0.1", kCastPort);
    ocDevice->friendlyName = "Living Room";
    device = std::make_shared<ChromecastDevice>(ocDevice, controller);
    // The tests tell two kinds of state notification apart by their user info: two entries while
    // media plays, none once the session has ended.
    states = NotificationCenter::defaultCenter().observe(
        ChromecastController::kStateNotification,
        [this](const Notification& n) { stateInfos.push_back(n.userInfo); });
    failures = NotificationCenter::defaultCenter().observe(
        ChromecastController::kFailureNotification,
        [this](const Notification& n) { failureInfos.push_back(n.userInfo); });
  }
  void TearDown() override {
    // Gives up the fixture's own reference before the base class tears down. Left to the member
    // destructors, it would be released only after MainQueueTest::TearDown has run.
    controller.reset();
    MainQueueTest::TearDown();
  }

  // Starts a receiver with a certificate made for this call, so a second start shows the
  // controller a different one. The new process replaces the old one in `receiver`, and sent()
  // then counts from zero again.
  bool startReceiver(const std::string& tag) {
    auto certificate = test::MakeSelfSignedCertificate(tag);
    if (!certificate) return false;
    std::string error;
    receiver = CastReceiverProcess::start(kCastPort, *certificate, &error);
    if (!receiver) ADD_FAILURE() << error;
    return receiver != nullptr;
  }
  // Payloads of the messages of that type on that namespace so far.
  std::vector<json> sent(const std::string& ns, const std::string& type) const {
    // Needs a started receiver, since the pointer is dereferenced unchecked. The list grows for as
    // long as that receiver lives, so tests take a size beforehand and compare against it, or
    // index the message they mean.
    return test::SentTo(*receiver, ns, type);
  }
  bool waitSent(const std::string& ns, const std::string& type, size_t count = 1) {
    // Succeeds on `count` or more messages in total, not on `count` new ones. A test that allows
    // no extra message has to compare the size itself afterwards.
    return runUntil([&] { return sent(ns, type).size() >= count; });
  }
  // The controller has taken a PLAYING status (the load's IDLE one may come first).
  bool playing() const {
    // The status is null until the first media status has been taken in, hence the check before
    // its state is read.
    return controller->status() &&
           controller->status()->playerState() == kOCMediaPlayerStatePlaying;
  }
  // The default source is the receiver platform itself; a media status has to name kTransport
  // instead. The destination "*" addresses every sender, so the test need not know the
  // controller's sender id.
  void receiverSays(const std::string& ns, const json& message,
                    const std::string& source = "receiver-0") {
    receiver->send(ns, message.dump(), source, "*");
  }

  // The normal road up to the LOAD: connection, LAUNCH, the application's
  // status, CONNECT to its transport, GET_STATUS and its answer.
  void playUntilLoad(const std::string& url) {
    // Needs a started receiver and a controller that has no connection yet. A failed ASSERT
    // returns only from this helper, which is why callers wrap it in ASSERT_NO_FATAL_FAILURE. Two
    // virtual seconds pass on the way, one before LAUNCH and one before LOAD.
    controller->playOnDevice(device, url, "Kestrovia", nullptr);
    ASSERT_TRUE(waitSent(cast::kConnectionNamespace, "CONNECT"));
    // The receiver may see the CONNECT before the main queue has handled the connection, so the
    // controller's side is awaited as well before the clock moves.
    ASSERT_TRUE(runUntil([&] { return controller->receiverApp() != nullptr; }));
    EXPECT_TRUE(sent(cast::kReceiverNamespace, "LAUNCH").empty()) << "LAUNCH waits 1.0 s";
    advance(kNsPerSec);
    ASSERT_TRUE(waitSent(cast::kReceiverNamespace, "LAUNCH"));
    EXPECT_EQ(sent(cast::kReceiverNamespace, "LAUNCH")[0]["appId"], kAppID);
    receiverSays(cast::kReceiverNamespace, receiverStatus(false));
    // The first CONNECT went to the receiver platform; the second opens the channel to the
    // application and is the one read below at index 1.
    ASSERT_TRUE(waitSent(cast::kConnectionNamespace, "CONNECT", 2));
    ASSERT_TRUE(waitSent(cast::kMediaNamespace, "GET_STATUS"));
    const auto connect = sent(cast::kConnectionNamespace, "CONNECT")[1];
    EXPECT_EQ(connect["_source"], controller->receiverApp()->senderId());
    EXPECT_EQ(connect["_destination"], kTransport);
    receiverSays(cast::kMediaNamespace, mediaStatus("IDLE", 1, 0), kTransport);
    // LOAD must not go out before the application's media status is known. Waiting for it here
    // also makes sure that the one-second delay is running before advance() is called.
    ASSERT_TRUE(runUntil([&] { return controller->receiverApp()->mediaStatus() != nullptr; }));
    EXPECT_TRUE(sent(cast::kMediaNamespace, "LOAD").empty()) << "LOAD waits 1.0 s";
    advance(kNsPerSec);
    ASSERT_TRUE(waitSent(cast::kMediaNamespace, "LOAD"));
  }

  // Declared before the controller and so destroyed after it, because the controller works on this
  // thread's network context.
  test::NetworkThread network;
  std::shared_ptr<ChromecastController> controller;
  std::shared_ptr<ChromecastDevice> device;
  std::unique_ptr<CastReceiverProcess> receiver;
  std::vector<UserInfo> stateInfos, failureInfos;
  // Declared last and so destroyed first, before the vectors that the observers' callbacks append
  // to.
  Subscription states, failures;
};

TEST_F(ChromecastControllerTest, PlayRoadStatusPauseSeekAndStop) {
  // On false the body ends at once, before a receiver is started on the fixed port.
  if (!test::RunInPrivateNetwork(Topology::kLoopback)) return;
  ASSERT_TRUE(startReceiver("road"));
  ASSERT_NO_FATAL_FAILURE(playUntilLoad("http://127.0.0.1:9/clip.mp4"));
  const auto load = sent(cast::kMediaNamespace, "LOAD")[0];
  EXPECT_EQ(load["media"]["contentId"], "http://127.0.0.1:9/clip.mp4");
  EXPECT_EQ(load["media"]["contentType"], "video/mp4");
  EXPECT_EQ(load["media"]["streamType"], 2);
  EXPECT_EQ(load["autoplay"], true);
  EXPECT_EQ(load["_destination"], kTransport);

  // PLAYING: the state notification with the status and duration, and a
  // status request 1.0 s later, again and again while it plays.
  receiverSays(cast::kMediaNamespace, mediaStatus("PLAYING", load["requestId"]), kTransport);
  // Waits for the stored status and for the notification, since either could be seen without the
  // other.
  ASSERT_TRUE(runUntil([&] {
    return controller->status() &&
           controller->status()->playerState() == kOCMediaPlayerStatePlaying && !stateInfos.empty();
  }));
  ASSERT_EQ(stateInfos.back().size(), 2u);
  // any_cast demands the exact stored type, down to the const inside the shared_ptr; any other
  // type throws std::bad_any_cast.
  auto status = std::any_cast<std::shared_ptr<const OCMediaStatus>>(
      stateInfos.back().at("KSTNChromecastRendererState"));
  EXPECT_EQ(status->playerState(), kOCMediaPlayerStatePlaying);
  EXPECT_DOUBLE_EQ(status->streamPosition(), 3.5);
  EXPECT_DOUBLE_EQ(
      std::any_cast<double>(stateInfos.back().at("KSTNChromecastCurrentMediaDuration")), 60.0);
  // The count already includes the GET_STATUS sent on the way to the LOAD, so only differences
  // matter. If it is 1 here, it is still 1 after half a second, 2 after a full one, and 3 a second
  // after the next PLAYING status.
  const size_t polls = sent(cast::kMediaNamespace, "GET_STATUS").size();
  advance(kNsPerSec / 2);
  EXPECT_EQ(sent(cast::kMediaNamespace, "GET_STATUS").size(), polls);
  advance(kNsPerSec / 2);
  ASSERT_TRUE(waitSent(cast::kMediaNamespace, "GET_STATUS", polls + 1));
  receiverSays(cast::kMediaNamespace, mediaStatus("PLAYING", 0, 4.5), kTransport);
  // Seeing the new position proves that the answer was taken in before the clock moves on to the
  // next poll. The exact comparison is sound because 4.5 has an exact binary form.
  ASSERT_TRUE(runUntil([&] { return controller->status()->streamPosition() == 4.5; }));
  advance(kNsPerSec);
  ASSERT_TRUE(waitSent(cast::kMediaNamespace, "GET_STATUS", polls + 2));

  // Pause toggles: PAUSE while playing; PAUSED stops the polling; PLAY while paused.
  controller->pause();
  ASSERT_TRUE(waitSent(cast::kMediaNamespace, "PAUSE"));
  EXPECT_EQ(sent(cast::kMediaNamespace, "PAUSE")[0]["mediaSessionId"], 7);
  receiverSays(cast::kMediaNamespace, mediaStatus("PAUSED", 0), kTransport);
  ASSERT_TRUE(
      runUntil([&] { return controller->status()->playerState() == kOCMediaPlayerStatePaused; }));
  // Three virtual seconds would bring further polls if playback were still being followed. The
  // count is compared only after PLAY has arrived: messages of one connection keep their order, so
  // a poll sent during the pause would have been received before it.
  const size_t pausedPolls = sent(cast::kMediaNamespace, "GET_STATUS").size();
  advance(3 * kNsPerSec);
  controller->pause();
  ASSERT_TRUE(waitSent(cast::kMediaNamespace, "PLAY"));
  EXPECT_EQ(sent(cast::kMediaNamespace, "GET_STATUS").size(), pausedPolls);

  // The receiver never answered the PLAY, so the last known state is still paused: seeking does
  // not depend on a PLAYING status.
  controller->seekToPosition(42);
  ASSERT_TRUE(waitSent(cast::kMediaNamespace, "SEEK"));
  EXPECT_EQ(sent(cast::kMediaNamespace, "SEEK")[0]["currentTime"], 42.0);

  // Stop: the companion app's stop, then STOP of the media session.
  controller->stop();
  ASSERT_TRUE(waitSent(cast::kMediaNamespace, "STOP"));
  // Read without a wait of its own, because the update is sent ahead of the STOP that has just
  // arrived on the same connection.
  const auto update = sent(cast::kAppStatusNamespace, "APP_UPDATE");
  ASSERT_EQ(update.size(), 1u);
  EXPECT_EQ(update[0]["stop"], 1);

  // Disconnect: STOP of the application, the state notification without user info.
  const size_t before = stateInfos.size();
  // This STOP travels on the receiver namespace and ends the application; the earlier one, on the
  // media namespace, ended only the media session. The controller may keep its device manager a
  // little longer, so that is checked after one more second.
  controller->disconnect();
  ASSERT_TRUE(waitSent(cast::kReceiverNamespace, "STOP"));
  ASSERT_TRUE(runUntil([&] { return stateInfos.size() > before; }));
  EXPECT_TRUE(stateInfos.back().empty());
  advance(kNsPerSec);
  EXPECT_EQ(controller->deviceManager(), nullptr);
  EXPECT_TRUE(failureInfos.empty());
}

// The application becomes known while the receiver is on standby, and the CONNECT to it must wait
// until a status says that standby is over. A LAUNCH_ERROR in between must neither report a
// failure nor stop this from happening.
TEST_F(ChromecastControllerTest, StandbyStatusWaitsAndLaunchErrorChangesNothing) {
  if (!test::RunInPrivateNetwork(Topology::kLoopback)) return;
  ASSERT_TRUE(startReceiver("standby"));
  controller->playOnDevice(device, "http://127.0.0.1:9/a.mp4", "Kestrovia", nullptr);
  ASSERT_TRUE(runUntil([&] { return controller->receiverApp() != nullptr; }));
  advance(kNsPerSec);
  ASSERT_TRUE(waitSent(cast::kReceiverNamespace, "LAUNCH"));
  receiverSays(cast::kReceiverNamespace,
               {{"type", "LAUNCH_ERROR"}, {"requestId", 1}, {"reason", "NOT_FOUND"}});
  receiverSays(cast::kReceiverNamespace, receiverStatus(true));
  // A status without "applications" keeps the list; only the active one connects.
  receiverSays(cast::kReceiverNamespace,
               {{"type", "RECEIVER_STATUS"}, {"status", {{"isStandBy", true}, {"volume", 3}}}});
  advance(kNsPerSec);
  // The predicate is never true, so this simply lets real time pass in which an unwanted CONNECT
  // could reach the receiver. The one expected below is the CONNECT to the receiver platform.
  runUntil([] { return false; }, 300);
  EXPECT_EQ(sent(cast::kConnectionNamespace, "CONNECT").size(), 1u);
  EXPECT_TRUE(controller->receiverApp()->transportId().empty());
  // This status carries no application, so the transport id the controller now connects to can
  // only come from the list it kept from the standby status.
  receiverSays(cast::kReceiverNamespace,
               {{"type", "RECEIVER_STATUS"}, {"status", {{"isStandBy", false}}}});
  ASSERT_TRUE(waitSent(cast::kConnectionNamespace, "CONNECT", 2));
  EXPECT_EQ(controller->receiverApp()->transportId(), kTransport);
  const auto app = controller->receiverApp()->mediaReceiverApplication();
  ASSERT_TRUE(app);
  // The scripted statuses carry an empty status text, so this wording does not come from the
  // receiver.
  EXPECT_EQ(app->statusText, "Ready To Cast");
  // A later status sends no second CONNECT.
  receiverSays(cast::kReceiverNamespace, receiverStatus(false));
  runUntil([] { return false; }, 300);
  EXPECT_EQ(sent(cast::kConnectionNamespace, "CONNECT").size(), 2u);
  EXPECT_TRUE(failureInfos.empty());
}

// By the advance() calls, the first request starts at 0 s and LOAD goes out at 2 s; the second
// request is made at 10 s. At 23 s the first request's 20 s have passed but only 13 s of the
// second's, so nothing may stop. At 31 s the second has waited 21 s, and its watchdog ends the
// session.
TEST_F(ChromecastControllerTest, WatchdogActsOnlyForTheLatestRequest) {
  if (!test::RunInPrivateNetwork(Topology::kLoopback)) return;
  ASSERT_TRUE(startReceiver("watchdog"));
  ASSERT_NO_FATAL_FAILURE(playUntilLoad("http://127.0.0.1:9/a.mp4"));
  EXPECT_EQ(controller->playbackAttempt(), 1);
  advance(8 * kNsPerSec);
  // The second request reuses the connected connection: LOAD at once, no LAUNCH.
  controller->playOnDevice(device, "http://127.0.0.1:9/b.mp4", "Kestrovia", nullptr);
  ASSERT_TRUE(waitSent(cast::kMediaNamespace, "LOAD", 2));
  EXPECT_EQ(sent(cast::kReceiverNamespace, "LAUNCH").size(), 1u);
  advance(13 * kNsPerSec);  // the first request's 20 s are over
  EXPECT_TRUE(sent(cast::kReceiverNamespace, "STOP").empty());
  EXPECT_NE(controller->deviceManager(), nullptr);
  advance(8 * kNsPerSec);  // and now the second's
  ASSERT_TRUE(waitSent(cast::kReceiverNamespace, "STOP"));
  ASSERT_TRUE(waitSent(cast::kMediaNamespace, "STOP"));
  ASSERT_TRUE(runUntil([&] { return !stateInfos.empty() && stateInfos.back().empty(); }));
}

// The receiver answers none of the polls here, so a single PLAYING status has to be enough to hold
// the watchdog off beyond its 20 s.
TEST_F(ChromecastControllerTest, PlayingStatusKeepsTheWatchdogQuiet) {
  if (!test::RunInPrivateNetwork(Topology::kLoopback)) return;
  ASSERT_TRUE(startReceiver("quiet"));
  ASSERT_NO_FATAL_FAILURE(playUntilLoad("http://127.0.0.1:9/a.mp4"));
  receiverSays(cast::kMediaNamespace, mediaStatus("PLAYING", 0), kTransport);
  ASSERT_TRUE(runUntil([&] { return playing(); }));
  advance(21 * kNsPerSec, 100 * kNsPerMs);
  EXPECT_TRUE(sent(cast::kReceiverNamespace, "STOP").empty());
}

// A failure is reported once for a play request, however many reconnects fail after it. Once the
// receiver is back, the controller must rejoin the session that was playing instead of loading the
// media again.
TEST_F(ChromecastControllerTest, BrokenConnectionReportsOnceAndReconnects) {
  if (!test::RunInPrivateNetwork(Topology::kLoopback)) return;
  ASSERT_TRUE(startReceiver("before"));
  ASSERT_NO_FATAL_FAILURE(playUntilLoad("http://127.0.0.1:9/a.mp4"));
  receiverSays(cast::kMediaNamespace, mediaStatus("PLAYING", 0), kTransport);
  ASSERT_TRUE(runUntil([&] { return playing(); }));

  receiver->stop();
  ASSERT_TRUE(runUntil([&] { return failureInfos.size() == 1; }));
  EXPECT_EQ(std::any_cast<int>(failureInfos[0].at("KSTNChromecastFailureReasonKey")), 2);
  EXPECT_EQ(std::any_cast<std::string>(failureInfos[0].at("KSTNChromecastFailureAlertHeader")),
            "Playback Error");
  EXPECT_EQ(std::any_cast<std::string>(failureInfos[0].at("KSTNChromecastFailureAlertMessage")),
            "Failed to load requested item");
  EXPECT_TRUE(controller->reconnectPending());
  // Each reconnect 1.0 s after the failure fails again (nothing listens): no new report.
  for (int i = 0; i < 3; ++i) {
    // Each turn fires the reconnect that is due, then waits until its failure has set up the next
    // one. Without that wait the following second could pass with no reconnect scheduled.
    advance(kNsPerSec);
    ASSERT_TRUE(runUntil([&] { return controller->reconnectPending(); }));
  }
  EXPECT_EQ(failureInfos.size(), 1u);

  // The receiver is back (a new certificate): LAUNCH, then GET_STATUS for the
  // earlier session, and no second LOAD.
  ASSERT_TRUE(startReceiver("after"));
  // A reconnect that reaches the receiver before it takes connections fails
  // like any other and is made again a second later (a loaded machine may
  // take more than one).
  bool connected = false;
  // Each turn releases one reconnect and gives its CONNECT a limited time to arrive. Only the new
  // receiver's messages are looked at, so the CONNECT of the lost connection cannot end the loop
  // early.
  for (int i = 0; i < 10 && !connected; ++i) {
    advance(kNsPerSec);
    connected =
        runUntil([&] { return !sent(cast::kConnectionNamespace, "CONNECT").empty(); }, 2000);
  }
  ASSERT_TRUE(connected);
  ASSERT_TRUE(runUntil(
      [&] { return controller->receiverApp() != nullptr && !controller->reconnectPending(); }));
  advance(kNsPerSec);
  ASSERT_TRUE(waitSent(cast::kReceiverNamespace, "LAUNCH"));
  receiverSays(cast::kReceiverNamespace, receiverStatus(false));
  ASSERT_TRUE(waitSent(cast::kMediaNamespace, "GET_STATUS"));
  advance(kNsPerSec);
  ASSERT_TRUE(runUntil([&] {
    for (const auto& g : sent(cast::kMediaNamespace, "GET_STATUS"))
      if (g["mediaSessionId"] == 7) return true;
    return false;
  }));
  // Two seconds are more than the one-second delay that precedes a LOAD on the normal road, so a
  // LOAD that was merely waiting would have been sent by now.
  advance(2 * kNsPerSec);
  EXPECT_TRUE(sent(cast::kMediaNamespace, "LOAD").empty());
  EXPECT_EQ(failureInfos.size(), 1u);
}

// Disconnecting has to cancel the pending reconnect and keep new ones from being set up.
TEST_F(ChromecastControllerTest, DisconnectEndsTheReconnects) {
  if (!test::RunInPrivateNetwork(Topology::kLoopback)) return;
  // Nothing listens: the connection fails at once.
  controller->playOnDevice(device, "http://127.0.0.1:9/a.mp4", "Kestrovia", nullptr);
  ASSERT_TRUE(runUntil([&] { return failureInfos.size() == 1; }));
  advance(kNsPerSec);
  // The second just passed fired the first reconnect. Waiting for another one to be pending puts
  // the disconnect in the middle of the retry cycle, not before it has begun.
  ASSERT_TRUE(runUntil([&] { return controller->reconnectPending(); }));
  controller->disconnect();
  EXPECT_FALSE(controller->reconnectPending());
  // Long enough for three reconnects at one a second, had the disconnect left the cycle running.
  advance(3 * kNsPerSec);
  EXPECT_FALSE(controller->reconnectPending());
  EXPECT_EQ(controller->deviceManager(), nullptr);
  // A new play request is a new attempt: its failure is reported again.
  controller->playOnDevice(device, "http://127.0.0.1:9/a.mp4", "Kestrovia", nullptr);
  ASSERT_TRUE(runUntil([&] { return failureInfos.size() == 2; }));
}

TEST_F(ChromecastControllerTest, APlayRequestClosesTheConnectionThatNeverOpened) {
  if (!test::RunInPrivateNetwork(Topology::kLoopback)) return;
  ASSERT_TRUE(startReceiver("second"));
  controller->playOnDevice(device, "http://127.0.0.1:9/a.mp4", "Kestrovia", nullptr);
  // The test keeps its own reference, so it can still ask the first connection for its state after
  // the controller has replaced it.
  const auto first = controller->deviceManager();
  ASSERT_TRUE(first);
  // Before the first connection reports, a second request replaces it.
  controller->playOnDevice(device, "http://127.0.0.1:9/b.mp4", "Kestrovia", nullptr);
  const auto second = controller->deviceManager();
  // A connection that is already up would be reused, as in WatchdogActsOnlyForTheLatestRequest;
  // one that has not reported yet is replaced.
  EXPECT_NE(first, second);
  ASSERT_TRUE(runUntil([&] { return controller->receiverApp() != nullptr; }));
  ASSERT_TRUE(runUntil([&] { return !first->connected(); }));
  // Gives a late report from the replaced connection time to come in. It must neither displace the
  // second connection nor count as a playback failure.
  runUntil([] { return false; }, 300);
  EXPECT_EQ(controller->deviceManager(), second);
  EXPECT_TRUE(failureInfos.empty());
}

TEST_F(ChromecastControllerTest, SelectingAnotherDeviceEndsTheSession) {
  if (!test::RunInPrivateNetwork(Topology::kLoopback)) return;
  ASSERT_TRUE(startReceiver("select"));
  ASSERT_NO_FATAL_FAILURE(playUntilLoad("http://127.0.0.1:9/a.mp4"));
  const size_t before = stateInfos.size();
  // The notification's other two fields are empty and the test never calls disconnect(), so the
  // notification alone has to bring about the STOP, the empty state notification and the closed
  // connection.
  NotificationCenter::defaultCenter().post(
      {ChromecastController::kCurrentDeviceChangedNotification, {}, {}});
  ASSERT_TRUE(waitSent(cast::kReceiverNamespace, "STOP"));
  ASSERT_TRUE(runUntil([&] { return stateInfos.size() > before; }));
  EXPECT_TRUE(stateInfos.back().empty());
  ASSERT_TRUE(runUntil([&] {
    for (const auto& e : receiver->events())
      if (e.value("event", "") == "disconnect") return true;
    return false;
  }));
  EXPECT_TRUE(failureInfos.empty()) << "our own close is no failure";
}

// The routes the playback task, the stop task and the façade call reach the
// library's one controller.
TEST_F(ChromecastControllerTest, TheFindersRoutesReachTheSharedController) {
  if (!test::RunInPrivateNetwork(Topology::kLoopback)) return;
  ASSERT_TRUE(startReceiver("routes"));
  // SetUp configures only the fixture's own controller, so the shared one needs its network
  // context and application id set here.
  auto shared = ChromecastController::sharedInstance();
  shared->setNetworkContext(&network.io());
  shared->setAppID(kAppID);
  // Reuses the address of the fixture's device but belongs to the shared controller; the fixture's
  // device is tied to the other controller.
  auto sharedDevice = std::make_shared<ChromecastDevice>(device->gckDevice(), shared);
  auto driver = KSTNFamilyDrivers::get(family::keys::kCast);
  // play() returns a value that is false when the request was accepted, hence ASSERT_FALSE for the
  // good case.
  ASSERT_FALSE(driver->play(
      {.device = sharedDevice,
       .url = "http://127.0.0.1:9/a.mp4",
       .features = std::make_shared<FeatureFlags>(FeatureFamilies{.chromecast = true})}));
  ASSERT_TRUE(waitSent(cast::kConnectionNamespace, "CONNECT"));
  ASSERT_TRUE(runUntil([&] { return shared->receiverApp() != nullptr; }));
  // Shows that the request reached the shared controller exactly once. It holds only if nothing
  // earlier in the process has played through that controller.
  EXPECT_EQ(shared->playbackAttempt(), 1);
  // Another family's device is not the Cast controller's to disconnect.
  driver->disconnect(std::make_shared<KSTNRendererDevice>());
  EXPECT_NE(shared->deviceManager(), nullptr);
  driver->disconnect(sharedDevice);
  ASSERT_TRUE(runUntil([&] {
    for (const auto& e : receiver->events())
      if (e.value("event", "") == "disconnect") return true;
    return false;
  }));
  // The shared controller outlives this test but was given this fixture's network context, so its
  // connection is brought to an end before the fixture goes.
  advance(kNsPerSec);
  EXPECT_EQ(shared->deviceManager(), nullptr);
}

// What the controller loads for a URL (and options) with our server at `kServer`.
struct MediaCase {
  const char* url;
  // May be null, which stands for a request without options; expectChosen passes it on unchanged.
  const KSTNPlaybackOptions* options;
  const char* mediaURL;
  const char* type;
  bool proxy;
};
const std::optional<std::string> kServer = "http://10.77.0.1:8080";

void expectChosen(const MediaCase& c) {
  SCOPED_TRACE(c.url);
  // A failed ASSERT below leaves only this helper, so the remaining cases still run, and the trace
  // names the URL of the one that failed.
  auto choice = ChromecastController::chooseMedia(c.url, c.options, kServer);
  ASSERT_TRUE(choice);
  EXPECT_EQ(choice->url, c.mediaURL);
  EXPECT_EQ(choice->contentType, c.type);
  EXPECT_EQ(choice->viaHLSProxy, c.proxy);
}

TEST(ChromecastControllerMedia, UrlAndTypeRules) {
  // The third argument is what sets this apart from a request without options: the .m3u8 URL keeps
  // its type but is no longer sent through the proxy. The fourth argument, used next, replaces the
  // type derived from the URL.
  const KSTNPlaybackOptions nativeHLS(false, false, true, std::nullopt, std::nullopt);
  const KSTNPlaybackOptions forcedType(false, false, false, std::string("video/webm"),
                                       std::nullopt);
  // A mirror URL becomes the server's address plus /spiegel, with its query kept and the chunked
  // parameter added: "?alias=CAST" grows to "?alias=CAST&chunked=true", and without a query it is
  // "?chunked=true". A forced type changes a file's type but not the live stream's, which stays
  // video/mp4.
  const MediaCase cases[] = {
      {"mirror://OurScreen?alias=CAST", nullptr,
       "http://10.77.0.1:8080/spiegel?alias=CAST&chunked=true", "video/mp4", false},
      {"mirror://OurScreen?alias=CAST", &forcedType,
       "http://10.77.0.1:8080/spiegel?alias=CAST&chunked=true", "video/mp4", false},
      {"mirror://OurScreen", nullptr, "http://10.77.0.1:8080/spiegel?chunked=true", "video/mp4",
       false},
      {"http://a/b.m3u8", nullptr, "http://a/b.m3u8", "application/vnd.apple.mpegurl", true},
      {"http://a/b.m3u8", &nativeHLS, "http://a/b.m3u8", "application/vnd.apple.mpegurl", false},
      {"http://a/b.mp4", &forcedType, "http://a/b.mp4", "video/webm", false},
      {"http://a/b.mp4", nullptr, "http://a/b.mp4", "video/mp4", false},
  };
  for (const auto& c : cases) expectChosen(c);
  EXPECT_FALSE(ChromecastController::chooseMedia("mirror://OurScreen", nullptr, std::nullopt))
      << "no server URL, nothing to load";
}

// Only the live stream's own URL is live: a file whose name or folder says
// "mirror" is loaded as the file it is.
TEST(ChromecastControllerMedia, OnlyTheLiveStreamIsLive) {
  const MediaCase cases[] = {
      {"http://10.77.0.1:8080/media/mirror.mp4", nullptr, "http://10.77.0.1:8080/media/mirror.mp4",
       "video/mp4", false},
      {"http://10.77.0.1:8080/mirror/films/a.mp4", nullptr,
       "http://10.77.0.1:8080/mirror/films/a.mp4", "video/mp4", false},
      {"http://h/mirrors/list.m3u8", nullptr, "http://h/mirrors/list.m3u8",
       "application/vnd.apple.mpegurl", true},
      {"file:///home/me/mirror://x.mp4", nullptr, "file:///home/me/mirror://x.mp4", "video/mp4",
       false},
      {"MIRROR://OurScreen?alias=CAST", nullptr,
       "http://10.77.0.1:8080/spiegel?alias=CAST&chunked=true", "video/mp4", false},
      {"mirror://OurScreen?noHWEncoder=true#x", nullptr,
       "http://10.77.0.1:8080/spiegel?noHWEncoder=true&chunked=true", "video/mp4", false},
  };
  for (const auto& c : cases) expectChosen(c);
  EXPECT_TRUE(ChromecastController::chooseMedia("http://h/mirror.mp4", nullptr, std::nullopt))
      << "a file needs no streaming server of ours";
}

}  // namespace
}  // namespace kst
