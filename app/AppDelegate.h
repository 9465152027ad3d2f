// The application delegate: registered defaults, the launch sequence, re-open
// and the quit sequence. One per process, on the GUI thread. The class
// operations (name, folders, links) come from the library's AppDelegate.
#pragma once

#include <QObject>
#include <QPointer>
#include <QSystemTrayIcon>
#include <functional>
#include <memory>

#include "KSTNCommon/AppDelegate.h"

namespace kst::app {

class SoftwareUpdater;

class AppDelegate : public QObject, public kst::AppDelegate {
  Q_OBJECT
  Q_PROPERTY(bool isUpdateAvailable READ isUpdateAvailable WRITE setIsUpdateAvailable NOTIFY
                 isUpdateAvailableChanged)

 public:
  explicit AppDelegate(QObject* parent = nullptr);
  ~AppDelegate() override;

  // The launch sequence. The tray icon is made only when a tray host runs.
  void applicationDidFinishLaunching();
  // Logs and stops the engine's stream generation (the end of every quit path).
  void applicationWillTerminate();
  // The quit sequence: stop a running session, then terminate; a fallback
  // terminates 3.0 s later when the engine never confirms.
  void quit();
  // A second launch asked this one to show itself.
  bool applicationShouldHandleReopen();
  // The user-initiated update check, shown in the panel's update dialog.
  void checkForUpdates();
  // Makes the software updater and schedules its checks (part of the launch).
  void setUpUpdater();
  SoftwareUpdater* updater() const { return updater_.get(); }

  QSystemTrayIcon* statusItem() const { return statusItem_.get(); }
  bool isUpdateAvailable() const { return isUpdateAvailable_; }
  void setIsUpdateAvailable(bool value);
  bool isQuitInProgress() const { return quitInProgress_; }

  // What ends the application (QCoreApplication::quit); tests replace it.
  void setTerminate(std::function<void()> terminate) { terminate_ = std::move(terminate); }

  static void registerDefaultSettings();

 signals:
  void isUpdateAvailableChanged();

 private:
  void terminate();

  std::unique_ptr<QSystemTrayIcon> statusItem_;
  std::unique_ptr<SoftwareUpdater> updater_;
  bool isUpdateAvailable_ = false;
  bool quitInProgress_ = false;
  std::function<void()> terminate_;
};

}  // namespace kst::app
