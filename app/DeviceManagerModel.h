// The view model through which every screen sees the TVs: the device
// manager's two lists and current TV, the wrong-PIN alert of a TV being
// paired, the alert of a Samsung TV that hangs while it waits for the user to
// allow the connection, and each TV's name and icon for the picker.
//
// Lives on the GUI thread: every property changes and announces there. The
// device manager, the façade and the TVs announce on any thread; the model
// reads there what it needs and posts the writes to its own thread. The
// transitioning wait runs on the main queue (MainQueue::postAfter), so a
// manual clock drives it in tests.
#pragma once

#include <QObject>
#include <QString>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "KSTNModel/KSTNRendererDevice.h"
#include "app/DeviceListModel.h"
#include "app/OwnThread.h"
#include "platform/Executor.h"
#include "platform/Observable.h"

namespace kst {
class DMRManager;
class Kestrovia_DevicesAndMedia;
}  // namespace kst

namespace kst::app {

class DeviceManagerModel : public QObject {
  Q_OBJECT
  Q_PROPERTY(QObject* supportedDevices READ supportedDevicesModel CONSTANT)
  Q_PROPERTY(QObject* otherDevices READ otherDevicesModel CONSTANT)
  Q_PROPERTY(bool hasCurrentDevice READ hasCurrentDevice NOTIFY currentDeviceChanged)
  Q_PROPERTY(
      QString currentDeviceDisplayName READ currentDeviceDisplayName NOTIFY currentDeviceChanged)
  Q_PROPERTY(QString currentDeviceIconName READ currentDeviceIconName NOTIFY currentDeviceChanged)
  Q_PROPERTY(bool hasSentPin READ hasSentPin WRITE setHasSentPin NOTIFY hasSentPinChanged)
  Q_PROPERTY(bool showInvalidPinAlert READ showInvalidPinAlert WRITE setShowInvalidPinAlert NOTIFY
                 showInvalidPinAlertChanged)
  Q_PROPERTY(bool showSamsungTransitioningAlert READ showSamsungTransitioningAlert WRITE
                 setShowSamsungTransitioningAlert NOTIFY showSamsungTransitioningAlertChanged)
  Q_PROPERTY(bool samsungTransitioningContinueClicked READ samsungTransitioningContinueClicked
                 NOTIFY samsungTransitioningContinueClickedChanged)
  Q_PROPERTY(
      bool isInTransitioningState READ isInTransitioningState NOTIFY isInTransitioningStateChanged)
  Q_PROPERTY(int prevTransportState READ prevTransportState NOTIFY prevTransportStateChanged)

 public:
  using DevicePtr = std::shared_ptr<KSTNRendererDevice>;
  using DeviceList = std::vector<DevicePtr>;

  // The process's model over the process's device manager and façade; its
  // first use creates the device manager, which starts the casting library.
  static DeviceManagerModel& shared();
  // The façade, after making sure the device manager (and the library) exists.
  static Kestrovia_DevicesAndMedia* sdkInstance();

  // A model over this manager and façade (none: no transport state is observed).
  DeviceManagerModel(DMRManager& manager, Kestrovia_DevicesAndMedia* facade,
                     QObject* parent = nullptr);
  ~DeviceManagerModel() override;

  DMRManager& manager() const { return manager_; }
  const DeviceList& supportedDevices() const { return supportedDevices_; }
  const DeviceList& otherDevices() const { return otherDevices_; }
  const DevicePtr& currentDevice() const { return currentDevice_; }
  DeviceListModel* supportedDevicesModel() { return &supportedModel_; }
  DeviceListModel* otherDevicesModel() { return &otherModel_; }
  bool hasCurrentDevice() const { return currentDevice_ != nullptr; }
  QString currentDeviceDisplayName() const;
  QString currentDeviceIconName() const;

  bool hasSentPin() const { return hasSentPin_; }
  void setHasSentPin(bool value);
  bool showInvalidPinAlert() const { return showInvalidPinAlert_; }
  void setShowInvalidPinAlert(bool value);
  bool showSamsungTransitioningAlert() const { return showSamsungTransitioningAlert_; }
  void setShowSamsungTransitioningAlert(bool value);
  bool samsungTransitioningContinueClicked() const { return samsungTransitioningContinueClicked_; }
  bool isInTransitioningState() const { return isInTransitioningState_; }
  int prevTransportState() const { return prevTransportState_; }
  // The device whose permission state is observed; none once it went away.
  DevicePtr observedDevice() const { return observedDevice_.lock(); }
  bool isConnectingMessageTimerLive() const {
    return connectingMessageTimer_.valid() && !connectingMessageTimer_.cancelled();
  }

  Q_INVOKABLE void observeConnectionPermission();
  Q_INVOKABLE void stopObservingConnectionPermission();
  // The first half of the Samsung transitioning check, on the announcing thread.
  void handleTransportStateChange(Kestrovia_DevicesAndMedia& facade);
  Q_INVOKABLE void invalidateConnectionMessageTimer();
  Q_INVOKABLE void showTransitioningAlertIfNeeded();

  static QString deviceIconName(const KSTNRendererDevice& device);
  QString deviceDisplayName(const KSTNRendererDevice& device) const;

 signals:
  void supportedDevicesChanged();
  void otherDevicesChanged();
  void currentDeviceChanged();
  void hasSentPinChanged();
  void showInvalidPinAlertChanged();
  void showSamsungTransitioningAlertChanged();
  void samsungTransitioningContinueClickedChanged();
  void isInTransitioningStateChanged();
  void prevTransportStateChanged();

 private:
  void onOwnThread(std::function<void()> fn) { runOnThreadOf(*this, std::move(fn)); }
  void setSupportedDevices(DeviceList list);
  void setOtherDevices(DeviceList list);
  void setCurrentDevice(DevicePtr device);
  void rebuildRows();
  void checkConnectionPermission();
  void handleTransportState(int32_t state, const std::optional<std::string>& productCap);
  void connectingMessageTimerFired();
  void setIsInTransitioningState(bool value);
  void setSamsungTransitioningContinueClicked(bool value);

  DMRManager& manager_;
  Kestrovia_DevicesAndMedia* facade_;
  DeviceList supportedDevices_, otherDevices_;
  DevicePtr currentDevice_;
  DeviceListModel supportedModel_, otherModel_;
  bool hasSentPin_ = false;
  bool showInvalidPinAlert_ = false;
  std::weak_ptr<KSTNRendererDevice> observedDevice_;
  bool showSamsungTransitioningAlert_ = false;
  bool samsungTransitioningContinueClicked_ = false;
  bool isInTransitioningState_ = false;
  int prevTransportState_ = 0;
  TimerHandle connectingMessageTimer_;
  Subscription supportedSubscription_, otherSubscription_, currentSubscription_,
      transportSubscription_, permissionSubscription_;
};

}  // namespace kst::app
