// Renderer control without a network: the task queue's rules, response
// timers and error handling on a ManualClock, the stop task through each
// family's own driver, and the registry's selection, controller reuse and
// flag mapping. The renderers are relay players, whose controllers need no
// UPnP record and never poll.
#include <gtest/gtest.h>

#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "KSTNCommon/FeatureFlags.h"
#include "KSTNCommon/KestroviaDelegate.h"
#include "KSTNDLNA/Control/KSTNFamilyDriver.h"
#include "KSTNDLNA/Control/KSTNMediaControllerWrapper.h"
#include "KSTNDLNA/Control/KSTNMediaRenderer.h"
#include "KSTNDLNA/Control/KSTNMediaRendererTask.h"
#include "KSTNDLNA/Control/KSTNTaskManager.h"
#include "KSTNModel/KSTNFamilyTraits.h"
#include "KSTNModel/KSTNPlayerPresentation.h"
#include "KSTNModel/MediaItems/KSTNMediaItem.h"
#include "RendererTestSupport.h"
#include "drivers/FamilyDrivers.h"
#include "platform/NotificationCenter.h"
#include "platform/Settings.h"
#include "support/TestEnvironment.h"

namespace kst {
namespace {

using test::AlertDelegate;
using test::HeldTask;
using test::relay;

// Every test here gets playback tasks from a factory that returns a HeldTask of the kind in
// nextKind_, so a playback request can put a task of any type into the queue. The task starts and
// then waits, which keeps the queue in a known state while further requests arrive. The flags
// handed to the factory are kept in flags_ in call order.
class RendererTasksTest : public test::MainQueueTest {
 protected:
  void SetUp() override {
    MainQueueTest::SetUp();
    delegate_ = std::make_shared<AlertDelegate>();
    setLibraryDelegate(delegate_);
    // The lambda captures this and reads nextKind_ and nextSendsAll_ at the moment it is called.
    // The factory is static and would outlive the fixture, so TearDown has to clear it.
    KSTNTaskManager::setPlaybackTaskFactory([this](const std::shared_ptr<KSTNMediaRenderer>& r,
                                                   const auto&, uint32_t flags,
                                                   const auto&) -> KSTNTaskManager::TaskPtr {
      flags_.push_back(flags);
      return std::make_shared<HeldTask>(r, nextKind_, nextSendsAll_);
    });
  }
  // Undoes what would leak into the next test: the static factory with its pointer to this
  // fixture, the library's delegate, and the last selected device's UUID, which selecting a device
  // writes to the standard settings. The base class is torn down last, mirroring SetUp.
  void TearDown() override {
    KSTNTaskManager::setPlaybackTaskFactory(nullptr);
    setLibraryDelegate({});
    Settings::standard().remove(KSTNMediaControllerWrapper::kLastSelectedDeviceUUIDKey);
    MainQueueTest::TearDown();
  }
  // Queues a held task of that kind through the playback request.
  void hold(const std::shared_ptr<KSTNMediaRenderer>& r, KSTNTaskType kind, bool sendsAll) {
    // Both fields must be set before the request, because the factory reads them while
    // addPlaybackTask runs. The URI and the flag value 1 merely fill the call; the kind decides
    // what is queued.
    nextKind_ = kind;
    nextSendsAll_ = sendsAll;
    r->addPlaybackTask(KSTNMediaItem::initWithUri("http://10.0.0.9/a.mp4", "a"), 1, nullptr);
  }
  // Lists the task types from the head of the queue to its tail, as ints so that a mismatch prints
  // as readable numbers.
  static std::vector<int> kinds(const KSTNTaskManager& m) {
    std::vector<int> out;
    for (const auto& t : m.taskQueue()) out.push_back(t->taskType());
    return out;
  }

  std::shared_ptr<AlertDelegate> delegate_;
  std::vector<uint32_t> flags_;
  KSTNTaskType nextKind_ = TaskTypePlayback;
  bool nextSendsAll_ = false;
};

// Each row starts a head task, applies the requests in order and compares the remaining queue by
// type number: 1 playback, 2 seek, 3 pause, 4 init, 6 volume, 7 mute, 9 stop. So {1, 9} reads as a
// playback at the head with a stop waiting behind it.
TEST_F(RendererTasksTest, QueueRules) {
  enum Op { kHeadSending, kHeadSent, kSeek, kPause, kStop, kVolume, kMute, kPlay };
  struct Case {
    const char* what;
    KSTNTaskType head;
    std::vector<Op> ops;
    std::vector<int> queue;
    // Validity is separate from being queued: in the first row the playback is marked invalid by
    // the stop, yet it stays at the head until its sending is over.
    bool headValid;
    size_t dead;
  };
  const Case cases[] = {
      {"a stop behind a playback still sending waits; the playback is invalid",
       TaskTypePlayback,
       {kHeadSending, kStop},
       {1, 9},
       false,
       0},
      {"a stop retires a playback that has sent its actions and drops the waiting seek",
       TaskTypePlayback,
       {kHeadSent, kSeek, kStop},
       {9},
       true,
       1},
      {"two toggles of pause behind another task cancel out",
       TaskTypeSeek,
       {kHeadSending, kPause, kPause},
       {2},
       true,
       0},
      {"a toggle of pause while one runs is dropped",
       TaskTypePause,
       {kHeadSending, kPause},
       {3},
       true,
       0},
      {"toggling pause away keeps the seek queued before it",
       TaskTypeSeek,
       {kHeadSending, kSeek, kPause, kPause},
       {2, 2},
       true,
       0},
      {"a toggle of mute while one runs is dropped",
       TaskTypeMute,
       {kHeadSending, kMute},
       {7},
       true,
       0},
      {"volume changes queue up",
       TaskTypeSeek,
       {kHeadSending, kVolume, kVolume},
       {2, 6, 6},
       true,
       0},
      {"a playback waits behind a running initialisation, which stays valid",
       TaskTypeInit,
       {kHeadSending, kPlay},
       {4, 1},
       true,
       0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A new renderer for each row brings its own task manager, so the queue and the dead list
    // start empty and no row depends on the one before.
    auto r = KSTNMediaRenderer::initWithRendererDevice(relay("u1", "TV"), nullptr, nullptr);
    auto& m = *r->taskManager();
    std::shared_ptr<KSTNMediaRendererTask> seek;
    for (Op op : c.ops) {
      switch (op) {
        case kHeadSending:
          hold(r, c.head, false);
          break;
        case kHeadSent:
          hold(r, c.head, true);
          break;
        case kSeek:
          r->addSeekTask(10);
          // The request appends to the tail, so back() is the new seek. Holding a shared pointer
          // to it lets the test read its state after the manager has dropped it.
          seek = m.taskQueue().back();
          break;
        case kPause:
          r->addPauseTask();
          break;
        case kStop:
          r->addStopTask();
          break;
        case kVolume:
          r->setVolume(0.5f);
          break;
        case kMute:
          r->toggleMute();
          break;
        case kPlay:
          hold(r, TaskTypePlayback, false);
          break;
      }
    }
    EXPECT_EQ(kinds(m), c.queue);
    // A fatal assertion, because front() on an empty queue in the next line would be undefined
    // behaviour.
    ASSERT_FALSE(m.taskQueue().empty());
    EXPECT_EQ(m.taskQueue().front()->isValid(), c.headValid);
    EXPECT_EQ(m.deadTasks().size(), c.dead);
    // In the row with a dead task the stop removes two tasks, the head playback and the waiting
    // seek, but the dead list grows by one. The seek is therefore checked through the pointer kept
    // above, not through the list.
    if (c.dead > 0) {
      EXPECT_FALSE(m.deadTasks().back()->isValid());
      if (seek) {
        EXPECT_EQ(seek->taskState(), 0u);  // cleared when removed
      }
    }
    drain();
  }
}

// A device of any family that notes the playback URLs it is given.
struct FamilyDevice : KSTNRendererDevice {
  // The type is a constructor argument, so one class can stand for every renderer type in the
  // table; the alias set on it later tells apart families that share a type.
  explicit FamilyDevice(int32_t type) : type_(type) {}
  int32_t mrType() const override { return type_; }
  bool setPlaybackURL(std::optional<std::string> url) override {
    // A call with nullopt is recorded as well, so the size of urls counts the calls, including one
    // that clears the URL.
    urls.push_back(std::move(url));
    return true;
  }
  int32_t type_;
  std::vector<std::optional<std::string>> urls;
};

// A stop task that notes how it ended.
class NotedStopTask : public KSTNStopTask {
 public:
  using KSTNStopTask::KSTNStopTask;
  // Notes the ending first and then hands on to the real stop task, so the task still finishes in
  // its normal way. A task that ended twice would leave two entries and fail the comparison.
  void handleActionResponseError(int32_t code, const std::string& description) override {
    ends.push_back(description);
    KSTNStopTask::handleActionResponseError(code, description);
  }
  void onStopResult() override {
    ends.emplace_back("stopped");
    KSTNStopTask::onStopResult();
  }
  std::vector<std::string> ends;
};

// The stop task through each family's own driver: sent and the URL forgotten,
// left to the TV, the family switched off, or the UPnP Stop (which a renderer
// without a UPnP record answers with "No device data").
TEST_F(RendererTasksTest, StopOutcomePerFamily) {
  constexpr const char* kUPnP = "No device data";
  constexpr const char* kOff = "Stop not available for this TV family";
  constexpr const char* kStopped = "stopped";
  constexpr const char* kByTheTV = "";  // ended without a report, the URL kept
  // Turns on all the families named here. Rows for a family that is switched off pass {} instead
  // and thereby rely on the default value of each switch.
  const FeatureFamilies on{.roku = true,
                           .chromecast = true,
                           .lgNative = true,
                           .samsungNative = true,
                           .fireTV = true,
                           .relay = true};
  const struct {
    const char* what;
    int32_t type;
    const char* alias;
    FeatureFamilies families;
    const char* end;
    // Names a family key whose driver is taken out before the stop. It is empty by default, and
    // the last row alone sets it, to show that a Roku player without its driver falls back to the
    // UPnP Stop.
    std::string_view withoutDriver = {};
  } rows[] = {
      {"a Cast receiver", KSTNMediaRendererTypeCast, "CAST", on, kStopped},
      {"a Cast receiver, Cast off", KSTNMediaRendererTypeCast, "CAST", {}, kOff},
      {"a Roku player", KSTNMediaRendererTypeRoku, "ROKU", on, kStopped},
      {"a Roku player, Roku off", KSTNMediaRendererTypeRoku, "ROKU", {}, kOff},
      {"a Samsung TV's app", KSTNMediaRendererTypeReceiverApp, "SamsungTVNative", on, kStopped},
      {"a Samsung TV's app, Samsung off",
       KSTNMediaRendererTypeReceiverApp,
       "SamsungTVNative",
       {},
       kUPnP},
      {"a Samsung TV's DLNA face", KSTNMediaRendererTypeDLNA, "SamsungTVNative", on, kUPnP},
      {"an LG TV's app", KSTNMediaRendererTypeReceiverApp, "LGTVNative", on, kByTheTV},
      {"an LG TV's app, LG off", KSTNMediaRendererTypeReceiverApp, "LGTVNative", {}, kByTheTV},
      {"a Fire TV's receiver app", KSTNMediaRendererTypeReceiverApp, "FireTVOON", on, kStopped},
      {"a Fire TV's DLNA face", KSTNMediaRendererTypeDLNA, "FireTVOON", on, kUPnP},
      {"a relay player", KSTNMediaRendererTypeRelay, "OONTS", on, kStopped},
      {"a DLNA renderer", KSTNMediaRendererTypeDLNA, "SonyTV", on, kUPnP},
      {"a Roku player no driver plays", KSTNMediaRendererTypeRoku, "ROKU", on, kUPnP,
       family::keys::kRoku},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    // Installing the drivers again for each row keeps the table independent of its order, since a
    // row may take a driver out or hand the drivers different switches.
    installFamilyDrivers();
    const auto switches = std::make_shared<FeatureFlags>(row.families);
    // The drivers share one set of switches per row. A key may have no driver installed, hence the
    // null check before useSwitches.
    for (const auto key : {family::keys::kCast, family::keys::kSamsung, family::keys::kLG,
                           family::keys::kRoku, family::keys::kFireTV, family::keys::kRelay})
      if (auto driver = KSTNFamilyDrivers::get(key)) driver->useSwitches(switches);
    if (!row.withoutDriver.empty()) KSTNFamilyDrivers::install(row.withoutDriver, nullptr);

    auto device = std::make_shared<FamilyDevice>(row.type);
    device->setUuid("stop-1");
    device->setFriendlyName("TV");
    device->setHost("10.0.0.5");
    device->setAlias(std::string(row.alias));
    auto renderer = KSTNMediaRenderer::initWithRendererDevice(device, nullptr, nullptr);
    auto task = std::make_shared<NotedStopTask>(renderer);
    // The task is started directly instead of being queued, so the task manager's rules play no
    // part in the outcome.
    task->start();
    drain();
    // Turning the end into a std::string makes both comparisons below go by content, where two
    // const char pointers would be compared by address. An empty end expects no entry at all, not
    // one empty entry.
    const std::string end = row.end;
    EXPECT_EQ(task->ends, end.empty() ? std::vector<std::string>{} : std::vector<std::string>{end});
    // Only a stop that was sent forgets the playback URL.
    EXPECT_EQ(device->urls.size(), end == kStopped ? 1u : 0u);
  }
  // The driver registry is reached through static calls, so drivers left installed would still be
  // there for later tests. The Cast slot is cleared by its own call.
  removeFamilyDrivers();
  KSTNFamilyDrivers::install(family::keys::kCast, nullptr);
}

// Each new playback retires the one before it, whose actions are already sent. Four requests thus
// retire three tasks: the first is released, the second and third stay in the dead list, and the
// fourth is still the current one.
TEST_F(RendererTasksTest, RetiredTasksKeepTheLastTwo) {
  auto r = KSTNMediaRenderer::initWithRendererDevice(relay("u1", "TV"), nullptr, nullptr);
  // Weak pointers, since a shared one would itself keep the retired tasks alive and expired()
  // could not turn true.
  std::vector<std::weak_ptr<KSTNMediaRendererTask>> made;
  for (int i = 0; i < 4; ++i) {
    hold(r, TaskTypePlayback, true);
    made.push_back(r->taskManager()->taskQueue().back());
  }
  drain();
  EXPECT_EQ(r->taskManager()->deadTasks().size(), 2u);
  EXPECT_TRUE(made[0].expired());
  EXPECT_FALSE(made[2].expired());
}

TEST_F(RendererTasksTest, TaskTypeNames) {
  const char* names[] = {"TaskTypeUnknown",  "TaskTypeUpdate",
                         "TaskTypePlayback", "TaskTypeSeek",
                         "TaskTypePause",    "TaskTypeInit",
                         "TaskTypeDeinit",   "TaskTypeVolume",
                         "TaskTypeMute",     "TaskTypePlaybackFinished",
                         "TaskTypeStop"};
  // The names start at type -1, so type t sits at index t + 1: -1 reads names[0] and 9 reads
  // names[10]. Values beyond either end get a text that carries the number.
  for (int32_t t = -1; t <= 9; ++t)
    EXPECT_EQ(KSTNMediaRendererTask::taskTypeString(t), names[t + 1]);
  EXPECT_EQ(KSTNMediaRendererTask::taskTypeString(42), "UnknownType 42");
  EXPECT_EQ(KSTNMediaRendererTask::taskTypeString(-2), "UnknownType -2");
}

// The response timer runs on the injectable clock: 15 s for a seek, 10 s for
// GetMute; an invalid task's time-out reports nothing.
TEST_F(RendererTasksTest, ResponseTimersOnTheManualClock) {
  const struct {
    int32_t action;
    bool valid;
    double seconds;
    const char* lastAction;
  } cases[] = {
      {ActionSeek, true, 15, "ActionSeek"},
      {ActionGetMute, true, 10, "ActionGetMute"},
      {ActionSetVolume, false, 10, "ActionSetVolume:0.5"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.lastAction);
    auto r = KSTNMediaRenderer::initWithRendererDevice(relay("u1", "TV"), nullptr, nullptr);
    // The held task is a seek in each row, so the differing time-outs come from the action set
    // below and not from the task's type.
    hold(r, TaskTypeSeek, false);
    auto task = r->taskManager()->currentTask();
    task->setNextAction(
        c.action, c.action == ActionSetVolume ? std::optional<std::string>("0.5") : std::nullopt);
    // Validity is changed after the action is set, so the last row covers a task that becomes
    // invalid while its response is still awaited.
    task->setIsValid(c.valid);
    EXPECT_EQ(task->lastActionSent(), c.lastAction);
    // Stops 0.1 s short of the limit and then steps 0.2 s past that point: for the seek 14.9 s,
    // where the task must still be current, and then 15.1 s. The margin also absorbs rounding in
    // the conversion to nanoseconds.
    advance(static_cast<int64_t>((c.seconds - 0.1) * kNsPerSec), 100 * kNsPerMs);
    EXPECT_EQ(r->taskManager()->currentTask(), task);
    advance(200 * kNsPerMs);
    // A valid task's time-out ends it through the error handling, without an alert.
    EXPECT_EQ(r->taskManager()->currentTask() == nullptr, c.valid);
    EXPECT_TRUE(delegate_->alerts.empty());
  }
}

TEST_F(RendererTasksTest, ErrorAlerts) {
  // The entry says through which method the error reaches the task. The same kind of text is
  // treated differently by each: handleActionResponseError splits a text at its bars into title
  // and message, while handleError shows a text with a bar whole.
  enum Entry { kActionError, kUnreadable, kTimeout };
  const struct {
    const char* what;
    KSTNTaskType kind;
    Entry entry;
    int32_t code;
    std::string description;
    std::string alert;  // empty: none
  } cases[] = {
      {"a failed playback", TaskTypePlayback, kActionError, 0, "Action Play failed.",
       "1|Error occurred|There was a problem starting playback on Den TV. You may have to restart "
       "it and try again."},
      {"a library time-out of a seek", TaskTypeSeek, kTimeout, 1, "", ""},
      {"our own title|…|message text", TaskTypeSeek, kUnreadable, -1, "Oops|middle|Try again",
       "1|Oops|Try again"},
      {"a TV's fault text is shown whole", TaskTypeSeek, kActionError, 701,
       "Seek|<b>not</b> allowed", "1|Error occurred|Seek|<b>not</b> allowed"},
      {"a TV's fault without a bar shows nothing for a seek", TaskTypeSeek, kActionError, 701,
       "Transition not available", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The delegate is shared by all rows, so its records are emptied before each one.
    delegate_->alerts.clear();
    delegate_->failures.clear();
    auto r = KSTNMediaRenderer::initWithRendererDevice(relay("u1", "Den TV"), nullptr, nullptr);
    hold(r, c.kind, false);
    auto task = r->taskManager()->currentTask();
    if (c.entry == kActionError) task->handleError(c.code, c.description);
    if (c.entry == kUnreadable) task->handleActionResponseError(c.code, c.description);
    if (c.entry == kTimeout) task->handleTimeout();
    drain();
    // Whatever the entry and whether or not an alert is shown, the failed task must leave the head
    // of the queue; otherwise later tasks would wait behind it.
    EXPECT_EQ(r->taskManager()->currentTask(), nullptr);
    // Recorded alerts read type|title|message. For "Oops|middle|Try again" the middle part is
    // dropped, whereas in the fault text the extra bar belongs to the message.
    EXPECT_EQ(delegate_->alerts,
              c.alert.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.alert});
    // The host hears of a failure only for a playback, and then as code 6, not as the code the
    // task was given; failed seeks leave the list empty.
    EXPECT_EQ(delegate_->failures,
              c.kind == TaskTypePlayback ? std::vector<int>{6} : std::vector<int>{});
  }
}

class SelectionTest : public RendererTasksTest {
 protected:
  void SetUp() override {
    RendererTasksTest::SetUp();
    // The environment is process-wide, so TearDown unsets the switch again. It is set before the
    // registry is built, so that the registry can find it from the start.
    setenv(KSTNMediaControllerWrapper::kShowAllDevicesSwitch, "1", 1);
    // Counting begins before the devices are added, so changed_ need not be zero when a test
    // starts. Tests compare it with a value taken beforehand.
    changes_ = NotificationCenter::defaultCenter().observe(
        KSTNMediaControllerWrapper::kDeviceChangedNotification,
        [this](const Notification&) { ++changed_; });
    registry_ = std::make_unique<KSTNMediaControllerWrapper>(nullptr);
    for (const char* u : {"a", "b", "c", "d"}) registry_->addMediaRenderer(relay(u, u));
    drain();
  }
  void TearDown() override {
    // The registry goes first, while the delegate, the task factory and the main queue that it may
    // still use are in place.
    registry_.reset();
    unsetenv(KSTNMediaControllerWrapper::kShowAllDevicesSwitch);
    RendererTasksTest::TearDown();
  }
  std::unique_ptr<KSTNMediaControllerWrapper> registry_;
  Subscription changes_;
  int changed_ = 0;
};

TEST_F(SelectionTest, AgainReusesTheControllerAndFinishedOnesAreKeptTwo) {
  ASSERT_TRUE(registry_->setCurrentDeviceWithUUID("a", false));
  auto a = registry_->currentMediaRenderer();
  ASSERT_TRUE(registry_->setCurrentDeviceWithUUID("b", false));
  auto b = registry_->currentMediaRenderer();
  // Returning to the first device before the queue is drained must not finish its controller
  // through work left over from the switch away. Both controllers stay in the list, because
  // selecting another device does not finish the previous one.
  ASSERT_TRUE(registry_->setCurrentDeviceWithUUID("a", false));
  drain();
  EXPECT_EQ(registry_->currentMediaRenderer(), a);
  EXPECT_NE(a, b);
  EXPECT_FALSE(a->finishing());
  EXPECT_EQ(registry_->mediaRenderersList().size(), 2u);
  EXPECT_EQ(registry_->lastSelectedDeviceUUID(), "a");

  // The current device again: nothing happens, nothing is posted.
  const int before = changed_;
  EXPECT_TRUE(registry_->setCurrentDeviceWithUUID("a", false));
  drain();
  EXPECT_EQ(changed_, before);

  // Deselecting twice posts twice and finishes the controller once.
  registry_->unsetCurrentDevice(false);
  drain();
  // With no device selected this still posts a change, but it must not put the controller into the
  // dead list a second time.
  registry_->unsetCurrentDevice(false);
  drain();
  EXPECT_EQ(changed_, before + 2);
  EXPECT_TRUE(a->finishing());
  EXPECT_EQ(registry_->deadMediaRenderers(),
            std::vector<KSTNMediaControllerWrapper::RendererPtr>{a});
  EXPECT_EQ(registry_->lastSelectedDeviceUUID(), std::nullopt);

  // Three more finish (b among them): the dead list keeps the last two.
  for (const char* u : {"c", "d"}) {
    ASSERT_TRUE(registry_->setCurrentDeviceWithUUID(u, false));
    drain();
  }
  // Deselecting finishes the controller of d, and removing b and c finishes theirs. With a that
  // makes four finished controllers, so a, the oldest, has to fall out of the list of two.
  registry_->unsetCurrentDevice(false);
  registry_->removeDeviceWithUUID("b");
  registry_->removeDeviceWithUUID("c");
  drain();
  const auto dead = registry_->deadMediaRenderers();
  EXPECT_EQ(dead.size(), 2u);
  EXPECT_EQ(std::count(dead.begin(), dead.end(), a), 0);
  EXPECT_TRUE(registry_->mediaRenderersList().empty());
}

TEST_F(SelectionTest, IndexesOutsideTheListAndUnknownUUIDs) {
  ASSERT_TRUE(registry_->setCurrentDeviceIndex(1));
  // An index past the end returns true yet leaves the selection at 1, so the result alone doesn't
  // prove that the device changed. An index of -1 deselects.
  EXPECT_TRUE(registry_->setCurrentDeviceIndex(9));
  EXPECT_EQ(registry_->currentDeviceIndex(), 1);
  EXPECT_TRUE(registry_->setCurrentDeviceIndex(-1));
  EXPECT_EQ(registry_->currentDeviceIndex(), -1);
  EXPECT_EQ(registry_->currentMediaRenderer(), nullptr);
  EXPECT_FALSE(registry_->setCurrentDeviceWithUUID("zz", false));
  drain();
  EXPECT_EQ(delegate_->alerts,
            std::vector<std::string>{"1|Selected Media Renderer is no longer available.|"});
}

// A device the control point no longer knows is dropped and alerted; the
// host's alert may ask the registry from another thread, so it comes once the
// registry's lock is free.
TEST_F(SelectionTest, TheNoLongerAvailableAlertComesWithTheLockFree) {
  struct Host : AlertDelegate {
    bool alertFromSDK(const std::string& title, const std::string& message, int type) override {
      auto asked = std::make_shared<std::promise<void>>();
      auto answered = asked->get_future();
      // The thread shares ownership of the promise, so it can still set it after a timed-out wait
      // has ended this call. If the lock were held here, the wait would give up after five seconds
      // and record false instead of hanging the test.
      askers.emplace_back([r = registry, asked] {
        (void)r->currentDeviceIndex();
        asked->set_value();
      });
      lockFree.push_back(answered.wait_for(std::chrono::seconds(5)) == std::future_status::ready);
      return AlertDelegate::alertFromSDK(title, message, type);
    }
    KSTNMediaControllerWrapper* registry = nullptr;
    std::vector<std::thread> askers;
    std::vector<bool> lockFree;
  };
  auto host = std::make_shared<Host>();
  host->registry = registry_.get();
  setLibraryDelegate(host);
  // A plain device rather than a relay one, so selecting it needs a record that the control point
  // does not have.
  auto gone = std::make_shared<KSTNRendererDevice>();
  gone->setUuid("gone");
  gone->setFriendlyName("Den TV");
  gone->setHost("10.0.0.77");
  registry_->addMediaRenderer(gone);
  drain();

  EXPECT_FALSE(registry_->setCurrentDeviceWithUUID("gone", false));
  // The threads must be joined before the host is destroyed, because destroying a joinable
  // std::thread terminates the program.
  for (auto& t : host->askers) t.join();
  EXPECT_EQ(host->lockFree, std::vector<bool>{true});
  EXPECT_EQ(host->alerts, std::vector<std::string>{"1|Den TV is no longer available|"});
  // Five devices were registered; the failed selection removes the unavailable one and leaves the
  // four from SetUp.
  EXPECT_EQ(registry_->rendererDevices().size(), 4u);
  EXPECT_EQ(registry_->currentDeviceIndex(), -1);
}

TEST_F(SelectionTest, PlaybackFlags) {
  auto item = KSTNMediaItem::initWithUri("http://10.0.0.9/a.mp4", "a");
  auto local = KSTNMediaItem::initWithUri("http://10.0.0.9/b.mp4", "b");
  local->setIsLocalNetworkFile(true);
  // Nothing is forwarded without a selected device.
  registry_->play(item, true, nullptr);
  registry_->seek(3);
  EXPECT_TRUE(flags_.empty());

  ASSERT_TRUE(registry_->setCurrentDeviceWithUUID("a", false));
  drain();
  registry_->play(item, true, nullptr);
  registry_->play(item, false, nullptr);
  registry_->playForce(item, true, nullptr);
  registry_->playForce(item, false, nullptr);
  registry_->play(item, nullptr);
  registry_->play(local, true, nullptr);
  // One entry per call, in order. The last is 0x11, the 1 that play with true gives for an
  // ordinary item plus 0x10 for the local network file.
  EXPECT_EQ(flags_, (std::vector<uint32_t>{1, 2, 4, 1, 1, 0x11}));
  drain();
}

}  // namespace
}  // namespace kst
