/*
 * Tracks one skip window at a time, by which playback that lags catches up, and the delay margin
 * that decides when a window is due. A caller asks wantsWindowForDelay or skipForSenderBacklog,
 * then opens a window with openForDelay or open; isSkipping tells which frames fall in it, and
 * closeAtFrame ends it. A startNs_ of 0 means no window is open, and mutex_ guards all of this
 * state.
 */
#include "engine/PlaybackCatchUp.h"

#include <algorithm>

namespace kst {

int64_t PlaybackCatchUp::marginNs() const {
  std::lock_guard lock(mutex_);
  return marginNs_;
}
void PlaybackCatchUp::setMarginNs(int64_t margin) {
  std::lock_guard lock(mutex_);
  marginNs_ = margin;
}
void PlaybackCatchUp::addToMarginNs(int64_t delta) {
  std::lock_guard lock(mutex_);
  marginNs_ += delta;
}
int64_t PlaybackCatchUp::lastDelayNs() const {
  std::lock_guard lock(mutex_);
  return lastDelayNs_;
}
// Start and end read by two calls may belong to different windows, as the lock is released in
// between; isSkipping compares both under one lock.
int64_t PlaybackCatchUp::startNs() const {
  std::lock_guard lock(mutex_);
  return startNs_;
}
int64_t PlaybackCatchUp::endNs() const {
  std::lock_guard lock(mutex_);
  return endNs_;
}
int64_t PlaybackCatchUp::lastEndNs() const {
  std::lock_guard lock(mutex_);
  return lastEndNs_;
}

bool PlaybackCatchUp::isSkipping(int64_t t, int64_t frameNs) const {
  std::lock_guard lock(mutex_);
  // The window ends one frame early: from 1000 to 1500 ms with 20 ms frames, a frame at 1480 is no
  // longer skipped.
  return startNs_ != 0 && startNs_ < t && t < endNs_ - frameNs;
}

// A negative margin turns delay reports off.
bool PlaybackCatchUp::takesReports() const {
  std::lock_guard lock(mutex_);
  return marginNs_ >= 0 && startNs_ == 0;
}

std::optional<int64_t> PlaybackCatchUp::wantsWindowForDelay(int64_t delayNs, bool always) {
  const int64_t now = clock_.nowNs();
  std::lock_guard lock(mutex_);
  if (marginNs_ < 0 || startNs_ != 0) return std::nullopt;
  // A report within a second after a window ended still sees its effect to come.
  if (lastEndNs_ < now && now - lastEndNs_ < kNsPerSec) return std::nullopt;
  // With a 2 s margin and a last delay of 1.5 s, 2.3 s is only remembered, while 3.1 s asks for a
  // window. `always` overrides these limits but not the refusals above.
  if ((delayNs > marginNs_ && delayNs > lastDelayNs_ + kNsPerSec) ||
      delayNs > marginNs_ + kNsPerSec || always) {
    return marginNs_;
  }
  lastDelayNs_ = delayNs;
  return std::nullopt;
}

std::optional<int64_t> PlaybackCatchUp::openForDelay(int64_t delayNs, int64_t skipNs,
                                                     int64_t frameNs) {
  const int64_t now = clock_.nowNs();
  std::lock_guard lock(mutex_);
  std::optional<int64_t> opened;
  // A skip of one frame or less opens nothing, yet the delay is still remembered. Each window
  // opened here raises the margin, so the next one needs a longer delay.
  if (skipNs > frameNs && startNs_ == 0) {
    startNs_ = now;
    endNs_ = now + skipNs;
    marginNs_ += kMarginStepNs;
    opened = now;
  }
  lastDelayNs_ = delayNs;
  return opened;
}

std::optional<PlaybackCatchUp::Backlog> PlaybackCatchUp::skipForSenderBacklog(
    int64_t earliestNs, double marginSec, double maxSkipSec) const {
  const int64_t now = clock_.nowNs();
  const double buffered =
      earliestNs != 0 && earliestNs < now ? static_cast<double>(now - earliestNs) / 1e9 : 0;
  std::lock_guard lock(mutex_);
  // Only answers and opens nothing, so the state may change before the caller's open, which checks
  // startNs_ again.
  if (!(lastEndNs_ < now && marginSec > 0 && marginSec < buffered &&
        now - lastEndNs_ > 2 * kNsPerSec && startNs_ == 0)) {
    return std::nullopt;
  }
  // Leaves at least 0.1 s buffered: 1.5 s allows a skip of 1.4 s, if maxSkipSec permits.
  return Backlog{buffered, std::min(maxSkipSec, buffered - 0.1)};
}

std::optional<int64_t> PlaybackCatchUp::open(int64_t skipNs) {
  const int64_t now = clock_.nowNs();
  std::lock_guard lock(mutex_);
  if (startNs_ != 0) return std::nullopt;
  startNs_ = now;
  endNs_ = now + skipNs;
  return now;
}

// Returns the time really left out, not the planned length. For a window from 1000 ms, a frame at
// 1500, the last delivered at 1010 and a 20 ms interval, that is 470 ms.
std::optional<int64_t> PlaybackCatchUp::closeAtFrame(int64_t t, int64_t lastDeliveredNs,
                                                     int64_t intervalNs) {
  std::lock_guard lock(mutex_);
  if (startNs_ == 0 || t < startNs_) return std::nullopt;
  int64_t skipped = t - startNs_;
  // The window may open before the last frame's grid time (or on it).
  if (lastDeliveredNs != 0)
    skipped = std::clamp<int64_t>(t - lastDeliveredNs - intervalNs, 0, skipped);
  startNs_ = endNs_ = 0;
  lastEndNs_ = t;
  return skipped;
}

}  // namespace kst
