// The playback path against gmediarender: library_host plays a URL, a file or
// the live stream on it from the control namespace (en0 10.77.0.1) while
// gmediarender runs in the renderer namespace (rn0 10.77.0.2); tcpdump on en0
// sees the SOAP actions and the renderer's own log says what it played.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "RendererHostPeers.h"

namespace kst {
namespace {

namespace fs = std::filesystem;
using test::soapActions;

constexpr int kRendererPort = 49494;

std::string uniqueUUID(int n) {
  return "6a2b1c3d-e4f5-4a00-83" + std::to_string(10 + n) + "-" +
         std::to_string(100000 + getpid() % 100000);
}

class Wire : public test::PacketCapture {
 public:
  Wire() : PacketCapture({"-A", "-s", "0", "-i", "en0", "tcp port 49494"}) {}
  std::vector<test::SoapAction> actions() const { return soapActions(packets()); }
  bool waitFor(const std::function<bool(const std::vector<test::SoapAction>&)>& pred,
               int ms) const {
    return test::waitUntil([&] { return pred(actions()); }, int64_t{ms} * kNsPerMs, 50 * kNsPerMs);
  }
};

size_t indexOf(const std::vector<test::SoapAction>& actions, const std::string& action,
               size_t from = 0) {
  for (size_t i = from; i < actions.size(); ++i)
    if (actions[i].action == action) return i;
  return actions.size();
}

std::string names(const std::vector<test::SoapAction>& actions) {
  std::string out;
  for (const auto& a : actions) out += a.action + "@" + std::to_string(a.timeSec) + " ";
  return out;
}

// gmediarender with its log in a file.
class Gmediarender {
 public:
  Gmediarender(const std::string& name, const std::string& uuid) {
    log_ = test::freshDirectory("gmediarender") / "log.txt";
    pid_ = test::SpawnInRendererNamespace(
        "gmediarender -I " + std::string(test::kRendererInterface) + " -p " +
        std::to_string(kRendererPort) + " -u " + uuid + " -f '" + name +
        "' --logfile=stdout --gstout-videopipe 'fakesink sync=true' --gstout-audiopipe 'fakesink "
        "sync=true' > " +
        log_.string() + " 2>&1");
  }
  ~Gmediarender() {
    if (pid_ > 0) test::StopProcess(pid_, 3000);
  }
  bool started() const { return pid_ > 0; }
  std::string log() const { return test::readTextFile(log_); }
  bool waitForLog(const std::string& part, int ms) const {
    return test::waitUntil([&] { return log().find(part) != std::string::npos; },
                           int64_t{ms} * kNsPerMs, 50 * kNsPerMs);
  }

 private:
  fs::path log_;
  pid_t pid_ = -1;
};

// library_host's per-run folders go below a folder of the test's own, so the
// test can put files into the server's "MediaFiles".
class HostFolders {
 public:
  HostFolders() : runtime_(test::freshDirectory("runtime")) {
    setenv("XDG_RUNTIME_DIR", runtime_.c_str(), 1);
  }
  // The host's "MediaFiles" once it exists.
  fs::path mediaFiles() const {
    fs::path found;
    test::waitUntil(
        [&] {
          std::error_code ec;
          for (const auto& entry : fs::directory_iterator(runtime_, ec))
            if (fs::is_directory(entry.path() / "MediaFiles")) found = entry.path() / "MediaFiles";
          return !found.empty();
        },
        20 * kNsPerSec, 50 * kNsPerMs);
    return found;
  }

 private:
  fs::path runtime_;
};

bool makeClip(const fs::path& path, int seconds) {
  const std::string d = std::to_string(seconds);
  return test::runCommand(
             {"ffmpeg", "-v",      "error",     "-y",
              "-f",     "lavfi",   "-i",        "testsrc=size=320x240:rate=25:duration=" + d,
              "-f",     "lavfi",   "-i",        "sine=frequency=440:duration=" + d,
              "-c:v",   "libx264", "-preset",   "ultrafast",
              "-c:a",   "aac",     "-shortest", path.string()})
             .status == 0;
}

bool prepare() {
  return test::prepareRendererNetwork() &&
         test::runCommand({"sh", "-c", "command -v ffmpeg curl"}, test::Stderr::kDiscard).status ==
             0;
}

// A clip from "MediaFiles" on a stopped renderer: the sequence goes out about
// 0.8 s apart and the renderer plays it.
TEST(PrivateNetworkPlayback, ClipFromMediaFilesPlays) {
  if (!test::RunInPrivateNetwork(test::Topology::kVethPair, 180)) return;
  if (!prepare()) GTEST_SKIP() << "needs root, gmediarender, tcpdump, ffmpeg and curl";
  const std::string uuid = uniqueUUID(0);
  HostFolders folders;
  const auto clip = test::freshDirectory("clip") / "clip.mp4";
  ASSERT_TRUE(makeClip(clip, 10));
  Wire wire;
  ASSERT_TRUE(wire.ready()) << wire.text();
  Gmediarender renderer("Smart TV", uuid);
  ASSERT_TRUE(renderer.started());
  test::LibraryHost host(
      {"--select", "Smart TV", "--wait", "2", "--play", "http://10.77.0.1:8080/clip.mp4"},
      test::freshDirectory("state"));
  const auto media = folders.mediaFiles();
  ASSERT_FALSE(media.empty()) << host.output();
  fs::copy_file(clip, media / "clip.mp4");
  ASSERT_TRUE(host.waitForLine("selected uuid=" + uuid, 20'000)) << renderer.log();
  ASSERT_TRUE(host.waitForLine("command play", 30'000)) << host.output();
  ASSERT_TRUE(renderer.waitForLog("TransportState: PLAYING", 20'000))
      << renderer.log() << host.output();
  EXPECT_TRUE(host.waitForLine("transport_state 0", 10'000)) << host.output();
  const auto actions = wire.actions();
  const std::string seen = names(actions);
  // Stopped, and the renderer's family omits the initial Stop then: SetURI, Play.
  const size_t set = indexOf(actions, "SetAVTransportURI");
  ASSERT_LT(set, actions.size()) << seen;
  const size_t play = indexOf(actions, "Play", set);
  ASSERT_LT(play, actions.size()) << seen;
  EXPECT_NEAR(actions[play].timeSec - actions[set].timeSec, 0.8, 0.4) << seen;
  EXPECT_GT(indexOf(actions, "Stop"), set) << seen;
  EXPECT_NE(host.output().find("DLNA operation: SetAVTransportURI"), std::string::npos);
  EXPECT_NE(host.output().find("DLNA operation: Play"), std::string::npos);
  const std::string log = renderer.log();
  const size_t uri = log.find("AVTransportURI: http://10.77.0.1:8080/clip.mp4");
  ASSERT_NE(uri, std::string::npos) << log;
  EXPECT_LT(uri, log.find("TransportState: PLAYING")) << log;
  EXPECT_EQ(host.output().find("alert"), std::string::npos) << host.output();
}

}  // namespace
}  // namespace kst
