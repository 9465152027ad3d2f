// The play road across a veth pair the test creates: the LG finder's device
// closes and relaunches the receiver app on the scripted webOS TV, the
// receiver-app client connects back from the TV's address, says "init", gets
// UPDATE and LOAD, says "ready" and gets one PLAY, then heartbeats.
#include <gtest/gtest.h>

#include <openssl/crypto.h>

#include <algorithm>

#include "../receiverapp/ReceiverAppTestSupport.h"
#include "KSTNCommon/KSTNNotifications.h"
#include "KSTNDLNA/Control/KSTNFamilyDriver.h"
#include "KSTNModel/KSTNFamilyTraits.h"
#include "LGTVWSDeviceTestSupport.h"
#include "drivers/FamilyDrivers.h"
#include "drivers/lg/LGTVWSFinder.h"

namespace kst {
namespace {

constexpr const char* kApp = "com.kestrovia.receiver";
const std::string kURL9001 = "ws://10.77.0.1:9001";

size_t countOf(const std::vector<std::string>& texts, const std::string& part) {
  return static_cast<size_t>(std::count_if(texts.begin(), texts.end(), [&](const std::string& t) {
    return t.find(part) != std::string::npos;
  }));
}

TEST(PrivateNetworkLGPlayback, LaunchLoadReadyPlay) {
  if (!test::RunInPrivateNetwork(test::Topology::kVethPair)) return;
  auto& server = test::startServer();
  ASSERT_TRUE(test::waitUntil([&] { return server.started(); }, 10 * kNsPerSec, 5 * kNsPerMs));
  installDrivers();

  const auto dir = test::freshDirectory("lg-play");
  SecretStore secrets(dir / "Secrets" / "secrets.json", false);
  Settings settings(dir / "settings.json");
  LGTVWSDevice::setReceiverAppId(kApp);
  LGTVWSDevice::setEnvironment({&secrets, &settings, 3001});

  const auto tvLog = dir / "tv.log";
  // The device's SSAP socket, opened at creation.
  test::ConnectedWebOSTV tv("play", {{"apps", {kApp}}, {"version", "4.10.0"}}, tvLog, "webos-play");
  auto& device = tv.device();
  ASSERT_TRUE(device) << tv.text();
  const std::string mirror = "http://10.77.0.1:8080/mirror/1";
  MainQueue::sync([&] {
    KSTNFamilyDrivers::get(family::keys::kLG)
        ->play({.device = device, .url = mirror, .contentType = "video/mp2t"});
  });

  // Closed, then launched with the server's address and the TV's.
  ASSERT_TRUE(test::waitUntil([&] {
    const auto log = test::readText(tvLog);
    return log.find("system.launcher/launch") != std::string::npos;
  })) << test::readText(tvLog);
  const auto log = test::readText(tvLog);
  EXPECT_LT(log.find("system.launcher/close"), log.find("system.launcher/launch"));
  EXPECT_NE(log.find("\"ip\":\"10.77.0.1\""), std::string::npos) << log;
  EXPECT_NE(log.find("\"port\":\"9001\""), std::string::npos) << log;
  EXPECT_NE(log.find(std::string("\"tvIp\":\"") + test::kRendererAddress + "\""), std::string::npos)
      << log;
  ASSERT_TRUE(test::waitUntil([&] { return device->isReceiverAppLaunched(); }));

  // The app connects back from the TV's address and says "init".
  const nlohmann::json init = {{"uuid", test::kRendererAddress},
                               {"message", {{"status", "none"}, {"msg", "init"}}}};
  const nlohmann::json ready = {{"uuid", test::kRendererAddress},
                                {"message", {{"status", "ready"}}}};
  auto client = std::make_unique<test::AppClient>(
      kURL9001, test::kRendererAddress,
      std::vector<std::string>{"t:" + init.dump(), "file:" + (dir / "go").string(),
                               "t:" + ready.dump()});
  auto& app = *client;
  ASSERT_TRUE(test::waitUntil([&] { return countOf(app.received(), "\"LOAD\"") >= 1; }))
      << testing::PrintToString(app.events());
  auto texts = app.received();
  EXPECT_EQ(countOf(texts, "\"UPDATE\""), countOf(texts, "\"LOAD\""));
  // A TV above webOS 3.49 takes CMAF; without a streaming server the mirror URL stays, as TS.
  const auto update = std::find_if(texts.begin(), texts.end(), [](const std::string& t) {
    return t.find("\"UPDATE\"") != std::string::npos;
  });
  ASSERT_NE(update, texts.end());
  EXPECT_NE((update + 1)->find("\"LOAD\""), std::string::npos) << *update;
  EXPECT_NE((update + 1)->find("\"url\":\"" + mirror + "\""), std::string::npos) << *(update + 1);
  EXPECT_EQ(countOf(texts, "\"PLAY\""), 0u);

  std::ofstream(dir / "go") << "go";
  ASSERT_TRUE(test::waitUntil([&] { return countOf(app.received(), "\"PLAY\"") == 1; }))
      << testing::PrintToString(app.events());
  ASSERT_TRUE(test::waitUntil([&] { return countOf(app.received(), "heartbeat") >= 2; }))
      << testing::PrintToString(app.events());
  EXPECT_EQ(device->playbackState(), LGTVWSDevice::kReady);
  EXPECT_FALSE(device->shouldPlayOnReady());
  texts = app.received();
  EXPECT_EQ(countOf(texts, "\"PLAY\""), 1u);

  // More PLAYs add no observer: a server start relaunches the app once, with the new address.
  MainQueue::sync([&] {
    device->play();
    device->play();
  });
  KSTNNotifications::Post(WSServer::kStartedNotification);
  const auto relaunches = [&] { return test::occurrences(test::readText(tvLog), "newIp"); };
  ASSERT_TRUE(test::waitUntil([&] { return relaunches() >= 1; })) << test::readText(tvLog);
  test::drainMainQueue();
  EXPECT_EQ(relaunches(), 1u);
  EXPECT_NE(test::readText(tvLog).find("\"newPort\":\"9001\""), std::string::npos);

  // The app goes: the heartbeat ends; the TLS connection goes before the process ends.
  client.reset();
  EXPECT_TRUE(test::waitUntil([&] { return !device->connectedWithReceiverApp(); }));
  MainQueue::sync([&] { device->closeSocket(); });
  LGTVWSFinder::onlyInstance().resetForTests();
  std::weak_ptr<LGTVWSDevice> gone = device;
  device.reset();
  test::drainMainQueue();
  EXPECT_TRUE(test::waitUntil([&] { return gone.expired(); }));
  // The TLS work ran on the main queue's thread, which outlives the test: its
  // OpenSSL thread state goes now, not at a thread exit that never comes.
  MainQueue::sync([] { OPENSSL_thread_stop(); });
}

}  // namespace
}  // namespace kst
