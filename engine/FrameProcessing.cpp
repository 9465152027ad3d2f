/*
 * Finds bars around a picture, crops to 16:9 and scales frames into a given size with black bars.
 * For detection, cropAspectRatioForFrame() picks the target shape, borderBandsForFrame() places a
 * band at both ends where bars would lie, and shouldCropFrameTo16x9() asks isRectSolid() about
 * each. createProcessedVideoFrame() detects nothing: it crops when told to. Pixels are read as
 * NV12, a luma plane and a half-size plane of interleaved chroma. Only LetterboxScaler keeps state
 * between calls.
 */
#include "engine/FrameProcessing.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

extern "C" {
#include <libswscale/swscale.h>
}

#include "engine/CaptureFrameConverter.h"
#include "engine/FFmpegHandles.h"

namespace kst {

namespace {

constexpr double k16x9 = 16.0 / 9.0;

bool inside(const PixelRect& r, const PixelBuffer& b) {
  return r.x >= 0 && r.y >= 0 && r.x + r.width <= b.width() && r.y + r.height <= b.height();
}

// The rectangle as 8-bit RGB (BT.601, full range), three bytes a pixel.
std::vector<uint8_t> renderRGB(const PixelRect& r, const PixelBuffer& b) {
  std::vector<uint8_t> rgb(static_cast<size_t>(r.width) * r.height * 3);
  uint8_t* out = rgb.data();
  for (int y = r.y; y < r.y + r.height; ++y) {
    const uint8_t* luma = b.plane(0) + static_cast<size_t>(y) * b.bytesPerRow(0);
    const uint8_t* chroma = b.plane(1) + static_cast<size_t>(y / 2) * b.bytesPerRow(1);
    for (int x = r.x; x < r.x + r.width; ++x) {
      // Fixed point with 256 as 1, so 359 stands for 1.402 and the added 128 rounds. Neutral
      // chroma makes u and v 0, and red, green and blue then all equal the luma.
      const int c = luma[x] << 8;
      const int u = chroma[x & ~1] - 128, v = chroma[(x & ~1) + 1] - 128;
      *out++ = static_cast<uint8_t>(std::clamp((c + 359 * v + 128) >> 8, 0, 255));
      *out++ = static_cast<uint8_t>(std::clamp((c - 88 * u - 183 * v + 128) >> 8, 0, 255));
      *out++ = static_cast<uint8_t>(std::clamp((c + 454 * u + 128) >> 8, 0, 255));
    }
  }
  return rgb;
}

}  // namespace

// Gives the shape to crop to, or -1 for no crop. An unrotated 1920 × 1200 frame gives 16/9; 1920 ×
// 1080 already fits and gives -1, as does an unrotated portrait frame.
double cropAspectRatioForFrame(int width, int height, uint32_t orientation) {
  if (width <= 0 || height <= 0) return -1;
  const bool rotated = isRotatedOrientation(orientation);
  if ((rotated && width < height) || (!rotated && width > height)) {
    const double target = rotated ? 9.0 / 16.0 : k16x9;
    return std::fabs(static_cast<double>(width) / height - target) < 0.01 ? -1 : target;
  }
  return -1;
}

bool borderBandsForFrame(int w, int h, uint32_t orientation, PixelRect& first, PixelRect& second) {
  const double b = cropAspectRatioForFrame(w, h, orientation);
  if (b < 0) return false;
  int e = 0;
  if (static_cast<double>(w) / h > b) {
    e = static_cast<int>(std::floor((w - b * h) / 2)) - 6;
    first = {0, 0, e, h};
    second = {w - e, 0, e, h};
  } else {
    // For 1920 × 1200 the picture is 1080 rows high, each bar 60, and e is 54: the 6 keeps the
    // band clear of the picture's edge. Bars under 9 pixels leave e at 2 or less and give false.
    e = static_cast<int>(std::floor((h - w / b) / 2)) - 6;
    first = {0, h - e, w, e};
    second = {0, 0, w, e};
  }
  return e > 2 && !first.empty() && !second.empty();
}

int shouldCropFrameTo16x9(const PixelBuffer& frame, uint32_t orientation, const LogSender& sender) {
  PixelRect first, second;
  if (!borderBandsForFrame(frame.width(), frame.height(), orientation, first, second)) return -1;
  const int a = isRectSolid(first.insetBy(4), &frame);
  const int b = isRectSolid(second.insetBy(4), &frame);
  if (a < 0 || b < 0) {
    KSTNLogf(sender,
             "WARNING: Failed to analyze whether a (%zu x %zu) frame has dark borders. Will skip "
             "analysis.",
             static_cast<size_t>(frame.width()), static_cast<size_t>(frame.height()));
    return -1;
  }
  // Solid in any colour is enough: two plain white bands also give 1.
  return a == 1 && b == 1 ? 1 : 0;
}

int isRectSolid(const PixelRect& r, const PixelBuffer* buffer) {
  if (!buffer || r.empty() || !inside(r, *buffer)) return -1;
  const std::vector<uint8_t> rgb = renderRGB(r, *buffer);
  const uint64_t n = static_cast<uint64_t>(r.width) * r.height;
  // Just under 15% of the pixels may stray: of 1000, 149 strays pass and 150 fail. Under 7 pixels
  // the limit is 0, so the answer is 0.
  const uint64_t limit = static_cast<uint64_t>(std::floor(static_cast<double>(n) * 0.15));
  for (int channel = 0; channel < 3; ++channel) {
    uint64_t sum = 0;
    for (uint64_t i = 0; i < n; ++i) sum += rgb[i * 3 + channel];
    const int mean = static_cast<int>(sum / n);
    const int low = std::max(mean - 30, 0), high = mean + 30;
    uint64_t stray = 0;
    for (uint64_t i = 0; i < n; ++i) {
      const int v = rgb[i * 3 + channel];
      if (v < low || v > high) ++stray;
    }
    if (stray >= limit) return 0;
  }
  return 1;
}

int isRectDark(const PixelRect& r, const PixelBuffer* buffer) {
  if (!buffer || r.empty() || !inside(r, *buffer)) return -1;
  const std::vector<uint8_t> rgb = renderRGB(r, *buffer);
  const uint64_t n = static_cast<uint64_t>(r.width) * r.height;
  for (int channel = 0; channel < 3; ++channel) {
    uint64_t sum = 0;
    for (uint64_t i = 0; i < n; ++i) sum += rgb[i * 3 + channel];
    // Just the mean counts, so a few bright pixels do not matter; 39.9 is cut to 39 and still
    // passes, 40 does not.
    if (sum / n >= 40) return 0;
  }
  return 1;
}

PixelBufferRef createProcessedVideoFrame(const PixelBufferRef& frame, bool cropTo16x9) {
  if (!frame || !cropTo16x9) return frame;
  const int w = frame->width(), h = frame->height();
  const double r = static_cast<double>(w) / h;
  if (std::fabs(r - k16x9) <= 0.01) return frame;
  int outW = w, outH = h;
  if (r > k16x9) {
    outW = static_cast<int>(std::lround(h * k16x9)) & ~1;
  } else {
    outH = static_cast<int>(std::lround(w / k16x9)) & ~1;
  }
  auto out = PixelBuffer::create(outW, outH);
  if (!out) return frame;
  // Even offsets make the copy start on a whole chroma pair; an odd x would swap U and V.
  const int x = ((w - outW) / 2) & ~1, y = ((h - outH) / 2) & ~1;
  for (int row = 0; row < outH; ++row) {
    std::memcpy(out->plane(0) + static_cast<size_t>(row) * out->bytesPerRow(0),
                frame->plane(0) + static_cast<size_t>(row + y) * frame->bytesPerRow(0) + x, outW);
  }
  // Half the rows but the same byte count, as each two pixels across share a U and a V byte.
  for (int row = 0; row < outH / 2; ++row) {
    std::memcpy(out->plane(1) + static_cast<size_t>(row) * out->bytesPerRow(1),
                frame->plane(1) + static_cast<size_t>(row + y / 2) * frame->bytesPerRow(1) + x,
                outW);
  }
  return out;
}

struct LetterboxScaler::State {
  SwsContextPtr scaler;
  int srcW = 0, srcH = 0;
  std::shared_ptr<PixelBuffer> out;
};

LetterboxScaler::LetterboxScaler() : state_(std::make_unique<State>()) {}
LetterboxScaler::~LetterboxScaler() = default;

// Returns the input itself, the scaler's own buffer, or null. That buffer is overwritten by a
// later call, so its content must be used before then.
const PixelBuffer* LetterboxScaler::fit(const PixelBuffer& in, int w, int h) {
  if (in.width() == w && in.height() == h) return &in;
  // Even sizes and offsets for the half-size chroma plane.
  const FitRect where = fitDisplay(in.width(), in.height(), w, h, true);
  const int fitW = where.width & ~1, fitH = where.height & ~1;
  if (fitW < 2 || fitH < 2) return nullptr;
  State& s = *state_;
  if (!s.out || s.out->width() != w || s.out->height() != h || s.srcW != in.width() ||
      s.srcH != in.height()) {
    s.out = PixelBuffer::create(w, h);
    if (!s.out) return nullptr;
    // Painted once per size change: scaling rewrites just the picture's rectangle, so the bars
    // stay black.
    s.out->fill(0, 0, w, h, 0, 128, 128);  // black
    s.scaler.reset(sws_getContext(in.width(), in.height(), AV_PIX_FMT_NV12, fitW, fitH,
                                  AV_PIX_FMT_NV12, SWS_BILINEAR, nullptr, nullptr, nullptr));
    // Stored even when no scaler could be made, so later frames of this size give null without
    // trying again.
    s.srcW = in.width();
    s.srcH = in.height();
  }
  if (!s.scaler) return nullptr;
  const int x = where.x & ~1, y = where.y & ~1;
  const uint8_t* src[4] = {in.plane(0), in.plane(1), nullptr, nullptr};
  const int srcStride[4] = {in.bytesPerRow(0), in.bytesPerRow(1), 0, 0};
  uint8_t* dst[4] = {s.out->plane(0) + static_cast<size_t>(y) * s.out->bytesPerRow(0) + x,
                     s.out->plane(1) + static_cast<size_t>(y / 2) * s.out->bytesPerRow(1) + x,
                     nullptr, nullptr};
  const int dstStride[4] = {s.out->bytesPerRow(0), s.out->bytesPerRow(1), 0, 0};
  sws_scale(s.scaler.get(), src, srcStride, 0, in.height(), dst, dstStride);
  return s.out.get();
}

}  // namespace kst
