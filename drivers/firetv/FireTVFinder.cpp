/*
 * Keeps one list entry per Fire TV while its DIAL, DLNA and relay detections arrive separately,
 * and keeps the registry in step. A DIAL record either updates the entry of the same friendly name
 * or becomes a new entry that is posted to the registry. When the registry later offers the
 * receiver app's renderer, FindNativePlayerOnDevice merges it into that entry and hands the entry
 * back to be registered instead. The list is touched under mutex_, and registry changes run on the
 * MainQueue.
 */
#include "drivers/firetv/FireTVFinder.h"

#include <algorithm>

#include "KSTNCommon/FeatureProtocol.h"
#include "KSTNCommon/KSTNLog.h"
#include "KSTNCommon/KSTNStringUtils.h"
#include "KSTNDLNA/Control/KSTNMediaControllerWrapper.h"
#include "KSTNDLNA/Control/Kestrovia.h"
#include "KSTNModel/KSTNRendererAliases.h"
#include "drivers/relay/OONDevice.h"
#include "platform/MainQueue.h"
#include "platform/Settings.h"

namespace kst {

// FindNativePlayerOnDevice picks a row by exact model name and uses its alias for a receiver that
// is not ours, while isOwnReceiver reads the last two columns as a settings key and its default.
const std::vector<FireTVReceiver>& FireTVFinder::receivers() {
  static const std::vector<FireTVReceiver> table = {
      {"Kestrovia FireTV DLNA DMR", "FireTVKS", "FireTVDialAppKestrovia", "com.kestrovia.receiver"},
      {"Tovelin FireTV DLNA DMR", "FireTVTL", "FireTVDialAppTovelin", "com.tovelin.receiver"},
      {"Brisola DLNA DMR", "FireTVBR", "FireTVDialAppBrisola", "com.brisola.receiver"},
      {"Cantemo DLNA DMR", "FireTVCN", "FireTVDialAppCantemo", "com.cantemo.receiver"},
      {"Ferlaxo DLNA DMR", "FireTVFX", "FireTVDialAppFerlaxo", "com.ferlaxo.receiver"},
  };
  return table;
}

// The null registry and absent name are resolved at each use by registry() and ownDialName(), so
// this instance can be created before either is ready.
std::shared_ptr<FireTVFinder> FireTVFinder::onlyInstance() {
  static const std::shared_ptr<FireTVFinder> instance(new FireTVFinder(nullptr, std::nullopt));
  return instance;
}

std::shared_ptr<FireTVFinder> FireTVFinder::makeForRegistry(KSTNMediaControllerWrapper& registry,
                                                            std::string ownDialName) {
  // The constructor is private, so std::make_shared cannot reach it. The object must still be
  // owned by a shared_ptr, because weak_from_this and shared_from_this are used throughout.
  return std::shared_ptr<FireTVFinder>(new FireTVFinder(&registry, std::move(ownDialName)));
}

KSTNMediaControllerWrapper& FireTVFinder::registry() const {
  return registry_ ? *registry_ : KSTNMediaControllerWrapper::defaultWrapper();
}

void FireTVFinder::onMain(const std::function<void()>& task) {
  // A task already on the MainQueue runs directly, since waiting there for the same queue would
  // block it. As the call returns only after the task has run, callers may capture locals by
  // reference.
  if (MainQueue::isMainThread())
    task();
  else
    MainQueue::sync(task);
}

// A name given at construction wins over the feature flags. Without either the result is empty,
// and isOwnReceiver then treats no receiver as ours.
std::string FireTVFinder::ownDialName() const {
  if (ownDialName_) return *ownDialName_;
  auto features = Kestrovia::features();
  return features ? features->FireTVDialID() : std::string();
}

bool FireTVFinder::isOwnReceiver(const FireTVReceiver& receiver) const {
  const std::string own = ownDialName();
  if (own.empty()) return false;
  auto& settings = Settings::standard();
  // The first comparison depends on the row, the second does not: an own name equal to the remote
  // app's name makes every row count as ours.
  return own == settings.getString(receiver.dialNameKey, receiver.defaultDialName) ||
         own == settings.getString(kRemoteDialNameKey, kDefaultRemoteDialName);
}

// ---- detections ----

void FireTVFinder::addFireTVDialDevice(const DevicePtr& record) {
  if (!record) return;
  // The friendly name is what ties a DIAL record to an entry made from another detection, so a
  // second sighting refreshes that entry instead of adding one.
  if (auto listed = deviceWithFriendlyName(record->friendlyName().value_or(""))) {
    KSTNLog(this, "FireTV Dial Device detected update the device.");
    listed->updateFireTVDialDevicePropertiesInDevice(record, ownDialName());
    return;
  }
  KSTNLog(this, "FireTV Dial Device is the first to be discovered");
  auto device =
      FireTVDevice::initFireTVDialDevice(record, weak_from_this(), ownDialName(), registry_);
  // Listing and registration both happen in this callback, which checks the name again under the
  // lock.
  FireTVDeviceDetected(device, true);
}

void FireTVFinder::addDeviceFromOON(const std::shared_ptr<OONDevice>& relayDevice) {
  if (!relayDevice) return;
  const std::string uuid = relayDevice->uuid().value_or("");
  KSTNLog(this, "addDeviceFromOON uuid " + uuid + " host " + relayDevice->host().value_or(""));
  {
    std::lock_guard lock(mutex_);
    for (const auto& listed : fireTVDevices_) {
      const auto alias = listed->alias().value_or("");
      // The uuid alone does not stop the relay device: the listed entry must also carry one of
      // these two aliases. An entry with the same uuid and a different alias lets it join.
      if (listed->uuid() == uuid && (alias == aliases::kFireTV || alias == aliases::kFireTVOON)) {
        KSTNLog(this, "already found firetv device with alias " + alias);
        return;
      }
    }
  }
  KSTNLog(this, "OON device found first");
  auto device = FireTVDevice::initWithOONDevice(relayDevice, registry_);
  // The relay device only enters the list here; unlike in FireTVDeviceDetected, nothing is posted
  // to the registry.
  std::lock_guard lock(mutex_);
  fireTVDevices_.push_back(device);
}

FireTVFinder::DevicePtr FireTVFinder::FindNativePlayerOnDevice(const DevicePtr& record) {
  // A FireTVDevice is already the merged form, so it goes back unchanged rather than being merged
  // with itself.
  if (!record || std::dynamic_pointer_cast<FireTVDevice>(record)) return record;
  const std::string model = record->modelName().value_or("");
  auto row = std::find_if(receivers().begin(), receivers().end(),
                          [&](const FireTVReceiver& r) { return model == r.modelName; });
  if (row == receivers().end() || record->alias().value_or("").find("OON") != std::string::npos)
    return record;
  // Another app's receiver stays an ordinary renderer: it takes the row's alias and never enters
  // this list.
  if (!isOwnReceiver(*row)) {
    record->setAlias(std::string(row->alias));
    return record;
  }
  // The lock spans look-up, merge and reordering so that no other thread sees a half-changed list.
  // deviceWithFriendlyName and addDevice take it again, which is why the mutex is recursive.
  std::lock_guard lock(mutex_);
  if (auto listed = deviceWithFriendlyName(record->friendlyName().value_or(""))) {
    const std::string dialEntry = listed->firstAddedDeviceUuid();
    // The caller registers the returned device in place of the record, so the entry registered
    // earlier has to go first or the TV would be there twice.
    onMain([&] { registry().removeDeviceWithUUID(dialEntry); });
    listed->updateFireTVDMRDevicePropertiesInDevice(record);
    // Erasing and appending moves the entry to the end of the list; the local shared_ptr keeps it
    // alive in between.
    std::erase(fireTVDevices_, listed);
    fireTVDevices_.push_back(listed);
    return listed;
  }
  KSTNLog(this, "FireTV DMR Device is the first to be discovered");
  auto device = FireTVDevice::initWithFireTVDMRDevice(record, registry_);
  addDevice(device);
  return device;
}

void FireTVFinder::addDevice(const std::shared_ptr<FireTVDevice>& device) {
  device->setFinder(weak_from_this());
  std::lock_guard lock(mutex_);
  const auto name = device->friendlyName();
  // Names are compared as optionals here, so two devices without a name also count as the same and
  // the newer one stays.
  std::erase_if(fireTVDevices_, [&](const auto& d) { return d->friendlyName() == name; });
  fireTVDevices_.push_back(device);
}

// ---- device callbacks ----

void FireTVFinder::FireTVDeviceDetected(const std::shared_ptr<FireTVDevice>& device, bool) {
  if (!device) return;
  {
    std::lock_guard lock(mutex_);
    // Check and insertion share one lock, so two discovery threads reporting the same name cannot
    // both list it.
    if (deviceWithFriendlyName(device->friendlyName().value_or(""))) return;
    fireTVDevices_.push_back(device);
  }
  // Posting spares the discovery thread the wait. The captured shared pointers keep the finder and
  // the device alive until the task runs.
  MainQueue::post(
      [self = shared_from_this(), device] { self->registry().addMediaRenderer(device); });
}

void FireTVFinder::FireTVDeviceRemoved(const std::shared_ptr<FireTVDevice>& device) {
  if (!device) return;
  {
    std::lock_guard lock(mutex_);
    std::erase(fireTVDevices_, device);
  }
  // The lock is released before waiting for the MainQueue, because a task running there may itself
  // need the lock, as FindNativePlayerOnDevice does.
  const auto uuid = device->uuid();
  onMain([&] { registry().removeDeviceWithUUID(uuid); });
}

void FireTVFinder::FireTVDeviceDidBecomeActive(const std::shared_ptr<FireTVDevice>& device) {
  // An entry without a DLNA uuid, such as one known only through DIAL, is not marked active.
  if (device && !device->dlnaUuid().empty()) device->setIsActiveFireTVDevice(true);
}

void FireTVFinder::resetDeviceList() {
  std::vector<std::shared_ptr<FireTVDevice>> copy;
  {
    std::lock_guard lock(mutex_);
    // The swap empties the list at once, so look-ups made during the removals below find nothing
    // and the lock is not held while waiting.
    copy.swap(fireTVDevices_);
  }
  for (const auto& d : copy) {
    const auto uuid = d->uuid();
    onMain([&] { registry().removeDeviceWithUUID(uuid); });
  }
}

// ---- look-ups ----

void FireTVFinder::removeDeviceWithDLNAUUID(const std::string& uuid) {
  // Only the list changes here; the driver calls this when the device is already being removed.
  std::lock_guard lock(mutex_);
  auto it = std::find_if(fireTVDevices_.begin(), fireTVDevices_.end(),
                         [&](const auto& d) { return d->dlnaUuid() == uuid; });
  if (it != fireTVDevices_.end()) fireTVDevices_.erase(it);
}

// The driver's keepsLost relies on this match to hold on to a TV whose DIAL face alone has dropped
// out of the search.
bool FireTVFinder::isFireTVDialDeviceUUID(const std::string& uuid) const {
  std::lock_guard lock(mutex_);
  return std::any_of(fireTVDevices_.begin(), fireTVDevices_.end(),
                     [&](const auto& d) { return d->dialUuid() == uuid; });
}

std::shared_ptr<FireTVDevice> FireTVFinder::deviceWithUUID(const std::string& uuid) const {
  std::lock_guard lock(mutex_);
  // This compares the uuid the device currently presents, not its separate DIAL and DLNA uuids.
  for (const auto& d : fireTVDevices_)
    if (d->uuid() == uuid) return d;
  return nullptr;
}

std::shared_ptr<FireTVDevice> FireTVFinder::deviceWithHost(const std::string& host) const {
  std::lock_guard lock(mutex_);
  for (const auto& d : fireTVDevices_)
    if (d->host() == host) return d;
  return nullptr;
}

std::shared_ptr<FireTVDevice> FireTVFinder::deviceWithFriendlyName(const std::string& name) const {
  std::lock_guard lock(mutex_);
  // The first match in list order wins. A listed device without a name does not match an empty
  // string, since an empty optional differs from any string.
  for (const auto& d : fireTVDevices_)
    if (d->friendlyName() == name) return d;
  return nullptr;
}

std::vector<std::shared_ptr<FireTVDevice>> FireTVFinder::fireTVDevices() const {
  std::lock_guard lock(mutex_);
  // The caller gets a copy of the list and can walk it without the lock, while the devices
  // themselves stay shared.
  return fireTVDevices_;
}

void FireTVFinder::playMedia(const std::string& url, const std::string& contentType,
                             const DevicePtr& device) {
  const std::string uuid = device ? device->uuid().value_or("") : std::string();
  KSTNLog(this, "FireTVFinder playMedia on device with uuid " + escapeControlCharacters(uuid));
  // The listed device is found by uuid, so the caller may pass any renderer object carrying that
  // uuid. The lock is already released when playback starts.
  if (auto d = deviceWithUUID(uuid))
    d->playMedia(url, contentType);
  else
    KSTNLog(this, "FTVWS : Cannot find specified FTVWS device");
}

}  // namespace kst
