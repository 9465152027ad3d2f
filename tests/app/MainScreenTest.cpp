// The main screen's operations on a device manager, the real engine (with a
// scripted capture, no display) and the settings store, in virtual time.
#include "app/MainScreen.h"

#include <gtest/gtest.h>

#include <QDesktopServices>

#include "KSTNCommon/WebLinks.h"
#include "KSTNDLNA/Control/Kestrovia_DevicesAndMedia.h"
#include "app/AppLog.h"
#include "app/AppTestSupport.h"
#include "app/ForwardModels.h"
#include "app/QtExecutor.h"
#include "app/UrlRecorder.h"
#include "engine/DMRManager.h"
#include "engine/MirroringEngine.h"
#include "platform/MainQueue.h"
#include "platform/Settings.h"
#include "support/RecordingBackend.h"

namespace kst::app {
namespace {

using Facade = Kestrovia_DevicesAndMedia;

// Capture that starts at once, without a display.
struct ScriptedCapture : SessionCapture {
  int startCapture() override { return kStarted; }
  void stopCapture() override {}
  FrameSize rawFrameResolutionForDisplay(uint32_t, bool) override { return {1280, 720}; }
  PixelBufferRef currentWindowScreenshotInYUV(bool) override { return nullptr; }
};

using Registry = test::RecordingBackend;

// The uuid is built from the name, so tv("First", ...) gets "uuid-First". Devices that must count
// as different TVs in one test therefore need different names.
std::shared_ptr<KSTNRendererDevice> tv(const std::string& name, const std::string& host,
                                       const std::string& alias = "SamsungTV",
                                       std::optional<std::string> productCap = std::nullopt) {
  auto d = std::make_shared<KSTNRendererDevice>();
  d->setFriendlyName(name);
  d->setUuid("uuid-" + name);
  d->setHost(host);
  d->setAlias(alias);
  d->setProductCap(std::move(productCap));
  return d;
}

// Joins a real screen, device model, device manager and engine over a manual clock. Nothing moves
// by itself: a test acts, sets the transport state a TV would report, and then steps the clock and
// the event queue with seconds() or pump().
class MainScreenTest : public ::testing::Test {
 protected:
  void SetUp() override {
    test::testApplication();
    executor_ = std::make_shared<QtExecutor>(clock_);
    MainQueue::install(executor_);
    Facade::setBackend(registry_);
    // The facade is a shared instance that outlives each test, and startSession() leaves it at
    // Playing. Starting from Stopped keeps one test's session out of the next.
    Facade::sharedInstance().transportState.set(KSTNDeviceTransportStateStopped);
    MirroringEngine::Options options;
    options.clock = &clock_;
    options.makeCaptureEngine = [](MirroringEngine&) {
      return std::make_shared<ScriptedCapture>();
    };
    // These fixed answers keep the session independent of the machine the tests run on.
    options.maxCaptureResolutionForDisplay = [](uint32_t) { return 1080; };
    options.isHardwareSuitableFor1080pStream = [] { return true; };
    options.isSystemAudioEnabled = [] { return false; };
    // The main queue is stepped by hand: the setup and teardown run on it too.
    options.sessionWorkOnCallingQueue = true;
    engine_ = MirroringEngine::create(options);
    manager_ = std::make_unique<DMRManager>(engine_, false);
    // The engine gets a raw pointer, set afterwards because the manager needs the engine for its
    // own construction. TearDown() therefore drops engine_ before manager_.
    engine_->setDeviceManager(manager_.get());
    model_ = std::make_unique<DeviceManagerModel>(*manager_, &Facade::sharedInstance());
    screen_ = std::make_unique<MainScreen>();
    screen_->setDeviceManager(model_.get());
    screen_->setEngine(engine_);
    // Records the name of each new current device, so a test can check the order of changes and
    // that no device was current in between. A cleared device is recorded as "(none)".
    trail_ = manager_->currentDeviceProperty.observe(
        [this](const DMRManager::DevicePtr& d, const DMRManager::DevicePtr&) {
          trail_names_.push_back(d ? d->friendlyName().value_or("") : "(none)");
        });
  }
  // The order follows the raw pointers and references: the screen points at the model, and the
  // model refers to the manager. The engine is stopped and the clock stepped while the executor is
  // still installed, so that pending teardown work runs before its objects go.
  void TearDown() override {
    screen_.reset();
    engine_->stopStreamGeneration();
    seconds(1);
    // The observer writes to trail_names_, which is declared after trail_ and so would be
    // destroyed before it. Dropping the subscription here ends the recording while both still
    // exist.
    trail_.reset();
    model_.reset();
    engine_.reset();
    manager_.reset();
    Facade::setBackend(nullptr);
    MainQueue::reset();
  }
  // The second pass picks up work that handlers of the first pass have posted.
  static void pump() {
    QCoreApplication::processEvents(QEventLoop::AllEvents);
    QCoreApplication::processEvents(QEventLoop::AllEvents);
  }
  // Virtual time in 100 ms steps, each followed by the main queue's work.
  void seconds(double s) {
    // Small steps matter: work run in one step may schedule more delayed work, which then falls
    // due in a later step. A single jump over the whole span would leave that follow-up waiting.
    for (double done = 0; done < s; done += 0.1) {
      clock_.advance(100 * kNsPerMs);
      pump();
    }
  }
  // Brings the engine to the mirroring state with this device as the sole one in the backend. The
  // closing ASSERT returns from this helper only, so the calling test continues even when it
  // fails.
  void startSession(const std::shared_ptr<KSTNRendererDevice>& device) {
    registry_->devices = {device};
    manager_->setCurrentDevice(device);
    engine_->startMirroring();
    pump();
    // No real TV fetches the stream here, so the time of its last request is set by hand to the
    // present virtual time before Playing is reported.
    engine_->setLastTvDataRequestTime(clock_.nowNs());
    Facade::sharedInstance().transportState.set(KSTNDeviceTransportStatePlaying);
    pump();
    ASSERT_EQ(engine_->currentState(), MirroringEngine::kStateMirroring);
  }

  // Declared first and so destroyed last, because the engine's options hold its address.
  ManualClock clock_;
  std::shared_ptr<QtExecutor> executor_;
  std::shared_ptr<Registry> registry_ = std::make_shared<Registry>();
  std::shared_ptr<MirroringEngine> engine_;
  std::unique_ptr<DMRManager> manager_;
  std::unique_ptr<DeviceManagerModel> model_;
  std::unique_ptr<MainScreen> screen_;
  Subscription trail_;
  // startSession() adds a name too, so tests clear the list after it to see just the changes that
  // follow.
  std::vector<std::string> trail_names_;
};

TEST_F(MainScreenTest, ChoosingATVMidSessionChangesItOnlyOnceTheEngineStopped) {
  auto first = tv("First", "10.0.0.2"), second = tv("Second", "10.0.0.3");
  startSession(first);
  trail_names_.clear();
  screen_->selectDevice(second);
  // Checked before any pump: the choice has neither ended the session nor replaced the first TV
  // yet.
  EXPECT_NE(engine_->currentState(), MirroringEngine::kStateIdle);
  EXPECT_EQ(manager_->currentDevice(), first);
  // The TV reports the stop; the engine ends the session, then the choice lands.
  Facade::sharedInstance().transportState.set(KSTNDeviceTransportStateStopped);
  seconds(8);
  EXPECT_EQ(engine_->currentState(), MirroringEngine::kStateIdle);
  EXPECT_EQ(manager_->currentDevice(), second);
  EXPECT_EQ(model_->currentDevice(), second);
  // A single entry shows that the change went straight from First to Second, without passing
  // through no device.
  EXPECT_EQ(trail_names_, std::vector<std::string>{"Second"});
  seconds(5);  // nothing starts again by itself
  EXPECT_EQ(engine_->currentState(), MirroringEngine::kStateIdle);
}

TEST_F(MainScreenTest, OfTwoChoicesDuringTheStopOnlyTheSecondLands) {
  auto first = tv("First", "10.0.0.2"), second = tv("Second", "10.0.0.3"),
       third = tv("Third", "10.0.0.4");
  startSession(first);
  trail_names_.clear();
  screen_->selectDevice(second);
  // Lets the stop caused by the first choice get under way, so the next choice arrives in the
  // middle of it.
  pump();
  screen_->selectDevice(third);
  Facade::sharedInstance().transportState.set(KSTNDeviceTransportStateStopped);
  seconds(8);
  EXPECT_EQ(manager_->currentDevice(), third);
  // Second is absent from the trail, so the later choice replaced the waiting one before it could
  // become current.
  EXPECT_EQ(trail_names_, std::vector<std::string>{"Third"});
}

TEST_F(MainScreenTest, ChoosingATVWhileIdleChangesItAtOnce) {
  auto first = tv("First", "10.0.0.2"), second = tv("Second", "10.0.0.3");
  manager_->setCurrentDevice(first);
  // With no session to end, the change is complete when the call returns, hence no pump before the
  // checks.
  screen_->selectDevice(second);
  EXPECT_EQ(manager_->currentDevice(), second);
  EXPECT_EQ(model_->currentDevice(), second);
}

TEST_F(MainScreenTest, ASamsungChoiceRemembersItsProductCapabilities) {
  EXPECT_EQ(screen_->samsungConnectProductCap(), std::nullopt);
  // The rows run in order on one screen, and each expects what the earlier ones left: B still sees
  // A's "Y2015,UHD", D still sees C's "Y2016", and E clears it.
  const struct {
    std::shared_ptr<KSTNRendererDevice> device;
    std::optional<std::string> remembered;
  } steps[] = {
      {tv("A", "h1", "SamsungTV", "Y2015,UHD"), "Y2015,UHD"},
      {tv("B", "h2", "HisenseTV", "Y2020"), "Y2015,UHD"},  // other brands change nothing
      {tv("C", "h3", "SamsungTVNative", "Y2016"), "Y2016"},
      {tv("D", "h4", "SamsungTVNative_Manual", "Y2018"), "Y2016"},  // exact aliases only
      {tv("E", "h5", "SamsungTV"), std::nullopt},                   // none when it has none
  };
  for (const auto& s : steps) {
    screen_->selectDevice(s.device);
    EXPECT_EQ(screen_->samsungConnectProductCap(), s.remembered)
        << s.device->friendlyName().value_or("");
    EXPECT_FALSE(screen_->showedDeniedAlertOnce());
  }
}

TEST_F(MainScreenTest, TheFirstListedTVIsChosenOnlyWhileNoneIsCurrent) {
  screen_->mainContentAppeared();
  auto a = tv("A", "h1"), b = tv("B", "h2"), c = tv("C", "h3");
  // An empty list has no first entry, so the current device must stay null.
  manager_->supportedDevices.set({});
  EXPECT_EQ(manager_->currentDevice(), nullptr);
  manager_->supportedDevices.set({a, b});
  EXPECT_EQ(manager_->currentDevice(), a);
  // A current TV stays, even when it is no longer listed.
  manager_->supportedDevices.set({b, c});
  EXPECT_EQ(manager_->currentDevice(), a);
  // While the main content is away nothing is chosen.
  screen_->mainContentGone();
  manager_->setCurrentDevice(nullptr);
  manager_->supportedDevices.set({c});
  EXPECT_EQ(manager_->currentDevice(), nullptr);
  // Coming back takes the list present then.
  screen_->mainContentAppeared();
  // The list was not set again after the return: the screen reads the {c} stored while it was
  // away.
  EXPECT_EQ(manager_->currentDevice(), c);
}

TEST_F(MainScreenTest, TheStoredModeIsShownAndEveryChoiceIsStoredAtOnce) {
  auto& settings = Settings::standard();
  // Only the number 1 selects the play mode. Other numbers, the text "1" and a missing key all
  // give the mirror mode.
  const struct {
    const char* what;
    std::optional<nlohmann::json> stored;
    int mode;
  } cases[] = {
      {"1", 1, MainScreen::PlayVideoFile},       {"0", 0, MainScreen::MirrorScreen},
      {"2", 2, MainScreen::MirrorScreen},        {"-1", -1, MainScreen::MirrorScreen},
      {"a text", "1", MainScreen::MirrorScreen}, {"absent", std::nullopt, MainScreen::MirrorScreen},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.stored)
      settings.set(MainScreen::kLastUsedTabKey, *c.stored);
    else
      settings.remove(MainScreen::kLastUsedTabKey);
    // This screen has neither a device manager nor an engine, so appearing and changing the mode
    // must work without them.
    MainScreen screen;  // a new visit starts from the mirror mode
    EXPECT_EQ(screen.actionMode(), MainScreen::MirrorScreen);
    screen.mainContentAppeared();
    EXPECT_EQ(screen.actionMode(), c.mode);
  }
  MainScreen screen;
  screen.mainContentAppeared();
  screen.setActionMode(MainScreen::PlayVideoFile);
  // The mode is stored as a number, not text, because the text "1" would be read back as the
  // mirror mode.
  EXPECT_EQ(settings.object(MainScreen::kLastUsedTabKey), nlohmann::json(1));
  screen.setActionMode(MainScreen::MirrorScreen);
  EXPECT_EQ(settings.object(MainScreen::kLastUsedTabKey), nlohmann::json(0));
}

TEST_F(MainScreenTest, ThePlayModelsPageRequestsAreTakenAndCleared) {
  auto& play = PlayVideoFileModel::shared();
  screen_->mainContentAppeared();
  // A request is handed over: the screen raises its own flag and lowers the model's, so the same
  // request is not taken twice.
  play.setShowInstallNativePlayer(true);
  EXPECT_TRUE(screen_->showInstallNativePlayer());
  EXPECT_FALSE(play.showInstallNativePlayer());
  play.setShowRokuLimitedInstructions(true);
  EXPECT_TRUE(screen_->showRokuLimitedInstructions());
  EXPECT_FALSE(play.showRokuLimitedInstructions());
  // While an instruction page shows, the handlers are gone: the request stays with the model.
  screen_->mainContentGone();
  // The screen's flag is still up from the first request. Lowering it makes the check below show
  // that the new request was not taken.
  screen_->setShowInstallNativePlayer(false);
  play.setShowInstallNativePlayer(true);
  EXPECT_FALSE(screen_->showInstallNativePlayer());
  // The model is shared and outlives this test, so the untaken request is withdrawn here.
  play.setShowInstallNativePlayer(false);
}

TEST_F(MainScreenTest, BrandPagesOpenOnlyForAKnownAliasUnderTheBuildsBase) {
  test::UrlRecorder browser;
  // Sends https links to the recorder instead of a real browser, so the test can compare what was
  // opened.
  QDesktopServices::setUrlHandler("https", &browser, "open");
  installURLOpener();
  const struct {
    const char* base;  // the build's KST_TV_PAGES_URL
    QString alias;
    // Null means that nothing may be opened. The second row's base ends in a slash, and the result
    // must still have a single one before "chromecast".
    const char* url;
  } cases[] = {
      {"https://kestrovia.app/tv", "HisenseTV", "https://kestrovia.app/tv/hisense"},
      {"https://kestrovia.app/tv/", "CASTGoogle", "https://kestrovia.app/tv/chromecast"},
      {"https://kestrovia.app/tv", "FIRETVDIAL", "https://kestrovia.app/tv/fire-tv"},
      {"https://kestrovia.app/tv", "hisensetv", nullptr},  // exact match only
      {"https://kestrovia.app/tv", "", nullptr},
      {"https://kestrovia.app/tv", "SamsungTV", nullptr},
      {"", "HisenseTV", nullptr},  // the default: no pages
  };
  for (const auto& c : cases) {
    WebLinks links;
    links.tvPages = c.base;
    WebLinks::setForTesting(links);
    browser.opened.clear();
    screen_->openBrandPage(c.alias);
    EXPECT_EQ(browser.opened, c.url ? QStringList{c.url} : QStringList{})
        << c.base << " " << c.alias.toStdString();
  }
  // With a base, every alias the device manager lists among the other TVs has a page.
  WebLinks links;
  links.tvPages = "https://kestrovia.app/tv";
  WebLinks::setForTesting(links);
  for (const auto& alias : manager_->otherSupportedAliasValidAliasses())
    EXPECT_FALSE(MainScreen::brandPageURL(QString::fromStdString(alias)).isEmpty()) << alias;
  // Removes the override, so the next check sees the build's own base. This and the handler's
  // removal are reached even after a failed check, since the test uses EXPECT throughout.
  WebLinks::setForTesting(std::nullopt);
  EXPECT_EQ(MainScreen::brandPageURL("HisenseTV"), "");
  // The recorder is a local object, so the handler must be gone before it is destroyed.
  QDesktopServices::unsetUrlHandler("https");
}

}  // namespace
}  // namespace kst::app
