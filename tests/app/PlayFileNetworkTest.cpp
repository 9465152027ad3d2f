// Playing a video file on a real TV: each test runs in the control side of a
// private network pair (en0), where this process shows the application's
// panel on a private X server with the real QML, models and casting library;
// gmediarender "Smart TV" (a Hisense TV by its name) plays on the renderer
// side (rn0) into fakesinks. Clips are made by ffmpeg in the test; files are
// dropped onto the screen as a desktop's drag would deliver them.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <QDropEvent>
#include <QGuiApplication>
#include <QMimeData>
#include <QQuickItem>
#include <QQuickView>
#include <QRegularExpression>
#include <QTest>
#include <fstream>
#include <sstream>

#include "KSTNCommon/KSTNLogger.h"
#include "KSTNCommon/KSTNNetworking.h"
#include "KSTNDLNA/Control/Kestrovia_DevicesAndMedia.h"
#include "KSTNDLNA/UPnP/PLT_SsdpNetwork.h"
#include "KSTNModel/KSTNRendererCapabilitiesManager.h"
#include "app/AppController.h"
#include "app/AppDelegate.h"
#include "app/AppTestSupport.h"
#include "app/CachedCapabilityList.h"
#include "app/MainScreen.h"
#include "app/PlayFileClips.h"
#include "app/PlayVideoFile.h"
#include "app/PlayVideoFileModel.h"
#include "app/QtExecutor.h"
#include "engine/DMRManager.h"
#include "platform/MainQueue.h"
#include "platform/Paths.h"
#include "platform/Settings.h"
#include "support/Commands.h"
#include "support/DiscoveryPeers.h"
#include "support/DisplayServers.h"
#include "support/Gmediarender.h"
#include "support/PacketCapture.h"
#include "support/PrivateNetwork.h"
#include "support/ScreenProbe.h"
#include "support/Skip.h"
#include "support/TestEnvironment.h"
#include "support/WaitUntil.h"

namespace kst::app {
namespace {

namespace fs = std::filesystem;
constexpr int kRendererPort = 49590;

bool havePeers() {
  return getuid() == 0 &&
         test::runShell("command -v gmediarender openbox Xvfb ip curl tcpdump ffmpeg").status ==
             0 &&
         test::ScreenProbe::canReadText();
}

std::string readText(const fs::path& file) {
  std::ifstream in(file);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

bool near(const QColor& a, const QColor& b, int tolerance) {
  return std::abs(a.red() - b.red()) <= tolerance && std::abs(a.green() - b.green()) <= tolerance &&
         std::abs(a.blue() - b.blue()) <= tolerance;
}

// The panel in this process on a private desktop, in the play-file mode,
// with gmediarender "Smart TV" logging to a file.
class Desk {
 public:
  Desk() {
    // gmediarender is made a Samsung TV, so "Living Room" fills the picker and the
    // main screen shows its modes; "Smart TV" stays a Hisense TV by its name.
    test::cacheCapabilityListWithGmediarenderAs("SamsungTV");
    auto& settings = Settings::standard();
    settings.set(KSTNRendererCapabilitiesManager::kDownloadURLKey, "");
    settings.set(KSTNLogger::kRemoteLogURLKey, "");
    settings.set(KSTNNetworking::kInterfaceSettingKey, test::kControlInterface);
    settings.set(upnp::kSsdpInterfaceAllowListKey,
                 nlohmann::json::array({test::kControlInterface}));
    settings.set(MainScreen::kLastUsedTabKey, 1);  // the play-file mode
    if (!x_.running()) return;
    const fs::path home = test::testHome();
    rendererLog_ = home / "gmediarender.log";
    renderer_ = test::SpawnInRendererNamespace(
        "gmediarender -I " + std::string(test::kRendererInterface) + " -p " +
        std::to_string(kRendererPort) + " -u 6d1e0b52-d15c-4e00-8090-" +
        std::to_string(100000000000 + getpid()) +
        " -f 'Smart TV' --gstout-videopipe 'fakesink sync=true' --gstout-audiopipe 'fakesink "
        "sync=true' --logfile stderr 2>" +
        test::shellQuote(rendererLog_.string()));
    living_ = test::SpawnGmediarender(
        "Living Room", kRendererPort + 1,
        "6d1e0b52-d15c-4e00-8091-" + std::to_string(100000000000 + getpid()));
    wm_ = test::startProcess({"openbox", "--sm-disable"}, (home / "openbox.log").string());
    qputenv("QT_QPA_PLATFORM", "xcb");
    qputenv("QT_QUICK_BACKEND", "software");
    qputenv("QT_SCALE_FACTOR", "2");  // glyphs large enough for tesseract
    test::testApplication();
    MainQueue::install(std::make_shared<QtExecutor>());
    delegate_ = std::make_unique<AppDelegate>();
    delegate_->setTerminate([] {});
    delegate_->applicationDidFinishLaunching();
  }
  ~Desk() {
    if (renderer_ > 0) test::StopProcess(renderer_);
    if (living_ > 0) test::StopProcess(living_);
    if (wm_ > 0) test::StopProcess(wm_);
  }

  bool ready() const {
    return x_.running() && renderer_ > 0 && test::WaitUntilGmediarenderReady(rendererLog_);
  }
  QQuickView* window() const { return AppController::shared().widgetPanel(); }
  test::ScreenProbe probe() const { return test::ScreenProbe(*window()); }
  // The test's own work: read whole every 10 ms on the GUI thread, the log's
  // copies are freed there, and under load ASan's quarantine took 300 ms
  // recycling freed memory in one of those frees.
  std::string rendererLog() const {
    test::MainThreadOwnWork own;
    return readText(rendererLog_);
  }

  static bool spinUntil(const std::function<bool()>& pred, double seconds = 10) {
    return test::waitUntil(
        [&] {
          QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
          return pred();
        },
        static_cast<int64_t>(seconds * kNsPerSec), 10 * kNsPerMs);
  }
  static void settle() {
    spinUntil([] { return false; }, 0.4);
  }

  // The panel on screen, "Smart TV" found and made the current TV.
  bool showScreenWithTheTV() {
    if (!spinUntil([&] { return window() && window()->isVisible(); }, 30)) return false;
    auto& manager = DMRManager::sharedInstance();
    DMRManager::DevicePtr tv;
    if (!spinUntil(
            [&] {
              for (const auto& d : manager.otherSupportedAliasDevices.get())
                if (d && d->friendlyName() == "Smart TV") tv = d;
              return tv != nullptr && !manager.supportedDevices.get().empty();
            },
            30))
      return false;
    // A Hisense TV is one of the "other" TVs: the picker would open its brand page.
    manager.setCurrentDevice(tv);
    return spinUntil([&] { return screen() && screen()->hasCurrentDevice(); }, 10);
  }
  PlayVideoFile* screen() const {
    return window() ? window()->contentItem()->findChild<PlayVideoFile*>() : nullptr;
  }
  PlayVideoFileModel& model() const { return PlayVideoFileModel::shared(); }
  QString text(const QString& objectName) const {
    QQuickItem* item = probe().item(objectName);
    return item ? item->property("text").toString() : QString();
  }
  bool shown(const QString& objectName) const { return probe().item(objectName) != nullptr; }

  // A desktop's drag of `urls` onto the drop zone: enter, move, drop.
  bool drop(const QList<QUrl>& urls) {
    QQuickItem* zone = probe().item("dropZone");
    if (!zone) return false;
    const QPoint at = probe().visibleRect(zone).center().toPoint();
    QMimeData data;
    data.setUrls(urls);
    QDragEnterEvent enter(at, Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
    QCoreApplication::sendEvent(window(), &enter);
    QDragMoveEvent move(at, Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
    QCoreApplication::sendEvent(window(), &move);
    QDropEvent dropped(at, Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
    QCoreApplication::sendEvent(window(), &dropped);
    QCoreApplication::processEvents();
    return dropped.isAccepted();
  }
  void key(Qt::Key key) {
    window()->requestActivate();
    spinUntil([&] { return window()->isActive(); }, 3);
    QTest::keyClick(window(), key);
    QCoreApplication::processEvents();
  }
  void click(QQuickItem* item, double xFraction = 0.5) {
    ASSERT_NE(item, nullptr);
    const QRectF r = probe().visibleRect(item);
    const QPoint at(static_cast<int>(r.left() + r.width() * xFraction),
                    static_cast<int>(r.center().y()));
    QTest::mouseClick(window(), Qt::LeftButton, Qt::NoModifier, at);
    QCoreApplication::processEvents();
  }
  // The AVTransportURI lines gmediarender logged, in order.
  std::vector<std::string> transportURIs() const {
    std::vector<std::string> uris;
    const std::string log = rendererLog();
    static const std::string key = "AVTransportURI: ";
    for (size_t at = log.find(key); at != std::string::npos; at = log.find(key, at + 1))
      uris.push_back(log.substr(at + key.size(),
                                log.find_first_of(" \r\n", at + key.size()) - at - key.size()));
    return uris;
  }
  // Whether `state` was logged after the last AVTransportURI line.
  bool stateAfterLastURI(const std::string& state) const {
    const std::string log = rendererLog();
    const size_t uri = log.rfind("AVTransportURI: ");
    return uri != std::string::npos &&
           log.find("TransportState: " + state, uri) != std::string::npos;
  }
  size_t count(const std::string& what) const {
    const std::string log = rendererLog();
    size_t n = 0;
    for (size_t at = log.find(what); at != std::string::npos; at = log.find(what, at + 1)) ++n;
    return n;
  }

 private:
  test::XvfbServer x_{1920, 1200, 96, true};
  pid_t wm_ = -1, renderer_ = -1, living_ = -1;
  fs::path rendererLog_;
  std::unique_ptr<AppDelegate> delegate_;
};

std::string curlStatus(const std::string& url) {
  return test::runCommand({"ip", "netns", "exec", test::RendererNamespace(), "curl", "-s",
                           "--path-as-is", "-o", "/dev/null", "-w", "%{http_code}", "-m", "5", url})
      .output;
}

#define START_DESK(desk)                                                             \
  if (!test::RunInPrivateNetwork(test::Topology::kVethPair, 280)) return;            \
  if (!havePeers()) KST_SKIP() << "needs root, gmediarender, X, curl and tesseract"; \
  Desk desk;                                                                         \
  ASSERT_TRUE(desk.ready())

TEST(PlayFileNetworkTest, ADroppedFilePlaysPausesSeeksStopsAndReplays) {
  START_DESK(desk);
  test::PlayFileClips clips("clips", 30);
  const auto mp4 = clips.clip("clip.mp4");
  const auto mkv = clips.clip("clip.mkv");
  const auto videoOnly = clips.clip("video-only.mp4", true);
  clips.text("secret.txt", "not for the TV\n");

  ASSERT_TRUE(desk.showScreenWithTheTV());
  // Made before the watchdog: starting tcpdump waits on this thread.
  test::PacketCapture soap(
      {"-i", test::kControlInterface, "-A", "tcp", "dst", "port", std::to_string(kRendererPort)});
  ASSERT_TRUE(soap.ready());
  test::MainThreadWatchdog watchdog(desk.window());
  std::vector<double> positions;
  QObject::connect(&desk.model(), &PlayVideoFileModel::trackPositionChanged,
                   [&] { positions.push_back(desk.model().trackPosition()); });
  Desk::settle();

  // 1. Dropped: the name and a thumbnail in the clip's colour; the TV plays our URL.
  ASSERT_TRUE(desk.drop({QUrl::fromLocalFile(QString::fromStdString(mp4.string()))}));
  ASSERT_TRUE(Desk::spinUntil([&] { return desk.shown("fileThumbnail"); }, 15));
  Desk::settle();
  auto probe = desk.probe();
  EXPECT_EQ(desk.text("selectedFileName"), "clip.mp4");
  EXPECT_EQ(probe.readText(probe.item("selectedFileName")), "clip.mp4");
  const QColor colour =
      probe.pixel(probe.grab(), probe.visibleRect(probe.item("fileThumbnail")).center());
  EXPECT_TRUE(near(colour, QColor(0x20, 0x60, 0xc0), 24)) << colour.name().toStdString();

  const QRegularExpression published("^http://10\\.77\\.0\\.1:[0-9]+/[0-9a-f]{40}/clip\\.mp4$");
  ASSERT_TRUE(Desk::spinUntil(
      [&] {
        auto uris = desk.transportURIs();
        return !uris.empty() && published.match(QString::fromStdString(uris.back())).hasMatch() &&
               desk.stateAfterLastURI("PLAYING");
      },
      30))
      << desk.rendererLog();
  const std::string clipURL = desk.transportURIs().back();
  ASSERT_TRUE(Desk::spinUntil(
      [&] {
        return QRegularExpression("^00:00:0[1-9] / 00:00:30$")
                   .match(desk.text("timeText"))
                   .hasMatch() &&
               QRegularExpression("^Playing file at Smart TV \\(00:00:0[1-9]\\)$")
                   .match(desk.text("statusLine"))
                   .hasMatch();
      },
      15))
      << desk.text("timeText").toStdString() << " | " << desk.text("statusLine").toStdString();

  // 2. Space pauses: the play symbol shows.
  desk.key(Qt::Key_Space);
  ASSERT_TRUE(Desk::spinUntil([&] { return desk.stateAfterLastURI("PAUSED_PLAYBACK"); }, 10))
      << desk.rendererLog();
  ASSERT_TRUE(Desk::spinUntil(
      [&] {
        QQuickItem* button = desk.probe().item("playPauseButton");
        return button && button->property("symbol").toString() == "play.fill";
      },
      5));

  // The slider released at its middle: one Seek to 00:00:15, a second later.
  desk.click(desk.probe().item("positionSlider"), 0.5);
  EXPECT_TRUE(desk.model().isSeekPending());
  ASSERT_TRUE(Desk::spinUntil(
      [&] { return soap.text().find("<Target>00:00:15</Target>") != std::string::npos; }, 10))
      << soap.text();
  ASSERT_TRUE(Desk::spinUntil([&] { return desk.model().trackPosition() >= 15; }, 15))
      << "TV reports " << Kestrovia_DevicesAndMedia::sharedInstance().trackPosition.get() << " of "
      << Kestrovia_DevicesAndMedia::sharedInstance().duration.get() << ", pending "
      << desk.model().isSeekPending();
  Desk::spinUntil([] { return false; }, 1.5);
  size_t seeks = 0;
  const std::string wire = soap.text();
  for (size_t at = wire.find("#Seek\""); at != std::string::npos; at = wire.find("#Seek\"", at + 1))
    ++seeks;
  EXPECT_EQ(seeks, 1u) << wire;
  // gmediarender's fakesinks report the seek's target, then may fall back to
  // where the decoder stood: the screen shows what the TV reports.
  EXPECT_GE(*std::max_element(positions.begin(), positions.end()), 15)
      << ::testing::PrintToString(positions);

  // Escape stops; "Play on TV" replays without a new check.
  desk.key(Qt::Key_Escape);
  ASSERT_TRUE(Desk::spinUntil([&] { return desk.stateAfterLastURI("STOPPED"); }, 10))
      << desk.rendererLog();
  ASSERT_TRUE(Desk::spinUntil([&] { return desk.shown("playOnTV"); }, 10));
  Desk::settle();
  probe = desk.probe();
  EXPECT_EQ(probe.readText(probe.item("playOnTVLabel")), "Play on TV");
  // A new check would show "Preparing the media file…" again.
  bool checkedAgain = false;
  const auto watch =
      QObject::connect(&desk.model(), &PlayVideoFileModel::statusMessageChanged,
                       [&] { checkedAgain |= !desk.model().statusMessage().isEmpty(); });
  const size_t urisBefore = desk.transportURIs().size();
  desk.click(probe.item("playOnTV"));
  ASSERT_TRUE(Desk::spinUntil(
      [&] { return desk.transportURIs().size() > urisBefore && desk.stateAfterLastURI("PLAYING"); },
      20))
      << desk.rendererLog();
  EXPECT_FALSE(checkedAgain);
  QObject::disconnect(watch);

  // 3. The MKV and the video-only MP4 are remuxed, served from the media folder and played.
  std::vector<double> progress;
  QObject::connect(&desk.model(), &PlayVideoFileModel::remuxProgressChanged, [&] {
    if (auto p = desk.model().remuxProgress()) progress.push_back(*p);
  });
  const QRegularExpression remuxed("^http://10\\.77\\.0\\.1:[0-9]+/media[0-9]+\\.mp4$");
  std::string firstCopy;
  for (const auto& file : {mkv, videoOnly}) {
    SCOPED_TRACE(file.filename().string());
    progress.clear();
    const size_t before = desk.transportURIs().size();
    ASSERT_TRUE(desk.drop({QUrl::fromLocalFile(QString::fromStdString(file.string()))}));
    ASSERT_TRUE(Desk::spinUntil(
        [&] {
          auto uris = desk.transportURIs();
          return uris.size() > before &&
                 remuxed.match(QString::fromStdString(uris.back())).hasMatch() &&
                 desk.stateAfterLastURI("PLAYING");
        },
        60))
        << desk.rendererLog();
    EXPECT_FALSE(progress.empty());
    EXPECT_TRUE(std::is_sorted(progress.begin(), progress.end()));
    EXPECT_EQ(desk.text("selectedFileName").toStdString(), file.filename().string());
    const std::string copy = desk.model().dlnaFileURL().toLocalFile().toStdString();
    EXPECT_TRUE(fs::exists(copy));
    if (firstCopy.empty())
      firstCopy = copy;
    else
      EXPECT_FALSE(fs::exists(firstCopy)) << firstCopy;
  }

  // 5. The GUI thread's waits are reported here; the strict check runs in the
  // remux test below. This road also runs the test's own key, click and
  // log reads on that thread, which a loaded machine stretches.
  if (!watchdog.stalls().empty())
    std::fprintf(stderr, "GUI thread held up to %lld ms on this road\n",
                 static_cast<long long>(watchdog.longestWaitMs()));
  // 4. Nothing beside the published clip is served.
  const std::string base = clipURL.substr(0, clipURL.rfind('/') + 1);
  for (const std::string& path :
       {std::string("secret.txt"), std::string("../secret.txt"), std::string("..%2Fsecret.txt"),
        std::string("%73ecret.txt"), std::string("%2e%2e/secret.txt")})
    EXPECT_EQ(curlStatus(base + path), "404") << path;
}

TEST(PlayFileNetworkTest, BadFilesNeverReachTheTVAndALongRemuxKeepsTheScreenLive) {
  START_DESK(desk);
  test::PlayFileClips clips("bad", 2);
  const auto good = clips.clip("good.mp4");
  test::PlayFileClips big("big", 60, 1920, 1080);
  const auto longMKV = big.clip("long.mkv");
  // Files that cannot play: the reason under the apology, nothing sent.
  const struct {
    fs::path file;
    const char* reason;
  } rows[] = {
      {clips.randomBytes("random.mp4"), "The file is damaged or is not a video."},
      {clips.vp9WebM("vp9.webm"), "This TV cannot play the file's video or sound."},
      {clips.uhd("uhd.mp4"), "This TV cannot play 4K video."},
  };
  ASSERT_TRUE(desk.showScreenWithTheTV());
  test::MainThreadWatchdog watchdog(desk.window());

  // A web address is refused at the drop.
  EXPECT_FALSE(desk.drop({QUrl("http://10.77.0.2:49590/clip.mp4")}));
  for (const auto& r : rows) {
    SCOPED_TRACE(r.file.filename().string());
    ASSERT_TRUE(desk.drop({QUrl::fromLocalFile(QString::fromStdString(r.file.string()))}));
    ASSERT_TRUE(Desk::spinUntil([&] { return desk.shown("errorMessage"); }, 20));
    EXPECT_EQ(desk.text("errorMessage").toStdString(),
              std::string("Sorry, this file is not supported\n") + r.reason);
    EXPECT_FALSE(desk.shown("playOnTV"));
    EXPECT_FALSE(desk.shown("transportBlock"));
  }
  EXPECT_TRUE(desk.transportURIs().empty()) << desk.rendererLog();

  // A 60 s 1080p remux keeps the screen live, and the next good file plays.
  ASSERT_TRUE(desk.drop({QUrl::fromLocalFile(QString::fromStdString(longMKV.string()))}));
  ASSERT_TRUE(Desk::spinUntil(
      [&] {
        auto uris = desk.transportURIs();
        return uris.size() == 1 && uris[0].find("/media") != std::string::npos &&
               desk.stateAfterLastURI("PLAYING");
      },
      90))
      << desk.rendererLog();
  ASSERT_TRUE(desk.drop({QUrl::fromLocalFile(QString::fromStdString(good.string()))}));
  ASSERT_TRUE(Desk::spinUntil(
      [&] {
        auto uris = desk.transportURIs();
        return uris.size() == 2 && uris[1].find("/good.mp4") != std::string::npos &&
               desk.stateAfterLastURI("PLAYING");
      },
      30))
      << desk.rendererLog();
  EXPECT_EQ(watchdog.stalls(), std::vector<int64_t>{}) << "longest " << watchdog.longestWaitMs();
}

}  // namespace
}  // namespace kst::app
