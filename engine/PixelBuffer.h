// A bi-planar 4:2:0 image (NV12: a luma plane, then interleaved Cb/Cr at half
// size), full-range BT.601 as capture makes it: the form in which screen images
// travel from capture to the encoder.
//
// Shared read-only once handed on (`PixelBufferRef`); identity is the pointer.
// The planes either live in the buffer or in memory kept alive by `storage`
// (capture's pooled frames, wrapped without a copy).
#pragma once

#include <cstdint>
#include <memory>

namespace kst {

struct CapturedFrame;

class PixelBuffer {
 public:
  // Even width and height above 0; rows padded to `alignment` bytes. Null otherwise.
  static std::shared_ptr<PixelBuffer> create(int width, int height, int alignment = 32);
  // Planes owned elsewhere and kept alive by `storage`; null for odd or empty sizes or missing
  // planes.
  static std::shared_ptr<PixelBuffer> wrap(int width, int height, uint8_t* luma, int lumaStride,
                                           uint8_t* chroma, int chromaStride,
                                           std::shared_ptr<const void> storage);

  int width() const { return width_; }
  int height() const { return height_; }
  static constexpr int planeCount() { return 2; }
  int planeHeight(int plane) const { return plane == 0 ? height_ : height_ / 2; }
  int bytesPerRow(int plane) const { return strides_[plane == 0 ? 0 : 1]; }
  uint8_t* plane(int plane) { return planes_[plane == 0 ? 0 : 1]; }
  const uint8_t* plane(int plane) const { return planes_[plane == 0 ? 0 : 1]; }

  // Paints a rectangle (clipped, even-aligned) with one YUV colour.
  void fill(int x, int y, int w, int h, uint8_t luma, uint8_t cb, uint8_t cr);

 private:
  PixelBuffer() = default;

  int width_ = 0;
  int height_ = 0;
  uint8_t* planes_[2] = {nullptr, nullptr};
  int strides_[2] = {0, 0};
  std::shared_ptr<const void> storage_;
};

using PixelBufferRef = std::shared_ptr<const PixelBuffer>;

// A captured NV12 frame as a pixel buffer sharing its memory; none for other
// formats or sizes the encoders cannot take.
PixelBufferRef pixelBufferFromCapturedFrame(const std::shared_ptr<const CapturedFrame>& frame);

}  // namespace kst
