// The built program as a new user meets it: started as scripts/run starts it
// (see ProgramDesktop.h) in the control side of a private network pair, a
// scripted Samsung TV (the DLNA face of a 2019 model, fake_renderer) on the
// renderer side. It must find its own bundled files, list the TV, mirror to
// it (a client on the TV's side decodes the stream), look up no name and
// connect nowhere outside the test's network (strace sees every connect), and
// end cleanly on SIGTERM.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <optional>
#include <set>
#include <sstream>
#include <string>

#include "app/ProgramDesktop.h"
#include "support/PrivateNetwork.h"
#include "support/Skip.h"
#include "unit/KSTNDLNA/Control/FakeRendererPeer.h"

namespace kst::test {
namespace {

bool haveTools() {
  return getuid() == 0 &&
         runShell("command -v strace ffprobe ip Xvfb openbox trayer xdotool pactl >/dev/null")
                 .status == 0;
}

// A 2019 Samsung TV as the user's network shows it: its DLNA renderer.
nlohmann::json samsungTV(int n, const nlohmann::json& actions) {
  return {{"uuid", fakeRendererUUID(n)},           {"friendlyName", "Living Room TV"},
          {"manufacturer", "Samsung Electronics"}, {"modelName", "UE55RU7400"},
          {"productCap", "W1080i,Y2019"},          {"actions", actions}};
}

// The URI the TV was last asked to play.
std::string playedURI(const FakeRenderer& tv) {
  const auto requests = tv.requests("SetAVTransportURI");
  if (requests.empty()) return {};
  const std::string& last = requests.back();
  const size_t at = last.find("CurrentURI=");
  if (at == std::string::npos) return {};
  return last.substr(at + 11, last.find(' ', at) - at - 11);
}

// The connect() and sendto() calls strace saw that leave the test's network or
// ask a name server: to a port 53, to an IPv4 address outside 10.77.0.0/24,
// 127.0.0.0/8 and the SSDP group, to an IPv6 address other than ::1, to a local
// resolver's socket.
// The text after `key` up to `end` in line; none when key is missing.
std::optional<std::string> field(const std::string& line, const std::string& key, char end) {
  const size_t at = line.find(key);
  if (at == std::string::npos) return std::nullopt;
  const size_t from = at + key.size();
  return line.substr(from, line.find(end, from) - from);
}

std::vector<std::string> connectionsOutside(const std::string& trace) {
  std::vector<std::string> found;
  std::istringstream lines(trace);
  for (std::string line; std::getline(lines, line);) {
    if (line.find("connect(") == std::string::npos && line.find("sendto(") == std::string::npos)
      continue;
    bool outside = false;
    if (line.find("AF_INET6") != std::string::npos) {
      const auto port = field(line, "sin6_port=htons(", ')');
      const auto address = field(line, "inet_pton(AF_INET6, \"", '"');
      outside = !port || !address || *port == "53" || *address != "::1";
    } else if (line.find("AF_INET") != std::string::npos) {
      const auto port = field(line, "sin_port=htons(", ')');
      const auto address = field(line, "inet_addr(\"", '"');
      outside = !port || !address || *port == "53" ||
                !(address->rfind("10.77.0.", 0) == 0 || address->rfind("127.", 0) == 0 ||
                  *address == "239.255.255.250");
    } else if (line.find("AF_UNIX") != std::string::npos) {
      // A resolver of the system's (nscd also serves user names: not counted).
      outside = line.find("resolve") != std::string::npos;
    }
    if (outside) found.push_back(line);
  }
  return found;
}

TEST(FirstRunTest, ANewUserMirrorsToASamsungTVWithoutLookingUpAnyName) {
  if (!RunInPrivateNetwork(Topology::kVethPair, 300)) return;
  if (!haveTools() || !prepareFakeRendererNetwork())
    KST_SKIP() << "needs root, strace, ffprobe, ip, Xvfb, openbox, trayer, xdotool and pactl";
  FakeRenderer tv(samsungTV(
      71, {{"Play", nlohmann::json::array({{{"set", {{"TransportState", "PLAYING"}}}}})}}));
  ASSERT_TRUE(tv.started()) << tv.output();
  ProgramDesktop desktop;
  ASSERT_TRUE(desktop.ready());
  const auto trace = desktop.home() / "connect.trace";
  desktop.launch({"strace", "-f", "-qq", "-e", "trace=connect,sendto", "-o", trace.string()});

  // The TV is listed and chosen: Return on the panel starts mirroring to it.
  ASSERT_TRUE(desktop.pressReturnUntil("User starts mirroring a display to Living Room TV", 90))
      << desktop.log();
  ASSERT_TRUE(
      desktop.waitLogged("Transport state has changed to KSTNDeviceTransportStatePlaying", 60))
      << desktop.log() << tv.output();

  // A client on the TV's side decodes what the TV was given.
  const std::string uri = playedURI(tv);
  ASSERT_EQ(uri.rfind("http://10.77.0.1:", 0), 0u) << tv.output();
  const auto probe =
      runCommand({"ip", "netns", "exec", RendererNamespace(), "ffprobe", "-v", "error",
                  "-show_entries", "stream=codec_name", "-of", "csv=p=0", uri});
  EXPECT_EQ(probe.status, 0);
  std::set<std::string> codecs;
  std::istringstream names(probe.output);
  for (std::string name; std::getline(names, name);)
    if (!name.empty()) codecs.insert(name);
  EXPECT_EQ(codecs, (std::set<std::string>{"aac", "h264"})) << probe.output;

  // SIGTERM ends it, cleanly.
  const pid_t program = desktop.pid();
  ASSERT_GT(program, 0);
  ASSERT_EQ(kill(program, SIGTERM), 0);
  const auto status = desktop.waitExit(30);
  ASSERT_TRUE(status.has_value()) << desktop.log();
  EXPECT_EQ(*status, 0) << desktop.log();

  // Its own files were found; no name was looked up, nothing outside was reached.
  EXPECT_EQ(desktop.log().find("is missing; looked in"), std::string::npos) << desktop.log();
  const std::string connects = paths::readFile(trace).value_or("");
  EXPECT_NE(connects.find("connect("), std::string::npos) << "strace saw no connect at all";
  EXPECT_EQ(connectionsOutside(connects), std::vector<std::string>{});
}

}  // namespace
}  // namespace kst::test
