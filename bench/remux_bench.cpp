// The media converter's remux beside `ffmpeg -c copy`, on a 60 s 1080p H.264
// + AAC Matroska file and on its video alone (which gets our silent track).
// The files are made once per run; each case then runs warm, output on the
// same file system as the input, five times each, and the medians count.
//
// Prints, per case (`av`, `video_only`): "remux_mb_per_s_ours_<case> <v>",
// "remux_mb_per_s_ffmpeg_<case> <v>" and "remux_ratio_<case> <ours / ffmpeg>".
#include <benchmark/benchmark.h>
#include <stdlib.h>

extern "C" {
#include <libavutil/log.h>
}

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "BenchSupport.h"
#include "engine/DMRManager.h"
#include "engine/MediaConverter.h"

namespace kst {
namespace {

namespace fs = std::filesystem;
constexpr int kRuns = 5;

struct CaseResult {
  double oursMBps = 0;
  double ffmpegMBps = 0;
};
std::map<std::string, CaseResult> results;

const fs::path& workDir() { return bench::workDir("remux-bench"); }

using bench::run;

// The two inputs, made once.
const std::map<std::string, fs::path>& inputs() {
  static const std::map<std::string, fs::path> files = [] {
    const fs::path av = workDir() / "av.mkv", video = workDir() / "video_only.mkv";
    if (!run("ffmpeg -nostdin -v error -y -f lavfi -i testsrc2=size=1920x1080:rate=30:duration=60 "
             "-f lavfi -i sine=frequency=440:sample_rate=48000:duration=60 -c:v libx264 -preset "
             "ultrafast -pix_fmt yuv420p -c:a aac '" +
             av.string() + "'") ||
        !run("ffmpeg -nostdin -v error -y -i '" + av.string() + "' -map 0:v -c copy '" +
             video.string() + "'"))
      std::abort();
    return std::map<std::string, fs::path>{{"av", av}, {"video_only", video}};
  }();
  return files;
}

template <class F>
double medianSeconds(F&& once) {
  return bench::medianSeconds(kRuns, once);
}

void BM_Remux(benchmark::State& state, const std::string& name) {
  const fs::path in = inputs().at(name);
  const fs::path ours = workDir() / (name + "_ours.mp4"),
                 theirs = workDir() / (name + "_ffmpeg.mp4");
  const double mb = static_cast<double>(fs::file_size(in)) / 1e6;

  auto tv = std::make_shared<KSTNRendererDevice>();
  tv->setFriendlyName("Bench TV");
  tv->setAlias("SamsungTV");
  DMRManager manager({}, true);
  manager.setCurrentDevice(tv);
  MediaConverter converter(&manager);
  bool ok = true;
  auto oursOnce = [&] {
    fs::remove(ours);
    ok = converter.remuxFileAtPath(in.string(), ours.string()) && ok;
  };
  const std::string command =
      "ffmpeg -nostdin -v error -y -i '" + in.string() + "' -c copy '" + theirs.string() + "'";
  auto ffmpegOnce = [&] { ok = run(command) && ok; };

  for (auto _ : state) {
    oursOnce();  // warms the cache
    ffmpegOnce();
    results[name].oursMBps = mb / medianSeconds(oursOnce);
    results[name].ffmpegMBps = mb / medianSeconds(ffmpegOnce);
  }
  if (!ok) state.SkipWithError("a remux failed");
  state.counters["input_mb"] = mb;
  state.counters["ours_mb_per_s"] = results[name].oursMBps;
  state.counters["ffmpeg_mb_per_s"] = results[name].ffmpegMBps;
}
BENCHMARK_CAPTURE(BM_Remux, av, std::string("av"))->Iterations(1)->Unit(benchmark::kSecond);
BENCHMARK_CAPTURE(BM_Remux, video_only, std::string("video_only"))
    ->Iterations(1)
    ->Unit(benchmark::kSecond);

}  // namespace
}  // namespace kst

int main(int argc, char** argv) {
  av_log_set_level(AV_LOG_ERROR);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  for (const char* name : {"av", "video_only"}) {
    const auto& r = kst::results[name];
    std::printf("remux_mb_per_s_ours_%s %.1f\nremux_mb_per_s_ffmpeg_%s %.1f\nremux_ratio_%s %.3f\n",
                name, r.oursMBps, name, r.ffmpegMBps, name,
                r.ffmpegMBps > 0 ? r.oursMBps / r.ffmpegMBps : 0.0);
  }
  std::error_code ec;
  std::filesystem::remove_all(kst::workDir(), ec);
  return 0;
}
