// The main screen's receiver-app installation page: the wording and buttons
// per TV, the installation request on appearing, and "Skip" from either flow.
#include <gtest/gtest.h>

#include <QDesktopServices>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickWindow>
#include <QTextDocument>
#include <thread>

#include "KSTNCommon/WebLinks.h"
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
  // An empty value stands for a driver that gives no answer, which the table keeps apart from true
  // and false. The overrides hand both values on as they are.
  std::optional<bool> nativeRequired, connectionRequired;
  int requests = 0;
  std::optional<bool> isNativePlayerRequiredForDevice() const override { return nativeRequired; }
  std::optional<bool> isConnectionRequired() const override { return connectionRequired; }
  // The comma expression counts the call first and then returns true, so an installation request
  // to this TV succeeds and can be counted afterwards.
  bool requestNativePlayerInstallation() override { return ++requests, true; }
  // Answers from a thread of its own, as the drivers' completions do.
  std::optional<bool> installed;
  // With `installed` empty it returns false and never calls the block. Otherwise the block has run
  // by the time this returns, because the thread is joined, but it ran on that thread and not on
  // the caller's.
  bool isNativePlayerInstalled(BoolBlock block) override {
    if (!installed) return false;
    std::thread([block, answer = *installed] { block(answer); }).join();
    return true;
  }
};

// The channel store page a build names; none by default.
const char* const kChannelPage = "https://channelstore.roku.com/details/example-channel";

// Puts a real MainScreen over a device manager whose current device each test picks. Tests set the
// device, pump, and then read installPage() or call the screen's methods directly. The engine is
// there to show that skipping starts no session.
class InstallPageTest : public test_support::MirrorFixture {
 protected:
  void SetUp() override {
    MirrorFixture::SetUp();
    Assets::installWording();
    // Replaces the manager the base fixture set up, so the engine has to be told of the new one as
    // well.
    manager_ = std::make_unique<DMRManager>(engine_, true);
    engine_->setDeviceManager(manager_.get());
    // The model keeps to the manager it is given by reference, so it must be built after the
    // replacement above. The screen in turn gets a raw pointer to the model, which fixes the order
    // of the lines that follow.
    devices_ = std::make_unique<DeviceManagerModel>(*manager_, &Facade::sharedInstance());
    screen_ = std::make_unique<MainScreen>();
    screen_->setDeviceManager(devices_.get());
    screen_->setEngine(engine_);
    WebLinks links;
    links.rokuChannelPage = kChannelPage;
    WebLinks::setForTesting(links);
  }
  // Undoes SetUp backwards: the screen goes before the model it points to, and the model before
  // the base fixture's own teardown. The links are a static override, so they are cleared here or
  // later tests in the same process would see them.
  void TearDown() override {
    WebLinks::setForTesting(std::nullopt);
    screen_.reset();
    devices_.reset();
    MirrorFixture::TearDown();
  }
  std::unique_ptr<DeviceManagerModel> devices_;
  std::unique_ptr<MainScreen> screen_;
};

// The expected wording is written out here instead of being read from the app, so a changed string
// fails a test. The table compares titles whole and bodies by their beginning.
const QString kGenericTitle = "Please install our player app \"Kestrovia\" on your TV.";
const QString kOnTheTV =
    "The installation page should be shown now on the TV.\nPlease complete the installation "
    "using your remote control, then continue.";

const QString kRokuTitle = "Please add the channel \"Pemberlo\" on your Roku device.";
// Starts with two newlines because the Roku row appends it to kOnTheTV, leaving a blank line
// between the two paragraphs.
const QString kRokuAccount = "\n\nOr, you can install it directly via your Roku account.";
const QString kFireTVTitle = "Install the Kestrovia Receiver App on your FireTV device";
const QString kFireTVSearch = "1. On your Fire TV device, search for \"kestrovia\".";
const QString kSamsungStore = "1. On your Samsung TV's Apps Store, search for \"Kestrovia\".";

TEST_F(InstallPageTest, Table) {
  // Each row gives a driver's answers and the page they lead to. Some rows differ in one detail:
  // SamsungTV with "Y2018" gets the store search and no request, with "y2018" the on-the-TV text
  // and a request, so case matters. LGTVNative loses Skip when connectionRequired is true and has
  // it when false.
  const struct {
    const char* alias;
    const char* cap;
    std::optional<bool> nativeRequired, connectionRequired;
    QString title, bodyStart;
    bool skip, browser, request;
  } cases[] = {
      {"ROKU", "", {}, {}, kRokuTitle, kOnTheTV + kRokuAccount, false, true, true},
      {"FireTV", "", true, {}, kFireTVTitle, kFireTVSearch, false, false, true},
      {"FIRETVDIAL", "", true, {}, kFireTVTitle, kFireTVSearch, false, false, true},
      {"SamsungTV", "TIZEN,Y2018", {}, {}, kGenericTitle, kSamsungStore, true, false, false},
      {"SamsungTVNative", "TIZEN,Y2018", {}, {}, kGenericTitle, kOnTheTV, true, false, true},
      {"SamsungTV", "TIZEN,y2018", {}, {}, kGenericTitle, kOnTheTV, true, false, true},
      {"LGTVNative", "", false, true, kGenericTitle, kOnTheTV, false, false, true},
      {"LGTVNative", "", false, false, kGenericTitle, kOnTheTV, true, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.alias) + " " + c.cap);
    // A new device per row starts its request count at 0, so the check at the end of the loop sees
    // this row's requests alone.
    auto tv = std::make_shared<FamilyDevice>();
    tv->setAlias(c.alias);
    tv->setProductCap(c.cap);
    // Rows with the same alias share a uuid yet expect different pages, as the two LGTVNative rows
    // do. The page must therefore follow the current device's answers and not something remembered
    // by uuid.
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
    // Stands in for the QML page coming on screen. The count is compared exactly, so a second
    // request for one appearance fails just as a missing one does.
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
  // Skip leaves the page up here, while with a device chosen it takes the page down, as the next
  // test shows. The flag is set to true beforehand so that the difference can be seen.
  EXPECT_TRUE(screen_->showInstallNativePlayer());
  EXPECT_EQ(engine_->currentState(), MirroringEngine::kStateIdle);
}

// showInstallPageForPlayFile() raises two flags, one for the page and one for the flow it came
// from. Skip must clear both and leave the engine idle. If the second flag stayed set, the next
// install page would still count as belonging to the play-file flow.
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
  // Qt now passes https addresses to the recorder's "open" slot instead of a browser. Other
  // schemes would not reach it, so a recorded address also proves the scheme.
  QDesktopServices::setUrlHandler("https", &handler, "open");
  installURLOpener();
  screen_->openChannelStorePage();
  // Unset before the ASSERT, which leaves the test at once on failure and would otherwise keep a
  // handler registered that is a local variable here.
  QDesktopServices::unsetUrlHandler("https");
  ASSERT_EQ(handler.opened.size(), 1);
  EXPECT_EQ(handler.opened[0], kChannelPage);
}

// Only the channel store knows the published channel's page: a build that
// names none offers no "Install in Browser" and opens nothing.
TEST_F(InstallPageTest, WithoutAChannelPageThereIsNoInstallInBrowser) {
  // A default WebLinks is still an override, one that names no channel page. Passing std::nullopt
  // would instead remove the override SetUp made.
  WebLinks::setForTesting(WebLinks{});
  auto tv = std::make_shared<FamilyDevice>();
  tv->setAlias("ROKU");
  tv->setUuid("uuid-roku");
  manager_->setCurrentDevice(tv);
  pump();
  // The table expects true for the same alias, so the missing page is what takes the button away.
  EXPECT_FALSE(screen_->installPage()["installInBrowser"].toBool());
  test::UrlRecorder handler;
  QDesktopServices::setUrlHandler("https", &handler, "open");
  installURLOpener();
  screen_->openChannelStorePage();
  QDesktopServices::unsetUrlHandler("https");
  EXPECT_TRUE(handler.opened.isEmpty());
}

// The pages and the mirror screen's alerts compile; the page shows the TV's
// wording and only the buttons its family gets.
TEST_F(InstallPageTest, PageShowsTheTVsWordingAndButtons) {
  // Qt needs the graphics API chosen before the first Quick window is made. Software rendering
  // lets the page load on a machine without a GPU.
  QQuickWindow::setGraphicsApi(QSGRendererInterface::Software);
  registerQmlTypes();
  QQmlEngine engine;
  Assets::exposeTo(engine);
  for (const char* name : {"MirrorScreen", "MainScreen", "InstallNativePlayer"}) {
    // Compiles the file without creating its object. Being EXPECT, the check goes on to the
    // remaining names, so one run lists the errors of each broken page.
    QQmlComponent component(&engine, QUrl(QString("qrc:/qml/%1.qml").arg(name)));
    EXPECT_TRUE(component.isReady()) << name << ": " << component.errorString().toStdString();
  }
  auto tv = std::make_shared<FamilyDevice>();
  tv->setAlias("ROKU");
  tv->setUuid("uuid-roku");
  manager_->setCurrentDevice(tv);
  pump();
  QQmlComponent page(&engine, QUrl("qrc:/qml/InstallNativePlayer.qml"));
  // The initial property is in place before the page completes, so code that runs on completion
  // can already call mainScreen. `item` is declared after the QML engine and is therefore
  // destroyed before it.
  std::unique_ptr<QObject> item(page.createWithInitialProperties(
      {{"mainScreen", QVariant::fromValue<QObject*>(screen_.get())}}));
  ASSERT_TRUE(item) << page.errorString().toStdString();
  // Nothing in this test calls installPageAppeared(), so the one request must come from the QML
  // page itself.
  EXPECT_EQ(tv->requests, 1);  // asked on appearing
  auto* title = item->findChild<QQuickItem*>("installTitle");
  ASSERT_TRUE(title);
  EXPECT_EQ(title->property("text").toString(),
            "Please add the channel \"Pemberlo\" on your Roku device.");
  EXPECT_TRUE(item->findChild<QQuickItem*>("installInBrowser")->isVisible());
  EXPECT_FALSE(item->findChild<QQuickItem*>("installSkip")->isVisible());
  screen_->setShowInstallNativePlayer(true);
  // Emits the button's signal by name, which needs neither a window nor a mouse position. The flag
  // was set just before so that Continue has something to clear.
  QMetaObject::invokeMethod(item->findChild<QQuickItem*>("installContinue"), "clicked");
  EXPECT_FALSE(screen_->showInstallNativePlayer());
}

TEST(RokuStyledLine, Table) {
  // The bold phrases are given unescaped: "Settings > System." is found although the result holds
  // "&gt;". In "a < lt" the bold falls on the word and not on the letters inside "&lt;". The
  // phrases may come in another order than in the line, as "three" before "one" shows.
  const struct {
    QString line;
    QStringList bold;
    QString styled;
  } cases[] = {
      {"Press Home on your Roku remote.", {"Home"}, "Press <b>Home</b> on your Roku remote."},
      {"Then, Go to Settings > System.",
       {"Settings > System."},
       "Then, Go to <b>Settings &gt; System.</b>"},
      {"Home, Home again", {"Home"}, "<b>Home</b>, Home again"},  // the first occurrence only
      {"Press <Home> & go", {"Home"}, "Press &lt;<b>Home</b>&gt; &amp; go"},
      {"a < lt", {"lt"}, "a &lt; <b>lt</b>"},  // never inside an escape
      {"no bold here", {"absent", ""}, "no bold here"},
      {"one two three", {"three", "one"}, "<b>one</b> two <b>three</b>"},
      {"<b>not markup</b>", {}, "&lt;b&gt;not markup&lt;/b&gt;"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line.toStdString());
    EXPECT_EQ(MainScreen::styledLine(c.line, c.bold), c.styled);
  }
}

// Adds a current Roku device and a QML engine to the install page fixture, for the three-step
// instructions. Tests drive the steps through the screen's methods and read the result off the
// loaded page.
class RokuPagesTest : public InstallPageTest {
 protected:
  void SetUp() override {
    InstallPageTest::SetUp();
    QQuickWindow::setGraphicsApi(QSGRendererInterface::Software);
    registerQmlTypes();
    // This engine_ is the QML engine declared below and hides the inherited mirroring engine of
    // the same name. The base class's methods still use the inherited one.
    engine_ = std::make_unique<QQmlEngine>();
    Assets::exposeTo(*engine_);
    roku_->setAlias("ROKU");
    roku_->setUuid("uuid-roku");
    roku_->setMrType(KSTNMediaRendererTypeRoku);
    manager_->setCurrentDevice(roku_);
    pump();
  }
  void TearDown() override {
    // The page goes first, since it was made by the QML engine and holds a pointer to screen_,
    // which the base teardown destroys.
    page_.reset();
    engine_.reset();
    InstallPageTest::TearDown();
  }
  void open() {
    screen_->setShowRokuLimitedInstructions(true);
    QQmlComponent component(engine_.get(), QUrl("qrc:/qml/RokuLimitedInstructions.qml"));
    // reset() destroys a previous page after the new one has been created. Tests that open twice
    // therefore empty page_ themselves first, so that two pages never follow the same screen.
    page_.reset(component.createWithInitialProperties(
        {{"mainScreen", QVariant::fromValue<QObject*>(screen_.get())}}));
    ASSERT_TRUE(page_) << component.errorString().toStdString();
  }
  // Looks an item up by its objectName. text() uses the result directly, so it must be given a
  // name the page has.
  QQuickItem* item(const char* name) const { return page_->findChild<QQuickItem*>(name); }
  QString text(const char* name) const { return item(name)->property("text").toString(); }

  std::unique_ptr<QQmlEngine> engine_;
  std::unique_ptr<QObject> page_;
  // Kept as a member so a test can change `installed` while the device is already current.
  std::shared_ptr<FamilyDevice> roku_ = std::make_shared<FamilyDevice>();
};

TEST_F(RokuPagesTest, ThreeStepsPreviousGreyOnTheFirstDoneOnTheLast) {
  open();
  // The screen counts pages from 0 and the label from 1, so rokuCurrentPage 0 reads "STEP 1/3" and
  // 2 reads "STEP 3/3".
  EXPECT_EQ(text("rokuStepNumber"), "STEP 1/3");
  EXPECT_EQ(text("rokuStepTitle"), "Open Settings");
  EXPECT_FALSE(item("rokuPrevious")->isEnabled());
  EXPECT_EQ(item("rokuPrevious")->property("color").value<QColor>(),
            QColor::fromRgbF(0.81f, 0.81f, 0.81f));
  EXPECT_EQ(text("rokuNextLabel"), "Next");
  screen_->showNextRokuPage();
  EXPECT_EQ(text("rokuStepNumber"), "STEP 2/3");
  EXPECT_TRUE(item("rokuPrevious")->isEnabled());
  screen_->showNextRokuPage();
  EXPECT_EQ(text("rokuStepNumber"), "STEP 3/3");
  EXPECT_EQ(text("rokuStepTitle"), "Enable Access");
  EXPECT_EQ(text("rokuNextLabel"), "Done");
  EXPECT_EQ(text("rokuFirstLine"), "Set Network Access to <b>Enabled.</b>");
  EXPECT_EQ(text("rokuSecondLine"),
            QString::fromUtf8("Select <b>\u2018Yes, allow\u2019</b> Enabled access"));
  screen_->showPreviousRokuPage();
  EXPECT_EQ(text("rokuStepNumber"), "STEP 2/3");
}

TEST_F(RokuPagesTest, CancelOnTheLastStepAndReopeningStartsAtStepOne) {
  open();
  screen_->showNextRokuPage();
  screen_->showNextRokuPage();
  screen_->cancelRokuAccessPages();
  EXPECT_FALSE(screen_->showRokuLimitedInstructions());
  // Cancel rewinds the counter from 2 to 0 as well as closing the page.
  EXPECT_EQ(screen_->rokuCurrentPage(), 0);
  page_.reset();
  // Writes the counter past the screen's own methods, so the step 1 seen below must come from
  // opening the page and not from the earlier cancel.
  screen_->setProperty("rokuCurrentPage", 2);  // left over from elsewhere
  open();
  EXPECT_EQ(text("rokuStepNumber"), "STEP 1/3");
}

TEST_F(RokuPagesTest, DoneReturnsToTheMainContentOrTheInstallPage) {
  for (bool installed : {true, false}) {
    SCOPED_TRACE(installed);
    roku_->installed = installed;
    // Gives both rounds the same start. The round with `installed` false has to turn this flag on,
    // which shows only if it was off before.
    screen_->setShowInstallNativePlayer(false);
    open();
    screen_->showNextRokuPage();
    screen_->showNextRokuPage();
    screen_->showNextRokuPage();  // "Done"
    EXPECT_FALSE(screen_->showRokuLimitedInstructions());
    EXPECT_EQ(screen_->rokuCurrentPage(), 0);
    // The page has closed and rewound before this point. The install page is checked after pumping
    // because the device answers from another thread.
    pump();
    EXPECT_EQ(screen_->showInstallNativePlayer(), !installed);
    page_.reset();
  }
}

// Bold words take more room than the same line without them; markup in a
// translation shows as written.
TEST_F(RokuPagesTest, BoldWordsRenderWiderAndMarkupShowsLiterally) {
  QQmlComponent component(engine_.get());
  // The aliases let the test reach the three Text items as properties of the root. Size and format
  // are equal, so a difference in width can come only from the text.
  component.setData(R"(
    import QtQuick
    Item {
      property alias styled: s
      property alias plain: p
      property alias literal: l
      Text { id: s; font.pixelSize: 14; textFormat: Text.StyledText }
      Text { id: p; font.pixelSize: 14; textFormat: Text.StyledText }
      Text { id: l; font.pixelSize: 14; textFormat: Text.StyledText }
    })",
                    QUrl());
  std::unique_ptr<QObject> root(component.create());
  ASSERT_TRUE(root) << component.errorString().toStdString();
  auto* styled = root->property("styled").value<QQuickItem*>();
  auto* plain = root->property("plain").value<QQuickItem*>();
  auto* literal = root->property("literal").value<QQuickItem*>();
  const QString line = "Navigate to Advanced System Settings.";
  // The same words go into both items, once with a bold phrase and once without, and implicitWidth
  // is the natural width of each.
  styled->setProperty("text", MainScreen::styledLine(line, {"Advanced System Settings."}));
  plain->setProperty("text", MainScreen::styledLine(line, {}));
  EXPECT_GT(styled->implicitWidth(), plain->implicitWidth());
  literal->setProperty("text", MainScreen::styledLine("Go to <Settings>", {"Settings"}));
  EXPECT_EQ(literal->property("text").toString(), "Go to &lt;<b>Settings</b>&gt;");
  // What shows: the angle brackets are there, the tags are not.
  QTextDocument shown;
  // The text property gives back the source with its tags and escapes, so a QTextDocument reads it
  // as HTML and returns the plain characters: "&lt;" becomes "<" and "<b>" vanishes.
  shown.setHtml(literal->property("text").toString());
  EXPECT_EQ(shown.toPlainText(), "Go to <Settings>");
}

}  // namespace
}  // namespace kst::app
