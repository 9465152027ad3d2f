/*
 * Runs a session's capture as a display stream, a sound stream and window snapshots taken on
 * request. Starting the display posts a tick that grabs, converts and hands over a frame, then
 * schedules the next tick. Starting sound records PCM, moves it to the audio queue for encoding
 * and sets a watchdog that fills in silence. The screen and sound starts and stops hold
 * activityLock_ and change queue-owned state through sync, while terminateOperation_ and the
 * display generation end work still pending. Output reaches the sample processor through the weak
 * host. Static functions choose stream sizes from the settings and the display.
 */
#include "engine/CaptureEngine.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/hwcontext.h>
}

#include <algorithm>
#include <fstream>
#include <thread>

#include "KSTNCommon/KSTNLog.h"
#include "engine/AudioDriverManager.h"
#include "engine/CaptureAudioEncoder.h"
#include "engine/CaptureFrameConverter.h"
#include "engine/FFmpegHandles.h"
#include "platform/FrameTrace.h"
#include "platform/MainQueue.h"
#include "platform/Settings.h"
#include "platform/Thread.h"
#include "platform/pulse/PulseRecorder.h"
#include "platform/x11/X11Displays.h"
#include "platform/x11/X11ScreenGrabber.h"
#include "platform/x11/X11WindowGrabber.h"

namespace kst {
namespace {

const LogSender kClassSender = LogSender::forClass("CaptureEngine");
// A display counts as high-density (the old "Retina" rule) from this density on.
constexpr double kHighDensityDpi = 192;
// The scale factor logged for a display is its density over this: 192 DPI gives 2.00.
constexpr double kBaseDpi = 96;
constexpr uint32_t kDefaultFramesPerSecond = 30;

// Opens a connection for each lookup. A failed connection and an unknown ID both give nullopt, so
// startScreenCapture connects again to tell them apart in its log.
std::optional<x11::DisplayInfo> displayInfo(uint32_t displayID) {
  auto connection = x11::X11Connection::open();
  if (!connection) return std::nullopt;
  return x11::findDisplay(**connection, displayID);
}

// Read anew at each call: a display stream keeps the value from its start, while window pictures
// follow a change at the next snapshot.
bool fillTvScreen() { return Settings::standard().getBool("fillTvScreen", false); }

}  // namespace

CaptureEngine::CaptureEngine(std::weak_ptr<CaptureEngineHost> host)
    : CaptureEngine(std::move(host), AudioDriverManager::sharedInstance()) {}

// drivers is kept by reference and must outlive the engine, whose destructor still uses it to end
// a sound session.
CaptureEngine::CaptureEngine(std::weak_ptr<CaptureEngineHost> host, AudioDriverManager& drivers)
    : host_(std::move(host)), drivers_(drivers) {}

CaptureEngine::~CaptureEngine() {
  // Stop first: the queues (destroyed after this body) must hold no handler of ours.
  stopCapture();
}

// --- Start and stop --------------------------------------------------------

int CaptureEngine::startCapture() {
  auto host = host_.lock();
  const int64_t window = host ? host->capturedWindowNumber() : -1;
  const bool enableAudio = Settings::standard().getBool("enableAudio", false);
  const bool systemAudio = drivers_.isSystemAudioEnabled();
  KSTNLogf(
      this,
      "Start capture: display ID %u, window %lld, enableAudio %d, silent audio %d, audio drivers "
      "installed: "
      "latest %d, 2.3 %d, 2.2 %d, 2.1 %d, 2.0 %d, 1.0 %d",
      host ? host->capturedDisplayID() : 0, static_cast<long long>(window), enableAudio,
      !systemAudio, drivers_.isInstalledAudioDriverVersion(0, 0),
      drivers_.isInstalledAudioDriverVersion(2, 3), drivers_.isInstalledAudioDriverVersion(2, 2),
      drivers_.isInstalledAudioDriverVersion(2, 1), drivers_.isInstalledAudioDriverVersion(2, 0),
      drivers_.isInstalledAudioDriverVersion(1, 0));
  // Must be cleared before startScreenCapture posts its first tick, which would otherwise end at
  // once and never schedule another.
  terminateOperation_ = false;
  // -1 means the whole display. For a window no stream is started, as each picture is taken when
  // currentWindowScreenshotInYUV is called.
  if (window == -1 && !startScreenCapture()) return kScreenCaptureFailed;
  // Recording follows the driver manager's answer, not the enableAudio setting. That setting only
  // decides, when system audio is off, whether a missing sound server fails the start.
  if (systemAudio) {
    if (!startAudioCapture()) return kSoundCaptureFailed;
  } else if (enableAudio && !drivers_.isSoundServerAvailable()) {
    // Sound was asked for and cannot be had at all: say so now rather than stream silence.
    KSTNLog(this, "ERROR: sound capture failed: no PulseAudio server answers");
    return kSoundCaptureFailed;
  }
  // Taken only now because startScreenCapture and startAudioCapture lock the same non-recursive
  // mutex themselves; holding it across those calls would deadlock.
  std::lock_guard lock(activityLock_);
  isCapturing_ = true;
  return kCaptureOK;
}

void CaptureEngine::stopCapture() {
  KSTNLogf(this, "%s called on thread %llu", __func__,
           static_cast<unsigned long long>(currentThreadNumber()));
  // Set before the two stops, so that ticks, window pictures and AAC still under way are given up
  // early while the stops wait for the queues.
  terminateOperation_ = true;
  stopScreenCapture();
  stopAudioCapture();
  {
    std::lock_guard lock(activityLock_);
    isCapturing_ = false;
  }
  KSTNLogf(this, "%s finished on thread %llu", __func__,
           static_cast<unsigned long long>(currentThreadNumber()));
}

bool CaptureEngine::isCapturing() {
  std::lock_guard lock(activityLock_);
  return isCapturing_;
}

// --- Display stream ---------------------------------------------------------

bool CaptureEngine::startScreenCapture() {
  std::lock_guard lock(activityLock_);
  KSTNLog(this, "Start screen capture configuration");
  auto host = host_.lock();
  auto processor = host ? host->sampleProcessor() : nullptr;
  const CaptureVideoSettings settings =
      processor ? processor->videoSettings() : CaptureVideoSettings{};
  const uint32_t displayID = host ? host->capturedDisplayID() : 0;
  // The display stream takes its size from the settings and the display, not from the processor's
  // width and height, which fitImage uses for windows.
  const Size size =
      rawFrameResolutionForDisplay(displayID, processor && processor->isUsingX264Encoder());
  const auto width = static_cast<size_t>(size.width);
  const auto height = static_cast<size_t>(size.height);
  // Without a frame rate the stream would never deliver; the usual rate stands in.
  const uint32_t fps =
      settings.framesPerSecond ? settings.framesPerSecond : kDefaultFramesPerSecond;

  std::string why;
  std::unique_ptr<x11::X11ScreenGrabber> grabber;
  if (auto display = displayInfo(displayID)) {
    auto created =
        x11::X11ScreenGrabber::create({}, display->x, display->y, display->width, display->height);
    if (created) {
      grabber = std::move(*created);
    } else {
      why = created.error().message;
    }
  } else {
    auto connection = x11::X11Connection::open();
    why =
        connection ? "no display with ID " + std::to_string(displayID) : connection.error().message;
  }
  if (!grabber || width == 0 || height == 0) {
    if (!why.empty()) KSTNLog(this, "ERROR: screen capture: " + why);
    KSTNLog(this,
            "WARNING: failed to start display grabbing! Maybe Screen Recording permission is "
            "required.");
    return false;
  }
  // The tick reads these members without a lock, so they are replaced on its own queue. Waiting
  // here with activityLock_ held works only as long as no handler on this queue takes that lock.
  displayStreamSerialQueue_.sync([&] {
    displayStream_ = std::move(grabber);
    displayConverter_ = std::make_unique<CaptureFrameConverter>();
    frameWidth_ = static_cast<int>(width);
    frameHeight_ = static_cast<int>(height);
    preserveAspectRatio_ = !fillTvScreen();
    frameErrorLogged_ = false;
    // Whole nanoseconds, rounded down: 30 frames per second give 33,333,333. fps is not 0 here,
    // since the default has replaced a zero rate.
    displayPeriodNs_ = kNsPerSec / fps;
    // Makes the first schedule count from the current time instead of from a tick of an earlier
    // stream.
    nextDisplayTickNs_ = 0;
  });
  // A second start replaces the stream of the first: its pending tick finds
  // another generation and ends.
  const uint64_t generation = ++displayGeneration_;
  displayStreamSerialQueue_.post([this, generation] { displayFrameTick(generation); });
  isDisplayStreamSerialQueueRunning_ = true;
  KSTNLogf(this, "Screen capture configured successfully for display ID %d, resolution %zu x %zu",
           static_cast<int>(displayID), width, height);
  return true;
}

void CaptureEngine::displayFrameTick(uint64_t generation) {
  // Returning here ends the chain, as only a running tick or a new start posts another. A failed
  // grab does not end it: the next tick is scheduled either way, so a passing error costs frames
  // but not the stream.
  if (terminateOperation_ || !displayStream_ || generation != displayGeneration_) return;
  grabDisplayFrame();
  scheduleNextDisplayTick(generation);
}

// At most one frame per period, one tick pending at a time: a late tick
// skips, it never queues up. While pacing runs, each grab ends just before
// pacing takes the frame, so a picture waits for pacing only as long as the
// grab takes, not up to a frame period more.
void CaptureEngine::scheduleNextDisplayTick(uint64_t generation) {
  const int64_t now = hostTimeNs();
  const int64_t period = displayPeriodNs_;
  // Counting from the planned time of the last tick, not from now, keeps the time spent grabbing
  // from stretching the period.
  int64_t next = nextDisplayTickNs_ != 0 ? nextDisplayTickNs_ + period : now + period;
  auto host = host_.lock();
  const auto processor = host ? host->sampleProcessor() : nullptr;
  if (const int64_t paced = processor ? processor->nextPacedFrameTimeNs() : 0; paced != 0) {
    // The lead covers the grab with room to spare; never less than a few ms.
    const int64_t lead = std::clamp<int64_t>(displayGrabCostNs_ * 2, 4 * kNsPerMs, period / 2);
    // With a grab cost of 6 ms and a period of 33.3 ms the lead is 12 ms, inside its bounds of 4
    // and 16.7 ms.
    next = paced - lead;
    // Too late for this paced frame, so aim at a later one in whole periods, which keeps the lead.
    // If next is 40 ms past and the period is 33.3 ms, two periods are added and the tick comes
    // 26.7 ms from now.
    if (next <= now) next += ((now - next) / period + 1) * period;
  }
  // A late unpaced tick runs at once and becomes the new base. With a 33 ms period, a tick planned
  // for 100 ms and done at 180 ms gives 133, raised to 180; the one after is planned for 213, and
  // the missed periods are not made up.
  if (next < now) next = now;
  nextDisplayTickNs_ = next;
  displayStreamSerialQueue_.postAfter(next - now,
                                      [this, generation] { displayFrameTick(generation); });
}

void CaptureEngine::grabDisplayFrame() {
  // Taken before the grab, so it serves both as the frame's capture time and as the start of the
  // cost measured below, which includes conversion and hand-over.
  const int64_t captureTimeNs = hostTimeNs();
  auto view = displayStream_->grab(true);
  if (!view) {
    // Logged once per start of the stream, since a lasting failure would otherwise add a line at
    // every tick.
    if (!frameErrorLogged_)
      KSTNLog(this, "ERROR: failed to grab the display: " + view.error().message);
    frameErrorLogged_ = true;
    return;
  }
  const FitRect where =
      fitDisplay(view->width, view->height, frameWidth_, frameHeight_, preserveAspectRatio_);
  auto frame = displayConverter_->convert(view->data, view->width, view->height, view->stride,
                                          frameWidth_, frameHeight_, where,
                                          CapturedFrame::PixelFormat::NV12, captureTimeNs);
  if (!frame) return;
  auto host = host_.lock();
  if (auto processor = host ? host->sampleProcessor() : nullptr)
    processor->updateCurrentVideoFrame(frame, 1);
  frameTrace("grab", captureTimeNs);
  // A slowly moving average of what a grab costs, for the lead above.
  const int64_t cost = hostTimeNs() - captureTimeNs;
  // The first cost is taken as it is; later ones count for one eighth. From an average of 8 ms, a
  // 16 ms grab gives (8 * 7 + 16) / 8 = 9 ms. Failed grabs and conversions return earlier and do
  // not count.
  displayGrabCostNs_ = displayGrabCostNs_ == 0 ? cost : (displayGrabCostNs_ * 7 + cost) / 8;
}

void CaptureEngine::stopScreenCapture() {
  std::lock_guard lock(activityLock_);
  bool running = false;
  // displayStream_ belongs to the queue, so even this check runs there. A stop without a stream,
  // such as a repeated one, returns just below.
  displayStreamSerialQueue_.sync([&] { running = displayStream_ != nullptr; });
  if (!running) return;
  KSTNLog(this, "Stop screen capture");
  ++displayGeneration_;  // a pending tick ends without grabbing or rescheduling
  // The sync waits for a tick in progress; cancelled ticks never run again.
  displayStreamSerialQueue_.sync([&] {
    displayStream_.reset();
    displayConverter_.reset();
  });
  isDisplayStreamSerialQueueRunning_ = false;
  KSTNLog(this, "Screen capture stopped");
}

// --- Sound -------------------------------------------------------------------

bool CaptureEngine::startAudioCapture() {
  std::lock_guard lock(activityLock_);
  KSTNLog(this, "Start audio capture configuration");
  // One start time for both the AAC timeline and the watchdog's count of missing sound, taken
  // before the device is set up.
  const int64_t startNs = hostTimeNs();
  std::unique_ptr<pulse::PulseRecorder> recorder;
  std::string deviceName = AudioDriverManager::kDriverDeviceName;
  if (drivers_.configureSystemAudioOutputDevice()) {
    if (auto device = drivers_.currentAVCaptureDevice()) {
      deviceName = device->uniqueID;
      auto started = pulse::PulseRecorder::start(
          "Kestrovia", device->monitorSource, CaptureAudioEncoder::kSampleRate,
          CaptureAudioEncoder::kChannels,
          [this](const int16_t* pcm, size_t frames, int64_t firstNs) {
            // Off the Pulse thread at once: encoding runs on the audio queue.
            auto copy = std::make_shared<std::vector<int16_t>>(
                pcm, pcm + frames * CaptureAudioEncoder::kChannels);
            // The handler may run after the callback has returned, so it shares ownership of the
            // copied samples instead of using pcm.
            audioCaptureSerialQueue_.post([this, copy, frames, firstNs] {
              if (!audioEncoder_) return;
              if (sendingSilence_) KSTNLog(this, "Sound from the capture device resumed");
              sendingSilence_ = false;
              // The time of arrival, not firstNs: the watchdog asks whether PCM still comes in,
              // while the encoder places it by its capture time.
              lastSoundNs_ = hostTimeNs();
              audioEncoder_->push(copy->data(), frames, firstNs);
            });
          },
          [this] { KSTNLog(this, "WARNING: Audio grabber dropped an audio sample buffer!"); });
      if (started) {
        recorder = std::move(*started);
      } else {
        KSTNLog(this, "ERROR: cannot record \"" + device->monitorSource +
                          "\": " + started.error().message);
      }
    }
  }
  // Not a failure: the encoder and watchdog are still set up, so after kNoSoundTimeoutNs the
  // stream carries silence in place of recorded sound.
  if (!recorder) {
    KSTNLog(this,
            "WARNING: Audio is enabled but the device is not present or connected. Proceeding "
            "without audio!");
  }
  auto encoder = CaptureAudioEncoder::create(
      CaptureAudioEncoder::kSampleRate, CaptureAudioEncoder::kChannels, startNs,
      [this](std::shared_ptr<const AACSampleBuffer> sample) { deliverAudio(std::move(sample)); });
  // Set before the encoder is checked, so that after a failure here stopAudioCapture still goes
  // through and restores the output device.
  audioCaptureSession_ = true;
  if (!encoder) {
    KSTNLog(this,
            "WARNING: Audio capture failed. Proceeding without audio! " + encoder.error().message);
    recorder.reset();
    return false;
  }
  // Installed on the audio queue, which owns these members. PCM handlers that ran before this
  // found no encoder and dropped their samples; the gap becomes silence on the encoder's timeline
  // when later sound is pushed.
  audioCaptureSerialQueue_.sync([&] {
    audioEncoder_ = std::move(*encoder);
    audioDeviceName_ = deviceName;
    lastSoundNs_ = startNs;
    sendingSilence_ = false;
  });
  recorder_ = std::move(recorder);
  audioWatchdog_.cancel();  // a second start replaces the first session
  // Checking every 100 ms means silence normally begins some 500 to 600 ms after the last sound
  // arrived.
  audioWatchdog_ = audioCaptureSerialQueue_.repeat(100 * kNsPerMs, [this] { audioWatchdogTick(); });
  isAudioCaptureSerialQueueRunning_ = true;
  KSTNLog(this, "Audio capture configured successfully");
  return true;
}

void CaptureEngine::audioWatchdogTick() {
  if (!audioEncoder_) return;
  const int64_t now = hostTimeNs();
  // Filling silence does not move lastSoundNs_, so each later tick goes on filling until PCM
  // arrives. With the last sound at 0 ms, the tick at 500 ms fills up to 400 and the one at 600 up
  // to 500.
  if (now - lastSoundNs_ < kNoSoundTimeoutNs) return;
  if (!sendingSilence_) {
    KSTNLogf(this, "WARNING: no sound from \"%s\" for %lld ms; sending silence until it comes",
             audioDeviceName_.c_str(), static_cast<long long>((now - lastSoundNs_) / kNsPerMs));
    sendingSilence_ = true;
  }
  // Stay a little behind now, so sound that is late rather than lost still fits in.
  audioEncoder_->fillSilenceUntil(now - 100 * kNsPerMs);
}

void CaptureEngine::deliverAudio(std::shared_ptr<const AACSampleBuffer> sample) {
  // startCapture sets isCapturing_ as its last step, so AAC made before that is dropped, as is AAC
  // made after stopCapture has begun.
  if (terminateOperation_ || !isCapturing_) return;
  auto host = host_.lock();
  if (auto processor = host ? host->sampleProcessor() : nullptr)
    processor->deliverAudioSample(std::move(sample));
}

void CaptureEngine::stopAudioCapture() {
  std::lock_guard lock(activityLock_);
  if (!audioCaptureSession_) return;
  KSTNLog(this, "Stop audio capture");
  // Recorder first: after it is gone no PCM is posted; the sync then drains what was.
  recorder_.reset();
  audioWatchdog_.cancel();
  // The encoder is destroyed on the queue that uses it. Handlers check audioEncoder_ for null, so
  // one that runs later does nothing.
  audioCaptureSerialQueue_.sync([&] { audioEncoder_.reset(); });
  audioCaptureSession_ = false;
  isAudioCaptureSerialQueueRunning_ = false;
  // Also reached when the session ran without a recorder, because audioCaptureSession_ alone
  // decides whether there is something to undo.
  drivers_.restoreSystemAudioOutputDevice();
  KSTNLog(this, "Audio capture stopped");
}

// --- Windows ------------------------------------------------------------------

std::shared_ptr<const CapturedFrame> CaptureEngine::currentWindowScreenshotInYUV(bool toYUV) {
  auto host = host_.lock();
  if (!host) return nullptr;
  const int64_t window = host->capturedWindowNumber();
  // Covers the cached grabber, the shared converter and closedWindowReported_, which
  // createPixelBufferWithImage may need at the same time from another thread.
  std::unique_lock lock(windowMutex_);
  // Starts as an error, so a negative window number or a grabber that cannot be created takes the
  // same path as a failed grab.
  Result<const x11::BgraImage*> image =
      Error{"X11", x11::X11WindowGrabber::kErrorWindowGone, "no window"};
  if (window >= 0) {
    // The grabber is kept between snapshots of the same window; another window number or a failed
    // grab discards it.
    if (!windowGrabber_ || windowGrabber_->window() != static_cast<uint64_t>(window)) {
      windowGrabber_.reset();
      if (auto created = x11::X11WindowGrabber::create({}, static_cast<uint64_t>(window))) {
        windowGrabber_ = std::move(*created);
      }
    }
    if (windowGrabber_) image = windowGrabber_->grab();
  }
  if (!image) {
    windowGrabber_.reset();
    if (closedWindowReported_ == window) return nullptr;  // one stop per closed window
    closedWindowReported_ = window;
    // Nothing below touches the guarded state, so other snapshots need not wait for the logging
    // and posting.
    lock.unlock();
    KSTNLogf(this, "Cannot capture the application window %ld. Probably the window was closed.",
             static_cast<long>(window));
    // Both closures hold the host weakly, so a queued stop does not keep it alive and does nothing
    // once it is gone. The window number is reset in the completion, not before the stop is asked
    // for.
    std::weak_ptr<CaptureEngineHost> weak = host;
    MainQueue::post([weak] {
      if (auto h = weak.lock()) {
        h->stopMirroringWithCompletionBlock([weak] {
          if (auto h2 = weak.lock()) h2->setCapturedWindowNumber(-1);
        });
      }
    });
    return nullptr;
  }
  // The lock is still held here, as fitImage requires.
  const x11::BgraImage& picture = **image;
  return fitImage({picture.pixels.data(), picture.width, picture.height, picture.stride},
                  toYUV ? CapturedFrame::PixelFormat::NV12 : CapturedFrame::PixelFormat::BGRA);
}

// Takes windowMutex_ because it shares windowConverter_ with the window snapshots.
std::shared_ptr<const CapturedFrame> CaptureEngine::createPixelBufferWithImage(const Image& image) {
  std::lock_guard lock(windowMutex_);
  return fitImage(image, CapturedFrame::PixelFormat::BGRA);
}

std::shared_ptr<const CapturedFrame> CaptureEngine::fitImage(const Image& image,
                                                             CapturedFrame::PixelFormat format) {
  // Callers must hold windowMutex_. There is no picture once a stop has begun or when no sample
  // processor exists, since the processor's settings give the frame size.
  if (terminateOperation_) return nullptr;
  auto host = host_.lock();
  auto processor = host ? host->sampleProcessor() : nullptr;
  if (!processor) return nullptr;
  const CaptureVideoSettings settings = processor->videoSettings();
  const int w = static_cast<int>(settings.width), h = static_cast<int>(settings.height);
  if (!windowConverter_) windowConverter_ = std::make_unique<CaptureFrameConverter>();
  // The capture time is that of the conversion, after the grab, whereas a display frame carries
  // the time just before its grab.
  return windowConverter_->convert(image.data, image.width, image.height, image.stride, w, h,
                                   fitWindow(image.width, image.height, w, h, fillTvScreen()),
                                   format, hostTimeNs());
}

std::shared_ptr<const CapturedFrame> CaptureEngine::createYUVPixelBufferFrom(
    const CapturedFrame& bgra) {
  if (bgra.format != CapturedFrame::PixelFormat::BGRA) return nullptr;
  // A converter for this one conversion, as the buffer may come from any thread.
  CaptureFrameConverter converter;
  // The target rectangle covers the whole frame, so the picture is neither scaled nor moved, and
  // it keeps the capture time of its source.
  return converter.convert(bgra.planes[0], bgra.width, bgra.height, bgra.strides[0], bgra.width,
                           bgra.height, {0, 0, bgra.width, bgra.height},
                           CapturedFrame::PixelFormat::NV12, bgra.captureTimeNs);
}

// --- Stream size ------------------------------------------------------------------

uint32_t CaptureEngine::streamHeightFor(double widthPx, double heightPx, double dpi,
                                        bool displayFound) {
  // Density counts only for a display that was found; otherwise dpi is ignored and the size
  // decides.
  if (displayFound && dpi >= kHighDensityDpi) return 2160;
  // Both sides must exceed the limit: 1920 x 1080 gives 1080, but 1366 x 768 gives 720 because of
  // its height, and 1280 x 1024 because of its width.
  if (widthPx > 0 && heightPx > 0) return widthPx > 1280 && heightPx > 800 ? 1080 : 720;
  return 1080;
}

uint32_t CaptureEngine::maxCaptureResolutionForDisplay(uint32_t displayID) {
  auto display = displayInfo(displayID);
  if (display && display->dpi() >= kHighDensityDpi) {
    KSTNLogf(kClassSender, "Retina display %u with scale factor %.2f, suitable for 4K", displayID,
             display->dpi() / kBaseDpi);
    return 2160;
  }
  if (!display) {
    KSTNLogf(kClassSender,
             "WARNING: cannot find NSScreen for display %d! Assuming it is NOT Retina.",
             static_cast<int>(displayID));
  }
  // A second lookup. A display that was not found gives a zero size here, skips the size rule and
  // ends at the 1080 below.
  const Size size = logicalScreenResolutionForDisplay(displayID);
  if (size.width > 0 && size.height > 0) {
    // High density was handled above, so density is left out and only the size decides between 720
    // and 1080.
    const uint32_t height = streamHeightFor(size.width, size.height, 0, false);
    KSTNLogf(kClassSender, "Non-Retina display %u with resolution %.1f x %.1f, %s for 1080p stream",
             displayID, size.width, size.height, height == 1080 ? "sufficient" : "NOT sufficient");
    return height;
  }
  KSTNLogf(kClassSender,
           "WARNING: Failed to detect the display %u resolution. Assuming it is sufficient for "
           "1080p stream.",
           displayID);
  return 1080;
}

bool CaptureEngine::isHardwareSuitableFor1080pStream() {
  // A static local is initialised once, even with several threads calling, so the probe and its
  // log line run once per process.
  static const bool suitable = [] {
    std::string model;
    std::ifstream product("/sys/devices/virtual/dmi/id/product_name");
    std::getline(product, model);
    if (model.empty()) {
      KSTNLog(kClassSender, "ERROR: cannot retrieve the computer model");
      model = "unknown";
    }
    // The standard lets this return 0 when the count is unknown; that falls below 4, so the VA-API
    // probe then decides.
    const unsigned cpus = std::thread::hardware_concurrency();
    bool ok = cpus >= 4;
    if (!ok) {
      // A VA-API device with an H.264 encoder carries 1080p on few cores.
      AVBufferRef* device = nullptr;
      // The encoder is looked up first, so no device is opened when FFmpeg was built without it.
      if (avcodec_find_encoder_by_name("h264_vaapi") &&
          av_hwdevice_ctx_create(&device, AV_HWDEVICE_TYPE_VAAPI, nullptr, nullptr, 0) == 0) {
        ok = true;
      }
      // Hands the probed device to an owner that ends with this block, as only the success of
      // opening it matters.
      AVBufferRefPtr opened(device);
    }
    KSTNLogf(kClassSender, "Computer model: \"%s\" (%u logical CPUs) - %s for 1080p", model.c_str(),
             cpus, ok ? "suitable" : "NOT suitable");
    return ok;
  }();
  return suitable;
}

CaptureEngine::Size CaptureEngine::rawFrameResolution(int64_t videoStreamHeight,
                                                      bool usingX264Encoder, bool fillTvScreen,
                                                      Size logicalScreen) {
  // Any height other than 720 or 2160, including a nonsense setting, gives 1080p.
  Size size = videoStreamHeight == 720    ? Size{1280, 720}
              : videoStreamHeight == 2160 ? Size{3840, 2160}
                                          : Size{1920, 1080};
  KSTNLogf(kClassSender, "Target video stream resolution: %.1f x %.1f", size.width, size.height);
  // Returns before the aspect step below, so x264 frames stay 16:9 and are at most 1080p.
  if (usingX264Encoder) {
    if (size.width > 1920 || size.height > 1080) {
      KSTNLog(kClassSender, "WARNING: 4K stream with the x264 encoder! Forcing 1080p.");
      return {1920, 1080};
    }
    return size;
  }
  if (!fillTvScreen && logicalScreen.width > 0 && logicalScreen.height > 0) {
    const double screenAspect = logicalScreen.width / logicalScreen.height;
    const double streamAspect = size.width / size.height;
    // Shrinks one side so the frame takes the screen's shape within the stream size. For 1080p, a
    // 1920 x 1200 screen (1.6) gives 1728 x 1080, and a 2560 x 1080 screen gives 1920 x 810.
    if (screenAspect != streamAspect) {
      if (streamAspect > screenAspect) {
        size.width = size.height * screenAspect;
      } else {
        size.height = size.width / screenAspect;
      }
      KSTNLogf(kClassSender,
               "Raw frame resolution adapted to preserve the screen aspect ratio %.2f: %.1f x %.1f",
               screenAspect, size.width, size.height);
    }
  }
  return size;
}

CaptureEngine::Size CaptureEngine::rawFrameResolutionForDisplay(uint32_t displayID,
                                                                bool usingX264Encoder) {
  const int64_t height = Settings::standard().getInt("videoStreamHeight", 1080);
  const bool fill = fillTvScreen();
  // rawFrameResolution ignores the screen size in these two cases, so the display lookup and its X
  // connection are spared.
  const Size logical =
      usingX264Encoder || fill ? Size{} : logicalScreenResolutionForDisplay(displayID);
  return rawFrameResolution(height, usingX264Encoder, fill, logical);
}

CaptureEngine::Size CaptureEngine::logicalScreenResolutionForDisplay(uint32_t displayID) {
  auto display = displayInfo(displayID);
  // A zero size stands for an unknown display; callers test for it before dividing by the height.
  if (!display) return {};
  return {static_cast<double>(display->width), static_cast<double>(display->height)};
}

CaptureEngine::Size CaptureEngine::nativeDeviceResolutionForDisplay(uint32_t displayID) {
  auto display = displayInfo(displayID);
  if (!display) {
    KSTNLogf(kClassSender,
             "WARNING: Failed to detect the device pixel resolution for the display %u !",
             displayID);
    return {};
  }
  return {static_cast<double>(display->width), static_cast<double>(display->height)};
}

bool CaptureEngine::isScreenRecordingAllowed() {
  // Tries a real 16 x 16 grabber at the display's corner and discards it, so the answer needs both
  // a found display and a grabber that can be created.
  auto display = displayInfo(0);
  return display && x11::X11ScreenGrabber::create({}, display->x, display->y, 16, 16).ok();
}

}  // namespace kst
