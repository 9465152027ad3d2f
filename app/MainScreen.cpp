#include "app/MainScreen.h"

#include <QJSEngine>
#include <QQmlEngine>
#include <array>

#include "KSTNDLNA/Control/Kestrovia.h"
#include "app/AppController.h"
#include "app/AppDelegate.h"
#include "app/AppLog.h"
#include "app/ForwardModels.h"
#include "app/InfoScreens.h"
#include "app/Navigator.h"
#include "app/PlayVideoFile.h"
#include "engine/DMRManager.h"
#include "engine/MirroringEngine.h"
#include "platform/MainQueue.h"
#include "platform/Settings.h"

namespace kst::app {
namespace {

struct BrandRow {
  std::array<const char*, 4> aliases;  // unused places are null
  const char* url;
};

// The maker's product page for each brand of TV we find but do not drive.
// Every address is a fixed https page; no alias belongs to two rows.
constexpr BrandRow kBrandPages[] = {
    {{"CAST", "CASTGoogle"}, "https://kestrovia.app/tv/chromecast"},
    {{"SonyTV"}, "https://kestrovia.app/tv/sony"},
    {{"PhilipsTV"}, "https://kestrovia.app/tv/philips"},
    {{"FireTV", "FireTVFling", "FIRETVDIAL", "FireTVOON"}, "https://kestrovia.app/tv/fire-tv"},
    {{"PanasonicTV"}, "https://kestrovia.app/tv/panasonic"},
    {{"LGDLNATV", "LGTVNative", "OONCMAFLG", "OONTSLG"}, "https://kestrovia.app/tv/lg"},
    {{"ROKU", "ROKU_Manual", "OONRoku"}, "https://kestrovia.app/tv/roku"},
    {{"ARCELIK"}, "https://kestrovia.app/tv/arcelik"},
    {{"ToshibaTV"}, "https://kestrovia.app/tv/toshiba"},
    {{"TCLTV"}, "https://kestrovia.app/tv/tcl"},
    {{"HisenseTV"}, "https://kestrovia.app/tv/hisense"},
    {{"SharpTV"}, "https://kestrovia.app/tv/sharp"},
    {{"ANDROIDTV"}, "https://kestrovia.app/tv/android-tv"},
};

}  // namespace

MainScreen::MainScreen(QObject* parent) : QObject(parent) {}

MainScreen::~MainScreen() { mainContentGone(); }

MainScreen::ActionMode MainScreen::actionModeFromStored(
    const std::optional<nlohmann::json>& stored) {
  if (stored && stored->is_number_integer() && stored->get<int64_t>() == 1) return PlayVideoFile;
  return MirrorScreen;
}

void MainScreen::setDeviceManager(DeviceManagerModel* model) {
  if (model == deviceManager_) return;
  const bool shown = mainContentShown_;
  if (shown) mainContentGone();
  deviceManager_ = model;
  emit deviceManagerChanged();
  if (shown) mainContentAppeared();
}

std::shared_ptr<MirroringEngine> MainScreen::engine() const {
  return engine_ ? engine_ : MirroringEngine::sharedInstance();
}

void MainScreen::setActionMode(int mode) {
  mode = mode == PlayVideoFile ? PlayVideoFile : MirrorScreen;
  if (mode == actionMode_) return;
  actionMode_ = mode;
  emit actionModeChanged();
  if (mainContentShown_) Settings::standard().set(kLastUsedTabKey, mode);
}

void MainScreen::setShowInstallNativePlayer(bool value) {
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

QString MainScreen::statusText() const {
  QString mirroring = MirrorScreenModel::shared().mirroringStatusText();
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
  if (alias == std::optional<std::string>("SamsungTV") ||
      alias == std::optional<std::string>("SamsungTVNative")) {
    samsungConnectProductCap_ = device->productCap();
    showedDeniedAlertOnce_ = false;
  }
  auto running = engine();
  if (running && running->currentState() != MirroringEngine::kStateIdle) {
    // The TV changes once the session has ended; nothing starts again by itself.
    // The engine keeps only the latest completion, so a later choice wins.
    running->stopMirroringWithCompletionBlock([manager, device] {
      MainQueue::post([manager, device] { manager->setCurrentDevice(device); });
    });
    return;
  }
  manager->setCurrentDevice(device);
}

void MainScreen::selectDeviceAt(int index) {
  if (!deviceManager_) return;
  if (auto device = deviceManager_->supportedDevicesModel()->deviceAt(index)) selectDevice(device);
}

void MainScreen::openOtherDeviceAt(int index) {
  if (!deviceManager_) return;
  if (auto device = deviceManager_->otherDevicesModel()->deviceAt(index))
    openBrandPage(QString::fromStdString(device->alias().value_or("")));
}

void MainScreen::reloadDevices() { Kestrovia::reloadDevices(); }

QString MainScreen::brandPageURL(const QString& alias) {
  if (alias.isEmpty()) return {};
  for (const auto& row : kBrandPages)
    for (const char* a : row.aliases)
      if (a && alias == QLatin1String(a)) return QString::fromLatin1(row.url);
  return {};
}

void MainScreen::openBrandPage(const QString& alias) {
  const QString url = brandPageURL(alias);
  if (!url.isEmpty()) openURL(url);
}

void MainScreen::showTVDetectionHelp() {
  if (auto* navigator = qobject_cast<Navigator*>(screen_)) navigator->show("tvDetectionHelp");
}

// ---- appearance and handlers ----

void MainScreen::installUpdate() {
  if (AppDelegate* delegate = AppController::shared().appDelegate()) delegate->checkForUpdates();
}

void MainScreen::checkBulletinIfIdle() {
  auto running = engine();
  if (!running) return;
  if (running->currentState() == MirroringEngine::kStateIdle &&
      !PlayVideoFileModel::shared().isPlayingFile())
    BulletinChecker::checkForBulletin(screen_);
}

void MainScreen::handleAppear() {
  MirroringEngineModel::shared().refreshAvailableDisplays();
  MirroringEngineModel::shared().refreshAvailableWindows();
  setActionMode(actionModeFromStored(Settings::standard().object(kLastUsedTabKey)));
  checkBulletinIfIdle();
  AppDelegate* delegate = AppController::shared().appDelegate();
  setIsUpdateAvailable(delegate && delegate->isUpdateAvailable());
}

void MainScreen::mainContentAppeared() {
  if (mainContentShown_) return;
  mainContentShown_ = true;
  handleAppear();
  // The update flag: its value now, then every change.
  if (AppDelegate* delegate = AppController::shared().appDelegate()) {
    QPointer<AppDelegate> guard(delegate);
    handlers_.push_back(
        connect(delegate, &AppDelegate::isUpdateAvailableChanged, this, [this, guard] {
          if (guard) setIsUpdateAvailable(guard->isUpdateAvailable());
        }));
    setIsUpdateAvailable(delegate->isUpdateAvailable());
  } else {
    setIsUpdateAvailable(false);
  }
  // The play model asks for an instruction page: take the request, clear its flag.
  auto& play = PlayVideoFileModel::shared();
  handlers_.push_back(
      connect(&play, &PlayVideoFileModel::showInstallNativePlayerChanged, this, [this, &play] {
        if (!play.showInstallNativePlayer()) return;
        setShowInstallNativePlayer(true);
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
    handlers_.push_back(connect(deviceManager_, &DeviceManagerModel::supportedDevicesChanged, this,
                                [this] { handleDeviceList(); }));
    handleDeviceList();  // the list present now
  }
}

void MainScreen::mainContentGone() {
  for (auto& c : handlers_) disconnect(c);
  handlers_.clear();
  mainContentShown_ = false;
}

void MainScreen::handleDeviceList() {
  if (!deviceManager_) return;
  const auto& list = deviceManager_->supportedDevices();
  if (!deviceManager_->currentDevice() && !list.empty()) selectDevice(list.front());
}

// ---- QML ----

void registerQmlTypes() {
  static bool registered = false;
  if (registered) return;
  registered = true;
  qmlRegisterType<MainScreen>("Kestrovia", 1, 0, "MainScreen");
  qmlRegisterUncreatableType<DeviceListModel>("Kestrovia", 1, 0, "DeviceListModel",
                                              QStringLiteral("made by the device-list model"));
  qmlRegisterSingletonType<DeviceManagerModel>(
      "Kestrovia", 1, 0, "DeviceManagerModel", [](QQmlEngine*, QJSEngine*) -> QObject* {
        DeviceManagerModel* model = &DeviceManagerModel::shared();
        QJSEngine::setObjectOwnership(model, QJSEngine::CppOwnership);
        return model;
      });
  qmlRegisterType<PlayVideoFile>("Kestrovia", 1, 0, "PlayVideoFile");
  qmlRegisterSingletonType<PlayVideoFileModel>(
      "Kestrovia", 1, 0, "PlayVideoFileModel", [](QQmlEngine*, QJSEngine*) -> QObject* {
        PlayVideoFileModel* model = &PlayVideoFileModel::shared();
        QJSEngine::setObjectOwnership(model, QJSEngine::CppOwnership);
        return model;
      });
  registerInfoScreenTypes();
}

}  // namespace kst::app
