/*
 * Runs the application from launch to exit. Launch sets up the engine, settings, crash reports and
 * updater, then the tray icon, and hands itself to AppController, which is told to show the panel
 * a second later. Quitting goes back through the controller to stop the session and ends in the
 * replaceable terminate_ function, with a timer as a fallback.
 */
#include "app/AppDelegate.h"

#include <QCoreApplication>
#include <QIcon>
#include <mutex>

#include "app/AppController.h"
#include "app/AppLog.h"
#include "app/Assets.h"
#include "app/CrashReport.h"
#include "app/PlayVideoFileModel.h"
#include "app/SoftwareUpdater.h"
#include "engine/AudioDriverManager.h"
#include "engine/MirroringEngine.h"
#include "platform/MainQueue.h"
#include "platform/Paths.h"
#include "platform/Settings.h"

namespace kst::app {

AppDelegate::AppDelegate(QObject* parent) : QObject(parent) {
  // Defaults are registered once per process, however many delegates are constructed.
  static std::once_flag once;
  std::call_once(once, registerDefaultSettings);
  terminate_ = [] { QCoreApplication::quit(); };
}

AppDelegate::~AppDelegate() = default;

void AppDelegate::registerDefaultSettings() { kst::AppDelegate::registerDefaults(); }

void AppDelegate::setIsUpdateAvailable(bool value) {
  isUpdateAvailable_ = value;
  emit isUpdateAvailableChanged();  // observers see every write, as at launch
}

void AppDelegate::applicationDidFinishLaunching() {
  MirroringEngine::sharedInstance();
  AudioDriverManager::sharedInstance();
  auto& settings = Settings::standard();
  settings.registerDefaults({{"NSApplicationCrashOnExceptions", "YES"}});
  CrashReport::install(paths::logDirectory());
  settings.set("appRunsCount", settings.getInt("appRunsCount") + 1);
  setIsUpdateAvailable(false);
  setUpUpdater();
  // Has to be settled before the panel is first shown: the controller picks tray panel or normal
  // window by whether this item exists.
  if (QSystemTrayIcon::isSystemTrayAvailable()) statusItem_ = std::make_unique<QSystemTrayIcon>();
  AppController& controller = AppController::shared();
  controller.setAppDelegate(this);
  if (statusItem_) {
    QObject::connect(statusItem_.get(), &QSystemTrayIcon::activated, &controller,
                     [&controller](QSystemTrayIcon::ActivationReason reason) {
                       // Any activation other than a context click toggles the panel, a middle
                       // click included.
                       controller.toggleWidget(reason == QSystemTrayIcon::Context);
                     });
    const QIcon icon = Assets::icon("MenubarIcon");
    if (!icon.isNull()) statusItem_->setIcon(icon);
    statusItem_->show();
  }
  MainQueue::postAfter(1 * kNsPerSec, [] { AppController::shared().showWidget(); });
  AudioDriverManager::sharedInstance().changeAudioDriverToPreviousStart();
}

void AppDelegate::applicationWillTerminate() {
  // sharedIfMade avoids building the model at exit just to shut it down.
  appLog("applicationWillTerminate(_:)");
  // A running remux is aborted and its worker joined; remuxed copies go.
  if (PlayVideoFileModel* play = PlayVideoFileModel::sharedIfMade()) play->shutdown();
  MirroringEngine::sharedInstance()->stopStreamGeneration();
}

void AppDelegate::quit() {
  appLog("quit(_:) - User quits the app");
  quitInProgress_ = true;
  // Both callbacks below can run after the delegate is gone, so they check this pointer first.
  QPointer<AppDelegate> self(this);
  AppController::shared().stopActivitiesWithCompletionBlock([self] {
    // An idle engine completes inside the call above. Posting keeps terminate() out of quit()'s
    // own call stack, which may be a window's close event.
    MainQueue::post([self] {
      if (!self) return;
      self->quitInProgress_ = false;
      self->terminate();
    });
  });
  // If the engine confirms after 1.2 s, the flag is already false at 3 s and this does nothing. If
  // it has not confirmed, the flag is still true and the application ends anyway.
  MainQueue::postAfter(3 * kNsPerSec, [self] {
    if (self && self->quitInProgress_) self->terminate();
  });
}

void AppDelegate::setUpUpdater() {
  if (updater_) return;
  updater_ = std::make_unique<SoftwareUpdater>();
  updater_->start();
}

void AppDelegate::checkForUpdates() {
  if (updater_) updater_->checkForUpdates();
}

bool AppDelegate::applicationShouldHandleReopen() {
  AppController::shared().showWidget();
  return true;
}

void AppDelegate::terminate() {
  if (terminate_) terminate_();
}

}  // namespace kst::app
