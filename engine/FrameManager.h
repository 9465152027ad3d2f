// FrameManager: the transport-stream muxer's two input queues.
//
// The H.264 encoders push access units, the audio pipeline pushes AAC frames
// (with ADTS headers), and the muxer pops them. Pushes come from any thread and
// take only their own queue's lock; the muxer pops under its own mutex first
// (lock order: muxer mutex, then a queue mutex). The front fields are cached in
// atomics so the muxer can read them without a queue lock.
//
// Bounds and drop rules (a TV that stops reading must not grow memory for ever):
// - video: at most kMaxQueuedVideoBytes. A frame that does not fit is dropped,
//   and so is every later frame up to the next key frame, because a decoder
//   cannot use frames that refer to a dropped one.
// - audio: at most kMaxQueuedAudioBytes. A chunk that does not fit is dropped;
//   every ADTS frame decodes on its own.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>

#include "platform/SharedBytes.h"

namespace kst {

// One encoded media unit in a queue.
struct DataChunk {
  SharedBytes data;              // Annex B access unit, or an AAC frame with its ADTS header
  int64_t captureTime = 0;       // host-clock ns
  int64_t pts = 0;               // ns since the session's start (stream clock)
  bool isNewHLSSegment = false;  // video only: may begin a new HLS segment

  size_t size() const { return data.size(); }
};

class FrameManager {
 public:
  static constexpr uint64_t kMaxQueuedVideoBytes = 64ull << 20;
  static constexpr uint64_t kMaxQueuedAudioBytes = 4ull << 20;

  FrameManager() = default;
  ~FrameManager();
  FrameManager(const FrameManager&) = delete;
  FrameManager& operator=(const FrameManager&) = delete;

  // Appends an access unit. False when refused: terminated, or dropped by the
  // bound above. `isKeyFrame` lets the queue resume at a key frame after a drop.
  bool pushVideoFrame(SharedBytes data, int64_t captureTime, int64_t pts, bool isNewHLSSegment,
                      bool isKeyFrame);
  // Appends an AAC frame (with its ADTS header). False when refused.
  bool pushAudioDataChunk(SharedBytes data, int64_t captureTime, int64_t pts);

  // The oldest chunk, or none when the queue is empty or terminated.
  std::optional<DataChunk> popVideoFrame();
  std::optional<DataChunk> popAudioDataChunk();

  // One-way: pushes are refused, pops answer nothing, queued chunks are dropped.
  void terminate();
  bool isTerminated() const { return terminated_.load(std::memory_order_acquire); }

  // Cached from the oldest queued chunk; 0 / false when the queue is empty.
  int64_t frontVideoCaptureTime() const {
    return frontVideoCaptureTime_.load(std::memory_order_acquire);
  }
  bool frontVideoIsNewHLSSegment() const {
    return frontVideoIsNewHLSSegment_.load(std::memory_order_acquire);
  }
  uint64_t videoCount() const { return videoCount_.load(std::memory_order_acquire); }
  int64_t frontAudioCaptureTime() const {
    return frontAudioCaptureTime_.load(std::memory_order_acquire);
  }
  uint64_t audioCount() const { return audioCount_.load(std::memory_order_acquire); }

  uint64_t bufferedVideoBytes() const {
    return bufferedVideoBytes_.load(std::memory_order_acquire);
  }
  uint64_t bufferedAudioBytes() const {
    return bufferedAudioBytes_.load(std::memory_order_acquire);
  }
  // Frames and chunks refused by the bounds since creation.
  uint64_t droppedVideoFrames() const {
    return droppedVideoFrames_.load(std::memory_order_relaxed);
  }
  uint64_t droppedAudioChunks() const {
    return droppedAudioChunks_.load(std::memory_order_relaxed);
  }

 private:
  void refreshVideoFrontLocked();
  void refreshAudioFrontLocked();

  std::atomic<bool> terminated_{false};

  std::mutex videoMutex_;
  std::deque<DataChunk> videoQueue_;
  bool videoWaitsForKeyFrame_ = false;
  std::mutex audioMutex_;
  std::deque<DataChunk> audioQueue_;

  std::atomic<int64_t> frontVideoCaptureTime_{0};
  std::atomic<bool> frontVideoIsNewHLSSegment_{false};
  std::atomic<uint64_t> videoCount_{0};
  std::atomic<int64_t> frontAudioCaptureTime_{0};
  std::atomic<uint64_t> audioCount_{0};
  std::atomic<uint64_t> bufferedVideoBytes_{0};
  std::atomic<uint64_t> bufferedAudioBytes_{0};
  std::atomic<uint64_t> droppedVideoFrames_{0};
  std::atomic<uint64_t> droppedAudioChunks_{0};
};

}  // namespace kst
