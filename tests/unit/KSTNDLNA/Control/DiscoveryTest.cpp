// Discovery into the renderer registry with real peers: gmediarender (or a
// scripted DIAL device) runs in the renderer namespace (rn0 10.77.0.2),
// library_host or the library itself in the control namespace (en0
// 10.77.0.1); tcpdump on en0 sees what we send.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "KSTNDLNA/Control/DialFinder.h"
#include "KSTNDLNA/Control/KSTNMediaControllerWrapper.h"
#include "KSTNDLNA/Control/KSTNUPnPServiceWrapper.h"
#include "KSTNDLNA/Control/Kestrovia.h"
#include "platform/MainQueue.h"
#include "platform/Settings.h"
#include "support/Commands.h"
#include "support/DiscoveryPeers.h"
#include "support/Gate.h"
#include "support/PacketCapture.h"
#include "support/PrivateNetwork.h"
#include "support/Skip.h"
#include "support/TestEnvironment.h"
#include "support/WaitUntil.h"
#include "unit/KSTNDLNA/UPnP/CtrlPointTestDevices.h"
#include "unit/KSTNDLNA/UPnP/SsdpTestPeers.h"
#include "unit/KSTNModel/LogCapture.h"

namespace kst {
namespace {

using test::runCommand;

// Polls on the calling thread every 20 ms. The predicate runs before the deadline is looked at, so
// it is tried at least once and a condition that already holds returns without sleeping. A slow
// predicate can carry the wait past `ms`.
bool waitFor(const std::function<bool()>& pred, int ms) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (!pred()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

// A file that does not exist yet reads as an empty string, so callers can poll a child's output
// before the child has written it.
std::string readFile(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The search resumes one character after the last hit, so overlapping matches count too. The log
// fragments counted here do not overlap themselves, which makes the result the number of
// occurrences.
size_t count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// tcpdump with packet contents.
class Capture : public test::PacketCapture {
 public:
  // -A prints payloads as text and -s 0 keeps packets whole, so the tests can look for HTTP and
  // SSDP header lines in a packet's text.
  explicit Capture(const std::string& interface)
      : PacketCapture({"-A", "-s", "0", "-i", interface}) {}
};

// The header value of `name` in one packet's text; empty when absent.
std::string header(const std::string& packet, const std::string& name) {
  // Lowers both the name and the line, which makes the match case-insensitive as HTTP header names
  // are. The cast to unsigned char is needed because tolower is undefined for negative char
  // values.
  auto lower = [](std::string s) {
    for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
  };
  const std::string key = lower(name) + ":";
  std::istringstream lines(packet);
  for (std::string line; std::getline(lines, line);) {
    // The key has to start the line and includes the colon, so "ST" does not match inside "HOST:".
    // For example "MX: 5." gives "5": the key is cut, then the leading space, then the dot tcpdump
    // prints for CR. The value itself keeps its case.
    if (lower(line).rfind(key, 0) != 0) continue;
    std::string value = line.substr(key.size());
    while (!value.empty() && (value.front() == ' ')) value.erase(value.begin());
    // tcpdump shows the CR as a dot.
    while (!value.empty() && (value.back() == '.' || value.back() == '\r')) value.pop_back();
    return value;
  }
  // An absent header and an empty one look the same to callers; the User-Agent check on searches
  // relies on getting "" here.
  return {};
}

// Runs the library in a child process whose output goes to a file that the tests poll. The caller
// chooses the state directory, so two hosts run one after the other can share what the first one
// remembered. The destructor stops the child, also when a failed ASSERT leaves the test early.
class Host {
 public:
  Host(const std::vector<std::string>& extra, const std::filesystem::path& state,
       const std::vector<std::string>& env = {}) {
    out_ = test::freshDirectory("host") / "out.txt";
    std::vector<std::string> argv{KST_LIBRARY_HOST_PATH, "--interface", "en0", "--list", "--state",
                                  state.string()};
    // Extra arguments go last, after the fixed ones that bind the host to en0 and point it at the
    // state directory.
    argv.insert(argv.end(), extra.begin(), extra.end());
    pid_ = test::startProcess(argv, out_.string(), env);
  }
  ~Host() { stop(); }
  void stop() {
    // Setting the pid to -1 makes a second call do nothing, so a test can stop the host itself and
    // the destructor can still run. The output file stays readable afterwards.
    if (pid_ > 0) test::StopProcess(pid_, 10'000);
    pid_ = -1;
  }
  std::string output() const { return readFile(out_); }
  // Searches the whole output from its beginning, so a line printed before the call matches as
  // well. Where a test needs a repeated event it compares counts instead.
  bool waitForLine(const std::string& part, int ms) const {
    return waitFor([&] { return output().find(part) != std::string::npos; }, ms);
  }

 private:
  std::filesystem::path out_;
  pid_t pid_ = -1;
};

// Call it inside the private network: en0 and the renderer namespace must exist for the sysctl
// calls. False means the test cannot run here and is skipped.
bool prepare() {
  if (getuid() != 0 || runCommand({"sh", "-c", "command -v gmediarender tcpdump ip"}).status != 0)
    return false;
  // IPv6 is turned off on both ends, so the traffic runs over the IPv4 addresses that the tests
  // match in the capture.
  runCommand({"sysctl", "-qw", "net.ipv6.conf.en0.disable_ipv6=1"});
  runCommand({"ip", "netns", "exec", test::RendererNamespace(), "sysctl", "-qw",
              "net.ipv6.conf.rn0.disable_ipv6=1"});
  return true;
}

TEST(PrivateNetworkDiscovery, GmediarenderIsListedOnceAndRemovedOnSigterm) {
  if (!test::RunInPrivateNetwork(test::Topology::kVethPair, 180)) return;
  if (!prepare()) KST_SKIP() << "needs root, gmediarender, tcpdump and ip";
  const auto state = test::freshDirectory("state");
  // The last group has six digits whatever the pid: 4321 gives 104321. Different pids thus mostly
  // get different UUIDs.
  const std::string uuid = "5e1f0a52-d15c-4e00-8000-" + std::to_string(100000 + getpid() % 100000);
  // The capture is ready before the renderer and the host start, so the very first search is in
  // it.
  Capture wire("en0");
  ASSERT_TRUE(wire.ready()) << wire.text();
  pid_t renderer = test::SpawnGmediarender("Smart TV", 49494, uuid);
  ASSERT_GT(renderer, 0);
  // Without this wait the 10 s limit below would also include the renderer's own start-up.
  ASSERT_TRUE(test::WaitUntilListening(test::kRendererAddress, 49494));

  // A TV that is on is listed within 10 s of the start: the search's MX of
  // 5 s bounds its answer, the description and its services follow at once.
  Host host({}, state);
  const std::string added = "device added uuid=" + uuid +
                            " alias=HisenseTV host=10.77.0.2 name=\"Smart TV\" volume=1 mute=1";
  ASSERT_TRUE(host.waitForLine(added, 10'000)) << "not listed within 10 s:\n" << host.output();

  // The renderer leaves: the registry drops it and says so.
  const std::string changed = "notification KSTN_RENDERER_DEVICES_CHANGED";
  EXPECT_TRUE(host.waitForLine(changed, 5'000)) << host.output();
  // Listing the device already printed this notification, so its presence proves nothing about the
  // removal. The count has to rise above the value taken before the renderer is stopped.
  const size_t changesBefore = count(host.output(), changed);
  test::StopProcess(renderer, 5000);
  EXPECT_TRUE(host.waitForLine("device removed uuid=" + uuid, 10'000)) << host.output();
  EXPECT_TRUE(waitFor([&] { return count(host.output(), changed) > changesBefore; }, 5'000))
      << host.output();
  // The host stops before the capture, so that requests it sends until its end can still be
  // captured.
  host.stop();
  wire.stop();

  // Searches: the five targets in order, each sent twice, MX 5, no User-Agent.
  // The renderer's machine, once its location is silent, is asked where its
  // devices are: a standard search sent to its own address, at its rate.
  std::vector<std::string> targets;
  size_t searches = 0, direct = 0;
  std::string requests;
  for (const auto& packet : wire.packets()) {
    // The renderer's refusal of one, once it is gone, quotes it.
    if (packet.find(": ICMP ") != std::string::npos) continue;
    // A search that does not go to the multicast group on port 1900 is one sent straight to a
    // machine. It is checked against its own rules (MX 1, root devices) and kept out of `targets`,
    // which holds the multicast searches in the order they were sent.
    if (packet.find("M-SEARCH * HTTP/1.1") != std::string::npos &&
        packet.find(" > 239.255.255.250.1900") == std::string::npos) {
      ++direct;
      EXPECT_NE(packet.find(" > 10.77.0.2.1900"), std::string::npos) << packet;
      EXPECT_EQ(header(packet, "Host"), "239.255.255.250:1900") << packet;
      EXPECT_EQ(header(packet, "MX"), "1") << packet;
      EXPECT_EQ(header(packet, "ST"), "upnp:rootdevice") << packet;
      continue;
    }
    // Searches sent straight to a machine have been dealt with above, so what arrives here went to
    // the multicast group.
    if (packet.find("M-SEARCH * HTTP/1.1") != std::string::npos) {
      ++searches;
      targets.push_back(header(packet, "ST"));
      EXPECT_EQ(header(packet, "MX"), "5") << packet;
      EXPECT_EQ(header(packet, "User-Agent"), "") << packet;
      continue;
    }
    // Every HTTP request we make (description, SCPDs, SOAP) names us.
    if (packet.find("10.77.0.1.") != std::string::npos &&
        packet.find(" > 10.77.0.2.49494") != std::string::npos &&
        (packet.find("GET /") != std::string::npos || packet.find("POST /") != std::string::npos) &&
        packet.find(" HTTP/1.1") != std::string::npos) {
      EXPECT_EQ(header(packet, "User-Agent"), "Kestrovia") << packet;
      // Only requests from our address to the renderer's port are collected, so the checks on
      // `requests` below cannot be met by the renderer's own traffic.
      requests += packet;
    }
  }
  std::vector<std::string> expected;
  // Pushing each target twice in a row fixes the order as first, first, second, second and so on.
  // Five targets thus make the ten searches expected below, and a second round of searching would
  // fail the comparison.
  for (const auto& t : KSTNUPnPServiceWrapper::searchTargets()) {
    expected.push_back(t);
    expected.push_back(t);
  }
  EXPECT_EQ(targets, expected) << host.output();
  EXPECT_EQ(searches, 10u);
  // An upper bound, not an exact number: how many direct searches fit in depends on how long the
  // host runs after the renderer has gone.
  EXPECT_LE(direct, 4u);
  EXPECT_NE(requests.find("GET /description.xml"), std::string::npos) << requests;
  // With the leading "#" this matches the SOAP action header and not the element in the body, so
  // one request counts once.
  EXPECT_EQ(count(requests, "#GetProtocolInfo"), 1u) << requests;
}

TEST(PrivateNetworkDiscovery, RememberedRendererIsInspectedBeforeTheFirstSearch) {
  if (!test::RunInPrivateNetwork(test::Topology::kVethPair, 180)) return;
  if (!prepare()) KST_SKIP() << "needs root, gmediarender, tcpdump and ip";
  const auto state = test::freshDirectory("state");
  const std::string uuid = "5e1f0a52-d15c-4e00-8001-" + std::to_string(100000 + getpid() % 100000);
  pid_t renderer = test::SpawnGmediarender("Smart TV", 49495, uuid);
  ASSERT_GT(renderer, 0);
  {
    // The inner scope ends the first host before the capture starts. Its fetches and searches
    // therefore do not count, and the two hosts do not use the state directory at the same time.
    Host first({}, state);
    ASSERT_TRUE(first.waitForLine("device added uuid=" + uuid, 20'000)) << first.output();
    // The remembered device is written on the queue, debounced by the settings store.
    EXPECT_TRUE(waitFor(
        [&] {
          // Walks the whole state directory, since the settings file lies in a subdirectory.
          // Finding the UUID in it means the record is on disk; stopping the host sooner could
          // leave the second one with nothing to remember.
          for (const auto& f : std::filesystem::recursive_directory_iterator(state))
            if (f.path().filename() == "settings.json" &&
                readFile(f.path()).find(uuid) != std::string::npos)
              return true;
          return false;
        },
        5'000));
  }
  Capture wire("en0");
  ASSERT_TRUE(wire.ready()) << wire.text();
  Host second({}, state);
  EXPECT_TRUE(second.waitForLine("device added uuid=" + uuid, 20'000)) << second.output();
  second.stop();
  wire.stop();
  test::StopProcess(renderer, 5000);

  // The remembered location is fetched before the first search goes out, and
  // once, whatever answers the search.
  const std::string out = second.output();
  // The log shows the order in which the library took its decisions; the capture below shows the
  // order on the wire. Both have to agree.
  const auto inspecting = out.find("inspecting a known device with UUID:" + uuid);
  const auto searching = out.find("[UPnPManager] searching for Media Renderers...");
  ASSERT_NE(inspecting, std::string::npos) << out;
  EXPECT_LT(inspecting, searching) << out;
  size_t fetches = 0, firstFetch = 0, firstSearch = 0;
  const auto packets = wire.packets();
  for (size_t i = 0; i < packets.size(); ++i) {
    // Positions are stored plus one, so 0 means not found. The counter grows for each matching GET
    // while the position is taken from the first: GETs at indexes 3 and 7 give two fetches and
    // firstFetch 4.
    if (packets[i].find("GET /description.xml") != std::string::npos && fetches++ == 0)
      firstFetch = i + 1;
    if (packets[i].find("M-SEARCH * HTTP/1.1") != std::string::npos && firstSearch == 0)
      firstSearch = i + 1;
  }
  EXPECT_EQ(fetches, 1u) << wire.text();
  ASSERT_NE(firstFetch, 0u) << wire.text();
  ASSERT_NE(firstSearch, 0u) << wire.text();
  EXPECT_LT(firstFetch, firstSearch) << wire.text();
}

TEST(PrivateNetworkDiscovery, AnUnknownRendererIsParkedOnceUnlessAllDevicesAreShown) {
  if (!test::RunInPrivateNetwork(test::Topology::kVethPair, 180)) return;
  if (!prepare()) KST_SKIP() << "needs root, gmediarender, tcpdump and ip";
  const std::string uuid = "5e1f0a52-d15c-4e00-8002-" + std::to_string(100000 + getpid() % 100000);
  // The name is what sets this renderer apart: the other tests use "Smart TV", which is listed
  // with the HisenseTV alias, while "plain" is not recognized.
  pid_t renderer = test::SpawnGmediarender("plain", 49496, uuid);
  ASSERT_GT(renderer, 0);
  {
    Host host({}, test::freshDirectory("state"));
    ASSERT_TRUE(host.waitForLine("unsupported name=\"plain\"", 20'000)) << host.output();
    // Announcements keep coming; the device stays parked once and unlisted.
    std::this_thread::sleep_for(std::chrono::seconds(2));
    // One parked line in total, even after two more seconds in which the device can be seen again,
    // and no listing at all.
    EXPECT_EQ(count(host.output(), "unsupported name="), 1u) << host.output();
    EXPECT_EQ(count(host.output(), "device added"), 0u) << host.output();
  }
  // A fresh state directory, so nothing from the first host carries over and the environment
  // setting alone makes the difference.
  Host all({}, test::freshDirectory("state"), {"KSTNShowAllDevices=1"});
  EXPECT_TRUE(all.waitForLine("device added uuid=" + uuid, 20'000)) << all.output();
  // A short wait is enough, as the name is printed on the same line as the UUID found just before.
  EXPECT_TRUE(all.waitForLine("name=\"plain\"", 1'000)) << all.output();
  EXPECT_EQ(count(all.output(), "unsupported name="), 0u);
  test::StopProcess(renderer, 5000);
}

TEST(PrivateNetworkDiscovery, RemovingOneHisenseRendererRemovesItsSameHostTwin) {
  if (!test::RunInPrivateNetwork(test::Topology::kVethPair, 180)) return;
  if (!prepare()) KST_SKIP() << "needs root, gmediarender, tcpdump and ip";
  // Five digits here, because the twins' own last digit, 1 or 2, is appended to complete the
  // group.
  const std::string base = "5e1f0a52-d15c-4e00-8003-" + std::to_string(10000 + getpid() % 10000);
  pid_t one = test::SpawnGmediarender("Smart TV", 49497, base + "1");
  pid_t two = test::SpawnGmediarender("Smart TV", 49498, base + "2");
  ASSERT_GT(one, 0);
  ASSERT_GT(two, 0);
  Host host({}, test::freshDirectory("state"));
  // Both have to be listed before one is stopped; otherwise a missing twin could not be told from
  // a removed one.
  ASSERT_TRUE(host.waitForLine("device added uuid=" + base + "1 alias=HisenseTV", 20'000))
      << host.output();
  ASSERT_TRUE(host.waitForLine("device added uuid=" + base + "2 alias=HisenseTV", 20'000))
      << host.output();
  test::StopProcess(one, 5000);
  EXPECT_TRUE(host.waitForLine("device removed uuid=" + base + "1", 10'000)) << host.output();
  // The second renderer is still running at this point, so its removal follows from the first
  // one's and not from its own silence. It is stopped just after this check.
  EXPECT_TRUE(host.waitForLine("device removed uuid=" + base + "2", 10'000)) << host.output();
  test::StopProcess(two, 5000);
}

TEST(PrivateNetworkDiscovery, AnAddressMoveDropsTheRenderersAndTheSearchBringsThemBack) {
  if (!test::RunInPrivateNetwork(test::Topology::kVethPair, 180)) return;
  if (!prepare()) KST_SKIP() << "needs root, gmediarender, tcpdump and ip";
  const std::string uuid = "5e1f0a52-d15c-4e00-8004-" + std::to_string(100000 + getpid() % 100000);
  pid_t renderer = test::SpawnGmediarender("Smart TV", 49499, uuid);
  ASSERT_GT(renderer, 0);
  Host host({}, test::freshDirectory("state"));
  const std::string added = "device added uuid=" + uuid;
  ASSERT_TRUE(host.waitForLine(added, 20'000)) << host.output();
  ASSERT_EQ(runCommand({"ip", "addr", "flush", "dev", "en0"}).status, 0);
  ASSERT_EQ(runCommand({"ip", "addr", "add", "10.77.0.5/24", "dev", "en0"}).status, 0);
  EXPECT_TRUE(host.waitForLine("device removed uuid=" + uuid, 20'000)) << host.output();
  // The line from the first listing remains in the output, so only a second occurrence shows that
  // the renderer came back.
  EXPECT_TRUE(waitFor([&] { return count(host.output(), added) >= 2; }, 20'000)) << host.output();
  test::StopProcess(renderer, 5000);
}

// ---- the library in this process ----

bool listed(const std::string& uuid) {
  // Compares an optional with a string, so a device without a UUID matches nothing.
  for (const auto& d : KSTNMediaControllerWrapper::defaultWrapper().rendererDevices())
    if (d->uuid() == uuid) return true;
  return false;
}

// The TV was remembered in an earlier run and is off; another machine (the
// renderer namespace) serves a copy of its description. The service's queue
// is busy as the service starts: the TV's machine holds its UUID before the
// control point hears anything all the same, so the copy, fetched as soon
// as the control point runs, is refused and never holds the UUID.
TEST(PrivateNetworkDiscovery, ARememberedTVHoldsItsUUIDBeforeTheControlPointHearsAnything) {
  if (!test::RunInPrivateNetwork(test::Topology::kVethPair)) return;
  Settings::standard().set(KSTNUPnPServiceWrapper::kKnownDevicesKey,
                           {{"tv",
                             {{"Location", "http://10.77.0.3:9/tv.xml"},
                              {"ModelName", "M"},
                              {"FriendlyName", "TV"},
                              {"Machine", "ll:02:00:00:00:00:7e"}}}});
  std::unique_ptr<upnp::test::FakeDeviceServer> copy;
  // A thread of its own enters the namespace, so the test's thread stays on the control side. The
  // join makes `copy` ready to read, and it remains null if the namespace could not be entered.
  std::thread([&] {
    test::EnterNamespace renderer(test::RendererNamespace());
    if (renderer.ok())
      copy = std::make_unique<upnp::test::FakeDeviceServer>(test::kRendererAddress);
  }).join();
  ASSERT_TRUE(copy);
  copy->Route("/tv.xml",
              upnp::test::RootXml(upnp::test::DeviceXml(upnp::test::kRendererType, "uuid:tv", "TV",
                                                        upnp::test::kRendererServices)));
  copy->RouteRendererScpds();
  const std::string copyAt = copy->Url("/tv.xml");

  // Starts closed. The callback below holds a reference to it, so it is declared before the
  // service and outlives it.
  test::Gate busy(false);
  KSTNUPnPServiceWrapper service([&](std::string_view ip) {
    if (ip == "10.77.0.9") busy.pass();
    return std::string();
  });
  service.rememberUPnPDeviceWithUUID("busy", "http://10.77.0.9:1/d.xml", "M", "Busy");
  // Start may be called only once the callback is really held at the gate. Otherwise the queue
  // might still be idle and the test would show nothing.
  ASSERT_TRUE(test::waitUntil([&] { return busy.waiting(); }, 10 * kNsPerSec));
  std::atomic<bool> started{false};
  // Start runs on its own thread because it may block until the queue is free, and this thread is
  // the one that has to open the gate.
  std::thread starting([&] {
    service.start();
    started = true;
  });
  // Had the control point started while the queue was busy, the copy would
  // be proven now.
  if (test::waitUntil([&] { return started.load(); }, 2 * kNsPerSec)) {
    // Reached only if start returned while the gate was closed. The copy then gets up to 10 s to
    // become the holder, which the isHolder check near the end would report. When start waits for
    // the queue, this step is passed over after 2 s.
    service.inspectDeviceFromPortScannerWithUUID("tv", copyAt);
    (void)test::waitUntil([&] { return service.isHolder("tv", test::kRendererAddress); },
                          10 * kNsPerSec);
  }
  // The gate opens before the join: a start that waits for the held queue could not finish the
  // other way round.
  busy.open();
  starting.join();
  // Set up before the inspection, so the refusal it triggers cannot be logged unseen.
  test::LogCapture log;
  service.inspectDeviceFromPortScannerWithUUID("tv", copyAt);
  EXPECT_TRUE(test::waitUntil([&] { return log.contains("a copy of device tv at " + copyAt); },
                              10 * kNsPerSec))
      << log.text();
  EXPECT_FALSE(service.isHolder("tv", test::kRendererAddress));
  service.stop();
  // The settings are shared by the whole process, so the record is removed again and does not
  // reach later users of it.
  Settings::standard().remove(KSTNUPnPServiceWrapper::kKnownDevicesKey);
}

TEST(PrivateNetworkDiscovery, ARememberedRendererThatIsOffHoldsTheSearchBackOnlyBriefly) {
  if (!test::RunInPrivateNetwork(test::Topology::kVethPair, 180)) return;
  if (!prepare()) KST_SKIP() << "needs root, gmediarender, tcpdump and ip";
  // On the attached network, but nobody is there: the fetch never gets an answer.
  Settings::standard().set(KSTNUPnPServiceWrapper::kKnownDevicesKey,
                           {{"off-tv",
                             {{"Location", "http://10.77.0.9:49152/description.xml"},
                              {"ModelName", "M"},
                              {"FriendlyName", "Off TV"}}}});
  Capture wire("en0");
  ASSERT_TRUE(wire.ready()) << wire.text();
  // Taken before the library starts, so start-up time is part of what is measured. That cannot
  // break the lower bound, and the 3 s added to the upper one leave room for it and for the
  // capture's delay.
  const auto started = std::chrono::steady_clock::now();
  test::StartLibraryOnControlInterface();
  auto searched = [&] {
    // Any search will do here: the first one on the wire marks the end of the wait for remembered
    // devices.
    for (const auto& packet : wire.packets())
      if (packet.find("M-SEARCH * HTTP/1.1") != std::string::npos) return true;
    return false;
  };
  ASSERT_TRUE(waitFor(searched, 10'000)) << wire.text();
  const auto waited = std::chrono::steady_clock::now() - started;
  EXPECT_GE(waited, std::chrono::nanoseconds(KSTNUPnPServiceWrapper::kKnownDevicesWaitNs));
  EXPECT_LT(waited, std::chrono::nanoseconds(KSTNUPnPServiceWrapper::kKnownDevicesWaitNs) +
                        std::chrono::seconds(3));
}

// Seconds since midnight of a packet's time-of-day line ("HH:MM:SS.uuuuuu").
double timeOfDay(const std::string& packet) {
  // Fixed columns: "12:34:56.789012" gives 12 * 3600 + 34 * 60 + 56.789012 = 45296.789012. The
  // text has to begin with the time, as std::stoi throws on anything else. Values start again at 0
  // at midnight, so differences hold within one day.
  return std::stoi(packet.substr(0, 2)) * 3600.0 + std::stoi(packet.substr(3, 2)) * 60.0 +
         std::stod(packet.substr(6, 9));
}

double timeOfDayNow() {
  const auto now = std::chrono::system_clock::now();
  const time_t t = std::chrono::system_clock::to_time_t(now);
  // Local time, to match the clock times tcpdump prints, so that the two can be subtracted.
  tm local{};
  localtime_r(&t, &local);
  // The remainder of a division by one second: the microseconds within the current second, which
  // tm does not carry.
  const auto us = std::chrono::duration_cast<std::chrono::microseconds>(now.time_since_epoch()) %
                  std::chrono::seconds(1);
  return local.tm_hour * 3600.0 + local.tm_min * 60.0 + local.tm_sec + us.count() / 1e6;
}

TEST(PrivateNetworkDiscovery,
     WhateverTheStoredRecordsHoldTheTVIsListedAndNoLocationFetchedInALoop) {
  // A fresh app reads the remembered renderers from its settings, whatever
  // they hold: it does not crash, lists the TV (gmediarender) within 2 s of
  // its first answer, and fetches no location more than once a second.
  if (!test::RunInPrivateNetwork(test::Topology::kVethPair, 400)) return;
  if (!prepare()) KST_SKIP() << "needs root, gmediarender, tcpdump and ip";
  const std::string uuid = "5e1f0a52-d15c-4e00-8006-" + std::to_string(100000 + getpid() % 100000);
  constexpr int kPort = 49497;
  const std::string at = "http://10.77.0.2:" + std::to_string(kPort) + "/description.xml";
  pid_t renderer = test::SpawnGmediarender("Smart TV", kPort, uuid);
  ASSERT_GT(renderer, 0);
  ASSERT_TRUE(test::WaitUntilListening(test::kRendererAddress, kPort));

  // Makes a stored record that points at the real TV, with the given Machine value. Passing null
  // leaves the field out altogether, which is different from storing a null as record "y" below
  // does.
  const auto tv = [&](nlohmann::json machine) {
    nlohmann::json record = {{"Location", at}, {"ModelName", "M"}, {"FriendlyName", "Smart TV"}};
    if (!machine.is_null()) record["Machine"] = std::move(machine);
    return nlohmann::json{{uuid, std::move(record)}};
  };
  nlohmann::json garbage = tv("garbage");
  // Damage at several levels: a number where a string belongs, a string where a whole record
  // belongs, a location that is no URL, and one whose IPv6 bracket is not closed. The TV's own
  // location stays intact.
  garbage[uuid]["ModelName"] = 7;
  garbage["x"] = "garbage";
  garbage["y"] = {{"Location", "garbage"}, {"Machine", nullptr}};
  garbage["z"] = {{"Location", "http://[::1/x"}, {"Machine", "ll:zz"}};
  // Others' records, of one machine: half at ports of the TV's host where
  // nothing listens (refused at once), half at addresses of its network
  // where nobody answers.
  nlohmann::json many = tv(nullptr);
  for (int i = 0; i < 9'999; ++i)
    many["other-" + std::to_string(i)] = {
        {"Location",
         (i % 2 ? "http://10.77.0.2:" : "http://10.77.3." + std::to_string(1 + i % 250) + ":") +
             std::to_string(20000 + i) + "/d.xml"},
        {"Machine", "ll:02:00:00:00:00:66"}};
  struct Case {
    const char* name;
    nlohmann::json records;
  };
  const Case cases[] = {
      {"empty", nlohmann::json::object()},
      {"garbage", garbage},
      {"\"ll:\" alone", tv("ll:")},
      {"another address", tv("10.77.0.9")},
      {"its address with spaces", tv(" 10.77.0.2 ")},
      {"10,000 records", many},
      {"a record of another family's UUID at its location",
       {{"roku-ecp-0000-0000-0000-000000000001",
         {{"Location", at}, {"ModelName", "Roku"}, {"Machine", "10.77.0.9"}}}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto state = test::freshDirectory("state");
    std::filesystem::create_directories(state / "kestrovia");
    // Written before the host starts, at the path where it reads its settings. The stream is a
    // temporary, so the file is flushed and closed at the end of the statement.
    std::ofstream(state / "kestrovia" / "settings.json")
        << nlohmann::json{{KSTNUPnPServiceWrapper::kKnownDevicesKey, c.records}}.dump();
    Capture wire("en0");
    ASSERT_TRUE(wire.ready()) << wire.text();
    Host host({}, state);
    const std::string added = "device added uuid=" + uuid;
    ASSERT_TRUE(host.waitForLine(added, 20'000)) << "not listed:\n" << host.output();
    // Taken right after the line is seen, which is up to one 20 ms poll, plus the time to read the
    // output, after it was written. The error makes the measured delay longer, not shorter.
    const double listedAt = timeOfDayNow();
    // What it fetches for a while after.
    std::this_thread::sleep_for(std::chrono::seconds(8));
    host.stop();
    wire.stop();
    double firstAnswer = -1;
    // GETs by destination and path; connections begun (a source port's
    // first SYN) by destination, at endpoints other than the TV's.
    std::map<std::string, std::vector<double>> gets, connections;
    std::set<std::string> begun;
    const std::string tvEndpoint = " > 10.77.0.2." + std::to_string(kPort) + ":";
    for (const auto& packet : wire.packets()) {
      const auto line = packet.substr(0, packet.find('\n'));
      // "Flags [S]," matches a connection's first packet and not the "[S.]" that answers it.
      // Source and destination together, such as " IP 10.77.0.1.40000 > 10.77.3.1.20000", go into
      // `begun`; a retransmitted SYN has the same pair, so the insert fails and it is not counted
      // again. The insert comes last in the condition so that packets ruled out earlier are not
      // recorded.
      if (const auto from = line.find(" IP 10.77.0.1."), to = line.find(" > ");
          from != std::string::npos && to != std::string::npos &&
          line.find("Flags [S],") != std::string::npos &&
          line.find(tvEndpoint) == std::string::npos &&
          begun.insert(line.substr(from, line.find(':', to) - from)).second)
        connections[line.substr(to + 3, line.find(':', to) - to - 3)].push_back(timeOfDay(packet));
      // Its first packet to us (not its periodic announcements to the group).
      if (firstAnswer < 0 && line.find(" IP 10.77.0.2.") != std::string::npos &&
          line.find(" > 10.77.0.1.") != std::string::npos)
        firstAnswer = timeOfDay(packet);
      // Looking for the colon from " > " onwards skips those in the time of day. A fetch of the
      // description yields the key "10.77.0.2.49497 /description.xml", so different paths on one
      // server are counted apart.
      const auto get = packet.find("GET /");
      const auto to = line.find(" > ");
      if (get == std::string::npos || to == std::string::npos ||
          line.find(" IP 10.77.0.1.") == std::string::npos)
        continue;
      const std::string target = line.substr(to + 3, line.find(':', to) - to - 3) + " " +
                                 packet.substr(get + 4, packet.find(' ', get + 4) - get - 4);
      gets[target].push_back(timeOfDay(packet));
    }
    // Without an answer from the TV's address there is nothing to measure from, and the delay
    // below would be meaningless.
    ASSERT_GE(firstAnswer, 0) << wire.text();
    const double listedAfter = listedAt - firstAnswer;
    EXPECT_LE(listedAfter, 2.0) << host.output();
    // The closest two fetches of one location (or connections begun to an
    // endpoint other than the TV's), and the number of each.
    const auto closestOf = [](const std::map<std::string, std::vector<double>>& by, size_t& n,
                              std::string& where) {
      // Times are in capture order, so comparing neighbours is enough to find the smallest gap.
      // With a at 1.0 and 4.0 and b at 2.0 and 2.5, n grows by 4, the result is 0.5 and `where` is
      // b. It stays -1 when no target occurs twice.
      double closest = -1;
      for (const auto& [target, times] : by) {
        n += times.size();
        for (size_t i = 1; i < times.size(); ++i)
          if (closest < 0 || times[i] - times[i - 1] < closest) {
            closest = times[i] - times[i - 1];
            where = target;
          }
      }
      return closest;
    };
    size_t fetches = 0, connects = 0;
    std::string fetchedAt, connectedTo;
    const double closestFetches = closestOf(gets, fetches, fetchedAt);
    const double closestConnects = closestOf(connections, connects, connectedTo);
    // -1 stands for no repeated fetch, which is fine and must not be held against the limit.
    if (closestFetches >= 0) EXPECT_GE(closestFetches, 1.0) << fetchedAt;
    if (closestConnects >= 0) EXPECT_GE(closestConnects, 1.0) << connectedTo;
    std::printf(
        "[ STORED   ] %s: listed %.2f s after its first answer; %zu GETs at %zu locations, "
        "the closest two at one %.2f s apart (-1: none twice); %zu connections begun to "
        "%zu other endpoints, the closest two to one %.2f s apart\n",
        c.name, listedAfter, fetches, gets.size(), closestFetches, connects, connections.size(),
        closestConnects);
  }
  test::StopProcess(renderer, 5000);
}

TEST(PrivateNetworkDiscovery, InExtensionModeOnlyThePreferredDeviceIsSearchedFor) {
  if (!test::RunInPrivateNetwork(test::Topology::kVethPair, 180)) return;
  if (!prepare()) KST_SKIP() << "needs root, gmediarender, tcpdump and ip";
  const std::string uuid = "5e1f0a52-d15c-4e00-8005-" + std::to_string(100000 + getpid() % 100000);
  pid_t renderer = test::SpawnGmediarender("Smart TV", 49500, uuid);
  ASSERT_GT(renderer, 0);
  ASSERT_TRUE(test::WaitUntilListening(test::kRendererAddress, 49500));
  Capture wire("en0");
  ASSERT_TRUE(wire.ready()) << wire.text();

  // Both settings are made before the library starts, so the first search already follows them.
  Kestrovia::setExtension(true);
  Kestrovia::setPreferredDeviceUUID(uuid);
  test::StartLibraryOnControlInterface();
  EXPECT_TRUE(waitFor([&] { return listed(uuid); }, 20'000));
  // The renderer's NOTIFY can list it before its answer, which comes within the search's MX.
  const auto answeredOn = [&](const std::vector<std::string>& packets) {
    for (const auto& packet : packets)
      if (packet.find("HTTP/1.1 200 OK") != std::string::npos &&
          header(packet, "ST") == "uuid:" + uuid)
        return true;
    return false;
  };
  // The result is not used here. This only gives the answer time to arrive; the same question is
  // put again to the finished capture below.
  waitFor([&] { return answeredOn(wire.packets()); }, 10'000);
  wire.stop();
  test::StopProcess(renderer, 5000);

  std::vector<std::string> targets;
  const auto packets = wire.packets();
  const bool answered = answeredOn(packets);
  for (const auto& packet : packets) {
    if (packet.find("M-SEARCH * HTTP/1.1") != std::string::npos) {
      targets.push_back(header(packet, "ST"));
      EXPECT_EQ(header(packet, "MX"), "5") << packet;
    }
  }
  // The whole list is compared, so a search for one of the usual targets would fail the test as
  // much as a missing repeat.
  EXPECT_EQ(targets, (std::vector<std::string>{"uuid:" + uuid, "uuid:" + uuid})) << wire.text();
  EXPECT_TRUE(answered) << "the renderer did not answer the search: " << wire.text();
}

TEST(PrivateNetworkDiscovery, AnAddressMoveRemovesTheRenderersOnTheMainQueue) {
  if (!test::RunInPrivateNetwork(test::Topology::kVethPair, 180)) return;
  if (!prepare()) KST_SKIP() << "needs root, gmediarender, tcpdump and ip";
  const std::string uuid = "5e1f0a52-d15c-4e00-8006-" + std::to_string(100000 + getpid() % 100000);
  pid_t renderer = test::SpawnGmediarender("Smart TV", 49501, uuid);
  ASSERT_GT(renderer, 0);
  test::StartLibraryOnControlInterface();
  ASSERT_TRUE(waitFor([&] { return listed(uuid); }, 20'000));

  // Every change of the list, seen from inside: on the main queue or not, and the count after it.
  struct Change {
    bool onMainQueue;
    size_t count;
  };
  // The library runs in this process, so its list can be observed directly instead of through a
  // child's output.
  auto& registry = KSTNMediaControllerWrapper::defaultWrapper();
  std::mutex mutex;
  std::vector<Change> changes;
  // Declared after the mutex and the vector its callback uses, so it is destroyed before them if
  // an ASSERT returns early.
  Subscription subscription;
  MainQueue::sync([&] {
    // The callback is also made with `will` set, and those calls are skipped so that the count
    // recorded is the one after a change.
    subscription = registry.observeDevicesList([&](bool will) {
      if (will) return;
      std::lock_guard lock(mutex);
      changes.push_back({MainQueue::isMainThread(), registry.rendererDevices().size()});
    });
  });
  // Copies under the lock, because changes can be recorded while this thread is looking at them.
  auto seen = [&] {
    std::lock_guard lock(mutex);
    return changes;
  };

  ASSERT_EQ(runCommand({"ip", "addr", "flush", "dev", "en0"}).status, 0);
  ASSERT_EQ(runCommand({"ip", "addr", "add", "10.77.0.5/24", "dev", "en0"}).status, 0);
  EXPECT_TRUE(waitFor(
      [&] {
        const auto c = seen();
        // An empty list at some point, followed by the UUID being listed now, shows the renderer
        // was dropped and found again. Waiting for the UUID alone could succeed before the move
        // has been noticed.
        const auto removed = std::find_if(c.begin(), c.end(), [](auto& x) { return x.count == 0; });
        return removed != c.end() && listed(uuid);
      },
      20'000));
  // Ended on the main queue, where the callbacks are expected to run, before the recorded changes
  // are judged.
  MainQueue::sync([&] { subscription.reset(); });
  const auto all = seen();
  ASSERT_FALSE(all.empty());
  for (const auto& c : all) EXPECT_TRUE(c.onMainQueue) << "a change with " << c.count << " devices";
  test::StopProcess(renderer, 5000);
}

// A DIAL device as the control-point tests script it, answering searches on
// the renderer side: each of `devices` (uuid, manufacturer, model) answers
// every DIAL search and serves its description with an Application-URL.
class ScriptedDialDevices {
 public:
  struct Device {
    std::string uuid, manufacturer, model;
  };

  explicit ScriptedDialDevices(std::vector<Device> devices) : devices_(std::move(devices)) {
    // Sockets belong to the namespace of the thread that makes them.
    std::thread([this] {
      test::EnterNamespace renderer(test::RendererNamespace());
      if (!renderer.ok()) return;
      http_ = std::make_unique<upnp::test::FakeDeviceServer>(test::kRendererAddress);
      ssdp_ = std::make_unique<upnp::test::UdpPeer>(1900, test::kRendererAddress);
    }).join();
    // If the namespace could not be entered there are no sockets and no responder thread, and ok()
    // returns false.
    if (!http_) return;
    for (const auto& d : devices_)
      http_->Route(
          "/" + d.uuid + ".xml",
          {200,
           {{"Content-Type", "text/xml"}, {"Application-URL", applicationURL()}},
           upnp::test::RootXml(upnp::test::DeviceXml(kDialDevice, "uuid:" + d.uuid, "Living room",
                                                     {}, {}, d.manufacturer, d.model))});
    // Started after the routes are in place, so a search is not answered with the address of a
    // page that is not served yet. The sockets stay in the renderer namespace although this thread
    // is outside it.
    responder_ = std::thread([this] { answerSearches(); });
  }
  ~ScriptedDialDevices() {
    // The flag has to be set before the join, or the responder would run on. The sockets are
    // members and go away after this body, when the thread has finished with them.
    stop_ = true;
    if (responder_.joinable()) responder_.join();
  }
  bool ok() const { return http_ && ssdp_; }
  // Needs the server, so call it once ok() has returned true.
  std::string applicationURL() const { return http_->Url("/apps/"); }

 private:
  static constexpr const char* kDialDevice = "urn:dial-multiscreen-org:device:dial:1";
  static constexpr const char* kDialService = "urn:dial-multiscreen-org:service:dial:1";

  void answerSearches() {
    while (!stop_) {
      auto datagram = ssdp_->receive(100);
      // An empty result means no datagram came; going round again is what lets the loop notice
      // stop_. Announcements and answers from others are dropped by the M-SEARCH prefix.
      if (!datagram || datagram->payload.rfind("M-SEARCH", 0) != 0) continue;
      const std::string st = header(datagram->payload, "ST");
      // Searches for either DIAL target are answered, and the reply repeats the one that was asked
      // for. For "dial-fire" and the device target the USN is
      // "uuid:dial-fire::urn:dial-multiscreen-org:device:dial:1".
      if (st != kDialDevice && st != kDialService) continue;
      for (const auto& d : devices_)
        ssdp_->sendTo("HTTP/1.1 200 OK\r\nCACHE-CONTROL: max-age=1800\r\nEXT:\r\nLOCATION: " +
                          http_->Url("/" + d.uuid + ".xml") + "\r\nST: " + st +
                          "\r\nUSN: uuid:" + d.uuid + "::" + st + "\r\n\r\n",
                      datagram->from, datagram->fromPort);
    }
  }

  std::vector<Device> devices_;
  std::unique_ptr<upnp::test::FakeDeviceServer> http_;
  std::unique_ptr<upnp::test::UdpPeer> ssdp_;
  std::atomic<bool> stop_{false};
  std::thread responder_;
};

TEST(PrivateNetworkDiscovery, AFireTVFoundOverDialIsListedOtherDialDevicesStayWithTheDialFinder) {
  if (!test::RunInPrivateNetwork(test::Topology::kVethPair, 180)) return;
  if (!prepare()) KST_SKIP() << "needs root, gmediarender, tcpdump and ip";
  // The two differ in UUID and in the case of the manufacturer's first letter, so the different
  // outcome cannot come from the model.
  ScriptedDialDevices dial({{"dial-fire", "Amazon", "AFTMM"}, {"dial-lower", "amazon", "AFTMM"}});
  ASSERT_TRUE(dial.ok());
  test::StartLibraryOnControlInterface();

  // A set, so the size counts distinct UUIDs.
  auto dialUUIDs = [] {
    std::set<std::string> uuids;
    for (const auto& d : DialFinder::onlyInstance()->dialDevices())
      uuids.insert(d->uuid().value_or(""));
    return uuids;
  };
  // Waits for both devices in the DIAL registry, not just the listed one: if the second had not
  // arrived yet, its absence from the renderer list would prove nothing.
  ASSERT_TRUE(waitFor([&] { return dialUUIDs().size() == 2 && listed("dial-fire"); }, 20'000))
      << dialUUIDs().size();
  // What the bridge posted for the second device has run.
  MainQueue::sync([] {});
  const auto devices = KSTNMediaControllerWrapper::defaultWrapper().rendererDevices();
  ASSERT_EQ(devices.size(), 1u);
  EXPECT_EQ(devices[0]->uuid(), "dial-fire");
  EXPECT_EQ(devices[0]->alias(), "FIRETVDIAL");
  EXPECT_EQ(devices[0]->host(), test::kRendererAddress);
  // The renderer list has to hold a DialDevice and not a plain renderer record, since the
  // application URL is read from it.
  auto fire = std::dynamic_pointer_cast<DialDevice>(devices[0]);
  ASSERT_TRUE(fire);
  EXPECT_EQ(fire->appUrl(), dial.applicationURL());
  EXPECT_TRUE(fire->isActiveDialDevice());
  // The second device is not lost: the finder still returns it by UUID, with the plain alias and
  // inactive.
  const auto lower = DialFinder::onlyInstance()->deviceWithUUID("dial-lower");
  ASSERT_TRUE(lower);
  EXPECT_EQ(lower->alias(), "DIAL");
  EXPECT_FALSE(lower->isActiveDialDevice());
}

}  // namespace
}  // namespace kst
