/*
 * Checks the capture engine at three depths: its sizing and fitting rules as plain functions,
 * whole captures from a virtual X server, and the pixel converter alone. In the display tests a
 * colour is painted on the root window, the engine pushes frames to the recording host's consumer,
 * and sampled points are compared with expected values. Windows take another path: no frames are
 * pushed, and the test pulls a picture by calling the engine. Both fixtures write the shared
 * settings first, with sound off so that no sound server is needed.
 */
#include "engine/CaptureEngine.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cmath>
#include <fstream>
#include <thread>

#include "engine/AudioDriverManager.h"
#include "engine/CaptureFrameConverter.h"
#include "platform/Settings.h"
#include "support/DisplayServers.h"
#include "support/TestEnvironment.h"
#include "unit/engine/CaptureTestSupport.h"

// Xlib's macros (None, Bool, Status) must come after gtest.
#include <X11/Xlib.h>

namespace kst {
namespace {

using Size = CaptureEngine::Size;

TEST(CaptureEngineRulesTest, RawFrameResolution) {
  struct Case {
    int64_t streamHeight;
    bool x264, fill;
    Size screen, expected;
  };
  // The raw frame is the largest size of the screen's shape inside the 16:9 box of the stream
  // height; fill gives the box itself, and x264 gives the 1080 box in the rows here. For 1280 ×
  // 1024 at 720 the shape is 1.25, so the width is 720 * 1.25 = 900; for 2560 × 1080 the width of
  // 1920 is the limit and the height is 1920 / 2.37 = 810.
  const Case cases[] = {
      {1080,
       false,
       false,
       {1440, 900},
       {1728, 1080}},  // 16:10 with the hardware encoder: 1080 × 1.6
      {1080, false, true, {1440, 900}, {1920, 1080}},
      {1080, true, false, {1440, 900}, {1920, 1080}},
      {2160, true, false, {3840, 2400}, {1920, 1080}},  // 4K forced down for x264
      {2160, false, false, {3840, 2160}, {3840, 2160}},
      {720, false, false, {1280, 1024}, {900, 720}},    // 5:4 is narrower: the width shrinks
      {1080, false, false, {2560, 1080}, {1920, 810}},  // 64:27 is wider: the height shrinks
      {720, false, false, {0, 0}, {1280, 720}},         // unknown screen: unchanged
      {900, true, false, {1440, 900}, {1920, 1080}},    // any other height: 1080p
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.streamHeight);
    EXPECT_EQ(CaptureEngine::rawFrameResolution(c.streamHeight, c.x264, c.fill, c.screen),
              c.expected);
  }
}

TEST(CaptureEngineRulesTest, StreamHeightByDensityAndSize) {
  struct Case {
    double w, h, dpi;
    bool found;
    uint32_t height;
  };
  // Density can outweigh size: 1280 × 800 gives 720 at 96 dpi but 2160 at 220. The last two rows
  // pin the limit for 720: one extra row alone does not pass it, an extra column with it does. A
  // display that was not found counts as 1080.
  for (const Case c :
       {Case{1280, 800, 96, true, 720}, Case{1440, 900, 96, true, 1080}, Case{0, 0, 0, false, 1080},
        Case{2560, 1600, 192, true, 2160}, Case{1280, 800, 220, true, 2160},
        Case{1280, 801, 96, true, 720}, Case{1281, 801, 96, true, 1080}}) {
    EXPECT_EQ(CaptureEngine::streamHeightFor(c.w, c.h, c.dpi, c.found), c.height)
        << c.w << "x" << c.h << "@" << c.dpi;
  }
}

TEST(CaptureEngineRulesTest, FitRules) {
  // Windows keep their shape. With fill the scale is min(1920 / 1000, 1080 / 500) = 1.92, which
  // gives 1920 × 960 with 60 rows above. Without it a window that fits keeps its size and is
  // centred, and a larger one shrinks.
  EXPECT_EQ(fitWindow(1000, 500, 1920, 1080, true), (FitRect{0, 60, 1920, 960}));
  EXPECT_EQ(fitWindow(1000, 500, 1920, 1080, false), (FitRect{460, 290, 1000, 500}));
  EXPECT_EQ(fitWindow(3000, 1000, 1920, 1080, false), (FitRect{0, 220, 1920, 640}));
  // For displays the flag chooses between keeping the shape (1080 / 1200 = 0.9, so 1728 wide with
  // 96 columns on either side) and stretching to the whole frame.
  EXPECT_EQ(fitDisplay(1920, 1200, 1920, 1080, true), (FitRect{96, 0, 1728, 1080}));
  EXPECT_EQ(fitDisplay(1920, 1200, 1920, 1080, false), (FitRect{0, 0, 1920, 1080}));
  EXPECT_EQ(fitDisplay(1280, 720, 1920, 1080, true), (FitRect{0, 0, 1920, 1080}));
}

// --- Frames from a real X server -----------------------------------------------

struct Yuv {
  int y, u, v;
};

// Full-range BT.601, as the encoders take it.
Yuv expectedYuv(int r, int g, int b) {
  // Nothing is clamped: pure red gives v = 128 + 127.5, rounded to 256, one more than a byte
  // holds, so comparisons need a tolerance. Greys give u = v = 128.
  return {static_cast<int>(std::lround(0.299 * r + 0.587 * g + 0.114 * b)),
          static_cast<int>(std::lround(128 - 0.168736 * r - 0.331264 * g + 0.5 * b)),
          static_cast<int>(std::lround(128 + 0.5 * r - 0.418688 * g - 0.081312 * b))};
}

Yuv yuvAt(const CapturedFrame& f, int x, int y) {
  // NV12 keeps one U,V byte pair for a block of 2 × 2 pixels, so y is halved and x is rounded down
  // to an even offset: pixel (1919, 1079) reads bytes 1918 and 1919 of chroma row 539.
  const uint8_t* uv = f.planes[1] + (y / 2) * f.strides[1] + (x / 2) * 2;
  return {f.planes[0][y * f.strides[0] + x], uv[0], uv[1]};
}

void setRoot(const std::string& display, unsigned long rgb) {
  Display* dpy = XOpenDisplay(display.c_str());
  ASSERT_NE(dpy, nullptr);
  // Setting the background repaints nothing by itself, hence the clear. XSync then waits until the
  // server has carried out the requests, so a grab made after the return shows the new colour.
  XSetWindowBackground(dpy, DefaultRootWindow(dpy), rgb);
  XClearWindow(dpy, DefaultRootWindow(dpy));
  // Park the pointer in a corner, away from the points checked.
  XWarpPointer(dpy, 0, DefaultRootWindow(dpy), 0, 0, 0, 0, 5, 5);
  XSync(dpy, False);
  XCloseDisplay(dpy);
}

class CaptureEngineDisplayTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Settings::standard().set("videoStreamHeight", 1080);
    Settings::standard().set("fillTvScreen", false);
    Settings::standard().set("enableAudio", false);
  }
  AudioDriverManager drivers_{test::offlineDriverOptions()};
};

TEST_F(CaptureEngineDisplayTest, CapturesASolidDisplayAsNv12AtTheStreamSize) {
  test::XvfbServer xvfb(1920, 1080, 96);
  ASSERT_TRUE(xvfb.running());
  const struct { unsigned long rgb; } colours[] = {{0x3366CC}, {0xFFFFFF}, {0x10E020}};
  auto host = std::make_shared<test::RecordingHost>();
  CaptureEngine engine(host, drivers_);
  const int64_t start = hostTimeNs();
  ASSERT_EQ(engine.startCapture(), CaptureEngine::kCaptureOK);
  EXPECT_TRUE(engine.isCapturing());
  for (const auto& c : colours) {
    SCOPED_TRACE(c.rgb);
    setRoot(xvfb.name(), c.rgb);
    // Taken after setRoot's XSync, so a frame stamped later cannot hold the previous colour.
    // Without this check the latest frame might date from before the repaint.
    const int64_t painted = hostTimeNs();
    ASSERT_TRUE(test::waitUntil([&] {
      auto f = host->consumer->latest();
      return f && f->captureTimeNs > painted;
    }));
    auto frame = host->consumer->latest();
    ASSERT_EQ(frame->format, CapturedFrame::PixelFormat::NV12);
    ASSERT_EQ(frame->width, 1920);
    ASSERT_EQ(frame->height, 1080);
    // For 0x3366CC, which is (51, 102, 204), the formula gives y 98, u 188 and v 94.
    const Yuv want =
        expectedYuv(static_cast<int>(c.rgb >> 16), static_cast<int>((c.rgb >> 8) & 0xFF),
                    static_cast<int>(c.rgb & 0xFF));
    // The points include the last pixel of the frame, where a wrong stride or a short last row
    // would show.
    for (auto [x, y] : {std::pair{960, 540}, {1919, 1079}, {100, 1000}, {1800, 40}}) {
      const Yuv got = yuvAt(*frame, x, y);
      EXPECT_NEAR(got.y, want.y, 2) << x << "," << y;
      EXPECT_NEAR(got.u, want.u, 2) << x << "," << y;
      EXPECT_NEAR(got.v, want.v, 2) << x << "," << y;
    }
  }
  // About 30 frames a second, stamped with the host clock.
  const size_t before = host->consumer->frameCount();
  std::this_thread::sleep_for(std::chrono::milliseconds(1000));
  const size_t perSecond = host->consumer->frameCount() - before;
  EXPECT_GE(perSecond, 10u) << "a loaded machine may skip some; capture_bench measures the rate";
  // 30 frames in a second, and one more when both ends of the interval catch a frame.
  EXPECT_LE(perSecond, 31u);
  auto last = host->consumer->latest();
  EXPECT_GT(last->captureTimeNs, start);
  EXPECT_LE(last->captureTimeNs, hostTimeNs());

  engine.stopCapture();
  EXPECT_FALSE(engine.isCapturing());
  // Read after stopCapture has returned. The 100 ms wait spans about three frame intervals, long
  // enough for a capture still running to deliver another frame.
  const size_t stopped = host->consumer->frameCount();
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(host->consumer->frameCount(), stopped) << "no frame after the stop";
}

TEST_F(CaptureEngineDisplayTest, LetterboxesAWiderScreenForTheSoftwareEncoderOnly) {
  test::XvfbServer xvfb(1920, 1200, 96);
  setRoot(xvfb.name(), 0xFFFFFF);
  struct Case {
    bool x264;
    int width;
    bool bars;
  };
  // 1920 × 1200 scaled to 1080 rows is 1728 wide. x264 gets a 1920 frame with (1920 - 1728) / 2 =
  // 96 black columns on either side, so x = 10 and x = 1910 fall into the bars; the other encoder
  // gets a 1728 frame without bars.
  for (const Case c : {Case{true, 1920, true}, Case{false, 1728, false}}) {
    SCOPED_TRACE(c.x264);
    auto host = std::make_shared<test::RecordingHost>();
    host->consumer->x264 = c.x264;
    CaptureEngine engine(host, drivers_);
    ASSERT_EQ(engine.startCapture(), CaptureEngine::kCaptureOK);
    // The root was painted before the start, so the first frame already shows white and needs no
    // time check.
    ASSERT_TRUE(test::waitUntil([&] { return host->consumer->latest() != nullptr; }));
    auto frame = host->consumer->latest();
    EXPECT_EQ(frame->width, c.width);
    EXPECT_EQ(frame->height, 1080);
    EXPECT_EQ(yuvAt(*frame, 10, 540).y, c.bars ? 0 : 255) << "left edge";
    EXPECT_EQ(yuvAt(*frame, frame->width - 10, 540).y, c.bars ? 0 : 255) << "right edge";
    EXPECT_EQ(yuvAt(*frame, frame->width / 2, 540).y, 255);
    if (c.bars) {
      // Black is y = 0 with neutral chroma of 128; a bar with zeros in both planes would look
      // green.
      EXPECT_EQ(yuvAt(*frame, 10, 540).u, 128);
    }
  }
}

TEST_F(CaptureEngineDisplayTest, FailsAtOnceWithoutAnXServer) {
  setenv("DISPLAY", ":4079", 1);
  auto host = std::make_shared<test::RecordingHost>();
  CaptureEngine engine(host, drivers_);
  const int64_t start = hostTimeNs();
  EXPECT_EQ(engine.startCapture(), CaptureEngine::kScreenCaptureFailed);
  EXPECT_LT(hostTimeNs() - start, kNsPerSec);
  EXPECT_FALSE(engine.isCapturing());
  EXPECT_EQ(CaptureEngine::maxCaptureResolutionForDisplay(0), 1080u)
      << "size unknown: assumed sufficient";
  EXPECT_FALSE(CaptureEngine::isScreenRecordingAllowed());
}

TEST_F(CaptureEngineDisplayTest, StreamHeightOfARealDisplay) {
  struct Case {
    int w, h, dpi;
    uint32_t height;
  };
  for (const Case c :
       {Case{1280, 800, 96, 720}, Case{1440, 900, 96, 1080}, Case{2560, 1600, 220, 2160}}) {
    test::XvfbServer xvfb(c.w, c.h, c.dpi);
    EXPECT_EQ(CaptureEngine::maxCaptureResolutionForDisplay(0), c.height) << c.w << "x" << c.h;
    // The size is in pixels, not divided by the density: 2560 × 1600 at 220 dpi is reported as it
    // is, although the density raises the stream height to 2160.
    EXPECT_EQ(CaptureEngine::logicalScreenResolutionForDisplay(0),
              (Size{double(c.w), double(c.h)}));
    EXPECT_TRUE(CaptureEngine::isScreenRecordingAllowed());
  }
}

// --- Windows --------------------------------------------------------------------

class CaptureEngineWindowTest : public test::MainQueueTest {
 protected:
  void SetUp() override {
    // gtest calls just the most derived SetUp, so the base's has to be called by hand.
    MainQueueTest::SetUp();
    Settings::standard().set("fillTvScreen", false);
    Settings::standard().set("enableAudio", false);
  }
  AudioDriverManager drivers_{test::offlineDriverOptions()};
};

uint32_t bgraAt(const CapturedFrame& f, int x, int y) {
  const uint8_t* p = f.planes[0] + y * f.strides[0] + x * 4;
  // Drops the fourth byte and puts red on top, the same 0xRRGGBB layout as the pixel values given
  // to X.
  return static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[1]) << 8 | p[0];
}

TEST_F(CaptureEngineWindowTest, FitsTheWindowAndStopsTheSessionWhenItCloses) {
  test::XvfbServer xvfb(1920, 1080, 96);
  Display* dpy = XOpenDisplay(xvfb.name().c_str());
  ASSERT_NE(dpy, nullptr);
  // The border width is 0, so the picture is red up to its edges. The position 30, 30 must not
  // matter: the fit rules decide where the window lies in the frame.
  Window win = XCreateSimpleWindow(dpy, DefaultRootWindow(dpy), 30, 30, 1000, 500, 0, 0, 0xFF0000);
  XMapRaised(dpy, win);
  XSync(dpy, False);

  auto host = std::make_shared<test::RecordingHost>();
  host->window = static_cast<int64_t>(win);
  CaptureEngine engine(host, drivers_);
  ASSERT_EQ(engine.startCapture(), CaptureEngine::kCaptureOK);
  EXPECT_EQ(host->consumer->frameCount(), 0u) << "no stream runs for a window";

  struct Case {
    bool fill;
    FitRect red;
  };
  for (const Case c : {Case{false, {460, 290, 1000, 500}}, Case{true, {0, 60, 1920, 960}}}) {
    SCOPED_TRACE(c.fill);
    // Changed while the engine runs: the next screenshot has to take the new value without a
    // restart.
    Settings::standard().set("fillTvScreen", c.fill);
    auto frame = engine.currentWindowScreenshotInYUV(false);
    ASSERT_NE(frame, nullptr);
    ASSERT_EQ(frame->format, CapturedFrame::PixelFormat::BGRA);
    ASSERT_EQ(frame->width, 1920);
    ASSERT_EQ(frame->height, 1080);
    const FitRect& r = c.red;
    // The red points lie about 2 pixels inside the edges and the black ones about 2 outside, so a
    // small shift fails while blending on a scaled edge does not.
    EXPECT_EQ(bgraAt(*frame, r.x + 2, r.y + 2), 0xFF0000u);
    EXPECT_EQ(bgraAt(*frame, r.x + r.width - 3, r.y + r.height - 3), 0xFF0000u);
    EXPECT_EQ(bgraAt(*frame, r.x + r.width / 2, r.y + r.height / 2), 0xFF0000u);
    // With fill the window starts at x = 0, so there is no bar on the left and r.x - 2 would lie
    // before the row.
    if (r.x > 0) {
      EXPECT_EQ(bgraAt(*frame, r.x - 2, r.y + 2), 0u) << "black left of the window";
    }
    EXPECT_EQ(bgraAt(*frame, r.x + 2, r.y - 2), 0u) << "black above the window";
    EXPECT_EQ(bgraAt(*frame, r.x + 2, r.y + r.height + 1), 0u) << "black below the window";

    auto yuv = engine.currentWindowScreenshotInYUV(true);
    ASSERT_NE(yuv, nullptr);
    ASSERT_EQ(yuv->format, CapturedFrame::PixelFormat::NV12);
    const Yuv red = expectedYuv(255, 0, 0);
    EXPECT_NEAR(yuvAt(*yuv, r.x + r.width / 2, r.y + r.height / 2).v, red.v, 2);
    // Row 2 is above the window in both cases, which start at rows 290 and 60.
    EXPECT_EQ(yuvAt(*yuv, 2, 2).y, 0);
  }

  XDestroyWindow(dpy, win);
  XSync(dpy, False);
  XCloseDisplay(dpy);
  // The first call finds the window gone and asks for the stop; the second must return null
  // without asking again. The queue is drained before the count is read, so that a request still
  // waiting there is counted too.
  EXPECT_EQ(engine.currentWindowScreenshotInYUV(false), nullptr);
  EXPECT_EQ(engine.currentWindowScreenshotInYUV(false), nullptr);
  drain();
  EXPECT_EQ(host->stopRequests.load(), 1) << "one stop per closed window";
  EXPECT_EQ(host->window.load(), -1) << "the source falls back to the display";
  engine.stopCapture();
}

TEST_F(CaptureEngineWindowTest, ConvertsAFrameToFullRangeNv12) {
  auto host = std::make_shared<test::RecordingHost>();
  CaptureEngine engine(host, drivers_);
  std::vector<uint8_t> pixels(64 * 32 * 4);
  for (size_t i = 0; i < pixels.size(); i += 4) {
    pixels[i] = 0xCC;
    pixels[i + 1] = 0x66;
    pixels[i + 2] = 0x33;
    pixels[i + 3] = 0xFF;
  }
  // The size asked for equals the image's, so there is no scaling and no bar, and pixel (10, 10)
  // has the image's colour.
  host->consumer->settings = {64, 32, 30};
  auto bgra = engine.createPixelBufferWithImage({pixels.data(), 64, 32, 64 * 4});
  ASSERT_NE(bgra, nullptr);
  auto nv12 = engine.createYUVPixelBufferFrom(*bgra);
  ASSERT_NE(nv12, nullptr);
  EXPECT_EQ(nv12->width, 64);
  const Yuv want = expectedYuv(0x33, 0x66, 0xCC);
  const Yuv got = yuvAt(*nv12, 10, 10);
  EXPECT_NEAR(got.y, want.y, 2);
  EXPECT_NEAR(got.u, want.u, 2);
  EXPECT_NEAR(got.v, want.v, 2);
  EXPECT_EQ(engine.createYUVPixelBufferFrom(*nv12), nullptr) << "only BGRA in";
}

}  // namespace
}  // namespace kst

namespace kst {
namespace {

TEST(CaptureFrameConverterTest, EveryPixelOfAGradientConvertsExactly) {
  // Unscaled (the display path) and scaled (the general path) against the formula.
  const int w = 64, h = 48;
  std::vector<uint8_t> bgra(static_cast<size_t>(w) * h * 4);
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      uint8_t* p = &bgra[(static_cast<size_t>(y) * w + x) * 4];
      // The values stay within a byte: blue ends at 63 * 4 = 252, green at 47 * 5 = 235, and red
      // falls to 255 - 126 - 47 = 82. Nothing wraps, and neighbouring pixels differ, so a swapped
      // or shifted pixel can show.
      p[0] = static_cast<uint8_t>(x * 4);            // B
      p[1] = static_cast<uint8_t>(y * 5);            // G
      p[2] = static_cast<uint8_t>(255 - x * 2 - y);  // R
      p[3] = 0xFF;
    }
  }
  CaptureFrameConverter converter;
  auto frame = converter.convert(bgra.data(), w, h, w * 4, w, h, {0, 0, w, h},
                                 CapturedFrame::PixelFormat::NV12, 7);
  ASSERT_NE(frame, nullptr);
  EXPECT_EQ(frame->captureTimeNs, 7);
  auto rgb = [&](int x, int y, int c) {
    return static_cast<double>(bgra[(static_cast<size_t>(y) * w + x) * 4 + c]);
  };
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      const double want = 0.299 * rgb(x, y, 2) + 0.587 * rgb(x, y, 1) + 0.114 * rgb(x, y, 0);
      ASSERT_NEAR(frame->planes[0][y * frame->strides[0] + x], want, 1.0) << x << "," << y;
    }
  }
  for (int y = 0; y < h; y += 2) {
    for (int x = 0; x < w; x += 2) {
      // Chroma is held against the mean colour of its four pixels, not the top left one. As x is
      // even here, it is also the byte offset of the pair in the chroma row.
      double r = 0, g = 0, b = 0;
      for (auto [dx, dy] : {std::pair{0, 0}, {1, 0}, {0, 1}, {1, 1}}) {
        r += rgb(x + dx, y + dy, 2) / 4;
        g += rgb(x + dx, y + dy, 1) / 4;
        b += rgb(x + dx, y + dy, 0) / 4;
      }
      const uint8_t* uv = frame->planes[1] + (y / 2) * frame->strides[1] + x;
      ASSERT_NEAR(uv[0], 128 - 0.168736 * r - 0.331264 * g + 0.5 * b, 1.0) << x << "," << y;
      ASSERT_NEAR(uv[1], 128 + 0.5 * r - 0.418688 * g - 0.081312 * b, 1.0) << x << "," << y;
    }
  }
  // Scaled by two with the general scaler: a flat area keeps its value.
  std::vector<uint8_t> flat(static_cast<size_t>(w) * h * 4, 0x80);
  auto scaled = converter.convert(flat.data(), w, h, w * 4, 2 * w, 2 * h, {0, 0, 2 * w, 2 * h},
                                  CapturedFrame::PixelFormat::NV12, 0);
  ASSERT_NE(scaled, nullptr);
  // (64, 48) is the middle of the 128 × 96 result; in the chroma plane that is row 24, byte 64.
  // Grey has 128 in luma and chroma alike.
  EXPECT_NEAR(scaled->planes[0][h * scaled->strides[0] + w], 128, 1);
  EXPECT_NEAR(scaled->planes[1][(h / 2) * scaled->strides[1] + w], 128, 1);
  EXPECT_EQ(
      converter.convert(flat.data(), w, h, w * 4, 0, 0, {}, CapturedFrame::PixelFormat::NV12, 0),
      nullptr);
}

TEST(CaptureFrameConverterTest, ColumnsConvertToTheSameBytesWhicheverPathTakesThem) {
  // Eight columns go at a time and the last few (the width modulo 8) one pair
  // at a time: a picture cropped to 70 columns takes its columns 64-69 the
  // second way, the same picture 72 wide the first. Random pixels with the
  // saturated corners (pure colours) that clamp the chroma.
  const int w = 72, h = 6, stride = w * 4;
  std::vector<uint8_t> bgra(static_cast<size_t>(stride) * h);
  uint32_t seed = 12345;
  // The fixed seed gives the same pixels in each run, so a failure can be repeated. The upper bits
  // are taken because the low ones of such a generator repeat after a short cycle.
  for (auto& b : bgra) b = static_cast<uint8_t>((seed = seed * 1103515245 + 12345) >> 16);
  // Rows 0 and 1 of columns 64 to 71 get the same eight colours, from black (i = 0) to white (i =
  // 7), so averaging the two rows of a chroma block does not dull them.
  for (int i = 0; i < 16; ++i) {
    uint8_t* p = &bgra[static_cast<size_t>(64 + i % 8) * 4 + (i / 8) * stride];
    p[0] = i & 1 ? 0xFF : 0, p[1] = i & 2 ? 0xFF : 0, p[2] = i & 4 ? 0xFF : 0;
  }
  CaptureFrameConverter converter;
  for (int narrow : {70, 66}) {
    SCOPED_TRACE(narrow);
    auto wide = converter.convert(bgra.data(), w, h, stride, w, h, {0, 0, w, h},
                                  CapturedFrame::PixelFormat::NV12, 0);
    // Same buffer and stride with a smaller width: rows still start 288 bytes apart. 72 columns
    // are nine groups of eight; 70 are eight groups and three pairs, 66 eight groups and one pair.
    auto cropped = converter.convert(bgra.data(), narrow, h, stride, narrow, h, {0, 0, narrow, h},
                                     CapturedFrame::PixelFormat::NV12, 0);
    ASSERT_NE(wide, nullptr);
    ASSERT_NE(cropped, nullptr);
    for (int y = 0; y < h; ++y) {
      for (int x = 0; x < narrow; ++x) {
        // Compared without a tolerance: the two paths must round alike, or the right edge of a
        // picture would change with its width.
        ASSERT_EQ(wide->planes[0][y * wide->strides[0] + x],
                  cropped->planes[0][y * cropped->strides[0] + x])
            << x << "," << y;
      }
    }
    for (int y = 0; y < h / 2; ++y) {
      // A chroma row has narrow / 2 pairs of two bytes, so narrow is its length in bytes as well.
      for (int x = 0; x < narrow; ++x) {
        ASSERT_EQ(wide->planes[1][y * wide->strides[1] + x],
                  cropped->planes[1][y * cropped->strides[1] + x])
            << x << "," << y;
      }
    }
  }
}

}  // namespace
}  // namespace kst
