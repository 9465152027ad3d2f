// Both searches (the UPnP control point and the webOS search, listening on
// their SSDP sockets as in the app) against datagrams forged in the names of
// addresses beyond a router (raw frames from the hostile namespace of a
// kHostileLan run, forged_ssdp.py). The hostile namespace holds 32 of those
// addresses, whose web server answers every request (404), and routes
// for 100 more that never answer; the control side reaches 10.99.0.0/16
// through it. What the searches send those addresses is counted where it
// arrives, on the hostile namespace's wire.
#include <sys/resource.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "KSTNDLNA/UPnP/PLT_CtrlPoint.h"
#include "drivers/lg/SSDPDiscoveryProvider.h"
#include "support/Commands.h"
#include "support/HostileNetwork.h"
#include "support/LoopbackHttpServer.h"
#include "support/NetworkThread.h"
#include "support/PacketCapture.h"
#include "support/PrivateNetwork.h"
#include "support/RequestRate.h"
#include "support/TestEnvironment.h"
#include "unit/KSTNDLNA/UPnP/CtrlPointTestDevices.h"

namespace kst {
namespace {

constexpr int kAnswering = 32;
constexpr int kSilent = 100;
constexpr double kPerSecond = 2000;
constexpr auto kFlood = std::chrono::seconds(15);

// "HH:MM:SS.ffffff" of a tcpdump line, in ns of the day.
int64_t timeOfDayNs(const std::string& line) {
  const auto field = [&](size_t at) { return std::stoll(line.substr(at, 2)); };
  return ((field(0) * 60 + field(3)) * 60 + field(6)) * kNsPerSec +
         std::stoll(line.substr(9, 6)) * 1000;
}

// The CPU time of this process (every thread) so far, in seconds.
double CpuSeconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

class OffLinkFloodTest : public test::MainQueueTest {};

TEST_F(OffLinkFloodTest, AddressesBeyondARouterAreSentOneMachinesRequestsAndNoSearch) {
  // 2,000 datagrams a second of the webOS type (both searches read it), each
  // from the next of the 132 addresses, announcing a device at a new
  // location of its own: connections to all of them together at most 10 in
  // any second, and never a search sent to one.
  if (!test::RunInPrivateNetwork(test::Topology::kHostileLan)) return;
  const std::string hostile = test::HostileNamespace();
  for (int i = 1; i <= kAnswering; ++i)
    ASSERT_TRUE(
        test::RunInNamespace(hostile, {"ip", "addr", "add", "10.99.0." + std::to_string(i) + "/32",
                                       "dev", test::kHostileInterface}));
  ASSERT_EQ(test::runCommand({"ip", "route", "add", "10.99.0.0/16", "via", test::HostileAddress(0),
                              "dev", test::kControlInterface})
                .status,
            0);

  // The answering addresses' web server and the capture, in the hostile namespace.
  std::unique_ptr<test::LoopbackHttpServer> web;
  std::unique_ptr<test::PacketCapture> capture;
  std::thread([&] {
    test::EnterNamespace in(hostile);
    if (!in.ok()) return;
    web = std::make_unique<test::LoopbackHttpServer>(
        [](const test::RecordedRequest&) {
          return test::CannedResponse{404, {}, "not found"};
        },
        test::ServerOptions{.address = "0.0.0.0", .port = 8200});
    // A connection's first SYN, and every datagram to port 1900.
    capture = std::make_unique<test::PacketCapture>(std::vector<std::string>{
        "-i", test::kHostileInterface, "-Q", "in",
        "dst net 10.99.0.0/16 and ((tcp[tcpflags] & (tcp-syn|tcp-ack) == tcp-syn) or udp port "
        "1900)"});
  }).join();
  ASSERT_TRUE(web && capture && capture->ready()) << (capture ? capture->text() : "");

  upnp::test::ListeningControlPoint control;
  ASSERT_TRUE(control.started);
  test::NetworkThread network;
  auto webOS = SSDPDiscoveryProvider::create(network.io());
  webOS->startDiscovery();

  const auto cpuBefore = CpuSeconds();
  test::ForgedSsdp forged(
      test::ForgedDatagrams{.messages = {{"10.99.0.1+" + std::to_string(kAnswering),
                                          "forged-{source}", "http://{source}:8200/{n}.xml"},
                                         {"10.99.1.1+" + std::to_string(kSilent), "forged-{source}",
                                          "http://{source}:8200/{n}.xml"}},
                            .perSecond = kPerSecond,
                            .seconds = std::chrono::duration<double>(kFlood).count(),
                            .type = SSDPDiscoveryProvider::kServiceFilter});
  ASSERT_TRUE(forged.ok()) << forged.log();
  std::this_thread::sleep_for(kFlood);
  const double cores = (CpuSeconds() - cpuBefore) / std::chrono::duration<double>(kFlood).count();
  // What was on its way arrives.
  std::this_thread::sleep_for(std::chrono::seconds(1));
  const size_t sent = forged.sent();
  webOS->stopDiscovery();
  capture->stop();

  std::vector<int64_t> connections;
  std::set<std::string> seen;  // a SYN sent again is the same connection
  std::set<std::string> asked;
  size_t searches = 0;
  for (const auto& packet : capture->packets()) {
    const std::string line = packet.substr(0, packet.find('\n'));
    const size_t ip = line.find(" IP ");
    const size_t to = line.find(" > ");
    if (ip == std::string::npos || to == std::string::npos) continue;
    const std::string flow = line.substr(ip + 4, line.find(':', to) - ip - 4);
    const std::string target = line.substr(to + 3, line.find(':', to) - to - 3);
    if (target.ends_with(".1900")) {
      ++searches;
      asked.insert(target);
    } else if (seen.insert(flow).second) {
      connections.push_back(timeOfDayNs(line));
    }
  }
  std::set<std::string> connected;
  for (const auto& flow : seen) connected.insert(flow.substr(flow.find(" > ") + 3));
  std::printf(
      "[ OFF-LINK ] %zu datagrams forged from %d answering and %d silent addresses beyond a "
      "router over %lld s: %zu connections to %zu of them, at most %zu in a second; %zu "
      "datagrams to their SSDP port; the test process (both searches and the peers, ASan or not "
      "as built) at %.2f core\n",
      sent, kAnswering, kSilent, static_cast<long long>(kFlood.count()), connections.size(),
      connected.size(), test::mostInASecond(connections), searches, cores);
  EXPECT_GT(sent, 10'000u) << forged.log();
  EXPECT_GT(connections.size(), 0u) << "no fetch at all: the flood was not heard";
  EXPECT_LE(test::mostInASecond(connections), 10u);
  EXPECT_EQ(searches, 0u) << "searched: " << *asked.begin();
  web.reset();
}

}  // namespace
}  // namespace kst
