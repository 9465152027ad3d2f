// The control point against a real renderer: gmediarender in a namespace of
// its own, joined to the test's namespace by a veth pair ("en0" on our side).
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <thread>

#include "../../KSTNModel/LogCapture.h"
#include "CtrlPointTestDevices.h"
#include "KSTNDLNA/UPnP/PLT_UPnP.h"
#include "SsdpTestPeers.h"
#include "support/HeapInUse.h"
#include "support/HostileNetwork.h"
#include "support/PrivateNetwork.h"
#include "support/WaitUntil.h"

namespace kst::upnp {
namespace {

using test::ListeningControlPoint;

constexpr const char* kUuid = "5e1f0c2a-kst-test-renderer";

int StartRenderer() {
  return kst::test::SpawnInRendererNamespace(
      std::string("gmediarender -f 'Smart TV' -I rn0 -p 49494 -u ") + kUuid +
      " --gstout-videopipe 'fakesink sync=true' --gstout-audiopipe 'fakesink sync=true' >/dev/null "
      "2>&1");
}

// The HTTP requests our side sent to the renderer, as "GET /path".
std::vector<std::string> RequestsTo(const std::vector<test::PacketCapture::Packet>& packets) {
  std::vector<std::string> out;
  for (const auto& p : packets) {
    if (p.protocol != IPPROTO_TCP || p.dst != kst::test::kRendererAddress || p.payload.empty())
      continue;
    if (p.payload.rfind("GET ", 0) != 0) continue;
    out.push_back(p.payload.substr(0, p.payload.find(" HTTP/")));
  }
  return out;
}

TEST(CtrlPointRenderer, FindsGmediarenderByAnnouncementAndSearchAndLosesItOnByebye) {
  if (!kst::test::RunInPrivateNetwork(kst::test::Topology::kVethPair)) return;

  test::PacketCapture en0("en0");
  test::RecordingListener listener;
  PLT_UPnP upnp;
  auto cp = PLT_CtrlPoint::Create();
  cp->AddListener(&listener);
  ASSERT_EQ(upnp.AddCtrlPoint(cp), NPT_SUCCESS);
  ASSERT_EQ(upnp.Start(), NPT_SUCCESS);
  EXPECT_EQ(upnp.GetListenTask().JoinedAddresses(),
            std::vector<std::string>{kst::test::kControlAddress});

  // Announcements: the renderer's ssdp:alive on start-up.
  const int renderer = StartRenderer();
  ASSERT_GT(renderer, 0);
  ASSERT_TRUE(listener.WaitForEvents(1, 60000))
      << "the renderer was not found by its announcements";
  std::this_thread::sleep_for(std::chrono::seconds(2));
  EXPECT_EQ(listener.Events(), std::vector<std::string>{std::string("+") + kUuid});
  auto device = listener.LastAdded();
  ASSERT_TRUE(device);
  EXPECT_EQ(device->GetType(), test::kRendererType);
  EXPECT_EQ(device->GetFriendlyName(), "Smart TV");
  EXPECT_EQ(device->GetModelName(), "gmediarender");
  EXPECT_EQ(device->GetServices().size(), 3u);
  auto requests = RequestsTo(en0.drain());
  ASSERT_EQ(requests.size(), 4u) << "one description and three service descriptions";
  EXPECT_EQ(requests[0], "GET /description.xml");

  // Search: forgotten first, then found again through an M-SEARCH answer.
  EXPECT_EQ(cp->RemoveRendererDevices(), NPT_SUCCESS);
  ASSERT_TRUE(listener.WaitForEvents(2));
  ASSERT_EQ(cp->Search(NPT_HttpUrl("http://239.255.255.250:1900/*"), test::kRendererType, 5, 0, 0),
            NPT_SUCCESS);
  ASSERT_TRUE(listener.WaitForEvents(3, 60000)) << "the renderer did not answer the search";
  EXPECT_EQ(listener.Events().back(), std::string("+") + kUuid);

  const auto captured = en0.drain();
  std::vector<test::PacketCapture::Packet> searches;
  for (const auto& p : test::SsdpPackets(captured))
    if (p.payload.rfind("M-SEARCH", 0) == 0) searches.push_back(p);
  ASSERT_EQ(searches.size(), 2u) << "the request is sent twice";
  for (const auto& p : searches) {
    EXPECT_EQ(p.ttl, kSsdpSearchTtl);
    EXPECT_TRUE(p.srcPort >= 1024 && p.srcPort <= 16023 && p.srcPort != 1900 &&
                (p.srcPort < 8080 || p.srcPort > 8083));
    EXPECT_EQ(p.srcPort, searches[0].srcPort);
    auto m = ParseSsdpMessage(p.payload);
    ASSERT_TRUE(m);
    EXPECT_EQ(*m->header("MAN"), "\"ssdp:discover\"");
    EXPECT_EQ(*m->header("MX"), "5");
    EXPECT_EQ(*m->header("ST"), test::kRendererType);
    EXPECT_EQ(m->header("User-Agent"), nullptr);
  }
  EXPECT_EQ(RequestsTo(captured).size(), 4u);

  // SIGTERM: the renderer says byebye and is removed.
  const size_t before = listener.Events().size();
  kst::test::StopProcess(renderer);
  ASSERT_TRUE(listener.WaitForEvents(before + 1, 60000)) << "no byebye";
  EXPECT_EQ(listener.Events().back(), std::string("-") + kUuid);
  EXPECT_TRUE(cp->GetRootDevices().empty());

  EXPECT_EQ(upnp.Stop(), NPT_SUCCESS);
  cp->RemoveListener(&listener);
}

TEST(CtrlPointRenderer, FindsGmediarenderBesideAHostWhoseDeviceWouldTakeTheMemory) {
  if (!kst::test::RunInPrivateNetwork(kst::test::Topology::kVethPair)) return;
  // A second host on the renderer's side announces, every second, a device
  // whose every file keeps within the 1 MB and 50,000-node bounds: 4,000
  // services of 12,000 state variables, about 11 GB once fetched and parsed.
  // It is refused once, none of its service descriptions is fetched, the
  // process grows by less than kRssGrowthBound, and gmediarender is found.
  constexpr size_t kRssGrowthBound = 64u << 20;
  constexpr const char* kHostileAddress = "10.77.0.3";
  const pid_t added = kst::test::SpawnInRendererNamespace(std::string("ip addr add ") +
                                                          kHostileAddress + "/24 dev rn0");
  ASSERT_GT(added, 0);
  int status = 0;
  ASSERT_EQ(waitpid(added, &status, 0), added);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  // Its sockets belong to the renderer's namespace.
  std::unique_ptr<test::HostileHost> host;
  std::unique_ptr<test::UdpPeer> announcer;
  std::thread([&] {
    kst::test::EnterNamespace renderer(kst::test::RendererNamespace());
    if (!renderer.ok()) return;
    host = std::make_unique<test::HostileHost>(kHostileAddress);
    announcer = std::make_unique<test::UdpPeer>();
  }).join();
  ASSERT_TRUE(host && announcer);
  host->Serve("hostile", 4000, test::ScpdWithVariables(12'000));
  const auto announce = [&] {
    announcer->sendTo(host->Announcement("hostile"), kSsdpGroupAddress, 1900, kHostileAddress);
  };

  kst::test::LogCapture log;
  const std::string refused =
      std::string("device hostile (from ") + kHostileAddress + ") refused: more than 64 services";
  const auto refusals = [&] {
    const std::string all = log.text();
    size_t count = 0;
    for (size_t at = all.find(refused); at != std::string::npos; at = all.find(refused, at + 1))
      ++count;
    return count;
  };
  test::RecordingListener listener;
  PLT_UPnP upnp;
  auto cp = PLT_CtrlPoint::Create();
  cp->AddListener(&listener);
  ASSERT_EQ(upnp.AddCtrlPoint(cp), NPT_SUCCESS);
  ASSERT_EQ(upnp.Start(), NPT_SUCCESS);
  const size_t before = test::ResidentBytes();
  size_t most = before;
  announce();
  const int renderer = StartRenderer();
  ASSERT_GT(renderer, 0);
  // Until the renderer is found and the host has gone on announcing for a
  // while after its refusal (or it was fetched from past its cap).
  size_t announcedSinceRefusal = 0;
  for (int second = 0; second < 60; ++second) {
    std::this_thread::sleep_for(std::chrono::seconds(1));
    most = std::max(most, test::ResidentBytes());
    announce();
    if (refusals() > 0) ++announcedSinceRefusal;
    if (host->ScpdFetches() >= test::HostileHost::kServedAtMost) break;
    if (announcedSinceRefusal >= 3 && !listener.Events().empty()) break;
  }
  std::this_thread::sleep_for(std::chrono::seconds(1));
  most = std::max(most, test::ResidentBytes());

  EXPECT_EQ(listener.Events(), std::vector<std::string>{std::string("+") + kUuid});
  EXPECT_EQ(refusals(), 1u);
  EXPECT_EQ(host->DescriptionFetches("hostile"), 1u);
  EXPECT_EQ(host->ScpdFetches(), 0u);
  PLT_DeviceDataReference device;
  EXPECT_NE(cp->FindDevice("hostile", device), NPT_SUCCESS);
  EXPECT_LT(most - before, kRssGrowthBound)
      << "grew from " << (before >> 20) << " MB to " << (most >> 20) << " MB";
  std::printf(
      "[ RSS      ] beside gmediarender: %zu MB before, at most %zu MB after (bound +%zu MB)\n",
      before >> 20, most >> 20, kRssGrowthBound >> 20);

  kst::test::StopProcess(renderer);
  EXPECT_EQ(upnp.Stop(), NPT_SUCCESS);
  cp->RemoveListener(&listener);
}

// Adds `address` to the renderer side's interface.
bool AddRendererAddress(const std::string& address) {
  const pid_t added = kst::test::SpawnInRendererNamespace("ip addr add " + address + "/24 dev rn0");
  int status = 0;
  return added > 0 && waitpid(added, &status, 0) == added && WIFEXITED(status) &&
         WEXITSTATUS(status) == 0;
}

bool HasEvent(const test::RecordingListener& listener, const std::string& event) {
  const auto events = listener.Events();
  return std::find(events.begin(), events.end(), event) != events.end();
}

TEST(CtrlPointRenderer, HostsWhoseDevicesKeepWithinTheirBoundsHoldNoMoreThanTheBudgetTogether) {
  if (!kst::test::RunInPrivateNetwork(kst::test::Topology::kVethPair, 300)) return;
  // Beside gmediarender, kHosts hosts announce 16 renderers each, every one
  // within its own bounds: 60 services, just under 1 MiB of service
  // descriptions of the smallest legal state variables, and 15,500 empty icon
  // entries; some 8 MB each once parsed. Four hosts (not the twenty of the
  // attack, whose 320 devices fill the list's 256 places) already ask for
  // more than kHeapBound, the heap the allocator has handed out (RSS under
  // ASan holds its quarantine of freed blocks besides). The heap stays under
  // kHeapBound and the listed devices within the budget, through a second
  // round of announcements, and gmediarender stays listed.
  constexpr size_t kHosts = 4;
  constexpr size_t kEach = 16;
  constexpr size_t kIcons = 15'500;
  constexpr size_t kHeapBound = 300u << 20;
  std::vector<std::unique_ptr<test::HostileHost>> hosts;
  std::unique_ptr<test::UdpPeer> announcer;
  for (size_t h = 0; h < kHosts; ++h)
    ASSERT_TRUE(AddRendererAddress("10.77.0." + std::to_string(10 + h)));
  // Its sockets belong to the renderer's namespace.
  std::thread([&] {
    kst::test::EnterNamespace renderer(kst::test::RendererNamespace());
    if (!renderer.ok()) return;
    for (size_t h = 0; h < kHosts; ++h)
      hosts.push_back(
          std::make_unique<test::HostileHost>("10.77.0." + std::to_string(10 + h), SIZE_MAX));
    announcer = std::make_unique<test::UdpPeer>();
  }).join();
  ASSERT_TRUE(hosts.size() == kHosts && announcer);
  const auto id = [](size_t h, size_t d) {
    return "heavy" + std::to_string(h) + "-" + std::to_string(d);
  };
  const std::string scpd = test::HeavyScpd();
  for (size_t h = 0; h < kHosts; ++h)
    for (size_t d = 0; d < kEach; ++d)
      hosts[h]->Serve(id(h, d), test::kHeavyServices, scpd, kIcons);

  ListeningControlPoint control;
  ASSERT_TRUE(control.started);
  auto& cp = control.cp;
  auto& listener = control.listener;
  const int renderer = StartRenderer();
  ASSERT_GT(renderer, 0);
  const std::string tvAdded = std::string("+") + kUuid;
  ASSERT_TRUE(kst::test::waitUntil([&] { return HasEvent(listener, tvAdded); }, 60 * kNsPerSec))
      << "gmediarender was not found";

  PLT_DeviceDataReference tv;
  ASSERT_EQ(cp->FindDevice(kUuid, tv), NPT_SUCCESS);
  const size_t tvHolds = tv->GetFootprint();
  tv.reset();
  const size_t before = kst::test::heapInUse();
  size_t most = before;
  const auto scpdFetches = [&] {
    size_t n = 0;
    for (auto& host : hosts) n += host->ScpdFetches();
    return n;
  };
  // Announces the devices (all, or those not fetched yet) once a second until
  // each was fetched and nothing more is, or the heap passes its bound.
  const auto attack = [&](bool all) {
    size_t lastScpds = 0;
    int quiet = 0;
    for (int second = 0; second < 300 && most < kHeapBound; ++second) {
      bool fetchedAll = true;
      for (size_t h = 0; h < kHosts; ++h)
        for (size_t d = 0; d < kEach; ++d) {
          const bool fetched = hosts[h]->DescriptionFetches(id(h, d)) > 0;
          fetchedAll = fetchedAll && fetched;
          if (all || !fetched)
            announcer->sendTo(hosts[h]->Announcement(id(h, d)), kSsdpGroupAddress, 1900,
                              hosts[h]->Address().c_str());
        }
      all = false;
      for (int tenth = 0; tenth < 10; ++tenth) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        most = std::max(most, kst::test::heapInUse());
      }
      const size_t scpds = scpdFetches();
      quiet = fetchedAll && cp->GetInspectionCount() == 0 && scpds == lastScpds ? quiet + 1 : 0;
      lastScpds = scpds;
      if (quiet >= 2) return;
    }
  };
  attack(false);
  EXPECT_LT(most, kHeapBound) << "the first round";
  attack(true);
  EXPECT_LT(most, kHeapBound) << "a second round";
  EXPECT_LE(cp->GetListedFootprint(), PLT_CtrlPoint::kMaxListedFootprintBytes);
  PLT_DeviceDataReference device;
  EXPECT_EQ(cp->FindDevice(kUuid, device), NPT_SUCCESS);
  EXPECT_FALSE(HasEvent(listener, std::string("-") + kUuid));
  std::printf(
      "[ HEAP     ] %zu hosts x %zu heavy devices beside gmediarender: %zu MB before, at most %zu "
      "MB (bound %zu MB); listed devices hold %zu MB, gmediarender %zu KB; RSS %zu MB\n",
      kHosts, kEach, before >> 20, most >> 20, kHeapBound >> 20, cp->GetListedFootprint() >> 20,
      tvHolds >> 10, test::ResidentBytes() >> 20);

  kst::test::StopProcess(renderer);
}

TEST(CtrlPointRenderer, ATVSwitchedOnWhileHostsTrickleTheirDescriptionsIsListed) {
  if (!kst::test::RunInPrivateNetwork(kst::test::Topology::kHostileLan)) return;
  // kHosts addresses of another machine announce 50 new devices a second
  // each and send every description over 9.5 s, within the fetch's bound:
  // once their fetches have held the machine's whole share for a round,
  // gmediarender is switched on and is listed within kListedWithinNs.
  constexpr size_t kHosts = 8;
  constexpr int kNewPerSecond = 50;
  constexpr int kDescriptionMs = 9'500;
  constexpr int64_t kListedWithinNs = 30 * kNsPerSec;
  std::vector<std::unique_ptr<kst::test::LoopbackHttpServer>> hosts;
  std::unique_ptr<test::UdpPeer> announcer;
  const auto others = kst::test::HostileAddresses(static_cast<int>(kHosts));
  const auto address = [&](size_t h) { return others[h]; };
  ASSERT_TRUE(kst::test::AddHostileAddresses(static_cast<int>(kHosts)));
  // Any "/<uuid>.xml" is that device's description, trickled.
  const auto trickled = [](const kst::test::RecordedRequest& r) {
    const std::string uuid = r.target.substr(1, r.target.size() - 5);
    kst::test::CannedResponse answer = test::XmlAnswer(test::RootXml(
        test::DeviceXml(test::kRendererType, "uuid:" + uuid, uuid, test::kRendererServices)));
    answer.trickleIntervalMs = kDescriptionMs / static_cast<int>(answer.body.size());
    return answer;
  };
  std::thread([&] {
    kst::test::EnterNamespace other(kst::test::HostileNamespace());
    if (!other.ok()) return;
    for (size_t h = 0; h < kHosts; ++h)
      hosts.push_back(std::make_unique<kst::test::LoopbackHttpServer>(
          trickled, kst::test::ServerOptions{.address = address(h)}));
    announcer = std::make_unique<test::UdpPeer>();
  }).join();
  ASSERT_TRUE(hosts.size() == kHosts && announcer);

  ListeningControlPoint control;
  ASSERT_TRUE(control.started);
  auto& cp = control.cp;
  auto& listener = control.listener;

  std::atomic<bool> stop{false};
  std::thread announcing([&] {
    for (size_t n = 0; !stop; ++n) {
      for (size_t h = 0; h < kHosts; ++h) {
        const std::string uuid = "trickle" + std::to_string(h) + "-" + std::to_string(n);
        announcer->sendTo(test::RootDeviceAlive(uuid, hosts[h]->baseURL() + "/" + uuid + ".xml"),
                          kSsdpGroupAddress, 1900, address(h).c_str());
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1000 / kNewPerSecond));
    }
  });
  // Until their first fetches have ended and others hold the machine's
  // whole share again (one machine never holds every place).
  const auto requests = [&] {
    size_t n = 0;
    for (const auto& host : hosts) n += host->requests().size();
    return n;
  };
  const bool held = kst::test::waitUntil(
      [&] {
        return requests() > PLT_CtrlPoint::kMaxInspectionsPerSender &&
               cp->GetInspectionCount() == PLT_CtrlPoint::kMaxInspectionsPerSender;
      },
      60 * kNsPerSec);
  EXPECT_TRUE(held) << "the hosts' fetches did not fill their machine's share";

  const int64_t switchedOn = Clock::system().nowNs();
  const int renderer = StartRenderer();
  EXPECT_GT(renderer, 0);
  const std::string tvAdded = std::string("+") + kUuid;
  const bool listed =
      held && renderer > 0 &&
      kst::test::waitUntil([&] { return HasEvent(listener, tvAdded); }, kListedWithinNs);
  EXPECT_TRUE(listed) << "gmediarender was not listed within 30 s of its start";
  std::printf("[ LISTED   ] beside %zu trickling hosts: %s after %lld ms (bound %lld ms)\n", kHosts,
              listed ? "listed" : "not listed",
              static_cast<long long>((Clock::system().nowNs() - switchedOn) / kNsPerMs),
              static_cast<long long>(kListedWithinNs / kNsPerMs));

  stop = true;
  announcing.join();
  if (renderer > 0) kst::test::StopProcess(renderer);
}

}  // namespace
}  // namespace kst::upnp
