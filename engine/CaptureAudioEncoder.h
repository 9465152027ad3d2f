// Turns recorded PCM into AAC-LC access units (FFmpeg's "aac" encoder, 44.1 kHz
// stereo, constant bit rate) on one continuous timeline of host time: a gap in
// the input is filled with silence and an overlap is cut, so the AAC times
// never jump or go back. Used on the audio capture queue only.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>

#include "engine/CaptureTypes.h"
#include "platform/Result.h"

namespace kst {

class CaptureAudioEncoder {
 public:
  using Output = std::function<void(std::shared_ptr<const AACSampleBuffer>)>;
  static constexpr uint32_t kSampleRate = 44100;
  static constexpr uint32_t kChannels = 2;
  static constexpr int64_t kBitRate = 128'000;

  // Input: signed 16-bit interleaved PCM at inputRate with inputChannels.
  // The timeline starts at startNs.
  static Result<std::unique_ptr<CaptureAudioEncoder>> create(uint32_t inputRate,
                                                             uint32_t inputChannels,
                                                             int64_t startNs, Output output);
  ~CaptureAudioEncoder();
  CaptureAudioEncoder(const CaptureAudioEncoder&) = delete;
  CaptureAudioEncoder& operator=(const CaptureAudioEncoder&) = delete;

  // PCM whose first sample was taken at firstSampleNs.
  void push(const int16_t* pcm, size_t frames, int64_t firstSampleNs);
  // Silence from the end of the timeline up to untilNs.
  void fillSilenceUntil(int64_t untilNs);
  // Host time just after the last sample placed.
  int64_t timelineEndNs() const;

 private:
  struct Impl;
  explicit CaptureAudioEncoder(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace kst
