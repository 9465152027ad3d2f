#include "engine/MPEG2TSDataProvider.h"
#include "KSTNModel/KSTNRendererAliases.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <thread>
#include <vector>

#include "KSTNCommon/KSTNLog.h"
#include "platform/FrameTrace.h"

namespace kst {
namespace {

constexpr size_t kPacket = MPEG2TSEncoder::kTSPacketSize;
constexpr int64_t kLateDeliveryNs = 500 * kNsPerMs;
constexpr int64_t kSonyDelayNs = kNsPerSec;
// Stream time after which a live pull has the encoders pad small frames to
// its minimum; before it, the first pulls gather ten packets of stream as
// they come.
constexpr double kPromptDeliveryAfterSec = 1.5;

// A frame held back for audio is released at a known time; a pull that wakes
// for it just before then waits at least this long again rather than spin.
constexpr int64_t kMinReleaseWaitNs = kNsPerMs;

}  // namespace

MPEG2TSDataProvider::MPEG2TSDataProvider() : MPEG2TSDataProvider(Environment{}) {}

MPEG2TSDataProvider::MPEG2TSDataProvider(Environment environment)
    : environment_(std::move(environment)), clock_(*environment_.clock) {
  mpeg2tsEncoder_.set(std::make_shared<MPEG2TSEncoder>(environment_.enableAudio, clock_));
}

MPEG2TSDataProvider::~MPEG2TSDataProvider() { stopOperation(); }

std::optional<SharedBytes> MPEG2TSDataProvider::nullTSPacketsOfSize(uint64_t size) {
  const uint64_t bytes = size / kPacket * kPacket;
  std::vector<uint8_t> data;
  try {
    data.resize(bytes);
  } catch (const std::bad_alloc&) {
    return std::nullopt;
  }
  MPEG2TSEncoder::fillWithNullPackets(data.data(), data.size());
  return SharedBytes::adopt(std::move(data));
}

bool MPEG2TSDataProvider::isSonyTV() const {
  return environment_.currentDeviceAlias && environment_.currentDeviceAlias() == aliases::kSonyTV;
}

bool MPEG2TSDataProvider::sleepUntil(int64_t deadlineNs) {
  // A manual clock wakes the wait on every advance; the system clock's
  // deadline is the wait's own.
  const uint64_t subscription = clock_.subscribe([this] {
    { std::lock_guard lock(wakeMutex_); }
    wake_.notify_all();
  });
  {
    std::unique_lock lock(wakeMutex_);
    for (int64_t left; !terminateOperation_ && (left = deadlineNs - clock_.nowNs()) > 0;)
      wake_.wait_for(lock, std::chrono::nanoseconds(left));
  }
  clock_.unsubscribe(subscription);
  return !terminateOperation_;
}

bool MPEG2TSDataProvider::waitForDeliveryLocked(MPEG2TSEncoder& enc, size_t bytes) {
  while (!terminateOperation_) {
    // Read before looking: whatever moves the muxer after this ends the wait at once.
    const uint64_t seen = enc.activityCount();
    if (enc.requestDelivery(bytes)) return true;
    enc.produceAvailablePackets(0);
    if (enc.activityCount() != seen) continue;
    int64_t maxWait = -1;
    if (const int64_t release = enc.videoReleaseTime(); release != 0)
      maxWait = std::max(release - clock_.nowNs(), kMinReleaseWaitNs);
    if (!enc.waitForActivityAfter(seen, maxWait)) return false;
  }
  return false;
}

void MPEG2TSDataProvider::setLeftoverLocked(SharedBytes bytes) {
  tsDataToDeliver_ = std::move(bytes);
  leftoverBytes_.store(tsDataToDeliver_.size(), std::memory_order_release);
}

// --- live pull ---

std::optional<SharedBytes> MPEG2TSDataProvider::tsDataOfMaxLength(uint64_t maxLength) {
  const size_t max =
      static_cast<size_t>(std::min<uint64_t>(maxLength, SIZE_MAX)) / kPacket * kPacket;
  // One live pull at a time; a second one waits its turn rather than being
  // answered with nothing (which its reader would get as NULL packets).
  std::lock_guard lock(pullMutex_);
  isDelivering_ = true;
  std::optional<SharedBytes> result = liveDataLocked(max);
  isDelivering_ = false;
  return result;
}

std::optional<SharedBytes> MPEG2TSDataProvider::liveDataLocked(size_t max) {
  if (terminateOperation_) return std::nullopt;
  SharedBytes answer;
  if (!tsDataToDeliver_.empty()) {
    answer = tsDataToDeliver_.slice(0, max);
    setLeftoverLocked(tsDataToDeliver_.slice(max));
  } else {
    const auto enc = mpeg2tsEncoder();
    if (!enc) return std::nullopt;
    if (isWaitingForStreamData_ || deliveredDataSeconds_ < kPromptDeliveryAfterSec) {
      // Past the start, a still picture's small frames leave one by one
      // (padded to the minimum) rather than three or four at a time.
      enc->setPromptDeliveryMinimum(
          deliveredDataSeconds_ >= kPromptDeliveryAfterSec ? kMinLiveDeliveryBytes : 0);
      if (!waitForDeliveryLocked(*enc, kMinLiveDeliveryBytes)) return std::nullopt;
    } else if (!enc->requestDelivery(kMinLiveDeliveryBytes)) {
      KSTNLog(this, "WARNING: Will send NULL TS packets! This must be disabled!");
      return std::nullopt;
    }
    auto out = enc->deliverAvailableMPEG2TSData();
    if (!out || out->data.empty()) {
      KSTNLog(this, "WARNING: No data is retrieved from the TS encoder!");
      return std::nullopt;
    }
    frameTrace("take", out->latestVideoCaptureTime, static_cast<int64_t>(out->data.size()));
    tsDataToDeliverEarliestCaptureTime_ = out->earliestCaptureTime;
    deliveredDataSeconds_ =
        static_cast<double>(out->latestVideoCaptureTime - enc->startPlaybackTime()) / kNsPerSec;
    answer = out->data.slice(0, max);
    setLeftoverLocked(out->data.slice(max));
  }

  // 0: the bytes carry no media, so they have no age.
  const int64_t captured = tsDataToDeliverEarliestCaptureTime_;
  if (captured != 0) {
    if (isSonyTV() && clock_.nowNs() - captured < kSonyDelayNs) {
      if (!sleepUntil(captured + kSonyDelayNs)) return std::nullopt;
    }
    const int64_t delay = clock_.nowNs() - captured;
    if (delay > kLateDeliveryNs)
      KSTNLogf(this, "WARNING: delivering stream data with a %f sec delay!\n",
               double(delay) / kNsPerSec);
  }
  return answer;
}

// --- HLS segment pull ---

std::optional<SharedBytes> MPEG2TSDataProvider::tsDataSegmentOfDuration(double& durationSec) {
  std::vector<uint8_t> collected;
  int64_t segmentStart = 0;
  {
    std::lock_guard lock(pullMutex_);
    const auto enc = mpeg2tsEncoder();
    if (terminateOperation_ || !enc) {
      KSTNLogf(this, "%s is returning empty data", "tsDataSegmentOfDuration");
      return std::nullopt;
    }
    enc->produceHLSSegment();
    while (!terminateOperation_ && enc->requestDelivery(kPacket)) {
      auto out = enc->deliverAvailableMPEG2TSData();
      if (!out || out->data.empty()) {
        KSTNLog(this, "WARNING: No data is retrieved from the TS encoder!");
        break;
      }
      collected.insert(collected.end(), out->data.begin(), out->data.end());
      if (segmentStart == 0) segmentStart = out->earliestCaptureTime;
      if (out->earliestCaptureTime != 0 && out->latestVideoCaptureTime != 0) {
        durationSec = double(out->latestVideoCaptureTime - segmentStart) / kNsPerSec +
                      1.0 / framesPerSecond();
      }
    }
    if (terminateOperation_) {  // stopped while the segment was made: a stopped pull answers
                                // nothing
      KSTNLogf(this, "%s is returning empty data", "tsDataSegmentOfDuration");
      return std::nullopt;
    }
  }
  if (segmentStart != 0) {
    const double sinceStart = double(clock_.nowNs() - segmentStart) / kNsPerSec;
    if (sinceStart > durationSec + 0.5) {
      KSTNLogf(this, "WARNING: delivering a %.2f-sec HLS data segment with a %f sec delay!\n",
               durationSec, sinceStart - durationSec);
    }
  }
  return SharedBytes::adopt(std::move(collected));
}

// --- pull into a buffer ---

uint32_t MPEG2TSDataProvider::deliverTSDataTo(uint8_t* destination, uint32_t bytes,
                                              int64_t* startPTS) {
  std::lock_guard lock(pullMutex_);
  const auto enc = mpeg2tsEncoder();
  if (terminateOperation_ || !enc || !destination) return 0;
  int64_t start = 0;
  if (startPTS) *startPTS = 0;
  const size_t wanted =
      std::min<size_t>(bytes, MPEG2TSEncoder::MAX_TS_OUTPUT_BUFFER_BYTES) / kPacket * kPacket;
  size_t copied = 0;

  if (!tsDataToDeliver_.empty() && wanted > 0) {
    const size_t n = std::min(wanted, tsDataToDeliver_.size());
    std::memcpy(destination, tsDataToDeliver_.data(), n);
    copied = n;
    start = tsDataToDeliverEarliestCaptureTime_;
    setLeftoverLocked(tsDataToDeliver_.slice(n));
  }
  while (copied < wanted) {
    const size_t missing = wanted - copied;
    if (!waitForDeliveryLocked(*enc, missing)) return 0;
    auto out = enc->deliverAvailableMPEG2TSData();
    if (!out || out->data.empty()) {
      KSTNLog(this, "WARNING: No data is retrieved from the TS encoder!");
      continue;
    }
    const size_t n = std::min(missing, out->data.size());
    std::memcpy(destination + copied, out->data.data(), n);
    copied += n;
    if (start == 0) start = out->earliestCaptureTime;
    // The leftover was used up before the loop, so the rest of this buffer becomes it.
    if (n < out->data.size()) {
      tsDataToDeliverEarliestCaptureTime_ = out->earliestCaptureTime;
      setLeftoverLocked(out->data.slice(n));
    }
  }

  if (startPTS) {
    *startPTS = start;
    const int64_t delay = clock_.nowNs() - start;
    if (start != 0 && delay > kLateDeliveryNs)
      KSTNLogf(this, "WARNING: delivering stream data with a %f sec delay!\n",
               double(delay) / kNsPerSec);
  }
  return static_cast<uint32_t>(wanted);
}

// --- level, reset, stop ---

uint64_t MPEG2TSDataProvider::bufferedBytes() const {
  const auto enc = mpeg2tsEncoder();
  return leftoverBytes_.load(std::memory_order_acquire) + (enc ? enc->bufferedBytes() : 0);
}

void MPEG2TSDataProvider::resetStream() {
  if (const auto enc = mpeg2tsEncoder()) enc->resetStream();
}

bool MPEG2TSDataProvider::dropStaleBacklog(int64_t maxAgeNs) {
  const auto enc = mpeg2tsEncoder();
  if (!enc || terminateOperation_) return false;
  const int64_t cutoff = clock_.nowNs() - maxAgeNs;
  // A pull in progress is taking the stream: then nothing waits untaken.
  std::unique_lock lock(pullMutex_, std::try_to_lock);
  if (!lock.owns_lock()) return false;
  const bool staleLeftover = !tsDataToDeliver_.empty() &&
                             tsDataToDeliverEarliestCaptureTime_ != 0 &&
                             tsDataToDeliverEarliestCaptureTime_ < cutoff;
  const int64_t queued = enc->earliestBufferedCaptureTime();
  if (!staleLeftover && (queued == 0 || queued >= cutoff)) return false;
  setLeftoverLocked({});
  return enc->dropBacklog();
}

void MPEG2TSDataProvider::stopOperation() {
  {
    std::lock_guard lock(wakeMutex_);
    terminateOperation_ = true;
  }
  wake_.notify_all();
  const auto enc = mpeg2tsEncoder();
  // Terminate before taking the pull lock: a pull may be inside the muxer
  // waiting for a frame, and only the muxer's flag ends that wait.
  if (enc) enc->terminate();
  std::lock_guard lock(pullMutex_);
  if (!enc) return;
  while (enc->busy()) std::this_thread::sleep_for(std::chrono::microseconds(100));
  mpeg2tsEncoder_.set(nullptr);
}

}  // namespace kst
