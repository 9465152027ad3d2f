// The hardware H.264 encoder: FFmpeg's h264_vaapi on a VA-API device.
//
// Frames are uploaded to the device and their packets read back on the pacing
// queue. For the transport stream each packet becomes an access unit with a
// delimiter, SPS/PPS on key frames and filler data up to the tier's minimum
// rate. FFmpeg 5.1's VA-API encoder cannot change its rate while open, so a new
// tier re-opens it (the next frame is then a key frame).
#pragma once

#include <memory>
#include <string>

#include "engine/H264Encoder.h"

namespace kst {

// The one-second budget of the filler rule (presentation time, ns).
struct DataRateControlPeriod {
  int64_t startTime = 0;
  uint64_t deliveredBytes = 0;
};

// Filler bytes for a frame of `size` bytes at presentation time `pts`: each frame
// is padded up to one frame's share of the minimum rate until the second's
// minimum is reached. Updates the period.
uint64_t fillerBytesForFrameOfSize(DataRateControlPeriod& period, const DataRateSettings& rates,
                                   bool tvPlaying, uint32_t framesPerSecond, uint64_t size,
                                   int64_t pts);

class H264EncoderVT final : public H264Encoder {
 public:
  // Null when no encoder could be opened. `hwAccelerated` is kept for the
  // creation interface: VA-API is hardware or nothing.
  static std::unique_ptr<H264EncoderVT> create(const VideoSettings& videoSettings,
                                               bool hwAccelerated, H264EncoderSession session,
                                               const std::string& device = {});

  // Opens a VA-API device (`device`: a DRM render node; empty: libva's choice)
  // and a 1920 x 1080 h264_vaapi encoder on it.
  static bool isHWAcceleratedEncoderAvailable(const std::string& device = {});
  static void logSupportedEncoders();

  ~H264EncoderVT() override;

  bool isHWAccelerated() const override { return isHWAccelerated_; }
  uint32_t streamWidth() const override { return videoSettings_.width; }
  uint32_t streamHeight() const override { return videoSettings_.height; }
  uint32_t maxKeyFrameInterval() const override { return videoSettings_.maxKeyFrameInterval; }

  void encodeFrameWithPixelBuffer(const PixelBufferRef& buffer, int64_t captureTimeNs,
                                  bool isNewHLSSegment) override;
  void setDataRateSettings(const DataRateSettings& settings) override;
  // Flushes and closes the encoder; later frames fail to submit.
  void stop();

 private:
  struct Impl;
  H264EncoderVT(const VideoSettings& videoSettings, H264EncoderSession session);
  bool open();
  void updateEncodingSessionDataRate();
  void logDataRate();
  void drainPackets();

  VideoSettings videoSettings_;
  DataRateSettings currentDataRateSettings_;
  DataRateControlPeriod currentPeriod_;
  uint32_t nFailedFramesInRow_ = 0;
  bool isHWAccelerated_ = false;
  std::unique_ptr<Impl> impl_;
};

}  // namespace kst
