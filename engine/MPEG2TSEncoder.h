// MPEG2TSEncoder: the live MPEG-2 transport-stream muxer (ISO/IEC 13818-1).
//
// Packs the session's H.264 access units and AAC frames from its FrameManager
// into 188-byte packets: PAT, PMT and SDT tables, one PES stream each for video
// (PID 0x0100, with the PCR) and audio (PID 0x0101). Packets are written in
// place into 376,000-byte output buffers; a pull takes the oldest buffer whole.
//
// Threads: the encoders' output threads push video and call
// produceAvailablePackets; the audio pipeline pushes audio; the transport-stream
// provider's pulls request, take and packetise; the sample processor sets the
// two timing fields and reads the level. One mutex guards output, PES state and
// counters; the queues have their own (always taken after the muxer's).
// Owned by MPEG2TSDataProvider; others hold it only for the length of a call.
#pragma once

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>

#include "engine/FrameManager.h"
#include "platform/Clock.h"
#include "platform/SharedBytes.h"

namespace kst {

// One output buffer handed to a pull.
struct MPEG2TSOutput {
  SharedBytes data;                    // whole packets
  int64_t earliestCaptureTime = 0;     // first media packet's capture time; 0: tables only
  int64_t latestVideoCaptureTime = 0;  // last video packet's capture time; 0: none
};

class MPEG2TSEncoder {
 public:
  static constexpr size_t kTSPacketSize = 188;
  static constexpr size_t MAX_TS_OUTPUT_BUFFER_BYTES = 376'000;  // 2,000 packets
  // While this many buffers wait untaken, no packet is written: the input
  // queues then fill and apply their drop rules (FrameManager.h).
  static constexpr size_t kMaxOutputBuffers = 128;
  // A taken buffer filled up to this much is handed on as a copy of its bytes
  // and its storage goes back to the pool at once: a taker may keep what it
  // took for long (a live stream keeps megabytes of it for readers that join),
  // and a few packets must not hold a whole buffer all that time.
  static constexpr size_t kCopiedOutputBytes = MAX_TS_OUTPUT_BUFFER_BYTES / 2;

  static constexpr uint16_t kPATPid = 0x0000;
  static constexpr uint16_t kSDTPid = 0x0011;
  static constexpr uint16_t kPMTPid = 0x1000;
  static constexpr uint16_t kVideoPid = 0x0100;
  static constexpr uint16_t kAudioPid = 0x0101;
  static constexpr uint16_t kNullPid = 0x1FFF;
  static constexpr uint8_t kVideoStreamType = 0x1B;  // H.264
  static constexpr uint8_t kAudioStreamType = 0x0F;  // AAC with ADTS
  // How long past its capture time a video frame waits for audio of its time.
  static constexpr int64_t kMaxVideoWaitForAudioNs = 10 * kNsPerMs;
  // 0.4 s in 90 kHz ticks, added to every PTS.
  static constexpr int64_t kPTSOffsetTicks = 36'000;

  // `clock` supplies the host time of PCRs (tests pass a ManualClock).
  explicit MPEG2TSEncoder(bool enableAudio, Clock& clock = Clock::system());
  ~MPEG2TSEncoder();
  MPEG2TSEncoder(const MPEG2TSEncoder&) = delete;
  MPEG2TSEncoder& operator=(const MPEG2TSEncoder&) = delete;

  FrameManager& frameManager() { return frameManager_; }
  bool enableAudio() const { return enableAudio_; }

  // The stream clock, set by the sample processor: host ns of the first frame
  // (0 until then: nothing is packetised) and the ns skipped to catch up.
  void setStartPlaybackTime(int64_t ns);
  int64_t startPlaybackTime() const { return startPlaybackTime_.load(std::memory_order_acquire); }
  void setPlaybackAccelerationAccumulatedTime(int64_t ns) {
    playbackAccelerationAccumulatedTime_.store(ns, std::memory_order_release);
  }
  int64_t playbackAccelerationAccumulatedTime() const {
    return playbackAccelerationAccumulatedTime_.load(std::memory_order_acquire);
  }

  // Writes as many packets as the queues allow (packetLimit 0: no limit).
  // Returns at once while a delivery is requested, another thread packetises,
  // a segment is produced, the clock is unset or the muxer is terminated.
  void produceAvailablePackets(uint64_t packetLimit = 0);
  // The same for a thread that must never wait for the stream's first video
  // frame (the audio pipeline's): with none written or queued it writes no media.
  void produceAvailablePacketsWithoutWaiting();

  // True when the oldest output buffer holds at least minRequiredBytes
  // (at most MAX_TS_OUTPUT_BUFFER_BYTES); packetising then pauses until the take.
  bool requestDelivery(size_t minRequiredBytes);
  // Removes the oldest output buffer and hands it over; none when it is empty.
  std::optional<MPEG2TSOutput> deliverAvailableMPEG2TSData();

  // Writes one HLS segment into fresh output buffers: SDT, PAT, PMT, then the
  // queued video from the frame at hand up to (not including) the next frame
  // marked isNewHLSSegment, with the audio between. Blocks until that frame
  // is queued or the muxer is terminated.
  void produceHLSSegment();

  // Forgets all output, PES state and counters; the input queues are kept.
  void resetStream();

  // Drops the whole backlog (it waited for a reader that went away): output,
  // the PES in progress and the input queues, so a reader that joins now
  // starts at the live edge; video resumes at the next key frame. False
  // while an HLS segment is made or after the termination.
  bool dropBacklog();

  // A reader joined the live stream: the video encoder makes its next frame a
  // key frame (read and cleared by the encoder), so the reader need not start
  // at an old one.
  void requestKeyFrame() { keyFrameRequested_.store(true, std::memory_order_release); }
  bool takeKeyFrameRequest() {
    return keyFrameRequested_.exchange(false, std::memory_order_acq_rel);
  }

  // Past the stream's start a live reader takes frames as they come, but a
  // pull waits for `bytes` of stream (0: off, as at creation). The video
  // encoders then pad a smaller frame with filler data up to
  // promptDeliveryFrameBytes(), so that the stream waiting reaches the
  // minimum with it and the pull takes the frame at once: a client shows a
  // frame only once the next one begins, and small frames (a still picture)
  // would otherwise wait for three or four more.
  void setPromptDeliveryMinimum(size_t bytes) {
    promptDeliveryMinimum_.store(bytes, std::memory_order_release);
  }
  // The size a video frame pushed now should have; 0 when any size will do.
  size_t promptDeliveryFrameBytes() const;

  // Bytes waiting: queued video and audio plus untaken transport stream.
  uint64_t bufferedBytes() const;
  // Capture time of the oldest media anywhere in the muxer; 0 when none.
  int64_t earliestBufferedCaptureTime() const;

  // The data-ready signal of pulls: moves on every push into the queues,
  // every run of packets written, the stream clock's start and the
  // termination. A pull reads it, looks, and then waits for it to move.
  uint64_t activityCount() const { return activity_.load(std::memory_order_acquire); }
  // Blocks until the count moves past `seen`, the muxer is terminated, or
  // (maxWaitNs >= 0) that many ns of real time pass; false when terminated.
  bool waitForActivityAfter(uint64_t seen, int64_t maxWaitNs = -1);
  // Host time at which a video frame held back for audio of its time leaves
  // without it, when one is held; 0 otherwise. Nothing else moves the
  // activity count then, so a waiting pull packetises again at that time.
  int64_t videoReleaseTime() const { return videoReleaseTime_.load(std::memory_order_acquire); }

  // One-way: packetising, delivery requests and pushes stop; every wait ends.
  void terminate();
  bool isTerminated() const { return terminated_.load(std::memory_order_acquire); }
  // Packetising is running; the owner waits for false before destroying the muxer.
  bool busy() const { return busy_.load(std::memory_order_acquire); }

  // Fills `buffer` with size/188 NULL packets; returns their number.
  static size_t fillWithNullPackets(uint8_t* buffer, size_t size);
  // CRC-32/MPEG-2 (poly 0x04C11DB7, MSB first, no reflection, no final xor),
  // continuing from `initial`; sections start it at 0xFFFFFFFF.
  static uint32_t crc32Mpeg2(const uint8_t* bytes, size_t length, uint32_t initial = 0xFFFFFFFF);

  // Packets written since creation or the last reset (tests, diagnostics).
  uint64_t packetCount() const;

 private:
  enum class Medium { kNone, kVideo, kAudio };
  struct OutputBuffer {
    std::shared_ptr<uint8_t[]> data;
    size_t used = 0;
    int64_t earliestCaptureTime = 0;
    int64_t latestVideoCaptureTime = 0;
  };
  struct Pes {
    std::optional<DataChunk> frame;  // none: no PES in progress
    size_t written = 0;
  };
  struct PacketResult {
    bool written = false;
    Medium medium = Medium::kNone;
    int64_t captureTime = 0;
  };

  void produce(uint64_t packetLimit, bool mayWaitForFirstVideo);
  PacketResult deliverMPEG2TSPacketLocked();
  void writeTablePacketLocked(uint8_t* p, uint16_t pid, uint8_t& cc, const uint8_t* section,
                              size_t sectionLength);
  PacketResult deliverMediaPacketLocked(uint8_t* p);
  Medium chooseNextMediaLocked();
  bool waitForFirstVideoFrame();
  // Blocks until startPlaybackTime is set; false when terminated first.
  bool waitForStartPlaybackTime();
  void resetLocked();
  void recomputeTotalsLocked();
  void signalActivity();

  const bool enableAudio_;
  Clock& clock_;
  // The data-ready signal; a leaf lock.
  std::mutex activityMutex_;
  std::condition_variable activityChanged_;
  std::atomic<uint64_t> activity_{0};
  std::atomic<int64_t> videoReleaseTime_{0};
  FrameManager frameManager_;

  std::atomic<int64_t> startPlaybackTime_{0};
  // Wakes a segment waiting for the clock; a leaf lock.
  std::mutex clockMutex_;
  std::condition_variable clockSet_;
  std::atomic<int64_t> playbackAccelerationAccumulatedTime_{0};
  std::atomic<bool> deliveryRequested_{false};
  std::atomic<bool> busy_{false};
  std::atomic<bool> segmentInProgress_{false};
  std::atomic<bool> terminated_{false};
  std::atomic<bool> keyFrameRequested_{false};
  std::atomic<size_t> promptDeliveryMinimum_{0};
  std::atomic<uint64_t> bufferedTSBytes_{0};
  std::atomic<int64_t> earliestBufferedTSCaptureTime_{0};

  mutable std::mutex mutex_;
  Pes videoPes_;
  Pes audioPes_;
  int64_t latestAudioTimeSeen_ = 0;
  std::deque<OutputBuffer> outputs_;
  uint64_t n_ = 0;
  uint64_t videoPacketCount_ = 0;
  uint8_t ccVideo_ = 0, ccAudio_ = 0, ccPAT_ = 0, ccPMT_ = 0, ccSDT_ = 0;
  int64_t lastPCRTime_ = 0;
  // Host times between the starts of the last few video PES, written as they
  // go: how long the next video packet may take, so the PCR comes in time.
  int64_t lastVideoPesStartTime_ = 0;
  std::array<int64_t, 8> videoPesGaps_;  // filled at creation and reset
  size_t videoPesGapIndex_ = 0;
  bool segmentMode_ = false;
  bool mayWaitForFirstVideo_ = true;
  bool segmentBoundaryReported_ = false;

  // Storage of taken buffers comes back here when its last holder lets go, so
  // a running stream reuses a few warm buffers instead of mapping fresh memory.
  struct BufferPool;
  std::shared_ptr<BufferPool> bufferPool_;
  std::shared_ptr<uint8_t[]> allocateOutputStorage();
};

}  // namespace kst
