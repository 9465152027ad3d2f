// The transport-stream packet fixer's throughput beside ffmpeg remuxing the
// same file into the same 192-byte framing (`-c copy -mpegts_m2ts_mode 1`),
// on 60 s of 1080p H.264 + AAC made by ffmpeg. The fixer is fed 64 KiB pieces
// as a download would and drained as a TV reads; five runs each, medians count.
//
// Prints "fixer_mb_per_s_ours <v>", "fixer_mb_per_s_ffmpeg <v>" and
// "fixer_ratio <ours / ffmpeg>".
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "BenchSupport.h"
#include "KSTNDLNA/Server/KSTNHLSTransportStreamHandler.h"

namespace kst {
namespace {

namespace fs = std::filesystem;
constexpr int kRuns = 5;
double oursMBps = 0, ffmpegMBps = 0;

const fs::path& workDir() { return bench::workDir("ts-fixer-bench"); }

using bench::run;

const fs::path& input() {
  static const fs::path file = [] {
    const fs::path ts = workDir() / "in.ts";
    if (!run("ffmpeg -nostdin -v error -y -f lavfi -i testsrc2=size=1920x1080:rate=30:duration=60 "
             "-f lavfi -i sine=frequency=440:sample_rate=48000:duration=60 -c:v libx264 -preset "
             "ultrafast -pix_fmt yuv420p -c:a aac -f mpegts '" +
             ts.string() + "'"))
      std::abort();
    return ts;
  }();
  return file;
}

template <class F>
double medianSeconds(F&& once) {
  return bench::medianSeconds(kRuns, once);
}

void BM_Fixer(benchmark::State& state) {
  std::ifstream in(input(), std::ios::binary);
  const std::string bytes((std::istreambuf_iterator<char>(in)), {});
  const double mb = static_cast<double>(bytes.size()) / 1e6;
  size_t out = 0;
  auto oursOnce = [&] {
    KSTNHLSTransportStreamHandler handler;
    constexpr size_t kPiece = 65536, kRead = 524288;
    for (size_t at = 0; at < bytes.size(); at += kPiece) {
      const size_t n = std::min(kPiece, bytes.size() - at);
      handler.writeData({reinterpret_cast<const uint8_t*>(bytes.data() + at), n});
      while (handler.dataAvailable() >= kRead) out += handler.readDataWithLength(kRead).size();
    }
    out += handler.readDataWithLength(handler.dataAvailable()).size();
  };
  const std::string command = "ffmpeg -nostdin -v error -y -i '" + input().string() +
                              "' -c copy -mpegts_m2ts_mode 1 -f mpegts -y /dev/null";
  bool ok = true;
  auto ffmpegOnce = [&] { ok = run(command) && ok; };
  for (auto _ : state) {
    oursOnce();  // warms the cache
    ffmpegOnce();
    oursMBps = mb / medianSeconds(oursOnce);
    ffmpegMBps = mb / medianSeconds(ffmpegOnce);
  }
  if (!ok || out == 0) state.SkipWithError("a run failed");
  state.counters["input_mb"] = mb;
}
BENCHMARK(BM_Fixer)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace
}  // namespace kst

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::printf("fixer_mb_per_s_ours %.1f\nfixer_mb_per_s_ffmpeg %.1f\nfixer_ratio %.3f\n",
              kst::oursMBps, kst::ffmpegMBps,
              kst::ffmpegMBps > 0 ? kst::oursMBps / kst::ffmpegMBps : 0.0);
  std::error_code ec;
  std::filesystem::remove_all(kst::workDir(), ec);
  return 0;
}
