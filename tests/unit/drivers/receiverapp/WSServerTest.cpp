// The receiver-app server in the test's own namespaces: our side is en0
// (10.77.0.1), the receiver apps are python3-websockets clients on rn0
// addresses. Each test runs in a child process of its own, so the one server
// instance starts afresh every time.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <map>
#include <thread>

#include "KSTNCommon/LogThrottle.h"
#include "KSTNModel/KSTNStartingTVs.h"
#include "ReceiverAppTestSupport.h"
#include "drivers/receiverapp/ReceiverAppMessages.h"
#include "platform/NotificationCenter.h"
#include "support/Gate.h"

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
  // Once for each host: the renderer's second connection is counted, not logged.
  EXPECT_EQ(occurrences(log, "] WSServer: Server websocket did open"), 2u);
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
  ASSERT_TRUE(waitUntil([&] { return server.started() && server.port() == 9002; }));
  EXPECT_EQ(server.port(), 9002);
  EXPECT_EQ(server.serverURL(), "ws://10.77.0.1:9002");
  AppClient app("ws://10.77.0.1:9002", kRendererAddress, {"t:__ping__"});
  EXPECT_TRUE(app.waitFor("recv __pong__")) << testing::PrintToString(app.events());
}

class StartedCounter {
 public:
  StartedCounter() {
    NotificationCenter::defaultCenter().addObserver(this, WSServer::kStartedNotification,
                                                    [this](const Notification&) { ++count; });
  }
  ~StartedCounter() { NotificationCenter::defaultCenter().removeObserver(this); }
  std::atomic<int> count{0};
};

TEST(PrivateNetworkWSServer, AnAddressMoveRestartsOnTheFirstPort) {
  if (!test::RunInPrivateNetwork(test::Topology::kVethPair)) return;
  auto busy = std::make_unique<test::PortHolder>(9001);
  ASSERT_TRUE(busy->ok());
  auto& server = test::startServer();
  ASSERT_TRUE(waitForStart(server));
  ASSERT_EQ(server.port(), 9002);
  busy.reset();            // 9001 is free again: the move starts there
  test::drainMainQueue();  // the first start's notification is posted, not sent
  StartedCounter started;

  // The new address comes first, so en0 never goes without one; another subnet,
  // since deleting a primary address takes its subnet's secondaries with it.
  ASSERT_TRUE(test::addAppAddress("10.78.0.2"));
  ASSERT_TRUE(test::ip({"addr", "add", "10.78.0.5/24", "dev", "en0"}));
  ASSERT_TRUE(test::ip({"addr", "del", "10.77.0.1/24", "dev", "en0"}));
  ASSERT_TRUE(waitUntil([&] { return server.serverURL() == "ws://10.78.0.5:9001"; }));
  ASSERT_TRUE(waitForStart(server));
  // Two more address checks pass without a change.
  std::this_thread::sleep_for(std::chrono::milliseconds(2200));
  test::drainMainQueue();
  EXPECT_EQ(started.count, 1);
  EXPECT_EQ(server.ipadress(), "10.78.0.5");
  EXPECT_EQ(occurrences(logText(), "] New WSServer Adress: ws://10.78.0.5:9001"), 1u);
  AppClient app("ws://10.78.0.5:9001", "10.78.0.2", {"t:__ping__"});
  ASSERT_TRUE(app.waitFor("recv __pong__"));
  ASSERT_TRUE(waitUntil([&] { return server.connectionEstablished(); }));

  // Two moves in one turn: the first server's late callbacks touch nothing.
  bool startedAfterMoves = true, connectedAfterMoves = true;
  MainQueue::sync([&] {
    server.updateServerURLWithIPAddress(std::string("10.78.0.6"));
    server.updateServerURLWithIPAddress(std::string("10.78.0.5"));
    startedAfterMoves = server.started();
    connectedAfterMoves = server.connectionEstablished();
  });
  EXPECT_FALSE(startedAfterMoves);
  EXPECT_FALSE(connectedAfterMoves);
  ASSERT_TRUE(waitForStart(server));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  test::drainMainQueue();
  EXPECT_TRUE(server.started());
  EXPECT_FALSE(server.connectionEstablished());
  EXPECT_EQ(server.serverURL(), "ws://10.78.0.5:9001");
  AppClient next("ws://10.78.0.5:9001", "10.78.0.2", {"t:__ping__"});
  ASSERT_TRUE(next.waitFor("recv __pong__"));
  EXPECT_TRUE(waitUntil([&] { return server.connectionEstablished(); }));
  EXPECT_EQ(server.port(), 9001);
}

// Sends one message from `source` and waits until the server has routed it
// (the ping after it is answered on the main queue once it has).
void sendFrom(const std::string& source, const std::string& text) {
  AppClient app(kURL9001, source, {"t:" + text, "t:__ping__"});
  ASSERT_TRUE(app.waitFor("recv __pong__")) << testing::PrintToString(app.events());
}

using Json = nlohmann::json;

TEST(PrivateNetworkWSServer, RoutingTable) {
  if (!test::RunInPrivateNetwork(test::Topology::kVethPair)) return;
  ASSERT_TRUE(test::addAppAddress("10.77.0.3"));
  Settings::standard().set("deviceType", "MacOS");
  Settings::standard().set("orientation", "landscape");
  auto& server = test::startServer();
  ASSERT_TRUE(waitForStart(server));
  test::CurrentDeviceTable current;
  auto finders = std::make_shared<test::TableFinders>();
  MainQueue::sync([&] { server.setFinders(finders); });

  auto samsung = std::make_shared<RecordingAppDevice>(ReceiverAppFamily::kSamsung, "10.77.0.2",
                                                      "10.77.0.2", 5);
  auto lg = std::make_shared<RecordingAppDevice>(ReceiverAppFamily::kLG, "lg-uuid", "10.77.0.9", 5);
  auto fireTV = std::make_shared<RecordingAppDevice>(ReceiverAppFamily::kFireTV, "10.77.0.2_ftv",
                                                     "10.77.0.2", 1);
  auto idleLG =
      std::make_shared<RecordingAppDevice>(ReceiverAppFamily::kLG, "lg-2", "10.77.0.3", 5);
  idleLG->setIsActive(false);
  finders->fireTVByUUID["10.77.0.2_ftv"] = fireTV;
  finders->fireTVByHost["10.77.0.2"] = fireTV;
  finders->lgByHost["10.77.0.3"] = idleLG;

  const Json status = {{"status", "playing"}};
  const Json init = {{"status", "none"}, {"msg", "init"}};
  struct Row {
    const char* name;
    std::shared_ptr<RecordingAppDevice> current;
    std::string from;
    Json message;
    std::shared_ptr<RecordingAppDevice> receiver;  // none: nobody gets it
    Json delivered;
    std::string logLine;
  };
  const std::vector<Row> rows = {
      {"samsung from its own address",
       samsung,
       "10.77.0.2",
       {{"uuid", "10.77.0.2"}, {"message", status}},
       samsung,
       status,
       "] WSServer: Message from receiver app {\"message\":{\"status\":\"playing\"},\"uuid\":"
       "\"10.77.0.2\"}"},
      {"samsung claimed from another address",
       samsung,
       "10.77.0.3",
       {{"uuid", "10.77.0.2"}, {"message", {{"status", "paused"}}}},
       nullptr,
       nullptr,
       "] WSServer: Message from receiver app [{\"message\":{\"status\":\"paused\"},\"uuid\":"
       "\"10.77.0.2\"}]"},
      {"no current device",
       nullptr,
       "10.77.0.2",
       {{"uuid", "10.77.0.2"}, {"message", {{"status", "ready"}}}},
       nullptr,
       nullptr,
       "] no FireTVDevice with UUID"},
      {"no message",
       samsung,
       "10.77.0.2",
       {{"uuid", "10.77.0.2"}, {"row", 4}},
       nullptr,
       nullptr,
       "] WSServer: Message does not contain parseble content [{\"row\":4,\"uuid\":"
       "\"10.77.0.2\"}]"},
      {"lg learns its app's address",
       lg,
       "10.77.0.2",
       {{"uuid", "10.77.0.2"}, {"message", init}},
       lg,
       init,
       "] WSServer: Message from receiver app [{\"message\":{\"msg\":\"init\""},
      {"lg from the learnt address",
       lg,
       "10.77.0.2",
       {{"uuid", "10.77.0.2"}, {"message", status}},
       lg,
       status,
       ""},
      {"lg from another address",
       lg,
       "10.77.0.3",
       {{"uuid", "10.77.0.3"}, {"message", {{"status", "error"}}}},
       nullptr,
       nullptr,
       "] WSServer: Message from receiver app [{\"message\":{\"status\":\"error\"},\"uuid\":"
       "\"10.77.0.3\"}]"},
      {"lg address claimed from elsewhere",
       lg,
       "10.77.0.3",
       {{"uuid", "10.77.0.2"}, {"message", {{"status", "stopped"}}}},
       nullptr,
       nullptr,
       "] WSServer: Message from receiver app [{\"message\":{\"status\":\"stopped\"},\"uuid\":"
       "\"10.77.0.2\"}]"},
      {"inactive lg through its finder",
       nullptr,
       "10.77.0.3",
       {{"uuid", "10.77.0.3"}, {"message", {{"status", "buffering"}}}},
       idleLG,
       {{"status", "buffering"}},
       "] Got message from device 10.77.0.3"},
      {"fire tv by uuid with host: once",
       nullptr,
       "10.77.0.2",
       {{"uuid", "10.77.0.2_ftv"}, {"host", "10.77.0.2"}, {"message", {{"status", "x"}}}},
       fireTV,
       {{"status", "x"}},
       ""},
      {"fire tv by host",
       nullptr,
       "10.77.0.2",
       {{"host", "10.77.0.2"}, {"message", {{"status", "y"}}}},
       fireTV,
       {{"status", "y"}},
       "] received message with host 10.77.0.2"},
      {"fire tv host claimed from elsewhere",
       nullptr,
       "10.77.0.3",
       {{"host", "10.77.0.2"}, {"message", {{"status", "z"}}}},
       nullptr,
       nullptr,
       "] no ftv dev"},
  };
  std::map<RecordingAppDevice*, size_t> seen;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    current.select(row.current);
    sendFrom(row.from, row.message.dump());
    for (const auto& device : {samsung, lg, fireTV, idleLG}) {
      const auto messages = device->messages();
      const size_t expected = seen[device.get()] + (device == row.receiver ? 1 : 0);
      ASSERT_EQ(messages.size(), expected) << device->uuid().value_or("");
      if (device == row.receiver) {
        EXPECT_EQ(messages.back(), row.delivered);
      }
      seen[device.get()] = messages.size();
    }
    if (!row.logLine.empty()) {
      EXPECT_NE(logText().find(row.logLine), std::string::npos);
    }
  }
  EXPECT_EQ(lg->alternateHost(), "10.77.0.2");
  EXPECT_EQ(finders->activations, 1);
  EXPECT_TRUE(idleLG->isActive());

  // A current Fire TV device (type 1) hears of an app's message without "uuid" once.
  current.select(fireTV);
  sendFrom("10.77.0.2", R"({"message":{"msg":"connected"}})");
  ASSERT_EQ(fireTV->updates().size(), 1u);
  EXPECT_EQ(fireTV->updates()[0],
            (Json{{"deviceType", "MacOS"}, {"orientation", "landscape"}, {"ABTestScenario", 0}}));

  // An active LG TV while nothing is current is made current.
  current.select(nullptr);
  sendFrom("10.77.0.3", R"({"uuid":"10.77.0.3","message":{"status":"none"}})");
  EXPECT_EQ(finders->selected, (std::vector<std::string>{"lg-2"}));
  EXPECT_NE(logText().find("] current media renderer is nil but found the intended target"),
            std::string::npos);
  EXPECT_EQ(idleLG->messages().size(), 2u);
}

TEST(PrivateNetworkWSServer, CommandsGoToTheNewestConnectionFromTheDevicesHost) {
  if (!test::RunInPrivateNetwork(test::Topology::kVethPair)) return;
  ASSERT_TRUE(test::addAppAddress("10.77.0.3"));
  auto& server = test::startServer();
  ASSERT_TRUE(waitForStart(server));
  test::CurrentDeviceTable current;
  auto samsung = std::make_shared<RecordingAppDevice>(ReceiverAppFamily::kSamsung, "10.77.0.2",
                                                      "10.77.0.2", 5);
  current.select(samsung);
  EXPECT_FALSE(server.sendCommand(*samsung, receiverapp::playCommand()));  // no connection yet

  AppClient older(kURL9001, kRendererAddress, {});
  ASSERT_TRUE(older.waitFor("open"));
  ASSERT_TRUE(waitUntil([&] { return server.socket() != nullptr; }));
  AppClient newer(kURL9001, kRendererAddress, {});
  ASSERT_TRUE(newer.waitFor("open"));
  ASSERT_TRUE(waitUntil([&] {
    return server.socket()->serial() != 0 &&
           server.connectionForDevice(*samsung) == server.socket();
  }));
  AppClient other(kURL9001, "10.77.0.3", {});
  ASSERT_TRUE(other.waitFor("open"));
  ASSERT_TRUE(waitUntil([&] { return server.socket()->remoteAddress() == "10.77.0.3"; }));

  EXPECT_TRUE(server.sendCommand(*samsung, receiverapp::playCommand()));
  EXPECT_TRUE(server.sendCommand(*samsung, receiverapp::seekCommand(12.7)));
  ASSERT_TRUE(waitUntil([&] { return newer.received().size() == 2; }));
  EXPECT_EQ(newer.received(),
            (std::vector<std::string>{R"({"instruction":"PLAY"})",
                                      R"({"instruction":"SEEK","position":12})"}));
  AppClient pinger(kURL9001, kRendererAddress, {"t:__ping__"});
  ASSERT_TRUE(pinger.waitFor("recv __pong__"));
  EXPECT_TRUE(older.received().empty());
  EXPECT_TRUE(other.received().empty());

  // A relay device has no address to match: its commands go to `socket`, the newest.
  auto relay = std::make_shared<RecordingAppDevice>(ReceiverAppFamily::kFireTV, "relay-ftv",
                                                    "FireTVFlingNoIP", 5);
  EXPECT_TRUE(server.sendCommand(*relay, receiverapp::stopCommand()));
  EXPECT_TRUE(pinger.waitFor(R"(recv {"instruction":"STOP"})"));
  // One that cannot be serialised is not sent.
  EXPECT_FALSE(server.sendCommand(*samsung, Json{{"instruction", "LOAD"}, {"url", "\xff"}}));
  EXPECT_NE(logText().find("] Got an error: "), std::string::npos);
}

TEST(PrivateNetworkWSServer, BadInputIsDroppedAndTheConnectionGoesOn) {
  if (!test::RunInPrivateNetwork(test::Topology::kVethPair)) return;
  auto& server = test::startServer();
  ASSERT_TRUE(waitForStart(server));
  test::CurrentDeviceTable current;
  auto samsung = std::make_shared<RecordingAppDevice>(ReceiverAppFamily::kSamsung, "10.77.0.2",
                                                      "10.77.0.2", 5);
  current.select(samsung);

  AppClient app(kURL9001, kRendererAddress,
                {"t:not json", "t:[1,2]", "b:{\"uuid\":\"10.77.0.2\",\"message\":{}}", "deep:10000",
                 "t:__ping__"});
  ASSERT_TRUE(app.waitFor("recv __pong__")) << testing::PrintToString(app.events());
  EXPECT_EQ(app.received(), (std::vector<std::string>{"__pong__"}));
  EXPECT_TRUE(samsung->messages().empty());
  const std::string log = logText();
  EXPECT_NE(log.find("] WSServer: Message from receiver app [not json]"), std::string::npos);
  EXPECT_NE(log.find("] WSServer: Message from receiver app [[1,2]]"), std::string::npos);
  // The deep array is logged cut to 1 KiB.
  EXPECT_NE(log.find("] WSServer: Message from receiver app [" + std::string(1024, '[') + "…]"),
            std::string::npos);

  // A message over 64 KiB closes its connection with 1009; the server goes on.
  AppClient big(kURL9001, kRendererAddress, {"big:70000"});
  EXPECT_TRUE(big.waitFor("closed 1009")) << testing::PrintToString(big.events());
  AppClient after(kURL9001, kRendererAddress, {"t:__ping__"});
  EXPECT_TRUE(after.waitFor("recv __pong__"));
  EXPECT_TRUE(server.started());
}

// Resident memory of this process.
size_t residentBytes() {
  std::ifstream statm("/proc/self/statm");
  size_t size = 0, resident = 0;
  statm >> size >> resident;
  return resident * static_cast<size_t>(::sysconf(_SC_PAGESIZE));
}

// The largest TCP buffer of a kind ("tcp_rmem", "tcp_wmem") in this namespace.
size_t tcpBufferMax(const std::string& kind) {
  std::ifstream in("/proc/sys/net/ipv4/" + kind);
  size_t least = 0, initial = 0, most = 0;
  in >> least >> initial >> most;
  return most;
}

// One app sends 60 kB messages as fast as it can while the main queue takes
// nothing: the server holds a bounded part of them and reads no more (the
// sender waits on TCP), so the memory stays put; the TV's app keeps its
// connection, and the main queue, once free, serves both again.
TEST(PrivateNetworkWSServer, AFloodingAppNeitherGrowsTheMemoryNorFloodsTheMainQueue) {
  if (!test::RunInPrivateNetwork(test::Topology::kVethPair)) return;
  ASSERT_TRUE(test::addAppAddress("10.77.0.3"));
  auto& server = test::startServer();
  ASSERT_TRUE(waitForStart(server));
  test::CurrentDeviceTable current;
  auto tv = std::make_shared<RecordingAppDevice>(ReceiverAppFamily::kSamsung, kRendererAddress,
                                                 kRendererAddress, 5);
  current.select(tv);
  AppClient tvApp(kURL9001, kRendererAddress, {"t:__ping__"});
  ASSERT_TRUE(tvApp.waitFor("recv __pong__"));

  test::Gate busy(false);
  MainQueue::post([&] { busy.pass(); });
  ASSERT_TRUE(waitUntil([&] { return busy.waiting(); }));
  const size_t before = residentBytes();
  constexpr int kMessageBytes = 60'000;
  AppClient flood(kURL9001, "10.77.0.3", {"flood:" + std::to_string(kMessageBytes) + ":4"});
  std::string flooded;
  ASSERT_TRUE(waitUntil(
      [&] {
        for (const auto& e : flood.events())
          if (e.rfind("flooded ", 0) == 0) flooded = e;
        return !flooded.empty();
      },
      30 * kNsPerSec, 50 * kNsPerMs))
      << testing::PrintToString(flood.events());
  const size_t after = residentBytes();
  // What got through: the messages the server holds, and what the two ends'
  // TCP buffers take.
  const size_t sent = std::stoul(flooded.substr(8));
  const size_t held = ReceiverAppSocketServer::kMaxPostedMessages + 1 +
                      (tcpBufferMax("tcp_rmem") + tcpBufferMax("tcp_wmem")) / kMessageBytes;
  EXPECT_LE(sent, held);
  EXPECT_LT(after, before + 64 * 1024 * 1024) << "grew from " << before << " to " << after;

  busy.open();
  test::drainMainQueue();
  EXPECT_TRUE(server.sendText(*tv, "still here"));
  EXPECT_TRUE(tvApp.waitFor("recv still here"));
  EXPECT_EQ(tvApp.events(), (std::vector<std::string>{"open", "recv __pong__", "recv still here"}));
  for (const auto& e : flood.events()) EXPECT_EQ(e.rfind("closed", 0), std::string::npos) << e;
}

// A raw client in our own namespace, for the byte-exact sweeps; from one of
// en0's addresses when given one.
class RawClient {
 public:
  explicit RawClient(const std::string& source = {}) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    timeval tv{5, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    if (!source.empty()) {
      sockaddr_in from{};
      from.sin_family = AF_INET;
      ::inet_pton(AF_INET, source.c_str(), &from.sin_addr);
      if (::bind(fd_, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0) return;
    }
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(9001);
    ::inet_pton(AF_INET, kControlAddress, &to.sin_addr);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0;
  }
  ~RawClient() { ::close(fd_); }
  bool connected() const { return connected_; }
  bool send(const std::string& bytes) {
    return ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL) == ssize_t(bytes.size());
  }
  // Reads until `part` has arrived or the peer stops sending.
  bool readUntil(const std::string& part) {
    char chunk[4096];
    while (received_.find(part) == std::string::npos) {
      const ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
      if (n <= 0) return false;
      received_.append(chunk, size_t(n));
    }
    return true;
  }
  const std::string& received() const { return received_; }

 private:
  int fd_ = -1;
  bool connected_ = false;
  std::string received_;
};

const std::string kUpgrade =
    "GET / HTTP/1.1\r\nHost: 10.77.0.1:9001\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
    "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";

// "__ping__" as a client sends it: FIN + text, masked, 8 bytes, key 1 2 3 4.
std::string maskedPing() {
  const std::string text = receiverapp::kPing;
  std::string frame = {char(0x81), char(0x80 | text.size()), 1, 2, 3, 4};
  for (size_t i = 0; i < text.size(); ++i) frame += char(text[i] ^ char(1 + i % 4));
  return frame;
}

bool pingPong(const std::string& source = {}) {
  RawClient client(source);
  return client.connected() && client.send(kUpgrade + maskedPing()) && client.readUntil(" 101 ") &&
         client.readUntil(std::string("\x81\x08") + receiverapp::kPong);
}

TEST(PrivateNetworkWSServer, AClientThatStopsAfterAnyByteLeavesTheServerServing) {
  if (!test::RunInPrivateNetwork(test::Topology::kVethPair)) return;
  auto& server = test::startServer();
  ASSERT_TRUE(waitForStart(server));
  ASSERT_TRUE(pingPong());
  const std::string all = kUpgrade + maskedPing();
  for (size_t n = 0; n < all.size(); ++n) {
    {
      RawClient quitter;
      ASSERT_TRUE(quitter.connected()) << n;
      quitter.send(all.substr(0, n));
    }
    ASSERT_TRUE(pingPong()) << "after a client that sent " << n << " bytes";
  }
  EXPECT_TRUE(server.started());
}

// The current TV's own apps may take every connection; the seventeenth is refused.
TEST(PrivateNetworkWSServer, TheSeventeenthConnectionIsRefused) {
  if (!test::RunInPrivateNetwork(test::Topology::kVethPair)) return;
  auto& server = test::startServer();
  ASSERT_TRUE(waitForStart(server));
  // The raw clients speak from en0's own address: the TV's, here.
  test::CurrentDeviceTable current;
  current.select(std::make_shared<RecordingAppDevice>(ReceiverAppFamily::kSamsung, kControlAddress,
                                                      kControlAddress, 5));
  std::vector<std::unique_ptr<RawClient>> open;
  for (int i = 0; i < 16; ++i) {
    open.push_back(std::make_unique<RawClient>());
    ASSERT_TRUE(open.back()->send(kUpgrade) && open.back()->readUntil("\r\n\r\n")) << i;
    EXPECT_NE(open.back()->received().find(" 101 "), std::string::npos);
  }
  RawClient refused;
  ASSERT_TRUE(refused.send(kUpgrade));
  refused.readUntil("\r\n\r\n");
  EXPECT_EQ(refused.received().rfind("HTTP/1.1 503 ", 0), 0u) << refused.received();
  // One goes: the next one gets in.
  open.pop_back();
  EXPECT_TRUE(waitUntil([] { return pingPong(); }, kServerWaitNs, 50 * kNsPerMs));
}

// Other hosts hold every connection they can get, opened or still sending
// their upgrade request slowly: each host holds only its few, a share stays
// kept for the current TV, and the TV's app connects and is answered.
TEST(PrivateNetworkWSServer, NoHostLocksTheTVsAppOut) {
  if (!test::RunInPrivateNetwork(test::Topology::kVethPair)) return;
  // Hosts on en0's side: 10.77.0.11 on, the TV at .40, a newcomer at .41.
  for (int i = 11; i <= 41; ++i)
    ASSERT_TRUE(test::ip(
        {"addr", "add", "10.77.0." + std::to_string(i) + "/24", "dev", test::kControlInterface}));
  const std::string tvAddress = "10.77.0.40", newcomer = "10.77.0.41";
  auto& server = test::startServer();
  ASSERT_TRUE(waitForStart(server));
  test::CurrentDeviceTable current;
  current.select(
      std::make_shared<RecordingAppDevice>(ReceiverAppFamily::kSamsung, tvAddress, tvAddress, 5));
  constexpr size_t kPerAddress = ReceiverAppSocketServer::kMaxConnectionsPerAddress;
  constexpr size_t kForOthers =
      ReceiverAppSocketServer::kMaxConnections - ReceiverAppSocketServer::kReservedForServed;
  struct Row {
    const char* name;
    int addresses;
    int each;
    bool upgraded;        // whole upgrade requests, else a slow one's first bytes
    size_t opened;        // of the holders' upgrades, these many open
    bool newcomerGetsIn;  // another host's upgrade after them
  };
  const Row rows[] = {
      {"sixteen open connections from one address", 1, 16, true, kPerAddress, true},
      {"sixteen slow upgrade requests from one address", 1, 16, false, 0, true},
      {"four open connections from each of four addresses", 4, 4, true, kForOthers, false},
      {"a slow upgrade request from each of sixteen addresses", 16, 1, false, 0, true},
  };
  bool first = true;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    if (!first) {
      // A fresh server: none of the last row's connections count.
      MainQueue::sync([&] { server.restartServer(); });
      ASSERT_TRUE(waitForStart(server));
    }
    first = false;
    std::vector<std::unique_ptr<RawClient>> holders;
    size_t opened = 0, refused = 0;
    for (int a = 0; a < row.addresses; ++a) {
      const std::string source = "10.77.0." + std::to_string(11 + a);
      for (int i = 0; i < row.each; ++i) {
        holders.push_back(std::make_unique<RawClient>(source));
        auto& holder = *holders.back();
        ASSERT_TRUE(holder.connected());
        if (!row.upgraded) {
          ASSERT_TRUE(holder.send("GET / HTTP/1.1\r\nHost: 10.77.0.1"));
          continue;
        }
        ASSERT_TRUE(holder.send(kUpgrade) && holder.readUntil("\r\n\r\n"));
        opened += holder.received().find(" 101 ") != std::string::npos;
        refused += holder.received().rfind("HTTP/1.1 503 ", 0) == 0;
      }
    }
    if (row.upgraded) {
      EXPECT_EQ(opened, row.opened);
      EXPECT_EQ(opened + refused, holders.size());
    }
    EXPECT_TRUE(pingPong(tvAddress)) << "the TV's app was locked out";
    RawClient other(newcomer);
    ASSERT_TRUE(other.send(kUpgrade));
    other.readUntil("\r\n\r\n");
    EXPECT_EQ(other.received().find(" 101 ") != std::string::npos, row.newcomerGetsIn)
        << other.received();
  }
  EXPECT_TRUE(server.started());
}

// Three hosts hold four open connections each, their apps answering pings:
// every place but the share kept for the TVs we serve (4 of 16; 4 for each
// other host). No TV is current yet, but the TV's start sequence is under
// way: its receiver app connects and is answered.
TEST(PrivateNetworkWSServer, ATVWhoseStartIsUnderWayKeepsItsShare) {
  if (!test::RunInPrivateNetwork(test::Topology::kVethPair)) return;
  const std::string tvAddress = "10.77.0.40";
  for (const char* address : {"10.77.0.11", "10.77.0.12", "10.77.0.13", tvAddress.c_str()})
    ASSERT_TRUE(test::addAppAddress(address));
  auto& server = test::startServer();
  ASSERT_TRUE(waitForStart(server));
  ASSERT_EQ(KSTNRendererDevice::currentDevice(), nullptr);
  constexpr size_t kPerAddress = ReceiverAppSocketServer::kMaxConnectionsPerAddress;
  ASSERT_EQ(3 * kPerAddress,
            ReceiverAppSocketServer::kMaxConnections - ReceiverAppSocketServer::kReservedForServed);
  std::vector<std::unique_ptr<AppClient>> holders;
  for (const char* host : {"10.77.0.11", "10.77.0.12", "10.77.0.13"})
    for (size_t i = 0; i < kPerAddress; ++i) {
      holders.push_back(std::make_unique<AppClient>(kURL9001, host, std::vector<std::string>{}));
      ASSERT_TRUE(holders.back()->waitFor("open")) << host;
    }

  auto tv = std::make_shared<RecordingAppDevice>(ReceiverAppFamily::kSamsung, tvAddress, tvAddress,
                                                 WSServer::kReceiverAppType);
  KSTNStartingTVs::noteStep(tv);
  AppClient app(kURL9001, tvAddress, {"t:__ping__"});
  EXPECT_TRUE(app.waitFor("recv __pong__")) << testing::PrintToString(app.events());
  // The holders keep their places meanwhile.
  for (const auto& holder : holders) EXPECT_EQ(holder->events(), std::vector<std::string>{"open"});
  KSTNStartingTVs::clear(*tv);
}

// An LG receiver-app TV made current on a started server, its app not heard
// yet, and the address of a host about to claim to be the app's other address.
struct LGTVAndClaimer {
  bool start() {
    if (!test::addAppAddress(tvAddress) || !test::addAppAddress(claimer)) return false;
    server = &test::startServer();
    if (!waitForStart(*server)) return false;
    current.select(lg);
    return true;
  }
  const std::string tvAddress = "10.77.0.40", claimer = "10.77.0.11";
  WSServer* server = nullptr;
  test::CurrentDeviceTable current;
  std::shared_ptr<RecordingAppDevice> lg = std::make_shared<RecordingAppDevice>(
      ReceiverAppFamily::kLG, "lg-uuid", tvAddress, WSServer::kReceiverAppType);
};

// An LG TV is current whose app has not spoken yet. Another host sends the
// first "init" with its own address as "uuid", so it becomes the app's learned
// other address, and opens sixteen connections: it keeps an ordinary host's
// bound (4; before, it was served and held 16 of 16), and the TV's own app
// gets in 8 of 8.
TEST(PrivateNetworkWSServer, ALearnedAlternateAddressKeepsAnOrdinaryHostsBound) {
  if (!test::RunInPrivateNetwork(test::Topology::kVethPair)) return;
  LGTVAndClaimer setup;
  ASSERT_TRUE(setup.start());
  const std::string &tvAddress = setup.tvAddress, &claimer = setup.claimer;
  auto& lg = setup.lg;
  std::vector<std::unique_ptr<AppClient>> claims;
  claims.push_back(std::make_unique<AppClient>(
      kURL9001, claimer,
      std::vector<std::string>{
          R"(t:{"uuid":"10.77.0.11","message":{"status":"none","msg":"init"}})", "t:__ping__"}));
  ASSERT_TRUE(claims[0]->waitFor("recv __pong__", test::kPeerStartNs))
      << testing::PrintToString(claims[0]->events());
  ASSERT_EQ(lg->alternateHost(), claimer);  // still learned

  for (size_t i = 1; i < ReceiverAppSocketServer::kMaxConnections; ++i)
    claims.push_back(std::make_unique<AppClient>(kURL9001, claimer, std::vector<std::string>{}));
  // Each app is let in (a ping answered) or refused.
  auto settled = [](const std::vector<std::unique_ptr<AppClient>>& apps, const char* in) {
    return waitUntil(
        [&] {
          for (const auto& app : apps) {
            const auto events = app->events();
            if (!app->has(in) &&
                std::none_of(events.begin(), events.end(), [](const std::string& e) {
                  return e.starts_with("error") || e.starts_with("closed");
                }))
              return false;
          }
          return true;
        },
        test::kPeerStartNs, 20 * kNsPerMs);
  };
  ASSERT_TRUE(settled(claims, "open"));
  size_t held = 0;
  for (const auto& c : claims) held += c->has("open");
  EXPECT_EQ(held, ReceiverAppSocketServer::kMaxConnectionsPerAddress);

  constexpr size_t kTVApps = 8;
  std::vector<std::unique_ptr<AppClient>> apps;
  for (size_t i = 0; i < kTVApps; ++i)
    apps.push_back(
        std::make_unique<AppClient>(kURL9001, tvAddress, std::vector<std::string>{"t:__ping__"}));
  ASSERT_TRUE(settled(apps, "recv __pong__"));
  size_t answered = 0;
  for (const auto& app : apps) answered += app->has("recv __pong__");
  EXPECT_EQ(answered, kTVApps) << "the TV's app got in " << answered << " of " << kTVApps;
}

// The TV's app is connected from the TV's own address when another host
// claims to be its other address: what is sent to the TV goes to the TV's
// own app, not to the claimer's newer connection.
TEST(PrivateNetworkWSServer, ATVsOwnAppGetsItsMessagesBeforeAClaimedOtherAddress) {
  if (!test::RunInPrivateNetwork(test::Topology::kVethPair)) return;
  LGTVAndClaimer setup;
  ASSERT_TRUE(setup.start());
  const std::string &tvAddress = setup.tvAddress, &claimer = setup.claimer;
  auto& lg = setup.lg;
  AppClient tvApp(kURL9001, tvAddress, {"t:__ping__"});
  ASSERT_TRUE(tvApp.waitFor("recv __pong__", test::kPeerStartNs))
      << testing::PrintToString(tvApp.events());
  AppClient claim(
      kURL9001, claimer,
      {R"(t:{"uuid":"10.77.0.11","message":{"status":"none","msg":"init"}})", "t:__ping__"});
  ASSERT_TRUE(claim.waitFor("recv __pong__", test::kPeerStartNs))
      << testing::PrintToString(claim.events());
  ASSERT_EQ(lg->alternateHost(), claimer);

  EXPECT_TRUE(setup.server->sendText(*lg, "for the TV"));
  EXPECT_TRUE(tvApp.waitFor("recv for the TV"));
  test::drainMainQueue();
  EXPECT_FALSE(claim.has("recv for the TV")) << testing::PrintToString(claim.events());
}

// A host holds its four connections and opens more as fast as each is
// refused. The log takes a few lines a host per interval, under 1 MB a minute
// (thousands of lines before); another host's first refusal is still logged
// at once.
TEST(PrivateNetworkWSServer, RefusedHandshakesRepeatedFastLogAFewLines) {
  if (!test::RunInPrivateNetwork(test::Topology::kVethPair)) return;
  const std::string churner = "10.77.0.11", other = "10.77.0.12";
  for (const auto& a : {churner, other})
    ASSERT_TRUE(test::ip({"addr", "add", a + "/24", "dev", test::kControlInterface}));
  auto& server = test::startServer();
  ASSERT_TRUE(waitForStart(server));
  constexpr size_t kPerAddress = ReceiverAppSocketServer::kMaxConnectionsPerAddress;
  std::vector<std::unique_ptr<RawClient>> held;
  auto upgrade = [&](const std::string& from) {
    held.push_back(std::make_unique<RawClient>(from));
    return held.back()->send(kUpgrade) && held.back()->readUntil("\r\n\r\n") &&
           held.back()->received().find(" 101 ") != std::string::npos;
  };
  for (size_t i = 0; i < kPerAddress; ++i) ASSERT_TRUE(upgrade(churner));

  const size_t before = logText().size();
  const auto start = std::chrono::steady_clock::now();
  constexpr int kRefusals = 3000;
  for (int i = 0; i < kRefusals; ++i) {
    RawClient refused(churner);
    ASSERT_TRUE(refused.send(kUpgrade));
    refused.readUntil("\r\n\r\n");
    ASSERT_EQ(refused.received().rfind("HTTP/1.1 503 ", 0), 0u) << i;
  }
  const auto elapsedNs =
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start)
          .count();
  const std::string log = logText().substr(before);
  const size_t intervals = static_cast<size_t>(elapsedNs / LogThrottle::kIntervalNs) + 2;
  EXPECT_LE(occurrences(log, "WSServer: refusing " + churner), intervals);
  EXPECT_LE(occurrences(log, "WSServer: refused from " + churner), intervals);
  EXPECT_TRUE(test::logGrewWithinBound(log.size(), elapsedNs));

  for (size_t i = 0; i < kPerAddress; ++i) ASSERT_TRUE(upgrade(other));
  EXPECT_FALSE(upgrade(other));
  EXPECT_NE(logText().find("] WSServer: refusing " + other + ": it holds 4 connections"),
            std::string::npos);
}

// A host upgrades and closes again and again: each connection's lines (its
// upgrade request, its opening and closing) are a few a host and kind an
// interval, where every connection logged each of them (its head among them)
// before.
TEST(PrivateNetworkWSServer, UpgradesClosedAgainAndAgainLogAFewLinesAHost) {
  if (!test::RunInPrivateNetwork(test::Topology::kVethPair)) return;
  const std::string churner = "10.77.0.11";
  ASSERT_TRUE(test::ip({"addr", "add", churner + "/24", "dev", test::kControlInterface}));
  auto& server = test::startServer();
  ASSERT_TRUE(waitForStart(server));
  const size_t before = logText().size();
  const auto start = std::chrono::steady_clock::now();
  constexpr int kUpgrades = 200;
  for (int i = 0; i < kUpgrades; ++i) {
    RawClient client(churner);
    ASSERT_TRUE(client.send(kUpgrade));
    ASSERT_TRUE(client.readUntil("\r\n\r\n"));
    ASSERT_NE(client.received().find(" 101 "), std::string::npos) << i;
  }
  test::drainMainQueue();
  const auto elapsedNs =
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start)
          .count();
  const std::string log = logText().substr(before);
  const size_t intervals = static_cast<size_t>(elapsedNs / LogThrottle::kIntervalNs) + 2;
  for (const char* line :
       {"WSServer: Server should accept requgest: ", "WSServer: Server websocket did open",
        "WSServer: Server websocket did close"})
    EXPECT_LE(occurrences(log, line), intervals) << line;
  EXPECT_NE(log.find("WSServer: Server websocket did open (" + churner + ")"), std::string::npos);
  EXPECT_TRUE(test::logGrewWithinBound(log.size(), elapsedNs));
}

TEST(PrivateNetworkWSServer, StartsAndStopsReachTheCurrentDevice) {
  if (!test::RunInPrivateNetwork(test::Topology::kVethPair)) return;
  auto& server = test::startServer();
  ASSERT_TRUE(waitForStart(server));
  test::CurrentDeviceTable current;
  StartedCounter started;
  auto samsung = std::make_shared<RecordingAppDevice>(ReceiverAppFamily::kSamsung, "10.77.0.2",
                                                      "10.77.0.2", 5);
  samsung->storeReady = true;
  current.select(samsung);

  // Restart: the Samsung device hears of the stop, and its stored closure runs
  // at the start (and stays stored).
  MainQueue::sync([&] { server.restartServer(); });
  EXPECT_EQ(samsung->socketClosedCalls, 1);
  ASSERT_TRUE(waitUntil([&] { return samsung->readyCalls == 1 && server.started(); }));
  MainQueue::sync([&] { server.restartServer(); });
  ASSERT_TRUE(waitUntil([&] { return samsung->readyCalls == 2 && server.started(); }));
  test::drainMainQueue();
  EXPECT_GE(started.count, 1);
  EXPECT_FALSE(server.restartOnFail());
  const std::string log = logText();
  EXPECT_EQ(occurrences(log, "] restarting server"), 2u);
  EXPECT_EQ(occurrences(log, "] WSServer: Setting Socket Closed to WSDevice"), 2u);
  EXPECT_EQ(occurrences(log, "] WSServer: Stopping the server"), 2u);

  // With an LG device current, a start sets restartOnFail; a failing
  // connection then restarts the server while its app is launched.
  auto lg = std::make_shared<RecordingAppDevice>(ReceiverAppFamily::kLG, "lg-uuid", "10.77.0.2", 5);
  current.select(lg);
  MainQueue::sync([&] { server.restartServer(); });
  ASSERT_TRUE(waitUntil([&] { return server.restartOnFail() && server.started(); }));
  const auto restarts = [] { return occurrences(logText(), "] restarting server"); };
  {
    AppClient quiet(kURL9001, kRendererAddress, {});
    ASSERT_TRUE(quiet.waitFor("open"));
  }  // ended without a close frame: the connection fails
  ASSERT_TRUE(waitUntil([] { return occurrences(logText(), "] handleFail error") >= 1; }));
  test::drainMainQueue();
  EXPECT_EQ(restarts(), 3u);  // not launched: only logged
  lg->launched = true;
  {
    AppClient quiet(kURL9001, kRendererAddress, {});
    ASSERT_TRUE(quiet.waitFor("open"));
  }
  EXPECT_TRUE(waitUntil([&] { return restarts() == 4; }));
  EXPECT_TRUE(waitForStart(server));
}

// A device that says when its stored closure runs and when it is freed.
class WatchedAppDevice : public RecordingAppDevice {
 public:
  using Events = std::shared_ptr<std::vector<std::string>>;
  WatchedAppDevice(ReceiverAppFamily family, Events events)
      : RecordingAppDevice(family, "watched", "10.77.0.2", WSServer::kReceiverAppType),
        events_(std::move(events)) {}
  ~WatchedAppDevice() override { events_->push_back("freed"); }
  std::function<void()> socketServerReady() const override {
    return [events = events_] { events->push_back("ready"); };
  }

 private:
  Events events_;
};

// Both run on the main queue, so the events are read there.
std::vector<std::string> eventsOf(const WatchedAppDevice::Events& events) {
  std::vector<std::string> copy;
  MainQueue::sync([&] { copy = *events; });
  return copy;
}

TEST(PrivateNetworkWSServer, AStartHoldsTheCurrentDeviceWhileItUsesIt) {
  if (!test::RunInPrivateNetwork(test::Topology::kVethPair)) return;
  auto& server = test::startServer();
  ASSERT_TRUE(waitForStart(server));
  test::PublishedDevice current;
  auto events = std::make_shared<std::vector<std::string>>();
  current.publish(std::make_shared<WatchedAppDevice>(ReceiverAppFamily::kSamsung, events));

  // The stop reads the device as it is; the start's read is its last hold.
  MainQueue::sync([&] {
    server.restartServer();
    current.dropAfterTheNextMainRead();
  });
  ASSERT_TRUE(waitUntil([&] { return eventsOf(events).size() == 2; }, kServerWaitNs));
  EXPECT_EQ(eventsOf(events), (std::vector<std::string>{"ready", "freed"}));
  EXPECT_TRUE(server.started());
}

TEST(PrivateNetworkWSServer, AFailedConnectionHoldsTheCurrentDeviceWhileItUsesIt) {
  if (!test::RunInPrivateNetwork(test::Topology::kVethPair)) return;
  auto& server = test::startServer();
  ASSERT_TRUE(waitForStart(server));
  test::PublishedDevice current;
  auto events = std::make_shared<std::vector<std::string>>();
  auto lg = std::make_shared<WatchedAppDevice>(ReceiverAppFamily::kLG, events);
  lg->launched = true;
  current.publish(std::move(lg));
  MainQueue::sync([&] { server.restartServer(); });
  ASSERT_TRUE(waitUntil([&] { return server.restartOnFail() && server.started(); }));

  // The failed connection's read of the device is its last hold.
  MainQueue::sync([&] { current.dropAfterTheNextMainRead(); });
  {
    AppClient quiet(kURL9001, kRendererAddress, {});
    ASSERT_TRUE(quiet.waitFor("open"));
  }  // ended without a close frame: the connection fails
  ASSERT_TRUE(waitUntil([&] { return eventsOf(events) == std::vector<std::string>{"freed"}; },
                        kServerWaitNs));
  EXPECT_EQ(occurrences(logText(), "] restarting server"), 2u);
  EXPECT_TRUE(waitForStart(server));
}

}  // namespace
}  // namespace kst
