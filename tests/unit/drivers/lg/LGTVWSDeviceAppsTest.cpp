// The receiver app on a scripted webOS TV: the app list and its 3 s time-out
// on the virtual clock, the store page with its 5 s polling, launch and
// close; and the socket's reopening and replacement.
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "LGTVWSDeviceTestSupport.h"
#include "drivers/lg/LGTVCertificatePins.h"

namespace kst {
namespace {

using test::kReceiverApp;
using test::kTVUUID;

constexpr const char* kListApps = "ssap://com.webos.applicationManager/listApps";

class LGTVWSDeviceAppsTest : public test::LGTVWSDeviceFixture {
 protected:
  // A device already paired with a TV that runs `script`.
  std::shared_ptr<LGTVWSDevice> pairedDevice(nlohmann::json script, const std::string& name) {
    cert_ = test::makeSelfSigned(name, "webOS TV");
    script["knownKeys"] = {"KEY-PAIRED"};
    secrets_->set(std::string("key_for_") + kTVUUID, "KEY-PAIRED");
    LGTVCertificatePins(*settings_).pin(kTVUUID, test::keySHA256(cert_));
    tv_ = startTV(cert_, script, name);
    auto device = makeDevice();
    EXPECT_TRUE(waitFor([&] { return device->connected(); })) << tv_->log();
    return device;
  }
  // Waits (real time) for the TV to have had `n` app-list requests.
  bool listRequests(size_t n) {
    return waitFor([&] { return tv_->count(kListApps) >= n; });
  }

  test::TestCertificate cert_;
  std::unique_ptr<test::WebOSTVPeer> tv_;
};

TEST_F(LGTVWSDeviceAppsTest, AppListInAnyCaseMakesTheDeviceActive) {
  std::string upper = kReceiverApp;
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  auto device = pairedDevice({{"apps", {"netflix", upper}}}, "any-case");
  ASSERT_TRUE(waitFor([&] { return device->installationState() == LGTVWSDevice::kInstalled; }));
  EXPECT_EQ(finder_->active, 1);
  // The installed check answers at once now.
  std::optional<bool> installed;
  EXPECT_TRUE(device->isAppInstalledInDevice([&](bool ok) { installed = ok; }));
  EXPECT_EQ(installed, true);
}

// Before the first list the installation is undetermined: the check answers
// NO at once and completes once the TV has listed its apps; a launch first
// lists the apps too.
TEST_F(LGTVWSDeviceAppsTest, UndeterminedInstallationIsSettledByTheList) {
  cert_ = test::makeSelfSigned("undetermined", "webOS TV");
  secrets_->set(std::string("key_for_") + kTVUUID, "KEY-PAIRED");
  LGTVCertificatePins(*settings_).pin(kTVUUID, test::keySHA256(cert_));
  tv_ = startTV(cert_, {{"knownKeys", {"KEY-PAIRED"}}, {"apps", {kReceiverApp}}}, "undetermined");
  auto device = makeDevice();
  std::optional<bool> installed;
  EXPECT_FALSE(device->isAppInstalledInDevice([&](bool ok) { installed = ok; }));
  EXPECT_FALSE(installed.has_value());
  ASSERT_TRUE(waitFor([&] { return installed.has_value(); })) << tv_->log();
  EXPECT_TRUE(*installed);
  EXPECT_EQ(device->installationState(), LGTVWSDevice::kInstalled);

  auto second = makeDevice();
  std::optional<bool> launched;
  second->launchAppWithCompletion([&](bool ok) { launched = ok; }, {{"ip", "10.0.0.1"}});
  ASSERT_TRUE(waitFor([&] { return launched.has_value(); })) << tv_->log();
  EXPECT_TRUE(*launched);
  EXPECT_EQ(second->installationState(), LGTVWSDevice::kInstalled);
}

TEST_F(LGTVWSDeviceAppsTest, NoAnswerTimesOutAtThreeSecondsAndTheFirstTimerFlushesBoth) {
  auto device = pairedDevice({{"silentAppList", true}}, "silent");
  ASSERT_TRUE(listRequests(1));  // the one after registration
  advance(3 * kNsPerSec);
  EXPECT_EQ(device->installationState(), LGTVWSDevice::kNotInstalled);
  EXPECT_TRUE(device->getIsNativeAppInstallOnDeviceCheckedFlag().value_or(false));

  std::vector<std::string> first, second;
  device->fetchAPPListWithCompletion(
      [&](const std::optional<std::string>& a) { first.push_back(a.value_or("nil")); });
  ASSERT_TRUE(listRequests(2));
  advance(kNsPerSec);
  device->fetchAPPListWithCompletion(
      [&](const std::optional<std::string>& a) { second.push_back(a.value_or("nil")); });
  ASSERT_TRUE(listRequests(3));
  advance(2 * kNsPerSec - kNsPerMs);
  EXPECT_TRUE(first.empty());
  advance(kNsPerMs);
  EXPECT_EQ(first, std::vector<std::string>{"App Check Timed Out"});
  EXPECT_EQ(second, std::vector<std::string>{"App Check Timed Out"});
  advance(2 * kNsPerSec);
  EXPECT_EQ(second.size(), 1u) << "nothing is told twice";
}

TEST_F(LGTVWSDeviceAppsTest, StorePageThenPollingEveryFiveSecondsUntilInstalled) {
  // The app appears from the 4th list on: after registration (1), the check
  // before the store page (2), the first poll (3), the poll 5 s later (4).
  auto device = pairedDevice({{"apps", {"netflix"}}, {"appAfter", {kReceiverApp, 4}}}, "store");
  ASSERT_TRUE(listRequests(1));
  ASSERT_TRUE(waitFor([&] { return device->installationState() == LGTVWSDevice::kNotInstalled; }));

  EXPECT_TRUE(device->requestNativePlayerInstallation());
  ASSERT_TRUE(waitFor([&] { return tv_->count("ssap://system.launcher/launch") == 1; }));
  EXPECT_EQ(
      tv_->last("ssap://system.launcher/launch"),
      std::string(
          R"({"id":"5","payload":{"id":"com.webos.app.discovery","params":{"query":"category/GAME_APPS/)") +
          kReceiverApp + R"("}},"type":"request","uri":"ssap://system.launcher/launch"})");
  ASSERT_TRUE(listRequests(3));
  // Let the answer of the first poll reach the device before the clock moves.
  ASSERT_TRUE(waitFor([&] { return tv_->answers("3") == 3; }));
  runUntil([] { return false; }, 200);
  advance(5 * kNsPerSec - kNsPerMs);
  EXPECT_EQ(tv_->count(kListApps), 3u);
  advance(kNsPerMs);
  ASSERT_TRUE(listRequests(4));
  ASSERT_TRUE(waitFor([&] { return device->installationState() == LGTVWSDevice::kInstalled; }));
  EXPECT_EQ(finder_->active, 1);
  advance(10 * kNsPerSec);
  EXPECT_EQ(tv_->count(kListApps), 4u) << "polling ends once the app is listed";
}

TEST_F(LGTVWSDeviceAppsTest, LaunchAndClose) {
  auto device = pairedDevice(
      {{"apps", {kReceiverApp}}, {"launch", {{"returnValue", true}, {"sessionId", "s-42"}}}},
      "launch");
  ASSERT_TRUE(waitFor([&] { return device->installationState() == LGTVWSDevice::kInstalled; }));
  std::optional<bool> launched;
  device->launchAppWithCompletion([&](bool ok) { launched = ok; });
  ASSERT_TRUE(waitFor([&] { return launched.has_value(); })) << tv_->log();
  EXPECT_TRUE(*launched);
  EXPECT_EQ(device->launchState(), LGTVWSDevice::kLaunched);
  EXPECT_EQ(device->curLaunchSessionId(), "s-42");
  const auto launch = tv_->lastJSON("ssap://system.launcher/launch");
  EXPECT_EQ(launch["id"], "4");
  EXPECT_EQ(launch["payload"]["id"], kReceiverApp);
  EXPECT_EQ(launch["payload"]["params"]["tvIp"], "127.0.0.1");
  EXPECT_TRUE(launch["payload"]["params"]["ip"].is_string());
  EXPECT_EQ(launch["payload"]["params"]["port"], "9001");

  std::optional<bool> closed;
  device->closeAppWithCompletion([&](bool ok) { closed = ok; });
  EXPECT_EQ(device->launchState(), LGTVWSDevice::kNotLaunched);
  ASSERT_TRUE(waitFor([&] { return closed.has_value(); }));
  EXPECT_TRUE(*closed);
  EXPECT_EQ(tv_->lastJSON("ssap://system.launcher/close")["payload"]["id"], kReceiverApp);
}

TEST_F(LGTVWSDeviceAppsTest, ALaunchWithoutSessionARefusedCloseAndNotInstalledFail) {
  auto device = pairedDevice(
      {{"apps", {kReceiverApp}}, {"launch", {{"returnValue", true}}}, {"refuseClose", true}},
      "no-session");
  ASSERT_TRUE(waitFor([&] { return device->installationState() == LGTVWSDevice::kInstalled; }));
  std::optional<bool> launched;
  device->launchAppWithCompletion([&](bool ok) { launched = ok; }, {{"ip", "10.0.0.1"}});
  ASSERT_TRUE(waitFor([&] { return tv_->count("ssap://system.launcher/launch") == 1; }));
  runUntil([] { return false; }, 300);
  EXPECT_FALSE(launched.has_value()) << "the completion waits for a real launch";
  EXPECT_EQ(device->launchState(), LGTVWSDevice::kNotLaunched);

  // The TV refuses the close: the completion hears NO.
  std::optional<bool> closed;
  device->closeAppWithCompletion([&](bool ok) { closed = ok; });
  ASSERT_TRUE(waitFor([&] { return closed.has_value(); }));
  EXPECT_FALSE(*closed);

  device->setTVInstallationState(0);
  device->launchAppWithCompletion([&](bool ok) { launched = ok; }, {});
  EXPECT_EQ(launched, false);
  EXPECT_EQ(tv_->count("ssap://system.launcher/launch"), 1u);
}

// The TV ends the connection after pairing, with a reset or with a close
// frame: the ended socket takes the registration with it, and the next launch
// pairs again on a new socket.
TEST_F(LGTVWSDeviceAppsTest, ASocketTheTVEndsIsReopenedByTheNextLaunch) {
  struct Ending {
    const char* key;
    const char* logged;  // by the TV once the connection is gone
  };
  for (const Ending e : {Ending{"resetAfter", "RESET"}, Ending{"closeAfter", "GONE 0"}}) {
    const std::string ending = e.key, logged = e.logged;
    SCOPED_TRACE(ending);
    auto device = pairedDevice({{"apps", {kReceiverApp}},
                                {"launch", {{"returnValue", true}, {"sessionId", "s-7"}}},
                                {ending, kListApps}},
                               ending);
    ASSERT_TRUE(waitFor([&] { return device->installationState() == LGTVWSDevice::kInstalled; }));
    ASSERT_TRUE(waitFor([&] { return tv_->log().find(logged) != std::string::npos; }))
        << tv_->log();
    ASSERT_TRUE(waitFor([&] { return !device->socketOpened(); })) << tv_->log();
    EXPECT_FALSE(device->connected());
    EXPECT_FALSE(device->connecting());

    std::optional<bool> launched;
    device->launchAppWithCompletion([&](bool ok) { launched = ok; });
    ASSERT_TRUE(waitFor([&] { return launched.has_value(); })) << tv_->log();
    EXPECT_TRUE(*launched);
    EXPECT_EQ(device->curLaunchSessionId(), "s-7");
    EXPECT_TRUE(device->connected());
    EXPECT_EQ(tv_->count("register"), 2u);
    EXPECT_EQ(tv_->lastJSON("register")["payload"]["client-key"], "KEY-PAIRED");
    EXPECT_EQ(tv_->count("ssap://system.launcher/launch"), 1u);
    EXPECT_EQ(tv_->openConnections(), 1);
  }
}

// The TV ends the socket while a registration (pairing by PIN) or a launch
// waits for its answer: the launch hears NO, and what was known of the app
// stays as it was.
TEST_F(LGTVWSDeviceAppsTest, ALaunchWaitingOnASocketTheTVEndsHearsNo) {
  for (const char* ending : {"resetAfter", "closeAfter"}) {
    SCOPED_TRACE(ending);
    {
      // Never paired: the launch lists the apps, which registers first; the
      // TV asks for a PIN, then ends the socket.
      cert_ = test::makeSelfSigned(std::string("pin-") + ending, "webOS TV");
      tv_ = startTV(cert_, {{"apps", {kReceiverApp}}, {ending, "register"}},
                    std::string("pin-") + ending);
      auto device = makeDevice(std::string("unpaired-") + ending);
      ASSERT_TRUE(waitFor([&] { return device->socketOpened(); })) << tv_->log();
      std::optional<bool> launched;
      device->launchAppWithCompletion([&](bool ok) { launched = ok; }, {{"ip", "10.0.0.1"}});
      ASSERT_TRUE(waitFor([&] { return launched.has_value(); })) << tv_->log();
      EXPECT_FALSE(*launched);
      EXPECT_EQ(tv_->count("register"), 1u);
      EXPECT_FALSE(device->connected());
      EXPECT_FALSE(device->connecting());
      EXPECT_EQ(device->installationState(), LGTVWSDevice::kUndetermined);
      EXPECT_EQ(tv_->count("ssap://system.launcher/launch"), 0u);
    }
    {
      // Paired and installed: the TV answers the launch without a session
      // (so it is not yet done), then ends the socket.
      auto device = pairedDevice({{"apps", {kReceiverApp}},
                                  {"launch", {{"returnValue", true}}},
                                  {ending, "ssap://system.launcher/launch"}},
                                 std::string("launch-") + ending);
      ASSERT_TRUE(waitFor([&] { return device->installationState() == LGTVWSDevice::kInstalled; }));
      std::optional<bool> launched;
      device->launchAppWithCompletion([&](bool ok) { launched = ok; }, {{"ip", "10.0.0.1"}});
      ASSERT_TRUE(waitFor([&] { return launched.has_value(); })) << tv_->log();
      EXPECT_FALSE(*launched);
      EXPECT_EQ(tv_->count("ssap://system.launcher/launch"), 1u);
      EXPECT_EQ(device->launchState(), LGTVWSDevice::kNotLaunched);
      EXPECT_FALSE(device->connected());
      EXPECT_EQ(device->installationState(), LGTVWSDevice::kInstalled);
    }
  }
}

// A second open drops the first connection; the TV keeps one.
TEST_F(LGTVWSDeviceAppsTest, ASecondOpenLeavesOneConnection) {
  const auto cert = test::makeSelfSigned("reopen", "webOS TV");
  auto tv = startTV(cert, nlohmann::json::object(), "reopen");
  auto device = makeDevice();
  ASSERT_TRUE(waitFor([&] { return device->socketOpened() && tv->openConnections() == 1; }));
  device->openSocket(nullptr);
  ASSERT_TRUE(waitFor([&] { return device->socketOpened() && tv->count("hello") == 2; }));
  ASSERT_TRUE(waitFor([&] { return tv->openConnections() == 1; })) << tv->log();
  runUntil([] { return false; }, 300);
  EXPECT_EQ(tv->openConnections(), 1);
}

// Nothing listens on the TV's port: 30 s of virtual time see at most 6 opens.
TEST_F(LGTVWSDeviceAppsTest, ReopeningBacksOffWhenNothingListens) {
  uint16_t port;
  {
    boost::asio::io_context io;
    boost::asio::ip::tcp::acceptor probe(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
    port = probe.local_endpoint().port();
  }
  useTV(port);
  auto device = makeDevice();
  for (int64_t t = 0; t < 30 * kNsPerSec; t += 100 * kNsPerMs) {
    ASSERT_TRUE(waitFor([&] { return !device->socketOpening(); }, 5000)) << t;
    advance(100 * kNsPerMs, 100 * kNsPerMs);
  }
  EXPECT_LE(device->socketOpenCount(), 6u);
  EXPECT_GE(device->socketOpenCount(), 4u);
  EXPECT_FALSE(device->socketOpened());
}

class LGTVWSDeviceCreationTest : public test::LGTVWSDeviceFixture {};

TEST_F(LGTVWSDeviceCreationTest, DictionaryPathsAndFaces) {
  EXPECT_FALSE(LGTVWSDevice::initWithDictionary({{"serviceId", "Roku"}}, {}));
  // A relay device starts paired, installed and launched, and opens nothing.
  auto oon = LGTVWSDevice::initWithDictionary({{"serviceId", "webOS TV"},
                                               {"address", "10.9.8.7"},
                                               {"UUID", "relay-uuid"},
                                               {"friendlyName", "Den TVlocal"},
                                               {"OON", "true"}},
                                              {});
  ASSERT_TRUE(oon);
  EXPECT_TRUE(oon->oonDevice());
  EXPECT_EQ(oon->launchState(), LGTVWSDevice::kLaunched);
  EXPECT_EQ(oon->installationState(), LGTVWSDevice::kInstalled);
  EXPECT_EQ(oon->conectionState(), LGTVWSDevice::kPaired);
  EXPECT_EQ(oon->connectionPermissionState(), KSTNConnectionPermissionStateAllowed);
  EXPECT_EQ(oon->isConnectionRequired(), false);
  EXPECT_EQ(oon->socketOpenCount(), 0u);
  EXPECT_EQ(oon->alias(), "LGTVNative");
  EXPECT_EQ(oon->mrType(), KSTNMediaRendererTypeDLNA);

  ServiceDescription service("127.0.0.1", "lan-uuid");
  service.serviceId = "webOS TV";
  service.friendlyName = "Kitchen";
  service.modelDescription = "TV";
  useTV(9);  // the discard port: nothing answers
  auto lan = LGTVWSDevice::initWithService(service, {});
  ASSERT_TRUE(lan);
  EXPECT_FALSE(lan->oonDevice());
  EXPECT_EQ(lan->modelDescription(), "LG WebOS TV");
  EXPECT_EQ(lan->uuid(), std::nullopt) << "inactive and not matched to a DLNA renderer";
  lan->setDLNAuuid("dlna-uuid");
  const struct {
    bool active;
    std::optional<std::string> url;
    const char* alias;
    int32_t type;
    const char* uuid;
  } faces[] = {
      {false, std::nullopt, "LGDLNATV", 1, "dlna-uuid"},
      {true, std::nullopt, "LGTVNative", 5, "lan-uuid"},
      {true, "http://10.0.0.1/stream?noHWEncoder=true", "LGDLNATV", 1, "dlna-uuid"},
      {true, "file:///home/u/movie.mp4", "LGDLNATV", 1, "dlna-uuid"},
      {true, "http://10.0.0.1/stream", "LGTVNative", 5, "lan-uuid"},
  };
  for (const auto& f : faces) {
    lan->setIsActiveLGTVWSDevice(f.active);
    lan->setPlaybackURL(f.url);
    EXPECT_EQ(lan->alias(), f.alias) << f.url.value_or("nil");
    EXPECT_EQ(lan->mrType(), f.type) << f.url.value_or("nil");
    EXPECT_EQ(lan->uuid(), f.uuid) << f.url.value_or("nil");
  }
  EXPECT_EQ(lan->matchesUUID("dlna-uuid"), true);
  EXPECT_EQ(lan->matchesUUID("lan-uuid"), true);
  EXPECT_EQ(lan->matchesUUID("other"), false);
}

}  // namespace
}  // namespace kst
