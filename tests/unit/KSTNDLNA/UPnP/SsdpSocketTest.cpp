// The SSDP sockets against real peers, inside network namespaces the tests
// create (never on the machine's own interfaces).
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <thread>

#include "KSTNDLNA/UPnP/PLT_SsdpNetwork.h"
#include "KSTNDLNA/UPnP/PLT_SsdpTasks.h"
#include "KSTNDLNA/UPnP/PLT_UPnP.h"
#include "SsdpTestPeers.h"
#include "platform/EventLoop.h"
#include "platform/Settings.h"
#include "support/PrivateNetwork.h"

namespace kst::upnp {
namespace {

using kst::test::RunInPrivateNetwork;
using kst::test::Topology;
using test::PacketCapture;
using test::SsdpPackets;
using test::UdpPeer;

// Collects what the SSDP tasks hand to their listeners, from the network thread.
class Recorder : public PLT_SsdpPacketListener, public PLT_SsdpSearchResponseListener {
 public:
  int OnSsdpPacket(const SsdpMessage& request, const PLT_SsdpContext& context) override {
    std::lock_guard lock(mutex_);
    packets.emplace_back(request, context);
    cv_.notify_all();
    return 0;
  }
  int ProcessSsdpSearchResponse(int, const PLT_SsdpContext& context,
                                const SsdpMessage* response) override {
    std::lock_guard lock(mutex_);
    responses.emplace_back(*response, context);
    cv_.notify_all();
    return 0;
  }
  bool waitFor(const std::function<bool()>& pred, int ms = 5000) {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, std::chrono::milliseconds(ms), pred);
  }
  size_t responseCount() {
    std::lock_guard lock(mutex_);
    return responses.size();
  }

  std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<std::pair<SsdpMessage, PLT_SsdpContext>> packets;
  std::vector<std::pair<SsdpMessage, PLT_SsdpContext>> responses;
};

const std::string kAnswer =
    "HTTP/1.1 200 OK\r\nCACHE-CONTROL: max-age=100\r\nEXT:\r\nLOCATION: "
    "http://127.0.0.1:4000/d.xml\r\n"
    "ST: upnp:rootdevice\r\nUSN: uuid:dev-1::upnp:rootdevice\r\n\r\n";

// A search task on 127.0.0.1, its timers on a manual clock, and a fake
// device listening on the group. Built inside the namespace only.
struct LoopbackSearch {
  LoopbackSearch(const std::string& request, int64_t intervalNs)
      : task(PLT_SsdpSearchTask::Create("127.0.0.1", kSsdpGroupAddress, kSsdpPort, request,
                                        intervalNs, recorder, timers)) {}
  UdpPeer device{kSsdpPort, "127.0.0.1"};
  ManualClock clock;
  std::shared_ptr<SerialQueue> timers = std::make_shared<SerialQueue>("test-timers", clock);
  std::shared_ptr<Recorder> recorder = std::make_shared<Recorder>();
  std::shared_ptr<PLT_SsdpSearchTask> task;
};

TEST(SsdpSocket, SearchSendsTwiceWithTtlFourAndReadsAnswersForItsWindow) {
  if (!RunInPrivateNetwork(Topology::kLoopback)) return;

  const std::string request = BuildSsdpSearchRequest("upnp:rootdevice", 5);
  LoopbackSearch search(request, 0);
  auto& device = search.device;
  auto& clock = search.clock;
  auto& timers = search.timers;
  auto& recorder = search.recorder;
  auto& task = search.task;
  ASSERT_TRUE(task);
  const uint16_t port = task->LocalPort();
  EXPECT_TRUE(port >= 1024 && port <= 16023 && port != 1900 && (port < 8080 || port > 8083))
      << port;
  task->Start(0);

  for (int copy = 0; copy < 2; ++copy) {
    auto d = device.receive();
    ASSERT_TRUE(d) << "copy " << copy;
    EXPECT_EQ(d->payload, request);
    EXPECT_EQ(d->ttl, kSsdpSearchTtl);
    EXPECT_EQ(d->fromPort, port);
    auto parsed = ParseSsdpMessage(d->payload);
    ASSERT_TRUE(parsed);
    EXPECT_EQ(*parsed->header("MAN"), "\"ssdp:discover\"");
    EXPECT_EQ(*parsed->header("MX"), "5");
    EXPECT_EQ(parsed->header("User-Agent"), nullptr);
  }

  // Answers come back by unicast to the search socket.
  device.sendTo(kAnswer, "127.0.0.1", port);
  device.sendTo("NOTIFY * HTTP/1.1\r\nNT: x\r\n\r\n", "127.0.0.1", port);  // not an answer: dropped
  device.sendTo(kAnswer, "127.0.0.1", port);
  ASSERT_TRUE(recorder->waitFor([&] { return recorder->responses.size() == 2; }));
  EXPECT_EQ(recorder->responses[0].second.remoteAddress, "127.0.0.1");
  EXPECT_EQ(recorder->responses[0].second.localAddress, "127.0.0.1");
  EXPECT_EQ(*recorder->responses[0].first.header("usn"), "uuid:dev-1::upnp:rootdevice");

  // The window closes after 30 s of the task's clock; later answers are not read.
  clock.advance(PLT_SsdpSearchTask::kReplyWindowNs - kNsPerMs);
  EXPECT_FALSE(task->IsDone());
  clock.advance(2 * kNsPerMs);
  timers->sync([] {});
  EXPECT_TRUE(task->IsDone());
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  device.sendTo(kAnswer, "127.0.0.1", port);
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(recorder->responseCount(), 2u);
}

TEST(SsdpSocket, RepeatingSearchSendsAgainEachInterval) {
  if (!RunInPrivateNetwork(Topology::kLoopback)) return;

  LoopbackSearch search(BuildSsdpSearchRequest("roku:ecp", 5), 5 * kNsPerSec);
  auto& device = search.device;
  auto& clock = search.clock;
  auto& task = search.task;
  ASSERT_TRUE(task);
  task->Start(0);
  ASSERT_TRUE(device.receive());
  ASSERT_TRUE(device.receive());
  EXPECT_FALSE(device.receive(200));
  clock.advance(5 * kNsPerSec + kNsPerMs);
  ASSERT_TRUE(device.receive());
  ASSERT_TRUE(device.receive());
  task->Abort();
  clock.advance(10 * kNsPerSec);
  EXPECT_FALSE(device.receive(300));
}

TEST(SsdpSocket, ListenerHearsAnnouncementsAndDropsWhatIsNotOne) {
  if (!RunInPrivateNetwork(Topology::kLoopback)) return;

  auto listen = PLT_SsdpListenTask::Create();
  auto recorder = std::make_shared<Recorder>();
  listen->AddListener(recorder);
  listen->AddListener(recorder);  // at most once
  ASSERT_EQ(listen->Start(), 0);
  EXPECT_EQ(listen->JoinedAddresses(), std::vector<std::string>{"127.0.0.1"});

  UdpPeer device;
  const std::string notify =
      "NOTIFY * HTTP/1.1\r\nHOST: 239.255.255.250:1900\r\nNT: upnp:rootdevice\r\nNTS: "
      "ssdp:alive\r\n"
      "USN: uuid:dev-1::upnp:rootdevice\r\nLOCATION: http://127.0.0.1:4000/d.xml\r\n\r\n";
  device.sendTo("NOTIFY * HTTP/1.1\r\nX: " + std::string(kSsdpMaxDatagramBytes, 'x') + "\r\n\r\n",
                kSsdpGroupAddress, kSsdpPort, "127.0.0.1");
  device.sendTo(kAnswer, kSsdpGroupAddress, kSsdpPort, "127.0.0.1");  // a response, not a request
  device.sendTo("garbage", kSsdpGroupAddress, kSsdpPort, "127.0.0.1");
  device.sendTo(notify, kSsdpGroupAddress, kSsdpPort, "127.0.0.1");
  ASSERT_TRUE(recorder->waitFor([&] { return !recorder->packets.empty(); }));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  std::lock_guard lock(recorder->mutex_);
  ASSERT_EQ(recorder->packets.size(), 1u);
  EXPECT_EQ(recorder->packets[0].first.method, "NOTIFY");
  EXPECT_EQ(recorder->packets[0].second.remoteAddress, "127.0.0.1");
  listen->Stop();
}

// A socket that sends to the SSDP group over loopback from one address of
// 127.0.0.0/8 (every one of them is local there).
class LoopbackSender {
 public:
  explicit LoopbackSender(const std::string& address) : fd_(socket(AF_INET, SOCK_DGRAM, 0)) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    inet_pton(AF_INET, address.c_str(), &a.sin_addr);
    ok_ = bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    in_addr via{};
    inet_pton(AF_INET, "127.0.0.1", &via);
    ok_ = ok_ && setsockopt(fd_, IPPROTO_IP, IP_MULTICAST_IF, &via, sizeof via) == 0;
  }
  ~LoopbackSender() { close(fd_); }
  LoopbackSender(const LoopbackSender&) = delete;
  LoopbackSender& operator=(const LoopbackSender&) = delete;
  bool ok() const { return ok_; }
  void send(const std::string& payload) {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(kSsdpPort);
    inet_pton(AF_INET, kSsdpGroupAddress, &to.sin_addr);
    (void)sendto(fd_, payload.data(), payload.size(), 0, reinterpret_cast<sockaddr*>(&to),
                 sizeof to);
  }

 private:
  int fd_;
  bool ok_ = false;
};

std::string Alive(const std::string& host, const std::string& uuid, const std::string& nt) {
  const std::string usn = nt.starts_with("uuid:") ? nt : "uuid:" + uuid + "::" + nt;
  return "NOTIFY * HTTP/1.1\r\nHOST: 239.255.255.250:1900\r\nCACHE-CONTROL: max-age=1800\r\n"
         "LOCATION: http://" +
         host + ":49152/" + uuid + ".xml\r\nNT: " + nt +
         "\r\nNTS: ssdp:alive\r\nSERVER: Linux/6.1 UPnP/1.0 Flood/1.0\r\nUSN: " + usn + "\r\n\r\n";
}

// Counts what reaches the listeners; the first call holds the network thread
// until the test lets it go, as a slow listener does while a flood arrives.
class HeldRecorder : public PLT_SsdpPacketListener {
 public:
  int OnSsdpPacket(const SsdpMessage& request, const PLT_SsdpContext& context) override {
    std::unique_lock lock(mutex_);
    cv_.wait_for(lock, std::chrono::seconds(60), [&] { return released_; });
    if (context.remoteAddress == "127.0.0.2") {
      tv.push_back(*request.header("USN"));
      tvAt.push_back(heard);
    }
    ++heard;
    cv_.notify_all();
    return 0;
  }
  void release() {
    std::lock_guard lock(mutex_);
    released_ = true;
    cv_.notify_all();
  }
  bool waitFor(const std::function<bool()>& pred, int seconds) {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, std::chrono::seconds(seconds), pred);
  }

  std::mutex mutex_;
  std::condition_variable cv_;
  bool released_ = false;
  size_t heard = 0;
  std::vector<std::string> tv;
  std::vector<size_t> tvAt;  // how many were heard before each of the TV's
};

// 200 addresses announce 8 devices each (3 NOTIFYs a device), three times,
// about 5,000 datagrams a second, while the listener is held; the TV, a
// quiet host of its own, announces itself 6 times in between. Every one of
// the TV's announcements reaches the listener once it goes on.
TEST(SsdpSocket, AFloodFromManyAddressesKeepsNoAnnouncementOfAQuietHostOut) {
  if (!RunInPrivateNetwork(Topology::kLoopback)) return;

  auto listen = PLT_SsdpListenTask::Create();
  auto recorder = std::make_shared<HeldRecorder>();
  listen->AddListener(recorder);
  ASSERT_EQ(listen->Start(), 0);

  constexpr int kAddresses = 200, kDevices = 8, kRounds = 3;
  std::vector<std::unique_ptr<LoopbackSender>> flood;
  for (int a = 0; a < kAddresses; ++a) {
    flood.push_back(std::make_unique<LoopbackSender>("127.0.1." + std::to_string(a + 1)));
    ASSERT_TRUE(flood.back()->ok()) << a;
  }
  LoopbackSender tv("127.0.0.2");
  ASSERT_TRUE(tv.ok());

  std::vector<std::string> tvSent;
  int sent = 0;
  for (int round = 0; round < kRounds; ++round) {
    for (int d = 0; d < kDevices; ++d) {
      for (int a = 0; a < kAddresses; ++a) {
        const std::string host = "127.0.1." + std::to_string(a + 1);
        const std::string uuid = "flood-" + std::to_string(a) + "-" + std::to_string(d);
        for (const std::string& nt : {std::string("upnp:rootdevice"), "uuid:" + uuid,
                                      std::string("urn:schemas-upnp-org:device:MediaRenderer:1")})
          flood[a]->send(Alive(host, uuid, nt));
        sent += 3;
        // About 5,000 a second; the TV speaks up now and then, well past
        // what the socket holds unread.
        if (sent % 60 == 0) std::this_thread::sleep_for(std::chrono::milliseconds(12));
        if (sent % 2400 == 0 && tvSent.size() < 6) {
          tvSent.push_back("uuid:tv::urn:schemas-upnp-org:device:MediaRenderer:" +
                           std::to_string(tvSent.size() + 1));
          tv.send(Alive("127.0.0.2", "tv", tvSent.back().substr(9)));
        }
      }
    }
  }
  ASSERT_EQ(tvSent.size(), 6u);

  recorder->release();
  (void)recorder->waitFor([&] { return recorder->tv.size() >= tvSent.size(); }, 30);
  {
    std::lock_guard lock(recorder->mutex_);
    std::sort(recorder->tv.begin(), recorder->tv.end());
    EXPECT_EQ(recorder->tv, tvSent) << "after " << recorder->heard << " datagrams";
  }
  listen->Stop();
}

// What the listen thread has read: it asks the resolver once per datagram,
// before it queues that datagram's batch.
struct ReadCount {
  std::mutex mutex;
  std::condition_variable cv;
  size_t read = 0;
  bool waitFor(size_t n) {
    std::unique_lock lock(mutex);
    return cv.wait_for(lock, std::chrono::seconds(30), [&] { return read >= n; });
  }
  size_t count() {
    std::lock_guard lock(mutex);
    return read;
  }
};

// 200 addresses of one machine (one link-layer address) are one sender: a
// quiet host's announcements take every other turn behind that machine's
// flood, where 200 senders would put each of them behind 200 others.
//
// The fair queue's promise is checked whatever the batching: each burst is
// sent only once the listen thread has read the one before (the kernel's
// buffer never overflows, however late the thread runs), and the listener is
// released only once everything sent is queued, so the order heard is the
// queue's alone.
TEST(SsdpSocket, OneMachinesManyAddressesAreOneSender) {
  if (!RunInPrivateNetwork(Topology::kLoopback)) return;

  auto reads = std::make_shared<ReadCount>();
  auto listen = PLT_SsdpListenTask::Create(
      kSsdpPort, [reads](std::string_view ip) -> std::optional<std::string> {
        const bool flood = ip.starts_with("127.0.1.");
        if (flood || ip == "127.0.0.2") {
          std::lock_guard lock(reads->mutex);
          ++reads->read;
          reads->cv.notify_all();
        }
        if (flood) return "02:00:00:00:00:01";
        return std::nullopt;
      });
  auto recorder = std::make_shared<HeldRecorder>();
  listen->AddListener(recorder);
  ASSERT_EQ(listen->Start(), 0);

  constexpr int kAddresses = 200;
  std::vector<std::unique_ptr<LoopbackSender>> flood;
  for (int a = 0; a < kAddresses; ++a) {
    flood.push_back(std::make_unique<LoopbackSender>("127.0.1." + std::to_string(a + 1)));
    ASSERT_TRUE(flood.back()->ok()) << a;
  }
  LoopbackSender tv("127.0.0.2");
  ASSERT_TRUE(tv.ok());
  int tvSent = 0;
  size_t sent = 0;
  for (int a = 0; a < 6 * kAddresses; ++a) {
    const std::string host = "127.0.1." + std::to_string(a % kAddresses + 1);
    flood[a % kAddresses]->send(Alive(host, "flood-" + std::to_string(a), "upnp:rootdevice"));
    ++sent;
    if (a % kAddresses == kAddresses - 1) {
      tv.send(
          Alive("127.0.0.2", "tv", "urn:schemas-upnp-org:service:S:" + std::to_string(++tvSent)));
      ++sent;
    }
    if (a % 60 == 59)
      ASSERT_TRUE(reads->waitFor(sent)) << "read " << reads->count() << " of " << sent;
  }
  ASSERT_TRUE(reads->waitFor(sent)) << "read " << reads->count() << " of " << sent;
  // One more from the flood, read by a later batch than all the rest: once
  // the listen thread asks about it, everything before it is queued.
  flood[0]->send(Alive("127.0.1.1", "flood-last", "upnp:rootdevice"));
  ASSERT_TRUE(reads->waitFor(sent + 1));

  recorder->release();
  ASSERT_TRUE(recorder->waitFor([&] { return recorder->tv.size() == 6; }, 30));
  std::lock_guard lock(recorder->mutex_);
  // Behind at most one turn's worth taken before the TV spoke, then every other one.
  for (size_t k = 0; k < recorder->tvAt.size(); ++k)
    EXPECT_LE(recorder->tvAt[k], 16 + 2 * (k + 1)) << "the TV's announcement " << k + 1;
  listen->Stop();
}

// With the allow list naming "en0", a second multicast interface of the
// namespace sees no SSDP at all (no join, no search); without it, both take part.
TEST(SsdpSocket, AllowListKeepsSsdpOnTheNamedInterface) {
  if (!RunInPrivateNetwork(Topology::kVethPair)) return;
  // A second interface in the control namespace: one end of a veth pair of its own.
  ASSERT_EQ(
      kst::test::runShell(
          "ip link add dummy0 type veth peer name dummy1 && ip addr add 10.88.0.1/24 dev dummy0 && "
          "ip link set dummy1 up && ip link set dummy0 up")
          .status,
      0);

  // The engine joins the group and the control point searches, as in the product.
  auto searchOnce = [] {
    PLT_UPnP upnp;
    auto cp = PLT_CtrlPoint::Create();
    EXPECT_EQ(upnp.AddCtrlPoint(cp), NPT_SUCCESS);
    EXPECT_EQ(upnp.Start(), NPT_SUCCESS);
    auto joined = upnp.GetListenTask().JoinedAddresses();
    EXPECT_EQ(cp->Search(NPT_HttpUrl("http://239.255.255.250:1900/*"), "upnp:rootdevice", 5, 0, 0),
              NPT_SUCCESS);
    // Lets the network thread send before the engine stops the searches.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(upnp.Stop(), NPT_SUCCESS);
    return joined;
  };

  {
    PacketCapture en0("en0"), dummy("dummy0"), lo("lo");
    EXPECT_EQ(searchOnce(), (std::vector<std::string>{kst::test::kControlAddress, "10.88.0.1"}));
    EXPECT_EQ(SsdpPackets(en0.drain()).size(), 2u);
    EXPECT_EQ(SsdpPackets(dummy.drain()).size(), 2u);
    EXPECT_TRUE(SsdpPackets(lo.drain()).empty());
  }

  Settings::standard().set(kSsdpInterfaceAllowListKey, nlohmann::json::array({"en0"}));
  PacketCapture en0("en0"), dummy("dummy0"), lo("lo");
  EXPECT_EQ(searchOnce(), std::vector<std::string>{kst::test::kControlAddress});
  auto seen = SsdpPackets(en0.drain());
  ASSERT_EQ(seen.size(), 2u);
  for (const auto& p : seen) {
    EXPECT_EQ(p.ttl, kSsdpSearchTtl);
    EXPECT_EQ(p.dst, kSsdpGroupAddress);
    EXPECT_EQ(p.dstPort, kSsdpPort);
    EXPECT_NE(p.payload.find("MAN: \"ssdp:discover\"\r\n"), std::string::npos);
    EXPECT_NE(p.payload.find("MX: 5\r\n"), std::string::npos);
    EXPECT_EQ(p.payload.find("User-Agent"), std::string::npos);
  }
  EXPECT_TRUE(SsdpPackets(dummy.drain()).empty());
  EXPECT_TRUE(SsdpPackets(lo.drain()).empty());
}

}  // namespace
}  // namespace kst::upnp

namespace kst::upnp {
namespace {

TEST(SsdpEngine, StartsItsControlPointsAndSearchesByTheirRules) {
  if (!kst::test::RunInPrivateNetwork(kst::test::Topology::kLoopback)) return;

  test::UdpPeer device(kSsdpPort, "127.0.0.1");
  ManualClock clock;
  PLT_UPnP upnp;
  ASSERT_EQ(upnp.Start(), NPT_SUCCESS);
  EXPECT_EQ(upnp.Start(), NPT_ERROR_INVALID_STATE);
  EXPECT_TRUE(upnp.IsRunning());

  // Added to a running engine: started at once. MX 0 becomes 1, a 2 s repeat 5 s.
  auto cp = PLT_CtrlPoint::Create({}, clock);
  ASSERT_EQ(upnp.AddCtrlPoint(cp), NPT_SUCCESS);
  EXPECT_TRUE(cp->IsStarted());
  ASSERT_EQ(
      cp->Search(NPT_HttpUrl("http://239.255.255.250:1900/*"), "roku:ecp", 0, 2 * kNsPerSec, 0),
      NPT_SUCCESS);
  for (int copy = 0; copy < 2; ++copy) {
    auto d = device.receive();
    ASSERT_TRUE(d);
    auto m = ParseSsdpMessage(d->payload);
    ASSERT_TRUE(m);
    EXPECT_EQ(*m->header("MX"), "1");
    EXPECT_EQ(*m->header("ST"), "roku:ecp");
    EXPECT_EQ(*m->header("Host"), "239.255.255.250:1900");
  }
  clock.advance(4900 * kNsPerMs);
  EXPECT_FALSE(device.receive(300));
  clock.advance(200 * kNsPerMs);
  EXPECT_TRUE(device.receive());
  EXPECT_TRUE(device.receive());

  // Stopping the engine stops its control points and their searches.
  EXPECT_EQ(upnp.Stop(), NPT_SUCCESS);
  EXPECT_FALSE(cp->IsStarted());
  EXPECT_EQ(upnp.Stop(), NPT_ERROR_INVALID_STATE);
  clock.advance(10 * kNsPerSec);
  EXPECT_FALSE(device.receive(300));
}

}  // namespace
}  // namespace kst::upnp
