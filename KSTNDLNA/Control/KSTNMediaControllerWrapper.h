// The renderer registry: every TV the system can drive, whatever found it.
// Devices arrive from the UPnP bridge, the DIAL registry, the TV finders and
// the Cast controller; a native finder may exchange a plain renderer for one
// of its family, devices the capability database refuses are parked, and a
// device with a listed UUID replaces the listed one.
//
// Adding and removing run on the main queue (every caller posts there). The
// lookups are also called from the HTTP server's and the drivers' threads:
// one recursive lock guards the list, the host map and the current index,
// and the list's observers are told inside it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "KSTNModel/KSTNRendererDeviceList.h"
#include "platform/Observable.h"

namespace kst {

class KSTNMediaController;

class KSTNMediaControllerWrapper {
 public:
  using DevicePtr = std::shared_ptr<KSTNRendererDevice>;
  static constexpr const char* kDevicesChangedNotification = "KSTN_RENDERER_DEVICES_CHANGED";
  static constexpr const char* kDeviceChangedNotification = "KSTN_DEVICE_CHANGED";
  static constexpr const char* kLastSelectedDeviceUUIDKey = "LastSelectedDeviceUUID";
  static constexpr const char* kShowAllDevicesSwitch = "KSTNShowAllDevices";
  // Any LAN host can announce endless UUIDs: the oldest parked device goes beyond this.
  static constexpr size_t kMaxUnsupportedDevices = 64;

  // The service manager's registry.
  static KSTNMediaControllerWrapper& defaultWrapper();

  // Without a media controller (tests) the UPnP removals do nothing.
  explicit KSTNMediaControllerWrapper(std::shared_ptr<KSTNMediaController> mediaController);
  ~KSTNMediaControllerWrapper();
  KSTNMediaControllerWrapper(const KSTNMediaControllerWrapper&) = delete;
  KSTNMediaControllerWrapper& operator=(const KSTNMediaControllerWrapper&) = delete;

  // ---- membership (main queue) ----
  void addMediaRenderer(const DevicePtr& device);
  void removeDeviceWithUUID(const std::optional<std::string>& uuid);
  // Offers every parked device to addMediaRenderer once.
  void recheckUnsupportedDevices();
  // Makes the control point forget the device of that UUID.
  void removeDeviceFromPlt(const DevicePtr& device);
  // Resets the finders' own lists, then drops the UPnP renderers and, with
  // reload, searches again.
  void removePlatinumRendererDevicesAndReload(bool reload);
  void removePlatinumRendererDevicesAndReload(bool reload, bool synchronized);

  // ---- lookups (any thread) ----
  DevicePtr deviceAtIndex(int64_t index) const;
  uint64_t deviceCount() const;
  std::vector<DevicePtr> rendererDevices() const;
  DevicePtr rendererDeviceWithHost(const std::string& host) const;
  int64_t indexOfDeviceWithUUID(const std::string& uuid) const;
  int64_t getDeviceIndexWithFriendlyName(const std::optional<std::string>& friendlyName,
                                         const std::optional<std::string>& host) const;
  // None when no device is parked.
  std::optional<std::vector<DevicePtr>> unsupportedDevices() const;

  // ---- the current device (selection itself comes with renderer control) ----
  int64_t currentDeviceIndex() const;
  DevicePtr currentDevice() const;
  std::optional<std::string> lastSelectedDeviceUUID() const;

  // Told before (will = true) and after every change of the list's
  // membership, inside the lock, on the main queue.
  [[nodiscard]] Subscription observeDevicesList(std::function<void(bool will)> observer);

 private:
  void announceDevicesList(bool will);
  void onAddressChanged();
  // The current index from the friendly name and host noted before a change.
  void rederiveCurrentIndex(const std::optional<std::string>& friendlyName,
                            const std::optional<std::string>& host);
  void unsetCurrentDevice();

  std::shared_ptr<KSTNMediaController> mediaController_;
  mutable std::recursive_mutex mutex_;
  KSTNRendererDeviceList devicesList_;
  std::map<std::string, DevicePtr> renderersByHosts_;
  std::optional<std::vector<DevicePtr>> unsupportedDevices_;
  std::optional<std::string> lastSelectedDeviceUUID_;
  int64_t currentDeviceIndex_ = -1;
  bool initialDeviceSearching_ = true;
  std::map<uint64_t, std::shared_ptr<std::function<void(bool)>>> observers_;
  uint64_t nextObserverId_ = 1;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace kst
