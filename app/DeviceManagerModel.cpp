/*
 * Mirrors the device manager's state on the model's own thread and derives from it what the
 * screens show. The observers run on whichever thread announces, read the current value there and
 * post it to a setter, which stores it, rebuilds the rows and then emits its signal. Both lists
 * are rebuilt together because a name may need a suffix when a TV in either list shares it. Two
 * watches run beside this: one on the current TV's pairing state, ended by an allowed or wrong-PIN
 * answer, and one on the transport state, which times how long a Samsung TV stays transitioning.
 */
#include "app/DeviceManagerModel.h"

#include <QMetaObject>
#include <QPointer>

#include "KSTNDLNA/Control/Kestrovia_DevicesAndMedia.h"
#include "KSTNModel/KSTNRendererAliases.h"
#include "app/AppLog.h"
#include "engine/DMRManager.h"
#include "platform/MainQueue.h"

namespace kst::app {
namespace {

using Facade = Kestrovia_DevicesAndMedia;

QString withoutLineFeeds(const std::optional<std::string>& text) {
  QString s = QString::fromStdString(text.value_or(""));
  s.remove(QLatin1Char('\n'));
  return s;
}

bool sameUuid(const std::optional<std::string>& a, const std::optional<std::string>& b) {
  return a == b;  // two missing ones are equal, a missing and a present one are not
}

bool contains(const std::optional<std::string>& text, const char* part) {
  return text && text->find(part) != std::string::npos;
}

}  // namespace

DeviceManagerModel& DeviceManagerModel::shared() {
  static DeviceManagerModel* model = [] {
    Facade* facade = sdkInstance();
    return new DeviceManagerModel(DMRManager::sharedInstance(), facade);  // lives for the process
  }();
  return *model;
}

// The device manager is asked for first and its result ignored: the call is there to create it
// before the façade is used.
Facade* DeviceManagerModel::sdkInstance() {
  DMRManager::sharedInstance();
  return &Facade::sharedInstance();
}

DeviceManagerModel::DeviceManagerModel(DMRManager& manager, Facade* facade, QObject* parent)
    : QObject(parent), manager_(manager), facade_(facade) {
  supportedSubscription_ = manager_.supportedDevices.observe([this](const DeviceList&,
                                                                    const DeviceList&) {
    // Reads the property afresh instead of taking the announced value, so the post carries what is
    // current when the observer runs.
    DeviceList list = manager_.supportedDevices.get();
    onOwnThread([this, list = std::move(list)]() mutable { setSupportedDevices(std::move(list)); });
  });
  otherSubscription_ =
      manager_.otherSupportedAliasDevices.observe([this](const DeviceList&, const DeviceList&) {
        DeviceList list = manager_.otherSupportedAliasDevices.get();
        onOwnThread([this, list = std::move(list)]() mutable { setOtherDevices(std::move(list)); });
      });
  currentSubscription_ =
      manager_.currentDeviceProperty.observe([this](const DevicePtr&, const DevicePtr&) {
        DevicePtr device = manager_.currentDevice();
        onOwnThread(
            [this, device = std::move(device)]() mutable { setCurrentDevice(std::move(device)); });
      });
  if (facade_)
    transportSubscription_ = facade_->transportState.observe(
        [this](const int32_t&, const int32_t&) { handleTransportStateChange(*facade_); });
  // Read after subscribing, so a change in between is still posted to the setters. No signal is
  // emitted here, as nobody can be connected yet.
  supportedDevices_ = manager_.supportedDevices.get();
  otherDevices_ = manager_.otherSupportedAliasDevices.get();
  currentDevice_ = manager_.currentDevice();
  rebuildRows();
}

DeviceManagerModel::~DeviceManagerModel() {
  connectingMessageTimer_.cancel();
  stopObservingConnectionPermission();
}

void DeviceManagerModel::setSupportedDevices(DeviceList list) {
  supportedDevices_ = std::move(list);
  rebuildRows();
  emit supportedDevicesChanged();
}

void DeviceManagerModel::setOtherDevices(DeviceList list) {
  otherDevices_ = std::move(list);
  rebuildRows();
  emit otherDevicesChanged();
}

void DeviceManagerModel::setCurrentDevice(DevicePtr device) {
  if (device == currentDevice_) return;
  currentDevice_ = std::move(device);
  rebuildRows();
  emit currentDeviceChanged();
}

void DeviceManagerModel::rebuildRows() {
  auto rowsOf = [this](const DeviceList& list, bool markCurrent) {
    std::vector<DeviceListModel::Row> rows;
    rows.reserve(list.size());
    for (const auto& d : list) {
      // Null entries are skipped, so a row index need not match the index in the device list;
      // deviceAt works on the rows.
      if (!d) continue;
      rows.push_back(
          {d, QString::fromStdString(d->uuid().value_or("")), deviceDisplayName(*d),
           deviceIconName(*d), QString::fromStdString(d->alias().value_or("")),
           markCurrent && currentDevice_ && sameUuid(d->uuid(), currentDevice_->uuid())});
    }
    return rows;
  };
  supportedModel_.setRows(rowsOf(supportedDevices_, true));
  otherModel_.setRows(rowsOf(otherDevices_, false));
}

QString DeviceManagerModel::currentDeviceDisplayName() const {
  return currentDevice_ ? deviceDisplayName(*currentDevice_) : QString();
}

QString DeviceManagerModel::currentDeviceIconName() const {
  return currentDevice_ ? deviceIconName(*currentDevice_) : QString();
}

void DeviceManagerModel::setHasSentPin(bool value) {
  if (hasSentPin_ == value) return;
  hasSentPin_ = value;
  emit hasSentPinChanged();
}

void DeviceManagerModel::setShowInvalidPinAlert(bool value) {
  if (showInvalidPinAlert_ == value) return;
  showInvalidPinAlert_ = value;
  emit showInvalidPinAlertChanged();
}

void DeviceManagerModel::setShowSamsungTransitioningAlert(bool value) {
  if (showSamsungTransitioningAlert_ == value) return;
  showSamsungTransitioningAlert_ = value;
  emit showSamsungTransitioningAlertChanged();
}

void DeviceManagerModel::setSamsungTransitioningContinueClicked(bool value) {
  if (samsungTransitioningContinueClicked_ == value) return;
  samsungTransitioningContinueClicked_ = value;
  emit samsungTransitioningContinueClickedChanged();
}

void DeviceManagerModel::setIsInTransitioningState(bool value) {
  if (isInTransitioningState_ == value) return;
  isInTransitioningState_ = value;
  emit isInTransitioningStateChanged();
}

// ---- connection permission ----

void DeviceManagerModel::observeConnectionPermission() {
  DevicePtr device = manager_.currentDevice();
  if (!device) return;
  if (observedDevice_.lock() == device) return;  // registered once
  stopObservingConnectionPermission();
  permissionSubscription_ = device->connectionPermissionStateObservable().observe(
      [this](const int32_t&, const int32_t&) { checkConnectionPermission(); });
  observedDevice_ = device;
}

void DeviceManagerModel::stopObservingConnectionPermission() {
  permissionSubscription_.reset();
  observedDevice_.reset();
}

void DeviceManagerModel::checkConnectionPermission() {
  // On the announcing thread (a driver's socket): read and log here, write on ours.
  DevicePtr device = manager_.currentDevice();
  if (!device) return;
  switch (device->connectionPermissionState()) {
    case KSTNConnectionPermissionStateAllowed:
      appLog(QStringLiteral("PermissionStateConnected on current device"));
      // Posted, since the subscription belongs to the model's thread and this code runs inside its
      // own announcement.
      QMetaObject::invokeMethod(
          this, [this] { stopObservingConnectionPermission(); }, Qt::QueuedConnection);
      break;
    case KSTNConnectionPermissionStateWrongPin:
      appLog(QStringLiteral("PermissionStateInvalidPinError on current device"));
      // The observation ends with a wrong PIN as well, so a further attempt needs
      // observeConnectionPermission again.
      QMetaObject::invokeMethod(
          this,
          [this] {
            setShowInvalidPinAlert(true);
            setHasSentPin(false);
            stopObservingConnectionPermission();
          },
          Qt::QueuedConnection);
      break;
    default:
      break;  // still waiting: the observation stays
  }
}

// ---- the Samsung transitioning alert ----

void DeviceManagerModel::handleTransportStateChange(Facade& facade) {
  // The alias must match exactly, so while another kind of TV is current no announcement starts or
  // stops the wait.
  DevicePtr device = manager_.currentDevice();
  if (!device || device->alias() != std::optional<std::string>(aliases::kSamsungTV)) return;
  const int32_t state = facade.transportState.get();
  auto productCap = device->productCap();
  // State and capability are copied into the posted call, so each announcement is handled with the
  // values read for it, even when the property has moved on.
  QMetaObject::invokeMethod(
      this, [this, state, productCap] { handleTransportState(state, productCap); },
      Qt::QueuedConnection);
}

void DeviceManagerModel::handleTransportState(int32_t state,
                                              const std::optional<std::string>& productCap) {
  if (state == KSTNDeviceTransportStatePlaying || state == KSTNDeviceTransportStateStopped) {
    // A repeated Playing or Stopped changes nothing; only the move into one of them ends the wait.
    // A state other than these and Transitioning leaves the timer running.
    if (state != prevTransportState_) invalidateConnectionMessageTimer();
  } else if (state == KSTNDeviceTransportStateTransitioning) {
    appLog(QStringLiteral("sdkInstance.transportState == StateTransitioning"));
    setIsInTransitioningState(true);
    // The wait depends on a piece of the capability text: Y2013 gives 24.5 s, Y2015 or Y2017 gives
    // 7 s, and a missing or other text 4 s.
    double delaySec = 4.0;
    if (contains(productCap, "Y2015") || contains(productCap, "Y2017"))
      delaySec = 7.0;
    else if (contains(productCap, "Y2013"))
      delaySec = 24.5;
    // Each Transitioning announcement starts the wait anew, even a repeated one.
    connectingMessageTimer_.cancel();
    QPointer<DeviceManagerModel> self(this);
    connectingMessageTimer_ =
        MainQueue::postAfter(static_cast<int64_t>(delaySec * kNsPerSec), [self] {
          if (self) self->connectingMessageTimerFired();
        });
  }
  // Updated last, because the test above compares with the state before this one.
  if (state != prevTransportState_) {
    prevTransportState_ = state;
    emit prevTransportStateChanged();
  }
}

void DeviceManagerModel::connectingMessageTimerFired() {
  // The expired timer stays until the next invalidation; so does the transitioning flag.
  if (manager_.currentDevice()) setShowSamsungTransitioningAlert(true);
}

void DeviceManagerModel::invalidateConnectionMessageTimer() {
  appLog(QStringLiteral("invalidateConnectionMessageTimer called"));
  connectingMessageTimer_.cancel();
  connectingMessageTimer_ = TimerHandle();
  // All three flags fall with the timer; if the transitioning one stayed,
  // showTransitioningAlertIfNeeded would still bring up the alert for a wait that is over.
  setIsInTransitioningState(false);
  setSamsungTransitioningContinueClicked(false);
  setShowSamsungTransitioningAlert(false);
}

void DeviceManagerModel::showTransitioningAlertIfNeeded() {
  if (!isInTransitioningState_) return;
  setSamsungTransitioningContinueClicked(true);
  // Posted, so it runs after the caller returns: an alert closed in the same turn is shown again.
  QMetaObject::invokeMethod(
      this, [this] { setShowSamsungTransitioningAlert(true); }, Qt::QueuedConnection);
}

// ---- names and icons ----

QString DeviceManagerModel::deviceIconName(const KSTNRendererDevice& device) {
  // The alias goes before the type: a Cast device whose alias contains "Native" gets the receiver
  // icon. Case counts.
  const auto alias = device.alias();
  if (contains(alias, "Native")) return QStringLiteral("baseline_receiver");
  if (contains(alias, "ANDROID")) return QStringLiteral("Android");
  if (device.mrType() == KSTNMediaRendererTypeCast) return QStringLiteral("Cast");
  return QStringLiteral("tv");
}

QString DeviceManagerModel::deviceDisplayName(const KSTNRendererDevice& device) const {
  //: DeviceName
  QString unknown = tr("Unknown Device");
  const auto friendly = device.friendlyName();
  // A missing name gets the replacement text and still goes through the search for a twin; an
  // empty one, or one of line feeds only, returns just below.
  QString name = friendly ? withoutLineFeeds(friendly) : unknown;
  if (name.isEmpty()) return unknown;
  const auto uuid = device.uuid();
  const KSTNRendererDevice* twin = nullptr;
  // A twin is a device with the same cleaned name and another uuid, so the device does not meet
  // itself in the lists. The supported list is searched first.
  for (const DeviceList* list : {&supportedDevices_, &otherDevices_}) {
    for (const auto& d : *list) {
      if (d && withoutLineFeeds(d->friendlyName()) == name && !sameUuid(d->uuid(), uuid)) {
        twin = d.get();
        break;
      }
    }
    if (twin) break;
  }
  if (!twin) return name;
  const int32_t type = device.mrType();
  // Example: a Cast device and a DLNA device both named TV become "TV (Google Cast)" and "TV
  // (DLNA)".
  if (type == KSTNMediaRendererTypeCast && twin->mrType() != KSTNMediaRendererTypeCast)
    return name + QStringLiteral(" (Google Cast)");
  if (type == KSTNMediaRendererTypeDLNA && twin->mrType() != KSTNMediaRendererTypeDLNA)
    return name + QStringLiteral(" (DLNA)");
  // Where the type does not tell the two apart, the last four characters of the uuid do: one
  // ending in 9f3a gives "TV (9f3a)".
  const QString id = QString::fromStdString(uuid.value_or(""));
  return name + QStringLiteral(" (") + id.right(4) + QStringLiteral(")");
}

}  // namespace kst::app
