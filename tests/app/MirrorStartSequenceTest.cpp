// The start sequence between "Start Mirroring" and the engine's start: the
// road table, the Samsung roads with the real Tizen driver against a scripted
// REST peer on 10.77.0.2:8001 of a private network, and the LG PIN road with
// the real webOS driver against the scripted TV on 10.77.0.2:3001; the main
// queue on a manual clock (the alert waits), the drivers' I/O in real time.
#include "app/MirrorStartSequence.h"

#include <gtest/gtest.h>

#include "KSTNCommon/FeatureFlags.h"
#include "KSTNCommon/KSTNLogger.h"
#include "KSTNCommon/WebLinks.h"
#include "KSTNDLNA/Control/KSTNFamilyDriver.h"
#include "KSTNDLNA/Control/KSTNMediaControllerWrapper.h"
#include "KSTNModel/KSTNFamilyTraits.h"
#include "app/Assets.h"
#include "app/CachedCapabilityList.h"
#include "app/MainScreen.h"
#include "app/MirrorFixture.h"
#include "app/MirrorScreen.h"
#include "drivers/FamilyDrivers.h"
#include "drivers/lg/LGTVWSDevice.h"
#include "drivers/receiverapp/WSServer.h"
#include "drivers/roku/RokuDevice.h"
#include "drivers/roku/RokuFinder.h"
#include "drivers/samsung/SAMSUNGWSDevice.h"
#include "drivers/samsung/SAMSUNGWSFinder.h"
#include "platform/SecretStore.h"
#include "support/DiscoveryPeers.h"
#include "support/LoopbackHttpServer.h"
#include "support/PrivateNetwork.h"
#include "support/ScreenProbe.h"
#include "support/ScriptedRoku.h"
#include "support/Skip.h"
#include "support/StderrCapture.h"
#include "support/WaitUntil.h"
#include "unit/KSTNDLNA/Control/FakeRendererPeer.h"
#include "unit/drivers/lg/LGTVWSDeviceTestSupport.h"
#include "unit/drivers/receiverapp/ReceiverAppTestSupport.h"
#include "unit/drivers/samsung/SamsungTestSupport.h"

namespace kst::app {
namespace {

using Road = MirrorStartSequence::Road;
using test_support::Facade;

constexpr const char* kAppBody = R"({"id":"KstRcv0417.KestroviaReceiver","running":false})";

// A TV whose optional answers the test sets (none: not answered).
class FacedDevice : public KSTNRendererDevice {
 public:
  std::optional<bool> connected, appConnected, nativePlayer;
  std::optional<bool> isConnected() const override { return connected; }
  std::optional<bool> isNativeAppConnected() const override { return appConnected; }
  std::optional<bool> doesSupportNativePlayerForDevice() const override { return nativePlayer; }
};

TEST(MirrorStartRoads, Table) {
  DMRManager manager({}, true);
  const struct {
    const char* alias;
    const char* cap;
    std::optional<bool> connected, appConnected, nativePlayer;
    Road road;
  } cases[] = {
      {"SamsungTV", "TIZEN,Y2019", {}, {}, {}, Road::kAtOnce},  // a plain DLNA renderer
      {"SamsungTV", "TIZEN,Y2019", false, false, true, Road::kSamsungConnectionCheck},
      {"SamsungTVNative", "TIZEN,Y2015", false, false, true, Road::kSamsungConnectionCheck},
      {"SamsungTVNative", "TIZEN,Y2015", true, false, true, Road::kSamsungLaunch},
      {"SamsungTVNative", "TIZEN,Y2016", true, {}, true, Road::kReceiverAppCheck},
      {"SamsungTVNative", "TIZEN,y2015", true, false, true, Road::kReceiverAppCheck},
      {"SamsungTVNative", "TIZEN,Y2016", true, true, true, Road::kReceiverAppCheck},
      {"SamsungTV", "TIZEN,Y2015", true, false, true, Road::kReceiverAppCheck},
      {"SamsungTV", "TIZEN,Y2018", true, false, false, Road::kAtOnce},
      {"LGTVNative", "", false, {}, true, Road::kReceiverAppCheck},
      {"LGTVNative", "", {}, {}, false, Road::kAtOnce},
      {"ROKU", "", {}, {}, {}, Road::kReceiverAppCheck},
      {"FIRETVDIAL", "", {}, {}, true, Road::kReceiverAppCheck},
      {"CAST", "", {}, {}, {}, Road::kAtOnce},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.alias) + " " + c.cap);
    auto device = std::make_shared<FacedDevice>();
    device->setAlias(c.alias);
    device->setProductCap(c.cap);
    device->connected = c.connected;
    device->appConnected = c.appConnected;
    device->nativePlayer = c.nativePlayer;
    EXPECT_EQ(MirrorStartSequence::roadFor(device, manager), c.road);
  }
}

class RecordingFinder : public WSDeviceDelegate {
 public:
  void WSDeviceDetected(const std::shared_ptr<SAMSUNGWSDevice>&, bool) override {}
  void WSDeviceRemoved(const std::shared_ptr<SAMSUNGWSDevice>&) override {}
  void WSDeviceDidBecomeActive(const std::shared_ptr<SAMSUNGWSDevice>& device) override {
    if (!device->isActive()) device->setIsActiveWSDevice(true);
  }
};

// The TV's REST interface, in the renderer namespace on its fixed port.
struct RESTPeer {
  explicit RESTPeer(test::LoopbackHttpServer::Handler handler) {
    test::EnterNamespace inside(test::RendererNamespace());
    EXPECT_TRUE(inside.ok());
    server = std::make_unique<test::LoopbackHttpServer>(
        std::move(handler),
        test::ServerOptions{.address = test::kRendererAddress, .port = SAMSUNGWSDevice::kRESTPort});
  }
  size_t count(const std::string& method) const {
    size_t n = 0;
    for (const auto& r : server->requests()) n += r.method == method;
    return n;
  }
  std::unique_ptr<test::LoopbackHttpServer> server;
};

size_t occurrences(const std::string& text, const std::string& part) {
  size_t n = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size()))
    ++n;
  return n;
}

test::CannedResponse held() {
  test::CannedResponse r;
  r.silent = true;
  return r;
}

class MirrorStartSequenceTest : public test_support::MirrorFixture {
 protected:
  void SetUp() override {
    MirrorFixture::SetUp();
    Assets::installWording();
    Settings::standard().set(SAMSUNGWSDevice::kLaunchTimeoutKey, 2000);
    // With a hardware encoder every Samsung alias is choosable.
    manager_ = std::make_unique<DMRManager>(engine_, true);
    engine_->setDeviceManager(manager_.get());
    manager_->refreshSupportedDeviceList();
    devices_ = std::make_unique<DeviceManagerModel>(*manager_, &Facade::sharedInstance());
    MirroringEngineModel::Options options;
    options.listDisplays = [] {
      return std::vector<MirroringEngineModel::DisplayEntry>{{1, "Main"}};
    };
    options.listWindows = [] { return std::vector<MirroringEngineModel::WindowCandidate>{}; };
    options.watchDisplays = false;
    model_ =
        std::make_unique<MirroringEngineModel>(engine_, manager_.get(), drivers_.get(), options);
    main_ = std::make_unique<MainScreen>();
    main_->setDeviceManager(devices_.get());
    main_->setEngine(engine_);
    main_->setMirroringEngineModel(model_.get());
    main_->mainContentAppeared();
    screen_ = std::make_unique<MirrorScreen>();
    screen_->setDeviceManager(devices_.get());
    screen_->setMirroringEngine(model_.get());
    screen_->setEngine(engine_);
    screen_->setMainScreenObject(main_.get());
  }
  void TearDown() override {
    screen_.reset();
    main_.reset();
    model_.reset();
    devices_.reset();
    Settings::standard().remove(SAMSUNGWSDevice::kLaunchTimeoutKey);
    MirrorFixture::TearDown();
  }
  std::shared_ptr<SAMSUNGWSDevice> samsung(const std::string& productCap) {
    auto renderer = test::tizenRenderer("uuid:dlna-tv", test::kRendererAddress, productCap);
    auto device = SAMSUNGWSDevice::initWithDevice(*renderer, finder_, test::deviceConfig(registry));
    main_->selectDevice(device);
    manager_->setCurrentDevice(device);
    pump();
    return device;
  }
  // Real time for the driver's HTTP, the main queue's work between checks.
  bool until(const std::function<bool()>& pred, int64_t timeoutNs = 8 * kNsPerSec) {
    return test::waitUntil(
        pred, [] { return pump(), size_t{0}; }, timeoutNs);
  }
  bool alert() const { return screen_->isShowingAllowConnectionAlert(); }
  bool started() const { return engine_->currentState() != MirroringEngine::kStateIdle; }

  std::shared_ptr<test::RecordingRegistry> registry = std::make_shared<test::RecordingRegistry>();
  std::shared_ptr<RecordingFinder> finder_ = std::make_shared<RecordingFinder>();
  std::unique_ptr<DeviceManagerModel> devices_;
  std::unique_ptr<MirroringEngineModel> model_;
  std::unique_ptr<MainScreen> main_;
  std::unique_ptr<MirrorScreen> screen_;
};

TEST_F(MirrorStartSequenceTest, SamsungAnsweringAtOnceStartsWithoutTheAlert) {
  if (!test::RunInPrivateNetwork(test::Topology::kVethPair)) return;
  RESTPeer peer(
      [](const test::RecordedRequest&) { return test::CannedResponse(200, {}, kAppBody); });
  auto tv = samsung("Resolution:3840X2160,TIZEN,Y2019");
  test::StderrCapture log;
  screen_->startOrStopMirroring();
  EXPECT_TRUE(screen_->isWaitingForMirroringStart());
  ASSERT_TRUE(until([&] { return started(); }));
  EXPECT_TRUE(tv->isReceiverAppFound());
  // The connection check, then the receiver-app check.
  EXPECT_EQ(peer.count("GET"), 2u);
  EXPECT_EQ(peer.count("POST"), 0u);
  seconds(2.5);
  EXPECT_FALSE(alert());
  EXPECT_EQ(log.count("SamsungTV device.productCap is Resolution:3840X2160,TIZEN,Y2019"), 1u);
  EXPECT_EQ(log.count("SamsungTV Native player is [Installed]"), 1u);
}

TEST_F(MirrorStartSequenceTest, SamsungHeldCheckShowsTheAlertAtTwoSecondsOneCheckAtATime) {
  if (!test::RunInPrivateNetwork(test::Topology::kVethPair)) return;
  std::atomic<int> gets{0};
  RESTPeer peer([&](const test::RecordedRequest&) {
    return ++gets == 1 ? held() : test::CannedResponse(200, {}, kAppBody);
  });
  auto tv = samsung("Resolution:1920X1080,TIZEN,Y2019");
  screen_->startOrStopMirroring();
  ASSERT_TRUE(peer.server->waitForRequests(1));
  seconds(1.9);
  EXPECT_FALSE(alert());
  seconds(0.1);
  EXPECT_TRUE(alert());
  // "Continue" while the first check is unanswered: no second request, one new wait.
  EXPECT_TRUE(screen_->startSequence().isConnectionCheckPending());
  screen_->continueFromAllowConnectionAlert();
  EXPECT_FALSE(alert());
  seconds(1.9);
  EXPECT_FALSE(alert());
  seconds(0.1);
  EXPECT_TRUE(alert());
  // The driver gives up after its 3 s; still one request at the peer.
  ASSERT_TRUE(until([&] { return !screen_->startSequence().isConnectionCheckPending(); }));
  EXPECT_EQ(peer.count("GET"), 1u);
  EXPECT_FALSE(started());
  EXPECT_TRUE(screen_->isWaitingForMirroringStart());
  // Now "Continue" asks again, and the TV answers.
  screen_->continueFromAllowConnectionAlert();
  ASSERT_TRUE(until([&] { return started(); }));
  EXPECT_EQ(peer.count("GET"), 3u);
  EXPECT_FALSE(alert());
  seconds(2.5);
  EXPECT_FALSE(alert());
}

TEST_F(MirrorStartSequenceTest, SamsungRefusalClearsTheWaitAndShowsTheDeniedAlertOnce) {
  if (!test::RunInPrivateNetwork(test::Topology::kVethPair)) return;
  RESTPeer peer([](const test::RecordedRequest&) { return test::CannedResponse(401); });
  auto tv = samsung("Resolution:1920X1080,TIZEN,Y2016");
  test::StderrCapture log;
  screen_->startOrStopMirroring();
  ASSERT_TRUE(until([&] { return !screen_->isWaitingForMirroringStart(); }));
  ASSERT_TRUE(until([&] { return main_->property("showConnectionDeniedAlert").toBool(); }));
  EXPECT_TRUE(main_->deniedAlertMessage().contains(
      "Network > Expert Settings > Mobile Device Manager > Mobile Device List"));
  EXPECT_EQ(log.count("Denied/ Closed connection on the device [Living Room TV]"), 1u);
  EXPECT_EQ(log.count("SamsungTV Native player is [Not installed]"), 1u);
  seconds(2.5);  // the refusal ended the attempt: no allow alert on top
  EXPECT_FALSE(alert());
  EXPECT_FALSE(started());
  EXPECT_EQ(peer.count("GET"), 1u);
}

TEST_F(MirrorStartSequenceTest, Samsung2015LaunchesTheReceiverAppFirst) {
  if (!test::RunInPrivateNetwork(test::Topology::kVethPair)) return;
  RESTPeer peer([](const test::RecordedRequest& r) {
    return r.method == "POST" ? test::CannedResponse(200, {}, "{\"ok\":true}")
                              : test::CannedResponse(200, {}, kAppBody);
  });
  auto tv = samsung("Resolution:1920X1080,TIZEN,Y2015");
  test::StderrCapture log;
  screen_->startOrStopMirroring();
  ASSERT_TRUE(until([&] { return started(); }));
  EXPECT_EQ(peer.count("POST"), 1u);
  EXPECT_EQ(tv->isNativeAppConnected(), true);
  EXPECT_EQ(log.count("SamsungTV Native player launchNativePlayerIfRequiredOnDevice called"), 1u);
  EXPECT_FALSE(alert());
}

TEST_F(MirrorStartSequenceTest, SamsungLowerCaseYearTakesNoLaunchRoad) {
  if (!test::RunInPrivateNetwork(test::Topology::kVethPair)) return;
  RESTPeer peer(
      [](const test::RecordedRequest&) { return test::CannedResponse(200, {}, kAppBody); });
  auto tv = samsung("Resolution:1920X1080,TIZEN,y2015");
  screen_->startOrStopMirroring();
  ASSERT_TRUE(until([&] { return started(); }));
  EXPECT_EQ(peer.count("POST"), 0u);
}

TEST_F(MirrorStartSequenceTest, Samsung2015LaunchTimingOutShowsTheAlertOneAndAHalfSecondsLater) {
  if (!test::RunInPrivateNetwork(test::Topology::kVethPair)) return;
  RESTPeer peer([](const test::RecordedRequest& r) {
    return r.method == "POST" ? held() : test::CannedResponse(200, {}, kAppBody);
  });
  auto tv = samsung("Resolution:1920X1080,TIZEN,Y2015");
  test::StderrCapture log;
  screen_->startOrStopMirroring();
  ASSERT_TRUE(until([&] { return peer.count("POST") == 1; }));
  // The POST gives up after 2 s (408: no alert of the main screen).
  ASSERT_TRUE(until([&] { return screen_->startSequence().isReceiverAppRecheckLive(); }));
  EXPECT_EQ(log.count("connectAppAsync: Timeout 408 !! The alert timed out connection!!!"), 1u);
  EXPECT_FALSE(main_->property("showConnectionDeniedAlert").toBool());
  EXPECT_FALSE(alert());
  seconds(1.4);
  EXPECT_FALSE(alert());
  seconds(0.1);
  EXPECT_TRUE(alert());
  EXPECT_FALSE(started());
}

TEST_F(MirrorStartSequenceTest, Samsung2018WithoutTheAppAsksForTheInstallPage) {
  if (!test::RunInPrivateNetwork(test::Topology::kVethPair)) return;
  RESTPeer peer([](const test::RecordedRequest&) {
    return test::CannedResponse(200, {}, R"({"id":"org.other.App"})");
  });
  auto tv = samsung("Resolution:1920X1080,TIZEN,Y2018");
  screen_->startOrStopMirroring();
  ASSERT_TRUE(until([&] { return main_->showInstallNativePlayer(); }));
  EXPECT_EQ(tv->alias(), "SamsungTV");
  EXPECT_FALSE(started());
  // The page shows the store-search steps and asks the TV for nothing.
  const size_t gets = peer.count("GET");
  main_->installPageAppeared();
  const QVariantMap page = main_->installPage();
  EXPECT_TRUE(page["body"].toString().startsWith("1. On your Samsung TV's Apps Store"));
  EXPECT_TRUE(page["skip"].toBool());
  seconds(1);
  EXPECT_EQ(peer.count("GET"), gets);
  EXPECT_EQ(peer.count("PUT"), 0u);
  // "Skip": the TV is driven as a DLNA renderer from now on.
  main_->skipInstallation();
  EXPECT_FALSE(main_->showInstallNativePlayer());
  EXPECT_FALSE(tv->supportsNativePlayer());
  EXPECT_TRUE(started());
  EXPECT_EQ(tv->alias(), "SamsungTV");
}

TEST_F(MirrorStartSequenceTest, LeavingDuringTheWaitReachesNothing) {
  if (!test::RunInPrivateNetwork(test::Topology::kVethPair)) return;
  RESTPeer peer([](const test::RecordedRequest&) { return held(); });
  auto tv = samsung("Resolution:1920X1080,TIZEN,Y2019");
  test::StderrCapture log;
  screen_->startOrStopMirroring();
  ASSERT_TRUE(peer.server->waitForRequests(1));
  seconds(1);
  screen_.reset();  // the user went to About
  seconds(2);
  EXPECT_FALSE(main_->property("isShowingAllowConnectionAlert").toBool());
  // The late answer only logs.
  ASSERT_TRUE(until(
      [&] { return log.count("Mirror screen is gone; the TV's answer changes nothing") == 1; }));
  EXPECT_FALSE(started());
}

// A missing receiver app: the installation page, unless the TV refused us
// or the PIN was wrong (then only the wait ends).
TEST_F(MirrorStartSequenceTest, MissingReceiverAppTable) {
  const struct {
    const char* alias;
    int32_t permission;
    bool installPage;
  } cases[] = {
      {"ROKU", KSTNConnectionPermissionStateNotAsked, true},  // full network control
      {"FIRETVDIAL", KSTNConnectionPermissionStateNotAsked, true},
      {"LGTVNative", KSTNConnectionPermissionStateAllowed, true},
      {"LGTVNative", KSTNConnectionPermissionStateDenied, false},
      {"LGTVNative", KSTNConnectionPermissionStateWrongPin, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.alias) + " " + std::to_string(c.permission));
    auto tv = std::make_shared<FacedDevice>();
    tv->setAlias(c.alias);
    tv->setConnectionPermissionState(c.permission);
    main_->setShowInstallNativePlayer(false);
    screen_->setIsWaitingForMirroringStart(true);
    screen_->setIsShowingAllowConnectionAlert(true);
    screen_->startSequence().finishReceiverAppCheck(tv, false);
    EXPECT_EQ(main_->showInstallNativePlayer(), c.installPage);
    EXPECT_FALSE(main_->showRokuLimitedInstructions());
    EXPECT_EQ(screen_->isWaitingForMirroringStart(), c.installPage);
    EXPECT_FALSE(alert());
    EXPECT_FALSE(started());
  }
}

// A Roku family answering as its driver does: limited network control as the finder reports it.
struct RokuDouble : KSTNFamilyDriver {
  bool limited = false;
  bool isLimitedAccess(const DevicePtr&) override { return limited; }
};
struct RokuPlayer : KSTNRendererDevice {
  int32_t mrType() const override { return KSTNMediaRendererTypeRoku; }
  bool isActive() const override { return false; }  // the channel is not installed
};
struct RokuBackend : test::RecordingBackend {
  bool rokuOn = false;
  std::shared_ptr<FeatureProtocol> features() override {
    return std::make_shared<FeatureFlags>(FeatureFamilies{.roku = rokuOn});
  }
};

// A Roku without the channel: the access pages only where Roku support is on
// and the Roku limits network control; else the installation page.
TEST_F(MirrorStartSequenceTest, RokuWithoutTheChannelTable) {
  auto backend = std::make_shared<RokuBackend>();
  auto finders = std::make_shared<RokuDouble>();
  Facade::setBackend(backend);
  KSTNFamilyDrivers::install(family::keys::kRoku, finders);
  const struct {
    bool rokuOn, limited, accessPages;
  } cases[] = {{true, true, true}, {true, false, false}, {false, true, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.rokuOn) + std::to_string(c.limited));
    backend->rokuOn = c.rokuOn;
    finders->limited = c.limited;
    auto roku = std::make_shared<RokuPlayer>();
    roku->setAlias("ROKU");
    roku->setUuid("uuid-roku");
    manager_->setCurrentDevice(roku);
    main_->setShowInstallNativePlayer(false);
    main_->setShowRokuLimitedInstructions(false);
    screen_->startOrStopMirroring();
    pump();
    EXPECT_EQ(main_->showRokuLimitedInstructions(), c.accessPages);
    EXPECT_EQ(main_->showInstallNativePlayer(), !c.accessPages);
    EXPECT_FALSE(started());
  }
  KSTNFamilyDrivers::install(family::keys::kRoku, nullptr);
  Facade::setBackend(registry_);
}

// The same with the Roku driver's own device against a scripted Roku (ECP on an
// address of loopback): the channel check that the start sequence runs also
// records whether the Roku limits network control (403). Then "Done" on the last
// access page asks the Roku again: with the channel, back to the main content;
// without, the installation page.
TEST_F(MirrorStartSequenceTest, RokuDeviceWithoutTheChannelTable) {
  constexpr const char* kStoreID = "kestrovia.receiver";
  WebLinks links;  // a build that names the channel's store page
  links.rokuChannelPage = "https://channelstore.roku.com/details/example-channel";
  WebLinks::setForTesting(links);
  auto backend = std::make_shared<RokuBackend>();
  Facade::setBackend(backend);
  auto finder = RokuFinder::makeForRegistry(KSTNMediaControllerWrapper::defaultWrapper());
  finder->setRokuChannelID(kStoreID);
  installFamilyDrivers({.roku = finder});
  const struct {
    bool rokuOn;
    int appsStatus;
    bool accessPages;
  } cases[] = {{true, 403, true}, {true, 200, false}, {false, 403, false}};
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.rokuOn) + " " + std::to_string(c.appsStatus));
    backend->rokuOn = c.rokuOn;
    test::ScriptedRoku roku;
    roku.setApps(c.appsStatus, c.appsStatus == 403
                                   ? test::ScriptedRoku::appsListing(kStoreID, "dev")
                                   : std::string("<apps/>"));
    auto record = std::make_shared<KSTNRendererDevice>(
        std::string("Den Roku"), std::string("Roku Ultra"), std::string("4800X"), roku.location(),
        "uuid:roku-" + std::to_string(++n), std::nullopt);
    auto device = RokuDevice::initWithDevice(record, finder, kStoreID);
    device->setAlias("ROKU");  // as the registry names it
    finder->addDevice(device);
    manager_->setCurrentDevice(device);
    main_->setShowInstallNativePlayer(false);
    main_->setShowRokuLimitedInstructions(false);
    screen_->setIsWaitingForMirroringStart(false);
    pump();
    screen_->startOrStopMirroring();
    ASSERT_TRUE(until([&] {
      return roku.requestCount("GET", "/query/apps") == 1 &&
             (main_->showRokuLimitedInstructions() || main_->showInstallNativePlayer());
    }));
    EXPECT_EQ(device->isLimitedAccess(), c.appsStatus == 403);
    EXPECT_EQ(main_->showRokuLimitedInstructions(), c.accessPages);
    EXPECT_EQ(main_->showInstallNativePlayer(), !c.accessPages);
    EXPECT_FALSE(started());
    if (!c.accessPages) continue;

    // "Done" once the user has enabled access and added the channel: the main content.
    roku.setApps(200, test::ScriptedRoku::appsListing(kStoreID, "dev"));
    main_->finishRokuAccessPages();
    EXPECT_FALSE(main_->showRokuLimitedInstructions());
    // The channel found starts the heartbeat, which asks at once: its answer is
    // in before the channel goes away below (else it reports the change and the
    // finder registers the Roku anew, which this device list does not offer).
    ASSERT_TRUE(
        until([&] { return device->isActive() && roku.requestCount("GET", "/query/apps") == 3; }));
    pump();
    EXPECT_FALSE(main_->showInstallNativePlayer());
    // "Done" without the channel: the installation page follows, the Roku's.
    roku.setApps(200, "<apps/>");
    EXPECT_EQ(manager_->currentDevice(), device);
    main_->setShowRokuLimitedInstructions(true);
    main_->finishRokuAccessPages();
    ASSERT_TRUE(until([&] { return main_->showInstallNativePlayer(); }));
    EXPECT_TRUE(until([&] { return main_->installPage()["installInBrowser"].toBool(); }));
  }
  WebLinks::setForTesting(std::nullopt);
  manager_->setCurrentDevice(nullptr);
  removeFamilyDrivers();
  Facade::setBackend(registry_);
}

// ---- the whole road with the casting library on en0 ----

// The library's Samsung route on, the app's receiver identifiers.
std::shared_ptr<FeatureProtocol> samsungFeatures() {
  return std::make_shared<test::FamilyFeatures>(
      FeatureFamilies{.samsungNative = true},
      test::CompanionApps{.samsungNative = test::kAppId, .samsungNativeWAS = test::kAppIdWAS});
}

// The casting library started on en0 with the engine as its delegate, as the
// application starts it; the Samsung finder reads its support list from loopback.
class MirrorStartLibraryTest : public MirrorStartSequenceTest {
 protected:
  MirrorStartLibraryTest() { hardwareEncoder_ = true; }
  void SetUp() override {
    // The capability list the library reads on its start: the built-in one, as the cached list.
    test::cacheCapabilityListWithGmediarenderAs("SamsungTV");
    MirrorStartSequenceTest::SetUp();
  }
  void startLibrary() {
    list_ = std::make_unique<test::LoopbackHttpServer>([](const test::RecordedRequest&) {
      return test::CannedResponse(200, {}, R"(["Y2019","Y2016"])");
    });
    Settings::standard().set(SAMSUNGWSFinder::kSupportListEndpointKey, list_->baseURL());
    SAMSUNGWSFinder::Config config;
    config.device.appId = test::kAppId;
    config.device.appIdWAS = test::kAppIdWAS;
    samsungFinder_ = SAMSUNGWSFinder::create(config);
    ASSERT_TRUE(list_->waitForRequests(1));
    installFamilyDrivers({.samsung = samsungFinder_});
    test::StartLibraryOnControlInterface(samsungFeatures(), engine_);
  }
  // Waits with the virtual clock following real time, so the library's own
  // timers run; used where no wait of the sequence is checked.
  bool inTime(const std::function<bool()>& pred, int64_t timeoutNs = 20 * kNsPerSec) {
    int64_t last = hostTimeNs();
    return test::waitUntil(
        pred,
        [&] {
          const int64_t now = hostTimeNs();
          clock_.advance(now - last);
          last = now;
          pump();
          return size_t{0};
        },
        timeoutNs);
  }
  // The row of the picker showing that TV; -1 while it is not listed.
  int pickerRow(const std::string& name) const {
    const auto& list = devices_->supportedDevices();
    for (size_t i = 0; i < list.size(); ++i)
      if (list[i]->friendlyName() == name) return static_cast<int>(i);
    return -1;
  }

  std::unique_ptr<test::LoopbackHttpServer> list_;
  std::shared_ptr<SAMSUNGWSFinder> samsungFinder_;
};

// Found on the network, chosen in the picker, started: the TV allows the
// connection at once, the receiver app is launched and gets LOAD.
TEST_F(MirrorStartLibraryTest, ChosenInThePickerTheReceiverAppGetsLoad) {
  if (!test::RunInPrivateNetwork(test::Topology::kVethPair, 180)) return;
  if (!test::prepareFakeRendererNetwork()) KST_SKIP() << "needs root and ip";
  RESTPeer peer(
      [](const test::RecordedRequest&) { return test::CannedResponse(200, {}, kAppBody); });
  test::FakeRenderer tv({{"uuid", test::fakeRendererUUID(38)},
                         {"friendlyName", "Living Room TV"},
                         {"manufacturer", "Samsung Electronics"},
                         {"modelName", "UE55RU7400"},
                         {"productCap", "W1080i,TIZEN,Y2019,WebURLPlayback"}});
  ASSERT_TRUE(tv.started()) << tv.output();
  ASSERT_NO_FATAL_FAILURE(startLibrary());
  ASSERT_TRUE(inTime([&] { return pickerRow("Living Room TV") >= 0; }, 30 * kNsPerSec))
      << tv.output();
  auto device = std::dynamic_pointer_cast<SAMSUNGWSDevice>(
      devices_->supportedDevices()[pickerRow("Living Room TV")]);
  ASSERT_TRUE(device);
  EXPECT_EQ(device->alias(), "SamsungTV");
  main_->selectDeviceAt(pickerRow("Living Room TV"));
  pump();
  ASSERT_EQ(manager_->currentDevice(), device);

  // "Start Mirroring": the connection check is answered at once, no alert.
  screen_->startOrStopMirroring();
  ASSERT_TRUE(until([&] { return started(); }, 10 * kNsPerSec));
  EXPECT_FALSE(alert());
  EXPECT_EQ(device->alias(), "SamsungTVNative");
  EXPECT_EQ(peer.count("GET"), 2u);

  // The engine plays the screen on it: the app is launched, connects and is told to load.
  ASSERT_TRUE(inTime([&] { return peer.count("POST") == 1; })) << tv.output();
  ASSERT_TRUE(inTime([&] { return device->isNativeAppConnected() == true; }));
  test::AppClient app(WSServer::sharedInstance().serverURL(), test::kRendererAddress,
                      {R"(t:{"uuid":"10.77.0.2","message":{"status":"none"}})"});
  ASSERT_TRUE(inTime([&] { return app.received().size() >= 2; }))
      << testing::PrintToString(app.events());
  EXPECT_EQ(nlohmann::json::parse(app.received()[0])["instruction"], "UPDATE");
  const auto load = nlohmann::json::parse(app.received()[1]);
  ASSERT_EQ(load["instruction"], "LOAD") << load;
  const std::string url = load.value("url", "");
  EXPECT_EQ(url.rfind("http://10.77.0.1:", 0), 0u) << url;
  EXPECT_NE(url.find("/mirror/ws/"), std::string::npos) << url;
  EXPECT_FALSE(alert());
  EXPECT_FALSE(devices_->showSamsungTransitioningAlert());
}

// A Samsung TV driven as a plain DLNA renderer (its year is not on the support
// list) that reports TRANSITIONING from Play on, as the TV does while its user
// has not allowed the connection: the connection alert 4 s after the façade's
// Transitioning, the longer text after "Continue"; once the user allows (the
// TV plays) the alert goes. (gmediarender cannot stand in: it goes from
// STOPPED to PLAYING, and frozen it reports nothing.)
TEST_F(MirrorStartLibraryTest, SamsungDLNATVThatHoldsTheStartRaisesTheConnectionAlert) {
  if (!test::RunInPrivateNetwork(test::Topology::kVethPair, 180)) return;
  if (!test::prepareFakeRendererNetwork()) KST_SKIP() << "needs root and ip";
  test::FakeRenderer tv({{"uuid", test::fakeRendererUUID(62)},
                         {"friendlyName", "Kitchen"},
                         {"manufacturer", "Samsung Electronics"},
                         {"modelName", "UE40F6400"},
                         {"productCap", "W1080i,Y2012"},
                         {"actions",
                          {{"Play", {{{"set", {{"TransportState", "TRANSITIONING"}}}}}},
                           // The user's "Allow" on the TV, as the test sends it.
                           {"X_Allow", {{{"set", {{"TransportState", "PLAYING"}}}}}}}}});
  ASSERT_TRUE(tv.started()) << tv.output();
  // When the device-list model takes the façade's Transitioning: its wait starts there.
  std::optional<int64_t> transitioningAt;
  QObject::connect(devices_.get(), &DeviceManagerModel::isInTransitioningStateChanged, [&] {
    if (devices_->isInTransitioningState() && !transitioningAt) transitioningAt = clock_.nowNs();
  });
  ASSERT_NO_FATAL_FAILURE(startLibrary());
  ASSERT_TRUE(inTime([&] { return pickerRow("Kitchen") >= 0; }, 30 * kNsPerSec)) << tv.output();
  main_->selectDeviceAt(pickerRow("Kitchen"));
  pump();
  auto device = manager_->currentDevice();
  ASSERT_EQ(device->alias(), "SamsungTV");
  EXPECT_FALSE(device->isConnected().has_value());  // no connection state: no check

  // It starts at once; the clock stands still from the façade's Transitioning on.
  screen_->startOrStopMirroring();
  EXPECT_TRUE(started());
  ASSERT_TRUE(inTime([&] { return transitioningAt.has_value(); })) << tv.output();
  EXPECT_EQ(Facade::sharedInstance().transportState.get(), KSTNDeviceTransportStateTransitioning);
  clock_.advance(*transitioningAt + 3900 * kNsPerMs - clock_.nowNs());
  pump();
  EXPECT_FALSE(devices_->showSamsungTransitioningAlert());
  clock_.advance(100 * kNsPerMs);
  pump();
  EXPECT_TRUE(devices_->showSamsungTransitioningAlert());
  EXPECT_FALSE(devices_->samsungTransitioningContinueClicked());
  EXPECT_FALSE(alert());  // not the start sequence's own alert

  // "Continue" while it still waits: the alert again, with the longer text.
  devices_->setShowSamsungTransitioningAlert(false);  // the button closes it
  devices_->showTransitioningAlertIfNeeded();
  pump();
  EXPECT_TRUE(devices_->showSamsungTransitioningAlert());
  EXPECT_TRUE(devices_->samsungTransitioningContinueClicked());

  // The user allows: the TV plays, and the alert goes.
  std::string location = tv.output().substr(tv.output().find("location=") + 9);
  location.resize(location.find('\n'));
  const std::string control = test::controlURL(test::runCommand({"curl", "-s", location}).output,
                                               "urn:schemas-upnp-org:service:AVTransport:1",
                                               location.substr(0, location.find('/', 7)));
  ASSERT_TRUE(test::postSoap(control, "urn:schemas-upnp-org:service:AVTransport:1", "X_Allow", ""))
      << control;
  ASSERT_TRUE(inTime([] {
    return Facade::sharedInstance().transportState.get() == KSTNDeviceTransportStatePlaying;
  })) << tv.output();
  EXPECT_TRUE(until([&] { return !devices_->showSamsungTransitioningAlert(); }));
  EXPECT_FALSE(devices_->samsungTransitioningContinueClicked());
}

// ---- the pairing PIN of an LG webOS TV ----

constexpr const char* kLGApp = "com.kestrovia.receiver";
constexpr const char* kPin = "4821";

class MirrorStartLGTest : public MirrorStartSequenceTest {
 protected:
  void SetUp() override {
    MirrorStartSequenceTest::SetUp();
    dir_ = test::freshDirectory("lg-start");
    secrets_ = std::make_unique<SecretStore>(dir_ / "Secrets" / "secrets.json", false);
    settings_ = std::make_unique<Settings>(dir_ / "settings.json");
    LGTVWSDevice::setReceiverAppId(kLGApp);
    LGTVWSDevice::setEnvironment({secrets_.get(), settings_.get(), 3001});
  }
  void TearDown() override {
    if (tv_) tv_->closeSocket();
    tv_.reset();
    if (peer_ > 0) test::StopProcess(peer_);
    MirrorStartSequenceTest::TearDown();
    LGTVWSDevice::setEnvironment({});
  }
  // The TV in the renderer namespace, asking for kPin; its device current and connected.
  void startTV(const nlohmann::json& delays = nlohmann::json::object()) {
    const auto cert = test::makeSelfSigned("lg-start", "webOS TV");
    tvLog_ = dir_ / "tv.log";
    peer_ = test::SpawnWebOSTV(
        cert, {{"pin", kPin}, {"key", "KEY-7"}, {"apps", {kLGApp}}, {"delays", delays}}, tvLog_);
    ASSERT_GT(peer_, 0);
    ASSERT_TRUE(until([&] { return tvText().find("PORT 3001") != std::string::npos; }));
    tv_ = LGTVWSDevice::initWithDictionary({{"serviceId", "webOS TV"},
                                            {"address", test::kRendererAddress},
                                            {"UUID", "webos-start-1"},
                                            {"friendlyName", "Bedroom"},
                                            {"modelName", "OLED55C1"},
                                            {"OON", "false"}},
                                           lgFinder_);
    ASSERT_TRUE(until([&] { return tv_->socketOpened(); })) << tvText();
    manager_->setCurrentDevice(tv_);
    pump();
  }
  std::string tvText() const { return test::readText(tvLog_); }
  size_t setPins() const { return occurrences(tvText(), "ssap://pairing/setPin"); }
  // The PIN alert is up and the TV waits for it.
  void startUntilThePinAlert() {
    screen_->startOrStopMirroring();
    EXPECT_TRUE(screen_->showingPinAlert());
    EXPECT_TRUE(screen_->pinInput().isEmpty());
    EXPECT_TRUE(screen_->isWaitingForMirroringStart());
    ASSERT_TRUE(until([&] { return occurrences(tvText(), "\"register\"") >= 1; })) << tvText();
  }
  void type(const QString& pin) {
    screen_->setPinInput(pin);
    screen_->submitPin();
    screen_->setShowingPinAlert(false);  // "Connect" closes the alert
  }

  std::filesystem::path dir_, tvLog_;
  std::unique_ptr<SecretStore> secrets_;
  std::unique_ptr<Settings> settings_;
  std::shared_ptr<test::FinderStandIn> lgFinder_ = std::make_shared<test::FinderStandIn>();
  std::shared_ptr<LGTVWSDevice> tv_;
  pid_t peer_ = -1;
};

TEST_F(MirrorStartLGTest, RightPinPairsAndStarts) {
  if (!test::RunInPrivateNetwork(test::Topology::kVethPair)) return;
  const auto logFile = dir_ / "kestrovia.log";
  std::ofstream(logFile).flush();
  ASSERT_TRUE(KSTNLogger::instance().openLogFileWithURL(logFile));
  test::StderrCapture log;
  startTV();
  std::vector<int> states;
  auto watch = engine_->currentStateProperty.observe(
      [&](const int& now, const int&) { states.push_back(now); });
  startUntilThePinAlert();
  type(kPin);
  EXPECT_TRUE(devices_->hasSentPin());
  ASSERT_TRUE(until([&] { return !states.empty(); })) << tvText();
  EXPECT_EQ(states.front(), MirroringEngine::kStateStarting);
  EXPECT_EQ(setPins(), 1u);
  EXPECT_EQ(tv_->connectionPermissionState(), KSTNConnectionPermissionStateAllowed);
  EXPECT_GE(lgFinder_->active, 1);  // the app was listed
  EXPECT_FALSE(devices_->showInvalidPinAlert());
  EXPECT_EQ(log.count("SendPinToDevice pairingPin: "), 1u);
  // The PIN is in no log, settings or secret-store file of this run.
  KSTNLogger::instance().closeLogFile();
  EXPECT_EQ(log.count(kPin), 0u);
  for (const auto& entry : std::filesystem::recursive_directory_iterator(test::testHome())) {
    if (!entry.is_regular_file() || entry.path() == tvLog_) continue;
    EXPECT_EQ(test::readText(entry.path()).find(kPin), std::string::npos) << entry.path();
  }
}

TEST_F(MirrorStartLGTest, WrongPinShowsInvalidPinAndClearsTheWait) {
  if (!test::RunInPrivateNetwork(test::Topology::kVethPair)) return;
  startTV();
  startUntilThePinAlert();
  type("0000");
  ASSERT_TRUE(until([&] { return devices_->showInvalidPinAlert(); })) << tvText();
  EXPECT_EQ(setPins(), 1u);
  EXPECT_EQ(tv_->connectionPermissionState(), KSTNConnectionPermissionStateWrongPin);
  ASSERT_TRUE(until([&] { return !screen_->isWaitingForMirroringStart(); }));
  EXPECT_FALSE(screen_->didTapPinConnect());
  EXPECT_FALSE(started());
  EXPECT_FALSE(main_->showInstallNativePlayer());
}

TEST_F(MirrorStartLGTest, CancelClearsTheWaitAndTheObserver) {
  if (!test::RunInPrivateNetwork(test::Topology::kVethPair)) return;
  startTV();
  startUntilThePinAlert();
  EXPECT_TRUE(devices_->observedDevice());
  screen_->setPinInput("48");
  screen_->resetPinPairing();  // "Cancel"
  screen_->setShowingPinAlert(false);
  EXPECT_FALSE(screen_->isWaitingForMirroringStart());
  EXPECT_TRUE(screen_->pinInput().isEmpty());
  EXPECT_FALSE(devices_->hasSentPin());
  EXPECT_FALSE(devices_->observedDevice());
  EXPECT_EQ(setPins(), 0u);
}

TEST_F(MirrorStartLGTest, ConnectWithAnEmptyFieldSendsNothing) {
  if (!test::RunInPrivateNetwork(test::Topology::kVethPair)) return;
  startTV();
  startUntilThePinAlert();
  type("");
  EXPECT_FALSE(screen_->isWaitingForMirroringStart());
  EXPECT_FALSE(devices_->hasSentPin());
  EXPECT_FALSE(devices_->observedDevice());
  EXPECT_EQ(setPins(), 0u);
}

// Nothing of the sequence waits on the GUI thread: a launch the TV holds for
// 10 s and a PIN the TV never answers leave it free.
TEST_F(MirrorStartSequenceTest, GuiThreadStaysFreeWhileTheTVHoldsTheLaunch) {
  if (!test::RunInPrivateNetwork(test::Topology::kVethPair)) return;
  Settings::standard().set(SAMSUNGWSDevice::kLaunchTimeoutKey, 10000);
  RESTPeer peer([](const test::RecordedRequest& r) {
    return r.method == "POST" ? held() : test::CannedResponse(200, {}, kAppBody);
  });
  auto tv = samsung("Resolution:1920X1080,TIZEN,Y2015");
  test::MainThreadWatchdog watchdog(nullptr);
  screen_->startOrStopMirroring();
  ASSERT_TRUE(until([&] { return peer.count("POST") == 1; }));
  ASSERT_TRUE(
      until([&] { return screen_->startSequence().isReceiverAppRecheckLive(); }, 20 * kNsPerSec));
  EXPECT_GT(watchdog.probes(), 100);
  EXPECT_TRUE(watchdog.stalls().empty()) << watchdog.longestWaitMs() << " ms";
}

TEST_F(MirrorStartLGTest, GuiThreadStaysFreeWhileTheTVNeverAnswersThePin) {
  if (!test::RunInPrivateNetwork(test::Topology::kVethPair)) return;
  startTV({{"ssap://pairing/setPin", 600}});
  test::MainThreadWatchdog watchdog(nullptr);
  startUntilThePinAlert();
  type(kPin);
  ASSERT_TRUE(until([&] { return setPins() == 1; }));
  const int64_t until3s = hostTimeNs() + 3 * kNsPerSec;
  until([&] { return hostTimeNs() > until3s; });
  EXPECT_FALSE(started());
  EXPECT_GT(watchdog.probes(), 50);
  EXPECT_TRUE(watchdog.stalls().empty()) << watchdog.longestWaitMs() << " ms";
}

}  // namespace
}  // namespace kst::app
