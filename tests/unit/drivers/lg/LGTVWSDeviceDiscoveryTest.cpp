// The main road end to end, across a veth pair the test creates: the scripted
// webOS TV (libgssdp) answers the search and serves its description, the found
// record becomes a device, the device pairs by PIN on port 3001, sees the
// receiver app installed and launches it.
#include <gtest/gtest.h>

#include <csignal>

#include "LGTVWSDeviceTestSupport.h"
#include "drivers/lg/SSDPDiscoveryProvider.h"
#include "support/NetworkThread.h"
#include "support/PrivateNetwork.h"

namespace kst {
namespace {

using test::kReceiverApp;

// Stands in for the finder: every found TV becomes a device.
class DeviceMaker : public DiscoveryProviderDelegate {
 public:
  explicit DeviceMaker(std::shared_ptr<test::FinderStandIn> finder) : finder_(std::move(finder)) {}
  void didFindWebOSService(const ServiceDescription& service) override {
    found.push_back(service);
    if (auto device = LGTVWSDevice::initWithService(service, finder_)) devices.push_back(device);
  }
  void didLoseWebOSService(const ServiceDescription& service) override {
    lost.push_back(service);
    for (auto& d : devices) d->closeSocket();
  }
  std::shared_ptr<test::FinderStandIn> finder_;
  std::vector<ServiceDescription> found, lost;
  std::vector<std::shared_ptr<LGTVWSDevice>> devices;
};

class LGTVWSDeviceDiscoveryTest : public test::LGTVWSDeviceFixture {};

TEST_F(LGTVWSDeviceDiscoveryTest, FoundPairedAndLaunched) {
  if (!test::RunInPrivateNetwork(test::Topology::kVethPair)) return;
  const auto cert = test::makeSelfSigned("e2e", "webOS TV");
  const auto dir = test::freshDirectory("e2e-tv");
  const auto log = dir / "tv.log";
  const nlohmann::json script = {{"pin", "2468"}, {"key", "KEY-E2E"}, {"apps", {kReceiverApp}}};
  // The TV lives in the renderer namespace, on its end of the veth pair.
  const pid_t tv = test::SpawnInRendererNamespace(
      "/usr/bin/python3 " +
      test::shellQuote(std::string(KST_TEST_SOURCE_DIR) + "/tests/support/webos_tv_peer.py") +
      " --cert " + test::shellQuote(cert.cert.string()) + " --key " +
      test::shellQuote(cert.key.string()) + " --address " + test::kRendererAddress +
      " --port 3001 --ssdp-iface " + test::kRendererInterface +
      " --ssdp-uuid e2e-tv-uuid --script " + test::shellQuote(script.dump()) + " > " +
      test::shellQuote(log.string()) + " 2>&1");
  ASSERT_GT(tv, 0);
  struct Stop {
    pid_t pid;
    ~Stop() { test::StopProcess(pid); }
  } stop{tv};
  ASSERT_TRUE(waitFor([&] {
    const auto text = test::readText(log);
    return text.find("PORT 3001") != std::string::npos && text.find("SSDP ") != std::string::npos;
  })) << test::readText(log);
  useTV(LGTVWSDevice::kSSAPPort);

  test::NetworkThread network;
  auto maker = std::make_shared<DeviceMaker>(finder_);
  auto provider = SSDPDiscoveryProvider::create(network.io());
  provider->setDelegate(maker);
  provider->startDiscovery();
  ASSERT_TRUE(waitFor([&] { return maker->devices.size() == 1; })) << test::readText(log);
  const auto text = test::readText(log);
  EXPECT_NE(text.find("GET /description.xml"), std::string::npos);
  auto device = maker->devices[0];
  EXPECT_EQ(device->serviceUuid(), "e2e-tv-uuid");
  EXPECT_EQ(device->host(), test::kRendererAddress);
  EXPECT_EQ(device->friendlyName(), "Scripted webOS TV");
  EXPECT_EQ(device->modelDescription(), "LG WebOS webOS second screen");

  std::optional<bool> paired;
  device->connectApp([&](bool ok) { paired = ok; });
  ASSERT_TRUE(waitFor([&] { return device->connecting() && device->socketOpened(); }));
  ASSERT_TRUE(waitFor([&] {
    return test::readText(log).find("\"type\": \"register\"") != std::string::npos ||
           test::readText(log).find("\"type\":\"register\"") != std::string::npos;
  }));
  device->sendPin("2468", nullptr);
  ASSERT_TRUE(waitFor([&] { return paired.has_value(); })) << test::readText(log);
  EXPECT_TRUE(*paired);
  EXPECT_EQ(secrets_->get("key_for_e2e-tv-uuid"), "KEY-E2E");
  ASSERT_TRUE(waitFor([&] { return device->installationState() == LGTVWSDevice::kInstalled; }));
  EXPECT_EQ(finder_->active, 1);

  std::optional<bool> launched;
  device->launchAppWithCompletion([&](bool ok) { launched = ok; });
  ASSERT_TRUE(waitFor([&] { return launched.has_value(); }));
  EXPECT_TRUE(*launched);
  EXPECT_EQ(device->launchState(), LGTVWSDevice::kLaunched);

  // The TV says goodbye as it goes: one lost record, and the socket is closed.
  ::kill(tv, SIGTERM);
  ASSERT_TRUE(waitFor([&] { return maker->lost.size() == 1; })) << test::readText(log);
  EXPECT_EQ(maker->lost[0].serviceId, "webOS TV");
  EXPECT_EQ(maker->lost[0].UUID, "e2e-tv-uuid");
  EXPECT_FALSE(device->socketOpened());
  EXPECT_FALSE(device->connected());
  provider->stopDiscovery();
}

}  // namespace
}  // namespace kst
