#include "engine/FrameManager.h"

namespace kst {

FrameManager::~FrameManager() { terminate(); }

bool FrameManager::pushVideoFrame(SharedBytes data, int64_t captureTime, int64_t pts,
                                  bool isNewHLSSegment, bool isKeyFrame) {
  std::lock_guard lock(videoMutex_);
  if (isTerminated()) return false;
  const uint64_t size = data.size();
  if (videoWaitsForKeyFrame_ && !isKeyFrame) {
    droppedVideoFrames_.fetch_add(1, std::memory_order_relaxed);
    return false;
  }
  if (bufferedVideoBytes_.load(std::memory_order_relaxed) + size > kMaxQueuedVideoBytes) {
    videoWaitsForKeyFrame_ = true;
    droppedVideoFrames_.fetch_add(1, std::memory_order_relaxed);
    return false;
  }
  videoWaitsForKeyFrame_ = false;
  videoQueue_.push_back(DataChunk{std::move(data), captureTime, pts, isNewHLSSegment});
  bufferedVideoBytes_.fetch_add(size, std::memory_order_acq_rel);
  refreshVideoFrontLocked();
  return true;
}

bool FrameManager::pushAudioDataChunk(SharedBytes data, int64_t captureTime, int64_t pts) {
  std::lock_guard lock(audioMutex_);
  if (isTerminated()) return false;
  const uint64_t size = data.size();
  if (bufferedAudioBytes_.load(std::memory_order_relaxed) + size > kMaxQueuedAudioBytes) {
    droppedAudioChunks_.fetch_add(1, std::memory_order_relaxed);
    return false;
  }
  audioQueue_.push_back(DataChunk{std::move(data), captureTime, pts, false});
  bufferedAudioBytes_.fetch_add(size, std::memory_order_acq_rel);
  refreshAudioFrontLocked();
  return true;
}

std::optional<DataChunk> FrameManager::popVideoFrame() {
  std::lock_guard lock(videoMutex_);
  if (isTerminated() || videoQueue_.empty()) return std::nullopt;
  DataChunk chunk = std::move(videoQueue_.front());
  videoQueue_.pop_front();
  // The count always holds at least this chunk's size: it was added at the push.
  bufferedVideoBytes_.fetch_sub(chunk.size(), std::memory_order_acq_rel);
  refreshVideoFrontLocked();
  return chunk;
}

std::optional<DataChunk> FrameManager::popAudioDataChunk() {
  std::lock_guard lock(audioMutex_);
  if (isTerminated() || audioQueue_.empty()) return std::nullopt;
  DataChunk chunk = std::move(audioQueue_.front());
  audioQueue_.pop_front();
  bufferedAudioBytes_.fetch_sub(chunk.size(), std::memory_order_acq_rel);
  refreshAudioFrontLocked();
  return chunk;
}

void FrameManager::terminate() {
  std::scoped_lock lock(videoMutex_, audioMutex_);
  terminated_.store(true, std::memory_order_release);
  videoQueue_.clear();
  audioQueue_.clear();
  bufferedVideoBytes_ = 0;
  bufferedAudioBytes_ = 0;
  refreshVideoFrontLocked();
  refreshAudioFrontLocked();
}

void FrameManager::refreshVideoFrontLocked() {
  const bool empty = videoQueue_.empty();
  frontVideoCaptureTime_.store(empty ? 0 : videoQueue_.front().captureTime,
                               std::memory_order_release);
  frontVideoIsNewHLSSegment_.store(!empty && videoQueue_.front().isNewHLSSegment,
                                   std::memory_order_release);
  videoCount_.store(videoQueue_.size(), std::memory_order_release);
}

void FrameManager::refreshAudioFrontLocked() {
  const bool empty = audioQueue_.empty();
  frontAudioCaptureTime_.store(empty ? 0 : audioQueue_.front().captureTime,
                               std::memory_order_release);
  audioCount_.store(audioQueue_.size(), std::memory_order_release);
}

}  // namespace kst
