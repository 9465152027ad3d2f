// Display capture at 1080p30 (NV12 at the stream size, as the encoder takes it)
// beside ffmpeg's x11grab on the same display in the same run.
//
//   capture_bench --display :N --seconds S
//
// Prints CPU time per frame for both and, as its last two lines,
// "dropped <n>" (frame periods without a frame, ours) and
// "cpu_ratio <ours / ffmpeg's>".
#include <fcntl.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "engine/AudioDriverManager.h"
#include "engine/CaptureEngine.h"
#include "platform/Clock.h"
#include "platform/Settings.h"

// Measures the CPU cost of one captured frame twice on the same X display, first with
// CaptureEngine inside this process and then with an ffmpeg child. The engine reaches its
// surroundings through BenchHost, whose CountingConsumer keeps the capture time of each frame
// delivered. main times a window after a warm-up, counts the frames stamped inside it, and lets
// the engine go before ffmpeg starts, so neither capture runs during the other's measurement. Both
// costs are divided by frames, which makes them comparable even when the engine delivered fewer
// frames than the nominal rate.
extern char** environ;

namespace {

constexpr int kFps = 30;

// Stores just the timestamp, so this class keeps no hold on the frame or its pixels once the call
// returns. The mutex lets times() copy the list while frames still arrive.
class CountingConsumer : public kst::CaptureSampleConsumer {
 public:
  kst::CaptureVideoSettings videoSettings() const override { return {1920, 1080, kFps}; }
  bool isUsingX264Encoder() const override { return true; }
  void updateCurrentVideoFrame(std::shared_ptr<const kst::CapturedFrame> frame, int) override {
    std::lock_guard lock(mutex_);
    times_.push_back(frame->captureTimeNs);
  }
  void deliverAudioSample(std::shared_ptr<const kst::AACSampleBuffer>) override {}
  std::vector<int64_t> times() const {
    std::lock_guard lock(mutex_);
    return times_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<int64_t> times_;
};

// Hands out the same consumer on each call, so main can read the times the engine's frames left
// there. The window setter ignores its argument and the number stays -1; a stop request completes
// at once, within the call.
class BenchHost : public kst::CaptureEngineHost {
 public:
  std::shared_ptr<CountingConsumer> consumer = std::make_shared<CountingConsumer>();
  uint32_t capturedDisplayID() const override { return 0; }
  int64_t capturedWindowNumber() const override { return -1; }
  void setCapturedWindowNumber(int64_t) override {}
  std::shared_ptr<kst::CaptureSampleConsumer> sampleProcessor() const override { return consumer; }
  void stopMirroringWithCompletionBlock(std::function<void()> completion) override { completion(); }
};

// Sums user and system time over all threads of this process, so work on capture threads counts
// too, while child processes do not.
double processCpuSeconds() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// The kernel adds a child to RUSAGE_CHILDREN only once it has been waited for, so a difference of
// two readings must enclose the waitpid.
double childrenCpuSeconds() {
  rusage ru{};
  getrusage(RUSAGE_CHILDREN, &ru);
  auto seconds = [](const timeval& tv) {
    return static_cast<double>(tv.tv_sec) + static_cast<double>(tv.tv_usec) * 1e-6;
  };
  return seconds(ru.ru_utime) + seconds(ru.ru_stime);
}

// ffmpeg's CPU seconds for S seconds of x11grab at 30 fps into NV12.
double ffmpegCpuSeconds(const std::string& display, int seconds) {
  std::vector<std::string> args = {"ffmpeg",
                                   "-v",
                                   "error",
                                   "-nostdin",
                                   "-f",
                                   "x11grab",
                                   "-framerate",
                                   "30",
                                   "-video_size",
                                   "1920x1080",
                                   "-i",
                                   display,
                                   "-t",
                                   std::to_string(seconds),
                                   "-pix_fmt",
                                   "nv12",
                                   "-f",
                                   "null",
                                   "-"};
  // The pointers refer to the strings in args, which must stay unchanged until the spawn; the list
  // has to end with a null pointer.
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  const double before = childrenCpuSeconds();
  pid_t pid = -1;
  // Returns an error number rather than setting errno, 0 meaning the child was started.
  const int spawned = posix_spawnp(&pid, "ffmpeg", &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) return -1;
  int status = 0;
  waitpid(pid, &status, 0);
  // With stderr discarded, the exit status is the only sign of failure; -1 then makes main print
  // the ratio as NAN.
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return -1;
  return childrenCpuSeconds() - before;
}

}  // namespace

int main(int argc, char** argv) {
  std::string display;
  int seconds = 10;
  // Arguments are read in pairs; an unknown flag is skipped with its value, and a last flag
  // without a value is ignored.
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--display") == 0) display = argv[i + 1];
    if (std::strcmp(argv[i], "--seconds") == 0) seconds = std::max(1, std::atoi(argv[i + 1]));
  }
  if (display.empty()) {
    std::fprintf(stderr, "usage: capture_bench --display :N --seconds S\n");
    return 2;
  }
  setenv("DISPLAY", display.c_str(), 1);
  kst::Settings::standard().set("videoStreamHeight", 1080);
  kst::Settings::standard().set("fillTvScreen", false);
  kst::Settings::standard().set("enableAudio", false);
  kst::AudioDriverManager::Options options;
  options.loadOnInit = false;
  kst::AudioDriverManager drivers(options);

  auto host = std::make_shared<BenchHost>();
  double ours = 0;
  std::vector<int64_t> times;
  {
    kst::CaptureEngine engine(host, drivers);
    if (engine.startCapture() != kst::CaptureEngine::kCaptureOK) {
      std::fprintf(stderr, "capture did not start on %s\n", display.c_str());
      return 1;
    }
    // One second of warm-up, then the measured run.
    std::this_thread::sleep_for(std::chrono::seconds(1));
    const int64_t from = kst::hostTimeNs();
    const double cpu0 = processCpuSeconds();
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    // Read before stopCapture, so that shutting down is not charged to the frames.
    ours = processCpuSeconds() - cpu0;
    // Taken from the nominal length, not from when the sleep really ended, so an overlong sleep
    // admits no extra frames.
    const int64_t till = from + seconds * kst::kNsPerSec;
    engine.stopCapture();
    for (int64_t t : host->consumer->times()) {
      if (t >= from && t < till) times.push_back(t);
    }
  }
  // The display stream owes one frame per period; each one it skipped is dropped.
  const int64_t expected = static_cast<int64_t>(seconds) * kFps;
  // For 10 s, 300 frames are expected: 297 in the window give 3 dropped, and 301 give 0, not -1.
  const int64_t dropped = std::max<int64_t>(0, expected - static_cast<int64_t>(times.size()));

  const double theirs = ffmpegCpuSeconds(display, seconds);
  // With 297 frames and 0.594 s of CPU this is 2 ms; ffmpeg at 1.5 s over 300 frames is 5 ms, a
  // ratio of 0.4.
  const double oursPerFrame = times.empty() ? 0 : ours / static_cast<double>(times.size());
  const double theirsPerFrame = theirs / static_cast<double>(expected);
  std::printf("frames %zu in %d s\n", times.size(), seconds);
  std::printf("ours_cpu_per_frame_ms %.3f\n", oursPerFrame * 1e3);
  std::printf("ffmpeg_cpu_per_frame_ms %.3f\n", theirsPerFrame * 1e3);
  std::printf("dropped %lld\n", static_cast<long long>(dropped));
  std::printf("cpu_ratio %.3f\n", theirs > 0 ? oursPerFrame / theirsPerFrame : NAN);
  return 0;
}
