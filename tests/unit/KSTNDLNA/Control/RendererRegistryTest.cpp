// The renderer registry's adding and removing, as tables of steps on a
// registry of its own (no UPnP side): replacement, the current index,
// same-host twins, parking and re-checking.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "KSTNDLNA/Control/KSTNMediaControllerWrapper.h"
#include "KSTNDLNA/Control/Kestrovia_DevicesAndMedia.h"
#include "platform/NotificationCenter.h"
#include "platform/Settings.h"
#include "support/TestEnvironment.h"

namespace kst {
namespace {

using DevicePtr = KSTNMediaControllerWrapper::DevicePtr;

// A remove reads only `uuid`; the defaults let `remove()` fill just the first two members. Both
// helpers set the members by position, so their order here must match the lists in `add()` and
// `remove()`.
struct Step {
  enum Kind { kAdd, kRemove } kind;
  std::string uuid;
  std::string host = "10.0.0.1";
  std::string alias = "SonyTV";
  uint64_t priority = 0;
  std::string name = "TV";
};

Step add(std::string uuid, std::string host = "10.0.0.1", std::string alias = "SonyTV",
         uint64_t priority = 0, std::string name = "TV") {
  return {Step::kAdd,       std::move(uuid), std::move(host),
          std::move(alias), priority,        std::move(name)};
}
Step remove(std::string uuid) { return {Step::kRemove, std::move(uuid)}; }

// One row of the table: the steps run in order on a registry of its own, and the last four members
// say how it must stand after the final step.
struct Case {
  const char* what;
  std::string lastSelected;  // "LastSelectedDeviceUUID"; empty: none
  std::vector<Step> steps;
  std::vector<std::string> listed;  // UUIDs in list order
  // Position in `listed`, or -1 when no device is selected.
  int64_t currentIndex;
  std::string hostLookup;  // host asked of the host map
  std::string hostAnswer;  // UUID it answers; empty: none
};

// Renderers of a family with a controller of its own: selecting one needs no
// UPnP record, which these registries (without a control point) never have.
struct FamilyDevice : KSTNRendererDevice {
  int32_t mrType() const override { return 2; }
};

// Each call makes a new object, so two adds with one UUID hand the registry two different devices,
// and a replacement must be found by UUID rather than by pointer.
DevicePtr device(const Step& s) {
  auto d = std::make_shared<FamilyDevice>();
  d->setUuid(s.uuid);
  d->setFriendlyName(s.name);
  d->setHost(s.host);
  d->setAlias(s.alias);
  d->setPriority(s.priority);
  return d;
}

// The environment switch and the settings key are process-wide, so `SetUp` and `TearDown` bracket
// them for each test. The two counters run over the whole test, not over one table row.
class RendererRegistryTest : public test::MainQueueTest {
 protected:
  void SetUp() override {
    MainQueueTest::SetUp();
    // With the switch on, the tables list devices of whatever alias. The parking tests unset it
    // again before they make their registry.
    setenv(KSTNMediaControllerWrapper::kShowAllDevicesSwitch, "1", 1);
    changes_ = NotificationCenter::defaultCenter().observe(
        KSTNMediaControllerWrapper::kDevicesChangedNotification,
        [this](const Notification&) { ++changed_; });
    deviceChanges_ = NotificationCenter::defaultCenter().observe(
        KSTNMediaControllerWrapper::kDeviceChangedNotification,
        [this](const Notification&) { ++deviceChanged_; });
  }
  // A key left behind would make a later test select a device it never asked for. Unsetting the
  // switch a second time, after a parking test, does no harm.
  void TearDown() override {
    unsetenv(KSTNMediaControllerWrapper::kShowAllDevicesSwitch);
    Settings::standard().remove(KSTNMediaControllerWrapper::kLastSelectedDeviceUUIDKey);
    MainQueueTest::TearDown();
  }
  static std::vector<std::string> uuids(const KSTNMediaControllerWrapper& r) {
    std::vector<std::string> out;
    for (const auto& d : r.rendererDevices()) out.push_back(d->uuid().value_or(""));
    return out;
  }

  Subscription changes_, deviceChanges_;
  int changed_ = 0, deviceChanged_ = 0;
};

// The list, index, host map and façade count are read before `drain()`, so they must be right as
// soon as the last add or remove returns. Only the notifications may come later.
TEST_F(RendererRegistryTest, AddingAndRemoving) {
  const Case cases[] = {
      {"a listed UUID is replaced at the new device's priority",
       "",
       {add("a", "10.0.0.1"), add("b", "10.0.0.2"), add("a", "10.0.0.3", "SonyTV", 5)},
       {"a", "b"},
       -1,
       "10.0.0.3",
       "a"},
      {"the last selected UUID is selected when it comes",
       "c",
       {add("a", "10.0.0.1"), add("b", "10.0.0.2"), add("c", "10.0.0.3")},
       {"a", "b", "c"},
       2,
       "10.0.0.2",
       "b"},
      {"removing a device before the current one moves the index down",
       "c",
       {add("a", "10.0.0.1"), add("b", "10.0.0.2"), add("c", "10.0.0.3"), remove("a")},
       {"b", "c"},
       1,
       "10.0.0.1",
       ""},
      {"removing the current device leaves none selected",
       "c",
       {add("a", "10.0.0.1"), add("c", "10.0.0.3"), remove("c")},
       {"a"},
       -1,
       "10.0.0.3",
       ""},
      {"replacing the current device keeps it current",
       "c",
       {add("a", "10.0.0.1"), add("c", "10.0.0.3"), add("c", "10.0.0.3", "SonyTV", 9)},
       {"c", "a"},
       0,
       "10.0.0.3",
       "c"},
      {"a HisenseTV takes its same-host twin along",
       "",
       {add("tv", "10.0.0.7", "HisenseTV"), add("cast", "10.0.0.7", "Chromecast"),
        add("other", "10.0.0.8", "Chromecast"), remove("tv")},
       {"other"},
       -1,
       "10.0.0.7",
       ""},
      {"two HisenseTV renderers on one host go together",
       "",
       {add("tv1", "10.0.0.7", "HisenseTV"), add("tv2", "10.0.0.7", "HisenseTV"), remove("tv2")},
       {},
       -1,
       "10.0.0.7",
       ""},
      {"a FireTV alias leaves the twin",
       "",
       {add("fire", "10.0.0.7", "FireTV"), add("dial", "10.0.0.7", "FIRETVDIAL"), remove("fire")},
       {"dial"},
       -1,
       "10.0.0.7",
       ""},
      {"removing an unknown UUID changes nothing",
       "",
       {add("a", "10.0.0.1"), remove("zzz")},
       {"a"},
       -1,
       "10.0.0.1",
       "a"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The key has to be removed for rows without a selection, since the row before may have stored
    // "c".
    if (c.lastSelected.empty())
      Settings::standard().remove(KSTNMediaControllerWrapper::kLastSelectedDeviceUUIDKey);
    else
      Settings::standard().set(KSTNMediaControllerWrapper::kLastSelectedDeviceUUIDKey,
                               c.lastSelected);
    KSTNMediaControllerWrapper registry(nullptr);
    int announced = 0;
    // Only calls with the flag true are counted, and the check below wants at least one, as the
    // number of changes differs from row to row. `announced` is declared before `sub` so that it
    // outlives the callback that refers to it.
    auto sub = registry.observeDevicesList([&](bool will) { announced += will ? 1 : 0; });
    for (const auto& s : c.steps) {
      if (s.kind == Step::kAdd)
        registry.addMediaRenderer(device(s));
      else
        registry.removeDeviceWithUUID(s.uuid);
    }
    EXPECT_EQ(uuids(registry), c.listed);
    EXPECT_EQ(registry.currentDeviceIndex(), c.currentIndex);
    // A device that was removed or has moved must no longer answer for its old host; a null result
    // is compared as an empty string.
    auto byHost = registry.rendererDeviceWithHost(c.hostLookup);
    EXPECT_EQ(byHost ? byHost->uuid().value_or("") : "", c.hostAnswer);
    EXPECT_GE(announced, 1);
    // The façade is a shared instance that outlives each row's registry, so this also shows that
    // nothing of an earlier row is still counted.
    EXPECT_EQ(Kestrovia_DevicesAndMedia::sharedInstance().deviceCount.get(),
              static_cast<int>(c.listed.size()));
    // Pending posts are delivered while this row's registry still exists.
    drain();
  }
  EXPECT_GE(changed_, 1);
}

// The façade is handed the list itself, as it stood at each change, for the
// engine to follow without reading the registry back.
TEST_F(RendererRegistryTest, EachChangeHandsTheFacadeTheListAsItStood) {
  KSTNMediaControllerWrapper registry(nullptr);
  std::vector<std::vector<std::string>> seen;
  // The UUIDs are copied out at the moment of the call, so a later change cannot alter what was
  // recorded.
  auto sub = Kestrovia_DevicesAndMedia::sharedInstance().devices.observe(
      [&](const std::vector<DevicePtr>& list, const std::vector<DevicePtr>&) {
        std::vector<std::string> ids;
        for (const auto& d : list) ids.push_back(d->uuid().value_or(""));
        seen.push_back(ids);
      });
  registry.addMediaRenderer(device(add("a", "10.0.0.1")));
  registry.addMediaRenderer(device(add("b", "10.0.0.2")));
  registry.removeDeviceWithUUID("a");
  drain();
  // Exact equality: three changes give three lists, so a skipped, merged or extra one fails.
  // Subscribing by itself must not deliver a list either.
  EXPECT_EQ(seen, (std::vector<std::vector<std::string>>{{"a"}, {"a", "b"}, {"b"}}));
  EXPECT_EQ(Kestrovia_DevicesAndMedia::sharedInstance().deviceCount.get(), 1);
  // Leaves the shared façade without devices for whichever test follows.
  registry.removeDeviceWithUUID("b");
  drain();
}

TEST_F(RendererRegistryTest, RemovingTheCurrentDevicePostsDeviceChangedThenDevicesChanged) {
  Settings::standard().set(KSTNMediaControllerWrapper::kLastSelectedDeviceUUIDKey, "c");
  KSTNMediaControllerWrapper registry(nullptr);
  registry.addMediaRenderer(device(add("c")));
  // Delivers the posts of the add before the observers below exist; otherwise they would end up in
  // `order`.
  drain();
  ASSERT_EQ(registry.currentDeviceIndex(), 0);
  std::vector<std::string> order;
  // Subscribed in the reverse of the expected order, so the result shows the order of posting and
  // not that of subscribing.
  auto a = NotificationCenter::defaultCenter().observe(
      KSTNMediaControllerWrapper::kDevicesChangedNotification,
      [&](const Notification& n) { order.push_back(n.name); });
  auto b = NotificationCenter::defaultCenter().observe(
      KSTNMediaControllerWrapper::kDeviceChangedNotification,
      [&](const Notification& n) { order.push_back(n.name); });
  registry.removeDeviceWithUUID(std::string("c"));
  drain();
  // The names are spelled out instead of taken from the constants, so changing a constant's text
  // fails here.
  EXPECT_EQ(order,
            (std::vector<std::string>{"KSTN_DEVICE_CHANGED", "KSTN_RENDERER_DEVICES_CHANGED"}));
  EXPECT_FALSE(registry.currentDevice());
}

TEST_F(RendererRegistryTest, RefusedDevicesAreParkedOnceAndListedByARecheck) {
  unsetenv(KSTNMediaControllerWrapper::kShowAllDevicesSwitch);
  KSTNMediaControllerWrapper registry(nullptr);
  auto plain = device(add("p1", "10.0.0.9", "", 0, "plain"));
  // `device()` has set an empty alias; clearing it leaves the registry no alias at all to go by.
  plain->setAlias(std::nullopt);
  plain->setModelName("nothing we know");
  // The same device three times must take one parking place: with `other` that makes 2 parked, not
  // 4.
  for (int i = 0; i < 3; ++i) registry.addMediaRenderer(plain);
  auto other = device(add("p2", "10.0.0.10", "", 0, "also plain"));
  other->setAlias(std::nullopt);
  other->setModelName("nothing we know");
  registry.addMediaRenderer(other);
  drain();
  ASSERT_TRUE(registry.unsupportedDevices());
  EXPECT_EQ(registry.unsupportedDevices()->size(), 2u);
  EXPECT_EQ(registry.deviceCount(), 0u);
  // Parking a device does not change the visible list, so nothing is posted.
  EXPECT_EQ(changed_, 0);

  // Both become known (as a new capability list would make them): one re-check lists both.
  plain->setFriendlyName("Smart TV");
  other->setFriendlyName("Smart TV");
  // The names were changed on the test's own pointers, which works because the registry parked
  // those same objects.
  registry.recheckUnsupportedDevices();
  drain();
  EXPECT_EQ(uuids(registry), (std::vector<std::string>{"p1", "p2"}));
  // The re-check also fills in the alias, here from the new friendly name.
  EXPECT_EQ(plain->alias(), "HisenseTV");
  // With nothing parked the result is empty itself, not a list of size 0.
  EXPECT_FALSE(registry.unsupportedDevices());
  EXPECT_GE(changed_, 1);
}

// The oldest go first: ten more than the limit are added, so "u0" to "u9" are dropped and "u10" is
// at the front. All share one host and name, so only the UUID keeps them apart.
TEST_F(RendererRegistryTest, ParkedDevicesAreCapped) {
  unsetenv(KSTNMediaControllerWrapper::kShowAllDevicesSwitch);
  KSTNMediaControllerWrapper registry(nullptr);
  for (size_t i = 0; i < KSTNMediaControllerWrapper::kMaxUnsupportedDevices + 10; ++i) {
    auto d = device(add("u" + std::to_string(i), "10.1.0.1", "", 0, "plain"));
    d->setAlias(std::nullopt);
    d->setModelName("nothing we know");
    registry.addMediaRenderer(d);
  }
  ASSERT_TRUE(registry.unsupportedDevices());
  EXPECT_EQ(registry.unsupportedDevices()->size(),
            KSTNMediaControllerWrapper::kMaxUnsupportedDevices);
  EXPECT_EQ(registry.unsupportedDevices()->front()->uuid(), "u10");
}

TEST_F(RendererRegistryTest, TwoDevicesWithOneNameAndHostMakeTheFirstCurrent) {
  Settings::standard().set(KSTNMediaControllerWrapper::kLastSelectedDeviceUUIDKey, "b");
  KSTNMediaControllerWrapper registry(nullptr);
  registry.addMediaRenderer(device(add("b", "10.0.0.5", "SonyTV", 0, "Same")));
  ASSERT_EQ(registry.currentDeviceIndex(), 0);
  // A higher-priority device with the same name and host goes first: the index names it.
  registry.addMediaRenderer(device(add("a", "10.0.0.5", "SonyTV", 3, "Same")));
  EXPECT_EQ(uuids(registry), (std::vector<std::string>{"a", "b"}));
  // The number is unchanged but the device behind it is not: "b" now stands at 1, and index 0 is
  // "a".
  EXPECT_EQ(registry.currentDeviceIndex(), 0);
}

// Someone told of a change asks the registry from a thread of its own and
// waits a bounded time for the answer: told inside the registry's lock, that
// thread would wait until the lock is released, after the wait gave up.
class AskFromAnotherThread {
 public:
  explicit AskFromAnotherThread(const KSTNMediaControllerWrapper& registry) : registry_(registry) {}
  // Destroying a thread that was not joined ends the process. The threads also use `registry_`, so
  // an asker must be declared after its registry.
  ~AskFromAnotherThread() { joinAll(); }

  // Blocks the notifying thread for up to two seconds while a new thread reads the registry, which
  // is what exposes a lock held during the call.
  void ask() {
    if (stuck_) return;  // one stuck question is enough to fail
    // Shared with the thread, because after a timeout `ask()` returns while the thread may still
    // have to set its answer. A future from a promise does not wait when destroyed; one from
    // `std::async` would, and could hang here for good.
    auto answer = std::make_shared<std::promise<size_t>>();
    auto future = answer->get_future();
    threads_.emplace_back([this, answer] {
      (void)registry_.currentDeviceIndex();
      answer->set_value(registry_.rendererDevices().size());
    });
    if (future.wait_for(std::chrono::seconds(2)) != std::future_status::ready) {
      stuck_ = true;
      return;
    }
    // Written only by the notifying thread, never by the asking one. A timed-out question adds no
    // size.
    sizes_.push_back(future.get());
  }
  // Clearing the list makes a second call harmless, so the test can join early and the destructor
  // again.
  void joinAll() {
    for (auto& t : threads_) t.join();
    threads_.clear();
  }
  bool stuck() const { return stuck_; }
  const std::vector<size_t>& sizes() const { return sizes_; }

 private:
  const KSTNMediaControllerWrapper& registry_;
  std::vector<std::thread> threads_;
  std::vector<size_t> sizes_;
  bool stuck_ = false;
};

// The sizes must match one by one: a removal that takes a twin along is told twice, and both times
// the other thread already sees 0, giving 1, 2, 0, 0.
TEST_F(RendererRegistryTest, ThoseToldOfAChangeMayCallInFromAnotherThread) {
  enum Listener { kListObserver, kFacadeDeviceCount };
  const struct {
    const char* what;
    Listener listener;
    std::vector<Step> steps;
    std::vector<size_t> sizesSeen;  // after each change, as the other thread saw it
  } cases[] = {
      {"adding", kListObserver, {add("a", "10.0.0.1"), add("b", "10.0.0.2")}, {1, 2}},
      {"replacing the current device",
       kListObserver,
       {add("c", "10.0.0.3"), add("c", "10.0.0.3", "SonyTV", 9)},
       {1, 1}},
      {"removing the current device",
       kListObserver,
       {add("a", "10.0.0.1"), add("c", "10.0.0.3"), remove("c")},
       {1, 2, 1}},
      {"a removal that takes a same-host twin along",
       kListObserver,
       {add("tv", "10.0.0.7", "HisenseTV"), add("cast", "10.0.0.7", "Chromecast"), remove("tv")},
       // Both removals are told once the outer one has released the lock.
       {1, 2, 0, 0}},
      {"the façade's device count",
       kFacadeDeviceCount,
       {add("a", "10.0.0.1"), add("c", "10.0.0.3"), remove("c")},
       {1, 2, 1}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Makes "c" the current device as soon as it is added, which the rows about the current device
    // depend on.
    Settings::standard().set(KSTNMediaControllerWrapper::kLastSelectedDeviceUUIDKey, "c");
    KSTNMediaControllerWrapper registry(nullptr);
    AskFromAnotherThread asker(registry);
    Subscription subscription;
    if (c.listener == kListObserver)
      subscription = registry.observeDevicesList([&](bool will) {
        // Asks only after a change; before it the list would still have its old size.
        if (!will) asker.ask();
      });
    else
      subscription = Kestrovia_DevicesAndMedia::sharedInstance().deviceCount.observe(
          [&](const int&, const int&) { asker.ask(); });
    for (const auto& s : c.steps) {
      if (s.kind == Step::kAdd)
        registry.addMediaRenderer(device(s));
      else
        registry.removeDeviceWithUUID(s.uuid);
    }
    drain();
    // Ends the questions before the clean-up below removes devices, and before `asker` goes while
    // the shared façade lives on.
    subscription.reset();
    // By now no registry call is running, so even a thread that had been stuck on the lock can
    // finish and be joined.
    asker.joinAll();
    EXPECT_FALSE(asker.stuck());
    EXPECT_EQ(asker.sizes(), c.sizesSeen);
    // Back to no devices for the next case's count.
    for (const auto& d : registry.rendererDevices()) registry.removeDeviceWithUUID(d->uuid());
    drain();
  }
}

}  // namespace
}  // namespace kst
