// Scales a BGRA picture into a frame of the stream size, in the pixel format
// the encoder takes, with black around it (libswscale). Frames come from a
// small pool, so steady capture allocates nothing. Used on one capture queue
// at a time; the frames it makes may outlive it.
#pragma once

#include <cstdint>
#include <memory>

#include "engine/CaptureTypes.h"
#include "engine/FFmpegHandles.h"

namespace kst {

// Where a picture is drawn inside its frame.
struct FitRect {
  int x = 0, y = 0, width = 0, height = 0;
  bool operator==(const FitRect&) const = default;
};

// A display picture in a W×H frame: scaled to fill it, or, with
// preserveAspect, scaled to fit and centred (letterboxed or pillarboxed).
FitRect fitDisplay(int width, int height, int frameWidth, int frameHeight, bool preserveAspect);
// A window picture in a W×H frame: scale = min(W/w, H/h); scaled when that
// shrinks it or when fillTvScreen, else drawn at its own size; centred.
FitRect fitWindow(int width, int height, int frameWidth, int frameHeight, bool fillTvScreen);

class CaptureFrameConverter {
 public:
  CaptureFrameConverter();
  ~CaptureFrameConverter();
  CaptureFrameConverter(const CaptureFrameConverter&) = delete;
  CaptureFrameConverter& operator=(const CaptureFrameConverter&) = delete;

  // Draws the BGRA picture at `where` in a frame of frameWidth × frameHeight
  // (NV12 rounds the frame and the rectangle to even numbers). None when the
  // sizes are empty or the scaler cannot be made.
  std::shared_ptr<const CapturedFrame> convert(const uint8_t* bgra, int width, int height,
                                               int stride, int frameWidth, int frameHeight,
                                               FitRect where, CapturedFrame::PixelFormat format,
                                               int64_t captureTimeNs);

 private:
  struct Pool;
  std::shared_ptr<Pool> pool_;
  SwsContextPtr sws_;
};

}  // namespace kst
