/*
 * Queues encoded video and audio in two byte-bounded FIFOs with a lock each. A push passes
 * pushLocked()'s admission rules, then signalPush() counts it, wakes waiters and runs onPush_; a
 * pop takes the oldest chunk. Each change to a queue's chunks ends in refreshFrontLocked(), which
 * keeps the atomics behind the header's lock-free getters in step. terminate() closes both queues
 * for good, while dropQueued() only empties them.
 */
#include "engine/FrameManager.h"

namespace kst {

FrameManager::~FrameManager() { terminate(); }

bool FrameManager::pushVideoFrame(SharedBytes data, int64_t captureTime, int64_t pts,
                                  bool isNewHLSSegment, bool isKeyFrame) {
  return push(video_, DataChunk{std::move(data), captureTime, pts, isNewHLSSegment},
              kMaxQueuedVideoBytes, isKeyFrame, true);
}

bool FrameManager::pushAudioDataChunk(SharedBytes data, int64_t captureTime, int64_t pts) {
  // Audio counts as a key frame and asks for none after a drop, so one lost chunk blocks nothing
  // later.
  return push(audio_, DataChunk{std::move(data), captureTime, pts, false}, kMaxQueuedAudioBytes,
              true, false);
}

std::optional<DataChunk> FrameManager::popVideoFrame() { return pop(video_); }
std::optional<DataChunk> FrameManager::popAudioDataChunk() { return pop(audio_); }

bool FrameManager::push(Queue& queue, DataChunk chunk, uint64_t bound, bool isKeyFrame,
                        bool needsKeyFrameAfterDrop) {
  {
    std::lock_guard lock(queue.mutex);
    if (!pushLocked(queue, std::move(chunk), bound, isKeyFrame, needsKeyFrameAfterDrop))
      return false;
  }
  // Done after the queue lock is released: onPush_ may take the muxer's mutex, which must come
  // before a queue lock.
  signalPush();
  return true;
}

void FrameManager::signalPush() {
  {
    std::lock_guard lock(signalMutex_);
    // Counted under the signal lock; otherwise the push could fall between a waiter's test and its
    // sleep, and the wake-up would be lost.
    pushCount_.fetch_add(1, std::memory_order_acq_rel);
  }
  signal_.notify_all();
  if (onPush_) onPush_();
}

bool FrameManager::waitForPushAfter(uint64_t seenPushCount) {
  std::unique_lock lock(signalMutex_);
  signal_.wait(lock, [&] { return isTerminated() || pushCount_.load() != seenPushCount; });
  return !isTerminated();
}

bool FrameManager::pushLocked(Queue& queue, DataChunk chunk, uint64_t bound, bool isKeyFrame,
                              bool needsKeyFrameAfterDrop) {
  if (isTerminated()) return false;
  const uint64_t size = chunk.size();
  const bool waiting = queue.waitsForKeyFrame && !isKeyFrame;
  // With 63 MiB queued, a 2 MiB video key frame exceeds the 64 MiB bound and is dropped; a small
  // delta frame after it would fit but is refused too, until a key frame fits.
  if (waiting || queue.bytes.load(std::memory_order_relaxed) + size > bound) {
    queue.waitsForKeyFrame = needsKeyFrameAfterDrop;
    queue.dropped.fetch_add(1, std::memory_order_relaxed);
    return false;
  }
  queue.waitsForKeyFrame = false;
  queue.chunks.push_back(std::move(chunk));
  queue.bytes.fetch_add(size, std::memory_order_acq_rel);
  refreshFrontLocked(queue);
  return true;
}

std::optional<DataChunk> FrameManager::pop(Queue& queue) {
  std::lock_guard lock(queue.mutex);
  if (isTerminated() || queue.chunks.empty()) return std::nullopt;
  DataChunk chunk = std::move(queue.chunks.front());
  queue.chunks.pop_front();
  // The count always holds at least this chunk's size: it was added at the push.
  queue.bytes.fetch_sub(chunk.size(), std::memory_order_acq_rel);
  refreshFrontLocked(queue);
  return chunk;
}

void FrameManager::terminate() {
  {
    std::scoped_lock lock(video_.mutex, audio_.mutex);
    // Set under both queue locks: a push either got in before and is cleared here, or sees the
    // flag and is refused.
    terminated_.store(true, std::memory_order_release);
    clearLocked(video_);
    clearLocked(audio_);
  }
  {
    // Under the signal lock, so a waiter that has just checked the flag is
    // already waiting when the notification comes.
    std::lock_guard lock(signalMutex_);
  }
  signal_.notify_all();
}

void FrameManager::dropQueued() {
  std::scoped_lock lock(video_.mutex, audio_.mutex);
  // Later frames may refer to dropped ones (here or already packetised).
  video_.waitsForKeyFrame = true;
  video_.dropped.fetch_add(video_.chunks.size(), std::memory_order_relaxed);
  audio_.dropped.fetch_add(audio_.chunks.size(), std::memory_order_relaxed);
  clearLocked(video_);
  clearLocked(audio_);
}

void FrameManager::clearLocked(Queue& queue) {
  queue.chunks.clear();
  queue.bytes.store(0, std::memory_order_release);
  refreshFrontLocked(queue);
}

void FrameManager::refreshFrontLocked(Queue& queue) {
  const bool empty = queue.chunks.empty();
  // Separate stores: a reader without the lock may briefly see the new front with the old count.
  queue.frontCaptureTime.store(empty ? 0 : queue.chunks.front().captureTime,
                               std::memory_order_release);
  queue.frontIsNewHLSSegment.store(!empty && queue.chunks.front().isNewHLSSegment,
                                   std::memory_order_release);
  queue.count.store(queue.chunks.size(), std::memory_order_release);
}

}  // namespace kst
