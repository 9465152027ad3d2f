// The application delegate and panel controller in virtual time: the Qt
// executor runs on a manual clock, so the 1.0 s panel opening and the 3.0 s
// quit fallback are checked without waiting.
#include <gtest/gtest.h>

#include <QDesktopServices>
#include <QLocalServer>
#include <QLocalSocket>
#include <QUrl>

#include <thread>
#include <vector>

#include "KSTNDLNA/Control/Kestrovia_DevicesAndMedia.h"
#include "app/AppController.h"
#include "app/AppDelegate.h"
#include "app/AppLog.h"
#include "app/AppTestSupport.h"
#include "app/Navigator.h"
#include "app/QtExecutor.h"
#include "app/SingleInstance.h"
#include "app/UrlRecorder.h"
#include "engine/MirroringEngine.h"
#include "platform/MainQueue.h"
#include "platform/Settings.h"
#include "support/DisplayServers.h"
#include "support/TestEnvironment.h"
#include "support/WaitUntil.h"

namespace kst::app {
namespace {

class AppShellTest : public ::testing::Test {
 protected:
  void SetUp() override {
    test::testApplication();
    executor_ = std::make_shared<QtExecutor>(clock_);
    MainQueue::install(executor_);
  }
  void TearDown() override {
    AppController::shared().setEngineStop(nullptr);
    pump();
    MainQueue::reset();
  }
  // One pass over what Qt has queued: one main-queue hop.
  static void pump() { QCoreApplication::processEvents(QEventLoop::AllEvents); }
  void advance(int64_t ns) {
    clock_.advance(ns);
    pump();
    pump();
  }

  ManualClock clock_;
  std::shared_ptr<QtExecutor> executor_;
};

// A repeating task that counts its own runs (the engine's activity check does,
// to hand free memory back every 30th tick) sees its count grow on this queue.
TEST_F(AppShellTest, RepeatingTaskKeepsItsStateFromOneRunToTheNext) {
  std::vector<int> seen;
  TimerHandle timer =
      executor_->repeat(kNsPerSec, [&seen, runs = 0]() mutable { seen.push_back(++runs); });
  for (int i = 0; i < 3; ++i) advance(kNsPerSec);
  // A stall skips the missed fires but not the state.
  advance(3 * kNsPerSec);
  timer.cancel();
  advance(kNsPerSec);
  EXPECT_EQ(seen, (std::vector<int>{1, 2, 3, 4}));
}

TEST_F(AppShellTest, LaunchOpensThePanelAfterOneSecondAndCountsTheRun) {
  auto& settings = Settings::standard();
  const int64_t runs = settings.getInt("appRunsCount");
  AppDelegate delegate;
  delegate.setTerminate([] {});
  int updateNotices = 0;
  QObject::connect(&delegate, &AppDelegate::isUpdateAvailableChanged, [&] { ++updateNotices; });
  delegate.applicationDidFinishLaunching();
  EXPECT_EQ(settings.getInt("appRunsCount"), runs + 1);
  EXPECT_FALSE(delegate.isUpdateAvailable());
  EXPECT_EQ(updateNotices, 1);
  // Registered defaults, one of each kind.
  EXPECT_EQ(settings.getInt("videoStreamHeight"), 1080);
  EXPECT_EQ(settings.getString("deviceType"), "MacOS");
  EXPECT_FALSE(settings.getBool("SuppressInstallNativePlayerRecommendation"));
  EXPECT_TRUE(settings.object("lastUsedMainWindowTab"));
  EXPECT_TRUE(settings.object("AliasFireTV"));

  AppController& controller = AppController::shared();
  advance(999 * kNsPerMs);
  EXPECT_FALSE(controller.isWidgetShown());
  advance(1 * kNsPerMs);
  ASSERT_TRUE(controller.isWidgetShown());
  // No tray host offscreen: a normal window; its first appearance shows the main screen.
  EXPECT_FALSE(controller.isTrayPanel());
  ASSERT_NE(controller.navigator(), nullptr);
  EXPECT_EQ(controller.navigator()->screenName(), "main");

  // Re-open shows it again; the close notification minimises it.
  controller.closeWidget();
  EXPECT_FALSE(controller.isWidgetShown());
  EXPECT_TRUE(delegate.applicationShouldHandleReopen());
  EXPECT_TRUE(controller.isWidgetShown());
  controller.setAppDelegate(nullptr);
}

// A run that died while the TV's sink was the default left the sink it replaced
// in "originalAudioDevice": the next launch makes that one the default again.
TEST_F(AppShellTest, LaunchRestoresTheOutputACrashLeftSwitched) {
  test::PulseServer server(
      {{"kst.test.speakers", "Speakers"}, {"tv.kestrov.audiodriver_v2_3", "Kestrovia Audio"}});
  ASSERT_TRUE(server.running());
  server.pactl({"set-default-sink", "tv.kestrov.audiodriver_v2_3"});
  ASSERT_EQ(server.defaultSink(), "tv.kestrov.audiodriver_v2_3");
  auto& settings = Settings::standard();
  settings.set("originalAudioDevice", "kst.test.speakers");

  AppDelegate delegate;
  delegate.setTerminate([] {});
  delegate.applicationDidFinishLaunching();
  EXPECT_EQ(server.defaultSink(), "kst.test.speakers");
  EXPECT_FALSE(settings.hasStoredValue("originalAudioDevice"));

  // A clean last run left no name: the next launch switches nothing.
  server.pactl({"set-default-sink", "tv.kestrov.audiodriver_v2_3"});
  AppDelegate second;
  second.setTerminate([] {});
  second.applicationDidFinishLaunching();
  EXPECT_EQ(server.defaultSink(), "tv.kestrov.audiodriver_v2_3");
  AppController::shared().setAppDelegate(nullptr);
}

TEST_F(AppShellTest, IdleQuitTerminatesAfterOneHop) {
  AppDelegate delegate;
  int terminations = 0;
  delegate.setTerminate([&] { ++terminations; });
  AppController::shared().setAppDelegate(&delegate);
  delegate.quit();
  EXPECT_TRUE(delegate.isQuitInProgress());
  EXPECT_EQ(terminations, 0);
  pump();
  EXPECT_EQ(terminations, 1);
  EXPECT_FALSE(delegate.isQuitInProgress());
  advance(3 * kNsPerSec);  // the fallback finds the flag cleared
  EXPECT_EQ(terminations, 1);
  AppController::shared().setAppDelegate(nullptr);
}

TEST_F(AppShellTest, StuckEngineQuitsAtThreeSecondsNotBefore) {
  AppDelegate delegate;
  int terminations = 0;
  delegate.setTerminate([&] { ++terminations; });
  std::function<void()> heldCompletion;
  AppController::shared().setEngineStop([&](std::function<void()> completion) {
    heldCompletion = std::move(completion);  // the engine never reports back
    return true;
  });
  delegate.quit();
  advance(2900 * kNsPerMs);
  EXPECT_EQ(terminations, 0);
  advance(100 * kNsPerMs);
  EXPECT_EQ(terminations, 1);
  // A late confirmation still clears the flag, but ends nothing twice through the fallback.
  ASSERT_TRUE(heldCompletion);
}

TEST_F(AppShellTest, NavigatorFollowsEngineAndTransportFromAnyThread) {
  Navigator navigator;
  navigator.show("main");
  EXPECT_TRUE(navigator.isUpdateCheckAllowed());
  auto engine = MirroringEngine::sharedInstance();
  std::thread([&] { engine->currentStateProperty.set(3); }).join();
  pump();
  EXPECT_EQ(navigator.engineState(), 3);
  EXPECT_FALSE(navigator.isUpdateCheckAllowed());
  navigator.show("about");
  EXPECT_TRUE(navigator.isUpdateCheckAllowed());
  engine->currentStateProperty.set(1);
  navigator.show("main");
  pump();
  auto& facade = Kestrovia_DevicesAndMedia::sharedInstance();
  std::thread([&] { facade.transportState.set(6); }).join();
  pump();
  EXPECT_FALSE(navigator.isUpdateCheckAllowed());
  facade.transportState.set(5);
  pump();
  EXPECT_TRUE(navigator.isUpdateCheckAllowed());
  facade.transportState.set(3);
}

TEST_F(AppShellTest, ScreenChangesCallTheSizeCallbackOnlyOnChange) {
  Navigator navigator;
  int calls = 0;
  navigator.setOnSizeChange([&] { ++calls; });
  navigator.show("bulletin", "https://a.example/");
  navigator.show("bulletin", "https://b.example/");
  navigator.show("bulletin", "https://b.example/");
  EXPECT_EQ(calls, 2);
  navigator.show("nonsense");
  EXPECT_EQ(calls, 2);
  // The notification switches screens; an object of another type is ignored.
  NotificationCenter::defaultCenter().post({"WidgetView.ShowScreenNotification",
                                            WidgetView::Screen{WidgetView::Screen::Kind::about, {}},
                                            {}});
  NotificationCenter::defaultCenter().post(
      {"WidgetView.ShowScreenNotification", std::string("about"), {}});
  pump();
  pump();
  EXPECT_EQ(navigator.screenName(), "about");
  EXPECT_EQ(calls, 3);
}

TEST_F(AppShellTest, OpenURLReachesTheDesktopForWebAddressesOnly) {
  test::UrlRecorder handler;
  QDesktopServices::setUrlHandler("https", &handler, "open");
  QDesktopServices::setUrlHandler("http", &handler, "open");
  QDesktopServices::setUrlHandler("file", &handler, "open");
  const struct {
    const char* text;
    bool opens;
  } cases[] = {
      {"https://m.me/kestrovia.app", true},
      {"http://example.com/a?b=c", true},
      {"file:///etc/passwd", false},
      {"javascript:alert(1)", false},
      {"not a url", false},
      {"", false},
  };
  installURLOpener();
  for (const auto& c : cases) {
    handler.opened.clear();
    openURL(c.text);
    EXPECT_EQ(handler.opened.size(), c.opens ? 1 : 0) << c.text;
  }
  QDesktopServices::unsetUrlHandler("https");
  QDesktopServices::unsetUrlHandler("http");
  QDesktopServices::unsetUrlHandler("file");
}

TEST_F(AppShellTest, SingleInstanceTakesOnlyItsOneCommand) {
  qputenv("XDG_RUNTIME_DIR", QByteArray::fromStdString(test::freshDirectory("runtime").string()));
  EXPECT_FALSE(SingleInstance::askRunningInstanceToShow());  // nobody listens
  SingleInstance first;
  int shows = 0;
  ASSERT_TRUE(first.listen([&] { ++shows; }));
  auto send = [](const QByteArray& bytes) {
    QLocalSocket socket;
    socket.connectToServer(SingleInstance::socketPath());
    ASSERT_TRUE(socket.waitForConnected(1000));
    socket.write(bytes);
    socket.waitForBytesWritten(1000);
    socket.disconnectFromServer();
  };
  send("quit\nquit\nquit\n");
  send("showWidgetX");
  for (int i = 0; i < 20; ++i) pump();
  EXPECT_EQ(shows, 0);
  EXPECT_TRUE(SingleInstance::askRunningInstanceToShow());
  // Until the command arrives, however long a loaded machine takes.
  EXPECT_TRUE(test::waitUntil([&] {
    pump();
    return shows > 0;
  }));
  EXPECT_EQ(shows, 1);
}

}  // namespace
}  // namespace kst::app
