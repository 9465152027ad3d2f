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
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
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

  // `onPush` runs after every accepted push, outside the queue locks (the
  // muxer wakes its readers with it).
  explicit FrameManager(std::function<void()> onPush = {}) : onPush_(std::move(onPush)) {}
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

  // One-way: pushes are refused, pops answer nothing, queued chunks are dropped;
  // every wait below ends.
  void terminate();
  // Drops every queued chunk (a stale backlog, with what the muxer made of
  // it); video resumes at a key frame.
  void dropQueued();

  // Accepted pushes (video and audio) since creation. A waiter reads it, looks
  // at the queues, and then waits for a push after the count it read.
  uint64_t pushCount() const { return load(pushCount_); }
  // Blocks until a push after `seenPushCount` (at once when there was one) or
  // termination; false when terminated. Takes no queue lock, so it may be
  // called under the muxer's mutex.
  bool waitForPushAfter(uint64_t seenPushCount);
  bool isTerminated() const { return terminated_.load(std::memory_order_acquire); }

  // Cached from the oldest queued chunk; 0 / false when the queue is empty.
  int64_t frontVideoCaptureTime() const { return load(video_.frontCaptureTime); }
  bool frontVideoIsNewHLSSegment() const { return load(video_.frontIsNewHLSSegment); }
  uint64_t videoCount() const { return load(video_.count); }
  int64_t frontAudioCaptureTime() const { return load(audio_.frontCaptureTime); }
  uint64_t audioCount() const { return load(audio_.count); }

  uint64_t bufferedVideoBytes() const { return load(video_.bytes); }
  uint64_t bufferedAudioBytes() const { return load(audio_.bytes); }
  // Frames and chunks refused by the bounds since creation.
  uint64_t droppedVideoFrames() const { return load(video_.dropped); }
  uint64_t droppedAudioChunks() const { return load(audio_.dropped); }

 private:
  // One locked queue with its cached front; the atomics are written under `mutex`.
  struct Queue {
    std::mutex mutex;
    std::deque<DataChunk> chunks;
    bool waitsForKeyFrame = false;  // video only
    std::atomic<int64_t> frontCaptureTime{0};
    std::atomic<bool> frontIsNewHLSSegment{false};
    std::atomic<uint64_t> count{0};
    std::atomic<uint64_t> bytes{0};
    std::atomic<uint64_t> dropped{0};
  };
  template <class T>
  static T load(const std::atomic<T>& value) {
    return value.load(std::memory_order_acquire);
  }
  // Appends under the queue's lock unless terminated or over `bound`.
  bool push(Queue& queue, DataChunk chunk, uint64_t bound, bool isKeyFrame,
            bool needsKeyFrameAfterDrop);
  bool pushLocked(Queue& queue, DataChunk chunk, uint64_t bound, bool isKeyFrame,
                  bool needsKeyFrameAfterDrop);
  std::optional<DataChunk> pop(Queue& queue);
  static void clearLocked(Queue& queue);
  static void refreshFrontLocked(Queue& queue);

  void signalPush();

  const std::function<void()> onPush_;
  std::atomic<bool> terminated_{false};
  // Wakes waiters on pushes and termination; a leaf lock.
  std::mutex signalMutex_;
  std::condition_variable signal_;
  std::atomic<uint64_t> pushCount_{0};
  Queue video_;
  Queue audio_;
};

}  // namespace kst
