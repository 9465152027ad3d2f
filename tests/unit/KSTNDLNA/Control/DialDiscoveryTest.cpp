// The DIAL side of discovery: the DIAL registry's replace rule and cap, Fire
// TVs handed to the renderer registry, and the bridge's record of a DIAL
// device (its application URL kept only on the device's own host).
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "KSTNDLNA/Control/DialFinder.h"
#include "KSTNDLNA/Control/KSTNMediaController.h"
#include "KSTNDLNA/Control/KSTNMediaControllerWrapper.h"
#include "platform/MainQueue.h"
#include "support/PrivateNetwork.h"

namespace kst {
namespace {

// Builds the device entry the two registry tests feed to the finder. Name and location are the
// same for each call, so entries differ just by UUID, manufacturer and model.
std::shared_ptr<KSTNRendererDevice> record(const std::string& uuid, const std::string& manufacturer,
                                           const std::string& model) {
  auto d = std::make_shared<KSTNRendererDevice>();
  d->setUuid(uuid);
  d->setFriendlyName("Living room");
  d->setManufacturer(manufacturer);
  d->setModelName(model);
  d->setLocation("http://10.77.0.2:8008/dd.xml");
  return d;
}

TEST(DialDiscovery, FireTVsReachTheRegistryOtherDialDevicesStayInTheDialRegistry) {
  // The renderer registry comes with the service manager: inside a private network.
  if (!test::RunInPrivateNetwork(test::Topology::kLoopback)) return;
  DialFinder finder;
  // The finder lives on the stack, so the deleter does nothing; a default one would delete a stack
  // object. Declared after the finder, this pointer also goes away before it.
  auto keep = std::shared_ptr<DialFinder>(&finder, [](DialFinder*) {});
  finder.addDialDevice(*record("fire", "Amazon", "AFTMM"));
  finder.addDialDevice(*record("lower", "amazon", "AFTMM"));
  finder.addDialDevice(*record("tv", "LG", "webOS TV"));
  // The same UUID again: only the newer object, at the end.
  finder.addDialDevice(*record("lower", "amazon", "AFTMM"));

  // Four adds leave three entries. Adding "lower" again removed its first entry and appended the
  // new one, so the order is fire, tv, lower.
  const auto devices = finder.dialDevices();
  ASSERT_EQ(devices.size(), 3u);
  EXPECT_EQ(devices[0]->uuid(), "fire");
  EXPECT_EQ(devices[2]->uuid(), "lower");
  EXPECT_EQ(devices[0]->alias(), "FIRETVDIAL");
  EXPECT_TRUE(devices[0]->isActiveDialDevice());
  // Same model as "fire", but the manufacturer match is case-sensitive: "amazon" keeps the plain
  // DIAL alias and is not active.
  EXPECT_EQ(devices[2]->alias(), "DIAL");
  EXPECT_FALSE(devices[2]->isActiveDialDevice());

  std::vector<std::string> listed;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  // The Fire TV may reach the renderer registry some time after the add, so the list is polled on
  // the main queue. The loop ends at the first non-empty snapshot, which keeps entries from being
  // collected twice.
  while (listed.empty() && std::chrono::steady_clock::now() < deadline) {
    MainQueue::sync([&] {
      for (const auto& d : KSTNMediaControllerWrapper::defaultWrapper().rendererDevices())
        listed.push_back(d->uuid().value_or("") + "/" + d->alias().value_or(""));
    });
    if (listed.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_EQ(listed, (std::vector<std::string>{"fire/FIRETVDIAL"}));
}

TEST(DialDiscovery, TheDialRegistryIsCapped) {
  DialFinder finder;
  auto keep = std::shared_ptr<DialFinder>(&finder, [](DialFinder*) {});
  // Five more than the cap, d0 upwards: the oldest five, d0 to d4, are pushed out and d5 becomes
  // the front.
  for (size_t i = 0; i < DialFinder::kMaxDevices + 5; ++i)
    finder.addDialDevice(*record("d" + std::to_string(i), "LG", "webOS TV"));
  const auto devices = finder.dialDevices();
  ASSERT_EQ(devices.size(), DialFinder::kMaxDevices);
  EXPECT_EQ(devices.front()->uuid(), "d5");
}

TEST(DialDiscovery, TheApplicationURLIsKeptOnlyOnTheDevicesOwnHostOverHttp) {
  const struct {
    const char* appUrl;
    const char* kept;
  } cases[] = {
      {"http://10.77.0.2:8008/apps/", "http://10.77.0.2:8008/apps/"},
      {"http://10.77.0.9:8008/apps/", nullptr},
      {"https://10.77.0.2:8008/apps/", nullptr},
      {"file:///etc/passwd", nullptr},
      {"", ""},
  };
  for (const auto& c : cases) {
    auto device = std::make_shared<upnp::PLT_DeviceData>(
        upnp::NPT_HttpUrl("http://10.77.0.2:8008/dd.xml"), "u1", 1800,
        "urn:dial-multiscreen-org:device:dial:1", "Living room");
    device->SetApplicationUrl(c.appUrl);
    auto r = KSTNMediaController::makeRendererDevice(device, true, false, false);
    // A null `kept` means no URL at all may be recorded. The empty string is a different case: it
    // is stored as a present but empty value.
    if (c.kept)
      EXPECT_EQ(r->applicationURL(), c.kept) << c.appUrl;
    else
      EXPECT_FALSE(r->applicationURL()) << c.appUrl;
    EXPECT_EQ(r->location(), "http://10.77.0.2:8008/dd.xml");
    EXPECT_EQ(r->host(), "10.77.0.2");
  }
}

}  // namespace
}  // namespace kst
