#include "engine/PixelBuffer.h"

#include <algorithm>
#include <cstring>

namespace kst {

std::shared_ptr<PixelBuffer> PixelBuffer::create(int width, int height, int alignment) {
  if (width <= 0 || height <= 0 || width % 2 || height % 2 || width > 16384 || height > 16384 || alignment <= 0) {
    return nullptr;
  }
  const int stride = (width + alignment - 1) / alignment * alignment;
  return std::shared_ptr<PixelBuffer>(new PixelBuffer(width, height, stride));
}

PixelBuffer::PixelBuffer(int width, int height, int stride)
    : width_(width),
      height_(height),
      stride_(stride),
      offset1_(static_cast<size_t>(stride) * static_cast<size_t>(height)),
      data_(offset1_ + offset1_ / 2) {}

void PixelBuffer::fill(int x, int y, int w, int h, uint8_t luma, uint8_t cb, uint8_t cr) {
  const int x0 = std::clamp(x & ~1, 0, width_), x1 = std::clamp((x + w + 1) & ~1, 0, width_);
  const int y0 = std::clamp(y & ~1, 0, height_), y1 = std::clamp((y + h + 1) & ~1, 0, height_);
  if (x0 >= x1 || y0 >= y1) return;
  for (int row = y0; row < y1; ++row) std::memset(plane(0) + row * stride_ + x0, luma, x1 - x0);
  for (int row = y0 / 2; row < y1 / 2; ++row) {
    uint8_t* p = plane(1) + row * stride_ + x0;
    for (int c = 0; c < (x1 - x0) / 2; ++c) {
      p[2 * c] = cb;
      p[2 * c + 1] = cr;
    }
  }
}

}  // namespace kst
