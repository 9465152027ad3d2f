/*
 * Feeds AAC audio frames to the session's muxer, either captured ones or a stored silent one.
 * Captured samples are checked, given an ADTS header and copied once, while silent frames come
 * from a self-rescheduling task on the serial queue. Both paths ask routeFor whether and where a
 * chunk goes and what its presentation time is, then hand the result to push. The terminate flag,
 * the skip window and the weakly held context are read afresh for each chunk, so a stop, a new
 * window or a changed muxer takes effect from the next chunk on.
 */
#include "engine/AudioManager.h"

#include <cstring>
#include <vector>

#include "KSTNCommon/KSTNLog.h"
#include "engine/MPEG2TSEncoder.h"

namespace kst {
namespace {

// "KestroviaAudioManagerSerialQueue", in the 15 characters a Linux thread name holds.
constexpr const char* kQueueName = "kst-audio-mgr";

SharedBytes makeSilentFrame() {
  std::vector<uint8_t> frame(AudioManager::kSilentFrameSize, 0x00);
  // The length passed is the whole frame, header included, because that is what the ADTS length
  // field counts.
  const auto header =
      AudioManager::adtsHeader(AudioManager::kSilentFrameSize, 2);  // FF F9 50 80 20 BF FC
  std::memcpy(frame.data(), header.data(), header.size());
  // One raw_data_block: a channel pair element of two silent channels, then END.
  const uint8_t start[] = {0x21, 0x00, 0x03, 0x40, 0x68, 0x1B, 0xFA};
  std::memcpy(frame.data() + header.size(), start, sizeof start);
  frame.back() = 0x38;
  return SharedBytes::adopt(std::move(frame));
}

std::shared_ptr<const AudioFormatDescription> makeSilentFormatDescription() {
  auto d = std::make_shared<AudioFormatDescription>();
  d->sampleRate = 44'100.0;
  d->formatID = kAudioFormatAAC;
  d->framesPerPacket = 1024;
  d->channelsPerFrame = 2;
  // The lengths nest and must be changed together: the decoder config's 20 is 13 bytes of its own
  // fields plus the 7-byte specific info, and the outer 34 is 3 plus 25 plus the 6-byte SL
  // descriptor. The rate and channel count must also agree with what adtsHeader writes.
  d->magicCookie = {
      0x03, 0x80, 0x80, 0x80, 0x22,  // ES_Descriptor, length 34
      0x00, 0x00, 0x00,              // ES_ID 0, flags 0
      0x04, 0x80, 0x80, 0x80, 0x14,  // DecoderConfigDescriptor, length 20
      0x40, 0x15,                    // MPEG-4 audio; stream type 5 (audio), reserved 1
      0x00, 0x18, 0x00,              // bufferSizeDB 6144
      0x00, 0x01, 0xF4, 0x00,        // maxBitrate 128,000
      0x00, 0x01, 0xF4, 0x00,        // avgBitrate 128,000
      0x05, 0x80, 0x80, 0x80, 0x02,  // DecoderSpecificInfo, length 2
      0x12, 0x10,                    // AAC LC, 44,100 Hz, 2 channels
      0x06, 0x80, 0x80, 0x80, 0x01,  // SLConfigDescriptor, length 1
      0x02,                          // predefined 2
  };
  return d;
}

}  // namespace

AudioManager::AudioManager(bool silentAudio, std::weak_ptr<AudioManagerContext> context,
                           Clock& clock)
    : mode_(silentAudio ? kModeSilentAudio : kModePassThrough),
      context_(std::move(context)),
      clock_(clock),
      audioManagerSerialQueue_(std::make_shared<SerialQueue>(kQueueName, clock)),
      ownsQueue_(true) {}

// Requires a non-null queue. Members are initialised in declaration order, and clock_ is declared
// before audioManagerSerialQueue_, so the clock is read before the pointer is moved from; swapping
// the two declarations would dereference a null pointer.
AudioManager::AudioManager(bool silentAudio, std::weak_ptr<AudioManagerContext> context,
                           std::shared_ptr<EventLoop> queue)
    : mode_(silentAudio ? kModeSilentAudio : kModePassThrough),
      context_(std::move(context)),
      clock_(queue->clock()),
      audioManagerSerialQueue_(std::move(queue)),
      ownsQueue_(false) {}

// The flag goes up before the queue is stopped, so a tick that starts meanwhile returns without
// rescheduling itself. A caller's queue keeps running, and tasks still waiting on it find alive_
// expired.
AudioManager::~AudioManager() {
  terminateOperation_.store(true, std::memory_order_release);
  if (ownsQueue_) audioManagerSerialQueue_->stop();
}

// The frame length is 13 bits spread over three bytes, so it must not exceed 8191. For 261 bytes
// and 2 channels, byte 3 is 0x80 (2 << 6, plus 0), byte 4 is 261 >> 3 = 0x20, and byte 5 is (5 <<
// 5) | 0x1F = 0xBF.
std::array<uint8_t, AudioManager::kADTSHeaderSize> AudioManager::adtsHeader(size_t frameLength,
                                                                            uint32_t channels) {
  const size_t l = frameLength;
  const uint32_t k = channels;
  return {
      0xFF,                                                 // syncword
      0xF9,                                                 // MPEG-2, layer 0, no CRC
      static_cast<uint8_t>(0x50 + (k >> 2)),                // AAC LC, 44,100 Hz (index 4)
      static_cast<uint8_t>(((k << 6) + (l >> 11)) & 0xFF),  // channel configuration, length
      static_cast<uint8_t>((l >> 3) & 0xFF),                // frame length
      static_cast<uint8_t>(((l & 7) << 5) | 0x1F),          // frame length, buffer fullness 0x7FF
      0xFC,                                                 // buffer fullness, one raw data block
  };
}

const SharedBytes& AudioManager::silentAACFrame() {
  // Built once on first use, which C++ makes thread-safe for local statics, and then reused for
  // every silent tick.
  static const SharedBytes frame = makeSilentFrame();
  return frame;
}

const std::shared_ptr<const AudioFormatDescription>& AudioManager::silentFormatDescription() {
  static const std::shared_ptr<const AudioFormatDescription> description =
      makeSilentFormatDescription();
  return description;
}

void AudioManager::startAudioAtTime(int64_t hostTimeNs) {
  audioManagerSerialQueue_->post([this, alive = std::weak_ptr<const bool>(alive_), hostTimeNs] {
    // The alive check has to come first, since isTerminated already reads a member. The second
    // test covers a stop that arrived while this task was still queued.
    if (alive.expired() || isTerminated()) return;
    KSTNLogf(this, "Start AudioManager in mode %d at time %lld", mode_,
             static_cast<long long>(hostTimeNs));
    if (mode_ == kModeSilentAudio) generateSilentAudioSinceCaptureTime(hostTimeNs);
  });
}

void AudioManager::stopOperation() {
  // Modes 1 and 4 hold no converter, so there is nothing to clean up on the queue.
  terminateOperation_.store(true, std::memory_order_release);
}

// There is a single window, so a new call replaces the previous one.
void AudioManager::skipAudioFromTime(int64_t from, int64_t till) {
  std::lock_guard lock(skipMutex_);
  startSkipTime_ = from;
  endSkipTime_ = till;
}

std::shared_ptr<MPEG2TSEncoder> AudioManager::mpeg2tsEncoder() const {
  const auto context = context_.lock();
  return context ? context->mpeg2tsEncoder() : nullptr;
}

void AudioManager::deliverAudioSample(const AudioSampleBuffer& sample) {
  // Captured sound is ignored in silent mode, so the generated track is never mixed with real
  // frames.
  if (isTerminated() || mode_ == kModeSilentAudio || !sample.isValid || !sample.dataIsReady) return;
  if (sample.blocks.empty()) {
    KSTNLog(this, "WARNING: failed to get an audio frame's block buffer. Dropping data.");
    return;
  }
  // The payload is passed on as one span, so data split over several pieces cannot be forwarded.
  if (sample.blocks.size() != 1 || sample.blocks.front().empty()) {
    KSTNLog(this, "WARNING: failed to get the audio data. Dropping data.");
    return;
  }
  // A sample without a description gets ID 0, which matches no known format and ends in the
  // warning below.
  const uint32_t formatID = sample.formatDescription ? sample.formatDescription->formatID : 0;
  if (formatID == kAudioFormatAAC || formatID == kAudioFormatAACFramed) {
    deliverAudioAACData(sample.blocks.front().span(), sample.presentationTimeNs, true,
                        sample.formatDescription);
  } else if (formatID == kAudioFormatLinearPCM) {
    // Only the PCM modes take PCM; pass-through has no use for it.
  } else {
    KSTNLogf(this, "WARNING: unsupported audio data format ID %d. Dropping data.",
             static_cast<int>(formatID));
  }
}

// Gives the destination and presentation time, or nothing if the chunk must be dropped. Time zero
// is the playback start plus the time skipped so far: with a start at 1,000 ms and 200 ms skipped,
// a chunk captured at 1,500 ms gets 300 ms, and one captured at 1,100 ms is dropped because its
// time would be negative.
std::optional<AudioManager::Route> AudioManager::routeFor(int64_t captureTime) const {
  if (isTerminated()) return std::nullopt;
  {
    // The lock ends with this block, so the context is never called while the mutex is held.
    std::lock_guard lock(skipMutex_);
    if (startSkipTime_ <= captureTime && captureTime <= endSkipTime_) return std::nullopt;
  }
  const auto context = context_.lock();
  if (!context) return std::nullopt;
  // The route holds shared pointers, which keep the muxers alive through the push even if the
  // session lets go of them meanwhile.
  Route route{context->mpeg2tsEncoder(), context->cmafMuxer(), 0, false};
  const auto clock = context->streamClock();
  if ((!route.tsMuxer && !route.cmafMuxer) || !clock) return std::nullopt;
  if (clock->startPlaybackTime == 0) return std::nullopt;
  const int64_t streamStart = clock->startPlaybackTime + clock->playbackAccelerationAccumulatedTime;
  if (captureTime < streamStart) return std::nullopt;
  route.pts = captureTime - streamStart;
  route.packetise = route.tsMuxer && !route.cmafMuxer && !context->isCurrentDeviceHLS();
  return route;
}

// Expects a route from routeFor, which guarantees at least one muxer; the else branch uses the
// transport-stream one unchecked. Packets are produced only if its queue accepted the chunk.
void AudioManager::push(const Route& route, SharedBytes chunk, int64_t captureTime,
                        const std::shared_ptr<const AudioFormatDescription>& formatDescription) {
  // The CMAF muxer wins when both exist.
  if (route.cmafMuxer) {
    route.cmafMuxer->pushAudioDataChunk(std::move(chunk), captureTime, route.pts,
                                        formatDescription);
  } else {
    const bool pushed =
        route.tsMuxer->frameManager().pushAudioDataChunk(std::move(chunk), captureTime, route.pts);
    if (pushed && route.packetise) route.tsMuxer->produceAvailablePacketsWithoutWaiting();
  }
}

void AudioManager::deliverAudioAACData(
    std::span<const uint8_t> payload, int64_t captureTime, bool addADTSHeader,
    const std::shared_ptr<const AudioFormatDescription>& formatDescription) {
  // Asked before the buffer is built, so a dropped chunk costs no allocation or copy.
  const auto route = routeFor(captureTime);
  if (!route) return;
  // One copy: the payload into the buffer that carries the header.
  const size_t headerSize = addADTSHeader ? kADTSHeaderSize : 0;
  std::vector<uint8_t> chunk(headerSize + payload.size());
  if (addADTSHeader) {
    // chunk.size() already includes the header: a 254-byte payload is announced as 261 bytes.
    const auto header = adtsHeader(chunk.size(), numberChannels());
    std::memcpy(chunk.data(), header.data(), header.size());
  }
  if (!payload.empty()) std::memcpy(chunk.data() + headerSize, payload.data(), payload.size());
  push(*route, SharedBytes::adopt(std::move(chunk)), captureTime, formatDescription);
}

// Here t is the capture time of the next frame to emit. If 50 ms have passed since t, two frames
// are due, t moves on by about 46.4 ms, and the next tick is set about 19.7 ms ahead. Because t
// advances by whole periods and is never reset to the current time, a late tick catches up and its
// delay does not add up.
void AudioManager::generateSilentAudioSinceCaptureTime(int64_t t) {
  if (isTerminated()) return;
  const int64_t now = clock_.nowNs();
  const int64_t due = now > t ? (now - t) / kAACFramePeriodNs : 0;
  for (int64_t i = 0; i < due; ++i) {
    // The stored frame carries its own header and is shared, not copied.
    if (const auto route = routeFor(t))
      push(*route, silentAACFrame(), t, silentFormatDescription());
    // Advances even when the frame was dropped, so silence inside a skip window or before playback
    // starts is not emitted later.
    t += kAACFramePeriodNs;
  }
  // The next tick falls when the next frame's period has fully elapsed.
  audioManagerSerialQueue_->postAfter(t + kAACFramePeriodNs - now,
                                      [this, alive = std::weak_ptr<const bool>(alive_), t] {
                                        if (!alive.expired())
                                          generateSilentAudioSinceCaptureTime(t);
                                      });
}

}  // namespace kst
