// The receiver-app server in the test's own namespaces: our side is en0
// (10.77.0.1), the receiver apps are python3-websockets clients on rn0
// addresses. Each test runs in a child process of its own, so the one server
// instance starts afresh every time.
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <thread>

#include "ReceiverAppTestSupport.h"
#include "drivers/receiverapp/ReceiverAppMessages.h"
#include "platform/NotificationCenter.h"

namespace kst {
namespace {

using test::AppClient;
using test::kControlAddress;
using test::kRendererAddress;
using test::logText;
using test::occurrences;
using test::RecordingAppDevice;
using test::waitUntil;

constexpr int64_t kServerWaitNs = 10 * kNsPerSec;
const std::string kURL9001 = "ws://10.77.0.1:9001";

bool waitForStart(WSServer& server) {
  return waitUntil([&] { return server.started(); }, kServerWaitNs, 5 * kNsPerMs);
}

TEST(PrivateNetworkWSServer, PingIsAnsweredOnItsOwnConnectionAndHeartbeatIsNot) {
  if (!test::RunInPrivateNetwork(test::Topology::kVethPair)) return;
  ASSERT_TRUE(test::addAppAddress("10.77.0.3"));
  auto& server = test::startServer();
  ASSERT_TRUE(waitForStart(server));
  EXPECT_EQ(server.serverURL(), kURL9001);
  EXPECT_EQ(server.ipadress(), kControlAddress);

  AppClient first(kURL9001, kRendererAddress, {"t:heartbeat", "t:__ping__"});
  ASSERT_TRUE(first.waitFor("recv __pong__")) << testing::PrintToString(first.events());
  AppClient second(kURL9001, "10.77.0.3", {});
  ASSERT_TRUE(second.waitFor("open"));
  ASSERT_TRUE(waitUntil([&] {
    auto socket = server.socket();
    return socket && socket->remoteAddress() == "10.77.0.3";
  }));
  EXPECT_TRUE(server.connectionEstablished());

  // The first app is no longer `socket`, and still gets its answer.
  AppClient again(kURL9001, kRendererAddress, {"t:__ping__", "t:heartbeat", "t:__ping__"});
  ASSERT_TRUE(waitUntil([&] { return again.received().size() == 2; }));
  EXPECT_EQ(again.received(), (std::vector<std::string>{"__pong__", "__pong__"}));
  EXPECT_EQ(first.received(), (std::vector<std::string>{"__pong__"}));
  EXPECT_TRUE(second.received().empty());
  const std::string log = logText();
  EXPECT_NE(log.find("] WSServer: Server did start…"), std::string::npos);
  EXPECT_NE(log.find("] WSServer: Server should accept requgest: GET / HTTP/1.1"),
            std::string::npos);
  EXPECT_EQ(occurrences(log, "] WSServer: Server websocket did open"), 3u);
}

TEST(PrivateNetworkWSServer, TenBusyPortsLeaveItDownAndOneBusyPortMovesItOn) {
  if (!test::RunInPrivateNetwork(test::Topology::kVethPair)) return;
  std::map<uint16_t, std::unique_ptr<test::PortHolder>> held;
  for (uint16_t port = 9001; port <= 9010; ++port) {
    held[port] = std::make_unique<test::PortHolder>(port);
    ASSERT_TRUE(held[port]->ok()) << port;
  }
  const std::string failLine = "] WSServer: Server websocket did fail with error: ";
  auto& server = test::startServer();
  ASSERT_TRUE(waitUntil([&] { return occurrences(logText(), failLine) >= 10; }));
  // Nothing more is tried.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  test::drainMainQueue();
  EXPECT_EQ(occurrences(logText(), failLine), 10u);
  EXPECT_FALSE(server.started());
  EXPECT_EQ(server.port(), 9010);

  // Only 9001 busy: a new address starts from 9001 and lands on 9002.
  for (uint16_t port = 9002; port <= 9010; ++port) held.erase(port);
  MainQueue::sync([&] { server.updateServerURLWithIPAddress(std::string("10.77.0.5")); });
  ASSERT_TRUE(waitForStart(server));
  MainQueue::sync([&] { server.updateServerURLWithIPAddress(std::string(kControlAddress)); });
  EXPECT_FALSE(server.started());
  ASSERT_TRUE(waitForStart(server));
  EXPECT_EQ(server.port(), 9002);
  EXPECT_EQ(server.serverURL(), "ws://10.77.0.1:9002");
  AppClient app("ws://10.77.0.1:9002", kRendererAddress, {"t:__ping__"});
  EXPECT_TRUE(app.waitFor("recv __pong__")) << testing::PrintToString(app.events());
}

}  // namespace
}  // namespace kst
