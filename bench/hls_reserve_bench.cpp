// The CPU cost of re-serving a remote HLS stream: a 5-minute 1080p VOD
// playlist (made by ffmpeg, served by python's http.server on loopback) is
// re-served on "/hls/<id>" by our streaming server and, beside it, by ffmpeg
// (`-c copy -f mpegts -mpegts_m2ts_mode 1 -listen 1`); the same reader
// (`ffmpeg -c copy -f null`) drains each. Counted: the re-server's user+system
// CPU (our whole process; ffmpeg's server process) per MB of segments.
//
// Prints "reserve_cpu_ms_per_mb_ours <v>", "reserve_cpu_ms_per_mb_ffmpeg <v>"
// and "reserve_cpu_ratio <ours / ffmpeg>".
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "BenchSupport.h"
#include "KSTNCommon/KSTNNetworking.h"
#include "KSTNDLNA/Server/KSTNHLSClient.h"
#include "KSTNDLNA/Server/KSTNHTTPServer.h"
#include "support/LoopbackHttpServer.h"

// Measures both re-servers in one pass. BM_Reserve makes the segments, starts the origin as a
// child process, then drains our server and ffmpeg's one after the other. Our server runs inside
// this process, so its cost is the difference between two selfCpuMs readings; ffmpeg's is a child,
// so its cost is what waitCpuMs gets when reaping it. Both results pass through two globals to
// main, which prints them and then removes the work folder.
extern char** environ;

namespace kst {
namespace {

namespace fs = std::filesystem;
// Set inside the benchmark loop and read by main afterwards. They stay 0 if the benchmark is
// filtered out or stops before measuring.
double oursMsPerMB = 0, ffmpegMsPerMB = 0;

const fs::path& workDir() { return bench::workDir("hls-reserve-bench"); }

using bench::run;

// `quiet`: its output goes to /dev/null (the origin logs every request).
pid_t spawn(const std::vector<std::string>& argv, bool quiet = false) {
  // The pointers borrow the strings in argv, which outlive the call; posix_spawnp needs the null
  // entry to find the end of the list.
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (quiet) {
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  }
  pid_t pid = -1;
  // posix_spawnp returns an error number and not -1, so any nonzero value means no child was
  // started.
  const int failed = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  return failed ? -1 : pid;
}

// Waits for the child; its user+system CPU in ms.
double waitCpuMs(pid_t pid, bool* ok = nullptr) {
  int status = 0;
  rusage usage{};
  // wait4 reaps the child and fills in its usage in one call. For example, 2 s and 500000 us of
  // user time with no system time give 2000 + 500 = 2500 ms.
  wait4(pid, &status, 0, &usage);
  if (ok) *ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
  return usage.ru_utime.tv_sec * 1e3 + usage.ru_utime.tv_usec / 1e3 + usage.ru_stime.tv_sec * 1e3 +
         usage.ru_stime.tv_usec / 1e3;
}

double selfCpuMs() {
  rusage usage{};
  // RUSAGE_SELF sums all threads of this process but leaves out its children, so the reader and
  // the origin are not charged to our server.
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_utime.tv_sec * 1e3 + usage.ru_utime.tv_usec / 1e3 + usage.ru_stime.tv_sec * 1e3 +
         usage.ru_stime.tv_usec / 1e3;
}

using test::freeLoopbackPort;

void BM_Reserve(benchmark::State& state) {
  const fs::path dir = workDir();
  // At 30 frames a second, -g 60 puts a keyframe at least every 2 s, so the 4 s segments can be
  // cut on keyframes.
  if (!run("ffmpeg -nostdin -v error -y -f lavfi -i testsrc2=size=1920x1080:rate=30:duration=300 "
           "-f lavfi -i sine=frequency=440:sample_rate=48000:duration=300 -c:v libx264 -preset "
           "ultrafast -g 60 -pix_fmt yuv420p -c:a aac -f hls -hls_time 4 -hls_playlist_type vod '" +
           (dir / "vod.m3u8").string() + "'")) {
    state.SkipWithError("ffmpeg could not make the playlist");
    return;
  }
  // Only the .ts segments count, in units of 1e6 bytes; both results are divided by this same
  // figure.
  double mb = 0;
  for (const auto& entry : fs::directory_iterator(dir))
    if (entry.path().extension() == ".ts") mb += static_cast<double>(entry.file_size()) / 1e6;

  const uint16_t originPort = freeLoopbackPort();
  const pid_t origin = spawn({"python3", "-m", "http.server", "-b", "127.0.0.1", "-d", dir.string(),
                              std::to_string(originPort)});
  std::this_thread::sleep_for(std::chrono::seconds(2));
  const std::string playlist = "http://127.0.0.1:" + std::to_string(originPort) + "/vod.m3u8";
  KSTNHLSClient::setAllowedDestinations({"127.0.0.1:" + std::to_string(originPort)});
  KSTNNetworking::instance().setAddressOverride("127.0.0.1");

  bool ok = true;
  for (auto _ : state) {
    // Ours.
    KSTNHTTPServer server;
    server.setPortRange(0, 1);
    if (!server.start().ok()) {
      state.SkipWithError("the server did not start");
      break;
    }
    auto context = KSTNHLSClient::sharedClient().createContextWithPlaylistURL(playlist, "");
    std::promise<bool> opened;
    context->openWithCompletionBlock([&](std::optional<Error> e) { opened.set_value(!e); });
    // get() stands on the left so that it still blocks when ok is already false: the callback
    // writes to the local promise by reference.
    ok = opened.get_future().get() && ok;
    // Read once the context has opened, so the opening is not in the difference.
    const double before = selfCpuMs();
    bool readOk = false;
    // The returned CPU time is the reader's and is dropped; the call serves to block until the
    // stream is drained.
    waitCpuMs(
        spawn({"ffmpeg", "-nostdin", "-v", "error", "-i",
               "http://127.0.0.1:" + std::to_string(server.port()) + "/hls/" + context->contextID(),
               "-c", "copy", "-f", "null", "-"}),
        &readOk);
    // With 750 MB, readings of 500 ms before and 2000 ms after give 1500 / 750 = 2 ms per MB.
    oursMsPerMB = (selfCpuMs() - before) / mb;
    ok = readOk && ok;
    KSTNHLSClient::sharedClient().closeContextWithID(context->contextID());
    server.stop();

    // ffmpeg as the re-server.
    const std::string listen = "http://127.0.0.1:" + std::to_string(freeLoopbackPort());
    const pid_t reserver =
        spawn({"ffmpeg", "-nostdin", "-v", "error", "-i", playlist, "-c", "copy", "-f", "mpegts",
               "-mpegts_m2ts_mode", "1", "-listen", "1", listen});
    // Gives ffmpeg time to start listening before the reader connects.
    std::this_thread::sleep_for(std::chrono::seconds(2));
    waitCpuMs(
        spawn({"ffmpeg", "-nostdin", "-v", "error", "-i", listen, "-c", "copy", "-f", "null", "-"}),
        &readOk);
    // This covers the re-server's whole life, its startup included.
    ffmpegMsPerMB = waitCpuMs(reserver) / mb;
    ok = readOk && ok;
  }
  // The check matters because kill with -1 would signal every process this user may signal.
  if (origin > 0) {
    kill(origin, SIGTERM);
    waitpid(origin, nullptr, 0);
  }
  if (!ok) state.SkipWithError("a run failed");
  state.counters["input_mb"] = mb;
}
// A single iteration is fixed because the library would otherwise choose the count, and each
// further pass would overwrite both results.
BENCHMARK(BM_Reserve)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace
}  // namespace kst

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::printf(
      "reserve_cpu_ms_per_mb_ours %.2f\nreserve_cpu_ms_per_mb_ffmpeg %.2f\nreserve_cpu_ratio "
      "%.3f\n",
      kst::oursMsPerMB, kst::ffmpegMsPerMB,
      kst::ffmpegMsPerMB > 0 ? kst::oursMsPerMB / kst::ffmpegMsPerMB : 0.0);
  std::error_code ec;
  // The error_code overload keeps a failed removal from throwing after the results are printed.
  std::filesystem::remove_all(kst::workDir(), ec);
  return 0;
}
