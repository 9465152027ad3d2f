// End-to-end figures of a mirroring session (the mirror_session tool) beside
// the plain ffmpeg pipeline (x11grab → libx264 ultrafast/zerolatency →
// MPEG-TS over HTTP), both on the same private 1080p Xvfb and PulseAudio with
// a tone, printed as "name value" lines:
//
//   glass_to_client_ms_{session,ffmpeg}, glass_to_client_ratio
//     median over 10 full-screen colour flips, 3 s apart, of the time from the
//     flip to the first frame of the new colour decoded by a low-delay ffmpeg
//     client that decodes as bytes arrive (the reference pipeline is video
//     only, as given);
//   join_latency_ms
//     a second client joins the session 10 s in, just after a flip: the time
//     from that flip to its first frame of the new colour (a client handed an
//     old backlog shows older pictures first);
//   client_fps
//     frames that joined client decodes per second over 10 s of a still screen;
//   cpu_ms_per_s_{session,ffmpeg}, cpu_ratio
//     CPU time per second of a 1080p30 session with sound on a picture that
//     changes every frame, over a steady 15 s window while a client pulls; the
//     reference pipeline then also encodes the sound (PulseAudio → AAC);
//   session_peak_rss_mb.
//
// Run by hand from the release build; never in CI. The children's logs go to
// a folder named on standard error.
#include <X11/Xlib.h>
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "ProcessStats.h"
#include "ScreenBench.h"
#include "platform/Clock.h"
#include "platform/FrameTrace.h"
#include "support/DisplayServers.h"

namespace {

using kst::hostTimeNs;
using kst::kNsPerMs;
using kst::kNsPerSec;
using kst::bench::Child;
using kst::bench::freePort;
using kst::bench::kHeight;
using kst::bench::kWidth;
using kst::bench::RootPainter;
using kst::bench::sessionURL;
using kst::bench::startFFmpegPipeline;
using kst::bench::waitUntilListening;

constexpr int kFlips = 10;
constexpr int64_t kFlipIntervalNs = 3 * kNsPerSec;
constexpr const char* kDriverSink = "tv.kestrov.audiodriver_v2_3";
// Where the children's logs go (named on standard error at the end).
const std::string gLogDir = [] {
  std::string tmpl = "/tmp/mirror-bench-XXXXXX";
  return mkdtemp(tmpl.data()) ? tmpl : std::string("/tmp");
}();

enum class Colour { kOther, kRed, kBlue, kGreen };

// A low-delay ffmpeg client that decodes as bytes arrive, scaled to tiny
// frames with their timestamps passed through (no frame-rate conversion that
// could hide or fake a gap); the colour of each frame, with its arrival time.
class Watcher {
 public:
  explicit Watcher(const std::string& url) {
    client_ = Child::spawn({"ffmpeg",
                            "-nostdin",
                            "-v",
                            "error",
                            "-fflags",
                            "nobuffer",
                            "-flags",
                            "low_delay",
                            "-probesize",
                            "32768",
                            "-analyzeduration",
                            "0",
                            "-i",
                            url,
                            "-map",
                            "0:v",
                            "-vf",
                            "scale=8:8",
                            "-fps_mode",
                            "passthrough",
                            "-f",
                            "rawvideo",
                            "-pix_fmt",
                            "rgb24",
                            "pipe:1"},
                           gLogDir + "/client.log");
    reader_ = std::thread([this] {
      unsigned char frame[8 * 8 * 3];
      while (client_.out && fread(frame, 1, sizeof frame, client_.out) == sizeof frame) {
        long r = 0, g = 0, b = 0;
        for (int i = 0; i < 64; ++i)
          r += frame[3 * i], g += frame[3 * i + 1], b += frame[3 * i + 2];
        r /= 64, g /= 64, b /= 64;
        const Colour c = r > 180 && g < 70 && b < 70   ? Colour::kRed
                         : b > 180 && r < 70 && g < 70 ? Colour::kBlue
                         : g > 180 && r < 70 && b < 70 ? Colour::kGreen
                                                       : Colour::kOther;
        const int64_t now = hostTimeNs();
        kst::frameTrace("client", now, (r << 16) | (g << 8) | b);
        if (frames_ == 0) firstFrameAt_ = now;
        ++frames_;
        if (c != Colour::kOther && c != last_.load()) {
          changedAt_ = now;
          last_ = c;
        }
      }
    });
  }
  ~Watcher() {
    client_.finish();
    if (reader_.joinable()) reader_.join();
  }
  bool waitForFrames(int n, int64_t timeoutNs) const {
    const int64_t end = hostTimeNs() + timeoutNs;
    while (frames_ < n && hostTimeNs() < end) usleep(10'000);
    return frames_ >= n;
  }
  int frames() const { return frames_; }
  // When the client first showed `c` (after `since`); 0 on time-out.
  int64_t waitFor(Colour c, int64_t since, int64_t timeoutNs) const {
    const int64_t end = hostTimeNs() + timeoutNs;
    while (hostTimeNs() < end) {
      if (last_ == c && changedAt_ >= since) return changedAt_;
      usleep(1'000);
    }
    return 0;
  }

 private:
  Child client_;
  std::thread reader_;
  std::atomic<int> frames_{0};
  std::atomic<int64_t> firstFrameAt_{0};
  std::atomic<Colour> last_{Colour::kOther};
  std::atomic<int64_t> changedAt_{0};
};

// Median glass-to-client latency over the flips, in ms; -1 when the client
// never saw them. A flip every kFlipIntervalNs, so a latency up to that long
// is measured, not aliased to a later flip.
double glassToClient(RootPainter& screen, Watcher& watcher) {
  std::vector<double> ms;
  for (int i = 0; i < kFlips; ++i) {
    const bool red = i % 2 == 0;
    const int64_t at = hostTimeNs();
    screen.fill(red ? 0xFF0000 : 0x0000FF);
    const int64_t seen = watcher.waitFor(red ? Colour::kRed : Colour::kBlue, at, kFlipIntervalNs);
    kst::frameTrace("flip", at, seen);
    if (seen) ms.push_back(double(seen - at) / kNsPerMs);
    const int64_t next = at + kFlipIntervalNs;
    while (hostTimeNs() < next) usleep(10'000);
  }
  if (ms.empty()) return -1;
  std::sort(ms.begin(), ms.end());
  return ms[ms.size() / 2];
}

Child startSession(const std::string& display, int seconds) {
  return Child::spawn(
      {KST_MIRROR_SESSION_PATH, "--display", display, "--seconds", std::to_string(seconds)},
      gLogDir + "/mirror_session.log");
}

// A moving picture for the cost figures: the colour changes every frame.
class Animator {
 public:
  explicit Animator(const std::string& display)
      : thread_([this, display] { kst::bench::paintMovingPicture(display, stop_); }) {}
  ~Animator() {
    stop_ = true;
    thread_.join();
  }

 private:
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// CPU ms per second of `process` over a steady window while a client pulls `url`.
double cpuPerSecond(Child& process, const std::string& url) {
  Child client = Child::spawn({"ffmpeg", "-nostdin", "-v", "quiet", "-i", url, "-f", "null", "-"});
  sleep(5);  // past start-up
  const double cpu0 = process.cpuMs();
  const int64_t t0 = hostTimeNs();
  sleep(15);
  const double perSecond = (process.cpuMs() - cpu0) / (double(hostTimeNs() - t0) / kNsPerSec);
  client.finish();
  return perSecond;
}

}  // namespace

int main() {
  kst::test::XvfbServer xvfb(kWidth, kHeight, 96);
  kst::test::PulseServer pulse(
      {{"kst.bench.speakers", "Speakers"}, {kDriverSink, "Kestrovia Audio"}});
  if (!xvfb.running() || !pulse.running()) {
    std::fprintf(stderr, "mirror_bench: cannot start Xvfb or PulseAudio\n");
    return 1;
  }
  pulse.playTone(kDriverSink);
  const std::string monitor = std::string(kDriverSink) + ".monitor";
  RootPainter screen(xvfb.name());
  if (!screen.ok()) return 1;
  screen.fill(0x000000);

  // 1. The session: glass to client for a client that reads from the start,
  //    then a second client joining 10 s in, and its frame rate on a still screen.
  double latencySession = -1, joinMs = -1, clientFps = -1;
  {
    Child session = startSession(xvfb.name(), 120);
    if (const std::string url = sessionURL(session); !url.empty()) {
      const int64_t started = hostTimeNs();
      {
        Watcher watcher(url);
        if (watcher.waitForFrames(30, 30 * kNsPerSec))
          latencySession = glassToClient(screen, watcher);
      }
      // The joining client: the session has run at least 10 s (a first client
      // pulled all along); a flip just before it connects dates what it sees first.
      while (hostTimeNs() < started + 10 * kNsPerSec) usleep(10'000);
      const int64_t flip = hostTimeNs();
      screen.fill(0x00FF00);
      usleep(20'000);
      Watcher late(url);
      if (const int64_t seen = late.waitFor(Colour::kGreen, flip, 30 * kNsPerSec))
        joinMs = double(seen - flip) / kNsPerMs;
      // Frames decoded over 10 s of a still screen, from the joined client's first frame on.
      if (late.waitForFrames(1, 5 * kNsPerSec)) {
        const int f0 = late.frames();
        const int64_t t0 = hostTimeNs();
        sleep(10);
        clientFps = double(late.frames() - f0) / (double(hostTimeNs() - t0) / kNsPerSec);
      }
    }
    session.finish();
  }
  screen.fill(0x000000);

  // 2. The plain ffmpeg pipeline, video only as given, read by the same client.
  double latencyFFmpeg = -1;
  {
    const uint16_t port = freePort();
    const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/live.ts";
    Child pipeline =
        startFFmpegPipeline(xvfb.name(), url, std::string(), gLogDir + "/ffmpeg-pipeline.log");
    if (waitUntilListening(port, 20 * kNsPerSec)) {
      Watcher watcher(url);
      if (watcher.waitForFrames(30, 30 * kNsPerSec)) latencyFFmpeg = glassToClient(screen, watcher);
    }
    pipeline.finish();
  }
  auto ratio = [](double a, double b) { return a > 0 && b > 0 ? a / b : -1.0; };
  std::printf("glass_to_client_ms_session %.1f\n", latencySession);
  std::printf("glass_to_client_ms_ffmpeg %.1f\n", latencyFFmpeg);
  std::printf("glass_to_client_ratio %.3f\n", ratio(latencySession, latencyFFmpeg));
  std::printf("join_latency_ms %.1f\n", joinMs);
  std::printf("client_fps %.1f\n", clientFps);
  std::fflush(stdout);

  // 3. Cost at 1080p30 with sound, on a picture that changes every frame;
  //    the reference pipeline then also encodes the sound.
  double cpuSession = -1, cpuFFmpeg = -1;
  long rssKB = 0;
  {
    Animator animator(xvfb.name());
    {
      Child session = startSession(xvfb.name(), 40);
      if (const std::string url = sessionURL(session); !url.empty())
        cpuSession = cpuPerSecond(session, url);
      rssKB = session.finish();
    }
    const uint16_t port = freePort();
    const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/live.ts";
    Child pipeline =
        startFFmpegPipeline(xvfb.name(), url, monitor, gLogDir + "/ffmpeg-pipeline.log");
    if (waitUntilListening(port, 20 * kNsPerSec)) cpuFFmpeg = cpuPerSecond(pipeline, url);
    pipeline.finish();
  }
  std::printf("cpu_ms_per_s_session %.1f\n", cpuSession);
  std::printf("cpu_ms_per_s_ffmpeg %.1f\n", cpuFFmpeg);
  std::printf("cpu_ratio %.3f\n", ratio(cpuSession, cpuFFmpeg));
  std::printf("session_peak_rss_mb %.1f\n", double(rssKB) / 1024.0);
  std::fprintf(stderr, "mirror_bench: logs in %s\n", gLogDir.c_str());
  return 0;
}
