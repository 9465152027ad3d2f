// The mirror mode's model: when the panel closes as the TV plays, and the
// status line, over the real engine and façade in virtual time.
#include "app/MirrorScreenModel.h"

#include <gtest/gtest.h>

#include <QSignalSpy>
#include <cmath>
#include <limits>
#include <thread>

#include "app/MirrorFixture.h"
#include "platform/NotificationCenter.h"

namespace kst::app {
namespace {

using test_support::Facade;

class MirrorScreenModelTest : public test_support::MirrorFixture {
 protected:
  void SetUp() override {
    MirrorFixture::SetUp();
    closes_ = NotificationCenter::defaultCenter().observe(
        MirrorScreenModel::kCloseWidgetNotification, [this](const Notification&) { ++closed_; });
    model_ =
        std::make_unique<MirrorScreenModel>(engine_, manager_.get(), &Facade::sharedInstance());
  }
  void TearDown() override {
    model_.reset();
    closes_.reset();
    MirrorFixture::TearDown();
  }
  // A report told from another thread, as the library does.
  void reportFromThread(int32_t state) {
    std::thread([state] { Facade::sharedInstance().transportState.set(state); }).join();
    pump();
  }
  void endSession() {
    engine_->stopMirroringWithCompletionBlock(nullptr);
    report(KSTNDeviceTransportStateStopped);
    seconds(8);
    ASSERT_EQ(engine_->currentState(), MirroringEngine::kStateIdle);
  }

  Subscription closes_;
  int closed_ = 0;
  std::unique_ptr<MirrorScreenModel> model_;
};

TEST_F(MirrorScreenModelTest, PlayingClosesThePanelOncePerSessionForEveryFamily) {
  for (const char* alias : {"SamsungTV", "LGTVNative", "ROKU", "CAST"}) {
    SCOPED_TRACE(alias);
    tv_->setAlias(alias);
    closed_ = 0;
    playOnTv();
    EXPECT_EQ(closed_, 1);
    EXPECT_TRUE(model_->mirroringStarted());
    EXPECT_EQ(model_->transportState(), KSTNDeviceTransportStatePlaying);
    // The user opens the panel again; the library re-announces Playing.
    reportFromThread(KSTNDeviceTransportStatePlaying);
    seconds(5);
    EXPECT_EQ(closed_, 1);
    endSession();
    EXPECT_FALSE(model_->mirroringStarted());  // cleared when the engine is idle again
    playOnTv();
    EXPECT_EQ(closed_, 2);  // the next session closes it again
    endSession();
  }
}

TEST_F(MirrorScreenModelTest, NothingClosesWhileTheEngineIsIdle) {
  reportFromThread(KSTNDeviceTransportStatePlaying);  // a video file plays
  seconds(5);
  EXPECT_EQ(closed_, 0);
  EXPECT_FALSE(model_->mirroringStarted());
  EXPECT_EQ(model_->transportState(), KSTNDeviceTransportStatePlaying);
  EXPECT_TRUE(model_->mirroringStatusText().isEmpty());
}

TEST_F(MirrorScreenModelTest, AStoppedRestartingTvClosesAgainFourSecondsLater) {
  // Without an engine the Playing test decides alone, so the delayed look
  // shows apart from the engine's own stop.
  model_ = std::make_unique<MirrorScreenModel>(nullptr, manager_.get(), &Facade::sharedInstance());
  tv_->setAlias("ROKU");
  manager_->setCurrentDevice(tv_);
  reportFromThread(KSTNDeviceTransportStatePlaying);
  ASSERT_EQ(closed_, 1);
  reportFromThread(KSTNDeviceTransportStateStopped);
  EXPECT_FALSE(model_->mirroringStarted());  // at once
  // The TV plays again; the model hears of it only by its delayed look.
  model_->disableNotifications();
  Facade::sharedInstance().transportState.set(KSTNDeviceTransportStatePlaying);
  model_->enableNotifications();
  seconds(3.9);
  EXPECT_EQ(closed_, 1);
  seconds(0.1);
  EXPECT_EQ(closed_, 2);
  EXPECT_TRUE(model_->mirroringStarted());
  // A Samsung TV's Stopped report changes nothing at once.
  tv_->setAlias("SamsungTV");
  reportFromThread(KSTNDeviceTransportStateStopped);
  EXPECT_TRUE(model_->mirroringStarted());
}

TEST_F(MirrorScreenModelTest, StatusLineTable) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const struct {
    double seconds;
    const char* text;
  } cases[] = {{0, "00:00:00"},        {3725.4, "01:02:05"}, {359999, "99:59:59"},
               {360000, "00:00:00"},   {nan, "00:00:00"},    {-5, "00:00:00"},
               {INFINITY, "00:00:00"}, {59.999, "00:00:59"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.seconds);
    EXPECT_EQ(MirrorScreenModel::durationText(c.seconds), c.text);
  }
}

TEST_F(MirrorScreenModelTest, StatusLineFollowsTheEngineAndTheTv) {
  QSignalSpy changed(model_.get(), &MirrorScreenModel::mirroringStatusTextChanged);
  EXPECT_TRUE(model_->mirroringStatusText().isEmpty());
  tv_->setFriendlyName(std::nullopt);
  manager_->setCurrentDevice(tv_);
  engine_->startMirroring();
  pump();
  EXPECT_EQ(model_->mirroringStatusText(), "Starting  (00:00:00)");
  EXPECT_GE(changed.count(), 2);  // the TV, the state
  // A name is shown as it is, placeholders included.
  tv_->setFriendlyName("Den %2 %1");
  engine_->setLastTvDataRequestTime(clock_.nowNs());
  report(KSTNDeviceTransportStatePlaying);
  changed.clear();
  std::thread([this] { engine_->mirroringDurationProperty.set(3725.4); }).join();
  pump();
  EXPECT_EQ(changed.count(), 1);
  EXPECT_EQ(model_->mirroringStatusText(), "Mirroring : Den %2 %1 (01:02:05)");
  engine_->stopMirroringWithCompletionBlock(nullptr);
  EXPECT_TRUE(model_->mirroringStatusText().startsWith("Stopping : Den %2 %1 ("));
  seconds(8);
  EXPECT_TRUE(model_->mirroringStatusText().isEmpty());
}

}  // namespace
}  // namespace kst::app
