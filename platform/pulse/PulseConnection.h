// A connection to the PulseAudio server (or PipeWire's Pulse server) with
// blocking calls for the sound-output questions the engine asks. It runs a
// threaded main loop of its own; calls may come from any thread but never
// from one of its callbacks.
//
// Devices are named by sink name, never by index: indexes do not survive a
// restart of the server.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/Result.h"

namespace kst::pulse {

struct SinkInfo {
  uint32_t index = 0;
  std::string name;
  std::string description;
  std::string monitorSource;  // the source that records what the sink plays
  bool mute = false;
  double volume = 0;  // average of the channels, 1.0 = 100 %
};

class PulseConnection {
 public:
  static constexpr const char* kErrorDomain = "PulseAudio";

  // The server of $PULSE_SERVER, else the user's default; never starts one.
  // Fails within timeoutMs when none answers.
  static Result<std::unique_ptr<PulseConnection>> connect(const std::string& applicationName,
                                                          int64_t timeoutMs = 2000);
  ~PulseConnection();
  PulseConnection(const PulseConnection&) = delete;
  PulseConnection& operator=(const PulseConnection&) = delete;

  // False once the server went away.
  bool isConnected() const;

  Result<std::string> defaultSinkName();
  Result<std::vector<SinkInfo>> sinks();
  Result<void> setDefaultSink(const std::string& name);
  Result<void> setSinkMute(const std::string& name, bool mute);
  Result<void> setSourceMute(const std::string& name, bool mute);
  // Sets every channel to volume (1.0 = 100 %).
  Result<void> setSinkVolume(const std::string& name, double volume);
  Result<void> setSourceVolume(const std::string& name, double volume);

 private:
  struct Impl;
  explicit PulseConnection(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace kst::pulse
