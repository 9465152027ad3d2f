// The hostile cases of device discovery run against both searches: the UPnP
// control point (PLT_CtrlPoint) and the webOS search (SSDPDiscoveryProvider).
// Each is driven the same way: datagrams handed in as its listener hands
// them, from any 127.x.y.z address (each plays a machine of the LAN), the
// TV a loopback HTTP server that serves a renderer description naming its
// UUID, its machine's SSDP port a socket that answers direct searches. All
// in a loopback namespace the test makes, in real time.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "KSTNCommon/KSTNNetworking.h"
#include "KSTNDLNA/UPnP/PLT_CtrlPoint.h"
#include "KSTNDLNA/UPnP/PLT_SsdpMessage.h"
#include "drivers/lg/SSDPDiscoveryProvider.h"
#include "drivers/lg/SSDPSocketListener.h"
#include "support/ClosedPorts.h"
#include "support/Gate.h"
#include "support/LoopbackHttpServer.h"
#include "support/NetworkThread.h"
#include "support/PrivateNetwork.h"
#include "support/RequestRate.h"
#include "support/TestEnvironment.h"
#include "support/WaitUntil.h"
#include "unit/KSTNDLNA/UPnP/CtrlPointTestDevices.h"
#include "unit/KSTNDLNA/UPnP/SsdpTestPeers.h"

namespace kst {
namespace {

using test::ClosedPorts;
using test::RunInPrivateNetwork;
using test::Topology;
using upnp::test::DeviceXml;
using upnp::test::kRendererServices;
using upnp::test::kRendererType;
using upnp::test::RootXml;
using upnp::test::ScpdXml;
using upnp::test::XmlAnswer;

constexpr int64_t kListedWithinNs = 30 * kNsPerSec;

// ---- the search under test ----

// What the cases need of a search: hear a datagram as from a sender, say
// where a UUID is listed (found), whether a sender's machine holds it.
class SearchUnderTest {
 public:
  virtual ~SearchUnderTest() = default;
  // The NT and ST of the datagrams it heeds.
  virtual std::string type() const = 0;
  virtual void hear(const std::string& datagram, const std::string& from) = 0;
  // The description URL `uuid` is listed at; empty when it is not.
  virtual std::string listedAt(const std::string& uuid) = 0;
  // The machine of `ip` holds `uuid` (proved it at a location there).
  virtual bool holds(const std::string& uuid, const std::string& ip) = 0;
  // Known from an earlier run: `machine` proved `uuid` at `location`.
  virtual void remember(const std::string& uuid, const std::string& machine,
                        const std::string& location) = 0;
  // What `ip` announces at `location` is not fetched now.
  virtual bool heldBack(const std::string& ip, const std::string& location) = 0;
  // The lease of the listing of `uuid`, in seconds; none when it is not listed.
  virtual std::optional<int64_t> leaseSec(const std::string& uuid) = 0;
  // Stopped and started again.
  virtual void restart() = 0;
  // Where its searches sent to one machine run.
  virtual boost::asio::io_context& io() = 0;
};

class ControlPointSearch : public SearchUnderTest {
 public:
  ControlPointSearch() {
    cp_->AddListener(&listener_);
    // The listen task is never started: datagrams are handed in.
    EXPECT_EQ(cp_->Start(*listen_), upnp::NPT_SUCCESS);
  }
  ~ControlPointSearch() override {
    (void)cp_->Stop(*listen_);
    cp_->RemoveListener(&listener_);
  }
  std::string type() const override { return "upnp:rootdevice"; }
  void hear(const std::string& datagram, const std::string& from) override {
    const auto message = upnp::ParseSsdpMessage(datagram);
    ASSERT_TRUE(message) << datagram;
    const auto context = upnp::test::From(from);
    if (datagram.starts_with("HTTP/"))
      (void)cp_->ProcessSsdpSearchResponse(0, context, &*message);
    else
      (void)cp_->OnSsdpPacket(*message, context);
  }
  std::string listedAt(const std::string& uuid) override {
    upnp::PLT_DeviceDataReference root;
    if (cp_->FindDevice(uuid, root, true) != upnp::NPT_SUCCESS) return {};
    return root->GetDescriptionUrl();
  }
  bool holds(const std::string& uuid, const std::string& ip) override {
    return cp_->IsHolder(uuid, ip);
  }
  void remember(const std::string& uuid, const std::string& machine,
                const std::string& location) override {
    cp_->RememberHolder(uuid, machine, location);
  }
  bool heldBack(const std::string& ip, const std::string& location) override {
    return cp_->IsRefused(ip, location);
  }
  std::optional<int64_t> leaseSec(const std::string& uuid) override {
    upnp::PLT_DeviceDataReference root;
    if (cp_->FindDevice(uuid, root, true) != upnp::NPT_SUCCESS) return std::nullopt;
    return root->GetLeaseTime();
  }
  void restart() override {
    ASSERT_EQ(cp_->Stop(*listen_), upnp::NPT_SUCCESS);
    ASSERT_EQ(cp_->Start(*listen_), upnp::NPT_SUCCESS);
  }
  boost::asio::io_context& io() override { return KSTNNetworking::networkContext(); }

 private:
  std::shared_ptr<upnp::PLT_CtrlPoint> cp_ = upnp::PLT_CtrlPoint::Create();
  upnp::test::RecordingListener listener_;
  std::shared_ptr<upnp::PLT_SsdpListenTask> listen_ = upnp::PLT_SsdpListenTask::Create();
};

class WebOSSearch : public SearchUnderTest {
 public:
  WebOSSearch()
      : provider_(SSDPDiscoveryProvider::create(network_.io())),
        socket_(
            SSDPSocketListener::create(SSDPDiscoveryProvider::kGroupAddress, 0, network_.io())) {
    provider_->startDiscovery();
  }
  ~WebOSSearch() override { provider_->stopDiscovery(); }
  std::string type() const override { return SSDPDiscoveryProvider::kServiceFilter; }
  void hear(const std::string& datagram, const std::string& from) override {
    provider_->socketDidReceiveData(*socket_, datagram, from);
  }
  std::string listedAt(const std::string& uuid) override {
    for (const auto& found : provider_->foundServices())
      if (found.UUID == uuid) return found.commandURL.value_or("");
    return {};
  }
  bool holds(const std::string& uuid, const std::string& ip) override {
    const auto location = provider_->holderLocation(uuid);
    return location && location->starts_with("http://" + ip + ":");
  }
  void remember(const std::string& uuid, const std::string& machine,
                const std::string& location) override {
    provider_->rememberHolder(uuid, machine, location);
  }
  bool heldBack(const std::string& ip, const std::string& location) override {
    return provider_->isHeldBack(ip, location);
  }
  std::optional<int64_t> leaseSec(const std::string& uuid) override {
    return provider_->leaseSecOf(uuid);
  }
  void restart() override {
    provider_->stopDiscovery();
    provider_->startDiscovery();
  }
  boost::asio::io_context& io() override { return network_.io(); }

 private:
  test::NetworkThread network_;
  std::shared_ptr<SSDPDiscoveryProvider> provider_;
  std::shared_ptr<SSDPSocketListener> socket_;
};

enum class Search { kControlPoint, kWebOS };

void PrintTo(Search search, std::ostream* os) {
  *os << (search == Search::kControlPoint ? "the control point" : "the webOS search");
}

// ---- the LAN around it ----

// An announcement of `uuid` for a search of `type`.
std::string Notify(const std::string& type, const std::string& uuid, const std::string& nts,
                   const std::string& location, int64_t maxAgeSec = 1800) {
  return "NOTIFY * HTTP/1.1\r\nHOST: 239.255.255.250:1900\r\nCACHE-CONTROL: max-age=" +
         std::to_string(maxAgeSec) + "\r\nLOCATION: " + location + "\r\nNT: " + type +
         "\r\nNTS: " + nts + "\r\nUSN: uuid:" + uuid + "::" + type + "\r\n\r\n";
}

std::string DescriptionOf(const std::string& uuid) {
  return RootXml(DeviceXml(kRendererType, "uuid:" + uuid, "TV", kRendererServices));
}

bool IsScpd(const std::string& target) {
  return std::ranges::any_of(kRendererServices,
                             [&](const auto& s) { return s.scpdPath == target; });
}

// Description requests a server saw in each second (service descriptions,
// which only the control point fetches, apart).
class RequestsPerSecond {
 public:
  void note() {
    std::lock_guard lock(mutex_);
    ++counts_[Clock::system().nowNs() / kNsPerSec];
  }
  void clear() {
    std::lock_guard lock(mutex_);
    counts_.clear();
  }
  size_t most() const {
    std::lock_guard lock(mutex_);
    size_t most = 0;
    for (const auto& [second, n] : counts_) most = std::max(most, n);
    return most;
  }
  size_t total() const {
    std::lock_guard lock(mutex_);
    size_t total = 0;
    for (const auto& [second, n] : counts_) total += n;
    return total;
  }

 private:
  mutable std::mutex mutex_;
  std::map<int64_t, size_t> counts_;
};

// When each request came to a machine (Clock::system), and the most in any
// second of them: a sliding window, both ends counted.
class RequestTimes {
 public:
  void note() {
    std::lock_guard lock(mutex_);
    times_.push_back(Clock::system().nowNs());
  }
  void clear() {
    std::lock_guard lock(mutex_);
    times_.clear();
  }
  std::vector<int64_t> times() const {
    std::lock_guard lock(mutex_);
    return times_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<int64_t> times_;
};

// A device host at `address` (a free port unless given): /tv.xml is the
// description of `uuid`, and with `everywhere` every other path is too;
// each other path 404.
class DeviceHost {
 public:
  DeviceHost(const std::string& address, std::string uuid, unsigned short port = 0,
             bool everywhere = false)
      : uuid_(std::move(uuid)),
        server_(
            [this, everywhere](const test::RecordedRequest& r) {
              all_.note();
              if (IsScpd(r.target)) {
                ++scpds_;
                return XmlAnswer(ScpdXml());
              }
              requests_.note();
              if (r.target == "/tv.xml" || everywhere) return XmlAnswer(DescriptionOf(uuid_));
              return test::CannedResponse{404, {}, "not found"};
            },
            {.address = address, .port = port}) {}
  std::string url(const std::string& path = "/tv.xml") const { return server_.baseURL() + path; }
  unsigned short port() const { return server_.port(); }
  const RequestsPerSecond& requests() const { return requests_; }
  // Every request (service descriptions too), by time.
  const RequestTimes& all() const { return all_; }
  // Service descriptions asked for (the control point's, once it listed the device).
  size_t scpds() const { return scpds_; }
  // Requests are counted from now on.
  void clearRequests() {
    requests_.clear();
    all_.clear();
  }

 private:
  std::string uuid_;
  RequestsPerSecond requests_;
  RequestTimes all_;
  std::atomic<size_t> scpds_{0};
  test::LoopbackHttpServer server_;
};

// The CPU time of this process (every thread) so far, in seconds.
double CpuSeconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

double SecondsSince(int64_t startNs) {
  return static_cast<double>(Clock::system().nowNs() - startNs) / kNsPerSec;
}

// The TV is at 127.0.0.44 and its machine answers searches there; the
// hostile machine is 127.0.0.2.
constexpr const char* kTVAddress = "127.0.0.44";
constexpr const char* kHostileAddress = "127.0.0.2";

// The search of `which` in a loopback namespace of the test's own, and the
// LAN around it. inNamespace_ is false when the test is skipped.
class SearchesFixture : public test::MainQueueTest {
 protected:
  void start(Search which) {
    inNamespace_ = RunInPrivateNetwork(Topology::kLoopback);
    if (!inNamespace_) return;
    if (which == Search::kControlPoint)
      search_ = std::make_unique<ControlPointSearch>();
    else
      search_ = std::make_unique<WebOSSearch>();
  }
  void TearDown() override {
    search_.reset();
    test::MainQueueTest::TearDown();
  }

  void hear(const std::string& datagram, const std::string& from) { search_->hear(datagram, from); }
  void alive(const std::string& uuid, const std::string& location, const std::string& from) {
    hear(Notify(search_->type(), uuid, "ssdp:alive", location), from);
  }
  // Runs in steps of 50 ms for at most `ns`: `each` every step, until `done`.
  bool run(
      int64_t ns, const std::function<bool()>& done, const std::function<void()>& each = [] {}) {
    const int64_t end = Clock::system().nowNs() + ns;
    for (;;) {
      each();
      if (runUntil(done, 50)) return true;
      if (Clock::system().nowNs() >= end) return false;
    }
  }
  // `uuid` at `host` is listed there within 30 s of its announcement.
  bool listed(const std::string& uuid, const DeviceHost& host, const std::string& address) {
    alive(uuid, host.url(), address);
    return run(kListedWithinNs, [&] { return search_->listedAt(uuid) == host.url(); });
  }
  // `perSec` datagrams a second from `from`, one step's worth each call:
  // each announces `uuid` at the next of `locations`.
  std::function<void()> flood(std::vector<std::string> locations, int perSec,
                              const std::string& uuid, const std::string& from) {
    return
        [this, locations = std::move(locations), perSec, uuid, from, next = size_t{0}]() mutable {
          for (int i = 0; i < perSec / 20; ++i)
            alive(uuid, locations[next++ % locations.size()], from);
        };
  }

  bool inNamespace_ = false;
  std::unique_ptr<SearchUnderTest> search_;
};

class BothSearchesTest : public SearchesFixture, public ::testing::WithParamInterface<Search> {
 protected:
  void SetUp() override {
    SearchesFixture::SetUp();
    start(GetParam());
  }
};

// ---- the TV restarting amid forged datagrams ----

enum class Forged {
  kClosedPorts,   // closed ports of the TV's host, named in turn
  kFreshPorts,    // a new closed port of the TV's host each datagram
  kOldPortPaths,  // paths on the TV's old port, named in turn
};

struct RestartCase {
  const char* tag;  // the test's name
  const char* name;
  Forged forged;
  size_t count;  // ports or paths named in turn
  int perSec;
  bool machineAnswers;  // its machine answers a search sent to it
};

void PrintTo(const RestartCase& c, std::ostream* os) { *os << c.name; }

class RestartTest : public SearchesFixture,
                    public ::testing::WithParamInterface<std::tuple<Search, RestartCase>> {
 protected:
  void SetUp() override {
    SearchesFixture::SetUp();
    start(std::get<0>(GetParam()));
  }
  // The TV is off this long amid the flood before it restarts.
  static constexpr int64_t kOffNs = 2 * kNsPerSec;
  // The TV, listed, is switched off amid `c`'s datagrams, forged with its
  // address and UUID, and restarts on a new port; it announces itself once
  // a second there. It is listed there within 30 s.
  void restartAmid(const RestartCase& c) {
    upnp::test::AnsweringMachine machine(kTVAddress);
    ASSERT_TRUE(machine.ok());
    auto tv = std::make_unique<DeviceHost>(kTVAddress, "tv");
    machine.answerWith("tv", tv->url());
    ASSERT_TRUE(listed("tv", *tv, kTVAddress));
    const unsigned short oldPort = tv->port();
    std::vector<std::string> locations;
    if (c.forged == Forged::kOldPortPaths) {
      for (size_t i = 0; i < c.count; ++i)
        locations.push_back("http://" + std::string(kTVAddress) + ":" + std::to_string(oldPort) +
                            "/p" + std::to_string(i) + ".xml");
    } else {
      for (const auto port : ClosedPorts(kTVAddress, c.count))
        locations.push_back("http://" + std::string(kTVAddress) + ":" + std::to_string(port) +
                            "/tv.xml");
      ASSERT_EQ(locations.size(), c.count);
    }
    auto forged = flood(locations, c.perSec, "tv", kTVAddress);
    // A fresh port each datagram: below the ephemeral range, where nothing
    // of this namespace listens.
    if (c.forged == Forged::kFreshPorts) {
      forged = [this, perSec = c.perSec, next = 0]() mutable {
        for (int i = 0; i < perSec / 20; ++i, ++next)
          alive("tv",
                "http://" + std::string(kTVAddress) + ":" + std::to_string(1025 + next % 30000) +
                    "/tv.xml",
                kTVAddress);
      };
    }
    // Off (its machine silent too) while the flood runs, then on at a new port.
    tv.reset();
    machine.answerWith({}, {});
    run(
        kOffNs, [] { return false; }, forged);
    do tv = std::make_unique<DeviceHost>(kTVAddress, "tv");
    while (tv->port() == oldPort);
    machine.answerWith(c.machineAnswers ? "tv" : "", c.machineAnswers ? tv->url() : "");
    const int64_t on = Clock::system().nowNs();
    int64_t announced = 0;
    const bool ok = run(
        kListedWithinNs, [&] { return search_->listedAt("tv") == tv->url(); },
        [&] {
          forged();
          if (Clock::system().nowNs() - announced >= kNsPerSec) {
            announced = Clock::system().nowNs();
            alive("tv", tv->url(), kTVAddress);
          }
        });
    const double seconds = SecondsSince(on);
    EXPECT_TRUE(ok) << "listed at \"" << search_->listedAt("tv") << "\"";
    std::printf(
        "[ LISTED   ] %s: %s on its new port after %.2f s (bound 30 s); %zu searches of its "
        "machine; at most %zu requests a second at the TV\n",
        c.name, ok ? "listed" : "not listed", seconds, machine.searches(), tv->requests().most());
  }
};

TEST_P(RestartTest, TheTVRestartingOnANewPortIsListedWithin30s) {
  // Datagrams forged with the TV's address and UUID name closed ports of its
  // host, or paths on its old port, over and over; they only make its
  // machine asked, never its location believed. Where its machine does not
  // answer, the TV's own announcements are fetched at its machine's turns.
  if (!inNamespace_) return;
  restartAmid(std::get<1>(GetParam()));
}

// ---- the known places ----

TEST_P(BothSearchesTest, TheTVsKnownLocationIsNeverBehindAnotherMachinesHeldDevices) {
  // The hostile machine holds 16 UUIDs (remembered at locations of its own)
  // whose descriptions trickle and are announced again and again, and
  // datagrams name 64 closed ports at the TV's address. The TV, gone (a
  // byebye, its location silent), comes back at its own location: it is
  // listed within 30 s.
  if (!inNamespace_) return;
  auto tv = std::make_unique<DeviceHost>(kTVAddress, "tv");
  ASSERT_TRUE(listed("tv", *tv, kTVAddress));
  const unsigned short port = tv->port();
  const std::string location = tv->url();
  tv.reset();
  hear(Notify(search_->type(), "tv", "ssdp:byebye", location), kTVAddress);
  ASSERT_TRUE(run(kListedWithinNs, [&] { return search_->listedAt("tv").empty(); }));

  test::LoopbackHttpServer trickle(
      [](const test::RecordedRequest&) {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        return test::CannedResponse{404, {}, ""};
      },
      {.address = kHostileAddress});
  std::vector<std::string> held;
  for (int i = 0; i < 16; ++i) {
    held.push_back(trickle.baseURL() + "/h" + std::to_string(i) + ".xml");
    search_->remember("h" + std::to_string(i), kHostileAddress, held.back());
  }
  std::vector<std::string> forged;
  for (const auto p : ClosedPorts(kTVAddress, 64))
    forged.push_back("http://" + std::string(kTVAddress) + ":" + std::to_string(p) + "/tv.xml");
  auto forgedFlood = flood(forged, 2000, "tv", kTVAddress);
  const auto each = [&] {
    forgedFlood();
    for (size_t i = 0; i < held.size(); ++i)
      alive("h" + std::to_string(i), held[i], kHostileAddress);
  };
  run(
      2 * kNsPerSec, [] { return false; }, each);
  tv = std::make_unique<DeviceHost>(kTVAddress, "tv", port);
  ASSERT_EQ(tv->url(), location);
  const int64_t on = Clock::system().nowNs();
  int64_t announced = 0;
  const bool ok = run(
      kListedWithinNs, [&] { return search_->listedAt("tv") == location; },
      [&] {
        each();
        if (Clock::system().nowNs() - announced >= kNsPerSec) {
          announced = Clock::system().nowNs();
          alive("tv", location, kTVAddress);
        }
      });
  EXPECT_TRUE(ok) << "listed at \"" << search_->listedAt("tv") << "\"";
  std::printf("[ LISTED   ] at its known location after %.2f s (bound 30 s)\n", SecondsSince(on));
}

// ---- each machine's cost a rate ----

struct FloodCase {
  const char* name;
  bool atTheTV;  // the datagrams' sender is the TV's address, else the hostile's
  int perSec;
  const char* uuid;  // announced at a new path each datagram
  // The hostile machine answered at a location of its own before the flood
  // (a device of its own listed), so its machine is known from the start.
  bool hostileKnown;
};

class BothSearchesRateTest : public BothSearchesTest {
 protected:
  // `c`'s datagrams for 5 s while the TV, listed, announces itself each
  // second: the requests each machine sees in a second, and the TV keeps
  // its UUID.
  void floodAndCount(const FloodCase& c) {
    constexpr int64_t kFloodNs = 5 * kNsPerSec;
    DeviceHost tv(kTVAddress, "tv");
    DeviceHost hostile(kHostileAddress, c.uuid, 0, true);
    ASSERT_TRUE(listed("tv", tv, kTVAddress));
    if (c.hostileKnown) {
      DeviceHost own(kHostileAddress, "hostile-own");
      ASSERT_TRUE(listed("hostile-own", own, kHostileAddress));
    }
    if (c.uuid == std::string("own")) ASSERT_TRUE(listed("own", hostile, kHostileAddress));
    const DeviceHost& host = c.atTheTV ? tv : hostile;
    const std::string from = c.atTheTV ? kTVAddress : kHostileAddress;
    // Counted from the flood's start (the listings' requests apart).
    tv.clearRequests();
    hostile.clearRequests();
    int n = 0;
    int64_t announced = 0;
    bool lost = false;
    const int64_t start = Clock::system().nowNs();
    const double cpuBefore = CpuSeconds();
    run(
        kFloodNs, [] { return false; },
        [&] {
          for (int i = 0; i < c.perSec / 20; ++i)
            alive(c.uuid, host.url("/m" + std::to_string(++n) + ".xml"), from);
          if (Clock::system().nowNs() - announced >= kNsPerSec) {
            announced = Clock::system().nowNs();
            alive("tv", tv.url(), kTVAddress);
          }
          lost |= search_->listedAt("tv") != tv.url();
        });
    std::printf(
        "[ REQUESTS ] %s, %d datagrams a second for %.1f s: at the TV at most %zu a second "
        "(%zu in all), at the hostile machine at most %zu (%zu); the test process (search, "
        "datagrams and peers together, ASan or not as built) at %.2f core\n",
        c.name, c.perSec, SecondsSince(start), tv.requests().most(), tv.requests().total(),
        hostile.requests().most(), hostile.requests().total(),
        (CpuSeconds() - cpuBefore) / SecondsSince(start));
    EXPECT_LE(tv.requests().most(), 10u);
    EXPECT_LE(hostile.requests().most(), 10u);
    EXPECT_FALSE(lost) << "the TV lost its UUID";
  }
};

TEST_P(BothSearchesRateTest, AMachineSeesAtMostTenRequestsASecondWhateverIsForgedInItsName) {
  const FloodCase cases[] = {
      // Fresh paths on the TV's live port, each answered 404.
      {"fresh paths on the TV's port", true, 1000, "tv", false},
      // The hostile machine's copies of the TV at a new location each
      // datagram: fetches there, checks at the TV.
      {"copies at new locations", false, 600, "tv", true},
      // Its own device moving each datagram.
      {"its own device moving", false, 700, "own", true},
  };
  if (!inNamespace_) return;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    floodAndCount(c);
  }
}

// A machine the search does not know yet (no link-layer address, as a
// loopback or routed sender has, and no answer of its own) counts among the
// unknown senders and takes their turns; once it answered at a location of
// its own, its address is a machine whose rate goes on from theirs, never
// with a burst of its own on top.
TEST_P(BothSearchesRateTest, AMachineNotYetKnownSeesAtMostTenRequestsInItsFirstSecond) {
  if (!inNamespace_) return;
  floodAndCount({"copies from a machine not yet known", false, 600, "tv", false});
}

// ---- both searches at once ----

// The control point and the webOS search run together, as in the app, and
// each datagram is handed to both (of the webOS type, which the control
// point reads too). A machine's requests are counted where they arrive:
// its web server's (service descriptions too) and the searches its SSDP
// port gets.
class BothAtOnceTest : public SearchesFixture {
 protected:
  void SetUp() override {
    SearchesFixture::SetUp();
    start(Search::kControlPoint);
    if (inNamespace_) webOS_ = std::make_unique<WebOSSearch>();
  }
  void TearDown() override {
    webOS_.reset();
    SearchesFixture::TearDown();
  }
  void aliveToBoth(const std::string& uuid, const std::string& location, const std::string& from) {
    const std::string datagram =
        Notify(SSDPDiscoveryProvider::kServiceFilter, uuid, "ssdp:alive", location);
    search_->hear(datagram, from);
    webOS_->hear(datagram, from);
  }
  bool listedByBoth(const std::string& uuid, const DeviceHost& host, const std::string& from) {
    aliveToBoth(uuid, host.url(), from);
    return run(kListedWithinNs, [&] {
      return search_->listedAt(uuid) == host.url() && webOS_->listedAt(uuid) == host.url();
    });
  }

  std::unique_ptr<SearchUnderTest> webOS_;
};

TEST_F(BothAtOnceTest, AMachineSeesAtMostTenRequestsInAnySecondOfBothSearches) {
  // Datagrams both searches read, forged in the TV's name or the hostile
  // machine's, for 5 s while the TV, listed by both, announces itself each
  // second: fetches, checks and direct searches of both together, at each
  // machine, at most 10 in any second.
  struct Case {
    const char* name;
    bool atTheTV;  // fresh paths on the TV's port, else the hostile machine's copies of the TV
    int perSec;
  } cases[] = {
      {"fresh paths on the TV's port", true, 1000},
      {"the hostile machine's copies of the TV at new locations", false, 600},
  };
  if (!inNamespace_) return;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    upnp::test::AnsweringMachine tvMachine(kTVAddress);
    upnp::test::AnsweringMachine hostileMachine(kHostileAddress);
    ASSERT_TRUE(tvMachine.ok() && hostileMachine.ok());
    DeviceHost tv(kTVAddress, "tv");
    DeviceHost hostile(kHostileAddress, "tv", 0, true);
    DeviceHost own(kHostileAddress, "hostile-own");
    tvMachine.answerWith("tv", tv.url());
    ASSERT_TRUE(listedByBoth("tv", tv, kTVAddress));
    ASSERT_TRUE(listedByBoth("hostile-own", own, kHostileAddress));
    // The control point has asked for their service descriptions.
    ASSERT_TRUE(run(kListedWithinNs, [&] {
      return tv.scpds() >= std::size(kRendererServices) &&
             own.scpds() >= std::size(kRendererServices);
    }));
    const DeviceHost& host = c.atTheTV ? tv : hostile;
    const std::string from = c.atTheTV ? kTVAddress : kHostileAddress;
    // Counted from the flood's start (the listings' requests apart).
    tv.clearRequests();
    hostile.clearRequests();
    own.clearRequests();
    const size_t tvSearchesBefore = tvMachine.searchTimes().size();
    const size_t hostileSearchesBefore = hostileMachine.searchTimes().size();
    int n = 0;
    int64_t announced = 0;
    bool lost = false;
    const int64_t start = Clock::system().nowNs();
    const double cpuBefore = CpuSeconds();
    run(
        5 * kNsPerSec, [] { return false; },
        [&] {
          for (int i = 0; i < c.perSec / 20; ++i)
            aliveToBoth("tv", host.url("/m" + std::to_string(++n) + ".xml"), from);
          if (Clock::system().nowNs() - announced >= kNsPerSec) {
            announced = Clock::system().nowNs();
            aliveToBoth("tv", tv.url(), kTVAddress);
          }
          lost |= search_->listedAt("tv") != tv.url() || webOS_->listedAt("tv") != tv.url();
        });
    const double seconds = SecondsSince(start);
    const double cores = (CpuSeconds() - cpuBefore) / seconds;
    // The searches' requests end a bound after the flood: those still on
    // their way are counted too.
    run(kNsPerSec, [] { return false; });
    const auto at = [](const DeviceHost& web, const std::vector<DeviceHost*>& more,
                       std::vector<int64_t> searches, size_t before) {
      auto times = web.all().times();
      for (const auto* h : more) {
        const auto t = h->all().times();
        times.insert(times.end(), t.begin(), t.end());
      }
      const size_t nSearches = searches.size() - before;
      times.insert(times.end(), searches.begin() + static_cast<ptrdiff_t>(before), searches.end());
      return std::make_pair(times, nSearches);
    };
    const auto [tvTimes, tvSearches] = at(tv, {}, tvMachine.searchTimes(), tvSearchesBefore);
    const auto [hostileTimes, hostileSearches] =
        at(hostile, {&own}, hostileMachine.searchTimes(), hostileSearchesBefore);
    std::printf(
        "[ REQUESTS ] both searches, %s, %d datagrams a second for %.1f s: at the TV's machine at "
        "most %zu in a second (%zu in all, %zu of them searches), at the hostile machine at most "
        "%zu (%zu, %zu); the test process (both searches, datagrams and peers together, ASan or "
        "not as built) at %.2f core\n",
        c.name, c.perSec, seconds, test::mostInASecond(tvTimes), tvTimes.size(), tvSearches,
        test::mostInASecond(hostileTimes), hostileTimes.size(), hostileSearches, cores);
    EXPECT_LE(test::mostInASecond(tvTimes), 10u);
    EXPECT_LE(test::mostInASecond(hostileTimes), 10u);
    EXPECT_FALSE(lost) << "the TV lost its UUID";
  }
}

// A TV the kernel cannot tell apart (a loopback address has no link-layer
// address) counts among the unknown senders until it answers, and forged
// sources, on the link and beyond a router, name a fresh closed port each
// datagram, 1,500 a second: the unknown senders' turns could reach the TV's
// location only by chance among the flood's. It announces itself every
// 20 s, six datagrams and the six again a tenth of a second later: named
// again, its location goes before the flood's and it is listed within 30 s
// of its first announcement.
TEST_P(BothSearchesTest, ATVAmongTheUnknownSendersIsListedAtItsNextRoundAmidAFlood) {
  if (!inNamespace_) return;
  DeviceHost tv(kTVAddress, "tv");
  // Nothing listens on 127.1.x.y, and no route leads to 10.99.x.y.
  int n = 0;
  const auto flood = [&] {
    for (int i = 0; i < 1500 / 20; ++i) {
      ++n;
      const std::string from =
          n % 3 == 0 ? "10.99." + std::to_string(n / 250 % 250) + "." + std::to_string(1 + n % 250)
                     : "127.1." + std::to_string(n / 250 % 250) + "." + std::to_string(1 + n % 250);
      hear(Notify(search_->type(), "forged-" + std::to_string(n), "ssdp:alive",
                  "http://" + from + ":" + std::to_string(50000 + n % 10000) + "/d.xml"),
           from);
    }
  };
  // The flood runs a few seconds first: the unknown senders' turns are spent.
  (void)run(
      3 * kNsPerSec, [] { return false; }, flood);
  const int64_t start = Clock::system().nowNs();
  int64_t nextRound = start;
  int rounds = 0;
  const bool listed = run(
      kListedWithinNs, [&] { return search_->listedAt("tv") == tv.url(); },
      [&] {
        flood();
        if (Clock::system().nowNs() < nextRound) return;
        for (int d = 0; d < 6; ++d) alive("tv", tv.url(), kTVAddress);
        nextRound += ++rounds % 2 == 1 ? 100 * kNsPerMs : 20 * kNsPerSec - 100 * kNsPerMs;
      });
  std::printf(
      "[ LISTED   ] a TV among the unknown senders amid 1,500 forged datagrams a second: "
      "%s after %.1f s (bound 30 s), %d rounds of its announcements\n",
      listed ? "listed" : "not listed", SecondsSince(start), rounds);
  EXPECT_TRUE(listed);
}

TEST_P(BothSearchesTest, ATVIsFoundAfterItsMachineRefusedConnections) {
  // Eight announcements, 300 ms apart, name closed ports at the TV's
  // address before the TV's own: each is refused in turn, and the TV's
  // location waits for its machine's turn, which the search's timer
  // starts; the TV is found within 30 s.
  if (!inNamespace_) return;
  const auto closed = ClosedPorts(kTVAddress, 8);
  ASSERT_EQ(closed.size(), 8u);
  for (size_t i = 0; i < closed.size(); ++i) {
    alive("closed-" + std::to_string(i),
          "http://" + std::string(kTVAddress) + ":" + std::to_string(closed[i]) + "/tv.xml",
          kTVAddress);
    run(300 * kNsPerMs, [] { return false; });
  }
  run(2 * kNsPerSec, [] { return false; });
  DeviceHost tv(kTVAddress, "tv");
  const int64_t sent = Clock::system().nowNs();
  alive("tv", tv.url(), kTVAddress);
  const bool ok = run(kListedWithinNs, [&] { return search_->listedAt("tv") == tv.url(); });
  EXPECT_TRUE(ok);
  std::printf("[ FOUND    ] after 8 refused connections: %s after %.2f s (bound 30 s)\n",
              ok ? "listed" : "not listed", SecondsSince(sent));
  EXPECT_EQ(tv.requests().total(), 1u);
}

// ---- what an answer proves ----

TEST_P(BothSearchesTest, OnlyTheUUIDsADescriptionNamesAreHeldByItsSender) {
  // A description that does not name the announced UUID gives its sender no
  // hold on it: the TV's own announcement later is listed. What the
  // description names is listed as such, a device of the sender's own.
  if (!inNamespace_) return;
  const struct {
    const char* name;
    std::string body;
    const char* listedAs;  // the UUID it is listed under, if any
  } rows[] = {
      {"no UDN",
       RootXml("<device><deviceType>" + std::string(kRendererType) +
               "</deviceType><friendlyName>TV</friendlyName></device>"),
       nullptr},
      {"another UUID", DescriptionOf("other-1"), "other-1"},
      {"a UDN that only begins with it", DescriptionOf("tv-copy"), "tv-copy"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    TearDown();
    SetUp();
    test::LoopbackHttpServer hostile(
        [&](const test::RecordedRequest& r) {
          if (IsScpd(r.target)) return XmlAnswer(ScpdXml());
          return XmlAnswer(row.body);
        },
        {.address = kHostileAddress});
    alive("tv", hostile.baseURL() + "/tv.xml", kHostileAddress);
    ASSERT_TRUE(hostile.waitForRequests(1));
    if (row.listedAs)
      EXPECT_TRUE(run(5 * kNsPerSec, [&] {
        return search_->listedAt(row.listedAs) == hostile.baseURL() + "/tv.xml";
      }));
    else
      run(kNsPerSec, [] { return false; });
    EXPECT_FALSE(search_->holds("tv", kHostileAddress));
    EXPECT_EQ(search_->listedAt("tv"), "");
    DeviceHost tv(kTVAddress, "tv");
    EXPECT_TRUE(listed("tv", tv, kTVAddress)) << "listed at \"" << search_->listedAt("tv") << "\"";
    // (The webOS search lists the TV before it notes the hold.)
    EXPECT_TRUE(run(5 * kNsPerSec, [&] { return search_->holds("tv", kTVAddress); }));
  }
}

TEST_P(BothSearchesTest, ALocationItsMachineNamesIsListedWhateverUUIDADatagramNamedItFor) {
  // The TV, listed, restarts on a new port and announces nothing there yet.
  // Datagrams forged with its address spend its machine's turns on closed
  // ports and name its new location under a UUID of their own; a datagram
  // from its address then names another location of its UUID, and its
  // machine, asked, answers with the new location while the forged name's
  // fetch waits for a turn of the machine. That fetch is the answer's: the
  // TV is listed at its new port within 30 s.
  if (!inNamespace_) return;
  upnp::test::AnsweringMachine machine(kTVAddress);
  ASSERT_TRUE(machine.ok());
  auto tv = std::make_unique<DeviceHost>(kTVAddress, "tv");
  ASSERT_TRUE(listed("tv", *tv, kTVAddress));
  const unsigned short oldPort = tv->port();
  tv.reset();
  do tv = std::make_unique<DeviceHost>(kTVAddress, "tv");
  while (tv->port() == oldPort);
  machine.answerWith("tv", tv->url());
  const auto closed = ClosedPorts(kTVAddress, 13);
  ASSERT_EQ(closed.size(), 13u);
  const auto at = [](unsigned short port) {
    return "http://" + std::string(kTVAddress) + ":" + std::to_string(port) + "/tv.xml";
  };
  // Its burst spent and a few more waiting (not so many that its machine
  // is asked for them), the forged name among them.
  for (size_t i = 0; i + 1 < closed.size(); ++i)
    alive("spent-" + std::to_string(i), at(closed[i]), kTVAddress);
  alive("forged", tv->url(), kTVAddress);
  // Past the control point's wait before a fetch: each is started or waits
  // for a turn now.
  if (GetParam() == Search::kControlPoint) run(600 * kNsPerMs, [] { return false; });
  const int64_t asked = Clock::system().nowNs();
  alive("tv", at(closed.back()), kTVAddress);
  const bool ok = run(kListedWithinNs, [&] { return search_->listedAt("tv") == tv->url(); });
  EXPECT_TRUE(ok) << "listed at \"" << search_->listedAt("tv") << "\"";
  std::printf(
      "[ LISTED   ] at its new port %.2f s after a datagram had its machine asked "
      "(bound 30 s)\n",
      SecondsSince(asked));
  EXPECT_GE(machine.searches(), 1u);
  EXPECT_EQ(search_->listedAt("forged"), "");
}

TEST_P(BothSearchesTest, AMachinesAnswerRenewsAListingForHalfAnHourAtMost) {
  // The TV is listed with a lease of two minutes. A datagram from its
  // address names another location of its UUID; its machine, asked,
  // answers with the TV's own location and a max-age of 68 years (as a
  // host that forges an answer to the search's port would): the listing's
  // lease is renewed, for half an hour.
  if (!inNamespace_) return;
  upnp::test::AnsweringMachine machine(kTVAddress);
  ASSERT_TRUE(machine.ok());
  DeviceHost tv(kTVAddress, "tv");
  machine.answerWith("tv", tv.url(), 2147483647);
  hear(Notify(search_->type(), "tv", "ssdp:alive", tv.url(), 120), kTVAddress);
  ASSERT_TRUE(run(kListedWithinNs, [&] { return search_->listedAt("tv") == tv.url(); }));
  ASSERT_EQ(search_->leaseSec("tv"), 120);
  alive("tv", tv.url("/elsewhere.xml"), kTVAddress);
  const bool answered =
      run(10 * kNsPerSec, [&] { return search_->leaseSec("tv").value_or(0) != 120; });
  EXPECT_TRUE(answered) << machine.searches() << " searches of its machine";
  EXPECT_EQ(search_->leaseSec("tv"), upnp::DeviceAdmission::kDefaultLeaseSec);
}

// ---- leases ----

TEST_P(BothSearchesTest, AShortLeaseForgedInTheTVsNameShortensNothing) {
  // The TV, listed for half an hour, announces nothing more (its
  // announcements lost). Right after its own, one datagram forged from its
  // address names its own location and UUID with a max-age of 10 s. Its
  // server answers all along: 90 s later it is still listed, its lease as
  // it was.
  if (!inNamespace_) return;
  DeviceHost tv(kTVAddress, "tv");
  ASSERT_TRUE(listed("tv", tv, kTVAddress));
  hear(Notify(search_->type(), "tv", "ssdp:alive", tv.url(), 10), kTVAddress);
  const int64_t forged = Clock::system().nowNs();
  int64_t lostNs = 0;
  run(
      90 * kNsPerSec, [] { return false; },
      [&] {
        if (!lostNs && search_->listedAt("tv") != tv.url()) lostNs = Clock::system().nowNs();
      });
  std::printf("[ LEASE    ] 90 s after a forged max-age of 10 s: %s\n",
              lostNs ? "dropped" : "listed");
  EXPECT_EQ(lostNs, 0) << "dropped " << (lostNs - forged) / kNsPerMs << " ms after the datagram";
  EXPECT_EQ(search_->leaseSec("tv"), upnp::DeviceAdmission::kDefaultLeaseSec);
}

TEST_P(BothSearchesTest, ALeaseRunOutHasTheLocationAskedBeforeTheTVGoes) {
  // Two TVs announce themselves once with a lease of 20 s, and their later
  // announcements are lost. One answers at its location all along: its
  // lease is renewed each time it runs out. The other is switched off
  // without a byebye: it goes once its lease, the control point's house
  // keeping and a check's bound have passed at most.
  if (!inNamespace_) return;
  constexpr int64_t kLeaseSec = 20;
  constexpr int64_t kWatchSec = 3 * kLeaseSec;
  constexpr const char* kOtherTV = "127.0.0.45";
  auto off = std::make_unique<DeviceHost>(kTVAddress, "off");
  DeviceHost on(kOtherTV, "on");
  hear(Notify(search_->type(), "off", "ssdp:alive", off->url(), kLeaseSec), kTVAddress);
  hear(Notify(search_->type(), "on", "ssdp:alive", on.url(), kLeaseSec), kOtherTV);
  const std::string offAt = off->url();
  ASSERT_TRUE(run(kListedWithinNs, [&] {
    return search_->listedAt("off") == offAt && search_->listedAt("on") == on.url();
  }));
  const int64_t listedNs = Clock::system().nowNs();
  off.reset();
  on.clearRequests();
  int64_t goneNs = 0;
  bool lost = false;
  run(
      kWatchSec * kNsPerSec, [] { return false; },
      [&] {
        if (!goneNs && search_->listedAt("off").empty()) goneNs = Clock::system().nowNs();
        lost |= search_->listedAt("on") != on.url();
      });
  std::printf(
      "[ LEASE    ] a lease of %lld s: switched off, gone %.2f s after it was listed; the TV "
      "that answers was asked %zu times in %lld s\n",
      static_cast<long long>(kLeaseSec),
      goneNs ? static_cast<double>(goneNs - listedNs) / kNsPerSec : -1.0, on.requests().total(),
      static_cast<long long>(kWatchSec));
  ASSERT_NE(goneNs, 0) << "the switched-off TV is still listed";
  // (Listed a little before the loop saw it.)
  EXPECT_GE(goneNs - listedNs, (kLeaseSec - 1) * kNsPerSec);
  EXPECT_LE(goneNs - listedNs, kLeaseSec * kNsPerSec + upnp::PLT_CtrlPoint::kHouseKeepingPeriodNs +
                                   upnp::PLT_CtrlPoint::kDescriptionFetchBoundNs);
  EXPECT_FALSE(lost) << "the TV that answers was dropped";
  EXPECT_GE(on.requests().total(), 2u);
}

TEST_P(BothSearchesTest, AnAnswerToASearchOfAStoppedRunIsNotFollowed) {
  // The TV's machine is asked where the TV is; its answer comes, and is read
  // by the network thread, while the search stops and starts again before
  // the answer is handled. The new run follows none of it: the TV,
  // forgotten at the stop, is not fetched.
  if (!inNamespace_) return;
  upnp::test::AnsweringMachine machine(kTVAddress);
  ASSERT_TRUE(machine.ok());
  DeviceHost tv(kTVAddress, "tv");
  ASSERT_TRUE(listed("tv", tv, kTVAddress));
  alive("tv", tv.url("/elsewhere.xml"), kTVAddress);
  ASSERT_TRUE(run(5 * kNsPerSec, [&] { return machine.searches() >= 1; }));
  // The network thread is held while the answer comes; then, past its read
  // of the socket (the answer's handler queued), again while the search
  // restarts.
  test::Gate reading(false), handling(false);
  boost::asio::post(search_->io(), [&] { reading.pass(); });
  ASSERT_TRUE(test::waitUntil([&] { return reading.waiting(); }));
  ASSERT_TRUE(machine.answerLast("tv", tv.url()));
  boost::asio::post(search_->io(), [&] { handling.pass(); });
  reading.open();
  ASSERT_TRUE(test::waitUntil([&] { return handling.waiting(); }));
  search_->restart();
  ASSERT_EQ(search_->listedAt("tv"), "");
  tv.clearRequests();
  handling.open();
  run(3 * kNsPerSec, [] { return false; });
  EXPECT_EQ(search_->listedAt("tv"), "");
  EXPECT_EQ(tv.requests().total(), 0u);
}

TEST_P(BothSearchesTest, ARootThatEmbedsAUUIDAnotherMachineHoldsIsRefused) {
  // The hostile machine serves a device of its own that lists the TV's UUID
  // among its embedded devices: never that device, whether the TV answers
  // or not. It is not listed, and its sender holds none of its UUIDs.
  if (!inNamespace_) return;
  DeviceHost tv(kTVAddress, "tv");
  ASSERT_TRUE(listed("tv", tv, kTVAddress));
  const std::string body =
      RootXml(DeviceXml(kRendererType, "uuid:hostile", "Hostile", kRendererServices,
                        DeviceXml(kRendererType, "uuid:tv", "TV", kRendererServices)));
  test::LoopbackHttpServer hostile(
      [&](const test::RecordedRequest& r) {
        if (IsScpd(r.target)) return XmlAnswer(ScpdXml());
        return XmlAnswer(body);
      },
      {.address = kHostileAddress});
  alive("hostile", hostile.baseURL() + "/hostile.xml", kHostileAddress);
  ASSERT_TRUE(hostile.waitForRequests(1));
  run(kNsPerSec, [] { return false; });
  EXPECT_EQ(search_->listedAt("hostile"), "");
  EXPECT_FALSE(search_->holds("hostile", kHostileAddress));
  EXPECT_FALSE(search_->holds("tv", kHostileAddress));
  EXPECT_EQ(search_->listedAt("tv"), tv.url());
}

TEST_P(BothSearchesTest, AKnownLocationAnsweringForItsOwnUUIDIsNeverHeldBack) {
  // A datagram from the TV's address names its known location for another
  // UUID: the answer there is the TV's own, which renews its hold and holds
  // nothing back, whatever the datagram named. That name is false there:
  // naming it again costs nothing.
  if (!inNamespace_) return;
  DeviceHost tv(kTVAddress, "tv");
  ASSERT_TRUE(listed("tv", tv, kTVAddress));
  tv.clearRequests();
  alive("other", tv.url(), kTVAddress);
  ASSERT_TRUE(run(5 * kNsPerSec, [&] { return tv.requests().total() >= 1; }));
  // Held back, a known location that failed is so for a second.
  bool heldBack = false;
  run(
      2 * kNsPerSec, [] { return false; },
      [&] { heldBack |= search_->heldBack(kTVAddress, tv.url()); });
  EXPECT_FALSE(heldBack);
  EXPECT_EQ(search_->listedAt("tv"), tv.url());
  EXPECT_EQ(search_->listedAt("other"), "");
  EXPECT_TRUE(search_->holds("tv", kTVAddress));
  tv.clearRequests();
  alive("other", tv.url(), kTVAddress);
  run(2 * kNsPerSec, [] { return false; });
  EXPECT_EQ(tv.requests().total(), 0u);
}

// ---- a forged name of the TV's location ----

struct ForgedNameCase {
  const char* tag;  // the test's name
  const char* name;
  // The TV was found in an earlier run at another port (closed now); else
  // it was never seen.
  bool remembered;
  int perSec;
};

void PrintTo(const ForgedNameCase& c, std::ostream* os) { *os << c.name; }

class ForgedNameTest : public SearchesFixture,
                       public ::testing::WithParamInterface<std::tuple<Search, ForgedNameCase>> {
 protected:
  void SetUp() override {
    SearchesFixture::SetUp();
    start(std::get<0>(GetParam()));
  }
};

TEST_P(ForgedNameTest, TheTVIsListedWhateverUUIDsDatagramsNameAtItsLocation) {
  // Datagrams forged with the TV's address name its description URL (no
  // secret: its own announcements give it) under UUIDs that are not its
  // own, a new one each, from a second before the TV's own announcements
  // (its first were lost), so that a forged one is read first. The answer
  // there is the TV's own, whatever a datagram named: it is listed within
  // 30 s, and its location is never held back.
  if (!inNamespace_) return;
  const auto& c = std::get<1>(GetParam());
  upnp::test::AnsweringMachine machine(kTVAddress);
  ASSERT_TRUE(machine.ok());
  DeviceHost tv(kTVAddress, "tv");
  machine.answerWith("tv", tv.url());
  if (c.remembered) {
    const auto closed = ClosedPorts(kTVAddress, 1);
    ASSERT_EQ(closed.size(), 1u);
    search_->remember(
        "tv", kTVAddress,
        "http://" + std::string(kTVAddress) + ":" + std::to_string(closed[0]) + "/tv.xml");
  }
  const int64_t start = Clock::system().nowNs();
  int sent = 0;
  bool heldBack = false;
  const auto forge = [&] {
    const int64_t due = (Clock::system().nowNs() - start) * c.perSec / kNsPerSec + 1;
    for (; sent < due; ++sent) alive("forged-" + std::to_string(sent), tv.url(), kTVAddress);
    heldBack |= search_->heldBack(kTVAddress, tv.url());
  };
  // Its own announcements, once a second, from a second on.
  int64_t announced = 0;
  const bool ok = run(
      kNsPerSec + kListedWithinNs, [&] { return search_->listedAt("tv") == tv.url(); },
      [&] {
        forge();
        const int64_t now = Clock::system().nowNs();
        if (now - start >= kNsPerSec && now - announced >= kNsPerSec) {
          announced = now;
          alive("tv", tv.url(), kTVAddress);
        }
      });
  EXPECT_TRUE(ok) << "listed at \"" << search_->listedAt("tv") << "\"";
  std::printf(
      "[ LISTED   ] %s: %s %.2f s after the first forged datagram (its own from 1 s on; bound "
      "31 s); %d datagrams forged\n",
      c.name, ok ? "listed" : "not listed", SecondsSince(start), sent);
  // Forged names go on: the listing stays, and none of them is listed.
  bool lost = false;
  run(
      2 * kNsPerSec, [] { return false; },
      [&] {
        forge();
        lost |= search_->listedAt("tv") != tv.url();
      });
  EXPECT_FALSE(lost);
  EXPECT_FALSE(heldBack);
  EXPECT_EQ(search_->listedAt("forged-0"), "");
}

// ---- a TV of an earlier run ----

TEST_P(BothSearchesTest, ARememberedTVIsFoundAtItsOwnLocationWhateverAnotherMachineAnnounces) {
  // The TV was found in an earlier run at its location; the hostile machine
  // serves a copy of its description and announces it first and again and
  // again. The TV is listed at its own location and keeps its UUID.
  if (!inNamespace_) return;
  DeviceHost tv(kTVAddress, "tv");
  DeviceHost copy(kHostileAddress, "tv", 0, true);
  search_->remember("tv", kTVAddress, tv.url());
  int n = 0;
  const auto copies = [&] {
    alive("tv", copy.url("/c" + std::to_string(++n) + ".xml"), kHostileAddress);
  };
  copies();
  const int64_t on = Clock::system().nowNs();
  int64_t announced = 0;
  bool copyListed = false;
  const auto each = [&] {
    copies();
    if (Clock::system().nowNs() - announced >= kNsPerSec) {
      announced = Clock::system().nowNs();
      alive("tv", tv.url(), kTVAddress);
    }
    copyListed |= search_->listedAt("tv").starts_with(copy.url(""));
  };
  const bool ok = run(
      kListedWithinNs, [&] { return search_->listedAt("tv") == tv.url(); }, each);
  EXPECT_TRUE(ok) << "listed at \"" << search_->listedAt("tv") << "\"";
  std::printf("[ LISTED   ] at its own location after %.2f s (bound 30 s)\n", SecondsSince(on));
  bool lost = false;
  run(
      3 * kNsPerSec, [] { return false; },
      [&] {
        each();
        lost |= search_->listedAt("tv") != tv.url();
      });
  EXPECT_FALSE(lost);
  EXPECT_FALSE(copyListed);
}

TEST_P(BothSearchesTest, ARememberedTVTakesItsUUIDBackFromACopyMadeWhileItWasOff) {
  // The TV was found in an earlier run at its location; the app starts while
  // it is off, and the hostile machine announces a copy of its description
  // at a location of its own twice a second. Once the TV's location has been
  // silent long enough the copy may be listed; switched on at its location
  // (while the copy waits, or once the copy is listed), the TV is listed
  // there within 30 s and keeps its UUID.
  if (!inNamespace_) return;
  struct Case {
    const char* name;
    bool copyListedFirst;  // else switched on after 3 s of copies
  };
  for (const Case c :
       {Case{"while the copy waits", false}, Case{"once the copy is listed", true}}) {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    DeviceHost copy(kHostileAddress, "tv");
    unsigned short port = 0;
    std::string remembered;
    {
      DeviceHost off(kTVAddress, "tv");
      port = off.port();
      remembered = off.url();
    }
    search_->remember("tv", kTVAddress, remembered);
    int64_t copied = 0;
    const auto copies = [&] {
      if (Clock::system().nowNs() - copied < kNsPerSec / 2) return;
      copied = Clock::system().nowNs();
      alive("tv", copy.url(), kHostileAddress);
    };
    const int64_t start = Clock::system().nowNs();
    if (c.copyListedFirst) {
      ASSERT_TRUE(run(
          60 * kNsPerSec, [&] { return search_->listedAt("tv") == copy.url(); }, copies))
          << "the copy was not listed";
      std::printf("[ COPY     ] listed after %.2f s of the TV's silence\n", SecondsSince(start));
    } else {
      run(
          3 * kNsPerSec, [] { return false; }, copies);
    }
    DeviceHost tv(kTVAddress, "tv", port);
    ASSERT_EQ(tv.url(), remembered);
    const int64_t on = Clock::system().nowNs();
    int64_t announced = 0;
    const auto each = [&] {
      copies();
      if (Clock::system().nowNs() - announced >= kNsPerSec) {
        announced = Clock::system().nowNs();
        alive("tv", tv.url(), kTVAddress);
      }
    };
    const bool ok = run(
        kListedWithinNs, [&] { return search_->listedAt("tv") == tv.url(); }, each);
    EXPECT_TRUE(ok) << "listed at \"" << search_->listedAt("tv") << "\"";
    std::printf("[ LISTED   ] switched on %s: at its own location after %.2f s (bound 30 s)\n",
                c.name, SecondsSince(on));
    bool lost = false;
    run(
        3 * kNsPerSec, [] { return false; },
        [&] {
          each();
          lost |= search_->listedAt("tv") != tv.url();
        });
    EXPECT_FALSE(lost);
  }
}

std::string SearchName(const ::testing::TestParamInfo<Search>& info) {
  return info.param == Search::kControlPoint ? "ControlPoint" : "WebOS";
}

INSTANTIATE_TEST_SUITE_P(Searches, BothSearchesTest,
                         ::testing::Values(Search::kControlPoint, Search::kWebOS), SearchName);
INSTANTIATE_TEST_SUITE_P(Searches, BothSearchesRateTest,
                         ::testing::Values(Search::kControlPoint, Search::kWebOS), SearchName);
INSTANTIATE_TEST_SUITE_P(
    Searches, ForgedNameTest,
    ::testing::Combine(
        ::testing::Values(Search::kControlPoint, Search::kWebOS),
        ::testing::Values(
            ForgedNameCase{"NeverSeenAt5", "a TV never seen, 5 forged names a second", false, 5},
            ForgedNameCase{"NeverSeenAt200", "a TV never seen, 200 forged names a second", false,
                           200},
            ForgedNameCase{"RememberedNewPortAt5",
                           "a remembered TV at a new port, 5 forged names a second", true, 5},
            ForgedNameCase{"RememberedNewPortAt200",
                           "a remembered TV at a new port, 200 forged names a second", true, 200})),
    [](const ::testing::TestParamInfo<std::tuple<Search, ForgedNameCase>>& info) {
      return std::string(std::get<0>(info.param) == Search::kControlPoint ? "ControlPoint"
                                                                          : "WebOS") +
             "_" + std::get<1>(info.param).tag;
    });
INSTANTIATE_TEST_SUITE_P(
    Searches, RestartTest,
    ::testing::Combine(
        ::testing::Values(Search::kControlPoint, Search::kWebOS),
        ::testing::Values(RestartCase{"Ports64At2000", "64 closed ports repeated at 2000/s",
                                      Forged::kClosedPorts, 64, 2000, true},
                          RestartCase{"Ports64At200", "64 closed ports repeated at 200/s",
                                      Forged::kClosedPorts, 64, 200, true},
                          RestartCase{"Ports200At2000", "200 closed ports repeated at 2000/s",
                                      Forged::kClosedPorts, 200, 2000, true},
                          RestartCase{"FreshPortsAt2000",
                                      "a new closed port each datagram at 2000/s",
                                      Forged::kFreshPorts, 0, 2000, true},
                          RestartCase{"OldPortPathsAt2000", "16 paths on its old port at 2000/s",
                                      Forged::kOldPortPaths, 16, 2000, true},
                          RestartCase{"Ports64At200MachineSilent",
                                      "64 closed ports repeated at 200/s, its machine silent",
                                      Forged::kClosedPorts, 64, 200, false})),
    [](const ::testing::TestParamInfo<std::tuple<Search, RestartCase>>& info) {
      return std::string(std::get<0>(info.param) == Search::kControlPoint ? "ControlPoint"
                                                                          : "WebOS") +
             "_" + std::get<1>(info.param).tag;
    });

}  // namespace
}  // namespace kst
