// The per-session hub between capture and encoding: keeps the newest screen
// image, paces frames at the stream's frame rate from the TV's first pull,
// crops dark 16:9 borders, fills gaps, owns the H.264 encoder, and decides the
// encoder settings, data-rate tiers and the latency catch-up ("acceleration").
//
// Threads: capture calls updateCurrentVideoFrame on its own queue; the pacing
// loop, frame delivery, tier switching and encoding run on the pacing queue
// ("KestroviaVideoCaptureSerialQueue"); the border analysis on the analysis
// queue; position reports, quality tiers, margin changes and stop come from the
// main queue. Settings, tiers and the acceleration window are guarded by one
// mutex, the encoder by another; the two are never held together. The
// session owns the audio manager, which capture feeds through the processor.
//
// Times are host-clock nanoseconds (signed 64-bit). A presentation time is
// capture time - startPlaybackTime - playbackAccelerationAccumulatedTime.
#pragma once

#include <atomic>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "engine/AudioManager.h"
#include "engine/AudioSample.h"
#include "engine/CaptureTypes.h"
#include "engine/H264Encoder.h"
#include "engine/PixelBuffer.h"
#include "engine/VideoPipelineHost.h"
#include "engine/VideoSettings.h"
#include "platform/Clock.h"
#include "platform/Executor.h"

namespace kst {

class SampleProcessor : public std::enable_shared_from_this<SampleProcessor> {
 public:
  struct Config {
    Clock* clock = nullptr;  // the host clock when none
    // Makes the pacing queue when delivery starts; a serial queue of its own when none.
    std::function<std::shared_ptr<Executor>()> makePacingQueue;
    // The border-analysis queue; a serial queue of its own when none.
    std::shared_ptr<Executor> analysisQueue;
    // The VA-API device for the hardware encoder (empty: libva's choice).
    std::string hardwareDevice;
    // Makes the hardware encoder; H264EncoderVT on `hardwareDevice` when none.
    // (Machines without VA-API test the hardware-only rules through it.)
    std::function<std::unique_ptr<H264Encoder>(const VideoSettings&, H264EncoderSession)>
        makeHardwareEncoder;
  };

  // A long stall is bridged by at most this many repeated frames.
  static constexpr uint64_t kMaxInjectedFrames = 10;

  // Computes the settings and tiers and creates the encoder. The host outlives the processor.
  static std::shared_ptr<SampleProcessor> create(VideoPipelineHost& host, Config config);
  static std::shared_ptr<SampleProcessor> create(VideoPipelineHost& host) {
    return create(host, Config());
  }
  ~SampleProcessor();
  SampleProcessor(const SampleProcessor&) = delete;
  SampleProcessor& operator=(const SampleProcessor&) = delete;

  // What capture talks to (CaptureEngineHost::sampleProcessor): forwards to
  // this processor while it lives.
  std::shared_ptr<CaptureSampleConsumer> captureSampleConsumer();

  // Capture: the newest screen image (orientation in the EXIF numbering).
  void updateCurrentVideoFrame(PixelBufferRef frame, uint32_t orientation = 1);
  // The first TV request: starts pacing. Only YES is ever passed.
  void setIsDeliveringMediaData(bool delivering);
  bool isDeliveringMediaData() const { return isDeliveringMediaData_.load(); }
  void stopOperation();
  void deliverVideoFrame(const PixelBufferRef& frame, int64_t captureTimeNs);
  int64_t timeSinceLastFrameUpdateNSec() const;
  // When the pacing loop next takes the latest frame (host ns); 0 while it
  // is not running yet. Read by capture's queue.
  int64_t nextPacedFrameTimeNs() const;

  // Sound: the session's audio manager, made at creation and on restartAudio.
  void createAudioManager();
  std::shared_ptr<AudioManager> audioManager() const;
  void restartAudio();
  // Passes captured sound on while delivering; drops it otherwise.
  void deliverAudioSample(const AudioSampleBuffer& sample);

  // Stream clock.
  int64_t startPlaybackTime() const { return streamClock_->startPlaybackTime.load(); }
  void setStartPlaybackTime(int64_t ns);
  int64_t playbackAccelerationAccumulatedTime() const {
    return streamClock_->playbackAccelerationAccumulatedTime.load();
  }
  void setPlaybackAccelerationAccumulatedTime(int64_t ns);

  // Settings and tiers.
  VideoSettings videoSettings() const;
  FrameSize targetVideoResolutionForFrameSize(FrameSize size);
  void initializeVideoSettingsForFrameSize(FrameSize size);
  void updateAdaptiveSettingsTiers();
  AdaptiveSettingsTiers adaptiveSettingsTiers() const;
  // All ones: no tier yet.
  uint32_t currentAdaptiveSettingsTier() const;
  void placeBufferSizeSample(uint64_t bytes);
  uint64_t averagebufferSampleSize() const;
  void resetStatistics();
  void adaptStreamSettingsForTSBufferSize(uint64_t bytes);
  void updateStreamSettingsForTier(uint32_t tier, bool forceUpdate);
  void setSamsungNativeQualityTier(int32_t qualityTier, bool forceUpdate);
  static bool isDeviceGoodPerformer() { return true; }

  // Latency.
  void updateCurrentTrackPosition(double seconds);
  void acceleratePlaybackForDelay(int64_t delayNs);
  void acceleratePlaybackBy(double seconds);
  bool isAcceleratingAtTime(int64_t captureTimeNs) const;
  void increaseAccelerationMarginBy(double seconds);
  // Runs the sender-side check for a transport-stream frame; true when it started
  // an acceleration (the frame is then dropped).
  bool accelerateForSenderBuffer(uint64_t bufferedBytes, int64_t earliestBufferedCaptureTime);
  int64_t currentPlaybackAccelerationMargin() const;
  int64_t lastPlaybackDelay() const;
  int64_t currentPlaybackAccelerationStartTime() const;
  int64_t currentPlaybackAccelerationEndTime() const;
  int64_t lastPlaybackAccelerationEndTime() const;

  // Encoder.
  void initializeH264EncoderForFrameSize(FrameSize size);
  bool isUsingX264Encoder() const;
  // Runs `body` with the encoder (null when none) under the encoder lock.
  void withEncoder(const std::function<void(H264Encoder*)>& body) const;

  bool shouldCropFrameTo16x9() const { return shouldCropFrameTo16x9_.load(); }

 private:
  SampleProcessor(VideoPipelineHost& host, Config config);
  void grabVideoFrame();
  void scheduleNextGrabVideoFrameFromCaptureTime(int64_t captureTimeNs);
  void analyzeFrame(const PixelBufferRef& frame, uint32_t orientation);
  void deliverGapFrames(const PixelBufferRef& frame, int64_t expectedNs, int64_t captureTimeNs);
  void storeAspectRatio(const PixelBuffer& frame);
  void applyTierLocked(uint32_t tier, bool forceUpdate, std::optional<DataRateSettings>& toEncoder);
  void increaseAccelerationMarginLocked(double seconds);
  void giveEncoderDataRate(const std::optional<DataRateSettings>& rates);
  void computeVideoSettingsLocked(FrameSize size, bool softwareEncoder,
                                  std::optional<DataRateSettings>& toEncoder);
  FrameSize loggedTargetResolution(FrameSize size, bool softwareEncoder) const;
  int64_t frameDurationNs() const;
  int64_t now() const { return clock_.nowNs(); }

  VideoPipelineHost& host_;
  Clock& clock_;
  Config config_;
  std::shared_ptr<SharedStreamClock> streamClock_ = std::make_shared<SharedStreamClock>();
  std::shared_ptr<std::atomic<bool>> encodingStopped_ = std::make_shared<std::atomic<bool>>(false);

  // Capture hand-over.
  mutable std::mutex latestVideoFrameUpdateLock_;
  PixelBufferRef latestVideoFrame_;
  uint32_t latestVideoFrameOrientation_ = 1;
  std::atomic<int64_t> previousScreenUpdateTime_{0};

  // Pacing (pacing queue).
  std::atomic<bool> isDeliveringMediaData_{false};
  std::mutex queueMutex_;
  std::shared_ptr<Executor> videoEncodingSerialQueue_;
  std::shared_ptr<Executor> analysisQueue_;
  std::atomic<int64_t> previousVideoFrameGenerationTime_{0};  // written by pacing, read by capture
  int64_t hlsSegmentStartTime_ = 0;
  int64_t lastDeliveredCaptureTime_ = 0;
  std::string lastAspectRatio_;

  // Border analysis.
  std::atomic<bool> isAnalysingFrame_{false};
  std::weak_ptr<const PixelBuffer> lastAnalyzedFrame_;  // identity only
  std::atomic<int64_t> previousFrameAnalysisEndTime_{0};
  std::atomic<bool> shouldCropFrameTo16x9_{false};

  // Settings, tiers and acceleration.
  mutable std::mutex mutex_;
  VideoSettings videoSettings_ = VideoSettings::initial();
  AdaptiveSettingsTiers adaptiveSettingsTiers_{};
  uint32_t currentAdaptiveSettingsTier_ = UINT32_MAX;
  int32_t currentAdaptiveSettingsTierSamsungTizen_ = -1;
  int32_t adaptiveSettingsTierChangeIndication_ = 0;
  int64_t adaptiveSettingsTierChangeIndictionUpdateTime_ = 0;
  std::deque<uint64_t> bufferSizeSamples_;
  int64_t currentPlaybackAccelerationMargin_ = -1;
  int64_t lastPlaybackDelay_ = 0;
  int64_t currentPlaybackAccelerationStartTime_ = 0;
  int64_t currentPlaybackAccelerationEndTime_ = 0;
  int64_t lastPlaybackAccelerationEndTime_ = 0;

  mutable std::mutex audioMutex_;
  std::shared_ptr<AudioManager> audioManager_;

  // Encoder.
  mutable std::mutex encoderMutex_;
  std::unique_ptr<H264Encoder> h264Encoder_;
};

}  // namespace kst
