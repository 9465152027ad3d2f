// Shared pieces of the video pipeline tests: synthetic NV12 frames, a session
// host that records what reaches it, and running ffmpeg/ffprobe.
#pragma once

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "KSTNCommon/KSTNLogger.h"
#include "engine/PixelBuffer.h"
#include "engine/VideoPipelineHost.h"

namespace kst::test {

// A frame with a luma gradient and a bright box that moves with `index`.
inline std::shared_ptr<PixelBuffer> movingFrame(int width, int height, int index) {
  auto f = PixelBuffer::create(width, height);
  for (int y = 0; y < height; ++y) {
    uint8_t* row = f->plane(0) + static_cast<size_t>(y) * f->bytesPerRow(0);
    for (int x = 0; x < width; ++x) row[x] = static_cast<uint8_t>(32 + ((x + y + index * 3) % 160));
  }
  for (int y = 0; y < height / 2; ++y) {
    uint8_t* row = f->plane(1) + static_cast<size_t>(y) * f->bytesPerRow(1);
    for (int x = 0; x < width; x += 2) {
      row[x] = static_cast<uint8_t>(96 + (x * 64 / width));
      row[x + 1] = static_cast<uint8_t>(160 - (y * 64 / height));
    }
  }
  const int box = std::max(8, height / 6) & ~1;
  f->fill((index * 8) % std::max(2, width - box), height / 3, box, box, 235, 128, 128);
  return f;
}

struct PushedFrame {
  SharedBytes data;
  int64_t captureTime = 0;
  int64_t pts = 0;
  bool isNewHLSSegment = false;
  bool isKeyFrame = false;
};

class RecordingTSSink : public TransportStreamVideoSink {
 public:
  bool pushVideoFrame(SharedBytes data, int64_t captureTimeNs, int64_t ptsNs, bool isNewHLSSegment,
                      bool isKeyFrame) override {
    std::lock_guard lock(mutex);
    frames.push_back({std::move(data), captureTimeNs, ptsNs, isNewHLSSegment, isKeyFrame});
    return true;
  }
  void produceAvailablePackets(uint64_t) override { ++produceCalls; }
  uint64_t bufferedBytes() override { return buffered; }
  int64_t earliestBufferedCaptureTime() override { return earliest; }
  void setStartPlaybackTime(int64_t ns) override { start = ns; }
  void setPlaybackAccelerationAccumulatedTime(int64_t ns) override { accumulated = ns; }

  // The whole elementary stream, in push order.
  std::vector<uint8_t> stream() {
    std::lock_guard lock(mutex);
    std::vector<uint8_t> all;
    for (const auto& f : frames) all.insert(all.end(), f.data.begin(), f.data.end());
    return all;
  }

  std::mutex mutex;
  std::vector<PushedFrame> frames;
  int produceCalls = 0;
  uint64_t buffered = 0;
  int64_t earliest = 0;
  int64_t start = 0;
  int64_t accumulated = 0;
};

class TestHost : public VideoPipelineHost {
 public:
  std::string currentDeviceAlias() const override { return alias; }
  bool isCurrentDeviceCMAF() const override { return cmaf; }
  bool setPlaybackAccelerationMarginSec(double s) override {
    marginsGiven.push_back(s);
    return answersMargin;
  }
  std::optional<uint64_t> durationToSkipFrameInNanoSec(uint64_t, uint64_t, uint32_t, uint32_t) override {
    return lgSkip;
  }
  bool setPlaybackURL(const std::string& url) override {
    playbackURLs.push_back(url);
    return true;
  }
  int64_t capturedWindowNumber() const override { return windowNumber; }
  double mirroringDuration() const override { return duration; }
  int currentState() const override { return state; }
  TransportStreamVideoSink* mpeg2tsEncoder() override { return hasMuxer ? &sink : nullptr; }
  int transportState() const override { return playing ? 1 : 0; }
  FrameSize rawFrameResolutionForDisplay(uint32_t, bool usingX264) override {
    return usingX264 ? rawSizeX264 : rawSize;
  }
  PixelBufferRef currentWindowScreenshotInYUV(bool) override { return windowFrame; }
  void startAudioAtTime(int64_t t) override { audioStarts.push_back(t); }
  void skipAudioFromTime(int64_t a, int64_t b) override { audioSkips.emplace_back(a, b); }

  std::string alias = "SomeTV";
  bool cmaf = false;
  bool answersMargin = false;
  std::optional<uint64_t> lgSkip;
  int64_t windowNumber = -1;
  double duration = 0;
  int state = 3;
  bool hasMuxer = true;
  bool playing = true;
  FrameSize rawSize{640, 360};
  FrameSize rawSizeX264{640, 360};
  PixelBufferRef windowFrame;
  RecordingTSSink sink;

  std::vector<double> marginsGiven;
  std::vector<std::string> playbackURLs;
  std::vector<int64_t> audioStarts;
  std::vector<std::pair<int64_t, int64_t>> audioSkips;
};

inline std::filesystem::path writeFile(const std::string& name, const std::vector<uint8_t>& bytes) {
  const auto path = std::filesystem::temp_directory_path() / (std::to_string(::getpid()) + "-" + name);
  std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                               static_cast<std::streamsize>(bytes.size()));
  return path;
}

// Runs a shell command; its standard output (and the exit status in `status`).
inline std::string runCommand(const std::string& command, int* status = nullptr) {
  std::string out;
  FILE* p = ::popen(command.c_str(), "r");
  if (!p) return out;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  const int rc = ::pclose(p);
  if (status) *status = rc;
  return out;
}

// The log file's text so far.
inline std::string logText() {
  KSTNLogger& logger = KSTNLogger::instance();
  static std::once_flag prepared;
  std::call_once(prepared, [&] { logger.prepare(); });
  logger.flushQueue();
  std::ifstream in(logger.currentLogURL());
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

}  // namespace kst::test
