// A real engine with a scripted capture (no display), a device manager with
// one TV and an offline driver keeper, in virtual time: what the mirror
// models' tests stand on.
#pragma once

#include <gtest/gtest.h>

#include <QCoreApplication>

#include "KSTNDLNA/Control/Kestrovia_DevicesAndMedia.h"
#include "app/AppTestSupport.h"
#include "app/QtExecutor.h"
#include "engine/AudioDriverManager.h"
#include "engine/DMRManager.h"
#include "engine/MirroringEngine.h"
#include "platform/MainQueue.h"
#include "platform/Settings.h"
#include "support/HardwareEncoderStandIn.h"
#include "support/RecordingBackend.h"

namespace kst::app::test_support {

using Facade = Kestrovia_DevicesAndMedia;

// Capture that starts at once and counts the sound toggles.
struct ScriptedCapture : SessionCapture {
  int audioStarts = 0, audioStops = 0, screenStarts = 0, screenStops = 0;
  bool capturing = false;
  int startCapture() override { return capturing = true, kStarted; }
  void stopCapture() override { capturing = false; }
  bool isCapturing() override { return capturing; }
  bool startAudioCapture() override { return ++audioStarts, true; }
  void stopAudioCapture() override { ++audioStops; }
  bool startScreenCapture() override { return ++screenStarts, true; }
  void stopScreenCapture() override { ++screenStops; }
  FrameSize rawFrameResolutionForDisplay(uint32_t, bool) override { return {1280, 720}; }
  PixelBufferRef currentWindowScreenshotInYUV(bool) override { return nullptr; }
};

inline AudioDriverManager::Options offlineDrivers() {
  AudioDriverManager::Options o;
  o.loadOnInit = false;
  return o;
}

class MirrorFixture : public ::testing::Test {
 protected:
  static constexpr uint32_t kSmallDisplay = 2;  // 480 lines high; the others 1080

  void SetUp() override {
    test::testApplication();
    Settings::standard().remove("enableAudio");
    executor_ = std::make_shared<QtExecutor>(clock_);
    MainQueue::install(executor_);
    Facade::setBackend(registry_);
    Facade::sharedInstance().transportState.set(KSTNDeviceTransportStateStopped);
    MirroringEngine::Options options;
    options.clock = &clock_;
    options.makeCaptureEngine = [this](MirroringEngine& e) {
      return makeCapture_ ? makeCapture_(e) : capture_;
    };
    options.maxCaptureResolutionForDisplay = [](uint32_t id) {
      return id == kSmallDisplay ? 480 : 1080;
    };
    options.isHardwareSuitableFor1080pStream = [] { return true; };
    options.isSystemAudioEnabled = [] { return false; };
    if (hardwareEncoder_)
      options.processorConfig.makeHardwareEncoder = [](const VideoSettings& s,
                                                       H264EncoderSession session) {
        return std::make_unique<test::HardwareEncoderStandIn>(s, std::move(session));
      };
    // The main queue is stepped by hand: the setup and teardown run on it too.
    options.sessionWorkOnCallingQueue = !sessionQueue_;
    engine_ = MirroringEngine::create(options);
    manager_ = std::make_unique<DMRManager>(engine_, false);
    engine_->setDeviceManager(manager_.get());
    drivers_ = std::make_unique<AudioDriverManager>(offlineDrivers());
    drivers_->setDriversList(nlohmann::json::parse(
        R"([{"audiodriverID": 23, "uniqueID": "tv.kestrov.audiodriver_v2_3",
             "supportURL": "https://kestrovia.tv/help/sound"}])"));
    tv_->setFriendlyName("Living Room");
    tv_->setUuid("uuid-living");
    tv_->setHost("10.0.0.5");
    tv_->setAlias("SamsungTV");
    registry_->devices = {tv_};
    manager_->refreshSupportedDeviceList();
  }
  // Subclasses drop their models first.
  void TearDown() override {
    engine_->stopStreamGeneration();
    seconds(1);
    engine_.reset();
    manager_.reset();
    Facade::setBackend(nullptr);
    MainQueue::reset();
    Settings::standard().remove("enableAudio");
  }
  static void pump() {
    QCoreApplication::processEvents(QEventLoop::AllEvents);
    QCoreApplication::processEvents(QEventLoop::AllEvents);
  }
  // Virtual time in 100 ms steps, each followed by the main queue's work.
  void seconds(double s) {
    for (int i = 0; i < static_cast<int>(s * 10 + 0.5); ++i) {
      clock_.advance(100 * kNsPerMs);
      pump();
    }
  }
  void report(int32_t state) {
    Facade::sharedInstance().transportState.set(state);
    pump();
  }
  // A session on the TV that plays.
  void playOnTv() {
    manager_->setCurrentDevice(tv_);
    engine_->startMirroring();
    pump();
    engine_->setLastTvDataRequestTime(clock_.nowNs());
    report(KSTNDeviceTransportStatePlaying);
    ASSERT_EQ(engine_->currentState(), MirroringEngine::kStateMirroring);
  }

  bool hardwareEncoder_ = false;  // set before SetUp: the engine encodes as with hardware
  bool sessionQueue_ = false;  // set before SetUp: the setup and teardown run on the session queue
  // Set before SetUp: makes each session's capture instead of handing out `capture_`.
  std::function<std::shared_ptr<SessionCapture>(MirroringEngine&)> makeCapture_;
  ManualClock clock_;
  std::shared_ptr<QtExecutor> executor_;
  std::shared_ptr<test::RecordingBackend> registry_ = std::make_shared<test::RecordingBackend>();
  std::shared_ptr<ScriptedCapture> capture_ = std::make_shared<ScriptedCapture>();
  std::shared_ptr<MirroringEngine> engine_;
  std::unique_ptr<DMRManager> manager_;
  std::unique_ptr<AudioDriverManager> drivers_;
  std::shared_ptr<KSTNRendererDevice> tv_ = std::make_shared<KSTNRendererDevice>();
};

}  // namespace kst::app::test_support
