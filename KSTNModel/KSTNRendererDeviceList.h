// The registry's ordered list of renderer devices, highest priority first.
//
// No lock of its own: its owner, the registry, uses it on the main queue. The
// list does not move the current index when devices come and go; the
// registry adjusts its own.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "KSTNModel/KSTNRendererDevice.h"

namespace kst {

class KSTNRendererDeviceList {
 public:
  using DevicePtr = std::shared_ptr<KSTNRendererDevice>;

  // Inserts by priority (see the .cpp for the rule within one priority); the insertion index.
  int64_t addDevice(DevicePtr device);
  // The removed index, or -1 when no device has that uuid.
  int64_t removeDeviceWithUUID(const std::string& uuid);
  // The first device with that uuid, or -1.
  int64_t indexOfDeviceWithUUID(const std::string& uuid) const;
  // None for an index outside the list.
  DevicePtr deviceAtIndex(int64_t index) const;
  // An index outside the list changes nothing.
  void removeDeviceAtIndex(int64_t index);
  uint64_t count() const { return devices_.size(); }

  // False, and no change, for the current index, an index at or past the end,
  // or one below -1 (-1 clears the selection).
  bool setCurrentDeviceIndex(int64_t index);
  bool setCurrentDeviceWithUUID(const std::string& uuid);
  bool setCurrentDevice(const KSTNRendererDevice& device);
  int64_t getCurrentDeviceIndex() const { return currentDeviceIndex_; }

  // Visits the devices in order until the block sets `stop`.
  void enumerateUsingBlock(
      const std::function<void(const DevicePtr& device, uint64_t index, bool& stop)>& block) const;
  void clear();

 private:
  std::vector<DevicePtr> devices_;
  int64_t currentDeviceIndex_ = -1;
};

}  // namespace kst
