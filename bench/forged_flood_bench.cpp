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
//             address; 3,000 a second unless --rate says otherwise. The
//             hostile namespace is that router (it holds 10.77.3.254): the
//             first 32 of the addresses (10.99.0.1-32) are its own, each
//             answering HTTP on port 8200 (404), and what is sent to the rest
//             it drops. The TV is switched on after 10 s. Two more lines,
//             from what arrives for 10.99.0.0/16 at the hostile namespace
//             (counted as the TV's requests are, below):
//
//   offlink_requests_per_s_max  the most requests (TCP connections and UDP
//                             datagrams) to off-link addresses in one second
//   offlink_msearches         M-SEARCH datagrams to off-link addresses
//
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
//   poison    datagrams forged with the TV's address as their source naming
//             its own description (http://10.77.0.2:49494/description.xml)
//             under UUIDs that are not the TV's: every other datagram under
//             a new UUID, the others under four that come back in turn; 200
//             a second unless --rate says otherwise (--rate 5: a slow
//             poisoning). The TV, one the app never listed, is switched on
//             just before the flood starts, its datagrams (announcements,
//             answers to searches) lost on their way out while its HTTP
//             answers, so that the app reads a forged datagram first; 10 s
//             into the flood they go out again, and poison_tv_listed_after_s
//             counts from then (0: it was listed already).
//   shortlease the TV is switched on first. Once it is listed its datagrams
//             are lost on their way out (as for poison) while its HTTP
//             answers, and one datagram forged with its address names its
//             own location and UUID with a max-age of 10 s; then the run
//             watches --seconds (90 by default). One more line:
//
//   shortlease_tv_dropped     the TV's removals from the registry in that
//                             time (library_host's "device removed" lines)
//
//   heard     sent so that the flood's senders look heard again while a TV
//             never seen is switched on (after 10 s): half the datagrams
//             from 3,000 addresses unheld on the link (10.77.8.1 up) and a
//             sixth from 1,000 beyond the router (10.99.0.1 up), each sent
//             twice back to back, the rest from 14,000 more unheld on the
//             link (10.77.20.1 up), each heard once; each datagram a fresh
//             UUID at a fresh closed port; 2,400 a second unless --rate
//             says otherwise.
//
// Every attack also prints how many connections the app opened at the TV
// (accepted or reset, from the TV's namespace's TCP counters) a second,
// over the whole flood, and whether the TV was listed at its end:
//
//   <name>_tv_connections_per_s
//   <name>_tv_listed_at_end   1 or 0
//
// and the most requests at the TV in one second (any window of a second
// over the flood): each TCP connection (its SYN; a retransmitted SYN is the
// same connection) and each unicast UDP datagram (M-SEARCHes) that arrived
// at the TV's interface, timed by tcpdump in its namespace; and the empty
// datagrams to its discard port that had the kernel resolve its address
// (neighbour probes, at most one each 10 s; no request of a search):
//
//   <name>_tv_requests_per_s_max
//   <name>_tv_probes
//
// --searches both runs the webOS search beside the UPnP control point
// (library_host --features webos: the LG family's finder), and the forged
// datagrams announce the webOS type, which both read (the control point
// reads any). The TV (gmediarender) and the hostile machine's own devices
// (copies, moves) announce UPnP types only, so the webOS search finds
// nothing of them: the run measures what the two searches cost the app and
// ask of the TV. For shortlease that means the control point's listing of
// the TV against the forged short lease, with the webOS search beside it
// reading that datagram as a new TV's and fetching the location it names.
// upnp (the default) runs the control point alone.
//
// forged_flood_bench [--seconds S] [--rate R]
//                    [--attack
//                    offlink|tvports|tvports64|tvpaths|copies|moves|poison|shortlease|heard]
//                    [--searches upnp|both]
// (90 s, and 2000 a second for the default flood). Needs root, ip, tc,
// tcpdump, python3 and gmediarender. Run by hand from the release build;
// never in CI.
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "ProcessStats.h"
#include "platform/Paths.h"
#include "support/Commands.h"
#include "support/Gmediarender.h"
#include "support/HostileNetwork.h"
#include "support/PrivateNetwork.h"

namespace {

namespace fs = std::filesystem;
using kst::bench::processCpuMs;
using kst::bench::residentKb;
using kst::bench::secondsNow;
using kst::test::PrivateNetwork;

enum class Attack {
  kSources,
  kOffLink,
  kTVPorts,
  kTVPorts64,
  kTVPaths,
  kCopies,
  kMoves,
  kPoison,
  kShortLease,
  kHeard
};

struct AttackName {
  Attack attack;
  const char* name;
};
constexpr AttackName kAttacks[] = {
    {Attack::kOffLink, "offlink"},     {Attack::kTVPorts, "tvports"},
    {Attack::kTVPorts64, "tvports64"}, {Attack::kTVPaths, "tvpaths"},
    {Attack::kCopies, "copies"},       {Attack::kMoves, "moves"},
    {Attack::kPoison, "poison"},       {Attack::kShortLease, "shortlease"},
    {Attack::kHeard, "heard"},
};

// The type the webOS search asks for and reads; the control point reads any.
constexpr const char* kWebOSType = "urn:lge-com:service:webos-second-screen:1";
// The off-link sources' router on the control side's network.
constexpr const char* kOffLinkRouter = "10.77.3.254";
// How many off-link addresses the hostile namespace holds (10.99.0.1 up).
constexpr int kServedOffLink = 32;
// The TV's own description, as gmediarender serves it on its first port.
constexpr int kTVPort = 49494;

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

// How many "device <event> uuid=<uuid>" lines (event "added" or "removed")
// library_host's output `out` holds.
size_t timesListed(const fs::path& out, const std::string& event, const std::string& uuid) {
  const std::string text = kst::bench::readFile(out);
  const std::string line = "device " + event + " uuid=" + uuid;
  size_t n = 0;
  for (size_t at = text.find(line); at != std::string::npos; at = text.find(line, at + 1)) ++n;
  return n;
}

// The most of `times` (ascending, in seconds) within any one second.
size_t mostInOneSecond(const std::vector<double>& times) {
  size_t most = 0;
  for (size_t first = 0, last = 0; last < times.size(); ++last) {
    while (times[last] - times[first] >= 1.0) ++first;
    most = std::max(most, last - first + 1);
  }
  return most;
}

// Requests arriving at an interface of a namespace for `destination` (a
// tcpdump "host …" or "net …"), as tcpdump there sees them from its start to
// stop(): each TCP connection's SYN (one sent again is the same connection)
// and each UDP datagram, with its time.
class Arrivals {
 public:
  struct Counts {
    size_t mostInOneSecond = 0;
    size_t msearches = 0;  // UDP datagrams that are M-SEARCHes
    size_t probes = 0;     // empty datagrams to the discard port, not counted above
  };

  Arrivals(const std::string& ns, const std::string& interface, const std::string& destination,
           fs::path file)
      : file_(std::move(file)) {
    // Enough of each packet (-s 64, printed by -A) to tell an M-SEARCH.
    pid_ = kst::test::startProcess(
        {"ip", "netns", "exec", ns, "tcpdump", "-n", "-l", "-tt", "-A", "-p", "-s", "64", "-Q",
         "in", "-i", interface,
         "dst " + destination + " and (udp or (tcp[tcpflags] & (tcp-syn|tcp-ack)) == tcp-syn)"},
        file_.string());
    for (int i = 0; pid_ > 0 && i < 200 && !ok(); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ~Arrivals() { stop(); }
  Arrivals(const Arrivals&) = delete;
  Arrivals& operator=(const Arrivals&) = delete;

  // Capturing.
  bool ok() const {
    return pid_ > 0 && kst::bench::readFile(file_).find("listening on") != std::string::npos;
  }
  void stop() {
    if (pid_ > 0) kst::test::StopProcess(pid_, 2000);
    pid_ = -1;
  }

  // What was caught (call after stop()).
  Counts counts() const {
    // Each packet is a line "<seconds> IP <from> > <to>: …" followed by its
    // bytes (-A), which may hold line breaks of their own.
    std::vector<double> times;
    std::map<std::string, double> connections;  // "<from> > <to>" → last SYN seen
    Counts out;
    std::istringstream lines(kst::bench::readFile(file_));
    bool udp = false, msearch = false;
    const auto packetEnds = [&] {
      if (udp && msearch) ++out.msearches;
      udp = msearch = false;
    };
    for (std::string line; std::getline(lines, line);) {
      std::istringstream words(line);
      std::string stamp, ip, from, arrow, to;
      char* end = nullptr;
      const double t =
          words >> stamp >> ip >> from >> arrow >> to ? std::strtod(stamp.c_str(), &end) : 0;
      if (!(end && *end == '\0' && t > 0 && ip == "IP" && arrow == ">")) {
        if (udp && line.find("M-SEARCH") != std::string::npos) msearch = true;
        continue;
      }
      packetEnds();
      if (line.find("Flags [") == std::string::npos) {
        // "<address>.9:": the neighbour probe (discard port) has the kernel
        // resolve the address; no search sends it.
        if (to.size() > 3 && to.compare(to.size() - 3, 3, ".9:") == 0) {
          ++out.probes;
          continue;
        }
        udp = true;
        times.push_back(t);
        continue;
      }
      // A SYN sent again within the half minute a connect can take.
      std::string key = from;
      key.append(" > ").append(to);
      const auto [it, fresh] = connections.try_emplace(std::move(key), t);
      if (fresh || t - it->second > 30) times.push_back(t);
      it->second = t;
    }
    packetEnds();
    out.mostInOneSecond = mostInOneSecond(times);
    return out;
  }

 private:
  fs::path file_;
  pid_t pid_ = -1;
};

// The hostile namespace as the router of the off-link sources (10.99.0.0/16,
// which the control side routes through kOffLinkRouter): it takes the
// router's address, holds the first kServedOffLink addresses behind it (on its
// loopback) with a web server answering on each (404 to any path), and drops
// what comes for the rest (it forwards nothing). The web server's pid, or -1.
pid_t routeOffLink(const std::string& ns, const fs::path& dir) {
  std::string batch = std::string("addr add ") + kOffLinkRouter + "/16 dev " +
                      kst::test::kHostileInterface + "\nroute add blackhole 10.99.0.0/16\n";
  for (int n = 1; n <= kServedOffLink; ++n)
    batch += "addr add 10.99.0." + std::to_string(n) + "/32 dev lo\n";
  const fs::path batchFile = dir / "offlink.batch";
  const fs::path empty = dir / "offlink-www";
  std::error_code ec;
  fs::create_directories(empty, ec);
  if (!kst::paths::writeFileAtomically(batchFile, batch) ||
      !kst::test::RunInNamespace(ns, {"ip", "-batch", batchFile.string()}))
    return -1;
  const fs::path log = dir / "offlink-www.txt";
  const pid_t server =
      kst::test::startProcess({"ip", "netns", "exec", ns, "python3", "-u", "-m", "http.server",
                               "8200", "--bind", "0.0.0.0", "--directory", empty.string()},
                              log.string());
  for (int i = 0; server > 0 && i < 200; ++i) {
    if (kst::bench::readFile(log).find("Serving HTTP") != std::string::npos) return server;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  if (server > 0) kst::test::StopProcess(server);
  return -1;
}

// The forged datagrams of `attack` (none for the hostile machine's own devices).
void addForgedMessages(Attack attack, const std::string& uuid,
                       kst::test::ForgedDatagrams& datagrams) {
  const std::string tvAddress = kst::test::kRendererAddress;
  if (attack == Attack::kSources) {
    for (int n = 0; n < 100; ++n) {
      const std::string source =
          n < 50 ? "10.99.0." + std::to_string(1 + n) : "10.77.2." + std::to_string(1 + n);
      const std::string forgedUUID = "forged-" + std::to_string(n);
      std::string location = "http://" + source;
      location.append(":8200/").append(forgedUUID).append(".xml");
      datagrams.messages.push_back({source, forgedUUID, std::move(location)});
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
  } else if (attack == Attack::kShortLease) {
    // Its own location and UUID: one datagram (the caller bounds the count).
    datagrams.messages.push_back(
        {tvAddress, uuid,
         "http://" + tvAddress + ":" + std::to_string(kTVPort) + "/description.xml"});
  } else if (attack == Attack::kPoison) {
    // In turn: a new UUID each time, then one of four that come back.
    const std::string description =
        "http://" + tvAddress + ":" + std::to_string(kTVPort) + "/description.xml";
    for (int n = 0; n < 4; ++n) {
      datagrams.messages.push_back({tvAddress, "poison-new-{n}", description});
      datagrams.messages.push_back({tvAddress, "poison-again-" + std::to_string(n), description});
    }
  }
}

// The forging processes of `attack`: the one `datagrams` describes, or for
// the heard attack three, at their shares of its rate.
std::vector<kst::test::ForgedDatagrams> floodsOf(Attack attack,
                                                 const kst::test::ForgedDatagrams& datagrams) {
  if (attack != Attack::kHeard) return {datagrams};
  struct Share {
    const char* sources;
    double share;
    bool twice;
  };
  std::vector<kst::test::ForgedDatagrams> floods;
  for (const Share& s :
       {Share{"10.77.8.1+3000", 1.0 / 2, true}, Share{"10.99.0.1+1000", 1.0 / 6, true},
        Share{"10.77.20.1+14000", 1.0 / 3, false}}) {
    kst::test::ForgedDatagrams flood = datagrams;
    flood.messages = {{s.sources, "forged-{n}", "http://{source}:{port}/d.xml"}};
    flood.perSecond = datagrams.perSecond * s.share;
    flood.twice = s.twice;
    floods.push_back(std::move(flood));
  }
  return floods;
}

}  // namespace

// One function for the run's steps: they share the network, the processes
// started in it and the flood's timeline.
int main(int argc, char** argv) {
  int seconds = 90;
  double rate = 0;
  Attack attack = Attack::kSources;
  bool bothSearches = false;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    const std::string value = i + 1 < argc ? argv[i + 1] : "";
    if (arg == "--seconds" && i + 1 < argc) {
      seconds = std::max(30, std::atoi(argv[++i]));
    } else if (arg == "--rate" && i + 1 < argc) {
      rate = std::max(1.0, std::atof(argv[++i]));
    } else if (arg == "--searches" && (value == "upnp" || value == "both")) {
      bothSearches = value == "both";
      ++i;
    } else if (const auto* known =
                   arg == "--attack" && i + 1 < argc
                       ? std::find_if(std::begin(kAttacks), std::end(kAttacks),
                                      [&](const AttackName& a) { return value == a.name; })
                       : std::end(kAttacks);
               known != std::end(kAttacks)) {
      attack = known->attack;
      ++i;
    } else {
      std::fprintf(
          stderr,
          "usage: forged_flood_bench [--seconds S] [--rate R] "
          "[--attack offlink|tvports|tvports64|tvpaths|copies|moves|poison|shortlease|heard] "
          "[--searches upnp|both]\n");
      return 2;
    }
  }
  if (rate == 0)
    rate = attack == Attack::kOffLink   ? 3000
           : attack == Attack::kTVPaths ? 1000
           : attack == Attack::kCopies  ? 600
           : attack == Attack::kMoves   ? 700
           : attack == Attack::kPoison  ? 200
           : attack == Attack::kHeard   ? 2400
                                        : 2000;
  const char* name = "forged";
  for (const auto& a : kAttacks)
    if (a.attack == attack) name = a.name;
  // Restarted halfway on a new port.
  const bool restarts = attack == Attack::kTVPorts || attack == Attack::kTVPorts64;
  const bool poison = attack == Attack::kPoison;
  const bool shortLease = attack == Attack::kShortLease;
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
  const std::string rendererNs = network->rendererNamespace();
  auto inControl = [&](std::vector<std::string> argv) {
    argv.insert(argv.begin(), {"ip", "netns", "exec", control});
    return argv;
  };
  // Off-link sources are routed through an address nobody holds (but for
  // the offlink attack, whose hostile namespace takes it).
  if (kst::test::runCommand(inControl({"ip", "route", "add", "10.99.0.0/16", "via", kOffLinkRouter,
                                       "dev", kst::test::kControlInterface}))
          .status != 0) {
    std::fprintf(stderr, "forged_flood_bench: cannot route the off-link sources\n");
    return 1;
  }

  char tmpl[] = "/tmp/kst-forged-bench-XXXXXX";
  if (!mkdtemp(tmpl)) return 1;
  const fs::path dir = tmpl;
  pid_t offLinkServer = -1;
  if (attack == Attack::kOffLink) {
    offLinkServer = routeOffLink(network->hostileNamespace(), dir);
    if (offLinkServer <= 0) {
      std::fprintf(stderr, "forged_flood_bench: the hostile namespace cannot be the router\n");
      return 1;
    }
  }
  const fs::path hostOut = dir / "host.txt";
  const pid_t host = kst::test::startProcess(
      inControl({KST_LIBRARY_HOST_PATH, "--interface", kst::test::kControlInterface, "--list",
                 "--features", bothSearches ? "webos" : "none", "--seconds",
                 std::to_string(seconds + 120)}),
      hostOut.string());
  std::this_thread::sleep_for(std::chrono::seconds(10));
  double cpu0 = processCpuMs(host), t0 = secondsNow();
  std::this_thread::sleep_for(std::chrono::seconds(10));
  const double coresBefore = (processCpuMs(host) - cpu0) / 1000.0 / (secondsNow() - t0);
  const long rssBefore = residentKb(host);

  kst::test::ForgedDatagrams datagrams{.perSecond = rate,
                                       .seconds = static_cast<double>(seconds),
                                       .ns = network->hostileNamespace()};
  if (bothSearches) datagrams.type = kWebOSType;
  if (shortLease) {
    datagrams.count = 1;
    datagrams.maxAgeSec = 10;
  }
  const std::string uuid = "9b0c7a4e-1d2f-4e3a-8b5c-" + std::to_string(100000 + getpid() % 100000);
  addForgedMessages(attack, uuid, datagrams);
  // The hostile machine's own devices (copies of the TV, or one that moves)
  // announce themselves: no forged datagrams.
  const bool ownDevices = attack == Attack::kCopies || attack == Attack::kMoves;
  const kst::test::ScriptedDevices scripted{.addresses = kst::test::HostileAddresses(1),
                                            .ns = network->hostileNamespace(),
                                            .uuid = attack == Attack::kCopies ? uuid : "",
                                            .announceSec = 1,
                                            .claimMs = 1000.0 / rate};
  const auto startTV = [&](int port) {
    const fs::path log = dir / ("gmediarender-" + std::to_string(port) + ".txt");
    const pid_t pid = network->spawn(
        {"gmediarender", "-I", "rn0", "-p", std::to_string(port), "-u", uuid, "-f", "Smart TV",
         "--gstout-videopipe", "fakesink sync=true", "--gstout-audiopipe", "fakesink sync=true"},
        log.string());
    return std::make_pair(pid, log);
  };
  long peak = rssBefore;
  double listedAfter = -1, restartedAfter = -1, cores = 0, tvPerSecond = 0;
  bool listedAtEnd = false;
  size_t sent = 0, droppedInWatch = 0;
  Arrivals::Counts atTV, offLink;
  {
    pid_t tv = -1;
    double switchedOn = 0;
    // When the TV's listing is timed from: its start, or the end of the drop.
    double timedFrom = 0;
    if (attack == Attack::kCopies || shortLease) {
      // The TV first: the copies, or the forged short lease, come once it is listed.
      tv = startTV(kTVPort).first;
      switchedOn = timedFrom = secondsNow();
      while (secondsNow() - switchedOn < 60 && !kst::bench::hostListsDevice(hostOut, uuid))
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
      if (kst::bench::hostListsDevice(hostOut, uuid)) listedAfter = secondsNow() - switchedOn;
      // Then nothing it sends reaches the app: the forged datagram is the
      // last word of the TV's address, while its HTTP answers.
      if (shortLease &&
          !kst::test::DropOutgoingDatagrams(rendererNs, kst::test::kRendererInterface, true)) {
        std::fprintf(stderr, "forged_flood_bench: cannot drop the TV's datagrams (tc)\n");
        return 1;
      }
    } else if (poison) {
      // The TV serves its description before the first forged datagram
      // names it, but nothing it sends reaches the app.
      if (!kst::test::DropOutgoingDatagrams(rendererNs, kst::test::kRendererInterface, true)) {
        std::fprintf(stderr, "forged_flood_bench: cannot drop the TV's datagrams (tc)\n");
        return 1;
      }
      const auto [pid, log] = startTV(kTVPort);
      tv = pid;
      if (!kst::test::WaitUntilGmediarenderReady(log)) {
        std::fprintf(stderr, "forged_flood_bench: the TV did not start\n");
        return 1;
      }
    }
    Arrivals tvArrivals(rendererNs, kst::test::kRendererInterface,
                        std::string("host ") + kst::test::kRendererAddress, dir / "at-tv.txt");
    std::unique_ptr<Arrivals> offLinkArrivals;
    if (attack == Attack::kOffLink)
      offLinkArrivals =
          std::make_unique<Arrivals>(network->hostileNamespace(), kst::test::kHostileInterface,
                                     "net 10.99.0.0/16", dir / "at-offlink.txt");
    if (!tvArrivals.ok() || (offLinkArrivals && !offLinkArrivals->ok())) {
      std::fprintf(stderr, "forged_flood_bench: tcpdump did not start\n");
      return 1;
    }
    std::vector<std::unique_ptr<kst::test::ForgedSsdp>> forgers;
    std::unique_ptr<kst::test::HostileDevices> hostile;
    if (ownDevices) {
      hostile = std::make_unique<kst::test::HostileDevices>(scripted);
      if (!hostile->ok()) {
        std::fprintf(stderr, "forged_flood_bench: the hostile devices did not start\n");
        return 1;
      }
    } else {
      for (const auto& flood : floodsOf(attack, datagrams)) {
        forgers.push_back(std::make_unique<kst::test::ForgedSsdp>(flood));
        if (!forgers.back()->ok()) {
          std::fprintf(stderr, "forged_flood_bench: the forged datagrams did not start\n%s",
                       forgers.back()->log().c_str());
          return 1;
        }
      }
    }
    const double start = secondsNow();
    const double cpuStart = processCpuMs(host);
    const double tvStart = tvConnections(rendererNs);
    double restarted = 0;
    size_t addedBefore = 0;
    const size_t removedBefore = timesListed(hostOut, "removed", uuid);
    while (secondsNow() - start < seconds) {
      std::this_thread::sleep_for(std::chrono::milliseconds(250));
      peak = std::max(peak, residentKb(host));
      if (poison && timedFrom == 0 && secondsNow() - start >= 10) {
        kst::test::DropOutgoingDatagrams(rendererNs, kst::test::kRendererInterface, false);
        timedFrom = secondsNow();
      }
      if (!poison && switchedOn == 0 && secondsNow() - start >= 10) {
        tv = startTV(kTVPort).first;
        switchedOn = timedFrom = secondsNow();
      }
      if (timedFrom > 0 && listedAfter < 0 && kst::bench::hostListsDevice(hostOut, uuid))
        listedAfter = secondsNow() - timedFrom;
      if (restarts && restarted == 0 && secondsNow() - start >= seconds / 2.0) {
        // A power cut, then the TV back on another port.
        if (tv > 0) kill(-tv, SIGKILL);
        network->stop(tv);
        addedBefore = timesListed(hostOut, "added", uuid);
        tv = startTV(49495).first;
        restarted = secondsNow();
      }
      if (restarted > 0 && restartedAfter < 0 &&
          timesListed(hostOut, "added", uuid) > addedBefore &&
          kst::bench::hostListsDevice(hostOut, uuid))
        restartedAfter = secondsNow() - restarted;
    }
    const double span = secondsNow() - start;
    cores = (processCpuMs(host) - cpuStart) / 1000.0 / span;
    tvPerSecond = (tvConnections(rendererNs) - tvStart) / span;
    listedAtEnd = kst::bench::hostListsDevice(hostOut, uuid);
    droppedInWatch = timesListed(hostOut, "removed", uuid) - removedBefore;
    sent = hostile ? hostile->counts().notifies : 0;
    for (const auto& forger : forgers) sent += forger->sent();
    tvArrivals.stop();
    atTV = tvArrivals.counts();
    if (offLinkArrivals) {
      offLinkArrivals->stop();
      offLink = offLinkArrivals->counts();
    }
  }
  kst::test::StopProcess(host, 10'000);
  if (offLinkServer > 0) kst::test::StopProcess(offLinkServer, 2000);
  network.reset();
  std::printf("%s_seconds %d\n", name, seconds);
  std::printf("%s_datagrams %zu\n", name, sent);
  std::printf("%s_tv_listed_after_s %.1f\n", name, listedAfter);
  if (restarts) std::printf("%s_tv_restarted_listed_after_s %.1f\n", name, restartedAfter);
  if (shortLease) std::printf("shortlease_tv_dropped %zu\n", droppedInWatch);
  std::printf("%s_rss_before_mb %ld\n", name, rssBefore / 1024);
  std::printf("%s_rss_peak_mb %ld\n", name, peak / 1024);
  std::printf("%s_cpu_cores_before %.3f\n", name, coresBefore);
  std::printf("%s_cpu_cores_flood %.3f\n", name, cores);
  std::printf("%s_tv_connections_per_s %.1f\n", name, tvPerSecond);
  std::printf("%s_tv_listed_at_end %d\n", name, listedAtEnd ? 1 : 0);
  std::printf("%s_tv_requests_per_s_max %zu\n", name, atTV.mostInOneSecond);
  std::printf("%s_tv_probes %zu\n", name, atTV.probes);
  if (attack == Attack::kOffLink) {
    std::printf("offlink_requests_per_s_max %zu\n", offLink.mostInOneSecond);
    std::printf("offlink_msearches %zu\n", offLink.msearches);
  }
  std::error_code ec;
  fs::remove_all(dir, ec);
  return 0;
}
