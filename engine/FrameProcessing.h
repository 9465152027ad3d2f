// Image work on screen frames: the dark-border analysis, the 16:9 crop and
// the letterbox fit into the stream size.
#pragma once

#include <cstdint>
#include <memory>

#include "KSTNCommon/KSTNLog.h"
#include "engine/PixelBuffer.h"

namespace kst {

// Pixels, origin at the top left.
struct PixelRect {
  int x = 0;
  int y = 0;
  int width = 0;
  int height = 0;
  bool empty() const { return width <= 0 || height <= 0; }
  PixelRect insetBy(int d) const { return {x + d, y + d, width - 2 * d, height - 2 * d}; }
  bool operator==(const PixelRect&) const = default;
};

// Orientation in the EXIF numbering: 5 to 8 are turned by 90 degrees.
inline bool isRotatedOrientation(uint32_t orientation) {
  return orientation >= 5 && orientation <= 8;
}

// 16/9 (or 9/16 for a turned frame) when a landscape frame is not yet at that
// ratio; -1 when it already is, or for any other frame.
double cropAspectRatioForFrame(int width, int height, uint32_t orientation);

// The two bands that would be bars around the 16:9 picture, before shrinking;
// false when they are too thin to judge.
bool borderBandsForFrame(int width, int height, uint32_t orientation, PixelRect& first,
                         PixelRect& second);

// 1 when both bands around the 16:9 picture are of one colour, 0 when not,
// -1 when there is nothing to decide.
int shouldCropFrameTo16x9(const PixelBuffer& frame, uint32_t orientation, const LogSender& sender);

// 1 when the rectangle is of one colour (fewer than 15% of pixels stray more than
// 30 from the mean in R, G or B), 0 when not, -1 when it cannot be judged.
int isRectSolid(const PixelRect& rect, const PixelBuffer* buffer);
// 1 when the mean of each of R, G and B is below 40.
int isRectDark(const PixelRect& rect, const PixelBuffer* buffer);

// The frame cropped to the centred 16:9 picture when `cropTo16x9` and it is not
// already 16:9 (within 0.01); the frame itself otherwise.
PixelBufferRef createProcessedVideoFrame(const PixelBufferRef& frame, bool cropTo16x9);

// Fits frames into a fixed size keeping their aspect ratio, centred on black.
// Keeps its scaler and output buffer between frames of one size.
class LetterboxScaler {
 public:
  LetterboxScaler();
  ~LetterboxScaler();
  LetterboxScaler(const LetterboxScaler&) = delete;
  LetterboxScaler& operator=(const LetterboxScaler&) = delete;

  // The frame itself when it has the size already; null when it cannot be scaled.
  // The answer is valid until the next call.
  const PixelBuffer* fit(const PixelBuffer& in, int width, int height);

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace kst
