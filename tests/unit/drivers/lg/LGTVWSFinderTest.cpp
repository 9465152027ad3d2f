// The LG finder against the real renderer registry, with service records in
// place of the search: the merge with the TV's DLNA renderer in either order,
// one device per host, lost services, reset, the playback hold-back, routing
// misses, and the support list's version test.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <cmath>
#include <string>
#include <vector>

#include "KSTNCommon/KSTNLogger.h"
#include "KSTNDLNA/Control/KSTNFamilyDriver.h"
#include "KSTNDLNA/Control/KSTNMediaControllerWrapper.h"
#include "KSTNDLNA/Control/Kestrovia_DevicesAndMedia.h"
#include "KSTNModel/KSTNFamilyTraits.h"
#include "LGTVWSDeviceTestSupport.h"
#include "drivers/FamilyDrivers.h"
#include "drivers/lg/LGTVWSFinder.h"
#include "platform/Settings.h"
#include "support/PrivateNetwork.h"

namespace kst {
namespace {

using DevicePtr = KSTNMediaControllerWrapper::DevicePtr;

constexpr const char* kHost = "127.0.0.1";

ServiceDescription service(const std::string& uuid, const std::string& host = kHost) {
  ServiceDescription s(host, uuid);
  s.serviceId = "webOS TV";
  s.port = 3001;
  s.friendlyName = "Living room";
  s.modelName = "OLED55C1";
  return s;
}

DevicePtr dlnaRenderer(const std::string& uuid, const std::string& host = kHost) {
  auto d = std::make_shared<KSTNRendererDevice>();
  d->setUuid(uuid);
  d->setHost(host);
  d->setFriendlyName("[LG] webOS TV");
  d->setModelDescription("LG WebOSTV DMRplus");
  d->setIsCurrentDevice(true);
  return d;
}

std::string logText() {
  KSTNLogger::instance().flushQueue();
  return KSTNLogger::instance().logContentsOfURL(KSTNLogger::instance().currentLogURL());
}

class LGTVWSFinderTest : public test::LGTVWSDeviceFixture {
 protected:
  void SetUp() override {
    LGTVWSDeviceFixture::SetUp();
    KSTNLogger::instance().prepare();
    // Port 1 refuses: the devices never reach a TV here.
    useTV(1);
    setenv(KSTNMediaControllerWrapper::kShowAllDevicesSwitch, "1", 1);
    finder().resetForTests();
    clearRegistry();
  }
  void TearDown() override {
    finder().resetForTests();
    clearRegistry();
    unsetenv(KSTNMediaControllerWrapper::kShowAllDevicesSwitch);
    LGTVWSDeviceFixture::TearDown();
  }
  static LGTVWSFinder& finder() { return LGTVWSFinder::onlyInstance(); }
  static KSTNMediaControllerWrapper& registry() {
    return KSTNMediaControllerWrapper::defaultWrapper();
  }
  void clearRegistry() {
    for (const auto& d : registry().rendererDevices()) registry().removeDeviceWithUUID(d->uuid());
    drain();
  }
  // The registry's entries for a host.
  std::vector<DevicePtr> at(const std::string& host) {
    drain();
    std::vector<DevicePtr> out;
    for (const auto& d : registry().rendererDevices())
      if (d->host() == host) out.push_back(d);
    return out;
  }
};

TEST_F(LGTVWSFinderTest, RendererFoundFirstIsReplacedByTheLGDevice) {
  registry().addMediaRenderer(dlnaRenderer("dlna-1"));
  ASSERT_EQ(at(kHost).size(), 1u);

  finder().didFindWebOSService(service("webos-1"));
  const auto entries = at(kHost);
  ASSERT_EQ(entries.size(), 1u);
  auto lg = std::dynamic_pointer_cast<LGTVWSDevice>(entries[0]);
  ASSERT_TRUE(lg);
  EXPECT_EQ(lg->getDLNAUUID(), "dlna-1");
  EXPECT_EQ(lg->uuid(), "dlna-1");  // not active yet: its DLNA face
  EXPECT_EQ(lg->serviceUuid(), "webos-1");
  EXPECT_TRUE(lg->isCurrentDevice());
  EXPECT_EQ(lg->modelDescription(), "LG WebOSTV DMRplus");
  EXPECT_NE(logText().find("DLNA was discovered first"), std::string::npos);
}

TEST_F(LGTVWSFinderTest, ServiceFoundFirstWaitsForTheRenderer) {
  finder().didFindWebOSService(service("webos-1"));
  EXPECT_TRUE(at(kHost).empty());
  ASSERT_TRUE(finder().deviceWithHost(kHost));

  // The registry offers the TV's renderer: the LG device takes its place.
  const auto offered = finder().FindNativePlayerOnDevice(dlnaRenderer("dlna-1"));
  auto lg = std::dynamic_pointer_cast<LGTVWSDevice>(offered);
  ASSERT_TRUE(lg);
  EXPECT_EQ(lg, finder().deviceWithHost(kHost));
  EXPECT_EQ(lg->getDLNAUUID(), "dlna-1");
  // Its own devices and other hosts' renderers pass unchanged.
  EXPECT_EQ(finder().FindNativePlayerOnDevice(lg), lg);
  const auto other = dlnaRenderer("dlna-2", "127.0.0.9");
  EXPECT_EQ(finder().FindNativePlayerOnDevice(other), other);
}

TEST_F(LGTVWSFinderTest, OneDevicePerHostAndByebyeLeavesTheRegistry) {
  registry().addMediaRenderer(dlnaRenderer("dlna-1"));
  finder().didFindWebOSService(service("webos-1"));
  // A second service for the host (a later search) is ignored.
  finder().didFindWebOSService(service("webos-2"));
  EXPECT_EQ(finder().devices().size(), 1u);
  EXPECT_EQ(finder().deviceWithHost(kHost)->serviceUuid(), "webos-1");
  EXPECT_NE(logText().find("Already have a matching device"), std::string::npos);
  // No address: nothing.
  ServiceDescription none;
  none.serviceId = "webOS TV";
  finder().didFindWebOSService(none);
  EXPECT_EQ(finder().devices().size(), 1u);

  // A byebye of another UUID changes nothing; the TV's own removes it.
  finder().didLoseWebOSService(service("webos-2"));
  EXPECT_EQ(at(kHost).size(), 1u);
  finder().didLoseWebOSService(service("webos-1"));
  EXPECT_TRUE(at(kHost).empty());
  EXPECT_TRUE(finder().devices().empty());
}

TEST_F(LGTVWSFinderTest, ResetEmptiesListAndRegistryAndSearchesAgain) {
  // The new search sends: only inside namespaces of our own.
  if (!test::RunInPrivateNetwork(test::Topology::kVethPair)) return;
  registry().addMediaRenderer(dlnaRenderer("dlna-1"));
  finder().didFindWebOSService(service("webos-1"));
  finder().didFindWebOSService(service("webos-3", "127.0.0.3"));  // listed, not registered
  ASSERT_EQ(at(kHost).size(), 1u);
  const auto firstSearch = finder().discoveryManager();

  finder().resetDeviceList();
  drain();
  EXPECT_TRUE(at(kHost).empty());
  EXPECT_TRUE(finder().devices().empty());
  auto search = finder().discoveryManager();
  ASSERT_TRUE(search);
  EXPECT_NE(search, firstSearch);
  EXPECT_TRUE(search->isRunning());
  // The next reset replaces and stops it.
  finder().resetDeviceList();
  EXPECT_FALSE(search->isRunning());

  // Found again after the reset.
  registry().addMediaRenderer(dlnaRenderer("dlna-1"));
  finder().didFindWebOSService(service("webos-1"));
  ASSERT_EQ(at(kHost).size(), 1u);
  EXPECT_TRUE(std::dynamic_pointer_cast<LGTVWSDevice>(at(kHost)[0]));
}

// Each TV the search finds is remembered with its location and names
// ("KnownWebOSDevices"), shared as the UPnP discovery service shares its
// list: past the bound the oldest goes, the selected TV last, even when the
// registry knows it by its DLNA face's UUID. The next run's search is told
// each record as its UUID's holder.
TEST_F(LGTVWSFinderTest, FoundTVsAreRememberedAndEachNewSearchIsToldThem) {
  // The search sends: only inside namespaces of our own.
  if (!test::RunInPrivateNetwork(test::Topology::kVethPair)) return;
  Settings::standard().remove(LGTVWSFinder::kKnownDevicesKey);
  Settings::standard().set(KSTNMediaControllerWrapper::kLastSelectedDeviceUUIDKey, "dlna-1");
  finder().resetForTests();
  const auto at = [](const std::string& host) {
    return "http://" + host + ":1754/description.xml";
  };
  registry().addMediaRenderer(dlnaRenderer("dlna-1"));
  auto tv = service("webos-1");
  tv.commandURL = at(kHost);
  finder().didFindWebOSService(tv);
  finder().didFindWebOSService(service("webos-2", "127.0.0.2"));  // no location: not remembered
  auto remembered = finder().rememberedDevices();
  ASSERT_EQ(remembered.size(), 1u) << remembered.dump();
  EXPECT_EQ(remembered["webos-1"]["Location"], at(kHost));
  EXPECT_EQ(remembered["webos-1"]["FriendlyName"], "Living room");
  EXPECT_EQ(remembered["webos-1"]["ModelName"], "OLED55C1");

  constexpr size_t kMax = LGTVWSFinder::kMaxRememberedDevices;
  const auto other = [](size_t i) { return "127.0.1." + std::to_string(i + 1); };
  for (size_t i = 0; i < kMax; ++i) {
    auto s = service("other-" + std::to_string(i), other(i));
    s.commandURL = at(other(i));
    finder().didFindWebOSService(s);
  }
  remembered = finder().rememberedDevices();
  EXPECT_EQ(remembered.size(), kMax);
  EXPECT_TRUE(remembered.contains("webos-1")) << "the selected TV went";
  EXPECT_FALSE(remembered.contains("other-0"));
  EXPECT_TRUE(remembered.contains("other-1"));

  // The next run reads them back and tells its search.
  finder().resetForTests();
  EXPECT_EQ(finder().rememberedDevices().size(), kMax);
  finder().startVandrelSearch();
  const auto search = finder().discoveryManager();
  ASSERT_TRUE(search);
  EXPECT_EQ(search->holderLocation("webos-1"), at(kHost));
  EXPECT_EQ(search->holderLocation("other-" + std::to_string(kMax - 1)), at(other(kMax - 1)));
  EXPECT_FALSE(search->holderLocation("other-0"));
  Settings::standard().remove(LGTVWSFinder::kKnownDevicesKey);
  Settings::standard().remove(KSTNMediaControllerWrapper::kLastSelectedDeviceUUIDKey);
}

TEST_F(LGTVWSFinderTest, ActiveDeviceIsHeldBackWhileItsDLNAPlaybackStarts) {
  finder().didFindWebOSService(service("webos-1"));
  auto lg = finder().deviceWithHost(kHost);
  ASSERT_TRUE(lg);
  lg->setDLNAuuid("dlna-1");
  // A controller starts driving the TV's DLNA face.
  finder().initStarted(lg);
  finder().LGTVWSDeviceDidBecomeActive(lg);
  EXPECT_TRUE(lg->isActive());
  EXPECT_EQ(finder().pendingDevice(), lg);
  EXPECT_TRUE(at(kHost).empty());
  // Becoming active twice changes nothing.
  finder().LGTVWSDeviceDidBecomeActive(lg);

  finder().playStopped(lg);
  EXPECT_FALSE(finder().renderingDevice());
  EXPECT_FALSE(finder().pendingDevice());
  const auto entries = at(kHost);
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0], lg);
  EXPECT_EQ(entries[0]->alias(), "LGTVNative");
  EXPECT_EQ(entries[0]->mrType(), 5);
  EXPECT_EQ(entries[0]->uuid(), "webos-1");
}

TEST_F(LGTVWSFinderTest, ActiveDeviceOfAnotherHostIsRegisteredAtOnce) {
  finder().didFindWebOSService(service("webos-1"));
  finder().didFindWebOSService(service("webos-3", "127.0.0.3"));
  finder().initStarted(finder().deviceWithHost(kHost));
  auto other = finder().deviceWithHost("127.0.0.3");
  finder().LGTVWSDeviceDidBecomeActive(other);
  EXPECT_FALSE(finder().pendingDevice());
  ASSERT_EQ(at("127.0.0.3").size(), 1u);
  // A plain renderer is no LG device: no hold-back.
  finder().initStarted(dlnaRenderer("dlna-9", "127.0.0.3"));
  EXPECT_EQ(finder().renderingDevice(), finder().deviceWithHost(kHost));
}

TEST_F(LGTVWSFinderTest, RoutingMissesAreLogged) {
  const auto stranger = dlnaRenderer("dlna-9", "127.0.0.9");
  struct Row {
    std::function<void()> call;
    const char* line;
  };
  const Row rows[] = {
      {[&] { finder().playMedia("http://x/a.mp4", "video/mp4", stranger); },
       "LGTVWSF : Cannot find specified LGTVWS device\n"},
      {[&] { finder().pauseMediaOnDevice(stranger); },
       "LGTVWSF : Cannot find specified LGTVWS device to PAUSE"},
      {[&] { finder().resumeMediaOnDevice(stranger); },
       "LGTVWSF : Cannot find specified LGTVWS device to RESUME"},
      {[&] { finder().seekMedia(12, stranger); },
       "LGTVWSF : Cannot find specified LGTVWS device to SEEK"},
      {[&] { EXPECT_FALSE(finder().isAppInstalledInDevice(stranger)); },
       "LGTVWSF : Cannot find specified LGTVWS device to check installation status"},
      {[&] { finder().getPositionFromDevice(stranger); },
       "LGTVWSF : Cannot find specified LGTVWS device to getPosition"},
  };
  for (const auto& row : rows) {
    const size_t before = logText().size();
    row.call();
    EXPECT_NE(logText().find(row.line, before), std::string::npos) << row.line;
  }
}

TEST_F(LGTVWSFinderTest, VersionTable) {
  struct Row {
    const char* list;  // nullptr: no list
    double version;
    bool supported;
  };
  const Row rows[] = {
      {"[3.5, 4, 5]", 4.3, true},
      {"[3.5, 4, 5]", 4.6, false},
      {"[3.5, 4, 5]", 4.499, false},
      {"[3.5, 4, 5]", 3.499, true},
      {"[3.5, \"4\", 5]", 4.3, true},
      {nullptr, 1.0, true},
      {nullptr, 99.0, true},
      {"[]", 4.3, false},
      {"[]", 0, false},
  };
  for (const auto& row : rows) {
    finder().clearSupportList();
    if (row.list) finder().takeSupportList(row.list);
    EXPECT_EQ(finder().isVersionAvailableForNativeApp(row.version), row.supported)
        << (row.list ? row.list : "no list") << " v=" << row.version;
  }
}

TEST_F(LGTVWSFinderTest, MalformedListsStayAbsent) {
  struct Row {
    std::string body;
    std::optional<std::vector<double>> list;
  };
  std::string tooMany = "[";
  for (size_t i = 0; i <= LGTVWSFinder::kMaxSupportListEntries; ++i) tooMany += i ? ",4" : "4";
  tooMany += "]";
  const Row rows[] = {
      {"{\"versions\": [4]}", std::nullopt},
      {"not json", std::nullopt},
      {"4", std::nullopt},
      {tooMany, std::nullopt},
      {std::string(LGTVWSFinder::kMaxSupportListBytes + 1, ' ') + "[4]", std::nullopt},
      {"[4, \"4.5\", \"abc\", null, true, {}, [5], \"\", \"6x\"]", std::vector<double>{4, 4.5}},
  };
  for (const auto& row : rows) {
    finder().clearSupportList();
    finder().takeSupportList(row.body);
    EXPECT_EQ(finder().lgNativeAppSupportList(), row.list) << row.body.substr(0, 40);
  }
}

// The façade asks the installed finders whether an LG receiver app takes
// CMAF: the finder's device for the host answers from its webOS release.
TEST_F(LGTVWSFinderTest, TheFacadeAsksTheFinderWhetherTheAppTakesCMAF) {
  installFamilyDrivers();
  auto driver = KSTNFamilyDrivers::get(family::keys::kLG);
  ASSERT_TRUE(driver);
  finder().didFindWebOSService(service("webos-1"));
  auto lg = finder().deviceWithHost(kHost);
  ASSERT_TRUE(lg);
  lg->setIsActiveLGTVWSDevice(true);
  ASSERT_EQ(lg->alias(), "LGTVNative");
  struct Row {
    double version;
    bool cmaf;
  };
  for (const Row row : {Row{4.0, true}, Row{3.5, true}, Row{3.49, false}, Row{0, false}}) {
    lg->setDeviceOSReleaseVersionForTests(row.version);
    EXPECT_EQ(driver->takesCMAF(lg), row.cmaf) << row.version;
    EXPECT_EQ(Kestrovia_DevicesAndMedia::doesSupportCMAF(lg), row.cmaf) << row.version;
  }
  // A host the finder does not know: no answer, so no CMAF for the app.
  auto elsewhere = std::make_shared<KSTNRendererDevice>();
  elsewhere->setHost(std::string("127.0.0.9"));
  EXPECT_EQ(driver->takesCMAF(elsewhere), std::nullopt);
  removeFamilyDrivers();
}

}  // namespace
}  // namespace kst
