/*
 * Turns a bridge record into a DialDevice, files it in a list kept oldest first with one entry per
 * UUID, and passes Fire TVs on to the renderer registry.
 */
#include "KSTNDLNA/Control/DialFinder.h"

#include <algorithm>

#include "KSTNDLNA/Control/KSTNMediaControllerWrapper.h"
#include "KSTNDLNA/Control/KestroviaPrivate.h"
#include "KSTNModel/KSTNRendererAliases.h"
#include "platform/MainQueue.h"

namespace kst {

std::shared_ptr<DialFinder> DialFinder::onlyInstance() {
  static const auto instance = std::make_shared<DialFinder>();
  return instance;
}

void DialFinder::addDialDevice(const KSTNRendererDevice& record) {
  std::string appName;
  if (auto features = KestroviaPrivate::sharedInstance().features())
    appName = features->FireTVDialID();
  // weak_from_this() is empty unless a shared_ptr owns this finder.
  auto device = std::make_shared<DialDevice>(record, weak_from_this(), std::move(appName));
  dialDeviceDetected(device, true);
  if (device->alias() == aliases::kFireTVDial) dialDeviceDidBecomeActive(device);
}

void DialFinder::dialDeviceDetected(const std::shared_ptr<DialDevice>& device, bool isActive) {
  (void)isActive;
  std::lock_guard lock(mutex_);
  // Dropping the same object first keeps the UUID search from finding the device itself, which
  // would then be erased right after its push.
  std::erase(dialDevices_, device);
  std::shared_ptr<DialDevice> older;
  const auto uuid = device->uuid();
  // Devices without a UUID are not matched, as two empty values would compare equal.
  if (uuid) {
    auto it = std::find_if(dialDevices_.begin(), dialDevices_.end(),
                           [&](const auto& d) { return d->uuid() == uuid; });
    if (it != dialDevices_.end()) older = *it;
  }
  dialDevices_.push_back(device);
  if (older) std::erase(dialDevices_, older);
  // Each call adds at most one entry, so one erase is enough: a 65th device pushes out the first.
  if (dialDevices_.size() > kMaxDevices) dialDevices_.erase(dialDevices_.begin());
}

void DialFinder::dialDeviceDidBecomeActive(const std::shared_ptr<DialDevice>& device) {
  if (!device) return;
  // The captured shared_ptr keeps the device alive until the post runs, even if the list drops it.
  MainQueue::post(
      [device] { KSTNMediaControllerWrapper::defaultWrapper().addMediaRenderer(device); });
  device->setIsActiveDialDevice(true);
}

std::shared_ptr<DialDevice> DialFinder::deviceWithUUID(const std::string& uuid) const {
  std::lock_guard lock(mutex_);
  for (const auto& d : dialDevices_)
    if (d->uuid() == uuid) return d;
  return nullptr;
}

std::vector<std::shared_ptr<DialDevice>> DialFinder::dialDevices() const {
  std::lock_guard lock(mutex_);
  return dialDevices_;
}

}  // namespace kst
