// The Fire TV device and finder against a scripted Fire TV's DIAL server on
// loopback, over a registry of their own.
#include "drivers/firetv/FireTVDevice.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <future>
#include <thread>

#include "KSTNCommon/FeatureFlags.h"
#include "KSTNDLNA/Control/KSTNFamilyDriver.h"
#include "KSTNDLNA/Control/KSTNMediaControllerWrapper.h"
#include "drivers/firetv/FireTVFinder.h"
#include "platform/Settings.h"
#include "tests/support/OwnRegistryTest.h"
#include "tests/support/PrivateNetwork.h"
#include "tests/support/ScriptedFireTV.h"
#include "unit/KSTNModel/LogCapture.h"
#include "unit/drivers/receiverapp/ReceiverAppTestSupport.h"

namespace kst {
namespace {

using test::ScriptedFireTV;

constexpr const char* kOwnApp = "com.kestrovia.receiver";

std::shared_ptr<KSTNRendererDevice> record(const std::string& name, const std::string& model,
                                           const std::string& location, const std::string& uuid,
                                           const std::string& appUrl = {}) {
  auto r = std::make_shared<KSTNRendererDevice>(name, model, std::string("1"), location, uuid,
                                                std::nullopt);
  r->setManufacturer(std::string("Amazon"));
  if (!appUrl.empty()) r->setApplicationURL(appUrl);
  return r;
}

// The DIAL detection of a scripted TV.
std::shared_ptr<KSTNRendererDevice> dialRecord(const ScriptedFireTV& tv,
                                               const std::string& name = "Den Fire TV",
                                               const std::string& uuid = "dial-1") {
  return record(name, "AFTMM", tv.location(), uuid, tv.applicationURL());
}

// Its receiver app's DLNA renderer.
std::shared_ptr<KSTNRendererDevice> dmrRecord(
    const ScriptedFireTV& tv, const std::string& model = "Kestrovia FireTV DLNA DMR",
    const std::string& name = "Den Fire TV", const std::string& uuid = "dlna-1") {
  auto r = record(name, model, tv.location(), uuid);
  r->setManufacturer(std::string("Kestrovia"));
  return r;
}

// DIAL requests block: the test's thread is the main queue.
template <class F>
auto offMain(F f) {
  return std::async(std::launch::async, f).get();
}

class FireTVTest : public test::OwnRegistryTest<FireTVFinder> {
 protected:
  void SetUp() override {
    OwnRegistryTest::SetUp();
    finder = FireTVFinder::makeForRegistry(*registry, kOwnApp);
  }
  // The registry's offer of a renderer, as addMediaRenderer makes it with the family on.
  void offer(const std::shared_ptr<KSTNRendererDevice>& r) {
    if (auto answer = finder->FindNativePlayerOnDevice(r)) registry->addMediaRenderer(answer);
  }
  std::shared_ptr<FireTVDevice> dialDevice(const ScriptedFireTV& tv) {
    finder->addFireTVDialDevice(dialRecord(tv));
    EXPECT_TRUE(runUntil([&] { return registered("dial-1") != nullptr; }));
    return finder->deviceWithUUID("dial-1");
  }
};

TEST_F(FireTVTest, IdentityFollowsTheDetectionsMergedIn) {
  ScriptedFireTV tv;
  auto device = dialDevice(tv);
  ASSERT_TRUE(device);
  EXPECT_EQ(device->alias(), "FIRETVDIAL");
  EXPECT_EQ(device->mrType(), 5);
  EXPECT_EQ(device->uuid(), "dial-1");
  EXPECT_EQ(device->host(), "127.0.0.1");
  EXPECT_FALSE(device->isActive());
  EXPECT_EQ(device->dialAppName(), kOwnApp);
  // Readiness needs the receiver app: no request is made.
  EXPECT_FALSE(offMain([&] { return device->isNativePlayerReady().value(); }));
  EXPECT_EQ(tv.requestCount("GET"), 0u);

  // The receiver's renderer with another friendly name only on the record: ours keeps the DIAL one.
  device->updateFireTVDMRDevicePropertiesInDevice(
      dmrRecord(tv, "Kestrovia FireTV DLNA DMR", "Other"));
  EXPECT_EQ(device->alias(), "FireTV");
  EXPECT_EQ(device->mrType(), 1);
  EXPECT_EQ(device->uuid(), "dlna-1");
  EXPECT_EQ(device->firstAddedDeviceUuid(), "dial-1");
  EXPECT_EQ(device->friendlyName(), "Den Fire TV");
  EXPECT_TRUE(device->isActive());
}

TEST_F(FireTVTest, DialAnswersDecideLaunchAndReadiness) {
  struct Row {
    const char* state;
    bool launched;
    size_t posts;
    bool ready;
  };
  const Row rows[] = {
      {"<service><state>running</state></service>", false, 0, true},
      {"<service><state>stopped</state></service>", true, 1, false},
      {"<service><state>installable</state></service>", false, 0, false},
      {"", false, 0, false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.state);
    ScriptedFireTV tv;
    tv.setAppState(row.state);
    auto device = FireTVDevice::initFireTVDialDevice(dialRecord(tv), {}, kOwnApp, registry.get());
    device->updateFireTVDMRDevicePropertiesInDevice(dmrRecord(tv));
    EXPECT_EQ(offMain([&] { return device->launchFireTVApp(); }), row.launched);
    EXPECT_EQ(tv.requestCount("POST"), row.posts);
    EXPECT_EQ(offMain([&] { return device->isNativePlayerReady().value(); }), row.ready);
    ASSERT_FALSE(tv.requests().empty());
    EXPECT_EQ(tv.requests().front().target, "/apps/com.kestrovia.receiver");
  }
}

TEST_F(FireTVTest, AnApplicationURLOffTheDescriptionsHostIsNeverAsked) {
  ScriptedFireTV tv, elsewhere("127.0.0.2");
  for (const std::string& appUrl :
       {elsewhere.applicationURL(), std::string("https://127.0.0.1:1/apps/"), std::string("x")}) {
    SCOPED_TRACE(appUrl);
    auto device = FireTVDevice::initFireTVDialDevice(
        record("TV", "AFTMM", tv.location(), "dial-x", appUrl), {}, kOwnApp, registry.get());
    device->updateFireTVDMRDevicePropertiesInDevice(dmrRecord(tv));
    EXPECT_FALSE(device->dialURL());
    EXPECT_FALSE(offMain([&] { return device->launchFireTVApp(); }));
    EXPECT_FALSE(offMain([&] { return device->isFireTVAppRunningThroughDial(); }));
    // Without a usable DIAL URL the installed-check answers from the DLNA detection.
    bool installed = false, done = false;
    device->isFireTVAppInstalledThroughDial([&](bool v) { installed = v, done = true; });
    ASSERT_TRUE(runUntil([&] { return done; }));
    EXPECT_TRUE(installed);
  }
  EXPECT_TRUE(elsewhere.requests().empty());
  EXPECT_TRUE(tv.requests().empty());
}

TEST_F(FireTVTest, TheInstalledCheckResetsOnError404AndDropsADeadTV) {
  ScriptedFireTV tv;
  auto device = dialDevice(tv);
  offer(dmrRecord(tv));
  ASSERT_TRUE(runUntil([&] { return registered("dlna-1") != nullptr; }));

  // An empty body: installed.
  tv.setAppState("");
  std::optional<bool> installed;
  device->isNativePlayerInstalled([&](bool v) { installed = v; });
  ASSERT_TRUE(runUntil([&] { return installed.has_value(); }));
  EXPECT_TRUE(*installed);

  // "Error 404": back to the DIAL face (the current device's part runs in the namespace test).
  tv.setAppState("<html>Error 404</html>");
  installed.reset();
  device->isNativePlayerInstalled([&](bool v) { installed = v; });
  ASSERT_TRUE(runUntil([&] { return installed.has_value(); }));
  EXPECT_FALSE(*installed);
  EXPECT_EQ(device->alias(), "FIRETVDIAL");
  EXPECT_EQ(device->mrType(), 5);
  EXPECT_EQ(device->uuid(), "dial-1");
  EXPECT_FALSE(device->isActive());

  // A transport error: the finder drops and unregisters the device.
  auto dead = std::make_unique<ScriptedFireTV>();
  finder->addFireTVDialDevice(dialRecord(*dead, "Attic", "dial-2"));
  ASSERT_TRUE(runUntil([&] { return registered("dial-2") != nullptr; }));
  dead->setDead(true);
  Settings::standard().set(FireTVDevice::kAliasFireTVKey, true);
  installed.reset();
  finder->deviceWithUUID("dial-2")->isNativePlayerInstalled([&](bool v) { installed = v; });
  ASSERT_TRUE(runUntil([&] { return installed.has_value(); }));
  EXPECT_FALSE(*installed);
  EXPECT_FALSE(finder->deviceWithUUID("dial-2"));
  EXPECT_FALSE(registered("dial-2"));
  EXPECT_FALSE(Settings::standard().getBool(FireTVDevice::kAliasFireTVKey, true));
}

TEST_F(FireTVTest, LaunchingWaitsForTheAppOneQuestionAtATime) {
  ScriptedFireTV tv;
  tv.setLaunchGets(3);
  auto device = FireTVDevice::initFireTVDialDevice(dialRecord(tv), {}, kOwnApp, registry.get());
  device->updateFireTVDMRDevicePropertiesInDevice(dmrRecord(tv));
  std::optional<bool> launched;
  EXPECT_TRUE(device->launchNativePlayerIfRequired([&](bool v) { launched = v; }));
  for (int i = 0; i < 200 && !launched; ++i) {
    runUntil([&] { return launched.has_value(); }, 20);
    advance(kNsPerSec / 60);
  }
  ASSERT_TRUE(launched.has_value());
  EXPECT_TRUE(*launched);
  EXPECT_EQ(tv.requestCount("POST"), 1u);
  // The GET before the launch, then one per question until the third says "running".
  EXPECT_EQ(tv.requestCount("GET"), 4u);
  EXPECT_GT(device->progress(), 0.0);
  EXPECT_LT(device->progress(), 0.01);

  // Already running: complete at once, YES with the receiver app and NO without.
  auto dialOnly = FireTVDevice::initFireTVDialDevice(dialRecord(tv), {}, kOwnApp, registry.get());
  launched.reset();
  dialOnly->launchNativePlayerIfRequired([&](bool v) { launched = v; });
  ASSERT_TRUE(runUntil([&] { return launched.has_value(); }));
  EXPECT_FALSE(*launched);
  EXPECT_EQ(tv.requestCount("POST"), 1u);
}

// Readiness asked as the TV device manager asks it: a DIAL question of its
// own off the main queue, answered on it; never an older DIAL answer.
TEST_F(FireTVTest, ReadinessIsAFreshDialAnswerAskedOffTheMainQueue) {
  ScriptedFireTV tv;
  auto device = FireTVDevice::initFireTVDialDevice(dialRecord(tv), {}, kOwnApp, registry.get());
  device->updateFireTVDMRDevicePropertiesInDevice(dmrRecord(tv));
  struct Row {
    const char* state;
    bool ready;
    bool aliasSet;  // "AliasFireTV": set when readiness fails
  };
  const Row rows[] = {
      {"<service><state>running</state></service>", true, false},
      {"<service><state>stopped</state></service>", false, true},
      {"<service><state>running</state></service>", true, false},
  };
  auto& settings = Settings::standard();
  for (const auto& row : rows) {
    SCOPED_TRACE(row.state);
    settings.remove(FireTVDevice::kAliasFireTVKey);
    tv.setAppState(row.state);
    const size_t gets = tv.requestCount("GET");
    std::optional<bool> ready;
    bool answeredOnMain = false;
    ASSERT_TRUE(device->checkNativePlayerReady([&](bool value) {
      ready = value;
      answeredOnMain = MainQueue::isMainThread();
    }));
    ASSERT_TRUE(runUntil([&] { return ready.has_value(); }));
    EXPECT_EQ(*ready, row.ready);
    EXPECT_TRUE(answeredOnMain);
    EXPECT_EQ(tv.requestCount("GET"), gets + 1);
    EXPECT_EQ(settings.object(FireTVDevice::kAliasFireTVKey).has_value(), row.aliasSet);
  }

  // Asked on the main queue it asks the TV nothing and sets nothing.
  settings.remove(FireTVDevice::kAliasFireTVKey);
  const size_t gets = tv.requestCount("GET");
  EXPECT_EQ(device->isNativePlayerReady(), false);
  EXPECT_FALSE(runUntil([&] { return tv.requestCount("GET") > gets; }, 200));
  EXPECT_FALSE(settings.object(FireTVDevice::kAliasFireTVKey).has_value());
}

// While the receiver-app server cannot start (another program holds its ten
// ports), a PLAY is tried every half second, 40 times at most, and a newer
// PLAY ends the tries of the older one.
TEST_F(FireTVTest, APlayIsTriedFortyTimesAtMost) {
  if (!test::RunInPrivateNetwork(test::Topology::kVethPair)) return;
  std::vector<std::unique_ptr<test::PortHolder>> busy;
  for (uint16_t port = WSServer::kMinPort; port <= WSServer::kMaxPort; ++port) {
    busy.push_back(std::make_unique<test::PortHolder>(port));
    ASSERT_TRUE(busy.back()->ok()) << port;
  }
  test::LogCapture log;
  auto device = FireTVDevice::initWithFireTVDMRDevice(
      record("Den Fire TV", "Kestrovia FireTV DLNA DMR", "http://10.77.0.2:49152/dd.xml", "dlna-1"),
      registry.get());
  const auto tries = [&] {
    const std::string text = log.text();
    const std::string line = "WSserver not started Retry after half second";
    size_t n = 0;
    for (size_t at = text.find(line); at != std::string::npos; at = text.find(line, at + 1)) ++n;
    return n;
  };
  device->playMedia("http://10.77.0.1:9999/first.m3u8", "application/x-mpegURL");
  advance(kNsPerSec, 500 * kNsPerMs);
  ASSERT_EQ(tries(), 3u);
  device->playMedia("http://10.77.0.1:9999/second.m3u8", "application/x-mpegURL");
  advance(60 * kNsPerSec, 500 * kNsPerMs);
  EXPECT_EQ(tries(), 3u + FireTVDevice::kMaxPlayTries);
  EXPECT_TRUE(log.contains("FireTVDevice : PLAY not sent after 40 tries, giving up"));
}

TEST_F(FireTVTest, TheFinderMergesOneTVsDetections) {
  ScriptedFireTV tv;
  // Two DIAL detections with one friendly name: one device, registered once.
  auto device = dialDevice(tv);
  finder->addFireTVDialDevice(dialRecord(tv, "Den Fire TV", "dial-1b"));
  drain();
  EXPECT_EQ(finder->fireTVDevices().size(), 1u);
  EXPECT_EQ(registry->deviceCount(), 1u);
  EXPECT_EQ(device->dialUuid(), "dial-1b");
  EXPECT_TRUE(finder->isFireTVDialDeviceUUID("dial-1b"));
  EXPECT_FALSE(finder->isFireTVDialDeviceUUID("dial-1"));

  // Another family app's receiver: its own alias, registered as itself.
  auto other = dmrRecord(tv, "Brisola DLNA DMR", "Den Fire TV", "dlna-br");
  offer(other);
  EXPECT_EQ(other->alias(), "FireTVBR");
  EXPECT_EQ(registered("dlna-br"), other);
  // A relay record is answered unchanged even with a receiver's model.
  auto relay = dmrRecord(tv, "Kestrovia FireTV DLNA DMR", "Den Fire TV", "oon-1");
  relay->setAlias(std::string("FireTVOON"));
  EXPECT_EQ(finder->FindNativePlayerOnDevice(relay), relay);

  // Our receiver with the listed friendly name: the DIAL entry makes way for the merged device.
  offer(dmrRecord(tv));
  EXPECT_FALSE(registered("dial-1b"));
  EXPECT_EQ(registered("dlna-1"), device);
  EXPECT_EQ(device->mrType(), 1);
  EXPECT_EQ(device->alias(), "FireTV");
  EXPECT_EQ(finder->deviceWithHost("127.0.0.1"), device);

  // Removing a UUID that is no DLNA UUID leaves the list; the DLNA one takes it out.
  finder->removeDeviceWithDLNAUUID("dial-1b");
  EXPECT_EQ(finder->fireTVDevices().size(), 1u);
  finder->removeDeviceWithDLNAUUID("dlna-1");
  EXPECT_TRUE(finder->fireTVDevices().empty());

  // Our receiver first: a device of its own, which the registry registers.
  offer(dmrRecord(tv, "Kestrovia FireTV DLNA DMR", "Porch", "dlna-2"));
  auto first = finder->deviceWithUUID("dlna-2");
  ASSERT_TRUE(first);
  EXPECT_EQ(registered("dlna-2"), first);
  EXPECT_EQ(first->alias(), "FireTV");
}

TEST_F(FireTVTest, TheRemoteAppOwnsEveryReceiverAndTheNamesAreSettings) {
  auto remote = FireTVFinder::makeForRegistry(*registry, "com.kestrovia.remote");
  auto tovelin = FireTVFinder::makeForRegistry(*registry, "com.tovelin.receiver");
  for (const auto& row : FireTVFinder::receivers()) {
    EXPECT_TRUE(remote->isOwnReceiver(row)) << row.modelName;
    EXPECT_EQ(tovelin->isOwnReceiver(row), std::string(row.alias) == "FireTVTL") << row.modelName;
  }
  Settings::standard().set("FireTVDialAppBrisola", "com.tovelin.receiver");
  EXPECT_TRUE(tovelin->isOwnReceiver(FireTVFinder::receivers()[2]));
  Settings::standard().remove("FireTVDialAppBrisola");
}

TEST_F(FireTVTest, TheRegistrysFinderInterfaceReachesTheFireTVFinder) {
  auto driver = makeFireTVDriver(finder);
  driver->useSwitches(std::make_shared<FeatureFlags>(FeatureFamilies{.fireTV = true}));
  ScriptedFireTV tv;
  EXPECT_TRUE(driver->adopt(dialRecord(tv), KSTNFamilyDriver::Found::kDial));
  ASSERT_TRUE(runUntil([&] { return registered("dial-1") != nullptr; }));
  EXPECT_TRUE(driver->keepsLost("dial-1"));
  auto merged = driver->claim(dmrRecord(tv));
  EXPECT_EQ(merged, finder->deviceWithUUID("dlna-1"));
  driver->deviceRemoved(merged);
  EXPECT_TRUE(finder->fireTVDevices().empty());
}

}  // namespace
}  // namespace kst
