// The Cast sender against a real receiver: the npm package castv2's Server,
// run by node in the test's own network namespace on the Cast port.
#include <gtest/gtest.h>

#include "KSTNDLNA/Tessacast/OCCastFraming.h"
#include "KSTNDLNA/Tessacast/OCDeviceManager.h"
#include "KSTNDLNA/Tessacast/OCMediaControlChannel.h"
#include "support/PrivateNetwork.h"
#include "tests/unit/KSTNDLNA/Tessacast/CastTestSupport.h"

namespace kst {
namespace {

using nlohmann::json;
using test::CastMessageOn;
using test::CastReceiverProcess;
using test::Topology;
using test::WaitFor;

// Shared by startReceiver() and makeManager(), so that the sender dials the port the receiver
// listens on.
constexpr uint16_t kCastPort = 8009;

// Starts a receiver under a new self-signed certificate. Failures are recorded with ADD_FAILURE
// because ASSERT macros cannot be used in a function that returns a value; callers must check for
// null and stop.
std::unique_ptr<CastReceiverProcess> startReceiver(const std::string& tag) {
  auto certificate = test::MakeSelfSignedCertificate(tag);
  if (!certificate) {
    ADD_FAILURE() << "openssl req -x509 failed";
    return nullptr;
  }
  std::string error;
  auto receiver = CastReceiverProcess::start(kCastPort, *certificate, &error);
  if (!receiver) ADD_FAILURE() << error;
  return receiver;
}

// Returns a manager that is not yet connected, so a test can check its behaviour before the
// connection. The delegate is set here so that it is in place when connect() reports its first
// event.
std::shared_ptr<OCDeviceManager> makeManager(
    test::NetworkThread& network, const std::shared_ptr<test::RecordingDelegate>& delegate) {
  auto manager = OCDeviceManager::create(std::make_shared<OCDevice>("127.0.0.1", kCastPort),
                                         "tv.kestrov.test", network.io());
  manager->setDelegate(delegate);
  return manager;
}

std::shared_ptr<OCDeviceManager> connectTo(
    test::NetworkThread& network, const std::shared_ptr<test::RecordingDelegate>& delegate) {
  auto manager = makeManager(network, delegate);
  manager->connect();
  return manager;
}

// Follows one connection from start to end and checks each message the receiver gets. The counts
// are exact, so an additional message from the sender on connect would fail the test.
TEST(CastReceiver, HeartbeatConnectAndLaunch) {
  if (!test::RunInPrivateNetwork(Topology::kLoopback)) return;
  test::NetworkThread network;
  auto receiver = startReceiver("heartbeat");
  ASSERT_TRUE(receiver);
  auto delegate = std::make_shared<test::RecordingDelegate>();
  auto manager = makeManager(network, delegate);
  auto receiverChannel = std::make_shared<test::RecordingChannel>(cast::kReceiverNamespace);
  // Before the connection: no heartbeat channel, so no LAUNCH and nothing written.
  EXPECT_FALSE(manager->launchApplication("CC1AD845"));

  manager->connect();
  ASSERT_TRUE(receiver->waitForEvent(CastMessageOn(cast::kConnectionNamespace, "CONNECT")));
  // The receiver seeing CONNECT and the delegate hearing of the connection are separate events, so
  // both are waited for before the messages are counted.
  ASSERT_TRUE(WaitFor([&] { return delegate->connectCount() == 1; }));
  auto messages = receiver->messages();
  ASSERT_EQ(messages.size(), 2u);
  // Order matters: the first PING goes out ahead of CONNECT. The payloads are compared as text, so
  // even a change in spacing would show.
  EXPECT_EQ(messages[0]["namespace"], cast::kHeartbeatNamespace);
  EXPECT_EQ(messages[0]["data"], R"({"type":"PING"})");
  EXPECT_EQ(messages[1]["namespace"], cast::kConnectionNamespace);
  EXPECT_EQ(messages[1]["data"], R"({"type":"CONNECT"})");
  for (const auto& m : messages) {
    EXPECT_EQ(m["sourceId"], "sender-0");
    EXPECT_EQ(m["destinationId"], "receiver-0");
  }

  // The receiver answered our PING with a PONG: not answered. Its PING gets exactly a PONG.
  receiver->send(cast::kHeartbeatNamespace, R"({"type":"PING"})");
  auto pong = receiver->waitForEvent(CastMessageOn(cast::kHeartbeatNamespace, "PONG"));
  ASSERT_TRUE(pong);
  EXPECT_EQ((*pong)["data"], R"({"type":"PONG"})");
  EXPECT_EQ((*pong)["sourceId"], "sender-0");
  EXPECT_EQ((*pong)["destinationId"], "receiver-0");

  // The same launch that was refused before the connection succeeds now that the manager is
  // connected and has a channel for the receiver namespace.
  ASSERT_TRUE(manager->addChannel(receiverChannel));
  ASSERT_TRUE(manager->launchApplication("CC1AD845"));
  auto launch = receiver->waitForEvent(CastMessageOn(cast::kReceiverNamespace, "LAUNCH"));
  ASSERT_TRUE(launch);
  const auto payload = json::parse((*launch)["data"].get<std::string>());
  EXPECT_EQ(payload["appId"], "CC1AD845");
  // The extra parentheses keep the comma inside the braces from splitting the macro's arguments.
  EXPECT_EQ(payload["parameters"], (json{{"relaunchIfRunning", 0}}));
  // Still 1, so the refused launch at the start did not use up a request number.
  EXPECT_EQ(payload["requestId"], 1);
  // Exactly one PONG went out: ours answered only the receiver's PING.
  int pongs = 0;
  for (const auto& m : receiver->messages())
    if (m["namespace"] == cast::kHeartbeatNamespace && m["data"] == R"({"type":"PONG"})") ++pongs;
  EXPECT_EQ(pongs, 1);
  // The four are PING, CONNECT, PONG and LAUNCH.
  EXPECT_EQ(receiver->messages().size(), 4u);
  manager->disconnect();
  // Read without waiting, so disconnect() must have told the delegate by the time it returns.
  EXPECT_EQ(delegate->disconnects, 1);
}

// The same manager connects twice to one address and meets a different key the second time. If it
// held on to the first certificate, the second connect() would fail.
TEST(CastReceiver, ARotatedCertificateIsStillAccepted) {
  if (!test::RunInPrivateNetwork(Topology::kLoopback)) return;
  test::NetworkThread network;
  auto delegate = std::make_shared<test::RecordingDelegate>();
  auto receiver = startReceiver("before");
  ASSERT_TRUE(receiver);
  auto manager = connectTo(network, delegate);
  ASSERT_TRUE(WaitFor([&] { return delegate->connectCount() == 1; }));
  // The old receiver has to stop before the next one starts: the assignment below launches the new
  // process while the old object still exists, and both use the same port.
  receiver->stop();
  // Waits until the manager has noticed the loss, so that the second connect() starts from a
  // closed connection.
  ASSERT_TRUE(WaitFor([&] { return delegate->failureList().size() == 1; }));

  // A new self-signed certificate and key on the same address: the receiver restarted.
  receiver = startReceiver("after");
  ASSERT_TRUE(receiver);
  manager->connect();
  ASSERT_TRUE(receiver->waitForEvent(CastMessageOn(cast::kConnectionNamespace, "CONNECT")));
  // The count runs over both connections: one before the restart and one after.
  EXPECT_EQ(delegate->connectCount(), 2);
}

// Shows the gate on loading: loadMedia() is refused until the channel has a media status, and
// works after the first one arrives.
TEST(CastReceiver, MediaLoadWaitsForTheFirstStatus) {
  if (!test::RunInPrivateNetwork(Topology::kLoopback)) return;
  test::NetworkThread network;
  auto receiver = startReceiver("media");
  ASSERT_TRUE(receiver);
  auto delegate = std::make_shared<test::RecordingDelegate>();
  auto manager = connectTo(network, delegate);
  ASSERT_TRUE(receiver->waitForEvent(CastMessageOn(cast::kConnectionNamespace, "CONNECT")));

  auto media = std::make_shared<OCMediaControlChannel>();
  auto mediaDelegate = std::make_shared<test::RecordingMediaDelegate>();
  media->setDelegate(mediaDelegate);
  // Media messages go to the app's transport rather than to "receiver-0", so this channel has its
  // own pair of ids. The receiver's replies below use the same pair, swapped.
  media->setSourceId("sender-1");
  media->setDestinationId("transport-1");
  ASSERT_TRUE(manager->addChannel(media));
  // Metadata and custom data are passed as null JSON here, yet the LOAD checked below must carry
  // them as empty objects.
  const auto info = std::make_shared<OCMediaInformation>("http://10.0.0.1:8080/stream.ts", 2,
                                                         "video/mp2t", json(), 0, json());

  // No status has arrived yet, so the result is -1 instead of a request id.
  EXPECT_EQ(media->loadMedia(info, true), -1);
  const int64_t statusId = media->requestStatus();
  auto getStatus = receiver->waitForEvent(CastMessageOn(cast::kMediaNamespace, "GET_STATUS"));
  ASSERT_TRUE(getStatus);
  EXPECT_EQ((*getStatus)["sourceId"], "sender-1");
  EXPECT_EQ((*getStatus)["destinationId"], "transport-1");
  // With no status there is no session to name, so mediaSessionId is sent as 0.
  EXPECT_EQ(json::parse((*getStatus)["data"].get<std::string>()),
            (json{{"type", "GET_STATUS"}, {"requestId", statusId}, {"mediaSessionId", 0}}));
  // GET_STATUS was requested after the refused load and has already arrived, so a LOAD written
  // earlier would have been seen by now.
  EXPECT_FALSE(receiver->waitForEvent(CastMessageOn(cast::kMediaNamespace, "LOAD"), 200))
      << "the refused LOAD wrote nothing";

  // The status list is empty, as when nothing is playing, but it still gives the channel a status
  // object, and that is enough to allow loading.
  receiver->send(
      cast::kMediaNamespace,
      json{{"type", "MEDIA_STATUS"}, {"status", json::array()}, {"requestId", statusId}}.dump(),
      "transport-1", "sender-1");
  ASSERT_TRUE(WaitFor([&] { return media->mediaStatus() != nullptr; }));
  const int64_t loadId = media->loadMedia(info, true);
  ASSERT_GT(loadId, 0);
  auto load = receiver->waitForEvent(CastMessageOn(cast::kMediaNamespace, "LOAD"));
  ASSERT_TRUE(load);
  // Parsed before comparing, so the order of the keys does not matter, but a missing or additional
  // key fails.
  EXPECT_EQ(json::parse((*load)["data"].get<std::string>()),
            (json{{"type", "LOAD"},
                  {"media",
                   {{"contentId", "http://10.0.0.1:8080/stream.ts"},
                    {"streamType", 2},
                    {"contentType", "video/mp2t"},
                    {"metadata", json::object()},
                    {"streamDuration", 0.0},
                    {"customData", json::object()}}},
                  {"autoplay", true},
                  {"currentTime", 0.0},
                  {"requestId", loadId}}));

  // Carries the id of the LOAD, which ties this status to that request. The session id 7 is the
  // value the delegate should be given.
  const json answer{{"type", "MEDIA_STATUS"},
                    {"requestId", loadId},
                    {"status", {{{"mediaSessionId", 7}, {"playerState", "PLAYING"}}}}};
  receiver->send(cast::kMediaNamespace, answer.dump(), "transport-1", "sender-1");
  // The same answer is sent a second time on purpose: the request id still matches after its first
  // use, so the load is reported twice, giving {7, 7}.
  receiver->send(cast::kMediaNamespace, answer.dump(), "transport-1", "sender-1");
  ASSERT_TRUE(WaitFor(
      [&] { return mediaDelegate->read([&] { return mediaDelegate->loads.size(); }) == 2; }));
  EXPECT_EQ(mediaDelegate->loads, (std::vector<int64_t>{7, 7}));
  EXPECT_EQ(media->mediaStatus()->playerState(), kOCMediaPlayerStatePlaying);
}

}  // namespace
}  // namespace kst
