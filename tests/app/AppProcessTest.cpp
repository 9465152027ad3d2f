// The real application on a private X server (1280 × 800) with openbox and a
// trayer tray, without a network (unshare -n) and without a session bus, so Qt
// docks its icon through XEmbed. What the user would see is checked on
// screenshots of the root window, by pixel and by geometry.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QColor>
#include <QImage>
#include <QRect>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <thread>

#include "app/PhoneAppCodes.h"
#include "app/XWindows.h"
#include "platform/Paths.h"
#include "support/Commands.h"
#include "support/DisplayServers.h"
#include "support/TestEnvironment.h"

namespace kst::test {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

const QColor kRoot(0x20, 0x80, 0x40);
// The card's material, as the screen shows it: straight where a compositor
// blends it, premultiplied where none does.
const QColor kCardStraight(242, 242, 245);
const QColor kCardPremultiplied(223, 223, 225);
const QSize kMainPanel(348, 452);
// The sanitizer build takes seconds to load before the icon shows, and on a busy
// machine seconds more for the panel's first QML load after it: these only bound
// the waits, every wait ends as soon as what it waits for shows.
constexpr std::chrono::seconds kLaunchWait(30);
// From a click to what it shows or hides, drawn.
constexpr std::chrono::seconds kReactionWait(10);

bool near(const QColor& a, const QColor& b, int tolerance = 3) {
  return std::abs(a.red() - b.red()) <= tolerance && std::abs(a.green() - b.green()) <= tolerance &&
         std::abs(a.blue() - b.blue()) <= tolerance;
}
// The card's fill is a touch bluer than grey, unlike the icon's anti-aliased greys.
bool isCard(const QColor& c) {
  const int blueTint = c.blue() - c.red();
  return (near(c, kCardStraight) || near(c, kCardPremultiplied)) && blueTint >= 1 && blueTint <= 4;
}

bool pollUntil(const std::function<bool()>& pred, std::chrono::milliseconds limit,
               std::chrono::milliseconds every = std::chrono::milliseconds(250)) {
  const auto deadline = Clock::now() + limit;
  while (Clock::now() < deadline) {
    if (pred()) return true;
    std::this_thread::sleep_for(every);
  }
  return pred();
}

enum class Tray { kNone, kTopCentre, kBottomRight };

class Desktop {
 public:
  explicit Desktop(Tray tray) : home_(freshDirectory("desktop")) {
    if (!x_.running()) return;
    runCommand({"xsetroot", "-solid", "#208040"});
    wm_ = startProcess({"openbox", "--sm-disable"}, (home_ / "openbox.log").string());
    pollUntil(
        [] {
          return runShell("xprop -root _NET_SUPPORTING_WM_CHECK 2>/dev/null | grep -q window")
                     .status == 0;
        },
        std::chrono::seconds(10));
    startTray(tray);
    for (const char* d : {"config", "data", "state", "cache", "runtime"}) {
      fs::create_directories(home_ / d);
      fs::permissions(home_ / d, fs::perms::owner_all);
    }
  }
  ~Desktop() {
    stopApp();
    if (tray_ > 0) StopProcess(tray_);
    if (wm_ > 0) StopProcess(wm_);
  }

  // Starts trayer at that edge (none: no tray); a running one is stopped first.
  void startTray(Tray tray) {
    if (tray_ > 0) StopProcess(tray_);
    tray_ = -1;
    trayReady_ = tray == Tray::kNone;
    if (trayReady_) return;
    const bool top = tray == Tray::kTopCentre;
    // Now and then trayer stalls at its start (its windows made, none shown, the
    // selection not taken): a new one is started then.
    for (int attempt = 0; attempt < 3 && !trayReady_; ++attempt) {
      if (tray_ > 0) StopProcess(tray_);
      // A black tray band, so that no tray pixel looks like the card.
      tray_ = startProcess({"trayer",
                            "--edge",
                            top ? "top" : "bottom",
                            "--align",
                            top ? "center" : "right",
                            "--widthtype",
                            "pixel",
                            "--width",
                            "100",
                            "--height",
                            "32",
                            "--transparent",
                            "true",
                            "--alpha",
                            "0",
                            "--tint",
                            "0x000000",
                            "--SetDockType",
                            "true",
                            "--SetPartialStrut",
                            "true"},
                           (home_ / "trayer.log").string());
      trayReady_ = pollUntil(trayerReady, std::chrono::seconds(5), std::chrono::milliseconds(50));
    }
  }

  // The X server, and the tray asked for, took over.
  bool ready() const { return x_.running() && trayReady_; }
  const fs::path& home() const { return home_; }

  // The next launches take these too ("NAME=value").
  void addEnvironment(const std::string& variable) { extraEnv_.push_back(variable); }
  pid_t launch() {
    const std::string log = (home_ / ("app-" + std::to_string(launches_++) + ".log")).string();
    std::vector<std::string> argv = {"env", "-u", "DBUS_SESSION_BUS_ADDRESS", "unshare"};
    argv.emplace_back(getuid() == 0 ? "-n" : "-rn");
    argv.emplace_back(KST_APP_PATH);
    std::vector<std::string> env = extraEnv_;
    env.insert(env.end(), {"XDG_CONFIG_HOME=" + (home_ / "config").string(),
                           "XDG_DATA_HOME=" + (home_ / "data").string(),
                           "XDG_STATE_HOME=" + (home_ / "state").string(),
                           "XDG_CACHE_HOME=" + (home_ / "cache").string(),
                           "XDG_RUNTIME_DIR=" + (home_ / "runtime").string(),
                           // With a fresh cache, llvmpipe compiles the scene graph's
                           // shaders for seconds; the software renderer draws the same.
                           "QT_QPA_PLATFORM=xcb", "QT_QUICK_BACKEND=software",
                           // GLX stays unloaded too: Mesa's driver, unloaded
                           // before the leak check of a launch that hands over
                           // and leaves, would show what it keeps as a leak of
                           // no known module.
                           "QT_XCB_GL_INTEGRATION=none",
                           std::string("LSAN_OPTIONS=suppressions=") + KST_LSAN_SUPPRESSIONS});
    return startProcess(argv, log, env);
  }
  void startApp() { app_ = launch(); }
  // Starts the app, waits for its icon (its place to `icon`), then for its first
  // panel: the panel's card bounds, empty when either never showed.
  QRect startAppAndWaitForPanel(std::optional<QRect>* icon = nullptr) {
    startApp();
    std::optional<QRect> docked;
    if (!pollUntil([&] { return (docked = iconGeometry()).has_value(); }, kLaunchWait)) return {};
    if (icon) *icon = docked;
    return waitForPanel(kLaunchWait);
  }
  pid_t app() const { return app_; }
  // What the last launched app and the tray printed, for a failure's message.
  std::string logs() const {
    const auto app = home_ / ("app-" + std::to_string(launches_ - 1) + ".log");
    return "app:\n" + paths::readFile(app).value_or("") + "\ntrayer:\n" +
           paths::readFile(home_ / "trayer.log").value_or("");
  }
  // The exit status of `pid` once it ends within `limit`; none otherwise. Checked
  // often, so that the time a caller measures is the exit's, not the poll's.
  static std::optional<int> waitExit(pid_t pid, std::chrono::milliseconds limit) {
    int status = 0;
    std::optional<int> result;
    pollUntil(
        [&] {
          if (waitpid(pid, &status, WNOHANG) != pid) return false;
          result = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
          return true;
        },
        limit, std::chrono::milliseconds(5));
    return result;
  }
  void stopApp() {
    if (app_ > 0) StopProcess(app_, 5000);
    app_ = -1;
  }
  void forgetApp() { app_ = -1; }

  QImage screenshot() const {
    const std::string file = (home_ / "shot.png").string();
    runCommand({"import", "-window", "root", file}, Stderr::kDiscard);
    QImage image(QString::fromStdString(file));
    return image.convertToFormat(QImage::Format_RGB32);
  }

  // The app's visible top-level windows, as X sees them.
  static std::vector<QRect> appWindows() { return visibleWindows("--class kestrovia"); }
  // The tray icon's window: the app's small window.
  std::optional<QRect> iconGeometry() const {
    for (const QRect& r : appWindows())
      if (r.width() > 0 && r.width() <= 64 && r.height() <= 64) return r;
    return std::nullopt;
  }
  static bool panelMapped(QSize size) {
    for (const QRect& r : appWindows())
      if (r.size() == size) return true;
    return false;
  }

  // The bounding box of the card's pixels, or an empty rectangle.
  static QRect cardBounds(const QImage& image) {
    int left = image.width(), top = image.height(), right = -1, bottom = -1;
    for (int y = 0; y < image.height(); ++y) {
      const auto* line = reinterpret_cast<const QRgb*>(image.constScanLine(y));
      for (int x = 0; x < image.width(); ++x) {
        const QRgb p = line[x];
        // Cheap pre-test before the full colour test: the card is light.
        if (qGreen(p) < 200 || !isCard(QColor(p))) continue;
        left = std::min(left, x);
        right = std::max(right, x);
        top = std::min(top, y);
        bottom = std::max(bottom, y);
      }
    }
    return right < 0 ? QRect() : QRect(QPoint(left, top), QPoint(right, bottom));
  }

  // Screenshots hold the X server for most of a second: wait on X for the
  // window, then on its pixels, as a mapped window is painted some time later.
  QRect waitForPanel(std::chrono::milliseconds limit, QSize size = kMainPanel) {
    const auto deadline = Clock::now() + limit;
    QRect bounds;
    if (!pollUntil([&] { return panelMapped(size); }, limit)) return bounds;
    pollUntil([&] { return (bounds = cardBounds(screenshot())).size() == size; },
              std::chrono::duration_cast<std::chrono::milliseconds>(
                  std::max(deadline - Clock::now(), Clock::duration::zero())));
    return bounds;
  }
  bool waitForNoPanel(std::chrono::milliseconds limit, QSize size = kMainPanel) {
    pollUntil([&] { return !panelMapped(size); }, limit);
    return cardBounds(screenshot()).isEmpty();
  }

  void click(QPoint at, int button) {
    runCommand({"xdotool", "mousemove", std::to_string(at.x()), std::to_string(at.y()), "click",
                std::to_string(button)});
  }

  std::string file(const fs::path& path) const {
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

 private:
  fs::path home_;
  XvfbServer x_{1280, 800, 96, true};
  pid_t wm_ = -1, tray_ = -1, app_ = -1;
  bool trayReady_ = false;
  int launches_ = 0;
  std::vector<std::string> extraEnv_;
};

QColor pixel(const QImage& image, QPoint at) { return QColor(image.pixel(at)); }

// The panel's bottom on the icon's top edge, or one pixel higher where the tray's
// reserved band starts there and the clamp into the free area moves it.
bool sitsAbove(const QRect& panel, const QRect& icon) {
  return panel.bottom() < icon.top() && panel.bottom() + 2 >= icon.top();
}

TEST(AppProcessTest, PanelHangsCentredUnderTheIconAndClicksToggleIt) {
  Desktop desktop(Tray::kTopCentre);
  ASSERT_TRUE(desktop.ready());
  const QImage before = desktop.screenshot();
  desktop.startApp();
  std::optional<QRect> icon;
  ASSERT_TRUE(pollUntil([&] { return (icon = desktop.iconGeometry()).has_value(); }, kLaunchWait))
      << desktop.logs();
  // The docked icon's window is painted some time after X maps it.
  QImage docked;
  pollUntil(
      [&] {
        docked = desktop.screenshot();
        return pixel(docked, icon->center()) != pixel(before, icon->center());
      },
      kReactionWait);
  const QRect panel = desktop.waitForPanel(kLaunchWait);
  ASSERT_EQ(panel.size(), kMainPanel) << "panel at " << panel.x() << "," << panel.y();
  EXPECT_NEAR(panel.center().x() + 0.5, icon->x() + icon->width() / 2.0, 1.0);
  // Its top on the icon's bottom edge, or one pixel lower where the tray's
  // reserved band ends there and the clamp into the free area moves it.
  EXPECT_NEAR(panel.top(), icon->y() + icon->height(), 1);

  // The icon's pixels: the icon appears, then turns active while the panel shows
  // (the tray repaints it after the panel is up).
  const QPoint iconCentre = icon->center();
  EXPECT_NE(pixel(before, iconCentre), pixel(docked, iconCentre));
  int changed = 0;
  pollUntil(
      [&] {
        const QImage shown = desktop.screenshot();
        changed = 0;
        for (int y = icon->top(); y <= icon->bottom(); ++y)
          for (int x = icon->left(); x <= icon->right(); ++x)
            changed += pixel(docked, {x, y}) != pixel(shown, {x, y});
        return changed > 20;
      },
      kReactionWait);
  EXPECT_GT(changed, 20);

  // Left click hides, left click shows again.
  desktop.click(iconCentre, 1);
  EXPECT_TRUE(desktop.waitForNoPanel(kReactionWait));
  desktop.click(iconCentre, 1);
  EXPECT_EQ(desktop.waitForPanel(kReactionWait), panel);

  // Right click: a one-item popup, the panel unchanged; choosing it quits.
  desktop.click(iconCentre, 3);
  std::optional<QRect> menu;
  ASSERT_TRUE(pollUntil(
      [&] {
        for (const QRect& r : Desktop::appWindows())
          if (r != *icon && r.size() != kMainPanel) menu = r;
        return menu.has_value();
      },
      kReactionWait));
  // Mapped first, painted a moment later.
  QImage withMenu;
  pollUntil([&] { return !near(pixel(withMenu = desktop.screenshot(), menu->center()), kRoot); },
            kReactionWait);
  EXPECT_FALSE(near(pixel(withMenu, menu->center()), kRoot));
  // One item: the popup is less than two items high.
  EXPECT_GT(menu->height(), 10);
  EXPECT_LT(menu->height(), 40);
  EXPECT_EQ(Desktop::cardBounds(withMenu), panel);
  const auto start = Clock::now();
  desktop.click(menu->center(), 1);
  const auto status = Desktop::waitExit(desktop.app(), std::chrono::seconds(5));
  desktop.forgetApp();
  ASSERT_TRUE(status);
  EXPECT_EQ(*status, 0);
  EXPECT_LT(Clock::now() - start,
            std::chrono::milliseconds(1500));  // 1 s, plus the click's own time
}

// The panel opens at its first size and grows to the main screen's: above a bottom
// tray it grows upwards, never over the icon, also in the screenshot right after.
TEST(AppProcessTest, TrayAtTheBottomPutsThePanelAboveTheIcon) {
  Desktop desktop(Tray::kBottomRight);
  ASSERT_TRUE(desktop.ready());
  const QRect panel = desktop.startAppAndWaitForPanel();
  ASSERT_EQ(panel.size(), kMainPanel);
  const std::optional<QRect> icon = desktop.iconGeometry();
  ASSERT_TRUE(icon);
  EXPECT_GT(icon->top(), 700) << "icon at " << icon->y();
  EXPECT_TRUE(QRect(0, 0, 1280, 800).contains(panel));
  EXPECT_TRUE(sitsAbove(panel, *icon)) << "icon at " << icon->y() << ", panel at " << panel.y();
  EXPECT_EQ(panel.right(), 1279);  // centred on the icon, then clamped into the screen
}

// A tray that comes back at another edge docks the icon anew: the shown panel follows it.
TEST(AppProcessTest, ThePanelFollowsTheIconToANewTray) {
  Desktop desktop(Tray::kTopCentre);
  ASSERT_TRUE(desktop.ready());
  std::optional<QRect> icon;
  QRect panel = desktop.startAppAndWaitForPanel(&icon);
  ASSERT_EQ(panel.size(), kMainPanel);
  ASSERT_LT(panel.top(), 100);

  desktop.startTray(Tray::kBottomRight);
  ASSERT_TRUE(pollUntil(
      [&] {
        icon = desktop.iconGeometry();
        return icon && icon->top() > 700;
      },
      std::chrono::seconds(10)));
  EXPECT_TRUE(pollUntil(
      [&] {
        panel = Desktop::cardBounds(desktop.screenshot());
        return panel.size() == kMainPanel && sitsAbove(panel, *icon);
      },
      kReactionWait))
      << "icon at " << icon->x() << "," << icon->y() << ", panel at " << panel.x() << ","
      << panel.y();
}

TEST(AppProcessTest, WithoutATrayTheLauncherIsAWindowAtTheTopRight) {
  Desktop desktop(Tray::kNone);
  ASSERT_TRUE(desktop.ready());
  desktop.startApp();
  // A normal window in the window colour; its client area ends 8 px from the right.
  QRect window;
  ASSERT_TRUE(pollUntil(
      [&] {
        const QImage image = desktop.screenshot();
        int right = -1, top = -1;
        for (int x = image.width() - 1; x >= image.width() - 40 && right < 0; --x)
          for (int y = 0; y < 200; ++y)
            if (near(pixel(image, {x, y}), kCardStraight, 2)) {
              right = x;
              break;
            }
        if (right < 0) return false;
        for (int y = 0; y < 200 && top < 0; ++y)
          if (near(pixel(image, {right, y}), kCardStraight, 2)) top = y;
        window = QRect(QPoint(right - 347, top), QPoint(right, top));
        return true;
      },
      kLaunchWait));
  EXPECT_EQ(window.right(), 1280 - 8 - 1);
}

TEST(AppProcessTest, CardColourInsideRootAroundAndTheCorners) {
  Desktop desktop(Tray::kTopCentre);
  ASSERT_TRUE(desktop.ready());
  const QRect panel = desktop.startAppAndWaitForPanel();
  ASSERT_EQ(panel.size(), kMainPanel);
  const QImage image = desktop.screenshot();
  EXPECT_TRUE(isCard(pixel(image, panel.topLeft() + QPoint(60, 80))));
  EXPECT_TRUE(isCard(pixel(image, panel.center() + QPoint(0, -150))));
  // Rounded corners show the root through them; the root all around.
  EXPECT_TRUE(near(pixel(image, panel.topLeft() + QPoint(2, 2)), kRoot));
  EXPECT_TRUE(near(pixel(image, panel.bottomRight() - QPoint(2, 2)), kRoot));
  EXPECT_TRUE(near(pixel(image, panel.bottomLeft() + QPoint(0, 3)), kRoot));
  EXPECT_TRUE(near(pixel(image, panel.topRight() + QPoint(3, 20)), kRoot));
  EXPECT_TRUE(near(pixel(image, panel.topLeft() + QPoint(-3, 20)), kRoot));
}

// The panel's menu leads to the iPhone screen, whose QR code a reader decodes off
// the screen into the configured download page: the resources as a build that
// names the phone apps' and the chat pages bundles them.
TEST(AppProcessTest, TheIPhoneScreensQRCodeReadsAsTheConfiguredURL) {
  Desktop desktop(Tray::kTopCentre);
  ASSERT_TRUE(desktop.ready());
  const fs::path withCodes = resourcesWithPhoneAppCodes();
  ASSERT_FALSE(withCodes.empty());
  desktop.addEnvironment("KESTROVIA_RESOURCE_DIR=" + withCodes.string());
  fs::create_directories(desktop.home() / "config" / "kestrovia");
  std::ofstream(desktop.home() / "config" / "kestrovia" / "settings.json")
      << R"({"applicationFacebookPageLink": "https://chat.example/us"})";
  const QRect panel = desktop.startAppAndWaitForPanel();
  ASSERT_EQ(panel.size(), kMainPanel);

  // The "…" button at the footer's right opens the menu inside the panel; its
  // fifth row is "Do you have an iPhone or iPad?" (rows as the desktop style lays them).
  desktop.click(panel.topLeft() + QPoint(304, 406), 1);
  const QPoint iPhoneRow = panel.topLeft() + QPoint(152, 382);  // left of its text
  ASSERT_TRUE(pollUntil(
      [&] { return near(pixel(desktop.screenshot(), iPhoneRow), QColor(255, 255, 255), 8); },
      std::chrono::seconds(3)));
  desktop.click(iPhoneRow, 1);
  const QSize iPhoneScreen(348, 482);
  ASSERT_EQ(desktop.waitForPanel(kReactionWait, iPhoneScreen).size(), iPhoneScreen);

  const std::string shot = (desktop.home() / "qr.png").string();
  desktop.screenshot().save(QString::fromStdString(shot));
  const auto read = runCommand({"zbarimg", "--quiet", "--raw", shot});
  EXPECT_EQ(read.status, 0) << read.output;
  EXPECT_EQ(read.output, std::string(kTestIOSAppURL) + "\n");
}

TEST(AppProcessTest, RunsAreCountedASecondLaunchShowsTheFirstAndACrashLeavesAReport) {
  Desktop desktop(Tray::kTopCentre);
  ASSERT_TRUE(desktop.ready());
  const fs::path settings = desktop.home() / "config" / "kestrovia" / "settings.json";
  auto runs = [&] {
    const std::string text = desktop.file(settings);
    const auto at = text.find("\"appRunsCount\"");
    return at == std::string::npos ? -1 : std::atoi(text.c_str() + text.find(':', at) + 1);
  };

  std::optional<QRect> icon;
  ASSERT_EQ(desktop.startAppAndWaitForPanel(&icon).size(), kMainPanel);
  // SIGTERM takes the quit path: the settings are written, the exit is clean.
  kill(desktop.app(), SIGTERM);
  auto status = Desktop::waitExit(desktop.app(), std::chrono::seconds(10));
  desktop.forgetApp();
  ASSERT_TRUE(status);
  EXPECT_EQ(*status, 0);
  EXPECT_EQ(runs(), 1);

  ASSERT_EQ(desktop.startAppAndWaitForPanel(&icon).size(), kMainPanel);
  EXPECT_TRUE(pollUntil([&] { return runs() == 2; }, kReactionWait));
  desktop.click(icon->center(), 1);
  ASSERT_TRUE(desktop.waitForNoPanel(kReactionWait));
  // A second launch hands over and leaves; the first shows its panel.
  const pid_t second = desktop.launch();
  status = Desktop::waitExit(second, std::chrono::seconds(30));
  ASSERT_TRUE(status);
  EXPECT_EQ(*status, 0);
  EXPECT_EQ(desktop.waitForPanel(kReactionWait).size(), kMainPanel);
  EXPECT_EQ(runs(), 2);

  const pid_t first = desktop.app();
  kill(first, SIGSEGV);
  status = Desktop::waitExit(first, std::chrono::seconds(10));
  desktop.forgetApp();
  ASSERT_TRUE(status);
  EXPECT_EQ(*status, 128 + SIGSEGV);
  const fs::path report =
      desktop.home() / "state" / "kestrovia" / ("crash-" + std::to_string(first) + ".txt");
  ASSERT_TRUE(fs::exists(report));
  EXPECT_NE(desktop.file(report).find("SIGSEGV"), std::string::npos);
}

}  // namespace
}  // namespace kst::test
