// What frame pacing and the H.264 encoders use of the rest of the session: the
// engine, the device manager, the current device's optional answers, capture,
// the audio manager and the two muxers. The engine implements it; every
// method has a default so a partial host (a test, a headless tool) works.
//
// Called from the pacing queue (and for the device questions also from the
// main queue), sometimes under the sample processor's locks: implementations
// must be thread-safe and must not call back into the processor synchronously.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "KSTNModel/KSTNPlayerPresentation.h"
#include "engine/CaptureEngine.h"
#include "engine/PixelBuffer.h"
#include "engine/VideoSettings.h"
#include "platform/SharedBytes.h"

namespace kst {

class AudioManagerContext;
class MPEG2TSEncoder;

// The CMAF muxer as the video side sees it.
class CMAFVideoSink {
 public:
  virtual ~CMAFVideoSink() = default;
  // Reads and clears the muxer's request for a key frame.
  virtual bool takeForceKeyFrameOnce() = 0;
  virtual void pushVideoFrame(SharedBytes data, int64_t captureTimeNs, int64_t ptsNs,
                              SharedBytes extradata, bool isKeyframe) = 0;
};

class VideoPipelineHost {
 public:
  virtual ~VideoPipelineHost() = default;

  // Device manager.
  virtual std::string currentDeviceAlias() const { return {}; }
  virtual bool isCurrentDeviceCMAF() const { return false; }
  virtual bool isCurrentDeviceHLS() const { return false; }

  // The device being mirrored to; none when no device is current.
  virtual std::shared_ptr<KSTNPlayerPresentation> currentDevice() { return nullptr; }

  // Engine.
  virtual int64_t capturedWindowNumber() const { return -1; }
  virtual uint32_t capturedDisplayID() const { return 0; }
  virtual double mirroringDuration() const { return 0; }
  virtual int currentState() const { return 1; }  // 3: mirroring
  virtual void defineTargetStreamResolution() {}
  // The transport-stream muxer of the session's provider; none without one.
  virtual std::shared_ptr<MPEG2TSEncoder> mpeg2tsEncoder() { return nullptr; }
  virtual CMAFVideoSink* ffmpegMuxer() { return nullptr; }
  // Creates the CMAF muxer for the session and makes it the engine's.
  virtual void createFFmpegMuxer(const VideoSettings& settings) { (void)settings; }

  // Casting library: 1 while the TV plays.
  virtual int transportState() const { return 0; }

  // Capture: CaptureEngine's frame size for a display, and a snapshot of the
  // captured window (NV12 when toYUV); none when there is no window picture.
  virtual FrameSize rawFrameResolutionForDisplay(uint32_t displayID, bool usingX264Encoder) {
    const CaptureEngine::Size s =
        CaptureEngine::rawFrameResolutionForDisplay(displayID, usingX264Encoder);
    return {s.width, s.height};
  }
  virtual PixelBufferRef currentWindowScreenshotInYUV(bool toYUV) {
    (void)toYUV;
    return nullptr;
  }

  // Sound: whether the system sound is captured (else silent audio), and what
  // the session's audio manager reads of the session.
  virtual bool isSystemAudioEnabled() const { return false; }
  virtual std::weak_ptr<AudioManagerContext> audioManagerContext() { return {}; }
};

}  // namespace kst
