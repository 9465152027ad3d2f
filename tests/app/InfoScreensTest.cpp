// The About, TV-detection help, phone-app and support screens in the real
// root view on a private X server: what shows (read through the screen probe),
// the clipboard as another process reads it, the QR codes as zbarimg reads
// them, the help file's failures as the log tells them, and the support form
// with its keyboard, its upload and the GUI-thread watchdog.
#include <gtest/gtest.h>

#include <QClipboard>
#include <QGuiApplication>
#include <QQmlContext>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickView>
#include <QSet>
#include <QTest>
#include <QTranslator>
#include <atomic>
#include <fstream>
#include <future>
#include <thread>

#include "KSTNCommon/KSTNLogger.h"
#include "app/AppTestSupport.h"
#include "app/Assets.h"
#include "app/InfoScreens.h"
#include "app/MainScreen.h"
#include "app/Navigator.h"
#include "app/PanelView.h"
#include "app/PhoneAppCodes.h"
#include "app/QtExecutor.h"
#include "app/SupportFormModel.h"
#include "platform/HttpClient.h"
#include "platform/MainQueue.h"
#include "platform/Paths.h"
#include "platform/Settings.h"
#include "support/Commands.h"
#include "support/DisplayServers.h"
#include "support/LoopbackHttpServer.h"
#include "support/ScreenProbe.h"
#include "support/TestEnvironment.h"
#include "support/WaitUntil.h"

namespace kst::app {
namespace {

namespace fs = std::filesystem;

// Marks every looked-up text: "Scan Again" shows as "[Scan Again]".
class MarkingTranslator : public QTranslator {
 public:
  // The brackets go round the whole source text, whatever its context or count. A source that
  // holds a line break therefore gets one opening bracket for two lines: "a\nb" becomes "[a\nb]",
  // and its second line carries no mark.
  QString translate(const char*, const char* source, const char*, int) const override {
    return QLatin1Char('[') + QString::fromUtf8(source) + QLatin1Char(']');
  }
  // A QTranslator with no file loaded reports itself empty, and Qt announces no language change
  // when an empty one is installed. This one computes its texts, so it has to say it has some.
  bool isEmpty() const override { return false; }
};

// Flushing first brings lines still queued in the logger into the file before it is read. An
// unreadable log gives an empty string, so the size of the result can always serve as a starting
// offset for a later read.
std::string logText() {
  KSTNLogger::instance().flushQueue();
  return paths::readFile(KSTNLogger::instance().currentLogURL()).value_or("");
}

class InfoScreensTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The tests run in a network namespace of their own, whose loopback starts down.
    test::runShell("ip link set lo up 2>/dev/null");
    // The X server has to be running and both variables set before testApplication(): Qt picks its
    // platform plugin when the application object is created. The software backend draws the scene
    // without OpenGL.
    x_ = new test::XvfbServer(1280, 1024, 96, true);
    qputenv("QT_QPA_PLATFORM", "xcb");
    qputenv("QT_QUICK_BACKEND", "software");
    test::testApplication();
    MainQueue::install(std::make_shared<QtExecutor>());
    KSTNLogger::instance().prepare();
  }
  static void TearDownTestSuite() {
    MainQueue::reset();
    delete x_;
    x_ = nullptr;
  }
  void SetUp() override {
    // A fatal failure here skips the test body, but gtest still calls TearDown(), which therefore
    // has to cope with a view_ that was never made.
    ASSERT_TRUE(x_ && x_->running()) << "Xvfb did not start";
    // Set again for each test, before the view is loaded: several tests point this variable at
    // another directory and leave it there.
    setenv("KESTROVIA_RESOURCE_DIR", KST_BUILD_RESOURCE_DIR, 1);
    view_ = std::make_unique<QQuickView>();
    navigator_ = loadPanelView(*view_);
    ASSERT_EQ(view_->status(), QQuickView::Ready);
    view_->show();
    view_->requestActivate();
  }
  void TearDown() override {
    // The overrides and settings below belong to the process, not to the fixture object, so
    // whatever a test sets has to be undone here or the next test would start with it.
    mark(false);
    BundleValues::setForTesting(std::nullopt);
    // The lambda set by the year test refers to a local variable that is gone by now. It has to be
    // dropped before the spin below runs events again.
    About::setWallClockForTesting(nullptr);
    SupportFormModel::setSourcesForTesting(nullptr, nullptr);
    HttpClient::setTestCertificateAuthorities({});
    Settings::standard().remove(KSTNLogger::kUploadURLKey);
    Settings::standard().remove(SupportFormModel::kEmailKey);
    view_.reset();
    spin(50);
  }

  // Calling it twice with the same value changes nothing, so TearDown() can switch the marker off
  // whether or not a test switched it on. The translator is uninstalled before it is destroyed.
  void mark(bool on) {
    if (on && !marker_) {
      marker_ = std::make_unique<MarkingTranslator>();
      QCoreApplication::installTranslator(marker_.get());
    } else if (!on && marker_) {
      QCoreApplication::removeTranslator(marker_.get());
      marker_.reset();
    }
  }
  static bool spinUntil(const std::function<bool()>& pred, int ms = 10'000) {
    // The test itself occupies the GUI thread, so nothing on the screen moves unless events are
    // processed here. Each poll handles pending events for up to 10 ms and then asks pred; the
    // result is false if the time runs out first.
    return test::waitUntil(
        [&] {
          QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
          return pred();
        },
        ms * kNsPerMs, 5 * kNsPerMs);
  }
  static void spin(int ms) {
    // The predicate never holds, so this processes events for the full time; the false it ends
    // with is expected and dropped.
    spinUntil([] { return false; }, ms);
  }
  // Shows the screen, sized as the panel controller sizes it, and lets it settle.
  QQuickItem* show(const QString& name) {
    navigator_->show(name);
    QQuickItem* root = view_->rootObject();
    // Rounded up, because a window has whole pixels: an implicit width of 320.4 gives 321, where
    // 320 would cut the right edge.
    view_->resize(qCeil(root->implicitWidth()), qCeil(root->implicitHeight()));
    // The outcome of this wait is not reported. After a timeout the function returns whatever
    // screen is there, possibly null or the former one, so callers that depend on the switch check
    // for themselves.
    spinUntil([&] { return screen() && screen()->objectName() == name; });
    // Layouts settle in the polish before a frame: until then items sit where
    // a click would miss them.
    probe().waitForLayouts();
    return screen();
  }
  QQuickItem* screen() const {
    return qvariant_cast<QQuickItem*>(view_->rootObject()->property("screenItem"));
  }
  test::ScreenProbe probe() const { return test::ScreenProbe(*view_); }
  QString text(const QString& objectName) const {
    QQuickItem* item = probe().item(objectName);
    // The placeholder keeps a missing item apart from one whose text is empty, and makes a failed
    // comparison readable.
    return item ? item->property("text").toString() : QString("<none>");
  }
  void click(const QString& objectName) {
    QQuickItem* item = probe().item(objectName);
    // A fatal assertion in a helper only leaves the helper: the test goes on after a click that
    // found no item, with the failure recorded.
    ASSERT_NE(item, nullptr) << objectName.toStdString();
    QTest::mouseClick(view_.get(), Qt::LeftButton, Qt::NoModifier,
                      probe().visibleRect(item).center().toPoint());
    spin(50);
  }
  void type(const char* text) {
    // One key click per byte, sent to whichever item has the focus, so the text has to be plain
    // ASCII.
    for (const char* c = text; *c; ++c) QTest::keyClick(view_.get(), *c);
    spin(50);
  }
  // Shortcuts (Escape) only reach the active window.
  void key(Qt::Key k) {
    view_->requestActivate();
    // Activation is granted by the window system some time after the request. After three seconds
    // the key is sent anyway, and the caller's own check shows whether it arrived.
    spinUntil([&] { return view_->isActive(); }, 3'000);
    QTest::keyClick(view_.get(), k);
    spin(50);
  }
  // The clipboard as another X client reads it (the GUI thread answers meanwhile).
  std::string clipboardFromOtherProcess() {
    // On X11 the clipboard's owner hands over the data when asked, and the owner is this process.
    // Waiting for xclip on the GUI thread without processing events would leave both sides
    // waiting, hence the second thread. If xclip gets no answer, timeout ends it after 10 seconds.
    auto read = std::async(std::launch::async, [] {
      return test::runShell("timeout 10 xclip -o -selection clipboard").output;
    });
    spinUntil([&] { return read.wait_for(std::chrono::seconds(0)) == std::future_status::ready; });
    return read.get();
  }
  QObject* form() const { return qvariant_cast<QObject*>(screen()->property("form")); }

  static test::XvfbServer* x_;
  std::unique_ptr<QQuickView> view_;
  Navigator* navigator_ = nullptr;
  std::unique_ptr<MarkingTranslator> marker_;
};

test::XvfbServer* InfoScreensTest::x_ = nullptr;

// Every item of the screen that shows text, with that text.
void textItems(QQuickItem* item, std::vector<std::pair<QQuickItem*, QString>>& out) {
  // Visibility in Qt Quick includes that of the parents, so the walk can stop here: nothing below
  // a hidden item shows.
  if (!item->isVisible()) return;
  const QVariant t = item->property("text");
  if (t.isValid() && t.typeId() == QMetaType::QString && !t.toString().isEmpty())
    out.emplace_back(item, t.toString());
  // Children are visited even when the parent was listed, so a control and the label inside it can
  // both appear with the same text. Callers that compare items have to allow for such nesting.
  for (QQuickItem* child : item->childItems()) textItems(child, out);
}

bool isAncestor(QQuickItem* a, QQuickItem* b) {
  // Starts at b's parent, so an item does not count as its own ancestor; callers that want that
  // case test for equality as well.
  for (QQuickItem* p = b->parentItem(); p; p = p->parentItem())
    if (p == a) return true;
  return false;
}

TEST_F(InfoScreensTest, EveryFixedTextIsLookedUpAndShowsWholeInsideThePanel) {
  // Installed before the first show(), so the five screens look up their texts with the marker in
  // place.
  mark(true);
  Settings::standard().set(SupportFormModel::kEmailKey, "me@example.org");
  // Data shown verbatim: the name, the help text and what the user typed.
  const QSet<QString> verbatim = {"appName", "helpText", "email", "description"};
  for (const QString name :
       {"about", "tvDetectionHelp", "androidVersion", "iOSVersion", "support"}) {
    SCOPED_TRACE(name.toStdString());
    QQuickItem* root = show(name);
    ASSERT_NE(root, nullptr);
    std::vector<std::pair<QQuickItem*, QString>> items;
    textItems(root, items);
    // Guards the loops below, which would pass without checking anything if the walk found no
    // texts.
    EXPECT_GE(items.size(), 3u);
    const QRectF panel(0, 0, view_->width(), view_->height());
    QQuickItem* scroll = probe().item("helpScroll");
    for (const auto& [item, text] : items) {
      SCOPED_TRACE(text.toStdString());
      bool plain = false;
      // Climbs from the item itself to the root, because the text may sit in an unnamed item
      // inside the named one.
      for (QQuickItem* p = item; p; p = p->parentItem())
        if (verbatim.contains(p->objectName())) plain = true;
      if (!plain) {
        // Line by line, so that a text joined from several lookups has each part checked:
        // "[a]\n[b]" passes, while "[a]\nb" fails on its second line.
        for (const QString& line : text.split('\n'))
          EXPECT_TRUE(line.startsWith('[')) << "not looked up";
      }
      // Only the checks for cut, outlying and elided text are skipped. These items still take part
      // in the overlap check below, with the part of them that is visible.
      if (scroll && (item == scroll || isAncestor(scroll, item))) continue;  // scrolls by design
      const QRectF whole = item->mapRectToScene(QRectF(0, 0, item->width(), item->height()));
      EXPECT_EQ(probe().visibleRect(item), whole)
          << "cut: " << item->metaObject()->className() << " " << whole.x() << "," << whole.y()
          << " " << whole.width() << "x" << whole.height();
      EXPECT_TRUE(panel.contains(whole)) << "outside the panel";
      // Only some item types have this property; for the others the value is invalid and there is
      // nothing to check.
      if (item->property("truncated").isValid()) {
        EXPECT_FALSE(item->property("truncated").toBool()) << "elided";
      }
    }
    for (size_t i = 0; i < items.size(); ++i)
      for (size_t j = i + 1; j < items.size(); ++j) {
        QQuickItem *a = items[i].first, *b = items[j].first;
        if (isAncestor(a, b) || isAncestor(b, a)) continue;
        // Rectangles that merely touch do not intersect: one ending at y 20 and another starting
        // at y 20 pass.
        EXPECT_FALSE(probe().visibleRect(a).intersects(probe().visibleRect(b)))
            << items[i].second.toStdString() << " overlaps " << items[j].second.toStdString();
      }
  }
}

TEST_F(InfoScreensTest, AboutCopiesTheVersionLineForOtherProcesses) {
  struct Case {
    BundleValues bundle;
    QString line;
    std::string copied;
  };
  // The fixed parts stay when a value is empty: without version and build the line keeps both
  // spaces and the brackets, "Version  ()", and without a name the copied text still starts with
  // the comma.
  const std::vector<Case> cases = {
      {{"Kestrovia", "2.4", "310", ""}, "Version 2.4 (310)", "Kestrovia, Version 2.4 (310)"},
      {{"Kestrovia", "", "", ""}, "Version  ()", "Kestrovia, Version  ()"},
      {{"", "", "", ""}, "Version  ()", ", Version  ()"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.copied);
    BundleValues::setForTesting(c.bundle);
    show("support");  // About is built anew below
    show("about");
    EXPECT_EQ(text("versionString"), c.line);
    EXPECT_EQ(text("appName"), c.bundle.name);
    // Puts a known other text on the clipboard, so a click that copies nothing cannot pass on what
    // the previous case left there.
    QGuiApplication::clipboard()->setText("something older");
    click("copyVersionInfo");
    EXPECT_EQ(clipboardFromOtherProcess(), c.copied);
    EXPECT_EQ(navigator_->screenName(), "about");  // copying stays on the screen
  }
}

TEST_F(InfoScreensTest, TheNoticeShowsTheYearOfEachBuildOfTheScreen) {
  QDateTime now(QDate(2026, 12, 31), QTime(23, 59, 59));
  // The lambda reads the variable by reference, so assigning to it below moves the clock two
  // seconds, across New Year, without setting it again.
  About::setWallClockForTesting([&now] { return now; });
  show("about");
  EXPECT_EQ(text("copyrightString"), "Copyright © 2026 Kestrovia.\nAll rights reserved.");
  now = QDateTime(QDate(2027, 1, 1), QTime(0, 0, 1));
  // Leaving for another screen makes the next show() build About anew, which is when the year is
  // taken.
  show("support");
  show("about");
  EXPECT_EQ(text("copyrightString"), "Copyright © 2027 Kestrovia.\nAll rights reserved.");
}

TEST_F(InfoScreensTest, EscapeLeavesForTheMainScreen) {
  for (const QString name : {"about", "androidVersion", "iOSVersion", "support"}) {
    SCOPED_TRACE(name.toStdString());
    show(name);
    key(Qt::Key_Escape);
    EXPECT_TRUE(spinUntil([&] { return navigator_->screenName() == "main"; }));
  }
}

TEST_F(InfoScreensTest, TheHelpTextScrollsBetweenTitleAndButtons) {
  show("tvDetectionHelp");
  ASSERT_NE(probe().item("helpText"), nullptr);
  const auto original =
      paths::readFile(fs::path(KST_BUILD_RESOURCE_DIR) / "DeviceDetectionHelp.txt");
  ASSERT_TRUE(original);
  EXPECT_EQ(text("helpText").toStdString(), *original);
  QQuickItem* scroll = probe().item("helpScroll");
  QQuickItem* body = probe().item("helpText");
  // Without this the wheel events below would have nothing to scroll, and the test would fail for
  // a reason that has nothing to do with scrolling.
  ASSERT_GT(body->height(), scroll->height()) << "the help is expected to be longer than its area";
  const QRectF title = probe().visibleRect(probe().item("title"));
  const QRectF button = probe().visibleRect(probe().item("scanAgain"));
  const QPointF before = body->mapToScene(QPointF(0, 0));
  const QPoint inside = probe().visibleRect(scroll).center().toPoint();
  for (int i = 0; i < 5; ++i) {
    // An angle of -120 is one wheel notch towards the user, which moves the content up; its y in
    // the scene therefore has to shrink, while the title and the button keep the places recorded
    // above.
    QWheelEvent wheel(inside, view_->mapToGlobal(inside), QPoint(), QPoint(0, -120), Qt::NoButton,
                      Qt::NoModifier, Qt::NoScrollPhase, false);
    QCoreApplication::sendEvent(view_.get(), &wheel);
    spin(50);
  }
  spin(300);
  EXPECT_LT(body->mapToScene(QPointF(0, 0)).y(), before.y());
  EXPECT_EQ(probe().visibleRect(probe().item("title")), title);
  EXPECT_EQ(probe().visibleRect(probe().item("scanAgain")), button);
}

// The firewall point names the TCP ports the TVs connect to: the streaming
// server's and the proxy's, and the receiver apps' server.
TEST(TVDetectionHelpText, TheFirewallPointNamesEveryPortTheTVsConnectTo) {
  const auto help = paths::readFile(fs::path(KST_BUILD_RESOURCE_DIR) / "DeviceDetectionHelp.txt");
  ASSERT_TRUE(help);
  const size_t point = help->find("firewall");
  ASSERT_NE(point, std::string::npos);
  // Runs from the word to the next blank line. If no blank line follows, the count becomes huge
  // and substr() stops at the end of the text. The ranges are matched byte for byte, en dash
  // included.
  const std::string paragraph = help->substr(point, help->find("\n\n", point) - point);
  for (const char* ports : {"8080–8090", "9001–9010"})
    EXPECT_NE(paragraph.find(ports), std::string::npos) << ports << " in: " << paragraph;
}

TEST_F(InfoScreensTest, AnUnreadableHelpFileLeavesTheAreaEmptyAndSaysWhy) {
  const std::string prefix =
      "TVDetectionHelp.TVDetectionHelp ERROR :  Failed to read the bundled file "
      "\"DeviceDetectionHelp.txt\"";
  const fs::path missing = test::freshDirectory("help-missing");
  const fs::path broken = test::freshDirectory("help-broken");
  // The byte 0xff occurs nowhere in valid UTF-8, so this file can be opened and read but not
  // decoded.
  std::ofstream(broken / "DeviceDetectionHelp.txt", std::ios::binary) << "Check the TV\xff\n";
  struct Case {
    fs::path dir;
    std::string line;
  };
  for (const auto& c :
       std::vector<Case>{{missing, prefix + "\n"},
                         {broken, prefix + " with error: the file is not valid UTF-8 text\n"}}) {
    SCOPED_TRACE(c.line);
    setenv("KESTROVIA_RESOURCE_DIR", c.dir.c_str(), 1);
    // Both cases share a prefix, so only what is logged from this point on may count for this one.
    const size_t logged = logText().size();
    show("about");
    show("tvDetectionHelp");
    EXPECT_EQ(probe().item("helpText"), nullptr);
    EXPECT_NE(probe().item("scanAgain"), nullptr);
    EXPECT_NE(probe().item("contactSupport"), nullptr);
    const std::string fresh = logText().substr(logged);
    EXPECT_NE(fresh.find(c.line), std::string::npos) << fresh;
  }
  // The loop leaves the help screen of the second case showing, so this proves that its button
  // still works without the text.
  click("contactSupport");
  EXPECT_EQ(navigator_->screenName(), "support");
}

// The menu's phone and chat entries: only where the build bundles a phone's
// code or names the chat page (a setting stands in for the build here).
TEST_F(InfoScreensTest, ThePhoneAndChatEntriesNeedTheirPages) {
  // The same navigator answers no here and yes further down, so its answers have to follow the
  // present resource directory and settings, not those at loading.
  setenv("KESTROVIA_RESOURCE_DIR", test::resourcesWithoutPhoneAppCodes().c_str(), 1);
  EXPECT_FALSE(navigator_->hasIOSApp());
  EXPECT_FALSE(navigator_->hasAndroidApp());
  EXPECT_FALSE(navigator_->hasSupportPage());
  const fs::path withCodes = test::resourcesWithPhoneAppCodes();
  ASSERT_FALSE(withCodes.empty());
  setenv("KESTROVIA_RESOURCE_DIR", withCodes.c_str(), 1);
  Settings::standard().set("applicationFacebookPageLink", "https://chat.example/us");
  EXPECT_TRUE(navigator_->hasIOSApp());
  EXPECT_TRUE(navigator_->hasAndroidApp());
  EXPECT_TRUE(navigator_->hasSupportPage());
  // Removed here because TearDown() does not clear this key.
  Settings::standard().remove("applicationFacebookPageLink");
}

TEST_F(InfoScreensTest, PhoneScreensShowAReadableSharpCode) {
  struct Case {
    QString screen;
    std::string url;
    QString title;
  };
  // With an empty name the titles below keep the spaces on both sides of it, hence the double
  // space after "Download".
  BundleValues::setForTesting(BundleValues{"", "", "", ""});
  const fs::path withCodes = test::resourcesWithPhoneAppCodes();
  ASSERT_FALSE(withCodes.empty());
  setenv("KESTROVIA_RESOURCE_DIR", withCodes.c_str(), 1);
  for (const auto& c : std::vector<Case>{
           {"androidVersion", test::kTestAndroidAppURL,
            "Download  for your Android phone or tablet"},
           {"iOSVersion", test::kTestIOSAppURL, "Download  for your iPhone or iPad"}}) {
    SCOPED_TRACE(c.url);
    show(c.screen);
    EXPECT_EQ(text("title"), c.title);
    const QImage shot = probe().grab();
    const fs::path file = test::freshDirectory("qr") / "shot.png";
    ASSERT_TRUE(shot.save(QString::fromStdString(file.string())));
    // With --raw, zbarimg prints just the decoded data and a line break, so the exact comparison
    // also rules out a second code in the picture.
    EXPECT_EQ(test::runShell("zbarimg --raw -q " + test::shellQuote(file.string())).output,
              c.url + "\n");
    // The code's own area, as drawn: two colours, no interpolated greys.
    auto* image = probe().item("qrCode");
    ASSERT_NE(image, nullptr);
    const qreal pw = image->property("paintedWidth").toReal();
    const qreal ph = image->property("paintedHeight").toReal();
    // The drawn picture can be smaller than its item and is taken as centred in it: 180 wide in an
    // item of 200 starts at 10.
    const QRectF painted = image->mapRectToScene(
        QRectF((image->width() - pw) / 2, (image->height() - ph) / 2, pw, ph));
    const qreal dpr = shot.devicePixelRatio();
    // In device pixels and drawn in from the edge, so that border pixels mixed with the background
    // stay out. At a ratio of 1, a left of 10.5 and a width of 180 give 12 and 178, ending at 190,
    // inside the painted 190.5.
    const QRect area = QRect(qCeil(painted.left() * dpr) + 1, qCeil(painted.top() * dpr) + 1,
                             qFloor(painted.width() * dpr) - 2, qFloor(painted.height() * dpr) - 2);
    QSet<QRgb> colours;
    const QImage code = shot.copy(area).convertToFormat(QImage::Format_RGB32);
    for (int y = 0; y < code.height(); ++y)
      for (int x = 0; x < code.width(); ++x) colours.insert(code.pixel(x, y));
    // Exactly two: a single colour would mean an empty area, and more would mean that scaling has
    // blended dark and light modules.
    EXPECT_EQ(colours.size(), 2) << "area " << area.width() << "x" << area.height();
  }
}

TEST_F(InfoScreensTest, ReturnAddsALineInTheEditorAndSubmitsElsewhere) {
  // This address serves twice: being stored, it sends the cursor to the description, and later it
  // is the one that submitting has to refuse.
  Settings::standard().set(SupportFormModel::kEmailKey, "a@b");
  show("support");
  QObject* model = form();
  ASSERT_NE(model, nullptr);
  // A known e-mail puts the cursor in the description.
  EXPECT_TRUE(probe().item("description")->hasActiveFocus());
  type("one");
  key(Qt::Key_Return);
  type("two");
  spin(50);
  EXPECT_EQ(model->property("issueDescription").toString(), "one\ntwo");
  // No feedback yet shows that Return in the editor did not submit the form.
  EXPECT_TRUE(model->property("feedbackMessage").toString().isEmpty());
  click("email");
  key(Qt::Key_Return);
  EXPECT_TRUE(model->property("feedbackIsError").toBool());
  EXPECT_TRUE(model->property("feedbackMessage").toString().startsWith("Please enter a valid"));
  EXPECT_TRUE(probe().item("email")->hasActiveFocus());
}

TEST_F(InfoScreensTest, TheGuiThreadStaysFreeWhileComposingAndUploading) {
  const auto& certificates = test::TestCertificates::loopback();
  ASSERT_FALSE(certificates.caFile.empty());
  HttpClient::setTestCertificateAuthorities(certificates.caFile);
  test::LoopbackHttpServer server(
      [](const test::RecordedRequest&) {
        // Together with the slow profile below, this stretches the submission to several seconds,
        // long enough for a blocked GUI thread to show up as a stall.
        std::this_thread::sleep_for(std::chrono::seconds(1));
        return test::CannedResponse{200};
      },
      {.tls = &certificates});
  Settings::standard().set(KSTNLogger::kUploadURLKey, server.baseURL() + "/log.php");
  SupportFormModel::setSourcesForTesting(nullptr, [] {
    std::this_thread::sleep_for(std::chrono::seconds(3));  // a slow system profile
    return std::optional<std::string>("Hardware: slow");
  });
  Settings::standard().set(SupportFormModel::kEmailKey, "me@example.org");
  show("support");
  QObject* model = form();
  type("black screen");
  // Started only after the form is built and filled in, so the waits it measures are those of
  // submitting.
  test::MainThreadWatchdog watchdog(view_.get());
  click("submit");
  // Can be checked straight after the click, since the profile alone takes three seconds and the
  // click helper spins for just 50 ms.
  EXPECT_NE(probe().item("submitting"), nullptr);  // the spinner instead of Submit
  EXPECT_EQ(probe().item("submit"), nullptr);
  ASSERT_TRUE(spinUntil([&] { return model->property("isSubmitted").toBool(); }, 20'000));
  EXPECT_TRUE(watchdog.stalls().empty()) << "longest wait " << watchdog.longestWaitMs() << " ms";
  EXPECT_EQ(probe().item("email"), nullptr);  // the form is gone
  EXPECT_EQ(probe().item("submit"), nullptr);
  EXPECT_TRUE(text("message").startsWith("Your diagnostic information has been submitted"));
  key(Qt::Key_Escape);
  // The success view may still be settling on a busy machine: the switch can come a turn later.
  EXPECT_TRUE(spinUntil([&] { return navigator_->screenName() == "main"; }))
      << navigator_->screenName().toStdString();
}

}  // namespace
}  // namespace kst::app
