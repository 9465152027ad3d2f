// Relay players handed to the LG and Fire TV finders: the families' own
// devices, their connect requests back through the relay to the receiver-app
// server, and a relay LG TV across the registry's reload.
#include <gtest/gtest.h>

#include "KSTNCommon/FeatureFlags.h"
#include "KSTNCommon/KSTNLogger.h"
#include "KSTNCommon/KSTNNetworking.h"
#include "KSTNDLNA/Control/KSTNFamilyDriver.h"
#include "KSTNDLNA/Control/KSTNMediaControllerWrapper.h"
#include "KSTNDLNA/Control/Kestrovia.h"
#include "KSTNModel/KSTNFamilyTraits.h"
#include "KSTNModel/KSTNRendererAliases.h"
#include "KSTNModel/KSTNRendererCapabilitiesManager.h"
#include "drivers/FamilyDrivers.h"
#include "drivers/firetv/FireTVDevice.h"
#include "drivers/firetv/FireTVFinder.h"
#include "drivers/lg/LGTVWSDevice.h"
#include "drivers/lg/LGTVWSFinder.h"
#include "drivers/receiverapp/WSServer.h"
#include "drivers/relay/OONDevice.h"
#include "drivers/relay/OONFinder.h"
#include "platform/MainQueue.h"
#include "platform/Settings.h"
#include "support/DiscoveryPeers.h"
#include "support/PrivateNetwork.h"
#include "support/RelayPeer.h"
#include "support/TestEnvironment.h"
#include "support/WaitUntil.h"

namespace kst {
namespace {

using nlohmann::json;

// The relay's "send" messages of that content type, in order.
std::vector<json> sentOfType(const test::RelayPeer& relay, const std::string& type) {
  std::vector<json> found;
  for (const auto& m : relay.messages())
    if (m.value("action", "") == "send" && m.value("contenttype", "") == type) found.push_back(m);
  return found;
}

TEST(OONHandOffTest, LGAndFireTVPlayersBecomeTheirFamiliesDevices) {
  if (!test::RunInPrivateNetwork(test::Topology::kVethPair)) return;
  setenv("SSL_CERT_FILE", test::RelayCertificates::get().ca().c_str(), 1);
  setenv(KSTNMediaControllerWrapper::kShowAllDevicesSwitch, "1", 1);
  // The receiver-app server on the control side's address.
  Settings::standard().set(KSTNNetworking::kInterfaceSettingKey, test::kControlInterface);
  KSTNLogger::instance().prepare();
  MainQueue::sync([] { KSTNNetworking::instance().start(); });
  auto& server = WSServer::sharedInstance();
  ASSERT_TRUE(test::waitUntil([&] { return server.started(); }));

  test::RelayPeer relay;
  ASSERT_TRUE(relay.running());
  KSTNMediaControllerWrapper registry(nullptr);
  auto fireTV = FireTVFinder::makeForRegistry(registry, std::string("KestroviaDMR"));
  OONFinder::Config config;
  config.endpoint = relay.endpoint();
  config.registry = &registry;
  config.sharedSettings = &Settings::suite("relay-handoff");
  config.lgAddDeviceFromOON = [](const OONFinder::DevicePtr& d) {
    LGTVWSFinder::onlyInstance().addDeviceFromOON(d);
  };
  config.fireTVAddDeviceFromOON = [&](const OONFinder::DevicePtr& d) {
    fireTV->addDeviceFromOON(d);
  };
  auto finder = OONFinder::make(config);
  finder->connectToDeviceWithSessionID("S1");
  relay.send({{"PEERS",
               {{{"connection", "lg"}, {"roles", {"player"}}},
                {{"connection", "ftv"}, {"roles", {"player"}}}}},
              {"SESSION_ID", "S1"}});
  const auto describe = [&](const char* peer, const json& props) {
    relay.send({{"contenttype", "INFORESPONSE"}, {"peer", peer}, {"content", props.dump()}});
  };
  describe("lg", {{"manufacturer", "LG"},
                  {"CMAF", "yes"},
                  {"uuid", "lg-uuid"},
                  {"friendlyName", "Living Room"},
                  {"host", "192.168.7.20"}});
  describe("ftv", {{"modelName", OONFinder::kFireTVModelName},
                   {"uuid", "ftv-uuid"},
                   {"friendlyName", "Den"},
                   {"localnetwork", "yes"}});

  // The LG device asks the TV's app to connect to our server, through the relay.
  ASSERT_TRUE(relay.waitForMessages([](const std::vector<json>& all) {
    for (const auto& m : all)
      if (m.value("contenttype", "") == "CONNECTSOCKET") return true;
    return false;
  })) << relay.log();
  for (const auto& m : relay.messages()) {
    if (m.value("contenttype", "") != "CONNECTSOCKET") continue;
    EXPECT_EQ(m["peer"], "lg");
    EXPECT_EQ(m["sequencenumber"], 0);
    EXPECT_EQ(json::parse(m["content"].get<std::string>()),
              json({{"ip", test::kControlAddress},
                    {"port", std::to_string(server.port())},
                    {"extension", false}}));
  }
  ASSERT_TRUE(test::waitUntil(
      [] { return LGTVWSFinder::onlyInstance().deviceWithHost("192.168.7.20") != nullptr; }));
  auto lg = LGTVWSFinder::onlyInstance().deviceWithHost("192.168.7.20");
  EXPECT_TRUE(lg->oonDevice());
  EXPECT_EQ(lg->friendlyName(), "Living Roomlocal");
  EXPECT_EQ(finder->deviceForRemoteID("lg")->alias(), aliases::kOONCMAFLG);

  ASSERT_TRUE(test::waitUntil([&] { return !fireTV->fireTVDevices().empty(); }));
  auto ftv = fireTV->fireTVDevices().front();
  EXPECT_EQ(ftv->alias(), aliases::kFireTVOON);
  EXPECT_EQ(ftv->uuid(), "ftv-uuid");
  EXPECT_EQ(ftv->friendlyName(), "Denlocal");
  EXPECT_FALSE(ftv->isActive());
  // A second detection of the same TV creates nothing.
  fireTV->addDeviceFromOON(finder->deviceForRemoteID("ftv"));
  EXPECT_EQ(fireTV->fireTVDevices().size(), 1u);
  // Fire TV support is off here: its device asked nothing. Sends leave in
  // order, so a request would have reached the relay before this scan.
  finder->requestNearbySessionsIDs();
  ASSERT_TRUE(relay.waitForMessages([](const std::vector<json>& all) {
    for (const auto& m : all)
      if (m.value("action", "") == "scan") return true;
    return false;
  })) << relay.log();
  EXPECT_EQ(sentOfType(relay, "CONNECTSOCKET").size(), 1u);
  finder.reset();
  MainQueue::sync([] { KSTNNetworking::instance().stop(); });
}

// "Scan Again" with the relay and LG on: the LG finder's reset comes before
// the relay offers its players again, so a relay LG TV stays listed.
TEST(OONHandOffTest, ARelayLGTVStaysListedAcrossScanAgain) {
  // The LG reset starts a webOS search.
  if (!test::RunInPrivateNetwork(test::Topology::kVethPair)) return;
  setenv("SSL_CERT_FILE", test::RelayCertificates::get().ca().c_str(), 1);
  ASSERT_TRUE(KSTNRendererCapabilitiesManager::defaultManager().setDevicesListFromData(
      KSTNRendererCapabilitiesManager::standardCapabilities()));
  test::RelayPeer relay;
  ASSERT_TRUE(relay.running());
  auto& registry = KSTNMediaControllerWrapper::defaultWrapper();
  OONFinder::Config config;
  config.endpoint = relay.endpoint();
  config.sharedSettings = &Settings::suite("relay-scan-again");
  config.lgAddDeviceFromOON = [](const OONFinder::DevicePtr& d) {
    LGTVWSFinder::onlyInstance().addDeviceFromOON(d);
  };
  auto finder = OONFinder::make(config);
  const auto switches =
      std::make_shared<FeatureFlags>(FeatureFamilies{.lgNative = true, .relay = true});
  auto relayDriver = makeRelayDriver(finder);
  auto lgDriver = makeLGDriver();
  relayDriver->useSwitches(switches);
  lgDriver->useSwitches(switches);
  // In the order installDrivers puts them.
  KSTNFamilyDrivers::install(family::keys::kRelay, relayDriver);
  KSTNFamilyDrivers::install(family::keys::kLG, lgDriver);

  finder->connectToDeviceWithSessionID("S1");
  relay.send({{"PEERS", {{{"connection", "lg"}, {"roles", {"player"}}}}}, {"SESSION_ID", "S1"}});
  relay.send({{"contenttype", "INFORESPONSE"},
              {"peer", "lg"},
              {"content", json({{"manufacturer", "LG"},
                                {"CMAF", "yes"},
                                {"uuid", "lg-uuid"},
                                {"friendlyName", "Living Room"},
                                {"host", "192.168.7.20"}})
                              .dump()}});
  const auto listed = [&] {
    for (const auto& d : registry.rendererDevices())
      if (d->uuid() == "lg-uuid") return true;
    return false;
  };
  ASSERT_TRUE(test::waitUntil([&] {
    return listed() && LGTVWSFinder::onlyInstance().deviceWithHost("192.168.7.20") != nullptr;
  })) << relay.log();

  for (int scan = 1; scan <= 2; ++scan) {
    SCOPED_TRACE(scan);
    MainQueue::sync([&] { registry.removePlatinumRendererDevicesAndReload(true); });
    EXPECT_TRUE(listed());
    // Nothing that the reload left under way takes it away afterwards.
    MainQueue::sync([] {});
    EXPECT_FALSE(test::waitUntil([&] { return !listed(); }, 500 * kNsPerMs));
  }
  KSTNFamilyDrivers::install(family::keys::kRelay, nullptr);
  KSTNFamilyDrivers::install(family::keys::kLG, nullptr);
  finder.reset();
}

// The library's own road with Fire TV support on: its relay client from the
// endpoint setting, the session joined through the library, the described
// player handed to the Fire TV finder, whose device asks the app to connect.
// (Without the support, as above, no Fire TV request leaves.)
TEST(OONHandOffTest, WithFireTVSupportTheFireTVPlayerIsAskedToConnectToOurServer) {
  if (!test::RunInPrivateNetwork(test::Topology::kVethPair)) return;
  setenv("SSL_CERT_FILE", test::RelayCertificates::get().ca().c_str(), 1);
  test::RelayPeer relay;
  ASSERT_TRUE(relay.running());
  Settings::standard().set(OONFinder::kEndpointSettingKey, relay.endpoint());
  installDrivers();
  test::StartLibraryOnControlInterface(
      std::make_shared<test::FamilyFeatures>(FeatureFamilies{.fireTV = true, .relay = true}));
  auto& server = WSServer::sharedInstance();
  ASSERT_TRUE(test::waitUntil([&] { return server.started(); }));

  MainQueue::sync([] { Kestrovia::connectToOONSession("S1"); });
  ASSERT_TRUE(relay.waitForMessages([](const std::vector<json>& all) {
    for (const auto& m : all)
      if (m.value("action", "") == "connect") return true;
    return false;
  })) << relay.log();
  relay.send({{"PEERS", {{{"connection", "ftv"}, {"roles", {"player"}}}}}, {"SESSION_ID", "S1"}});
  relay.send({{"contenttype", "INFORESPONSE"},
              {"peer", "ftv"},
              {"content", json({{"modelName", OONFinder::kFireTVModelName},
                                {"uuid", "ftv-uuid"},
                                {"friendlyName", "Den"}})
                              .dump()}});

  ASSERT_TRUE(relay.waitForMessages([](const std::vector<json>& all) {
    for (const auto& m : all)
      if (m.value("contenttype", "") == "CONNECTSOCKET") return true;
    return false;
  })) << relay.log();
  const auto requests = sentOfType(relay, "CONNECTSOCKET");
  ASSERT_EQ(requests.size(), 1u) << relay.log();
  EXPECT_EQ(requests[0]["peer"], "ftv");
  EXPECT_EQ(requests[0]["sequencenumber"], 0);
  // The server's address and port only: the Fire TV app takes no "extension".
  EXPECT_EQ(json::parse(requests[0]["content"].get<std::string>()),
            json({{"ip", test::kControlAddress}, {"port", std::to_string(server.port())}}));
  auto& fireTV = *FireTVFinder::onlyInstance();
  ASSERT_TRUE(test::waitUntil([&] { return !fireTV.fireTVDevices().empty(); }));
  const auto devices = fireTV.fireTVDevices();
  ASSERT_EQ(devices.size(), 1u);
  EXPECT_EQ(devices[0]->alias(), aliases::kFireTVOON);
  EXPECT_EQ(devices[0]->friendlyName(), "Denlocal");
}

}  // namespace
}  // namespace kst
