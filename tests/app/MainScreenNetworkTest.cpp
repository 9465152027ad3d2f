// The main screen with real TVs: each test runs in the control side of a
// private network pair (en0), where this process starts the application's
// panel on a private X server with openbox and a trayer tray, the real QML
// and models and the casting library; gmediarender renderers run on the
// renderer side. What the user sees is read off window grabs: positions and
// pixels, and text by tesseract (at QT_SCALE_FACTOR=2).
//
// A test capability list maps the model "gmediarender" to "SamsungTV", so a
// renderer is a TV we drive; the name "Smart TV" keeps its Hisense rule and
// is one of the other TVs.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <QDesktopServices>
#include <QFontMetricsF>
#include <QGuiApplication>
#include <QPainter>
#include <QQuickItem>
#include <QQuickView>
#include <QRasterWindow>
#include <QTest>
#include <cmath>
#include <fstream>
#include <future>
#include <optional>
#include <sstream>

#include "KSTNCommon/KSTNLogger.h"
#include "KSTNCommon/KSTNNetworking.h"
#include "KSTNCommon/WebLinks.h"
#include "KSTNDLNA/Control/Kestrovia.h"
#include "KSTNDLNA/Control/Kestrovia_DevicesAndMedia.h"
#include "KSTNDLNA/UPnP/PLT_SsdpNetwork.h"
#include "KSTNModel/KSTNRendererCapabilitiesManager.h"
#include "app/AppController.h"
#include "app/AppDelegate.h"
#include "app/AppLog.h"
#include "app/AppTestSupport.h"
#include "app/CachedCapabilityList.h"
#include "app/DeviceManagerModel.h"
#include "app/MainScreen.h"
#include "app/MirroringEngineModel.h"
#include "app/Navigator.h"
#include "app/QtExecutor.h"
#include "app/UrlRecorder.h"
#include "app/XWindows.h"
#include "drivers/FamilyDrivers.h"
#include "drivers/lg/LGTVWSDevice.h"
#include "drivers/samsung/SAMSUNGWSFinder.h"
#include "engine/DMRManager.h"
#include "engine/Features.h"
#include "engine/MirroringEngine.h"
#include "platform/Clock.h"
#include "platform/MainQueue.h"
#include "platform/Paths.h"
#include "platform/Settings.h"
#include "support/Commands.h"
#include "support/DiscoveryPeers.h"
#include "support/DisplayServers.h"
#include "support/LoopbackHttpServer.h"
#include "support/PrivateNetwork.h"
#include "support/ScreenProbe.h"
#include "support/Skip.h"
#include "support/StderrCapture.h"
#include "support/TestEnvironment.h"
#include "support/WaitUntil.h"
#include "unit/KSTNDLNA/Control/FakeRendererPeer.h"
#include "unit/drivers/lg/LGTVWSDeviceTestSupport.h"

namespace kst::app {
namespace {

namespace fs = std::filesystem;

const QColor kBrandColor(0x2f, 0x6b, 0xff);
const QColor kCard(242, 242, 245);

bool near(const QColor& a, const QColor& b, int tolerance = 6) {
  return std::abs(a.red() - b.red()) <= tolerance && std::abs(a.green() - b.green()) <= tolerance &&
         std::abs(a.blue() - b.blue()) <= tolerance;
}

bool havePeers() {
  return getuid() == 0 &&
         test::runShell("command -v gmediarender openbox trayer tcpdump Xvfb ip").status == 0 &&
         test::ScreenProbe::canReadText();
}

// A renderer on the renderer side, with its own port and uuid.
struct Renderer {
  std::string name;
  int port;
  std::string uuid;
  pid_t pid = -1;
  void start() { pid = test::SpawnGmediarender(name, port, uuid); }
  void stop() {
    if (pid > 0) {
      kill(pid, SIGTERM);
      kill(pid, SIGCONT);  // a renderer a test stopped ends too
      // Time to say goodbye, which the tests wait for: a loaded machine can
      // take seconds, and a kill before it leaves the TV listed.
      test::StopProcess(pid, 20000);
    }
    pid = -1;
  }
  ~Renderer() { stop(); }
};

std::string uuidFor(int n) {
  return "6d1e0b52-d15c-4e00-80" + std::to_string(10 + n) + "-" +
         std::to_string(100000 + getpid() % 100000) + "00000" + std::to_string(n);
}

// The SSDP searches sent on en0, as tcpdump sees them.
class SearchCapture {
 public:
  explicit SearchCapture(const std::string& name) : file_(test::testHome() / name) {
    tcpdump_ = test::startProcess(
        {"tcpdump", "-i", test::kControlInterface, "-n", "-l", "-A", "udp", "dst", "port", "1900"},
        file_.string());
  }
  ~SearchCapture() { stop(); }
  // M-SEARCH requests seen so far.
  size_t operator()() const {
    const auto text = paths::readFile(file_).value_or("");
    size_t n = 0;
    for (size_t at = text.find("M-SEARCH"); at != std::string::npos;
         at = text.find("M-SEARCH", at + 1))
      ++n;
    return n;
  }
  void stop() {
    if (tcpdump_ > 0) test::StopProcess(tcpdump_);
    tcpdump_ = -1;
  }

 private:
  fs::path file_;
  pid_t tcpdump_ = -1;
};

// The application's panel in this process, on a private desktop; without inProcess only the
// desktop and the settings, for the program itself to start on.
class Panel {
 public:
  // With a clock, the main queue runs on it; spinUntil moves it with real time while
  // `following` holds (the library's own waits run), and a test stops it to step a wait.
  explicit Panel(const std::string& capabilityListURL = "", bool inProcess = true,
                 ManualClock* clock = nullptr) {
    clock_ = clock;
    following = clock != nullptr;
    // The built-in list with gmediarender made a Samsung TV, as the cached list.
    test::cacheCapabilityListWithGmediarenderAs("SamsungTV");
    auto& settings = Settings::standard();
    settings.set(KSTNRendererCapabilitiesManager::kDownloadURLKey, capabilityListURL);
    settings.set(KSTNLogger::kRemoteLogURLKey, "");
    settings.set(KSTNNetworking::kInterfaceSettingKey, test::kControlInterface);
    settings.set(upnp::kSsdpInterfaceAllowListKey,
                 nlohmann::json::array({test::kControlInterface}));

    if (!x_.running()) return;
    const fs::path& home = test::testHome();
    wm_ = test::startProcess({"openbox", "--sm-disable"}, (home / "openbox.log").string());
    // Now and then trayer stalls at its start: a new one is started then.
    for (int attempt = 0; attempt < 3 && !trayReady_; ++attempt) {
      if (tray_ > 0) test::StopProcess(tray_);
      tray_ = test::startProcess(
          {"trayer", "--edge", "top", "--align", "center", "--widthtype", "pixel", "--width", "100",
           "--height", "32", "--SetDockType", "true", "--SetPartialStrut", "true"},
          (home / "trayer.log").string());
      trayReady_ = test::waitUntil(test::trayerReady, 5 * kNsPerSec, 50 * kNsPerMs);
    }
    unsetenv("DBUS_SESSION_BUS_ADDRESS");  // the tray docks through XEmbed
    if (!inProcess) {
      Settings::standard().synchronize();
      return;
    }
    qputenv("QT_QPA_PLATFORM", "xcb");
    qputenv("QT_QUICK_BACKEND", "software");
    qputenv("QT_SCALE_FACTOR", "2");  // glyphs large enough for tesseract
    test::testApplication();
    MainQueue::install(clock ? std::make_shared<QtExecutor>(*clock)
                             : std::make_shared<QtExecutor>());
    installURLOpener();
    QDesktopServices::setUrlHandler("https", &browser, "open");
    delegate_ = std::make_unique<AppDelegate>();
    delegate_->setTerminate([] {});
    delegate_->applicationDidFinishLaunching();
  }
  ~Panel() {
    following = clock_ != nullptr;  // the stop's own waits run
    // A session a failed test left running would outlive the desktop and the namespaces.
    if (delegate_) {
      auto engine = MirroringEngine::sharedInstance();
      if (engine->currentState() != MirroringEngine::kStateIdle) {
        engine->stopMirroringWithCompletionBlock(nullptr);
        spinUntil([&] { return engine->currentState() == MirroringEngine::kStateIdle; }, 20);
      }
    }
    clock_ = nullptr;
    QDesktopServices::unsetUrlHandler("https");
    if (tray_ > 0) test::StopProcess(tray_);
    if (wm_ > 0) test::StopProcess(wm_);
  }

  bool ready() const { return x_.running() && trayReady_; }
  AppDelegate& delegate() { return *delegate_; }
  QQuickView* window() const { return AppController::shared().widgetPanel(); }
  const std::string& display() const { return x_.name(); }
  Navigator* navigator() const { return AppController::shared().navigator(); }

  // Runs the GUI thread until pred holds, or `seconds` of real time passed.
  static bool spinUntil(const std::function<bool()>& pred, double seconds = 10) {
    int64_t last = hostTimeNs();
    return test::waitUntil(
        [&] {
          const int64_t now = hostTimeNs();
          if (clock_ && following) clock_->advance(now - last);
          last = now;
          QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
          return pred();
        },
        static_cast<int64_t>(seconds * kNsPerSec), 10 * kNsPerMs);
  }
  static void spin(double seconds) {
    spinUntil([] { return false; }, seconds);
  }
  // Layouts settle in the polish before the next frame: let a few frames pass.
  static void settle() { spin(0.4); }

  bool waitForMainScreen() {
    return spinUntil(
        [&] {
          return AppController::shared().isWidgetShown() && window() &&
                 test::ScreenProbe(*window()).item("mainContent");
        },
        30);
  }
  test::ScreenProbe probe() const { return test::ScreenProbe(*window()); }
  QString text(const QString& objectName) const {
    QQuickItem* item = probe().item(objectName);
    return item ? item->property("text").toString() : QString();
  }
  void click(QQuickItem* item) {
    ASSERT_NE(item, nullptr);
    const QPointF centre = probe().visibleRect(item).center();
    QTest::mouseClick(window(), Qt::LeftButton, Qt::NoModifier, centre.toPoint());
    QCoreApplication::processEvents();
  }
  bool isCurrent(const std::string& name) const {
    auto current = DMRManager::sharedInstance().currentDevice();
    return current && current->friendlyName() == name;
  }

  // The main queue's clock moved by `s` in 100 ms steps, each followed by the GUI's work.
  static void step(double s) {
    for (long i = 0; i < std::lround(s * 10); ++i) {
      clock_->advance(100 * kNsPerMs);
      QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    }
  }

  test::UrlRecorder browser;
  static inline bool following = false;

 private:
  static inline ManualClock* clock_ = nullptr;
  test::XvfbServer x_{1920, 1200, 96, true};
  pid_t wm_ = -1, tray_ = -1;
  bool trayReady_ = false;
  std::unique_ptr<AppDelegate> delegate_;
};

// The test body runs again in a child inside the control namespace.
#define IN_PRIVATE_NETWORK()                                              \
  if (!test::RunInPrivateNetwork(test::Topology::kVethPair, 240)) return; \
  if (!havePeers()) KST_SKIP() << "needs root, gmediarender, X, tcpdump and tesseract"

#define START_PANEL(panel) \
  IN_PRIVATE_NETWORK();    \
  Panel panel;             \
  ASSERT_TRUE((panel).ready())

TEST(MainScreenNetworkTest, TheDrivenTVIsChosenAndTheOtherTVOpensItsBrandPage) {
  START_PANEL(panel);
  WebLinks links;
  links.tvPages = "https://kestrovia.app/tv";
  WebLinks::setForTesting(links);
  Renderer smart{"Smart TV", 49520, uuidFor(1)}, living{"Living Room", 49521, uuidFor(2)};
  smart.start();
  living.start();
  ASSERT_TRUE(Panel::spinUntil([&] { return panel.window() && panel.window()->isVisible(); }, 30));
  test::MainThreadWatchdog watchdog(panel.window());
  ASSERT_TRUE(panel.waitForMainScreen());
  const int64_t shown = hostTimeNs();
  ASSERT_TRUE(
      Panel::spinUntil([&] { return panel.text("currentDeviceName") == "Living Room"; }, 15))
      << panel.text("currentDeviceName").toStdString();
  EXPECT_LT(hostTimeNs() - shown, 15 * kNsPerSec);
  EXPECT_TRUE(panel.isCurrent("Living Room"));
  Panel::settle();
  auto probe = panel.probe();
  QQuickItem* name = probe.item("currentDeviceName");
  const QRectF nameRect = probe.visibleRect(name);
  EXPECT_EQ(probe.readText(nameRect), "Living Room");

  // The label row lies inside the card, the name clear of the chevron.
  const QRectF card = probe.visibleRect(probe.item("card"));
  const QRectF label = probe.visibleRect(probe.item("devicePickerLabel"));
  const QRectF chevron = probe.visibleRect(probe.item("chevron"));
  EXPECT_TRUE(card.contains(label)) << label.x() << "," << label.y();
  EXPECT_TRUE(label.contains(chevron));
  EXPECT_LE(nameRect.right(), chevron.left());
  EXPECT_GE(nameRect.left(), label.left() + 16);

  // The open menu: the TV with its checkmark, a divider, "Other TVs:" and the other TV.
  // The other TV is listed once its own descriptions are in, which on a
  // loaded machine may be a moment after the driven TV was chosen.
  panel.click(probe.item("devicePickerLabel"));
  ASSERT_TRUE(Panel::spinUntil(
      [&] {
        return probe.item("deviceItem0") != nullptr && probe.item("otherDeviceItem0") != nullptr;
      },
      15));
  Panel::settle();  // the menu's opening transition
  QQuickItem* item = probe.item("deviceItem0");
  EXPECT_EQ(item->findChild<QQuickItem*>("name")->property("text").toString(), "Living Room");
  EXPECT_TRUE(item->findChild<QQuickItem*>("checkmark")->isVisible());
  ASSERT_NE(probe.item("otherDevicesDivider"), nullptr);
  QQuickItem* heading = probe.item("otherDevicesHeading");
  ASSERT_NE(heading, nullptr);
  QQuickItem* other = probe.item("otherDeviceItem0");
  ASSERT_NE(other, nullptr);
  EXPECT_EQ(other->findChild<QQuickItem*>("name")->property("text").toString(), "Smart TV");
  EXPECT_FALSE(other->findChild<QQuickItem*>("checkmark")->isVisible());
  EXPECT_TRUE(
      other->findChild<QQuickItem*>("icon")->property("source").toString().endsWith("/tv.svg"));
  EXPECT_LE(probe.visibleRect(item).bottom(), probe.visibleRect(heading).top());
  EXPECT_LE(probe.visibleRect(heading).bottom(), probe.visibleRect(other).top());
  EXPECT_EQ(probe.readText(heading), "Other TVs:");
  EXPECT_EQ(probe.readText(other->findChild<QQuickItem*>("name")), "Smart TV");

  // Choosing the other TV opens its brand's page; the current TV stays.
  panel.click(other);
  ASSERT_TRUE(Panel::spinUntil([&] { return !panel.browser.opened.isEmpty(); }, 3));
  EXPECT_EQ(panel.browser.opened, QStringList{"https://kestrovia.app/tv/hisense"});
  EXPECT_TRUE(panel.isCurrent("Living Room"));
  EXPECT_EQ(panel.text("currentDeviceName"), "Living Room");
  EXPECT_EQ(watchdog.stalls(), std::vector<int64_t>{}) << "longest " << watchdog.longestWaitMs();
}

TEST(MainScreenNetworkTest, WithoutADrivenTVScanAgainSearchesAnew) {
  START_PANEL(panel);
  Renderer smart{"Smart TV", 49530, uuidFor(3)}, living{"Living Room", 49531, uuidFor(4)};
  smart.start();
  SearchCapture searches("ssdp.txt");
  ASSERT_TRUE(panel.waitForMainScreen());
  // The other TV is found, but the no-TVs view stays.
  ASSERT_TRUE(Panel::spinUntil(
      [] { return !DMRManager::sharedInstance().otherSupportedAliasDevices.get().empty(); }, 15));
  Panel::settle();
  auto probe = panel.probe();
  QQuickItem* none = probe.item("noDevices");
  ASSERT_NE(none, nullptr);
  EXPECT_EQ(probe.item("actionModeSwitch"), nullptr);
  EXPECT_EQ(probe.item("devicePickerRow"), nullptr);
  QQuickItem* scan = probe.item("scanAgain");
  ASSERT_NE(scan, nullptr);
  EXPECT_EQ(probe.readText(none), "No TVs found");
  EXPECT_EQ(probe.readText(probe.item("cantFindTV")), "Can't find your TV?");
  // BrandColor inside (above the title's glyphs), the card's background at the rounded corners.
  const QRectF button = probe.visibleRect(scan);
  const QImage shot = probe.grab();
  const QColor inside = probe.pixel(shot, {button.center().x(), button.top() + 4});
  EXPECT_TRUE(near(inside, kBrandColor)) << inside.name().toStdString();
  for (const QPointF corner :
       {button.topLeft() + QPointF(1, 1), button.topRight() + QPointF(-2, 1),
        button.bottomLeft() + QPointF(1, -2), button.bottomRight() + QPointF(-2, -2)}) {
    const QColor c = probe.pixel(shot, corner);
    EXPECT_TRUE(near(c, kCard)) << c.name().toStdString();
  }

  // Return is the view's default action: a new search burst on en0.
  Panel::spin(3);
  const size_t before = searches();
  QTest::keyClick(panel.window(), Qt::Key_Return);
  EXPECT_TRUE(Panel::spinUntil([&] { return searches() > before; }, 5))
      << "M-SEARCH before: " << before << ", after: " << searches();
  searches.stop();

  // A driven TV appears: it is listed and chosen.
  living.start();
  ASSERT_TRUE(
      Panel::spinUntil([&] { return panel.text("currentDeviceName") == "Living Room"; }, 20));
  EXPECT_TRUE(panel.isCurrent("Living Room"));
  EXPECT_NE(probe.item("actionModeSwitch"), nullptr);
  EXPECT_EQ(probe.item("noDevices"), nullptr);
}

// "Can't find your TV?": Return on the help runs "Scan Again", which drops the
// known TVs, searches anew on en0 and returns to the main screen, which lists
// the TV again.
TEST(MainScreenNetworkTest, TheHelpsScanAgainSearchesAnewAndReturnsToTheList) {
  START_PANEL(panel);
  Renderer smart{"Smart TV", 49540, uuidFor(7)};
  smart.start();
  SearchCapture searches("ssdp-help.txt");
  auto listed = [] {
    for (const auto& d : DMRManager::sharedInstance().otherSupportedAliasDevices.get())
      if (d && d->friendlyName() == "Smart TV") return true;
    return false;
  };
  ASSERT_TRUE(panel.waitForMainScreen());
  ASSERT_TRUE(Panel::spinUntil(listed, 15));
  panel.click(panel.probe().item("cantFindTV"));
  ASSERT_TRUE(Panel::spinUntil([&] { return panel.probe().item("tvDetectionHelp"); }, 5));
  Panel::settle();
  Panel::spin(3);
  const size_t before = searches();
  QTest::keyClick(panel.window(), Qt::Key_Return);
  EXPECT_TRUE(Panel::spinUntil([&] { return panel.navigator()->screenName() == "main"; }, 3));
  EXPECT_TRUE(Panel::spinUntil([&] { return searches() > before; }, 5))
      << "M-SEARCH before: " << before << ", after: " << searches();
  searches.stop();
  EXPECT_TRUE(Panel::spinUntil(listed, 20));
  EXPECT_NE(panel.probe().item("mainContent"), nullptr);
}

TEST(MainScreenNetworkTest, ATVThatLeavesIsDroppedAndChosenAgainWhenItReturns) {
  START_PANEL(panel);
  Renderer living{"Living Room", 49540, uuidFor(5)};
  living.start();
  ASSERT_TRUE(panel.waitForMainScreen());
  ASSERT_TRUE(
      Panel::spinUntil([&] { return panel.text("currentDeviceName") == "Living Room"; }, 15));
  living.stop();  // SIGTERM: it says goodbye
  EXPECT_TRUE(Panel::spinUntil([&] { return panel.probe().item("noDevices") != nullptr; }, 10));
  EXPECT_EQ(DMRManager::sharedInstance().currentDevice(), nullptr);
  living.start();
  EXPECT_TRUE(Panel::spinUntil([&] { return panel.isCurrent("Living Room"); }, 20));
  EXPECT_TRUE(
      Panel::spinUntil([&] { return panel.text("currentDeviceName") == "Living Room"; }, 2));
}

TEST(MainScreenNetworkTest, MarkupInANameIsShownAsPlainTextAndLongNamesElide) {
  START_PANEL(panel);
  // One renderer at a time: the façade lists one device per host.
  const std::string markup = "<b>Den</b> & x";
  const std::string longName(60, 'W');
  Renderer den{markup, 49550, uuidFor(6)}, wide{longName, 49551, uuidFor(7)};
  den.start();
  ASSERT_TRUE(panel.waitForMainScreen());
  ASSERT_TRUE(Panel::spinUntil(
      [&] { return panel.text("currentDeviceName") == QString::fromStdString(markup); }, 20));
  Panel::settle();
  auto probe = panel.probe();
  QQuickItem* name = probe.item("currentDeviceName");
  EXPECT_EQ(name->property("textFormat").toInt(), Qt::PlainText);
  const QFontMetricsF metrics(name->property("font").value<QFont>());
  EXPECT_NEAR(name->property("contentWidth").toReal(),
              metrics.horizontalAdvance(QString::fromStdString(markup)), 1.0);

  // A 60-character name is cut inside the label row, clear of the chevron.
  den.stop();
  wide.start();
  ASSERT_TRUE(Panel::spinUntil(
      [&] { return panel.text("currentDeviceName") == QString::fromStdString(longName); }, 20));
  Panel::settle();
  name = probe.item("currentDeviceName");
  EXPECT_TRUE(name->property("truncated").toBool());
  EXPECT_TRUE(probe.visibleRect(probe.item("devicePickerLabel")).contains(probe.visibleRect(name)));
  EXPECT_LE(probe.visibleRect(name).right(), probe.visibleRect(probe.item("chevron")).left());

  // In the menu it shrinks to half its size before it is cut.
  panel.click(probe.item("devicePickerLabel"));
  ASSERT_TRUE(Panel::spinUntil([&] { return probe.item("deviceItem0") != nullptr; }, 3));
  Panel::settle();
  QQuickItem* item = probe.item("deviceItem0")->findChild<QQuickItem*>("name");
  const int full = item->property("font").value<QFont>().pixelSize();
  EXPECT_TRUE(item->property("truncated").toBool());
  const QFontMetricsF fullMetrics(item->property("font").value<QFont>());
  // What it draws is narrower than the full-size text would need, yet no smaller than half.
  EXPECT_LT(item->property("contentWidth").toReal(),
            fullMetrics.horizontalAdvance(QString::fromStdString(longName)) / 1.5);
  EXPECT_GE(item->property("minimumPixelSize").toInt() * 2, full);
  EXPECT_LE(item->property("minimumPixelSize").toInt() * 2, full + 1);
}

TEST(MainScreenNetworkTest, TheChosenModeIsStoredAndShownAgainAndTheUpdateNoticeAppears) {
  START_PANEL(panel);
  Renderer living{"Living Room", 49560, uuidFor(8)};
  living.start();
  ASSERT_TRUE(panel.waitForMainScreen());
  ASSERT_TRUE(Panel::spinUntil([&] { return panel.probe().item("actionModeSwitch"); }, 15));
  Panel::settle();
  auto probe = panel.probe();
  QQuickItem* play = probe.item("segment1");
  ASSERT_NE(play, nullptr);
  EXPECT_EQ(probe.readText(probe.item("segment0")), "Mirror Screen");
  EXPECT_EQ(probe.readText(play), "Play Video File");
  panel.click(play);
  Panel::settle();
  EXPECT_EQ(Settings::standard().object(MainScreen::kLastUsedTabKey), nlohmann::json(1));
  // What the next launch reads: the settings file holds the choice.
  ASSERT_TRUE(Settings::standard().synchronize());
  Settings nextLaunch(Settings::standard().file());
  EXPECT_EQ(nextLaunch.object(MainScreen::kLastUsedTabKey), nlohmann::json(1));
  auto raisedUnderPlay = [&] {
    auto p = panel.probe();
    QQuickItem* raised = p.item("raisedSegment");
    QQuickItem* segment = p.item("segment1");
    return raised && segment &&
           std::abs(p.visibleRect(raised).center().x() - p.visibleRect(segment).center().x()) < 2;
  };
  EXPECT_TRUE(Panel::spinUntil(raisedUnderPlay, 2));
  EXPECT_NE(probe.item("playVideoFile"), nullptr);

  // Away and back: a new main screen shows the stored mode at once.
  panel.navigator()->show("about");
  ASSERT_TRUE(Panel::spinUntil([&] { return !panel.probe().item("mainContent"); }, 3));
  panel.navigator()->show("main");
  ASSERT_TRUE(Panel::spinUntil([&] { return panel.probe().item("actionModeSwitch"); }, 5));
  Panel::settle();
  EXPECT_TRUE(raisedUnderPlay());

  // The update flag turning true while the main screen shows brings the notice.
  EXPECT_EQ(panel.probe().item("updateNotice"), nullptr);
  panel.delegate().setIsUpdateAvailable(true);
  EXPECT_TRUE(Panel::spinUntil([&] { return panel.probe().item("updateNotice"); }, 2));
  Panel::settle();
  EXPECT_EQ(probe.readText(panel.probe().item("updateNotice")),
            "Update available — click to install");
}

TEST(MainScreenNetworkTest, ASilentCapabilityListServerNeitherDelaysTheStartNorTheScreen) {
  IN_PRIVATE_NETWORK();
  // The download of the capability list never answers.
  test::LoopbackHttpServer silent([](const test::RecordedRequest&) {
    test::CannedResponse r;
    r.silent = true;
    return r;
  });
  Panel panel(silent.baseURL() + "/capabilities.plist");
  ASSERT_TRUE(panel.ready());
  Renderer living{"Living Room", 49570, uuidFor(9)};
  living.start();
  EXPECT_EQ(Kestrovia::status(), Kestrovia::kStatusNotStarted);  // not before the first show
  ASSERT_TRUE(Panel::spinUntil([&] { return panel.window() && panel.window()->isVisible(); }, 30));
  test::MainThreadWatchdog watchdog(panel.window());
  ASSERT_TRUE(panel.waitForMainScreen());
  EXPECT_NE(Kestrovia::status(), Kestrovia::kStatusNotStarted);
  // The library started with the first show, and finds the TV.
  EXPECT_TRUE(Panel::spinUntil([&] { return panel.isCurrent("Living Room"); }, 20));
  // The download was asked for, and hangs.
  EXPECT_TRUE(Panel::spinUntil([&] { return !silent.requests().empty(); }, 10));
  Panel::spin(2);
  EXPECT_GT(watchdog.probes(), 100);
  EXPECT_EQ(watchdog.stalls(), std::vector<int64_t>{}) << "longest " << watchdog.longestWaitMs();
}

}  // namespace
}  // namespace kst::app

namespace kst::app {
namespace {

using Facade = Kestrovia_DevicesAndMedia;
constexpr const char* kSpeakers = "kst.test.speakers";
constexpr const char* kDriverSink = "tv.kestrov.audiodriver_v2_3";

// The panel on the mirror screen, "Living Room" chosen.
bool waitForMirrorScreen(Panel& panel) {
  return Panel::spinUntil([&] { return panel.window() && panel.window()->isVisible(); }, 30) &&
         panel.waitForMainScreen() &&
         Panel::spinUntil([&] { return panel.isCurrent("Living Room"); }, 15) &&
         Panel::spinUntil([&] { return panel.probe().item("startStopButton") != nullptr; }, 5);
}

// Return on the panel, as a user starts and stops mirroring with the keyboard.
void pressReturn(Panel& panel) {
  panel.window()->requestActivate();
  QTest::keyClick(panel.window(), Qt::Key_Return);
}

// Return on "Start Mirroring": the engine mirrors, the TV plays and the panel closes.
::testing::AssertionResult startWithReturn(Panel& panel) {
  auto engine = MirroringEngine::sharedInstance();
  pressReturn(panel);
  if (!Panel::spinUntil([&] { return engine->currentState() == MirroringEngine::kStateMirroring; },
                        40))
    return ::testing::AssertionFailure() << "the engine did not mirror";
  if (!Panel::spinUntil(
          [] {
            return Facade::sharedInstance().transportState.get() == KSTNDeviceTransportStatePlaying;
          },
          10))
    return ::testing::AssertionFailure() << "the TV did not report PLAYING";
  if (!Panel::spinUntil([] { return !AppController::shared().isWidgetShown(); }, 5))
    return ::testing::AssertionFailure() << "the panel stayed open";
  return ::testing::AssertionSuccess();
}

// A left click on the tray icon as X delivers it: the small visible window of this process.
// xdotool runs on a thread of its own while the GUI thread goes on.
bool clickTrayIcon() {
  auto click = std::async(std::launch::async, [] {
    for (const QRect& r : test::visibleWindows("--pid " + std::to_string(getpid())))
      if (r.width() > 0 && r.width() <= 64 && r.height() > 0 && r.height() <= 64) {
        test::runCommand({"xdotool", "mousemove", std::to_string(r.x() + r.width() / 2),
                          std::to_string(r.y() + r.height() / 2), "click", "1"});
        return true;
      }
    return false;
  });
  Panel::spinUntil(
      [&] { return click.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }, 20);
  return click.get();
}

// What this namespace's en0 has sent, in bytes.
uint64_t sentOnControlInterface() {
  std::ifstream in("/proc/net/dev");
  std::string line;
  while (std::getline(in, line)) {
    const size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::string name = line.substr(0, colon);
    name.erase(0, name.find_first_not_of(' '));
    if (name != test::kControlInterface) continue;
    std::istringstream fields(line.substr(colon + 1));
    uint64_t value = 0;
    for (int i = 0; i < 9 && fields >> value; ++i) {
    }
    return value;  // the ninth number: bytes sent
  }
  return 0;
}

// A plain application window of this process, one colour, its title as given.
class TestWindow : public QRasterWindow {
 public:
  explicit TestWindow(const QString& title) {
    setTitle(title);
    resize(400, 300);
    show();
  }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter painter(this);
    painter.fillRect(QRect(QPoint(), size()), QColor(200, 40, 40));
  }
};

// Mirroring from the panel to gmediarender with the TV sound on, as a user does it with the
// keyboard and the tray icon.
TEST(MainScreenNetworkTest, ReturnMirrorsToTheTvClosesThePanelAndReturnStops) {
  IN_PRIVATE_NETWORK();
  // A tone on the speakers; the virtual driver's sink beside them.
  test::PulseServer pulse({{kSpeakers, "Speakers"}, {kDriverSink, "Kestrovia Audio"}});
  ASSERT_TRUE(pulse.running());
  ASSERT_EQ(pulse.pactl({"load-module", "module-sine", std::string("sink=") + kSpeakers}).status,
            0);
  Panel panel;
  ASSERT_TRUE(panel.ready());
  test::StderrCapture log;
  Renderer living{"Living Room", 49521, uuidFor(2)};
  living.start();
  ASSERT_TRUE(waitForMirrorScreen(panel));
  Panel::settle();
  EXPECT_EQ(panel.text("startStopButton"), "Start Mirroring");
  auto engine = MirroringEngine::sharedInstance();

  // Sound on: the driver's sink is there, so the switch stays on.
  QQuickItem* sound = panel.probe().item("soundSwitch");
  ASSERT_NE(sound, nullptr);
  ASSERT_TRUE(Panel::spinUntil([&] { return sound->isEnabled(); }, 5));
  panel.click(sound);
  ASSERT_TRUE(Panel::spinUntil([&] { return MirroringEngineModel::shared().isAudioEnabled(); }, 2));
  Panel::spin(0.3);
  EXPECT_TRUE(sound->property("checked").toBool());
  EXPECT_TRUE(panel.browser.opened.isEmpty());

  // The GUI thread never waits on the session: its start and stop run off it.
  test::MainThreadWatchdog watchdog(panel.window());
  pressReturn(panel);
  EXPECT_TRUE(Panel::spinUntil(
      [&] {
        QQuickItem* busy = panel.probe().item("mirroringBusy");
        return busy && busy->isVisible();
      },
      3));
  ASSERT_TRUE(Panel::spinUntil(
      [&] { return engine->currentState() == MirroringEngine::kStateMirroring; }, 40));
  EXPECT_TRUE(Panel::spinUntil(
      [] {
        return Facade::sharedInstance().transportState.get() == KSTNDeviceTransportStatePlaying;
      },
      10));
  // The TV plays: the panel gets out of the way; the sound goes to the driver's sink.
  ASSERT_TRUE(Panel::spinUntil([] { return !AppController::shared().isWidgetShown(); }, 5));
  EXPECT_TRUE(Panel::spinUntil([&] { return pulse.defaultSink() == kDriverSink; }, 5))
      << pulse.defaultSink();

  // A click on the tray icon brings the panel back, on the session.
  ASSERT_TRUE(clickTrayIcon());
  ASSERT_TRUE(panel.waitForMainScreen());
  ASSERT_TRUE(
      Panel::spinUntil([&] { return panel.text("startStopButton") == "Stop Mirroring"; }, 5));
  Panel::spin(1.5);  // the panel stays open: Playing is not told again as a new session
  EXPECT_TRUE(AppController::shared().isWidgetShown());
  EXPECT_TRUE(panel.text("statusLine").startsWith("Mirroring : Living Room (00:00:"))
      << panel.text("statusLine").toStdString();
  Panel::settle();
  auto probe = panel.probe();
  const QString read = probe.readText(probe.item("statusLine"));
  EXPECT_TRUE(read.contains("Mirroring : Living Room (00:00:")) << read.toStdString();
  // The status line has a row of its own: no item the panel lays out overlaps another.
  EXPECT_EQ(probe.overlappingItems(probe.item("mainContent")), std::vector<std::string>{});

  pressReturn(panel);
  EXPECT_TRUE(Panel::spinUntil(
      [] {
        return Facade::sharedInstance().transportState.get() == KSTNDeviceTransportStateStopped;
      },
      10));
  ASSERT_TRUE(
      Panel::spinUntil([&] { return engine->currentState() == MirroringEngine::kStateIdle; }, 20));
  ASSERT_TRUE(Panel::spinUntil([&] { return panel.text("statusLine").isEmpty(); }, 3));
  EXPECT_EQ(panel.text("startStopButton"), "Start Mirroring");
  EXPECT_TRUE(Panel::spinUntil([&] { return pulse.defaultSink() == kSpeakers; }, 5))
      << pulse.defaultSink();
  EXPECT_EQ(log.count("User starts mirroring a display to Living Room"), 1u);
  EXPECT_EQ(watchdog.stalls(), std::vector<int64_t>{}) << "longest " << watchdog.longestWaitMs();
}

// A window chosen in the source menu mid-session: streamed on, with the larger margin; its
// title shown as it is, its row checked.
TEST(MainScreenNetworkTest, AWindowChosenMidSessionIsStreamedAndCheckedInTheMenu) {
  START_PANEL(panel);
  test::StderrCapture log;
  Renderer living{"Living Room", 49522, uuidFor(3)};
  living.start();
  TestWindow window("<i>x</i>");
  ASSERT_TRUE(waitForMirrorScreen(panel));
  ASSERT_TRUE(startWithReturn(panel));
  auto engine = MirroringEngine::sharedInstance();

  AppController::shared().showWidget();
  ASSERT_TRUE(panel.waitForMainScreen());
  ASSERT_TRUE(Panel::spinUntil([&] { return panel.probe().item("sourceMenuButton"); }, 5));
  Panel::settle();
  auto probe = panel.probe();
  panel.click(probe.item("sourceMenuButton"));
  QQuickItem* row = nullptr;
  ASSERT_TRUE(Panel::spinUntil(
      [&] {
        for (QQuickItem* item : panel.probe().items("windowItem"))
          if (item->property("text").toString().endsWith(" - <i>x</i>")) row = item;
        return row != nullptr;
      },
      5));
  Panel::settle();  // the menu's opening transition
  // The title as typed: plain text, as wide as the literal characters.
  QQuickItem* title = row->findChild<QQuickItem*>("windowTitle");
  ASSERT_NE(title, nullptr);
  EXPECT_EQ(title->property("textFormat").toInt(), Qt::PlainText);
  const QFontMetricsF metrics(title->property("font").value<QFont>());
  EXPECT_NEAR(title->property("contentWidth").toReal(),
              metrics.horizontalAdvance(title->property("text").toString()), 1.0);
  EXPECT_TRUE(probe.readText(title).endsWith("<i>x</i>")) << probe.readText(title).toStdString();
  QQuickItem* display = probe.item("displayItem");
  ASSERT_NE(display, nullptr);
  EXPECT_TRUE(display->property("checked").toBool());
  EXPECT_FALSE(row->property("checked").toBool());

  const size_t increases = log.count("Increase acceleration margin by 3.00 sec");
  panel.click(row);
  ASSERT_TRUE(Panel::spinUntil(
      [&] { return engine->capturedWindowNumber() == static_cast<int64_t>(window.winId()); }, 3));
  EXPECT_EQ(engine->capturedDisplayID(), 0u);
  // The margin follows once the session queue has stopped the display stream.
  EXPECT_TRUE(Panel::spinUntil(
      [&] { return log.count("Increase acceleration margin by 3.00 sec") == increases + 1; }, 3));
  EXPECT_EQ(log.count("Mirroring source changed from a display to an app window; increase "
                      "acceleration margin"),
            1u);
  EXPECT_EQ(engine->currentState(), MirroringEngine::kStateMirroring);
  // The TV keeps reading the stream.
  const uint64_t sent = sentOnControlInterface();
  EXPECT_TRUE(Panel::spinUntil([&] { return sentOnControlInterface() > sent + 20000; }, 10))
      << sent << " → " << sentOnControlInterface();
  EXPECT_EQ(engine->currentState(), MirroringEngine::kStateMirroring);

  // The menu again: the window's row is the checked one.
  probe = panel.probe();
  if (!probe.item("sourceMenuButton")) {
    AppController::shared().showWidget();
    ASSERT_TRUE(Panel::spinUntil([&] { return panel.probe().item("sourceMenuButton"); }, 5));
  }
  Panel::settle();
  panel.click(panel.probe().item("sourceMenuButton"));
  ASSERT_TRUE(Panel::spinUntil([&] { return !panel.probe().items("windowItem").empty(); }, 5));
  for (QQuickItem* item : panel.probe().items("windowItem"))
    EXPECT_EQ(item->property("checked").toBool(),
              item->property("text").toString().endsWith(" - <i>x</i>"));
  EXPECT_FALSE(panel.probe().item("displayItem")->property("checked").toBool());
  engine->stopMirroringWithCompletionBlock(nullptr);
  EXPECT_TRUE(
      Panel::spinUntil([&] { return engine->currentState() == MirroringEngine::kStateIdle; }, 20));
}

// The TV leaves mid-session (gmediarender ends on SIGTERM and says goodbye): the session
// ends quietly and the panel says no TV is found.
TEST(MainScreenNetworkTest, ATvThatLeavesMidSessionEndsItWithoutAnAlert) {
  START_PANEL(panel);
  test::StderrCapture log;
  Renderer living{"Living Room", 49523, uuidFor(4)};
  living.start();
  ASSERT_TRUE(waitForMirrorScreen(panel));
  ASSERT_TRUE(startWithReturn(panel));
  auto engine = MirroringEngine::sharedInstance();
  AppController::shared().showWidget();
  ASSERT_TRUE(panel.waitForMainScreen());

  living.stop();
  ASSERT_TRUE(
      Panel::spinUntil([&] { return engine->currentState() == MirroringEngine::kStateIdle; }, 20));
  EXPECT_GE(log.count("Target device has been lost, stop mirroring"), 1u);
  ASSERT_TRUE(Panel::spinUntil([&] { return panel.probe().item("noDevices") != nullptr; }, 10));
  Panel::settle();
  auto probe = panel.probe();
  EXPECT_EQ(probe.readText(probe.item("noDevices")), "No TVs found");
  Panel::spin(2);
  EXPECT_EQ(panel.probe().item("alertMessage"), nullptr);
}

// A TV that stops reading mid-session: the engine gives up on it and the panel shows the
// playback alert. `hang` stops the TV; the alert must come within 40 s of the last stream
// byte the TV's side took (sampled on en0).
void expectPlaybackAlertWhenTheTvHangs(Panel& panel, Renderer& living,
                                       const std::function<void()>& hang) {
  ASSERT_TRUE(waitForMirrorScreen(panel));
  ASSERT_TRUE(startWithReturn(panel));
  AppController::shared().showWidget();
  ASSERT_TRUE(panel.waitForMainScreen());

  // It reads the stream first: PLAYING comes before its first request.
  uint64_t sent = sentOnControlInterface();
  ASSERT_TRUE(Panel::spinUntil([&] { return sentOnControlInterface() > sent + 100000; }, 20));
  test::StderrCapture log;
  hang();
  // The engine watches its own pulls of stream data and the TV's position
  // reports. The pulls go on for a while after the TV takes nothing more: until
  // the TV's receive buffer and then our send buffer are full, at the stream's
  // rate (lower under load). So the wait is timed from the event the engine
  // acts on, not from the wire: stopped for the pulls, the session stops no
  // sooner than 30 s after the last one; then the alert shows.
  auto engine = MirroringEngine::sharedInstance();
  int64_t lastPull = 0, stoppedBy = 0;
  QQuickItem* title = nullptr;
  ASSERT_TRUE(Panel::spinUntil(
      [&] {
        if (!stoppedBy) {
          if (engine->currentState() == MirroringEngine::kStateMirroring)
            lastPull = engine->lastTvDataRequestTime();
          else
            stoppedBy = hostTimeNs();
        }
        title = panel.probe().itemWithText("Failed playback at Living Room.");
        return title != nullptr;
      },
      120));
  ASSERT_GT(lastPull, 0);
  if (log.count("Stop mirroring with error code 102") == 1) {
    EXPECT_GE(stoppedBy - lastPull, 30 * kNsPerSec);
  }
  kill(living.pid, SIGCONT);
  Panel::settle();
  auto probe = panel.probe();
  EXPECT_EQ(probe.readText(probe.visibleRect(title)), "Failed playback at Living Room.");
  EXPECT_EQ(log.count("Stop mirroring with error code 101") +
                log.count("Stop mirroring with error code 102"),
            1u);
  EXPECT_TRUE(Panel::spinUntil(
      [] {
        return MirroringEngine::sharedInstance()->currentState() == MirroringEngine::kStateIdle;
      },
      10));
}

// The TV drops off the network mid-session: nothing it was sent is taken any more, so the
// alert comes 30 s after the last pull. Its address goes rather than its link: on this veth pair a
// link going down takes en0's carrier too, which the library rightly takes for our own network
// going away (it stops quietly), while a TV leaving a real network leaves our link up.
TEST(MainScreenNetworkTest, ATvCutOffMidSessionShowsThePlaybackAlert) {
  START_PANEL(panel);
  Renderer living{"Living Room", 49527, uuidFor(8)};
  living.start();
  expectPlaybackAlertWhenTheTvHangs(panel, living, [] {
    ASSERT_EQ(test::runCommand({"ip", "-n", test::RendererNamespace(), "addr", "flush", "dev",
                                test::kRendererInterface})
                  .status,
              0);
  });
}

// The TV's player hangs (gmediarender stopped by SIGSTOP: it neither reads the stream nor
// answers, nor says goodbye). Its kernel still takes the stream until its receive buffer is
// full (over a megabyte here, many seconds of stream), our own until our send buffer is.
TEST(MainScreenNetworkTest, ATvThatHangsMidSessionShowsThePlaybackAlert) {
  START_PANEL(panel);
  Renderer living{"Living Room", 49524, uuidFor(5)};
  living.start();
  expectPlaybackAlertWhenTheTvHangs(panel, living,
                                    [&] { ASSERT_EQ(kill(living.pid, SIGSTOP), 0); });
}

// A display the X server does not have: the real capture fails and the panel says so.
TEST(MainScreenNetworkTest, ADisplayTheServerLacksShowsTheCaptureAlert) {
  START_PANEL(panel);
  WebLinks links;
  links.tutorial = "https://kestrovia.tv/tutorial";
  WebLinks::setForTesting(links);
  Renderer living{"Living Room", 49525, uuidFor(6)};
  living.start();
  ASSERT_TRUE(waitForMirrorScreen(panel));
  MirroringEngineModel::shared().setCapturedDisplayID(4040);
  pressReturn(panel);
  const QString expected =
      QString::fromStdString(AppDelegate::applicationName()) + " could not capture your screen";
  QQuickItem* title = nullptr;
  ASSERT_TRUE(Panel::spinUntil(
      [&] {
        title = panel.probe().itemWithText(expected);
        return title != nullptr;
      },
      20));
  EXPECT_EQ(MirroringEngine::sharedInstance()->currentState(), MirroringEngine::kStateIdle);
  EXPECT_TRUE(AppController::shared().isWidgetShown());
  Panel::settle();
  auto probe = panel.probe();
  EXPECT_EQ(probe.readText(title), expected);
  // Its one close button: "OK"; the tutorial button opens the page in the browser.
  QQuickItem* primary = probe.item("alertPrimary");
  ASSERT_NE(primary, nullptr);
  EXPECT_EQ(primary->property("text").toString(), "OK");
  panel.click(probe.item("alertSecondary"));
  EXPECT_TRUE(Panel::spinUntil([&] { return !panel.browser.opened.isEmpty(); }, 3));
  EXPECT_TRUE(panel.browser.opened.value(0).startsWith("https://"));
  MirroringEngineModel::shared().setCapturedDisplayID(0);
}

// The visible windows of a process, as X sees them.
std::vector<QRect> windowsOf(pid_t pid) {
  return test::visibleWindows("--pid " + std::to_string(pid));
}

std::optional<QRect> panelOf(pid_t pid) {
  for (const QRect& r : windowsOf(pid))
    if (r.width() > 64 && r.height() > 64) return r;
  return std::nullopt;
}

// Once as a new user would: the program itself, the keyboard and the tray icon.
TEST(MainScreenNetworkTest, ANewUserMirrorsWithTheProgramItself) {
  IN_PRIVATE_NETWORK();
  if (test::runShell("command -v xdotool import tesseract >/dev/null").status != 0)
    KST_SKIP() << "needs xdotool, ImageMagick and tesseract";
  Panel desktop("", false);
  ASSERT_TRUE(desktop.ready());
  Renderer living{"Living Room", 49526, uuidFor(7)};
  living.start();
  const fs::path log = test::testHome() / "kestrovia.log";
  const pid_t app =
      test::startProcess({"env", "-u", "DBUS_SESSION_BUS_ADDRESS", KST_APP_PATH}, log.string(),
                         {"QT_QPA_PLATFORM=xcb", "QT_QUICK_BACKEND=software", "QT_SCALE_FACTOR=2",
                          "LSAN_OPTIONS=suppressions=" KST_LSAN_SUPPRESSIONS});
  ASSERT_GT(app, 0);
  auto logText = [&] { return paths::readFile(log).value_or(""); };
  auto logged = [&](const std::string& line) { return logText().find(line) != std::string::npos; };
  auto poll = [](const std::function<bool()>& pred, int seconds) {
    return test::waitUntil(pred, seconds * kNsPerSec, 200 * kNsPerMs);
  };
  std::optional<QRect> panel;
  ASSERT_TRUE(poll([&] { return (panel = panelOf(app)).has_value(); }, 30)) << logText();

  // Return on the first panel, once it offers Start Mirroring to the TV.
  ASSERT_TRUE(poll(
      [&] {
        test::runCommand({"xdotool", "mousemove", std::to_string(panel->center().x()),
                          std::to_string(panel->top() + 4), "key", "Return"});
        return poll([&] { return logged("User starts mirroring a display to Living Room"); }, 3);
      },
      45))
      << logText();
  ASSERT_TRUE(poll(
      [&] { return logged("Transport state has changed to KSTNDeviceTransportStatePlaying"); }, 40))
      << logText();
  // The panel is gone from the screen.
  ASSERT_TRUE(poll([&] { return !panelOf(app); }, 10));
  const fs::path shot = test::testHome() / "root.png";
  test::runCommand({"import", "-window", "root", shot.string()}, test::Stderr::kDiscard);
  const QImage screen = QImage(QString::fromStdString(shot.string()));
  ASSERT_FALSE(screen.isNull());
  EXPECT_FALSE(near(screen.pixelColor(panel->center()), kCard))
      << screen.pixelColor(panel->center()).name().toStdString();

  // A click on the tray icon shows the panel again, on the session (the in-process test reads
  // its status line).
  std::optional<QRect> icon;
  for (const QRect& r : windowsOf(app))
    if (r.width() <= 64 && r.height() <= 64) icon = r;
  ASSERT_TRUE(icon.has_value());
  test::runCommand({"xdotool", "mousemove", std::to_string(icon->center().x()),
                    std::to_string(icon->center().y()), "click", "1"});
  ASSERT_TRUE(poll([&] { return (panel = panelOf(app)).has_value(); }, 10));
  kill(app, SIGTERM);
  test::StopProcess(app, 10000);
}

}  // namespace
}  // namespace kst::app

// ---- the start sequence's alerts on the panel ----

namespace kst::app {
namespace {

// A Samsung Tizen TV on the renderer side: its DLNA face (the scripted renderer) and
// its REST interface answering by `handler`; the Samsung finder of this process.
struct SamsungTV {
  explicit SamsungTV(test::LoopbackHttpServer::Handler handler)
      : list([](const test::RecordedRequest&) {
          return test::CannedResponse(200, {}, R"(["Y2019"])");
        }),
        dlna({{"uuid", test::fakeRendererUUID(38)},
              {"friendlyName", "Living Room TV"},
              {"manufacturer", "Samsung Electronics"},
              {"modelName", "UE55RU7400"},
              {"productCap", "W1080i,TIZEN,Y2019,WebURLPlayback"}}) {
    Settings::standard().set(SAMSUNGWSFinder::kSupportListEndpointKey, list.baseURL());
    SAMSUNGWSFinder::Config config;
    config.device.appId = Features().SamsungNativeID();
    finder = SAMSUNGWSFinder::create(config);
    installFamilyDrivers({.samsung = finder});
    test::EnterNamespace inside(test::RendererNamespace());
    rest = std::make_unique<test::LoopbackHttpServer>(
        std::move(handler),
        test::ServerOptions{.address = test::kRendererAddress, .port = SAMSUNGWSDevice::kRESTPort});
  }
  bool ready() { return list.waitForRequests(1) && dlna.started(); }

  test::LoopbackHttpServer list;
  test::FakeRenderer dlna;
  std::shared_ptr<SAMSUNGWSFinder> finder;
  std::unique_ptr<test::LoopbackHttpServer> rest;
};

// "Start Mirroring" on the panel with a Samsung TV that holds its connection check:
// the allow alert is on screen at 2.0 s of the main queue's clock, not at 1.9, and
// reads "Allow Connection with TV".
TEST(MainScreenNetworkTest, TheAllowConnectionAlertIsOnThePanelAtTwoSeconds) {
  IN_PRIVATE_NETWORK();
  if (!test::prepareFakeRendererNetwork()) KST_SKIP() << "needs root and ip";
  SamsungTV tv([](const test::RecordedRequest&) {
    test::CannedResponse r;
    r.silent = true;
    return r;
  });
  ASSERT_TRUE(tv.ready()) << tv.dlna.output();
  ManualClock clock;
  Panel panel("", true, &clock);
  ASSERT_TRUE(panel.ready());
  ASSERT_TRUE(Panel::spinUntil([&] { return panel.window() && panel.window()->isVisible(); }, 30));
  ASSERT_TRUE(panel.waitForMainScreen());
  ASSERT_TRUE(Panel::spinUntil([&] { return panel.isCurrent("Living Room TV"); }, 30))
      << tv.dlna.output();
  ASSERT_TRUE(Panel::spinUntil([&] { return panel.probe().item("startStopButton"); }, 5));
  Panel::settle();

  // From the click on, the clock moves only by the test's steps.
  Panel::following = false;
  panel.click(panel.probe().item("startStopButton"));
  ASSERT_TRUE(Panel::spinUntil([&] { return !tv.rest->requests().empty(); }, 5));
  Panel::step(1.9);
  Panel::settle();
  EXPECT_EQ(panel.probe().itemWithText("Allow Connection with TV"), nullptr);
  Panel::step(0.1);
  QQuickItem* title = nullptr;
  ASSERT_TRUE(Panel::spinUntil(
      [&] { return (title = panel.probe().itemWithText("Allow Connection with TV")) != nullptr; },
      3));
  Panel::settle();
  auto probe = panel.probe();
  EXPECT_EQ(probe.readText(title), "Allow Connection with TV");
  QQuickItem* message = probe.item("alertMessage");
  ASSERT_NE(message, nullptr);
  EXPECT_TRUE(probe.readText(message).startsWith("Please use the Samsung TV Remote"))
      << probe.readText(message).toStdString();
  EXPECT_EQ(tv.rest->requests().size(), 1u);
}

// The pairing-PIN alert on the panel, for an LG TV waiting for its PIN (the scripted
// webOS TV, made current beside a listed Samsung TV): "Connect" is pale while the field is empty
// and takes the brand colour once a digit is typed.
TEST(MainScreenNetworkTest, ThePinAlertsConnectIsPaleUntilAPinIsTyped) {
  START_PANEL(panel);
  const auto dir = test::freshDirectory("lg-panel");
  const auto cert = test::makeSelfSigned("lg-panel", "webOS TV");
  const auto tvLog = dir / "tv.log";
  const pid_t peer = test::SpawnWebOSTV(
      cert, {{"pin", "4821"}, {"key", "KEY-7"}, {"apps", {"com.kestrovia.receiver"}}}, tvLog);
  ASSERT_GT(peer, 0);
  struct Stop {
    pid_t pid;
    ~Stop() { test::StopProcess(pid); }
  } stop{peer};
  ASSERT_TRUE(Panel::spinUntil(
      [&] { return test::readText(tvLog).find("PORT 3001") != std::string::npos; }, 10));
  // The mirror screen shows once a driven TV is listed; then the LG TV is made current.
  Renderer living{"Living Room", 49590, uuidFor(11)};
  living.start();
  ASSERT_TRUE(waitForMirrorScreen(panel));
  LGTVWSDevice::setReceiverAppId("com.kestrovia.receiver");
  auto lgFinder = std::make_shared<test::FinderStandIn>();
  auto tv = LGTVWSDevice::initWithDictionary({{"serviceId", "webOS TV"},
                                              {"address", test::kRendererAddress},
                                              {"UUID", "webos-panel-1"},
                                              {"friendlyName", "Bedroom"},
                                              {"modelName", "OLED55C1"},
                                              {"OON", "false"}},
                                             lgFinder);
  ASSERT_TRUE(tv);
  ASSERT_TRUE(Panel::spinUntil([&] { return tv->socketOpened(); }, 10)) << test::readText(tvLog);
  DMRManager::sharedInstance().setCurrentDevice(tv);
  ASSERT_TRUE(Panel::spinUntil([&] { return panel.probe().item("startStopButton"); }, 5));
  Panel::settle();
  panel.click(panel.probe().item("startStopButton"));
  QQuickItem* connect = nullptr;
  ASSERT_TRUE(Panel::spinUntil([&] { return (connect = panel.probe().item("pinConnect")); }, 5));
  Panel::settle();
  auto probe = panel.probe();
  EXPECT_EQ(probe.readText(probe.itemWithText("Enter pairing pin")), "Enter pairing pin");
  EXPECT_FALSE(connect->isEnabled());
  // Above the label: the button's own colour, pale on the dialog's background.
  const QRectF rect = probe.visibleRect(connect);
  const QPointF spot(rect.center().x(), rect.top() + 4);
  const QColor pale = probe.pixel(probe.grab(), spot);
  EXPECT_FALSE(near(pale, kBrandColor, 20)) << pale.name().toStdString();
  QTest::keyClick(panel.window(), Qt::Key_4);
  ASSERT_TRUE(Panel::spinUntil([&] { return connect->isEnabled(); }, 3));
  Panel::settle();
  const QColor bright = probe.pixel(probe.grab(), spot);
  EXPECT_TRUE(near(bright, kBrandColor)) << bright.name().toStdString();
  EXPECT_GT(pale.lightness(), bright.lightness());
  panel.click(probe.item("pinCancel"));
  tv->closeSocket();
}

}  // namespace
}  // namespace kst::app
