// Muxes 60 s of 1080p30 H.264 with AAC, held in memory, into an MPEG-2
// transport stream twice: with MPEG2TSEncoder and with libavformat's "mpegts"
// muxer on the same packets. Reports input bytes per second for each, the
// allocations per TS packet of ours, and last the line "ratio <ours / libavformat's>".
//
//   ts_mux_bench [--out FILE] [Google Benchmark flags]
//
// --out FILE also writes our transport stream to FILE. The input is made once
// with the ffmpeg command-line tool (testsrc2 + libx264, a sine tone + AAC).
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <new>
#include <string>
#include <vector>

extern "C" {
#include <libavformat/avformat.h>
#include <libavutil/channel_layout.h>
}

#include "engine/MPEG2TSEncoder.h"

// Counts heap allocations, to show that ours makes none per packet. The
// replacements pair malloc with free, which GCC cannot see through.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
static std::atomic<uint64_t> gAllocations{0};
// Replaces the global allocator for the whole program, so allocations on any thread count. Relaxed
// order is enough because the counter orders no other data. A request for 0 bytes becomes 1, since
// malloc(0) may return null, which would look like a failure here.
void* operator new(size_t size) {
  gAllocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(size ? size : 1)) return p;
  throw std::bad_alloc();
}
// Forwards to the scalar form, which does the counting, so an array allocation adds one and not
// two.
void* operator new[](size_t size) { return operator new(size); }
void* operator new(size_t size, const std::nothrow_t&) noexcept {
  gAllocations.fetch_add(1, std::memory_order_relaxed);
  return std::malloc(size ? size : 1);
}
void* operator new[](size_t size, const std::nothrow_t& tag) noexcept {
  return operator new(size, tag);
}
// Memory from the operators above comes from malloc, so each delete form has to end in free.
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, size_t) noexcept { std::free(p); }
void operator delete[](void* p, size_t) noexcept { std::free(p); }

namespace {

using kst::MPEG2TSEncoder;
using kst::SharedBytes;

constexpr int64_t kStart = 1'000 * kst::kNsPerSec;
// Integer division gives 33,333,333 ns, a third of a nanosecond short per frame, which adds up to
// only 600 ns over 1,800 frames.
constexpr int64_t kFrameNs = kst::kNsPerSec / 30;
// One AAC frame is 1,024 samples; at 44,100 Hz that lasts 23,219,954 ns. It has to change together
// with the sample rate in makeInput().
constexpr int64_t kAACFrameNs = 23'219'954;

// One access unit or ADTS frame, seen by both muxers through the same memory: data owns the bytes
// and buffer only refers to them.
struct Unit {
  SharedBytes data;
  AVBufferRef* buffer = nullptr;  // the same bytes for libavformat, not owned by it
  int64_t captureTime = 0;
  bool video = false;
  bool key = false;
};

struct Input {
  std::vector<Unit> units;  // in capture-time order
  uint64_t bytes = 0;
  // The destructor body runs before units is destroyed, so the bytes still exist while the
  // references to them are dropped.
  ~Input() {
    for (auto& u : units) av_buffer_unref(&u.buffer);
  }
};

std::vector<uint8_t> readFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void runOrDie(const std::string& command) {
  if (std::system(command.c_str()) != 0) {
    std::cerr << "failed: " << command << "\n";
    std::exit(1);
  }
}

// Free callback for av_buffer_create that does nothing, because the bytes belong to Unit::data.
void noFree(void*, uint8_t*) {}

void add(Input& in, std::vector<uint8_t> bytes, int64_t t, bool video, bool key) {
  Unit u;
  u.data = SharedBytes::adopt(std::move(bytes));
  // The read-only flag tells libavformat not to write in place, which would change the input of
  // later runs and of the other muxer.
  u.buffer = av_buffer_create(const_cast<uint8_t*>(u.data.data()), int(u.data.size()), noFree,
                              nullptr, AV_BUFFER_FLAG_READONLY);
  u.captureTime = t;
  u.video = video;
  u.key = key;
  // This sum is the byte count behind both throughput figures, so the two rates differ only by
  // time.
  in.bytes += u.data.size();
  in.units.push_back(std::move(u));
}

Input makeInput() {
  char dirTemplate[] = "/tmp/kst-ts-mux-bench-XXXXXX";
  const std::filesystem::path dir = ::mkdtemp(dirTemplate);
  const auto video = dir / "video.h264", audio = dir / "audio.aac";
  std::cerr << "making 60 s of 1080p30 H.264 and AAC with ffmpeg...\n";
  // Later steps depend on these options: aud=1 puts a delimiter before each picture for the
  // splitting below, and -bf 0 rules out B-frames, so decode order equals display order and one
  // timestamp serves as both pts and dts.
  runOrDie(
      "ffmpeg -nostdin -v error -y -f lavfi -i testsrc2=size=1920x1080:rate=30 -t 60 -c:v libx264 "
      "-preset ultrafast -tune zerolatency -g 60 -bf 0 -b:v 12M -maxrate 12M -bufsize 12M "
      "-x264-params aud=1 -pix_fmt yuv420p -f h264 '" +
      video.string() + "'");
  runOrDie(
      "ffmpeg -nostdin -v error -y -f lavfi -i sine=frequency=440:sample_rate=44100 -t 60 -ac 2 "
      "-c:a aac -b:a 128k -f adts '" +
      audio.string() + "'");
  const auto es = readFile(video);
  const auto adts = readFile(audio);
  std::filesystem::remove_all(dir);

  // Access units start at their AUD (nal_unit_type 9); IDR slices (5) mark key frames.
  std::vector<size_t> starts;
  // The bound keeps es[i + 4], the NAL header after the four-byte start code, in range. Its low
  // five bits are the type. Splitting at delimiters rather than at slices keeps a picture of
  // several slices in one unit.
  for (size_t i = 0; i + 4 < es.size(); ++i)
    if (es[i] == 0 && es[i + 1] == 0 && es[i + 2] == 0 && es[i + 3] == 1 && (es[i + 4] & 0x1F) == 9)
      starts.push_back(i);
  std::vector<std::pair<std::vector<uint8_t>, bool>> aus;
  for (size_t s = 0; s < starts.size(); ++s) {
    // A unit runs up to the next delimiter, and the last one to the end of the stream.
    const size_t end = s + 1 < starts.size() ? starts[s + 1] : es.size();
    std::vector<uint8_t> au(es.begin() + long(starts[s]), es.begin() + long(end));
    bool key = false;
    // Looks for the three-byte start code, which also matches the tail of a four-byte one: in 00
    // 00 00 01 65 the match begins at the second zero, and 0x65 & 0x1F is 5. The search ends at
    // the first IDR slice.
    for (size_t i = 0; i + 3 < au.size() && !key; ++i)
      key = au[i] == 0 && au[i + 1] == 0 && au[i + 2] == 1 && (au[i + 3] & 0x1F) == 5;
    aus.emplace_back(std::move(au), key);
  }
  std::vector<std::vector<uint8_t>> frames;  // ADTS frames, headers kept
  for (size_t i = 0; i + 7 <= adts.size();) {
    // The 13-bit frame length, header included, is spread over bytes 3 to 5. For 80 2E 7F it is 0
    // + (0x2E << 3 = 368) + (0x7F >> 5 = 3) = 371.
    const size_t length = ((adts[i + 3] & 3) << 11) | (adts[i + 4] << 3) | (adts[i + 5] >> 5);
    // A length below the 7-byte header is refused, as zero would keep the loop from advancing. A
    // frame cut off at the end is dropped.
    if (length < 7 || i + length > adts.size()) break;
    frames.emplace_back(adts.begin() + long(i), adts.begin() + long(i + length));
    i += length;
  }

  Input in;
  size_t a = 0;
  for (size_t v = 0; v < aus.size(); ++v) {
    const int64_t t = kStart + int64_t(v) * kFrameNs;
    // Merges the two streams by time, audio first on a tie. Audio frame 0 precedes video frame 0,
    // frame 1 (23.2 ms) precedes video frame 1 (33.3 ms), and frame 2 (46.4 ms) waits for video
    // frame 2. Audio later than the last picture is left out.
    for (; a < frames.size() && kStart + int64_t(a) * kAACFrameNs <= t; ++a)
      add(in, std::move(frames[a]), kStart + int64_t(a) * kAACFrameNs, false, false);
    add(in, std::move(aus[v].first), t, true, aus[v].second);
  }
  std::cerr << aus.size() << " video access units, " << a << " AAC frames, " << in.bytes
            << " bytes\n";
  return in;
}

// --- ours: what the encoders and the provider's pulls do ---

struct OursResult {
  uint64_t tsBytes = 0;
  uint64_t packets = 0;
  uint64_t allocations = 0;
};

// Each call uses a new encoder and a hand-set clock, so runs do not depend on real time or on each
// other. The stream is kept only if out is given; the timed runs pass null.
OursResult muxOurs(const Input& in, std::vector<uint8_t>* out) {
  kst::ManualClock clock(kStart);
  MPEG2TSEncoder enc(true, clock);
  enc.setStartPlaybackTime(kStart);
  OursResult r;
  // Pulls buffers until the encoder declines the given minimum or returns none.
  auto take = [&](size_t minimum) {
    while (enc.requestDelivery(minimum)) {
      auto buffer = enc.deliverAvailableMPEG2TSData();
      if (!buffer) break;
      r.tsBytes += buffer->data.size();
      if (out) out->insert(out->end(), buffer->data.begin(), buffer->data.end());
    }
  };
  // Read after the encoder is set up, so its construction is not in the count.
  const uint64_t before = gAllocations.load(std::memory_order_relaxed);
  for (const Unit& u : in.units) {
    clock.set(u.captureTime + 3 * kst::kNsPerMs);  // encoded a few ms after capture
    const int64_t pts = u.captureTime - kStart;
    if (u.video) {
      enc.frameManager().pushVideoFrame(u.data, u.captureTime, pts, false, u.key);
      enc.produceAvailablePackets();
      // Output is pulled only once a full buffer is ready. Audio pushed in between just queues
      // until the next picture triggers production.
      take(MPEG2TSEncoder::MAX_TS_OUTPUT_BUFFER_BYTES);
    } else {
      enc.frameManager().pushAudioDataChunk(u.data, u.captureTime, pts);
    }
  }
  enc.produceAvailablePackets();
  // Lowering the minimum to a single packet brings out the remainder that never filled a buffer.
  take(MPEG2TSEncoder::kTSPacketSize);
  r.allocations = gAllocations.load(std::memory_order_relaxed) - before;
  r.packets = r.tsBytes / MPEG2TSEncoder::kTSPacketSize;
  return r;
}

// --- libavformat's "mpegts" muxer on the same packets ---

int countBytes(void* opaque, uint8_t*, int size) {
  *static_cast<uint64_t*>(opaque) += uint64_t(size);
  // Reports the whole buffer as written; only its length is kept.
  return size;
}

// Builds a complete muxer for each call, as muxOurs() does, and sends its output to countBytes(),
// which adds to the local byte count.
uint64_t muxLibav(const Input& in) {
  AVFormatContext* ctx = nullptr;
  if (avformat_alloc_output_context2(&ctx, nullptr, "mpegts", nullptr) < 0) std::abort();
  uint64_t bytes = 0;
  constexpr int kIOBufferSize = 64 * 1024;
  auto* ioBuffer = static_cast<uint8_t*>(av_malloc(kIOBufferSize));
  ctx->pb = avio_alloc_context(ioBuffer, kIOBufferSize, 1, &bytes, nullptr, countBytes, nullptr);

  AVStream* video = avformat_new_stream(ctx, nullptr);
  video->codecpar->codec_type = AVMEDIA_TYPE_VIDEO;
  video->codecpar->codec_id = AV_CODEC_ID_H264;
  video->codecpar->width = 1920;
  video->codecpar->height = 1080;
  video->time_base = {1, 90'000};
  AVStream* audio = avformat_new_stream(ctx, nullptr);
  audio->codecpar->codec_type = AVMEDIA_TYPE_AUDIO;
  audio->codecpar->codec_id = AV_CODEC_ID_AAC;
  audio->codecpar->sample_rate = 44'100;
  av_channel_layout_default(&audio->codecpar->ch_layout, 2);
  audio->time_base = {1, 90'000};
  if (avformat_write_header(ctx, nullptr) < 0) std::abort();

  AVPacket* pkt = av_packet_alloc();
  for (const Unit& u : in.units) {
    // Nanoseconds to 90 kHz ticks, multiplying first to keep precision, plus a fixed offset of
    // 36,000 ticks (0.4 s). Video frame 1 gives 33,333,333 * 9 / 100,000 = 2,999, so 38,999.
    const int64_t ticks = (u.captureTime - kStart) * 9 / 100'000 + 36'000;
    pkt->buf = u.buffer;  // borrowed: av_write_frame does not take ownership
    pkt->data = const_cast<uint8_t*>(u.data.data());
    pkt->size = int(u.data.size());
    pkt->stream_index = u.video ? 0 : 1;
    // The muxer may replace a stream's time base when the header is written, so the ticks are
    // rescaled to whatever it settled on.
    pkt->pts = pkt->dts = av_rescale_q(ticks, {1, 90'000}, (u.video ? video : audio)->time_base);
    pkt->flags = u.key ? AV_PKT_FLAG_KEY : 0;
    if (av_write_frame(ctx, pkt) < 0) std::abort();
    // Without this, av_packet_free() would release the reference that Input still owns and that
    // the next run needs.
    pkt->buf = nullptr;
  }
  av_packet_free(&pkt);
  // Writes out what the muxer still holds, so it must come before the byte count is returned.
  av_write_trailer(ctx);
  avio_context_free(&ctx->pb);
  avformat_free_context(ctx);
  return bytes;
}

// Keeps each benchmark's bytes per second for the closing ratio.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const auto& run : runs) {
      // Skips aggregates such as mean and median. With repetitions, the last one's rate stays in
      // the map.
      if (run.run_type != Run::RT_Iteration) continue;
      auto it = run.counters.find("bytes_per_second");
      if (it != run.counters.end()) rates[run.run_name.function_name] = it->second.value;
    }
  }
  std::map<std::string, double> rates;
};

}  // namespace

int main(int argc, char** argv) {
  std::string outPath;
  std::vector<char*> args;
  for (int i = 0; i < argc; ++i) {
    // Takes --out and its value out of the list, so Google Benchmark does not see a flag it
    // doesn't know.
    if (std::strcmp(argv[i], "--out") == 0 && i + 1 < argc) {
      outPath = argv[++i];
    } else {
      args.push_back(argv[i]);
    }
  }
  int count = int(args.size());
  benchmark::Initialize(&count, args.data());

  const Input input = makeInput();
  // A separate, untimed run, so collecting the stream does not affect the measurement.
  if (!outPath.empty()) {
    std::vector<uint8_t> ts;
    muxOurs(input, &ts);
    std::ofstream(outPath, std::ios::binary)
        .write(reinterpret_cast<const char*>(ts.data()), std::streamsize(ts.size()));
    std::cerr << "wrote " << ts.size() << " bytes to " << outPath << "\n";
  }

  // The lambdas hold input by reference and run inside RunSpecifiedBenchmarks(), so input has to
  // outlive that call.
  benchmark::RegisterBenchmark("MPEG2TSEncoder",
                               [&](benchmark::State& state) {
                                 OursResult r;
                                 for (auto _ : state) {
                                   r = muxOurs(input, nullptr);
                                   benchmark::DoNotOptimize(r);
                                 }
                                 state.SetBytesProcessed(int64_t(state.iterations() * input.bytes));
                                 state.counters["ts_bytes"] = double(r.tsBytes);
                                 // Includes the input queues' and the 376,000-byte output buffers'
                                 // allocations.
                                 state.counters["allocs_per_packet"] =
                                     double(r.allocations) / double(r.packets);
                               })
      ->Unit(benchmark::kMillisecond)
      ->UseRealTime();
  benchmark::RegisterBenchmark("libavformat_mpegts",
                               [&](benchmark::State& state) {
                                 uint64_t bytes = 0;
                                 for (auto _ : state) {
                                   bytes = muxLibav(input);
                                   benchmark::DoNotOptimize(bytes);
                                 }
                                 state.SetBytesProcessed(int64_t(state.iterations() * input.bytes));
                                 state.counters["ts_bytes"] = double(bytes);
                               })
      ->Unit(benchmark::kMillisecond)
      ->UseRealTime();

  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  // The keys must equal the registered names. A benchmark excluded by a filter reads as 0 here,
  // and the ratio is then printed as 0.
  const double ours = reporter.rates["MPEG2TSEncoder"],
               theirs = reporter.rates["libavformat_mpegts"];
  std::printf("ratio %.3f\n", theirs > 0 ? ours / theirs : 0.0);
  return 0;
}
