// x264 standing in for the hardware encoder, which cannot run here: the
// stream is then one a receiver app takes (no "noHWEncoder" address).
#pragma once

#include "engine/H264EncoderX264.h"

namespace kst::test {

class HardwareEncoderStandIn : public H264EncoderX264 {
 public:
  using H264EncoderX264::H264EncoderX264;
  bool isHWAccelerated() const override { return true; }
  bool isX264Encoder() const override { return false; }
};

}  // namespace kst::test
