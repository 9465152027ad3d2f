// The session side of the video pipeline tests: synthetic NV12 frames, a device
// record, and a host with a real transport-stream muxer.
#pragma once

#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "KSTNCommon/KSTNLogger.h"
#include "KSTNModel/KSTNRendererDevice.h"
#include "engine/MPEG2TSEncoder.h"
#include "engine/PixelBuffer.h"
#include "engine/SampleProcessor.h"
#include "engine/VideoPipelineHost.h"
#include "platform/EventLoop.h"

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

// The muxer's PTS for a presentation time in ns.
inline int64_t pts90kFor(int64_t ptsNs) { return (9 * ptsNs + 3'600'000'000LL) / 100'000; }

// Everything the muxer has written, taken as a pull would take it.
inline std::vector<uint8_t> drainTransportStream(MPEG2TSEncoder& muxer) {
  std::vector<uint8_t> ts;
  while (muxer.requestDelivery(1)) {
    auto out = muxer.deliverAvailableMPEG2TSData();
    if (!out) break;
    ts.insert(ts.end(), out->data.begin(), out->data.end());
  }
  return ts;
}

// A device record that answers the receiver-app questions the way the LG and
// Samsung drivers do: a fixed skip length, and the playback URL it was given.
class TestDevice : public KSTNRendererDevice {
 public:
  std::optional<uint64_t> durationToSkipFrameInNanoSec(uint64_t, uint64_t, uint32_t,
                                                       uint32_t) override {
    return skip;
  }
  bool setPlaybackURL(std::optional<std::string> url) override {
    playbackURLs.push_back(url.value_or(""));
    return true;
  }
  std::optional<uint64_t> skip;
  std::vector<std::string> playbackURLs;
};

class TestHost : public VideoPipelineHost {
 public:
  std::string currentDeviceAlias() const override { return alias; }
  bool isCurrentDeviceCMAF() const override { return cmaf; }
  bool isCurrentDeviceHLS() const override { return hls; }
  std::shared_ptr<KSTNPlayerPresentation> currentDevice() override { return device; }
  int64_t capturedWindowNumber() const override { return windowNumber; }
  double mirroringDuration() const override { return duration; }
  int currentState() const override { return state; }
  std::shared_ptr<MPEG2TSEncoder> mpeg2tsEncoder() override { return hasMuxer ? muxer : nullptr; }
  int transportState() const override { return playing ? 1 : 0; }
  FrameSize rawFrameResolutionForDisplay(uint32_t, bool usingX264) override {
    return usingX264 ? rawSizeX264 : rawSize;
  }
  PixelBufferRef currentWindowScreenshotInYUV(bool) override { return windowFrame; }

  // A fresh muxer whose clock starts at `start`.
  void resetMuxer(int64_t start) {
    muxer = std::make_shared<MPEG2TSEncoder>(false);
    muxer->setStartPlaybackTime(start);
    ts.clear();
  }
  // The stream so far (taken from the muxer, kept here).
  const std::vector<uint8_t>& transportStream() {
    const auto more = drainTransportStream(*muxer);
    ts.insert(ts.end(), more.begin(), more.end());
    return ts;
  }

  std::string alias = "SomeTV";
  bool cmaf = false;
  bool hls = false;
  std::shared_ptr<TestDevice> device = std::make_shared<TestDevice>();
  int64_t windowNumber = -1;
  double duration = 0;
  int state = 3;
  bool hasMuxer = true;
  bool playing = true;
  FrameSize rawSize{640, 360};
  FrameSize rawSizeX264{640, 360};
  PixelBufferRef windowFrame;
  std::shared_ptr<MPEG2TSEncoder> muxer = std::make_shared<MPEG2TSEncoder>(false);
  std::vector<uint8_t> ts;
};

// No VA-API device opens here, so the hardware path always falls back.
constexpr const char* kMissingVAAPIDevice = "/nonexistent/renderD128";

// A processor whose pacing and analysis run on the test's loop in virtual time.
inline SampleProcessor::Config virtualTimeConfig(ManualClock& clock,
                                                 const std::shared_ptr<EventLoop>& loop) {
  SampleProcessor::Config config;
  config.clock = &clock;
  config.makePacingQueue = [loop] { return std::static_pointer_cast<Executor>(loop); };
  config.analysisQueue = loop;
  config.hardwareDevice = kMissingVAAPIDevice;
  return config;
}

// A name of this test process in the temporary folder.
inline std::filesystem::path tempPath(const std::string& name) {
  return std::filesystem::temp_directory_path() / (std::to_string(::getpid()) + "-" + name);
}

// `bytes` saved under such a name.
inline std::filesystem::path saved(const std::string& name, const std::vector<uint8_t>& bytes) {
  const auto path = tempPath(name);
  std::ofstream(path, std::ios::binary)
      .write(reinterpret_cast<const char*>(bytes.data()),
             static_cast<std::streamsize>(bytes.size()));
  return path;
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
