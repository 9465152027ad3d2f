// The library core without a start: its first use, the relays of internal
// notifications, the log-upload alert and the device-refresh indicator.
// ctest runs every test in a process of its own, so each sees a fresh core.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include "KSTNCommon/KSTNCore.h"
#include "KSTNCommon/KSTNLogger.h"
#include "KSTNCommon/KSTNResourceManager.h"
#include "KSTNDLNA/Control/KSTNServiceManager.h"
#include "KSTNDLNA/Control/Kestrovia.h"
#include "KSTNDLNA/Control/KestroviaPrivate.h"
#include "KSTNModel/KSTNRendererCapabilitiesManager.h"
#include "platform/NotificationCenter.h"
#include "platform/PropertyList.h"
#include "support/TestEnvironment.h"

namespace kst {
namespace {

// Compares the pattern text itself and does not run it as an expression: "DTM-.*" is found as a
// rule, not as a match for some model name.
bool hasAlias(const std::string& pattern) {
  const auto table = KSTNRendererCapabilitiesManager::defaultManager().aliases();
  return std::any_of(table.begin(), table.end(),
                     [&](const auto& rule) { return rule.first == pattern; });
}

TEST(LibraryCoreTest, BeforeStart) {
  EXPECT_EQ(Kestrovia::SDKVersion(), "not defined");
  EXPECT_EQ(Kestrovia::status(), 0);
  // Delegate and features are plain null before a start, and the two URLs below are empty
  // optionals, so callers have to test them before use.
  EXPECT_EQ(Kestrovia::delegate(), nullptr);
  EXPECT_EQ(Kestrovia::features(), nullptr);
  EXPECT_FALSE(Kestrovia::HttpServerURL());
  EXPECT_FALSE(KestroviaPrivate::sharedInstance().documentRoot());
  EXPECT_TRUE(KestroviaPrivate::sharedInstance().runUPNPInExtension());
  // Set through the static interface and read back from the shared instance, which shows that both
  // work on the same state and that this setting needs no start.
  Kestrovia::setPreferredDeviceUUID("uuid:1");
  EXPECT_EQ(KestroviaPrivate::sharedInstance().preferredDeviceUuid(), "uuid:1");
  Kestrovia::connectToOONSession("s");  // no features: nothing
}

TEST(LibraryCoreTest, FallbackCapabilityListAppliedWithoutALibraryCopy) {
  // A precondition rather than a result: with a stored list in the library the fallback would not
  // be used, and the checks below would be looking at the wrong rules.
  ASSERT_FALSE(
      std::filesystem::exists(KSTNResourceManager::sharedResourceManager().pathForResourceInLibrary(
          "RendererCapabilities", "plist")));
  // Called for its side effect. The first use of the shared instance is what fills the
  // capabilities manager, so nothing may touch it before the precondition is checked.
  KestroviaPrivate::sharedInstance();
  // Rules only the fallback list has.
  EXPECT_TRUE(hasAlias("DTM-.*"));
  EXPECT_TRUE(hasAlias("^[A-Z][A-Z][0-9][0-9][A-Z][0-9][0-9][0-9][0-9]?$"));
  // The exact size of the fallback list; adding or removing a rule there means changing this
  // number.
  EXPECT_EQ(KSTNRendererCapabilitiesManager::defaultManager().aliases().size(), 24u);
}

TEST(LibraryCoreTest, NoFallbackWhenTheLibraryHoldsAList) {
  // The nested braces build objects, not arrays: {"Aliases": {"Stored TV": "SonyTV"}}. It has to
  // be stored before the shared instance is first used, since the choice between stored list and
  // fallback is made then.
  const nlohmann::json stored = {{"Aliases", {{"Stored TV", "SonyTV"}}}};
  ASSERT_TRUE(
      KSTNResourceManager::sharedResourceManager().updateResource("RendererCapabilities", stored));
  KestroviaPrivate::sharedInstance();
  EXPECT_TRUE(hasAlias("Stored TV"));
  EXPECT_FALSE(hasAlias("DTM-.*"));
}

class LibraryCoreQueueTest : public test::MainQueueTest {};

TEST_F(LibraryCoreQueueTest, InternalNotificationsAreRelayedUnderPublicNames) {
  auto& core = KestroviaPrivate::sharedInstance();
  const std::pair<const char*, const char*> relays[] = {
      {"KSTNDidCancelDeviceSelection", "KestroviaDidCancelDeviceSelection"},
      {"KSTNDidStartNetworkActivityNotification", "KestroviaDidStartNetworkActivityNotification"},
      {"KSTNDidStopNetworkActivityNotification", "KestroviaDidStopNetworkActivityNotification"},
      {"KSTNDidStopPlayingContent", "KestroviaDidStopPlayingContent"},
      {"KSTNButtonNeedsLayoutNotification", "KestroviaButtonNeedsLayoutNotification"},
  };
  auto& center = NotificationCenter::defaultCenter();
  for (const auto& [from, to] : relays) {
    int seen = 0;
    // Starts as null so that a relay carrying no sender fails the comparison with the core. The
    // original post has a null object, so the sender seen here must have been put in by the relay.
    const void* object = nullptr;
    // The subscription lives for one turn of the loop, so each count belongs to a single public
    // name; a relay registered twice would show as 2.
    auto sub = center.observe(to, [&](const Notification& n) {
      ++seen;
      if (auto o = n.objectAs<KestroviaPrivate*>()) object = *o;
    });
    center.post({from, nullptr, {}});
    drain();
    EXPECT_EQ(seen, 1) << to;
    EXPECT_EQ(object, &core) << to;
  }
}

// Plays both kinds of host. The answer to showSDKAlertForType decides what follows: false lets the
// library go on to alertFromSDK, true ends it there. Both calls are recorded, so a test can tell
// "not asked" from "asked and declined".
class AlertHost final : public KestroviaDelegate {
 public:
  explicit AlertHost(std::optional<bool> showsItself) : showsItself_(showsItself) {}
  std::optional<bool> showSDKAlertForType(int type) override {
    asked.push_back(type);
    return showsItself_;
  }
  bool alertFromSDK(const std::string& title, const std::string& message, int type) override {
    alerts.push_back(std::to_string(type) + "|" + title + "|" + message);
    return true;
  }
  std::vector<int> asked;
  std::vector<std::string> alerts;

 private:
  std::optional<bool> showsItself_;
};

TEST_F(LibraryCoreQueueTest, LogUploadResultBecomesAnAlertOfType3) {
  // Brings up the core before anything is posted, because it is the core that turns the logger's
  // notifications into alerts.
  KestroviaPrivate::sharedInstance();
  auto& center = NotificationCenter::defaultCenter();
  auto host = std::make_shared<AlertHost>(false);
  setLibraryDelegate(host);
  center.post({KSTNLogger::kLogSentNotification, nullptr, {}});
  center.post({KSTNLogger::kLogNotSentNotification, nullptr, {}});
  drain();
  // The host is asked once per notification, and success and failure share type 3; just the texts
  // tell them apart.
  EXPECT_EQ(host->asked, (std::vector<int>{3, 3}));
  EXPECT_EQ(host->alerts,
            (std::vector<std::string>{
                "3|Kestrovia log sent|Thank you for your cooperation!",
                "3|Kestrovia log file not sent.|An error occurred while sending log file. Please "
                "try again later."}));

  // A host that shows its own alert receives nothing more.
  auto own = std::make_shared<AlertHost>(true);
  setLibraryDelegate(own);
  center.post({KSTNLogger::kLogSentNotification, nullptr, {}});
  drain();
  EXPECT_EQ(own->asked, (std::vector<int>{3}));
  EXPECT_TRUE(own->alerts.empty());
  setLibraryDelegate({});
}

// The timeline: Show at 0 s, second refresh at 4 s, which moves the end from 5 s to 9 s. At 8 s
// the count is still 1, which the first timer alone would have ended, and at 9.001 s it is 0. Had
// the second refresh counted again, one Hide would leave 1.
TEST_F(LibraryCoreQueueTest, DeviceRefreshShowsActivityForFiveSeconds) {
  auto& manager = KSTNServiceManager::defaultManager();
  auto& core = KSTNCore::kstnCore();
  manager.refreshDevices();
  EXPECT_EQ(core.networkActivityCount(), 1);
  advance(4 * kNsPerSec);
  // A second refresh re-arms the timer without a second Show.
  manager.refreshDevices();
  EXPECT_EQ(core.networkActivityCount(), 1);
  advance(4 * kNsPerSec);
  EXPECT_EQ(core.networkActivityCount(), 1);
  advance(1 * kNsPerSec + kNsPerMs);
  EXPECT_EQ(core.networkActivityCount(), 0);
}

}  // namespace
}  // namespace kst
