// How long the control point's lock is held while forged sources flood it
// with claims on the listed TV: in a private namespace with only loopback,
// the control point runs in this process with a scripted renderer on
// 127.0.0.1 as the TV, listed first. Then BYEBYES byebyes for the TV, each
// from a forged source address of its own (10.99.x.y, which nothing here
// owns or routes), and as many announcements of the TV's UUID at forged
// locations, are handed to it as the listen task hands datagrams over, as
// fast as it takes them, while another thread asks for the device list every
// 5 ms and times each answer. Printed as "name value" lines:
//
//   claim_flood_datagrams        datagrams handed over
//   claim_flood_seconds          how long the flood took
//   claim_flood_lock_max_ms      the longest a device-list request waited
//   claim_flood_checks           identity checks under way at the end
//   claim_flood_tv_fetches       requests the TV answered during the flood
//   claim_flood_tv_listed        1 when the TV was listed throughout
//
// claim_flood_bench [--byebyes N]   (20000 by default)
// Needs root (a network namespace). Run by hand from the release build; never in CI.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "KSTNDLNA/UPnP/PLT_CtrlPoint.h"
#include "support/PrivateNetwork.h"
#include "unit/KSTNDLNA/UPnP/CtrlPointTestDevices.h"

namespace {

using namespace kst::upnp;
using namespace kst::upnp::test;

std::string forged(int i) {
  return "10.99." + std::to_string((i / 250) % 250) + "." + std::to_string(i % 250 + 1);
}

PLT_SsdpContext from(const std::string& address) {
  PLT_SsdpContext context;
  context.localAddress = "127.0.0.1";
  context.remoteAddress = address;
  context.remotePort = 1900;
  return context;
}

double msSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
      .count();
}

void run(int byebyes) {
  FakeDeviceServer tv;
  tv.Route("/tv.xml", RootXml(DeviceXml(kRendererType, "uuid:tv", "TV", kRendererServices)));
  tv.RouteRendererScpds();
  auto cp = PLT_CtrlPoint::Create();
  auto listen = PLT_SsdpListenTask::Create();  // never started: no socket
  if (cp->Start(*listen) != NPT_SUCCESS) {
    std::fprintf(stderr, "the control point did not start\n");
    return;
  }
  const std::string usn = "uuid:tv::upnp:rootdevice";
  (void)cp->OnSsdpPacket(Notify("ssdp:alive", "upnp:rootdevice", usn, tv.Url("/tv.xml")),
                         from("127.0.0.1"));
  PLT_DeviceDataReference listed;
  for (int i = 0; i < 100 && cp->FindDevice("tv", listed) != NPT_SUCCESS; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  if (cp->FindDevice("tv", listed) != NPT_SUCCESS) {
    std::fprintf(stderr, "the TV was not listed\n");
    return;
  }
  const size_t fetchesBefore = tv.Targets().size();

  std::atomic<bool> done{false};
  std::atomic<bool> alwaysListed{true};
  double longestMs = 0;
  std::thread prober([&] {
    while (!done) {
      const auto start = std::chrono::steady_clock::now();
      const auto roots = cp->GetRootDevices();
      longestMs = std::max(longestMs, msSince(start));
      if (std::none_of(roots.begin(), roots.end(),
                       [](const auto& d) { return d->GetUUID() == "tv"; }))
        alwaysListed = false;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  });
  const auto start = std::chrono::steady_clock::now();
  int datagrams = 0;
  for (int i = 0; i < byebyes; ++i) {
    const std::string source = forged(i);
    (void)cp->OnSsdpPacket(Notify("ssdp:byebye", "upnp:rootdevice", usn, ""), from(source));
    (void)cp->OnSsdpPacket(Notify("ssdp:alive", "upnp:rootdevice", usn,
                                  "http://" + source + ":80/tv.xml?n=" + std::to_string(i)),
                           from(source));
    datagrams += 2;
  }
  const double floodMs = msSince(start);
  // The last checks' answers, within their delay and a fetch.
  std::this_thread::sleep_for(std::chrono::seconds(5));
  done = true;
  prober.join();

  std::printf("claim_flood_datagrams %d\n", datagrams);
  std::printf("claim_flood_seconds %.2f\n", floodMs / 1000);
  std::printf("claim_flood_lock_max_ms %.1f\n", longestMs);
  std::printf("claim_flood_checks %zu\n", cp->GetIdentityCheckCount());
  std::printf("claim_flood_tv_fetches %zu\n", tv.Targets().size() - fetchesBefore);
  std::printf("claim_flood_tv_listed %d\n", alwaysListed ? 1 : 0);
  (void)cp->Stop(*listen);
}

}  // namespace

int main(int argc, char** argv) {
  int byebyes = 20'000;
  for (int i = 1; i + 1 < argc; i += 2)
    if (std::strcmp(argv[i], "--byebyes") == 0) byebyes = std::atoi(argv[i + 1]);
  auto net = kst::test::PrivateNetwork::create(kst::test::Topology::kLoopback, "claimflood");
  if (!net) {
    std::fprintf(stderr, "no private network: %s\n",
                 kst::test::PrivateNetwork::lastError().c_str());
    return 1;
  }
  net->inControl([&] { run(byebyes); });
  return 0;
}
