// What the mirroring engine uses of a session's screen and sound capture.
#pragma once

#include <cstdint>

#include "engine/PixelBuffer.h"
#include "engine/VideoSettings.h"

namespace kst {

class SessionCapture {
 public:
  static constexpr int kStarted = 0;
  static constexpr int kScreenCaptureFailed = 1;
  static constexpr int kSoundCaptureFailed = 2;

  virtual ~SessionCapture() = default;
  // kStarted, kScreenCaptureFailed or kSoundCaptureFailed.
  virtual int startCapture() = 0;
  virtual void stopCapture() = 0;
  // The parts, for a sound toggle mid-session; stand-ins without them answer no.
  virtual bool isCapturing() { return false; }
  virtual bool startScreenCapture() { return false; }
  virtual void stopScreenCapture() {}
  virtual bool startAudioCapture() { return false; }
  virtual void stopAudioCapture() {}
  virtual FrameSize rawFrameResolutionForDisplay(uint32_t displayID, bool usingX264Encoder) = 0;
  // The captured window's current image; none when a display is captured.
  virtual PixelBufferRef currentWindowScreenshotInYUV(bool usingX264Encoder) = 0;
};

}  // namespace kst
