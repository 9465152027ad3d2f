// MPEG2TSDataProvider: hands the session's transport stream to the pulls of TVs.
//
// Owns the session's MPEG2TSEncoder and serves three kinds of pull: a live pull
// by maximum length, an HLS pull of one whole segment, and a pull into the
// caller's buffer. Pulls block the calling (HTTP connection) thread, packetising
// on it while they wait; the stop wakes them at once.
//
// Threads: pulls come from any thread. One mutex orders every pull and the
// stop, so that between a successful requestDelivery and its take no other pull
// takes a buffer, and the muxer is destroyed only when no pull is inside it.
// A live pull that arrives while another live pull is served waits its turn.
// A waiting pull wakes at once on the stop. bufferedBytes and the encoder
// accessor never wait for a pull.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "engine/MPEG2TSEncoder.h"
#include "platform/Clock.h"
#include "platform/Observable.h"
#include "platform/SharedBytes.h"

namespace kst {

class MPEG2TSDataProvider {
 public:
  struct Environment {
    // The device manager's currentDeviceAlias; unset: no pacing for Sony TVs.
    std::function<std::string()> currentDeviceAlias;
    // Host clock for pacing and delay warnings (tests pass a ManualClock).
    Clock* clock = &Clock::system();
    // isSystemAudioEnabled || isGeneratingSilentAudioStream: always true in this system.
    bool enableAudio = true;
  };

  // Minimum the first live pulls wait for: 10 packets.
  static constexpr size_t kMinLiveDeliveryBytes = 1'880;

  MPEG2TSDataProvider();
  explicit MPEG2TSDataProvider(Environment environment);
  // Stops (stopOperation) before the muxer goes.
  ~MPEG2TSDataProvider();
  MPEG2TSDataProvider(const MPEG2TSDataProvider&) = delete;
  MPEG2TSDataProvider& operator=(const MPEG2TSDataProvider&) = delete;

  // The session's muxer; none after the stop. Observers are told when it goes.
  std::shared_ptr<MPEG2TSEncoder> mpeg2tsEncoder() const { return mpeg2tsEncoder_.get(); }
  Observable<std::shared_ptr<MPEG2TSEncoder>>& mpeg2tsEncoderProperty() { return mpeg2tsEncoder_; }

  uint32_t framesPerSecond() const { return 30; }
  bool isWaitingForStreamData() const { return isWaitingForStreamData_; }
  bool isDelivering() const { return isDelivering_.load(); }

  // size/188 NULL packets (rounded down); none when the memory cannot be had.
  static std::optional<SharedBytes> nullTSPacketsOfSize(uint64_t size);

  // Live pull: whole packets, at most maxLength rounded down to 188; none when
  // stopped or when no data can be had.
  std::optional<SharedBytes> tsDataOfMaxLength(uint64_t maxLength);

  // HLS pull of one segment; durationSec is overwritten with its duration.
  // None after the stop.
  std::optional<SharedBytes> tsDataSegmentOfDuration(double& durationSec);

  // Pull into `destination`: min(bytes, 376,000) rounded down to 188 bytes,
  // waiting for them. Writes the earliest capture time of the bytes to
  // *startPTS when given (0 when unknown). Returns the bytes written; 0 when stopped.
  uint32_t deliverTSDataTo(uint8_t* destination, uint32_t bytes, int64_t* startPTS);

  // Leftover bytes plus the muxer's bufferedBytes.
  uint64_t bufferedBytes() const;
  void resetStream();
  // A reader joins: a backlog captured more than maxAgeNs ago (nobody pulled
  // for that long) is dropped, the leftover of the last pull and the muxer's,
  // so the reader is not handed it. True when something was dropped.
  bool dropStaleBacklog(int64_t maxAgeNs);
  // Ends every pull (waiting pulls return at once) and destroys the muxer. Idempotent.
  void stopOperation();

 private:
  std::optional<SharedBytes> liveDataLocked(size_t maxLength);
  // Packetises and waits on the muxer's data-ready signal until
  // enc->requestDelivery(bytes) holds; false when stopped meanwhile.
  bool waitForDeliveryLocked(MPEG2TSEncoder& enc, size_t bytes);
  void setLeftoverLocked(SharedBytes bytes);
  // Sleeps until the clock reaches `deadlineNs`; false when stopped meanwhile.
  bool sleepUntil(int64_t deadlineNs);
  bool isSonyTV() const;

  Environment environment_;
  Clock& clock_;
  Observable<std::shared_ptr<MPEG2TSEncoder>> mpeg2tsEncoder_;
  std::atomic<bool> terminateOperation_{false};
  std::atomic<bool> isDelivering_{false};
  const bool isWaitingForStreamData_ = true;

  std::mutex pullMutex_;  // every pull and the stop
  std::mutex wakeMutex_;  // terminateOperation_'s change, for wake_
  std::condition_variable wake_;
  SharedBytes tsDataToDeliver_;
  std::atomic<uint64_t> leftoverBytes_{0};
  int64_t tsDataToDeliverEarliestCaptureTime_ = 0;
  double deliveredDataSeconds_ = 0;
};

}  // namespace kst
