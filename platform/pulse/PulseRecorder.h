// Records signed 16-bit interleaved PCM from a Pulse source (for example a
// sink's monitor) and hands each chunk over with the host-clock time of its
// first sample.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "platform/Result.h"

namespace kst::pulse {

class PulseRecorder {
 public:
  // Runs on the recorder's own Pulse thread; must not block for long.
  // firstSampleNs is CLOCK_MONOTONIC, from the server's latency report.
  using DataHandler =
      std::function<void(const int16_t* samples, size_t frames, int64_t firstSampleNs)>;

  static Result<std::unique_ptr<PulseRecorder>> start(const std::string& applicationName,
                                                      const std::string& source,
                                                      uint32_t sampleRate, uint8_t channels,
                                                      DataHandler handler,
                                                      std::function<void()> onOverflow = nullptr);
  // Stops the stream; no handler call runs after it returns.
  ~PulseRecorder();
  PulseRecorder(const PulseRecorder&) = delete;
  PulseRecorder& operator=(const PulseRecorder&) = delete;

  uint32_t sampleRate() const;
  uint8_t channels() const;

 private:
  struct Impl;
  explicit PulseRecorder(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace kst::pulse
