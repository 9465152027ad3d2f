// What the capture hands to the rest of the engine, and what it asks of it.
//
// Frames and AAC buffers are immutable once handed over and shared
// (std::shared_ptr<const …>); every time in them is the host clock
// (CLOCK_MONOTONIC, nanoseconds), from which the stream clock is derived.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

namespace kst {

// One captured picture. NV12 is full-range BT.601 (the '420f' of the
// encoders): plane 0 is Y, plane 1 interleaved CbCr at half size. BGRA has
// one plane of 32-bit B, G, R, A pixels.
struct CapturedFrame {
  enum class PixelFormat { NV12, BGRA };

  PixelFormat format = PixelFormat::NV12;
  int width = 0;
  int height = 0;
  const uint8_t* planes[2] = {nullptr, nullptr};
  int strides[2] = {0, 0};  // bytes per row
  int64_t captureTimeNs = 0;
  // Keeps the pixel memory alive (pooled: returned when the last reference goes).
  std::shared_ptr<void> storage;
};

// One AAC-LC access unit of 1024 samples per channel, raw (no ADTS header).
struct AACSampleBuffer {
  std::vector<uint8_t> data;
  int64_t presentationTimeNs = 0;  // host time of the unit's first sample
  int64_t durationNs = 0;
  uint32_t sampleRate = 44100;
  uint32_t channels = 2;
};

// The frame size and rate the sample processor wants (the first three
// fields of its video settings).
struct CaptureVideoSettings {
  uint32_t width = 0;
  uint32_t height = 0;
  uint32_t framesPerSecond = 0;
};

// The part of the sample processor the capture talks to. Calls arrive on the
// capture's queues ("KestroviaDisplayStreamSerialQueue" for frames,
// "KestroviaAudioCaptureSerialQueue" for sound); implementations keep what
// they need and return quickly.
class CaptureSampleConsumer {
 public:
  virtual ~CaptureSampleConsumer() = default;
  virtual CaptureVideoSettings videoSettings() const = 0;
  virtual bool isUsingX264Encoder() const = 0;
  // Keeps only the latest frame; orientation 1 is upright.
  virtual void updateCurrentVideoFrame(std::shared_ptr<const CapturedFrame> frame,
                                       int orientation) = 0;
  virtual void deliverAudioSample(std::shared_ptr<const AACSampleBuffer> sample) = 0;
  // When pacing will next take the latest frame (host ns); 0 while it does
  // not pace. Lets the display stream grab just before, not up to a frame early.
  virtual int64_t nextPacedFrameTimeNs() const { return 0; }
};

// The part of the mirroring engine the capture talks to.
class CaptureEngineHost {
 public:
  virtual ~CaptureEngineHost() = default;
  // The RandR output of the captured display; 0 is the primary display.
  virtual uint32_t capturedDisplayID() const = 0;
  // The X window captured, or -1 for the whole display.
  virtual int64_t capturedWindowNumber() const = 0;
  virtual void setCapturedWindowNumber(int64_t window) = 0;
  virtual std::shared_ptr<CaptureSampleConsumer> sampleProcessor() const = 0;
  // Called on the main queue; completion runs when the session has stopped.
  virtual void stopMirroringWithCompletionBlock(std::function<void()> completion) = 0;
};

}  // namespace kst
