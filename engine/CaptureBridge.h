// Joins the X11/PulseAudio capture to a mirroring session: the capture's
// questions about the session go to the engine, and its frames and AAC to the
// session's sample processor.
//
// Lives as long as the session's capture; holds the engine weakly. Called on
// the capture's queues and the pacing queue.
#pragma once

#include <memory>

#include "engine/CaptureEngine.h"
#include "engine/CaptureTypes.h"
#include "engine/SessionCapture.h"

namespace kst {

class MirroringEngine;

class CaptureBridge final : public SessionCapture, public CaptureEngineHost {
 public:
  // Sound drivers: the process-wide keeper when none; tools and tests give one
  // that neither reads the user's list nor downloads one.
  static std::shared_ptr<CaptureBridge> create(std::weak_ptr<MirroringEngine> engine,
                                               AudioDriverManager* drivers = nullptr);

  // ---- SessionCapture ----
  int startCapture() override { return capture_->startCapture(); }
  void stopCapture() override { capture_->stopCapture(); }
  bool isCapturing() override { return capture_->isCapturing(); }
  bool startScreenCapture() override { return capture_->startScreenCapture(); }
  void stopScreenCapture() override { capture_->stopScreenCapture(); }
  bool startAudioCapture() override { return capture_->startAudioCapture(); }
  void stopAudioCapture() override { capture_->stopAudioCapture(); }
  FrameSize rawFrameResolutionForDisplay(uint32_t displayID, bool usingX264Encoder) override;
  PixelBufferRef currentWindowScreenshotInYUV(bool usingX264Encoder) override;

  // ---- CaptureEngineHost ----
  uint32_t capturedDisplayID() const override;
  int64_t capturedWindowNumber() const override;
  void setCapturedWindowNumber(int64_t window) override;
  std::shared_ptr<CaptureSampleConsumer> sampleProcessor() const override;
  void stopMirroringWithCompletionBlock(std::function<void()> completion) override;

 private:
  explicit CaptureBridge(std::weak_ptr<MirroringEngine> engine) : engine_(std::move(engine)) {}

  std::weak_ptr<MirroringEngine> engine_;
  std::unique_ptr<CaptureEngine> capture_;
};

}  // namespace kst
