// The mirror mode's screen object, one per MirrorScreen.qml: the start/stop
// action, the capture-source choice with its stream adjustments, the sound
// switch's driver check and the screen-recording permission; its start
// sequence (MirrorStartSequence) with the allow-connection and PIN alerts.
//
// GUI thread only; every call into the engine returns at once (a source
// change restarts the screen capture on the engine's session queue).
#pragma once

#include <QObject>
#include <QPointer>
#include <functional>
#include <memory>

#include "KSTNModel/KSTNRendererDevice.h"
#include "app/DeviceManagerModel.h"
#include "app/MirrorStartSequence.h"
#include "app/MirroringEngineModel.h"

namespace kst {
class MirroringEngine;
}

namespace kst::app {

class MainScreen;

class MirrorScreen : public QObject, private MirrorStartSequence::View {
  Q_OBJECT
  // The main screen whose page flags and allow-connection flag the screen binds.
  Q_PROPERTY(
      QObject* mainScreen READ mainScreenObject WRITE setMainScreenObject NOTIFY mainScreenChanged)
  Q_PROPERTY(bool isShowingAllowConnectionAlert READ isShowingAllowConnectionAlert WRITE
                 setIsShowingAllowConnectionAlert NOTIFY isShowingAllowConnectionAlertChanged)
  Q_PROPERTY(bool showingPinAlert READ showingPinAlert WRITE setShowingPinAlert NOTIFY
                 showingPinAlertChanged)
  Q_PROPERTY(QString pinInput READ pinInput WRITE setPinInput NOTIFY pinInputChanged)
  Q_PROPERTY(bool didTapPinConnect READ didTapPinConnect NOTIFY didTapPinConnectChanged)
  Q_PROPERTY(DeviceManagerModel* deviceManager READ deviceManager WRITE setDeviceManager NOTIFY
                 deviceManagerChanged)
  Q_PROPERTY(MirroringEngineModel* mirroringEngine READ mirroringEngine WRITE setMirroringEngine
                 NOTIFY mirroringEngineChanged)
  Q_PROPERTY(bool hasScreenRecordingPermission READ hasScreenRecordingPermission NOTIFY
                 hasScreenRecordingPermissionChanged)
  Q_PROPERTY(bool isWaitingForMirroringStart READ isWaitingForMirroringStart WRITE
                 setIsWaitingForMirroringStart NOTIFY isWaitingForMirroringStartChanged)

 public:
  // Whether the screen may be recorded: on X11, whether a grab works.
  using ScreenCapturePermission = std::function<bool()>;
  static void setScreenCapturePermission(ScreenCapturePermission permission);

  explicit MirrorScreen(QObject* parent = nullptr);
  ~MirrorScreen() override;

  QObject* mainScreenObject() const;
  void setMainScreenObject(QObject* screen);
  bool isShowingAllowConnectionAlert() const;
  void setIsShowingAllowConnectionAlert(bool value) override;
  bool showingPinAlert() const { return showingPinAlert_; }
  // Dismissed without "Connect": the PIN state is reset.
  void setShowingPinAlert(bool value) override;
  QString pinInput() const override { return pinInput_; }
  void setPinInput(const QString& value) override;
  bool didTapPinConnect() const { return didTapPinConnect_; }
  void setDidTapPinConnect(bool value) override;
  // Without a main screen the page flags are kept here (tests).
  bool showInstallNativePlayer() const;
  bool showRokuLimitedInstructions() const;
  MirrorStartSequence& startSequence() { return *sequence_; }

  DeviceManagerModel* deviceManager() const { return deviceManager_; }
  void setDeviceManager(DeviceManagerModel* model);
  // The shared model when none was given.
  MirroringEngineModel* mirroringEngine() const;
  void setMirroringEngine(MirroringEngineModel* model);
  // The shared engine when none was given.
  void setEngine(std::shared_ptr<MirroringEngine> engine) { engine_ = std::move(engine); }
  std::shared_ptr<MirroringEngine> engine() const;

  bool hasScreenRecordingPermission() const { return hasScreenRecordingPermission_; }
  bool isWaitingForMirroringStart() const { return isWaitingForMirroringStart_; }
  void setIsWaitingForMirroringStart(bool value) override;

  Q_INVOKABLE void startOrStopMirroring();
  Q_INVOKABLE void selectDisplay(uint id);
  Q_INVOKABLE void selectWindow(qint64 windowNumber);
  Q_INVOKABLE void capturedDisplayDidChange();
  Q_INVOKABLE void audioSettingDidChange(bool enabled);
  Q_INVOKABLE void refreshScreenRecordingPermission();
  void prepareDeviceAndStartMirroring(const std::shared_ptr<KSTNRendererDevice>& device);
  // The allow-connection alert's "Continue" and the PIN alert's "Connect" and "Cancel".
  Q_INVOKABLE void continueFromAllowConnectionAlert();
  Q_INVOKABLE void submitPin();
  Q_INVOKABLE void resetPinPairing();

 signals:
  void deviceManagerChanged();
  void mirroringEngineChanged();
  void hasScreenRecordingPermissionChanged();
  void isWaitingForMirroringStartChanged();
  void mainScreenChanged();
  void isShowingAllowConnectionAlertChanged();
  void showingPinAlertChanged();
  void pinInputChanged();
  void didTapPinConnectChanged();

 private:
  // What a change between a display and a window does once the capture has
  // restarted: the margin, and a new session for a TV that needs one.
  std::function<void()> sourceKindChanged(bool toWindow);
  void adjustToSourceKind(bool toWindow);
  // MirrorStartSequence::View
  DeviceManagerModel* devices() const override { return deviceManager_; }
  MirroringEngineModel* engineModel() const override { return mirroringEngine(); }
  void setShowInstallNativePlayer(bool value) override;
  void setShowRokuLimitedInstructions(bool value) override;

  QPointer<DeviceManagerModel> deviceManager_;
  QPointer<MirroringEngineModel> mirroringEngine_;
  std::shared_ptr<MirroringEngine> engine_;
  bool hasScreenRecordingPermission_ = false;
  bool isWaitingForMirroringStart_ = false;
  QPointer<MainScreen> mainScreen_;
  QMetaObject::Connection mainScreenConnection_, invalidPinConnection_;
  bool isShowingAllowConnectionAlert_ = false;  // without a main screen
  bool showInstallNativePlayer_ = false;        // without a main screen
  bool showRokuLimitedInstructions_ = false;    // without a main screen
  bool showingPinAlert_ = false;
  QString pinInput_;
  bool didTapPinConnect_ = false;
  std::shared_ptr<MirrorStartSequence> sequence_ = MirrorStartSequence::create(*this);
};

}  // namespace kst::app
