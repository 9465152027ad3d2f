/*
 * Makes the NV12 images handed to the encoder, either in freshly allocated memory or around planes
 * that belong to someone else. Both factories apply the same size check and return null on
 * refusal, and storage_ keeps the plane memory alive as long as the buffer. Captured frames take
 * the wrapping path, with the frame itself as the storage.
 */
#include "engine/PixelBuffer.h"

#include <algorithm>
#include <cstring>

#include "engine/CaptureTypes.h"

namespace kst {

namespace {

// Both sides must be even because one Cb/Cr pair covers a 2x2 block of luma.
bool validSize(int width, int height) {
  return width > 0 && height > 0 && width % 2 == 0 && height % 2 == 0 && width <= 16384 &&
         height <= 16384;
}

}  // namespace

std::shared_ptr<PixelBuffer> PixelBuffer::create(int width, int height, int alignment) {
  if (!validSize(width, height) || alignment <= 0) return nullptr;
  // Rounds up to a multiple of the alignment: width 1918 with 32 gives 1920.
  const int stride = (width + alignment - 1) / alignment * alignment;
  const size_t lumaBytes = static_cast<size_t>(stride) * static_cast<size_t>(height);
  // A chroma row holds width / 2 pairs, so as many bytes as a luma row, and there are half as many
  // rows. One stride therefore serves both planes, and chroma adds half the luma bytes.
  std::shared_ptr<uint8_t[]> bytes(new uint8_t[lumaBytes + lumaBytes / 2]());
  std::shared_ptr<PixelBuffer> b(new PixelBuffer());
  b->width_ = width;
  b->height_ = height;
  b->planes_[0] = bytes.get();
  b->planes_[1] = bytes.get() + lumaBytes;
  b->strides_[0] = b->strides_[1] = stride;
  b->storage_ = std::move(bytes);
  return b;
}

std::shared_ptr<PixelBuffer> PixelBuffer::wrap(int width, int height, uint8_t* luma, int lumaStride,
                                               uint8_t* chroma, int chromaStride,
                                               std::shared_ptr<const void> storage) {
  if (!validSize(width, height) || !luma || !chroma || lumaStride < width || chromaStride < width)
    return nullptr;
  std::shared_ptr<PixelBuffer> b(new PixelBuffer());
  b->width_ = width;
  b->height_ = height;
  b->planes_[0] = luma;
  b->planes_[1] = chroma;
  b->strides_[0] = lumaStride;
  b->strides_[1] = chromaStride;
  b->storage_ = std::move(storage);
  return b;
}

// The rectangle grows outward to even edges so that no chroma pair is half covered: x 3 with w 2
// paints columns 2 to 5. As pairs take two bytes, x0 is also the byte offset in a chroma row.
void PixelBuffer::fill(int x, int y, int w, int h, uint8_t luma, uint8_t cb, uint8_t cr) {
  const int x0 = std::clamp(x & ~1, 0, width_), x1 = std::clamp((x + w + 1) & ~1, 0, width_);
  const int y0 = std::clamp(y & ~1, 0, height_), y1 = std::clamp((y + h + 1) & ~1, 0, height_);
  if (x0 >= x1 || y0 >= y1) return;
  for (int row = y0; row < y1; ++row)
    std::memset(plane(0) + static_cast<size_t>(row) * strides_[0] + x0, luma, x1 - x0);
  for (int row = y0 / 2; row < y1 / 2; ++row) {
    uint8_t* p = plane(1) + static_cast<size_t>(row) * strides_[1] + x0;
    for (int c = 0; c < (x1 - x0) / 2; ++c) {
      p[2 * c] = cb;
      p[2 * c + 1] = cr;
    }
  }
}

PixelBufferRef pixelBufferFromCapturedFrame(const std::shared_ptr<const CapturedFrame>& frame) {
  if (!frame || frame->format != CapturedFrame::PixelFormat::NV12) return nullptr;
  // Read only from here on: the frame is shared and immutable.
  return PixelBuffer::wrap(frame->width, frame->height, const_cast<uint8_t*>(frame->planes[0]),
                           frame->strides[0], const_cast<uint8_t*>(frame->planes[1]),
                           frame->strides[1], frame);
}

}  // namespace kst
