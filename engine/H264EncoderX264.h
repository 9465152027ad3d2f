// The x264 software encoder: Annex B with delimiters and repeated headers,
// baseline-friendly CAVLC at the "main" profile, no B-frames, no look-ahead.
#pragma once

#include <memory>

#include "engine/H264Encoder.h"

namespace kst {

class H264EncoderX264 : public H264Encoder {
 public:
  H264EncoderX264(const VideoSettings& videoSettings, H264EncoderSession session);
  ~H264EncoderX264() override;

  bool isX264Encoder() const override { return true; }
  uint32_t streamWidth() const override { return videoSettings_.width; }
  uint32_t streamHeight() const override { return videoSettings_.height; }
  uint32_t maxKeyFrameInterval() const override { return videoSettings_.maxKeyFrameInterval; }
  // Whether x264 opened; frames are dropped when not.
  bool isOpen() const;

  // Frames of another size than the stream are scaled to fit, centred on black.
  void encodeFrameWithPixelBuffer(const PixelBufferRef& buffer, int64_t captureTimeNs,
                                  bool isNewHLSSegment) override;

 private:
  struct Impl;
  void initializeEncoder();

  VideoSettings videoSettings_;
  std::unique_ptr<Impl> impl_;
};

}  // namespace kst
