/*
 * Answers the capture's questions by asking the mirroring engine, and turns the capture's sizes
 * and frames into the session's types. Each question locks the weak engine pointer anew, so after
 * the engine is gone the answers are 0, -1 or null. A stop is posted to the main queue instead of
 * running on the caller's thread.
 */
#include "engine/CaptureBridge.h"

#include "engine/MirroringEngine.h"
#include "platform/MainQueue.h"

namespace kst {

std::shared_ptr<CaptureBridge> CaptureBridge::create(std::weak_ptr<MirroringEngine> engine) {
  std::shared_ptr<CaptureBridge> bridge(new CaptureBridge(std::move(engine)));
  // The capture needs a weak pointer to the bridge, which exists only once a shared_ptr owns it,
  // hence two steps.
  bridge->capture_ = std::make_unique<CaptureEngine>(bridge);
  return bridge;
}

FrameSize CaptureBridge::rawFrameResolutionForDisplay(uint32_t displayID, bool usingX264Encoder) {
  const auto s = CaptureEngine::rawFrameResolutionForDisplay(displayID, usingX264Encoder);
  return {s.width, s.height};
}

PixelBufferRef CaptureBridge::currentWindowScreenshotInYUV(bool usingX264Encoder) {
  return pixelBufferFromCapturedFrame(capture_->currentWindowScreenshotInYUV(usingX264Encoder));
}

uint32_t CaptureBridge::capturedDisplayID() const {
  auto e = engine_.lock();
  return e ? e->capturedDisplayID() : 0;
}

int64_t CaptureBridge::capturedWindowNumber() const {
  auto e = engine_.lock();
  return e ? e->capturedWindowNumber() : -1;
}

void CaptureBridge::setCapturedWindowNumber(int64_t window) {
  if (auto e = engine_.lock()) e->setCapturedWindowNumber(window);
}

std::shared_ptr<CaptureSampleConsumer> CaptureBridge::sampleProcessor() const {
  auto e = engine_.lock();
  auto p = e ? e->sampleProcessor() : nullptr;
  return p ? p->captureSampleConsumer() : nullptr;
}

void CaptureBridge::stopMirroringWithCompletionBlock(std::function<void()> completion) {
  // Session control belongs to the main queue; the capture calls from its own.
  MainQueue::post([weak = engine_, completion = std::move(completion)]() mutable {
    // If the engine is gone by then, the completion is dropped without being run.
    if (auto e = weak.lock()) e->stopMirroringWithCompletionBlock(std::move(completion));
  });
}

}  // namespace kst
