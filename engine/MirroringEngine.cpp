/*
 * Runs a screen-mirroring session to a TV from start to teardown. A start builds the capture, the
 * sample processor and, unless the TV takes CMAF, a transport stream provider, normally on one
 * serial queue, then returns to the main queue to have the TV play the live URL. The TV's pulls
 * take data from the provider or the muxer, while its state and position reports and a check each
 * second decide whether the session is mirroring or has failed. partsMutex_ guards the shared
 * parts; finishStart and finishStop compare sessionGeneration_, so a late result leaves a newer
 * session's state alone.
 */
#include "engine/MirroringEngine.h"

#include <syslog.h>

#include <thread>

#include "KSTNCommon/KSTNLog.h"
#include "KSTNCommon/KSTNLogRedaction.h"
#include "KSTNDLNA/Control/Kestrovia_DevicesAndMedia.h"
#include "KSTNDLNA/Server/LiveStream.h"
#include "KSTNModel/KSTNRendererAliases.h"
#include "engine/AudioDriverManager.h"
#include "engine/CaptureBridge.h"
#include "engine/DMRManager.h"
#include "engine/FFmpegMuxer.h"
#include "engine/MPEG2TSDataProvider.h"
#include "platform/EventLoop.h"
#include "platform/HeapRelease.h"
#include "platform/MainQueue.h"
#include "platform/NotificationCenter.h"
#include "platform/Settings.h"
#include "platform/StringFormat.h"

namespace kst {
namespace {

using Facade = Kestrovia_DevicesAndMedia;

constexpr int64_t kActivityCheckIntervalNs = kNsPerSec;
// How often, in activity checks, a session hands the heaps' free memory back.
constexpr int kHeapReleaseChecks = 30;
// How long stopMirroring waits for the session to end through the TV's own Stopped report before
// it ends the stream itself.
constexpr int64_t kStopConfirmationDelayNs = 6 * kNsPerSec;
constexpr int64_t kDelayedStopNs = 4 * kNsPerSec;
constexpr int64_t kNoDataTimeoutNs = 30 * kNsPerSec;
// Applies only once five position updates have come, see checkActivityState.
constexpr int64_t kPositionTimeoutNs = 30 * kNsPerSec;
constexpr double kFirstRequestLimitSec = 40;
constexpr double kStartLimitSec = 40;
constexpr double kStartLimitSamsung2013Sec = 60;
// Passing this only logs a warning; nothing is dropped and the session goes on.
constexpr uint64_t kUnconsumedWarningBytes = 10'000'000;
constexpr uint64_t kNullPacketBytes = 18'800;  // 100 packets
// NULL packets keep a TV's connection alive while there is nothing to send:
// one run of 100 per interval at most (0.75 Mbit/s), below any stream's own rate.
constexpr int64_t kKeepAliveIntervalNs = 200 * kNsPerMs;
// Stream data this old at a new GET waited for a reader that went away: a
// reader that pulls keeps the muxer's backlog tens of ms old.
constexpr int64_t kStaleBacklogNs = kNsPerSec;

// One queue for the process: a session's teardown and the next one's setup
// share the sound output and the display, and must never overlap. Never
// destroyed: a teardown may still run while the process exits.
SerialQueue& sessionQueue() {
  static auto* queue = new SerialQueue("KestroviaSessionQueue");
  return *queue;
}

// Used for log lines only; a number outside 1 to 6 reads as Undefined.
const char* transportStateName(int32_t s) {
  switch (s) {
    case 1:
      return "KSTNDeviceTransportStatePlaying";
    case 2:
      return "KSTNDeviceTransportStatePaused";
    case 3:
      return "KSTNDeviceTransportStateStopped";
    case 4:
      return "KSTNDeviceTransportStateTransitioning";
    case 5:
      return "KSTNDeviceTransportStateNoMediaPresent";
    case 6:
      return "KSTNDeviceTransportStateBuffering";
    default:
      return "KSTNDeviceTransportStateUndefined";
  }
}

}  // namespace

// What the audio pipeline asks of the session; held apart so the pipeline can
// hold it weakly.
class MirroringEngine::AudioContext final : public AudioManagerContext {
 public:
  // The engine owns this context through audioContext_, so a strong pointer back would form a
  // cycle and neither would ever be freed.
  explicit AudioContext(std::weak_ptr<MirroringEngine> engine) : engine_(std::move(engine)) {}
  // Each question locks the weak pointer for the length of one call. After the engine is gone, or
  // between sessions, the answer is null, so callers must ask again rather than assume a part
  // exists.
  std::shared_ptr<MPEG2TSEncoder> mpeg2tsEncoder() override {
    auto e = engine_.lock();
    return e ? e->mpeg2tsEncoder() : nullptr;
  }
  std::shared_ptr<CMAFAudioInput> cmafMuxer() override {
    auto e = engine_.lock();
    return e ? e->ffmpegMuxerObject() : nullptr;
  }
  // Without a sample processor there is no start time to give, hence nullopt rather than a clock
  // of zeros.
  std::optional<StreamClock> streamClock() override {
    auto e = engine_.lock();
    auto p = e ? e->sampleProcessor() : nullptr;
    if (!p) return std::nullopt;
    return StreamClock{p->startPlaybackTime(), p->playbackAccelerationAccumulatedTime()};
  }
  bool isCurrentDeviceHLS() override {
    auto e = engine_.lock();
    return e && e->isCurrentDeviceHLS();
  }

 private:
  std::weak_ptr<MirroringEngine> engine_;
};

// The first call builds the engine with the real capture hooks; the static's initialisation runs
// once even when several threads arrive together. Other engines made with create() may leave hooks
// empty, and the code that uses them then falls back to defaults.
std::shared_ptr<MirroringEngine> MirroringEngine::sharedInstance() {
  static std::shared_ptr<MirroringEngine> engine = [] {
    Options options;
    options.makeCaptureEngine = [](MirroringEngine& e) {
      return CaptureBridge::create(e.weak_from_this());
    };
    options.maxCaptureResolutionForDisplay = [](uint32_t id) {
      return int(CaptureEngine::maxCaptureResolutionForDisplay(id));
    };
    options.isHardwareSuitableFor1080pStream = [] {
      return CaptureEngine::isHardwareSuitableFor1080pStream();
    };
    return create(std::move(options));
  }();
  return engine;
}

// Creation has two steps because weak pointers to the engine exist only once a shared_ptr owns it:
// the constructor cannot make the audio context or the observer's weak reference itself.
std::shared_ptr<MirroringEngine> MirroringEngine::create(Options options) {
  std::shared_ptr<MirroringEngine> engine(new MirroringEngine(std::move(options)));
  engine->audioContext_ = std::make_shared<AudioContext>(engine);
  std::weak_ptr<MirroringEngine> weak = engine;
  // The raw pointer is only the key under which the destructor removes the observer. The handler
  // holds the engine weakly, so the process-wide center does not keep it alive.
  NotificationCenter::defaultCenter().addObserver(
      engine.get(), "KSTNLGTVNoDataRestartMirroring", [weak](const Notification&) {
        if (auto e = weak.lock()) {
          KSTNLog(e.get(), "restartMirroringDueToNodata");
          // With false an idle engine stays idle: a late notification does not start a session
          // nobody asked for.
          e->restartMirroringOrStartIfIdle(false);
        }
      });
  return engine;
}

// clock_ is chosen by reading options_ after the move, so options_ must stay declared before
// clock_ in the class: members are initialised in declaration order.
MirroringEngine::MirroringEngine(Options options)
    : options_(std::move(options)), clock_(options_.clock ? *options_.clock : Clock::system()) {
  // Unless the options name another clock, the processor shares the engine's, which keeps their
  // times comparable.
  if (!options_.processorConfig.clock) options_.processorConfig.clock = &clock_;
}

MirroringEngine::~MirroringEngine() {
  NotificationCenter::defaultCenter().removeObserver(this);
  activityCheckTimer_.cancel();
  // The blocking form is needed here: the background form calls shared_from_this, which throws
  // once the last owner is gone.
  stopStreamGeneration();
}

// ---- objects ----

std::shared_ptr<SampleProcessor> MirroringEngine::sampleProcessor() const {
  // Handing out a shared_ptr copy lets the caller go on using the part after the lock is released,
  // even when a teardown takes it out of the engine meanwhile.
  std::lock_guard lock(partsMutex_);
  return sampleProcessor_;
}

std::shared_ptr<MPEG2TSDataProvider> MirroringEngine::tsDataProvider() const {
  std::lock_guard lock(partsMutex_);
  return tsDataProvider_;
}

std::shared_ptr<FFmpegMuxer> MirroringEngine::ffmpegMuxerObject() const {
  std::lock_guard lock(partsMutex_);
  return ffmpegMuxer_;
}

// Publishes the muxer and wakes the pulls waiting in readCMAFFragmentsOfMaxLength. The
// notification comes after the lock is released, so a woken thread can take it at once.
void MirroringEngine::setFfmpegMuxer(std::shared_ptr<FFmpegMuxer> muxer) {
  {
    std::lock_guard lock(partsMutex_);
    ffmpegMuxer_ = std::move(muxer);
  }
  partsChanged_.notify_all();
}

void MirroringEngine::announcePartsChanged() {
  // Taking the lock orders the change before the waiters' next look.
  { std::lock_guard lock(partsMutex_); }
  partsChanged_.notify_all();
}

std::shared_ptr<SessionCapture> MirroringEngine::captureEngine() const {
  std::lock_guard lock(partsMutex_);
  return captureEngine_;
}

// Null between sessions and for the whole of a CMAF session, which has no transport stream
// provider.
std::shared_ptr<MPEG2TSEncoder> MirroringEngine::mpeg2tsEncoder() {
  auto provider = tsDataProvider();
  return provider ? provider->mpeg2tsEncoder() : nullptr;
}

std::shared_ptr<KSTNRendererDevice> MirroringEngine::currentRendererDevice() const {
  return deviceManager_ ? deviceManager_->currentDevice() : nullptr;
}

std::shared_ptr<KSTNPlayerPresentation> MirroringEngine::currentDevice() {
  return currentRendererDevice();
}

// ---- state ----

void MirroringEngine::setState(int state) {
  // Only Starting → Mirroring keeps the session's capture as it was.
  if (state != kStateMirroring) ++sessionEpoch_;
  {
    std::lock_guard lock(stateMutex_);
    // Observers hear of real changes only.
    if (currentStateProperty.get() != state) currentStateProperty.set(state);
  }
  // A copy of the state for the threads waiting in a CMAF pull. It must be written before the
  // announcement, or a woken pull would still see the old state and go back to sleep.
  stateForPulls_ = state;
  announcePartsChanged();
}

bool MirroringEngine::isIdleState() const {
  const bool idle = currentState() == kStateIdle;
  // The checks below only log and do not change the answer. They are skipped off the main thread,
  // where the timer and the state may be in the middle of changing.
  if (idle && MainQueue::isMainThread()) {
    if (hasActivityTimer_) KSTNLog(this, "WARNING: activityCheckTimer is defined when idle!");
    if (stopDLNAPlaybackCompletionBlock_)
      KSTNLog(this, "WARNING: stopDLNAPlaybackCompletionBlock is defined when idle!");
  }
  return idle;
}

bool MirroringEngine::isStartingMirroring() const {
  const bool starting = currentState() == kStateStarting;
  // While the setup runs there is rightly no timer yet, as finishStart makes it; startInFlight_
  // keeps that phase from being reported.
  if (starting && MainQueue::isMainThread() && !hasActivityTimer_ && !startInFlight_)
    KSTNLog(this, "WARNING: activityCheckTimer is not defined when starting!");
  return starting;
}

bool MirroringEngine::isMirroring() const {
  const bool mirroring = currentState() == kStateMirroring;
  if (mirroring && MainQueue::isMainThread()) {
    if (!hasActivityTimer_)
      KSTNLog(this, "WARNING: activityCheckTimer is not defined when mirroring!");
    if (Facade::sharedInstance().transportState.get() != KSTNDeviceTransportStatePlaying)
      KSTNLog(this, "WARNING: The SDK state is not Playing when mirroring!");
    if (lastTvDataRequestTime_ == 0)
      KSTNLog(this, "WARNING: The TV never requested stream data when mirroring!");
  }
  return mirroring;
}

void MirroringEngine::postError(int code) {
  NotificationCenter::defaultCenter().deliver({kErrorNotification, this, {{kErrorCodeKey, code}}});
}

// ---- start ----

void MirroringEngine::defineTargetStreamResolution() {
  // A window capture (window number other than -1) has no display limit to ask for and keeps 1080,
  // as does an engine without the hook.
  int source = 1080;
  if (capturedWindowNumber() == -1)
    source = options_.maxCaptureResolutionForDisplay
                 ? options_.maxCaptureResolutionForDisplay(capturedDisplayID())
                 : 1080;
  const bool suitable = options_.isHardwareSuitableFor1080pStream
                            ? options_.isHardwareSuitableFor1080pStream()
                            : true;
  // The smaller limit wins: a display limit of 1440 on suitable hardware gives 1080, the same
  // display on unsuitable hardware gives 720, and a limit of 900 on suitable hardware stays 900.
  const int height = std::min(source, suitable ? 1080 : 720);
  KSTNLogf(this, "Set the video stream resolution %up", static_cast<unsigned>(height));
  Settings::standard().set("videoStreamHeight", height);
}

void MirroringEngine::startMirroring(std::function<void(bool)> started) {
  setState(kStateStarting);
  auto device = currentRendererDevice();
  if (device) device->setPlaybackURL(std::nullopt);
  if (!device) {
    KSTNLog(this, "ERROR: Cannot start mirroring - no target device is defined");
    // Posted, so that in this case the callback does not run inside the caller's own call.
    if (started) MainQueue::post([started] { started(false); });
    return;
  }
  KSTNLog(this, "Start mirroring at " + device->friendlyName().value_or("(null)"));
  // From here the per-session values are reset. Zero in the time fields means "not yet":
  // checkActivityState, onTrackPosition and markPull all test for it, so a leftover value would be
  // judged as this session's.
  startMirroringClickTime_ = now();
  lastTrackPositionUpdateTime_ = 0;
  trackPositionUpdatesCount_ = 0;
  didTVStartPlaying_ = false;
  lastTvDataRequestTime_ = 0;
  // A start drops the completion of an unfinished stop without calling it.
  stopDLNAPlaybackCompletionBlock_ = nullptr;
  mirroringDurationProperty.set(0);
  forceStopAndExit_ = false;

  // Each start takes a new number. The setup carries its own along, and finishStart compares the
  // two to see whether a newer start has overtaken it.
  const uint64_t generation = ++sessionGeneration_;
  startInFlight_ = true;
  // Read once here and passed along, so the setup on the session queue does not depend on the
  // device selection changing meanwhile.
  const bool cmaf = isCurrentDeviceCMAF();
  if (options_.sessionWorkOnCallingQueue) {
    finishStart(generation, setUpSession(cmaf), std::move(started));
    return;
  }
  // The work holds the engine strongly while the setup runs; the answer posted to the main queue
  // holds it weakly and is dropped if the engine has gone.
  runSessionWork([self = shared_from_this(), generation, cmaf, started = std::move(started)] {
    const int result = self->setUpSession(cmaf);
    std::weak_ptr<MirroringEngine> weak = self;
    MainQueue::post([weak, generation, result, started] {
      if (auto e = weak.lock()) e->finishStart(generation, result, started);
    });
  });
}

// Runs on the session queue, or in the caller when the options say so. Parts that already exist
// are kept and only missing ones are made. The CMAF muxer is not made here: it comes later through
// createFFmpegMuxer. Returns the capture's start code.
int MirroringEngine::setUpSession(bool cmaf) {
  defineTargetStreamResolution();
  {
    std::lock_guard lock(partsMutex_);
    if (!cmaf && !tsDataProvider_) {
      MPEG2TSDataProvider::Environment env;
      std::weak_ptr<MirroringEngine> weak = weak_from_this();
      env.currentDeviceAlias = [weak] {
        auto e = weak.lock();
        return e ? e->currentDeviceAlias() : std::string();
      };
      env.clock = &clock_;
      tsDataProvider_ = std::make_shared<MPEG2TSDataProvider>(env);
    }
  }
  // A pull pausing in waitForKeepAlive may now be answered by the new provider.
  partsChanged_.notify_all();
  // Capture first: the sample processor sizes the stream by asking it for the display's frame size.
  if (!captureEngine() && options_.makeCaptureEngine) {
    auto capture = options_.makeCaptureEngine(*this);
    std::lock_guard lock(partsMutex_);
    captureEngine_ = std::move(capture);
  }
  if (!sampleProcessor()) {
    // Made before the lock is taken: while being created the processor asks this engine for the
    // frame size, and that getter takes partsMutex_ itself.
    auto processor = SampleProcessor::create(*this, options_.processorConfig);
    std::lock_guard lock(partsMutex_);
    sampleProcessor_ = std::move(processor);
  }
  auto capture = captureEngine();
  // Having no capture object at all counts as a failed screen capture.
  const int result = capture ? capture->startCapture() : SessionCapture::kScreenCaptureFailed;
  // A failed start ends here, so that the main queue goes idle right after the error.
  if (result != SessionCapture::kStarted) tearDownSession();
  return result;
}

// Second half of a start, back on the main queue. It answers true only when the TV has been asked
// to play; that the TV really plays is learned later, through onTransportState.
void MirroringEngine::finishStart(uint64_t generation, int result,
                                  std::function<void(bool)> started) {
  auto answer = [&](bool asked) {
    if (started) started(asked);
  };
  // A stop or a newer start came while the setup ran: the stop's teardown (or
  // the newer session's) owns what the setup made.
  if (generation != sessionGeneration_) return answer(false);
  // Cleared only after the generation check, because a newer start's setup may still be in flight.
  startInFlight_ = false;
  // A stop leaves the generation as it was, so it shows only in the state.
  if (currentState() != kStateStarting) return answer(false);
  auto device = currentRendererDevice();
  if (!device) {  // the TV went away during the setup
    stopSessionWork();
    return answer(false);
  }
  if (result != SessionCapture::kStarted) {
    // Every failure other than the sound one is reported as a screen capture failure.
    const bool screen = result != SessionCapture::kSoundCaptureFailed;
    KSTNLog(this, std::string("WARNING: Cannot start mirroring - ") +
                      (screen ? "Screen capture failed" : "Audio capture failed"));
    postError(screen ? kErrorScreenCapture : kErrorSoundCapture);
    // The setup has torn down what it made: the session ends in this turn.
    finishStop(generation, beginSessionEnd());
    return answer(false);
  }

  // Observation starts before the TV is asked to play, so a quick Playing report is not missed.
  enableKVO();
  auto processor = sampleProcessor();
  const std::string url = LiveStream::ourScreen(processor && processor->isUsingX264Encoder()).url();
  KSTNLog(this, "Play " + redactedURL(url) + " on " + device->friendlyName().value_or("(null)"));
  Facade::playMedia(url, device, false);

  std::weak_ptr<MirroringEngine> weak = weak_from_this();
  // The engine owns the timer, so the timer holds it weakly. The counter lives in the lambda and
  // starts at zero with each session; at one check a second, 30 checks hand memory back every 30
  // seconds.
  activityCheckTimer_ =
      MainQueue::get().repeat(kActivityCheckIntervalNs, [weak, checks = 0]() mutable {
        auto e = weak.lock();
        if (!e) return;
        e->checkActivityState();
        // Frames and stream buffers freed on many threads' heaps would
        // otherwise keep the process growing for the whole session.
        if (++checks % kHeapReleaseChecks == 0) WorkerPool::post([] { heap::releaseFreeMemory(); });
      });
  // Set before the pull mark is read below, while readDataOfLength marks first and then reads this
  // flag. Whichever side comes second sees the other's write and starts delivery; swapping either
  // pair could leave both sides waiting for the other.
  hasActivityTimer_ = true;
  KSTNLog(this, "Activity check timer is configured");
  // A TV that pulled while it was being asked to play waits in that pull.
  if (lastTvDataRequestTime_ != 0) startDelivery();
  answer(true);
}

void MirroringEngine::runSessionWork(Task work) { sessionQueue().post(std::move(work)); }

// Both forms end in Idle; they differ in whether the caller waits for the teardown.
void MirroringEngine::stopSessionWork() {
  if (options_.sessionWorkOnCallingQueue) {
    stopStreamGeneration();
  } else {
    stopStreamGenerationInBackground();
  }
}

void MirroringEngine::restartMirroringOrStartIfIdle(bool startIfIdle) {
  if (currentState() != kStateIdle) {
    KSTNLog(this, "Restart screen mirroring");
    std::weak_ptr<MirroringEngine> weak = weak_from_this();
    // The new start is the stop's completion, so it begins only after the old session's teardown.
    // A newer stop that arrives before then replaces it, and the restart does not happen.
    stopMirroringWithCompletionBlock([weak] {
      if (auto e = weak.lock()) e->startMirroring();
    });
  } else if (startIfIdle) {
    startMirroring();
  }
}

// ---- supervision ----

void MirroringEngine::checkActivityState() {
  // Seconds since the start was asked for, setup time included; 0 when no session is being timed.
  const double duration =
      startMirroringClickTime_ ? double(now() - startMirroringClickTime_) / kNsPerSec : 0;
  mirroringDurationProperty.set(duration);
  if (auto provider = tsDataProvider()) {
    const uint64_t buffered = provider->bufferedBytes();
    if (buffered > kUnconsumedWarningBytes)
      KSTNLogf(this, "WARNING: %zu bytes (%zu MB) of TS data are generated but not consumed",
               size_t(buffered), size_t(buffered / 1'000'000));
  }
  // Holds one error at most, and a later check overwrites an earlier one: if both positions and
  // requests have stopped, the session ends with kErrorDataRequestsStopped.
  int pending = 0;
  const int64_t t = now();
  // Read after t was taken: a pull or update landing in between gives a negative age, which cannot
  // look like a timeout.
  const int64_t lastPosition = lastTrackPositionUpdateTime_, lastRequest = lastTvDataRequestTime_;
  // Five updates show that this TV reports positions regularly. One that sends fewer is not judged
  // by its silence.
  if (trackPositionUpdatesCount_ >= 5 && lastPosition && t - lastPosition > kPositionTimeoutNs) {
    KSTNLogf(this, "ERROR %d: TrackPosition updates timeout after %.2f sec",
             kErrorTrackPositionTimeout, 30.0);
    pending = kErrorTrackPositionTimeout;
  }
  if (lastRequest && t - lastRequest > kNoDataTimeoutNs) {
    KSTNLogf(
        this,
        "ERROR %d: New TV data requests timeout - requests stopped appearing since %.2f sec ago",
        kErrorDataRequestsStopped, 30.0);
    pending = kErrorDataRequestsStopped;
  }
  if (duration > kFirstRequestLimitSec && !lastRequest) {
    KSTNLogf(this, "ERROR %d: No TV data requests timeout after %.2f sec", kErrorNoDataRequests,
             40.0);
    pending = kErrorNoDataRequests;
  }
  auto device = currentRendererDevice();
  const auto cap = device ? device->productCap() : std::nullopt;
  const bool samsung2013 = device && device->alias() == aliases::kSamsungTV && cap &&
                           cap->find("Y2013") != std::string::npos;
  // The 60 seconds help only a TV that has already pulled data: without any pull, the check above
  // ends the session after 40.
  const double limit = samsung2013 ? kStartLimitSamsung2013Sec : kStartLimitSec;
  // This takes precedence over a pending error: at 41 seconds with neither playback nor a request,
  // an ordinary TV gets kErrorPlaybackNotStarted, not kErrorNoDataRequests.
  if (duration > limit && !didTVStartPlaying_) {
    KSTNLogf(this, "ERROR %d: Start TV playback timeout after %.2f sec", kErrorPlaybackNotStarted,
             limit);
    stopMirroringWithError(kErrorPlaybackNotStarted);
  } else if (pending) {
    stopMirroringWithError(pending);
  }
}

// May be called repeatedly: stopMirroring and beginSessionEnd both do so for the same session, and
// only the first call cancels and logs.
void MirroringEngine::stopActivityTimer() {
  if (!hasActivityTimer_) return;
  activityCheckTimer_.cancel();
  hasActivityTimer_ = false;
  KSTNLog(this, "Stop the activity check timer");
}

// ---- stop ----

void MirroringEngine::stopMirroringWithCompletionBlock(std::function<void()> completion) {
  // One pending completion: a newer stop replaces, and never calls, an older one.
  stopDLNAPlaybackCompletionBlock_ = std::move(completion);
  stopMirroring();
}

// The error is posted as the stop's completion, so observers hear of it after the teardown, when
// they may start again.
void MirroringEngine::stopMirroringWithError(int code) {
  KSTNLogf(this, "Stop mirroring with error code %d", code);
  std::weak_ptr<MirroringEngine> weak = weak_from_this();
  stopMirroringWithCompletionBlock([weak, code] {
    if (auto e = weak.lock()) e->postError(code);
  });
}

void MirroringEngine::stopMirroring() {
  auto device = currentRendererDevice();
  KSTNLog(this, "Stop mirroring to " +
                    (device ? device->friendlyName().value_or("(null)") : std::string("(null)")));
  // Entering Stopping also wakes CMAF pulls still waiting for a muxer, which then answer empty,
  // and makes queued capture restarts void.
  setState(kStateStopping);
  stopActivityTimer();
  mirroringDurationProperty.set(0);
  if (Facade::sharedInstance().transportState.get() != KSTNDeviceTransportStateStopped)
    Facade::stopMediaOnDevice(device);
  std::weak_ptr<MirroringEngine> weak = weak_from_this();
  // The TV's Stopped report usually ends the stream earlier, through onTransportState. For a TV
  // without a delay that reports after 1 second, the session is torn down then, and this check
  // finds it idle and returns. Without such a report, the stream ends from here.
  MainQueue::postAfter(kStopConfirmationDelayNs, [weak, generation = sessionGeneration_] {
    auto e = weak.lock();
    // Not when a session started since (its setup may still run) or it already ended.
    if (!e || e->hasActivityTimer_ || e->sessionGeneration_ != generation ||
        e->currentState() == kStateIdle)
      return;
    e->stopStreamGenerationWithPossibleDelay();
    if (Facade::sharedInstance().transportState.get() != KSTNDeviceTransportStateStopped) {
      e->forceStopAndExit_ = true;
      KSTNLog(e.get(), "forceStopAndExit == YES");
    }
  });
}

void MirroringEngine::stopStreamGenerationWithPossibleDelay() {
  // The stop is decided, so further reports from the TV must no longer drive this session.
  disableKVO();
  const std::string alias = currentDeviceAlias();
  using namespace aliases;
  const bool delay = isOneOf(alias, {kSonyTV, kRoku, kRokuManual, kLGDLNATV, kLGTVNative,
                                     kAndroidTV, kFireTV, kFireTVOON, kHisenseTV});
  KSTNLog(this, delay ? "Stop stream generation in 4 sec" : "Stop stream generation now");
  if (!delay) return stopSessionWork();
  std::weak_ptr<MirroringEngine> weak = weak_from_this();
  MainQueue::postAfter(kDelayedStopNs, [weak] {
    if (auto e = weak.lock()) e->stopSessionWork();
  });
}

// The blocking end of a session: on return the parts are gone and the state is Idle.
void MirroringEngine::stopStreamGeneration() {
  auto completion = beginSessionEnd();
  // Waits for a setup in progress too: what it made is torn down here.
  if (options_.sessionWorkOnCallingQueue) {
    tearDownSession();
  } else {
    sessionQueue().sync([this] { tearDownSession(); });
  }
  finishStop(sessionGeneration_, completion);
}

// Taking the completion out of the field ensures that it is called once at most: a second end of
// the same session gets an empty one.
std::function<void()> MirroringEngine::beginSessionEnd() {
  KSTNLog(this, "stopStreamGeneration");
  stopActivityTimer();
  startMirroringClickTime_ = 0;
  return std::exchange(stopDLNAPlaybackCompletionBlock_, nullptr);
}

void MirroringEngine::stopStreamGenerationInBackground() {
  // The captures are evaluated now, on the calling thread, so the timer is stopped and the
  // completion taken before the teardown is even queued. Only tearDownSession itself runs on the
  // session queue.
  runSessionWork(
      [self = shared_from_this(), generation = sessionGeneration_, completion = beginSessionEnd()] {
        self->tearDownSession();
        std::weak_ptr<MirroringEngine> weak = self;
        MainQueue::post([weak, generation, completion] {
          if (auto e = weak.lock()) e->finishStop(generation, completion);
        });
      });
}

void MirroringEngine::finishStop(uint64_t generation, const std::function<void()>& completion) {
  // Posted rather than called: on the main queue it runs after the state below has become Idle, so
  // a restart begins from a finished session.
  if (completion) MainQueue::post(completion);
  // A start since the stop owns the state now.
  if (generation == sessionGeneration_) setState(kStateIdle);
}

// The parts are taken out under the lock but stopped outside it, because stopping can take time
// and the getters need the same lock. A second teardown finds four nulls and stops nothing.
void MirroringEngine::tearDownSession() {
  std::shared_ptr<SessionCapture> capture;
  std::shared_ptr<SampleProcessor> processor;
  std::shared_ptr<MPEG2TSDataProvider> provider;
  std::shared_ptr<FFmpegMuxer> muxer;
  {
    std::lock_guard lock(partsMutex_);
    capture = std::exchange(captureEngine_, nullptr);
    processor = std::exchange(sampleProcessor_, nullptr);
    provider = std::exchange(tsDataProvider_, nullptr);
    muxer = std::exchange(ffmpegMuxer_, nullptr);
  }
  partsChanged_.notify_all();
  // In this order: no new frames, no encoding, no more stream, then the muxers.
  if (capture) capture->stopCapture();
  if (processor) processor->stopOperation();
  if (provider) provider->stopOperation();
  if (muxer) muxer->finilizeFile();
}

void MirroringEngine::setSoundCaptureEnabled(bool enabled) {
  // Runs in the session queue's order, so it cannot fall in the middle of a setup or teardown.
  // Without a capture or a processor it does nothing, and the choice is not remembered here.
  auto work = [weak = weak_from_this(), enabled] {
    auto e = weak.lock();
    auto capture = e ? e->captureEngine() : nullptr;
    auto processor = e ? e->sampleProcessor() : nullptr;
    if (!capture || !processor) return;
    // Stopping first makes enabling sound that is already captured a fresh start. The processor's
    // audio restarts in both cases, also when sound has just been switched off.
    if (capture->isCapturing()) capture->stopAudioCapture();
    if (enabled) capture->startAudioCapture();
    processor->restartAudio();
  };
  if (options_.sessionWorkOnCallingQueue) {
    work();
  } else {
    runSessionWork(std::move(work));
  }
}

void MirroringEngine::restartScreenCapture(bool startAgain, std::function<void()> done) {
  // The epoch grows with each state set except Mirroring. A restart queued while Starting
  // therefore survives the TV beginning to play, but not a stop or a new start.
  const uint64_t epoch = sessionEpoch_;
  auto restart = [weak = weak_from_this(), epoch, startAgain] {
    auto e = weak.lock();
    if (!e || e->sessionEpoch_ != epoch) return false;
    if (auto capture = e->captureEngine()) {
      capture->stopScreenCapture();
      if (startAgain) capture->startScreenCapture();
    }
    // True means the session is still the same one, even if it had no capture to restart.
    return true;
  };
  if (options_.sessionWorkOnCallingQueue) {
    if (restart() && done) done();
    return;
  }
  runSessionWork([restart, weak = weak_from_this(), epoch, done = std::move(done)] {
    if (!restart() || !done) return;
    MainQueue::post([weak, epoch, done] {
      // Checked a second time, since the session may have ended between the restart and this turn
      // of the main queue. In that case done is never called.
      auto e = weak.lock();
      if (e && e->sessionEpoch_ == epoch) done();
    });
  });
}

// ---- façade observation ----

void MirroringEngine::enableKVO() {
  isDisabledKVO_ = false;
  auto& facade = Facade::sharedInstance();
  // The façade is shared by the process, so its observers hold the engine weakly.
  std::weak_ptr<MirroringEngine> weak = weak_from_this();
  transportStateSubscription_ =
      facade.transportState.observe([weak](const int32_t& s, const int32_t&) {
        if (auto e = weak.lock()) e->onTransportState(s);
      });
  trackPositionSubscription_ = facade.trackPosition.observe([weak](const double& p, const double&) {
    if (auto e = weak.lock()) e->onTrackPosition(p);
  });
  qualityTierSubscription_ = facade.qualityTier.observe([weak](const int& tier, const int&) {
    // The tier goes to the processor of the moment and is dropped when there is none.
    auto e = weak.lock();
    if (auto p = e ? e->sampleProcessor() : nullptr) p->setSamsungNativeQualityTier(tier, false);
  });
}

void MirroringEngine::disableKVO() {
  if (!isDisabledKVO_) {
    transportStateSubscription_.reset();
    trackPositionSubscription_.reset();
    qualityTierSubscription_.reset();
  }
  isDisabledKVO_ = true;
}

void MirroringEngine::onTransportState(int32_t state) {
  KSTNLog(this, std::string("Transport state has changed to ") + transportStateName(state));
  if (state == KSTNDeviceTransportStatePlaying) {
    // Stays true until the next start, so a TV that pauses or buffers later no longer falls under
    // the start limit. States other than Playing and Stopped are only logged.
    didTVStartPlaying_ = true;
    setState(kStateMirroring);
  } else if (state == KSTNDeviceTransportStateStopped) {
    stopStreamGenerationWithPossibleDelay();
  }
}

void MirroringEngine::onTrackPosition(double position) {
  const double duration = Facade::sharedInstance().duration.get();
  // Such an update is neither counted nor timed, so it cannot arm the position timeout before the
  // TV has pulled anything.
  if (!lastTvDataRequestTime_) {
    KSTNLogf(this,
             "WARNING: Ignore a trackPosition update received before any data requests: value is "
             "%f, duration is %f",
             position, duration);
    return;
  }
  ++trackPositionUpdatesCount_;
  lastTrackPositionUpdateTime_ = now();
  if (trackPositionUpdatesCount_ <= 10)
    KSTNLogf(this, "Received trackPosition update # %llu with the value of %f. Duration is %f",
             static_cast<unsigned long long>(trackPositionUpdatesCount_), position, duration);
  // Updates received in other states still count for the timeout but do not reach the processor.
  if (currentState() == kStateMirroring)
    if (auto p = sampleProcessor()) p->updateCurrentTrackPosition(position);
}

// ---- pulls ----

void MirroringEngine::markPull(const std::string& firstPullLog) {
  // Zero means no pull since the session started, so the line is logged once a session. The time
  // stored next feeds the timeouts in checkActivityState.
  if (lastTvDataRequestTime_ == 0) KSTNLog(this, firstPullLog);
  lastTvDataRequestTime_ = now();
}

void MirroringEngine::startDelivery() {
  // Switches delivery on once; later pulls find it on and change nothing.
  if (auto p = sampleProcessor(); p && !p->isDeliveringMediaData())
    p->setIsDeliveringMediaData(true);
}

// Paces the NULL packets. Returns a provider when a new session has one to ask, or null when it is
// time to send NULL packets. `answered` is the provider that has just had nothing to give, so it
// does not end the wait.
std::shared_ptr<MPEG2TSDataProvider> MirroringEngine::waitForKeepAlive(
    const std::shared_ptr<MPEG2TSDataProvider>& answered) {
  std::unique_lock lock(partsMutex_);
  // With the last run at 1000 ms and the time now 1050 ms, 1000 + 200 - 1050 leaves 150 ms to
  // wait. The very first run does not wait.
  const int64_t left = lastKeepAliveNs_ + kKeepAliveIntervalNs - now();
  auto newSession = [&] { return tsDataProvider_ && tsDataProvider_ != answered; };
  if (lastKeepAliveNs_ != 0 && left > 0) {
    // Real time: a manual clock would never reach the deadline by itself.
    partsChanged_.wait_for(lock, std::chrono::nanoseconds(left), newSession);
  }
  if (newSession()) return tsDataProvider_;
  lastKeepAliveNs_ = now();
  return nullptr;
}

// Marks the pull, asks the provider, and falls back to the paced NULL packets, so a TV pulling
// between sessions still gets an answer.
bool MirroringEngine::readDataOfLength(uint64_t length, const TSDataCompletion& completion) {
  markPull(strprintf("Received the first TV data request asking for %llu bytes",
                     static_cast<unsigned long long>(length)));
  // Only after the pull is marked: a start setting its timer meanwhile sees the mark.
  if (hasActivityTimer_) startDelivery();
  std::optional<SharedBytes> data;
  auto provider = tsDataProvider();
  if (provider) data = provider->tsDataOfMaxLength(length);
  // Nothing to send: NULL packets, paced so that readers that pull again at
  // once are not flooded with them; a session that starts meanwhile answers.
  if (!data)
    if (auto started = waitForKeepAlive(provider)) data = started->tsDataOfMaxLength(length);
  if (!data) data = MPEG2TSDataProvider::nullTSPacketsOfSize(kNullPacketBytes);
  if (!data || data->empty()) KSTNLog(this, "WARNING: delivering a zero-sized TS data chunk");
  // The flag given with the data is true for Sony TVs only.
  if (completion)
    completion(data ? std::move(*data) : SharedBytes(), currentDeviceAlias() == aliases::kSonyTV);
  return true;
}

// The duration is passed by reference to the provider, which may change it. Without a provider it
// stays as asked and the segment is empty; the result itself always holds a value.
std::optional<SharedBytes> MirroringEngine::readDataSegmentOfDuration(double& durationSec) {
  markPull(strprintf("Received the first HLS segment request asking for the duration of %.2f sec",
                     durationSec));
  startDelivery();
  std::optional<SharedBytes> data;
  if (auto provider = tsDataProvider()) data = provider->tsDataSegmentOfDuration(durationSec);
  if (!data) data = SharedBytes();
  if (data->empty() || durationSec <= 0)
    KSTNLogf(this, "WARNING: delivering a TS data segment of size %lu and duration %f sec",
             static_cast<unsigned long>(data->size()), durationSec);
  return data;
}

bool MirroringEngine::readCMAFFragmentsOfMaxLength(uint64_t maxLength,
                                                   CMAFFragmentCompletion completion) {
  markPull(strprintf("Received the first TV CMAF data request asking for %llu bytes",
                     static_cast<unsigned long long>(maxLength)));
  startDelivery();
  // The muxer comes with the session's first frame; a session that ends
  // before that ends the wait too, with an empty answer.
  std::shared_ptr<FFmpegMuxer> muxer;
  {
    std::unique_lock lock(partsMutex_);
    // There is no time limit: the wait ends with a muxer or with a state of Idle or Stopping.
    // Starting and Mirroring both keep it waiting.
    partsChanged_.wait(lock, [&] {
      const int s = stateForPulls_;
      return ffmpegMuxer_ || s == kStateIdle || s == kStateStopping;
    });
    muxer = ffmpegMuxer_;
  }
  if (!muxer) {
    if (completion) completion(CMAFFragment{});
    return true;
  }
  // The answer comes from the muxer through this block, so the return value only says that the
  // request was taken. maxLength is used for the log line alone.
  muxer->returnFragmentsWithBlock([completion = std::move(completion)](const CMAFFragment& f) {
    if (completion) completion(f);
  });
  return true;
}

bool MirroringEngine::resetStream() {
  KSTNLog(this, "Got a TV GET request");
  // The new reader starts at the live edge, at a key frame: drop what waited
  // untaken while nobody read, and make the next frame a key frame rather
  // than have the reader wait for (or be handed the backlog since) the last one.
  if (auto provider = tsDataProvider()) {
    if (provider->dropStaleBacklog(kStaleBacklogNs))
      KSTNLog(this, "Dropped the stream data nobody read before this GET request");
    // Asked for at each GET, whether or not a backlog was dropped. A CMAF session has no provider,
    // so none of this applies to it.
    if (auto muxer = provider->mpeg2tsEncoder()) muxer->requestKeyFrame();
  }
  return true;
}

// ---- delegate callbacks ----

bool MirroringEngine::alertFromSDK(const std::string& title, const std::string& message, int type) {
  // Passes the alert on to the app under a fixed code; mirroring itself goes on.
  KSTNLogf(this, "SDK alert of type %d: %s - %s", type, title.c_str(), message.c_str());
  NotificationCenter::defaultCenter().post(
      {kSdkErrorNotification,
       this,
       {{kErrorCodeKey, 101}, {"ErrorTitle", title}, {"ErrorMessage", message}}});
  return true;
}

bool MirroringEngine::kestroviaStatusChanged(int status) {
  KSTNLogf(this, "%s - new status: %d", __func__, status);
  return true;
}

// Whatever number the SDK gives is only logged; observers receive kErrorPlaybackFailed after the
// stop.
void MirroringEngine::playbackFailedWithError(int error) {
  KSTNLogf(this, "%s - error: %d", __func__, error);
  stopMirroringWithError(kErrorPlaybackFailed);
}

// ---- video pipeline host ----

std::string MirroringEngine::currentDeviceAlias() const {
  // Without a device manager the engine behaves as for a Samsung TV.
  return deviceManager_ ? deviceManager_->currentDeviceAlias() : std::string(aliases::kSamsungTV);
}

bool MirroringEngine::isCurrentDeviceCMAF() const {
  return deviceManager_ && deviceManager_->isCurrentDeviceCMAF();
}

// The lock covers the reading of the pointer only. The caller borrows it, while tearDownSession
// gives up the engine's own reference.
CMAFVideoSink* MirroringEngine::ffmpegMuxer() {
  std::lock_guard lock(partsMutex_);
  return ffmpegMuxer_.get();
}

void MirroringEngine::createFFmpegMuxer(const VideoSettings& settings) {
  const std::string alias = currentDeviceAlias();
  // False only when a processor exists and does not use x264; a missing processor counts as x264.
  const bool delayed = !(sampleProcessor() && !sampleProcessor()->isUsingX264Encoder());
  // Fragment limits in milliseconds: 150 to 200 by default. For LG CMAF the maximum is 1000 for a
  // display and 2000 for a window; for Samsung native it is 2000. Both have no minimum.
  int32_t maxMs = 200, minMs = 150;
  if (aliases::isLGCMAF(alias)) {
    maxMs = capturedWindowNumber() == -1 ? 1000 : 2000;
    minMs = 0;
  } else if (aliases::isSamsungNative(alias)) {
    maxMs = 2000;
    minMs = 0;
    KSTNLogf(this, "Samsung receiver CMAF: maximum fragment duration %d ms", maxMs);
  }
  auto muxer = FFmpegMuxer::create(settings.width, settings.height, delayed, maxMs, minMs, clock_);
  // Makes the muxer visible to the TV's pulls, so it must be fully built by now.
  setFfmpegMuxer(std::move(muxer));
}

int MirroringEngine::transportState() const {
  return Facade::sharedInstance().transportState.get();
}

// Without a capture the answer is a plain 1920 × 1080, so sizing the stream does not fail.
FrameSize MirroringEngine::rawFrameResolutionForDisplay(uint32_t displayID, bool usingX264Encoder) {
  auto capture = captureEngine();
  return capture ? capture->rawFrameResolutionForDisplay(displayID, usingX264Encoder)
                 : FrameSize{1920, 1080};
}

PixelBufferRef MirroringEngine::currentWindowScreenshotInYUV(bool usingX264Encoder) {
  auto capture = captureEngine();
  return capture ? capture->currentWindowScreenshotInYUV(usingX264Encoder) : nullptr;
}

// The hook, when set, replaces the audio driver's answer entirely.
bool MirroringEngine::isSystemAudioEnabled() const {
  return options_.isSystemAudioEnabled
             ? options_.isSystemAudioEnabled()
             : AudioDriverManager::sharedInstance().isSystemAudioEnabled();
}

// Handed out weakly: the context belongs to the engine, and the audio side has to cope with its
// disappearance.
std::weak_ptr<AudioManagerContext> MirroringEngine::audioManagerContext() { return audioContext_; }

}  // namespace kst
