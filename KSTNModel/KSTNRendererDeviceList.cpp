/*
 * Keeps renderers in a vector sorted by falling priority, together with the index of the selected
 * one. Insertion finds the place by a linear scan, and the uuid-based calls first turn the uuid
 * into an index and then use the index-based ones.
 */
#include "KSTNModel/KSTNRendererDeviceList.h"

namespace kst {

// Within one priority a new device goes before the first device whose name
// differs from its own: ahead of its group, or right after a leading run of
// devices of the same name. A missing name counts as the same as any.
int64_t KSTNRendererDeviceList::addDevice(DevicePtr device) {
  // With "TV", "TV", "Box" at equal priority, a new "TV" goes to index 2 and a new "Box" to index
  // 0.
  if (!device) return -1;
  const uint64_t priority = device->priority();
  const auto name = device->friendlyName();
  size_t i = 0;
  for (; i < devices_.size(); ++i) {
    const KSTNRendererDevice& d = *devices_[i];
    if (priority > d.priority()) break;
    if (priority == d.priority()) {
      const auto other = d.friendlyName();
      if (name && other && *name != *other) break;
    }
  }
  // When the scan finds no place to stop, i equals the size and the device is appended.
  devices_.insert(devices_.begin() + static_cast<std::ptrdiff_t>(i), std::move(device));
  return static_cast<int64_t>(i);
}

int64_t KSTNRendererDeviceList::removeDeviceWithUUID(const std::string& uuid) {
  const int64_t index = indexOfDeviceWithUUID(uuid);
  if (index >= 0) removeDeviceAtIndex(index);
  return index;
}

// A device without uuid does not match, not even an empty text.
int64_t KSTNRendererDeviceList::indexOfDeviceWithUUID(const std::string& uuid) const {
  for (size_t i = 0; i < devices_.size(); ++i)
    if (devices_[i]->uuid() == uuid) return static_cast<int64_t>(i);
  return -1;
}

KSTNRendererDeviceList::DevicePtr KSTNRendererDeviceList::deviceAtIndex(int64_t index) const {
  if (index < 0 || static_cast<uint64_t>(index) >= devices_.size()) return nullptr;
  return devices_[static_cast<size_t>(index)];
}

void KSTNRendererDeviceList::removeDeviceAtIndex(int64_t index) {
  if (index < 0 || static_cast<uint64_t>(index) >= devices_.size()) return;
  devices_.erase(devices_.begin() + static_cast<std::ptrdiff_t>(index));
}

bool KSTNRendererDeviceList::setCurrentDeviceIndex(int64_t index) {
  // The sign is tested before the cast: -1 cast to unsigned would look past the end, and the
  // selection could not be cleared.
  if (index == currentDeviceIndex_ || index < -1 ||
      (index >= 0 && static_cast<uint64_t>(index) >= devices_.size()))
    return false;
  currentDeviceIndex_ = index;
  return true;
}

// Also false when that device is already selected, so false does not mean it is absent.
bool KSTNRendererDeviceList::setCurrentDeviceWithUUID(const std::string& uuid) {
  const int64_t index = indexOfDeviceWithUUID(uuid);
  if (index < 0) return false;
  return setCurrentDeviceIndex(index);
}

bool KSTNRendererDeviceList::setCurrentDevice(const KSTNRendererDevice& device) {
  const auto uuid = device.uuid();
  return uuid && setCurrentDeviceWithUUID(*uuid);
}

// The block gets a reference into the vector, so it must not add or remove devices while it runs.
void KSTNRendererDeviceList::enumerateUsingBlock(
    const std::function<void(const DevicePtr& device, uint64_t index, bool& stop)>& block) const {
  bool stop = false;
  for (size_t i = 0; i < devices_.size() && !stop; ++i) block(devices_[i], i, stop);
}

void KSTNRendererDeviceList::clear() {
  currentDeviceIndex_ = -1;
  devices_.clear();
}

}  // namespace kst
