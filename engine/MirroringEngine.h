// The one controller of a mirroring session: idle → starting → mirroring →
// stopping → idle, the session's objects, the play request to the TV, the
// one-second activity check with its error codes, and the pulls of stream data.
//
// Threads: start, stop, the activity timer, the delayed stop steps and the
// stop completion are called and answer on the main queue. What takes time in
// a start or a stop (the display queries, opening the encoder, starting and
// stopping capture, switching and restoring the sound output, restarting the
// screen capture for another source mid-session) runs on the session queue
// ("KestroviaSessionQueue", one per process, serial, so a stop's teardown
// always ends before the next start's setup begins); the main queue only hands
// it over and takes the result back. The pulls run on the HTTP server's
// connection threads and block there. The observable properties are told on
// the thread that changed them.
#pragma once

#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "KSTNCommon/KestroviaDelegate.h"
#include "engine/AudioManager.h"
#include "engine/SampleProcessor.h"
#include "engine/SessionCapture.h"
#include "engine/VideoPipelineHost.h"
#include "platform/Executor.h"
#include "platform/Observable.h"

namespace kst {

class DMRManager;
class FFmpegMuxer;
class MPEG2TSDataProvider;
class KSTNRendererDevice;

class MirroringEngine : public KestroviaDelegate,
                        public VideoPipelineHost,
                        public std::enable_shared_from_this<MirroringEngine> {
 public:
  static constexpr int kStateIdle = 1;
  static constexpr int kStateStarting = 2;
  static constexpr int kStateMirroring = 3;
  static constexpr int kStateStopping = 4;

  static constexpr int kErrorTrackPositionTimeout = 101;
  static constexpr int kErrorDataRequestsStopped = 102;
  static constexpr int kErrorNoDataRequests = 103;
  static constexpr int kErrorPlaybackNotStarted = 104;
  static constexpr int kErrorPlaybackFailed = 105;
  static constexpr int kErrorScreenCapture = 106;
  static constexpr int kErrorSoundCapture = 107;

  static constexpr const char* kErrorNotification = "MirroringEngineErrorNotification";
  static constexpr const char* kSdkErrorNotification = "SdkErrorNotification";
  static constexpr const char* kErrorCodeKey = "ErrorCode";

  // How a session's parts are made; tests replace capture and the sizing questions.
  struct Options {
    Clock* clock = nullptr;  // the host clock when none
    std::function<std::shared_ptr<SessionCapture>(MirroringEngine&)> makeCaptureEngine;
    std::function<int(uint32_t displayID)> maxCaptureResolutionForDisplay;
    std::function<bool()> isHardwareSuitableFor1080pStream;
    // Whether the session records the system sound (the virtual driver's answer by default).
    std::function<bool()> isSystemAudioEnabled;
    SampleProcessor::Config processorConfig;
    // Runs the session's setup and teardown on the calling queue instead of the
    // session queue: for tests that step the main queue by hand.
    bool sessionWorkOnCallingQueue = false;
  };

  // The process-wide engine, with the real capture.
  static std::shared_ptr<MirroringEngine> sharedInstance();
  static std::shared_ptr<MirroringEngine> create(Options options);
  ~MirroringEngine() override;

  // Not owned; the manager lives for the process (tests: longer than the engine).
  void setDeviceManager(DMRManager* manager) { deviceManager_ = manager; }
  DMRManager* deviceManager() const { return deviceManager_; }

  // ---- observable state ----
  Observable<int> currentStateProperty{kStateIdle};
  Observable<double> mirroringDurationProperty{0};
  int currentState() const override { return currentStateProperty.get(); }
  double mirroringDuration() const override { return mirroringDurationProperty.get(); }
  // Told at every set, equal values included.
  Observable<uint32_t> capturedDisplayIDProperty{0};
  Observable<int64_t> capturedWindowNumberProperty{-1};
  uint32_t capturedDisplayID() const override { return capturedDisplayIDProperty.get(); }
  void setCapturedDisplayID(uint32_t id) { capturedDisplayIDProperty.set(id); }
  int64_t capturedWindowNumber() const override { return capturedWindowNumberProperty.get(); }
  void setCapturedWindowNumber(int64_t number) { capturedWindowNumberProperty.set(number); }
  bool forceStopAndExit() const { return forceStopAndExit_; }
  // Host ns of the last pull of stream data; 0 before the first of a session.
  int64_t lastTvDataRequestTime() const { return lastTvDataRequestTime_; }
  void setLastTvDataRequestTime(int64_t ns) { lastTvDataRequestTime_ = ns; }

  std::shared_ptr<SampleProcessor> sampleProcessor() const;
  std::shared_ptr<MPEG2TSDataProvider> tsDataProvider() const;
  std::shared_ptr<FFmpegMuxer> ffmpegMuxerObject() const;
  void setFfmpegMuxer(std::shared_ptr<FFmpegMuxer> muxer);
  std::shared_ptr<SessionCapture> captureEngine() const;

  // ---- session control (main queue) ----
  // Starting at once; the setup runs on the session queue, then, back on the
  // main queue, the TV is asked to play (or 106/107 is posted and the session
  // ends). `started`, when given, is called on the main queue after that:
  // true when the TV was asked to play, false when capture failed, no TV is
  // chosen, or a stop or another start came first.
  void startMirroring(std::function<void(bool started)> started = nullptr);
  void stopMirroring();
  void stopMirroringWithCompletionBlock(std::function<void()> completion);
  void restartMirroringOrStartIfIdle(bool startIfIdle);
  // Ends the session now and waits for its teardown (quit, destruction, tools).
  void stopStreamGeneration();
  // The session's sound capture on or off mid-session, on the session queue.
  void setSoundCaptureEnabled(bool enabled);
  // Another capture source mid-session: the screen capture stops and, when
  // `startAgain`, starts again for the engine's source, on the session queue.
  // `done` then runs on the main queue, unless a start or a stop came first:
  // their setup or teardown owns the capture then, and nothing is restarted.
  void restartScreenCapture(bool startAgain, std::function<void()> done);
  void stopMirroringWithError(int code);
  void defineTargetStreamResolution() override;
  bool isIdleState() const;
  bool isStartingMirroring() const;
  bool isMirroring() const;

  // ---- the casting library's delegate ----
  std::optional<bool> showSDKAlertForType(int) override { return false; }
  bool alertFromSDK(const std::string& title, const std::string& message, int type) override;
  bool kestroviaStatusChanged(int status) override;
  void playbackFailedWithError(int error) override;
  bool readDataOfLength(uint64_t length, const TSDataCompletion& completion) override;
  bool readCMAFFragmentsOfMaxLength(uint64_t maxLength, CMAFFragmentCompletion completion) override;
  std::optional<SharedBytes> readDataSegmentOfDuration(double& durationSec) override;
  bool HLSInitialClear() override { return true; }
  std::optional<bool> isIdle() override { return isIdleState(); }
  bool resetStream() override;

  // ---- what the video pipeline asks ----
  std::string currentDeviceAlias() const override;
  bool isCurrentDeviceCMAF() const override;
  std::shared_ptr<KSTNPlayerPresentation> currentDevice() override;
  // The transport-stream muxer of the session, none for CMAF or without a session.
  std::shared_ptr<MPEG2TSEncoder> mpeg2tsEncoder() override;
  CMAFVideoSink* ffmpegMuxer() override;
  void createFFmpegMuxer(const VideoSettings& settings) override;
  int transportState() const override;
  FrameSize rawFrameResolutionForDisplay(uint32_t displayID, bool usingX264Encoder) override;
  PixelBufferRef currentWindowScreenshotInYUV(bool usingX264Encoder) override;
  bool isSystemAudioEnabled() const override;
  std::weak_ptr<AudioManagerContext> audioManagerContext() override;

 private:
  class AudioContext;
  explicit MirroringEngine(Options options);

  void setState(int state);
  int64_t now() const { return clock_.nowNs(); }
  std::shared_ptr<KSTNRendererDevice> currentRendererDevice() const;
  void checkActivityState();
  void stopActivityTimer();
  void stopStreamGenerationWithPossibleDelay();
  // Ends the session: the teardown on the session queue, then idle and the
  // stop completion on the main queue.
  void stopStreamGenerationInBackground();
  // Session queue: the start's setup; SessionCapture's start result. A failed
  // setup tears down what it made.
  int setUpSession(bool cmaf);
  // Session queue: stops and drops the session's objects.
  void tearDownSession();
  // Main queue: what follows a setup or a teardown. After a teardown: the
  // stop completion posted, then idle unless a start came since.
  void finishStart(uint64_t generation, int result, std::function<void(bool)> started);
  void finishStop(uint64_t generation, const std::function<void()>& completion);
  // Main queue, when a session's end begins (before its teardown): no
  // activity timer, no start time; hands over the stop completion.
  std::function<void()> beginSessionEnd();
  void runSessionWork(Task work);
  // Ends the session the way the options say: in the background or here.
  void stopSessionWork();
  void enableKVO();
  void disableKVO();
  void onTransportState(int32_t state);
  void onTrackPosition(double position);
  // A TV's pull: the first is logged, each one's time kept.
  void markPull(const std::string& firstPullLog);
  // The session's sample processor, if any, starts delivering, once (any thread).
  void startDelivery();
  // Waits until the next run of NULL packets is due; returns the provider of
  // a session that started meanwhile (other than `answered`), else none.
  std::shared_ptr<MPEG2TSDataProvider> waitForKeepAlive(
      const std::shared_ptr<MPEG2TSDataProvider>& answered);
  void announcePartsChanged();
  void postError(int code);

  Options options_;
  Clock& clock_;
  DMRManager* deviceManager_ = nullptr;

  std::atomic<bool> forceStopAndExit_{false};
  std::atomic<bool> isDisabledKVO_{true};

  mutable std::mutex stateMutex_;  // the state's read, or its write and announcement
  mutable std::mutex partsMutex_;  // the session's objects
  // Told when a session's objects or the state change: the pulls that wait for them.
  std::condition_variable partsChanged_;
  std::atomic<int> stateForPulls_{kStateIdle};
  // When the last run of NULL packets went out (clock ns, 0: never). Guarded by partsMutex_.
  int64_t lastKeepAliveNs_ = 0;
  std::shared_ptr<SampleProcessor> sampleProcessor_;
  std::shared_ptr<MPEG2TSDataProvider> tsDataProvider_;
  std::shared_ptr<FFmpegMuxer> ffmpegMuxer_;
  std::shared_ptr<SessionCapture> captureEngine_;
  std::shared_ptr<AudioContext> audioContext_;

  // Main queue only.
  std::function<void()> stopDLNAPlaybackCompletionBlock_;
  TimerHandle activityCheckTimer_;
  std::atomic<bool> hasActivityTimer_{false};  // read by the pulls too
  int64_t startMirroringClickTime_ = 0;        // 0: none
  // Counts starts; a setup or teardown result that finds another number is stale.
  uint64_t sessionGeneration_ = 0;
  // Bumped by every state but Mirroring (a start, a stop, an end): a capture
  // restart asked for in an older epoch yields. Read on the session queue.
  std::atomic<uint64_t> sessionEpoch_{0};
  bool startInFlight_ = false;  // a setup runs on the session queue
  uint64_t trackPositionUpdatesCount_ = 0;
  bool didTVStartPlaying_ = false;
  Subscription transportStateSubscription_, trackPositionSubscription_, qualityTierSubscription_;

  // Written from the pulling threads.
  std::atomic<int64_t> lastTrackPositionUpdateTime_{0};  // 0: none
  std::atomic<int64_t> lastTvDataRequestTime_{0};        // 0: none
};

}  // namespace kst
