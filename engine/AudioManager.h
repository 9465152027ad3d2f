// AudioManager: the session's audio pipeline.
//
// Turns the session's sound into AAC frames with ADTS headers, stamped with a
// capture time and a presentation time on the stream clock, and pushes them to
// the session's muxer: the CMAF muxer when one exists, else the audio queue of
// the transport-stream muxer (and packetises at once: video waiting for sound
// of its time leaves as soon as that sound is queued). Two modes:
// - pass-through (1): captured AAC gets an ADTS header and is forwarded;
// - silent audio (4): a stored silent AAC frame is emitted every 1024/44,100 s
//   from the session start, so every stream carries an audio track.
//
// Threads: deliverAudioSample runs on the sound-capture queue; the silent
// generator and startAudioAtTime run on the manager's own serial queue
// ("KestroviaAudioManagerSerialQueue"). stopOperation may be called from any
// thread. The sample processor owns the manager.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>

#include "engine/AudioSample.h"
#include "platform/Clock.h"
#include "platform/EventLoop.h"
#include "platform/SharedBytes.h"

namespace kst {

class MPEG2TSEncoder;

// The CMAF muxer's audio input (implemented by the CMAF muxer).
class CMAFAudioInput {
 public:
  virtual ~CMAFAudioInput() = default;
  virtual void pushAudioDataChunk(
      SharedBytes chunk, int64_t captureTime, int64_t pts,
      std::shared_ptr<const AudioFormatDescription> formatDescription) = 0;
};

// The stream clock of the sample processor.
struct StreamClock {
  int64_t startPlaybackTime = 0;                    // host ns of the first frame; 0: not started
  int64_t playbackAccelerationAccumulatedTime = 0;  // ns skipped so far
};

// What the pipeline reads of its session, looked up at every delivery so a
// muxer created or dropped during the session is followed. Implemented by the
// mirroring engine; calls come from the capture and audio queues.
class AudioManagerContext {
 public:
  virtual ~AudioManagerContext() = default;
  // The transport-stream muxer of the session's provider; none without one.
  virtual std::shared_ptr<MPEG2TSEncoder> mpeg2tsEncoder() = 0;
  // The session's CMAF muxer; none in transport-stream sessions.
  virtual std::shared_ptr<CMAFAudioInput> cmafMuxer() = 0;
  // The sample processor's clock; none without a sample processor.
  virtual std::optional<StreamClock> streamClock() = 0;
  // The current TV takes HLS segments: they are cut on the pull's thread, so
  // a push must not packetise.
  virtual bool isCurrentDeviceHLS() { return false; }
};

class AudioManager {
 public:
  static constexpr int kModePassThrough = 1;
  static constexpr int kModeSilentAudio = 4;
  // 1024 samples at 44,100 Hz, truncated to whole ns.
  static constexpr int64_t kAACFramePeriodNs = 23'219'954;
  static constexpr size_t kADTSHeaderSize = 7;
  static constexpr size_t kSilentFrameSize = 261;

  // initWithSilentAudio: mode 4 when `silentAudio`, else 1. The context is held weakly.
  AudioManager(bool silentAudio, std::weak_ptr<AudioManagerContext> context,
               Clock& clock = Clock::system());
  // The same, on a queue the caller runs (tests drive it in virtual time); the
  // caller destroys the manager on the thread that runs that queue.
  AudioManager(bool silentAudio, std::weak_ptr<AudioManagerContext> context,
               std::shared_ptr<EventLoop> queue);
  // Stops and joins the manager's queue.
  ~AudioManager();
  AudioManager(const AudioManager&) = delete;
  AudioManager& operator=(const AudioManager&) = delete;

  int mode() const { return mode_; }
  uint32_t numberChannels() const { return 2; }
  double sampleRate() const { return 44'100.0; }

  // Starts the silent generator at `hostTimeNs` (mode 4; nothing in mode 1).
  void startAudioAtTime(int64_t hostTimeNs);
  // Final: nothing is delivered afterwards and the generator stops at its next tick.
  void stopOperation();
  bool isTerminated() const { return terminateOperation_.load(std::memory_order_acquire); }

  // Intake of captured sound (pass-through), on the caller's queue.
  void deliverAudioSample(const AudioSampleBuffer& sample);

  // Chunks captured inside [from, till] (both ends included) are dropped.
  void skipAudioFromTime(int64_t from, int64_t till);

  std::shared_ptr<MPEG2TSEncoder> mpeg2tsEncoder() const;

  // The one delivery step: adds an ADTS header when asked, stamps the
  // presentation time and pushes to the session's muxer, or drops the chunk.
  void deliverAudioAACData(std::span<const uint8_t> payload, int64_t captureTime,
                           bool addADTSHeader,
                           const std::shared_ptr<const AudioFormatDescription>& formatDescription);

  // One tick of the silent generator: emits every frame whose period has
  // elapsed since `t` and schedules the next tick. `t` must not be in the future.
  void generateSilentAudioSinceCaptureTime(int64_t t);

  // The 7-byte ADTS header for an AAC LC frame of `frameLength` bytes (header
  // included), 44,100 Hz, `channels` channels.
  static std::array<uint8_t, kADTSHeaderSize> adtsHeader(size_t frameLength, uint32_t channels);
  // A stored ADTS frame that decodes to 1024 samples of silence on 2 channels.
  static const SharedBytes& silentAACFrame();
  static const std::shared_ptr<const AudioFormatDescription>& silentFormatDescription();

 private:
  // Where a chunk captured at `captureTime` goes, or none when it is dropped.
  struct Route {
    std::shared_ptr<MPEG2TSEncoder> tsMuxer;
    std::shared_ptr<CMAFAudioInput> cmafMuxer;
    int64_t pts = 0;
    bool packetise = false;  // write what the push lets out of the TS muxer at once
  };
  std::optional<Route> routeFor(int64_t captureTime) const;
  static void push(const Route& route, SharedBytes chunk, int64_t captureTime,
                   const std::shared_ptr<const AudioFormatDescription>& formatDescription);

  const int mode_;
  std::weak_ptr<AudioManagerContext> context_;
  Clock& clock_;
  std::atomic<bool> terminateOperation_{false};
  mutable std::mutex skipMutex_;  // the window's two ends change together
  int64_t startSkipTime_ = 0;
  int64_t endSkipTime_ = 0;
  // "KestroviaAudioManagerSerialQueue" (or the caller's queue); an own queue is
  // stopped in the destructor, and queued ticks check `alive_` before touching this.
  std::shared_ptr<EventLoop> audioManagerSerialQueue_;
  const bool ownsQueue_;
  std::shared_ptr<const bool> alive_ = std::make_shared<const bool>(true);
};

}  // namespace kst
