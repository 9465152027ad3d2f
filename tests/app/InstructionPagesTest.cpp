// The main screen's receiver-app installation page: the wording and buttons
// per TV, the installation request on appearing, and "Skip" from either flow.
#include <gtest/gtest.h>

#include <QDesktopServices>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickWindow>

#include "app/AppLog.h"
#include "app/Assets.h"
#include "app/MainScreen.h"
#include "app/MirrorFixture.h"
#include "app/UrlRecorder.h"

namespace kst::app {
namespace {

using test_support::Facade;

// A TV answering as its family's driver does; it counts installation requests.
class FamilyDevice : public KSTNRendererDevice {
 public:
  std::optional<bool> nativeRequired, connectionRequired;
  int requests = 0;
  std::optional<bool> isNativePlayerRequiredForDevice() const override { return nativeRequired; }
  std::optional<bool> isConnectionRequired() const override { return connectionRequired; }
  bool requestNativePlayerInstallation() override { return ++requests, true; }
};

class InstallPageTest : public test_support::MirrorFixture {
 protected:
  void SetUp() override {
    MirrorFixture::SetUp();
    Assets::installWording();
    manager_ = std::make_unique<DMRManager>(engine_, true);
    engine_->setDeviceManager(manager_.get());
    devices_ = std::make_unique<DeviceManagerModel>(*manager_, &Facade::sharedInstance());
    screen_ = std::make_unique<MainScreen>();
    screen_->setDeviceManager(devices_.get());
    screen_->setEngine(engine_);
  }
  void TearDown() override {
    screen_.reset();
    devices_.reset();
    MirrorFixture::TearDown();
  }
  std::unique_ptr<DeviceManagerModel> devices_;
  std::unique_ptr<MainScreen> screen_;
};

const QString kGenericTitle = "Please install our player app \"Kestrovia\" on your TV.";
const QString kOnTheTV =
    "The installation page should be shown now on the TV.\nPlease complete the installation "
    "using your remote control, then continue.";

TEST_F(InstallPageTest, Table) {
  const struct {
    const char* alias;
    const char* cap;
    std::optional<bool> nativeRequired, connectionRequired;
    QString title, bodyStart;
    bool skip, browser, request;
  } cases[] = {
      {"ROKU",
       "",
       {},
       {},
       "Please add the channel \"Pemberlo\" on your Roku device.",
       kOnTheTV + "\n\nOr, you can install it directly via your Roku account.",
       false,
       true,
       true},
      {"FireTV",
       "",
       true,
       {},
       "Install the Kestrovia Receiver App on your FireTV device",
       "1. On your Fire TV device, search for \"kestrovia\".",
       false,
       false,
       true},
      {"FIRETVDIAL",
       "",
       true,
       {},
       "Install the Kestrovia Receiver App on your FireTV device",
       "1. On your Fire TV device, search for \"kestrovia\".",
       false,
       false,
       true},
      {"SamsungTV",
       "TIZEN,Y2018",
       {},
       {},
       kGenericTitle,
       "1. On your Samsung TV's Apps Store, search for \"Kestrovia\".",
       true,
       false,
       false},
      {"SamsungTVNative", "TIZEN,Y2018", {}, {}, kGenericTitle, kOnTheTV, true, false, true},
      {"SamsungTV", "TIZEN,y2018", {}, {}, kGenericTitle, kOnTheTV, true, false, true},
      {"LGTVNative", "", false, true, kGenericTitle, kOnTheTV, false, false, true},
      {"LGTVNative", "", false, false, kGenericTitle, kOnTheTV, true, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.alias) + " " + c.cap);
    auto tv = std::make_shared<FamilyDevice>();
    tv->setAlias(c.alias);
    tv->setProductCap(c.cap);
    tv->setUuid(std::string("uuid-") + c.alias);
    tv->nativeRequired = c.nativeRequired;
    tv->connectionRequired = c.connectionRequired;
    manager_->setCurrentDevice(tv);
    pump();
    const QVariantMap page = screen_->installPage();
    EXPECT_EQ(page["title"].toString(), c.title);
    EXPECT_TRUE(page["body"].toString().startsWith(c.bodyStart))
        << page["body"].toString().toStdString();
    EXPECT_EQ(page["skip"].toBool(), c.skip);
    EXPECT_EQ(page["installInBrowser"].toBool(), c.browser);
    screen_->installPageAppeared();
    EXPECT_EQ(tv->requests, c.request ? 1 : 0);
  }
}

TEST_F(InstallPageTest, WithoutADeviceTheGenericTextAndAnInertSkip) {
  manager_->setCurrentDevice(nullptr);
  pump();
  const QVariantMap page = screen_->installPage();
  EXPECT_EQ(page["title"].toString(), kGenericTitle);
  EXPECT_EQ(page["body"].toString(), kOnTheTV);
  EXPECT_FALSE(page["installInBrowser"].toBool());
  screen_->installPageAppeared();  // nothing to ask
  screen_->setShowInstallNativePlayer(true);
  screen_->skipInstallation();
  EXPECT_TRUE(screen_->showInstallNativePlayer());
  EXPECT_EQ(engine_->currentState(), MirroringEngine::kStateIdle);
}

TEST_F(InstallPageTest, SkipFromThePlayFileFlowStartsNoSession) {
  auto tv = std::make_shared<FamilyDevice>();
  tv->setAlias("SamsungTV");
  tv->setUuid("uuid-play");
  manager_->setCurrentDevice(tv);
  pump();
  screen_->showInstallPageForPlayFile();
  EXPECT_TRUE(screen_->showInstallNativePlayer());
  EXPECT_TRUE(screen_->isInstallPageForPlayFile());
  screen_->skipInstallation();
  EXPECT_FALSE(screen_->showInstallNativePlayer());
  EXPECT_EQ(engine_->currentState(), MirroringEngine::kStateIdle);
  EXPECT_FALSE(screen_->isInstallPageForPlayFile());
}

TEST_F(InstallPageTest, InstallInBrowserOpensTheChannelStoreOverHttps) {
  test::UrlRecorder handler;
  QDesktopServices::setUrlHandler("https", &handler, "open");
  installURLOpener();
  screen_->openChannelStorePage();
  QDesktopServices::unsetUrlHandler("https");
  ASSERT_EQ(handler.opened.size(), 1);
  EXPECT_TRUE(handler.opened[0].startsWith("https://channelstore.roku.com/"));
}

// The pages and the mirror screen's alerts compile; the page shows the TV's
// wording and only the buttons its family gets.
TEST_F(InstallPageTest, PageShowsTheTVsWordingAndButtons) {
  QQuickWindow::setGraphicsApi(QSGRendererInterface::Software);
  registerQmlTypes();
  QQmlEngine engine;
  Assets::exposeTo(engine);
  for (const char* name : {"MirrorScreen", "MainScreen", "InstallNativePlayer"}) {
    QQmlComponent component(&engine, QUrl(QString("qrc:/qml/%1.qml").arg(name)));
    EXPECT_TRUE(component.isReady()) << name << ": " << component.errorString().toStdString();
  }
  auto tv = std::make_shared<FamilyDevice>();
  tv->setAlias("ROKU");
  tv->setUuid("uuid-roku");
  manager_->setCurrentDevice(tv);
  pump();
  QQmlComponent page(&engine, QUrl("qrc:/qml/InstallNativePlayer.qml"));
  std::unique_ptr<QObject> item(page.createWithInitialProperties(
      {{"mainScreen", QVariant::fromValue<QObject*>(screen_.get())}}));
  ASSERT_TRUE(item) << page.errorString().toStdString();
  EXPECT_EQ(tv->requests, 1);  // asked on appearing
  auto* title = item->findChild<QQuickItem*>("installTitle");
  ASSERT_TRUE(title);
  EXPECT_EQ(title->property("text").toString(),
            "Please add the channel \"Pemberlo\" on your Roku device.");
  EXPECT_TRUE(item->findChild<QQuickItem*>("installInBrowser")->isVisible());
  EXPECT_FALSE(item->findChild<QQuickItem*>("installSkip")->isVisible());
  screen_->setShowInstallNativePlayer(true);
  QMetaObject::invokeMethod(item->findChild<QQuickItem*>("installContinue"), "clicked");
  EXPECT_FALSE(screen_->showInstallNativePlayer());
}

}  // namespace
}  // namespace kst::app
