// The engine side of the capture, as the capture tests need it: a host that
// records stop requests and a consumer that keeps what it is given.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "engine/AudioDriverManager.h"
#include "engine/CaptureTypes.h"
#include "platform/Clock.h"
#include "support/WaitUntil.h"

namespace kst::test {

// A driver keeper that neither reads nor downloads a list.
inline AudioDriverManager::Options offlineDriverOptions() {
  // Left on, loading would make tests depend on a list from outside them.
  AudioDriverManager::Options o;
  o.loadOnInit = false;
  return o;
}

// Keeps just the newest video frame with its orientation, but each audio sample in order of
// arrival. One mutex guards what deliveries write and readers copy, so a test may poll while
// another thread delivers.
class RecordingConsumer : public CaptureSampleConsumer {
 public:
  // Read without the mutex, as is x264, so a test sets both before another thread can ask for
  // them.
  CaptureVideoSettings settings{1920, 1080, 30};
  bool x264 = true;

  CaptureVideoSettings videoSettings() const override { return settings; }
  bool isUsingX264Encoder() const override { return x264; }
  void updateCurrentVideoFrame(std::shared_ptr<const CapturedFrame> frame,
                               int orientation) override {
    std::lock_guard lock(mutex_);
    latest_ = std::move(frame);
    lastOrientation_ = orientation;
    ++frames_;
  }
  void deliverAudioSample(std::shared_ptr<const AACSampleBuffer> sample) override {
    std::lock_guard lock(mutex_);
    audio_.push_back(std::move(sample));
  }

  std::shared_ptr<const CapturedFrame> latest() const {
    std::lock_guard lock(mutex_);
    return latest_;
  }
  size_t frameCount() const {
    std::lock_guard lock(mutex_);
    return frames_;
  }
  // Returns a copy of the vector, so a caller can walk it while more samples are appended; the
  // samples themselves stay shared.
  std::vector<std::shared_ptr<const AACSampleBuffer>> audio() const {
    std::lock_guard lock(mutex_);
    return audio_;
  }

 private:
  mutable std::mutex mutex_;
  std::shared_ptr<const CapturedFrame> latest_;
  int lastOrientation_ = 0;
  size_t frames_ = 0;
  std::vector<std::shared_ptr<const AACSampleBuffer>> audio_;
};

class RecordingHost : public CaptureEngineHost {
 public:
  std::atomic<uint32_t> displayID{0};
  std::atomic<int64_t> window{-1};
  std::shared_ptr<RecordingConsumer> consumer = std::make_shared<RecordingConsumer>();
  std::atomic<int> stopRequests{0};

  uint32_t capturedDisplayID() const override { return displayID; }
  int64_t capturedWindowNumber() const override { return window; }
  void setCapturedWindowNumber(int64_t w) override { window = w; }
  std::shared_ptr<CaptureSampleConsumer> sampleProcessor() const override { return consumer; }
  // Completes on the caller's thread before returning, so a caller must not hold a lock that its
  // completion takes. The count rises first, and a completion that reads it sees its own request
  // included.
  void stopMirroringWithCompletionBlock(std::function<void()> completion) override {
    ++stopRequests;
    completion();
  }
};

}  // namespace kst::test
