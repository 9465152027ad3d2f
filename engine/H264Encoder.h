// The session's H.264 encoder: the hardware path (FFmpeg h264_vaapi) or x264.
//
// Lives on the pacing queue: encodeFrameWithPixelBuffer, setDataRateSettings
// and stopOperation are called there (stopOperation also from the main queue,
// which is why terminateOperation is atomic). Each compressed frame goes to the
// transport-stream muxer or, for TVs that take CMAF, to the CMAF muxer.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "engine/PixelBuffer.h"
#include "engine/VideoPipelineHost.h"
#include "engine/VideoSettings.h"

namespace kst {

// The stream clock, shared by the sample processor (writer) and the encoders
// and audio (readers): presentation time = capture time - start - skipped.
struct SharedStreamClock {
  std::atomic<int64_t> startPlaybackTime{0};
  std::atomic<int64_t> playbackAccelerationAccumulatedTime{0};

  int64_t presentationTime(int64_t captureTimeNs) const {
    return captureTimeNs - startPlaybackTime.load() - playbackAccelerationAccumulatedTime.load();
  }
};

// What an encoder is given besides its settings. The host outlives the encoder.
struct H264EncoderSession {
  VideoPipelineHost* host = nullptr;
  std::shared_ptr<const SharedStreamClock> clock;
  // Set when the session stops: every encoder of it is inert from then on.
  // (The stop need not wait for a frame being encoded.)
  std::shared_ptr<const std::atomic<bool>> stopped;
};

class H264Encoder {
 public:
  // videoToolbox: the hardware path (hwAccelerated asks for hardware only);
  // otherwise x264. Null when the encoder cannot be made. `device`: the VA-API
  // device of the hardware path (empty: libva's choice).
  static std::unique_ptr<H264Encoder> createEncoderWithVideoToolbox(
      bool videoToolbox, bool hwAccelerated, const VideoSettings& videoSettings,
      H264EncoderSession session, const std::string& device = {});

  explicit H264Encoder(H264EncoderSession session) : session_(std::move(session)) {}
  virtual ~H264Encoder() = default;
  H264Encoder(const H264Encoder&) = delete;
  H264Encoder& operator=(const H264Encoder&) = delete;

  bool terminateOperation() const {
    return terminateOperation_.load() || (session_.stopped && session_.stopped->load());
  }
  virtual bool isHWAccelerated() const { return false; }
  virtual bool isX264Encoder() const { return false; }
  virtual uint32_t streamWidth() const { return 0; }
  virtual uint32_t streamHeight() const { return 0; }
  virtual uint32_t maxKeyFrameInterval() const { return 0; }

  virtual void encodeFrameWithPixelBuffer(const PixelBufferRef& buffer, int64_t captureTimeNs,
                                          bool isNewHLSSegment) {
    (void)buffer, (void)captureTimeNs, (void)isNewHLSSegment;
  }
  virtual void setDataRateSettings(const DataRateSettings& settings) { (void)settings; }
  virtual void stopOperation() { terminateOperation_.store(true); }

 protected:
  // Routing: to the transport-stream muxer (then packetised unless the TV takes HLS).
  // The access unit is padded with filler data to `minBytes` (a join key
  // frame's) or to what the muxer's waiting live pull lacks, whichever is more.
  void didCompressFrame(std::vector<uint8_t> accessUnit, uint64_t minBytes, int64_t captureTimeNs,
                        int64_t ptsNs, bool isNewHLSSegment, bool isKeyFrame);
  // Routing: to the CMAF muxer.
  void didCompressFrame(SharedBytes bytes, int64_t captureTimeNs, int64_t ptsNs,
                        SharedBytes extradata, bool isKeyframe);
  // What the next frame must be. A key frame the CMAF muxer asked for is one
  // frame. A reader joining the live transport stream (which starts at the
  // key frame made for it) gets two key frames in a row, the first padded with
  // filler data to kJoinKeyFrameMinBytes: a player that probes the start of
  // what it reads and keeps none of it (a low-delay client) eats the first and
  // still decodes from the second, at once, instead of waiting for the next
  // refresh.
  struct KeyFramePlan {
    bool keyFrame = false;
    uint64_t minBytes = 0;  // the access unit's least size on the transport-stream path
  };
  static constexpr uint64_t kJoinKeyFrameMinBytes = 64 * 1024;
  KeyFramePlan planNextFrame();

  H264EncoderSession session_;

 private:
  std::atomic<bool> terminateOperation_{false};
  bool secondJoinKeyFrameDue_ = false;  // pacing queue only
};

}  // namespace kst
