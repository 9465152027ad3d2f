// The program entry: a tray application whose panel shows every screen.
#include <QApplication>
#include <QSurfaceFormat>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <utility>

#include "app/AppController.h"
#include "app/AppDelegate.h"
#include "app/AppLog.h"
#include "app/BulletinPage.h"
#include "app/CrashReport.h"
#include "app/QtExecutor.h"
#include "app/SingleInstance.h"
#include "drivers/FamilyDrivers.h"
#include "platform/MainQueue.h"
#include "platform/Settings.h"

namespace {

// Ends the process without running the static destructors (see main).
struct EndWithoutStaticDestructors {
  // exit(1) of Qt's X11 plugin: the display connection broke.
  static constexpr int kDisplayGoneStatus = 1;
  EndWithoutStaticDestructors() = default;
  EndWithoutStaticDestructors(const EndWithoutStaticDestructors&) = delete;
  EndWithoutStaticDestructors& operator=(const EndWithoutStaticDestructors&) = delete;
  ~EndWithoutStaticDestructors() {
    kst::Settings::standard().synchronize();
    std::fflush(nullptr);
    std::_Exit(kDisplayGoneStatus);
  }
};

}  // namespace

int main(int argc, char** argv) {
  const char* display = std::getenv("DISPLAY");
  if (!display || !*display) {
    std::fprintf(stderr, "kestrovia: no X display: set DISPLAY to the X11 display to use\n");
    return 1;
  }
  // A write to a connection the other end closed (the X server that went
  // away, a TV) fails with EPIPE where it is made; it never ends the program.
  std::signal(SIGPIPE, SIG_IGN);
  // The panel's corners are transparent.
  QSurfaceFormat format = QSurfaceFormat::defaultFormat();
  format.setAlphaBufferSize(8);
  QSurfaceFormat::setDefaultFormat(format);
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "xcb");
  kst::app::BulletinPage::initializeWebEngine();  // before the application object
  QApplication application(argc, argv);
  QApplication::setApplicationName(QStringLiteral("Kestrovia"));
  QApplication::setQuitOnLastWindowClosed(false);

  using namespace kst::app;
  if (SingleInstance::askRunningInstanceToShow()) return 0;
  // From here on the library's threads run to the end of the process, using
  // objects of static storage. Qt's X11 plugin ends the process with exit(1)
  // when the display connection breaks (the X server went away); exit() would
  // then destroy those objects under the running threads. The GUI thread's
  // thread-local objects are destroyed first of all in exit(): this one ends
  // the process at once instead, as main's own end below does.
  static thread_local EndWithoutStaticDestructors endOnExit;
  (void)endOnExit;

  kst::MainQueue::install(std::make_shared<QtExecutor>());
  installURLOpener();

  kst::installDrivers();
  AppDelegate delegate;
  SingleInstance instance;
  if (!instance.listen([&delegate] { delegate.applicationShouldHandleReopen(); }))
    appLog("WARNING: another launch cannot reach this one: " + SingleInstance::socketPath());
  // SIGTERM and SIGINT quit as the menu's "Quit" does: the session stops (the
  // TV told to stop, the sound output given back) before the application
  // ends. A second signal ends it at once.
  CrashReport::onTerminationSignal([&delegate, asked = false]() mutable {
    if (std::exchange(asked, true)) return QCoreApplication::quit();
    delegate.quit();
  });
  QObject::connect(&application, &QCoreApplication::aboutToQuit, &delegate,
                   [&delegate] { delegate.applicationWillTerminate(); });
  delegate.applicationDidFinishLaunching();
  const int status = QApplication::exec();
  kst::Settings::standard().synchronize();
  // The library's threads outlive main's objects; end without running their
  // destructors out of order.
  std::fflush(nullptr);
  std::_Exit(status);
}
