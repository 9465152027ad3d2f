// Discovery into the renderer registry with real peers: gmediarender runs in
// the renderer namespace (rn0 10.77.0.2), library_host in the control
// namespace (en0 10.77.0.1); tcpdump on en0 sees what we send.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "KSTNDLNA/UPnP/KSTNUPnPServiceWrapper.h"
#include "support/Commands.h"
#include "support/PacketCapture.h"
#include "support/PrivateNetwork.h"
#include "support/TestEnvironment.h"

namespace kst {
namespace {

using test::runCommand;

bool waitFor(const std::function<bool()>& pred, int ms) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (!pred()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

std::string readFile(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

size_t count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// tcpdump with packet contents.
class Capture : public test::PacketCapture {
 public:
  explicit Capture(const std::string& interface)
      : PacketCapture({"-A", "-s", "0", "-i", interface}) {}
};

// The header value of `name` in one packet's text; empty when absent.
std::string header(const std::string& packet, const std::string& name) {
  auto lower = [](std::string s) {
    for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
  };
  const std::string key = lower(name) + ":";
  std::istringstream lines(packet);
  for (std::string line; std::getline(lines, line);) {
    if (lower(line).rfind(key, 0) != 0) continue;
    std::string value = line.substr(key.size());
    while (!value.empty() && (value.front() == ' ')) value.erase(value.begin());
    // tcpdump shows the CR as a dot.
    while (!value.empty() && (value.back() == '.' || value.back() == '\r')) value.pop_back();
    return value;
  }
  return {};
}

class Host {
 public:
  Host(const std::vector<std::string>& extra, const std::filesystem::path& state,
       const std::vector<std::string>& env = {}) {
    out_ = test::freshDirectory("host") / "out.txt";
    std::vector<std::string> argv{KST_LIBRARY_HOST_PATH, "--interface", "en0", "--list", "--state",
                                  state.string()};
    argv.insert(argv.end(), extra.begin(), extra.end());
    pid_ = test::startProcess(argv, out_.string(), env);
  }
  ~Host() { stop(); }
  void stop() {
    if (pid_ > 0) test::StopProcess(pid_, 10'000);
    pid_ = -1;
  }
  std::string output() const { return readFile(out_); }
  bool waitForLine(const std::string& part, int ms) const {
    return waitFor([&] { return output().find(part) != std::string::npos; }, ms);
  }

 private:
  std::filesystem::path out_;
  pid_t pid_ = -1;
};

pid_t startRenderer(const std::string& name, int port, const std::string& uuid) {
  return test::SpawnInRendererNamespace(
      "gmediarender -I " + std::string(test::kRendererInterface) + " -p " + std::to_string(port) +
      " -u " + uuid + " -f '" + name +
      "' --gstout-videopipe 'fakesink sync=true' --gstout-audiopipe 'fakesink sync=true'");
}

bool prepare() {
  if (getuid() != 0 || runCommand({"sh", "-c", "command -v gmediarender tcpdump ip"}).status != 0)
    return false;
  runCommand({"sysctl", "-qw", "net.ipv6.conf.en0.disable_ipv6=1"});
  runCommand({"ip", "netns", "exec", test::RendererNamespace(), "sysctl", "-qw",
              "net.ipv6.conf.rn0.disable_ipv6=1"});
  return true;
}

TEST(PrivateNetworkDiscovery, GmediarenderIsListedOnceAndRemovedOnSigterm) {
  if (!test::RunInPrivateNetwork(test::Topology::kVethPair, 180)) return;
  if (!prepare()) GTEST_SKIP() << "needs root, gmediarender, tcpdump and ip";
  const auto state = test::freshDirectory("state");
  const std::string uuid = "5e1f0a52-d15c-4e00-8000-" + std::to_string(100000 + getpid() % 100000);
  Capture wire("en0");
  ASSERT_TRUE(wire.ready()) << wire.text();
  pid_t renderer = startRenderer("Smart TV", 49494, uuid);
  ASSERT_GT(renderer, 0);

  Host host({}, state);
  const std::string added = "device added uuid=" + uuid +
                            " alias=HisenseTV host=10.77.0.2 name=\"Smart TV\" volume=1 mute=1";
  ASSERT_TRUE(host.waitForLine(added, 20'000)) << host.output();

  // The renderer leaves: the registry drops it and says so.
  const std::string changed = "notification KSTN_RENDERER_DEVICES_CHANGED";
  EXPECT_TRUE(host.waitForLine(changed, 5'000)) << host.output();
  const size_t changesBefore = count(host.output(), changed);
  test::StopProcess(renderer, 5000);
  EXPECT_TRUE(host.waitForLine("device removed uuid=" + uuid, 10'000)) << host.output();
  EXPECT_TRUE(waitFor([&] { return count(host.output(), changed) > changesBefore; }, 5'000))
      << host.output();
  host.stop();
  wire.stop();

  // Searches: the five targets in order, each sent twice, MX 5, no User-Agent.
  std::vector<std::string> targets;
  size_t searches = 0;
  std::string requests;
  for (const auto& packet : wire.packets()) {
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
      requests += packet;
    }
  }
  std::vector<std::string> expected;
  for (const auto& t : KSTNUPnPServiceWrapper::searchTargets()) {
    expected.push_back(t);
    expected.push_back(t);
  }
  EXPECT_EQ(targets, expected) << host.output();
  EXPECT_EQ(searches, 10u);
  EXPECT_NE(requests.find("GET /description.xml"), std::string::npos) << requests;
  EXPECT_EQ(count(requests, "#GetProtocolInfo"), 1u) << requests;
}

TEST(PrivateNetworkDiscovery, RememberedRendererIsInspectedBeforeTheFirstSearch) {
  if (!test::RunInPrivateNetwork(test::Topology::kVethPair, 180)) return;
  if (!prepare()) GTEST_SKIP() << "needs root, gmediarender, tcpdump and ip";
  const auto state = test::freshDirectory("state");
  const std::string uuid = "5e1f0a52-d15c-4e00-8001-" + std::to_string(100000 + getpid() % 100000);
  pid_t renderer = startRenderer("Smart TV", 49495, uuid);
  ASSERT_GT(renderer, 0);
  {
    Host first({}, state);
    ASSERT_TRUE(first.waitForLine("device added uuid=" + uuid, 20'000)) << first.output();
    // The remembered device is written on the queue, debounced by the settings store.
    EXPECT_TRUE(waitFor(
        [&] {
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

  // The remembered location is asked for before the first search pass; the
  // control point's own description delay puts the fetch itself on the wire
  // a moment later, once, whatever answers the search.
  const std::string out = second.output();
  const auto inspecting = out.find("inspecting a known device with UUID:" + uuid);
  const auto searching = out.find("[UPnPManager] searching for Media Renderers...");
  ASSERT_NE(inspecting, std::string::npos) << out;
  EXPECT_LT(inspecting, searching) << out;
  size_t fetches = 0;
  for (const auto& packet : wire.packets())
    if (packet.find("GET /description.xml") != std::string::npos) ++fetches;
  EXPECT_EQ(fetches, 1u) << wire.text();
}

TEST(PrivateNetworkDiscovery, AnUnknownRendererIsParkedOnceUnlessAllDevicesAreShown) {
  if (!test::RunInPrivateNetwork(test::Topology::kVethPair, 180)) return;
  if (!prepare()) GTEST_SKIP() << "needs root, gmediarender, tcpdump and ip";
  const std::string uuid = "5e1f0a52-d15c-4e00-8002-" + std::to_string(100000 + getpid() % 100000);
  pid_t renderer = startRenderer("plain", 49496, uuid);
  ASSERT_GT(renderer, 0);
  {
    Host host({}, test::freshDirectory("state"));
    ASSERT_TRUE(host.waitForLine("unsupported name=\"plain\"", 20'000)) << host.output();
    // Announcements keep coming; the device stays parked once and unlisted.
    std::this_thread::sleep_for(std::chrono::seconds(2));
    EXPECT_EQ(count(host.output(), "unsupported name="), 1u) << host.output();
    EXPECT_EQ(count(host.output(), "device added"), 0u) << host.output();
  }
  Host all({}, test::freshDirectory("state"), {"KSTNShowAllDevices=1"});
  EXPECT_TRUE(all.waitForLine("device added uuid=" + uuid, 20'000)) << all.output();
  EXPECT_TRUE(all.waitForLine("name=\"plain\"", 1'000)) << all.output();
  EXPECT_EQ(count(all.output(), "unsupported name="), 0u);
  test::StopProcess(renderer, 5000);
}

TEST(PrivateNetworkDiscovery, RemovingOneHisenseRendererRemovesItsSameHostTwin) {
  if (!test::RunInPrivateNetwork(test::Topology::kVethPair, 180)) return;
  if (!prepare()) GTEST_SKIP() << "needs root, gmediarender, tcpdump and ip";
  const std::string base = "5e1f0a52-d15c-4e00-8003-" + std::to_string(10000 + getpid() % 10000);
  pid_t one = startRenderer("Smart TV", 49497, base + "1");
  pid_t two = startRenderer("Smart TV", 49498, base + "2");
  ASSERT_GT(one, 0);
  ASSERT_GT(two, 0);
  Host host({}, test::freshDirectory("state"));
  ASSERT_TRUE(host.waitForLine("device added uuid=" + base + "1 alias=HisenseTV", 20'000))
      << host.output();
  ASSERT_TRUE(host.waitForLine("device added uuid=" + base + "2 alias=HisenseTV", 20'000))
      << host.output();
  test::StopProcess(one, 5000);
  EXPECT_TRUE(host.waitForLine("device removed uuid=" + base + "1", 10'000)) << host.output();
  EXPECT_TRUE(host.waitForLine("device removed uuid=" + base + "2", 10'000)) << host.output();
  test::StopProcess(two, 5000);
}

TEST(PrivateNetworkDiscovery, AnAddressMoveDropsTheRenderersAndTheSearchBringsThemBack) {
  if (!test::RunInPrivateNetwork(test::Topology::kVethPair, 180)) return;
  if (!prepare()) GTEST_SKIP() << "needs root, gmediarender, tcpdump and ip";
  const std::string uuid = "5e1f0a52-d15c-4e00-8004-" + std::to_string(100000 + getpid() % 100000);
  pid_t renderer = startRenderer("Smart TV", 49499, uuid);
  ASSERT_GT(renderer, 0);
  Host host({}, test::freshDirectory("state"));
  const std::string added = "device added uuid=" + uuid;
  ASSERT_TRUE(host.waitForLine(added, 20'000)) << host.output();
  ASSERT_EQ(runCommand({"ip", "addr", "flush", "dev", "en0"}).status, 0);
  ASSERT_EQ(runCommand({"ip", "addr", "add", "10.77.0.5/24", "dev", "en0"}).status, 0);
  EXPECT_TRUE(host.waitForLine("device removed uuid=" + uuid, 20'000)) << host.output();
  EXPECT_TRUE(waitFor([&] { return count(host.output(), added) >= 2; }, 20'000)) << host.output();
  test::StopProcess(renderer, 5000);
}

}  // namespace
}  // namespace kst
