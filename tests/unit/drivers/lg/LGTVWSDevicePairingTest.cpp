// Pairing an LG device with a scripted webOS TV over TLS on loopback: the
// register exchange, the PIN, the client key in the secret store and the pin
// of the TV's certificate that decides whether the key may go.
#include <gtest/gtest.h>

#include "KSTNCommon/KSTNLogger.h"
#include "LGTVWSDeviceTestSupport.h"
#include "drivers/lg/LGTVCertificatePins.h"
#include "platform/NotificationCenter.h"

namespace kst {
namespace {

using test::kReceiverApp;
using test::kTVUUID;

// Drives an LGTVWSDevice against a TV process whose JSON script sets its PIN, keys, apps and
// version, then checks both ends: the frames in the TV's log, and the state, secrets and settings
// on the device's side. Setup order matters: a stored key and certificate pin go in first, then
// startTV waits for the port and puts it in the device environment, then makeDevice runs, because
// the device opens its socket without being asked. Frame counts cover the whole log of one TV, so
// they add up over the devices that talk to it. Answers arrive asynchronously, so the checks on
// them stand behind waitFor.
class LGTVWSDevicePairingTest : public test::LGTVWSDeviceFixture {};

TEST_F(LGTVWSDevicePairingTest, PinPairingStoresTheKeyAndTheNextDeviceUsesIt) {
  const auto logFile = test::freshDirectory("lg-log") / "kestrovia.log";
  std::ofstream(logFile).flush();
  ASSERT_TRUE(KSTNLogger::instance().openLogFileWithURL(logFile));
  const auto cert = test::makeSelfSigned("pairing", "webOS TV");
  const std::string key = "KEY-6f1c-secret-client-key";
  // Two plain strings in inner braces make a JSON array, so the TV lists two apps and the device
  // has to find the receiver app in second place.
  auto tv = startTV(cert, {{"pin", "7391"}, {"key", key}, {"apps", {"x", kReceiverApp}}});

  auto device = makeDevice();
  std::vector<std::string> permissions;  // "old->new"
  // The observer gets the new value first and the old one second; the strings turn that round.
  auto observer = device->connectionPermissionStateObservable().observe(
      [&](const int32_t& now, const int32_t& old) {
        permissions.push_back(std::to_string(old) + "->" + std::to_string(now));
      });
  EXPECT_EQ(device->connectionPermissionState(), KSTNConnectionPermissionStateNotAllowed);
  EXPECT_EQ(device->conectionState(), LGTVWSDevice::kNotPaired);
  EXPECT_EQ(device->installationState(), LGTVWSDevice::kUndetermined);
  ASSERT_TRUE(waitFor([&] { return device->socketOpened(); })) << tv->log();
  // The version becomes non-zero once the TV's hello answer is in. Waiting for it gives the zero
  // register count below its meaning: the exchange had got that far and still nothing was
  // registered.
  ASSERT_TRUE(waitFor([&] { return device->deviceOSReleaseVersion() != 0; }));
  EXPECT_EQ(tv->count("register"), 0u) << "no key stored: nothing registers by itself";

  bool registered = false;
  device->connectApp([&](bool ok) { registered = ok; });
  ASSERT_TRUE(waitFor([&] { return tv->count("register") == 1; }));
  const auto reg = tv->lastJSON("register");
  EXPECT_EQ(reg["id"], "2");
  EXPECT_FALSE(reg["payload"].contains("client-key"));
  EXPECT_EQ(reg["payload"]["pairingType"], "PIN");
  EXPECT_EQ(reg["payload"]["manifest"]["appId"], "tv.kestrov.lantorra");
  EXPECT_EQ(reg["payload"]["manifest"]["manifestVersion"], 1);
  EXPECT_EQ(reg["payload"]["manifest"]["permissions"].size(), 19u);
  EXPECT_EQ(reg["payload"]["manifest"]["permissions"][18], "READ_RUNNING_APPS");
  EXPECT_TRUE(device->connecting());

  int stateNotifications = 0;
  // The lambda writes to a local variable, so the observer, keyed by this, is removed once the
  // notification has been counted. Notifications from before this point are not counted.
  NotificationCenter::defaultCenter().addObserver(
      this, LGTVWSDevice::kDeviceStateNotification,
      [&](const Notification&) { ++stateNotifications; });
  device->setIsCurrentDevice(true);
  device->sendPin("7391", nullptr);
  ASSERT_TRUE(waitFor([&] { return tv->count("ssap://pairing/setPin") == 1; }));
  // Compared as text, not as parsed JSON, so key order counts: id, payload, type, uri, the sorted
  // order of nlohmann's default object. The id is 2, the same as in the register frame.
  EXPECT_EQ(
      tv->last("ssap://pairing/setPin"),
      R"({"id":"2","payload":{"pin":"7391"},"type":"request","uri":"ssap://pairing/setPin"})");
  ASSERT_TRUE(waitFor([&] { return registered; }));
  EXPECT_TRUE(device->connected());
  EXPECT_FALSE(device->connecting());
  EXPECT_EQ(secrets_->get(std::string("key_for_") + kTVUUID), key);
  EXPECT_EQ(device->conectionState(), LGTVWSDevice::kPaired);
  // NotAllowed was checked above as the starting state, so it is the 1 here. One entry means that
  // the state changed once and that observing did not report the initial value.
  EXPECT_EQ(permissions, std::vector<std::string>{"1->0"});
  ASSERT_TRUE(waitFor([&] { return stateNotifications == 1; }));
  NotificationCenter::defaultCenter().removeObserver(this);

  // The app list was asked for; it holds the receiver app.
  ASSERT_TRUE(waitFor([&] { return device->installationState() == LGTVWSDevice::kInstalled; }));
  EXPECT_EQ(tv->count("ssap://com.webos.applicationManager/listApps"), 1u);
  EXPECT_EQ(finder_->active, 1);
  // The flag is optional; value_or(false) makes an unset flag fail as well.
  EXPECT_TRUE(device->getIsNativeAppInstallOnDeviceCheckedFlag().value_or(false));

  // A new device for the same TV and certificate registers with the key at once.
  auto again = makeDevice();
  // The same TV already logged the first device's register frame, so the second device's is number
  // 2.
  ASSERT_TRUE(waitFor([&] { return tv->count("register") == 2; }));
  EXPECT_EQ(tv->lastJSON("register")["payload"]["client-key"], key);
  ASSERT_TRUE(waitFor([&] { return again->connected(); }));
  EXPECT_EQ(again->connectionPermissionState(), KSTNConnectionPermissionStateAllowed);

  // Neither the key nor the PIN is in the log or the settings.
  settings_->synchronize();
  // Queued log lines have to reach the file before it is read, or the searches for the key and PIN
  // could pass on an incomplete log.
  KSTNLogger::instance().flushQueue();
  const std::string log = test::readText(logFile);
  // Shows that the log did record this pairing, without which the absence checks below would prove
  // nothing.
  EXPECT_NE(log.find("connecting true " + std::string(kTVUUID)), std::string::npos);
  EXPECT_EQ(log.find(key), std::string::npos);
  std::istringstream lines(log);
  for (std::string line; std::getline(lines, line);) {
    // The key is long enough to search for in the whole log, but four digits can turn up by chance
    // in unrelated lines, so the PIN is looked for just in lines with these two tags.
    if (line.find("LGTVWSDevice") != std::string::npos || line.find("LGSR") != std::string::npos) {
      EXPECT_EQ(line.find("7391"), std::string::npos) << line;
    }
  }
  EXPECT_EQ(test::readText(settings_->file()).find(key), std::string::npos);
  const auto secretsFile = secrets_->fallbackFile();
  // Masked to the nine rwx bits, the file must be exactly 0600 and its directory below 0700.
  EXPECT_EQ(std::filesystem::status(secretsFile).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  EXPECT_EQ(std::filesystem::status(secretsFile.parent_path()).permissions() &
                std::filesystem::perms::all,
            std::filesystem::perms::owner_all);
  // The logger is a process-wide singleton; left open, it would carry on writing to this test's
  // file in later tests.
  KSTNLogger::instance().closeLogFile();
}

TEST_F(LGTVWSDevicePairingTest, WrongPinThenRightPinAndAnEscapedPin) {
  const auto cert = test::makeSelfSigned("wrong-pin", "webOS TV");
  // An empty array has to be spelled out, since nlohmann does not read bare braces as one.
  auto tv = startTV(cert, {{"pin", "1234"}, {"key", "KEY-2"}, {"apps", nlohmann::json::array()}});
  auto device = makeDevice();
  // Optional, so that a completion not yet called differs from one called with false. It is reset
  // before each further PIN, or the next wait would end at once on the old result.
  std::optional<bool> result;
  device->connectApp([&](bool ok) { result = ok; });
  ASSERT_TRUE(waitFor([&] { return tv->count("register") == 1; })) << tv->log();

  device->sendPin("0000", nullptr);
  ASSERT_TRUE(waitFor([&] { return result.has_value(); }));
  EXPECT_FALSE(*result);
  // A wrong PIN shows in the permission state alone: the pairing state stays kNotPaired and the
  // invalid-PIN flag stays false.
  EXPECT_EQ(device->connectionPermissionState(), KSTNConnectionPermissionStateWrongPin);
  EXPECT_EQ(device->conectionState(), LGTVWSDevice::kNotPaired);
  EXPECT_FALSE(device->didReceiveInvalidPinError());

  // A PIN with a quote still goes as valid JSON.
  result.reset();
  device->sendPin("12\"34", nullptr);
  ASSERT_TRUE(waitFor([&] { return tv->count("ssap://pairing/setPin") == 2; }));
  EXPECT_EQ(
      tv->last("ssap://pairing/setPin"),
      R"({"id":"2","payload":{"pin":"12\"34"},"type":"request","uri":"ssap://pairing/setPin"})");
  EXPECT_EQ(tv->lastJSON("ssap://pairing/setPin")["payload"]["pin"], "12\"34");
  ASSERT_TRUE(waitFor([&] { return result.has_value(); }));
  EXPECT_EQ(device->connectionPermissionState(), KSTNConnectionPermissionStateWrongPin);

  // The register completion stays armed: the right PIN completes it with YES.
  result.reset();
  device->sendPin("1234", nullptr);
  ASSERT_TRUE(waitFor([&] { return result.has_value(); }));
  EXPECT_TRUE(*result);
  EXPECT_EQ(device->connectionPermissionState(), KSTNConnectionPermissionStateAllowed);
  EXPECT_EQ(device->conectionState(), LGTVWSDevice::kPaired);
  EXPECT_EQ(secrets_->get(std::string("key_for_") + kTVUUID), "KEY-2");
}

TEST_F(LGTVWSDevicePairingTest, ARefusedKeyIsDeleted) {
  const auto cert = test::makeSelfSigned("refused", "webOS TV");
  secrets_->set(std::string("key_for_") + kTVUUID, "KEY-FORGOTTEN-BY-THE-TV");
  // The stored key is sent just when the TV's certificate matches the pin. Without this line the
  // key would be held back and the TV would have nothing to refuse.
  LGTVCertificatePins(*settings_).pin(kTVUUID, test::keySHA256(cert));
  auto tv = startTV(cert, {{"knownKeys", nlohmann::json::array()}});
  auto device = makeDevice();
  ASSERT_TRUE(waitFor([&] { return tv->count("register") == 1; })) << tv->log();
  EXPECT_EQ(tv->lastJSON("register")["payload"]["client-key"], "KEY-FORGOTTEN-BY-THE-TV");
  ASSERT_TRUE(waitFor(
      [&] { return device->connectionPermissionState() == KSTNConnectionPermissionStateDenied; }));
  EXPECT_EQ(device->conectionState(), LGTVWSDevice::kRefused);
  EXPECT_FALSE(device->connected());
  EXPECT_FALSE(secrets_->get(std::string("key_for_") + kTVUUID));
}

// The TV came back with a new certificate: the stored key is withheld, the
// device pairs by PIN, and the new certificate is pinned with the new key.
TEST_F(LGTVWSDevicePairingTest, ANewCertificateGetsNoKeyAndPairsAgain) {
  const auto before = test::makeSelfSigned("before", "webOS TV");
  const auto after = test::makeSelfSigned("after", "webOS TV");
  secrets_->set(std::string("key_for_") + kTVUUID, "KEY-OF-THE-OLD-TV");
  LGTVCertificatePins(*settings_).pin(kTVUUID, test::keySHA256(before));
  // The script lists the old key as known, so the TV itself has no reason to turn it down; its
  // absence from the register frame is the device's doing.
  auto tv =
      startTV(after, {{"pin", "5555"}, {"key", "KEY-NEW"}, {"knownKeys", {"KEY-OF-THE-OLD-TV"}}});
  // A key is stored, so the device registers as soon as its socket opens.
  auto device = makeDevice();
  ASSERT_TRUE(waitFor([&] { return tv->count("register") == 1; })) << tv->log();
  EXPECT_FALSE(tv->lastJSON("register")["payload"].contains("client-key"));
  device->sendPin("5555", nullptr);
  ASSERT_TRUE(waitFor([&] { return device->connected(); }));
  EXPECT_EQ(device->connectionPermissionState(), KSTNConnectionPermissionStateAllowed);
  EXPECT_EQ(secrets_->get(std::string("key_for_") + kTVUUID), "KEY-NEW");
  EXPECT_EQ(LGTVCertificatePins(*settings_).pinnedKeySHA256(kTVUUID), test::keySHA256(after));
}

TEST_F(LGTVWSDevicePairingTest, HelloVersionRules) {
  const auto cert = test::makeSelfSigned("hello", "webOS TV");
  const struct {
    nlohmann::json version;
    double read;
    bool available;
    uint64_t delay, minDelay;
    bool native;
  } rows[] = {
      {"3.4", 3.4, true, 4'000'000'000, 500'000'000, true},
      {"4.10.0", 4.1, true, 2'000'000'000, 1'000'000'000, true},
      {3.49, 3.49, true, 2'000'000'000, 1'000'000'000, true},
      {"5.2", 5.2, false, 2'000'000'000, 1'000'000'000, false},
      {"not a version", 0, false, 2'000'000'000, 1'000'000'000, true},
  };
  int n = 0;
  for (const auto& r : rows) {
    finder_ = std::make_shared<test::FinderStandIn>();
    finder_->versionAvailable = r.available;
    auto tv = startTV(cert, {{"version", r.version}}, "hello-" + std::to_string(n++));
    auto device = makeDevice();
    ASSERT_TRUE(waitFor([&] { return tv->count("hello") == 1; })) << tv->log();
    ASSERT_TRUE(waitFor([&] { return tv->log().find("FRAME") != std::string::npos; }));
    // The hello answer comes right behind the open.
    ASSERT_TRUE(waitFor([&] { return device->deviceOSReleaseVersion() == r.read || r.read == 0; }));
    runUntil([] { return false; }, r.read == 0 ? 500 : 50);
    EXPECT_DOUBLE_EQ(device->deviceOSReleaseVersion(), r.read) << r.version;
    EXPECT_EQ(device->acceptableDelay(), r.delay) << r.version;
    EXPECT_EQ(device->minAcceptableDelay(), r.minDelay) << r.version;
    EXPECT_EQ(device->supportNativePlayer(), r.native) << r.version;
    EXPECT_EQ(finder_->versions.size(), r.read == 0 ? 0u : 1u) << r.version;
    EXPECT_EQ(device->doesSupportNativePlayerForDevice(), r.native) << r.version;
  }
}

}  // namespace
}  // namespace kst
