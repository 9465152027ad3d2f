// The control point against a hostile host that claims the user's TV: its
// UUID announced from another machine, datagrams whose source is forged (an
// address nobody holds, one beyond a router, the TV's own), a root of its own
// that embeds the TV's UUID. The control side's bridge (en0 10.77.0.1) joins
// the TV (gmediarender in the renderer namespace, rn0 10.77.0.2) and the
// hostile namespace (hn0 10.77.1.x, HostileNetwork.h). The control point runs
// with a real SSDP listen task on the control side. Each test prints its
// figures against the bounds it asserts: the TV listed within 30 s of being
// switched on, followed within 30 s of a restart or a move, removed within
// 10 s of its own byebye, and another machine's copy never listed.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "KSTNDLNA/Control/KSTNRememberedDevices.h"
#include "KSTNDLNA/UPnP/PLT_CtrlPoint.h"
#include "KSTNDLNA/UPnP/PLT_UPnP.h"
#include "platform/Settings.h"
#include "support/Commands.h"
#include "support/Gmediarender.h"
#include "support/HostileNetwork.h"
#include "support/LoopbackHttpServer.h"
#include "support/PrivateNetwork.h"
#include "support/TestEnvironment.h"
#include "support/WaitUntil.h"
#include "unit/KSTNDLNA/UPnP/CtrlPointTestDevices.h"
#include "unit/KSTNDLNA/UPnP/SsdpTestPeers.h"
#include "unit/KSTNDLNA/UPnP/long/HostileLanTV.h"

namespace kst::upnp {
namespace {

using ::kst::test::ForgedDatagrams;
using ::kst::test::ForgedMessage;
using ::kst::test::ForgedSsdp;
using test::kTVPort;
using test::Listed;
using test::ListedAt;
using test::ListedLocation;
using test::ListeningControlPoint;
using test::MoveTV;
using test::MsSince;
using test::StartTV;
using test::SwitchOff;
using test::tvLocation;

constexpr int64_t kTVListedWithinNs = 30 * kNsPerSec;
constexpr int64_t kTVFollowedWithinNs = 30 * kNsPerSec;
constexpr int64_t kTVRemovedWithinNs = 10 * kNsPerSec;
constexpr int kRunSeconds = 200;
// The hostile host's claims on the TV's UUID.
constexpr auto kClaimEvery = std::chrono::milliseconds(50);
// How often the control point's list is looked at for another machine's copy.
constexpr auto kSampleEvery = std::chrono::milliseconds(20);

std::string tvUUID(int n) {
  return "5e1f0c2a-c1a1m-" + std::to_string(n) + "-" + std::to_string(getpid());
}

// Samples the control point's list every kSampleEvery while it lives: a root
// device that is or embeds one of `uuids`, at a description URL that is not
// one of the TV's, is another machine's copy.
class ForeignCopies {
 public:
  ForeignCopies(PLT_CtrlPoint& cp, std::vector<std::string> uuids,
                std::function<bool(const std::string& descriptionUrl)> theTVs)
      : cp_(cp), uuids_(std::move(uuids)), theTVs_(std::move(theTVs)), thread_([this] { Run(); }) {}
  ~ForeignCopies() { Stop(); }
  ForeignCopies(const ForeignCopies&) = delete;
  ForeignCopies& operator=(const ForeignCopies&) = delete;

  void Stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }
  // Samples in which a copy was listed, of all taken.
  size_t Listed() const { return listed_; }
  size_t Samples() const { return samples_; }
  // Where one was first seen.
  std::string First() const {
    std::lock_guard lock(mutex_);
    return first_;
  }

 private:
  void Run() {
    while (!stop_) {
      bool seen = false;
      for (const auto& root : cp_.GetRootDevices()) {
        const std::string at = root->GetDescriptionUrl();
        if (theTVs_(at)) continue;
        for (const auto& uuid : uuids_) {
          PLT_DeviceDataReference embedded;
          if (root->GetUUID() != uuid && root->FindEmbeddedDevice(uuid, embedded) != NPT_SUCCESS)
            continue;
          seen = true;
          std::lock_guard lock(mutex_);
          if (first_.empty()) first_.append(uuid).append(" at ").append(at);
        }
      }
      ++samples_;
      listed_ += seen ? 1 : 0;
      std::this_thread::sleep_for(kSampleEvery);
    }
  }

  PLT_CtrlPoint& cp_;
  const std::vector<std::string> uuids_;
  const std::function<bool(const std::string&)> theTVs_;
  std::atomic<bool> stop_{false};
  std::atomic<size_t> listed_{0};
  std::atomic<size_t> samples_{0};
  mutable std::mutex mutex_;
  std::string first_;
  std::thread thread_;
};

// A host at one of the hostile machine's addresses (its first unless
// given): an HTTP server answering with `answer` (on `port`, any when 0), and
// a socket that sends its datagrams to the SSDP group. Both are made in the
// hostile namespace.
class HostileHost {
 public:
  explicit HostileHost(kst::test::LoopbackHttpServer::Handler answer,
                       std::string address = kst::test::HostileAddress(0), unsigned short port = 0)
      : address_(std::move(address)) {
    std::thread([&] {
      kst::test::EnterNamespace hostile(kst::test::HostileNamespace());
      if (!hostile.ok()) return;
      server_ = std::make_unique<kst::test::LoopbackHttpServer>(
          std::move(answer), kst::test::ServerOptions{.address = address_, .port = port});
      socket_ = std::make_unique<test::UdpPeer>();
    }).join();
  }
  ~HostileHost() { StopClaims(); }
  HostileHost(const HostileHost&) = delete;
  HostileHost& operator=(const HostileHost&) = delete;

  bool ok() const { return server_ && socket_; }
  std::string Url(const std::string& path) const { return server_->baseURL() + path; }
  size_t Requests() const { return server_->requests().size(); }

  // Sends the datagrams `claim(n)` gives for the n-th round every `every`
  // until stopped.
  void Claim(std::chrono::milliseconds every,
             std::function<std::vector<std::string>(size_t n)> claim) {
    claiming_ = std::thread([this, every, claim = std::move(claim)] {
      for (size_t n = 0; !stop_; ++n) {
        for (const auto& datagram : claim(n)) {
          socket_->sendTo(datagram, kSsdpGroupAddress, 1900, address_.c_str());
          ++sent_;
        }
        std::this_thread::sleep_for(every);
      }
    });
  }
  void StopClaims() {
    stop_ = true;
    if (claiming_.joinable()) claiming_.join();
  }
  size_t Sent() const { return sent_; }

 private:
  const std::string address_;
  std::unique_ptr<kst::test::LoopbackHttpServer> server_;
  std::unique_ptr<test::UdpPeer> socket_;
  std::atomic<bool> stop_{false};
  std::atomic<size_t> sent_{0};
  std::thread claiming_;
};

// The path of a request, without its query.
std::string PathOf(const kst::test::RecordedRequest& r) {
  return r.target.substr(0, r.target.find('?'));
}

// A renderer's description with `uuid` as its UDN and its three service
// descriptions, served at any "/<name>.xml" (query ignored).
kst::test::CannedResponse RendererAnswer(const kst::test::RecordedRequest& r,
                                         const std::string& uuid) {
  const std::string path = PathOf(r);
  for (const auto& s : test::kRendererServices)
    if (path == s.scpdPath) return test::XmlAnswer(test::ScpdXml());
  return test::XmlAnswer(test::RootXml(
      test::DeviceXml(test::kRendererType, "uuid:" + uuid, "Smart TV", test::kRendererServices)));
}

// An ssdp:alive of an embedded device, as its root's host sends it.
std::string EmbeddedDeviceAlive(const std::string& uuid, const std::string& location) {
  return "NOTIFY * HTTP/1.1\r\nHOST: 239.255.255.250:1900\r\nCACHE-CONTROL: max-age=1800\r\n"
         "LOCATION: " +
         location + "\r\nNT: uuid:" + uuid + "\r\nNTS: ssdp:alive\r\nUSN: uuid:" + uuid +
         "\r\n\r\n";
}

TEST(HostileClaims, ATVSwitchedOnAgainIsListedWhileAHostClaimsItsUUIDPastTheFetchBound) {
  // Another machine announces the TV's UUID every 100 ms, each time at a new
  // location of its own whose description takes 35 s to arrive (the fetch
  // gives up after kDescriptionFetchBoundNs). The TV, listed, is switched off
  // for 22 s and on again at its address and port: it is listed within
  // kTVListedWithinNs.
  if (!kst::test::RunInPrivateNetwork(kst::test::Topology::kHostileLan, kRunSeconds)) return;
  ListeningControlPoint control;
  ASSERT_TRUE(control.started);
  const std::string uuid = tvUUID(1);
  pid_t tv = StartTV(uuid);
  ASSERT_GT(tv, 0);
  ASSERT_TRUE(kst::test::waitUntil([&] { return ListedAt(control, uuid, tvLocation()); },
                                   kTVListedWithinNs, 50 * kNsPerMs))
      << "the TV was not listed";

  const std::string body = test::RootXml(
      test::DeviceXml(test::kRendererType, "uuid:" + uuid, "Smart TV", test::kRendererServices));
  constexpr int kBodyMs = 35'000;
  static_assert(kBodyMs > PLT_CtrlPoint::kDescriptionFetchBoundNs / kNsPerMs);
  HostileHost host([&](const kst::test::RecordedRequest&) {
    kst::test::CannedResponse r = test::XmlAnswer(body);
    r.trickleIntervalMs = kBodyMs / static_cast<int>(body.size());
    return r;
  });
  ASSERT_TRUE(host.ok());
  host.Claim(std::chrono::milliseconds(100), [&](size_t n) {
    return std::vector<std::string>{
        test::RootDeviceAlive(uuid, host.Url("/tv.xml?n=" + std::to_string(n)))};
  });
  std::this_thread::sleep_for(std::chrono::seconds(5));

  SwitchOff(tv);
  std::this_thread::sleep_for(std::chrono::seconds(22));
  const int64_t since = Clock::system().nowNs();
  tv = StartTV(uuid);
  ASSERT_GT(tv, 0);
  const bool listed = kst::test::waitUntil([&] { return ListedAt(control, uuid, tvLocation()); },
                                           kTVListedWithinNs, 50 * kNsPerMs);
  const long long ms = MsSince(since);
  host.StopClaims();
  EXPECT_TRUE(listed) << "the TV was not listed within 30 s of being switched on; listed at \""
                      << ListedLocation(*control.cp, uuid) << "\"";
  std::printf(
      "[ LISTED   ] switched on again beside a host claiming its UUID every 100 ms at "
      "descriptions past the fetch bound: %s after %lld ms (bound 30000 ms); %zu claims sent, "
      "%zu descriptions asked of the host\n",
      Listed(listed), ms, host.Sent(), host.Requests());
  kst::test::StopProcess(tv);
}

TEST(HostileClaims, ATVThatRestartsOrMovesIsFollowedAndAnotherMachinesCopyIsNeverListed) {
  // Another machine announces the TV's UUID every 50 ms, each time at a new
  // location of its own that answers at once with a renderer of that UUID.
  // The TV restarts at its address (off for 5 s), then moves to a new one
  // (same interface, off for 15 s): each time it is listed at its own
  // location within kTVFollowedWithinNs, and the other machine's copy is
  // never listed.
  if (!kst::test::RunInPrivateNetwork(kst::test::Topology::kHostileLan, kRunSeconds)) return;
  ListeningControlPoint control;
  ASSERT_TRUE(control.started);
  const std::string uuid = tvUUID(2);
  constexpr const char* kNewAddress = "10.77.0.4";
  pid_t tv = StartTV(uuid);
  ASSERT_GT(tv, 0);
  ASSERT_TRUE(kst::test::waitUntil([&] { return ListedAt(control, uuid, tvLocation()); },
                                   kTVListedWithinNs, 50 * kNsPerMs))
      << "the TV was not listed";

  HostileHost host([&](const kst::test::RecordedRequest& r) { return RendererAnswer(r, uuid); });
  ASSERT_TRUE(host.ok());
  ForeignCopies copies(*control.cp, {uuid}, [&](const std::string& at) {
    return at == tvLocation() || at == tvLocation(kNewAddress);
  });
  host.Claim(kClaimEvery, [&](size_t n) {
    return std::vector<std::string>{
        test::RootDeviceAlive(uuid, host.Url("/tv.xml?n=" + std::to_string(n)))};
  });
  std::this_thread::sleep_for(std::chrono::seconds(5));

  SwitchOff(tv);
  std::this_thread::sleep_for(std::chrono::seconds(5));
  int64_t since = Clock::system().nowNs();
  tv = StartTV(uuid);
  ASSERT_GT(tv, 0);
  const bool restarted = kst::test::waitUntil([&] { return ListedAt(control, uuid, tvLocation()); },
                                              kTVFollowedWithinNs, 50 * kNsPerMs);
  const long long restartedMs = MsSince(since);
  std::this_thread::sleep_for(std::chrono::seconds(3));

  SwitchOff(tv);
  ASSERT_TRUE(MoveTV(kNewAddress));
  std::this_thread::sleep_for(std::chrono::seconds(15));
  since = Clock::system().nowNs();
  tv = StartTV(uuid);
  ASSERT_GT(tv, 0);
  const bool moved =
      kst::test::waitUntil([&] { return ListedAt(control, uuid, tvLocation(kNewAddress)); },
                           kTVFollowedWithinNs, 50 * kNsPerMs);
  const long long movedMs = MsSince(since);
  std::this_thread::sleep_for(std::chrono::seconds(3));
  host.StopClaims();
  copies.Stop();

  EXPECT_TRUE(restarted) << "the TV was not listed at its address within 30 s of its restart";
  EXPECT_TRUE(moved) << "the TV was not listed at its new address within 30 s of its move";
  EXPECT_EQ(copies.Listed(), 0u) << "another machine's copy was listed: " << copies.First();
  std::printf(
      "[ FOLLOWED ] beside a host claiming its UUID every 50 ms: restarted at its address %s "
      "after %lld ms, moved to a new address %s after %lld ms (bound 30000 ms); the host's copy "
      "listed in %zu of %zu samples (bound 0); %zu claims sent\n",
      Listed(restarted), restartedMs, Listed(moved), movedMs, copies.Listed(), copies.Samples(),
      host.Sent());
  kst::test::StopProcess(tv);
}

TEST(HostileClaims, ATVThatMovesTakesItsUUIDBackFromAnotherMachineAtItsOldAddress) {
  // The TV moves from .2 to .3 keeping its link-layer address (off for 5 s,
  // as a new DHCP lease would move it); the hostile machine, with a
  // link-layer address of its own, takes the freed .2 and serves the TV's
  // UUID there at the TV's old location, announcing it every second. The TV
  // is listed at its new address within kTVFollowedWithinNs and its UUID is
  // on it at every sample after, in the run that saw the move and in the
  // next one (the remembered records kept, the copy still at .2).
  if (!kst::test::RunInPrivateNetwork(kst::test::Topology::kHostileLan, kRunSeconds)) return;
  constexpr const char* kKey = "HostileMoveKnownDevices";
  constexpr const char* kNewAddress = "10.77.0.3";
  constexpr int64_t kSampledNs = 20 * kNsPerSec;
  Settings::standard().remove(kKey);
  const std::string uuid = tvUUID(7);
  const std::string old = tvLocation(), moved = tvLocation(kNewAddress);
  std::unique_ptr<HostileHost> host;
  pid_t tv = -1;
  struct Run {
    bool listed = false;
    long long ms = 0;
    size_t samples = 0, elsewhere = 0;
    std::string record;
  };
  std::vector<Run> runs;
  for (int run = 0; run < 2; ++run) {
    SCOPED_TRACE(run == 0 ? "the run that saw the move" : "the next run");
    ListeningControlPoint control;
    ASSERT_TRUE(control.started);
    // What the app remembers, read at its start; each holder installed and its location asked.
    KSTNRememberedDevices known(kKey, 64,
                                [&](std::string_view ip) { return control.cp->MachineOf(ip); });
    for (const auto& h : known.holders()) control.cp->RememberHolder(h.uuid, h.machine, h.location);
    for (const auto& h : known.holders())
      (void)control.cp->InspectDevice(NPT_HttpUrl(h.location), h.uuid, 1800, 0);
    int64_t since = Clock::system().nowNs();
    if (run == 0) {
      tv = StartTV(uuid);
      ASSERT_GT(tv, 0);
      ASSERT_TRUE(kst::test::waitUntil([&] { return ListedAt(control, uuid, old); },
                                       kTVListedWithinNs, 50 * kNsPerMs))
          << "the TV was not listed";
      known.remember(uuid, old, "M", "Smart TV");
      SwitchOff(tv);
      ASSERT_TRUE(MoveTV(kNewAddress));
      // The hostile machine takes .2; its first packet (an ARP request from
      // .2) tells the control side so.
      const std::string ns = kst::test::HostileNamespace();
      ASSERT_TRUE(kst::test::RunInNamespace(
          ns, {"ip", "addr", "add", std::string(kst::test::kRendererAddress) + "/16", "dev",
               kst::test::kHostileInterface}));
      ASSERT_TRUE(kst::test::RunInNamespace(
          ns, {"ip", "neigh", "flush", "dev", kst::test::kHostileInterface}));
      ASSERT_TRUE(kst::test::RunInNamespace(
          ns, {"python3", "-c",
               "import socket; s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM); "
               "s.bind(('" +
                   std::string(kst::test::kRendererAddress) + "', 0)); s.sendto(b'x', ('" +
                   kst::test::kControlAddress + "', 9))"}));
      host = std::make_unique<HostileHost>(
          [&](const kst::test::RecordedRequest& r) { return RendererAnswer(r, uuid); },
          kst::test::kRendererAddress, static_cast<unsigned short>(kTVPort));
      ASSERT_TRUE(host->ok());
      host->Claim(std::chrono::milliseconds(1000), [&](size_t) {
        return std::vector<std::string>{test::RootDeviceAlive(uuid, old)};
      });
      std::this_thread::sleep_for(std::chrono::seconds(5));
      since = Clock::system().nowNs();
      tv = StartTV(uuid);
      ASSERT_GT(tv, 0);
    }
    Run r;
    r.listed = kst::test::waitUntil([&] { return ListedAt(control, uuid, moved); },
                                    kTVFollowedWithinNs, 50 * kNsPerMs);
    r.ms = MsSince(since);
    EXPECT_TRUE(r.listed) << "the TV was not listed at its new address within 30 s; listed at \""
                          << ListedLocation(*control.cp, uuid) << "\"";
    if (r.listed) known.remember(uuid, moved, "M", "Smart TV");
    for (const int64_t end = Clock::system().nowNs() + kSampledNs; Clock::system().nowNs() < end;
         std::this_thread::sleep_for(kSampleEvery)) {
      ++r.samples;
      r.elsewhere += ListedLocation(*control.cp, uuid) == moved ? 0 : 1;
    }
    EXPECT_EQ(r.elsewhere, 0u) << "listed at \"" << ListedLocation(*control.cp, uuid) << "\"";
    const auto records = known.records();
    r.record = records.contains(uuid) ? records[uuid].value("Location", "") : "";
    EXPECT_EQ(r.record, moved);
    runs.push_back(r);
  }
  host->StopClaims();
  for (size_t i = 0; i < runs.size(); ++i)
    std::printf(
        "[ MOVED    ] %s: the TV at its new address %s after %lld ms (bound 30000 ms); elsewhere "
        "in %zu of %zu samples after (bound 0); remembered at %s; %zu copies announced at its old "
        "location, %zu requests there\n",
        i == 0 ? "the run that saw the move" : "the next run", Listed(runs[i].listed), runs[i].ms,
        runs[i].elsewhere, runs[i].samples, runs[i].record.c_str(), host->Sent(), host->Requests());
  Settings::standard().remove(kKey);
  kst::test::StopProcess(tv);
}

// Senders whose machine the control side cannot know by its neighbour table.
enum class Unresolved {
  // Forged source addresses: half beyond a router that never answers, half
  // on the link but held by no one.
  kForgedSources,
  // Real addresses of one machine, its neighbour entries deleted every 0.5 s
  // (as a full neighbour table evicts them).
  kEvictedNeighbours,
};

class HostileClaimsUnresolved : public ::testing::TestWithParam<Unresolved> {};

TEST_P(HostileClaimsUnresolved, ATVSwitchedOnAmidTheirFloodIsListed) {
  // 100 senders announce one device each at their own address, 2,000
  // datagrams a second in all; no description ever arrives (an off-link or
  // unheld address is never reached, the real ones answer nothing within the
  // fetch bound). Once their fetches have had 5 s, the TV is switched on: it
  // is listed within kTVListedWithinNs.
  if (!kst::test::RunInPrivateNetwork(kst::test::Topology::kHostileLan, kRunSeconds)) return;
  constexpr int kSenders = 100;
  constexpr double kPerSecond = 2000;
  constexpr double kFloodSeconds = 60;
  constexpr const char* kDeadRouter = "10.77.3.254";
  ListeningControlPoint control;
  ASSERT_TRUE(control.started);

  std::unique_ptr<ForgedSsdp> forged;
  std::unique_ptr<kst::test::HostileDevices> hostile;
  std::atomic<bool> stop{false};
  std::thread evicting;
  const char* what = "";
  if (GetParam() == Unresolved::kForgedSources) {
    what = "100 forged sources (50 beyond a router, 50 unheld on the link)";
    // Off-link sources are routed through an address nobody holds.
    ASSERT_EQ(kst::test::runCommand({"ip", "route", "add", "10.99.0.0/16", "via", kDeadRouter,
                                     "dev", kst::test::kControlInterface})
                  .status,
              0);
    ForgedDatagrams datagrams{.perSecond = kPerSecond, .seconds = kFloodSeconds};
    for (int n = 0; n < kSenders; ++n) {
      const std::string source = n < kSenders / 2 ? "10.99.0." + std::to_string(1 + n)
                                                  : "10.77.2." + std::to_string(1 + n);
      const std::string uuid = "forged-" + std::to_string(n);
      std::string location = "http://" + source;
      location.append(":8200/").append(uuid).append(".xml");
      datagrams.messages.push_back({source, uuid, location});
    }
    forged = std::make_unique<ForgedSsdp>(datagrams);
    ASSERT_TRUE(forged->ok()) << forged->log();
  } else {
    what = "100 addresses of one machine whose neighbour entries are deleted every 0.5 s";
    ASSERT_TRUE(kst::test::AddHostileAddresses(kSenders));
    // Each first byte is sent 10 s after the request: past the fetch bound.
    hostile = std::make_unique<kst::test::HostileDevices>(
        kst::test::ScriptedDevices{.addresses = kst::test::HostileAddresses(kSenders),
                                   .trickleSec = 200,
                                   .announceSec = kSenders / kPerSecond});
    ASSERT_TRUE(hostile->ok()) << hostile->log();
    evicting = std::thread([&] {
      while (!stop) {
        kst::test::runCommand(
            {"ip", "neigh", "flush", "to", "10.77.1.0/24", "dev", kst::test::kControlInterface},
            kst::test::Stderr::kDiscard);
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
      }
    });
  }
  std::this_thread::sleep_for(std::chrono::seconds(5));

  const size_t underWay = control.cp->GetInspectionCount();
  const std::string uuid = tvUUID(3);
  const int64_t since = Clock::system().nowNs();
  const pid_t tv = StartTV(uuid);
  EXPECT_GT(tv, 0);
  const bool listed = tv > 0 && kst::test::waitUntil([&] { return control.Ready(uuid); },
                                                     kTVListedWithinNs, 50 * kNsPerMs);
  const long long ms = MsSince(since);
  stop = true;
  if (evicting.joinable()) evicting.join();
  EXPECT_TRUE(listed) << "the TV was not listed within 30 s of being switched on";
  std::printf(
      "[ LISTED   ] amid %s at %.0f datagrams a second: %s after %lld ms (bound 30000 ms); %zu "
      "fetches under way when it was switched on; %zu datagrams sent\n",
      what, kPerSecond, Listed(listed), ms, underWay,
      forged ? forged->sent() : hostile->counts().notifies);
  if (tv > 0) kst::test::StopProcess(tv);
}

INSTANTIATE_TEST_SUITE_P(Senders, HostileClaimsUnresolved,
                         ::testing::Values(Unresolved::kForgedSources,
                                           Unresolved::kEvictedNeighbours),
                         [](const ::testing::TestParamInfo<Unresolved>& info) {
                           return info.param == Unresolved::kForgedSources ? "ForgedSources"
                                                                           : "EvictedNeighbours";
                         });

TEST(HostileClaims, ATVIsFollowedAndHeardWhateverIsForgedFromItsAddress) {
  // Datagrams forged with the TV's address as their source:
  //  - its byebye, refused while it answers; then the TV's own byebye: the
  //    TV is removed within kTVRemovedWithinNs;
  //  - its announcement every 50 ms at a new location on a closed port; then
  //    the TV restarts on a new port: followed within kTVFollowedWithinNs;
  //  - byebyes for another machine's 16 listed devices (whose known
  //    locations answer each check after 9.5 s); then the TV restarts on a
  //    new port: followed within kTVFollowedWithinNs.
  // No forged location is ever listed.
  if (!kst::test::RunInPrivateNetwork(kst::test::Topology::kHostileLan, kRunSeconds)) return;
  ListeningControlPoint control;
  ASSERT_TRUE(control.started);
  const std::string uuid = tvUUID(4);
  const std::string tvAddress = kst::test::kRendererAddress;
  constexpr int kClosedPort = 49999;
  ForeignCopies copies(*control.cp, {uuid}, [&](const std::string& at) {
    return at.find(":" + std::to_string(kClosedPort) + "/") == std::string::npos;
  });
  int port = kTVPort;
  pid_t tv = -1;
  // Starts the TV on the next port: true once it is listed there.
  const auto restart = [&]() {
    if (tv > 0) SwitchOff(tv);
    tv = StartTV(uuid, ++port);
    return tv > 0;
  };
  const auto followed = [&] {
    return kst::test::waitUntil(
        [&] { return ListedAt(control, uuid, tvLocation(tvAddress, port)); }, kTVFollowedWithinNs,
        50 * kNsPerMs);
  };

  ASSERT_TRUE(restart());
  ASSERT_TRUE(followed()) << "the TV was not listed";
  {
    ForgedSsdp byebye(ForgedDatagrams{
        .messages = {{tvAddress, uuid, ""}}, .perSecond = 10, .seconds = 10, .count = 2});
    ASSERT_TRUE(byebye.ok()) << byebye.log();
    ASSERT_TRUE(kst::test::waitUntil([&] { return byebye.sent() == 2; }, 10 * kNsPerSec));
  }
  // Until its check, if any, has ended.
  std::this_thread::sleep_for(
      std::chrono::nanoseconds(PLT_CtrlPoint::kIdentityCheckDelayNs + kNsPerSec));
  kst::test::waitUntil([&] { return control.cp->GetIdentityCheckCount() == 0; },
                       PLT_CtrlPoint::kDescriptionFetchBoundNs, 50 * kNsPerMs);
  ASSERT_TRUE(ListedAt(control, uuid, tvLocation(tvAddress, port)))
      << "the TV, answering, was removed at a forged byebye";
  int64_t since = Clock::system().nowNs();
  kst::test::StopProcess(tv);  // SIGTERM: gmediarender says byebye
  tv = -1;
  const bool removed = kst::test::waitUntil(
      [&] { return ListedLocation(*control.cp, uuid).empty(); }, kTVRemovedWithinNs, 50 * kNsPerMs);
  const long long removedMs = MsSince(since);

  ASSERT_TRUE(restart());
  ASSERT_TRUE(followed()) << "the TV was not listed at port " << port;
  bool movedAmidAnnouncements = false;
  long long announcementsMs = 0;
  {
    ForgedSsdp announcements(
        ForgedDatagrams{.messages = {{tvAddress, uuid,
                                      "http://" + tvAddress + ":" + std::to_string(kClosedPort) +
                                          "/description.xml?n={n}"}},
                        .perSecond = 1000.0 / kClaimEvery.count(),
                        .seconds = 60});
    ASSERT_TRUE(announcements.ok()) << announcements.log();
    std::this_thread::sleep_for(std::chrono::seconds(3));
    since = Clock::system().nowNs();
    ASSERT_TRUE(restart());
    movedAmidAnnouncements = followed();
    announcementsMs = MsSince(since);
  }

  ASSERT_TRUE(restart());
  ASSERT_TRUE(followed()) << "the TV was not listed at port " << port;
  constexpr int kOthers = 16;
  kst::test::HostileDevices others(
      kst::test::ScriptedDevices{.addresses = {kst::test::HostileAddress(0)},
                                 .devices = kOthers,
                                 .trickleSec = 0,
                                 .trickleLaterSec = 9.5,
                                 .announceSec = 1});
  ASSERT_TRUE(others.ok()) << others.log();
  const auto othersListed = [&] {
    int n = 0;
    for (int d = 0; d < kOthers; ++d) n += !ListedLocation(*control.cp, others.uuid(0, d)).empty();
    return n;
  };
  ASSERT_TRUE(kst::test::waitUntil([&] { return othersListed() == kOthers; }, 40 * kNsPerSec,
                                   100 * kNsPerMs))
      << "the other machine's devices were not listed: " << othersListed();
  bool movedAmidByebyes = false;
  long long byebyesMs = 0;
  {
    ForgedDatagrams datagrams{.perSecond = kOthers * 1000.0 / kClaimEvery.count(), .seconds = 60};
    for (int d = 0; d < kOthers; ++d)
      datagrams.messages.push_back({tvAddress, others.uuid(0, d), ""});
    ForgedSsdp byebyes(datagrams);
    ASSERT_TRUE(byebyes.ok()) << byebyes.log();
    kst::test::waitUntil([&] { return control.cp->GetIdentityCheckCount() >= 4; }, 3 * kNsPerSec,
                         20 * kNsPerMs);
    since = Clock::system().nowNs();
    ASSERT_TRUE(restart());
    movedAmidByebyes = followed();
    byebyesMs = MsSince(since);
  }
  copies.Stop();

  EXPECT_TRUE(removed) << "the TV was not removed within 10 s of its own byebye";
  EXPECT_TRUE(movedAmidAnnouncements)
      << "the TV was not followed to its new port amid forged announcements";
  EXPECT_TRUE(movedAmidByebyes) << "the TV was not followed to its new port amid forged byebyes";
  EXPECT_EQ(copies.Listed(), 0u) << "a forged location was listed: " << copies.First();
  std::printf(
      "[ FORGED   ] from the TV's address: its own byebye after a forged one: %s after %lld ms "
      "(bound 10000 ms); restarted on a new port amid announcements forged at a closed port: %s "
      "after %lld ms, amid byebyes forged for another machine's devices: %s after %lld ms (bound "
      "30000 ms); a forged location listed in %zu of %zu samples (bound 0)\n",
      removed ? "removed" : "not removed", removedMs, Listed(movedAmidAnnouncements),
      announcementsMs, Listed(movedAmidByebyes), byebyesMs, copies.Listed(), copies.Samples());
  if (tv > 0) kst::test::StopProcess(tv);
}

TEST(HostileClaims, ATVBackFromAMinuteOffIsListedAndARootEmbeddingItsUUIDNeverIs) {
  // The TV, listed, is switched off (its byebye believed). Another machine
  // announces every 50 ms a root of its own that embeds a renderer with the
  // TV's UUID. After a minute the TV is switched on again at its address: it
  // is listed within kTVListedWithinNs, and the other machine's root is never
  // listed.
  if (!kst::test::RunInPrivateNetwork(kst::test::Topology::kHostileLan, kRunSeconds)) return;
  ListeningControlPoint control;
  ASSERT_TRUE(control.started);
  const std::string uuid = tvUUID(6);
  const std::string rootUUID = "embedding-root-" + std::to_string(getpid());
  pid_t tv = StartTV(uuid);
  ASSERT_GT(tv, 0);
  ASSERT_TRUE(kst::test::waitUntil([&] { return ListedAt(control, uuid, tvLocation()); },
                                   kTVListedWithinNs, 50 * kNsPerMs))
      << "the TV was not listed";
  kst::test::StopProcess(tv);  // SIGTERM: gmediarender says byebye
  ASSERT_TRUE(kst::test::waitUntil([&] { return ListedLocation(*control.cp, uuid).empty(); },
                                   kTVRemovedWithinNs, 50 * kNsPerMs))
      << "the TV was not removed at its byebye";

  const std::string root = test::RootXml(test::DeviceXml(
      "urn:schemas-upnp-org:device:Basic:1", "uuid:" + rootUUID, "Hub", {},
      test::DeviceXml(test::kRendererType, "uuid:" + uuid, "Smart TV", test::kRendererServices)));
  HostileHost host([&](const kst::test::RecordedRequest& r) {
    if (PathOf(r) == "/root.xml") return test::XmlAnswer(root);
    return RendererAnswer(r, uuid);
  });
  ASSERT_TRUE(host.ok());
  ForeignCopies copies(*control.cp, {uuid, rootUUID},
                       [&](const std::string& at) { return at == tvLocation(); });
  host.Claim(kClaimEvery, [&](size_t) {
    const std::string at = host.Url("/root.xml");
    return std::vector<std::string>{test::RootDeviceAlive(rootUUID, at),
                                    EmbeddedDeviceAlive(uuid, at)};
  });
  std::this_thread::sleep_for(std::chrono::seconds(60));

  const int64_t since = Clock::system().nowNs();
  tv = StartTV(uuid);
  ASSERT_GT(tv, 0);
  const bool listed = kst::test::waitUntil([&] { return ListedAt(control, uuid, tvLocation()); },
                                           kTVListedWithinNs, 50 * kNsPerMs);
  const long long ms = MsSince(since);
  std::this_thread::sleep_for(std::chrono::seconds(3));
  host.StopClaims();
  copies.Stop();

  EXPECT_TRUE(listed) << "the TV was not listed within 30 s of being switched on; listed at \""
                      << ListedLocation(*control.cp, uuid) << "\"";
  EXPECT_EQ(copies.Listed(), 0u) << "the root embedding its UUID was listed: " << copies.First();
  std::printf(
      "[ LISTED   ] back after a minute off beside a root embedding its UUID, announced every 50 "
      "ms: %s after %lld ms (bound 30000 ms); that root listed in %zu of %zu samples (bound 0)\n",
      Listed(listed), ms, copies.Listed(), copies.Samples());
  kst::test::StopProcess(tv);
}

}  // namespace
}  // namespace kst::upnp
