// The engine's start and stop with the real X11 and PulseAudio capture: the
// setup and the teardown run off the main queue, and quick starts and stops in
// a row leave exactly one capture running, or none.
#include <gtest/gtest.h>

#include <mutex>
#include <optional>
#include <sstream>

#include "KSTNDLNA/Control/Kestrovia_DevicesAndMedia.h"
#include "engine/AudioDriverManager.h"
#include "engine/CaptureBridge.h"
#include "engine/CaptureEngine.h"
#include "engine/DMRManager.h"
#include "engine/MirroringEngine.h"
#include "platform/MainQueue.h"
#include "platform/Settings.h"
#include "support/Commands.h"
#include "support/DisplayServers.h"
#include "support/Gate.h"
#include "support/RecordingBackend.h"
#include "support/Skip.h"
#include "support/TestEnvironment.h"
#include "support/WaitUntil.h"
#include "unit/engine/CaptureTestSupport.h"

namespace kst {
namespace {

using Facade = Kestrovia_DevicesAndMedia;
constexpr const char* kDriverSink = "tv.kestrov.audiodriver_v2_3";
constexpr const char* kSpeakers = "kst.test.speakers";

// The real capture, with a gate before its start and its stop.
struct GatedCapture : SessionCapture {
  // With gated false both gates are built with true, so the tests that open no gate by hand run
  // straight through. With gated true the two calls are held until the test opens each gate.
  GatedCapture(std::shared_ptr<SessionCapture> real, bool gated)
      : real(std::move(real)), startGate(!gated), stopGate(!gated) {}
  // The gate comes before the real call, so while it is closed no sound or screen capture has
  // begun and the default sink is untouched.
  int startCapture() override {
    startGate.pass();
    return real->startCapture();
  }
  // Held in the same way on the way out, so a test can look at the engine in the middle of its
  // teardown, with the real capture still up.
  void stopCapture() override {
    stopGate.pass();
    real->stopCapture();
  }
  // The calls from here on are forwarded without a gate: a test can ask for the capture's state,
  // and the sound can be switched, while a start or stop is held.
  bool isCapturing() override { return real->isCapturing(); }
  bool startScreenCapture() override { return real->startScreenCapture(); }
  void stopScreenCapture() override { real->stopScreenCapture(); }
  bool startAudioCapture() override { return real->startAudioCapture(); }
  void stopAudioCapture() override { real->stopAudioCapture(); }
  FrameSize rawFrameResolutionForDisplay(uint32_t id, bool x264) override {
    return real->rawFrameResolutionForDisplay(id, x264);
  }
  PixelBufferRef currentWindowScreenshotInYUV(bool x264) override {
    return real->currentWindowScreenshotInYUV(x264);
  }

  std::shared_ptr<SessionCapture> real;
  test::Gate startGate, stopGate;
};

// A 720p display, a sound server with the Kestrovia driver sink, a TV that
// records requests, and an engine with the real capture and session queue.
class MirroringEngineCaptureTest : public test::MainQueueTest {
 protected:
  // The skip comes before the base SetUp, so on a machine without the servers nothing has been
  // built. TearDown still runs then, and copes by testing engine_ and loop_.
  void SetUp() override {
    if (test::runShell("command -v Xvfb pulseaudio pactl >/dev/null").status != 0)
      KST_SKIP() << "needs Xvfb and PulseAudio";
    MainQueueTest::SetUp();
    // The 720 here is the height the first test expects from the sample processor's video
    // settings.
    xvfb_ = std::make_unique<test::XvfbServer>(1280, 720, 96);
    ASSERT_TRUE(xvfb_->running());
    // The tests count on kSpeakers being the default sink before a capture starts, and again after
    // it stops.
    pulse_ = std::make_unique<test::PulseServer>(std::vector<test::PulseServer::Sink>{
        {kSpeakers, "Speakers"}, {kDriverSink, "Kestrovia Audio"}});
    ASSERT_TRUE(pulse_->running());
    drivers_ = std::make_unique<AudioDriverManager>(test::offlineDriverOptions());
    // The uniqueID is the same string as kDriverSink, which ties this list entry to the sink made
    // above.
    drivers_->setDriversList(nlohmann::json::parse(
        R"([{"audiodriverID": 23, "uniqueID": "tv.kestrov.audiodriver_v2_3"}])"));
    Settings::standard().set("enableAudio", true);

    Facade::setBackend(registry_);
    // The facade is shared by the tests of the process, so a transport state left by an earlier
    // one is put back to stopped before the engine exists.
    Facade::sharedInstance().transportState.set(KSTNDeviceTransportStateStopped);
    tv_->setFriendlyName("Living room");
    tv_->setHost("10.0.0.5");
    tv_->setAlias("SamsungTV");
    registry_->devices = {tv_};
    MirroringEngine::Options options;
    // The engine's time is the fixture's clock_, which moves when a test calls advance, so a timed
    // step such as the 6 s stop costs no real wait.
    options.clock = &clock_;
    options.makeCaptureEngine = [this](MirroringEngine& e) {
      auto capture = std::make_shared<GatedCapture>(
          CaptureBridge::create(e.weak_from_this(), drivers_.get()), gated_);
      // The engine's setup runs off the main queue while the test thread polls capture(0), so the
      // list is locked on both sides.
      std::lock_guard lock(capturesMutex_);
      captures_.push_back(capture);
      return capture;
    };
    options.maxCaptureResolutionForDisplay = [](uint32_t id) {
      return int(CaptureEngine::maxCaptureResolutionForDisplay(id));
    };
    options.isHardwareSuitableFor1080pStream = [] { return true; };
    options.isSystemAudioEnabled = [this] { return drivers_->isSystemAudioEnabled(); };
    engine_ = MirroringEngine::create(options);
    manager_ = std::make_unique<DMRManager>(engine_, false);
    // The engine is given a plain pointer, not ownership. That is why TearDown resets the engine
    // before the manager.
    engine_->setDeviceManager(manager_.get());
    manager_->refreshSupportedDeviceList();
    manager_->setCurrentDevice(tv_);
    // Observed last, so the trail holds what the test itself causes. The numbers are 1 idle, 2
    // starting, 3 mirroring and 4 stopping.
    states_ = engine_->currentStateProperty.observe(
        [this](const int& s, const int&) { trail_.push_back(s); });
  }
  void TearDown() override {
    if (engine_) {
      // A test that fails early may leave a gate closed. stopStreamGeneration waits for the setup
      // and the teardown, so without opening the gates first it would hang here.
      for (auto& c : capturesCopy()) {
        c->startGate.open();
        c->stopGate.open();
      }
      engine_->stopStreamGeneration();
      // Runs what the stop left on the main queue while the engine and manager are still alive.
      drain();
      // The subscription goes before the engine whose property it observes.
      states_.reset();
      engine_.reset();
      manager_.reset();
      Facade::setBackend(nullptr);
      Settings::standard().remove("enableAudio");
    }
    // loop_ is unset when the test was skipped before the base SetUp, and there is nothing for the
    // base to take down.
    if (loop_) MainQueueTest::TearDown();
  }

  // Returns a copy, so callers can go through the captures, or block on one, without holding the
  // mutex the engine's factory needs.
  std::vector<std::shared_ptr<GatedCapture>> capturesCopy() {
    std::lock_guard lock(capturesMutex_);
    return captures_;
  }
  // Gives null while the engine has not made that capture yet, which lets a polling test write
  // capture(0) && ... from the start.
  std::shared_ptr<GatedCapture> capture(size_t i) {
    auto all = capturesCopy();
    return i < all.size() ? all[i] : nullptr;
  }
  // The PulseAudio recordings running now.
  size_t recordings() const {
    // The short listing has one line for each source output, so the number of lines that aren't
    // empty is the number of recordings. Empty output counts as 0.
    std::istringstream lines(pulse_->pactl({"list", "short", "source-outputs"}).output);
    size_t n = 0;
    for (std::string line; std::getline(lines, line);) n += !line.empty();
    return n;
  }

  std::unique_ptr<test::XvfbServer> xvfb_;
  std::unique_ptr<test::PulseServer> pulse_;
  std::unique_ptr<AudioDriverManager> drivers_;
  std::shared_ptr<test::RecordingBackend> registry_ = std::make_shared<test::RecordingBackend>();
  std::shared_ptr<KSTNRendererDevice> tv_ = std::make_shared<KSTNRendererDevice>();
  // Read when the engine makes a capture, so a test must set it before startMirroring.
  bool gated_ = false;
  std::mutex capturesMutex_;
  std::vector<std::shared_ptr<GatedCapture>> captures_;
  std::shared_ptr<MirroringEngine> engine_;
  std::unique_ptr<DMRManager> manager_;
  Subscription states_;
  std::vector<int> trail_;
};

TEST_F(MirroringEngineCaptureTest, TheMainQueueRunsWhileCaptureStartsAndStops) {
  gated_ = true;
  std::optional<bool> started;
  engine_->startMirroring([&](bool s) { started = s; });
  EXPECT_EQ(engine_->currentState(), MirroringEngine::kStateStarting);
  // The setup reached the capture's start (after the display queries and the
  // encoder) on the session queue, and waits there: the main queue still runs.
  ASSERT_TRUE(test::waitUntil([&] { return capture(0) && capture(0)->startGate.waiting(); }));
  bool ran = false;
  // Running a posted block proves that the main queue isn't blocked by the held setup.
  MainQueue::post([&] { ran = true; });
  drain();
  EXPECT_TRUE(ran);
  EXPECT_FALSE(started.has_value());
  EXPECT_TRUE(registry_->calls.empty()) << "the TV is asked only once capture runs";
  // The default sink moves to the driver within the real start, which the gate still holds back.
  EXPECT_EQ(pulse_->defaultSink(), kSpeakers);

  capture(0)->startGate.open();
  ASSERT_TRUE(runUntil([&] { return started.has_value(); }, 20000));
  EXPECT_TRUE(*started);
  EXPECT_FALSE(capture(0)->startGate.ranOnMainThread());
  ASSERT_EQ(registry_->calls.size(), 1u);
  // rfind with position 0 can match at the start only, so this checks the prefix and leaves the
  // rest of the request free.
  EXPECT_EQ(registry_->calls[0].rfind("play mirror://OurScreen", 0), 0u) << registry_->calls[0];
  EXPECT_EQ(pulse_->defaultSink(), kDriverSink);
  EXPECT_EQ(recordings(), 1u);
  ASSERT_TRUE(engine_->sampleProcessor());
  EXPECT_EQ(engine_->sampleProcessor()->videoSettings().height, 720u);
  // The backend just records the play request, so the test reports the TV's playing state itself.
  // That report takes the engine from starting to mirroring.
  Facade::sharedInstance().transportState.set(KSTNDeviceTransportStatePlaying);
  EXPECT_EQ(engine_->currentState(), MirroringEngine::kStateMirroring);

  std::optional<int> stateAtCompletion;
  engine_->stopMirroringWithCompletionBlock([&] { stateAtCompletion = engine_->currentState(); });
  EXPECT_EQ(engine_->currentState(), MirroringEngine::kStateStopping);
  EXPECT_EQ(registry_->calls.back(), "stop");
  // The TV confirms: the teardown starts, off the main queue.
  Facade::sharedInstance().transportState.set(KSTNDeviceTransportStateStopped);
  ASSERT_TRUE(test::waitUntil([&] { return capture(0)->stopGate.waiting(); }));
  ran = false;
  MainQueue::post([&] { ran = true; });
  drain();
  EXPECT_TRUE(ran);
  // The state stays at stopping until the teardown has finished, so idle means that the capture is
  // really gone.
  EXPECT_EQ(engine_->currentState(), MirroringEngine::kStateStopping);
  EXPECT_FALSE(stateAtCompletion.has_value());

  capture(0)->stopGate.open();
  ASSERT_TRUE(runUntil([&] { return stateAtCompletion.has_value(); }, 20000));
  EXPECT_EQ(*stateAtCompletion, MirroringEngine::kStateIdle) << "the completion follows idle";
  EXPECT_FALSE(capture(0)->stopGate.ranOnMainThread());
  // Starting, mirroring, stopping, idle: the full cycle, each state once.
  EXPECT_EQ(trail_, (std::vector<int>{2, 3, 4, 1}));
  EXPECT_EQ(pulse_->defaultSink(), kSpeakers) << "restored at the stop";
  EXPECT_EQ(recordings(), 0u);
  EXPECT_FALSE(engine_->captureEngine());
  EXPECT_FALSE(engine_->sampleProcessor());
}

TEST_F(MirroringEngineCaptureTest, AStopDuringTheSetupThenARestartLeavesOneCaptureRunning) {
  std::optional<bool> first, second;
  engine_->startMirroring([&](bool s) { first = s; });
  // At once, while the setup runs: stop, and start again once stopped.
  engine_->stopMirroringWithCompletionBlock(
      [&] { engine_->startMirroring([&](bool s) { second = s; }); });
  // The restart sits in the stop's completion, so the second setup cannot begin until the first
  // session has been torn down.
  EXPECT_EQ(engine_->currentState(), MirroringEngine::kStateStopping);
  ASSERT_TRUE(runUntil([&] { return first.has_value(); }, 20000));
  EXPECT_FALSE(*first) << "a stop came first: the TV is not asked";
  EXPECT_TRUE(registry_->calls.empty());
  advance(6 * kNsPerSec, 100 * kNsPerMs);  // the TV never confirms: the 6 s step ends it
  ASSERT_TRUE(runUntil([&] { return second.has_value(); }, 20000));
  EXPECT_TRUE(*second);
  // There is no 3 between 2 and 4, since the first session was stopped before the TV was asked.
  // The last 2 is the restart, whose TV hasn't reported playing.
  EXPECT_EQ(trail_, (std::vector<int>{2, 4, 1, 2}));
  // Each session gets a capture of its own: index 0 is the stopped one, index 1 the restarted one.
  ASSERT_EQ(capturesCopy().size(), 2u);
  EXPECT_FALSE(capture(0)->isCapturing());
  EXPECT_TRUE(capture(1)->isCapturing());
  EXPECT_EQ(engine_->captureEngine(), capture(1));
  EXPECT_EQ(recordings(), 1u) << "one sound recording, not two";
  EXPECT_EQ(pulse_->defaultSink(), kDriverSink);
  ASSERT_EQ(registry_->calls.size(), 1u);
  EXPECT_EQ(registry_->calls[0].rfind("play mirror://OurScreen", 0), 0u);

  // The checks below follow with no drain or wait, so the capture, the recording and the default
  // sink must be settled by the time this returns.
  engine_->stopStreamGeneration();
  EXPECT_EQ(engine_->currentState(), MirroringEngine::kStateIdle);
  EXPECT_FALSE(capture(1)->isCapturing());
  EXPECT_EQ(recordings(), 0u);
  EXPECT_EQ(pulse_->defaultSink(), kSpeakers);
}

TEST_F(MirroringEngineCaptureTest, AQuitDuringTheSetupWaitsForItAndLeavesNothingRunning) {
  std::optional<bool> first, second;
  engine_->startMirroring([&](bool s) { first = s; });
  engine_->stopStreamGeneration();  // as the app's quit does: waits for the setup and the teardown
  EXPECT_EQ(engine_->currentState(), MirroringEngine::kStateIdle);
  EXPECT_FALSE(engine_->captureEngine());
  EXPECT_EQ(recordings(), 0u);
  EXPECT_EQ(pulse_->defaultSink(), kSpeakers);
  // The state is idle already, but the start's callback still has to arrive through the main
  // queue. It must be called with false, not dropped.
  ASSERT_TRUE(runUntil([&] { return first.has_value(); }, 20000));
  EXPECT_FALSE(*first);
  EXPECT_TRUE(registry_->calls.empty());

  // A quit doesn't use the engine up: the same one can start a new session.
  engine_->startMirroring([&](bool s) { second = s; });
  ASSERT_TRUE(runUntil([&] { return second.has_value(); }, 20000));
  EXPECT_TRUE(*second);
  EXPECT_EQ(engine_->currentState(), MirroringEngine::kStateStarting);
  EXPECT_EQ(recordings(), 1u);
  // No 4 here, unlike after stopMirroring: stopStreamGeneration takes the engine from starting to
  // idle without passing through stopping.
  EXPECT_EQ(trail_, (std::vector<int>{2, 1, 2}));
}

TEST_F(MirroringEngineCaptureTest, TheSoundToggleMidSessionSwitchesTheOutputOffTheMainQueue) {
  std::optional<bool> started;
  engine_->startMirroring([&](bool s) { started = s; });
  ASSERT_TRUE(runUntil([&] { return started.has_value(); }, 20000));
  ASSERT_TRUE(*started);
  // Checked first, or the drop to 0 below could pass without any sound having been recorded.
  ASSERT_EQ(recordings(), 1u);

  engine_->setSoundCaptureEnabled(false);
  // The switch runs elsewhere and setSoundCaptureEnabled may return before it is done, so both the
  // recording and the default sink are polled.
  ASSERT_TRUE(test::waitUntil([&] { return recordings() == 0; }));
  EXPECT_TRUE(test::waitUntil([&] { return pulse_->defaultSink() == kSpeakers; }));
  EXPECT_TRUE(capture(0)->isCapturing()) << "the screen goes on";

  engine_->setSoundCaptureEnabled(true);
  ASSERT_TRUE(test::waitUntil([&] { return recordings() == 1; }));
  EXPECT_TRUE(test::waitUntil([&] { return pulse_->defaultSink() == kDriverSink; }));
  // Still one capture: the toggle switches the sound inside the running session and doesn't
  // rebuild it.
  EXPECT_EQ(capturesCopy().size(), 1u);
}

}  // namespace
}  // namespace kst
