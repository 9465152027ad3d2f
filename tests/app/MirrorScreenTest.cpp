// The mirror screen's actions over the real engine (scripted capture) and the
// two models, in virtual time; source changes mid-session also with the real
// capture on Xvfb and the engine's session queue.
#include "app/MirrorScreen.h"

#include <gtest/gtest.h>

#include <QDesktopServices>
#include <QSignalSpy>
#include <atomic>
#include <functional>
#include <optional>

#include "app/AppLog.h"
#include "app/MirrorFixture.h"
#include "app/UrlRecorder.h"
#include "engine/CaptureBridge.h"
#include "support/DisplayServers.h"
#include "support/Gate.h"
#include "support/ScreenProbe.h"
#include "support/StderrCapture.h"
#include "support/WaitUntil.h"

namespace kst::app {
namespace {

using test_support::Facade;

// Wires the real engine to the two models and the screen as the app does, with a fixed list of
// displays and windows. The screen and models are linked by raw pointers, so the order in which
// SetUp builds them and TearDown drops them matters.
class MirrorScreenTest : public test_support::MirrorFixture {
 protected:
  void SetUp() override {
    MirrorFixture::SetUp();
    // Set before the screen is built, since a MirrorScreen reads the permission at creation. The
    // callback captures this fixture, which is why TearDown replaces it with nullptr.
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
    // Every test starts with a display as the source, so a first selectWindow() is a
    // display-to-window change.
    model_->setCapturedDisplayID(1);
  }
  void TearDown() override {
    // The screen goes first because it was given raw pointers to both models. The models go before
    // the base fixture, whose manager and drivers they were built on.
    screen_.reset();
    model_.reset();
    devices_.reset();
    MirrorScreen::setScreenCapturePermission(nullptr);
    MirrorFixture::TearDown();
  }
  // Reads the live value from the sample processor without a null check, so call it only while a
  // session has one, as after playOnTv() or mirror().
  double margin() const {
    return engine_->sampleProcessor()->videoSettings().playbackAccelerationMargin;
  }

  // The permission callback reads this at each call, so a test can flip it and the next query sees
  // the new value.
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
  // Plants a leftover from an earlier pairing, so the check below shows that a new start clears
  // it.
  devices_->setHasSentPin(true);
  screen_->startOrStopMirroring();
  EXPECT_TRUE(screen_->isWaitingForMirroringStart());
  EXPECT_FALSE(devices_->hasSentPin());
  EXPECT_EQ(engine_->currentState(), MirroringEngine::kStateStarting);
  playOnTv();
  // The same action now stops, because the engine is no longer idle.
  screen_->startOrStopMirroring();
  EXPECT_EQ(engine_->currentState(), MirroringEngine::kStateStopping);
}

TEST_F(MirrorScreenTest, SourceChangesMoveTheMarginAndRestartOnlyWhereNeeded) {
  // The flag tells whether going from a display to a window ends the running stream. The Samsung
  // alias keeps its session and only moves the margin; the LG alias goes to Stopping.
  const struct {
    const char* alias;
    bool restarts;
  } cases[] = {{"SamsungTV", false}, {"LGTVNative", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.alias);
    tv_->setAlias(c.alias);
    playOnTv();
    // Created anew for each alias, so the log counts below start from zero each time.
    test::StderrCapture log;
    const double start = margin();
    // Stops are compared as a difference because this counter is not reset between aliases, while
    // screenStarts is set back to 0 at the end of the loop.
    const int stopsBefore = capture_->screenStops;
    screen_->selectDisplay(1);  // the same display: capture restarts, nothing else
    EXPECT_EQ(capture_->screenStops, stopsBefore + 1);
    EXPECT_EQ(capture_->screenStarts, 1);
    EXPECT_DOUBLE_EQ(margin(), start);

    screen_->selectWindow(4242);  // display → window
    // The two sources exclude each other: choosing a window sets the engine's display ID to 0.
    EXPECT_EQ(engine_->capturedWindowNumber(), 4242);
    EXPECT_EQ(engine_->capturedDisplayID(), 0u);
    if (c.restarts) {
      EXPECT_EQ(engine_->currentState(), MirroringEngine::kStateStopping);
    } else {
      EXPECT_DOUBLE_EQ(margin(), start + 3.0);
      // The margin depends on the kind of source, not on the number of changes. A second window
      // leaves it at start + 3, not start + 6, so one step back to a display returns it exactly to
      // start.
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
    // Holds for both aliases: the increase is logged even where the stream restarts. A count of
    // one also shows that reselecting the same display and going from window to window logged no
    // increase.
    EXPECT_EQ(log.count("Mirroring source changed from a display to an app window; increase "
                        "acceleration margin"),
              1u);
    EXPECT_EQ(log.count("Increase acceleration margin by 3.00 sec"), 1u);
    // For the LG alias the engine is already stopping here. The ten virtual seconds let the stop
    // finish, and the assertion makes sure the next alias begins from idle.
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
  // The stream has 720 lines and this display calls for 480, so the height is lowered and the
  // session must restart. Display 1 above needed no lower height and left the session alone.
  model_->setCapturedDisplayID(kSmallDisplay);
  screen_->capturedDisplayDidChange();
  // The fallback is 0, so 480 can only come from a value that was really stored.
  EXPECT_EQ(Settings::standard().getInt("videoStreamHeight", 0), 480);
  EXPECT_EQ(engine_->currentState(), MirroringEngine::kStateStopping);  // restarting
}

TEST_F(MirrorScreenTest, SoundOnWithoutADriverFlipsBackAndOpensThePage) {
  test::UrlRecorder handler;
  // Routes https links to the recorder instead of a browser. The registration is process-wide, so
  // it is taken back at the end of the test.
  QDesktopServices::setUrlHandler("https", &handler, "open");
  installURLOpener();
  // Points PulseAudio clients at a socket that does not exist, so a sound server running on the
  // test machine cannot change the result.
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
  // A screen of its own, because the fixture's was created while permission was still granted.
  MirrorScreen screen;
  EXPECT_FALSE(screen.hasScreenRecordingPermission());
  QSignalSpy changed(&screen, &MirrorScreen::hasScreenRecordingPermissionChanged);
  permitted_ = true;
  screen.refreshScreenRecordingPermission();
  EXPECT_TRUE(screen.hasScreenRecordingPermission());
  EXPECT_EQ(changed.count(), 1);
}

// The real capture on a private Xvfb behind gates at the screen capture's stop
// and start, the engine's setup, teardown and capture restarts on its session
// queue; the main queue stays on the virtual clock.
struct GatedScreenCapture : SessionCapture {
  explicit GatedScreenCapture(std::shared_ptr<SessionCapture> real) : real(std::move(real)) {}
  int startCapture() override { return real->startCapture(); }
  void stopCapture() override { real->stopCapture(); }
  bool isCapturing() override { return real->isCapturing(); }
  // The gate comes before the counter, so a start held at the gate is not counted until it is let
  // through. The stop below works the same way.
  bool startScreenCapture() override {
    startGate.pass();
    ++screenStarts;
    return real->startScreenCapture();
  }
  void stopScreenCapture() override {
    stopGate.pass();
    ++screenStops;
    real->stopScreenCapture();
  }
  FrameSize rawFrameResolutionForDisplay(uint32_t id, bool x264) override {
    return real->rawFrameResolutionForDisplay(id, x264);
  }
  PixelBufferRef currentWindowScreenshotInYUV(bool x264) override {
    return real->currentWindowScreenshotInYUV(x264);
  }

  std::shared_ptr<SessionCapture> real;
  test::Gate startGate{true}, stopGate{true};
  // Atomic because the engine's session queue raises them while the test's thread reads them.
  std::atomic<int> screenStarts{0}, screenStops{0};
};

class MirrorScreenCaptureTest : public MirrorScreenTest {
 protected:
  void SetUp() override {
    // The X server must run before the base SetUp builds the engine and the capture that connects
    // to it.
    xvfb_ = std::make_unique<test::XvfbServer>(1280, 720, 96);
    ASSERT_TRUE(xvfb_->running());
    // This flag and the factory below must be set before the base SetUp, which creates the engine
    // that uses them.
    sessionQueue_ = true;
    makeCapture_ = [this](MirroringEngine& e) {
      gated_ = std::make_shared<GatedScreenCapture>(
          CaptureBridge::create(e.weak_from_this(), drivers_.get()));
      // The fixture keeps its own reference, so the counters can still be read after the engine
      // has let its capture go.
      return gated_;
    };
    MirrorScreenTest::SetUp();
    model_->setCapturedDisplayID(0);  // the server's one screen
  }
  void TearDown() override {
    // A failed assertion can leave a gate closed with the session queue held at it. Both are
    // opened before the teardown, which needs that queue to move on. The pointer is null if SetUp
    // ended before the capture was made.
    if (gated_) {
      gated_->startGate.open();
      gated_->stopGate.open();
    }
    MirrorScreenTest::TearDown();
    gated_.reset();
    xvfb_.reset();
  }
  // Waits with the main queue running, as the GUI thread does between events.
  bool spinUntil(const std::function<bool()>& pred, int64_t timeoutNs = 20 * kNsPerSec) {
    // Each round only pumps the main queue and leaves the virtual clock alone, so timed main-queue
    // work does not come due while real threads are awaited.
    return test::waitUntil(
        pred,
        [] {
          pump();
          return size_t(0);
        },
        timeoutNs);
  }
  // A session with the real capture on the TV that plays.
  ::testing::AssertionResult mirror() {
    manager_->setCurrentDevice(tv_);
    // Empty means no answer yet, which differs from an answer of false; both end in a failure, the
    // first after the timeout.
    std::optional<bool> started;
    engine_->startMirroring([&](bool s) { started = s; });
    if (!spinUntil([&] { return started.has_value(); }) || !*started)
      return ::testing::AssertionFailure() << "the capture did not start";
    // Stands in for the TV's own request for data; the Playing report that follows then takes the
    // engine to Mirroring, as checked below.
    engine_->setLastTvDataRequestTime(clock_.nowNs());
    report(KSTNDeviceTransportStatePlaying);
    if (engine_->currentState() != MirroringEngine::kStateMirroring)
      return ::testing::AssertionFailure() << "state " << engine_->currentState();
    return ::testing::AssertionSuccess();
  }

  std::unique_ptr<test::XvfbServer> xvfb_;
  std::shared_ptr<GatedScreenCapture> gated_;
};

// The grabber's stop and reopen when another source is chosen are held at
// gates: the GUI thread goes on meanwhile, the menus see the new source at
// once, and the margin follows when the restart is done.
TEST_F(MirrorScreenCaptureTest, TheGuiThreadStaysFreeWhileTheCaptureRestarts) {
  ASSERT_TRUE(mirror());
  ASSERT_EQ(gated_->screenStarts.load(), 0);  // the session's own start is the capture's
  // Begins after the session is up, so the counts cover the two restarts alone.
  test::StderrCapture log;
  test::MainThreadWatchdog watchdog(nullptr);
  const double start = margin();
  // Starts and stops are running totals. The first step stops the display stream and opens none
  // for a window: 0 starts, 1 stop. The second stops again and opens the display: 1 start, 2
  // stops.
  const struct {
    const char* name;
    bool toWindow;
    test::Gate& gate;
    int starts, stops;
    double margin;
    const char* line;
  } steps[] = {
      {"display → window", true, gated_->stopGate, 0, 1, start + 3.0,
       "Mirroring source changed from a display to an app window; increase acceleration margin"},
      {"window → display", false, gated_->startGate, 1, 2, start,
       "Mirroring source changed from an app window to a display; decrease acceleration margin"},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.name);
    step.gate.close();
    if (step.toWindow) {
      screen_->selectWindow(4242);
    } else {
      screen_->selectDisplay(0);
    }
    // Returned at once, the source handed to the engine.
    EXPECT_EQ(model_->capturedWindowNumber(), step.toWindow ? 4242 : -1);
    EXPECT_EQ(engine_->capturedWindowNumber(), step.toWindow ? 4242 : -1);
    // Display 0 is also this server's real screen, so the ID is 0 in both steps and only the
    // window number tells the sources apart.
    EXPECT_EQ(engine_->capturedDisplayID(), 0u);
    ASSERT_TRUE(spinUntil([&] { return step.gate.waiting(); }));
    // The gate is still closed here, so more than twenty further probes can only be answered if
    // the main thread is not waiting for the restart.
    const int probes = watchdog.probes();
    ASSERT_TRUE(spinUntil([&] { return watchdog.probes() > probes + 20; }))
        << "the GUI thread runs while the capture restarts";
    EXPECT_EQ(log.count(step.line), 0u) << "the margin follows the restart";
    step.gate.open();
    ASSERT_TRUE(spinUntil([&] { return log.count(step.line) == 1; }));
    EXPECT_DOUBLE_EQ(margin(), step.margin);
    EXPECT_EQ(gated_->screenStarts.load(), step.starts);
    EXPECT_EQ(gated_->screenStops.load(), step.stops);
    EXPECT_FALSE(step.gate.ranOnMainThread());
  }
  // The display stream runs again.
  EXPECT_TRUE(spinUntil(
      [&] { return log.count("Screen capture configured successfully for display ID 0") == 1; }));
  EXPECT_EQ(engine_->currentState(), MirroringEngine::kStateMirroring);
  EXPECT_TRUE(watchdog.stalls().empty()) << watchdog.longestWaitMs() << " ms";
}

// A stop that comes while a capture restart waits behind another wins: the
// waiting one changes nothing, and the teardown leaves no capture running.
TEST_F(MirrorScreenCaptureTest, AStopBeforeAQueuedRestartWins) {
  ASSERT_TRUE(mirror());
  test::StderrCapture log;
  constexpr const char* kIncrease = "Increase acceleration margin by 3.00 sec";
  screen_->selectWindow(4242);
  // The first restart is complete at this point: one stop, no start, one increase. The totals at
  // the end build on this.
  ASSERT_TRUE(spinUntil([&] { return log.count(kIncrease) == 1; }));
  // Closing only the start gate lets the next restart make its stop, the second in all, and then
  // holds it before the start is counted.
  gated_->startGate.close();
  screen_->selectDisplay(0);  // held at the grabber's open
  ASSERT_TRUE(spinUntil([&] { return gated_->startGate.waiting(); }));
  screen_->selectWindow(4242);  // waits behind it
  // Called while one restart is held and another is queued, so both find the session ended when
  // they go on.
  engine_->stopMirroringWithCompletionBlock(nullptr);
  EXPECT_EQ(engine_->currentState(), MirroringEngine::kStateStopping);
  gated_->startGate.open();
  report(KSTNDeviceTransportStateStopped);  // the teardown follows both restarts
  ASSERT_TRUE(spinUntil([&] { return engine_->currentState() == MirroringEngine::kStateIdle; }));
  // Had the queued restart run, there would be a third stop and a second increase in the log.
  EXPECT_EQ(gated_->screenStarts.load(), 1) << "the held restart ends as it began";
  EXPECT_EQ(gated_->screenStops.load(), 2) << "the queued one does nothing";
  EXPECT_EQ(log.count("Decrease acceleration margin"), 0u) << "neither touches the ended session";
  EXPECT_EQ(log.count(kIncrease), 1u);
  EXPECT_FALSE(gated_->isCapturing());
  EXPECT_FALSE(engine_->captureEngine());
  // The choice reaches the engine at once, so the window stays selected although its restart did
  // nothing.
  EXPECT_EQ(engine_->capturedWindowNumber(), 4242);
}

}  // namespace
}  // namespace kst::app
