// The program entry: a tray application whose panel shows every screen.
#include <QApplication>
#include <QSurfaceFormat>
#include <cstdio>
#include <cstdlib>
#include <memory>

#include "app/AppController.h"
#include "app/AppDelegate.h"
#include "app/AppLog.h"
#include "app/BulletinPage.h"
#include "app/CrashReport.h"
#include "app/QtExecutor.h"
#include "app/SingleInstance.h"
#include "drivers/DriverFinders.h"
#include "platform/MainQueue.h"
#include "platform/Settings.h"

int main(int argc, char** argv) {
  const char* display = std::getenv("DISPLAY");
  if (!display || !*display) {
    std::fprintf(stderr, "kestrovia: no X display: set DISPLAY to the X11 display to use\n");
    return 1;
  }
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

  kst::MainQueue::install(std::make_shared<QtExecutor>());
  installURLOpener();

  kst::installDriverFinders();
  AppDelegate delegate;
  SingleInstance instance;
  if (!instance.listen([&delegate] { delegate.applicationShouldHandleReopen(); }))
    appLog("WARNING: another launch cannot reach this one: " + SingleInstance::socketPath());
  CrashReport::onTerminationSignal([] { QCoreApplication::quit(); });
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
