// The mirror mode's screen object, one per MirrorScreen.qml: the start/stop
// action, the capture-source choice with its stream adjustments, the sound
// switch's driver check and the screen-recording permission.
//
// GUI thread only; every call into the engine returns at once.
#pragma once

#include <QObject>
#include <QPointer>
#include <functional>
#include <memory>

#include "KSTNModel/KSTNRendererDevice.h"
#include "app/DeviceManagerModel.h"
#include "app/MirroringEngineModel.h"

namespace kst {
class MirroringEngine;
}

namespace kst::app {

class MirrorScreen : public QObject {
  Q_OBJECT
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
  void setIsWaitingForMirroringStart(bool value);

  Q_INVOKABLE void startOrStopMirroring();
  Q_INVOKABLE void selectDisplay(uint id);
  Q_INVOKABLE void selectWindow(qint64 windowNumber);
  Q_INVOKABLE void capturedDisplayDidChange();
  Q_INVOKABLE void audioSettingDidChange(bool enabled);
  Q_INVOKABLE void refreshScreenRecordingPermission();
  void prepareDeviceAndStartMirroring(const std::shared_ptr<KSTNRendererDevice>& device);

 signals:
  void deviceManagerChanged();
  void mirroringEngineChanged();
  void hasScreenRecordingPermissionChanged();
  void isWaitingForMirroringStartChanged();

 private:
  void sourceChanged(bool toWindow, int64_t previousWindow);

  QPointer<DeviceManagerModel> deviceManager_;
  QPointer<MirroringEngineModel> mirroringEngine_;
  std::shared_ptr<MirroringEngine> engine_;
  bool hasScreenRecordingPermission_ = false;
  bool isWaitingForMirroringStart_ = false;
};

}  // namespace kst::app
