#include "engine/MPEG2TSEncoder.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <new>
#include <thread>

#include "platform/FrameTrace.h"

namespace kst {
namespace {

constexpr size_t kPacket = MPEG2TSEncoder::kTSPacketSize;
// ISO/IEC 13818-1 2.7.2: PCRs at most 100 ms apart. A PCR rides only on a
// video packet, so it is due early enough that the next video packet, which
// may come up to one recent gap between frames later, still falls within it.
constexpr int64_t kMaxPCRIntervalNs = 100 * kNsPerMs;
// The allowance is the largest recent gap plus room for jitter, and starts at
// its bound until gaps are known. Bounded so that PCRs stay at least 10 ms
// apart: at most one per frame, never one in every packet of a frame.
constexpr int64_t kPCRJitterMarginNs = 10 * kNsPerMs;
constexpr int64_t kMaxPCRGapAllowanceNs = 90 * kNsPerMs;

constexpr std::array<uint32_t, 256> makeCrcTable() {
  std::array<uint32_t, 256> table{};
  for (uint32_t i = 0; i < 256; ++i) {
    uint32_t c = i << 24;
    for (int bit = 0; bit < 8; ++bit) c = (c & 0x80000000u) ? (c << 1) ^ 0x04C11DB7u : c << 1;
    table[i] = c;
  }
  return table;
}
constexpr std::array<uint32_t, 256> kCrcTable = makeCrcTable();

// Sections without their CRC_32. All: version_number 0, current_next_indicator 1,
// section_number 0, last_section_number 0.
constexpr uint8_t kPATSection[] = {
    0x00, 0xB0, 0x0D,  // table_id 0, section_length 13
    0x00, 0x01,        // transport_stream_id 1
    0xC1, 0x00, 0x00,  // version 0, current_next 1, section 0, last 0
    0x00, 0x01,        // program_number 1
    0xF0, 0x00,        // program_map_PID 0x1000
};
constexpr uint8_t kPMTSection[] = {
    0x02, 0xB0, 0x17,              // table_id 2, section_length 23 (18 without audio)
    0x00, 0x01,                    // program_number 1
    0xC1, 0x00, 0x00,              // version 0, current_next 1, section 0, last 0
    0xE1, 0x00,                    // PCR_PID 0x0100
    0xF0, 0x00,                    // program_info_length 0
    0x1B, 0xE1, 0x00, 0xF0, 0x00,  // H.264 on PID 0x0100, no descriptors
    0x0F, 0xE1, 0x01, 0xF0, 0x00,  // AAC (ADTS) on PID 0x0101, no descriptors
};
constexpr size_t kPMTAudioEntrySize = 5;
// clang-format off
constexpr uint8_t kSDTSection[] = {
    0x42, 0xF0, 0x28,  // table_id 0x42 (actual), section_length 40
    0x00, 0x01,        // transport_stream_id 1
    0xC1, 0x00, 0x00,  // version 0, current_next 1, section 0, last 0
    0xFF, 0x01,        // original_network_id 0xFF01
    0xFF,              // reserved_future_use
    0x00, 0x01,        // service_id 1
    0xFC,              // EIT_schedule_flag 0, EIT_present_following_flag 0
    0x80, 0x17,        // running_status 4, free_CA_mode 0, descriptors_loop_length 23
    0x48, 0x15,        // service_descriptor, length 21
    0x01,              // service_type 1 (digital television)
    0x09, 'K', 'e', 's', 't', 'r', 'o', 'v', 'i', 'a',  // service_provider_name
    0x09, 'S', 'e', 'r', 'v', 'i', 'c', 'e', '0', '1',  // service_name
};
// clang-format on

// 33-bit PTS in the five bytes of ISO/IEC 13818-1 2.4.3.7 ('0010' prefix, marker bits).
void writePTS(uint8_t* p, int64_t pts) {
  const uint64_t v = static_cast<uint64_t>(pts) & 0x1FFFFFFFFull;
  p[0] = static_cast<uint8_t>(0x21 | ((v >> 29) & 0x0E));
  p[1] = static_cast<uint8_t>(v >> 22);
  p[2] = static_cast<uint8_t>(((v >> 14) & 0xFE) | 1);
  p[3] = static_cast<uint8_t>(v >> 7);
  p[4] = static_cast<uint8_t>(((v << 1) & 0xFE) | 1);
}

// program_clock_reference_base (33 bits), 6 reserved bits, extension (9 bits).
void writePCR(uint8_t* p, int64_t ticks27MHz) {
  const uint64_t base = static_cast<uint64_t>(ticks27MHz / 300) & 0x1FFFFFFFFull;
  const uint64_t ext = static_cast<uint64_t>(ticks27MHz % 300);
  p[0] = static_cast<uint8_t>(base >> 25);
  p[1] = static_cast<uint8_t>(base >> 17);
  p[2] = static_cast<uint8_t>(base >> 9);
  p[3] = static_cast<uint8_t>(base >> 1);
  p[4] = static_cast<uint8_t>(((base & 1) << 7) | 0x7E | ((ext >> 8) & 1));
  p[5] = static_cast<uint8_t>(ext);
}

}  // namespace

struct MPEG2TSEncoder::BufferPool {
  static constexpr size_t kKept = 4;
  std::mutex mutex;  // a leaf lock: nothing else is taken while it is held
  std::vector<std::unique_ptr<uint8_t[]>> free;
};

MPEG2TSEncoder::MPEG2TSEncoder(bool enableAudio, Clock& clock)
    : enableAudio_(enableAudio),
      clock_(clock),
      frameManager_([this] { signalActivity(); }),
      bufferPool_(std::make_shared<BufferPool>()) {
  videoPesGaps_.fill(kMaxPCRGapAllowanceNs);
}

std::shared_ptr<uint8_t[]> MPEG2TSEncoder::allocateOutputStorage() {
  std::unique_ptr<uint8_t[]> storage;
  {
    std::lock_guard lock(bufferPool_->mutex);
    if (!bufferPool_->free.empty()) {
      storage = std::move(bufferPool_->free.back());
      bufferPool_->free.pop_back();
    }
  }
  if (!storage) storage.reset(new (std::nothrow) uint8_t[MAX_TS_OUTPUT_BUFFER_BYTES]);
  if (!storage) return nullptr;
  // The last holder of a taken buffer may be any thread, and may outlive the muxer.
  return std::shared_ptr<uint8_t[]>(storage.release(),
                                    [pool = std::weak_ptr<BufferPool>(bufferPool_)](uint8_t* p) {
                                      std::unique_ptr<uint8_t[]> storage(p);
                                      if (auto shared = pool.lock()) {
                                        std::lock_guard lock(shared->mutex);
                                        if (shared->free.size() < BufferPool::kKept)
                                          shared->free.push_back(std::move(storage));
                                      }
                                    });
}

MPEG2TSEncoder::~MPEG2TSEncoder() {
  terminated_.store(true, std::memory_order_release);
  deliveryRequested_.store(true, std::memory_order_release);
  {
    std::lock_guard lock(mutex_);
    outputs_.clear();
  }
  frameManager_.terminate();
}

uint32_t MPEG2TSEncoder::crc32Mpeg2(const uint8_t* bytes, size_t length, uint32_t initial) {
  uint32_t crc = initial;
  for (size_t i = 0; i < length; ++i) crc = (crc << 8) ^ kCrcTable[((crc >> 24) ^ bytes[i]) & 0xFF];
  return crc;
}

size_t MPEG2TSEncoder::fillWithNullPackets(uint8_t* buffer, size_t size) {
  const size_t count = size / kPacket;
  for (size_t i = 0; i < count; ++i) {
    uint8_t* p = buffer + i * kPacket;
    p[0] = 0x47;
    p[1] = 0x1F;  // PID 0x1FFF
    p[2] = 0xFF;
    p[3] = 0x10;  // payload only, continuity_counter 0
    std::memset(p + 4, 0xFF, kPacket - 4);
  }
  return count;
}

uint64_t MPEG2TSEncoder::packetCount() const {
  std::lock_guard lock(mutex_);
  return n_;
}

void MPEG2TSEncoder::terminate() {
  // Never takes the muxer's mutex: packetising may hold it while it waits
  // for a frame, and every such wait watches this flag.
  terminated_.store(true, std::memory_order_release);
  frameManager_.terminate();
  { std::lock_guard lock(clockMutex_); }
  clockSet_.notify_all();
  signalActivity();
}

void MPEG2TSEncoder::signalActivity() {
  {
    // Under the lock, so a waiter that has just read the count is already
    // waiting when the notification comes.
    std::lock_guard lock(activityMutex_);
    activity_.fetch_add(1, std::memory_order_acq_rel);
  }
  activityChanged_.notify_all();
}

bool MPEG2TSEncoder::waitForActivityAfter(uint64_t seen, int64_t maxWaitNs) {
  std::unique_lock lock(activityMutex_);
  auto moved = [&] { return isTerminated() || activity_.load() != seen; };
  if (maxWaitNs < 0)
    activityChanged_.wait(lock, moved);
  else
    activityChanged_.wait_for(lock, std::chrono::nanoseconds(maxWaitNs), moved);
  return !isTerminated();
}

void MPEG2TSEncoder::setStartPlaybackTime(int64_t ns) {
  {
    std::lock_guard lock(clockMutex_);
    startPlaybackTime_.store(ns, std::memory_order_release);
  }
  clockSet_.notify_all();
  signalActivity();
}

bool MPEG2TSEncoder::waitForStartPlaybackTime() {
  std::unique_lock lock(clockMutex_);
  clockSet_.wait(lock, [&] { return isTerminated() || startPlaybackTime() != 0; });
  return !isTerminated();
}

// --- packetising ---

void MPEG2TSEncoder::produceAvailablePackets(uint64_t packetLimit) { produce(packetLimit, true); }

void MPEG2TSEncoder::produceAvailablePacketsWithoutWaiting() { produce(0, false); }

void MPEG2TSEncoder::produce(uint64_t packetLimit, bool mayWaitForFirstVideo) {
  if (deliveryRequested_ || segmentInProgress_ || startPlaybackTime() == 0 || isTerminated())
    return;
  if (busy_.exchange(true, std::memory_order_acq_rel)) return;
  // A segment holds the mutex until its boundary frame is queued, possibly by
  // this very thread: never block on it, give up once a segment is under way.
  std::unique_lock lock(mutex_, std::try_to_lock);
  while (!lock.owns_lock()) {
    if (segmentInProgress_ || isTerminated()) {
      busy_.store(false, std::memory_order_release);
      return;
    }
    std::this_thread::yield();
    lock.try_lock();
  }
  mayWaitForFirstVideo_ = mayWaitForFirstVideo;
  uint64_t written = 0;
  if (!deliveryRequested_) {
    while (!isTerminated() && (packetLimit == 0 || written < packetLimit)) {
      if (!deliverMPEG2TSPacketLocked().written) break;
      ++n_;
      ++written;
      if (deliveryRequested_) break;
    }
  }
  mayWaitForFirstVideo_ = true;
  recomputeTotalsLocked();
  lock.unlock();
  busy_.store(false, std::memory_order_release);
  // After the busy flag: a pull woken by this finds the packetiser free.
  if (written > 0) signalActivity();
}

MPEG2TSEncoder::PacketResult MPEG2TSEncoder::deliverMPEG2TSPacketLocked() {
  if (outputs_.empty() || outputs_.back().used > MAX_TS_OUTPUT_BUFFER_BYTES - kPacket) {
    if (outputs_.size() >= kMaxOutputBuffers) return {};
    recomputeTotalsLocked();
    std::shared_ptr<uint8_t[]> data = allocateOutputStorage();
    if (!data) return {};  // no memory: the packet is not written, the next call retries
    outputs_.push_back(OutputBuffer{std::move(data)});
  }
  OutputBuffer& out = outputs_.back();
  uint8_t* p = out.data.get() + out.used;

  PacketResult result;
  if (n_ % 500 == 0) {
    writeTablePacketLocked(p, kSDTPid, ccSDT_, kSDTSection, sizeof kSDTSection);
    result.written = true;
  } else if (n_ % 100 == 1) {
    writeTablePacketLocked(p, kPATPid, ccPAT_, kPATSection, sizeof kPATSection);
    result.written = true;
  } else if (n_ % 100 == 2) {
    uint8_t pmt[sizeof kPMTSection];
    std::memcpy(pmt, kPMTSection, sizeof pmt);
    size_t length = sizeof pmt;
    if (!enableAudio_) {
      length -= kPMTAudioEntrySize;
      pmt[2] = static_cast<uint8_t>(length + 4 - 3);  // section_length 18
    }
    writeTablePacketLocked(p, kPMTPid, ccPMT_, pmt, length);
    result.written = true;
  } else {
    result = deliverMediaPacketLocked(p);
    if (!result.written) return result;
  }

  out.used += kPacket;
  if (out.earliestCaptureTime == 0) out.earliestCaptureTime = result.captureTime;
  if (result.medium == Medium::kVideo) out.latestVideoCaptureTime = result.captureTime;
  return result;
}

void MPEG2TSEncoder::writeTablePacketLocked(uint8_t* p, uint16_t pid, uint8_t& cc,
                                            const uint8_t* section, size_t sectionLength) {
  p[0] = 0x47;
  p[1] = static_cast<uint8_t>(0x40 | (pid >> 8));  // payload_unit_start_indicator
  p[2] = static_cast<uint8_t>(pid);
  p[3] = static_cast<uint8_t>(0x10 | cc);  // payload only
  cc = (cc + 1) & 0x0F;
  p[4] = 0x00;  // pointer_field
  std::memcpy(p + 5, section, sectionLength);
  const uint32_t crc = crc32Mpeg2(section, sectionLength);
  uint8_t* c = p + 5 + sectionLength;
  c[0] = static_cast<uint8_t>(crc >> 24);
  c[1] = static_cast<uint8_t>(crc >> 16);
  c[2] = static_cast<uint8_t>(crc >> 8);
  c[3] = static_cast<uint8_t>(crc);
  const size_t used = 5 + sectionLength + 4;
  std::memset(p + used, 0xFF, kPacket - used);
}

bool MPEG2TSEncoder::waitForFirstVideoFrame() {
  // Woken by the push itself, not by polling: the frame leaves as soon as it is queued.
  while (true) {
    const uint64_t seen = frameManager_.pushCount();
    if (frameManager_.videoCount() > 0) return true;
    if (!frameManager_.waitForPushAfter(seen)) return false;
  }
}

MPEG2TSEncoder::Medium MPEG2TSEncoder::chooseNextMediaLocked() {
  // Every stream and segment starts with video.
  if (videoPacketCount_ == 0) {
    if (!mayWaitForFirstVideo_ && frameManager_.videoCount() == 0) return Medium::kNone;
    return waitForFirstVideoFrame() ? Medium::kVideo : Medium::kNone;
  }
  if (audioPes_.frame) return Medium::kAudio;
  if (videoPes_.frame) return Medium::kVideo;

  const int64_t frontAudio = frameManager_.frontAudioCaptureTime();
  if (frontAudio > latestAudioTimeSeen_) latestAudioTimeSeen_ = frontAudio;
  const int64_t frontVideo = frameManager_.frontVideoCaptureTime();
  const bool videoQueued = frameManager_.videoCount() > 0;
  // Video waits for audio of the same time; audio leaves only before a later video frame.
  if (videoQueued && (frontVideo <= latestAudioTimeSeen_ || !enableAudio_)) return Medium::kVideo;
  if (enableAudio_ && frameManager_.audioCount() > 0 && frontAudio < frontVideo)
    return Medium::kAudio;
  // But only briefly: sound comes out of its encoder tens of ms after the
  // picture, and a TV needs it only before its PTS (0.4 s on), so waiting
  // longer would only delay the picture.
  if (videoQueued && clock_.nowNs() - frontVideo > kMaxVideoWaitForAudioNs) return Medium::kVideo;
  videoReleaseTime_.store(videoQueued ? frontVideo + kMaxVideoWaitForAudioNs + 1 : 0,
                          std::memory_order_release);
  return Medium::kNone;
}

// Long on purpose: one packet's header, adaptation field, PCR and PES header are
// written in wire order, and splitting them would hide that order.
MPEG2TSEncoder::PacketResult MPEG2TSEncoder::deliverMediaPacketLocked(uint8_t* p) {
  const Medium medium = chooseNextMediaLocked();
  if (medium == Medium::kNone) return {};
  const bool video = medium == Medium::kVideo;
  Pes& pes = video ? videoPes_ : audioPes_;
  const bool startsPes = !pes.frame;

  if (startsPes) {
    if (video && videoReleaseTime_.load(std::memory_order_relaxed) != 0)
      videoReleaseTime_.store(0, std::memory_order_release);
    if (video && segmentMode_ && videoPacketCount_ > 0 &&
        frameManager_.frontVideoIsNewHLSSegment()) {
      segmentBoundaryReported_ = true;  // the boundary frame stays queued for the next segment
      return {};
    }
    pes.frame = video ? frameManager_.popVideoFrame() : frameManager_.popAudioDataChunk();
    if (!pes.frame) return {};
    pes.written = 0;
  }
  const DataChunk& frame = *pes.frame;
  const uint16_t pid = video ? kVideoPid : kAudioPid;
  uint8_t& cc = video ? ccVideo_ : ccAudio_;
  const int64_t now = video ? clock_.nowNs() : 0;  // only PCRs need the time

  bool hasAdaptationField = false;
  size_t adaptationFieldLength = 0;  // adaptation_field_length: bytes after the length byte
  uint8_t adaptationFlags = 0;
  bool withPCR = false;
  if (video) {
    if (startsPes) {
      if (lastVideoPesStartTime_ != 0) {
        videoPesGaps_[videoPesGapIndex_] = now - lastVideoPesStartTime_;
        videoPesGapIndex_ = (videoPesGapIndex_ + 1) % videoPesGaps_.size();
      }
      lastVideoPesStartTime_ = now;
    }
    const int64_t allowance = std::clamp<int64_t>(
        *std::max_element(videoPesGaps_.begin(), videoPesGaps_.end()) + kPCRJitterMarginNs, 0,
        kMaxPCRGapAllowanceNs);
    if (lastPCRTime_ == 0 || now - lastPCRTime_ >= kMaxPCRIntervalNs - allowance) {
      withPCR = true;
      hasAdaptationField = true;
      adaptationFieldLength = 7;
      adaptationFlags = 0x10;               // PCR_flag
      if (n_ < 4) adaptationFlags |= 0x40;  // random_access_indicator: first media packet
    }
  } else if (startsPes) {
    hasAdaptationField = true;
    adaptationFieldLength = 1;
    adaptationFlags = 0x40;  // random_access_indicator
  }

  const size_t pesHeaderSize = startsPes ? 14 : 0;
  const size_t room =
      kPacket - 4 - (hasAdaptationField ? 1 + adaptationFieldLength : 0) - pesHeaderSize;
  size_t copy = std::min(frame.size() - pes.written, room);
  // One free byte cannot hold an adaptation field with its flags: leave two.
  if (!hasAdaptationField && room - copy == 1) --copy;
  const size_t freeBytes = room - copy;
  size_t stuffing = 0;
  if (freeBytes > 0) {
    if (!hasAdaptationField) {
      hasAdaptationField = true;
      adaptationFieldLength = freeBytes - 1;
      adaptationFlags = 0x00;
      stuffing = freeBytes - 2;
    } else {
      adaptationFieldLength += freeBytes;
      stuffing = freeBytes;
    }
  }

  p[0] = 0x47;
  p[1] = static_cast<uint8_t>((startsPes ? 0x40 : 0x00) | (pid >> 8));
  p[2] = static_cast<uint8_t>(pid);
  p[3] = static_cast<uint8_t>((hasAdaptationField ? 0x30 : 0x10) | cc);
  cc = (cc + 1) & 0x0F;
  size_t i = 4;
  if (hasAdaptationField) {
    p[i++] = static_cast<uint8_t>(adaptationFieldLength);
    p[i++] = adaptationFlags;
    if (withPCR) {
      lastPCRTime_ = now;
      const int64_t sinceStart =
          now - (startPlaybackTime() + playbackAccelerationAccumulatedTime());
      writePCR(p + i, sinceStart > 0 ? sinceStart * 27 / 1000 : 0);
      i += 6;
    }
    std::memset(p + i, 0xFF, stuffing);
    i += stuffing;
  }
  if (video) ++videoPacketCount_;

  if (startsPes) {
    p[i++] = 0x00;
    p[i++] = 0x00;
    p[i++] = 0x01;
    p[i++] = video ? 0xE0 : 0xC0;  // stream_id
    const size_t pesLength = frame.size() + 8;
    const size_t field = pesLength < 65'536 ? pesLength : 0;  // 0: unbounded (video only)
    p[i++] = static_cast<uint8_t>(field >> 8);
    p[i++] = static_cast<uint8_t>(field);
    p[i++] = 0x80;  // marker bits '10'
    p[i++] = 0x80;  // PTS_DTS_flags '10': PTS only
    p[i++] = 0x05;  // PES_header_data_length
    writePTS(p + i, (9 * frame.pts + 3'600'000'000LL) / 100'000);
    i += 5;
  }
  const uint8_t* source = frame.data.data() + pes.written;
  if (copy == kPacket - 4) {
    // Most packets: a fixed-size copy the compiler turns into a few vector moves.
    std::memcpy(p + 4, source, kPacket - 4);
  } else {
    std::memcpy(p + i, source, copy);
  }
  pes.written += copy;

  const PacketResult result{true, medium, frame.captureTime};
  if (pes.written >= frame.size()) {
    if (video) frameTrace("muxed", frame.captureTime, static_cast<int64_t>(frame.size()));
    pes.frame.reset();
    pes.written = 0;
  }
  return result;
}

// --- delivery ---

bool MPEG2TSEncoder::requestDelivery(size_t minRequiredBytes) {
  if (isTerminated()) return false;
  std::lock_guard lock(mutex_);
  if (outputs_.empty() || outputs_.front().used < minRequiredBytes) return false;
  deliveryRequested_ = true;
  return true;
}

std::optional<MPEG2TSOutput> MPEG2TSEncoder::deliverAvailableMPEG2TSData() {
  std::lock_guard lock(mutex_);
  std::optional<MPEG2TSOutput> out;
  // An empty buffer is always the newest and is being filled: never taken.
  if (!outputs_.empty() && outputs_.front().used > 0) {
    OutputBuffer& oldest = outputs_.front();
    const uint8_t* bytes = oldest.data.get();
    SharedBytes data = oldest.used <= kCopiedOutputBytes
                           ? SharedBytes::copyOf(bytes, oldest.used)
                           : SharedBytes(std::move(oldest.data), bytes, oldest.used);
    out = MPEG2TSOutput{std::move(data), oldest.earliestCaptureTime, oldest.latestVideoCaptureTime};
    outputs_.pop_front();
  }
  recomputeTotalsLocked();
  deliveryRequested_ = false;
  return out;
}

// --- segments and reset ---

void MPEG2TSEncoder::produceHLSSegment() {
  if (!waitForStartPlaybackTime()) return;
  segmentInProgress_ = true;
  {
    std::lock_guard lock(mutex_);
    resetLocked();
    segmentMode_ = true;
    segmentBoundaryReported_ = false;
    while (!isTerminated()) {
      // Read before the attempt: a push that comes during it ends the wait below at once.
      const uint64_t seen = frameManager_.pushCount();
      if (deliverMPEG2TSPacketLocked().written) {
        ++n_;
        continue;
      }
      // A boundary is only reported once the segment holds video.
      if (segmentBoundaryReported_) break;
      // Nothing to write until the encoders or the audio pipeline push again.
      if (!frameManager_.waitForPushAfter(seen)) break;
    }
    segmentMode_ = false;
    recomputeTotalsLocked();
  }
  segmentInProgress_ = false;
  signalActivity();
}

bool MPEG2TSEncoder::dropBacklog() {
  // A segment holds the mutex until its boundary frame comes; HLS readers
  // take whole segments anyway.
  if (segmentInProgress_ || isTerminated()) return false;
  {
    std::lock_guard lock(mutex_);
    videoPes_ = {};
    audioPes_ = {};
    outputs_.clear();
    deliveryRequested_ = false;
    frameManager_.dropQueued();
    recomputeTotalsLocked();
  }
  signalActivity();
  return true;
}

void MPEG2TSEncoder::resetStream() {
  std::lock_guard lock(mutex_);
  resetLocked();
}

void MPEG2TSEncoder::resetLocked() {
  videoPes_ = {};
  audioPes_ = {};
  outputs_.clear();
  deliveryRequested_ = false;
  lastPCRTime_ = 0;
  lastVideoPesStartTime_ = 0;
  videoPesGaps_.fill(kMaxPCRGapAllowanceNs);
  videoPesGapIndex_ = 0;
  latestAudioTimeSeen_ = 0;
  n_ = 0;
  videoPacketCount_ = 0;
  ccVideo_ = ccAudio_ = ccPAT_ = ccPMT_ = ccSDT_ = 0;
  recomputeTotalsLocked();
}

void MPEG2TSEncoder::recomputeTotalsLocked() {
  uint64_t bytes = 0;
  int64_t earliest = 0;
  for (const auto& b : outputs_) {
    bytes += b.used;
    if (b.earliestCaptureTime != 0 && (earliest == 0 || b.earliestCaptureTime < earliest))
      earliest = b.earliestCaptureTime;
  }
  bufferedTSBytes_.store(bytes, std::memory_order_release);
  earliestBufferedTSCaptureTime_.store(earliest, std::memory_order_release);
}

size_t MPEG2TSEncoder::promptDeliveryFrameBytes() const {
  const size_t minimum = promptDeliveryMinimum_.load(std::memory_order_acquire);
  if (minimum == 0) return 0;
  // Packets the stream ahead of this frame makes (queued video counted at its
  // size; queued audio may leave after it), and the packets it must fill.
  const uint64_t waiting =
      (bufferedTSBytes_.load(std::memory_order_acquire) + frameManager_.bufferedVideoBytes()) /
      kPacket;
  const uint64_t wanted = (minimum + kPacket - 1) / kPacket;
  if (waiting + 1 >= wanted) return 0;
  // A frame one byte into its last packet fills them all, whatever its PES
  // header and PCR take from the first.
  return static_cast<size_t>(wanted - waiting - 1) * (kPacket - 4) + 1;
}

uint64_t MPEG2TSEncoder::bufferedBytes() const {
  return frameManager_.bufferedVideoBytes() + frameManager_.bufferedAudioBytes() +
         bufferedTSBytes_.load(std::memory_order_acquire);
}

int64_t MPEG2TSEncoder::earliestBufferedCaptureTime() const {
  // 0 stands for "none" in each of the three places.
  int64_t queued = frameManager_.frontVideoCaptureTime();
  const int64_t audio = frameManager_.frontAudioCaptureTime();
  if (audio != 0 && (queued == 0 || audio < queued)) queued = audio;
  const int64_t output = earliestBufferedTSCaptureTime_.load(std::memory_order_acquire);
  if (output != 0 && (queued == 0 || output <= queued)) return output;
  return queued;
}

}  // namespace kst
