// The playback task's decisions without a network, on a ManualClock: which
// action sequence it chooses for a renderer's state, what SetURI sends, how a
// URL is typed and whether it goes through the proxy or an HLS context, and
// the URI rewriting and redaction. The capability database is the built-in
// list; a device's stored alias is its capability alias as well.
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "KSTNCommon/KSTNLogger.h"
#include "KSTNCommon/KestroviaDelegate.h"
#include "KSTNDLNA/Control/KSTNFamilyDriver.h"
#include "KSTNDLNA/Control/KSTNMediaRenderer.h"
#include "KSTNDLNA/Control/KSTNPlaybackTask.h"
#include "KSTNDLNA/Control/KSTNTaskManager.h"
#include "KSTNDLNA/Server/KSTNHLSClient.h"
#include "KSTNDLNA/Server/KSTNHLSPlaylist.h"
#include "KSTNDLNA/Server/KSTNProxyService.h"
#include "KSTNModel/KSTNFamilyTraits.h"
#include "KSTNModel/KSTNRendererCapabilitiesManager.h"
#include "KSTNModel/MediaItems/KSTNMediaItem.h"
#include "KSTNModel/MediaItems/KSTNMediaItemResource.h"
#include "KSTNModel/MediaItems/KSTNPlaybackOptions.h"
#include "drivers/roku/RokuFinder.h"
#include "drivers/samsung/SAMSUNGWSFinder.h"
#include "support/TestEnvironment.h"

namespace kst {
namespace {

using Seq = std::vector<std::string>;

// Takes the place of the app's delegate and keeps what the user would have been told. Several
// tests take a non-empty list as the sign that a task has failed.
class AlertDelegate : public KestroviaDelegate {
 public:
  std::optional<bool> showSDKAlertForType(int) override { return false; }
  bool alertFromSDK(const std::string& title, const std::string& message, int) override {
    // The bar joins both texts, so one comparison checks title and message, as in "Error
    // occurred|There was a problem...".
    alerts.push_back(title + "|" + message);
    return true;
  }
  std::vector<std::string> alerts;
};

// A device of any family: the base record is always a DLNA renderer.
struct TypedDevice : KSTNRendererDevice {
  explicit TypedDevice(int32_t type) : type_(type) {}
  // Overrides the base record's type, so a table row can ask for type 2, 4, 5 or 7 without that
  // family's own device class.
  int32_t mrType() const override { return type_; }
  int32_t type_;
};

// The tables fill this by position, so the order of the fields matters: {1, "HisenseTV", false,
// false, 255} reaches maxURL only as the fifth value. Add new fields at the end.
struct DeviceSpec {
  int32_t type = 1;
  std::string alias;
  bool nativeHLS = false;
  bool needsProxy = false;
  // Well above the longest URL used here (323 characters), so length plays no part unless a row
  // lowers it.
  int32_t maxURL = 5000;
};

class PlaybackTaskTest : public test::MainQueueTest {
 protected:
  void SetUp() override {
    MainQueueTest::SetUp();
    // The expected sequences, features and proxy choices depend on this list, so it is loaded
    // afresh for each test. A failure here is fatal and keeps the test body from running.
    ASSERT_TRUE(KSTNRendererCapabilitiesManager::defaultManager().setDevicesListFromData(
        KSTNRendererCapabilitiesManager::standardCapabilities()));
    delegate_ = std::make_shared<AlertDelegate>();
    setLibraryDelegate(delegate_);
  }
  void TearDown() override {
    // The delegate is set for the whole library, so it is taken out again before the next test;
    // otherwise alerts could still be meant for this fixture's list.
    setLibraryDelegate({});
    MainQueueTest::TearDown();
  }

  // Builds the device record first, then the renderer on top of it, and last puts in a transport
  // state as if the device had reported it. The defaults describe an idle, healthy TV.
  static std::shared_ptr<KSTNMediaRenderer> renderer(const DeviceSpec& spec,
                                                     const std::string& state = "STOPPED",
                                                     const std::string& status = "OK") {
    auto d = std::make_shared<TypedDevice>(spec.type);
    // Alias and type make up the UUID: "OON" with type 7 gives "uuid-OON7", the text
    // FamilyHandOffs expects in the driver's call.
    d->setUuid("uuid-" + spec.alias + std::to_string(spec.type));
    d->setFriendlyName("Test TV");
    d->setHost("127.0.0.9");
    // An empty alias is left unset rather than stored as an empty string.
    if (!spec.alias.empty()) d->setAlias(spec.alias);
    d->setSupportsNativeHLS(spec.nativeHLS);
    d->setNeedsProxy(spec.needsProxy);
    d->setMaxDLNAURLLength(spec.maxURL);
    auto r = KSTNMediaRenderer::initWithRendererDevice(d, nullptr, {});
    // State and status go in together between beginUpdates and endUpdates; the sequence choice
    // depends on both of them.
    r->state().beginUpdates();
    r->state().didReceiveTransportInfo(state, status, 1);
    r->state().endUpdates();
    return r;
  }
  // Returns a task that is set up but not started, so a test can either inspect its decision or
  // call start() itself. The options go in at creation, the item and the flags afterwards.
  static std::shared_ptr<KSTNPlaybackTask> task(
      const std::shared_ptr<KSTNMediaRenderer>& r, const std::string& uri, uint32_t flags = 1,
      std::shared_ptr<const KSTNPlaybackOptions> options = nullptr) {
    auto t = KSTNPlaybackTask::initWithMediaRenderer(r, options);
    auto item = KSTNMediaItem::initWithUri(uri, "Clip");
    // Even the .jpg and .m4a addresses become video items, so the image and audio types expected
    // further down come from playURL's arguments or the URL, not from the item.
    item->setMediaType(KSTNMediaTypeVideo);
    t->setMediaItem(item);
    t->setFlags(flags);
    return t;
  }

  std::shared_ptr<AlertDelegate> delegate_;
};

// The rows show which rule outranks which. A family with its own way of playing gets a bare Play,
// even with flag 0x8 or an error status. Next, an error or flag 0x8 picks the reset sequence, and
// only after that does the transport state add a Play or drop a Stop. So a Fire TV in error gets
// Stop, SetURI and not its usual SetURI, Play.
TEST_F(PlaybackTaskTest, SequenceChoice) {
  struct Case {
    const char* what;
    DeviceSpec device;
    // A bit field: the 12 in the XBMC row is 0x8 plus 0x4, so the reset sequence is chosen there
    // with bit 0x1 clear.
    uint32_t flags;
    const char* state;
    const char* status;
    // Compared as a whole, so order and repeats count: the Android TV's second Play and the
    // PLAYON's second SetURI are part of the result.
    Seq expected;
  };
  const Case cases[] = {
      {"a Cast receiver plays whatever the flags", {2, "Cast"}, 0x8, "STOPPED", "OK", {"Play"}},
      {"a Roku player", {4, "ROKU"}, 1, "PLAYING", "ERROR_OCCURRED", {"Play"}},
      {"a companion-app TV", {5, "SamsungTVNative"}, 1, "PLAYING", "OK", {"Play"}},
      {"a relay player", {7, "OON"}, 1, "NO_MEDIA_PRESENT", "OK", {"Play"}},
      {"a Fire TV with our own app", {1, "FireTVOON"}, 0x8, "STOPPED", "OK", {"Play"}},
      {"playing: the family's sequence without a trailing Play",
       {1, "SamsungTV"},
       1,
       "PLAYING",
       "OK",
       {"Stop", "SetURI"}},
      {"stopped without DontStopWhenAlreadyStopped: Play appended",
       {1, "SamsungTV"},
       1,
       "STOPPED",
       "OK",
       {"Stop", "SetURI", "Play"}},
      {"stopped with DontStopWhenAlreadyStopped: the Stop goes",
       {1, "HisenseTV"},
       1,
       "STOPPED",
       "OK",
       {"SetURI", "Play"}},
      {"no media with DontStopWhenAlreadyStopped",
       {1, "SonyTV"},
       1,
       "NO_MEDIA_PRESENT",
       "OK",
       {"SetURI", "Play"}},
      {"error occurred: the reset sequence without flag 0x8",
       {1, "XBMC"},
       1,
       "PLAYING",
       "ERROR_OCCURRED",
       {"Stop", "Reset", "SetURI"}},
      {"media end is no error",
       {1, "FireTV"},
       1,
       "PLAYING",
       "STATUS_MEDIA_END",
       {"SetURI", "Play"}},
      {"error occurred on a Fire TV: its reset sequence",
       {1, "FireTV"},
       1,
       "PLAYING",
       "ERROR_OCCURRED",
       {"Stop", "SetURI"}},
      {"flag 0x8: the reset sequence",
       {1, "XBMC"},
       12,
       "PAUSED_PLAYBACK",
       "OK",
       {"Stop", "Reset", "SetURI"}},
      {"a Fire TV gets SetURI, Play whatever the database says",
       {1, "FireTV"},
       1,
       "PLAYING",
       "OK",
       {"SetURI", "Play"}},
      {"an Android TV stopped: SetURI, Play, Play",
       {1, "ANDROIDTV"},
       1,
       "STOPPED",
       "OK",
       {"SetURI", "Play", "Play"}},
      {"InitWithMp4 with no media: SetURI in front",
       {1, "PLAYON"},
       1,
       "NO_MEDIA_PRESENT",
       "OK",
       {"SetURI", "SetURI", "Play"}},
      {"InitWithMp4 only with no media", {1, "PLAYON"}, 1, "STOPPED", "OK", {"SetURI", "Play"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto r = renderer(c.device, c.state, c.status);
    // The URL is the same for all rows, so only device, flags, state and status can change the
    // outcome.
    auto t = task(r, "http://127.0.0.1:9/clip.mp4", c.flags);
    EXPECT_EQ(t->_actionSequenceForCurrentState(), c.expected);
  }
}

// What SetURI sends: metadata unless flag 0x2, "*" as a WD TV's fourth field,
// the URI rewritten only with metadata.
TEST_F(PlaybackTaskTest, SetURIArguments) {
  // The query value holds a slash and a space, the two characters whose rewriting the first block
  // looks for: "/a b" becomes "%2Fa%20b", while the slashes of the path stay.
  const std::string uri = "http://127.0.0.1:9/v.mp4?path=/a b";
  {
    auto r = renderer({1, "HisenseTV"});
    auto t = task(r, uri, 0x1);
    t->start();
    // The test hands the type to playURL itself instead of waiting for the task to find it out. No
    // features are given, so the MP4 ones expected in the metadata are playURL's choice.
    t->playURL(uri, "video/mp4", std::nullopt);
    const auto [sent, metadata] = t->setURIArguments();
    EXPECT_EQ(sent, "http://127.0.0.1:9/v.mp4?path=%2Fa%20b");
    EXPECT_NE(metadata.find("<DIDL-Lite"), std::string::npos) << metadata;
    EXPECT_NE(metadata.find(KSTNPlaybackTask::kMP4Features), std::string::npos) << metadata;
  }
  {
    auto r = renderer({1, "HisenseTV"});
    // With 0x2 the metadata is empty and the URI goes out exactly as it came, space included.
    auto t = task(r, uri, 0x2);
    t->start();
    t->playURL(uri, "video/mp4", std::nullopt);
    const auto [sent, metadata] = t->setURIArguments();
    EXPECT_EQ(sent, uri);
    EXPECT_EQ(metadata, "");
  }
  {
    auto r = renderer({1, "WDTV"});
    auto t = task(r, uri, 0x1);
    t->start();
    t->playURL(uri, "video/mp4", std::nullopt);
    const auto [sent, metadata] = t->setURIArguments();
    EXPECT_EQ(t->mediaItem()->mainResource()->DLNA_PN(), "*");
    // The closing quote is part of the search, so the match is the last field of the protocol
    // info. The "*" in its second field is followed by a colon and cannot satisfy it.
    EXPECT_NE(metadata.find(":*\""), std::string::npos) << metadata;
  }
  // The tasks were started but not played to an end, so what they left on the main queue runs
  // here, before the fixture is taken down.
  drain();
}

// playURL's typing, content features and proxy decision for a non-HLS URL.
TEST_F(PlaybackTaskTest, ContentTypesFeaturesAndProxy) {
  // The proxy is started for real, because the proxied rows expect a "/proxy/" address in the
  // task's URI. It is the process's shared instance, hence the stop() at the end.
  auto& proxy = KSTNProxyService::sharedInstance();
  proxy.setListenAddress("127.0.0.1");
  proxy.setPortRange(0, 0);
  ASSERT_TRUE(proxy.start());
  // 19 characters of scheme and host, 300 of name and 4 of suffix make 323: too long for a row
  // with a limit of 255, short enough for the default 5000.
  const std::string longURL = "http://127.0.0.1:9/" + std::string(300, 'a') + ".mp4";
  struct Case {
    const char* what;
    DeviceSpec device;
    std::string url;
    // Without a value playURL works the type out from the URL. The suffix match minds case: p.jpg
    // gives image/jpeg, but p.JPG falls through to video/mp4.
    std::optional<std::string> type;
    // A given value is passed on, as in the MP2T row. Without one, playURL chooses by type and
    // family, unless the options force the flags.
    std::optional<std::string> features;
    std::shared_ptr<const KSTNPlaybackOptions> options;
    std::string expectedType;
    // No value means that no features may be set at all, as for the jpg.
    std::optional<std::string> expectedFeatures;
    bool proxied;
  };
  // The constructor takes three booleans in a row, which are easy to swap: the first is
  // disableProxy, the second is the one LocalFlag turns on, the third is forceNativeHLS.
  auto options = [](bool disableProxy, std::optional<std::string> type,
                    std::optional<std::string> flags) {
    return std::make_shared<const KSTNPlaybackOptions>(disableProxy, false, false, type, flags);
  };
  const Case cases[] = {
      {"an MP4 gets the MP4 features",
       {1, "HisenseTV"},
       "http://127.0.0.1:9/a.mp4",
       "video/mp4",
       std::nullopt,
       nullptr,
       "video/mp4",
       KSTNPlaybackTask::kMP4Features,
       false},
      {"the alternate MP4 features; Samsung TVs need the proxy",
       {1, "SamsungTV"},
       "http://127.0.0.1:9/a.mp4",
       "video/mp4",
       std::nullopt,
       nullptr,
       "video/mp4",
       KSTNPlaybackTask::kMP4AlternateFeatures,
       true},
      {"a Toshiba's AAC",
       {1, "ToshibaTV"},
       "http://127.0.0.1:9/a.m4a",
       "audio/mp4",
       std::nullopt,
       nullptr,
       "audio/mp4",
       KSTNPlaybackTask::kAACToshibaFeatures,
       true},
      {"MP2T is announced as DLNA TS",
       {1, "HisenseTV"},
       "http://127.0.0.1:9/a.ts",
       "video/MP2T",
       "DLNA.ORG_OP=01",
       nullptr,
       "video/vnd.dlna.mpeg-tts",
       "DLNA.ORG_OP=01",
       false},
      {"no type, a jpg",
       {1, "HisenseTV"},
       "http://127.0.0.1:9/p.jpg",
       std::nullopt,
       std::nullopt,
       nullptr,
       "image/jpeg",
       std::nullopt,
       false},
      {"no type, a JPG is no jpg",
       {1, "HisenseTV"},
       "http://127.0.0.1:9/p.JPG",
       std::nullopt,
       std::nullopt,
       nullptr,
       "video/mp4",
       KSTNPlaybackTask::kMP4Features,
       false},
      {"forced type and flags win",
       {1, "HisenseTV"},
       "http://127.0.0.1:9/a.bin",
       "audio/mpeg",
       std::nullopt,
       options(false, "video/mp4", "DLNA.ORG_OP=11"),
       "video/mp4",
       "DLNA.ORG_OP=11",
       false},
      {"a device that needs the proxy",
       {1, "HisenseTV", false, true},
       "http://127.0.0.1:9/a.mp4",
       "video/mp4",
       std::nullopt,
       nullptr,
       "video/mp4",
       KSTNPlaybackTask::kMP4Features,
       true},
      {"a URL longer than the device takes",
       {1, "HisenseTV", false, false, 255},
       longURL,
       "video/mp4",
       std::nullopt,
       nullptr,
       "video/mp4",
       KSTNPlaybackTask::kMP4Features,
       true},
      {"disableProxy keeps it direct",
       {1, "HisenseTV", false, false, 255},
       longURL,
       "video/mp4",
       std::nullopt,
       options(true, std::nullopt, std::nullopt),
       "video/mp4",
       KSTNPlaybackTask::kMP4Features,
       false},
      {"the STNNoProxy marker keeps it direct",
       {1, "HisenseTV", false, false, 255},
       longURL + "?KSTNNoProxy=1",
       "video/mp4",
       std::nullopt,
       nullptr,
       "video/mp4",
       KSTNPlaybackTask::kMP4Features,
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto r = renderer(c.device);
    auto t = task(r, c.url, 1, c.options);
    t->start();
    t->playURL(c.url, c.type, c.features);
    const auto main = t->mediaItem()->mainResource();
    EXPECT_EQ(main->contentType(), c.expectedType);
    EXPECT_EQ(main->DLNA_PN(), c.expectedFeatures);
    // The renderer's flag and the address in the task's URI are checked separately, since they
    // have to agree: a proxied row needs both, a direct row neither.
    EXPECT_EQ(r->usingProxy(), c.proxied);
    ASSERT_TRUE(t->URI());
    EXPECT_EQ(t->URI()->find("/proxy/") != std::string::npos, c.proxied) << *t->URI();
    if (!c.proxied) {
      // A direct URL is stored untouched. Escaping its query is left to setURIArguments, so it
      // must not show here.
      EXPECT_EQ(*t->URI(), c.url);
    }
    EXPECT_TRUE(t->isValid());
  }
  proxy.stop();
  drain();
}

// The odd case of "TEXT/plain" shows that the refusal ignores case. The task becomes invalid and
// has no URI, yet it counts its actions as sent, so two more seconds on the clock bring up no
// action.
TEST_F(PlaybackTaskTest, TextPlainNeverReachesTheTV) {
  auto r = renderer({1, "HisenseTV"});
  auto t = task(r, "http://127.0.0.1:9/readme");
  t->start();
  t->playURL("http://127.0.0.1:9/readme", "TEXT/plain", std::nullopt);
  EXPECT_FALSE(t->isValid());
  EXPECT_FALSE(t->URI());
  EXPECT_TRUE(t->areActionsSent());
  advance(2 * kNsPerSec);
  EXPECT_EQ(t->currentAction(), "");
}

// An HLS type on a renderer without HLS of its own goes to "/hls/"; with
// forceNativeHLS it is not re-served and, long enough, goes through the proxy.
// The context's playlist cannot be read, so the task ends with kind 2.
TEST_F(PlaybackTaskTest, RemoteHLSRoutes) {
  const std::string url = "http://127.0.0.1:9/live/index.m3u8";
  {
    auto r = renderer({1, "HisenseTV"});
    auto t = task(r, url);
    t->start();
    // The charset parameter must not hide the HLS type.
    t->playURL(url, "application/x-mpegURL; charset=utf-8", std::nullopt);
    EXPECT_TRUE(t->hlsContextId());
    EXPECT_TRUE(t->mediaItem()->mainResource()->isHLSProxy());
    // The TV is told of a transport stream, not of a playlist, since the context serves the stream
    // in the playlist's place.
    EXPECT_EQ(t->mediaItem()->mainResource()->contentType(), "video/vnd.dlna.mpeg-tts");
    // The failure comes from an attempt to fetch the playlist, so the test waits for the alert
    // instead of advancing the clock by a fixed time.
    ASSERT_TRUE(runUntil([&] { return !delegate_->alerts.empty(); }));
    // "Test TV" is the friendly name that renderer() sets.
    EXPECT_EQ(delegate_->alerts.back(),
              "Error occurred|There was a problem starting playback on Test TV. You may have to "
              "restart it and try again.");
    EXPECT_FALSE(t->URI());
  }
  {
    // The URL has 34 characters and the limit is 20, so length alone sends it through the proxy.
    auto r = renderer({1, "HisenseTV", false, false, 20});
    auto options =
        std::make_shared<const KSTNPlaybackOptions>(false, false, true, std::nullopt, std::nullopt);
    auto t = task(r, url, 1, options);
    t->start();
    t->playURL(url, "application/vnd.apple.mpegurl", std::nullopt);
    // No context may exist here: with forceNativeHLS the TV is to read the playlist itself.
    EXPECT_FALSE(t->hlsContextId());
    EXPECT_TRUE(r->usingProxy());
    EXPECT_EQ(t->mediaItem()->mainResource()->DLNA_PN(), KSTNPlaybackTask::kHLSFeatures);
  }
  drain();
}

// Only a numeric http(s) host is asked whether it is local: a name would need
// a DNS look-up on the main queue.
TEST_F(PlaybackTaskTest, LocalFlag) {
  const struct {
    const char* uri;
    bool local;
  } cases[] = {
      {"http://127.0.0.1:9/a.mp4", true},
      {"http://localhost:9/a.mp4", false},
      {"mirror://OurScreen", false},
  };
  auto options =
      std::make_shared<const KSTNPlaybackOptions>(false, true, false, std::nullopt, std::nullopt);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.uri);
    auto r = renderer({1, "HisenseTV"});
    auto t = task(r, c.uri, 1, options);
    t->start();
    // Only the local bit is compared, because the flags already hold the 1 that the task was
    // given. It is checked right after start(), so the decision cannot wait for a later step.
    EXPECT_EQ((t->flags() & KSTNPlaybackFlagLocal) != 0, c.local);
  }
  drain();
}

// What the families' drivers were handed, each under its family's name.
class RecordingDriver : public KSTNFamilyDriver {
 public:
  // Holds a reference to the caller's list, so the list has to outlive the driver. FamilyHandOffs
  // keeps it in a shared pointer and takes the drivers out before it ends.
  RecordingDriver(std::string name, std::vector<std::string>& calls)
      : name_(std::move(name)), calls_(calls) {}
  std::optional<std::string> play(const KSTNFamilyPlay& play) override {
    // Empty parts keep their separators: the relay player comes with no content type, which is why
    // its expected call has two spaces before "uuid-OON7".
    calls_.push_back(name_ + " " + play.url + " " + play.contentType + " " +
                     play.device->uuid().value_or(""));
    // No text means no error; the rows that reach this driver expect the task to end without an
    // alert.
    return std::nullopt;
  }

 private:
  std::string name_;
  std::vector<std::string>& calls_;
};
struct RecordingFinders {
  std::vector<std::string> calls;
};

// "Play" for a family driven by its own protocol hands the URL to its finder
// and ends the task; a family switched off (its own driver says so) or one no
// driver plays ends it with an error instead.
TEST_F(PlaybackTaskTest, FamilyHandOffs) {
  auto finders = std::make_shared<RecordingFinders>();
  // Drivers are installed for the whole process under a family key, so the test has to remove them
  // at the end.
  KSTNFamilyDrivers::install(family::keys::kRelay,
                             std::make_shared<RecordingDriver>("oon", finders->calls));
  KSTNFamilyDrivers::install(family::keys::kFireTV,
                             std::make_shared<RecordingDriver>("firetv", finders->calls));
  // The families' own drivers, over the process's finders; their switches are
  // the library's, all off here.
  KSTNFamilyDrivers::install(family::keys::kRoku, makeRokuDriver());
  KSTNFamilyDrivers::install(family::keys::kSamsung, makeSamsungDriver());
  auto direct =
      std::make_shared<const KSTNPlaybackOptions>(false, true, false, std::nullopt, std::nullopt);
  const struct {
    const char* what;
    DeviceSpec device;
    // An empty string means that neither recording driver may be called.
    std::string call;
    std::string error;                    // the task's error; empty: none
    // The driver is not put back after its row, so this row has to stay last: a Roku row after it
    // would see "No driver plays this TV." instead of the switched-off message.
    std::string_view withoutDriver = {};  // the family's driver taken out for the case
  } cases[] = {
      {"a relay player", {7, "OON"}, "oon http://127.0.0.1:9/a.mp4  uuid-OON7", ""},
      {"a Fire TV with our app, after the UPnP preparation",
       {1, "FireTVOON"},
       "firetv http://127.0.0.1:9/a.mp4 video/mp4 uuid-FireTVOON1",
       ""},
      {"a Cast receiver with Cast switched off", {2, "Cast"}, "", "Cast playback is switched off."},
      {"a Roku player with Roku switched off", {4, "ROKU"}, "", "Roku playback is switched off."},
      {"a Samsung TV's app with Samsung switched off",
       {5, "SamsungTVNative"},
       "",
       "Samsung playback is switched off."},
      {"a Roku player no driver plays",
       {4, "ROKU"},
       "",
       "No driver plays this TV.",
       family::keys::kRoku},
  };
  // The error the task ends with is logged; the user sees a general alert.
  KSTNLogger::instance().prepare();
  // Log lines are queued, so the queue is flushed before the file is read; otherwise a line just
  // written could be missing.
  const auto logged = [] {
    KSTNLogger::instance().flushQueue();
    return KSTNLogger::instance().logContentsOfURL(KSTNLogger::instance().currentLogURL());
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    finders->calls.clear();
    delegate_->alerts.clear();
    // The log keeps growing from row to row. Remembering its size limits the search to what this
    // row adds, so an earlier row's error cannot match.
    const size_t logStart = logged().size();
    if (!c.withoutDriver.empty()) KSTNFamilyDrivers::install(c.withoutDriver, nullptr);
    auto r = renderer(c.device);
    auto t = task(r, "http://127.0.0.1:9/a.mp4", 1, direct);
    t->start();
    // Moves the manual clock far enough for the task to get through its actions, including the
    // Fire TV's steps before its Play.
    advance(2 * kNsPerSec);
    if (c.call.empty())
      EXPECT_TRUE(finders->calls.empty());
    else
      EXPECT_EQ(finders->calls, std::vector<std::string>{c.call});
    const std::string log = logged().substr(logStart);
    if (c.error.empty()) {
      EXPECT_TRUE(delegate_->alerts.empty());
      EXPECT_EQ(log.find("task error"), std::string::npos) << log;
    } else {
      EXPECT_FALSE(delegate_->alerts.empty());
      EXPECT_NE(log.find("task error (code: 0): " + c.error), std::string::npos) << log;
    }
  }
  for (const auto key :
       {family::keys::kRelay, family::keys::kFireTV, family::keys::kRoku, family::keys::kSamsung})
    KSTNFamilyDrivers::install(key, nullptr);
}

TEST_F(PlaybackTaskTest, UnknownActionFailsTheTask) {
  auto r = renderer({1, "HisenseTV"});
  auto t = task(r, "http://127.0.0.1:9/a.mp4");
  // Called directly, without start(), so the alert can only come from the unknown action name.
  t->performAction("Rewind");
  ASSERT_TRUE(runUntil([&] { return !delegate_->alerts.empty(); }));
}

TEST(PlaybackTaskText, NativeHLSDuration) {
  // The lengths add up to 10.9 seconds and the ended playlist gives 10: the sum is cut, not
  // rounded. Cutting each segment first would give 4 + 4 + 1 = 9, so the fractions have to be
  // added before the cut.
  const std::string segments = "#EXTINF:4.5,\na.ts\n#EXTINF:4.5,\nb.ts\n#EXTINF:1.9,\nc.ts\n";
  const struct {
    const char* what;
    std::string text;
    // Zero covers several cases: a list without #EXT-X-ENDLIST, one shorter than a second, and a
    // master, which has no segments of its own.
    int64_t seconds;
  } cases[] = {
      {"an ended playlist", "#EXTM3U\n#EXT-X-TARGETDURATION:5\n" + segments + "#EXT-X-ENDLIST\n",
       10},
      {"a live one", "#EXTM3U\n#EXT-X-TARGETDURATION:5\n" + segments, 0},
      {"under a second", "#EXTM3U\n#EXTINF:0.9,\na.ts\n#EXT-X-ENDLIST\n", 0},
      {"a master", "#EXTM3U\n#EXT-X-STREAM-INF:BANDWIDTH=100000\nlow.m3u8\n", 0},
  };
  for (const auto& c : cases) {
    const KSTNHLSPlaylist playlist("http://127.0.0.1:9/index.m3u8", c.text);
    EXPECT_EQ(KSTNPlaybackTask::nativeHLSDuration(&playlist), c.seconds) << c.what;
  }
  // A null playlist is allowed and also counts as no known length.
  EXPECT_EQ(KSTNPlaybackTask::nativeHLSDuration(nullptr), 0);
}

// Only the values in the query are escaped. An escape that is already there stays, so "a%2Fb" is
// not escaped twice, while the lone percent sign in "50%" becomes "50%25". A name without "=", an
// empty value and the fragment come through as they are, and a missing URI gives an empty string.
TEST(PlaybackTaskText, RewriteURI) {
  const struct {
    std::optional<std::string> in;
    std::string out;
  } cases[] = {
      {std::nullopt, ""},
      {"http://h/a/b/x.mp4", "http://h/a/b/x.mp4"},
      {"http://h:8/plain.mp4?id=42&name=clip", "http://h:8/plain.mp4?id=42&name=clip"},
      // The value's text also stands in the path: only the query changes.
      {"http://h/a/b/x.mp4?path=/a/b", "http://h/a/b/x.mp4?path=%2Fa%2Fb"},
      // A value "/" leaves the scheme's slashes alone.
      {"http://h/x.mp4?s=/", "http://h/x.mp4?s=%2F"},
      {"http://h/x?q=a%2Fb&r=50%", "http://h/x?q=a%2Fb&r=50%25"},
      {"http://h/x?t=it's (1)#frag/x", "http://h/x?t=it%27s%20%281%29#frag/x"},
      {"http://h/x?flag&k=", "http://h/x?flag&k="},
  };
  for (const auto& c : cases) EXPECT_EQ(KSTNPlaybackTask::rewriteURI(c.in), c.out);
}

// The comparison ignores case and anything after a semicolon, but otherwise the whole type has to
// match: "application/mpegurl" looks close and is still refused.
TEST(PlaybackTaskText, HLSContentTypes) {
  for (const char* type : {"application/vnd.apple.mpegurl", "Audio/MPEGURL",
                           "application/x-mpegurl; charset=utf-8", "audio/x-mpegurl"})
    EXPECT_TRUE(KSTNPlaybackTask::isHLSContentType(type)) << type;
  for (const char* type : {"video/mp4", "application/mpegurl", "", "text/plain"})
    EXPECT_FALSE(KSTNPlaybackTask::isHLSContentType(type)) << type;
}

}  // namespace
}  // namespace kst
