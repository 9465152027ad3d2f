// The playback path against gmediarender: library_host plays a URL, a file or
// the live stream on it from the control namespace (en0 10.77.0.1) while
// gmediarender runs in the renderer namespace (rn0 10.77.0.2); tcpdump on en0
// sees the SOAP actions and the renderer's own log says what it played.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "RendererHostPeers.h"
#include "support/Gmediarender.h"
#include "support/Skip.h"

namespace kst {
namespace {

namespace fs = std::filesystem;
using test::indexOf;
using test::names;
using Wire = test::SoapWire;

constexpr int kRendererPort = 49494;

std::string uniqueUUID(int n) {
  return "6a2b1c3d-e4f5-4a00-83" + std::to_string(10 + n) + "-" +
         std::to_string(100000 + getpid() % 100000);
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
  bool started() const { return pid_ > 0 && test::WaitUntilGmediarenderReady(log_); }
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

// A plain HTTP origin in the control namespace serving `folder` on 10.77.0.1:8000.
class Origin {
 public:
  explicit Origin(const fs::path& folder)
      : log_(test::freshDirectory("origin-log") / "log.txt"),
        pid_(test::startProcess({"/usr/bin/python3", "-m", "http.server", "--bind", "10.77.0.1",
                                 "--directory", folder.string(), "8000"},
                                log_.string())) {}
  ~Origin() {
    if (pid_ > 0) test::StopProcess(pid_);
  }
  bool ready() const { return pid_ > 0 && test::WaitUntilListening("10.77.0.1", 8000); }
  // Its request lines.
  std::string log() const { return test::readTextFile(log_); }

 private:
  fs::path log_;
  pid_t pid_;
};

bool prepare() {
  return test::prepareRendererNetwork() &&
         test::runCommand({"sh", "-c", "command -v ffmpeg curl"}, test::Stderr::kDiscard).status ==
             0;
}

// A clip from "MediaFiles" on a stopped renderer: the sequence goes out about
// 0.8 s apart and the renderer plays it.
TEST(PrivateNetworkPlayback, ClipFromMediaFilesPlays) {
  if (!test::RunInPrivateNetwork(test::Topology::kVethPair, 180)) return;
  if (!prepare()) KST_SKIP() << "needs root, gmediarender, tcpdump, ffmpeg and curl";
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
  // The capture may lag the renderer's own log.
  wire.waitFor(
      [](const auto& a) { return indexOf(a, "Play", indexOf(a, "SetAVTransportURI")) < a.size(); },
      5'000);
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
  EXPECT_TRUE(host.waitForLine("notification KestroviaPlaybackStarted", 10'000)) << host.output();
  // The clip ends on its own: the renderer stops and the host hears of it.
  const auto afterPlaying = [&](const std::string& line) {
    const std::string out = host.output();
    const size_t playing = out.find("transport_state 0");
    return playing == std::string::npos ? std::string::npos : out.find(line, playing);
  };
  ASSERT_TRUE(
      test::waitUntil([&] { return afterPlaying("transport_state 2") != std::string::npos; },
                      30 * kNsPerSec, 50 * kNsPerMs))
      << host.output();
  // The controller's own end: "KestroviaDidStopPlayingContent" posted by
  // itself (not the library's relay of a closed connection, which logs
  // "kestroviaDidStopPlayingContent" first), then "KSTNDidStopPlayingContent".
  const auto controllerEnd = [&] {
    std::istringstream lines(host.output().substr(afterPlaying("transport_state 0")));
    std::string previous;
    bool hostNotified = false;
    for (std::string line; std::getline(lines, line); previous = line) {
      if (line == "notification KestroviaDidStopPlayingContent" &&
          previous.find("] kestroviaDidStopPlayingContent") == std::string::npos)
        hostNotified = true;
      if (hostNotified && line == "notification KSTNDidStopPlayingContent") return true;
    }
    return false;
  };
  EXPECT_TRUE(test::waitUntil(controllerEnd, 10 * kNsPerSec, 50 * kNsPerMs)) << host.output();
  const std::string out = host.output();
  EXPECT_EQ(out.find("alert"), std::string::npos) << out;
}

// The line's 40 hexadecimal characters after `prefix`, or empty.
std::string idAfter(const std::string& text, const std::string& prefix) {
  const size_t at = text.find(prefix);
  if (at == std::string::npos || text.size() < at + prefix.size() + 40) return {};
  std::string id = text.substr(at + prefix.size(), 40);
  for (const char c : id)
    if (!std::isxdigit(static_cast<unsigned char>(c))) return {};
  return id;
}

// The live stream: a stream context under "/mirror/<ID>", whose bytes the host
// application serves (here recorded TS bytes, sent as a live stream is).
TEST(PrivateNetworkPlayback, LiveStreamPlaysFromTheHostsBytes) {
  if (!test::RunInPrivateNetwork(test::Topology::kVethPair, 180)) return;
  if (!prepare()) KST_SKIP() << "needs root, gmediarender, tcpdump, ffmpeg and curl";
  const std::string uuid = uniqueUUID(1);
  const auto recorded = test::freshDirectory("ts") / "screen.ts";
  ASSERT_EQ(test::runCommand({"ffmpeg", "-v", "error", "-f", "lavfi", "-i",
                              "testsrc=size=320x240:rate=25:duration=30", "-c:v", "libx264",
                              "-preset", "ultrafast", "-f", "mpegts", recorded.string()})
                .status,
            0);
  Gmediarender renderer("Smart TV", uuid);
  ASSERT_TRUE(renderer.started());
  test::LibraryHost host(
      {"--mirror-bytes", recorded.string(), "--select", "Smart TV", "--play", "mirror://OurScreen"},
      test::freshDirectory("state"));
  ASSERT_TRUE(host.waitForLine("command play", 30'000)) << host.output();
  ASSERT_TRUE(renderer.waitForLog("TransportState: PLAYING", 30'000))
      << renderer.log() << host.output();
  ASSERT_TRUE(host.waitForLine("mirror request /mirror/", 15'000)) << host.output();
  const std::string id = idAfter(host.output(), "mirror request /mirror/");
  ASSERT_FALSE(id.empty()) << host.output();
  EXPECT_NE(renderer.log().find("AVTransportURI: http://10.77.0.1:8080/mirror/" + id),
            std::string::npos)
      << renderer.log();
  // Every request of the stream names that context: both counts from one
  // reading of the log, which grows while the stream plays.
  const std::string requests = host.output();
  EXPECT_EQ(test::countOf(requests, "mirror request /mirror/"),
            test::countOf(requests, "mirror request /mirror/" + id));
  EXPECT_NE(host.output().find("notification HLSSTreamingVideoDetected"), std::string::npos);
  EXPECT_TRUE(host.waitForLine("transport_state 0", 10'000)) << host.output();
}

// A file outside "MediaFiles" is published alone for the renderer: other
// addresses get 404, and nothing else of the file system is reachable.
TEST(PrivateNetworkPlayback, FileOutsideMediaFilesIsPublishedForTheRendererOnly) {
  if (!test::RunInPrivateNetwork(test::Topology::kVethPair, 180)) return;
  if (!prepare()) KST_SKIP() << "needs root, gmediarender, tcpdump, ffmpeg and curl";
  const std::string uuid = uniqueUUID(2);
  const auto folder = test::freshDirectory("movies");
  ASSERT_TRUE(makeClip(folder / "clip.mp4", 30));
  Gmediarender renderer("Smart TV", uuid);
  ASSERT_TRUE(renderer.started());
  test::LibraryHost host({"--select", "Smart TV", "--play", (folder / "clip.mp4").string(),
                          "--location", folder.string()},
                         test::freshDirectory("state"));
  ASSERT_TRUE(renderer.waitForLog("TransportState: PLAYING", 40'000))
      << renderer.log() << host.output();
  const std::string id = idAfter(renderer.log(), "AVTransportURI: http://10.77.0.1:8080/");
  ASSERT_FALSE(id.empty()) << renderer.log();
  const std::string url = "http://10.77.0.1:8080/" + id + "/clip.mp4";
  EXPECT_NE(renderer.log().find("AVTransportURI: " + url), std::string::npos) << renderer.log();
  // The HTTP status of a GET, from the renderer's address or from this side's.
  const auto status = [](bool fromRenderer, const std::string& target,
                         const std::string& range = {}) {
    std::vector<std::string> argv;
    if (fromRenderer) argv = {"ip", "netns", "exec", test::RendererNamespace()};
    for (const char* a : {"curl", "-s", "-o", "/dev/null", "-m", "5", "-w", "%{http_code}"})
      argv.emplace_back(a);
    if (!range.empty()) argv.insert(argv.end(), {"-r", range});
    argv.push_back(target);
    return test::runCommand(argv, test::Stderr::kDiscard).output;
  };
  EXPECT_EQ(status(true, url), "200");
  EXPECT_EQ(status(true, url, "0-99"), "206");
  EXPECT_EQ(status(false, url), "404");
  EXPECT_EQ(status(false, url, "0-99"), "404");
  EXPECT_EQ(status(true, "http://10.77.0.1:8080/etc/passwd"), "404");
  EXPECT_EQ(status(true, "http://10.77.0.1:8080/" + id + "/passwd"), "404");
  EXPECT_EQ(status(true, "http://10.77.0.1:8080/" + id + "/..%2F..%2F..%2Fetc%2Fpasswd"), "404");
}

// A FIFO played as a local file is refused at once with its own message
// (opening it would wait for a writer, on the main queue); the renderer is
// never given a URL, and nothing is left waiting in open() on it.
TEST(PrivateNetworkPlayback, APipeIsRefusedWithoutHoldingTheMainQueue) {
  if (!test::RunInPrivateNetwork(test::Topology::kVethPair, 180)) return;
  if (!prepare()) KST_SKIP() << "needs root, gmediarender, tcpdump, ffmpeg and curl";
  const std::string uuid = uniqueUUID(6);
  const auto folder = test::freshDirectory("pipes");
  const auto pipe = folder / "clip.mp4";
  ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
  Gmediarender renderer("Smart TV", uuid);
  ASSERT_TRUE(renderer.started());
  test::LibraryHost host(
      {"--select", "Smart TV", "--play", pipe.string(), "--location", folder.string()},
      test::freshDirectory("state"));
  ASSERT_TRUE(host.waitForLine("Only a regular file can be played", 40'000)) << host.output();
  // The alert is printed a moment after the task's log line.
  EXPECT_TRUE(host.waitForLine("alert type=", 10'000)) << host.output();
  EXPECT_EQ(renderer.log().find("AVTransportURI: "), std::string::npos) << renderer.log();
  const int writer = ::open(pipe.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
  EXPECT_EQ(writer, -1);
  EXPECT_EQ(errno, ENXIO);
  if (writer >= 0) ::close(writer);  // sets a stuck reader free
}

// A text/plain answer is never handed to the renderer.
TEST(PrivateNetworkPlayback, TextPlainNeverReachesTheRenderer) {
  if (!test::RunInPrivateNetwork(test::Topology::kVethPair, 180)) return;
  if (!prepare()) KST_SKIP() << "needs root, gmediarender, tcpdump, ffmpeg and curl";
  const std::string uuid = uniqueUUID(3);
  const auto origin = test::freshDirectory("origin");
  std::ofstream(origin / "notes.txt") << "just words\n";
  Origin server(origin);
  ASSERT_TRUE(server.ready());
  Wire wire;
  ASSERT_TRUE(wire.ready()) << wire.text();
  Gmediarender renderer("Smart TV", uuid);
  ASSERT_TRUE(renderer.started());
  test::LibraryHost host({"--select", "Smart TV", "--play", "http://10.77.0.1:8000/notes.txt"},
                         test::freshDirectory("state"));
  ASSERT_TRUE(host.waitForLine("command play", 30'000)) << host.output();
  ASSERT_TRUE(host.waitForLine("Not sending a text/plain item to the TV", 15'000)) << host.output();
  // Polls go on; no action of the playback ever does.
  ASSERT_TRUE(wire.waitFor(
      [](const auto& a) { return test::countOf(names(a), "GetTransportInfo") >= 6; }, 20'000));
  const auto actions = wire.actions();
  EXPECT_EQ(indexOf(actions, "SetAVTransportURI"), actions.size()) << names(actions);
  EXPECT_EQ(indexOf(actions, "Play"), actions.size()) << names(actions);
  EXPECT_EQ(renderer.log().find("AVTransportURI: "), std::string::npos) << renderer.log();
}

// A remote HLS stream from an ffmpeg-made origin plays as a transport stream
// through "/hls/". A segment the origin lacks is skipped after its tries; with
// none there, the playback fails and the renderer is never given the URL.
struct RemoteHLSCase {
  const char* name;
  enum Missing { kNone, kFirst, kAll } missing;  // segments taken off the origin
  bool plays;
};

void PrintTo(const RemoteHLSCase& c, std::ostream* os) { *os << c.name; }

class PrivateNetworkRemoteHLS : public ::testing::TestWithParam<RemoteHLSCase> {};

TEST_P(PrivateNetworkRemoteHLS, PlaysThroughTheServer) {
  const RemoteHLSCase& c = GetParam();
  if (!test::RunInPrivateNetwork(test::Topology::kVethPair, 180)) return;
  if (!prepare()) KST_SKIP() << "needs root, gmediarender, tcpdump, ffmpeg and curl";
  const std::string uuid = uniqueUUID(4);
  const auto origin = test::freshDirectory("origin");
  ASSERT_EQ(test::runCommand({"ffmpeg",
                              "-v",
                              "error",
                              "-f",
                              "lavfi",
                              "-i",
                              "testsrc=size=320x240:rate=25:duration=20",
                              "-c:v",
                              "libx264",
                              "-preset",
                              "ultrafast",
                              "-g",
                              "50",
                              "-f",
                              "hls",
                              "-hls_time",
                              "2",
                              "-hls_playlist_type",
                              "vod",
                              (origin / "index.m3u8").string()})
                .status,
            0);
  std::vector<fs::path> segments;
  for (const auto& entry : fs::directory_iterator(origin))
    if (entry.path().extension() == ".ts") segments.push_back(entry.path());
  ASSERT_TRUE(fs::exists(origin / "index0.ts"));
  if (c.missing == RemoteHLSCase::kFirst) fs::remove(origin / "index0.ts");
  if (c.missing == RemoteHLSCase::kAll)
    for (const auto& segment : segments) fs::remove(segment);
  Origin server(origin);
  ASSERT_TRUE(server.ready());
  Gmediarender renderer("Smart TV", uuid);
  ASSERT_TRUE(renderer.started());
  test::LibraryHost host({"--select", "Smart TV", "--play", "http://10.77.0.1:8000/index.m3u8"},
                         test::freshDirectory("state"));
  if (!c.plays) {
    ASSERT_TRUE(host.waitForLine("alert type=", 40'000)) << host.output();
    EXPECT_NE(host.output().find("There was a problem starting playback"), std::string::npos)
        << host.output();
    EXPECT_EQ(renderer.log().find("AVTransportURI: "), std::string::npos) << renderer.log();
    return;
  }
  ASSERT_TRUE(renderer.waitForLog("TransportState: PLAYING", 40'000))
      << renderer.log() << host.output();
  const std::string id = idAfter(renderer.log(), "AVTransportURI: http://10.77.0.1:8080/hls/");
  EXPECT_FALSE(id.empty()) << renderer.log();
  EXPECT_NE(host.output().find("notification HLSSTreamingVideoDetected"), std::string::npos);
  // The segments after a missing one are fetched.
  EXPECT_TRUE(test::waitUntil(
      [&] { return server.log().find("GET /index2.ts HTTP/1.1\" 200") != std::string::npos; },
      20 * kNsPerSec, 50 * kNsPerMs))
      << server.log();
}

INSTANTIATE_TEST_SUITE_P(
    Segments, PrivateNetworkRemoteHLS,
    ::testing::Values(RemoteHLSCase{"Whole", RemoteHLSCase::kNone, true},
                      RemoteHLSCase{"FirstSegmentMissing", RemoteHLSCase::kFirst, true},
                      RemoteHLSCase{"NoSegmentThere", RemoteHLSCase::kAll, false}),
    [](const auto& info) { return std::string(info.param.name); });

// A URL longer than the renderer takes goes through the media proxy; the
// renderer's fetch of it reaches the controller's watchdog.
TEST(PrivateNetworkPlayback, LongURLGoesThroughTheProxy) {
  if (!test::RunInPrivateNetwork(test::Topology::kVethPair, 180)) return;
  if (!prepare()) KST_SKIP() << "needs root, gmediarender, tcpdump, ffmpeg and curl";
  const std::string uuid = uniqueUUID(5);
  HostFolders folders;
  const auto clip = test::freshDirectory("clip") / "clip.mp4";
  ASSERT_TRUE(makeClip(clip, 20));
  Gmediarender renderer("Smart TV", uuid);
  ASSERT_TRUE(renderer.started());
  const std::string longURL = "http://10.77.0.1:8080/clip.mp4?pad=" + std::string(5100, 'x');
  test::LibraryHost host({"--select", "Smart TV", "--wait", "2", "--play", longURL},
                         test::freshDirectory("state"));
  const auto media = folders.mediaFiles();
  ASSERT_FALSE(media.empty()) << host.output();
  fs::copy_file(clip, media / "clip.mp4");
  ASSERT_TRUE(renderer.waitForLog("TransportState: PLAYING", 40'000))
      << renderer.log() << host.output();
  EXPECT_NE(renderer.log().find("AVTransportURI: http://10.77.0.1:8081/proxy/"), std::string::npos)
      << renderer.log();
  EXPECT_EQ(renderer.log().find("AVTransportURI: http://10.77.0.1:8080/clip.mp4"),
            std::string::npos);
  EXPECT_TRUE(host.waitForLine("proxy passed by notification", 10'000)) << host.output();
}

}  // namespace
}  // namespace kst
