// The play road in virtual time, across a veth pair the test creates: the
// scripted webOS TV launches the receiver app, the receiver-app client script
// speaks for the app from the TV's address, and the test moves the main
// queue's clock: LOAD every 4 s until "ready", one PLAY, one heartbeat a
// second, the app's silence counted in beats, the no-data watchdog, the
// façade following the app's statuses and a claim from another address.
#include <gtest/gtest.h>

#include <openssl/crypto.h>

#include <algorithm>

#include "../receiverapp/ReceiverAppTestSupport.h"
#include "KSTNCommon/KSTNNotifications.h"
#include "KSTNDLNA/Control/KSTNFamilyDriver.h"
#include "KSTNDLNA/Control/KSTNRendererDeviceState.h"
#include "KSTNDLNA/Control/Kestrovia_DevicesAndMedia.h"
#include "KSTNModel/KSTNFamilyTraits.h"
#include "LGTVWSDeviceTestSupport.h"
#include "drivers/FamilyDrivers.h"
#include "drivers/lg/LGTVWSFinder.h"

namespace kst {
namespace {

using Facade = Kestrovia_DevicesAndMedia;

constexpr const char* kApp = "com.kestrovia.receiver";
const std::string kURL9001 = "ws://10.77.0.1:9001";
constexpr const char* kOtherAppAddress = "10.77.0.3";

size_t countOf(const std::vector<std::string>& texts, const std::string& part) {
  return static_cast<size_t>(std::count_if(texts.begin(), texts.end(), [&](const std::string& t) {
    return t.find(part) != std::string::npos;
  }));
}

// What the receiver app got after the n-th text holding `part`.
std::vector<std::string> after(const std::vector<std::string>& texts, const std::string& part,
                               size_t n) {
  size_t seen = 0;
  for (size_t i = 0; i < texts.size(); ++i)
    if (texts[i].find(part) != std::string::npos && ++seen == n)
      return {texts.begin() + static_cast<std::ptrdiff_t>(i) + 1, texts.end()};
  return {};
}

struct Release {
  const char* version;
  bool cmaf;
  uint64_t beats;  // silent beats before the app counts as gone
};

void PrintTo(const Release& release, std::ostream* os) { *os << "webOS " << release.version; }

class LGPlayRoad : public test::MainQueueTest, public testing::WithParamInterface<Release> {
 protected:
  void TearDown() override {
    KSTNNotifications::UnregisterObserver(this);
    if (device_) device_->closeSocket();
    LGTVWSFinder::onlyInstance().resetForTests();
    device_.reset();
    tv_.reset();
    drain();
    // The TLS work ran on this thread, which ends without a thread exit.
    OPENSSL_thread_stop();
    MainQueueTest::TearDown();
  }

  // The server on en0, the TV found, paired and with the app installed.
  void startTV(const std::string& version) {
    auto& server = test::startServer();
    ASSERT_TRUE(runUntil([&] { return server.started(); }, 10000));
    installDrivers();
    dir_ = test::freshDirectory("lg-road");
    secrets_ = std::make_unique<SecretStore>(dir_ / "Secrets" / "secrets.json", false);
    settings_ = std::make_unique<Settings>(dir_ / "settings.json");
    LGTVWSDevice::setReceiverAppId(kApp);
    LGTVWSDevice::setEnvironment({secrets_.get(), settings_.get(), 3001});

    const auto cert = test::makeSelfSigned("road", "webOS TV");
    tvLog_ = dir_ / "tv.log";
    const nlohmann::json script = {{"apps", {kApp}}, {"version", version}};
    const pid_t tv = test::SpawnWebOSTV(cert, script, tvLog_);
    ASSERT_GT(tv, 0);
    tv_ = std::make_unique<Stop>(tv);
    ASSERT_TRUE(runUntil([&] { return tvText().find("PORT 3001") != std::string::npos; }));

    auto& finder = LGTVWSFinder::onlyInstance();
    ServiceDescription found(std::string(test::kRendererAddress), std::string("webos-road"));
    found.serviceId = "webOS TV";
    found.port = 3001;
    finder.didFindWebOSService(found);
    drain();
    device_ = finder.deviceWithHost(test::kRendererAddress);
    ASSERT_TRUE(device_);
    device_->setTVConnectionState(1);  // paired earlier
    device_->setTVInstallationState(1);
    ASSERT_TRUE(runUntil([&] { return device_->socketOpened(); }));
    // The hello tells the release.
    ASSERT_TRUE(runUntil([&] { return device_->deviceOSReleaseVersion() != 0; }));

    KSTNNotifications::RegisterObserver(this, LGTVWSDevice::kProgressNotification,
                                        [this](const Notification& n) {
                                          const auto it = n.userInfo.find("status");
                                          if (it == n.userInfo.end()) return;
                                          if (auto* j = std::any_cast<nlohmann::json>(&it->second))
                                            if (j->is_string()) statuses_.push_back(*j);
                                        });
    KSTNNotifications::RegisterObserver(this, LGTVWSDevice::kNoDataRestartNotification,
                                        [this](const Notification&) { ++noDataRestarts_; });
  }

  std::string tvText() const { return test::readText(tvLog_); }
  size_t closes() const { return test::occurrences(tvText(), "system.launcher/close"); }

  // Waits, pumping the main queue, until the app has got what the device sent
  // so far: a STOP goes out as a marker, the socket keeps the order.
  std::vector<std::string> receivedUpToMarker(const test::AppClient& app) {
    const size_t stops = countOf(app.received(), "\"STOP\"");
    device_->stopMedia();
    EXPECT_TRUE(runUntil([&] { return countOf(app.received(), "\"STOP\"") > stops; }));
    return app.received();
  }

  struct Stop {
    explicit Stop(pid_t p) : pid(p) {}
    ~Stop() { test::StopProcess(pid); }
    pid_t pid;
  };
  std::filesystem::path dir_, tvLog_;
  std::unique_ptr<SecretStore> secrets_;
  std::unique_ptr<Settings> settings_;
  std::unique_ptr<Stop> tv_;
  std::shared_ptr<LGTVWSDevice> device_;
  std::vector<std::string> statuses_;
  int noDataRestarts_ = 0;
};

TEST_P(LGPlayRoad, LoadUntilReadyOnePlayBeatsAndSilence) {
  if (!test::RunInPrivateNetwork(test::Topology::kVethPair, 180)) return;
  const Release release = GetParam();
  ASSERT_NO_FATAL_FAILURE(startTV(release.version));
  auto& facade = Facade::sharedInstance();
  Facade::copyState(KSTNRendererTransportStateStopped);
  drain();

  const std::string mirror = "http://10.77.0.1:8080/mirror/1";
  KSTNFamilyDrivers::get(family::keys::kLG)
      ->play({.device = device_, .url = mirror, .contentType = "video/mp2t"});
  ASSERT_TRUE(runUntil([&] { return device_->isReceiverAppLaunched(); })) << tvText();

  const auto envelope = [](const nlohmann::json& message) {
    return "t:" + nlohmann::json{{"uuid", test::kRendererAddress}, {"message", message}}.dump();
  };
  const auto go1 = dir_ / "go1", go2 = dir_ / "go2";
  test::AppClient app(kURL9001, test::kRendererAddress,
                      {envelope({{"status", "none"}, {"msg", "init"}}), "file:" + go1.string(),
                       envelope({{"status", "ready"}}), "file:" + go2.string(),
                       envelope({{"status", "playing"},
                                 {"position", 1.5},
                                 {"buffer", 3.5},
                                 {"duration", 0},
                                 {"tier", 2}})});

  // "init": UPDATE then LOAD of the mirror, as TS (no streaming server here).
  ASSERT_TRUE(runUntil([&] { return countOf(app.received(), "\"LOAD\"") == 1; }))
      << testing::PrintToString(app.events());
  auto texts = receivedUpToMarker(app);
  auto load = after(texts, "\"UPDATE\"", 1);
  ASSERT_FALSE(load.empty());
  EXPECT_NE(load.front().find("\"LOAD\""), std::string::npos);
  EXPECT_NE(load.front().find("\"url\":\"" + mirror + "\""), std::string::npos) << load.front();
  EXPECT_NE(load.front().find("\"type\":\"TS\""), std::string::npos) << load.front();

  // No "ready": the same UPDATE and LOAD again after 4 s, not before.
  advance(LGTVWSDevice::kLoadRepeatNs - kNsPerMs, 100 * kNsPerMs);
  EXPECT_EQ(countOf(receivedUpToMarker(app), "\"LOAD\""), 1u);
  advance(kNsPerMs);
  ASSERT_TRUE(runUntil([&] { return countOf(app.received(), "\"LOAD\"") == 2; }));
  texts = receivedUpToMarker(app);
  EXPECT_EQ(countOf(texts, "\"UPDATE\""), 2u);
  EXPECT_EQ(countOf(texts, "\"PLAY\""), 0u);

  // "ready": one PLAY, and the LOAD stops repeating.
  std::ofstream(go1) << "go";
  ASSERT_TRUE(runUntil([&] { return countOf(app.received(), "\"PLAY\"") == 1; }));
  EXPECT_EQ(device_->playbackState(), LGTVWSDevice::kReady);

  // However often the heartbeat is asked to start: one beat a second.
  for (int i = 0; i < 3; ++i) device_->sendHeartBeat();
  const size_t beatsBefore = countOf(receivedUpToMarker(app), "heartbeat");
  advance(5 * kNsPerSec, 100 * kNsPerMs);
  texts = receivedUpToMarker(app);
  EXPECT_EQ(countOf(texts, "heartbeat") - beatsBefore, 5u);
  EXPECT_EQ(countOf(texts, "\"LOAD\""), 2u);
  EXPECT_EQ(countOf(texts, "\"PLAY\""), 1u);

  // "playing": the device and the façade follow, position and tier included.
  std::ofstream(go2) << "go";
  ASSERT_TRUE(runUntil([&] { return device_->playbackState() == LGTVWSDevice::kPlaying; }));
  ASSERT_TRUE(runUntil([&] { return facade.transportState.get() == 1; }));
  EXPECT_DOUBLE_EQ(facade.trackPosition.get(), 1.5);
  EXPECT_EQ(facade.qualityTier.get(), 2);
  const int64_t lastHeard = clock_.nowNs();

  // A claim to be the TV from another address reaches nobody; it is only logged.
  ASSERT_TRUE(test::addAppAddress(kOtherAppAddress));
  {
    const std::string claim = nlohmann::json{
        {"uuid", test::kRendererAddress},
        {"message",
         {{"status", "paused"}}}}.dump();
    test::AppClient other(kURL9001, kOtherAppAddress, {"t:" + claim});
    ASSERT_TRUE(runUntil([&] {
      return test::logText().find("Message from receiver app [" + claim) != std::string::npos;
    })) << test::logText();
  }
  EXPECT_EQ(device_->playbackState(), LGTVWSDevice::kPlaying);

  // Silence: still playing one beat short, then {"status":"stopped"} and a close.
  const size_t closesBefore = closes();
  advance(static_cast<int64_t>(release.beats - 1) * kNsPerSec + 500 * kNsPerMs -
              (clock_.nowNs() - lastHeard),
          100 * kNsPerMs);
  EXPECT_EQ(device_->playbackState(), LGTVWSDevice::kPlaying);
  EXPECT_EQ(std::count(statuses_.begin(), statuses_.end(), "stopped"), 0);
  advance(kNsPerSec, 100 * kNsPerMs);
  EXPECT_EQ(device_->playbackState(), LGTVWSDevice::kStopped);
  EXPECT_EQ(std::count(statuses_.begin(), statuses_.end(), "stopped"), 1);
  EXPECT_TRUE(runUntil([&] { return closes() > closesBefore; })) << tvText();
  ASSERT_TRUE(runUntil([&] { return facade.transportState.get() != 1; }));

  // No "Got initial segment" 10 s after PLAY: a restart, for CMAF only.
  advance(LGTVWSDevice::kFirstSegmentWaitNs, 100 * kNsPerMs);
  drain();
  EXPECT_EQ(noDataRestarts_, release.cmaf ? 1 : 0);
}

INSTANTIATE_TEST_SUITE_P(Releases, LGPlayRoad,
                         testing::Values(Release{"4.10.0", true, 8}, Release{"3.4", false, 22}),
                         [](const auto& info) { return info.param.cmaf ? "CMAF" : "TS"; });

}  // namespace
}  // namespace kst
