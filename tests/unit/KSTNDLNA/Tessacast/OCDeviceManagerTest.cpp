// The Cast connection against a scripted TLS peer on loopback: framing on a
// real socket, heartbeat, failures and the close-after-N sweep.
#include "KSTNDLNA/Tessacast/OCDeviceManager.h"

#include <gtest/gtest.h>
#include <openssl/ssl.h>

#include "KSTNDLNA/Tessacast/OCCastFraming.h"
#include "tests/unit/KSTNDLNA/Tessacast/CastTestSupport.h"

namespace kst {
namespace {

using test::ConnectToPeer;
using test::RecordingChannel;
using test::WaitFor;

// A namespace used by the tests' own channels, so that what they record comes from the frames a
// test writes and not from heartbeat traffic.
constexpr const char* kTestNamespace = "urn:x-cast:tv.kestrov.test";

// The four-byte big-endian length that precedes a message. For 70 * 1024 = 71680 = 0x00011800 the
// bytes are 00 01 18 00. Building the string from a list of chars keeps the zero bytes, which a C
// string would end at.
std::string prefix(uint32_t n) {
  return std::string{char(n >> 24), char(n >> 16), char(n >> 8), char(n)};
}

// One complete frame in the direction receiver to sender, so the ids are the reverse of those the
// greeting test expects from the manager.
std::string frame(const std::string& ns, const std::string& payload) {
  return cast::FrameCastMessage(cast::EncodeCastMessage("receiver-0", "sender-0", ns, payload));
}

// A scripted peer on loopback and a network thread for the connections to it.
class OCDeviceManagerPeerTest : public ::testing::Test {
 protected:
  // A fatal failure in SetUp makes gtest skip the test body, so connect() can dereference peer_
  // without a check.
  void SetUp() override {
    peer_ = test::MakePeer();
    ASSERT_TRUE(peer_);
  }
  // By default the greeting is consumed here, so the first readFrame() of a test returns the
  // answer to what the test did. Pass false to read the PING and CONNECT yourself.
  test::PeerSession connect(bool readGreeting = true) {
    return ConnectToPeer(*peer_, network_, readGreeting);
  }

  // Declared before peer_ and therefore destroyed after it. The sessions are locals of the test
  // bodies and are gone before either.
  test::NetworkThread network_;
  std::unique_ptr<test::CastTlsPeer> peer_;
};

TEST_F(OCDeviceManagerPeerTest, GreetsWithPingThenConnect) {
  auto s = connect(false);
  ASSERT_TRUE(s.connection);
  auto ping = s.connection->readFrame();
  auto connect = s.connection->readFrame();
  ASSERT_TRUE(ping && connect);
  EXPECT_EQ(ping->ns, cast::kHeartbeatNamespace);
  EXPECT_EQ(ping->payload, R"({"type":"PING"})");
  EXPECT_EQ(connect->ns, cast::kConnectionNamespace);
  EXPECT_EQ(connect->payload, R"({"type":"CONNECT"})");
  for (const auto& f : {*ping, *connect}) {
    EXPECT_EQ(f.sourceId, "sender-0");
    EXPECT_EQ(f.destinationId, "receiver-0");
  }
  EXPECT_TRUE(s.manager->connected());
  // The heartbeat channel is there once connected; a manager that never connected has none, which
  // ChannelsAndCommandsNeedTheirPlace relies on.
  EXPECT_TRUE(s.manager->channelForNamespace(cast::kHeartbeatNamespace));
}

TEST_F(OCDeviceManagerPeerTest, AnswersPingWithPongAndPongWithNothing) {
  auto s = connect();
  ASSERT_TRUE(s.connection);
  // The PONG goes first: an answer to it would show up as an extra frame, either ahead of the
  // expected one or in the last read.
  s.connection->sendFrame(cast::kHeartbeatNamespace, R"({"type":"PONG"})");
  s.connection->sendFrame(cast::kHeartbeatNamespace, R"({"type":"PING"})");
  auto pong = s.connection->readFrame();
  ASSERT_TRUE(pong);
  EXPECT_EQ(pong->payload, R"({"type":"PONG"})");
  EXPECT_EQ(pong->ns, cast::kHeartbeatNamespace);
  EXPECT_EQ(pong->sourceId, "sender-0");
  EXPECT_EQ(pong->destinationId, "receiver-0");
  EXPECT_FALSE(s.connection->readFrame(300)) << "only one PING was sent";
}

TEST_F(OCDeviceManagerPeerTest, ReadsFramesHoweverThePeerWritesThem) {
  auto s = connect();
  ASSERT_TRUE(s.connection);
  auto channel = std::make_shared<RecordingChannel>(kTestNamespace);
  ASSERT_TRUE(s.manager->addChannel(channel));

  // A prefix split over two writes.
  const std::string one = frame(kTestNamespace, "one");
  // Two of the four prefix bytes, so the length cannot be known until the second write arrives.
  s.connection->write(one.substr(0, 2));
  s.connection->write(one.substr(2));
  // Two frames in one write; between them a zero-length frame, an unknown namespace
  // and a payload that is not UTF-8, all dropped.
  s.connection->write(frame(kTestNamespace, "two") + prefix(0) +
                      frame("urn:x-cast:nobody", "lost") + frame(kTestNamespace, "not UTF-8 \xff") +
                      frame(kTestNamespace, "three"));
  // "three" is written after the frames to be dropped, so once it has arrived they have been dealt
  // with, and the exact list below proves that none was delivered.
  ASSERT_TRUE(WaitFor([&] { return channel->texts().size() == 3; }));
  EXPECT_EQ(channel->texts(), (std::vector<std::string>{"one", "two", "three"}));
  // A dropped frame is not a connection failure: the stream goes on with the next frame.
  EXPECT_TRUE(s.delegate->failureList().empty());
}

TEST_F(OCDeviceManagerPeerTest, AnOversizedFrameClosesTheConnection) {
  auto s = connect();
  ASSERT_TRUE(s.connection);
  auto channel = std::make_shared<RecordingChannel>(kTestNamespace);
  s.manager->addChannel(channel);
  // Announces 71680 bytes but sends only 1000 of them, so the close has to follow from the length
  // alone. A reader that waited for the whole body would hang here.
  s.connection->write(prefix(70 * 1024) + std::string(1000, 'x'));
  EXPECT_TRUE(s.connection->waitForClose());
  ASSERT_TRUE(WaitFor([&] { return s.delegate->failureList().size() == 1; }));
  // The failure list holds optional errors: an empty one stands for the end of the stream, a
  // filled one for a stream error such as a refused connection.
  EXPECT_FALSE(s.delegate->failureList()[0].has_value()) << "reported as the end of the stream";
  EXPECT_TRUE(channel->texts().empty());
}

TEST_F(OCDeviceManagerPeerTest, EachConnectionGetsOnlyItsOwnFrames) {
  auto a = connect();
  auto b = connect();
  ASSERT_TRUE(a.connection && b.connection);
  auto channelA = std::make_shared<RecordingChannel>(kTestNamespace);
  auto channelB = std::make_shared<RecordingChannel>(kTestNamespace);
  a.manager->addChannel(channelA);
  b.manager->addChannel(channelB);
  // With 3000 letters of payload, a cut at byte 1500 falls inside the message, so both connections
  // hold a partial frame at the same time.
  const std::string fa = frame(kTestNamespace, std::string(3000, 'a'));
  const std::string fb = frame(kTestNamespace, std::string(3000, 'b'));
  // Interleaved halves: a shared receive buffer would mix them.
  a.connection->write(fa.substr(0, 1500));
  b.connection->write(fb.substr(0, 1500));
  a.connection->write(fa.substr(1500));
  b.connection->write(fb.substr(1500));
  ASSERT_TRUE(
      WaitFor([&] { return channelA->texts().size() == 1 && channelB->texts().size() == 1; }));
  EXPECT_EQ(channelA->texts()[0], std::string(3000, 'a'));
  EXPECT_EQ(channelB->texts()[0], std::string(3000, 'b'));
}

TEST_F(OCDeviceManagerPeerTest, ACloseAfterAnyNumberOfBytesEndsCleanly) {
  const std::string first = frame(kTestNamespace, "a");
  const std::string script = first + frame(kTestNamespace, "b");
  // Includes both ends: 0 closes before any byte, script.size() after both whole frames. Each
  // length gets a fresh connection, manager and channel, so no partial frame carries over to the
  // next round.
  for (size_t n = 0; n <= script.size(); ++n) {
    SCOPED_TRACE("closed after " + std::to_string(n) + " bytes");
    auto s = connect();
    ASSERT_TRUE(s.connection);
    auto channel = std::make_shared<RecordingChannel>(kTestNamespace);
    s.manager->addChannel(channel);
    s.connection->write(script.substr(0, n));
    s.connection->close();
    // The end of the stream is awaited before the texts are counted, since frames that arrived
    // before the close must have been delivered by then.
    ASSERT_TRUE(WaitFor([&] { return s.delegate->failureList().size() == 1; }));
    // Both payloads are one letter, so the frames have the same length F. Then F - 1 bytes give 0
    // texts, F to 2F - 1 give 1, and 2F give 2.
    const size_t complete = n == script.size() ? 2 : n >= first.size() ? 1 : 0;
    EXPECT_EQ(channel->texts().size(), complete);
    s.manager->stopAll();
  }
}

TEST(OCDeviceManager, AStreamErrorIsReportedAsStreamCode8) {
  test::NetworkThread network;
  auto peer = test::MakePeer();
  ASSERT_TRUE(peer);
  // The port is read while the peer still holds it; after the reset, connecting there is refused.
  const uint16_t closedPort = peer->port();
  peer.reset();  // nothing listens there now
  auto delegate = std::make_shared<test::RecordingDelegate>();
  auto manager = OCDeviceManager::create(std::make_shared<OCDevice>("127.0.0.1", closedPort),
                                         "tv.kestrov.test", network.io());
  manager->setDelegate(delegate);
  manager->connect();
  ASSERT_TRUE(WaitFor([&] { return delegate->failureList().size() == 1; }));
  const auto error = delegate->failureList()[0];
  ASSERT_TRUE(error.has_value());
  EXPECT_EQ(error->domain, "stream");
  EXPECT_EQ(error->code, 8);
  EXPECT_EQ(error->message, "Failed to open stream");
  EXPECT_FALSE(manager->connected());
  EXPECT_EQ(delegate->connectCount(), 0);
}

TEST(OCDeviceManager, APeerBelowTls12IsRefused) {
  test::NetworkThread network;
  auto certificate = test::MakeSelfSignedCertificate("old");
  ASSERT_TRUE(certificate);
  std::string error;
  auto peer = test::CastTlsPeer::create(*certificate, &error, TLS1_1_VERSION);
  ASSERT_TRUE(peer) << error;
  auto delegate = std::make_shared<test::RecordingDelegate>();
  auto manager = OCDeviceManager::create(std::make_shared<OCDevice>("127.0.0.1", peer->port()),
                                         "tv.kestrov.test", network.io());
  manager->setDelegate(delegate);
  manager->connect();
  // The accept takes the peer's side of the handshake, so it comes before the wait for the
  // manager's failure report.
  EXPECT_FALSE(peer->accept(5000)) << "the handshake must fail";
  ASSERT_TRUE(WaitFor([&] { return delegate->failureList().size() == 1; }));
  ASSERT_TRUE(delegate->failureList()[0].has_value());
  EXPECT_EQ(delegate->failureList()[0]->domain, "stream");
  EXPECT_EQ(delegate->connectCount(), 0);
}

TEST(OCDeviceManager, ChannelsAndCommandsNeedTheirPlace) {
  test::NetworkThread network;
  // connect() is never called on this manager, so the port does not matter and the results below
  // come from its state without a connection.
  auto manager = OCDeviceManager::create(std::make_shared<OCDevice>("127.0.0.1", 9),
                                         "tv.kestrov.test", network.io());
  auto first = std::make_shared<RecordingChannel>(kTestNamespace);
  auto second = std::make_shared<RecordingChannel>(kTestNamespace);
  EXPECT_TRUE(manager->addChannel(first));
  EXPECT_FALSE(manager->addChannel(second));
  // The channel is told it is connected by being added, even though the manager itself has no
  // connection. The refused channel is told nothing and gets no manager.
  EXPECT_EQ(first->connects.load(), 1);
  EXPECT_EQ(second->connects.load(), 0);
  EXPECT_EQ(first->deviceManager(), manager);
  EXPECT_FALSE(second->deviceManager());
  EXPECT_FALSE(second->sendTextMessage("{}"));
  // No heartbeat channel yet: the receiver commands that need one refuse.
  EXPECT_FALSE(manager->launchApplication("CC1AD845"));
  EXPECT_FALSE(manager->stopApplication());
  // No receiver channel either.
  EXPECT_FALSE(manager->setVolume(0.5f));
  // The application operations the sender never uses answer false.
  EXPECT_FALSE(manager->launchApplication("CC1AD845", true));
  EXPECT_FALSE(manager->joinApplication("CC1AD845"));
  EXPECT_FALSE(manager->joinApplication("CC1AD845", "session"));
  EXPECT_FALSE(manager->leaveApplication());
  std::thread::id strandThread;
  // The call returns only after the work has run, so the captured local may be read right after
  // it. The comparison with a default thread id catches work that never ran.
  manager->executeWorkAndWait([&] { strandThread = std::this_thread::get_id(); });
  EXPECT_NE(strandThread, std::this_thread::get_id());
  EXPECT_NE(strandThread, std::thread::id());
  EXPECT_TRUE(manager->removeChannel(first));
  EXPECT_FALSE(first->deviceManager());
  EXPECT_FALSE(manager->removeChannel(first));
}

TEST_F(OCDeviceManagerPeerTest, ReceiverCommandsTravelOnTheReceiverChannel) {
  auto s = connect();
  ASSERT_TRUE(s.connection);
  // The test puts its own channel on the receiver namespace, since setVolume() refuses when there
  // is none.
  auto receiver = std::make_shared<RecordingChannel>(cast::kReceiverNamespace);
  ASSERT_TRUE(s.manager->addChannel(receiver));
  ASSERT_TRUE(s.manager->stopApplication());
  ASSERT_TRUE(s.manager->stopApplicationWithSessionID("s-1"));
  ASSERT_TRUE(s.manager->setVolume(0.5f));
  ASSERT_TRUE(s.manager->setMuted(true));
  ASSERT_TRUE(s.manager->requestDeviceStatus());
  // Only the two STOP commands take a request id, counted from 1; the volume, mute and status
  // requests go out without one. The comparison is on parsed JSON, so member order is free but an
  // extra or absent member fails.
  const nlohmann::json expected[] = {
      {{"type", "STOP"}, {"requestId", 1}},
      {{"type", "STOP"}, {"sessionId", "s-1"}, {"requestId", 2}},
      {{"type", "SET_VOLUME"}, {"volume", {{"level", 0.5}}}},
      {{"type", "SET_VOLUME"}, {"volume", {{"muted", true}}}},
      {{"type", "GET_STATUS"}},
  };
  for (const auto& want : expected) {
    auto f = s.connection->readFrame();
    ASSERT_TRUE(f);
    EXPECT_EQ(f->ns, cast::kReceiverNamespace);
    EXPECT_EQ(nlohmann::json::parse(f->payload), want) << f->payload;
  }
}

}  // namespace
}  // namespace kst
