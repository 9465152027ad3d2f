// Shared between the Pulse layer's files: the threaded main loop and context.
#pragma once

#include <pulse/pulseaudio.h>

#include <string>

#include "platform/Result.h"

namespace kst::pulse {

struct PulseLoop {
  pa_threaded_mainloop* loop = nullptr;
  pa_context* context = nullptr;

  ~PulseLoop();
  // Starts the loop and connects; the error says why not.
  Result<void> connect(const std::string& applicationName, int64_t timeoutMs);
  Error error(const std::string& what) const;
  bool contextGood() const;
};

class PulseLock {
 public:
  explicit PulseLock(pa_threaded_mainloop* loop) : loop_(loop) { pa_threaded_mainloop_lock(loop_); }
  ~PulseLock() { pa_threaded_mainloop_unlock(loop_); }
  PulseLock(const PulseLock&) = delete;
  PulseLock& operator=(const PulseLock&) = delete;

 private:
  pa_threaded_mainloop* loop_;
};

}  // namespace kst::pulse
