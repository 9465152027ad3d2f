// The latency catch-up ("acceleration") of one session: when the TV plays
// further behind live than a margin allows, a window of capture time is
// skipped (no frames, no sound) and the stream's presentation times jump by
// what was skipped, so the TV lands closer to live.
//
// Holds the margin, the running window and the last one's end; decides
// whether a reported delay or the sender's backlog opens a window and how the
// first frame after it closes it. Times come from the injected clock.
//
// Threads: any; one mutex guards the state and is never held while calling
// out. The sample processor owns it and may call it with its own settings
// lock held (never the other way round).
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>

#include "platform/Clock.h"

namespace kst {

class PlaybackCatchUp {
 public:
  // The margin grows by this each time a reported delay opens a window.
  static constexpr int64_t kMarginStepNs = 250 * kNsPerMs;

  explicit PlaybackCatchUp(Clock& clock) : clock_(clock) {}

  // Below zero: catching up is off.
  int64_t marginNs() const;
  void setMarginNs(int64_t margin);
  void addToMarginNs(int64_t delta);
  int64_t lastDelayNs() const;
  int64_t startNs() const;  // 0: no window runs
  int64_t endNs() const;
  int64_t lastEndNs() const;

  // Whether a frame captured at `t` falls inside the running window (its last
  // frame interval excluded, so the frame that ends the window is delivered).
  bool isSkipping(int64_t t, int64_t frameNs) const;
  // Whether a TV position report is worth reading: catching up is on and no window runs.
  bool takesReports() const;

  // A delay the TV reported. Answers the margin to measure the skip against
  // when a window should open: the delay passes the margin (and grew by a
  // second since the last report), or passes it by a second, or `always`.
  // Otherwise remembers the delay and answers none.
  std::optional<int64_t> wantsWindowForDelay(int64_t delayNs, bool always);
  // Opens a window of `skipNs` from now for a reported delay, when it skips
  // more than a frame and none runs; the margin grows by kMarginStepNs.
  // Answers the window's start.
  std::optional<int64_t> openForDelay(int64_t delayNs, int64_t skipNs, int64_t frameNs);

  struct Backlog {
    double bufferedSec;
    double skipSec;
  };
  // The sender holds stream data captured since `earliestNs`: answers what is
  // buffered and the seconds to skip when more than `marginSec` is buffered,
  // the last window ended over 2 s ago and none runs.
  std::optional<Backlog> skipForSenderBacklog(int64_t earliestNs, double marginSec,
                                              double maxSkipSec) const;
  // Opens a window of `skipNs` from now unless one runs; answers its start.
  std::optional<int64_t> open(int64_t skipNs);

  // The first frame at or after the window's start ends it. Answers the time
  // skipped: never so much that the frame would come less than one interval
  // after the last delivered one (presentation times never repeat or run back).
  std::optional<int64_t> closeAtFrame(int64_t t, int64_t lastDeliveredNs, int64_t intervalNs);

 private:
  Clock& clock_;
  mutable std::mutex mutex_;
  int64_t marginNs_ = -1;
  int64_t lastDelayNs_ = 0;
  int64_t startNs_ = 0;
  int64_t endNs_ = 0;
  int64_t lastEndNs_ = 0;
};

}  // namespace kst
