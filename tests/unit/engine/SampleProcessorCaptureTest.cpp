// The real capture on a private X server feeding the sample processor: the
// colour painted on the screen comes out of the transport stream unchanged.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "engine/AudioDriverManager.h"
#include "engine/CaptureEngine.h"
#include "engine/SampleProcessor.h"
#include "platform/Settings.h"
#include "support/DisplayServers.h"
#include "support/TestEnvironment.h"
#include "support/WaitUntil.h"
#include "tests/unit/engine/TransportStreamChecker.h"
#include "tests/unit/engine/VideoTestHost.h"

// Xlib's macros (None, Bool, Status) must come after gtest.
#include <X11/Xlib.h>

namespace kst {
namespace {

// The engine's part: the capture hands frames to the processor, which asks the capture for sizes.
class CaptureSessionHost : public test::TestHost, public CaptureEngineHost {
 public:
  FrameSize rawFrameResolutionForDisplay(uint32_t displayID, bool usingX264) override {
    return VideoPipelineHost::rawFrameResolutionForDisplay(displayID, usingX264);
  }
  uint32_t capturedDisplayID() const override { return 0; }
  int64_t capturedWindowNumber() const override { return -1; }
  void setCapturedWindowNumber(int64_t) override {}
  std::shared_ptr<CaptureSampleConsumer> sampleProcessor() const override { return consumer; }
  void stopMirroringWithCompletionBlock(std::function<void()> completion) override { completion(); }

  std::shared_ptr<CaptureSampleConsumer> consumer;
};

void paintRoot(const std::string& display, unsigned long rgb) {
  Display* dpy = XOpenDisplay(display.c_str());
  ASSERT_NE(dpy, nullptr);
  XSetWindowBackground(dpy, DefaultRootWindow(dpy), rgb);
  XClearWindow(dpy, DefaultRootWindow(dpy));
  XWarpPointer(dpy, 0, DefaultRootWindow(dpy), 0, 0, 0, 0, 2, 2);  // the cursor out of the way
  XSync(dpy, False);
  XCloseDisplay(dpy);
}

TEST(SampleProcessorCaptureTest, PaintedScreenColourSurvivesCaptureEncodingAndMuxing) {
  Settings::standard().set("videoStreamHeight", 720);
  Settings::standard().set("fillTvScreen", false);
  Settings::standard().set("enableAudio", false);
  test::XvfbServer xvfb(1280, 720, 96);
  ASSERT_TRUE(xvfb.running());
  paintRoot(xvfb.name(), 0x3366CC);

  auto host = std::make_shared<CaptureSessionHost>();
  SampleProcessor::Config config;
  config.hardwareDevice = test::kMissingVAAPIDevice;
  auto processor = SampleProcessor::create(*host, config);
  ASSERT_EQ(processor->videoSettings().width, 1280u);
  ASSERT_EQ(processor->videoSettings().height, 720u);
  host->consumer = processor->captureSampleConsumer();

  AudioDriverManager::Options options;
  options.loadOnInit = false;
  AudioDriverManager drivers(options);
  CaptureEngine capture(host, drivers);
  ASSERT_TRUE(capture.startScreenCapture());
  processor->setIsDeliveringMediaData(true);
  // The 21st frame is the one decoded below; a loaded machine encodes it late.
  const auto videoFrames = [&] {
    const auto packets = test::parseTS(host->transportStream());
    return std::count_if(packets.begin(), packets.end(), [](const test::TSPacket& p) {
      return p.pusi && p.pid == MPEG2TSEncoder::kVideoPid;
    });
  };
  ASSERT_TRUE(test::waitUntil([&] { return videoFrames() >= 25; }, 120 * kNsPerSec, 50 * kNsPerMs))
      << videoFrames() << " frames";
  processor->stopOperation();
  capture.stopCapture();

  const auto file = test::saved("captured.ts", host->transportStream());
  const auto streams =
      test::runCommand({"ffprobe", "-v", "error", "-select_streams", "v", "-show_entries",
                        "stream=width,height", "-of", "compact=p=0", file.string()});
  EXPECT_NE(streams.output.find("width=1280|height=720"), std::string::npos) << streams.output;
  // 30 frames a second: the frames' usual spacing (the median of their
  // timestamps' steps, 90 kHz) is 1/30 s. A loaded machine captures some
  // late and bridges a stall with frames spread over it, off that grid, so
  // the rate ffprobe guesses from all the timestamps is no measure here.
  const auto times =
      test::runCommand({"ffprobe", "-v", "error", "-select_streams", "v", "-show_entries",
                        "packet=pts", "-of", "csv=p=0", file.string()});
  std::vector<int64_t> pts;
  for (size_t at = 0; at < times.output.size();) {
    const size_t end = std::min(times.output.find('\n', at), times.output.size());
    if (end > at) pts.push_back(std::stoll(times.output.substr(at, end - at)));
    at = end + 1;
  }
  std::sort(pts.begin(), pts.end());
  std::vector<int64_t> steps;
  for (size_t i = 1; i < pts.size(); ++i) steps.push_back(pts[i] - pts[i - 1]);
  ASSERT_GE(steps.size(), 20u) << times.output;
  std::nth_element(steps.begin(), steps.begin() + static_cast<ptrdiff_t>(steps.size() / 2),
                   steps.end());
  EXPECT_NEAR(static_cast<double>(steps[steps.size() / 2]), 90000.0 / 30, 300) << times.output;
  // Decoded to RGB with the stream's own range and matrix: the painted colour.
  const auto rgb =
      test::runCommand({"ffmpeg", "-v", "error", "-i", file.string(), "-vf", "select=eq(n\\,20)",
                        "-frames:v", "1", "-f", "rawvideo", "-pix_fmt", "rgb24", "-"});
  ASSERT_EQ(rgb.output.size(), 1280u * 720u * 3u);
  const size_t centre = (360 * 1280 + 640) * 3;
  EXPECT_NEAR(static_cast<uint8_t>(rgb.output[centre]), 0x33, 6);
  EXPECT_NEAR(static_cast<uint8_t>(rgb.output[centre + 1]), 0x66, 6);
  EXPECT_NEAR(static_cast<uint8_t>(rgb.output[centre + 2]), 0xCC, 6);
  std::filesystem::remove(file);
}

}  // namespace
}  // namespace kst
