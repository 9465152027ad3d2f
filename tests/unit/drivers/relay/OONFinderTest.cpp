// The relay client against the scripted relay (relay_peer.py) over TLS on
// loopback in the test's own namespace, with a registry of the test's own.
#include "drivers/relay/OONFinder.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <boost/asio/post.hpp>
#include <deque>
#include <future>

#include "KSTNCommon/KSTNNetworking.h"

#include "KSTNDLNA/Control/KSTNMediaControllerWrapper.h"
#include "drivers/relay/OONDevice.h"
#include "drivers/relay/OONMessages.h"
#include "platform/NotificationCenter.h"
#include "platform/Settings.h"
#include "support/OwnRegistryTest.h"
#include "support/PrivateNetwork.h"
#include "support/RelayPeer.h"
#include "support/WaitUntil.h"
#include "unit/KSTNModel/LogCapture.h"

namespace kst {
namespace {

using nlohmann::json;
using Messages = std::vector<json>;

// Endless transport stream for the uploaders: 18,800 bytes a pull.
class EndlessEngine : public KestroviaDelegate {
 public:
  bool readDataOfLength(uint64_t, const TSDataCompletion& completion) override {
    ++pulls;
    std::string s(18'800, '\x47');
    completion(SharedBytes::copyOf(s.data(), s.size()), false);
    return true;
  }
  std::atomic<int> pulls{0};
};

size_t countWhere(const Messages& all, const std::function<bool(const json&)>& pred) {
  return static_cast<size_t>(std::count_if(all.begin(), all.end(), pred));
}

bool isSend(const json& m, const std::string& peer, const std::string& type) {
  return m.value("action", "") == "send" && m.value("peer", "") == peer &&
         m.value("contenttype", "") == type;
}

class OONFinderTest : public test::OwnRegistryTest<OONFinder> {
 protected:
  void SetUp() override {
    OwnRegistryTest::SetUp();
    setenv("SSL_CERT_FILE", test::RelayCertificates::get().ca().c_str(), 1);
    settings = std::make_unique<Settings>(test::freshDirectory("relay-settings") / "group.json");
  }
  void TearDown() override {
    finder.reset();
    // The network thread may still be inside a hand-off to this main queue:
    // let it finish before the queue and its clock go.
    std::promise<void> idle;
    boost::asio::post(KSTNNetworking::networkContext(), [&] { idle.set_value(); });
    auto done = idle.get_future();
    while (done.wait_for(std::chrono::milliseconds(1)) != std::future_status::ready) drain();
    drain();
    OwnRegistryTest::TearDown();
  }
  OONFinder::Config config(const std::string& endpoint) {
    OONFinder::Config c;
    c.endpoint = endpoint;
    c.registry = registry.get();
    c.sharedSettings = settings.get();
    c.lgAddDeviceFromOON = [this](const OONFinder::DevicePtr& d) { lgHandOffs.push_back(d); };
    c.fireTVAddDeviceFromOON = [this](const OONFinder::DevicePtr& d) {
      fireTVHandOffs.push_back(d);
    };
    c.streamer.engine = [e = engine] { return std::static_pointer_cast<KestroviaDelegate>(e); };
    c.streamer.timer = loop_;
    return c;
  }
  // Runs the main queue (the registry hand-offs wait for it) and the send
  // timers in virtual time until `pred` holds.
  bool until(const std::function<bool()>& pred, int realMs = 10000) {
    return test::waitUntil(
        pred,
        [this] {
          advance(20 * kNsPerMs, 20 * kNsPerMs);
          std::this_thread::sleep_for(std::chrono::milliseconds(2));
          return size_t{1};
        },
        int64_t{realMs} * kNsPerMs);
  }
  // Whether `calls` return while the network thread is held: calls that waited
  // for the relay would wait for that thread, so they return only when the
  // hold gives up (after 20 s) and this answers false.
  static bool returnWhileTheNetworkThreadIsHeld(const std::function<void()>& calls) {
    std::promise<void> holding, release;
    std::atomic<bool> gaveUp{false};
    boost::asio::post(
        KSTNNetworking::networkContext(), [&holding, &gaveUp, released = release.get_future()] {
          holding.set_value();
          if (released.wait_for(std::chrono::seconds(20)) != std::future_status::ready)
            gaveUp = true;
        });
    holding.get_future().wait();
    calls();
    release.set_value();
    return !gaveUp;
  }
  // A relay that stops reading at the first message `key` names (relay_peer.py's
  // "stopReadingOn"), and the client joining S1 there with this write time-out.
  std::unique_ptr<test::RelayPeer> joinRelayThatStopsReading(const char* key,
                                                             int64_t writeTimeoutMs) {
    auto relay = std::make_unique<test::RelayPeer>(
        test::RelayPeer::Options{.script = {{"stopReadingOn", key}}, .reassemble = false});
    if (!relay->running()) return nullptr;
    auto c = config(relay->endpoint());
    c.writeTimeoutMs = writeTimeoutMs;
    finder = OONFinder::make(c);
    finder->connectToDeviceWithSessionID("S1");
    return relay;
  }
  bool peerSaw(test::RelayPeer& relay, const std::function<bool(const Messages&)>& pred) {
    return until([&] { return pred(relay.messages()); });
  }
  // A player joins S1 and describes itself; waits until the description was
  // handled (a PLAYBACKSTATE sent after it arrives as a notification).
  OONFinder::DevicePtr describe(test::RelayPeer& relay, const std::string& id, const json& props) {
    relay.send({{"PEER", {{"connection", id}, {"roles", {"player"}}}}, {"SESSION_ID", "S1"}});
    if (!peerSaw(relay, [&](const Messages& all) {
          return countWhere(all, [&](const json& m) { return isSend(m, id, "INFOREQUEST"); });
        }))
      return nullptr;
    relay.send({{"contenttype", "INFORESPONSE"}, {"peer", id}, {"content", props.dump()}});
    relay.send({{"contenttype", "PLAYBACKSTATE"}, {"peer", id}, {"content", {{"status", "none"}}}});
    std::atomic<bool> seen{false};
    auto sub = NotificationCenter::defaultCenter().observe(
        OONDevice::kProgressNotification, [&](const Notification& n) {
          auto d = n.objectAs<std::shared_ptr<KSTNRendererDevice>>();
          if (d && std::dynamic_pointer_cast<OONDevice>(*d)->remoteID() == id) seen = true;
        });
    if (!until([&] { return seen.load(); })) return nullptr;
    return finder->deviceForRemoteID(id);
  }

  std::unique_ptr<Settings> settings;
  std::shared_ptr<EndlessEngine> engine = std::make_shared<EndlessEngine>();
  std::vector<OONFinder::DevicePtr> lgHandOffs, fireTVHandOffs;
};

TEST_F(OONFinderTest, WithoutAnEndpointNothingConnects) {
  finder = OONFinder::make(config(""));
  finder->connectToDeviceWithSessionID("S1");
  finder->sendMesageDict({{"action", "scan"}});
  EXPECT_EQ(finder->connectionAttempts(), 0);
  EXPECT_FALSE(finder->isConnected());
  finder = OONFinder::make(config("ws://localhost:1/plain"));
  EXPECT_EQ(finder->connectionAttempts(), 0);
}

TEST_F(OONFinderTest, JoiningASessionIsSentAndRememberedForThisRunOnly) {
  if (!test::RunInPrivateNetwork(test::Topology::kLoopback)) return;
  test::RelayPeer relay;
  ASSERT_TRUE(relay.running()) << relay.log();
  settings->set(OONFinder::kSessionsKey, json::array({"OLD"}));
  finder = OONFinder::make(config(relay.endpoint()));
  EXPECT_EQ(settings->object(OONFinder::kSessionsKey), json::array());  // cleared at start
  finder->connectToDeviceWithSessionID("S1");
  finder->connectToDeviceWithSessionID("S1");
  ASSERT_TRUE(peerSaw(relay, [](const Messages& all) { return all.size() >= 2; })) << relay.log();
  const auto all = relay.messages();
  EXPECT_EQ(all[0], oon::connectMessage("S1"));
  EXPECT_EQ(all[0]["message"]["roles"], json::array({"observer", "sender"}));
  EXPECT_EQ(settings->object(OONFinder::kSessionsKey), json::array({"S1", "S1"}));

  // An extension joins the stored sessions in order and stores nothing.
  finder.reset();
  settings->set(OONFinder::kSessionsKey, json::array({"A", "B"}));
  auto c = config(relay.endpoint());
  c.isExtension = true;
  finder = OONFinder::make(c);
  ASSERT_TRUE(peerSaw(relay, [](const Messages& all) { return all.size() >= 4; })) << relay.log();
  EXPECT_EQ(relay.messages()[2], oon::connectMessage("A"));
  EXPECT_EQ(relay.messages()[3], oon::connectMessage("B"));
  EXPECT_EQ(settings->object(OONFinder::kSessionsKey), json::array({"A", "B"}));
}

TEST_F(OONFinderTest, AnUnverifiedRelayGetsNothingAndRetriesBackOff) {
  if (!test::RunInPrivateNetwork(test::Topology::kLoopback)) return;
  // An untrusted CA, a wrong name, an expired certificate, a peer without TLS.
  for (const char* certificate : {"rogue", "wrongname", "expired", ""}) {
    SCOPED_TRACE(certificate);
    test::RelayPeer relay({.certificate = certificate});
    ASSERT_TRUE(relay.running()) << relay.log();
    finder = OONFinder::make(config(relay.endpoint()));
    // The main queue never waits for the relay.
    EXPECT_TRUE(returnWhileTheNetworkThreadIsHeld([&] {
      finder->connectToDeviceWithSessionID("S1");
      for (int i = 0; i < 100; ++i)
        finder->sendMesageDict(oon::sendMessage("p", "x", "PLAYBACKCONTROL"));
    }));
    ASSERT_TRUE(test::waitUntil([&] { return finder->connectionAttempts() >= 3; }));
    // Retries after 1 s, then 2 s: timed where the attempts start, as this
    // thread may see the first one late.
    EXPECT_GE(finder->connectionAttemptSpanNs(), 3000 * kNsPerMs);
    EXPECT_FALSE(finder->isConnected());
    EXPECT_TRUE(relay.messages().empty()) << relay.log();
    EXPECT_EQ(relay.opens(), 0u) << relay.log();
    finder.reset();
  }
}

TEST_F(OONFinderTest, AKilledRelayIsRejoinedAfterTheBackOff) {
  if (!test::RunInPrivateNetwork(test::Topology::kLoopback)) return;
  auto relay = std::make_unique<test::RelayPeer>();
  ASSERT_TRUE(relay->running());
  const auto port = relay->port();
  finder = OONFinder::make(config(relay->endpoint()));
  finder->connectToDeviceWithSessionID("S1");
  ASSERT_TRUE(peerSaw(*relay, [](const Messages& all) { return all.size() == 1; }));
  relay->kill();
  ASSERT_TRUE(test::waitUntil([&] { return !finder->isConnected(); }));
  // Sends while it is down are dropped at once.
  EXPECT_TRUE(returnWhileTheNetworkThreadIsHeld([&] {
    for (int i = 0; i < 100; ++i)
      finder->sendMesageDict(oon::sendMessage("p", "x", "PLAYBACKCONTROL"));
  }));
  ASSERT_TRUE(test::waitUntil([&] { return finder->connectionAttempts() >= 3; }));
  relay = std::make_unique<test::RelayPeer>(test::RelayPeer::Options{.port = port});
  ASSERT_TRUE(relay->running()) << relay->log();
  ASSERT_TRUE(test::waitUntil([&] { return finder->isConnected(); }, 15 * kNsPerSec));
  ASSERT_TRUE(peerSaw(*relay, [](const Messages& all) { return !all.empty(); }));
  EXPECT_EQ(relay->messages(), Messages{oon::connectMessage("S1")});
}

// A relay that keeps the connection open but stops reading at the first
// piece: the writes wait, the uploader holds back, and once stopped it ends
// within its bound on its own, the connection still open (its write time-out
// is beyond this test).
TEST_F(OONFinderTest, AStoppedUploaderEndsWhileTheRelayTakesNothing) {
  if (!test::RunInPrivateNetwork(test::Topology::kLoopback)) return;
  auto stalling = joinRelayThatStopsReading("videofragment", 3'600'000);
  ASSERT_TRUE(stalling);
  auto& relay = *stalling;
  auto device = describe(relay, "tvS",
                         {{"manufacturer", "SAMSUNG"}, {"uuid", "uS"}, {"proxyrequired", "NO"}});
  ASSERT_TRUE(device) << relay.log();
  finder->playMedia("http://ignored/", "video/mp2t", device);
  ASSERT_TRUE(
      until([&] { return finder->unsentBytes() > OONCMAFStreamer::kMaxUnsentBytes; }, 60'000))
      << relay.log();
  EXPECT_NE(relay.log().find("STOPPED READING"), std::string::npos);

  std::weak_ptr<OONCMAFStreamer> stopped = device->streamer();
  test::LogCapture log;
  finder->stopMediaOnDevice(device);
  EXPECT_TRUE(until([&] { return stopped.expired(); }, 60'000));
  EXPECT_TRUE(log.contains("OON: the stopped uploader ends with ")) << log.text();
  EXPECT_TRUE(finder->isConnected());
  EXPECT_EQ(relay.opens(), 1u);
}

// The same relay, stopped at a control message: a write that does not end
// within the write time-out ends the connection; the client connects again
// and joins this run's session on the new one.
TEST_F(OONFinderTest, ARelayThatStopsReadingIsLeftAfterTheWriteTimeOutAndJoinedAgain) {
  if (!test::RunInPrivateNetwork(test::Topology::kLoopback)) return;
  auto stalling = joinRelayThatStopsReading("PLAYBACKCONTROL", 2'000);
  ASSERT_TRUE(stalling);
  auto& relay = *stalling;
  ASSERT_TRUE(peerSaw(relay, [](const Messages& all) { return all.size() == 1; }));
  test::LogCapture log;
  // Fed until the relay's and the kernel's buffers are full and a write waits.
  const std::string filler(64 * 1024, 'x');
  ASSERT_TRUE(test::waitUntil([&] { return !finder->isConnected(); },
                              [&] {
                                if (finder->unsentBytes() > (size_t{1} << 20)) return size_t{0};
                                finder->sendMesageDict(
                                    oon::sendMessage("p", filler, "PLAYBACKCONTROL"));
                                return size_t{1};
                              },
                              60 * kNsPerSec))
      << relay.log();
  EXPECT_NE(relay.log().find("STOPPED READING"), std::string::npos);
  EXPECT_TRUE(log.contains(
      "OON: a write to the relay did not end within 2000 ms; the connection is closed"))
      << log.text();

  ASSERT_TRUE(test::waitUntil([&] { return finder->isConnected(); }, 15 * kNsPerSec));
  ASSERT_TRUE(peerSaw(relay, [](const Messages& all) {
    return countWhere(all, [](const json& m) { return m == oon::connectMessage("S1"); }) == 2;
  })) << relay.log();
  EXPECT_EQ(relay.opens(), 2u);
  EXPECT_TRUE(test::waitUntil([&] { return finder->unsentBytes() == 0; }));
}

TEST_F(OONFinderTest, PlayersAreDescribedRegisteredAndHandedOver) {
  if (!test::RunInPrivateNetwork(test::Topology::kLoopback)) return;
  test::RelayPeer relay;
  ASSERT_TRUE(relay.running());
  finder = OONFinder::make(config(relay.endpoint()));
  finder->connectToDeviceWithSessionID("S1");

  // PEERS: players only; an INFOREQUEST with the fixed ping URL to each.
  relay.send({{"PEERS",
               {{{"connection", "tv0"}, {"roles", {"player"}}},
                {{"connection", "obs"}, {"roles", {"observer"}}}}},
              {"SESSION_ID", "S1"}});
  ASSERT_TRUE(peerSaw(relay, [](const Messages& all) {
    return countWhere(all, [](const json& m) { return isSend(m, "tv0", "INFOREQUEST"); }) == 1;
  })) << relay.log();
  for (const auto& m : relay.messages())
    if (isSend(m, "tv0", "INFOREQUEST")) {
      EXPECT_EQ(m["content"], R"({"pingurl":"http://relay-ping.invalid/ping"})");
      EXPECT_TRUE(m["sequencenumber"].is_number());
    }
  auto fresh = finder->deviceForRemoteID("tv0");
  ASSERT_TRUE(fresh);
  EXPECT_EQ(fresh->alias(), "OONTS");
  EXPECT_EQ(fresh->mrType(), 7);
  EXPECT_EQ(fresh->host(), "0.0.0.0");
  EXPECT_FALSE(fresh->uuid());
  EXPECT_FALSE(finder->deviceForRemoteID("obs"));

  struct Row {
    const char* id;
    json properties;
    const char* alias;
    bool registered;
    bool lg, fireTV, cmafUploader;
    const char* host;
  } rows[] = {
      {"tv1",
       {{"manufacturer", "SAMSUNG"}, {"uuid", "u1"}, {"host", "192.168.1.20"}},
       "OONSamsung",
       true,
       false,
       false,
       false,
       "192.168.1.20"},
      {"tv2",
       {{"manufacturer", "Samsung"}, {"uuid", "u2"}, {"localnetwork", "yes"}},
       "OONTS",
       false,
       false,
       false,
       false,
       "0.0.0.0"},
      {"tv3",
       {{"manufacturer", "LG"}, {"CMAF", "yes"}, {"uuid", "u3"}, {"localnetwork", "YES"}},
       "OONCMAFLG",
       true,
       true,
       false,
       true,
       "0.0.0.0"},
      {"tv4",
       {{"manufacturer", "LG"}, {"CMAF", "NO"}, {"uuid", "u4"}},
       "OONTSLG",
       true,
       true,
       false,
       false,
       "0.0.0.0"},
      {"tv5",
       {{"modelName", "Kestrovia FireTV DLNA DMR"}, {"uuid", "u5"}, {"host", "tv.example"}},
       "OONTS",
       true,
       false,
       true,
       false,
       "0.0.0.0"},
      {"tv6",
       {{"uuid", "u6"}, {"host", "127.0.0.1"}, {"CMAF", "YES"}},
       "OONTS",
       true,
       false,
       false,
       false,
       "0.0.0.0"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.id);
    const size_t lgBefore = lgHandOffs.size(), fireTVBefore = fireTVHandOffs.size();
    auto device = describe(relay, row.id, row.properties);
    ASSERT_TRUE(device) << relay.log();
    EXPECT_EQ(device->alias(), row.alias);
    EXPECT_EQ(device->KSTNRendererDevice::alias(), row.alias);  // stored too
    EXPECT_EQ(device->host(), row.host);
    EXPECT_EQ(registered(row.properties["uuid"]) == device, row.registered);
    EXPECT_EQ(lgHandOffs.size() - lgBefore, row.lg ? 1u : 0u);
    EXPECT_EQ(fireTVHandOffs.size() - fireTVBefore, row.fireTV ? 1u : 0u);
    EXPECT_EQ(device->streamer()->isTransportStream(), !row.cmafUploader);
  }

  // Membership without a session ID is ignored; PEER and LOST_CONNECTION in
  // one message: created, then forgotten.
  relay.send({{"PEERS", {{{"connection", "tv7"}, {"roles", {"player"}}}}}});
  relay.send({{"SESSION_ID", "S1"}});
  relay.send({{"PEER", {{"connection", "tv8"}, {"roles", {"player"}}}},
              {"SESSION_ID", "S1"},
              {"LOST_CONNECTION", "tv8"}});
  ASSERT_TRUE(peerSaw(relay, [](const Messages& all) {
    return countWhere(all, [](const json& m) { return isSend(m, "tv8", "INFOREQUEST"); }) == 1;
  }));
  EXPECT_FALSE(finder->deviceForRemoteID("tv7"));
  EXPECT_FALSE(finder->deviceForRemoteID("tv8"));

  // A lost player leaves the table and the registry.
  relay.send({{"LOST_CONNECTION", "tv1"}});
  ASSERT_TRUE(until([&] { return !registered("u1"); }));
  EXPECT_FALSE(finder->deviceForRemoteID("tv1"));
  // The rebuilt list takes back the devices off the local network.
  MainQueue::sync([&] { registry->removeDeviceWithUUID(std::string("u3")); });
  finder->reloadDevices();
  EXPECT_TRUE(registered("u3"));
  EXPECT_FALSE(registered("u2"));
}

TEST_F(OONFinderTest, ControlCommandsAndTheProxyRoad) {
  if (!test::RunInPrivateNetwork(test::Topology::kLoopback)) return;
  test::RelayPeer relay;
  ASSERT_TRUE(relay.running());
  finder = OONFinder::make(config(relay.endpoint()));
  finder->connectToDeviceWithSessionID("S1");
  auto device = describe(relay, "tvP", {{"manufacturer", "SAMSUNG"}, {"uuid", "uP"}});
  ASSERT_TRUE(device);
  ASSERT_TRUE(device->proxyrequired());

  const auto controls = [&] {
    std::vector<std::string> texts;
    for (const auto& m : relay.messages())
      if (isSend(m, "tvP", "PLAYBACKCONTROL")) {
        EXPECT_EQ(m["sequencenumber"], 0);
        EXPECT_TRUE(m["sequencenumber"].is_number_integer());
        texts.push_back(m["content"]);
      }
    return texts;
  };
  finder->seekMedia(0, device);
  finder->seekMedia(95, device);
  finder->pauseMediaOnDevice(device);
  finder->resumeMediaOnDevice(device);
  finder->getPositionFromDevice(device);
  finder->playMedia("http://ignored/", "video/mp2t", device);
  ASSERT_TRUE(until([&] { return controls().size() == 6; })) << relay.log();
  EXPECT_EQ(controls(),
            (std::vector<std::string>{"SEEK_0", "SEEK_95", "PAUSE", "RESUME", "POSITION", "PLAY"}));
  // Proxy road: no piece until a proxy is announced.
  advance(200 * kNsPerMs);
  EXPECT_EQ(engine->pulls, 0);
  EXPECT_EQ(relay.log().find("PIECE"), std::string::npos);

  relay.send({{"PEER", {{"connection", "px"}, {"roles", {"playerproxy"}}}}, {"SESSION_ID", "S1"}});
  ASSERT_TRUE(until([&] { return relay.log().find("PIECE px 3 ") != std::string::npos; }))
      << relay.log();
  EXPECT_EQ(device->proxyID(), "px");
  EXPECT_EQ(relay.log().find("PIECE tvP"), std::string::npos);
  auto proxied = device->streamer();

  // The proxy goes: its uploader stops; a fresh idle one addresses the player.
  relay.send({{"LOST_CONNECTION", "px"}});
  ASSERT_TRUE(until([&] { return device->streamer() != proxied; }));
  EXPECT_TRUE(proxied->isStopped());
  ASSERT_TRUE(until([&] { return !proxied->isPulling(); }));
  EXPECT_EQ(device->streamer()->peer(), "tvP");
  EXPECT_FALSE(device->streamer()->isPulling());
  EXPECT_FALSE(device->proxyID());

  // Playback state: the state scale, and the whole object posted.
  std::vector<UserInfo> posted;
  auto sub = NotificationCenter::defaultCenter().observe(
      OONDevice::kProgressNotification,
      [&](const Notification& n) { posted.push_back(n.userInfo); });
  relay.send(
      {{"contenttype", "PLAYBACKSTATE"},
       {"peer", "tvP"},
       {"content", {{"status", "playing"}, {"position", 12}, {"duration", 0}, {"tier", 2}}}});
  ASSERT_TRUE(until([&] { return !posted.empty(); }));
  EXPECT_EQ(device->playbackState(), 2);
  EXPECT_EQ(std::any_cast<json>(posted[0].at("tier")), 2);
  EXPECT_EQ(std::any_cast<json>(posted[0].at("position")), 12);

  // STOP: sent, and a fresh idle uploader of the same kind.
  auto before = device->streamer();
  finder->stopMediaOnDevice(device);
  ASSERT_TRUE(until([&] { return controls().size() == 7; }));
  EXPECT_EQ(controls().back(), "STOP");
  EXPECT_NE(device->streamer(), before);
  EXPECT_TRUE(device->streamer()->isTransportStream());
  // Unknown devices only log.
  auto stranger = std::make_shared<KSTNRendererDevice>();
  finder->playMedia("u", "t", stranger);
  finder->stopMediaOnDevice(nullptr);
}

}  // namespace
}  // namespace kst
