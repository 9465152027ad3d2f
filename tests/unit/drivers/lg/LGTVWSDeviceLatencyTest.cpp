// How far the LG device lets the engine skip ahead, from what the receiver
// app reports, and how stalls raise the delay it accepts; on the main queue's
// virtual clock.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "LGTVWSDeviceTestSupport.h"

namespace kst {
namespace {

constexpr uint64_t kSec = 1'000'000'000;

class LGTVWSDeviceLatencyTest : public test::LGTVWSDeviceFixture {
 protected:
  void SetUp() override {
    LGTVWSDeviceFixture::SetUp();
    useTV(1);  // refused: no TV is needed here
    device_ = makeDevice();
    device_->setDeviceOSReleaseVersionForTests(4.0);
  }
  // A status at virtual instant t (ns) with position p and buffer end b (seconds).
  void report(double p, double b, uint64_t t) { device_->takeStatusTimes(p, b, t); }
  void status(const char* text) { device_->processMessage({{"status", text}}); }

  std::shared_ptr<LGTVWSDevice> device_;
};

TEST_F(LGTVWSDeviceLatencyTest, SkipTable) {
  struct Row {
    const char* what;
    double version;
    double position, bufferEnd;  // seconds
    uint64_t reportAt, start;    // ns
    uint64_t skip;
  };
  // 30 fps and a key frame every 60 frames: frame 33,333,333, span
  // 1,999,999,980, reserve 2,999,999,980; acceptableDelay 2 s.
  const Row rows[] = {
      {"2.9 s buffered is below the reserve", 4.0, 10, 12.9, 15 * kSec, 0, 0},
      {"the least of buffer, delay and span, capped", 4.0, 10, 20, 15 * kSec, 0, 250'000'000},
      {"a delay equal to acceptableDelay skips nothing", 4.0, 10, 20, 12 * kSec, 0, 0},
      {"a small excess is skipped whole", 4.0, 10, 20, 12 * kSec + 100'000'000, 0, 100'000'000},
      {"webOS 3.49 never skips", 3.49, 10, 20, 15 * kSec, 0, 0},
      {"an unknown webOS never skips", 0, 10, 20, 15 * kSec, 0, 0},
      {"a report ahead of the stream time is no delay", 4.0, 10, 20, 15 * kSec, 100 * kSec, 0},
      {"a buffer end before the position leaves nothing buffered", 4.0, 10, 5, 15 * kSec, 0, 0},
  };
  for (const auto& row : rows) {
    device_ = makeDevice();
    device_->setDeviceOSReleaseVersionForTests(row.version);
    report(row.position, row.bufferEnd, row.reportAt);
    EXPECT_EQ(device_->durationToSkipFrameInNanoSec(row.start, 0, 30, 60), row.skip) << row.what;
  }
  device_->setDeviceOSReleaseVersionForTests(4.0);
  report(10, 5, 15 * kSec);
  EXPECT_EQ(device_->buffer(), 0u);
}

TEST_F(LGTVWSDeviceLatencyTest, StatusNumbersOutsideNanosecondsAreIgnored) {
  report(10, 20, 15 * kSec);
  const nlohmann::json bad[] = {-5.0, std::nan(""), 1e300,
                                "12", nullptr,      std::numeric_limits<double>::infinity()};
  for (const auto& value : bad) {
    device_->takeStatusTimes(value, value, 30 * kSec);
    device_->takeStatusTimes(value, 40.0, 30 * kSec);
    EXPECT_EQ(device_->lastKnownPosition(), 10 * kSec) << value.dump();
    EXPECT_EQ(device_->lastPositionUpdateTime(), 15 * kSec) << value.dump();
    EXPECT_EQ(device_->buffer(), 10 * kSec) << value.dump();
  }
  // Reports through the app's status carry the same numbers.
  device_->processMessage({{"status", "playing"}, {"position", 11.5}, {"buffer", 14.0}});
  EXPECT_EQ(device_->lastKnownPosition(), 11'500'000'000u);
  EXPECT_EQ(device_->buffer(), 2'500'000'000u);
  EXPECT_EQ(device_->totalBuffer(), 14 * kSec);
}

TEST_F(LGTVWSDeviceLatencyTest, StallsRaiseTheAcceptableDelay) {
  device_->resetStallsAt(clock_.nowNs());  // as PLAY does
  EXPECT_EQ(device_->acceptableDelay(), 2 * kSec);
  EXPECT_EQ(device_->minAcceptableDelay(), 1 * kSec);

  advance(3 * kSec, kSec / 10);
  status("buffering");
  EXPECT_EQ(device_->totalBufferCount(), 1u);
  EXPECT_EQ(device_->minAcceptableDelay(), 1'166'666'666u);
  EXPECT_EQ(device_->acceptableDelay(), 2'500'000'000u);
  // Buffering twice in a row is one stall.
  advance(3 * kSec, kSec / 10);
  status("buffering");
  EXPECT_EQ(device_->totalBufferCount(), 1u);

  // 1 s after the last counted stall: not counted.
  status("playing");
  device_->bufferingStarted(static_cast<uint64_t>(clock_.nowNs()) - 2 * kSec);
  EXPECT_EQ(device_->totalBufferCount(), 1u);
  // 3 s after it: counted.
  status("buffering");
  EXPECT_EQ(device_->totalBufferCount(), 2u);
  EXPECT_EQ(device_->minAcceptableDelay(), 2'222'222'221u);
  EXPECT_EQ(device_->acceptableDelay(), 3 * kSec);

  // The engine's margin resets both delays.
  device_->setPlaybackAccelerationMarginSec(3.0);
  EXPECT_EQ(device_->acceptableDelay(), 3 * kSec);
  EXPECT_EQ(device_->minAcceptableDelay(), 1'500'000'000u);
  EXPECT_DOUBLE_EQ(device_->playbackAccelerationMarginSec(), 3.0);
}

}  // namespace
}  // namespace kst
