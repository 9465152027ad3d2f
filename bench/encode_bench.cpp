// 1080p30 synthetic moving NV12 frames through our pacing, x264 settings and
// transport-stream muxer for 10 s of real time, beside ffmpeg encoding the same
// raw frames with libx264 at the same preset, tune and bit rate.
//
// Reports CPU time per frame for both, and the latency from a frame's capture
// time to its transport-stream bytes being available to a pull (a puller polls
// every 1 ms as the stream provider does). The last two lines are
// "cpu_ratio <ours / ffmpeg's>" and "latency_p95_ms <v>".
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <thread>
#include <vector>

#include "engine/MPEG2TSEncoder.h"
#include "engine/SampleProcessor.h"

namespace kst {
namespace {

constexpr int kWidth = 1920, kHeight = 1080, kSeconds = 10, kDistinctFrames = 60;

double processCpuSeconds() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

double childrenCpuSeconds() {
  rusage u{};
  getrusage(RUSAGE_CHILDREN, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// Moving content x264 cannot skip: a drifting gradient and a travelling box.
std::vector<PixelBufferRef> makeFrames() {
  std::vector<PixelBufferRef> frames;
  for (int i = 0; i < kDistinctFrames; ++i) {
    auto f = PixelBuffer::create(kWidth, kHeight);
    for (int y = 0; y < kHeight; ++y) {
      uint8_t* row = f->plane(0) + static_cast<size_t>(y) * f->bytesPerRow(0);
      for (int x = 0; x < kWidth; ++x)
        row[x] = static_cast<uint8_t>(16 + ((x * 3 + y * 2 + i * 7) % 220));
    }
    for (int y = 0; y < kHeight / 2; ++y) {
      uint8_t* row = f->plane(1) + static_cast<size_t>(y) * f->bytesPerRow(1);
      for (int x = 0; x < kWidth; x += 2) {
        row[x] = static_cast<uint8_t>(64 + ((x + i * 5) % 128));
        row[x + 1] = static_cast<uint8_t>(64 + ((y + i * 3) % 128));
      }
    }
    f->fill((i * 31) % (kWidth - 240), (i * 17) % (kHeight - 240), 240, 240, 235, 128, 128);
    frames.push_back(std::move(f));
  }
  return frames;
}

class BenchHost : public VideoPipelineHost {
 public:
  std::shared_ptr<MPEG2TSEncoder> mpeg2tsEncoder() override { return muxer; }
  FrameSize rawFrameResolutionForDisplay(uint32_t, bool) override { return {kWidth, kHeight}; }
  int currentState() const override { return 3; }
  std::shared_ptr<MPEG2TSEncoder> muxer = std::make_shared<MPEG2TSEncoder>(false);
};

struct Results {
  double oursCpuPerFrameMs = 0;
  double ffmpegCpuPerFrameMs = 0;
  double latencyMedianMs = 0;
  double latencyP95Ms = 0;
  size_t frames = 0;
} results;

void runOurs(const std::vector<PixelBufferRef>& frames) {
  BenchHost host;
  auto processor = SampleProcessor::create(host);
  std::atomic<bool> running{true};

  // The screen: a new image every 1/30 s, as capture would hand it over.
  std::thread screen([&] {
    size_t i = 0;
    auto next = std::chrono::steady_clock::now();
    while (running) {
      processor->updateCurrentVideoFrame(frames[i++ % frames.size()]);
      next += std::chrono::nanoseconds(kNsPerSec / 30);
      std::this_thread::sleep_until(next);
    }
  });
  // The TV's pull: takes whatever is ready every 1 ms.
  std::vector<double> latencies;
  size_t delivered = 0;
  std::thread pull([&] {
    int64_t lastSeen = 0;
    while (running) {
      if (host.muxer->requestDelivery(MPEG2TSEncoder::kTSPacketSize)) {
        if (auto out = host.muxer->deliverAvailableMPEG2TSData()) {
          delivered += out->data.size();
          if (out->latestVideoCaptureTime > lastSeen) {
            latencies.push_back(static_cast<double>(hostTimeNs() - out->latestVideoCaptureTime) /
                                1e6);
            lastSeen = out->latestVideoCaptureTime;
          }
        }
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });

  std::this_thread::sleep_for(std::chrono::milliseconds(200));  // the first image is there
  const double cpu0 = processCpuSeconds();
  processor->setIsDeliveringMediaData(true);
  std::this_thread::sleep_for(std::chrono::seconds(kSeconds));
  processor->stopOperation();
  const double cpu = processCpuSeconds() - cpu0;
  running = false;
  screen.join();
  pull.join();

  std::sort(latencies.begin(), latencies.end());
  results.frames = latencies.size();
  // The CPU of the screen and pull threads is a few sleeps; the rest is pacing, x264 and muxing.
  results.oursCpuPerFrameMs =
      cpu * 1e3 / static_cast<double>(std::max<size_t>(latencies.size(), 1));
  if (!latencies.empty()) {
    results.latencyMedianMs = latencies[latencies.size() / 2];
    results.latencyP95Ms = latencies[std::min(latencies.size() - 1, latencies.size() * 95 / 100)];
  }
  std::printf("ours: %zu frames, %zu TS bytes\n", latencies.size(), delivered);
}

void runFFmpeg(const std::vector<PixelBufferRef>& frames, size_t count) {
  // The x264 settings of a default TV at 1080 lines: 300 kbit VBV x 30 fps.
  const std::string command =
      "ffmpeg -nostdin -v error -y -f rawvideo -pix_fmt nv12 -s 1920x1080 -r 30 -i - -c:v libx264 "
      "-preset ultrafast -tune zerolatency -b:v 9000k -maxrate 9000k -bufsize 300k "
      "-x264-params intra-refresh=1:aud=1:repeat-headers=1:cabac=0:nal-hrd=cbr:filler=1 -profile:v "
      "main "
      "-f mpegts /dev/null";
  const double cpu0 = childrenCpuSeconds();
  FILE* pipe = ::popen(command.c_str(), "w");
  if (!pipe) return;
  std::vector<uint8_t> raw(static_cast<size_t>(kWidth) * kHeight * 3 / 2);
  for (size_t i = 0; i < count; ++i) {
    const PixelBuffer& f = *frames[i % frames.size()];
    for (int y = 0; y < kHeight; ++y) {
      std::copy_n(f.plane(0) + static_cast<size_t>(y) * f.bytesPerRow(0), kWidth,
                  raw.data() + static_cast<size_t>(y) * kWidth);
    }
    uint8_t* chroma = raw.data() + static_cast<size_t>(kWidth) * kHeight;
    for (int y = 0; y < kHeight / 2; ++y) {
      std::copy_n(f.plane(1) + static_cast<size_t>(y) * f.bytesPerRow(1), kWidth,
                  chroma + static_cast<size_t>(y) * kWidth);
    }
    if (std::fwrite(raw.data(), 1, raw.size(), pipe) != raw.size()) break;
  }
  ::pclose(pipe);
  results.ffmpegCpuPerFrameMs = (childrenCpuSeconds() - cpu0) * 1e3 / static_cast<double>(count);
}

void BM_Encode1080p30ToTS(benchmark::State& state) {
  const auto frames = makeFrames();
  for (auto _ : state) {
    runOurs(frames);
    runFFmpeg(frames, std::max<size_t>(results.frames, 1));
  }
  state.counters["ours_cpu_ms_per_frame"] = results.oursCpuPerFrameMs;
  state.counters["ffmpeg_cpu_ms_per_frame"] = results.ffmpegCpuPerFrameMs;
  state.counters["latency_median_ms"] = results.latencyMedianMs;
  state.counters["latency_p95_ms"] = results.latencyP95Ms;
}
BENCHMARK(BM_Encode1080p30ToTS)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace
}  // namespace kst

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  using kst::results;
  std::printf("ours_cpu_ms_per_frame %.3f\nffmpeg_cpu_ms_per_frame %.3f\nlatency_median_ms %.2f\n",
              results.oursCpuPerFrameMs, results.ffmpegCpuPerFrameMs, results.latencyMedianMs);
  std::printf("cpu_ratio %.3f\nlatency_p95_ms %.2f\n",
              results.ffmpegCpuPerFrameMs > 0
                  ? results.oursCpuPerFrameMs / results.ffmpegCpuPerFrameMs
                  : 0.0,
              results.latencyP95Ms);
  return 0;
}
