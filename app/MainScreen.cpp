/*
 * Runs the main screen: it chooses the TV, remembers the last tab, raises the error and permission
 * alerts, and turns the play model's requests into instruction pages. Signals and notifications
 * are followed between mainContentAppeared() and mainContentGone(), which pair up and tolerate
 * repeated calls. A new TV passes through selectDevice(), which lets a running mirroring session
 * end before the device changes. The engine and its models may be set from outside; otherwise the
 * shared ones serve, but a set engine without models leaves those models null.
 */
#include "app/MainScreen.h"

#include <QCoreApplication>
#include <QJSEngine>
#include <QQmlEngine>
#include <array>

#include "KSTNCommon/WebLinks.h"
#include "KSTNDLNA/Control/KSTNTaskManager.h"
#include "KSTNDLNA/Control/Kestrovia.h"
#include "KSTNModel/KSTNFamilyTraits.h"
#include "app/AppController.h"
#include "app/AppDelegate.h"
#include "app/AppLog.h"
#include "app/BulletinPage.h"
#include "app/ForwardModels.h"
#include "app/InfoScreens.h"
#include "app/MirrorScreen.h"
#include "app/MirrorScreenModel.h"
#include "app/MirroringEngineModel.h"
#include "app/Navigator.h"
#include "app/PlayVideoFile.h"
#include "engine/DMRManager.h"
#include "engine/MirroringEngine.h"
#include "platform/MainQueue.h"
#include "platform/Settings.h"

namespace kst::app {
MainScreen::MainScreen(QObject* parent) : QObject(parent) {}

// Drops the connections and notification subscriptions while the members they use still exist.
MainScreen::~MainScreen() { mainContentGone(); }

MainScreen::ActionMode MainScreen::actionModeFromStored(
    const std::optional<nlohmann::json>& stored) {
  // The type is checked first because get() throws on a JSON value of an unsuitable type. Just the
  // integer 1 selects the file tab; a missing value, the text "1" or 1.0 falls back to mirroring.
  if (stored && stored->is_number_integer() && stored->get<int64_t>() == 1) return PlayVideoFile;
  return MirrorScreen;
}

void MainScreen::setDeviceManager(DeviceManagerModel* model) {
  if (model == deviceManager_) return;
  // Taken before mainContentGone(), which resets the flag. Leaving and re-entering moves the
  // device-list connection from the old model to the new one, and also repeats the work of
  // handleAppear().
  const bool shown = mainContentShown_;
  if (shown) mainContentGone();
  deviceManager_ = model;
  emit deviceManagerChanged();
  if (shown) mainContentAppeared();
}

std::shared_ptr<MirroringEngine> MainScreen::engine() const {
  return engine_ ? engine_ : MirroringEngine::sharedInstance();
}

MirroringEngineModel* MainScreen::mirroringEngineModel() const {
  if (mirroringModel_) return mirroringModel_;
  // With an engine set from outside, the shared model is withheld so that calls do not reach a
  // different engine through it. Callers must therefore check for null.
  return engine_ ? nullptr : &MirroringEngineModel::shared();
}

void MainScreen::setMirrorScreenModel(MirrorScreenModel* model) {
  mirrorModel_ = model;
  // Changes of the mirroring text are passed on as changes of this screen's status text. The
  // unique connection keeps a second call with the same model from doubling the signal.
  if (model)
    connect(model, &MirrorScreenModel::mirroringStatusTextChanged, this,
            &MainScreen::statusTextChanged, Qt::UniqueConnection);
}

MirrorScreenModel* MainScreen::mirrorScreenModel() const {
  if (mirrorModel_) return mirrorModel_;
  return engine_ ? nullptr : &MirrorScreenModel::shared();
}

void MainScreen::setActionMode(int mode) {
  // Any number other than PlayVideoFile is taken as MirrorScreen, so an unknown mode from the
  // caller is neither kept nor stored.
  mode = mode == PlayVideoFile ? PlayVideoFile : MirrorScreen;
  if (mode == actionMode_) return;
  actionMode_ = mode;
  emit actionModeChanged();
  // The tab is written to the settings just while the main content shows, and an unchanged mode
  // has already returned above.
  if (mainContentShown_) Settings::standard().set(kLastUsedTabKey, mode);
}

void MainScreen::setShowInstallNativePlayer(bool value) {
  // Cleared ahead of the equality check, so a call with false drops the play-file mark even when
  // the page is already hidden.
  if (!value) installPageForPlayFile_ = false;
  if (value == showInstallNativePlayer_) return;
  showInstallNativePlayer_ = value;
  emit showInstallNativePlayerChanged();
}

void MainScreen::setShowRokuLimitedInstructions(bool value) {
  if (value == showRokuLimitedInstructions_) return;
  showRokuLimitedInstructions_ = value;
  emit showRokuLimitedInstructionsChanged();
}

void MainScreen::setIsUpdateAvailable(bool value) {
  if (value == isUpdateAvailable_) return;
  isUpdateAvailable_ = value;
  emit isUpdateAvailableChanged();
}

// Mirroring has priority: the file player's status appears when there is no mirroring text, or no
// mirroring model to ask.
QString MainScreen::statusText() const {
  QString mirroring = mirrorScreenModel() ? mirrorScreenModel()->mirroringStatusText() : QString();
  if (!mirroring.isEmpty()) return mirroring;
  return PlayVideoFileModel::shared().statusText();
}

QString MainScreen::applicationName() const {
  return QString::fromStdString(AppDelegate::applicationName());
}

// ---- the TV picker ----

void MainScreen::selectDevice(const std::shared_ptr<KSTNRendererDevice>& device) {
  if (!deviceManager_) return;
  DMRManager* manager = &deviceManager_->manager();
  const auto alias = device ? device->alias() : std::nullopt;
  // A missing alias matches neither name. Choosing a Samsung TV records the capability text that
  // deniedAlertMessage() later turns into a settings path, and lets the denied alert appear once
  // more. Choosing another make leaves both as they were.
  if (alias == std::optional<std::string>(aliases::kSamsungTV) ||
      alias == std::optional<std::string>(aliases::kSamsungTVNative)) {
    samsungConnectProductCap_ = device->productCap();
    showedDeniedAlertOnce_ = false;
  }
  auto running = engine();
  if (running && running->currentState() != MirroringEngine::kStateIdle) {
    // The TV changes once the session has ended; nothing starts again by itself.
    // The engine keeps only the latest completion, so a later choice wins.
    running->stopMirroringWithCompletionBlock([manager, device] {
      // The completion hops to the main queue before it touches the manager. It holds the device
      // by shared pointer and does not use this screen, so the change still happens if the screen
      // has gone, but the manager must outlive the wait.
      MainQueue::post([manager, device] { manager->setCurrentDevice(device); });
    });
    return;
  }
  manager->setCurrentDevice(device);
}

void MainScreen::selectDeviceAt(int index) {
  if (!deviceManager_) return;
  // A row without a device is ignored here, whereas selectDevice(nullptr) would hand the null on
  // to the manager.
  if (auto device = deviceManager_->supportedDevicesModel()->deviceAt(index)) selectDevice(device);
}

// These TVs are not selected; a click opens the maker's page instead, and does nothing when the
// alias has none.
void MainScreen::openOtherDeviceAt(int index) {
  if (!deviceManager_) return;
  if (auto device = deviceManager_->otherDevicesModel()->deviceAt(index))
    openBrandPage(QString::fromStdString(device->alias().value_or("")));
}

void MainScreen::reloadDevices() { Kestrovia::reloadDevices(); }

// Joins the base address and the maker's page with a slash, adding one if the base lacks it. An
// empty result means there is nothing to open: no alias, no base address, or no page for that
// family.
QString MainScreen::brandPageURL(const QString& alias) {
  QString base = QString::fromStdString(WebLinks::current().tvPages);
  if (alias.isEmpty() || base.isEmpty()) return {};
  if (!base.endsWith(QLatin1Char('/'))) base += QLatin1Char('/');
  // The maker's page of a TV we find but do not drive, under the build's base address.
  const auto page = family::of(alias.toStdString()).brandPage;
  if (page.empty()) return {};
  return base + QString::fromUtf8(page.data(), static_cast<qsizetype>(page.size()));
}

void MainScreen::openBrandPage(const QString& alias) {
  const QString url = brandPageURL(alias);
  if (!url.isEmpty()) openURL(url);
}

void MainScreen::showTVDetectionHelp() {
  // Works when the screen object is a Navigator; for any other object, or none, the cast gives
  // null and the call does nothing.
  if (auto* navigator = qobject_cast<Navigator*>(screen_)) navigator->show("tvDetectionHelp");
}

// ---- appearance and handlers ----

void MainScreen::installUpdate() {
  if (AppDelegate* delegate = AppController::shared().appDelegate()) delegate->checkForUpdates();
}

void MainScreen::checkBulletinIfIdle() {
  auto running = engine();
  if (!running) return;
  // The test is run here and also handed to the checker, so it can be asked again later. It holds
  // the engine weakly: a pending check does not keep the engine alive, and an engine that has gone
  // counts as not idle.
  auto idle = [weak = std::weak_ptr<MirroringEngine>(running)] {
    auto engine = weak.lock();
    return engine && engine->currentState() == MirroringEngine::kStateIdle &&
           !PlayVideoFileModel::shared().isPlayingFile();
  };
  if (idle()) BulletinChecker::checkForBulletin(screen_, idle);
}

void MainScreen::handleAppear() {
  // Goes through the setter instead of relying on the fallback in mirrorScreenModel(), because the
  // setter also connects the status text. An engine set from outside rules the shared model out.
  if (!mirrorModel_ && !engine_) setMirrorScreenModel(&MirrorScreenModel::shared());
  if (auto* model = mirroringEngineModel()) {
    model->refreshAvailableDisplays();
    model->refreshAvailableWindows();
  }
  // Restores the stored tab. Before the first choice nothing is stored, and actionModeFromStored()
  // answers with mirroring.
  setActionMode(actionModeFromStored(Settings::standard().object(kLastUsedTabKey)));
  checkBulletinIfIdle();
  AppDelegate* delegate = AppController::shared().appDelegate();
  setIsUpdateAvailable(delegate && delegate->isUpdateAvailable());
}

void MainScreen::mainContentAppeared() {
  if (mainContentShown_) return;
  // Set before subscribeAlerts() and handleAppear(): alerts are handled, and the tab is saved,
  // just while this flag is true. It also turns a second call into a no-op.
  mainContentShown_ = true;
  subscribeAlerts();
  handleAppear();
  // The update flag: its value now, then every change.
  if (AppDelegate* delegate = AppController::shared().appDelegate()) {
    QPointer<AppDelegate> guard(delegate);
    handlers_.push_back(
        connect(delegate, &AppDelegate::isUpdateAvailableChanged, this, [this, guard] {
          if (guard) setIsUpdateAvailable(guard->isUpdateAvailable());
        }));
    // Read after connecting, so a change that falls between the two steps is not lost.
    setIsUpdateAvailable(delegate->isUpdateAvailable());
  } else {
    setIsUpdateAvailable(false);
  }
  // The play model asks for an instruction page: take the request, clear its flag.
  auto& play = PlayVideoFileModel::shared();
  handlers_.push_back(
      connect(&play, &PlayVideoFileModel::showInstallNativePlayerChanged, this, [this, &play] {
        // Clearing the flag below can raise the same signal again; this check ends that second
        // call. The page is opened first and the request cleared after it has been taken.
        if (!play.showInstallNativePlayer()) return;
        showInstallPageForPlayFile();
        play.setShowInstallNativePlayer(false);
      }));
  handlers_.push_back(
      connect(&play, &PlayVideoFileModel::showRokuLimitedInstructionsChanged, this, [this, &play] {
        if (!play.showRokuLimitedInstructions()) return;
        setShowRokuLimitedInstructions(true);
        play.setShowRokuLimitedInstructions(false);
      }));
  handlers_.push_back(
      connect(&play, &PlayVideoFileModel::statusTextChanged, this, &MainScreen::statusTextChanged));
  if (deviceManager_) {
    // Kept in handlers_ like the others, so mainContentGone() cuts the link to this model before
    // setDeviceManager() replaces it.
    handlers_.push_back(connect(deviceManager_, &DeviceManagerModel::supportedDevicesChanged, this,
                                [this] { handleDeviceList(); }));
    handleDeviceList();  // the list present now
  }
}

// Undoes mainContentAppeared(). A repeated call finds an empty list and released subscriptions, so
// the destructor can call it whatever happened before. Clearing the flag also discards
// notifications that are already queued but not yet handled.
void MainScreen::mainContentGone() {
  for (auto& c : handlers_) disconnect(c);
  handlers_.clear();
  engineErrorSubscription_.reset();
  unauthorizedSubscription_.reset();
  mainContentShown_ = false;
}

void MainScreen::subscribeAlerts() {
  // Posted on any thread; handled on ours, and only while the main content shows.
  QPointer<MainScreen> self(this);
  // Wraps a member handler in an observer that queues it to the application object's thread. The
  // application serves as the context so that the posting thread need not touch this screen, and
  // the notification is copied because the handler runs after the poster has moved on.
  auto onOwnThread = [self](void (MainScreen::*handler)(const Notification&)) {
    return [self, handler](const Notification& n) {
      QMetaObject::invokeMethod(
          QCoreApplication::instance(),
          [self, handler, n] {
            // Both conditions are tested on delivery, not on posting: the screen may have been
            // destroyed or hidden in between.
            if (self && self->mainContentShown_) (self.data()->*handler)(n);
          },
          Qt::QueuedConnection);
    };
  };
  auto& center = NotificationCenter::defaultCenter();
  engineErrorSubscription_ = center.observe(MirroringEngine::kErrorNotification,
                                            onOwnThread(&MainScreen::handleMirroringEngineError));
  unauthorizedSubscription_ = center.observe(KSTNTaskManager::kUnauthorizedNotification,
                                             onOwnThread(&MainScreen::handleUnauthorizedDevice));
}

void MainScreen::handleMirroringEngineError(const Notification& notification) {
  // The code is fetched by key and type; when no such value is present there is nothing to
  // classify, so the event is logged and dropped.
  const int* code = notification.info<int>(MirroringEngine::kErrorCodeKey);
  if (!code) {
    appLog("WARNING: MirroringEngine error without any code");
    return;
  }
  DMRManager::DevicePtr device =
      deviceManager_ ? deviceManager_->manager().currentDevice() : nullptr;
  // A missing device, a missing name and an empty name all end in the same placeholder text.
  const auto name = device ? device->friendlyName() : std::nullopt;
  const QString deviceName =
      name && !name->empty() ? QString::fromStdString(*name) : QStringLiteral("<no device>");
  int alert = NoErrorAlert;
  // Codes 101 and 102 share one alert. A code without a case, such as 105, returns at once and
  // leaves an alert already on screen untouched.
  switch (*code) {
    case 101:
    case 102:
      alert = PlaybackFailed;
      break;
    case 103:
      alert = NetworkIssue;
      break;
    case 104:
      alert = ConnectionFailed;
      break;
    case 106:
      appLog("MirroringEngine ERROR with code 106. Show the Screen Recording permission request.");
      alert = ScreenRecordingPermission;
      break;
    default:
      return;
  }
  // The names are stored with the alert, so its text still speaks of the TV that was current at
  // the time of the error after another is chosen. The signal is sent even for the same alert
  // number, since the device name may differ.
  errorAlert_ = alert;
  errorDeviceName_ = deviceName;
  errorAppName_ = applicationName();
  emit mirroringErrorAlertChanged();
}

void MainScreen::closeErrorAlert() {
  // Closing twice emits once. The stored names stay, but title and message are empty without an
  // alert.
  if (errorAlert_ == NoErrorAlert) return;
  errorAlert_ = NoErrorAlert;
  emit mirroringErrorAlertChanged();
}

QString MainScreen::errorAlertTitle() const {
  // Three alerts share this title and are told apart by their message.
  switch (errorAlert_) {
    case PlaybackFailed:
    case NetworkIssue:
    case ConnectionFailed:
      return tr("Failed playback at %1.").arg(errorDeviceName_);
    case ScreenRecordingPermission:
      return tr("Allow %1 to share your screen to TV").arg(errorAppName_);
    default:
      return {};
  }
}

QString MainScreen::errorAlertMessage() const {
  // Without an FAQ page the alerts end before the pointer to it.
  const QString faqURL = QString::fromStdString(WebLinks::current().faq);
  // Built ahead of the switch because two alerts, failed playback and failed connection, end with
  // it. The other two do not mention the FAQ.
  const QString faq =
      faqURL.isEmpty()
          ? QString()
          : "\n\n" + tr("If you need additional assistance, please check the FAQ on our website:") +
                "\n" + faqURL;
  switch (errorAlert_) {
    case PlaybackFailed:
      return tr("Please try again. If mirroring still does not work, please restart your Mac, TV, "
                "and the network router.") +
             faq;
    // The messages are joined from separately translated paragraphs. arg() binds to the paragraph
    // it follows, so the application name is filled in the firewall text and nowhere else.
    case NetworkIssue:
      return tr("It looks like the TV cannot reach the application. Please make sure the TV is "
                "connected to the same local IP network as the computer, connect both to the "
                "same router.") +
             "\n\n" + tr("Please close any open dialogues or menus on the TV.") + "\n\n" +
             tr("DO NOT start the Screen Mirroring app on your TV and do NOT change the source to "
                "Screen Mirroring.") +
             "\n\n" +
             tr("Please also check your firewall settings. Go to System Preferences… -> Security & "
                "Privacy -> Firewall tab. Click the lock and enter your password to enable "
                "changes. Then click the button Firewall Options… Make sure %1 is allowed to "
                "receive incoming network connections: if it is present in the applications "
                "list, \"Allow incoming connections\" must be chosen for it; if it is not present "
                "in the list, add it or check the option \"Automatically allow signed software to "
                "receive incoming connections\". Quit the application and launch it again.")
                 .arg(errorAppName_) +
             "\n\n" +
             tr("Sometimes it helps to restart the computer, the TV, and the network router.");
    case ConnectionFailed:
      return tr("The connection between your Mac and your TV failed. Please check the "
                "following:") +
             "\n\n" +
             tr("  1. Make sure there is sufficient bandwidth on your local network. Preferably "
                "connect the TV to your router with a LAN Cable. Alternatively, use an \"AC\" "
                "Wi-Fi router. With a wireless connection, make sure that your Mac, TV, and "
                "router are all located in the same room.") +
             "\n\n" + tr("  2. Restart your Mac, router and TV.") + faq;
    case ScreenRecordingPermission:
      return tr("Please open System Preferences, click \"Screen Recording\" on the left, and "
                "select checkbox next to \"%1\". Then quit the app, and run it again.")
          .arg(errorAppName_);
    default:
      return {};
  }
}

QString MainScreen::tutorialURL() const {
  return QString::fromStdString(WebLinks::current().tutorial);
}

void MainScreen::openTutorial() {
  if (const QString url = tutorialURL(); !url.isEmpty()) openURL(url);
}

void MainScreen::handleUnauthorizedDevice(const Notification& notification) {
  const int* code = notification.info<int>("ErrorCode");
  // Just code 401 counts as a refusal; other codes, or a notification without one, are ignored.
  if (!code || *code != 401) return;
  // Repeated refusals raise one alert. The latch is released in selectDevice() when a Samsung TV
  // is chosen, so a new attempt can warn again.
  if (showedDeniedAlertOnce_) {
    appLog("Denied notification already shown. Ignore!");
    return;
  }
  showedDeniedAlertOnce_ = true;
  // The name serves the log alone; without it the line shows an empty name and the alert still
  // appears.
  const std::string* name = notification.info<std::string>("DeviceFriendlyName");
  appLog("Denied/ Closed connection on the device [" +
         QString::fromStdString(name ? *name : std::string()) + "]");
  // The request to allow the connection is withdrawn before the denied alert is raised, so the two
  // are not shown together.
  if (isShowingAllowConnectionAlert_) {
    isShowingAllowConnectionAlert_ = false;
    emit isShowingAllowConnectionAlertChanged();
  }
  showConnectionDeniedAlert_ = true;
  emit showConnectionDeniedAlertChanged();
  reloadDevices();
}

QString MainScreen::settingsPathForProductCap(const std::optional<std::string>& productCap) {
  // No capability text gives an empty path. Otherwise the year tags are searched in order and the
  // first match decides: a text containing "Y2015" leads to the Multimedia Device Manager. Any
  // other text, "Y2018" included, takes the last path.
  if (!productCap) return {};
  const auto has = [&](const char* tag) { return productCap->find(tag) != std::string::npos; };
  if (has("Y2012") || has("Y2013")) return tr("Network > AllShare Settings > Content Sharing");
  if (has("Y2014")) return tr("Network > Multimedia Device Settings");
  if (has("Y2015")) return tr("Network > Multimedia Device Manager");
  if (has("Y2016"))
    return tr("Network > Expert Settings > Mobile Device Manager > Mobile Device List");
  return tr("General > External Device Manager > Device Connection Manager > Device List");
}

QString MainScreen::deniedAlertMessage() const {
  // The path comes from the Samsung TV chosen last, as recorded by selectDevice(), and not from
  // the current device, which may have changed since.
  return tr("* If you have denied the permission on your TV by mistake, you can easily fix it. "
            "Using your TV Remote, go to 'Settings > %1', select the device with “Denied” and "
            "select “Allow”.")
             .arg(settingsPathForProductCap(samsungConnectProductCap_)) +
         "\n\n" +
         tr("*  If you do not see any devices with “Denied”, click “Continue” in the app, start "
            "mirroring again, and make sure to allow the connection on your TV.") +
         "\n\n" + tr("Note: If the permission is denied, screen mirroring will not work!");
}

void MainScreen::handleDeviceList() {
  if (!deviceManager_) return;
  const auto& list = deviceManager_->supportedDevices();
  // The first TV found is chosen when none is current; an existing choice is left alone, however
  // the list changes. Going through selectDevice() also records the Samsung details.
  if (!deviceManager_->currentDevice() && !list.empty()) selectDevice(list.front());
}

// ---- QML ----

void registerQmlTypes() {
  // Makes a second call harmless to the type registry. The flag is a plain bool, so calls must not
  // run on several threads at once.
  static bool registered = false;
  if (registered) return;
  registered = true;
  qmlRegisterType<MainScreen>("Kestrovia", 1, 0, "MainScreen");
  qmlRegisterType<MirrorScreen>("Kestrovia", 1, 0, "MirrorScreen");
  // Uncreatable types can be used from QML through objects made in C++, but QML cannot make its
  // own; the text is the reason QML reports on an attempt.
  qmlRegisterUncreatableType<MirroringEngineModel>("Kestrovia", 1, 0, "MirroringEngineModel",
                                                   QStringLiteral("one per process"));
  qmlRegisterUncreatableType<DeviceListModel>("Kestrovia", 1, 0, "DeviceListModel",
                                              QStringLiteral("made by the device-list model"));
  qmlRegisterSingletonType<DeviceManagerModel>(
      "Kestrovia", 1, 0, "DeviceManagerModel", [](QQmlEngine*, QJSEngine*) -> QObject* {
        DeviceManagerModel* model = &DeviceManagerModel::shared();
        // An engine takes ownership of an object returned by a singleton callback and deletes it
        // when it ends. The shared model belongs to C++ and is used outside QML too, so ownership
        // is set explicitly.
        QJSEngine::setObjectOwnership(model, QJSEngine::CppOwnership);
        return model;
      });
  qmlRegisterType<PlayVideoFile>("Kestrovia", 1, 0, "PlayVideoFile");
  qmlRegisterType<BulletinPage>("Kestrovia", 1, 0, "BulletinPage");
  qmlRegisterSingletonType<PlayVideoFileModel>(
      "Kestrovia", 1, 0, "PlayVideoFileModel", [](QQmlEngine*, QJSEngine*) -> QObject* {
        PlayVideoFileModel* model = &PlayVideoFileModel::shared();
        // The same rule as for the device model: this object is used directly by the C++ code
        // above and must not be deleted with the QML engine.
        QJSEngine::setObjectOwnership(model, QJSEngine::CppOwnership);
        return model;
      });
  registerInfoScreenTypes();
}

}  // namespace kst::app
