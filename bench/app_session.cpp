// CPU cost of a mirroring session started from the application's panel and
// left open on its status, beside the mirror_session tool and the plain
// ffmpeg pipeline, in one run: a private network pair (root) with
// gmediarender "Living Room" (a Samsung TV by a test capability list) on the
// renderer side, a private 1080p Xvfb with openbox and a tray, PulseAudio with
// the driver's sink and a tone, a picture that changes every frame. Each
// figure is CPU time per second over a steady 30 s window, 5 s after the start;
// the app's is the mean of two sessions, one before and one after the tool's,
// so that a drift of the machine's own load over the run weighs on both alike:
//
//   cpu_ms_per_s_app             this process: the panel, the library and the engine
//   cpu_ms_per_s_mirror_session  the tool mirroring to the same TV
//   cpu_ms_per_s_ffmpeg          x11grab + pulse → x264/AAC → MPEG-TS, one client pulling
//   app_to_session_ratio         goal ≤ 1.05
//   app_to_ffmpeg_ratio          goal ≤ 1.0
//
// Run by hand from the release build, as root; never in CI.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QApplication>
#include <QEventLoop>
#include <QQuickItem>
#include <QQuickView>
#include <QTest>
#include <QTimer>
#include <algorithm>
#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>

#include "KSTNCommon/KSTNLogger.h"
#include "KSTNCommon/KSTNNetworking.h"
#include "KSTNDLNA/UPnP/PLT_SsdpNetwork.h"
#include "KSTNModel/KSTNRendererCapabilitiesManager.h"
#include "ProcessStats.h"
#include "ScreenBench.h"
#include "app/AppController.h"
#include "app/AppDelegate.h"
#include "app/AppLog.h"
#include "app/QtExecutor.h"
#include "engine/DMRManager.h"
#include "engine/MirroringEngine.h"
#include "platform/MainQueue.h"
#include "platform/Paths.h"
#include "platform/Settings.h"
#include "support/Commands.h"
#include "support/DisplayServers.h"
#include "support/PrivateNetwork.h"
#include "support/ScreenProbe.h"

namespace {

using kst::kNsPerSec;
using kst::bench::Child;
namespace fs = std::filesystem;

constexpr const char* kDriverSink = "tv.kestrov.audiodriver_v2_3";
// Long enough that one busy moment of the machine moves a figure little.
constexpr int kSteadySeconds = 30;
constexpr int kMeasureLimitSeconds = 600;
const std::string gLogDir = [] {
  std::string tmpl = "/tmp/app-session-bench-XXXXXX";
  return mkdtemp(tmpl.data()) ? tmpl : std::string("/tmp");
}();

// Runs the GUI thread for that long, idle between events.
void run(int ms) {
  QEventLoop loop;
  QTimer::singleShot(ms, &loop, &QEventLoop::quit);
  loop.exec();
}

bool runUntil(const std::function<bool()>& pred, int seconds) {
  for (int i = 0; i < seconds * 10; ++i) {
    if (pred()) return true;
    run(100);
  }
  return pred();
}

// CPU ms per second of `cpuMs` over the steady window, 5 s after now, the GUI thread running.
double steadyCpu(const std::function<double()>& cpuMs) {
  run(5000);
  const double cpu0 = cpuMs();
  const int64_t t0 = kst::hostTimeNs();
  run(kSteadySeconds * 1000);
  return (cpuMs() - cpu0) / (double(kst::hostTimeNs() - t0) / kNsPerSec);
}

// A picture that changes every frame, painted by a child process so its cost is not ours.
pid_t startAnimator(const std::string& display) {
  const pid_t pid = fork();
  if (pid != 0) return pid;
  const std::atomic<bool> never{false};
  kst::bench::paintMovingPicture(display, never);
  _exit(0);
}

// The built-in capability list with gmediarender made a Samsung TV, as the
// cached list and for the tool (whose folders are its own) as a file; its path.
std::string installCapabilityList() {
  setenv("KESTROVIA_RESOURCE_DIR", KST_BUILD_RESOURCE_DIR, 0);
  std::string list = kst::KSTNRendererCapabilitiesManager::standardCapabilities();
  const std::string anchor = "<key>Aliases</key>\n\t<dict>\n";
  if (const size_t at = list.find(anchor); at != std::string::npos)
    list.insert(at + anchor.size(),
                "\t\t<key>gmediarender</key>\n\t\t<string>SamsungTV</string>\n");
  const fs::path cache = kst::paths::capabilityCacheDirectory();
  fs::create_directories(cache);
  std::ofstream(cache / "capabilities.plist") << list;
  const std::string forTool = gLogDir + "/capabilities.plist";
  std::ofstream(forTool) << list;
  return forTool;
}

QQuickItem* findItem(const char* name) {
  QQuickView* view = kst::app::AppController::shared().widgetPanel();
  return view ? kst::test::ScreenProbe(*view).item(name) : nullptr;
}

// The session from the panel, then the tool, then the plain pipeline; prints
// the figures. Runs in its own process (see main).
int measure(const std::string& display) {
  const std::string capabilities = installCapabilityList();
  auto& settings = kst::Settings::standard();
  settings.set(kst::KSTNRendererCapabilitiesManager::kDownloadURLKey, "");
  settings.set(kst::KSTNLogger::kRemoteLogURLKey, "");
  settings.set(kst::KSTNNetworking::kInterfaceSettingKey, kst::test::kControlInterface);
  settings.set(kst::upnp::kSsdpInterfaceAllowListKey,
               nlohmann::json::array({kst::test::kControlInterface}));
  settings.set("enableAudio", true);
  settings.synchronize();
  kst::KSTNLogger::instance().setStderrLoggingEnabled(false);

  unsetenv("DBUS_SESSION_BUS_ADDRESS");  // the tray docks through XEmbed
  qputenv("QT_QPA_PLATFORM", "xcb");
  static int argc = 1;
  static char name[] = "app_session";
  static char* argv[] = {name, nullptr};
  QApplication app(argc, argv);
  kst::MainQueue::install(std::make_shared<kst::app::QtExecutor>());
  kst::app::installURLOpener();
  kst::app::AppDelegate delegate;
  delegate.setTerminate([] {});
  delegate.applicationDidFinishLaunching();
  auto& controller = kst::app::AppController::shared();
  auto engine = kst::MirroringEngine::sharedInstance();

  // One window of a session started from the panel (Return on "Start
  // Mirroring" once the TV is chosen) and left open on its status; -1 when
  // the session never started.
  auto appWindow = [&]() -> double {
    controller.showWidget();
    const bool ready = runUntil(
        [&] {
          auto current = kst::DMRManager::sharedInstance().currentDevice();
          QQuickItem* button = findItem("startStopButton");
          return controller.isWidgetShown() && current &&
                 current->friendlyName() == "Living Room" && button && button->isEnabled();
        },
        60);
    if (!ready) {
      std::fprintf(stderr, "app_session: the panel never offered Start Mirroring to Living Room\n");
      return -1;
    }
    controller.widgetPanel()->requestActivate();
    run(300);
    QTest::keyClick(controller.widgetPanel(), Qt::Key_Return);
    double cpu = -1;
    if (runUntil([&] { return engine->currentState() == kst::MirroringEngine::kStateMirroring; },
                 40)) {
      runUntil([&] { return !controller.isWidgetShown(); }, 5);
      controller.showWidget();  // left open on the status
      cpu = steadyCpu([] { return kst::bench::processCpuMs(getpid()); });
    }
    engine->stopMirroringWithCompletionBlock(nullptr);
    runUntil([&] { return engine->currentState() == kst::MirroringEngine::kStateIdle; }, 20);
    return cpu;
  };

  const double cpuAppBefore = appWindow();

  // The tool, to the same TV.
  double cpuSession = -1;
  {
    Child session = Child::spawn(
        {KST_MIRROR_SESSION_PATH, "--display", display, "--seconds", "60", "--interface",
         kst::test::kControlInterface, "--renderer", "Living Room", "--capabilities", capabilities},
        gLogDir + "/mirror_session.log");
    if (!kst::bench::sessionURL(session).empty())
      cpuSession = steadyCpu([&] { return session.cpuMs(); });
    session.finish();
  }

  const double cpuAppAfter = appWindow();
  const double cpuApp = cpuAppBefore > 0 && cpuAppAfter > 0 ? (cpuAppBefore + cpuAppAfter) / 2
                                                            : std::max(cpuAppBefore, cpuAppAfter);

  // The plain pipeline with the sound, one client pulling.
  double cpuFFmpeg = -1;
  {
    const uint16_t port = kst::bench::freePort();
    const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/live.ts";
    Child pipeline = kst::bench::startFFmpegPipeline(
        display, url, std::string(kDriverSink) + ".monitor", gLogDir + "/ffmpeg-pipeline.log");
    if (kst::bench::waitUntilListening(port, 20 * kNsPerSec)) {
      Child client =
          Child::spawn({"ffmpeg", "-nostdin", "-v", "quiet", "-i", url, "-f", "null", "-"});
      cpuFFmpeg = steadyCpu([&] { return pipeline.cpuMs(); });
      client.finish();
    }
    pipeline.finish();
  }

  auto ratio = [](double a, double b) { return a > 0 && b > 0 ? a / b : -1.0; };
  std::printf("cpu_ms_per_s_app %.1f\n", cpuApp);
  std::printf("cpu_ms_per_s_mirror_session %.1f\n", cpuSession);
  std::printf("cpu_ms_per_s_ffmpeg %.1f\n", cpuFFmpeg);
  std::printf("app_to_session_ratio %.3f\n", ratio(cpuApp, cpuSession));
  std::printf("app_to_ffmpeg_ratio %.3f\n", ratio(cpuApp, cpuFFmpeg));
  std::fflush(stdout);
  std::fprintf(stderr, "app_session: the app's windows %.1f and %.1f; logs in %s\n", cpuAppBefore,
               cpuAppAfter, gLogDir.c_str());
  return 0;
}

}  // namespace

int main() {
  if (getuid() != 0) {
    std::fprintf(stderr, "app_session: needs root for its private network pair\n");
    return 1;
  }
  auto ns = kst::test::PrivateNetwork::create(kst::test::Topology::kVethPair, "appbench");
  if (!ns) {
    std::fprintf(stderr, "app_session: no network namespace: %s\n",
                 kst::test::PrivateNetwork::lastError().c_str());
    return 1;
  }
  kst::test::EnterNamespace control(ns->controlNamespace());
  if (!control.ok()) return 1;
  kst::test::XvfbServer xvfb(kst::bench::kWidth, kst::bench::kHeight, 96, true);
  kst::test::PulseServer pulse(
      {{"kst.bench.speakers", "Speakers"}, {kDriverSink, "Kestrovia Audio"}});
  if (!xvfb.running() || !pulse.running()) {
    std::fprintf(stderr, "app_session: cannot start Xvfb or PulseAudio\n");
    return 1;
  }
  pulse.playTone(kDriverSink);
  const pid_t animator = startAnimator(xvfb.name());
  ns->spawn(
      {"gmediarender", "-I", kst::test::kRendererInterface, "-f", "Living Room", "-u",
       "6a1c0f3e-24e2-4e2d-9a57-" + std::to_string(200000000000 + getpid()), "--gstout-videopipe",
       "fakesink sync=true", "--gstout-audiopipe", "fakesink sync=true"},
      gLogDir + "/gmediarender.log");
  const pid_t wm = kst::test::startProcess({"openbox", "--sm-disable"}, gLogDir + "/openbox.log");
  const pid_t tray = kst::test::startProcess(
      {"trayer", "--edge", "top", "--align", "center", "--widthtype", "pixel", "--width", "100",
       "--height", "32", "--SetDockType", "true", "--SetPartialStrut", "true"},
      gLogDir + "/trayer.log");

  // The measuring runs in a child: the application's singletons are never torn
  // down, so it ends with _Exit, while this process stops every server and
  // helper it started, whatever the child did.
  const pid_t measuring = fork();
  if (measuring == 0) {
    setpgid(0, 0);  // with the programs it starts, ended as one group on a time-out
    std::_Exit(measure(xvfb.name()));
  }
  int status = -1;
  bool ended = false;
  for (int i = 0; i < kMeasureLimitSeconds * 10 && !ended; ++i) {
    ended = waitpid(measuring, &status, WNOHANG) == measuring;
    if (!ended) usleep(100'000);
  }
  if (!ended) {
    std::fprintf(stderr, "app_session: no figures after %d s; logs in %s\n", kMeasureLimitSeconds,
                 gLogDir.c_str());
    kill(-measuring, SIGKILL);
    waitpid(measuring, &status, 0);
  }
  kill(animator, SIGTERM);
  waitpid(animator, nullptr, 0);
  kst::test::StopProcess(tray);
  kst::test::StopProcess(wm);
  return ended && WIFEXITED(status) ? WEXITSTATUS(status) : 1;
}
