// What a renderer controller makes of the states its renderer reports, and
// how it plays the playlist posted to it, on a ManualClock: the reports are
// applied to the state record as a poll would apply them. The renderers are
// relay players selected in a registry of the test's own; their playback
// requests become held tasks that note the request as the playback task does.
#include <gtest/gtest.h>

#include <stdlib.h>

#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include "KSTNCommon/KSTNNotifications.h"
#include "KSTNDLNA/Control/KSTNMediaControllerWrapper.h"
#include "KSTNDLNA/Control/KSTNMediaRenderer.h"
#include "KSTNDLNA/Control/KSTNMoviePlayerObserver.h"
#include "KSTNDLNA/Control/KSTNTaskManager.h"
#include "KSTNDLNA/Server/KSTNProxyConnection.h"
#include "KSTNDLNA/Server/KSTNProxyService.h"
#include "KSTNModel/KSTNRendererCapabilitiesManager.h"
#include "KSTNModel/MediaItems/KSTNMediaItem.h"
#include "KSTNModel/MediaItems/KSTNMediaPlayList.h"
#include "RendererTestSupport.h"
#include "platform/NotificationCenter.h"
#include "platform/Settings.h"
#include "support/LoopbackHttpServer.h"
#include "support/TestEnvironment.h"
#include "unit/KSTNDLNA/Server/ServerTestSupport.h"

namespace kst {
namespace {

using ItemPtr = std::shared_ptr<KSTNMediaItem>;
using RendererPtr = std::shared_ptr<KSTNMediaRenderer>;

// The default for both play() and report(), so a test that names no URL has its renderer report
// the very clip it was asked to play.
constexpr const char* kClipURL = "http://10.0.0.9:8080/clip.mp4";
// Alerts are compared as one string with its parts joined by bars. This one follows a URI status,
// at once or after the replays run out.
const std::string kContentAlert =
    "1|Device cannot play the content.|Please try again or choose another piece of content.";
// Expected for an ERROR_OCCURRED status, and also when the proxy watchdog fires with the replays
// used up.
const std::string kDeviceAlert =
    "1|Error occurred on device.|Please try again or reset your play-out device.";

// One call of the playback task factory. The item is kept as a pointer, so a test can check that a
// replay uses the same object and not merely an equal URL.
struct Request {
  ItemPtr item;
  uint32_t flags;
};

class RendererStateTest : public test::MainQueueTest {
 protected:
  // The factory and the environment switch are in place before the registry is built, and the
  // observers come last. The factory and the observers capture this fixture, so TearDown has to
  // undo each of them.
  void SetUp() override {
    MainQueueTest::SetUp();
    // The built-in list, so that model names bring their workarounds.
    // (A list already loaded by an earlier test of the process is kept.)
    (void)KSTNRendererCapabilitiesManager::defaultManager().setDevicesListFromData(
        KSTNRendererCapabilitiesManager::standardCapabilities());
    delegate_ = std::make_shared<test::AlertDelegate>();
    setLibraryDelegate(delegate_);
    // Stands in for the real playback task. Each request lands in requests_, and noting its URI
    // and item on the renderer is what lets a later report of that URI lead back to the same item.
    KSTNTaskManager::setPlaybackTaskFactory([this](const RendererPtr& r, const ItemPtr& item,
                                                   uint32_t flags,
                                                   const auto&) -> KSTNTaskManager::TaskPtr {
      requests_.push_back({item, flags});
      r->setLastRequestedURI(item->uri());
      r->setLastRequestedMediaItem(item);
      return std::make_shared<test::HeldTask>(r, TaskTypePlayback, false);
    });
    setenv(KSTNMediaControllerWrapper::kShowAllDevicesSwitch, "1", 1);
    registry_ = std::make_unique<KSTNMediaControllerWrapper>(nullptr);
    auto& center = NotificationCenter::defaultCenter();
    for (const char* name : {KSTNMediaRenderer::kHostPlaybackStartedNotification,
                             KSTNMediaRenderer::kHostDidStopPlayingNotification,
                             KSTNMediaRenderer::kDidStopPlayingContentNotification,
                             KSTNMediaRenderer::kBufferingChangedNotification})
      subscriptions_.push_back(center.observe(name, [this](const Notification& n) {
        // Buffering changes are only counted, because their order relative to the other
        // notifications does not matter here. The rest are kept by name in the order they arrive.
        if (n.name == KSTNMediaRenderer::kBufferingChangedNotification)
          ++bufferingChanges_;
        else if (!n.object.has_value())  // not the library core's public re-post of the end
          events_.push_back(n.name);
      }));
  }
  // The subscriptions go first, so that nothing posted while the registry is torn down reaches a
  // callback of this fixture. The factory, the delegate and the stored device selection outlive
  // the fixture unless they are reset here, and would leak into the next test.
  void TearDown() override {
    subscriptions_.clear();
    registry_.reset();
    unsetenv(KSTNMediaControllerWrapper::kShowAllDevicesSwitch);
    KSTNTaskManager::setPlaybackTaskFactory(nullptr);
    setLibraryDelegate({});
    Settings::standard().remove(KSTNMediaControllerWrapper::kLastSelectedDeviceUUIDKey);
    MainQueueTest::TearDown();
  }

  // A relay renderer (of that capability alias) made current; its first
  // report ends its initialisation.
  RendererPtr select(const std::string& alias = "") {
    // The counter gives every renderer of one test its own uuid (r1, r2 and so on), so a table
    // test can select a new one for each row without meeting the state of the row before.
    const std::string uuid = "r" + std::to_string(++made_);
    auto device = test::relay(uuid, "TV " + uuid);
    // The alias is set before the registry sees the device, so it is there by the time a
    // controller is selected for it.
    if (!alias.empty()) device->setAlias(alias);
    registry_->addMediaRenderer(device);
    drain();
    EXPECT_TRUE(registry_->setCurrentDeviceWithUUID(uuid, false));
    drain();
    auto r = registry_->currentMediaRenderer();
    report(r, "NO_MEDIA_PRESENT", "OK", 0, "");
    EXPECT_FALSE(r->initializing());
    // Drops what selecting and initialising caused, so a test sees just its own notifications.
    // requests_ is not cleared, which is why the table tests compare against a count taken after
    // play().
    events_.clear();
    bufferingChanges_ = 0;
    return r;
  }
  // Posts a playlist of one item as the movie-player observer does, for the current controller.
  ItemPtr play(const std::string& url = kClipURL, double position = 0) {
    // The duration is passed as 0, so the item starts without one; the tests that need a duration
    // set it or let a report supply it. A position above 0 makes the playlist seek at its start.
    auto playlist = KSTNMoviePlayerObserver::mediaPlayListWithURL(url, position, 0, "t", nullptr);
    // The post is handed to the controller on the main queue, so the playback request exists only
    // after drain().
    KSTNNotifications::Post(KSTNMediaRenderer::kSetRendererPlaylistNotification,
                            KSTNPlaylistHandOver{.items = playlist});
    drain();
    return playlist->currentMediaItem();
  }
  // One poll's batch, then the controller's state handling.
  void report(const RendererPtr& r, const char* state, const char* status, double position = 0,
              const std::string& uri = kClipURL, const std::string& metadata = "") {
    apply(r, state, status, position, uri, metadata);
    r->didUpdateRendererState();
    drain();
  }
  // A batch the controller is not told about (its poll was no longer valid).
  static void apply(const RendererPtr& r, const char* state, const char* status, double position,
                    const std::string& uri, const std::string& metadata = "") {
    auto& s = r->state();
    // Transport and position are set inside one begin/end pair, so they count as a single batch,
    // as from one poll.
    s.beginUpdates();
    s.didReceiveTransportInfo(std::string(state), std::string(status), 1);
    // Each batch carries the same track duration of 300.7 seconds.
    // AZeroDurationIsTakenFromTheRenderer relies on its fraction to show that it is cut to 300.
    s.didReceivePositionInfo(1, uri, metadata, 300.7, position);
    s.endUpdates();
  }
  // The task types in queue order, so back() is the task added last. Playback tasks are held and
  // stay in the queue, where the tests can still find them.
  static std::vector<int> kinds(const RendererPtr& r) {
    std::vector<int> out;
    for (const auto& t : r->taskManager()->taskQueue()) out.push_back(t->taskType());
    return out;
  }
  // Rounding matters because the arguments are often differences of decimals. 1.0 - 0.9 is
  // slightly below 0.1 in binary, and truncating it would leave the clock one nanosecond short of
  // a limit that a test means to reach exactly.
  void advanceSeconds(double seconds) {
    advance(std::llround(seconds * kNsPerSec), 100 * kNsPerMs);
  }

  std::shared_ptr<test::AlertDelegate> delegate_;
  std::unique_ptr<KSTNMediaControllerWrapper> registry_;
  // Grows over the whole test, across every renderer selected in it.
  std::vector<Request> requests_;
  std::vector<std::string> events_;
  // Counts changes in either direction, so buffering that starts and ends again adds 2.
  size_t bufferingChanges_ = 0;
  std::vector<Subscription> subscriptions_;
  int made_ = 0;
};

// The first request comes from play() and each of three errors adds one, which makes four. The
// fourth error adds none and reports failure 6 with the alert instead.
TEST_F(RendererStateTest, ContentErrorsReplayThreeTimesThenTheContentAlert) {
  auto r = select();
  const auto item = play();
  ASSERT_EQ(requests_.size(), 1u);
  EXPECT_EQ(r->taskToFinish(), TaskTypePlayback);
  for (int replay = 1; replay <= 3; ++replay) {
    SCOPED_TRACE(replay);
    report(r, "TRANSITIONING", "URI");
    // The same error on the next report is not acted on again.
    report(r, "TRANSITIONING", "URI");
    ASSERT_EQ(requests_.size(), 1u + replay);
    // The replay has to carry the same item object, with the metadata flag set.
    EXPECT_EQ(requests_.back().item, item);
    EXPECT_EQ(requests_.back().flags, KSTNPlaybackFlagSendMetadata);
    EXPECT_EQ(r->retryCount(), replay);
    // A report without an error ends the current one. Without it the next URI status would count
    // as the same error and cause no replay.
    report(r, "TRANSITIONING", "OK");
  }
  EXPECT_TRUE(delegate_->alerts.empty());
  report(r, "TRANSITIONING", "URI");
  EXPECT_EQ(requests_.size(), 4u);
  EXPECT_EQ(delegate_->failures, std::vector<int>{6});
  EXPECT_EQ(delegate_->alerts, std::vector<std::string>{kContentAlert});
}

// The same status leads to different results depending on the transport state, the awaited task
// and the replays already made. In these rows failure 6 belongs to a request that never began to
// play and 7 to playback that was under way.
TEST_F(RendererStateTest, ErrorStatesByStateAndWaitedTask) {
  const struct {
    const char* what;
    const char* alias;
    const char* state;
    const char* status;
    int32_t retries;
    KSTNTaskType waitingFor;
    // Whether the report leads to exactly one more playback request.
    bool replays;
    std::vector<int> failures;
    std::string alert;
    // A replay raises the count by one and running out of replays leaves it at 3, while the device
    // error during playback takes it from 2 back to 0.
    int32_t retriesAfter;
  } cases[] = {
      {"URI while transitioning replays",
       "",
       "TRANSITIONING",
       "URI",
       0,
       TaskTypePlayback,
       true,
       {},
       "",
       1},
      {"URI after three replays reports 6",
       "",
       "TRANSITIONING",
       "URI",
       3,
       TaskTypePlayback,
       false,
       {6},
       kContentAlert,
       3},
      {"URI on a stopped renderer while playing reports 7 at once",
       "",
       "STOPPED",
       "URI",
       0,
       TaskTypePlaybackFinished,
       false,
       {7},
       kContentAlert,
       0},
      {"a device error while playing: 7, the device alert, replays counted anew",
       "",
       "PLAYING",
       "ERROR_OCCURRED",
       2,
       TaskTypePlaybackFinished,
       false,
       {7},
       kDeviceAlert,
       0},
      {"a device error while a seek is awaited tells the host nothing",
       "",
       "TRANSITIONING",
       "ERROR_OCCURRED",
       0,
       TaskTypeSeek,
       false,
       {},
       kDeviceAlert,
       0},
      {"ERROR_OCCURRED with the picture-display workaround is no error",
       "XBMC",
       "PLAYING",
       "ERROR_OCCURRED",
       0,
       TaskTypePlaybackFinished,
       false,
       {},
       "",
       0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The delegate is shared by all rows, so its records are emptied before each.
    delegate_->alerts.clear();
    delegate_->failures.clear();
    auto r = select(c.alias);
    play();
    const size_t before = requests_.size();
    // Set after play(), because the request itself makes the controller wait for TaskTypePlayback
    // and would overwrite the row's value.
    r->setTaskToFinish(c.waitingFor);
    r->setRetryCount(c.retries);
    report(r, c.state, c.status);
    EXPECT_EQ(requests_.size(), before + (c.replays ? 1 : 0));
    EXPECT_EQ(delegate_->failures, c.failures);
    EXPECT_EQ(delegate_->alerts,
              c.alert.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.alert});
    EXPECT_EQ(r->retryCount(), c.retriesAfter);
  }
}

// Two equal errors in a row give one failure and one alert. The OK in between makes the third
// error a new one, hence {7, 7} and two alerts.
TEST_F(RendererStateTest, ADeviceErrorActsOnceUntilAReportWithoutError) {
  auto r = select();
  play();
  report(r, "PLAYING", "OK");
  // The PLAYING report has moved the wait from the request to the end of playback; failure 7 below
  // depends on that.
  ASSERT_EQ(r->taskToFinish(), TaskTypePlaybackFinished);
  report(r, "PLAYING", "ERROR_OCCURRED");
  report(r, "PLAYING", "ERROR_OCCURRED");
  EXPECT_EQ(delegate_->failures, std::vector<int>{7});
  EXPECT_EQ(delegate_->alerts, std::vector<std::string>{kDeviceAlert});
  report(r, "PLAYING", "OK");
  report(r, "PLAYING", "ERROR_OCCURRED");
  EXPECT_EQ(delegate_->failures, (std::vector<int>{7, 7}));
  EXPECT_EQ(delegate_->alerts.size(), 2u);
  // Never a replay for a device error.
  EXPECT_EQ(requests_.size(), 1u);
}

// Each row forces the awaited task, sends one report and checks what is awaited next, what was
// posted and whether the item was requested again. The end of content is posted only in the row
// where nothing follows; with autoplay the host hears of the stop alone.
TEST_F(RendererStateTest, TaskAccomplishmentAndTheHostNotifications) {
  const std::string started = KSTNMediaRenderer::kHostPlaybackStartedNotification;
  const std::string stopped = KSTNMediaRenderer::kHostDidStopPlayingNotification;
  const std::string ended = KSTNMediaRenderer::kDidStopPlayingContentNotification;
  const struct {
    const char* what;
    const char* alias;
    int32_t autoplay;
    KSTNTaskType before;
    const char* state;
    const char* status;
    // The raw value of the task awaited afterwards. 8 is TaskTypePlaybackFinished, as the PREPARE
    // row shows by leaving it unchanged, and -1 means that nothing is awaited. The autoplay rows
    // also expect -1, although they send a new request.
    int32_t after;
    std::vector<std::string> events;
    // Requests made by autoplay on top of the one from play().
    size_t replays;
  } cases[] = {
      {"playing after a playback request",
       "",
       0,
       TaskTypePlayback,
       "PLAYING",
       "OK",
       8,
       {started},
       0},
      {"playing after the initialisation task",
       "",
       0,
       TaskTypeInit,
       "PLAYING",
       "OK",
       8,
       {started},
       0},
      {"playing after a seek posts nothing", "", 0, TaskTypeSeek, "PLAYING", "OK", 8, {}, 0},
      {"paused after a pause toggle", "", 0, TaskTypePause, "PAUSED_PLAYBACK", "OK", -1, {}, 0},
      {"paused while a seek is awaited", "", 0, TaskTypeSeek, "PAUSED_PLAYBACK", "OK", 2, {}, 0},
      {"stopped with PREPARE while playing changes nothing",
       "",
       0,
       TaskTypePlaybackFinished,
       "STOPPED",
       "PREPARE",
       8,
       {},
       0},
      {"stopped after playback without autoplay",
       "",
       0,
       TaskTypePlaybackFinished,
       "STOPPED",
       "OK",
       -1,
       {stopped, ended},
       0},
      {"no media after playback, autoplay 1 plays again",
       "",
       1,
       TaskTypePlaybackFinished,
       "NO_MEDIA_PRESENT",
       "OK",
       -1,
       {stopped},
       1},
      {"stopped after playback, autoplay 2 plays the next (the only) item",
       "",
       2,
       TaskTypePlaybackFinished,
       "STOPPED",
       "OK",
       -1,
       {stopped},
       1},
      {"stopped after playback, autoplay 3 plays one at random",
       "",
       3,
       TaskTypePlaybackFinished,
       "STOPPED",
       "OK",
       -1,
       {stopped},
       1},
      {"stopped after the initialisation task", "", 0, TaskTypeInit, "STOPPED", "OK", -1, {}, 0},
      {"stopped while a playback request waits",
       "",
       0,
       TaskTypePlayback,
       "STOPPED",
       "OK",
       1,
       {},
       0},
      {"stopped while a playback request waits, picture-display workaround",
       "XBMC",
       0,
       TaskTypePlayback,
       "STOPPED",
       "OK",
       -1,
       {},
       0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    registry_->setAutoplay(c.autoplay);
    auto r = select(c.alias);
    play();
    // Counted after play(), so the difference at the end is due to the report alone.
    const size_t before = requests_.size();
    // Turned on for every row, so that the last check can tell the rows that end playback, which
    // switch it off, from those that must leave it alone.
    r->setUsingProxy(true);
    r->setTaskToFinish(c.before);
    report(r, c.state, c.status);
    EXPECT_EQ(r->taskToFinish(), c.after);
    EXPECT_EQ(events_, c.events);
    EXPECT_EQ(requests_.size(), before + c.replays);
    // Playback that ended no longer goes through the proxy.
    EXPECT_EQ(r->usingProxy(), c.events.empty() || c.events.front() != stopped);
  }
}

// Buffering is derived from the state, the position, the time the position has stood still and the
// kind of the current item. The rows play these against each other on the manual clock.
TEST_F(RendererStateTest, Buffering) {
  enum Item { kVideo, kPhoto, kNone };
  struct Step {
    // Seconds since the first step and not since the previous one; the loop advances the clock by
    // the difference.
    double atSeconds;
    const char* state;
    double position;
    bool buffering;
  };
  const struct {
    const char* what;
    const char* alias;
    Item item;
    std::vector<Step> steps;
    // Changes of the flag over the whole row, starting from not buffering. The first row runs
    // false, false, true, false and so gives 2.
    size_t changes;
  } cases[] = {
      {"a video whose position stands still for a second while playing",
       "",
       kVideo,
       {{0, "PLAYING", 42.0, false},
        {0.9, "PLAYING", 42.0, false},
        {1.0, "PLAYING", 42.0, true},
        {1.5, "PLAYING", 43.0, false}},
       2},
      {"a video paused at a standing position is not buffering",
       "",
       kVideo,
       {{0, "PLAYING", 42.0, false}, {3.0, "PAUSED_PLAYBACK", 42.0, false}},
       0},
      {"position 0 is buffering in every state but STOPPED",
       "",
       kVideo,
       {{0, "PAUSED_PLAYBACK", 0, true},
        {0.1, "TRANSITIONING", 0, true},
        {0.2, "STOPPED", 0, false}},
       2},
      {"a photo buffers only while transitioning",
       "",
       kPhoto,
       {{0, "TRANSITIONING", 0, true}, {0.1, "PLAYING", 0, false}},
       2},
      {"without a current item only transitioning counts",
       "",
       kNone,
       {{0, "PLAYING", 0, false}, {0.1, "TRANSITIONING", 7.0, true}},
       1},
      {"a renderer with a broken position never buffers",
       "PopcornHour",
       kVideo,
       {{0, "PLAYING", 0, false}, {0.1, "TRANSITIONING", 0, false}},
       0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto r = select(c.alias);
    // The extension decides the kind of item: the observer makes a photo of a .jpg URL and a video
    // of the clip.
    const std::string url = c.item == kPhoto ? "http://10.0.0.9/p.jpg" : kClipURL;
    play(url);
    // For kNone the renderer reports a URL that was never requested and sends no metadata, which
    // leaves the controller without a current item even though a playlist is playing.
    const std::string reported = c.item == kNone ? "http://10.0.0.9/other.mp4" : url;
    double at = 0;
    for (const auto& step : c.steps) {
      advanceSeconds(step.atSeconds - at);
      at = step.atSeconds;
      report(r, step.state, "OK", step.position, reported);
      EXPECT_EQ(r->state().isBuffering(), step.buffering) << step.atSeconds;
    }
    EXPECT_EQ(bufferingChanges_, c.changes);
  }
}

// The watchdog arms at TRANSITIONING for a proxied playback request and
// replays the item when the renderer never fetches it within 8.0 s.
TEST_F(RendererStateTest, ProxyWatchdog) {
  const struct {
    const char* what;
    bool proxied;
    int32_t retries;
    // Seconds after TRANSITIONING at which the renderer reports PLAYING.
    double playingAt;  // < 0: never
    size_t replays;
    std::vector<std::string> alerts;
  } cases[] = {
      {"without the proxy it never starts", false, 0, -1, 0, {}},
      {"a renderer that never fetches gets the item again", true, 0, -1, 1, {}},
      {"after three replays the user is told", true, 3, -1, 0, {kDeviceAlert}},
      {"playing in time stops it", true, 0, 5.0, 0, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    delegate_->alerts.clear();
    auto r = select();
    play();
    const size_t before = requests_.size();
    r->setUsingProxy(c.proxied);
    r->setRetryCount(c.retries);
    report(r, "TRANSITIONING", "OK");
    // The report arms the watchdog only when the playback goes through the proxy.
    EXPECT_EQ(r->proxyTimerArmed(), c.proxied);
    if (c.playingAt >= 0) {
      advanceSeconds(c.playingAt);
      report(r, "PLAYING", "OK");
      EXPECT_FALSE(r->proxyTimerArmed());
      EXPECT_FALSE(r->proxyTimerStarted());
      // With playingAt 5.0 this reaches 13.0 s after TRANSITIONING, well past the 8.0 s limit, so
      // a watchdog that was still running would have fired.
      advanceSeconds(8.0);
    } else {
      // 7.9 s and then 0.2 s more put one check on each side of the 8.0 s limit.
      advanceSeconds(7.9);
      EXPECT_EQ(requests_.size(), before);
      advanceSeconds(0.2);
    }
    EXPECT_EQ(requests_.size(), before + c.replays);
    EXPECT_EQ(delegate_->alerts, c.alerts);
    if (c.proxied && c.playingAt < 0) {
      // A replay raises the count from 0 to 1. When three were already made the user is told and
      // the count returns to 0.
      EXPECT_EQ(r->retryCount(), c.replays ? c.retries + 1 : 0);
      // It fired and is forgotten, yet counts as started: no new watchdog before the next Play.
      EXPECT_FALSE(r->proxyTimerArmed());
      EXPECT_TRUE(r->proxyTimerStarted());
      // The controller is made to wait for a playback request again, as when the watchdog first
      // armed. What still differs is that one already counts as started, and that alone has to
      // keep a second from arming.
      r->setTaskToFinish(TaskTypePlayback);
      report(r, "TRANSITIONING", "OK");
      EXPECT_FALSE(r->proxyTimerArmed());
    }
  }
}

// A real media proxy on loopback: the renderer's fetch of the proxied URL it
// was told to play starts the 8.0 s wait over; a fetch of another URL does not.
TEST_F(RendererStateTest, TheRenderersProxyFetchRestartsTheWatchdog) {
  ASSERT_TRUE(test::useLoopbackAndBuiltInCapabilities());
  // The origin serves this one body whatever the path, so both URLs of the test can be fetched
  // through the proxy.
  auto body = std::make_shared<const std::string>(64 * 1024, 'x');
  test::LoopbackHttpServer origin(
      [&](const test::RecordedRequest& r) { return test::rangeResponse(r, body, "video/mp4"); });
  KSTNProxyService proxy;
  proxy.setPortRange(0, 1);
  proxy.setListenAddress("127.0.0.1");
  // The origin listens on a port chosen at run time, so the allowed destination is put together
  // from it and must be set for the proxy to reach the origin.
  proxy.setAllowedDestinations({"127.0.0.1:" + std::to_string(origin.port())});
  ASSERT_TRUE(proxy.start());
  int fetches = 0;
  // Raised for each connection the proxy starts. The count runs on through both rounds, so the
  // wait below is for one more than before and not for a fixed number.
  auto seen = NotificationCenter::defaultCenter().observe(KSTNProxyConnection::kStartedNotification,
                                                          [&](const Notification&) { ++fetches; });
  // Gives a context with its own token and proxy URL. The requesting device gets the loopback
  // address, which is also where the raw client of this test connects from.
  auto proxied = [&](const std::string& path) {
    auto context =
        proxy.createContextForMediaItem(KSTNMediaItem::initWithUri(origin.baseURL() + path, "c"));
    auto device = std::make_shared<test::TestRendererDevice>(1);
    device->setHost("127.0.0.1");
    context->setRequestingRendererDevice(device);
    return context;
  };
  for (const bool sameURL : {true, false}) {
    SCOPED_TRACE(sameURL ? "the URL it plays" : "another URL");
    auto played = proxied("/clip.mp4");
    auto fetched = sameURL ? played : proxied("/other.mp4");
    auto r = select();
    play(played->proxyURL());
    r->setUsingProxy(true);
    report(r, "TRANSITIONING", "OK", 0, played->proxyURL());
    ASSERT_TRUE(r->proxyTimerArmed());
    const size_t before = requests_.size();
    advanceSeconds(5.0);
    // Taken before the request is sent, so that a notification arriving quickly is not missed.
    const int fetchedCount = fetches + 1;
    test::RawClient client(proxy.portNumber());
    client.send("GET /proxy/" + fetched->token() + "?t=1 HTTP/1.1\r\nHost: tv\r\n\r\n");
    // The fetch uses real sockets while the watchdog runs on the manual clock. The clock may move
    // on only after the notification has been delivered, or the restart would come too late.
    ASSERT_TRUE(runUntil([&] { return fetches == fetchedCount; }));
    EXPECT_NE(client.readHead().find("200"), std::string::npos);
    // Without a restart the watchdog fires 8.0 s after TRANSITIONING.
    advanceSeconds(3.1);
    // 5.0 + 3.1 is 8.1 s after TRANSITIONING. The fetch of another URL has not moved the limit, so
    // the item was requested again; the fetch of the played URL has moved it to 13.0 s.
    EXPECT_EQ(requests_.size(), before + (sameURL ? 0 : 1));
    // Now at 12.9 s, just before the moved limit.
    advanceSeconds(4.8);
    EXPECT_EQ(requests_.size(), before + (sameURL ? 0 : 1));
    advanceSeconds(0.2);
    // At 13.1 s the restarted watchdog has fired as well. The other round still stands at one
    // replay, so both expect the same total.
    EXPECT_EQ(requests_.size(), before + 1);
  }
}

// A proxied HLS stream is stopped by the controller itself: a PLAYING report in the last second
// starts a 4.0 s wait, after which a stop task is queued. The item lasts 120 s, so 119.0 qualifies
// and 118.9 does not.
TEST_F(RendererStateTest, EndOfAProxiedHLSStream) {
  const struct {
    const char* what;
    bool hlsProxy;
    double position;
    double playAgainAt;  // < 0: no request
    bool stops;
  } cases[] = {
      {"one second before the end, the stop follows 4.0 s later", true, 119.0, -1, true},
      {"a playback request within the 4.0 s cancels it", true, 119.0, 3.9, false},
      {"earlier than one second before the end", true, 118.9, -1, false},
      {"not through the HLS proxy", false, 119.0, -1, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    events_.clear();
    auto r = select();
    const std::string url = "http://10.0.0.9:8080/hls/abc.m3u8";
    auto item = play(url);
    item->ensureMainResource()->setIsHLSProxy(c.hlsProxy);
    item->ensureMainResource()->setDuration(120);
    // The controller waits for the end of playback, not for its start, so the PLAYING report posts
    // no started notification and events_ stays empty.
    r->setTaskToFinish(TaskTypePlaybackFinished);
    report(r, "PLAYING", "OK", c.position, url);
    EXPECT_EQ(r->shouldStopHLSPlayback(), c.hlsProxy && c.position >= 119.0);
    if (c.playAgainAt >= 0) {
      advanceSeconds(c.playAgainAt);
      // A new playback request withdraws the pending stop, even 0.1 s before it is due.
      r->addPlaybackTask(item, KSTNPlaybackFlagSendMetadata, nullptr);
    }
    // Brings every row to 3.9 s after the report. The row that plays again is already there and
    // advances by 0; the others, with playAgainAt at -1, advance by the full 3.9.
    advanceSeconds(3.9 - std::max(0.0, c.playAgainAt));
    EXPECT_TRUE(events_.empty());
    advanceSeconds(0.2);
    const auto queue = kinds(r);
    EXPECT_EQ(!queue.empty() && queue.back() == TaskTypeStop, c.stops);
    // This end posts the content notification alone, without the host's stop notification that a
    // STOPPED report brings.
    EXPECT_EQ(events_,
              c.stops
                  ? std::vector<std::string>{KSTNMediaRenderer::kDidStopPlayingContentNotification}
                  : std::vector<std::string>{});
    // The flag is down in every row by now, whether the stop was carried out, cancelled or never
    // planned.
    EXPECT_FALSE(r->shouldStopHLSPlayback());
  }
}

// The current item is worked out anew as the track changes: a requested URI gives the requested
// object, an unknown one gives an item built from its metadata, and an unknown one without
// metadata gives none.
TEST_F(RendererStateTest, CurrentItemFromTheReportedTrack) {
  auto r = select();
  const auto item = play();
  report(r, "TRANSITIONING", "OK", 0, kClipURL);
  EXPECT_EQ(r->currentMediaItem(), item);
  EXPECT_EQ(r->currentURI(), kClipURL);
  const std::string didl =
      "<DIDL-Lite xmlns=\"urn:schemas-upnp-org:metadata-1-0/DIDL-Lite/\" "
      "xmlns:dc=\"http://purl.org/dc/elements/1.1/\" "
      "xmlns:upnp=\"urn:schemas-upnp-org:metadata-1-0/upnp/\"><item id=\"1\" parentID=\"0\" "
      "restricted=\"1\"><dc:title>Elsewhere</dc:title><upnp:class>object.item.audioItem</"
      "upnp:class><res protocolInfo=\"http-get:*:audio/mpeg:*\">http://10.0.0.7/a.mp3</res></item>"
      "</DIDL-Lite>";
  report(r, "PLAYING", "OK", 1, "http://10.0.0.7/a.mp3", didl);
  ASSERT_NE(r->currentMediaItem(), nullptr);
  EXPECT_EQ(r->currentMediaItem()->title(), "Elsewhere");
  // An item known only from the renderer's metadata is not offered for sharing.
  EXPECT_FALSE(r->currentMediaItem()->shareable());
  report(r, "PLAYING", "OK", 2, "http://10.0.0.7/b.mp3", "");
  EXPECT_EQ(r->currentMediaItem(), nullptr);
  // The host hears every report's status.
  EXPECT_EQ(delegate_->statuses.back(), KSTNRendererTransportStatusOK);
  // The status reaches the delegate even though the controller has no current item at this point.
  report(r, "PLAYING", "URI", 2, "http://10.0.0.7/b.mp3", "");
  EXPECT_EQ(delegate_->statuses.back(), KSTNRendererTransportStatusURI);
}

TEST_F(RendererStateTest, AZeroDurationIsTakenFromTheRenderer) {
  auto r = select();
  const auto item = play();
  // This report carries the 300.7 s too, yet the item's duration is still 0 afterwards; the gap is
  // filled only when the track changes back during playback.
  report(r, "TRANSITIONING", "OK", 0, kClipURL);
  ASSERT_EQ(r->currentMediaItem(), item);
  ASSERT_EQ(item->mainResource()->duration(), 0);
  // The track changed away and back between two reports the controller saw:
  // the same item, and the renderer's duration fills the gap in whole seconds.
  apply(r, "TRANSITIONING", "OK", 0, "http://10.0.0.9/x.mp4");
  report(r, "PLAYING", "OK", 1, kClipURL);
  EXPECT_EQ(r->currentMediaItem(), item);
  EXPECT_EQ(item->mainResource()->duration(), 300);
}

// ---- playlists ----

TEST_F(RendererStateTest, APostedPlaylistReachesOnlyTheCurrentController) {
  auto first = select();
  auto second = select();
  ASSERT_FALSE(first->finishing());  // kept for reuse, but no longer current
  play();
  EXPECT_EQ(first->playlist(), nullptr);
  const auto taken = second->playlist();
  ASSERT_NE(taken, nullptr);
  // The registry and the controller share one playlist object.
  EXPECT_EQ(registry_->currentMediaPlaylist(), taken);
  ASSERT_EQ(requests_.size(), 1u);
  EXPECT_EQ(requests_[0].item->uri(), kClipURL);
  // A finishing controller takes none.
  second->finish();
  play("http://10.0.0.9/other.mp4");
  // The playlist from before is still in place and no request was added, so the new one was
  // ignored altogether.
  EXPECT_EQ(second->playlist(), taken);
  EXPECT_EQ(requests_.size(), 1u);
}

// The start position becomes a seek task queued behind the playback task. Queuing it also clears
// the playlist's seekAtStart, so a replay does not jump to 30 s again.
TEST_F(RendererStateTest, AStartPositionSeeksOnceAfterThePlaybackRequest) {
  auto r = select();
  const auto item = play(kClipURL, 30.0);
  EXPECT_EQ(kinds(r), (std::vector<int>{TaskTypePlayback, TaskTypeSeek}));
  auto seek = std::dynamic_pointer_cast<KSTNSeekTask>(r->taskManager()->taskQueue().back());
  ASSERT_NE(seek, nullptr);
  EXPECT_DOUBLE_EQ(seek->seekPosition(), 30.0);
  EXPECT_FALSE(r->playlist()->seekAtStart());
  // A replay starts at the beginning.
  report(r, "TRANSITIONING", "URI");
  EXPECT_EQ(requests_.size(), 2u);
  // The replay's playback task is last in the queue, so no second seek was added behind it.
  EXPECT_EQ(kinds(r).back(), TaskTypePlayback);
}

// The controller needs a playlist, so a plain list is turned into one. It takes its type from the
// current item, its autoplay from the registry, and starts at 0 without a seek.
TEST_F(RendererStateTest, APlainItemListBecomesAPlaylistOfItsCurrentItemsKind) {
  registry_->setAutoplay(1);
  auto r = select();
  auto list = std::make_shared<KSTNMediaItemList>();
  auto video = KSTNMediaItem::initWithUri("http://10.0.0.9/v.mp4", "v");
  video->setMediaType(KSTNMediaTypeVideo);
  auto audio = KSTNMediaItem::initWithUri("http://10.0.0.9/a.mp3", "a");
  audio->setMediaType(KSTNMediaTypeAudio);
  list->addItem(video);
  list->addItem(audio);
  // Makes the audio item current. The first item is a video, so a type taken from the start of the
  // list would show up as wrong.
  list->setCurrentMediaIndex(1);
  KSTNNotifications::Post(KSTNMediaRenderer::kSetRendererPlaylistNotification,
                          KSTNPlaylistHandOver{.items = list});
  drain();
  auto playlist = r->playlist();
  ASSERT_NE(playlist, nullptr);
  EXPECT_EQ(playlist->playlistType(), KSTNPlaylistTypeAudio);
  EXPECT_EQ(playlist->currentTrackPosition(), 0);
  EXPECT_FALSE(playlist->seekAtStart());
  EXPECT_EQ(playlist->autoplay(), 1);
  EXPECT_EQ(registry_->currentMediaPlaylist(), playlist);
  EXPECT_EQ(kinds(r), std::vector<int>{TaskTypePlayback});
}

// Readiness leads to a request only if the call reports success and names the playlist's own
// current item. The second call passes another object with the same URL and title, which is not
// enough: the objects are compared, not their contents.
TEST_F(RendererStateTest, OnlyTheReadyCurrentItemIsPlayed) {
  auto r = select();
  const auto item = play();
  r->playlistItemReady(item, false);
  r->playlistItemReady(KSTNMediaItem::initWithUri(kClipURL, "t"), true);
  drain();
  EXPECT_EQ(requests_.size(), 1u);
  r->playlistItemReady(item, true);
  drain();
  // The same item can be played again when it is reported ready once more.
  EXPECT_EQ(requests_.size(), 2u);
}

// The playlist is released before the stop is queued, so an item that becomes ready late cannot
// start playback again behind the stop.
TEST_F(RendererStateTest, StopDropsThePlaylistBeforeTheStop) {
  auto r = select();
  play();
  auto playlist = r->playlist();
  r->stopRenderer();
  EXPECT_EQ(r->playlist(), nullptr);
  EXPECT_EQ(kinds(r).back(), TaskTypeStop);
  // The dropped playlist calls back no more; the registry keeps it.
  playlist->prepareCurrentItem();
  drain();
  // Still the one request from play(), although the dropped playlist prepared its item.
  EXPECT_EQ(requests_.size(), 1u);
  EXPECT_EQ(registry_->currentMediaPlaylist(), playlist);
}

TEST_F(RendererStateTest, TakingAPlaylistStopsPollingUntilTheNextTask) {
  auto r = select();
  ASSERT_TRUE(r->taskManager()->pollingTimerArmed());
  // Even a null list goes through the step that stops the polling timer.
  r->setMediaItemList(nullptr);
  EXPECT_FALSE(r->taskManager()->pollingTimerArmed());
}

// There is no logo to show here, so both calls come down to dropping the playlist and queuing one
// stop task. stopWithLogo() does so only on a stopped renderer and returns whether it did;
// resetRenderer() does not look at the state.
TEST_F(RendererStateTest, LogoAndResetBecomeStopsWithoutALogoItem) {
  const struct {
    const char* what;
    const char* state;
    bool reset;
    bool asked;
  } cases[] = {
      {"stop with logo on a stopped renderer", "STOPPED", false, true},
      {"stop with logo while playing does nothing", "PLAYING", false, false},
      {"reset whatever the state", "PLAYING", true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto r = select();
    play();
    report(r, c.state, "OK");
    // Taken after the report, so just the task added by the call is counted.
    const size_t queued = kinds(r).size();
    if (c.reset)
      r->resetRenderer();
    else
      EXPECT_EQ(r->stopWithLogo(), c.asked);
    EXPECT_EQ(r->playlist() == nullptr, c.asked);
    EXPECT_EQ(kinds(r).size(), queued + (c.asked ? 1 : 0));
    if (c.asked) {
      EXPECT_EQ(kinds(r).back(), TaskTypeStop);
    }
  }
}

// Initialisation completes with the first report after initRenderer(), and that is when the stored
// playlist is requested. The stored entry is used up by it, so a later initialisation does not
// play it a second time.
TEST_F(RendererStateTest, AStoredPlaylistPlaysWhenInitialisationCompletes) {
  auto r = select();
  play();
  registry_->storePlaybackInfoForMediaRenderer(*r);
  const size_t before = requests_.size();
  r->initRenderer(false);
  report(r, "STOPPED", "OK");
  EXPECT_EQ(requests_.size(), before + 1);
  EXPECT_EQ(r->taskToFinish(), TaskTypePlaybackFinished);
  EXPECT_EQ(registry_->storedPlaylistForMediaRenderer(*r), nullptr);
}

// ---- the movie-player observer ----

TEST(MoviePlayerObserverTest, PlaylistOfOneItem) {
  const struct {
    const char* url;
    const char* filename;
    KSTNMediaType type;
  } cases[] = {
      {"http://10.0.0.9/photos/cat.jpg", "plaatje.jpg", KSTNMediaTypePhoto},
      {"http://10.0.0.9/photos/cat.JPG", "cat.JPG", KSTNMediaTypeVideo},
      {"http://10.0.0.9/live/stream", "dummy.ts", KSTNMediaTypeVideo},
      {"http://10.0.0.9/a%20b.mp4?x=1.2", "a b.mp4", KSTNMediaTypeVideo},
      {"file:///srv/media/clip.mkv", "clip.mkv", KSTNMediaTypeVideo},
      {"mirror://OurScreen", "dummy.ts", KSTNMediaTypeVideo},
  };
  auto options =
      std::make_shared<KSTNPlaybackOptions>(true, false, false, std::nullopt, std::nullopt);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    auto playlist = KSTNMoviePlayerObserver::mediaPlayListWithURL(c.url, 30.5, 12.9, "T", options);
    ASSERT_EQ(playlist->count(), 1u);
    const auto item = playlist->currentMediaItem();
    ASSERT_NE(item, nullptr);
    EXPECT_EQ(item, playlist->itemAtIndex(0));
    EXPECT_EQ(item->uri(), c.url);
    EXPECT_EQ(item->objectID(), c.url);
    EXPECT_EQ(item->title(), "T");
    EXPECT_EQ(item->filename(), c.filename);
    EXPECT_EQ(item->mediaType(), c.type);
    // The duration is cut to whole seconds, 12.9 to 12, while the start position below keeps its
    // fraction.
    EXPECT_EQ(item->mainResource()->duration(), 12);
    // The item and the playlist share the options object that was passed in.
    EXPECT_EQ(item->playbackOptions(), options);
    EXPECT_EQ(playlist->playbackOptions(), options);
    EXPECT_EQ(playlist->currentTrackPosition(), 30.5);
    // Follows from the start position of 30.5; the list's type stays general even when its single
    // item is a photo.
    EXPECT_TRUE(playlist->seekAtStart());
    EXPECT_EQ(playlist->playlistType(), KSTNPlaylistTypeAll);
    ASSERT_TRUE(playlist->deviceMediaItemList());
    EXPECT_EQ(playlist->deviceMediaItemList()->size(), 1u);
  }
}

// The product part of the identifier selects the title, and a further part such as .mac does not
// disturb it. An identifier without a product part falls back to Kestrovia.
TEST(MoviePlayerObserverTest, TitleByApplicationIdentifier) {
  const std::pair<const char*, const char*> cases[] = {
      {"com.kestrovia.Kestrovia", "Kestrovia"},
      {"tv.kestrov.tovelin.mac", "Tovelin"},
      {"tv.kestrov.lantorra", "Lantorra"},
      {"tv.kestrov", "Kestrovia"},
      {"", "Kestrovia"},
  };
  for (const auto& [identifier, title] : cases)
    EXPECT_EQ(KSTNMoviePlayerObserver::titleForApplicationIdentifier(identifier), title)
        << identifier;
}

TEST_F(RendererStateTest, TheObserversHandOverPlaysOnTheCurrentController) {
  auto r = select();
  auto& observer = KSTNMoviePlayerObserver::sharedInstance();
  observer.transferPlaybackToCurrentRenderer(
      {.url = "file:///srv/media/clip.mp4", .duration = 10, .folder = "/srv/media"});
  // Delivered after the call has returned.
  EXPECT_TRUE(requests_.empty());
  // The delegate is told within the call itself, before the playlist has been delivered to the
  // controller.
  EXPECT_EQ(delegate_->willStart, 1);
  drain();
  ASSERT_EQ(requests_.size(), 1u);
  EXPECT_EQ(requests_[0].item->uri(), "file:///srv/media/clip.mp4");
  EXPECT_EQ(requests_[0].item->title(), "Kestrovia");
  // The controller plays the observer's own playlist object, not a copy of it.
  EXPECT_EQ(r->playlist(), observer.standalonePlaylist());
  EXPECT_FALSE(observer.automaticDevicePicker());
}

// The hand-over's notification carries the request and the playlist made for it, typed.
TEST_F(RendererStateTest, TheHandOverCarriesTheRequestAndItsPlaylist) {
  select();
  std::vector<KSTNPlaylistHandOver> handOvers;
  auto seen = NotificationCenter::defaultCenter().observe(
      KSTNMediaRenderer::kSetRendererPlaylistNotification, [&](const Notification& n) {
        // The pointer leads into the notification, so the hand-over is copied out before the
        // callback returns.
        const auto* handOver = n.objectAs<KSTNPlaylistHandOver>();
        ASSERT_NE(handOver, nullptr);
        handOvers.push_back(*handOver);
      });
  auto& observer = KSTNMoviePlayerObserver::sharedInstance();
  observer.transferPlaybackToCurrentRenderer(
      {.url = "http://10.0.0.9/live.m3u8", .duration = 0, .playbackTime = 12});
  drain();
  ASSERT_EQ(handOvers.size(), 1u);
  EXPECT_EQ(handOvers[0].request.url, "http://10.0.0.9/live.m3u8");
  EXPECT_EQ(handOvers[0].request.playbackTime, 12);
  // The folder was left out of the request and arrives as unset, unlike the zero duration, which
  // was given.
  EXPECT_FALSE(handOvers[0].request.folder);
  EXPECT_EQ(handOvers[0].items, observer.standalonePlaylist());
}

}  // namespace
}  // namespace kst
