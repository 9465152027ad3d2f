// The catch-up window on its own, in virtual time: when a reported delay
// opens one, how the first frame after it closes it, and the sender-backlog rule.
#include "engine/PlaybackCatchUp.h"

#include <gtest/gtest.h>

namespace kst {
namespace {

constexpr int64_t kFrameNs = kNsPerSec / 30;

TEST(PlaybackCatchUpTest, ReportedDelaysOpenAWindowPastTheMargin) {
  ManualClock clock;
  PlaybackCatchUp catchUp(clock);
  EXPECT_FALSE(catchUp.takesReports()) << "off until a margin is set";
  EXPECT_FALSE(catchUp.wantsWindowForDelay(5 * kNsPerSec, false));
  catchUp.setMarginNs(2 * kNsPerSec);
  EXPECT_TRUE(catchUp.takesReports());

  struct Row {
    const char* name;
    int64_t delayNs;
    bool opens;
  } rows[] = {
      {"inside the margin", 1 * kNsPerSec, false},
      {"past the margin, a second more than the last", 2'500 * kNsPerMs, true},
      {"past the margin, close to the last", 2'700 * kNsPerMs, false},
      {"a second past the margin", 3'100 * kNsPerMs, true},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const auto margin = catchUp.wantsWindowForDelay(row.delayNs, false);
    EXPECT_EQ(margin.has_value(), row.opens);
    if (margin) {
      EXPECT_EQ(*margin, 2 * kNsPerSec);
      // A zero skip opens nothing but keeps the delay as the last one.
      EXPECT_FALSE(catchUp.openForDelay(row.delayNs, 0, kFrameNs));
    }
    EXPECT_EQ(catchUp.lastDelayNs(), row.delayNs);
  }

  // A skip of one frame or less opens nothing; a longer one opens a window
  // from now and raises the margin.
  EXPECT_FALSE(catchUp.openForDelay(4 * kNsPerSec, kFrameNs, kFrameNs));
  const int64_t start = clock.nowNs();
  EXPECT_EQ(catchUp.openForDelay(4 * kNsPerSec, kNsPerSec, kFrameNs), start);
  EXPECT_EQ(catchUp.endNs(), start + kNsPerSec);
  EXPECT_EQ(catchUp.marginNs(), 2 * kNsPerSec + PlaybackCatchUp::kMarginStepNs);
  EXPECT_FALSE(catchUp.takesReports());
  EXPECT_FALSE(catchUp.open(kNsPerSec)) << "one window at a time";
  EXPECT_FALSE(catchUp.isSkipping(start, kFrameNs));
  EXPECT_TRUE(catchUp.isSkipping(start + 1, kFrameNs));
  EXPECT_FALSE(catchUp.isSkipping(start + kNsPerSec - kFrameNs, kFrameNs))
      << "the frame that ends the window is delivered";
}

TEST(PlaybackCatchUpTest, TheFirstFrameAfterTheStartClosesTheWindow) {
  ManualClock clock;
  PlaybackCatchUp catchUp(clock);
  EXPECT_FALSE(catchUp.closeAtFrame(clock.nowNs(), 0, kFrameNs)) << "no window";
  const int64_t start = *catchUp.open(kNsPerSec);
  EXPECT_FALSE(catchUp.closeAtFrame(start - 1, 0, kFrameNs)) << "a frame from before it";

  // Skipped: the time from the start, but never more than keeps the frame one
  // interval after the last delivered one.
  const int64_t lastDelivered = start - kFrameNs / 2;
  const int64_t t = start + kNsPerSec;
  EXPECT_EQ(catchUp.closeAtFrame(t, lastDelivered, kFrameNs), t - lastDelivered - kFrameNs);
  EXPECT_EQ(catchUp.startNs(), 0);
  EXPECT_EQ(catchUp.lastEndNs(), t);

  // A window opened on the last frame's grid time skips nothing.
  clock.set(t + 5 * kNsPerSec);
  const int64_t again = *catchUp.open(kNsPerSec);
  EXPECT_EQ(catchUp.closeAtFrame(again + kFrameNs, again, kFrameNs), 0);
}

TEST(PlaybackCatchUpTest, SenderBacklogSkipsWhatIsBufferedBeyondTheMargin) {
  ManualClock clock;
  PlaybackCatchUp catchUp(clock);
  const int64_t now = clock.nowNs();
  EXPECT_FALSE(catchUp.skipForSenderBacklog(0, 1.0, 3.0)) << "nothing buffered";
  EXPECT_FALSE(catchUp.skipForSenderBacklog(now - kNsPerSec / 2, 1.0, 3.0)) << "under the margin";
  EXPECT_FALSE(catchUp.skipForSenderBacklog(now - 2 * kNsPerSec, 0, 3.0)) << "margin 0 is off";
  auto backlog = catchUp.skipForSenderBacklog(now - 2 * kNsPerSec, 1.0, 3.0);
  ASSERT_TRUE(backlog);
  EXPECT_DOUBLE_EQ(backlog->bufferedSec, 2.0);
  EXPECT_DOUBLE_EQ(backlog->skipSec, 1.9);
  backlog = catchUp.skipForSenderBacklog(now - 9 * kNsPerSec, 1.0, 3.0);
  ASSERT_TRUE(backlog);
  EXPECT_DOUBLE_EQ(backlog->skipSec, 3.0) << "at most the longest skip";

  // Within 2 s after a window ended, the backlog is left alone.
  ASSERT_TRUE(catchUp.open(kNsPerSec));
  clock.advance(kNsPerSec);
  ASSERT_TRUE(catchUp.closeAtFrame(clock.nowNs(), 0, kFrameNs));
  clock.advance(kNsPerSec + kNsPerSec / 2);
  EXPECT_FALSE(catchUp.skipForSenderBacklog(clock.nowNs() - 5 * kNsPerSec, 1.0, 3.0));
  clock.advance(kNsPerSec);
  EXPECT_TRUE(catchUp.skipForSenderBacklog(clock.nowNs() - 5 * kNsPerSec, 1.0, 3.0));
}

}  // namespace
}  // namespace kst
