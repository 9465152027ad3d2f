/*
 * Drives the engine through its sessions with a scripted capture, a recording backend in place of
 * the TV and a clock moved by hand. Setup and teardown run on the main queue, so drain() carries a
 * start through to its play request or its error. The tests then play the TV's part by setting the
 * facade's transport state and the time of the last pull, and step the clock to reach the engine's
 * timeouts. They check the states passed through, the error codes with the state at which each was
 * posted, and the requests sent. The last tests pull data with no session running and check what a
 * reader gets.
 */
#include "engine/MirroringEngine.h"

#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "KSTNDLNA/Control/Kestrovia_DevicesAndMedia.h"
#include "engine/DMRManager.h"
#include "engine/MPEG2TSDataProvider.h"
#include "engine/SampleProcessor.h"
#include "platform/NotificationCenter.h"
#include "platform/Settings.h"
#include "support/RecordingBackend.h"
#include "support/TestEnvironment.h"
#include "support/WaitUntil.h"

namespace kst {
namespace {

using Facade = Kestrovia_DevicesAndMedia;

// Capture that answers what the test says, without a display.
struct ScriptedCapture : SessionCapture {
  // Set by a test before startMirroring to choose how the start ends.
  int result = kStarted;
  int starts = 0, stops = 0;
  // The comma operator counts the call first and then returns result, so a failed start is counted
  // too.
  int startCapture() override { return ++starts, result; }
  void stopCapture() override { ++stops; }
  FrameSize rawFrameResolutionForDisplay(uint32_t, bool) override { return {1280, 720}; }
  PixelBufferRef currentWindowScreenshotInYUV(bool) override { return nullptr; }
};

using Registry = test::RecordingBackend;

class MirroringEngineTest : public test::MainQueueTest {
 protected:
  void SetUp() override {
    MainQueueTest::SetUp();
    Facade::setBackend(registry);
    Facade::sharedInstance().transportState.set(KSTNDeviceTransportStateStopped);
    tv->setFriendlyName("Living room");
    tv->setHost("10.0.0.5");
    tv->setAlias("SamsungTV");
    registry->devices = {tv};
    MirroringEngine::Options options;
    options.clock = &clock_;
    // The same object is handed out for each session, so starts and stops add up over a whole
    // test.
    options.makeCaptureEngine = [this](MirroringEngine&) { return capture; };
    // This and the next option read the fixture's members when called, so a test can change them
    // after SetUp.
    options.maxCaptureResolutionForDisplay = [this](uint32_t) { return displayHeight; };
    options.isHardwareSuitableFor1080pStream = [this] { return suitable; };
    // No driver sound output is offered, so these tests need no sound server.
    options.isSystemAudioEnabled = [] { return false; };
    // The main queue is stepped by hand: the setup and teardown run on it too.
    options.sessionWorkOnCallingQueue = true;
    engine = MirroringEngine::create(options);
    manager = std::make_unique<DMRManager>(engine, false);
    engine->setDeviceManager(manager.get());
    manager->refreshSupportedDeviceList();
    manager->setCurrentDevice(tv);
    // The state is noted along with the code because the order matters: some errors are posted
    // before the engine goes idle, others only after.
    errors = NotificationCenter::defaultCenter().observe(
        MirroringEngine::kErrorNotification, [this](const Notification& n) {
          errorCodes.push_back(*n.info<int>(MirroringEngine::kErrorCodeKey));
          statesAtError.push_back(engine->currentState());
        });
    states = engine->currentStateProperty.observe(
        [this](const int& s, const int&) { stateTrail.push_back(s); });
  }
  void TearDown() override {
    // Ends any session first, then drain() runs what it posted while the observers and the manager
    // still exist. The engine goes before the manager, to which it holds a plain pointer.
    engine->stopStreamGeneration();
    drain();
    states.reset();
    errors.reset();
    engine.reset();
    manager.reset();
    Facade::setBackend(nullptr);
    MainQueueTest::TearDown();
  }
  // Moves the clock in steps of 100 ms rather than in one jump, so checks that repeat get their
  // turns: seconds(1.5) is 15 steps.
  void seconds(double s) { advance(int64_t(s * kNsPerSec), 100 * kNsPerMs); }

  std::shared_ptr<Registry> registry = std::make_shared<Registry>();
  std::shared_ptr<KSTNRendererDevice> tv = std::make_shared<KSTNRendererDevice>();
  std::shared_ptr<ScriptedCapture> capture = std::make_shared<ScriptedCapture>();
  int displayHeight = 1080;
  bool suitable = true;
  std::shared_ptr<MirroringEngine> engine;
  std::unique_ptr<DMRManager> manager;
  Subscription errors, states;
  std::vector<int> errorCodes, statesAtError, stateTrail;
};

TEST_F(MirroringEngineTest, ScreenCaptureFailurePosts106BeforeIdleAndNeverAsksTheTV) {
  capture->result = SessionCapture::kScreenCaptureFailed;
  engine->startMirroring();
  drain();
  EXPECT_EQ(errorCodes, std::vector<int>{106});
  // The error comes while the engine is still starting; idle follows it. The timeout errors below
  // come the other way round.
  EXPECT_EQ(statesAtError, std::vector<int>{MirroringEngine::kStateStarting});
  EXPECT_EQ(engine->currentState(), MirroringEngine::kStateIdle);
  // The capture is started before the TV is asked, so a failed capture leaves nothing to stop on
  // the TV.
  EXPECT_TRUE(registry->calls.empty());
  EXPECT_FALSE(engine->sampleProcessor());
}

TEST_F(MirroringEngineTest, TheStreamTakesTheCapturedDisplaysSize) {
  displayHeight = 720;
  engine->startMirroring();
  drain();
  ASSERT_TRUE(engine->sampleProcessor());
  const VideoSettings s = engine->sampleProcessor()->videoSettings();
  // The width follows from the height at 16:9: 720 * 16 / 9 = 1280.
  EXPECT_EQ(s.width, 1280u);
  EXPECT_EQ(s.height, 720u);
}

TEST_F(MirroringEngineTest, SoundCaptureFailurePosts107) {
  capture->result = SessionCapture::kSoundCaptureFailed;
  engine->startMirroring();
  drain();
  EXPECT_EQ(errorCodes, std::vector<int>{107});
}

TEST_F(MirroringEngineTest, NoPullAndNoPlayingEndsWith104AfterTheStopCompletes) {
  engine->startMirroring();
  drain();
  ASSERT_EQ(registry->calls.size(), 1u);
  EXPECT_EQ(registry->calls[0].rfind("play mirror://OurScreen", 0), 0u);
  // Transitioning isn't playing: the engine stays in starting and its 40 s limit keeps running.
  Facade::sharedInstance().transportState.set(KSTNDeviceTransportStateTransitioning);
  EXPECT_EQ(engine->currentState(), MirroringEngine::kStateStarting);
  seconds(40);
  EXPECT_TRUE(errorCodes.empty());
  seconds(1);  // the first check after 40 s
  EXPECT_EQ(engine->currentState(), MirroringEngine::kStateStopping);
  EXPECT_TRUE(errorCodes.empty());  // posted only once the stop has completed
  // The TV doesn't confirm the stop, so the 6 s step has to run out before the engine goes idle
  // and posts the error.
  seconds(6);
  EXPECT_EQ(errorCodes, std::vector<int>{104});
  EXPECT_EQ(statesAtError, std::vector<int>{MirroringEngine::kStateIdle});
  EXPECT_EQ(capture->stops, 1);
  EXPECT_EQ(registry->calls.back(), "stop");
  EXPECT_TRUE(engine->forceStopAndExit());  // the TV never said it stopped
}

TEST_F(MirroringEngineTest, A2013SamsungWithoutPullsEndsWith103At40Seconds) {
  // This is what turns the code from 104 into 103; otherwise the session fails in the same way,
  // with no pull and no playing.
  tv->setProductCap("Y2013,UHD_SCREEN");
  engine->startMirroring();
  // No drain is needed after the start, as stepping the clock runs the queue too. The 41 s reach
  // the check and the next 6 s the end of the stop.
  seconds(41);
  seconds(6);
  EXPECT_EQ(errorCodes, std::vector<int>{103});
}

TEST_F(MirroringEngineTest, PlayingThenPullsStoppingEndsWith102) {
  engine->startMirroring();
  drain();
  // Stands for one pull now. The silence that ends the session is measured from this time.
  engine->setLastTvDataRequestTime(clock_.nowNs());
  Facade::sharedInstance().transportState.set(KSTNDeviceTransportStatePlaying);
  EXPECT_EQ(engine->currentState(), MirroringEngine::kStateMirroring);
  seconds(30);
  EXPECT_EQ(engine->currentState(), MirroringEngine::kStateMirroring);
  // At 30 s the session still held; at 31.5 s the silence is over the limit and the engine stops.
  seconds(1.5);
  EXPECT_EQ(engine->currentState(), MirroringEngine::kStateStopping);
  // The TV confirms the stop: the stream ends at once for a Samsung TV.
  Facade::sharedInstance().transportState.set(KSTNDeviceTransportStateStopped);
  drain();
  EXPECT_EQ(errorCodes, std::vector<int>{102});
  EXPECT_EQ(stateTrail, (std::vector<int>{2, 3, 4, 1}));
}

// A TV may pull as soon as it is asked to play, before the ask returns: its
// pull waits, and the delivery starts for it once the session is set.
TEST_F(MirroringEngineTest, APullWhileTheTVIsAskedToPlayGetsTheDeliveryStarted) {
  std::thread pull;
  // Called while the engine is asking the TV to play, so the pull starts before that request has
  // returned.
  registry->onPlay = [&](const std::string&) {
    // The thread holds its own shared pointer, so the engine outlives the pull. 1,880 bytes are
    // ten packets of 188.
    pull = std::thread([e = engine] { e->readDataOfLength(1'880, nullptr); });
    // A time other than 0 shows that the pull has reached the engine. Only then may the play
    // request return, or the test might miss the overlap it is about.
    EXPECT_TRUE(test::waitUntil([&] { return engine->lastTvDataRequestTime() != 0; }));
  };
  engine->startMirroring();
  drain();
  // Also shows that the play request was made, since the thread is started nowhere else.
  ASSERT_TRUE(pull.joinable());
  auto processor = engine->sampleProcessor();
  ASSERT_NE(processor, nullptr);
  EXPECT_TRUE(processor->isDeliveringMediaData());
  engine->stopStreamGeneration();  // ends the waiting pull
  drain();
  pull.join();
}

TEST_F(MirroringEngineTest, PositionReportsBeforeThePullDoNotCount) {
  engine->startMirroring();
  drain();
  // Ten reports with no pull yet. Were they counted, the four below would make fourteen.
  for (int i = 0; i < 10; ++i) Facade::sharedInstance().trackPosition.set(i);
  engine->setLastTvDataRequestTime(clock_.nowNs());
  Facade::sharedInstance().transportState.set(KSTNDeviceTransportStatePlaying);
  // Four counted reports, then silence, never make 101.
  for (int i = 0; i < 4; ++i) Facade::sharedInstance().trackPosition.set(i);
  for (int i = 0; i < 35; ++i) {
    // Keeps the pulls fresh, at most about 1 s old, so that error 102 can't end the session and
    // hide what is tested here.
    engine->setLastTvDataRequestTime(clock_.nowNs());
    seconds(1);
  }
  EXPECT_EQ(engine->currentState(), MirroringEngine::kStateMirroring);
  EXPECT_TRUE(errorCodes.empty());
}

TEST_F(MirroringEngineTest, ASecondStopReplacesTheStoredCompletion) {
  engine->startMirroring();
  drain();
  int first = 0, second = 0;
  engine->stopMirroringWithCompletionBlock([&] { ++first; });
  engine->stopMirroringWithCompletionBlock([&] { ++second; });
  // Longer than the 6 s step, since the TV doesn't confirm the stop.
  seconds(7);
  // The first block is dropped, not called late: a caller that needs its completion must not count
  // on it after another stop.
  EXPECT_EQ(first, 0);
  EXPECT_EQ(second, 1);
  EXPECT_EQ(engine->currentState(), MirroringEngine::kStateIdle);
}

TEST_F(MirroringEngineTest, StopWhileTheTVIsStoppedSendsNoStopRequest) {
  engine->startMirroring();
  drain();
  // Drops the recorded play request, so that what is left comes from the stops.
  registry->calls.clear();
  // The transport state is still stopped from SetUp, so there is nothing to ask of the TV.
  engine->stopMirroring();
  EXPECT_TRUE(registry->calls.empty());
  Facade::sharedInstance().transportState.set(KSTNDeviceTransportStatePlaying);
  // The engine is already stopping, yet a second stop still sends the request now that the TV
  // plays.
  engine->stopMirroring();
  EXPECT_EQ(registry->calls, std::vector<std::string>{"stop"});
}

TEST_F(MirroringEngineTest, RestartWithoutStartIfIdleDoesNothingWhenIdle) {
  engine->restartMirroringOrStartIfIdle(false);
  drain();
  EXPECT_EQ(engine->currentState(), MirroringEngine::kStateIdle);
  EXPECT_EQ(capture->starts, 0);
}

TEST_F(MirroringEngineTest, TheCurrentTVVanishingStopsTheSession) {
  engine->startMirroring();
  drain();
  // Cleared in the backend as well as in the facade, so a refresh can't bring the TV back.
  registry->devices.clear();
  Facade::sharedInstance().devices.set({});
  EXPECT_EQ(engine->currentState(), MirroringEngine::kStateStopping);
  EXPECT_FALSE(manager->currentDevice());
  seconds(7);
  // After 7 s the stop is over. A vanished TV ends the session without an error code.
  EXPECT_TRUE(errorCodes.empty());
}

TEST_F(MirroringEngineTest, StreamHeightFollowsTheDisplayAndTheMachine) {
  // The window -1 stands for the whole display. There the height is the display's, up to 1080 on a
  // suitable machine and 720 on another: 2160 gives 1080 or 720. With a window captured the
  // display's height doesn't count: on a 720 display window 42 gets 1080 if the machine is
  // suitable, and 720 if not.
  struct Case {
    int display;
    bool suitable;
    int64_t window;
    int height;
  } cases[] = {{1080, false, -1, 720}, {2160, false, -1, 720}, {2160, true, -1, 1080},
               {720, true, -1, 720},   {720, true, 42, 1080},  {720, false, 42, 720}};
  for (const auto& c : cases) {
    displayHeight = c.display;
    suitable = c.suitable;
    engine->setCapturedWindowNumber(c.window);
    // Works from the values set just above and leaves its result in the settings, where the check
    // reads it.
    engine->defineTargetStreamResolution();
    EXPECT_EQ(Settings::standard().getInt("videoStreamHeight"), c.height)
        << c.display << " " << c.suitable;
  }
}

TEST_F(MirroringEngineTest, APullWithoutASessionGetsNullPacketsAtOnce) {
  std::string got;
  ASSERT_TRUE(engine->readDataOfLength(
      100'000, [&](SharedBytes data, bool) { got.assign(data.begin(), data.end()); }));
  // 100 packets of 188 bytes, well under the 100,000 asked for: the length is an upper bound. The
  // text is read without a drain, so the callback has run before the call returned.
  ASSERT_EQ(got.size(), 18'800u);
  for (size_t i = 0; i < got.size(); i += 188) {
    EXPECT_EQ(uint8_t(got[i]), 0x47);
    // The packet ID has 13 bits: the low five of this byte and all eight of the next. The mask
    // leaves out the three flag bits above them.
    EXPECT_EQ(uint8_t(got[i + 1]) & 0x1f, 0x1f);  // PID 0x1FFF
    EXPECT_EQ(uint8_t(got[i + 2]), 0xff);
  }
}

TEST_F(MirroringEngineTest, AnHLSSegmentPullWithoutASessionIsAnsweredEmpty) {
  double duration = 0.5;
  const auto segment = engine->readDataSegmentOfDuration(duration);
  ASSERT_TRUE(segment);  // answered, so the window can tell it from a host that has no pull
  EXPECT_TRUE(segment->empty());
  // The empty answer must not count as the first segment, so the flag is still set.
  EXPECT_TRUE(engine->HLSInitialClear());
}

TEST_F(MirroringEngineTest, NullPacketsAreAKeepAliveNotAFlood) {
  auto pull = [&] {
    std::string got;
    engine->readDataOfLength(100'000,
                             [&](SharedBytes data, bool) { got.assign(data.begin(), data.end()); });
    return got;
  };
  // The first pull is answered at once and starts the interval that the second has to wait out.
  ASSERT_EQ(pull().size(), 18'800u);
  // A reader that pulls again at once waits for the next keep-alive (200 ms)
  // rather than getting another run of NULL packets in a tight loop.
  auto next = std::async(std::launch::async, pull);
  // 100 ms is half of the keep-alive interval, so the pull must still be waiting. Nothing moves
  // clock_ here: the wait is in real time.
  EXPECT_EQ(next.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout);
  // A wide limit for a slow machine; the answer is due after about 200 ms.
  ASSERT_EQ(next.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  EXPECT_EQ(next.get().size(), 18'800u);
}

TEST_F(MirroringEngineTest, ACMAFPullEndsWhenTheSessionEndsBeforeAMuxerExists) {
  bool answered = false;
  std::thread pull([&] {
    // The reader is told of the end by a fragment with empty data, so the callback must be called
    // even when there is nothing to deliver.
    engine->readCMAFFragmentsOfMaxLength(1 << 20,
                                         [&](CMAFFragment f) { answered = f.data.empty(); });
  });
  // The join is part of the test, which would hang here if the pull waited for a muxer. It also
  // makes reading answered below free of a race.
  pull.join();  // idle: no muxer will come
  EXPECT_TRUE(answered);
}

}  // namespace
}  // namespace kst
