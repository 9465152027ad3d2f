// CPU and memory of the library, and how soon a TV switched on is listed,
// while forged source addresses flood the SSDP group: in private namespaces
// (PrivateNetwork's kHostileLan), library_host (release build) runs on the
// control side's bridge. The hostile namespace writes raw datagrams
// (tests/support/forged_ssdp.py) from 100 source addresses it does not hold,
// half beyond a router that never answers (10.99.0.x, routed through
// 10.77.3.254, which nobody holds) and half unheld on the link (10.77.2.x),
// each announcing a device at its own address, RATE datagrams a second in
// all. After 10 s of flood gmediarender is switched on as the user's TV.
// Printed as "name value" lines:
//
//   forged_seconds            how long the flood ran
//   forged_datagrams          datagrams the hostile namespace sent
//   forged_tv_listed_after_s  from the TV's start to library_host listing it
//                             (-1: not listed)
//   forged_rss_before_mb      library_host's resident memory before the flood
//   forged_rss_peak_mb        its peak while the flood runs
//   forged_cpu_cores_before   its CPU before the flood (cores)
//   forged_cpu_cores_flood    its CPU over the whole flood (cores)
//
// --attack runs another flood instead, its lines named after it in place of
// "forged_":
//
//   offlink   16,000 source addresses beyond the router, each datagram from
//             the next (cycling), each announcing a device at its own
//             address; 3,000 a second unless --rate says otherwise. The TV
//             is switched on after 10 s.
//   tvports   datagrams forged with the TV's address as their source and its
//             UUID, each at a new closed port of its host; 2,000 a second
//             unless --rate says otherwise. The TV is switched on after 10 s,
//             and halfway through the flood cut off (no byebye) and started
//             again on a new port; one more line:
//
//   tvports_tv_restarted_listed_after_s  from that restart to library_host
//                             listing it again (a new "device added" line;
//                             -1: none)
//
//   tvports64 the same, but the forged datagrams name the same 64 closed
//             ports (50000-50063) over and over; 2,000 a second.
//   tvpaths   datagrams forged with the TV's address and UUID, each naming
//             a new path on its live port (answered 404); 1,000 a second.
//   copies    the hostile machine serves real copies of the TV's UUID and
//             announces one at a new location (a new query) about 600 times
//             a second, from its own address. The TV is switched on first
//             and the flood starts once it is listed.
//   moves     the hostile machine's own device announced at a new location
//             about 700 times a second; the TV is switched on after 10 s.
//
// Every attack also prints how many connections the app opened at the TV
// (accepted or reset, from the TV's namespace's TCP counters) a second,
// over the whole flood, and whether the TV was listed at its end:
//
//   <name>_tv_connections_per_s
//   <name>_tv_listed_at_end   1 or 0
//
// forged_flood_bench [--seconds S] [--rate R]
//                    [--attack offlink|tvports|tvports64|tvpaths|copies|moves]
// (90 s, and 2000 a second for the default flood). Needs root, ip, python3
// and gmediarender. Run by hand from the release build; never in CI.
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "ProcessStats.h"
#include "support/Commands.h"
#include "support/HostileNetwork.h"
#include "support/PrivateNetwork.h"

namespace {

namespace fs = std::filesystem;
using kst::bench::processCpuMs;
using kst::bench::residentKb;
using kst::bench::secondsNow;
using kst::test::PrivateNetwork;

enum class Attack { kSources, kOffLink, kTVPorts, kTVPorts64, kTVPaths, kCopies, kMoves };

struct AttackName {
  Attack attack;
  const char* name;
};
constexpr AttackName kAttacks[] = {
    {Attack::kOffLink, "offlink"}, {Attack::kTVPorts, "tvports"}, {Attack::kTVPorts64, "tvports64"},
    {Attack::kTVPaths, "tvpaths"}, {Attack::kCopies, "copies"},   {Attack::kMoves, "moves"},
};

// Connections opened at the TV so far: accepted (PassiveOpens) or answered
// with a reset (OutRsts: a closed port), from its namespace's TCP counters.
double tvConnections(const std::string& ns) {
  const auto snmp = kst::test::runCommand({"ip", "netns", "exec", ns, "cat", "/proc/net/snmp"});
  std::istringstream lines(snmp.output);
  std::string names, values;
  for (std::string line; std::getline(lines, line);) {
    if (line.rfind("Tcp:", 0) != 0) continue;
    if (names.empty()) {
      names = line;
    } else {
      values = line;
      break;
    }
  }
  std::istringstream n(names), v(values);
  double total = 0;
  for (std::string name, value; n >> name && v >> value;)
    if (name == "PassiveOpens" || name == "OutRsts") total += std::atof(value.c_str());
  return total;
}

// How many "device added" lines library_host's output `out` holds for `uuid`.
size_t timesAdded(const fs::path& out, const std::string& uuid) {
  const std::string text = kst::bench::readFile(out);
  const std::string line = "device added uuid=" + uuid;
  size_t n = 0;
  for (size_t at = text.find(line); at != std::string::npos; at = text.find(line, at + 1)) ++n;
  return n;
}

}  // namespace

int main(int argc, char** argv) {
  int seconds = 90;
  double rate = 0;
  Attack attack = Attack::kSources;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--seconds" && i + 1 < argc) {
      seconds = std::max(30, std::atoi(argv[++i]));
    } else if (arg == "--rate" && i + 1 < argc) {
      rate = std::max(1.0, std::atof(argv[++i]));
    } else if (const auto* known = arg == "--attack" && i + 1 < argc
                                       ? std::find_if(std::begin(kAttacks), std::end(kAttacks),
                                                      [&](const AttackName& a) {
                                                        return argv[i + 1] == std::string(a.name);
                                                      })
                                       : std::end(kAttacks);
               known != std::end(kAttacks)) {
      attack = known->attack;
      ++i;
    } else {
      std::fprintf(stderr,
                   "usage: forged_flood_bench [--seconds S] [--rate R] "
                   "[--attack offlink|tvports|tvports64|tvpaths|copies|moves]\n");
      return 2;
    }
  }
  if (rate == 0)
    rate = attack == Attack::kOffLink   ? 3000
           : attack == Attack::kTVPaths ? 1000
           : attack == Attack::kCopies  ? 600
           : attack == Attack::kMoves   ? 700
                                        : 2000;
  const char* name = "forged";
  for (const auto& a : kAttacks)
    if (a.attack == attack) name = a.name;
  // Restarted halfway on a new port.
  const bool restarts = attack == Attack::kTVPorts || attack == Attack::kTVPorts64;
  if (getuid() != 0) {
    std::fprintf(stderr, "forged_flood_bench: needs root for its network namespaces\n");
    return 1;
  }
  auto network = PrivateNetwork::create(kst::test::Topology::kHostileLan, "forgedbench");
  if (!network) {
    std::fprintf(stderr, "forged_flood_bench: %s\n", PrivateNetwork::lastError().c_str());
    return 1;
  }
  const std::string control = network->controlNamespace();
  auto inControl = [&](std::vector<std::string> argv) {
    argv.insert(argv.begin(), {"ip", "netns", "exec", control});
    return argv;
  };
  // Off-link sources are routed through an address nobody holds.
  if (kst::test::runCommand(inControl({"ip", "route", "add", "10.99.0.0/16", "via", "10.77.3.254",
                                       "dev", kst::test::kControlInterface}))
          .status != 0) {
    std::fprintf(stderr, "forged_flood_bench: cannot route the off-link sources\n");
    return 1;
  }

  char tmpl[] = "/tmp/kst-forged-bench-XXXXXX";
  if (!mkdtemp(tmpl)) return 1;
  const fs::path dir = tmpl;
  const fs::path hostOut = dir / "host.txt";
  const pid_t host = kst::test::startProcess(
      inControl({KST_LIBRARY_HOST_PATH, "--interface", kst::test::kControlInterface, "--list",
                 "--seconds", std::to_string(seconds + 120)}),
      hostOut.string());
  std::this_thread::sleep_for(std::chrono::seconds(10));
  double cpu0 = processCpuMs(host), t0 = secondsNow();
  std::this_thread::sleep_for(std::chrono::seconds(10));
  const double coresBefore = (processCpuMs(host) - cpu0) / 1000.0 / (secondsNow() - t0);
  const long rssBefore = residentKb(host);

  kst::test::ForgedDatagrams datagrams{.perSecond = rate,
                                       .seconds = static_cast<double>(seconds),
                                       .ns = network->hostileNamespace()};
  const std::string uuid = "9b0c7a4e-1d2f-4e3a-8b5c-" + std::to_string(100000 + getpid() % 100000);
  const std::string tvAddress = kst::test::kRendererAddress;
  if (attack == Attack::kSources) {
    for (int n = 0; n < 100; ++n) {
      const std::string source =
          n < 50 ? "10.99.0." + std::to_string(1 + n) : "10.77.2." + std::to_string(1 + n);
      const std::string forgedUUID = "forged-" + std::to_string(n);
      datagrams.messages.push_back(
          {source, forgedUUID, "http://" + source + ":8200/" + forgedUUID + ".xml"});
    }
  } else if (attack == Attack::kOffLink) {
    datagrams.messages.push_back(
        {"10.99.0.1+16000", "forged-{source}", "http://{source}:8200/description.xml"});
  } else if (attack == Attack::kTVPorts || attack == Attack::kTVPorts64) {
    // Ports from 50000 up: never the TV's (49494, then 49495).
    datagrams.messages.push_back(
        {tvAddress, uuid, "http://" + tvAddress + ":{port}/description.xml"});
    if (attack == Attack::kTVPorts64) datagrams.lastPort = datagrams.firstPort + 63;
  } else if (attack == Attack::kTVPaths) {
    datagrams.messages.push_back({tvAddress, uuid, "http://" + tvAddress + ":49494/{n}.xml"});
  }
  // The hostile machine's own devices (copies of the TV, or one that moves)
  // announce themselves: no forged datagrams.
  const bool ownDevices = attack == Attack::kCopies || attack == Attack::kMoves;
  const kst::test::ScriptedDevices scripted{.addresses = kst::test::HostileAddresses(1),
                                            .ns = network->hostileNamespace(),
                                            .uuid = attack == Attack::kCopies ? uuid : "",
                                            .announceSec = 1,
                                            .claimMs = 1000.0 / rate};
  const std::string rendererNs = network->rendererNamespace();
  const auto startTV = [&](int port) {
    return network->spawn(
        {"gmediarender", "-I", "rn0", "-p", std::to_string(port), "-u", uuid, "-f", "Smart TV",
         "--gstout-videopipe", "fakesink sync=true", "--gstout-audiopipe", "fakesink sync=true"},
        (dir / ("gmediarender-" + std::to_string(port) + ".txt")).string());
  };
  long peak = rssBefore;
  double listedAfter = -1, restartedAfter = -1, cores = 0, tvPerSecond = 0;
  bool listedAtEnd = false;
  size_t sent = 0;
  {
    pid_t tv = -1;
    double switchedOn = 0;
    if (attack == Attack::kCopies) {
      // The TV first: the copies come once it is listed.
      tv = startTV(49494);
      switchedOn = secondsNow();
      while (secondsNow() - switchedOn < 60 && !kst::bench::hostListsDevice(hostOut, uuid))
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
      if (kst::bench::hostListsDevice(hostOut, uuid)) listedAfter = secondsNow() - switchedOn;
    }
    std::unique_ptr<kst::test::ForgedSsdp> forged;
    std::unique_ptr<kst::test::HostileDevices> hostile;
    if (ownDevices) {
      hostile = std::make_unique<kst::test::HostileDevices>(scripted);
      if (!hostile->ok()) {
        std::fprintf(stderr, "forged_flood_bench: the hostile devices did not start\n");
        return 1;
      }
    } else {
      forged = std::make_unique<kst::test::ForgedSsdp>(datagrams);
      if (!forged->ok()) {
        std::fprintf(stderr, "forged_flood_bench: the forged datagrams did not start\n%s",
                     forged->log().c_str());
        return 1;
      }
    }
    const double start = secondsNow();
    const double cpuStart = processCpuMs(host);
    const double tvStart = tvConnections(rendererNs);
    double restarted = 0;
    size_t addedBefore = 0;
    while (secondsNow() - start < seconds) {
      std::this_thread::sleep_for(std::chrono::milliseconds(250));
      peak = std::max(peak, residentKb(host));
      if (switchedOn == 0 && secondsNow() - start >= 10) {
        tv = startTV(49494);
        switchedOn = secondsNow();
      }
      if (switchedOn > 0 && listedAfter < 0 && kst::bench::hostListsDevice(hostOut, uuid))
        listedAfter = secondsNow() - switchedOn;
      if (restarts && restarted == 0 && secondsNow() - start >= seconds / 2.0) {
        // A power cut, then the TV back on another port.
        if (tv > 0) kill(-tv, SIGKILL);
        network->stop(tv);
        addedBefore = timesAdded(hostOut, uuid);
        tv = startTV(49495);
        restarted = secondsNow();
      }
      if (restarted > 0 && restartedAfter < 0 && timesAdded(hostOut, uuid) > addedBefore &&
          kst::bench::hostListsDevice(hostOut, uuid))
        restartedAfter = secondsNow() - restarted;
    }
    const double span = secondsNow() - start;
    cores = (processCpuMs(host) - cpuStart) / 1000.0 / span;
    tvPerSecond = (tvConnections(rendererNs) - tvStart) / span;
    listedAtEnd = kst::bench::hostListsDevice(hostOut, uuid);
    sent = forged ? forged->sent() : hostile->counts().notifies;
  }
  kst::test::StopProcess(host, 10'000);
  network.reset();
  std::printf("%s_seconds %d\n", name, seconds);
  std::printf("%s_datagrams %zu\n", name, sent);
  std::printf("%s_tv_listed_after_s %.1f\n", name, listedAfter);
  if (restarts) std::printf("%s_tv_restarted_listed_after_s %.1f\n", name, restartedAfter);
  std::printf("%s_rss_before_mb %ld\n", name, rssBefore / 1024);
  std::printf("%s_rss_peak_mb %ld\n", name, peak / 1024);
  std::printf("%s_cpu_cores_before %.3f\n", name, coresBefore);
  std::printf("%s_cpu_cores_flood %.3f\n", name, cores);
  std::printf("%s_tv_connections_per_s %.1f\n", name, tvPerSecond);
  std::printf("%s_tv_listed_at_end %d\n", name, listedAtEnd ? 1 : 0);
  std::error_code ec;
  fs::remove_all(dir, ec);
  return 0;
}
