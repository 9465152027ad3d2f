/*
 * Paces one mirroring session: a self-rescheduling step takes the newest captured picture, puts it
 * on an even time grid, crops it if wanted, and hands it to the H.264 encoder and, through the
 * host, to the stream in use. The first frame delivered sets the stream's start time and starts
 * the sound. TV position reports and a backlog on the sender open catch-up windows, during which
 * frames and sound are dropped. mutex_ guards settings and tiers, encoderMutex_ the encoder; new
 * data rates are carried out of mutex_ before the encoder lock is taken. Call stopOperation to end
 * the pacing.
 */
#include "engine/SampleProcessor.h"

#include <charconv>
#include <cmath>
#include <numeric>

#include "KSTNCommon/KSTNLog.h"
#include "KSTNCommon/KSTNUserDefaults.h"
#include "KSTNDLNA/Server/LiveStream.h"
#include "KSTNModel/KSTNRendererAliases.h"
#include "engine/FFmpegMuxer.h"
#include "engine/FrameProcessing.h"
#include "engine/H264EncoderVT.h"
#include "engine/MPEG2TSEncoder.h"
#include "platform/EventLoop.h"
#include "platform/FrameTrace.h"
#include "platform/Settings.h"
#include "platform/StringFormat.h"

namespace kst {

namespace {

// How far a frame or a step may be off its planned time before it counts as late. The pacing, the
// crop analysis and the gap check share it.
constexpr int64_t kLateToleranceNs = 10 * kNsPerMs;
// Serves both as the shortest gap worth filling and as the spacing from which the number of
// repeats is worked out.
constexpr int64_t kGapFillStepNs = 200 * kNsPerMs;
// Counted from the end of one crop analysis to the start of the next, so a slow analysis does not
// lead straight into another.
constexpr int64_t kAnalysisIntervalNs = 2 * kNsPerSec;
// One sample is taken per frame on the transport stream path, so at 30 frames per second the
// average covers about two seconds.
constexpr size_t kBufferSizeSampleCount = 60;

double seconds(int64_t ns) { return static_cast<double>(ns) / 1e9; }

}  // namespace

// The object has to live in a shared_ptr, because the queued steps reach it through
// weak_from_this(). The encoder and sound manager are made here, so both exist before delivery is
// switched on.
std::shared_ptr<SampleProcessor> SampleProcessor::create(VideoPipelineHost& host, Config config) {
  std::shared_ptr<SampleProcessor> p(new SampleProcessor(host, std::move(config)));
  host.defineTargetStreamResolution();
  const FrameSize raw = host.rawFrameResolutionForDisplay(host.capturedDisplayID(), false);
  p->initializeH264EncoderForFrameSize(raw);
  p->createAudioManager();
  return p;
}

SampleProcessor::SampleProcessor(VideoPipelineHost& host, Config config)
    : host_(host),
      clock_(config.clock ? *config.clock : Clock::system()),
      config_(std::move(config)),
      catchUp_(clock_) {
  // Read from config_, since the parameter has already been moved from. A queue given by the
  // caller is used as it is; otherwise the processor makes its own.
  analysisQueue_ = config_.analysisQueue;
  if (!analysisQueue_)
    analysisQueue_ = std::make_shared<SerialQueue>("KestroviaVideoAnalysisQueue", clock_);
  std::lock_guard lock(mutex_);
  adaptiveSettingsTiers_ = adaptiveSettingsTiersFor(videoSettings_);
}

// Runs once the last strong reference is gone. Steps still queued hold weak references, fail to
// lock them and do nothing.
SampleProcessor::~SampleProcessor() {
  isDeliveringMediaData_ = false;
  if (audioManager_) audioManager_->stopOperation();
  {
    std::lock_guard lock(encoderMutex_);
    if (h264Encoder_) h264Encoder_->stopOperation();
    h264Encoder_.reset();
  }
}

// MARK: - Capture hand-over and pacing

void SampleProcessor::updateCurrentVideoFrame(PixelBufferRef frame, uint32_t orientation) {
  // Stamped before the lock is taken, so waiting for a reader of the latest frame does not make
  // the update look later than it was.
  previousScreenUpdateTime_ = now();
  std::lock_guard lock(latestVideoFrameUpdateLock_);
  latestVideoFrame_ = std::move(frame);
  latestVideoFrameOrientation_ = orientation;
}

// Answers 0 until a first frame has come, so 0 does not by itself mean that a frame arrived just
// now.
int64_t SampleProcessor::timeSinceLastFrameUpdateNSec() const {
  const int64_t last = previousScreenUpdateTime_.load();
  return last == 0 ? 0 : now() - last;
}

void SampleProcessor::setIsDeliveringMediaData(bool delivering) {
  // Only a change from off to on goes further. Switching off merely lowers the flag, which ends
  // the pacing at its next step; the queue itself is released in stopOperation.
  if (isDeliveringMediaData_.exchange(delivering) == delivering || !delivering) return;
  std::shared_ptr<Executor> queue;
  {
    std::lock_guard lock(queueMutex_);
    if (videoEncodingSerialQueue_) {
      KSTNLog(this,
              "WARNING: FPS manager was already running when isDeliveringMediaData is being set!");
      return;
    }
    KSTNLog(this, "Start FPS manager");
    videoEncodingSerialQueue_ =
        config_.makePacingQueue
            ? config_.makePacingQueue()
            : std::make_shared<SerialQueue>("KestroviaVideoCaptureSerialQueue", clock_);
    queue = videoEncodingSerialQueue_;
  }
  // Posted after queueMutex_ is released, since the step takes that lock itself when it schedules
  // the next one. The weak reference keeps a waiting step from holding the processor alive.
  queue->post([weak = weak_from_this()] {
    if (auto self = weak.lock()) self->grabVideoFrame();
  });
}

void SampleProcessor::stopOperation() {
  isDeliveringMediaData_ = false;
  // Stops the encoder without its lock: the stop never waits for a frame being
  // encoded (whose hand-over may need the caller's own locks).
  *encodingStopped_ = true;
  if (auto audio = audioManager()) audio->stopOperation();
  // A step already running ends quietly: it finds delivery off and no queue.
  // The queue goes outside the lock (its thread may be finishing a step).
  std::shared_ptr<Executor> queue;
  {
    std::lock_guard lock(queueMutex_);
    // Moving out leaves the member null, which is what scheduleNextGrabVideoFrameFromCaptureTime
    // checks before it posts another step.
    queue = std::move(videoEncodingSerialQueue_);
  }
  queue.reset();
}

// Answers 0 when delivery is off or no step has been paced yet; otherwise the capture time planned
// for the next frame.
int64_t SampleProcessor::nextPacedFrameTimeNs() const {
  if (!isDeliveringMediaData_) return 0;
  const int64_t previous = previousVideoFrameGenerationTime_;
  return previous != 0 ? previous + frameDurationNs() : 0;
}

int64_t SampleProcessor::frameDurationNs() const {
  const uint32_t fps = videoSettings().framesPerSecond;
  // At 30 frames per second this is 33,333,333 ns. A rate of 0 is taken as 1, which avoids a
  // division by zero.
  return kNsPerSec / std::max<uint32_t>(fps, 1);
}

// One pacing step. Past the delivery check, each way out goes through
// scheduleNextGrabVideoFrameFromCaptureTime; a return without that call would end the loop for the
// rest of the session.
void SampleProcessor::grabVideoFrame() {
  if (!isDeliveringMediaData_) return;
  const uint32_t fps = std::max<uint32_t>(videoSettings().framesPerSecond, 1);
  const double intervalNs = 1e9 / fps;
  const int64_t p = previousVideoFrameGenerationTime_;
  int64_t t = now();
  if (p != 0) {
    // Snaps the capture time to a whole number of intervals after the previous one. At 30 frames
    // per second a step that runs 80 ms after it gives 80 / 33.3 = 2.4, so n = 2 and the frame is
    // stamped 66.7 ms after it. Late steps thus skip grid points and do not shift the grid.
    int64_t n = std::llround(static_cast<double>(t - p) / intervalNs);
    // A step that comes less than half an interval after the previous time would round to 0 and
    // repeat that time; it takes the next grid point, even if that lies slightly ahead of the
    // clock.
    if (n <= 0) n = 1;
    t = p + std::llround(static_cast<double>(n) * intervalNs);
  }
  // Inside a catch-up window nothing is delivered, but the grid moves on. The frame after the
  // window is therefore not seen as late, and the skipped time is not filled with repeats.
  if (isAcceleratingAtTime(t)) return scheduleNextGrabVideoFrameFromCaptureTime(t);

  // A captured window is fetched on demand at each step, so it takes neither the latest-frame slot
  // nor the crop and gap handling below. With no snapshot the step is passed over.
  if (host_.capturedWindowNumber() >= 0) {
    // Both encoders here take NV12, so the snapshot is asked for in YUV whichever is used.
    if (PixelBufferRef window = host_.currentWindowScreenshotInYUV(true))
      deliverVideoFrame(window, t);
    return scheduleNextGrabVideoFrameFromCaptureTime(t);
  }

  PixelBufferRef frame;
  uint32_t orientation = 1;
  {
    // Only the reference is copied under the lock, so capture can replace the latest frame while
    // this one is being cropped or encoded.
    std::lock_guard lock(latestVideoFrameUpdateLock_);
    frame = latestVideoFrame_;
    orientation = latestVideoFrameOrientation_;
  }
  if (!frame) {
    KSTNLogf(this, "WARNING: %s called when a video frame is not available, skipping a frame",
             __func__);
    return scheduleNextGrabVideoFrameFromCaptureTime(t);
  }

  // 0 stands for "no previous frame"; the gap check below relies on it, as a first frame has
  // nothing to be late against.
  const int64_t expected = p != 0 ? p + std::llround(intervalNs) : 0;
  storeAspectRatio(*frame);

  // Identity by owner: a weak reference keeps the old frame's control block, so a
  // new frame can never reuse its address and pass for it.
  const bool newImage =
      lastAnalyzedFrame_.owner_before(frame) || frame.owner_before(lastAnalyzedFrame_);
  // A crop analysis starts only when none is running, the picture has changed, this step is on
  // time and more than two seconds have passed since the last one ended. An unchanged screen is
  // not analysed again, and a pipeline already behind gets no extra work.
  if (!isAnalysingFrame_ && newImage && expected + kLateToleranceNs > t &&
      now() - previousFrameAnalysisEndTime_.load() > kAnalysisIntervalNs) {
    const double ratio = cropAspectRatioForFrame(frame->width(), frame->height(), orientation);
    if (ratio > 0) {
      // Raised before the job is posted, so the next pacing step cannot post a second one.
      // analyzeFrame lowers it.
      isAnalysingFrame_ = true;
      lastAnalyzedFrame_ = frame;
      std::shared_ptr<Executor> queue;
      {
        std::lock_guard lock(queueMutex_);
        queue = analysisQueue_;
      }
      if (queue) {
        queue->post([weak = weak_from_this(), frame, orientation] {
          if (auto self = weak.lock()) self->analyzeFrame(frame, orientation);
        });
      }
    } else {
      // Without a usable ratio there is nothing to analyse, so an earlier decision to crop must
      // not stay in force for this picture.
      shouldCropFrameTo16x9_ = false;
    }
  }

  // Cropping comes before the gap filling, so the repeated frames have the same shape as the real
  // one that follows them.
  if (shouldCropFrameTo16x9_) frame = createProcessedVideoFrame(frame, true);
  // As t lies on the grid, being late means at least one missed interval. At 30 frames per second
  // one missed frame gives a gap of 33 ms, which deliverGapFrames leaves alone; seven missed
  // frames give 233 ms, which it fills.
  if (expected != 0 && expected + kLateToleranceNs < t) deliverGapFrames(frame, expected, t);
  frameTrace("pace", t);
  deliverVideoFrame(frame, t);
  scheduleNextGrabVideoFrameFromCaptureTime(t);
}

void SampleProcessor::deliverGapFrames(const PixelBufferRef& frame, int64_t expected,
                                       int64_t captureTime) {
  // Measured from the time the next frame was due, not from the previous frame, so ordinary pacing
  // counts as a gap of 0.
  const int64_t gap = captureTime - expected;
  if (gap <= kGapFillStepNs) return;
  // One repeated frame per 200 ms of gap, but never a burst: a long stall is
  // bridged by a few frames spread over it.
  const int64_t k = std::min<int64_t>(gap / kGapFillStepNs, kMaxInjectedFrames);
  KSTNLogf(this,
           "The delay since the last frame generation is %.2f sec, greater than %.2f sec. Inject "
           "%llu extra frames.",
           seconds(gap), seconds(kGapFillStepNs), static_cast<unsigned long long>(k));
  // The repeats start at the expected time and stop one step short of the real frame. For a gap of
  // 700 ms, if the cap allows it, k = 3 and the step is 233 ms: repeats at 0, 233 and 466 ms, then
  // the real frame at 700 ms. Times stay in rising order, which the delivery needs.
  const int64_t step = gap / k;
  // The flag is read again for each repeat, so a stop from another thread cuts the series short.
  for (int64_t i = 0; i < k && isDeliveringMediaData_; ++i)
    deliverVideoFrame(frame, expected + i * step);
}

// The value is height over width: 1920 x 1080 is stored as "0.5625". to_chars ignores the locale,
// so the decimal sign is always a point.
void SampleProcessor::storeAspectRatio(const PixelBuffer& frame) {
  const float ratio = static_cast<float>(frame.height()) / static_cast<float>(frame.width());
  char text[32];
  const auto [end, ec] = std::to_chars(text, text + sizeof text, ratio);
  if (ec != std::errc()) return;
  std::string value(text, end);
  if (value == lastAspectRatio_) return;  // the same value again changes nothing
  lastAspectRatio_ = value;
  Settings::standard().set("aspectRatio", value);
}

void SampleProcessor::scheduleNextGrabVideoFrameFromCaptureTime(int64_t captureTime) {
  if (!isDeliveringMediaData_) return;
  std::shared_ptr<Executor> queue;
  {
    std::lock_guard lock(queueMutex_);
    queue = videoEncodingSerialQueue_;
  }
  // stopOperation has taken the queue, so the loop ends here without touching the previous frame
  // time.
  if (!queue) return;
  // Set for frames that were skipped or missing as well as for delivered ones. It is the base of
  // the next step's grid, and nextPacedFrameTimeNs answers from it.
  previousVideoFrameGenerationTime_ = captureTime;
  const int64_t next = captureTime + frameDurationNs();
  const int64_t current = now();
  auto step = [weak = weak_from_this()] {
    if (auto self = weak.lock()) self->grabVideoFrame();
  };
  // The wait is reckoned from the capture time, so the work done in this step shortens it. At 60
  // frames per second (16.7 ms), a step that ends 5 ms after its capture time waits 11.7 ms; one
  // that ends after 8 ms is within 10 ms of the next frame and posts it at once.
  if (current < next - kLateToleranceNs) {
    queue->postAfter(next - current, std::move(step));
  } else {
    KSTNLogf(this,
             "WARNING: currentTime >= nextFrameCaptureTime in %s. We probably have HPC issues. "
             "Schedule the next frame "
             "immediately.",
             __func__);
    queue->post(std::move(step));
  }
}

void SampleProcessor::analyzeFrame(const PixelBufferRef& frame, uint32_t orientation) {
  const int verdict = kst::shouldCropFrameTo16x9(*frame, orientation, this);
  // 1 means crop and 0 means do not. A negative verdict is undecided and leaves the last decision
  // standing, so the picture does not switch shape on it.
  if (verdict >= 0) shouldCropFrameTo16x9_ = verdict == 1;
  // The end time is written before the flag is lowered. In the other order a pacing step could see
  // the flag down with the old end time and start the next analysis without the two-second pause.
  previousFrameAnalysisEndTime_ = now();
  isAnalysingFrame_ = false;
}

// MARK: - Capture hand-over

namespace {

// The elementary-stream descriptor of AAC LC at this rate and channel count.
std::string aacLCCookie(uint32_t sampleRate, uint32_t channels) {
  // samplingFrequencyIndex: the position in this table (an unlisted rate is taken as 44.1 kHz).
  static constexpr uint32_t kRates[] = {96000, 88200, 64000, 48000, 44100, 32000, 24000,
                                        22050, 16000, 12000, 11025, 8000,  7350};
  uint8_t index = 4;
  for (size_t i = 0; i < std::size(kRates); ++i)
    if (kRates[i] == sampleRate) index = static_cast<uint8_t>(i);
  constexpr uint8_t kAudioObjectTypeAACLC = 2;
  // AudioSpecificConfig, 16 bits: audioObjectType (5) | samplingFrequencyIndex (4) |
  // channelConfiguration (4) | frameLengthFlag, dependsOnCoreCoder, extensionFlag (1 each, 0).
  const char asc[2] = {static_cast<char>((kAudioObjectTypeAACLC << 3) | (index >> 1)),
                       static_cast<char>(((index & 1) << 7) | ((channels & 0xF) << 3))};
  return FFmpegMuxer::cookieForAudioSpecificConfig(std::string_view(asc, 2));
}

// Capture's view of the processor. Held by the engine; the processor may go first.
class CaptureConsumer final : public CaptureSampleConsumer {
 public:
  explicit CaptureConsumer(std::weak_ptr<SampleProcessor> processor)
      : processor_(std::move(processor)) {}

  CaptureVideoSettings videoSettings() const override {
    // Each call locks the weak pointer for its own duration. Once the processor is gone, the
    // getters answer empty settings, false or 0, and frames and sound are dropped.
    auto p = processor_.lock();
    if (!p) return {};
    const VideoSettings s = p->videoSettings();
    return {s.width, s.height, s.framesPerSecond};
  }
  bool isUsingX264Encoder() const override {
    auto p = processor_.lock();
    return p && p->isUsingX264Encoder();
  }
  void updateCurrentVideoFrame(std::shared_ptr<const CapturedFrame> frame,
                               int orientation) override {
    auto p = processor_.lock();
    PixelBufferRef buffer = pixelBufferFromCapturedFrame(frame);
    if (p && buffer)
      p->updateCurrentVideoFrame(std::move(buffer), static_cast<uint32_t>(orientation));
  }
  int64_t nextPacedFrameTimeNs() const override {
    auto p = processor_.lock();
    return p ? p->nextPacedFrameTimeNs() : 0;
  }
  void deliverAudioSample(std::shared_ptr<const AACSampleBuffer> sample) override {
    auto p = processor_.lock();
    if (!p || !sample) return;
    auto format = std::make_shared<AudioFormatDescription>();
    format->sampleRate = sample->sampleRate;
    format->formatID = kAudioFormatAAC;
    // An AAC LC packet carries 1024 samples per channel, whatever the sample rate.
    format->framesPerPacket = 1024;
    format->channelsPerFrame = sample->channels;
    // The CMAF muxer takes the stream's configuration from the cookie, as from
    // the system's own AAC encoder.
    const std::string cookie = aacLCCookie(sample->sampleRate, sample->channels);
    format->magicCookie.assign(cookie.begin(), cookie.end());
    AudioSampleBuffer buffer;
    buffer.formatDescription = std::move(format);
    buffer.presentationTimeNs = sample->presentationTimeNs;
    // The AAC bytes stay where capture put them, kept alive by the sample.
    buffer.blocks.emplace_back(sample, sample->data.data(), sample->data.size());
    p->deliverAudioSample(buffer);
  }

 private:
  std::weak_ptr<SampleProcessor> processor_;
};

}  // namespace

std::shared_ptr<CaptureSampleConsumer> SampleProcessor::captureSampleConsumer() {
  return std::make_shared<CaptureConsumer>(weak_from_this());
}

// MARK: - Sound

void SampleProcessor::createAudioManager() {
  // The manager is built before audioMutex_ is taken, so the calls to the host do not run under
  // that lock.
  auto manager = std::make_shared<AudioManager>(!host_.isSystemAudioEnabled(),
                                                host_.audioManagerContext(), clock_);
  std::lock_guard lock(audioMutex_);
  audioManager_ = std::move(manager);
}

// Hands out a shared reference, so a caller can go on using the manager after the lock is
// released, even if restartAudio replaces it meanwhile.
std::shared_ptr<AudioManager> SampleProcessor::audioManager() const {
  std::lock_guard lock(audioMutex_);
  return audioManager_;
}

void SampleProcessor::restartAudio() {
  // The old manager is stopped before the new one is made, so the two do not run side by side. The
  // new one starts at the present time, not at the stream's start.
  if (auto old = audioManager()) old->stopOperation();
  createAudioManager();
  if (auto audio = audioManager()) audio->startAudioAtTime(now());
}

void SampleProcessor::deliverAudioSample(const AudioSampleBuffer& sample) {
  if (!isDeliveringMediaData_) return;
  if (auto audio = audioManager()) audio->deliverAudioSample(sample);
}

// MARK: - Delivery

void SampleProcessor::setStartPlaybackTime(int64_t ns) {
  // The start time is kept in the stream clock, which the encoder session also gets, and in the
  // muxer if there is one. Both have to agree, so set it only through this method. 0 means that no
  // frame has been delivered yet.
  streamClock_->startPlaybackTime = ns;
  if (auto muxer = host_.mpeg2tsEncoder()) muxer->setStartPlaybackTime(ns);
}

void SampleProcessor::setPlaybackAccelerationAccumulatedTime(int64_t ns) {
  // The total of all skipped time, not the latest skip. As with the start time, clock and muxer
  // must be given the same value.
  streamClock_->playbackAccelerationAccumulatedTime = ns;
  if (auto muxer = host_.mpeg2tsEncoder()) muxer->setPlaybackAccelerationAccumulatedTime(ns);
}

void SampleProcessor::deliverVideoFrame(const PixelBufferRef& frame, int64_t t) {
  // The window is checked again although grabVideoFrame did so: repeats carry earlier times than
  // the step's own frame, and a TV report may have opened a window in between.
  if (!isDeliveringMediaData_ || !frame || isAcceleratingAtTime(t)) return;
  // The first frame to get here defines the stream's zero. The sound starts at the same time, so
  // that both run on one time base.
  if (startPlaybackTime() == 0) {
    setStartPlaybackTime(t);
    if (auto audio = audioManager()) audio->startAudioAtTime(t);
  }

  const std::string alias = host_.currentDeviceAlias();
  const VideoSettings settings = videoSettings();
  FrameSize size{static_cast<double>(frame->width()), static_cast<double>(frame->height())};
  bool needsEncoder = false;
  {
    std::lock_guard lock(encoderMutex_);
    if (aliases::isSamsungNative(alias)) {
      size = {static_cast<double>(settings.width), static_cast<double>(settings.height)};
      // An encoder's size and key frame interval are compared with the settings, which
      // setSamsungNativeQualityTier may have changed since the last frame. An encoder that no
      // longer fits is dropped, and a new one is made before this frame is encoded.
      if (h264Encoder_ && (h264Encoder_->streamWidth() != settings.width ||
                           h264Encoder_->streamHeight() != settings.height ||
                           h264Encoder_->maxKeyFrameInterval() != settings.maxKeyFrameInterval)) {
        h264Encoder_.reset();
        KSTNLogf(this, "Change the stream resolution/keyframeInterval to %d x %d, %d",
                 settings.width, settings.height, settings.maxKeyFrameInterval);
      }
    }
    // Only noted here: initializeH264EncoderForFrameSize takes encoderMutex_ itself, so it must
    // run after this block has released it.
    needsEncoder = !h264Encoder_;
  }
  if (needsEncoder) initializeH264EncoderForFrameSize(size);

  const bool cmaf = host_.isCurrentDeviceCMAF();
  if (cmaf && !host_.ffmpegMuxer()) host_.createFFmpegMuxer(videoSettings());

  // The first frame at or after a running window's start ends it.
  if (auto skipped = catchUp_.closeAtFrame(t, lastDeliveredCaptureTime_, frameDurationNs())) {
    // This has to come before the segment arithmetic and the encoding below, as both must see the
    // new total. lastDeliveredCaptureTime_ must still hold the frame from before the window,
    // because the skip is limited against it.
    setPlaybackAccelerationAccumulatedTime(playbackAccelerationAccumulatedTime() + *skipped);
    KSTNLog(this, "Finished acceleration");
  }

  bool newSegment = false;
  if (!cmaf && host_.isCurrentDeviceHLS()) {
    // Segments are measured in stream time, with the skipped time taken out. At t = 100 s with 2 s
    // skipped, a = 98 s; if the segment began at 96.9 s, 1.1 s have passed and a new one starts.
    // The first frame always starts one.
    const int64_t a = t - playbackAccelerationAccumulatedTime();
    newSegment = hlsSegmentStartTime_ == 0 || a - hlsSegmentStartTime_ > kNsPerSec;
    if (newSegment) hlsSegmentStartTime_ = a;
  } else if (!cmaf) {
    const std::shared_ptr<MPEG2TSEncoder> muxer = host_.mpeg2tsEncoder();
    if (!muxer) return;
    const uint64_t buffered = muxer->bufferedBytes();
    // When the backlog calls for a skip, this frame is dropped as well. It returns before
    // lastDeliveredCaptureTime_ is set, so that field keeps naming a frame that went to the
    // encoder.
    if (accelerateForSenderBuffer(buffered, muxer->earliestBufferedCaptureTime())) return;
    adaptStreamSettingsForTSBufferSize(buffered);
  }
  lastDeliveredCaptureTime_ = t;
  withEncoder([&](H264Encoder* encoder) {
    if (encoder) encoder->encodeFrameWithPixelBuffer(frame, t, newSegment);
  });
}

// MARK: - Encoder

void SampleProcessor::withEncoder(const std::function<void(H264Encoder*)>& body) const {
  // The lock is held while the body runs, so the body must not call anything here that takes
  // encoderMutex_, such as isUsingX264Encoder. The pointer may be null and must not be kept after
  // the body returns.
  std::lock_guard lock(encoderMutex_);
  body(h264Encoder_.get());
}

bool SampleProcessor::isUsingX264Encoder() const {
  std::lock_guard lock(encoderMutex_);
  return h264Encoder_ && h264Encoder_->isX264Encoder();
}

void SampleProcessor::initializeH264EncoderForFrameSize(FrameSize size) {
  // The settings come first, since the encoder is created from them.
  initializeVideoSettingsForFrameSize(size);
  // Passes on the stream clock and the stop flag this object writes to, so stopOperation can tell
  // the encoder to stop without waiting for encoderMutex_.
  const H264EncoderSession session{&host_, streamClock_, encodingStopped_};
  std::unique_ptr<H264Encoder> encoder =
      config_.makeHardwareEncoder
          ? config_.makeHardwareEncoder(videoSettings(), session)
          : H264Encoder::createEncoderWithVideoToolbox(true, true, videoSettings(), session,
                                                       config_.hardwareDevice);
  // A missing hardware encoder and one that turns out not to be accelerated are treated alike:
  // both are replaced by a software encoder with settings worked out anew.
  if (!encoder || !encoder->isHWAccelerated()) {
    KSTNLog(this, "Failed to create a HW H264 encoder, creating a SW encoder instead");
    if (videoSettings().height > 1080) {
      KSTNLog(this, "Using a SW H264 encoder with 4K, reduce video stream resolution to 1080p");
      KSTNUserDefaultsSetInteger("videoStreamHeight", 1080);
    }
    const FrameSize raw = host_.rawFrameResolutionForDisplay(host_.capturedDisplayID(), true);
    if (auto device = host_.currentDevice())
      device->setPlaybackURL(LiveStream::ourScreen(true).url());
    {
      std::optional<DataRateSettings> toEncoder;
      {
        std::lock_guard lock(mutex_);
        // "true" is passed outright because the software encoder is not in place yet:
        // isUsingX264Encoder would still answer for the old one.
        computeVideoSettingsLocked(raw, true, toEncoder);
      }
      giveEncoderDataRate(toEncoder);
    }
    KSTNLog(this, "Using a SW H264 encoder, increase the acceleration margin");
    // This must follow the computation above, which sets the margin to its base value and would
    // wipe out the extra three seconds.
    increaseAccelerationMarginBy(3.0);
    encoder = H264Encoder::createEncoderWithVideoToolbox(false, false, videoSettings(), session);
  }
  {
    std::lock_guard lock(encoderMutex_);
    h264Encoder_ = std::move(encoder);
  }
  std::optional<DataRateSettings> toEncoder;
  {
    std::lock_guard lock(mutex_);
    // The tiers are rebuilt from the final settings before one is applied, as applyTierLocked
    // reads the table. The update is forced because a new encoder needs its rates even if the tier
    // number stays the same.
    adaptiveSettingsTiers_ = adaptiveSettingsTiersFor(videoSettings_);
    applyTierLocked(initialAdaptiveSettingsTier(host_.currentDeviceAlias()), true, toEncoder);
  }
  giveEncoderDataRate(toEncoder);
}

// MARK: - Settings and tiers

VideoSettings SampleProcessor::videoSettings() const {
  std::lock_guard lock(mutex_);
  return videoSettings_;
}

FrameSize SampleProcessor::targetVideoResolutionForFrameSize(FrameSize size) {
  return loggedTargetResolution(size, isUsingX264Encoder());
}

FrameSize SampleProcessor::loggedTargetResolution(FrameSize size, bool softwareEncoder) const {
  KSTNLogf(this, "Original raw video frame size: %.1f x %.1f", size.width, size.height);
  const FrameSize target = kst::targetVideoResolutionForFrameSize(size, softwareEncoder);
  KSTNLogf(this, "Adapted target video resolution: %.1f x %.1f", target.width, target.height);
  return target;
}

void SampleProcessor::initializeVideoSettingsForFrameSize(FrameSize size) {
  // Asked before mutex_ is taken, so encoderMutex_ is not acquired while the settings lock is
  // held.
  const bool software = isUsingX264Encoder();
  std::optional<DataRateSettings> toEncoder;
  {
    std::lock_guard lock(mutex_);
    computeVideoSettingsLocked(size, software, toEncoder);
  }
  giveEncoderDataRate(toEncoder);
}

// The caller holds mutex_. Rates for the encoder are only put in toEncoder; the caller passes them
// to giveEncoderDataRate after releasing the lock, since that call takes encoderMutex_ and may
// wait for a frame being encoded.
void SampleProcessor::computeVideoSettingsLocked(FrameSize size, bool softwareEncoder,
                                                 std::optional<DataRateSettings>& toEncoder) {
  const FrameSize target = loggedTargetResolution(size, softwareEncoder);
  VideoSettingsInputs inputs;
  inputs.alias = host_.currentDeviceAlias();
  inputs.deviceTakesCMAF = host_.isCurrentDeviceCMAF();
  inputs.windowCaptured = host_.capturedWindowNumber() >= 0;
  // A negative value means that no quality tier has been chosen, and the input is then left unset.
  if (currentAdaptiveSettingsTierSamsungTizen_ >= 0)
    inputs.samsungQualityTier = currentAdaptiveSettingsTierSamsungTizen_;
  const ComputedVideoSettings computed = videoSettingsForTargetSize(target, inputs, videoSettings_);
  videoSettings_ = computed.settings;
  VideoSettings& s = videoSettings_;
  if (computed.appliedSamsungQualityTier) {
    KSTNLogf(this, "Update video settings for the Samsung native app quality tier %d",
             *computed.appliedSamsungQualityTier);
    adaptiveSettingsTiers_ = adaptiveSettingsTiersFor(s);
    applyTierLocked(0, true, toEncoder);
    currentAdaptiveSettingsTierSamsungTizen_ = *computed.appliedSamsungQualityTier;
  }
  if (auto device = host_.currentDevice())
    device->setPlaybackAccelerationMarginSec(s.playbackAccelerationMargin);
  // Written after applyTierLocked, which may have set the margin of tier 0, so the base margin is
  // the one in force when this is done.
  catchUp_.setMarginNs(static_cast<int64_t>(s.playbackAccelerationMargin * 1e9));
  const DataRateSettings& r = s.dataRateVT;
  KSTNLogf(this,
           "Video settings: width = %d, height = %d, FPS = %d, base accelerationMargin = %.1f sec, "
           "maxBytesPerSecond = "
           "%zu, minBytesPerSecond = %zu, minBytesPerSecondWhenNotPlaying = %zu, intraRefresh = "
           "%s, CRF = %s, "
           "vbvBufferSize = %u, bitrateFactor = %u",
           s.width, s.height, s.framesPerSecond, s.playbackAccelerationMargin,
           static_cast<size_t>(r.maxBytesPerSecond), static_cast<size_t>(r.minBytesPerSecond),
           static_cast<size_t>(r.minBytesPerSecondWhenNotPlaying),
           s.dataRateX264.intraRefresh ? "YES" : "NO", s.dataRateX264.useCRF ? "YES" : "NO",
           s.dataRateX264.vbvBufferSize, s.dataRateX264.bitrateFactor);
  if (inputs.windowCaptured) {
    KSTNLog(this, "Mirroring an app window, increase the acceleration margin");
    // Added last, on top of the base margin just set: a base of 1.5 s would become 4.5 s. The
    // Locked form is needed because mutex_ is already held here.
    increaseAccelerationMarginLocked(3.0);
  }
}

void SampleProcessor::updateAdaptiveSettingsTiers() {
  std::lock_guard lock(mutex_);
  adaptiveSettingsTiers_ = adaptiveSettingsTiersFor(videoSettings_);
  KSTNLog(this, "Adaptive stream settings tiers:");
  for (size_t i = 0; i < adaptiveSettingsTiers_.size(); ++i) {
    const auto& t = adaptiveSettingsTiers_[i];
    KSTNLogf(this, "  Tier %d: max %zu, min %zu, minWhenNotPlaying %zu, acceleration margin %.2f",
             static_cast<int>(i), static_cast<size_t>(t.dataRate.maxBytesPerSecond),
             static_cast<size_t>(t.dataRate.minBytesPerSecond),
             static_cast<size_t>(t.dataRate.minBytesPerSecondWhenNotPlaying),
             t.playbackAccelerationMargin);
  }
}

AdaptiveSettingsTiers SampleProcessor::adaptiveSettingsTiers() const {
  std::lock_guard lock(mutex_);
  return adaptiveSettingsTiers_;
}

uint32_t SampleProcessor::currentAdaptiveSettingsTier() const {
  std::lock_guard lock(mutex_);
  return currentAdaptiveSettingsTier_;
}

void SampleProcessor::placeBufferSizeSample(uint64_t bytes) {
  std::lock_guard lock(mutex_);
  bufferSizeSamples_.push_back(bytes);
  while (bufferSizeSamples_.size() > kBufferSizeSampleCount) bufferSizeSamples_.pop_front();
}

uint64_t SampleProcessor::averagebufferSampleSize() const {
  std::lock_guard lock(mutex_);
  // With no samples the average is 0, which also avoids dividing by zero.
  if (bufferSizeSamples_.empty()) return 0;
  return std::accumulate(bufferSizeSamples_.begin(), bufferSizeSamples_.end(), uint64_t{0}) /
         bufferSizeSamples_.size();
}

void SampleProcessor::resetStatistics() {
  std::lock_guard lock(mutex_);
  bufferSizeSamples_.clear();
}

void SampleProcessor::adaptStreamSettingsForTSBufferSize(uint64_t bytes) {
  if (host_.currentDeviceAlias() == aliases::kPhilipsTV) return;
  // This and the average below each take mutex_ themselves, so they have to be called before the
  // lock in this method.
  placeBufferSizeSample(bytes);
  const uint64_t average = averagebufferSampleSize();
  std::optional<DataRateSettings> toEncoder;
  {
    std::lock_guard lock(mutex_);
    // Tiers run from 0 to 3, and the number is used as an index on the next line.
    if (currentAdaptiveSettingsTier_ > 3) return;
    const uint64_t maxRate =
        adaptiveSettingsTiers_[currentAdaptiveSettingsTier_].dataRate.maxBytesPerSecond;
    // Compares the bytes waiting with what the tier may send in one second. With a maximum of
    // 1,500,000, an average above that asks for the next tier up, one below 1,000,000 for the next
    // tier down, and the band between asks for no change, which keeps the tier from swinging to
    // and fro.
    const int32_t d = average > maxRate                                            ? 1
                      : average < static_cast<uint64_t>(std::floor(maxRate / 1.5)) ? -1
                                                                                   : 0;
    // A new direction only starts the timer. The tier changes when later samples keep asking for
    // the same direction, for more than two seconds going up or three going down; one sample that
    // differs starts the wait again.
    if (d != adaptiveSettingsTierChangeIndication_) {
      adaptiveSettingsTierChangeIndication_ = d;
      adaptiveSettingsTierChangeIndictionUpdateTime_ = now();
      return;
    }
    const int64_t waitNs = d > 0 ? 2 * kNsPerSec : 3 * kNsPerSec;
    if (d == 0 || now() - adaptiveSettingsTierChangeIndictionUpdateTime_ <= waitNs) return;
    const int64_t next = static_cast<int64_t>(currentAdaptiveSettingsTier_) + d;
    if (next < 0 || next > 3) return;  // tried again with the next sample
    if (next > 0) bufferSizeSamples_.clear();
    applyTierLocked(static_cast<uint32_t>(next), false, toEncoder);
  }
  giveEncoderDataRate(toEncoder);
}

void SampleProcessor::updateStreamSettingsForTier(uint32_t tier, bool forceUpdate) {
  std::optional<DataRateSettings> toEncoder;
  {
    std::lock_guard lock(mutex_);
    applyTierLocked(tier, forceUpdate, toEncoder);
  }
  giveEncoderDataRate(toEncoder);
}

void SampleProcessor::applyTierLocked(uint32_t t, bool forceUpdate,
                                      std::optional<DataRateSettings>& toEncoder) {
  // A tier out of range or already in force leaves toEncoder empty, so the caller sends nothing to
  // the encoder.
  if (t > 3 || (t == currentAdaptiveSettingsTier_ && !forceUpdate)) return;
  currentAdaptiveSettingsTier_ = t;
  const AdaptiveSettingsTier& tier = adaptiveSettingsTiers_[t];
  const double duration = host_.mirroringDuration();
  const std::string marginText =
      duration < 60
          ? strprintf("Change acceleration margin from %.2f to %.2f sec",
                      seconds(catchUp_.marginNs()), tier.playbackAccelerationMargin)
          : strprintf("Keep acceleration margin at %.2f sec", seconds(catchUp_.marginNs()));
  KSTNLogf(this,
           "Change the stream quality settings to tier %d: max %zu bytes per sec, min %zu, "
           "minWhenNotPlaying %zu. %s",
           static_cast<int>(t), static_cast<size_t>(tier.dataRate.maxBytesPerSecond),
           static_cast<size_t>(tier.dataRate.minBytesPerSecond),
           static_cast<size_t>(tier.dataRate.minBytesPerSecondWhenNotPlaying), marginText.c_str());
  toEncoder = tier.dataRate;
  // The margin follows the tier only in the first minute of mirroring. After that the current
  // margin stays, along with what late reports have added to it.
  if (duration < 60)
    catchUp_.setMarginNs(static_cast<int64_t>(tier.playbackAccelerationMargin * 1e9));
  // Clears the indication, so a further change has to be asked for over a full waiting time in the
  // new tier.
  adaptiveSettingsTierChangeIndication_ = 0;
  adaptiveSettingsTierChangeIndictionUpdateTime_ = now();
}

void SampleProcessor::giveEncoderDataRate(const std::optional<DataRateSettings>& rates) {
  // Empty means that no tier was applied. Call this without mutex_ held, as it waits for
  // encoderMutex_.
  if (!rates) return;
  withEncoder([&](H264Encoder* encoder) {
    if (encoder) encoder->setDataRateSettings(*rates);
  });
}

void SampleProcessor::setSamsungNativeQualityTier(int32_t q, bool forceUpdate) {
  const std::string alias = host_.currentDeviceAlias();
  if (!aliases::isSamsungNative(alias)) {
    KSTNLogf(
        this,
        "ERROR: Setting the Samsung native app quality tier (to %d) for a wrong device type \"%s\"",
        q, alias.c_str());
    return;
  }
  const bool cmaf = host_.isCurrentDeviceCMAF();
  std::optional<DataRateSettings> toEncoder;
  {
    std::lock_guard lock(mutex_);
    // Repeating the tier in force does nothing unless forced, so the adaptive tier is not thrown
    // back to 0 by it.
    if (!forceUpdate && q == currentAdaptiveSettingsTierSamsungTizen_) return;
    KSTNLogf(this, "Update video settings for the Samsung native app quality tier %d", q);
    std::optional<VideoSettings> s = settingsForSamsungNativeQualityTier(videoSettings_, q, cmaf);
    if (!s) {
      KSTNLogf(this, "ERROR: Unexpected Samsung native app quality tier %d", q);
      return;
    }
    if (cmaf)
      KSTNLog(this,
              "The Samsung native app takes CMAF: 1920 x 1080, 30 FPS, key frame every 15 frames");
    // The encoder is not touched here. If the size or key frame interval now differs,
    // deliverVideoFrame notices at the next frame and replaces it.
    videoSettings_ = *s;
    adaptiveSettingsTiers_ = adaptiveSettingsTiersFor(videoSettings_);
    // Tier 0 is forced because the table has just been rebuilt: the same number now stands for
    // other rates.
    applyTierLocked(0, true, toEncoder);
    currentAdaptiveSettingsTierSamsungTizen_ = q;
  }
  giveEncoderDataRate(toEncoder);
}

// MARK: - Latency

int64_t SampleProcessor::currentPlaybackAccelerationMargin() const { return catchUp_.marginNs(); }
int64_t SampleProcessor::lastPlaybackDelay() const { return catchUp_.lastDelayNs(); }
int64_t SampleProcessor::currentPlaybackAccelerationStartTime() const { return catchUp_.startNs(); }
int64_t SampleProcessor::currentPlaybackAccelerationEndTime() const { return catchUp_.endNs(); }
int64_t SampleProcessor::lastPlaybackAccelerationEndTime() const { return catchUp_.lastEndNs(); }

bool SampleProcessor::isAcceleratingAtTime(int64_t t) const {
  return catchUp_.isSkipping(t, frameDurationNs());
}

void SampleProcessor::updateCurrentTrackPosition(double positionSec) {
  // The TV's report is outside input: a position no stream can have is ignored.
  if (!std::isfinite(positionSec) || std::fabs(positionSec) > 1e9) return;
  if (!isDeliveringMediaData_ || !catchUp_.takesReports()) return;
  // The position the TV would show with no delay at all. With now at 130 s, a start at 100 s and 2
  // s skipped, live is 28 s; a reported position of 24.5 s gives a lag of 3.5 s.
  const int64_t live = now() - startPlaybackTime() - playbackAccelerationAccumulatedTime();
  const int64_t lag = live - static_cast<int64_t>(positionSec * 1e9);
  if (lag < 0) {
    KSTNLogf(this, "TV playback reported to be %f sec ahead!", seconds(-lag));
    return;
  }
  acceleratePlaybackForDelay(lag);
}

void SampleProcessor::acceleratePlaybackForDelay(int64_t lag) {
  const std::string alias = host_.currentDeviceAlias();
  // The LG app's CMAF player asks for its own skip on every report.
  const bool lgCMAF = alias == aliases::kLGTVNative && host_.isCurrentDeviceCMAF();
  if (!isDeliveringMediaData_) return;
  const std::optional<int64_t> margin = catchUp_.wantsWindowForDelay(lag, lgCMAF);
  if (!margin) return;

  const VideoSettings s = videoSettings();
  int64_t skip = 0;
  if (lgCMAF) {
    if (auto device = host_.currentDevice()) {
      // The device works out the skip from the stream's times and key frame spacing. No answer
      // counts as 0, and openForDelay then opens nothing, since a window must skip more than a
      // frame.
      skip =
          static_cast<int64_t>(device
                                   ->durationToSkipFrameInNanoSec(
                                       static_cast<uint64_t>(startPlaybackTime()),
                                       static_cast<uint64_t>(playbackAccelerationAccumulatedTime()),
                                       s.framesPerSecond, s.maxKeyFrameInterval)
                                   .value_or(0));
    }
  } else {
    // Skips only what exceeds the margin, up to the allowed maximum. With a margin of 3 s and a
    // maximum of 10 s, a lag of 5 s skips 2 s and a lag of 20 s skips 10 s.
    skip = std::min<int64_t>(lag - *margin,
                             static_cast<int64_t>(s.maxPlaybackAccelerationSec) * kNsPerSec);
  }
  const int64_t frame = kNsPerSec / std::max<uint32_t>(s.framesPerSecond, 1);
  // May still answer none: another thread can have opened a window since the margin was read. The
  // sound is left alone in that case.
  const std::optional<int64_t> start = catchUp_.openForDelay(lag, skip, frame);
  if (!start) return;
  // The sound leaves out the same stretch of capture time as the picture, so the two stay together
  // after the jump.
  if (auto audio = audioManager()) audio->skipAudioFromTime(*start, *start + skip);
  KSTNLogf(this,
           "TV playback is %.4f sec late, accelerating by %.4f sec. Increasing acceleration "
           "margin to %.2f",
           seconds(lag), seconds(skip), seconds(catchUp_.marginNs()));
}

// Skips a given time without a reported delay, so the margin does not grow. Does nothing when
// delivery is off or a window is already running.
void SampleProcessor::acceleratePlaybackBy(double secondsToSkip) {
  const int64_t skip = static_cast<int64_t>(secondsToSkip * 1e9);
  if (!isDeliveringMediaData_) return;
  const std::optional<int64_t> start = catchUp_.open(skip);
  if (!start) return;
  if (auto audio = audioManager()) audio->skipAudioFromTime(*start, *start + skip);
  KSTNLogf(this, "Accelerating by %.2f sec", secondsToSkip);
}

// True tells deliverVideoFrame to drop the current frame. Call it without encoderMutex_ held,
// since it asks which encoder is in use.
bool SampleProcessor::accelerateForSenderBuffer(uint64_t bufferedBytes, int64_t earliest) {
  const VideoSettings s = videoSettings();
  const auto backlog =
      catchUp_.skipForSenderBacklog(earliest, s.bufferDurationAccelerationMargin,
                                    static_cast<double>(s.maxPlaybackAccelerationSec));
  if (!backlog) return false;
  // With the software encoder, or in any host state but 3, the backlog is left to drain and the
  // frame goes out as usual.
  if (isUsingX264Encoder() || host_.currentState() != 3) return false;
  KSTNLogf(this,
           "%.2f sec of stream data is buffered on the sender, will try accelerating by %.2f sec. "
           "TS buffer size: %zu "
           "bytes (%.2f MB)",
           backlog->bufferedSec, backlog->skipSec, static_cast<size_t>(bufferedBytes),
           static_cast<double>(bufferedBytes) / 1e6);
  acceleratePlaybackBy(backlog->skipSec);
  return true;
}

void SampleProcessor::increaseAccelerationMarginBy(double s) {
  std::lock_guard lock(mutex_);
  increaseAccelerationMarginLocked(s);
}

void SampleProcessor::increaseAccelerationMarginLocked(double s) {
  // A negative margin means that catching up is off. Adding to it could switch it on: -1 plus 3
  // would give a working margin of 2 s.
  if (videoSettings_.playbackAccelerationMargin < 0) {
    KSTNLogf(this, "Acceleration is disabled, keep the margin of %.2f sec",
             seconds(catchUp_.marginNs()));
    return;
  }
  KSTNLogf(this, "%s acceleration margin by %.2f sec", s > 0 ? "Increase" : "Decrease",
           std::fabs(s));
  // Both copies are raised: catchUp_ decides on the next report, while the tiers are built from
  // videoSettings_ and a later rebuild starts from there.
  videoSettings_.playbackAccelerationMargin += s;
  catchUp_.addToMarginNs(static_cast<int64_t>(s * 1e9));
}

}  // namespace kst
