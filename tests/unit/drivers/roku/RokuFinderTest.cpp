// The Roku finder over a registry of its own and scripted Roku players on
// loopback: registration follows the channel checks, losses leave the list,
// commands go to the device of the same UUID.
#include "KSTNCommon/FeatureFlags.h"
#include "KSTNDLNA/Control/KSTNFamilyDriver.h"
#include "drivers/roku/RokuFinder.h"

#include <cstdlib>

#include <gtest/gtest.h>

#include "KSTNDLNA/Control/KSTNMediaControllerWrapper.h"
#include "KSTNModel/KSTNPlayerPresentation.h"
#include "tests/support/DiscoveryPeers.h"
#include "tests/support/OwnRegistryTest.h"
#include "tests/support/ScriptedRoku.h"

namespace kst {
namespace {

using test::ScriptedRoku;

// The same ID goes to the finder and into the scripted app listings, where it is paired with
// "dev". That second value is what the launch path carries, so a play ends up at /launch/dev.
constexpr const char* kStoreID = "kestrovia.receiver";

class RokuFinderTest : public test::OwnRegistryTest<RokuFinder> {
 protected:
  void SetUp() override {
    OwnRegistryTest::SetUp();
    finder = RokuFinder::makeForRegistry(*registry);
    // The ID has to be set before a player is added, because the channel state expected in these
    // tests depends on finding this ID in the player's listing.
    finder->setRokuChannelID(kStoreID);
  }
  // All records share one name and model and differ only in location and UUID, so the tests can
  // tell players apart by UUID alone.
  std::shared_ptr<KSTNRendererDevice> recordFor(const ScriptedRoku& roku, const std::string& uuid) {
    return std::make_shared<KSTNRendererDevice>(std::string("Den Roku"), std::string("Roku Ultra"),
                                                std::string("4800X"), roku.location(), uuid,
                                                std::nullopt);
  }
  // Alternates a short wait for network replies with a step of the test clock, for at most 100
  // rounds. A step of kNsPerSec therefore covers up to 100 seconds of timers and a step of 100 ms
  // up to 10. The closing pred() catches a condition met by the last step.
  bool advanceUntil(const std::function<bool()>& pred, int64_t stepNs) {
    for (int i = 0; i < 100; ++i) {
      if (runUntil(pred, 20)) return true;
      advance(stepNs);
    }
    return pred();
  }
};

TEST_F(RokuFinderTest, ReachablePlayersAreRegisteredAsRokuWithTheirChannelState) {
  // One player for each outcome of the check: channel listed, no listing set, listing refused with
  // 403, and no answer at all.
  ScriptedRoku withChannel, withoutChannel, limited, silent;
  withChannel.setApps(200, ScriptedRoku::appsListing(kStoreID, "dev"));
  limited.setApps(403, ScriptedRoku::appsListing(kStoreID, "dev"));
  silent.setDead(true);
  finder->addRokuDevice(recordFor(withChannel, "uuid:a"));
  finder->addRokuDevice(recordFor(withoutChannel, "uuid:b"));
  finder->addRokuDevice(recordFor(limited, "uuid:c"));
  finder->addRokuDevice(recordFor(silent, "uuid:d"));
  ASSERT_TRUE(runUntil([&] { return registry->deviceCount() == 3; }));
  struct Row {
    const char* uuid;
    bool active, limitedAccess;
  } rows[] = {{"uuid:a", true, false}, {"uuid:b", false, false}, {"uuid:c", false, true}};
  for (const auto& r : rows) {
    auto d = registered(r.uuid);
    ASSERT_TRUE(d) << r.uuid;
    EXPECT_EQ(d->alias(), "ROKU");
    EXPECT_EQ(d->mrType(), KSTNMediaRendererTypeRoku);
    EXPECT_EQ(d->isActive(), r.active) << r.uuid;
    // Limited access is read from the finder's own entry, while the active state above comes from
    // the registered device.
    EXPECT_EQ(finder->deviceWithUUID(r.uuid)->isLimitedAccess(), r.limitedAccess);
  }
  // The silent player stays listed, unregistered.
  EXPECT_FALSE(registered("uuid:d"));
  EXPECT_TRUE(finder->deviceWithUUID("uuid:d"));
  // Only uuid:a counts as active; the 403 player is registered but stays inactive even though its
  // body names the channel.
  EXPECT_EQ(finder->activeDevices().size(), 1u);
  // A device handed back by the registry is not wrapped again.
  finder->addRokuDevice(registered("uuid:a"));
  EXPECT_EQ(finder->rokuDevices().size(), 4u);
}

TEST_F(RokuFinderTest, InstallingTurnsTheSameRegisteredObjectActive) {
  ScriptedRoku roku;
  finder->addRokuDevice(recordFor(roku, "uuid:i"));
  ASSERT_TRUE(runUntil([&] { return registered("uuid:i") != nullptr; }));
  // The pointer is kept across the installation so that the last check can prove the device was
  // updated in place and not replaced by a new registration.
  auto device = registered("uuid:i");
  EXPECT_FALSE(device->isActive());
  finder->installPlayerOnDevice(device);
  ASSERT_TRUE(runUntil([&] { return roku.requestCount("POST", "/launch/11") == 1; }));
  // The channel appears only after the install request has been seen. Nothing tells the finder
  // about it, so the device turns active only if the player is asked again as the clock advances.
  roku.setApps(200, ScriptedRoku::appsListing(kStoreID, "dev"));
  ASSERT_TRUE(advanceUntil([&] { return device->isActive(); }, kNsPerSec));
  EXPECT_EQ(registered("uuid:i"), device);
}

TEST_F(RokuFinderTest, ALostPlayerLeavesTheListAndCommandsForUnknownUUIDsOnlyLog) {
  ScriptedRoku roku;
  roku.setApps(200, ScriptedRoku::appsListing(kStoreID, "dev"));
  finder->addRokuDevice(recordFor(roku, "uuid:l"));
  ASSERT_TRUE(runUntil([&] { return registered("uuid:l") != nullptr; }));
  roku.setDead(true);
  ASSERT_TRUE(advanceUntil([&] { return finder->rokuDevices().empty(); }, 100 * kNsPerMs));

  // Nothing listed under this UUID: nothing is sent anywhere.
  roku.listen();
  // The record points at a player that is listening again, so a command sent by location instead
  // of by UUID lookup would show up as a connection.
  auto stranger = recordFor(roku, "uuid:unknown");
  finder->pauseMediaOnDevice(stranger);
  finder->seekMedia(5, stranger);
  finder->stopMediaOnDevice(stranger);
  // Gives a delayed send time to happen before the count is read.
  advance(2 * kNsPerSec);
  EXPECT_EQ(roku.connections(), 0u);
}

TEST_F(RokuFinderTest, ResetUnregistersActiveDevicesAndEmptiesTheList) {
  ScriptedRoku active, inactive;
  active.setApps(200, ScriptedRoku::appsListing(kStoreID, "dev"));
  finder->addRokuDevice(recordFor(active, "uuid:r1"));
  finder->addRokuDevice(recordFor(inactive, "uuid:r2"));
  ASSERT_TRUE(runUntil([&] { return registry->deviceCount() == 2; }));
  // A reset treats the two differently: the active device leaves the registry, while the inactive
  // one stays registered although the finder no longer lists it.
  finder->resetDeviceList();
  EXPECT_TRUE(finder->rokuDevices().empty());
  EXPECT_FALSE(registered("uuid:r1"));
  EXPECT_TRUE(registered("uuid:r2"));
}

TEST_F(RokuFinderTest, TheRegistrysFinderInterfaceReachesTheRokuFinder) {
  auto driver = makeRokuDriver(finder);
  driver->useSwitches(std::make_shared<FeatureFlags>(FeatureFamilies{.roku = true}));
  // start() only hands back a named job, and the channel ID is checked after run(). A failed
  // ASSERT_TRUE in here leaves the lambda, not the test.
  auto startWith = [&](const std::string& id) {
    auto start = driver->start(test::FamilyFeatures({.roku = true}, {.roku = id}));
    ASSERT_TRUE(start);
    EXPECT_EQ(start->service, "RokuFinder");
    start->run();
  };
  startWith("other.channel");
  EXPECT_EQ(finder->rokuChannelID(), "other.channel");
  // Starting again replaces the earlier ID, which the listings below do not contain.
  startWith(kStoreID);

  ScriptedRoku open, limited;
  open.setApps(200, ScriptedRoku::appsListing(kStoreID, "dev"));
  // The body lists nothing, so limited access has to come from the 403 status.
  limited.setApps(403, "<apps/>");
  EXPECT_TRUE(driver->adopt(recordFor(open, "uuid:o"), KSTNFamilyDriver::Found::kPlayer));
  EXPECT_TRUE(driver->adopt(recordFor(limited, "uuid:x"), KSTNFamilyDriver::Found::kPlayer));
  ASSERT_TRUE(runUntil([&] { return registry->deviceCount() == 2; }));
  EXPECT_TRUE(driver->isLimitedAccess(registered("uuid:x")));
  EXPECT_FALSE(driver->isLimitedAccess(registered("uuid:o")));

  // A second driver over the same finder plays to a device adopted through the first one, so the
  // list of players must live in the finder. The result is false here although the launch goes
  // out.
  ASSERT_FALSE(makeRokuDriver(finder)->play(
      {.device = registered("uuid:o"),
       .url = "http://10.0.0.9:8080/a.ts",
       .features = std::make_shared<FeatureFlags>(FeatureFamilies{.roku = true})}));
  ASSERT_TRUE(runUntil([&] { return open.requestCount("POST", "/launch/dev?") == 1; }));
  // The format matches the .ts ending of the media URL.
  EXPECT_NE(open.requests().back().target.find("streamformat=ts"), std::string::npos);

  driver->addressChanged();
  EXPECT_TRUE(finder->rokuDevices().empty());
}

}  // namespace
}  // namespace kst
