// The devices-and-media façade: its renderer lists, the routing of its
// commands, and the reports of every TV family folded into its observable
// properties, on a registry of its own (no UPnP side) and the test's main queue.
#include "KSTNDLNA/Control/Kestrovia_DevicesAndMedia.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cmath>
#include <limits>
#include <thread>

#include "KSTNCommon/FeatureFlags.h"
#include "KSTNCommon/KSTNNotifications.h"
#include "KSTNCommon/KestroviaDelegate.h"
#include "KSTNDLNA/Control/KSTNFamilyDriver.h"
#include "KSTNDLNA/Control/KSTNMediaControllerWrapper.h"
#include "KSTNDLNA/Control/KSTNMediaRenderer.h"
#include "KSTNDLNA/Control/KSTNMoviePlayerObserver.h"
#include "KSTNDLNA/Tessacast/OCMediaControlChannel.h"
#include "KSTNDLNA/Tessacast/OCMediaStatus.h"
#include "KSTNModel/KSTNFamilyTraits.h"
#include "KSTNModel/KSTNPlayerPresentation.h"
#include "KSTNModel/MediaItems/KSTNMediaItem.h"
#include "KSTNModel/MediaItems/KSTNMediaItemResource.h"
#include "KSTNModel/MediaItems/KSTNMediaPlayList.h"
#include "drivers/FinderDriver.h"
#include "platform/NotificationCenter.h"
#include "platform/Settings.h"
#include "support/TestEnvironment.h"

namespace kst {
namespace {

using Facade = Kestrovia_DevicesAndMedia;
using DevicePtr = Facade::DevicePtr;

// Families answer their own renderer type; a receiver-app TV can change it.
struct TypedDevice : KSTNRendererDevice {
  // A plain field so that a test can change the answer while the device is registered: the
  // stop-retry test selects the device as Cast, which gives it a controller, and then turns it
  // into a DLNA renderer.
  int32_t type = KSTNMediaRendererTypeDLNA;
  // Empty unless a test sets it. The Samsung double knows a TV by this value, not by the device's
  // own UUID.
  std::optional<std::string> dlnaUUID;
  int32_t mrType() const override { return type; }
  std::optional<std::string> getDLNAUUID() const override { return dlnaUUID; }
};

std::shared_ptr<TypedDevice> device(const std::string& name, const std::string& host,
                                    const std::string& alias,
                                    int32_t type = KSTNMediaRendererTypeDLNA,
                                    const std::string& uuid = "") {
  auto d = std::make_shared<TypedDevice>();
  d->type = type;
  d->setFriendlyName(name);
  d->setHost(host);
  d->setAlias(alias);
  d->setUuid(uuid.empty() ? name + "@" + host + "/" + alias : uuid);
  return d;
}

// A null device becomes "(none)", so the doubles can log a call made without a device instead of
// dereferencing it.
std::string name(const DevicePtr& d) { return d ? d->friendlyName().value_or("") : "(none)"; }

// What the façade asks of renderer control, in order.
struct Recorder : Facade::Backend {
  std::vector<DevicePtr> devices;
  std::vector<std::string> calls;
  // Empty means that this backend has no answer and the question goes on to the family drivers.
  // The CMAF test sets it last, to show that an answer given here wins.
  std::optional<bool> appCMAF;
  // The default flags leave the Roku family off, which the Roku questions test relies on for its
  // first half. Tests that need a family put a new object here.
  std::shared_ptr<FeatureProtocol> flags = std::make_shared<FeatureFlags>();
  // What the current renderer is said to be playing. The image test sets it to the URL it is about
  // to show, and the second request must then end after the selection.
  std::optional<std::string> currentURI;
  std::shared_ptr<KSTNMediaItem> played;

  std::shared_ptr<FeatureProtocol> features() override { return flags; }
  std::vector<DevicePtr> knownDevices() override { return devices; }
  void selectDevice(const DevicePtr& d) override { calls.push_back("select " + name(d)); }
  std::optional<std::string> currentMediaItemURI() override { return currentURI; }
  // Logged as two digits, stopRetry first: "retry flags 10" is what a DLNA stop leaves, and "retry
  // flags 00" is what an engine or extension play sets.
  void setRetryFlags(bool stopRetry, bool retry) override {
    calls.push_back(std::string("retry flags ") + (stopRetry ? "1" : "0") + (retry ? "1" : "0"));
  }
  void stop() override { calls.push_back("stop"); }
  void clearPlaylist() override { calls.push_back("clear playlist"); }
  void togglePause() override { calls.push_back("toggle pause"); }
  // std::to_string prints a double with six decimals, so a seek to 12.9 is logged as "seek
  // 12.900000". The expected texts in the tables depend on that format.
  void seek(double s) override { calls.push_back("seek " + std::to_string(s)); }
  void playForce(const std::shared_ptr<KSTNMediaItem>& item, const Facade::OptionsPtr&) override {
    played = item;
    calls.push_back("play force " + item->uri().value_or(""));
  }
  // Logged as URL, playback time, duration and location, with both times cut to whole seconds: a
  // duration of 42.5 appears as 42. The cut is made in this log and says nothing about the
  // precision of the request. A play without a folder shows "/" as its location.
  void transferPlaybackToCurrentRenderer(const KSTNPlayRequest& request) override {
    calls.push_back("transfer " + request.url + " " + std::to_string(int(request.playbackTime)) +
                    " " + std::to_string(int(request.duration)) + " " + request.location());
  }
  void stopDeviceDiscovery() override { calls.push_back("stop discovery"); }
  void refreshServices() override { calls.push_back("refresh services"); }
  std::optional<bool> receiverAppSupportsCMAF(const DevicePtr&) override { return appCMAF; }
};

// What the families' doubles saw and answer.
struct Finders {
  // One log for all the family doubles, so the order of calls across families can be checked too,
  // as in "cast disconnect Cast" before "lg stopped Cast".
  std::vector<std::string> calls;
  // Three answers are possible: true, false, and empty for a TV that the finder does not know.
  std::optional<bool> lgCMAF, samsungCMAF;
};

// A family's finder: what its driver hands it, under the family's name.
struct RecordingFinder {
  // The log is held by reference, so the Finders object must outlive the finder. The fixture owns
  // that object and takes the drivers out of the process-wide table in TearDown, before its own
  // members go.
  RecordingFinder(std::string family, std::vector<std::string>& calls)
      : family(std::move(family)), calls(calls) {}
  void playMedia(const std::string& url, const std::string&, const DevicePtr& d) {
    calls.push_back(family + " play " + url + " " + name(d));
  }
  void pauseMediaOnDevice(const DevicePtr& d) { calls.push_back(family + " pause " + name(d)); }
  // The position arrives as an unsigned whole number because the driver in front has already
  // converted it: 12.9 comes as 12 and -3 as 0.
  void seekMedia(uint64_t seconds, const DevicePtr& d) {
    calls.push_back(family + " seek " + std::to_string(seconds) + " " + name(d));
  }
  std::string family;
  std::vector<std::string>& calls;
};
// Fills the second argument of the driver template. The doubles pass their recording finder to the
// constructor instead, so there is no process-wide finder to offer here.
std::shared_ptr<RecordingFinder> noProcessFinder() { return nullptr; }

// A family's driver as the façade reaches it: the drivers' own pause and seek
// (whole seconds cut there) over a recording finder.
struct FamilyDouble : PausingFinderDriver<RecordingFinder, &noProcessFinder> {
  // The base gets a copy of the name and the member then takes it by move. Bases are initialised
  // before members, so the move cannot empty the name that the finder receives. Inside the
  // initialiser list "calls" and "family" mean the parameters, not the members of the same name.
  FamilyDouble(std::string family, std::vector<std::string>& calls)
      : PausingFinderDriver(std::make_shared<RecordingFinder>(family, calls)),
        family(std::move(family)),
        calls(calls) {}
  std::string family;
  std::vector<std::string>& calls;
};
// Derives from the driver interface itself and not from the pausing finder driver, so nothing cuts
// the position on the way: a seek to 12.9 must be logged as "cast seek 12.900000".
struct CastDouble : KSTNFamilyDriver {
  explicit CastDouble(std::vector<std::string>& calls) : calls(calls) {}
  void pause(const DevicePtr&) override { calls.push_back("cast pause"); }
  void seek(const DevicePtr&, double s) override {
    calls.push_back("cast seek " + std::to_string(s));
  }
  void disconnect(const DevicePtr& d) override { calls.push_back("cast disconnect " + name(d)); }
  std::vector<std::string>& calls;
};
// The CMAF answers of the receiver-app finders: LG's by host, Samsung's by the renderer's UUID.
struct SamsungDouble : FamilyDouble {
  // Keeps the whole Finders object by reference, not just its log, so that a test can change the
  // CMAF answer between rows without installing a new driver.
  explicit SamsungDouble(Finders& finders) : FamilyDouble("samsung", finders.calls), f(finders) {}
  std::optional<bool> takesCMAF(const DevicePtr& d) override {
    // An empty optional is unequal to any text, so a device without a DLNA UUID gets the empty
    // answer and not false. The device is dereferenced, so a null one must be dealt with before it
    // reaches this driver.
    return d->getDLNAUUID() == "dlna-uuid" ? f.samsungCMAF : std::nullopt;
  }
  Finders& f;
};
struct LGDouble : FamilyDouble {
  explicit LGDouble(Finders& finders) : FamilyDouble("lg", finders.calls), f(finders) {}
  // Ignores the device: the table rows choose the answer through lgCMAF.
  std::optional<bool> takesCMAF(const DevicePtr&) override { return f.lgCMAF; }
  Finders& f;
  // Reports that the TV did the stopping itself. The stop table pairs this with a refresh of the
  // services, where a DLNA renderer gets the stop-retry flag.
  Stop stop(const DevicePtr& d) override {
    calls.push_back("lg stop " + name(d));
    return Stop::kStoppedByTV;
  }
  // Called on the LG driver after a stop of other families too: the table expects "lg stopped TV"
  // for a DLNA renderer and "lg stopped Cast" for a Cast receiver.
  void playStopped(const DevicePtr& d) override { calls.push_back("lg stopped " + name(d)); }
};

// The driver table is shared by the whole process, and what is put in here stays until it is
// replaced. Four drivers write to the one log.
void installDoubles(Finders& finders) {
  auto& calls = finders.calls;
  KSTNFamilyDrivers::install(family::keys::kCast, std::make_shared<CastDouble>(calls));
  KSTNFamilyDrivers::install(family::keys::kRoku, std::make_shared<FamilyDouble>("roku", calls));
  KSTNFamilyDrivers::install(family::keys::kLG, std::make_shared<LGDouble>(finders));
  KSTNFamilyDrivers::install(family::keys::kSamsung, std::make_shared<SamsungDouble>(finders));
}

// The doubles hold references into the fixture's Finders, so their keys are overwritten with null
// before that object is destroyed. The key list must match the one in installDoubles. The Roku
// questions test puts its own driver under the Roku key, and this takes that one out as well.
void removeDoubles() {
  for (auto key :
       {family::keys::kCast, family::keys::kRoku, family::keys::kLG, family::keys::kSamsung})
    KSTNFamilyDrivers::install(key, nullptr);
}

// The façade, its backend and the driver table are process-wide, so what one test leaves behind
// would reach the next. SetUp therefore puts the doubles in place and brings the façade to a known
// state, and TearDown takes the doubles out again.
class DevicesAndMediaTest : public test::MainQueueTest {
 protected:
  // The base comes first because reset() drains the main queue, and the doubles and the backend
  // are in place before reset() sends reports through the façade.
  void SetUp() override {
    MainQueueTest::SetUp();
    installDoubles(*finders);
    Facade::setBackend(recorder);
    reset();
  }
  // The façade lets go of the recorder before the fixture's members are destroyed, and the host's
  // delegate is emptied because one test installs its own. The base goes last, mirroring SetUp.
  void TearDown() override {
    Facade::setBackend(nullptr);
    removeDoubles();
    setLibraryDelegate({});
    MainQueueTest::TearDown();
  }
  // Back to a stopped façade with no playback requested or completed.
  void reset() {
    auto& f = Facade::sharedInstance();
    // The state change is applied later, on the main queue, so it is drained before the stop
    // notification is posted. While the façade still shows playing, that notification is ignored
    // and a requested playback from an earlier test or row would stay pending.
    Facade::copyState(KSTNRendererTransportStateStopped);
    drain();
    KSTNNotifications::Post(Facade::kDidStopPlayingContentNotification);
    drain();
    // Must follow the stop notification: if a playback was still requested, that notification has
    // just marked it completed, and this takes the mark back. The other order would leave the mark
    // set for the next test.
    f.changePlaybackCompleted(false);
    f.trackPosition.set(0);
    f.duration.set(0);
    f.relativePlaybackPosition.set(0);
    // The tier that the report tables expect wherever a report carries no usable tier.
    f.qualityTier.set(4);
    drain();
  }
  // reset(), then position 7 of 70 s (10 %).
  void resetWithPosition() {
    // Values that no report in the tables sends, so a property that still holds 7, 70 or 10 after
    // a report was usually left alone, and one that shows 0 was written.
    reset();
    auto& f = Facade::sharedInstance();
    f.trackPosition.set(7);
    f.duration.set(70);
    f.relativePlaybackPosition.set(10);
  }
  std::shared_ptr<Recorder> recorder = std::make_shared<Recorder>();
  std::shared_ptr<Finders> finders = std::make_shared<Finders>();
};

// ---- observable state ----

TEST_F(DevicesAndMediaTest, RendererStatesMapToTheFacadesAndMarkARequestedPlayback) {
  // The renderer's state number, the façade's number for it, and whether that state marks a
  // playback as requested.
  struct Row {
    int32_t renderer;
    int32_t facade;
    bool requested;
  };
  // From 0 to 5 the façade's number is one above the renderer's, so 1 becomes 2. Numbers outside
  // that range, tried here with 6 and -1, become 0 and request nothing.
  const Row rows[] = {{0, 1, true},  {1, 2, true}, {2, 3, false}, {3, 4, true},
                      {4, 5, false}, {5, 6, true}, {6, 0, false}, {-1, 0, false}};
  auto& f = Facade::sharedInstance();
  for (const auto& row : rows) {
    SCOPED_TRACE(row.renderer);
    // Needed for each row: the requested mark outlives a state change, so a row that sets it would
    // make the next row's false expectation fail.
    reset();
    Facade::copyState(row.renderer);
    // Always later, on the main queue.
    EXPECT_EQ(f.transportState.get(), KSTNDeviceTransportStateStopped);
    drain();
    EXPECT_EQ(f.transportState.get(), row.facade);
    EXPECT_EQ(f.playbackRequested(), row.requested);
    // A requested playback that stops is complete.
    Facade::copyState(KSTNRendererTransportStateStopped);
    // The stop has to be visible before the notification is posted, or the façade would take the
    // playback as still running and not complete it. A row that requested nothing goes through the
    // same two steps and must stay uncompleted.
    drain();
    KSTNNotifications::Post(Facade::kDidStopPlayingContentNotification);
    drain();
    EXPECT_EQ(f.playbackCompleted.get(), row.requested);
  }
}

TEST_F(DevicesAndMediaTest, TheServersLastConnectionClosingCompletesARequestedPlaybackOnce) {
  auto& f = Facade::sharedInstance();
  // Playing marks a playback as requested. That mark has to survive the early notification below,
  // since the later completion depends on it.
  Facade::copyState(KSTNRendererTransportStatePlaying);
  drain();
  // Not while the façade still shows playing.
  KSTNNotifications::Post(Facade::kDidStopPlayingContentNotification);
  drain();
  EXPECT_FALSE(f.playbackCompleted.get());
  Facade::copyState(KSTNRendererTransportStateStopped);
  drain();
  int told = 0;
  // Observed from here on, after the stop, so the counter sees just the change from false to true.
  // The second notification finds no requested playback and must not announce again.
  auto sub = f.playbackCompleted.observe([&](const bool&, const bool&) { ++told; });
  for (int i = 0; i < 2; ++i) {
    // As the streaming server posts it: from a connection thread, without an object.
    std::thread([] {
      NotificationCenter::defaultCenter().post(
          Notification{Facade::kDidStopPlayingContentNotification, {}, {}});
    }).join();
    // On the second pass the condition is already true and this returns at once, so it is the
    // drain after it that gives a wrong second announcement the chance to arrive and be counted.
    ASSERT_TRUE(runUntil([&] { return told >= 1; }, 2000));
    drain();
  }
  EXPECT_TRUE(f.playbackCompleted.get());
  EXPECT_FALSE(f.playbackRequested());
  EXPECT_EQ(told, 1);
}

TEST_F(DevicesAndMediaTest, EveryObserverIsToldOnTheMainQueueWhateverThreadReports) {
  auto& f = Facade::sharedInstance();
  // Gives the reporter thread a requested playback to complete. Without it the stop and the
  // notification it sends later would leave playbackCompleted unannounced.
  Facade::copyState(KSTNRendererTransportStatePlaying);
  drain();
  // Atomic because a wrongly delivered announcement would run on the reporter's thread at the same
  // time as others on the main one, and the test must then fail by its count and not by a data
  // race.
  std::atomic<int> told{0}, offMain{0};
  auto seen = [&] {
    ++told;
    if (!MainQueue::isMainThread()) ++offMain;
  };
  std::vector<Subscription> subs;
  subs.push_back(f.deviceCount.observe([&](auto&, auto&) { seen(); }));
  subs.push_back(f.transportState.observe([&](auto&, auto&) { seen(); }));
  subs.push_back(f.trackPosition.observe([&](auto&, auto&) { seen(); }));
  subs.push_back(f.duration.observe([&](auto&, auto&) { seen(); }));
  subs.push_back(f.relativePlaybackPosition.observe([&](auto&, auto&) { seen(); }));
  subs.push_back(f.volume.observe([&](auto&, auto&) { seen(); }));
  subs.push_back(f.mute.observe([&](auto&, auto&) { seen(); }));
  subs.push_back(f.playbackCompleted.observe([&](auto&, auto&) { seen(); }));
  subs.push_back(f.qualityTier.observe([&](auto&, auto&) { seen(); }));
  // Mixes posted notifications with direct calls of the façade's setters, since both can come from
  // a foreign thread. The reports between them touch each of the nine observed properties.
  std::thread reporter([&] {
    auto& center = NotificationCenter::defaultCenter();
    center.post({Facade::kLGProgressNotification,
                 {},
                 {{"status", std::string("playing")},
                  {"duration", 100.0},
                  {"position", 40.0},
                  {"tier", 2}}});
    center.post({Facade::kRokuProgressNotification, {}, {{"status", std::string("paused")}}});
    center.post({Facade::kCastAvailabilityNotification, {}, {{"device", std::string("x")}}});
    center.post({Facade::kCastVolumeNotification,
                 {},
                 {{Facade::kCastVolumeLevelKey, 0.5}, {Facade::kCastMuteStatusKey, true}}});
    center.post({Facade::kCastStateNotification, {}, {}});
    Facade::copyState(KSTNRendererTransportStateStopped);
    center.post({Facade::kDidStopPlayingContentNotification, {}, {}});
    f.setQualityTier(3);
    // Set near the end, after the availability report that also changes the count, so that 7 is
    // the final value and can serve as the sign that the reports were applied.
    f.setDeviceCount(7);
    f.changePlaybackCompleted(false);
  });
  // The main thread is blocked here and its queue does not run, so the reports must hand their
  // work over without waiting for it. One that waited would hang the test at this point.
  reporter.join();
  ASSERT_TRUE(runUntil([&] { return f.deviceCount.get() == 7 && !f.playbackCompleted.get(); }));
  drain();
  // A lower bound, because the exact number of announcements is not the point. It also keeps the
  // next check from passing merely because nobody was told anything.
  EXPECT_GE(told.load(), 10);
  EXPECT_EQ(offMain.load(), 0);
}

TEST_F(DevicesAndMediaTest, RelativePositionIsWholePercentWithinTheRange) {
  struct Row {
    double position, duration;
    int relative;
  };
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // The percentage is cut, not rounded: 99.99 of 100 gives 99, and 30 of 120 gives 25. A zero or
  // NaN duration, a NaN position and a negative position give 0. The row with 1e300 shows that the
  // limit of 100 must be applied before the conversion to int, which has no defined result for so
  // large a number.
  const Row rows[] = {{33.3, 100, 33}, {99.99, 100, 99}, {30, 120, 25},   {5, 0, 0},
                      {0, 0, 0},       {-5, 100, 0},     {1e300, 1, 100}, {nan, 100, 0},
                      {10, nan, 0},    {150, 100, 100}};
  for (const auto& row : rows)
    EXPECT_EQ(Facade::relativePlaybackPositionForPostion(row.position, row.duration), row.relative)
        << row.position << " of " << row.duration;
}

TEST_F(DevicesAndMediaTest, RokuAndReceiverAppReports) {
  // The expected values include the ones a report must not touch. A receiver app's report without
  // a position keeps 7, 70 and 10, while a Roku report without one writes 0. Relative positions
  // follow from the other two: 33.3 of 100 is 33, and 50 of 200 is 25.
  struct Row {
    const char* what;
    const char* notification;
    UserInfo info;
    int32_t state;
    double position, duration;
    int relative, tier;
    // True for "finished" alone. "error" ends in the same state 3 but is no completion, and since
    // reset() has cleared the requested mark, "finished" must complete without one and without the
    // server's notification.
    bool completed;
  };
  // Before each row: position 7, duration 70, relative 10, tier 4.
  const Row rows[] = {
      {"a receiver app's status and tier leave the position alone",
       Facade::kLGProgressNotification,
       {{"status", std::string("playing")}, {"tier", 2}},
       1,
       7,
       70,
       10,
       2,
       false},
      {"a receiver app's position, as text",
       Facade::kLGProgressNotification,
       {{"status", std::string("paused")}, {"position", std::string("33.3")}, {"duration", 100}},
       2,
       33.3,
       100,
       33,
       4,
       false},
      {"finished completes",
       Facade::kLGProgressNotification,
       {{"status", std::string("finished")}},
       3,
       7,
       70,
       10,
       4,
       true},
      {"a tier beyond int and a non-finite duration count as missing",
       Facade::kLGProgressNotification,
       {{"status", std::string("buffering")}, {"tier", 1e12}, {"duration", std::string("nan")}},
       6,
       7,
       70,
       10,
       4,
       false},
      {"none is no media; an unknown or missing status is undefined",
       Facade::kLGProgressNotification,
       {{"status", std::string("none")}},
       5,
       7,
       70,
       10,
       4,
       false},
      {"status text is exact",
       Facade::kLGProgressNotification,
       {{"status", std::string("Playing")}},
       0,
       7,
       70,
       10,
       4,
       false},
      {"error stops",
       Facade::kLGProgressNotification,
       {{"status", std::string("error")}},
       3,
       7,
       70,
       10,
       4,
       false},
      {"a Roku report without position puts it at 0",
       Facade::kRokuProgressNotification,
       {{"status", std::string("playing")}, {"duration", 200.0}, {"session", std::string("s1")}},
       1,
       0,
       200,
       0,
       4,
       false},
      {"a Roku report without status",
       Facade::kRokuProgressNotification,
       {{"position", 50}, {"duration", 200}},
       0,
       50,
       200,
       25,
       4,
       false},
  };
  auto& f = Facade::sharedInstance();
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    resetWithPosition();
    NotificationCenter::defaultCenter().post({row.notification, {}, row.info});
    drain();
    EXPECT_EQ(f.transportState.get(), row.state);
    EXPECT_DOUBLE_EQ(f.trackPosition.get(), row.position);
    EXPECT_DOUBLE_EQ(f.duration.get(), row.duration);
    EXPECT_EQ(f.relativePlaybackPosition.get(), row.relative);
    EXPECT_EQ(f.qualityTier.get(), row.tier);
    EXPECT_EQ(f.playbackCompleted.get(), row.completed);
  }
}

TEST_F(DevicesAndMediaTest, CastReports) {
  // Builds a status without a channel and fills in just the player state and the position. The
  // idle reason stays unset, which is what the idle row needs to arrive at state 0.
  auto status = [](int64_t player, double position) {
    OCMediaStatus::Fields fields;
    fields.playerState = player;
    fields.streamPosition = position;
    return std::make_shared<const OCMediaStatus>(1, nullptr, fields);
  };
  // A status without a duration writes 0 over the old one, so 30 seconds paused gives a relative
  // position of 0. With a duration of 120 the same 30 seconds give 25. An image state carries no
  // times and leaves 7, 70 and 10 in place.
  struct Row {
    const char* what;
    UserInfo info;
    int32_t state;
    double position, duration;
    int relative;
    // Tells a forced announcement from a silent one: missing user information announces state 3
    // although it was 3 before, while an unrelated key ends in the same state with no
    // announcement.
    int stateTold;  // transportState announcements
  };
  // Before each row: stopped, position 7, duration 70, relative 10.
  const Row rows[] = {
      {"playing",
       {{Facade::kCastStateKey, status(kOCMediaPlayerStatePlaying, 30)},
        {Facade::kCastDurationKey, 120.0}},
       1,
       30,
       120,
       25,
       1},
      {"paused without a duration",
       {{Facade::kCastStateKey, status(kOCMediaPlayerStatePaused, 30)}},
       2,
       30,
       0,
       0,
       1},
      {"buffering",
       {{Facade::kCastStateKey, status(kOCMediaPlayerStateBuffering, 0)}},
       6,
       0,
       0,
       0,
       1},
      {"idle without a reason is undefined",
       {{Facade::kCastStateKey, status(kOCMediaPlayerStateIdle, 0)}},
       0,
       0,
       0,
       0,
       1},
      {"no user information forces stopped at 0, though already stopped", {}, 3, 0, 70, 0, 1},
      {"an image state", {{Facade::kCastStateForImageKey, 2}}, 1, 7, 70, 10, 1},
      {"neither key changes nothing", {{"other", 1}}, 3, 7, 70, 10, 0},
  };
  auto& f = Facade::sharedInstance();
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    resetWithPosition();
    int told = 0;
    // Attached after the reset, whose own state announcements have already been drained and would
    // otherwise be counted.
    auto sub = f.transportState.observe([&](auto&, auto&) { ++told; });
    NotificationCenter::defaultCenter().post({Facade::kCastStateNotification, {}, row.info});
    drain();
    EXPECT_EQ(f.transportState.get(), row.state);
    EXPECT_DOUBLE_EQ(f.trackPosition.get(), row.position);
    EXPECT_DOUBLE_EQ(f.duration.get(), row.duration);
    EXPECT_EQ(f.relativePlaybackPosition.get(), row.relative);
    EXPECT_EQ(told, row.stateTold);
  }
}

// The receiver's own words, read by the media channel: a finished item ends
// the playback as completed; one the receiver cancelled only stops it.
TEST_F(DevicesAndMediaTest, CastIdleReasonFromTheReceiver) {
  struct Row {
    const char* idleReason;
    int32_t state;
    bool completed;
  } rows[] = {{"FINISHED", 3, true}, {"CANCELLED", 3, false}, {"ERROR", 3, false}};
  auto& f = Facade::sharedInstance();
  for (const auto& row : rows) {
    SCOPED_TRACE(row.idleReason);
    resetWithPosition();
    // reset() leaves the façade stopped, which is also the state that the three reasons lead to.
    // Starting from 1 makes the change visible.
    f.transportState.set(1);
    f.playbackCompleted.set(false);
    auto channel = std::make_shared<OCMediaControlChannel>();
    // Sent as text, so the status passes through the channel's own parsing. The extra pair of
    // braces makes "status" an array with one object in it; without it the value would be the
    // object itself.
    channel->didReceiveTextMessage(nlohmann::json{
        {"type", "MEDIA_STATUS"},
        {"status",
         {{{"mediaSessionId", 1},
           {"playerState", "IDLE"},
           {"idleReason", row.idleReason},
           {"currentTime", 0}}}}}.dump());
    NotificationCenter::defaultCenter().post(
        {Facade::kCastStateNotification, {}, {{Facade::kCastStateKey, channel->mediaStatus()}}});
    drain();
    EXPECT_EQ(f.transportState.get(), row.state);
    EXPECT_EQ(f.playbackCompleted.get(), row.completed);
  }
}

// Stands for the host application. An empty answer means that the host did not say whether it
// shows alerts itself, and the alert log joins title, message and type with bars.
struct AlertDelegate : KestroviaDelegate {
  std::optional<bool> answer;
  std::vector<std::string> alerts;
  std::vector<int> asked;
  std::optional<bool> showSDKAlertForType(int type) override {
    asked.push_back(type);
    return answer;
  }
  bool alertFromSDK(const std::string& title, const std::string& message, int type) override {
    alerts.push_back(title + "|" + message + "|" + std::to_string(type));
    return true;
  }
};

TEST_F(DevicesAndMediaTest, ACastFailureAlertsTheHostThatDoesNotShowItItself) {
  struct Row {
    std::optional<bool> answer;
    std::vector<std::string> alerts;
  };
  // An alert goes out for an explicit false alone; true and no answer both keep it back. The host
  // is asked with the failure's reason, 12, but the alert carries type 7. The header's markup must
  // arrive unchanged.
  const Row rows[] = {{false, {"<b>Cast</b>|It failed|7"}}, {true, {}}, {std::nullopt, {}}};
  for (const auto& row : rows) {
    // A new delegate for each row, so that the questions and alerts start empty and the
    // comparisons below prove one question per failure.
    auto delegate = std::make_shared<AlertDelegate>();
    delegate->answer = row.answer;
    setLibraryDelegate(delegate);
    NotificationCenter::defaultCenter().post(
        {Facade::kCastFailureNotification,
         {},
         {{Facade::kCastFailureReasonKey, 12},
          {Facade::kCastFailureHeaderKey, std::string("<b>Cast</b>")},
          {Facade::kCastFailureMessageKey, std::string("It failed")}}});
    drain();
    EXPECT_EQ(delegate->asked, std::vector<int>{12});
    EXPECT_EQ(delegate->alerts, row.alerts);
  }
}

TEST_F(DevicesAndMediaTest, DeviceCountFollowsTheRegistryAndAvailabilityReports) {
  setenv(KSTNMediaControllerWrapper::kShowAllDevicesSwitch, "1", 1);
  // A selection stored by an earlier test could otherwise influence the registry created below.
  // The switch is set before that registry exists and removed after its scope has ended.
  Settings::standard().remove(KSTNMediaControllerWrapper::kLastSelectedDeviceUUIDKey);
  auto& f = Facade::sharedInstance();
  {
    KSTNMediaControllerWrapper registry(nullptr);
    registry.addMediaRenderer(device("A", "10.0.0.1", "SonyTV"));
    registry.addMediaRenderer(device("B", "10.0.0.2", "SonyTV"));
    // No drain is needed here: a registry used on the main thread updates the count at once,
    // unlike the availability reports further down.
    EXPECT_EQ(f.deviceCount.get(), 2);
    int told = 0;
    auto sub = f.deviceCount.observe([&](auto&, auto&) { ++told; });
    // A listed UUID replaced: the count stays, and its observers are told once,
    // so the device manager's lists take the new record.
    registry.addMediaRenderer(device("A", "10.0.0.1", "SonyTV"));
    EXPECT_EQ(told, 1);
    EXPECT_EQ(f.deviceCount.get(), 2);
    auto& center = NotificationCenter::defaultCenter();
    // A Cast and a Roku report with user information add one each to the two registered renderers,
    // giving 4. The Cast report without any takes its one away again, giving 3.
    center.post({Facade::kCastAvailabilityNotification, {}, {{"device", std::string("c")}}});
    center.post({Facade::kRokuAvailabilityNotification, {}, {{"device", std::string("r")}}});
    drain();
    EXPECT_EQ(f.deviceCount.get(), 4);
    center.post({Facade::kCastAvailabilityNotification, {}, {}});
    drain();
    EXPECT_EQ(f.deviceCount.get(), 3);
    drain();
  }
  unsetenv(KSTNMediaControllerWrapper::kShowAllDevicesSwitch);
}

// ---- reports of renderer controllers ----

class RendererReportTest : public DevicesAndMediaTest {
 protected:
  void SetUp() override {
    DevicesAndMediaTest::SetUp();
    setenv(KSTNMediaControllerWrapper::kShowAllDevicesSwitch, "1", 1);
    Settings::standard().remove(KSTNMediaControllerWrapper::kLastSelectedDeviceUUIDKey);
    registry = std::make_unique<KSTNMediaControllerWrapper>(nullptr);
    // Replaces the recorder that the base installed, so these tests run the façade against a real
    // registry. The registry is passed by reference, so the backend must not be used after the
    // registry is gone.
    Facade::setBackend(Facade::libraryBackend(*registry, std::make_shared<FeatureFlags>()));
  }
  void TearDown() override {
    // The backend refers to the registry, so it is dropped and the queue emptied before the
    // registry is destroyed. Work that is still queued could otherwise reach a registry that no
    // longer exists.
    Facade::setBackend(nullptr);
    drain();
    registry.reset();
    unsetenv(KSTNMediaControllerWrapper::kShowAllDevicesSwitch);
    Settings::standard().remove(KSTNMediaControllerWrapper::kLastSelectedDeviceUUIDKey);
    DevicesAndMediaTest::TearDown();
  }
  // A Cast-typed renderer gets its controller without a UPnP record.
  std::shared_ptr<KSTNMediaRenderer> select(const std::shared_ptr<TypedDevice>& d) {
    registry->addMediaRenderer(d);
    // Selection goes by UUID, so the device has to be registered first. Callers assert the
    // returned renderer before using it.
    registry->setCurrentDeviceWithUUID(d->uuid().value_or(""), true);
    drain();
    return registry->currentMediaRenderer();
  }
  static void report(KSTNMediaRenderer& r, const char* state, double duration, double position) {
    auto& s = r.state();
    // The transport and position parts are put in as one update and announced afterwards, with the
    // renderer as the notification's object so that the façade can tell which one reports.
    // Duration and position are passed on in whatever unit the TV would send.
    s.beginUpdates();
    s.didReceiveTransportInfo(std::string(state), std::string("OK"), 1);
    s.didReceivePositionInfo(1, std::string("http://x/a.mp4"), "", duration, position);
    s.endUpdates();
    KSTNNotifications::Post(KSTNMediaRenderer::kDeviceStateChangedNotification,
                            r.shared_from_this(), true);
  }
  // A report from a renderer without a current item is dropped, so tests call this before they
  // report. A resource duration of 0 leaves the façade nothing to fall back on.
  static void giveItem(KSTNMediaRenderer& r, int64_t resourceDuration) {
    auto playlist = std::make_shared<KSTNMediaPlayList>();
    auto item = KSTNMediaItem::initWithUri("http://x/a.mp4", "a", resourceDuration);
    playlist->setCurrentMediaItem(item);
    r.setPlaylist(playlist);
  }
  std::unique_ptr<KSTNMediaControllerWrapper> registry;
};

TEST_F(RendererReportTest, PositionAndDurationComeFromTheCurrentRendererOnly) {
  struct Row {
    const char* what;
    // The alias decides the unit of the track duration: 120000 from a Toshiba is 120 seconds, so
    // position 30 is 25 percent. The item's own duration is in seconds whatever the alias: 300
    // stays 300 and gives 10 percent.
    std::string alias;
    bool current;
    bool item;
    int64_t resourceDuration;
    const char* state;
    double trackDuration, trackPosition;
    int32_t facadeState;
    double position, duration;
    int relative;
  };
  // Before each row: position 7, duration 70, relative 10.
  const Row rows[] = {
      {"milliseconds from a Toshiba", "ToshibaTV", true, true, 0, "PLAYING", 120000, 30, 1, 30, 120,
       25},
      {"seconds from others", "SonyTV", true, true, 0, "PAUSED_PLAYBACK", 200, 50, 2, 50, 200, 25},
      {"no track duration: the item's", "ToshibaTV", true, true, 300, "PLAYING", 0, 30, 1, 30, 300,
       10},
      {"no duration at all", "SonyTV", true, true, 0, "PLAYING", 0, 30, 1, 30, 0, 0},
      {"while transitioning nothing but the state", "SonyTV", true, true, 0, "TRANSITIONING", 200,
       50, 4, 7, 70, 10},
      {"not the current renderer: the state only", "SonyTV", false, true, 0, "PLAYING", 200, 50, 1,
       7, 70, 10},
      {"no current item: dropped", "SonyTV", true, false, 0, "PLAYING", 200, 50, 3, 7, 70, 10},
  };
  auto& f = Facade::sharedInstance();
  // Numbers names and hosts, so that each row gets new UUIDs and with them a new renderer. A
  // reused one would still have the playlist of an earlier row and spoil the row that needs no
  // current item.
  int n = 0;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    resetWithPosition();
    auto tv = device("TV" + std::to_string(n), "10.0.1." + std::to_string(n), row.alias,
                     KSTNMediaRendererTypeCast);
    auto other = device("Other" + std::to_string(n), "10.0.2." + std::to_string(n), "SonyTV",
                        KSTNMediaRendererTypeCast);
    ++n;
    auto renderer = select(tv);
    ASSERT_TRUE(renderer);
    if (!row.current) {
      // Selecting the second device takes the first out of the current place. The shared pointer
      // keeps its renderer alive, so it can still report, and then just its state may count.
      ASSERT_TRUE(select(other));
      ASSERT_NE(registry->currentMediaRenderer(), renderer);
    }
    if (row.item) giveItem(*renderer, row.resourceDuration);
    report(*renderer, row.state, row.trackDuration, row.trackPosition);
    drain();
    EXPECT_EQ(f.transportState.get(), row.facadeState);
    EXPECT_DOUBLE_EQ(f.trackPosition.get(), row.position);
    EXPECT_DOUBLE_EQ(f.duration.get(), row.duration);
    EXPECT_EQ(f.relativePlaybackPosition.get(), row.relative);
  }
}

TEST_F(RendererReportTest, VolumeAndMuteComeFromTheRenderer) {
  auto& f = Facade::sharedInstance();
  auto renderer = select(device("TV", "10.0.3.1", "SonyTV", KSTNMediaRendererTypeCast));
  ASSERT_TRUE(renderer);
  giveItem(*renderer, 0);
  // The values are stored in the renderer and the notification carries none, so the façade has to
  // read them from the notification's object.
  renderer->updateVolumeState(0.25f);
  renderer->updateMuteState(true);
  KSTNNotifications::Post(KSTNMediaRenderer::kRenderingControlChangedNotification, renderer, true);
  drain();
  EXPECT_FLOAT_EQ(f.volume.get(), 0.25f);
  EXPECT_TRUE(f.mute.get());
}

TEST_F(RendererReportTest, AStopLeavesTheStopRetryFlagAndTheNextExtensionPlayClearsIt) {
  // A receiver-app TV that turned DLNA renderer once selected.
  auto tv = device("TV", "10.0.4.1", "SamsungTV", KSTNMediaRendererTypeCast);
  auto renderer = select(tv);
  ASSERT_TRUE(renderer);
  // Changed after the selection because both types are needed: Cast to get a controller here, and
  // DLNA because the stop sets the stop-retry flag for that type and not for Cast.
  tv->type = KSTNMediaRendererTypeDLNA;
  Facade::stopMediaOnDevice(tv);
  drain();
  EXPECT_TRUE(renderer->isStopRetry());
  EXPECT_FALSE(renderer->isRetryFlagSet());
  // Set by hand so that the next two plays can be told apart: the location play must leave both
  // flags on, and the other play must clear both. After the stop alone this flag would already be
  // off.
  renderer->setIsRetryFlagSet(true);
  // A location play leaves the flags alone.
  Facade::playMediaFromLocation("http://10.0.0.9/a.mp4", tv, "/media", 12.0);
  EXPECT_TRUE(renderer->isStopRetry());
  EXPECT_TRUE(renderer->isRetryFlagSet());
  Facade::playMedia("mirror://OurScreen", tv, false);
  EXPECT_FALSE(renderer->isStopRetry());
  EXPECT_FALSE(renderer->isRetryFlagSet());
  drain();
}

TEST_F(RendererReportTest, APlayedFilesFolderReachesTheMoviePlayerObserver) {
  auto tv = device("TV", "10.0.4.1", "SamsungTV", KSTNMediaRendererTypeCast);
  ASSERT_TRUE(select(tv));
  const auto& observer = KSTNMoviePlayerObserver::sharedInstance();
  Facade::playMediaFromLocation("http://10.0.0.9/films/a.mp4", tv, "/srv/films", 12.0);
  // Asserted before it is dereferenced. The observer is shared by the process and may hold a
  // request from an earlier test, so the URL is checked as well.
  ASSERT_TRUE(observer.lastRequest());
  EXPECT_EQ(observer.lastRequest()->url, "http://10.0.0.9/films/a.mp4");
  EXPECT_EQ(observer.lastRequest()->device, tv);
  EXPECT_EQ(observer.lastRequest()->duration, 12.0);
  EXPECT_EQ(observer.lastRequest()->folder, "/srv/films");
  // A stream has no folder.
  Facade::playMedia("mirror://OurScreen", tv, false);
  EXPECT_EQ(observer.lastRequest()->url, "mirror://OurScreen");
  EXPECT_EQ(observer.lastRequest()->folder, std::nullopt);
  drain();
}

// ---- renderer lists ----

TEST_F(DevicesAndMediaTest, OneDevicePerTVTheAliasEarliestInTheListWinning) {
  // The two LG records share a host and so count as one TV with two ways to reach it. The order of
  // the requested aliases picks the record, whatever the order of registration: with "LGTVNative"
  // first, "LG app" is found in both orders.
  const auto lgRenderer = device("LG dlna", "10.0.0.5", "LGDLNATV");
  const auto lgApp = device("LG app", "10.0.0.5", "LGTVNative");
  // The two Fire TV records differ in host, so the rule of one device per host would keep both;
  // the pair is recognised by its aliases. They share a name, so the table can show that one
  // remains but not which.
  const auto fling = device("Fire", "10.0.0.8", "FireTVFling");
  const auto dial = device("Fire", "10.0.0.9", "FIRETVDIAL");
  struct Row {
    const char* what;
    std::vector<DevicePtr> registered;
    std::vector<std::string> aliases;
    std::vector<std::string> found;
  };
  const Row rows[] = {
      {"the receiver app preferred, listed first",
       {lgApp, lgRenderer},
       {"LGTVNative", "LGDLNATV"},
       {"LG app"}},
      {"the receiver app preferred, listed second",
       {lgRenderer, lgApp},
       {"LGTVNative", "LGDLNATV"},
       {"LG app"}},
      {"the renderer preferred", {lgApp, lgRenderer}, {"LGDLNATV", "LGTVNative"}, {"LG dlna"}},
      {"two TVs of one alias",
       {device("A", "10.0.0.1", "SamsungTV"), device("B", "10.0.0.2", "SamsungTV")},
       {"SamsungTV"},
       {"A", "B"}},
      {"an alias not listed is left out, also beside a listed one on its host",
       {device("Sony", "10.0.0.5", "SonyTV"), lgRenderer},
       {"LGDLNATV"},
       {"LG dlna"}},
      {"the Fire TV pair is one TV across hosts",
       {fling, dial},
       {"FIRETVDIAL", "FireTVFling"},
       {"Fire"}},
      {"the Fire TV pair keeps the earlier alias",
       {dial, fling},
       {"FireTVFling", "FIRETVDIAL"},
       {"Fire"}},
      {"an empty list", {lgApp, lgRenderer}, {}, {}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    recorder->devices = row.registered;
    std::vector<std::string> found;
    for (const auto& d : Facade::detectedMediaRenderersForAliases(row.aliases))
      found.push_back(name(d));
    EXPECT_EQ(found, row.found);
  }
  // Which of the Fire TV pair stays.
  recorder->devices = {dial, fling};
  // The DIAL record is registered first and the Fling alias is requested first. Comparing pointers
  // proves that the request decides.
  auto pair = Facade::detectedMediaRenderersForAliases({"FireTVFling", "FIRETVDIAL"});
  ASSERT_EQ(pair.size(), 1u);
  EXPECT_EQ(pair[0], fling);
}

TEST_F(DevicesAndMediaTest, TheDeviceListsEndWithTheLocalDevice) {
  // Both devices share a host, so a lookup by host and alias that compared the host alone would
  // return the first one. The UUIDs are given explicitly because the lookups below ask for them.
  auto a = device("A", "10.0.0.1", "SonyTV", KSTNMediaRendererTypeDLNA, "uuid-a");
  auto b = device("B", "10.0.0.1", "LGDLNATV", KSTNMediaRendererTypeDLNA, "uuid-b");
  recorder->devices = {a, b};
  auto all = Facade::detectedMediaRenderers();
  ASSERT_EQ(all.size(), 3u);
  EXPECT_EQ(all[2]->uuid(), "iOS");
  EXPECT_EQ(all[2]->mrType(), KSTNMediaRendererTypeLocal);
  EXPECT_EQ(Facade::rendererByUUID("uuid-b"), b);
  EXPECT_EQ(Facade::rendererByUUID("iOS")->uuid(), "iOS");
  EXPECT_EQ(Facade::rendererByUUID("nope"), nullptr);
  EXPECT_EQ(Facade::rendererByhostAndAlias("10.0.0.1", "LGDLNATV"), b);
  EXPECT_EQ(Facade::rendererByhostAndAlias("10.0.0.2", "LGDLNATV"), nullptr);
  // Without a backend there are no renderers to ask for, yet the local device must still be
  // listed.
  Facade::setBackend(nullptr);
  ASSERT_EQ(Facade::detectedMediaRenderers().size(), 1u);
  EXPECT_EQ(Facade::detectedMediaRenderers()[0]->uuid(), "iOS");
}

// ---- commands ----

TEST_F(DevicesAndMediaTest, PlaysSelectThenHandOverAndResetPlaybackCompleted) {
  auto tv = device("TV", "10.0.0.5", "SamsungTV");
  auto& f = Facade::sharedInstance();
  struct Row {
    const char* what;
    std::function<void()> play;
    std::vector<std::string> calls;
  };
  // The order in each list is part of the expectation: selection first, then the flags, then the
  // hand-over. The extension's 90 and the location play's 42.5 are durations, so they appear as
  // the second number, after a playback time of 0. A location play sets no retry flags.
  const Row rows[] = {
      {"the engine's play",
       [&] { Facade::playMedia("mirror://OurScreen", tv, false); },
       {"select TV", "retry flags 00", "transfer mirror://OurScreen 0 0 /"}},
      {"an extension's play stops discovery",
       [&] { Facade::playMedia("http://h/v.mp4", tv, true, int64_t{90}); },
       {"select TV", "stop discovery", "retry flags 00", "transfer http://h/v.mp4 0 90 /"}},
      {"a location play",
       [&] { Facade::playMediaFromLocation("file:///m/v.mp4", tv, "/m", 42.5); },
       {"select TV", "transfer file:///m/v.mp4 0 42 /m"}},
      {"a device gone: the hand-over still goes to the current controller",
       [&] { Facade::playMedia("mirror://OurScreen", nullptr, false); },
       {"retry flags 00", "transfer mirror://OurScreen 0 0 /"}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    recorder->calls.clear();
    // Set to true beforehand, or the check after the play would pass without anything having been
    // reset. On the main thread the change takes effect at once, so no drain is needed.
    f.changePlaybackCompleted(true);
    row.play();
    EXPECT_FALSE(f.playbackCompleted.get());
    EXPECT_EQ(recorder->calls, row.calls);
  }
  Facade::setBackend(nullptr);
  Facade::playMedia("mirror://OurScreen", tv, false);  // no renderer control yet: nothing happens
}

TEST_F(DevicesAndMediaTest, AnImageIsShownOnceAsASplashPhoto) {
  auto tv = device("TV", "10.0.0.5", "SamsungTV");
  // The file name is the last part of the path without parameters and query: "pic.jpg" from
  // "pic.jpg;v=1?size=2". The URI handed over keeps both.
  Facade::playImage("http://h/img/pic.jpg;v=1?size=2", tv, 5);
  ASSERT_TRUE(recorder->played);
  EXPECT_EQ(recorder->calls,
            (std::vector<std::string>{"select TV", "play force http://h/img/pic.jpg;v=1?size=2"}));
  EXPECT_TRUE(recorder->played->isPhoto());
  EXPECT_TRUE(recorder->played->isSplash());
  EXPECT_EQ(recorder->played->title(), "Splash");
  EXPECT_EQ(recorder->played->filename(), "pic.jpg");
  EXPECT_EQ(recorder->played->mainResource()->duration(), 5);
  recorder->calls.clear();
  // With the same URL already current, the TV is still selected but the image is not sent a second
  // time.
  recorder->currentURI = "http://h/img/pic.jpg;v=1?size=2";
  Facade::playImage("http://h/img/pic.jpg;v=1?size=2", tv, 5);
  EXPECT_EQ(recorder->calls, std::vector<std::string>{"select TV"});
}

TEST_F(DevicesAndMediaTest, StopsByFamily) {
  // Backend calls and driver calls are kept in separate lists, so the table fixes the order within
  // each but not between the two.
  struct Row {
    const char* what;
    DevicePtr device;
    bool forceReset;
    std::vector<std::string> calls, finderCalls;
  };
  // The DLNA renderer alone is left with the stop-retry flag. A Cast receiver is disconnected just
  // when a reset is forced. The two Fire TV rows expect empty lists: such a TV is not even
  // selected.
  const Row rows[] = {
      {"a DLNA renderer",
       device("TV", "h", "SonyTV"),
       false,
       {"select TV", "stop", "clear playlist", "retry flags 10"},
       {"lg stopped TV"}},
      {"a Cast receiver, reset",
       device("Cast", "h", "CAST", KSTNMediaRendererTypeCast),
       true,
       {"select Cast", "stop", "clear playlist"},
       {"cast disconnect Cast", "lg stopped Cast"}},
      {"a Cast receiver",
       device("Cast", "h", "CAST", KSTNMediaRendererTypeCast),
       false,
       {"select Cast", "stop", "clear playlist"},
       {"lg stopped Cast"}},
      {"an LG receiver app",
       device("LG", "h", "LGTVNative", KSTNMediaRendererTypeReceiverApp),
       false,
       {"select LG", "stop", "clear playlist", "refresh services"},
       {"lg stop LG", "lg stopped LG"}},
      {"Fire TV DIAL is never stopped here",
       device("Fire", "h", "FireTVDial", KSTNMediaRendererTypeReceiverApp),
       false,
       {},
       {}},
      {"nor Fling",
       device("Fire", "h", "FireTVFling", KSTNMediaRendererTypeReceiverApp),
       false,
       {},
       {}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    recorder->calls.clear();
    finders->calls.clear();
    Facade::stopMediaOnDevice(row.device, row.forceReset);
    EXPECT_EQ(recorder->calls, row.calls);
    EXPECT_EQ(finders->calls, row.finderCalls);
  }
}

TEST_F(DevicesAndMediaTest, PauseAndSeekGoToTheFamilyThatPlays) {
  using Families = FeatureFamilies;
  struct Row {
    const char* what;
    Families families;
    DevicePtr device;
    double position;
    std::vector<std::string> pause, seek;  // finder or backend calls
  };
  const auto cast = device("Cast", "h", "CAST", KSTNMediaRendererTypeCast);
  const auto roku = device("Roku", "h", "ROKU", KSTNMediaRendererTypeRoku);
  const auto samsung = device("Sam", "h", "SamsungTVNative", KSTNMediaRendererTypeReceiverApp);
  const auto lg = device("LG", "h", "LGTVNative", KSTNMediaRendererTypeReceiverApp);
  const auto dlna = device("TV", "h", "SonyTV");
  // A family's driver is used when the device's type matches and the family is switched on;
  // otherwise the command goes to the renderer control, which is handed the uncut position. The
  // last row shows that enabled families do not attract a DLNA renderer. Designated initialisers
  // must follow the order in which the members are declared.
  const Row rows[] = {
      {"Cast gets the exact position",
       {.chromecast = true},
       cast,
       12.9,
       {"cast pause"},
       {"cast seek 12.900000"}},
      {"Cast without its family",
       {},
       cast,
       12.9,
       {"select Cast", "toggle pause"},
       {"seek 12.900000"}},
      {"Roku, whole seconds",
       {.roku = true},
       roku,
       12.9,
       {"roku pause Roku"},
       {"roku seek 12 Roku"}},
      {"Roku without its family",
       {},
       roku,
       12.9,
       {"select Roku", "toggle pause"},
       {"seek 12.900000"}},
      {"a Samsung receiver app",
       {.samsungNative = true},
       samsung,
       12.9,
       {"samsung pause Sam"},
       {"samsung seek 12 Sam"}},
      {"an LG receiver app, a negative position",
       {.lgNative = true},
       lg,
       -3,
       {"lg pause LG"},
       {"lg seek 0 LG"}},
      {"a DLNA renderer",
       {.roku = true, .chromecast = true, .lgNative = true},
       dlna,
       12.9,
       {"select TV", "toggle pause"},
       {"seek 12.900000"}},
  };
  auto& f = Facade::sharedInstance();
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    // The flags object is exchanged between rows while the backend stays, so the façade has to ask
    // for the features at each command and may not keep an earlier answer.
    recorder->flags = std::make_shared<FeatureFlags>(row.families);
    recorder->calls.clear();
    finders->calls.clear();
    Facade::pauseMediaOnDevice(row.device);
    auto calls = recorder->calls;
    // Backend calls come first in the joined list whatever the real order was. In these rows just
    // one of the two logs is filled, so nothing is hidden by that.
    calls.insert(calls.end(), finders->calls.begin(), finders->calls.end());
    EXPECT_EQ(calls, row.pause);
    recorder->calls.clear();
    finders->calls.clear();
    f.changePlaybackCompleted(true);
    Facade::seekMedia(row.device, row.position);
    calls = recorder->calls;
    calls.insert(calls.end(), finders->calls.begin(), finders->calls.end());
    EXPECT_EQ(calls, row.seek);
    // Only the registry's seek starts a new playback.
    EXPECT_EQ(f.playbackCompleted.get(), row.seek.front().rfind("seek", 0) != 0);
  }
}

TEST_F(DevicesAndMediaTest, CmafFromTheReceiverAppsFinderElseByTypeOrAlias) {
  struct Row {
    const char* what;
    DevicePtr device;
    std::optional<bool> lg, samsung;
    bool cmaf;
  };
  auto samsung = device("Sam", "h", "SamsungTVNative", KSTNMediaRendererTypeReceiverApp);
  // Set on the shared device, so both Samsung rows are known to the double by it. They differ in
  // the finder's answer alone.
  samsung->dlnaUUID = "dlna-uuid";
  // Cast and the relay's alias are true with no finder answering. The DLNA renderer stays false
  // although both finders would say true, because its alias is not a receiver app's. For an LG app
  // the alias is enough to ask the finder, since these rows keep the default DLNA type, and an
  // empty answer counts as false.
  const Row rows[] = {
      {"Cast", device("C", "h", "CAST", KSTNMediaRendererTypeCast), {}, {}, true},
      {"the relay's LG", device("R", "h", "OONCMAFLG"), {}, {}, true},
      {"a DLNA renderer", device("D", "h", "SamsungTV"), true, true, false},
      {"an LG app the finder knows", device("L", "h", "LGTVNative"), false, {}, false},
      {"an LG app the finder knows, with CMAF", device("L", "h", "LGTVNative"), true, {}, true},
      {"an LG app the finder does not know", device("L", "h", "LGTVNative"), {}, {}, false},
      {"a Samsung app by its renderer's UUID", samsung, {}, true, true},
      {"a Samsung app the finder does not know", samsung, {}, {}, false},
      {"no device", nullptr, true, true, false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    finders->lgCMAF = row.lg;
    finders->samsungCMAF = row.samsung;
    EXPECT_EQ(Facade::doesSupportCMAF(row.device), row.cmaf);
  }
  // A stand-in's own answer comes first.
  recorder->appCMAF = true;
  EXPECT_TRUE(Facade::doesSupportCMAF(device("D", "h", "SamsungTV")));
}

TEST_F(DevicesAndMediaTest, RokuQuestionsNeedTheRokuFamily) {
  struct RokuFinders : KSTNFamilyDriver {
    int installs = 0;
    bool isLimitedAccess(const DevicePtr&) override { return true; }
    void installReceiver(const std::string&, const DevicePtr&) override { ++installs; }
  };
  auto rokuFinders = std::make_shared<RokuFinders>();
  // Takes the place of the double that SetUp installed under this key. It would answer yes for any
  // device, so each false below must come from the façade.
  KSTNFamilyDrivers::install(family::keys::kRoku, rokuFinders);
  const auto roku = device("Roku", "h", "ROKU", KSTNMediaRendererTypeRoku);
  // Carries the Roku alias but the DLNA type, to show that the type decides and the alias does
  // not.
  const auto other = device("TV", "h", "ROKU");
  EXPECT_FALSE(Facade::isRokuWithLimitedAccess(roku));
  Facade::installRokuPlayerOnDevice(roku);
  EXPECT_EQ(rokuFinders->installs, 0);
  // The same questions are repeated with the family on. Of the three install requests in this test
  // one came while it was off and one is for the wrong type, so the count ends at 1.
  recorder->flags = std::make_shared<FeatureFlags>(FeatureFamilies{.roku = true});
  EXPECT_TRUE(Facade::isRokuWithLimitedAccess(roku));
  EXPECT_FALSE(Facade::isRokuWithLimitedAccess(other));
  Facade::installRokuPlayerOnDevice(other);
  Facade::installRokuPlayerOnDevice(roku);
  EXPECT_EQ(rokuFinders->installs, 1);
}

}  // namespace
}  // namespace kst
