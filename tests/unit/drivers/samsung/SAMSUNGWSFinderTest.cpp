// The Samsung finder: the support list downloaded from a loopback server, the
// match of offered renderers, its list of devices and the registry calls it
// makes (never with its own lock held: the registry reads the finder back in
// every call), and the requests it forwards.
#include <gtest/gtest.h>

#include "KSTNCommon/FeatureFlags.h"
#include "KSTNDLNA/Control/KSTNFamilyDriver.h"
#include "drivers/samsung/SAMSUNGWSFinder.h"
#include "platform/Settings.h"
#include "support/LoopbackHttpServer.h"
#include "support/PrivateNetwork.h"
#include "support/TestEnvironment.h"
#include "unit/drivers/receiverapp/ReceiverAppTestSupport.h"
#include "unit/drivers/samsung/SamsungTestSupport.h"

namespace kst {
namespace {

using test::RecordingRegistry;
using test::tizenRenderer;

using test::logText;
using test::occurrences;

class SamsungFinder : public test::MainQueueTest {
 protected:
  void TearDown() override {
    Settings::standard().remove(SAMSUNGWSFinder::kSupportListEndpointKey);
    Settings::standard().remove(SAMSUNGWSFinder::kTovelinSupportListEndpointKey);
    test::MainQueueTest::TearDown();
  }

  // A finder whose list comes from `body` (none: no endpoint), waited for.
  std::shared_ptr<SAMSUNGWSFinder> finderWithList(const std::optional<std::string>& body,
                                                  bool tovelin = false) {
    if (body) {
      server_ =
          std::make_unique<test::LoopbackHttpServer>([this, body](const test::RecordedRequest&) {
            // The answer waits until the test lets it go.
            EXPECT_TRUE(test::waitUntil([this] { return answerList_.load(); }));
            return test::CannedResponse(200, {{"Content-Type", "application/json"}}, *body);
          });
      Settings::standard().set(tovelin ? SAMSUNGWSFinder::kTovelinSupportListEndpointKey
                                       : SAMSUNGWSFinder::kSupportListEndpointKey,
                               server_->baseURL() + "/lists");
    }
    SAMSUNGWSFinder::Config config;
    config.device = test::deviceConfig(registry_);
    config.tovelin = tovelin;
    auto finder = SAMSUNGWSFinder::create(config);
    registry_->probe = [weak = std::weak_ptr(finder)] {
      if (auto f = weak.lock()) (void)f->devices();
    };
    // A held answer is recorded once it is let go.
    if (body && answerList_) {
      EXPECT_TRUE(server_->waitForRequests(1));
    }
    return finder;
  }
  bool waitForList(SAMSUNGWSFinder& finder) {
    return runUntil([&] { return finder.samsungNativeAppSupportList().has_value(); });
  }

  std::shared_ptr<RecordingRegistry> registry_ = std::make_shared<RecordingRegistry>();
  std::atomic<bool> answerList_{true};
  std::unique_ptr<test::LoopbackHttpServer> server_;
};

TEST_F(SamsungFinder, ListedTizenYearBecomesAnInactiveDeviceOthersStayPlain) {
  answerList_ = false;
  auto finder = finderWithList(R"(["Y2019","y2020"])");
  // Offered before the list arrived: plain.
  auto early = tizenRenderer("uuid:early", "10.77.0.5", "Tizen,Y2019");
  EXPECT_EQ(finder->FindNativePlayerOnDevice(early), early);
  answerList_ = true;
  ASSERT_TRUE(waitForList(*finder));
  EXPECT_EQ(server_->requests().at(0).target, "/lists/samsungNativeAppSupportList_MAC_v2.json");

  struct Case {
    const char* productCap;
    bool becomesDevice;
  } cases[] = {
      {"Resolution:3840X2160,TIZEN,Y2019", true},
      {"tizen,y2019", true},
      {"Tizen,Y2020", false},  // listed only as "y2020"
      {"Orsay,Y2019", false},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.productCap);
    ++n;
    auto renderer =
        tizenRenderer("uuid:tv-" + std::to_string(n), "10.77.0." + std::to_string(n), c.productCap);
    auto result = finder->FindNativePlayerOnDevice(renderer);
    auto* device = dynamic_cast<SAMSUNGWSDevice*>(result.get());
    ASSERT_EQ(device != nullptr, c.becomesDevice);
    if (!device) {
      EXPECT_EQ(result, renderer);
      continue;
    }
    EXPECT_EQ(device->alias(), "SamsungTV");
    EXPECT_EQ(device->uuid(), renderer->uuid());
    EXPECT_EQ(device->mrType(), 1);
    EXPECT_FALSE(device->isActive());
    EXPECT_EQ(device->host(), renderer->host());
    EXPECT_EQ(device->storedUUID(), renderer->host());
    EXPECT_EQ(device->productCap(), renderer->productCap());
    EXPECT_EQ(finder->deviceWithDLNAUUID(*renderer->uuid()).get(), device);
    // Offered again, the device is its own answer.
    EXPECT_EQ(finder->FindNativePlayerOnDevice(result), result);
  }
  EXPECT_EQ(finder->devices().size(), 2u);
  EXPECT_TRUE(finder->activeDevices().empty());
  // A renderer without a product capability stays as it is.
  auto bare = std::make_shared<KSTNRendererDevice>();
  EXPECT_EQ(finder->FindNativePlayerOnDevice(bare), bare);
}

TEST_F(SamsungFinder, TheSiblingBrandReadsItsOwnFile) {
  auto finder = finderWithList(R"(["Y2019"])", true);
  ASSERT_TRUE(waitForList(*finder));
  EXPECT_EQ(server_->requests().at(0).target, "/lists/samsungNativeAppSupportList_MAC.json");
}

TEST_F(SamsungFinder, NoEndpointOrABadListLeavesEveryTizenTVPlain) {
  KSTNLogger::instance().prepare();
  struct Case {
    std::optional<std::string> body;
    const char* logLine;
  } cases[] = {
      {std::nullopt, "no support-list endpoint"},
      {R"({"a":["Y2019"]})", "Error parsing JSON: the list is no array"},
      {"not json", "Error parsing JSON: the list is no JSON"},
      {std::string(300 * 1024, ' ') + "[\"Y2019\"]",
       "Failed to download Samsung Native app support list with error"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.logLine);
    const size_t before = occurrences(logText(), c.logLine);
    auto finder = finderWithList(c.body);
    ASSERT_TRUE(runUntil([&] { return occurrences(logText(), c.logLine) > before; }));
    auto renderer = tizenRenderer("uuid:tv", "10.77.0.9", "TIZEN,Y2019");
    EXPECT_EQ(finder->FindNativePlayerOnDevice(renderer), renderer);
    EXPECT_FALSE(finder->samsungNativeAppSupportList());
    Settings::standard().remove(SAMSUNGWSFinder::kSupportListEndpointKey);
  }
}

TEST_F(SamsungFinder, OneDevicePerUUIDRemovalsAndResetGoToTheRegistry) {
  auto finder = finderWithList(R"(["Y2019"])");
  ASSERT_TRUE(waitForList(*finder));
  auto first =
      finder->FindNativePlayerOnDevice(tizenRenderer("uuid:a", "10.77.0.2", "TIZEN,Y2019"));
  auto again =
      finder->FindNativePlayerOnDevice(tizenRenderer("uuid:a", "10.77.0.2", "TIZEN,Y2019"));
  auto other =
      finder->FindNativePlayerOnDevice(tizenRenderer("uuid:b", "10.77.0.3", "TIZEN,Y2019"));
  ASSERT_NE(first, again);
  auto devices = finder->devices();
  ASSERT_EQ(devices.size(), 2u);
  EXPECT_EQ(devices[0], again);
  EXPECT_EQ(devices[1], other);
  EXPECT_EQ(finder->deviceWithHost("10.77.0.2"), again);

  // The registry removes the DLNA renderer: the finder drops its device and
  // asks the registry to remove it under its uuid.
  finder->WSDeviceRemoved(finder->deviceWithDLNAUUID("uuid:a"));
  EXPECT_EQ(registry_->removesSnapshot(), std::vector<std::string>{"uuid:a"});
  EXPECT_EQ(finder->devices().size(), 1u);

  finder->resetDeviceList();
  EXPECT_TRUE(finder->devices().empty());
  EXPECT_EQ(registry_->removesSnapshot(), (std::vector<std::string>{"uuid:a", "uuid:b"}));
}

TEST_F(SamsungFinder, ActivationRegistersOnceUnderTheTVAddress) {
  auto finder = finderWithList(R"(["Y2019"])");
  ASSERT_TRUE(waitForList(*finder));
  auto device = std::dynamic_pointer_cast<SAMSUNGWSDevice>(
      finder->FindNativePlayerOnDevice(tizenRenderer("uuid:a", "10.77.0.2", "TIZEN,Y2019")));
  ASSERT_TRUE(device);
  finder->WSDeviceDidBecomeActive(device);
  finder->WSDeviceDidBecomeActive(device);  // already active: nothing
  finder->WSDeviceDidBecomeActive(nullptr);
  drain();
  auto adds = registry_->addsSnapshot();
  ASSERT_EQ(adds.size(), 1u);
  EXPECT_EQ(adds[0].alias, "SamsungTVNative");
  EXPECT_EQ(adds[0].uuid, "10.77.0.2");
  EXPECT_EQ(adds[0].type, 1);  // no playback URL yet
  EXPECT_EQ(finder->activeDevices(), std::vector{device});
  // Active, the device is found under the TV's address.
  EXPECT_EQ(finder->deviceWithUUID("10.77.0.2"), device);
}

TEST_F(SamsungFinder, RelayDeviceComesBackUnchangedAndItsTwinWaits) {
  // Its install check goes to 127.0.0.1:8001, closed in the test's own namespace.
  if (!test::RunInPrivateNetwork(test::Topology::kLoopback)) return;
  auto finder = finderWithList(std::nullopt);
  // Stands in for the relay device type until the relay client brings it.
  struct RelayDevice : KSTNRendererDevice {
    int32_t mrType() const override { return KSTNMediaRendererTypeRelay; }
  };
  auto relay = std::make_shared<RelayDevice>();
  relay->setUuid("relay-session");
  relay->setHost("127.0.0.1");
  EXPECT_EQ(finder->FindNativePlayerOnDevice(relay), relay);
  auto devices = finder->devices();
  ASSERT_EQ(devices.size(), 1u);
  EXPECT_EQ(devices[0]->storedUUID(), "127.0.0.1_oon");
  EXPECT_EQ(devices[0]->getDLNAUUID(), "relay-session_oon");
  EXPECT_EQ(devices[0]->alias(), "SamsungTVNative_Manual");
  EXPECT_EQ(devices[0]->uuid(), "127.0.0.1_oon");
  ASSERT_TRUE(
      runUntil([&] { return devices[0]->getIsNativeAppInstallOnDeviceCheckedFlag() == true; }));
  EXPECT_FALSE(devices[0]->isActive());
}

TEST_F(SamsungFinder, RequestsForUnknownDevicesOnlyLog) {
  auto finder = finderWithList(std::nullopt);
  auto stranger = tizenRenderer("uuid:x", "10.77.0.44", "TIZEN,Y2019");
  finder->playMedia("http://10.77.0.1:8080/mirror/ws/x.ts", "", stranger);
  finder->pauseMediaOnDevice(stranger);
  finder->seekMedia(12, stranger);
  finder->stopMediaOnDevice(nullptr);
  finder->installSamsungAppOnDevice("10.77.0.44");
  EXPECT_FALSE(finder->isSamsungNativeAppInstalledOnTV("10.77.0.44"));
  drain();
  EXPECT_TRUE(registry_->addsSnapshot().empty());
  EXPECT_TRUE(registry_->removesSnapshot().empty());
}

}  // namespace
}  // namespace kst

namespace kst {
namespace {

// The app's face as the façade asks about it: its alias and its renderer's UUID.
struct AppFace : KSTNRendererDevice {
  explicit AppFace(std::string dlnaUUID) : dlnaUUID(std::move(dlnaUUID)) {
    setAlias(std::string(aliases::kSamsungTVNative));
  }
  std::optional<std::string> getDLNAUUID() const override { return dlnaUUID; }
  std::string dlnaUUID;
};

// The finder behind the driver the registry, the playback task and the façade call.
TEST_F(SamsungFinder, TheDriversFinderInterfaceReachesTheFinder) {
  auto finder = finderWithList(R"(["Y2019"])");
  ASSERT_TRUE(waitForList(*finder));
  auto driver = makeSamsungDriver(finder);
  driver->useSwitches(std::make_shared<FeatureFlags>(FeatureFamilies{.samsungNative = true}));
  auto renderer = tizenRenderer("uuid:a", "10.77.0.2", "TIZEN,Y2019");
  auto claimed = driver->claim(renderer);
  auto device = std::dynamic_pointer_cast<SAMSUNGWSDevice>(claimed);
  ASSERT_TRUE(device);
  EXPECT_EQ(finder->deviceWithDLNAUUID("uuid:a"), claimed);
  EXPECT_FALSE(finder->deviceWithDLNAUUID("uuid:other"));

  EXPECT_EQ(driver->takesCMAF(std::make_shared<AppFace>("uuid:a")), false);
  device->processMessage({{"status", "none"}, {"isCMAF", true}});
  EXPECT_EQ(driver->takesCMAF(std::make_shared<AppFace>("uuid:a")), true);
  EXPECT_EQ(driver->takesCMAF(std::make_shared<AppFace>("uuid:other")), std::nullopt);

  // Only the app's device made from the lost renderer is the finder's to remove.
  driver->rendererLost("uuid:other");
  EXPECT_EQ(finder->devices().size(), 1u);
  driver->rendererLost("uuid:a");
  EXPECT_TRUE(finder->devices().empty());
  EXPECT_EQ(registry_->removesSnapshot(), std::vector<std::string>{"uuid:a"});
  drain();
}

}  // namespace
}  // namespace kst
