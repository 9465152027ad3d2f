// From discovery to a loaded receiver, across the test's veth pair: on the
// renderer side avahi publishes "Living Room", a castv2 receiver listens on
// 10.77.0.2:8009 and a description is served on 10.77.0.2:8008; on ours the
// Cast controller scans, registers and plays.
#include <gtest/gtest.h>

#include <atomic>

#include "KSTNDLNA/Control/ChromecastController.h"
#include "KSTNDLNA/Control/KSTNMediaControllerWrapper.h"
#include "KSTNDLNA/Tessacast/OCCastFraming.h"
#include "platform/NotificationCenter.h"
#include "support/LoopbackHttpServer.h"
#include "support/PrivateAvahi.h"
#include "support/PrivateNetwork.h"
#include "support/TestEnvironment.h"
#include "tests/unit/KSTNDLNA/Tessacast/CastTestSupport.h"

namespace kst {
namespace {

using nlohmann::json;
using test::PrivateAvahi;

constexpr const char* kAppID = "ABCD1234";

// Holds both ends of the connection. The helpers that read the receiver's messages dereference
// `receiver`, so they may be called only once it has started.
class CastEndToEndTest : public test::MainQueueTest {
 protected:
  // The controller goes first, while the servers and daemons it talks to still exist. The pointers
  // are still null if the test returned early, and resetting them is then harmless.
  void TearDown() override {
    controller.reset();
    receiver.reset();
    description.reset();
    renderer.reset();
    control.reset();
    MainQueueTest::TearDown();
  }

  // Searches the shared wrapper's list by friendly name. Null means not listed, which the test
  // uses to see the device both arrive and go.
  std::shared_ptr<KSTNRendererDevice> registered(const std::string& name) {
    for (const auto& d : KSTNMediaControllerWrapper::defaultWrapper().rendererDevices())
      if (d->friendlyName() == name) return d;
    return nullptr;
  }
  size_t count(const std::string& ns, const std::string& type) {
    return test::SentTo(*receiver, ns, type).size();
  }
  std::vector<json> sent(const std::string& ns, const std::string& type) {
    return test::SentTo(*receiver, ns, type);
  }

  // Declared first and so destroyed last: the controller is given a pointer to this object's io().
  test::NetworkThread network;
  std::unique_ptr<PrivateAvahi> control, renderer;
  std::unique_ptr<test::LoopbackHttpServer> description;
  std::unique_ptr<test::CastReceiverProcess> receiver;
  std::shared_ptr<ChromecastController> controller;
  // Cleared by the test body while the description server's handler may be reading it, hence
  // atomic.
  std::atomic<bool> describing{true};
};

TEST_F(CastEndToEndTest, FoundDescribedPlayedAndGone) {
  if (!test::RunInPrivateNetwork(test::Topology::kVethPair, 180)) return;
  std::string error;
  control = PrivateAvahi::start(PrivateAvahi::Side::kControl, test::kControlInterface, &error);
  ASSERT_TRUE(control) << error;
  renderer = PrivateAvahi::start(PrivateAvahi::Side::kRenderer, test::kRendererInterface, &error);
  ASSERT_TRUE(renderer) << error;
  // Has to be set before the controller scans, because D-Bus clients look this address up when
  // they connect to the system bus.
  setenv("DBUS_SYSTEM_BUS_ADDRESS", control->busAddress().c_str(), 1);
  auto certificate = test::MakeSelfSignedCertificate("e2e");
  ASSERT_TRUE(certificate);
  {
    // The receiver's own sockets live on its side of the pair.
    test::EnterNamespace there(test::RendererNamespace());
    // A socket stays in the network namespace it was created in, so both servers remain on the
    // renderer's side after this block ends.
    ASSERT_TRUE(there.ok());
    description = std::make_unique<test::LoopbackHttpServer>(
        [this](const test::RecordedRequest&) -> test::CannedResponse {
          // Dropping the connection unanswered is what the controller sees as a miss.
          if (!describing) {
            test::CannedResponse gone;
            gone.closeWithoutAnswer = true;
            return gone;
          }
          return {200,
                  {{"Content-Type", "text/xml"}},
                  R"(<?xml version="1.0"?><root xmlns="urn:schemas-upnp-org:device-1-0"><device>)"
                  R"(<friendlyName>Living Room</friendlyName><manufacturer>Vizio</manufacturer>)"
                  R"(<modelName>P65</modelName><UDN>uuid:0dd5-e2e</UDN></device></root>)"};
        },
        test::ServerOptions{.address = test::kRendererAddress,
                            .port = ChromecastDevice::kDescriptionPort});
    receiver = test::CastReceiverProcess::start(8009, *certificate, &error,
                                                {"--host", test::kRendererAddress});
    ASSERT_TRUE(receiver) << error;
  }
  // Published after both servers are up, so a controller that finds the service can fetch the
  // description at once. The port must match the one the receiver was started with.
  ASSERT_GT(renderer->spawn("avahi-publish -s 'Living Room' _googlecast._tcp 8009"), 0);

  controller = ChromecastController::create();
  // The context and app ID are in place before the scan starts, as the scan leads on to network
  // work.
  controller->setNetworkContext(&network.io());
  controller->setAppID(kAppID);
  controller->scanChromecastDevices();
  ASSERT_TRUE(runUntil([&] { return registered("Living Room") != nullptr; }, 20000));
  auto device = registered("Living Room");
  EXPECT_EQ(device->alias(), "CAST");
  EXPECT_EQ(device->mrType(), 2);
  // The UDN loses its "uuid:" prefix. The manufacturer expected below is a fixed label, not the
  // one served in the description.
  EXPECT_EQ(device->uuid(), "0dd5-e2e");
  EXPECT_EQ(device->host(), test::kRendererAddress);
  EXPECT_EQ(device->manufacturer(), "AndroidTV");

  // The play road on the receiver's wire.
  controller->playOnDevice(device, "http://10.77.0.1:9/clip.mp4", "Kestrovia", nullptr);
  ASSERT_TRUE(runUntil([&] { return controller->receiverApp() != nullptr; }));
  // LAUNCH is looked for after the test's clock has moved one second; the LOAD further down is
  // handled the same way.
  advance(kNsPerSec);
  ASSERT_TRUE(runUntil([&] { return count(cast::kReceiverNamespace, "LAUNCH") == 1; }));
  // The running app's transportId, "web-3", becomes the address for what follows: the latest
  // CONNECT must go there, and so back() is checked rather than the first one.
  receiver->send(cast::kReceiverNamespace,
                 json{{"type", "RECEIVER_STATUS"},
                      {"status",
                       {{"isStandBy", false},
                        {"applications", {{{"appId", kAppID}, {"transportId", "web-3"}}}}}}}
                     .dump());
  ASSERT_TRUE(runUntil([&] { return count(cast::kMediaNamespace, "GET_STATUS") == 1; }));
  EXPECT_EQ(sent(cast::kConnectionNamespace, "CONNECT").back()["_destination"], "web-3");
  // LOAD has to wait for a first media status, and IDLE is enough. The extra braces make "status"
  // an array holding one object.
  receiver->send(cast::kMediaNamespace,
                 json{{"type", "MEDIA_STATUS"}, {"status", {{{"playerState", "IDLE"}}}}}.dump(),
                 "web-3", "*");
  ASSERT_TRUE(runUntil([&] { return controller->receiverApp()->mediaStatus() != nullptr; }));
  advance(kNsPerSec);
  ASSERT_TRUE(runUntil([&] { return count(cast::kMediaNamespace, "LOAD") == 1; }));
  EXPECT_EQ(sent(cast::kMediaNamespace, "LOAD")[0]["media"]["contentId"],
            "http://10.77.0.1:9/clip.mp4");
  // Ends playback only. The device stays registered until its description stops answering.
  controller->disconnect();

  // The description stops answering: offline after the second miss, then the
  // availability report 1.0 s later.
  int offline = 0;
  auto sub = NotificationCenter::defaultCenter().observe(
      ChromecastController::kAvailabilityNotification, [&](const Notification&) { ++offline; });
  describing = false;
  // Each round moves the clock one second, then gives the real network time to fail. Two misses
  // are needed, so six rounds leave some slack, and the loop ends as soon as the device is gone.
  for (int i = 0; i < 6 && registered("Living Room"); ++i) {
    advance(kNsPerSec);
    runUntil([&] { return registered("Living Room") == nullptr; }, 2000);
  }
  EXPECT_EQ(registered("Living Room"), nullptr)
      << description->requests().size() << " description requests, " << controller->devices().size()
      << " listed";
  // The condition is never true, so this simply runs the main queue for the whole wait. The
  // delayed report can then be queued before the clock moves the second it needs.
  runUntil([] { return false; }, 300);
  advance(kNsPerSec);
  // A lower bound, since more than one availability report may arrive.
  EXPECT_GE(offline, 1);
}

}  // namespace
}  // namespace kst
