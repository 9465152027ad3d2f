/*
 * Starts and stops mirroring to the current TV and moves a running session between displays and
 * windows. A start sets the waiting flag, refreshes the source lists and hands over to the start
 * sequence, which reports back through the setters here. A source choice writes the model first
 * and then restarts the capture; only a change of kind, display to window or back, adds a callback
 * that shifts the margin. Alert and page flags live in the main screen while one is set, otherwise
 * in local fields.
 */
#include "app/MirrorScreen.h"

#include <mutex>

#include "KSTNModel/KSTNRendererAliases.h"
#include "app/AppLog.h"
#include "app/DeviceManagerModel.h"
#include "app/MainScreen.h"
#include "app/MirroringEngineModel.h"
#include "engine/CaptureEngine.h"
#include "engine/DMRManager.h"
#include "engine/MirroringEngine.h"
#include "platform/Settings.h"

namespace kst::app {
namespace {

// Added on the way to a window and subtracted on the way back, so a round trip asks for +3.0 and
// -3.0, which sum to 0.
constexpr double kWindowMarginSeconds = 3.0;

std::mutex permissionMutex;
// Returns a reference to the one shared check, so callers must hold permissionMutex while they
// read or replace it.
MirrorScreen::ScreenCapturePermission& permissionCheck() {
  static MirrorScreen::ScreenCapturePermission check = [] {
    return CaptureEngine::isScreenRecordingAllowed();
  };
  return check;
}

bool screenCaptureAllowed() {
  // The check is copied under the lock and called after it is released: a slow check blocks
  // nobody, and one that calls setScreenCapturePermission cannot deadlock. An empty function
  // counts as not allowed.
  MirrorScreen::ScreenCapturePermission check;
  {
    std::lock_guard lock(permissionMutex);
    check = permissionCheck();
  }
  return check && check();
}

QString nameOf(const KSTNRendererDevice& device) {
  return QString::fromStdString(device.friendlyName().value_or(""));
}

}  // namespace

// Screens that already exist keep their cached answer until refreshScreenRecordingPermission runs.
void MirrorScreen::setScreenCapturePermission(ScreenCapturePermission permission) {
  std::lock_guard lock(permissionMutex);
  permissionCheck() = std::move(permission);
}

MirrorScreen::MirrorScreen(QObject* parent)
    : QObject(parent), hasScreenRecordingPermission_(screenCaptureAllowed()) {}

MirrorScreen::~MirrorScreen() = default;

void MirrorScreen::setDeviceManager(DeviceManagerModel* model) {
  if (model == deviceManager_) return;
  // Without this, the previous model's PIN alert would still reset this screen's start.
  disconnect(invalidPinConnection_);
  deviceManager_ = model;
  // The TV rejected the PIN: the next start begins anew.
  if (model)
    invalidPinConnection_ =
        connect(model, &DeviceManagerModel::showInvalidPinAlertChanged, this, [this] {
          // The signal also comes when the alert is hidden, which must leave the waiting state
          // alone.
          if (!deviceManager_ || !deviceManager_->showInvalidPinAlert()) return;
          setIsWaitingForMirroringStart(false);
          setDidTapPinConnect(false);
        });
  emit deviceManagerChanged();
}

QObject* MirrorScreen::mainScreenObject() const { return mainScreen_; }

// An object of another type casts to null and is treated as no main screen.
void MirrorScreen::setMainScreenObject(QObject* screen) {
  auto* main = qobject_cast<MainScreen*>(screen);
  if (main == mainScreen_) return;
  disconnect(mainScreenConnection_);
  mainScreen_ = main;
  if (main)
    mainScreenConnection_ = connect(main, &MainScreen::isShowingAllowConnectionAlertChanged, this,
                                    &MirrorScreen::isShowingAllowConnectionAlertChanged);
  emit mainScreenChanged();
  // The getter now reads from another place, so bindings must read again even if no flag was
  // changed.
  emit isShowingAllowConnectionAlertChanged();
}

bool MirrorScreen::isShowingAllowConnectionAlert() const {
  // The flag is reached by its property name, which must match the one MainScreen declares; a
  // misspelt name would read as false without an error.
  return mainScreen_ ? mainScreen_->property("isShowingAllowConnectionAlert").toBool()
                     : isShowingAllowConnectionAlert_;
}

void MirrorScreen::setIsShowingAllowConnectionAlert(bool value) {
  if (mainScreen_) {
    // The main screen announces the change, which this screen passes on.
    mainScreen_->setProperty("isShowingAllowConnectionAlert", value);
    // The local flag stays untouched, and no signal is sent from here, so a change is not
    // announced twice.
    return;
  }
  if (value == isShowingAllowConnectionAlert_) return;
  isShowingAllowConnectionAlert_ = value;
  emit isShowingAllowConnectionAlertChanged();
}

bool MirrorScreen::showInstallNativePlayer() const {
  return mainScreen_ ? mainScreen_->showInstallNativePlayer() : showInstallNativePlayer_;
}

void MirrorScreen::setShowInstallNativePlayer(bool value) {
  if (mainScreen_) return mainScreen_->setShowInstallNativePlayer(value);
  showInstallNativePlayer_ = value;
}

bool MirrorScreen::showRokuLimitedInstructions() const {
  return mainScreen_ ? mainScreen_->showRokuLimitedInstructions() : showRokuLimitedInstructions_;
}

void MirrorScreen::setShowRokuLimitedInstructions(bool value) {
  if (mainScreen_) return mainScreen_->setShowRokuLimitedInstructions(value);
  showRokuLimitedInstructions_ = value;
}

void MirrorScreen::setShowingPinAlert(bool value) {
  if (value == showingPinAlert_) return;
  showingPinAlert_ = value;
  emit showingPinAlertChanged();
  // On "Connect" the tap flag must be set before the alert closes, or the closing counts as a
  // cancel and resets the pairing. The field is already false here, so a nested call with false
  // returns at once.
  if (!value && !didTapPinConnect_) resetPinPairing();
}

void MirrorScreen::setPinInput(const QString& value) {
  if (value == pinInput_) return;
  pinInput_ = value;
  emit pinInputChanged();
}

void MirrorScreen::setDidTapPinConnect(bool value) {
  if (value == didTapPinConnect_) return;
  didTapPinConnect_ = value;
  emit didTapPinConnectChanged();
}

void MirrorScreen::continueFromAllowConnectionAlert() {
  sequence_->continueFromAllowConnectionAlert();
}

void MirrorScreen::submitPin() { sequence_->submitPin(); }

void MirrorScreen::resetPinPairing() { sequence_->resetPinPairing(); }

MirroringEngineModel* MirrorScreen::mirroringEngine() const {
  // The pointer turns null when the given model is destroyed, so the shared one takes over.
  return mirroringEngine_ ? mirroringEngine_.data() : &MirroringEngineModel::shared();
}

void MirrorScreen::setMirroringEngine(MirroringEngineModel* model) {
  if (model == mirroringEngine_) return;
  mirroringEngine_ = model;
  emit mirroringEngineChanged();
}

std::shared_ptr<MirroringEngine> MirrorScreen::engine() const {
  return engine_ ? engine_ : MirroringEngine::sharedInstance();
}

void MirrorScreen::setIsWaitingForMirroringStart(bool value) {
  if (value == isWaitingForMirroringStart_) return;
  isWaitingForMirroringStart_ = value;
  emit isWaitingForMirroringStartChanged();
}

void MirrorScreen::refreshScreenRecordingPermission() {
  const bool allowed = screenCaptureAllowed();
  if (allowed == hasScreenRecordingPermission_) return;
  hasScreenRecordingPermission_ = allowed;
  emit hasScreenRecordingPermissionChanged();
}

void MirrorScreen::startOrStopMirroring() {
  auto running = engine();
  auto device = deviceManager_ ? deviceManager_->manager().currentDevice() : nullptr;
  if (!running || !device) {
    appLog("ERROR: startOrStopMirroring called without a device");
    return;
  }
  // Every state but idle counts as running, so a second press during a start stops it.
  if (running->currentState() != MirroringEngine::kStateIdle) {
    appLog("User stops mirroring at " + nameOf(*device));
    running->stopMirroringWithCompletionBlock(nullptr);
    return;
  }
  setIsWaitingForMirroringStart(true);
  MirroringEngineModel* model = mirroringEngine();
  model->refreshAvailableDisplays();
  model->refreshAvailableWindows();
  auto& settings = Settings::standard();
  // A start always turns this setting off, and writes only when it was on.
  if (settings.getBool("fillTvScreen", false)) settings.set("fillTvScreen", false);
  appLog(QString("User starts mirroring ") +
         (model->capturedWindowNumber() != -1 ? "an application window" : "a display") + " to " +
         nameOf(*device));
  prepareDeviceAndStartMirroring(device);
}

void MirrorScreen::prepareDeviceAndStartMirroring(
    const std::shared_ptr<KSTNRendererDevice>& device) {
  sequence_->prepareDeviceAndStartMirroring(device);
}

// The source is the engine's at once (menus and handlers see it); the
// grabber is stopped and opened again on the session queue, and the margin
// follows once that is done.
void MirrorScreen::selectDisplay(uint id) {
  auto running = engine();
  if (!running) return;
  MirroringEngineModel* model = mirroringEngine();
  // Read before the model is changed, since -1 marks a display. From window 42 to display 1 this
  // is true and the margin shrinks; from display 1 to display 2 it is false and no callback is
  // passed.
  const bool fromWindow = model->capturedWindowNumber() != -1;
  model->setCapturedDisplayID(id);
  model->setCapturedWindowNumber(-1);
  running->restartScreenCapture(true, fromWindow ? sourceKindChanged(false) : nullptr);
}

void MirrorScreen::selectWindow(qint64 windowNumber) {
  auto running = engine();
  if (!running) return;
  MirroringEngineModel* model = mirroringEngine();
  // From window 42 to window 57 this is false, so the margin stays as it is.
  const bool fromDisplay = model->capturedWindowNumber() == -1;
  model->setCapturedWindowNumber(windowNumber);
  // A window is grabbed at each frame; the display stream only stops.
  running->restartScreenCapture(false, fromDisplay ? sourceKindChanged(true) : nullptr);
}

std::function<void()> MirrorScreen::sourceKindChanged(bool toWindow) {
  // The screen may be gone by the time the capture has restarted; the guarded pointer then makes
  // the callback do nothing.
  return [self = QPointer<MirrorScreen>(this), toWindow] {
    if (self) self->adjustToSourceKind(toWindow);
  };
}

void MirrorScreen::adjustToSourceKind(bool toWindow) {
  auto running = engine();
  auto processor = running->sampleProcessor();
  // Without a mirroring session there is no margin to shift and nothing to restart.
  if (!processor || !running->isMirroring()) return;
  appLog(toWindow ? "Mirroring source changed from a display to an app window; increase "
                    "acceleration margin"
                  : "Mirroring source changed from an app window to a display; decrease "
                    "acceleration margin");
  processor->increaseAccelerationMarginBy(toWindow ? kWindowMarginSeconds : -kWindowMarginSeconds);
  const std::string alias = deviceManager_ ? deviceManager_->manager().currentDeviceAlias() : "";
  // Only this TV type gets a new session; for the others the shifted margin is enough.
  if (alias == aliases::kLGTVNative) running->restartMirroringOrStartIfIdle(false);
}

void MirrorScreen::capturedDisplayDidChange() {
  auto running = engine();
  if (!running || running->currentState() == MirroringEngine::kStateIdle) return;
  // The target resolution is worked out anew before the stored height is compared.
  running->defineTargetStreamResolution();
  auto processor = running->sampleProcessor();
  if (!processor) return;
  const int64_t target = Settings::standard().getInt("videoStreamHeight", 0);
  // Only a lower target restarts: a stream of 1080 lines goes on with a target of 1080 or 2160 and
  // restarts for 720. A missing setting reads as 0 and so restarts any stream with a positive
  // height.
  if (target >= static_cast<int64_t>(processor->videoSettings().height)) return;
  appLog(QString("Mirrored display has changed to a smaller one %1, restart stream with a lower "
                 "resolution")
             .arg(running->capturedDisplayID()));
  running->restartMirroringOrStartIfIdle(false);
}

void MirrorScreen::audioSettingDidChange(bool enabled) {
  if (!enabled) return;
  MirroringEngineModel* model = mirroringEngine();
  // The driver may have been installed since the last look, so its state is read again before the
  // decision.
  model->refreshAudioDriverState();
  if (model->isAudioDriverInstalled()) return;
  // The switch goes back off before the support page opens. If that change calls this handler
  // again with false, the first line ends it.
  model->setIsAudioEnabled(false);
  model->openAudioDriverSupportPage();
}

}  // namespace kst::app
