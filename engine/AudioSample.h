// The audio sample buffer that sound capture hands to the audio pipeline, and
// the format description that travels with AAC into the CMAF muxer.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "platform/SharedBytes.h"

namespace kst {

constexpr uint32_t fourCC(const char (&c)[5]) {
  return (uint32_t(uint8_t(c[0])) << 24) | (uint32_t(uint8_t(c[1])) << 16) |
         (uint32_t(uint8_t(c[2])) << 8) | uint32_t(uint8_t(c[3]));
}

constexpr uint32_t kAudioFormatAAC = fourCC("aac ");        // MPEG-4 AAC, raw frames
constexpr uint32_t kAudioFormatAACFramed = fourCC("aacf");  // AAC, also passed through
constexpr uint32_t kAudioFormatLinearPCM = fourCC("lpcm");

// An audio stream description with its codec configuration.
struct AudioFormatDescription {
  double sampleRate = 0;
  uint32_t formatID = 0;
  uint32_t formatFlags = 0;
  uint32_t bytesPerPacket = 0;
  uint32_t framesPerPacket = 0;
  uint32_t bytesPerFrame = 0;
  uint32_t channelsPerFrame = 0;
  uint32_t bitsPerChannel = 0;
  // For AAC: an MPEG-4 ES descriptor (ISO/IEC 14496-1) carrying the AudioSpecificConfig.
  std::vector<uint8_t> magicCookie;
};

// One buffer of captured sound. For AAC, one raw frame without ADTS header.
struct AudioSampleBuffer {
  bool isValid = true;
  bool dataIsReady = true;
  std::shared_ptr<const AudioFormatDescription> formatDescription;
  int64_t presentationTimeNs = 0;  // capture time on the host clock
  // The block buffer's pieces: empty means no block buffer; more than one
  // piece means the data is not contiguous.
  std::vector<SharedBytes> blocks;
};

}  // namespace kst
