// A bi-planar 4:2:0 image (NV12: a luma plane, then interleaved Cb/Cr at half
// size), the form in which screen images travel from capture to the encoder.
//
// Shared read-only once handed on (`PixelBufferRef`); identity is the pointer.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

namespace kst {

class PixelBuffer {
 public:
  // Even width and height above 0; rows padded to `alignment` bytes. Null otherwise.
  static std::shared_ptr<PixelBuffer> create(int width, int height, int alignment = 32);

  int width() const { return width_; }
  int height() const { return height_; }
  static constexpr int planeCount() { return 2; }
  int planeHeight(int plane) const { return plane == 0 ? height_ : height_ / 2; }
  int bytesPerRow(int /*plane*/) const { return stride_; }
  uint8_t* plane(int plane) { return data_.data() + (plane == 0 ? 0 : offset1_); }
  const uint8_t* plane(int plane) const { return data_.data() + (plane == 0 ? 0 : offset1_); }

  // Paints a rectangle (clipped, even-aligned) with one YUV colour.
  void fill(int x, int y, int w, int h, uint8_t luma, uint8_t cb, uint8_t cr);

 private:
  PixelBuffer(int width, int height, int stride);

  int width_;
  int height_;
  int stride_;
  size_t offset1_;
  std::vector<uint8_t> data_;
};

using PixelBufferRef = std::shared_ptr<const PixelBuffer>;

}  // namespace kst
