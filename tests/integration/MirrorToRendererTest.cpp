// End to end: the mirror_session tool with the real casting library finds
// gmediarender through our own control point and mirrors a private X display
// and sound server to it. The tool, Xvfb and PulseAudio run in the control
// namespace (en0 10.77.0.1), gmediarender in the renderer namespace (rn0
// 10.77.0.2).
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <cstdlib>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/Clock.h"
#include "platform/Paths.h"
#include "support/Commands.h"
#include "support/DisplayServers.h"
#include "support/Gmediarender.h"
#include "support/PrivateNetwork.h"
#include "support/Skip.h"
#include "support/TestEnvironment.h"
#include "support/WaitUntil.h"

namespace kst {
namespace {

constexpr const char* kDriverSink = "tv.kestrov.audiodriver_v2_3";

std::string readText(const std::filesystem::path& path) {
  return paths::readFile(path).value_or("");
}

// The values of the lines "<key> <value>" in order.
std::vector<std::string> valuesOf(const std::string& text, const std::string& key) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);)
    if (line.rfind(key + " ", 0) == 0) out.push_back(line.substr(key.size() + 1));
  return out;
}

size_t countOf(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// Bytes the renderer namespace's connections to the server have received.
uint64_t bytesReceivedFrom(const test::PrivateNetwork& ns, const std::string& port) {
  std::string out;
  ns.run({"ss", "-tin", "dst", std::string(test::kControlAddress) + ":" + port}, &out);
  uint64_t total = 0;
  const std::string key = "bytes_received:";
  for (size_t at = out.find(key); at != std::string::npos; at = out.find(key, at + 1))
    total += std::strtoull(out.c_str() + at + key.size(), nullptr, 10);
  return total;
}

// The port of a stream URL "http://10.77.0.1:<8080–8090>/mirror/<40 hex>"; empty when it is not
// one.
std::string streamPort(const std::string& url) {
  const std::string head = "http://10.77.0.1:";
  if (url.rfind(head, 0) != 0 || url.size() != head.size() + 4 + 8 + 40) return {};
  const std::string port = url.substr(head.size(), 4);
  if (port < "8080" || port > "8090" || url.substr(head.size() + 4, 8) != "/mirror/") return {};
  for (char c : url.substr(head.size() + 12))
    if (!std::isxdigit(static_cast<unsigned char>(c)) ||
        std::isupper(static_cast<unsigned char>(c)))
      return {};
  return port;
}

class MirrorToRendererTest : public ::testing::Test {
 protected:
  void TearDown() override {
    if (tool_ > 0) test::StopProcess(tool_, 15'000);
  }
  // Waits (real time) for the tool to exit by itself; its exit status, -1 on time-out.
  int waitForExit(int64_t timeoutNs) {
    const int64_t deadline = hostTimeNs() + timeoutNs;
    while (hostTimeNs() < deadline) {
      int status = 0;
      if (waitpid(tool_, &status, WNOHANG) == tool_) {
        tool_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return -1;
  }
  pid_t tool_ = -1;
};

TEST_F(MirrorToRendererTest, TheScreenPlaysOnARendererOurControlPointFound) {
  if (getuid() != 0 ||
      test::runShell("command -v gmediarender ip ss curl Xvfb pulseaudio pactl >/dev/null")
              .status != 0)
    KST_SKIP() << "needs root, gmediarender, iproute2, curl, Xvfb and PulseAudio";
  auto ns = test::PrivateNetwork::create(test::Topology::kVethPair, "e2e");
  if (!ns) KST_SKIP() << "no network namespace: " << test::PrivateNetwork::lastError();
  // Only IPv4 SSDP, as the library runs it.
  test::runCommand({"ip", "netns", "exec", ns->controlNamespace(), "sysctl", "-qw",
                    "net.ipv6.conf.en0.disable_ipv6=1"});
  ns->run({"sysctl", "-qw", "net.ipv6.conf.rn0.disable_ipv6=1"});
  test::EnterNamespace control(ns->controlNamespace());
  ASSERT_TRUE(control.ok());

  test::XvfbServer xvfb(1280, 720, 96, false);
  ASSERT_TRUE(xvfb.running());
  test::PulseServer pulse({{"kst.test.speakers", "Speakers"}, {kDriverSink, "Kestrovia Audio"}});
  ASSERT_TRUE(pulse.running());
  ASSERT_TRUE(pulse.playTone(kDriverSink));

  const auto dir = test::freshDirectory("e2e");
  const auto rendererLog = dir / "gmediarender.log";
  ASSERT_GT(ns->spawn({"gmediarender", "-I", test::kRendererInterface, "-f", "Smart TV", "-u",
                       "6a1c0f3e-24e2-4e2d-9a57-" + std::to_string(100000000000 + getpid()),
                       "--gstout-videopipe", "fakesink sync=true", "--gstout-audiopipe",
                       "fakesink sync=true", "--logfile", "stderr"},
                      rendererLog.string()),
            0);
  ASSERT_TRUE(test::WaitUntilGmediarenderReady(rendererLog)) << readText(rendererLog);

  const auto out = dir / "out.txt";
  const auto err = dir / "err.txt";
  const int64_t started = hostTimeNs();
  tool_ =
      test::startProcess({"sh", "-c",
                          test::shellQuote(KST_MIRROR_SESSION_PATH) + " --display " + xvfb.name() +
                              " --seconds 20 --interface en0 --renderer 'Smart TV' 2>" +
                              test::shellQuote(err.string())},
                         out.string());
  ASSERT_GT(tool_, 0);
  auto output = [&] { return readText(out); };
  auto report = [&] {
    return "--- tool\n" + output() + "--- log\n" + readText(err) + "--- renderer\n" +
           readText(rendererLog);
  };

  // 1. Found within 10 s, and the device manager lists it among the other supported TVs.
  ASSERT_TRUE(test::waitUntil([&] { return !valuesOf(output(), "renderer_found").empty(); },
                              15 * kNsPerSec))
      << report();
  EXPECT_LT(hostTimeNs() - started, 12 * kNsPerSec);
  EXPECT_NE(output().find("alias=HisenseTV"), std::string::npos) << report();
  EXPECT_EQ(valuesOf(output(), "supported_list"), std::vector<std::string>{"other"}) << report();

  // 2 and 3. The engine plays its live URL; the renderer gets a stream URL of ours and plays.
  ASSERT_TRUE(
      test::waitUntil([&] { return !valuesOf(output(), "mirror_url").empty(); }, 15 * kNsPerSec))
      << report();
  const std::string url = valuesOf(output(), "mirror_url")[0];
  const std::string port = streamPort(url);
  ASSERT_FALSE(port.empty()) << url;
  EXPECT_NE(readText(err).find("Play mirror://OurScreen"), std::string::npos) << report();
  ASSERT_TRUE(test::waitUntil(
      [&] {
        const std::string log = readText(rendererLog);
        const size_t uri = log.find("AVTransportURI: " + url);
        return uri != std::string::npos &&
               log.find("TransportState: PLAYING", uri) != std::string::npos;
      },
      20 * kNsPerSec))
      << report();
  EXPECT_NE(readText(err).find("DLNA operation: SetAVTransportURI"), std::string::npos);
  EXPECT_NE(readText(err).find("DLNA operation: Play"), std::string::npos);

  // Nothing but the stream is served: no path of the file system.
  std::string status;
  ns->run({"curl", "-s", "-o", "/dev/null", "-w", "%{http_code}", "-m", "5",
           "http://10.77.0.1:" + port + "/etc/passwd"},
          &status);
  EXPECT_EQ(status, "404");

  // 4. The renderer keeps pulling while the session runs.
  uint64_t last = bytesReceivedFrom(*ns, port);
  for (int i = 0; i < 3; ++i) {
    std::this_thread::sleep_for(std::chrono::seconds(4));
    const uint64_t now = bytesReceivedFrom(*ns, port);
    EXPECT_GT(now, last) << "sample " << i;
    last = now;
  }

  // 5 and 6. The façade went 4 → 1 and its position moved; the engine mirrored
  // without an error; the stop brought the renderer and the façade to stopped
  // and the engine back to idle.
  ASSERT_EQ(waitForExit(40 * kNsPerSec), 0) << report();
  const std::string text = output();
  // The stream's GETs, all from the renderer.
  EXPECT_GE(countOf(readText(err), "GET /mirror/"), 1u) << report();
  // The log (uploaded with support reports) never names the stream's ID.
  const std::string id = url.substr(url.rfind('/') + 1);
  ASSERT_GE(id.size(), 16u) << url;
  EXPECT_EQ(readText(err).find(id), std::string::npos) << readText(err);
  const auto states = valuesOf(text, "transport_state");
  // Transitioning is seen only when a poll falls into the renderer's short
  // switch; when it is, playing follows it.
  const auto playing = std::find(states.begin(), states.end(), "1");
  ASSERT_NE(playing, states.end()) << text;
  const auto transitioning = std::find(states.begin(), states.end(), "4");
  if (transitioning != states.end()) {
    EXPECT_LT(transitioning, playing) << text;
  }
  EXPECT_EQ(states.back(), "3") << text;
  const auto positions = valuesOf(text, "track_position");
  ASSERT_GE(positions.size(), 2u) << text;
  EXPECT_GT(std::stoll(positions[positions.size() - 1]), std::stoll(positions[0])) << text;
  const auto engine = valuesOf(text, "engine_state");
  EXPECT_NE(std::find(engine.begin(), engine.end(), "3"), engine.end()) << text;
  ASSERT_GE(engine.size(), 2u) << text;
  EXPECT_EQ(engine[engine.size() - 2], "4") << text;
  EXPECT_EQ(engine.back(), "1") << text;
  for (const auto& code : valuesOf(text, "engine_error"))
    EXPECT_FALSE(std::stoi(code) >= 101 && std::stoi(code) <= 105) << code;
  const std::string log = readText(rendererLog);
  EXPECT_NE(log.find("TransportState: STOPPED", log.find("TransportState: PLAYING")),
            std::string::npos)
      << report();
}

}  // namespace
}  // namespace kst
