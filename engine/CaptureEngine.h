// The session's screen and sound capture on X11 and PulseAudio.
//
// A whole display: a "display stream" on "KestroviaDisplayStreamSerialQueue"
// grabs the display through MIT-SHM once per frame period (the cursor drawn
// in), scales it to the stream size (letterboxed unless "fillTvScreen") and
// hands NV12 frames to the sample processor, which keeps the latest. A
// window: nothing runs; the sample processor asks for a snapshot at each tick
// (XComposite), fitted into the frame. Sound: the virtual driver's monitor is
// recorded (PulseAudio) and encoded to AAC on "KestroviaAudioCaptureSerialQueue";
// when no sound arrives for kNoSoundTimeoutNs, silence is encoded instead, so
// the stream's audio never stalls.
//
// Hand-over (engine/CaptureTypes.h): CapturedFrame (NV12 or BGRA planes, host
// capture time) through CaptureSampleConsumer::updateCurrentVideoFrame, and
// AACSampleBuffer (raw AAC-LC, host time of its first sample) through
// deliverAudioSample. All times are CLOCK_MONOTONIC nanoseconds.
//
// Public methods may be called from any thread; starts and stops are
// serialised by one lock, which the queues' handlers never take.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>

#include "engine/CaptureTypes.h"
#include "platform/EventLoop.h"

namespace kst {

class AudioDriverManager;
class CaptureAudioEncoder;
class CaptureFrameConverter;
namespace x11 {
class X11ScreenGrabber;
class X11WindowGrabber;
}  // namespace x11
namespace pulse {
class PulseRecorder;
}

class CaptureEngine {
 public:
  struct Size {
    double width = 0;
    double height = 0;
    bool operator==(const Size&) const = default;
  };
  // A BGRA picture, borrowed.
  struct Image {
    const uint8_t* data = nullptr;
    int width = 0;
    int height = 0;
    int stride = 0;
  };

  static constexpr int kCaptureOK = 0;
  static constexpr int kScreenCaptureFailed = 1;
  static constexpr int kSoundCaptureFailed = 2;
  static constexpr int64_t kNoSoundTimeoutNs = 500'000'000;

  explicit CaptureEngine(std::weak_ptr<CaptureEngineHost> host);
  CaptureEngine(std::weak_ptr<CaptureEngineHost> host, AudioDriverManager& drivers);
  ~CaptureEngine();
  CaptureEngine(const CaptureEngine&) = delete;
  CaptureEngine& operator=(const CaptureEngine&) = delete;

  // 0 success, 1 screen capture failed, 2 sound capture failed.
  int startCapture();
  bool startScreenCapture();
  bool startAudioCapture();
  void stopCapture();
  void stopScreenCapture();
  void stopAudioCapture();
  bool isCapturing();

  // One picture of the captured window fitted into the stream frame (NV12
  // when toYUV, else BGRA); none when the window is gone, which also stops
  // the session and resets the source to the whole display.
  std::shared_ptr<const CapturedFrame> currentWindowScreenshotInYUV(bool toYUV);
  std::shared_ptr<const CapturedFrame> createPixelBufferWithImage(const Image& image);
  std::shared_ptr<const CapturedFrame> createYUVPixelBufferFrom(const CapturedFrame& bgra);

  static uint32_t maxCaptureResolutionForDisplay(uint32_t displayID);
  static bool isHardwareSuitableFor1080pStream();
  static Size rawFrameResolutionForDisplay(uint32_t displayID, bool usingX264Encoder);
  static Size logicalScreenResolutionForDisplay(uint32_t displayID);
  // X11 draws in device pixels: the same as the logical size.
  static Size nativeDeviceResolutionForDisplay(uint32_t displayID);
  // X11 has no capture permission: true when the display can be grabbed.
  static bool isScreenRecordingAllowed();

  // The pure rules behind the class methods above.
  static uint32_t streamHeightFor(double widthPx, double heightPx, double dpi, bool displayFound);
  static Size rawFrameResolution(int64_t videoStreamHeight, bool usingX264Encoder,
                                 bool fillTvScreen, Size logicalScreen);

 private:
  void displayFrameTick(uint64_t generation);
  void grabDisplayFrame();
  void scheduleNextDisplayTick(uint64_t generation);
  void deliverAudio(std::shared_ptr<const AACSampleBuffer> sample);
  void audioWatchdogTick();
  std::shared_ptr<const CapturedFrame> fitImage(const Image& image,
                                                CapturedFrame::PixelFormat format);

  std::weak_ptr<CaptureEngineHost> host_;
  AudioDriverManager& drivers_;

  std::atomic<bool> isCapturing_{false};
  std::atomic<bool> terminateOperation_{false};
  std::atomic<bool> isDisplayStreamSerialQueueRunning_{false};
  std::atomic<bool> isAudioCaptureSerialQueueRunning_{false};
  std::mutex activityLock_;

  SerialQueue displayStreamSerialQueue_{"KestroviaDisplayStreamSerialQueue"};
  SerialQueue audioCaptureSerialQueue_{"KestroviaAudioCaptureSerialQueue"};

  // The display stream; its members are touched on its queue only.
  std::unique_ptr<x11::X11ScreenGrabber> displayStream_;
  std::unique_ptr<CaptureFrameConverter> displayConverter_;
  // Each start's ticks carry its generation; a stop or a new start ends them.
  std::atomic<uint64_t> displayGeneration_{0};
  int64_t displayPeriodNs_ = 0;
  int64_t nextDisplayTickNs_ = 0;  // 0: none scheduled yet
  int64_t displayGrabCostNs_ = 0;
  int frameWidth_ = 0, frameHeight_ = 0;
  bool preserveAspectRatio_ = true;
  bool frameErrorLogged_ = false;

  // The sound session; the encoder lives on the audio queue.
  bool audioCaptureSession_ = false;
  std::unique_ptr<pulse::PulseRecorder> recorder_;
  std::unique_ptr<CaptureAudioEncoder> audioEncoder_;
  TimerHandle audioWatchdog_;
  std::string audioDeviceName_;
  int64_t lastSoundNs_ = 0;
  bool sendingSilence_ = false;

  // Window snapshots, from the sample processor's queue.
  std::mutex windowMutex_;
  std::unique_ptr<x11::X11WindowGrabber> windowGrabber_;
  std::unique_ptr<CaptureFrameConverter> windowConverter_;
  int64_t closedWindowReported_ = -1;
};

}  // namespace kst
