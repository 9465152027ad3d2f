// The main screen's state and operations: one per MainScreen.qml instance,
// so every visit starts again from the initial values. It chooses the TV
// (stopping a running session first), opens an other TV's brand page, starts
// a new search, remembers the mode in "lastUsedMainWindowTab" and runs the
// main content's handlers while that content shows. GUI thread only.
#pragma once

#include <QMetaObject>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QVariantMap>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/DeviceManagerModel.h"
#include "platform/NotificationCenter.h"

namespace kst {
class DMRManager;
class MirroringEngine;
}  // namespace kst

namespace kst::app {

class PlayVideoFileModel;
class MirroringEngineModel;
class MirrorScreenModel;

class MainScreen : public QObject {
  Q_OBJECT
  Q_PROPERTY(QObject* deviceManager READ deviceManagerObject WRITE setDeviceManagerObject NOTIFY
                 deviceManagerChanged)
  Q_PROPERTY(QObject* screen MEMBER screen_ NOTIFY screenChanged)
  Q_PROPERTY(int actionMode READ actionMode WRITE setActionMode NOTIFY actionModeChanged)
  Q_PROPERTY(bool showInstallNativePlayer READ showInstallNativePlayer WRITE
                 setShowInstallNativePlayer NOTIFY showInstallNativePlayerChanged)
  Q_PROPERTY(bool showRokuLimitedInstructions READ showRokuLimitedInstructions WRITE
                 setShowRokuLimitedInstructions NOTIFY showRokuLimitedInstructionsChanged)
  Q_PROPERTY(int rokuCurrentPage MEMBER rokuCurrentPage_ NOTIFY rokuCurrentPageChanged)
  Q_PROPERTY(bool isShowingAllowConnectionAlert MEMBER isShowingAllowConnectionAlert_ NOTIFY
                 isShowingAllowConnectionAlertChanged)
  Q_PROPERTY(bool showConnectionDeniedAlert MEMBER showConnectionDeniedAlert_ NOTIFY
                 showConnectionDeniedAlertChanged)
  Q_PROPERTY(int mirroringErrorAlert READ mirroringErrorAlert NOTIFY mirroringErrorAlertChanged)
  Q_PROPERTY(QString errorAlertTitle READ errorAlertTitle NOTIFY mirroringErrorAlertChanged)
  Q_PROPERTY(QString errorAlertMessage READ errorAlertMessage NOTIFY mirroringErrorAlertChanged)
  Q_PROPERTY(
      QString deniedAlertMessage READ deniedAlertMessage NOTIFY showConnectionDeniedAlertChanged)
  Q_PROPERTY(bool isUpdateAvailable READ isUpdateAvailable NOTIFY isUpdateAvailableChanged)
  Q_PROPERTY(QString statusText READ statusText NOTIFY statusTextChanged)
  Q_PROPERTY(QString applicationName READ applicationName CONSTANT)
  Q_PROPERTY(QString tutorialURL READ tutorialURL CONSTANT)

 public:
  enum ActionMode { MirrorScreen = 0, PlayVideoFile = 1 };
  Q_ENUM(ActionMode)
  static constexpr const char* kLastUsedTabKey = "lastUsedMainWindowTab";

  explicit MainScreen(QObject* parent = nullptr);
  ~MainScreen() override;

  // 1 gives the play-file mode; every other value, a text or none the mirror mode.
  static ActionMode actionModeFromStored(const std::optional<nlohmann::json>& stored);

  DeviceManagerModel* deviceManager() const { return deviceManager_; }
  void setDeviceManager(DeviceManagerModel* model);
  QObject* deviceManagerObject() const { return deviceManager_; }
  void setDeviceManagerObject(QObject* model) {
    setDeviceManager(qobject_cast<DeviceManagerModel*>(model));
  }
  // The engine whose session a choice stops; the process's engine unless set.
  void setEngine(std::shared_ptr<MirroringEngine> engine) { engine_ = std::move(engine); }
  // The engine's view model; without one, the shared one unless an engine was given.
  void setMirroringEngineModel(MirroringEngineModel* model) { mirroringModel_ = model; }
  MirroringEngineModel* mirroringEngineModel() const;
  // The mirror mode's model, chosen the same way.
  void setMirrorScreenModel(MirrorScreenModel* model);
  MirrorScreenModel* mirrorScreenModel() const;

  int actionMode() const { return actionMode_; }
  void setActionMode(int mode);
  bool showInstallNativePlayer() const { return showInstallNativePlayer_; }
  void setShowInstallNativePlayer(bool value);
  bool showRokuLimitedInstructions() const { return showRokuLimitedInstructions_; }
  void setShowRokuLimitedInstructions(bool value);
  const std::optional<std::string>& samsungConnectProductCap() const {
    return samsungConnectProductCap_;
  }
  bool showedDeniedAlertOnce() const { return showedDeniedAlertOnce_; }

  // The engine's error alert: its kind (0 none), and the texts of the one held.
  enum ErrorAlert {
    NoErrorAlert,
    PlaybackFailed,
    NetworkIssue,
    ConnectionFailed,
    ScreenRecordingPermission
  };
  Q_ENUM(ErrorAlert)
  int mirroringErrorAlert() const { return errorAlert_; }
  QString errorAlertTitle() const;
  QString errorAlertMessage() const;
  QString deniedAlertMessage() const;
  static QString settingsPathForProductCap(const std::optional<std::string>& productCap);
  void handleMirroringEngineError(const Notification& notification);
  void handleUnauthorizedDevice(const Notification& notification);
  Q_INVOKABLE void closeErrorAlert();
  // The build's tutorial page (WebLinks); empty: the alerts offer none.
  QString tutorialURL() const;
  Q_INVOKABLE void openTutorial();
  bool isUpdateAvailable() const { return isUpdateAvailable_; }
  QString statusText() const;
  QString applicationName() const;

  void selectDevice(const std::shared_ptr<KSTNRendererDevice>& device);
  // The menu's items: a supported TV by its row, an other TV's brand page by its row.
  Q_INVOKABLE void selectDeviceAt(int index);
  Q_INVOKABLE void openOtherDeviceAt(int index);
  Q_INVOKABLE void reloadDevices();
  Q_INVOKABLE void openBrandPage(const QString& alias);
  Q_INVOKABLE void showTVDetectionHelp();
  Q_INVOKABLE void installUpdate();
  void checkBulletinIfIdle();
  void handleAppear();
  // The main content came on screen / gave way to an instruction page.
  Q_INVOKABLE void mainContentAppeared();
  Q_INVOKABLE void mainContentGone();
  bool isMainContentShown() const { return mainContentShown_; }

  // The brand page for an other TV's alias; empty when no row holds it or the
  // build names no base for the pages.
  static QString brandPageURL(const QString& alias);

  // ---- the receiver-app installation page (InstructionPages.cpp) ----
  struct InstallPage {
    QString title, body;
    bool skip = false;                  // "Skip" offered
    bool installInBrowser = false;      // "Install in Browser" offered (Roku)
    bool requestsInstallation = false;  // the TV is asked to open its store page on appearing
  };
  // The page for a TV (none: the generic page); without a manager nothing is offered.
  static InstallPage installPageFor(const std::shared_ptr<KSTNRendererDevice>& device,
                                    const DMRManager* manager);
  // For the page: "title", "body", "skip", "installInBrowser".
  Q_INVOKABLE QVariantMap installPage() const;
  Q_INVOKABLE void installPageAppeared();
  Q_INVOKABLE void skipInstallation();
  Q_INVOKABLE void openChannelStorePage();
  // The play-file flow raised the page: "Skip" then starts no mirroring session.
  void showInstallPageForPlayFile();
  bool isInstallPageForPlayFile() const { return installPageForPlayFile_; }
  // ---- the Roku limited-access pages (InstructionPages.cpp) ----
  struct RokuLine {
    const char* text;
    const char* bold;  // set in bold at its first occurrence; may be empty
  };
  struct RokuStep {
    const char* title;
    RokuLine first, second;
  };
  static constexpr int kRokuPageCount = 3;
  static const RokuStep (&rokuAccessSteps())[kRokuPageCount];
  // The line as styled text: escaped, and each bold word's first occurrence in <b>.
  static QString styledLine(const QString& line, const QStringList& boldWords);
  // For the page p: "step", "title", "first", "second" (styled), "image".
  Q_INVOKABLE QVariantMap rokuStep(int page) const;
  Q_INVOKABLE void rokuPagesAppeared();
  Q_INVOKABLE void showPreviousRokuPage();
  Q_INVOKABLE void showNextRokuPage();
  Q_INVOKABLE void cancelRokuAccessPages();
  Q_INVOKABLE void finishRokuAccessPages();
  int rokuCurrentPage() const { return rokuCurrentPage_; }

 signals:
  void deviceManagerChanged();
  void screenChanged();
  void actionModeChanged();
  void showInstallNativePlayerChanged();
  void showRokuLimitedInstructionsChanged();
  void rokuCurrentPageChanged();
  void isShowingAllowConnectionAlertChanged();
  void showConnectionDeniedAlertChanged();
  void isUpdateAvailableChanged();
  void mirroringErrorAlertChanged();
  void statusTextChanged();

 private:
  void setIsUpdateAvailable(bool value);
  void setRokuCurrentPage(int page);
  void handleDeviceList();
  void subscribeAlerts();
  std::shared_ptr<MirroringEngine> engine() const;

  QPointer<DeviceManagerModel> deviceManager_;
  QObject* screen_ = nullptr;
  std::shared_ptr<MirroringEngine> engine_;
  MirroringEngineModel* mirroringModel_ = nullptr;
  MirrorScreenModel* mirrorModel_ = nullptr;
  int actionMode_ = MirrorScreen;
  bool showInstallNativePlayer_ = false;
  bool showRokuLimitedInstructions_ = false;
  int rokuCurrentPage_ = 0;
  bool installPageForPlayFile_ = false;
  std::optional<std::string> samsungConnectProductCap_;
  bool isShowingAllowConnectionAlert_ = false;
  bool showConnectionDeniedAlert_ = false;
  bool showedDeniedAlertOnce_ = false;
  bool isUpdateAvailable_ = false;
  bool mainContentShown_ = false;
  std::vector<QMetaObject::Connection> handlers_;
  int errorAlert_ = NoErrorAlert;
  QString errorDeviceName_, errorAppName_;
  Subscription engineErrorSubscription_, unauthorizedSubscription_;
};

// The QML types of the application ("Kestrovia" 1.0): MainScreen and the
// DeviceManagerModel singleton (the process's, made when QML first asks).
void registerQmlTypes();

}  // namespace kst::app
