// The mirror screen's actions over the real engine (scripted capture) and the
// two models, in virtual time.
#include "app/MirrorScreen.h"

#include <gtest/gtest.h>

#include <QDesktopServices>
#include <QSignalSpy>

#include "app/AppLog.h"
#include "app/MirrorFixture.h"
#include "app/UrlRecorder.h"
#include "support/StderrCapture.h"

namespace kst::app {
namespace {

using test_support::Facade;

class MirrorScreenTest : public test_support::MirrorFixture {
 protected:
  void SetUp() override {
    MirrorFixture::SetUp();
    MirrorScreen::setScreenCapturePermission([this] { return permitted_; });
    devices_ = std::make_unique<DeviceManagerModel>(*manager_, &Facade::sharedInstance());
    MirroringEngineModel::Options options;
    options.listDisplays = [] {
      return std::vector<MirroringEngineModel::DisplayEntry>{{1, "Main"}, {kSmallDisplay, "Small"}};
    };
    options.listWindows = [] {
      return std::vector<MirroringEngineModel::WindowCandidate>{
          {4242, "notes", "Editor", 100, 640, 480, true},
          {4343, "web", "Browser", 101, 640, 480, true}};
    };
    options.watchDisplays = false;
    model_ =
        std::make_unique<MirroringEngineModel>(engine_, manager_.get(), drivers_.get(), options);
    screen_ = std::make_unique<MirrorScreen>();
    screen_->setDeviceManager(devices_.get());
    screen_->setMirroringEngine(model_.get());
    screen_->setEngine(engine_);
    model_->setCapturedDisplayID(1);
  }
  void TearDown() override {
    screen_.reset();
    model_.reset();
    devices_.reset();
    MirrorScreen::setScreenCapturePermission(nullptr);
    MirrorFixture::TearDown();
  }
  double margin() const {
    return engine_->sampleProcessor()->videoSettings().playbackAccelerationMargin;
  }

  bool permitted_ = true;
  std::unique_ptr<DeviceManagerModel> devices_;
  std::unique_ptr<MirroringEngineModel> model_;
  std::unique_ptr<MirrorScreen> screen_;
};

TEST_F(MirrorScreenTest, StartAndStopFromTheButton) {
  screen_->startOrStopMirroring();  // no TV: nothing
  EXPECT_FALSE(screen_->isWaitingForMirroringStart());
  EXPECT_EQ(engine_->currentState(), MirroringEngine::kStateIdle);
  manager_->setCurrentDevice(tv_);
  devices_->setHasSentPin(true);
  screen_->startOrStopMirroring();
  EXPECT_TRUE(screen_->isWaitingForMirroringStart());
  EXPECT_FALSE(devices_->hasSentPin());
  EXPECT_EQ(engine_->currentState(), MirroringEngine::kStateStarting);
  playOnTv();
  screen_->startOrStopMirroring();
  EXPECT_EQ(engine_->currentState(), MirroringEngine::kStateStopping);
}

TEST_F(MirrorScreenTest, SourceChangesMoveTheMarginAndRestartOnlyWhereNeeded) {
  const struct {
    const char* alias;
    bool restarts;
  } cases[] = {{"SamsungTV", false}, {"LGTVNative", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.alias);
    tv_->setAlias(c.alias);
    playOnTv();
    test::StderrCapture log;
    const double start = margin();
    const int stopsBefore = capture_->screenStops;
    screen_->selectDisplay(1);  // the same display: capture restarts, nothing else
    EXPECT_EQ(capture_->screenStops, stopsBefore + 1);
    EXPECT_EQ(capture_->screenStarts, 1);
    EXPECT_DOUBLE_EQ(margin(), start);

    screen_->selectWindow(4242);  // display → window
    EXPECT_EQ(engine_->capturedWindowNumber(), 4242);
    EXPECT_EQ(engine_->capturedDisplayID(), 0u);
    if (c.restarts) {
      EXPECT_EQ(engine_->currentState(), MirroringEngine::kStateStopping);
    } else {
      EXPECT_DOUBLE_EQ(margin(), start + 3.0);
      screen_->selectWindow(4343);  // window → window: no change
      EXPECT_DOUBLE_EQ(margin(), start + 3.0);
      screen_->selectDisplay(1);  // window → display
      EXPECT_DOUBLE_EQ(margin(), start);
      EXPECT_EQ(engine_->currentState(), MirroringEngine::kStateMirroring);
      EXPECT_EQ(log.count("Mirroring source changed from an app window to a display; decrease "
                          "acceleration margin"),
                1u);
      EXPECT_EQ(log.count("Decrease acceleration margin by 3.00 sec"), 1u);
    }
    EXPECT_EQ(log.count("Mirroring source changed from a display to an app window; increase "
                        "acceleration margin"),
              1u);
    EXPECT_EQ(log.count("Increase acceleration margin by 3.00 sec"), 1u);
    engine_->stopMirroringWithCompletionBlock(nullptr);
    report(KSTNDeviceTransportStateStopped);
    seconds(10);
    ASSERT_EQ(engine_->currentState(), MirroringEngine::kStateIdle);
    capture_->screenStarts = 0;
    model_->setCapturedDisplayID(1);
  }
}

TEST_F(MirrorScreenTest, ASmallerDisplayMidSessionRestartsTheStream) {
  screen_->capturedDisplayDidChange();  // idle: nothing
  playOnTv();
  // The scripted capture's frames make a 720-line stream.
  ASSERT_EQ(engine_->sampleProcessor()->videoSettings().height, 720u);
  model_->setCapturedDisplayID(1);  // a larger target: nothing
  screen_->capturedDisplayDidChange();
  EXPECT_EQ(engine_->currentState(), MirroringEngine::kStateMirroring);
  model_->setCapturedDisplayID(kSmallDisplay);
  screen_->capturedDisplayDidChange();
  EXPECT_EQ(Settings::standard().getInt("videoStreamHeight", 0), 480);
  EXPECT_EQ(engine_->currentState(), MirroringEngine::kStateStopping);  // restarting
}

TEST_F(MirrorScreenTest, SoundOnWithoutADriverFlipsBackAndOpensThePage) {
  test::UrlRecorder handler;
  QDesktopServices::setUrlHandler("https", &handler, "open");
  installURLOpener();
  setenv("PULSE_SERVER", "unix:/nonexistent/native", 1);
  model_->setIsAudioEnabled(true);
  screen_->audioSettingDidChange(true);
  EXPECT_FALSE(model_->isAudioEnabled());
  EXPECT_EQ(handler.opened, QStringList{"https://kestrovia.tv/help/sound"});
  screen_->audioSettingDidChange(false);  // off needs nothing
  EXPECT_EQ(handler.opened.size(), 1);
  QDesktopServices::unsetUrlHandler("https");
}

TEST_F(MirrorScreenTest, PermissionIsReadAtCreationAndOnRefresh) {
  permitted_ = false;
  MirrorScreen screen;
  EXPECT_FALSE(screen.hasScreenRecordingPermission());
  QSignalSpy changed(&screen, &MirrorScreen::hasScreenRecordingPermissionChanged);
  permitted_ = true;
  screen.refreshScreenRecordingPermission();
  EXPECT_TRUE(screen.hasScreenRecordingPermission());
  EXPECT_EQ(changed.count(), 1);
}

}  // namespace
}  // namespace kst::app
