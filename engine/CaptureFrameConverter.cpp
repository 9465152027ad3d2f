#include "engine/CaptureFrameConverter.h"

extern "C" {
#include <libavutil/pixfmt.h>
#include <libswscale/swscale.h>
}

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <algorithm>
#include <cmath>
#include <cstring>
#include <mutex>
#include <vector>

#include "KSTNCommon/KSTNAppTools.h"

namespace kst {

FitRect fitDisplay(int width, int height, int frameWidth, int frameHeight, bool preserveAspect) {
  if (!preserveAspect || width <= 0 || height <= 0) return {0, 0, frameWidth, frameHeight};
  const KSTNRect fitted =
      fitAndCenterRect(true, {0, 0, static_cast<double>(width), static_cast<double>(height)},
                       {0, 0, static_cast<double>(frameWidth), static_cast<double>(frameHeight)});
  const int w = std::min(frameWidth, static_cast<int>(std::lround(fitted.width)));
  const int h = std::min(frameHeight, static_cast<int>(std::lround(fitted.height)));
  return {(frameWidth - w) / 2, (frameHeight - h) / 2, w, h};
}

FitRect fitWindow(int width, int height, int frameWidth, int frameHeight, bool fillTvScreen) {
  if (width <= 0 || height <= 0) return {};
  const double scale =
      std::min(static_cast<double>(frameWidth) / width, static_cast<double>(frameHeight) / height);
  int w = width, h = height;
  if (scale <= 1 || fillTvScreen) {
    // Single precision, rounded down, as the drawing code did.
    w = static_cast<int>(std::floor(static_cast<float>(scale * width)));
    h = static_cast<int>(std::floor(static_cast<float>(scale * height)));
  }
  return {static_cast<int>((frameWidth - w) * 0.5), static_cast<int>((frameHeight - h) * 0.5), w,
          h};
}

// Buffers of one size are reused; a frame returns its buffer when its last reference goes.
struct CaptureFrameConverter::Pool {
  std::mutex mutex;
  size_t bytes = 0;
  std::vector<std::unique_ptr<uint8_t[]>> free;

  static std::shared_ptr<void> take(const std::shared_ptr<Pool>& pool, size_t bytes) {
    std::unique_ptr<uint8_t[]> buffer;
    {
      std::lock_guard lock(pool->mutex);
      if (pool->bytes != bytes) {
        pool->free.clear();
        pool->bytes = bytes;
      }
      if (!pool->free.empty()) {
        buffer = std::move(pool->free.back());
        pool->free.pop_back();
      }
    }
    if (!buffer) buffer.reset(new uint8_t[bytes]);
    uint8_t* raw = buffer.release();
    std::weak_ptr<Pool> weak = pool;
    return std::shared_ptr<void>(raw, [weak, bytes](void* p) {
      std::unique_ptr<uint8_t[]> back(static_cast<uint8_t*>(p));
      if (auto pool = weak.lock()) {
        std::lock_guard lock(pool->mutex);
        // A few spares cover the frame the consumer holds and the one being made.
        if (pool->bytes == bytes && pool->free.size() < 4) pool->free.push_back(std::move(back));
      }
    });
  }
};

CaptureFrameConverter::CaptureFrameConverter() : pool_(std::make_shared<Pool>()) {}

CaptureFrameConverter::~CaptureFrameConverter() = default;

namespace {

// Full-range black outside the picture: Y 0, CbCr 128 (NV12); opaque black (BGRA).
void fillBorders(CapturedFrame& f, uint8_t* base, const FitRect& r) {
  const bool nv12 = f.format == CapturedFrame::PixelFormat::NV12;
  auto fillRow = [&](uint8_t* row, int from, int to) {
    if (to <= from) return;
    if (nv12) {
      std::memset(row + from, 0, static_cast<size_t>(to - from));
    } else {
      for (int x = from; x < to; ++x) {
        uint8_t* p = row + x * 4;
        p[0] = p[1] = p[2] = 0;
        p[3] = 0xFF;
      }
    }
  };
  for (int y = 0; y < f.height; ++y) {
    uint8_t* row = base + static_cast<ptrdiff_t>(y) * f.strides[0];
    if (y < r.y || y >= r.y + r.height) {
      fillRow(row, 0, f.width);
    } else {
      fillRow(row, 0, r.x);
      fillRow(row, r.x + r.width, f.width);
    }
  }
  if (!nv12) return;
  uint8_t* uv = base + static_cast<ptrdiff_t>(f.strides[0]) * f.height;
  for (int y = 0; y < f.height / 2; ++y) {
    uint8_t* row = uv + static_cast<ptrdiff_t>(y) * f.strides[1];
    if (y < r.y / 2 || y >= (r.y + r.height) / 2) {
      std::memset(row, 128, static_cast<size_t>(f.width));
    } else {
      std::memset(row, 128, static_cast<size_t>(r.x));
      std::memset(row + r.x + r.width, 128, static_cast<size_t>(f.width - r.x - r.width));
    }
  }
}

// Unscaled BGRA to full-range BT.601 NV12, two rows at a time: the display
// stream's common case (display and stream of one size), and cheaper than the
// general scaler. Coefficients in 1/65536: Y = .299 R + .587 G + .114 B;
// Cb, Cr from the 2×2 block's mean. Eight columns at a time with SSE2 (the
// same integer arithmetic, so the same bytes), the rest one pair at a time.
inline uint8_t lumaOf(const uint8_t* p) {
  return static_cast<uint8_t>((19595 * p[2] + 38470 * p[1] + 7471 * p[0] + 32768) >> 16);
}

// Columns x and x + 1 of rows s0 and s1.
inline void convertColumnPair(const uint8_t* s0, const uint8_t* s1, int x, uint8_t* y0, uint8_t* y1,
                              uint8_t* uv) {
  const uint8_t* p00 = s0 + x * 4;
  const uint8_t* p01 = p00 + 4;
  const uint8_t* p10 = s1 + x * 4;
  const uint8_t* p11 = p10 + 4;
  y0[x] = lumaOf(p00);
  y0[x + 1] = lumaOf(p01);
  y1[x] = lumaOf(p10);
  y1[x + 1] = lumaOf(p11);
  const int b = p00[0] + p01[0] + p10[0] + p11[0];
  const int g = p00[1] + p01[1] + p10[1] + p11[1];
  const int r = p00[2] + p01[2] + p10[2] + p11[2];
  // Sums of four: divide by 4 inside the shift; +128 << 18 centres the chroma.
  uv[x] = static_cast<uint8_t>(
      std::clamp((-11059 * r - 21709 * g + 32768 * b + (128 << 18) + (1 << 17)) >> 18, 0, 255));
  uv[x + 1] = static_cast<uint8_t>(
      std::clamp((32768 * r - 27439 * g - 5329 * b + (128 << 18) + (1 << 17)) >> 18, 0, 255));
}

#if defined(__SSE2__)
// Four pixels' luma as 32-bit lanes. Pixels split into B|R << 16 and G|A << 16
// words for pmaddwd; G's coefficient (38470) does not fit a signed word, so
// it goes in halved and the product is doubled.
inline __m128i lumaOf4(__m128i pixels) {
  const __m128i words = _mm_set1_epi32(0x00FF00FF);
  const __m128i br = _mm_and_si128(pixels, words);
  const __m128i ga = _mm_and_si128(_mm_srli_epi32(pixels, 8), words);
  const __m128i y = _mm_add_epi32(_mm_madd_epi16(br, _mm_set1_epi32((19595 << 16) | 7471)),
                                  _mm_slli_epi32(_mm_madd_epi16(ga, _mm_set1_epi32(19235)), 1));
  return _mm_srli_epi32(_mm_add_epi32(y, _mm_set1_epi32(32768)), 16);
}

// B|R and G|A sums of the 2×2 blocks of four columns of two rows, in lanes 0 and 2.
inline void blockSums(__m128i row0, __m128i row1, __m128i& br, __m128i& ga) {
  const __m128i words = _mm_set1_epi32(0x00FF00FF);
  br = _mm_add_epi16(_mm_and_si128(row0, words), _mm_and_si128(row1, words));
  ga = _mm_add_epi16(_mm_and_si128(_mm_srli_epi32(row0, 8), words),
                     _mm_and_si128(_mm_srli_epi32(row1, 8), words));
  br = _mm_add_epi16(br, _mm_srli_epi64(br, 32));
  ga = _mm_add_epi16(ga, _mm_srli_epi64(ga, 32));
}

inline __m128i evenLanes(__m128i a, __m128i b) {
  return _mm_castps_si128(
      _mm_shuffle_ps(_mm_castsi128_ps(a), _mm_castsi128_ps(b), _MM_SHUFFLE(2, 0, 2, 0)));
}

// Columns x … x + 7 of rows s0 and s1.
inline void convertEightColumns(const uint8_t* s0, const uint8_t* s1, int x, uint8_t* y0,
                                uint8_t* y1, uint8_t* uv) {
  const auto load = [](const uint8_t* p) {
    return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
  };
  const __m128i a0 = load(s0 + x * 4), a1 = load(s0 + x * 4 + 16);
  const __m128i b0 = load(s1 + x * 4), b1 = load(s1 + x * 4 + 16);
  const __m128i ya = _mm_packs_epi32(lumaOf4(a0), lumaOf4(a1));
  const __m128i yb = _mm_packs_epi32(lumaOf4(b0), lumaOf4(b1));
  _mm_storel_epi64(reinterpret_cast<__m128i*>(y0 + x), _mm_packus_epi16(ya, ya));
  _mm_storel_epi64(reinterpret_cast<__m128i*>(y1 + x), _mm_packus_epi16(yb, yb));

  __m128i br0, ga0, br1, ga1;
  blockSums(a0, b0, br0, ga0);
  blockSums(a1, b1, br1, ga1);
  const __m128i br = evenLanes(br0, br1), ga = evenLanes(ga0, ga1);  // four blocks
  // 32768 × B (and × R) as 16384 × in pmaddwd plus the sum shifted by 14.
  const __m128i b = _mm_and_si128(br, _mm_set1_epi32(0xFFFF));
  const __m128i r = _mm_srli_epi32(br, 16);
  const __m128i centre = _mm_set1_epi32((128 << 18) + (1 << 17));
  const auto coefficients = [](int low, int high) {
    return _mm_set1_epi32(static_cast<int>(
        (static_cast<uint32_t>(static_cast<uint16_t>(high)) << 16) | static_cast<uint16_t>(low)));
  };
  __m128i cb =
      _mm_add_epi32(_mm_madd_epi16(br, coefficients(16384, -11059)), _mm_slli_epi32(b, 14));
  cb = _mm_add_epi32(cb, _mm_madd_epi16(ga, coefficients(-21709, 0)));
  cb = _mm_srai_epi32(_mm_add_epi32(cb, centre), 18);
  __m128i cr = _mm_add_epi32(_mm_madd_epi16(br, coefficients(-5329, 16384)), _mm_slli_epi32(r, 14));
  cr = _mm_add_epi32(cr, _mm_madd_epi16(ga, coefficients(-27439, 0)));
  cr = _mm_srai_epi32(_mm_add_epi32(cr, centre), 18);
  // Saturating packs clamp to 0…255 as the pair code does; Cb and Cr interleave.
  const __m128i both = _mm_packs_epi32(cb, cr);
  const __m128i interleaved = _mm_unpacklo_epi16(both, _mm_srli_si128(both, 8));
  _mm_storel_epi64(reinterpret_cast<__m128i*>(uv + x), _mm_packus_epi16(interleaved, interleaved));
}
#endif

void bgraToNv12(const uint8_t* src, int srcStride, int width, int height, uint8_t* dstY,
                int strideY, uint8_t* dstUV, int strideUV) {
#if defined(__SSE2__)
  const int wide = width & ~7;
#else
  const int wide = 0;
#endif
  for (int y = 0; y + 1 < height; y += 2) {
    const uint8_t* s0 = src + static_cast<ptrdiff_t>(y) * srcStride;
    const uint8_t* s1 = s0 + srcStride;
    uint8_t* y0 = dstY + static_cast<ptrdiff_t>(y) * strideY;
    uint8_t* y1 = y0 + strideY;
    uint8_t* uv = dstUV + static_cast<ptrdiff_t>(y / 2) * strideUV;
#if defined(__SSE2__)
    for (int x = 0; x < wide; x += 8) convertEightColumns(s0, s1, x, y0, y1, uv);
#endif
    for (int x = wide; x + 1 < width; x += 2) convertColumnPair(s0, s1, x, y0, y1, uv);
  }
}

}  // namespace

std::shared_ptr<const CapturedFrame> CaptureFrameConverter::convert(
    const uint8_t* bgra, int width, int height, int stride, int frameWidth, int frameHeight,
    FitRect r, CapturedFrame::PixelFormat format, int64_t captureTimeNs) {
  const bool nv12 = format == CapturedFrame::PixelFormat::NV12;
  if (nv12) {
    // 4:2:0 chroma covers 2×2 blocks: keep sizes and offsets even.
    frameWidth &= ~1;
    frameHeight &= ~1;
    r.x &= ~1;
    r.y &= ~1;
    r.width &= ~1;
    r.height &= ~1;
  }
  r.width = std::min(r.width, frameWidth - r.x);
  r.height = std::min(r.height, frameHeight - r.y);
  if (!bgra || width <= 0 || height <= 0 || frameWidth <= 0 || frameHeight <= 0 || r.width <= 0 ||
      r.height <= 0 || r.x < 0 || r.y < 0) {
    return nullptr;
  }
  auto frame = std::make_shared<CapturedFrame>();
  frame->format = format;
  frame->width = frameWidth;
  frame->height = frameHeight;
  frame->captureTimeNs = captureTimeNs;
  frame->strides[0] = nv12 ? frameWidth : frameWidth * 4;
  frame->strides[1] = nv12 ? frameWidth : 0;
  const size_t bytes = nv12 ? static_cast<size_t>(frameWidth) * frameHeight * 3 / 2
                            : static_cast<size_t>(frameWidth) * frameHeight * 4;
  frame->storage = Pool::take(pool_, bytes);
  auto* base = static_cast<uint8_t*>(frame->storage.get());
  frame->planes[0] = base;
  frame->planes[1] = nv12 ? base + static_cast<size_t>(frameWidth) * frameHeight : nullptr;
  fillBorders(*frame, base, r);

  uint8_t* dst[4] = {base + static_cast<ptrdiff_t>(r.y) * frame->strides[0] + r.x * (nv12 ? 1 : 4),
                     nullptr, nullptr, nullptr};
  int dstStride[4] = {frame->strides[0], frame->strides[1], 0, 0};
  if (nv12) {
    dst[1] = base + static_cast<size_t>(frameWidth) * frameHeight +
             static_cast<ptrdiff_t>(r.y / 2) * frame->strides[1] + r.x;
    if (r.width == width && r.height == height) {
      bgraToNv12(bgra, stride, width, height, dst[0], dstStride[0], dst[1], dstStride[1]);
      return frame;
    }
  } else if (r.width == width && r.height == height) {
    // Same size, same format: a copy.
    for (int y = 0; y < height; ++y) {
      std::memcpy(dst[0] + static_cast<ptrdiff_t>(y) * dstStride[0],
                  bgra + static_cast<ptrdiff_t>(y) * stride, static_cast<size_t>(width) * 4);
    }
    return frame;
  }
  // The cached-context call takes the old context: it answers it again or frees it.
  sws_.reset(sws_getCachedContext(sws_.release(), width, height, AV_PIX_FMT_BGRA, r.width, r.height,
                                  nv12 ? AV_PIX_FMT_NV12 : AV_PIX_FMT_BGRA, SWS_BILINEAR, nullptr,
                                  nullptr, nullptr));
  if (!sws_) return nullptr;
  if (nv12) {
    // Full-range BT.601 out ('420f'), full-range RGB in.
    const int* coefficients = sws_getCoefficients(SWS_CS_ITU601);
    sws_setColorspaceDetails(sws_.get(), coefficients, 1, coefficients, 1, 0, 1 << 16, 1 << 16);
  }
  const uint8_t* src[4] = {bgra, nullptr, nullptr, nullptr};
  const int srcStride[4] = {stride, 0, 0, 0};
  sws_scale(sws_.get(), src, srcStride, 0, height, dst, dstStride);
  return frame;
}

}  // namespace kst
