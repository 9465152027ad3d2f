/*
 * Checks how the device manager sorts discovered TVs into lists, follows the current one and
 * answers questions about codecs and native players. Most tests put hand-made devices into a
 * recording backend behind the façade and refresh the manager directly; one sets the façade's list
 * instead and drains the main queue, so that the manager's own observer does the refresh. The last
 * two tests run in a private network with the library started, and there the manager is created,
 * read and destroyed through MainQueue::sync.
 */
#include "engine/DMRManager.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <memory>
#include <mutex>
#include <string>

#include "KSTNDLNA/Control/Kestrovia_DevicesAndMedia.h"
#include "KSTNModel/KSTNStartingTVs.h"
#include "engine/Features.h"
#include "engine/MirroringEngine.h"
#include "platform/NotificationCenter.h"
#include "platform/Settings.h"
#include "support/Commands.h"
#include "support/DiscoveryPeers.h"
#include "support/PrivateNetwork.h"
#include "support/RecordingBackend.h"
#include "support/Skip.h"
#include "support/TestEnvironment.h"
#include "support/WaitUntil.h"

namespace kst {
namespace {

using Facade = Kestrovia_DevicesAndMedia;

// A TV family that answers its webOS version, or not.
struct LGDevice : KSTNRendererDevice {
  std::optional<double> version;
  std::optional<double> getDeviceOSVersion() const override { return version; }
};

using Registry = test::RecordingBackend;

// Makes an LGDevice whatever the alias, which is what lets the codec test cast its LG entries back
// and set a version. An empty cap leaves the product cap unset instead of setting it to an empty
// string.
std::shared_ptr<KSTNRendererDevice> tv(const std::string& name, const std::string& host,
                                       const std::string& alias, const std::string& cap = "") {
  auto d = std::make_shared<LGDevice>();
  d->setFriendlyName(name);
  d->setHost(host);
  d->setAlias(alias);
  if (!cap.empty()) d->setProductCap(cap);
  return d;
}

class DMRManagerTest : public test::MainQueueTest {
 protected:
  void SetUp() override {
    MainQueueTest::SetUp();
    // The registry is a member built with the fixture, so it already exists here. It must be in
    // place before a test creates a manager and refreshes it.
    Facade::setBackend(registry);
  }
  void TearDown() override {
    // Undoes SetUp in reverse order: the façade lets go of this test's registry before the base
    // class tears down the rest.
    Facade::setBackend(nullptr);
    MainQueueTest::TearDown();
  }
  std::shared_ptr<Registry> registry = std::make_shared<Registry>();
};

TEST_F(DMRManagerTest, WithoutAHardwareEncoderOnlySamsungTVIsSupportedAndListsAreSorted) {
  registry->devices = {tv("b TV", "10.0.0.2", "SamsungTV"), tv("a TV", "10.0.0.3", "SamsungTV"),
                       tv("Native", "10.0.0.4", "SamsungTVNative"),
                       tv("Sony", "10.0.0.5", "SonyTV")};
  DMRManager without({}, false);
  without.refreshSupportedDeviceList();
  auto list = without.supportedDevices.get();
  // Four devices are registered, but without an encoder just the two with the plain SamsungTV
  // alias get in. They were registered as b, a and come out as a, b.
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0]->friendlyName(), "a TV");
  EXPECT_EQ(list[1]->friendlyName(), "b TV");
  EXPECT_EQ(without.otherSupportedAliasDevices.get().size(), 1u);
  DMRManager with({}, true);
  with.refreshSupportedDeviceList();
  // With an encoder the SamsungTVNative device joins the same list, making three.
  EXPECT_EQ(with.supportedDevices.get().size(), 3u);
  EXPECT_EQ(with.getSupportedDeviceIndexWithFriendlyName(std::string("Native")),
            0);  // case-sensitive: "N" sorts before "a"
  // No name gives -1, so a caller must check the index before using it.
  EXPECT_EQ(with.getSupportedDeviceIndexWithFriendlyName(std::nullopt), -1);
}

TEST_F(DMRManagerTest, ARenewedRecordOfTheCurrentTVStaysCurrentAndIsAnnounced) {
  auto old = tv("TV", "10.0.0.2", "SamsungTV");
  registry->devices = {old};
  DMRManager m({}, false);
  m.refreshSupportedDeviceList();
  std::vector<std::any> announced;
  // The subscription is declared after the vector and so is destroyed before it, while the vector
  // that its callback fills still lives.
  auto sub = NotificationCenter::defaultCenter().observe(
      DMRManager::kCurrentDeviceChangedNotification,
      [&](const Notification& n) { announced.push_back(n.object); });
  m.setCurrentDevice(old);
  // Same name, host and alias but a new object: the manager has to match the TV by what it says of
  // itself, not by pointer.
  auto renewed = tv("TV", "10.0.0.2", "SamsungTV");
  registry->devices = {renewed};
  m.refreshSupportedDeviceList();
  EXPECT_EQ(m.currentDevice(), renewed);
  EXPECT_FALSE(old->isCurrentDevice());
  EXPECT_TRUE(renewed->isCurrentDevice());
  // One announcement comes from setCurrentDevice and one from the refresh that swapped the record.
  // The count is taken before the TV is removed below, so it says nothing about that removal.
  EXPECT_EQ(announced.size(), 2u);
  registry->devices.clear();
  m.refreshSupportedDeviceList();
  EXPECT_FALSE(m.currentDevice());
}

// The registry reports its list after every change; a TV's record replaced by
// a new one (another face of the same TV) leaves the count as it was.
TEST_F(DMRManagerTest, EveryReportedChangeRefreshesTheListsEvenWhenTheCountStays) {
  auto old = tv("TV", "10.0.0.2", "SamsungTV");
  registry->devices = {old};
  DMRManager m({}, false);
  // No refresh is called in this test. Setting the list reports the change, and drain lets the
  // main queue run what the manager does about it.
  Facade::sharedInstance().setDevices(registry->devices);
  drain();
  ASSERT_EQ(m.supportedDevices.get(), std::vector<std::shared_ptr<KSTNRendererDevice>>{old});
  auto renewed = tv("TV", "10.0.0.2", "SamsungTV");
  registry->devices = {renewed};
  Facade::sharedInstance().setDevices(registry->devices);
  drain();
  // Both lists hold one device, so a manager that compared counts would still show the old pointer
  // here.
  EXPECT_EQ(m.supportedDevices.get(), std::vector<std::shared_ptr<KSTNRendererDevice>>{renewed});
  // The façade is shared by the whole process, so its list is emptied for later tests, and drained
  // while this manager still exists.
  Facade::sharedInstance().setDevices({});
  drain();
}

TEST_F(DMRManagerTest, CodecAnswersTable) {
  DMRManager m({}, true);
  auto lg35 = tv("LG", "h", "LGTVNative");
  // This cast is valid because tv() creates an LGDevice for each alias.
  static_cast<LGDevice&>(*lg35).version = 3.5;
  auto lg20 = tv("LG", "h", "LGTVNative");
  static_cast<LGDevice&>(*lg20).version = 2.0;
  auto lgNone = tv("LG", "h", "LGDLNATV");
  // Several rows differ in one input, to show what decides the answer. A SamsungTV takes codec 2
  // at 60 fps and 1080 lines, but not with the Y2013 cap. An LG takes codec 3 at version 3.5 and
  // refuses it at 2.0, so the limit lies above 2.0 and no higher than 3.5.
  struct Case {
    std::shared_ptr<KSTNRendererDevice> device;
    int codec;
    float fps;
    int height;
    bool yes;
  } cases[] = {
      {tv("Sharp", "h", "SharpTV"), 2, 60, 1080, false},
      {tv("S13", "h", "SamsungTV", "Y2013"), 2, 60, 1080, false},
      {tv("S", "h", "SamsungTV"), 2, 60, 1080, true},
      {lg35, 3, 30, 1080, true},
      {lg20, 3, 30, 1080, false},
      {lgNone, 2, 30, 2160, false},
      {lgNone, 8, 30, 1080, true},
      {lgNone, 11, 30, 1080, true},
      {lg35, 12, 30, 1080, true},
      {tv("C", "h", "CAST"), 15, 30, 1080, false},
      {tv("S", "h", "SamsungTV"), 9, 30, 1080, true},
      {tv("P", "h", "PhilipsTV"), 9, 30, 1080, false},
      {tv("A", "h", "ARCELIK"), 6, 30, 1080, false},
      {tv("S", "h", "SamsungTV"), 25, 30, 1080, false},
  };
  for (const auto& c : cases) {
    // Each row sets its own current device, so rows can be added or reordered freely.
    m.setCurrentDevice(c.device);
    EXPECT_EQ(m.doesCurrentDeviceSupportCodec(c.codec, c.fps, c.height), c.yes)
        << c.device->alias().value_or("") << " codec " << c.codec;
  }
}

TEST_F(DMRManagerTest, QuestionsWithoutADeviceAndFallbacks) {
  DMRManager m({}, false);
  // With no device picked, the alias falls back to SamsungTV instead of being empty.
  EXPECT_EQ(m.currentDeviceAlias(), "SamsungTV");
  EXPECT_FALSE(m.isCurrentDeviceCMAF());
  EXPECT_FALSE(m.doesNativePlayerExistForDevice(nullptr));
  // Starts as true, so the false expected below proves that the block ran, and ran before the call
  // returned.
  bool answer = true;
  m.isNativePlayerInstalledOnDevice(nullptr, [&](bool b) { answer = b; });
  EXPECT_FALSE(answer);
  EXPECT_TRUE(m.doesNativePlayerExistForDevice(tv("Roku", "h", "ROKU")));
  EXPECT_FALSE(m.doesNativePlayerExistForDevice(tv("DLNA", "h", "PhilipsTV")));
  EXPECT_TRUE(m.doesNativePlayerNeedOriginalResolutionOnDevice(tv("G", "h", "CASTGoogle")));
  bool ready = false;
  m.isNativePlayerReadyOnDevice(tv("DLNA", "h", "PhilipsTV"), [&](bool b) { ready = b; });
  // A TV without a native player has nothing to wait for and counts as ready; the flag starts as
  // false, so this too shows that the block was called.
  EXPECT_TRUE(ready);
  m.setCurrentDevice(tv("S", "h", "SamsungTV", "UHD_SCREEN"));
  EXPECT_TRUE(m.doesCurrentDeviceSupport4KResolution());
  EXPECT_TRUE(m.doesCurrentDeviceSupportFastSearch());
}

// A TV keeps its mark while its start goes on; picking another TV, or losing
// it from the list, ends it. A renewed record of the current TV goes on.
TEST_F(DMRManagerTest, PickingAnotherTVEndsTheStartOfTheFirst) {
  auto first = tv("First", "10.0.0.2", "SamsungTV");
  auto second = tv("Second", "10.0.0.3", "SamsungTV");
  registry->devices = {first, second};
  DMRManager m({}, false);
  m.refreshSupportedDeviceList();
  m.setCurrentDevice(first);
  m.isNativePlayerReadyOnDevice(first, [](bool) {});
  EXPECT_EQ(KSTNStartingTVs::hosts(), std::vector<std::string>{"10.0.0.2"});

  // Becoming current is enough to mark the second TV: no readiness question has been asked about
  // it, yet its host replaces the first one's.
  m.setCurrentDevice(second);
  EXPECT_EQ(KSTNStartingTVs::hosts(), std::vector<std::string>{"10.0.0.3"});
  auto renewed = tv("Second", "10.0.0.3", "SamsungTV");
  registry->devices = {first, renewed};
  m.refreshSupportedDeviceList();
  ASSERT_EQ(KSTNStartingTVs::devices().size(), 1u);
  // Compares the pointer, since the host would be equal for both records. The mark must move to
  // the renewed record and not hold on to the stale one.
  EXPECT_EQ(KSTNStartingTVs::devices()[0], renewed);
  registry->devices = {first};
  m.refreshSupportedDeviceList();
  // The first TV is still listed, but its start ended when the second was picked, and losing the
  // second does not bring it back.
  EXPECT_TRUE(KSTNStartingTVs::devices().empty());
}

// A device that asks its TV answers later, on its own; one that does not answers at once.
TEST_F(DMRManagerTest, ReadinessComesFromTheDevicesOwnCheckWhenItHasOne) {
  // Gives two conflicting answers on purpose: a plain yes at once, and a check that holds the
  // completion until the test calls it. Returning true from the check tells the manager that the
  // answer will come through the completion.
  struct AskingDevice : LGDevice {
    std::function<void(bool)> pending;
    std::optional<bool> isNativePlayerReady() const override { return true; }
    bool checkNativePlayerReady(std::function<void(bool)> completion) override {
      pending = std::move(completion);
      return true;
    }
  };
  DMRManager m({}, false);
  auto asking = std::make_shared<AskingDevice>();
  std::optional<bool> ready;
  m.isNativePlayerReadyOnDevice(asking, [&](bool b) { ready = b; });
  // Still unset although isNativePlayerReady says true: the manager must wait for the device's
  // check and not use the quick answer.
  EXPECT_FALSE(ready.has_value());
  ASSERT_TRUE(asking->pending);
  asking->pending(false);
  EXPECT_EQ(ready, false);

  // Cleared so that the next expectation cannot pass on an answer left from the first device.
  ready.reset();
  m.isNativePlayerReadyOnDevice(tv("DLNA", "h", "PhilipsTV"), [&](bool b) { ready = b; });
  EXPECT_EQ(ready, true);
}

// The library's registry behind the façade: a renderer found on the network
// reaches the manager's lists (a Hisense TV is among the other supported ones).
TEST(PrivateNetworkDMRManager, ARendererFoundByDiscoveryIsListedAmongTheOtherSupportedDevices) {
  if (!test::RunInPrivateNetwork(test::Topology::kVethPair, 180)) return;
  if (getuid() != 0 || test::runCommand({"sh", "-c", "command -v gmediarender ip"}).status != 0)
    KST_SKIP() << "needs root, gmediarender and ip";
  // The number at the end has six digits for each process ID: 4321 gives 104321. Runs side by side
  // thus mostly announce different renderers, and the uuid check below can tell them apart.
  const std::string uuid = "5e1f0a52-d15c-4e00-8010-" + std::to_string(100000 + getpid() % 100000);
  const pid_t renderer = test::SpawnGmediarender("Smart TV", 49510, uuid);
  ASSERT_GT(renderer, 0);
  test::StartLibraryOnControlInterface();
  std::unique_ptr<DMRManager> manager;
  MainQueue::sync(
      [&] { manager = std::make_unique<DMRManager>(std::weak_ptr<MirroringEngine>{}, false); });

  // Copies the list on the main queue, where the manager changes it, so the polling thread works
  // on its own copy.
  auto others = [&] {
    DMRManager::DeviceList list;
    MainQueue::sync([&] { list = manager->otherSupportedAliasDevices.get(); });
    return list;
  };
  ASSERT_TRUE(test::waitUntil([&] { return !others().empty(); }, 20 * kNsPerSec));
  const auto list = others();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0]->uuid(), uuid);
  EXPECT_EQ(list[0]->friendlyName(), "Smart TV");
  EXPECT_EQ(list[0]->alias(), "HisenseTV");
  EXPECT_EQ(list[0]->host(), test::kRendererAddress);
  MainQueue::sync([&] { EXPECT_TRUE(manager->supportedDevices.get().empty()); });
  // The manager is destroyed on the queue it was created on, before the renderer is stopped.
  MainQueue::sync([&] { manager.reset(); });
  test::StopProcess(renderer, 5000);
}

// As the application starts: the device manager, which creates the façade,
// comes before the library and its features. A Samsung receiver app's or the
// relay's reports then still reach what the engine watches: the TV started
// or stopped playing, and the quality tier.
TEST(PrivateNetworkDMRManager, TheReceiverAppsReportsReachTheEngineWhenTheManagerCameFirst) {
  if (!test::RunInPrivateNetwork(test::Topology::kVethPair)) return;
  std::unique_ptr<DMRManager> manager;
  MainQueue::sync(
      [&] { manager = std::make_unique<DMRManager>(std::weak_ptr<MirroringEngine>{}, true); });
  test::StartLibraryOnControlInterface(std::make_shared<Features>());

  auto& facade = Facade::sharedInstance();
  // Guards state and tier, which the observers write on the delivering thread while the test
  // thread polls them.
  std::mutex mutex;
  int32_t state = 0;
  int tier = 0;
  Subscription states, tiers;
  MainQueue::sync([&] {
    states = facade.transportState.observe([&](const int32_t& s, const int32_t&) {
      std::lock_guard lock(mutex);
      state = s;
    });
    tiers = facade.qualityTier.observe([&](const int& t, const int&) {
      std::lock_guard lock(mutex);
      tier = t;
    });
  });
  // The TV the reports name, as the Samsung driver posts them.
  const std::shared_ptr<KSTNRendererDevice> reporter =
      tv("Living Room", test::kRendererAddress, "SamsungTVNative");
  // The second report changes both values, from tier 2 to tier 3 and from playing to stopped, so
  // what the first one left behind cannot satisfy the second wait.
  const struct {
    const char* status;
    int tier;
    int32_t state;
  } reports[] = {{"playing", 2, KSTNDeviceTransportStatePlaying},
                 {"stopped", 3, KSTNDeviceTransportStateStopped}};
  for (const auto& r : reports) {
    SCOPED_TRACE(r.status);
    NotificationCenter::defaultCenter().post(
        {Facade::kWSProgressNotification,
         reporter,
         {{"status", std::string(r.status)}, {"tier", r.tier}}});
    EXPECT_TRUE(test::waitUntil(
        [&] {
          std::lock_guard lock(mutex);
          return state == r.state && tier == r.tier;
        },
        5 * kNsPerSec));
  }
  // The observers hold references to the locals above, so they are removed before those go out of
  // scope, and before the manager.
  MainQueue::sync([&] {
    states.reset();
    tiers.reset();
    manager.reset();
  });
}

}  // namespace
}  // namespace kst
