/*
 * Keeps the list of Roku players and ties each one to the renderer registry. A record enters
 * through addRokuDevice(), is wrapped and listed, then checked on a worker; the device answers
 * through the delegate calls, which add it to the registry or take it out on the MainQueue.
 * Transport commands go the other way: the caller's renderer is matched by UUID to a listed
 * player, and one without a match is only logged.
 */
#include "drivers/roku/RokuFinder.h"

#include "KSTNCommon/KSTNLog.h"
#include "KSTNCommon/KestroviaDelegate.h"
#include "KSTNDLNA/Control/KSTNMediaControllerWrapper.h"
#include "KSTNDLNA/Control/KestroviaPrivate.h"
#include "platform/MainQueue.h"

namespace kst {

// The local lock gives two first callers the same instance. It has to live in a shared_ptr,
// because the finder hands out weak_from_this() and shared_from_this().
std::shared_ptr<RokuFinder> RokuFinder::onlyInstance() {
  static std::mutex mutex;
  static std::shared_ptr<RokuFinder> instance;
  std::lock_guard lock(mutex);
  if (!instance) {
    instance.reset(new RokuFinder(nullptr));
    KSTNLog(instance.get(), "RokuFinder onlyInstance");
  }
  return instance;
}

std::shared_ptr<RokuFinder> RokuFinder::makeForRegistry(KSTNMediaControllerWrapper& registry) {
  return std::shared_ptr<RokuFinder>(new RokuFinder(&registry));
}

KSTNMediaControllerWrapper& RokuFinder::registry() const {
  return registry_ ? *registry_ : KSTNMediaControllerWrapper::defaultWrapper();
}

std::string RokuFinder::rokuChannelID() const {
  std::lock_guard lock(mutex_);
  return rokuChannelID_;
}

void RokuFinder::setRokuChannelID(std::string id) {
  std::lock_guard lock(mutex_);
  rokuChannelID_ = std::move(id);
}

void RokuFinder::addRokuDevice(const DevicePtr& record) {
  // A RokuDevice handed back by the registry is already wrapped; wrapping it again would start
  // another first check.
  if (!record || dynamic_cast<RokuDevice*>(record.get())) return;
  auto device = RokuDevice::initWithDevice(record, weak_from_this(), rokuChannelID());
  addDevice(device);
  // The first check waits up to 1.5 s for the player: never on the MainQueue.
  WorkerPool::post([device] { device->fetchKestrovAppID(); });
}

void RokuFinder::addDevice(const std::shared_ptr<RokuDevice>& device) {
  std::lock_guard lock(mutex_);
  // The old entry with this UUID goes first, so adding a player twice leaves one entry. The nested
  // calls lock mutex_ again, which works only because it is recursive.
  removeDevice(device);
  rokuDevices_.push_back(device);
}

void RokuFinder::removeDevice(const std::shared_ptr<RokuDevice>& device) {
  std::lock_guard lock(mutex_);
  // The entry is found by UUID, so the object erased may be another one than the argument.
  auto found = deviceWithUUID(device->uuid().value_or(""));
  if (!found) return;
  std::erase(rokuDevices_, found);
}

// The last match wins, and null means none. A listed player without a UUID does not match even the
// empty string callers pass for a missing one.
std::shared_ptr<RokuDevice> RokuFinder::deviceWithUUID(const std::string& uuid) const {
  std::lock_guard lock(mutex_);
  std::shared_ptr<RokuDevice> found;
  for (const auto& d : rokuDevices_)
    if (d->uuid() == uuid) found = d;
  return found;
}

std::vector<std::shared_ptr<RokuDevice>> RokuFinder::rokuDevices() const {
  std::lock_guard lock(mutex_);
  return rokuDevices_;
}

std::vector<std::shared_ptr<RokuDevice>> RokuFinder::activeDevices() const {
  std::vector<std::shared_ptr<RokuDevice>> active;
  // Walks a copy, so isActive() runs without the list's lock.
  for (const auto& d : rokuDevices())
    if (d->isActive()) active.push_back(d);
  return active;
}

void RokuFinder::resetDeviceList() {
  // The lock is not held here: a sync call under it could deadlock with a delegate call on the
  // MainQueue that waits for the list.
  for (const auto& d : activeDevices()) {
    auto uuid = d->uuid();
    MainQueue::sync([this, uuid] { registry().removeDeviceWithUUID(uuid); });
  }
  std::lock_guard lock(mutex_);
  rokuDevices_.clear();
}

void RokuFinder::rokuDeviceDetected(const std::shared_ptr<RokuDevice>& device, bool) {
  // An unreachable player stays out of the registry but keeps its place in the list from
  // addRokuDevice().
  if (!device->isReachable()) {
    KSTNLog(this, "RKF : Roku not reachable, probably it is OON Roku");
    return;
  }
  // Lists the player again in case a reset emptied the list while its check ran.
  addDevice(device);
  MainQueue::post(
      [self = shared_from_this(), device] { self->registry().addMediaRenderer(device); });
}

void RokuFinder::rokuDeviceDidBecomeActive(const std::shared_ptr<RokuDevice>& device) {
  MainQueue::post([uuid = device->uuid().value_or("")] {
    if (auto delegate = KestroviaPrivate::sharedInstance().delegate())
      delegate->rokuDeviceDidBecomeActive(uuid);
  });
}

void RokuFinder::rokuDeviceDidBecomeLost(const std::shared_ptr<RokuDevice>& device) {
  if (!device) return;
  // Unlisted at once, so commands stop finding it before the registry entry goes.
  removeDevice(device);
  MainQueue::post(
      [self = shared_from_this(), device] { self->registry().removeDeviceFromPlt(device); });
}

std::shared_ptr<RokuDevice> RokuFinder::listed(const DevicePtr& device,
                                               const char* missingLine) const {
  // The command goes to the listed player, not to the argument, which may be a plain renderer
  // record with the same UUID.
  auto found = device ? deviceWithUUID(device->uuid().value_or("")) : nullptr;
  if (!found) KSTNLog(this, missingLine);
  return found;
}

void RokuFinder::playMedia(const std::string& url, const std::string& contentType,
                           const DevicePtr& device) {
  if (auto d = listed(device, "RKF : Cannot find specified Roku device"))
    d->playMedia(url, contentType);
}
void RokuFinder::pauseMediaOnDevice(const DevicePtr& device) {
  if (auto d = listed(device, "RKF : Cannot find specified Roku device to PAUSE")) d->pauseMedia();
}
void RokuFinder::resumeMediaOnDevice(const DevicePtr& device) {
  if (auto d = listed(device, "RKF : Cannot find specified Roku device to RESUME"))
    d->resumeMedia();
}
void RokuFinder::seekMedia(uint64_t seconds, const DevicePtr& device) {
  if (auto d = listed(device, "RKF : Cannot find specified Roku device to SEEK"))
    d->seekMedia(seconds);
}
void RokuFinder::stopMediaOnDevice(const DevicePtr& device) {
  if (auto d = listed(device, "RKF : Cannot find specified Roku device to STOP")) d->stopMedia();
}
void RokuFinder::getPositionFromDevice(const DevicePtr& device) {
  if (auto d = listed(device, "RKF : Cannot find specified Roku device to GET POSITION"))
    d->getPosition();
}
void RokuFinder::installPlayerOnDevice(const DevicePtr& device) {
  if (auto d = listed(device, "RKF : Cannot find specified Roku device to install player app"))
    d->addChannel(rokuChannelID());
}

}  // namespace kst
