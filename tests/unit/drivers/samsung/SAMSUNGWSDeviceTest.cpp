// The Samsung Tizen device: its faces, the flip when the playback URL changes
// between a stream and a file, the app's status reports, and the TV's REST
// interface (a scripted peer on port 8001 of a private loopback namespace):
// install check, launch, store page and install polling in virtual time.
#include <gtest/gtest.h>

#include "drivers/receiverapp/ReceiverAppMessages.h"
#include "drivers/samsung/SAMSUNGWSDevice.h"
#include "platform/Settings.h"
#include "support/LoopbackHttpServer.h"
#include "support/PrivateNetwork.h"
#include "support/TestEnvironment.h"
#include "unit/drivers/samsung/SamsungTestSupport.h"

namespace kst {
namespace {

using Json = nlohmann::json;
using test::RecordingRegistry;

// The two URLs stand for the two kinds of playback that decide which face an active device shows:
// a mirrored stream keeps the native one, a local file brings back the DLNA one.
constexpr const char* kStream = "http://10.77.0.1:8080/mirror/ws/screen.ts";
constexpr const char* kFile = "file:///home/user/Movies/clip.mp4";

// Takes the finder's place as delegate. The device only reports that its app was found; it becomes
// active because this class sets the flag, so tests that wait for isActive() depend on it.
class RecordingFinder : public WSDeviceDelegate {
 public:
  void WSDeviceDetected(const std::shared_ptr<SAMSUNGWSDevice>&, bool) override {}
  void WSDeviceRemoved(const std::shared_ptr<SAMSUNGWSDevice>&) override {}
  // As the finder: an active device is not activated again.
  void WSDeviceDidBecomeActive(const std::shared_ptr<SAMSUNGWSDevice>& device) override {
    if (device->isActive()) return;
    // Counted after the guard, so repeated reports for an already active device leave the count at
    // 1.
    ++activations;
    device->setIsActiveWSDevice(true);
  }
  int activations = 0;
};

class SamsungDevice : public test::MainQueueTest {
 protected:
  void TearDown() override {
    // The setting lives in the shared Settings store and would otherwise carry the shortened
    // launch time-out over into later tests.
    Settings::standard().remove(SAMSUNGWSDevice::kLaunchTimeoutKey);
    test::MainQueueTest::TearDown();
  }
  std::shared_ptr<SAMSUNGWSDevice> makeDevice(const std::string& host = "10.77.0.2",
                                              const std::string& appId = test::kAppId) {
    auto renderer = test::tizenRenderer("uuid:dlna-tv", host, "Resolution:3840X2160,TIZEN,Y2019");
    return SAMSUNGWSDevice::initWithDevice(*renderer, finder_,
                                           test::deviceConfig(registry_, appId));
  }

  std::shared_ptr<RecordingRegistry> registry_ = std::make_shared<RecordingRegistry>();
  std::shared_ptr<RecordingFinder> finder_ = std::make_shared<RecordingFinder>();
};

TEST_F(SamsungDevice, FacesTable) {
  struct Case {
    bool active;
    std::optional<std::string> url;
    const char* alias;
    const char* uuid;
    int32_t type;
  } cases[] = {
      {false, std::nullopt, "SamsungTV", "uuid:dlna-tv", 1},
      {false, kStream, "SamsungTV", "uuid:dlna-tv", 1},
      {true, std::nullopt, "SamsungTVNative", "10.77.0.2", 1},
      {true, kStream, "SamsungTVNative", "10.77.0.2", 5},
      {true, kFile, "SamsungTV", "uuid:dlna-tv", 1},
      {true, "http://10.77.0.1:8080/mirror/ws/a.ts?noHWEncoder=true", "SamsungTV", "uuid:dlna-tv",
       1},
      {true, "http://10.77.0.1:8080/mirror/ws/a.ts?noHWEncoder=false", "SamsungTVNative",
       "10.77.0.2", 5},
      {true, "http://10.77.0.1:8080/ferlaxo/a.ts?noHWEncoder=true", "SamsungTVNative", "10.77.0.2",
       5},
      {true, "file:///tmp/ferlaxo.mp4", "SamsungTVNative", "10.77.0.2", 5},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url.value_or("no URL") + (c.active ? " active" : " inactive"));
    auto device = makeDevice();
    device->setIsActiveWSDevice(c.active);
    device->setPlaybackURL(c.url);
    EXPECT_EQ(device->alias(), c.alias);
    EXPECT_EQ(device->uuid(), c.uuid);
    EXPECT_EQ(device->mrType(), c.type);
    // The DLNA UUID stays reachable whichever face is showing, so the TV can still be matched to
    // its renderer.
    EXPECT_EQ(device->getDLNAUUID(), "uuid:dlna-tv");
  }
}

TEST_F(SamsungDevice, FileAfterStreamFlipsTheFaceAndRegistersOnce) {
  auto device = makeDevice();
  device->setIsActiveWSDevice(true);
  // Makes this TV the current device, which is the condition for the flip below to unset it.
  registry_->currentHost = "10.77.0.2";
  device->setPlaybackURL(kStream);
  device->setPlaybackURL("http://10.77.0.1:8080/mirror/ws/other.ts");
  // Going from no URL to a stream changes the type from 1 to 5 but keeps the alias and UUID, and
  // the second stream changes nothing. Neither is a flip, so the registry is left alone.
  EXPECT_TRUE(registry_->addsSnapshot().empty());
  EXPECT_EQ(registry_->unsets, 0);

  device->setPlaybackURL(kFile);
  // The file changes alias and UUID, so the current device is unset once and added once under its
  // DLNA identity.
  EXPECT_EQ(registry_->unsets, 1);
  auto adds = registry_->addsSnapshot();
  ASSERT_EQ(adds.size(), 1u);
  EXPECT_EQ(adds[0].alias, "SamsungTV");
  EXPECT_EQ(adds[0].uuid, "uuid:dlna-tv");
  EXPECT_EQ(adds[0].type, 1);

  // Another TV is current: nothing is unset, the device is re-added once more.
  registry_->currentHost = "10.77.0.99";
  device->setPlaybackURL(kStream);
  EXPECT_EQ(registry_->unsets, 1);
  // The earlier snapshot is a copy and has to be taken again. The registry's record keeps growing,
  // so the flip back is entry 1.
  adds = registry_->addsSnapshot();
  ASSERT_EQ(adds.size(), 2u);
  EXPECT_EQ(adds[1].alias, "SamsungTVNative");
  EXPECT_EQ(adds[1].uuid, "10.77.0.2");
  EXPECT_EQ(adds[1].type, 5);
}

TEST_F(SamsungDevice, AskingForTheNativePlayerClearsTheURL) {
  auto device = makeDevice();
  device->setIsActiveWSDevice(true);
  device->setPlaybackURL(kStream);
  ASSERT_EQ(device->mrType(), 5);
  // This question has a side effect: it drops the playback URL. The type therefore falls from 5 to
  // 1 while the alias stays native, as for an active device without a URL.
  EXPECT_EQ(device->doesSupportNativePlayerForDevice(), true);
  EXPECT_EQ(device->mrType(), 1);
  EXPECT_EQ(device->alias(), "SamsungTVNative");
  device->setSupportsNativePlayer(false);
  // With native support switched off, the URL is not kept, so the device has none afterwards.
  device->setPlaybackURL(kStream);
  EXPECT_FALSE(device->supportsNativePlayer());
  EXPECT_FALSE(device->playbackURL());
}

TEST_F(SamsungDevice, StatusReportsTable) {
  auto device = makeDevice();
  test::NotificationLog log({SAMSUNGWSDevice::kProgressNotification});
  // All rows go to the same device in this order, so each expectation includes what earlier rows
  // left behind. A report without a key keeps the old value: isCMAF is set by the first row and
  // holds until "stopped" sends false. Moving a row changes the expected values of those after it.
  struct Case {
    Json message;
    int32_t state;
    bool cmaf, rotation;
  } cases[] = {
      {{{"status", "none"}, {"isCMAF", true}}, 0, true, false},
      {{{"status", "ready"}}, 1, true, false},
      {{{"status", "playing"}, {"position", 3}, {"duration", 0}, {"tier", 2}}, 2, true, false},
      {{{"status", "buffering"}, {"rotation", true}}, 3, true, true},
      {{{"status", "paused"}, {"isCMAF", "yes"}, {"rotation", 1}}, 4, true, true},
      {{{"status", "finished"}}, 5, true, true},
      {{{"status", "stopped"}, {"isCMAF", false}}, 6, false, true},
      {{{"status", "error"}}, 7, false, true},
      {{{"status", "dancing"}}, 7, false, true},  // outside the table: posted, no change
      {{{"status", 4}}, 7, false, true},
      {Json::object(), 7, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message.dump());
    device->processMessage(c.message);
    EXPECT_EQ(device->playbackState(), c.state);
    EXPECT_EQ(device->doesSupportCMAF(), c.cmaf);
    EXPECT_EQ(device->doesNativePlayerHandleStreamOrientation(), c.rotation);
  }
  // Must neither change the device nor post; an extra notification would break the size check
  // below.
  device->processMessage(Json::array({1, 2}));  // no object: ignored
  drain();
  const auto posted = log.named(SAMSUNGWSDevice::kProgressNotification);
  // One notification for each row, in order and with the message unchanged, including the unknown
  // status, the numeric status and the empty object.
  ASSERT_EQ(posted.size(), std::size(cases));
  for (size_t i = 0; i < posted.size(); ++i) EXPECT_EQ(posted[i], cases[i].message);
}

// ---- the TV's REST interface ----

struct RESTPeer {
  // The port is fixed, so two peers cannot listen at once. Tests with a table create the peer
  // inside the loop so that it is gone before the next row binds the port, and they run in a
  // private network namespace to keep clear of other listeners.
  explicit RESTPeer(test::LoopbackHttpServer::Handler handler)
      : server(std::move(handler), {.port = SAMSUNGWSDevice::kRESTPort}) {}
  // Splits the traffic by purpose: GET is the install check, POST the launch and PUT the store
  // page. The copies keep the order of arrival.
  std::vector<test::RecordedRequest> with(const std::string& method) const {
    std::vector<test::RecordedRequest> out;
    for (const auto& r : server.requests())
      if (r.method == method) out.push_back(r);
    return out;
  }
  test::LoopbackHttpServer server;
};

TEST_F(SamsungDevice, InstallCheckTable) {
  if (!test::RunInPrivateNetwork(test::Topology::kLoopback)) return;
  // Being found depends on the body as well as the status. A 404 saying the app "is not running"
  // still means it is installed, while a 200 with another app's ID or an unparsable body means it
  // is not. Only the 401 row leaves the TV not connected.
  struct Case {
    int status;
    std::string body;
    bool found, allowed, unauthorized;
  } cases[] = {
      {200, R"({"id":"KstRcv0417.KestroviaReceiver","running":false,"visible":false})", true, true,
       false},
      {404, R"({"message":"KstRcv0417.KestroviaReceiver is not running"})", true, true, false},
      {200, R"({"id":"org.other.App"})", false, true, false},
      {200, std::string("\x01\xff garbage {", 12), false, true, false},
      {401, "", false, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    RESTPeer peer(
        [&](const test::RecordedRequest&) { return test::CannedResponse(c.status, {}, c.body); });
    test::NotificationLog log({SAMSUNGWSDevice::kUnauthorizedNotification});
    // The finder is shared by all rows, so its count starts again for each.
    finder_->activations = 0;
    auto device = makeDevice("127.0.0.1");
    // Empty until the callback runs, which keeps "no answer yet" apart from the answer false.
    std::optional<bool> answer;
    device->isNativePlayerInstalled([&](bool installed) { answer = installed; });
    ASSERT_TRUE(runUntil([&] { return answer.has_value(); }));
    EXPECT_EQ(*answer, c.found);
    EXPECT_EQ(device->isReceiverAppFound(), c.found);
    EXPECT_EQ(device->nativeAppState(), c.found ? 1 : 0);
    EXPECT_EQ(finder_->activations, c.found ? 1 : 0);
    // Connected means that the TV let us ask, not that the app is there: a 200 for org.other.App
    // gives found false but connected true.
    EXPECT_EQ(device->isConnected(), c.allowed);
    // The check counts as done even when the TV refuses it.
    EXPECT_EQ(device->getIsNativeAppInstallOnDeviceCheckedFlag(), true);
    auto gets = peer.with("GET");
    ASSERT_EQ(gets.size(), 1u);
    EXPECT_EQ(gets[0].target, "/api/v2/applications/KstRcv0417.KestroviaReceiver");
    EXPECT_EQ(gets[0].header("Content-Type"), "application/json");
    EXPECT_EQ(gets[0].header("charset"), "UTF-8");
    drain();
    auto posted = log.named(SAMSUNGWSDevice::kUnauthorizedNotification);
    if (c.unauthorized) {
      ASSERT_EQ(posted.size(), 1u);
      EXPECT_EQ(posted[0], (Json{{"ErrorCode", 401},
                                 {"DeviceFriendlyName", "Living Room TV"},
                                 {"DeviceProductCap", "Resolution:3840X2160,TIZEN,Y2019"}}));
    } else {
      EXPECT_TRUE(posted.empty());
    }
  }
}

TEST_F(SamsungDevice, NoTVAnsweringCountsAsNotInstalled) {
  if (!test::RunInPrivateNetwork(test::Topology::kLoopback)) return;
  auto device = makeDevice("127.0.0.1");  // nothing listens on 8001
  std::optional<bool> answer;
  device->isNativePlayerInstalled([&](bool installed) { answer = installed; });
  ASSERT_TRUE(runUntil([&] { return answer.has_value(); }));
  EXPECT_FALSE(*answer);
  EXPECT_EQ(device->getIsNativeAppInstallOnDeviceCheckedFlag(), true);
  // This separates a TV that is not answering from one that answers without having the app: both
  // report false to the callback, but the latter counts as connected.
  EXPECT_EQ(device->isConnected(), false);
}

TEST_F(SamsungDevice, LaunchTable) {
  if (!test::RunInPrivateNetwork(test::Topology::kLoopback)) return;
  // The stalled row ends only when this time-out expires, which must happen before the 8000
  // allowed to runUntil below runs out.
  Settings::standard().set(SAMSUNGWSDevice::kLaunchTimeoutKey, 2000);
  // A 404 still reports success to the caller, because the store page is opened instead and no
  // error is posted. A refusal and a stall both report failure and post a code.
  struct Case {
    const char* name;
    test::CannedResponse answer;
    bool launched;
    std::optional<int> errorCode;
    size_t storePages;
  } cases[] = {
      {"allowed", test::CannedResponse(200, {}, "{\"ok\":true}"), true, std::nullopt, 0},
      {"refused", test::CannedResponse(401, {}, ""), false, 401, 0},
      {"not found", test::CannedResponse(404, {}, "{\"message\":\"Not Found\"}"), true,
       std::nullopt, 1},
      {"stalled",
       [] {
         test::CannedResponse r;
         // The peer never replies, so the 408 expected for this row is produced on the device's
         // side and not read from a response.
         r.silent = true;
         return r;
       }(),
       false, 408, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RESTPeer peer([&](const test::RecordedRequest& r) {
      // Only the launch gets the row's answer; the store page request that may follow is accepted
      // with 200.
      return r.method == "POST" ? c.answer : test::CannedResponse(200, {}, "");
    });
    test::NotificationLog log({SAMSUNGWSDevice::kUnauthorizedNotification});
    auto device = makeDevice("127.0.0.1");
    std::optional<bool> answer;
    device->launchNativePlayerIfRequired([&](bool ok) { answer = ok; });
    ASSERT_TRUE(runUntil([&] { return answer.has_value(); }, 8000));
    EXPECT_EQ(*answer, c.launched);
    EXPECT_EQ(device->isNativeAppConnected(), c.launched);
    auto posts = peer.with("POST");
    ASSERT_EQ(posts.size(), 1u);
    EXPECT_EQ(posts[0].target, "/api/v2/applications/KstRcv0417.KestroviaReceiver");
    if (c.storePages) {
      // The callback may run before the PUT has arrived, so wait for it. The two requests are the
      // POST and the PUT.
      ASSERT_TRUE(peer.server.waitForRequests(2));
      auto puts = peer.with("PUT");
      ASSERT_EQ(puts.size(), c.storePages);
      EXPECT_EQ(puts[0].target, "/api/v2/applications/3202411029931");
    }
    drain();
    auto posted = log.named(SAMSUNGWSDevice::kUnauthorizedNotification);
    // Exactly one notification for the refused and stalled rows, none for the other two.
    ASSERT_EQ(posted.size(), c.errorCode ? 1u : 0u);
    if (c.errorCode) {
      EXPECT_EQ(posted[0]["ErrorCode"], *c.errorCode);
    }
  }
}

TEST_F(SamsungDevice, MissingAppOpensTheStorePageAndPollsElevenTimes) {
  if (!test::RunInPrivateNetwork(test::Topology::kLoopback)) return;
  RESTPeer peer([](const test::RecordedRequest& r) {
    // This 404 lacks the "is not running" text that would mean an installed app, so each check
    // finds nothing and polling runs to its limit.
    return test::CannedResponse(r.method == "GET" ? 404 : 200, {}, "{\"message\":\"Not Found\"}");
  });
  test::NotificationLog log({SAMSUNGWSDevice::kProgressNotification});
  auto device = makeDevice("127.0.0.1");
  device->requestNativePlayerInstallation();
  // The flag holds the number of the next recheck, so 1 means the first check is over and the
  // timer for recheck 1 is set. Waiting for it matters, since advancing the clock earlier would
  // miss that timer.
  ASSERT_TRUE(runUntil([&] { return device->installationPollingFlag() == 1; }));
  ASSERT_TRUE(peer.server.waitForRequests(2));
  auto puts = peer.with("PUT");
  ASSERT_EQ(puts.size(), 1u);
  EXPECT_EQ(puts[0].target, "/api/v2/applications/3202411029931");
  EXPECT_TRUE(device->isInstallPageLaunched());
  EXPECT_EQ(device->playbackState(), 6);
  drain();
  EXPECT_EQ(log.named(SAMSUNGWSDevice::kProgressNotification),
            (std::vector<Json>{{{"status", "paused"}}, {{"status", "stopped"}}}));

  // Before recheck n there have been n GETs, the first check included. Recheck 1 takes the count
  // from 1 to 2 and the flag from 1 to 2; recheck 11 takes the count from 11 to 12 and the flag to
  // 0, which ends the polling.
  for (uint64_t recheck = 1; recheck <= 11; ++recheck) {
    SCOPED_TRACE(recheck);
    // Stopping one millisecond short and then adding it pins the interval exactly: a recheck that
    // came early would already show in the count.
    advance(SAMSUNGWSDevice::kInstallPollNs - kNsPerMs);
    EXPECT_EQ(peer.with("GET").size(), recheck);  // not yet due
    advance(kNsPerMs);
    const uint64_t flag = recheck == 11 ? 0 : recheck + 1;
    ASSERT_TRUE(runUntil([&] { return device->installationPollingFlag() == flag; }));
    EXPECT_EQ(peer.with("GET").size(), recheck + 1);
  }
  EXPECT_FALSE(device->isInstallPageLaunched());
  // The rechecks only ask; none of them opens the store page again.
  EXPECT_EQ(peer.with("PUT").size(), 1u);
  advance(3 * SAMSUNGWSDevice::kInstallPollNs);
  // 12 is the first check plus eleven rechecks. Three more intervals add none, so no timer is left
  // running.
  EXPECT_EQ(peer.with("GET").size(), 12u);

  // The next request opens the page again and polls anew.
  device->requestNativePlayerInstallation();
  ASSERT_TRUE(runUntil([&] { return device->installationPollingFlag() == 1; }));
  // 15 requests in all: the 12 GETs and one PUT from the first run, then a new GET and a new PUT.
  ASSERT_TRUE(peer.server.waitForRequests(15));
  EXPECT_EQ(peer.with("PUT").size(), 2u);
}

TEST_F(SamsungDevice, AppFoundWhilePollingEndsIt) {
  if (!test::RunInPrivateNetwork(test::Topology::kLoopback)) return;
  // Atomic because the peer's handler may read it on another thread while the test changes it.
  std::atomic<bool> installed{false};
  RESTPeer peer([&](const test::RecordedRequest&) {
    return test::CannedResponse(200, {},
                                installed ? "{\"id\":\"KstRcv0417.KestroviaReceiver\"}" : "{}");
  });
  auto device = makeDevice("127.0.0.1");
  device->requestNativePlayerInstallation();
  ASSERT_TRUE(runUntil([&] { return device->installationPollingFlag() == 1; }));
  // Changed only after the flag has reached 1, so the first check surely saw the empty object and
  // it is the recheck that finds the app.
  installed = true;
  advance(SAMSUNGWSDevice::kInstallPollNs);
  ASSERT_TRUE(runUntil([&] { return device->isActive(); }));
  EXPECT_EQ(finder_->activations, 1);
  advance(3 * SAMSUNGWSDevice::kInstallPollNs);
  // The first check and the one recheck that succeeded. Three further intervals bring no more, so
  // finding the app cancels the remaining rechecks.
  EXPECT_EQ(peer.with("GET").size(), 2u);
}

TEST_F(SamsungDevice, OnlyOurOwnAppIsPolledFor) {
  if (!test::RunInPrivateNetwork(test::Topology::kLoopback)) return;
  RESTPeer peer([](const test::RecordedRequest&) { return test::CannedResponse(200, {}, "{}"); });
  // With a different app ID the request still checks once and reports "stopped", but no recheck is
  // scheduled.
  auto device = makeDevice("127.0.0.1", "org.other.Receiver");
  device->requestNativePlayerInstallation();
  ASSERT_TRUE(runUntil([&] { return device->playbackState() == 6; }));
  // Lets the request after the check arrive before the clock moves. Only one of the two is a GET,
  // as the last line confirms.
  ASSERT_TRUE(peer.server.waitForRequests(2));
  advance(3 * SAMSUNGWSDevice::kInstallPollNs);
  // The flag stays 0 after three full intervals and the GET count stays at 1, whereas our own app
  // would have been asked about three more times.
  EXPECT_EQ(device->installationPollingFlag(), 0u);
  EXPECT_FALSE(device->isInstallPageLaunched());
  EXPECT_EQ(peer.with("GET").size(), 1u);
}

}  // namespace
}  // namespace kst
