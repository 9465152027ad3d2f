// The main screen's alerts: the engine's error codes and the TV's refusal,
// posted from other threads, handled only while the main content shows.
#include <gtest/gtest.h>

#include <QSignalSpy>
#include <thread>

#include "KSTNCommon/WebLinks.h"
#include "KSTNDLNA/Control/KSTNTaskManager.h"
#include "app/Assets.h"
#include "app/MainScreen.h"
#include "app/MirrorFixture.h"
#include "support/StderrCapture.h"

namespace kst::app {
namespace {

using test_support::Facade;

// Follows a notification from the thread that posts it to the alert on the screen. Helpers post
// from a short-lived thread and pump, after which the tests read the alert's kind, title and
// message. The screen starts with its main content showing and tv_ as the current device.
class MainScreenAlertsTest : public test_support::MirrorFixture {
 protected:
  void SetUp() override {
    MirrorFixture::SetUp();
    Assets::installWording();  // the English wording the app shows
    devices_ = std::make_unique<DeviceManagerModel>(*manager_, &Facade::sharedInstance());
    screen_ = std::make_unique<MainScreen>();
    screen_->setDeviceManager(devices_.get());
    screen_->setEngine(engine_);
    // Alerts are handled only while the main content shows, so without this call the tests below
    // would see none.
    screen_->mainContentAppeared();
    manager_->setCurrentDevice(tv_);
    pump();
  }
  void TearDown() override {
    // The screen holds a raw pointer to the model, so it is destroyed first, and both go before
    // the base fixture.
    screen_.reset();
    devices_.reset();
    MirrorFixture::TearDown();
  }
  // The join makes sure the post has happened before pump() runs what it queued. Callers can check
  // the screen as soon as this returns.
  void postFromThread(const char* name, const UserInfo& info) {
    std::thread([name, info] {
      NotificationCenter::defaultCenter().post({name, {}, info});
    }).join();
    pump();
  }
  void engineError(const std::any& code) {
    UserInfo info;
    // An empty `code` leaves the key out altogether, which is how the tests send an error without
    // any code.
    if (code.has_value()) info[MirroringEngine::kErrorCodeKey] = code;
    postFromThread(MirroringEngine::kErrorNotification, info);
  }
  void refusal(int code, const char* name = "Den") {
    postFromThread(KSTNTaskManager::kUnauthorizedNotification,
                   {{"ErrorCode", code}, {"DeviceFriendlyName", std::string(name)}});
  }

  std::unique_ptr<DeviceManagerModel> devices_;
  std::unique_ptr<MainScreen> screen_;
};

TEST_F(MainScreenAlertsTest, EngineErrorCodesTable) {
  const QString app = screen_->applicationName();
  WebLinks links;
  links.faq = "https://kestrovia.tv/faq";
  WebLinks::setForTesting(links);
  test::StderrCapture log;
  // 101 and 102 give the same kind of alert and title and differ in the body. 105 and 107 are
  // numbers that raise no alert, and the last two rows carry no usable number.
  const struct {
    std::any code;
    int alert;
    QString title;
    QString bodyHas;
  } cases[] = {
      {101, MainScreen::PlaybackFailed, "Failed playback at Living Room.", "restart your computer"},
      {102, MainScreen::PlaybackFailed, "Failed playback at Living Room.", "kestrovia.tv/faq"},
      {103, MainScreen::NetworkIssue, "Failed playback at Living Room.",
       "8080–8090 and 9001–9010 must be allowed for " + app},
      {104, MainScreen::ConnectionFailed, "Failed playback at Living Room.",
       "  2. Restart your computer, router and TV."},
      {106, MainScreen::ScreenRecordingPermission, app + " could not capture your screen",
       "X11 session"},
      {105, MainScreen::NoErrorAlert, "", ""},
      {107, MainScreen::NoErrorAlert, "", ""},
      {std::any(), MainScreen::NoErrorAlert, "", ""},
      {std::string("abc"), MainScreen::NoErrorAlert, "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.title.toStdString() + " " + std::to_string(c.alert));
    engineError(c.code);
    EXPECT_EQ(screen_->mirroringErrorAlert(), c.alert);
    EXPECT_EQ(screen_->errorAlertTitle(), c.title);
    EXPECT_TRUE(screen_->errorAlertMessage().contains(c.bodyHas))
        << screen_->errorAlertMessage().toStdString();
    // An alert stays until it is closed, and a code without an alert does not replace it. Without
    // this line the row for 105 would still find the alert that 106 raised.
    screen_->closeErrorAlert();
  }
  EXPECT_EQ(log.count("MirroringEngine ERROR with code 106. Show the Screen Recording permission "
                      "request."),
            1u);
  // No code and a code that is not a number.
  EXPECT_EQ(log.count("WARNING: MirroringEngine error without any code"), 2u);
  WebLinks::setForTesting(std::nullopt);
}

// The FAQ line and the tutorial button come with the build's pages only.
TEST_F(MainScreenAlertsTest, TheFaqLineAndTheTutorialNeedTheBuildsPages) {
  const struct {
    const char* faq;
    const char* tutorial;
  } cases[] = {{"", ""}, {"https://help.example/faq", "https://help.example/tutorial"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.faq);
    WebLinks links;
    links.faq = c.faq;
    links.tutorial = c.tutorial;
    WebLinks::setForTesting(links);
    // Both codes end their message with the FAQ line, though they belong to different kinds of
    // alert.
    for (int code : {102, 104}) {
      engineError(code);
      const QString message = screen_->errorAlertMessage();
      EXPECT_EQ(message.contains("FAQ"), *c.faq != '\0') << message.toStdString();
      EXPECT_EQ(message.endsWith(c.faq), true) << message.toStdString();
      // When the FAQ line is left out, the line break before it has to go too.
      EXPECT_FALSE(message.endsWith("\n")) << message.toStdString();
      screen_->closeErrorAlert();
    }
    // The screen was built in SetUp, before these links were set, so the value cannot be one it
    // took at construction.
    EXPECT_EQ(screen_->property("tutorialURL").toString(), c.tutorial);
  }
  WebLinks::setForTesting(std::nullopt);
}

TEST_F(MainScreenAlertsTest, OneAlertPerKindAndNamesShownAsTheyAre) {
  // The name contains Qt's placeholder marks. If the title were filled in by several arg() calls,
  // a later one could replace the marks inside the name, so the title must show them untouched.
  tv_->setFriendlyName("Den %2 %1");
  QSignalSpy changed(screen_.get(), &MainScreen::mirroringErrorAlertChanged);
  engineError(101);
  engineError(102);
  EXPECT_EQ(screen_->mirroringErrorAlert(), MainScreen::PlaybackFailed);
  EXPECT_EQ(screen_->errorAlertTitle(), "Failed playback at Den %2 %1.");
  engineError(105);  // nothing replaces it
  EXPECT_EQ(screen_->mirroringErrorAlert(), MainScreen::PlaybackFailed);
  screen_->closeErrorAlert();
  EXPECT_EQ(screen_->mirroringErrorAlert(), MainScreen::NoErrorAlert);
  // With no current device the title uses "<no device>" in place of the name.
  manager_->setCurrentDevice(nullptr);
  engineError(104);
  EXPECT_EQ(screen_->errorAlertTitle(), "Failed playback at <no device>.");
}

TEST_F(MainScreenAlertsTest, ARefusalShowsOnceUntilASamsungTvIsChosen) {
  // Raised first so that the refusal can be seen to take it down when the denied alert replaces
  // it.
  screen_->setProperty("isShowingAllowConnectionAlert", true);
  test::StderrCapture log;
  QSignalSpy denied(screen_.get(), &MainScreen::showConnectionDeniedAlertChanged);
  // These two codes leave the denied alert alone, while 401 below raises it.
  refusal(408);
  refusal(705);
  EXPECT_EQ(denied.count(), 0);
  refusal(401);
  EXPECT_TRUE(screen_->property("showConnectionDeniedAlert").toBool());
  EXPECT_FALSE(screen_->property("isShowingAllowConnectionAlert").toBool());
  // Closes the alert as its button would. That may emit the signal too, so the spy is emptied
  // before the next refusal is counted.
  screen_->setProperty("showConnectionDeniedAlert", false);
  denied.clear();
  refusal(401);  // already shown once
  EXPECT_EQ(denied.count(), 0);
  EXPECT_FALSE(screen_->property("showConnectionDeniedAlert").toBool());
  EXPECT_EQ(log.count("Denied notification already shown. Ignore!"), 1u);
  // The devices are reloaded for the one alert shown, not for the ignored one.
  EXPECT_EQ(log.count("Denied/ Closed connection on the device [Den]"), 1u) << log.text();
  screen_->selectDevice(tv_);  // a Samsung TV chosen: armed again
  // The same code that was ignored above shows the alert again, which proves that selecting the TV
  // armed it.
  refusal(401);
  EXPECT_TRUE(screen_->property("showConnectionDeniedAlert").toBool());
}

TEST_F(MainScreenAlertsTest, NothingIsHandledWhileAnInstructionPageShows) {
  // A post queued just before the page comes, and one while it shows.
  std::thread([] {
    NotificationCenter::defaultCenter().post(
        {MirroringEngine::kErrorNotification, {}, {{MirroringEngine::kErrorCodeKey, 101}}});
  }).join();
  // The first post has been made but not pumped, so it is still waiting when the content goes. The
  // two helpers below pump while the content is hidden.
  screen_->mainContentGone();
  engineError(104);
  refusal(401);
  // Showing the content again and running the queue must bring up neither alert: what came in the
  // meantime is dropped, not kept for later.
  screen_->mainContentAppeared();
  pump();
  seconds(1);
  EXPECT_EQ(screen_->mirroringErrorAlert(), MainScreen::NoErrorAlert);
  EXPECT_FALSE(screen_->property("showConnectionDeniedAlert").toBool());
}

TEST_F(MainScreenAlertsTest, SettingsPathTable) {
  // "Y2013,Y2016" gets the path of Y2013, so that entry wins over Y2016 when both are present.
  // "y2015" falls to the general path, so the match depends on case. A TV without any capability
  // string has no path at all.
  const struct {
    std::optional<std::string> cap;
    const char* path;
  } cases[] = {
      {std::nullopt, ""},
      {"Y2012", "Network > AllShare Settings > Content Sharing"},
      {"Y2013,Y2016", "Network > AllShare Settings > Content Sharing"},
      {"Y2014", "Network > Multimedia Device Settings"},
      {"Y2015", "Network > Multimedia Device Manager"},
      {"Y2016", "Network > Expert Settings > Mobile Device Manager > Mobile Device List"},
      {"y2015", "General > External Device Manager > Device Connection Manager > Device List"},
      {"", "General > External Device Manager > Device Connection Manager > Device List"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.cap.value_or("(none)"));
    EXPECT_EQ(MainScreen::settingsPathForProductCap(c.cap), c.path);
  }
  // Checks the path where the user reads it: the message puts "Settings > " before it and quotes
  // the whole.
  tv_->setProductCap("Y2015");
  screen_->selectDevice(tv_);
  EXPECT_TRUE(
      screen_->deniedAlertMessage().contains("'Settings > Network > Multimedia Device Manager'"));
}

}  // namespace
}  // namespace kst::app
