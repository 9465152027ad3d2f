// Figures of the relay upload: a canned transport stream pulled through the
// library delegate by one transport-stream uploader and sent by the relay
// client over wss to the tests' scripted relay (relay_peer.py on loopback,
// test CA), beside npm ws (bench/relay_ws/sender.js) sending the same pieces
// (same base64 "send" messages, same 500-piece bound) to the same relay at the
// same time. The reference keeps one piece per 20 ms; our uploader sends a
// backlog spread over the next events. Two phases of 60 s: 3 Mbit/s (within
// 50 pieces of 10,000 bytes a second) and 6 Mbit/s (above it).
// The stream reaches the uploader as the engine hands it out: one buffer per
// 1/30 s holding what was muxed since the last pull. Our side runs in a child
// process (this program with --uploader), so its CPU time is the process's.
// Printed as "name value" lines:
//
//   pieces_per_s_{3,6}mbit, pieces_per_s_min_{3,6}mbit
//     pieces the relay received from us per second: the mean over the phase
//     less its first and last 2 s, and the fewest in any whole second of it;
//     goal at 6 Mbit/s: as many as the stream makes (the reference: 50 at most);
//   queue_peak_pieces_{3,6}mbit, queue_peak_s_3mbit
//     the uploader's queue right after each buffer was posted, at its peak;
//     in seconds of data at 3 Mbit/s, goal: below 1;
//   queue_fill_s_6mbit, queue_min_after_fill_6mbit, queue_at_bound_6mbit
//     when the queue first came within one buffer of its bound (500 pieces),
//     its fewest pieces afterwards, and 1 when it then stayed within one
//     buffer of the bound and never above it (goal: -1, 0 and 0: it never
//     fills);
//   buffers_dropped_{3,6}mbit
//     whole buffers the full queue turned away (goal: 0);
//   pieces_per_s_node_ws_{3,6}mbit
//     the same figure for the reference sender;
//   cpu_ms_per_s_kestrovia_{3,6}mbit, cpu_ms_per_s_node_ws_{3,6}mbit, cpu_ratio
//     process CPU time (user + system, from start to exit) per second of the
//     phase; the ratio is ours over node's for both phases together, goal ≤ 1.0.
//
// Run by hand from the release build after scripts/setup (which installs ws);
// never in CI. Takes some 2 minutes.
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "KSTNCommon/KestroviaDelegate.h"
#include "ProcessStats.h"
#include "drivers/relay/OONFinder.h"
#include "drivers/relay/OONTSStreamer.h"
#include "platform/Settings.h"
#include "platform/SharedBytes.h"
#include "support/Commands.h"
#include "support/RelayPeer.h"
#include "support/TestEnvironment.h"

namespace {

using Clock = std::chrono::steady_clock;
using kst::OONCMAFStreamer;

constexpr int kPhaseSeconds = 60;
constexpr int kEdgeSeconds = 2;  // left out of the piece rate at each end of a phase
constexpr double kFramesPerSec = 30;
constexpr size_t kPacketBytes = 188;
constexpr size_t kBound = OONCMAFStreamer::kMaxQueuedPieces;

double secondsSince(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

std::string readFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// ---- our side (the child process) ----

// The engine's transport-stream pull: waits for the next frame time and
// answers the bytes muxed since the last pull, looping over the canned stream.
// Right after each buffer is posted it notes the uploader's queue.
class CannedFeed : public kst::KestroviaDelegate {
 public:
  CannedFeed(std::string stream, double bytesPerSec)
      : stream_(std::move(stream)), bytesPerSec_(bytesPerSec), start_(Clock::now()) {}

  bool readDataOfLength(uint64_t length, const kst::TSDataCompletion& completion) override {
    if (stopped_) return false;
    const auto frame = std::chrono::duration<double>(1.0 / kFramesPerSec);
    size_t count = 0;
    while (count == 0) {
      const double elapsed = secondsSince(start_);
      const auto nextFrame = std::floor(elapsed * kFramesPerSec) + 1;
      std::this_thread::sleep_until(start_ +
                                    std::chrono::duration_cast<Clock::duration>(frame * nextFrame));
      const auto due =
          static_cast<uint64_t>(secondsSince(start_) * bytesPerSec_ / kPacketBytes) * kPacketBytes;
      count = static_cast<size_t>(std::min<uint64_t>(due - delivered_, length));
    }
    std::string bytes;
    bytes.reserve(count);
    while (bytes.size() < count) {
      const size_t part = std::min(count - bytes.size(), stream_.size() - readAt_);
      bytes.append(stream_, readAt_, part);
      readAt_ = (readAt_ + part) % stream_.size();
    }
    delivered_ += count;
    auto uploader = uploader_.lock();
    const int before = uploader ? uploader->messageSequenceNumber() : 0;
    completion(kst::SharedBytes::copyOf(bytes.data(), bytes.size()), false);
    if (uploader) note(*uploader, before, count);
    return true;
  }

  void watch(const std::shared_ptr<OONCMAFStreamer>& uploader) { uploader_ = uploader; }
  void stop() { stopped_ = true; }

  void print() const {
    std::lock_guard lock(mutex_);
    std::printf("queue_peak_pieces %zu\n", peak_);
    std::printf("queue_fill_s %.2f\n", fillSec_);
    std::printf("queue_min_after_fill %zu\n", fillSec_ < 0 ? 0 : minAfterFill_);
    std::printf("buffers_posted %zu\n", posted_);
    std::printf("buffers_dropped %zu\n", dropped_);
    std::printf("max_buffer_pieces %zu\n", maxBufferPieces_);
  }

 private:
  void note(const OONCMAFStreamer& uploader, int before, size_t bytes) {
    const size_t pending = uploader.pendingMessages();
    const size_t pieces = (bytes + OONCMAFStreamer::kPieceBytes - 1) / OONCMAFStreamer::kPieceBytes;
    std::lock_guard lock(mutex_);
    ++posted_;
    // No new piece: the buffer filled up the waiting last piece, or the full queue turned it away.
    if (uploader.messageSequenceNumber() == before && pending + pieces > kBound) ++dropped_;
    maxBufferPieces_ = std::max(maxBufferPieces_, pieces);
    peak_ = std::max(peak_, pending);
    if (fillSec_ < 0 && pending + pieces >= kBound) fillSec_ = secondsSince(start_);
    if (fillSec_ >= 0) minAfterFill_ = std::min(minAfterFill_, pending);
  }

  const std::string stream_;
  const double bytesPerSec_;
  const Clock::time_point start_;
  std::atomic<bool> stopped_{false};
  std::weak_ptr<OONCMAFStreamer> uploader_;
  uint64_t delivered_ = 0;
  size_t readAt_ = 0;
  mutable std::mutex mutex_;
  size_t peak_ = 0, minAfterFill_ = kBound, posted_ = 0, dropped_ = 0, maxBufferPieces_ = 0;
  double fillSec_ = -1;
};

// --uploader <endpoint> <ts file> <bits per second> <seconds> <peer>
int uploaderMain(char** argv) {
  const std::string endpoint = argv[0], tsFile = argv[1], peer = argv[4];
  const double bitsPerSec = std::stod(argv[2]);
  const int seconds = std::stoi(argv[3]);
  kst::Settings::standard().set("KSTNRemoteLogURL", "");
  kst::Settings shared(kst::test::freshDirectory("relay-upload-settings") / "shared.json");

  auto finder = kst::OONFinder::make({.endpoint = endpoint, .sharedSettings = &shared});
  const auto connectBy = Clock::now() + std::chrono::seconds(15);
  while (!finder->isConnected() && Clock::now() < connectBy)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  if (!finder->isConnected()) {
    std::fprintf(stderr, "relay_upload: our client did not connect to %s\n", endpoint.c_str());
    std::_Exit(1);
  }
  auto feed = std::make_shared<CannedFeed>(readFile(tsFile), bitsPerSec / 8);
  auto uploader = kst::OONTSStreamer::initWithDelegate(
      finder, peer,
      {.engine = [feed] { return std::static_pointer_cast<kst::KestroviaDelegate>(feed); }});
  feed->watch(uploader);
  uploader->readDataFromMirrorEngine();
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  feed->stop();
  uploader->setIsStopped(true);
  feed->print();
  std::fflush(stdout);
  std::error_code ignored;
  std::filesystem::remove_all(kst::test::testHome(), ignored);
  // The library's threads run to the end of the process, as in the application.
  std::_Exit(0);
}

// ---- the driver ----

struct Exited {
  bool done = false;
  double cpuMs = 0;
};

// Reaps `pid` without waiting; its CPU time once it has ended.
Exited reap(pid_t pid) {
  rusage usage{};
  int status = 0;
  if (wait4(pid, &status, WNOHANG, &usage) != pid) return {};
  auto ms = [](const timeval& t) { return t.tv_sec * 1000.0 + t.tv_usec / 1000.0; };
  return {true, ms(usage.ru_utime) + ms(usage.ru_stime)};
}

// The PIECE lines of the relay's log per peer.
std::map<std::string, size_t> pieceCounts(const kst::test::RelayPeer& relay) {
  std::map<std::string, size_t> counts;
  std::istringstream lines(relay.log());
  for (std::string line; std::getline(lines, line);) {
    if (line.rfind("PIECE ", 0) != 0) continue;
    const auto end = line.find(' ', 6);
    if (end != std::string::npos) ++counts[line.substr(6, end - 6)];
  }
  return counts;
}

// Pieces per second of one peer from (time, count) samples taken every 250 ms:
// the mean over the phase less its edges, and the fewest in any whole second.
struct Rate {
  double mean = 0;
  double fewest = 0;
};

Rate rateOf(const std::vector<std::pair<double, size_t>>& samples) {
  size_t first = 0;
  while (first < samples.size() && samples[first].second == 0) ++first;
  if (first == samples.size()) return {};
  const double from = samples[first].first + kEdgeSeconds;
  const double to = samples[first].first + kPhaseSeconds - kEdgeSeconds;
  // The count at time t, linear between samples.
  auto countAt = [&](double t) {
    for (size_t i = 1; i < samples.size(); ++i) {
      if (samples[i].first < t) continue;
      const auto& [t0, c0] = samples[i - 1];
      const auto& [t1, c1] = samples[i];
      return static_cast<double>(c0) + (static_cast<double>(c1) - static_cast<double>(c0)) *
                                           (t - t0) / std::max(t1 - t0, 1e-9);
    }
    return static_cast<double>(samples.back().second);
  };
  Rate r;
  r.mean = (countAt(to) - countAt(from)) / (to - from);
  r.fewest = r.mean;
  for (double t = from; t + 1 <= to; t += 1)
    r.fewest = std::min(r.fewest, countAt(t + 1) - countAt(t));
  return r;
}

std::map<std::string, double> parseFigures(FILE* out) {
  std::map<std::string, double> figures;
  char line[256];
  while (out && std::fgets(line, sizeof line, out)) {
    char name[128];
    double value = 0;
    if (std::sscanf(line, "%127s %lf", name, &value) == 2) figures[name] = value;
  }
  return figures;
}

struct Phase {
  Rate ours, node;
  std::map<std::string, double> queue;
  double oursCpuMs = 0, nodeCpuMs = 0;
  bool ok = false;
};

Phase runPhase(const kst::test::RelayPeer& relay, const std::string& self, const std::string& ts,
               const std::string& ca, int megabits, const std::string& logDir) {
  const std::string rate = std::to_string(megabits * 1'000'000);
  const std::string oursPeer = "kestrovia-" + std::to_string(megabits) + "mbit";
  const std::string nodePeer = "node-ws-" + std::to_string(megabits) + "mbit";
  const std::string seconds = std::to_string(kPhaseSeconds);
  auto ours = kst::bench::Child::spawn(
      {self, "--uploader", relay.endpoint(), ts, rate, seconds, oursPeer}, logDir + "/ours.log");
  auto node = kst::bench::Child::spawn(
      {"node", std::string(KST_TEST_SOURCE_DIR) + "/bench/relay_ws/sender.js", relay.endpoint(), ca,
       ts, rate, seconds, nodePeer},
      logDir + "/node.log");
  Phase phase;
  if (ours.pid <= 0 || node.pid <= 0) return phase;
  std::vector<std::pair<double, size_t>> oursSamples, nodeSamples;
  const auto start = Clock::now();
  Exited oursExit, nodeExit;
  while (!(oursExit.done && nodeExit.done) && secondsSince(start) < kPhaseSeconds + 30) {
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
    const auto counts = pieceCounts(relay);
    const double t = secondsSince(start);
    oursSamples.emplace_back(t, counts.count(oursPeer) ? counts.at(oursPeer) : 0);
    nodeSamples.emplace_back(t, counts.count(nodePeer) ? counts.at(nodePeer) : 0);
    if (!oursExit.done) oursExit = reap(ours.pid);
    if (!nodeExit.done) nodeExit = reap(node.pid);
  }
  if (!oursExit.done || !nodeExit.done) {
    std::fprintf(stderr, "relay_upload: a sender did not end; see %s\n", logDir.c_str());
    return phase;
  }
  phase.queue = parseFigures(ours.out);
  std::fclose(ours.out);
  std::fclose(node.out);
  phase.ours = rateOf(oursSamples);
  phase.node = rateOf(nodeSamples);
  phase.oursCpuMs = oursExit.cpuMs;
  phase.nodeCpuMs = nodeExit.cpuMs;
  phase.ok = !phase.queue.empty();
  return phase;
}

std::string makeCannedStream(const std::filesystem::path& dir) {
  // 10 s of 720p30 H.264 with AAC at about 6 Mbit/s; the feed loops over it.
  const auto ts = (dir / "canned.ts").string();
  const auto r = kst::test::runCommand(
      {"ffmpeg",   "-v",        "error",    "-y",
       "-f",       "lavfi",     "-i",       "testsrc2=size=1280x720:rate=30",
       "-f",       "lavfi",     "-i",       "sine=frequency=440:sample_rate=48000",
       "-t",       "10",        "-c:v",     "libx264",
       "-preset",  "ultrafast", "-b:v",     "6M",
       "-maxrate", "6M",        "-bufsize", "2M",
       "-c:a",     "aac",       "-f",       "mpegts",
       ts});
  return r.status == 0 ? ts : std::string();
}

int driverMain(const std::string& self) {
  const auto dir = kst::test::freshDirectory("relay-upload");
  if (!std::filesystem::exists(std::string(KST_TEST_SOURCE_DIR) +
                               "/bench/relay_ws/node_modules/ws/package.json")) {
    std::fprintf(stderr, "relay_upload: npm ws is missing; run scripts/setup\n");
    return 1;
  }
  const auto ts = makeCannedStream(dir);
  if (ts.empty()) {
    std::fprintf(stderr, "relay_upload: ffmpeg could not make the canned stream\n");
    return 1;
  }
  const auto& certs = kst::test::RelayCertificates::get();
  // Our client trusts the test CA as the tests do; node is given it directly.
  setenv("SSL_CERT_FILE", certs.ca().c_str(), 1);
  kst::test::RelayPeer relay;
  if (!relay.running()) {
    std::fprintf(stderr, "relay_upload: the relay did not start\n");
    return 1;
  }
  std::map<int, Phase> phases;
  for (int megabits : {3, 6}) {
    phases[megabits] = runPhase(relay, self, ts, certs.ca(), megabits, dir.string());
    if (!phases[megabits].ok) {
      std::fprintf(stderr, "relay_upload: the %d Mbit/s phase failed; logs in %s\n", megabits,
                   dir.c_str());
      return 1;
    }
  }
  for (int m : {3, 6}) {
    const auto& p = phases[m];
    const std::string s = "_" + std::to_string(m) + "mbit";
    std::printf("pieces_per_s%s %.2f\n", s.c_str(), p.ours.mean);
    std::printf("pieces_per_s_min%s %.0f\n", s.c_str(), p.ours.fewest);
    std::printf("pieces_per_s_node_ws%s %.2f\n", s.c_str(), p.node.mean);
    std::printf("queue_peak_pieces%s %.0f\n", s.c_str(), p.queue.at("queue_peak_pieces"));
    std::printf("buffers_dropped%s %.0f\n", s.c_str(), p.queue.at("buffers_dropped"));
    std::printf("cpu_ms_per_s_kestrovia%s %.1f\n", s.c_str(), p.oursCpuMs / kPhaseSeconds);
    std::printf("cpu_ms_per_s_node_ws%s %.1f\n", s.c_str(), p.nodeCpuMs / kPhaseSeconds);
  }
  const auto& low = phases[3];
  std::printf("queue_peak_s_3mbit %.2f\n",
              low.queue.at("queue_peak_pieces") * OONCMAFStreamer::kPieceBytes * 8 / 3e6);
  const auto& high = phases[6];
  const double fill = high.queue.at("queue_fill_s");
  const double minAfter = high.queue.at("queue_min_after_fill");
  const double oneBuffer = high.queue.at("max_buffer_pieces");
  std::printf("queue_fill_s_6mbit %.2f\n", fill);
  std::printf("queue_min_after_fill_6mbit %.0f\n", minAfter);
  const bool atBound = fill >= 0 && minAfter + oneBuffer + 1 >= static_cast<double>(kBound) &&
                       high.queue.at("queue_peak_pieces") <= static_cast<double>(kBound);
  std::printf("queue_at_bound_6mbit %d\n", atBound ? 1 : 0);
  std::printf("cpu_ratio %.2f\n",
              (low.oursCpuMs + high.oursCpuMs) / std::max(low.nodeCpuMs + high.nodeCpuMs, 1.0));
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 7 && std::string(argv[1]) == "--uploader") return uploaderMain(argv + 2);
  const int status = driverMain(std::filesystem::canonical("/proc/self/exe").string());
  std::fflush(stdout);
  // The relay's reassembled streams are large: kept only for a failed run.
  std::error_code ignored;
  if (status == 0 && !getenv("KST_KEEP_TEST_HOME"))
    std::filesystem::remove_all(kst::test::testHome(), ignored);
  return status;
}
