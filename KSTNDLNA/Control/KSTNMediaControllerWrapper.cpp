/*
 * Keeps the registry of playable devices, the selected device and its renderer controller, and
 * passes playback calls on to that controller. Devices enter through addMediaRenderer, which lets
 * the family drivers and the capability check turn them away before they are listed, and leave
 * through removeDeviceWithUUID. Selecting a device reuses or creates a controller, which stays
 * listed until it is finishing and removeMediaRendererWithUUID retires it. State is guarded by one
 * lock that the same thread may take again, and list announcements and some alerts are queued
 * under it and delivered after the outermost release. The selection is an index into the device
 * list, so code that changes the list must also correct the index and call publishCurrentDevice.
 */
#include "KSTNDLNA/Control/KSTNMediaControllerWrapper.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <utility>

#include "KSTNCommon/KSTNCommon.h"
#include "KSTNCommon/KSTNLog.h"
#include "KSTNCommon/KSTNNetworking.h"
#include "KSTNCommon/KSTNNotifications.h"
#include "KSTNCommon/KSTNStringUtils.h"
#include "KSTNDLNA/Control/KSTNFamilyDriver.h"
#include "KSTNDLNA/Control/KSTNMediaController.h"
#include "KSTNDLNA/Control/KSTNMediaRenderer.h"
#include "KSTNDLNA/Control/KSTNServiceManager.h"
#include "KSTNDLNA/Control/KSTNTaskManager.h"
#include "KSTNDLNA/Control/KSTNUPnPServiceWrapper.h"
#include "KSTNDLNA/Control/Kestrovia_DevicesAndMedia.h"
#include "KSTNModel/KSTNFamilyTraits.h"
#include "KSTNModel/KSTNMediaFiltering.h"
#include "KSTNModel/KSTNRendererCapabilitiesManager.h"
#include "KSTNModel/KSTNRendererWorkarounds.h"
#include "KSTNModel/MediaItems/KSTNPlayerCapabilitiesCache.h"
#include "platform/MainQueue.h"
#include "platform/Settings.h"
#include "platform/StringFormat.h"

namespace kst {

namespace {

// Device names and models come from the network, so control characters are escaped before they
// reach the log. An absent value prints as "(null)", which keeps it distinct from an empty one.
std::string logText(const std::optional<std::string>& s) {
  return s ? escapeControlCharacters(*s) : std::string("(null)");
}

}  // namespace

// Scope guard for the registry's state that also counts nesting. Methods here call each other with
// the lock held, so host callbacks can't run at every unlock: they are queued, and the guard that
// brings the depth back to 0 runs them.
class KSTNMediaControllerWrapper::Locked {
 public:
  explicit Locked(const KSTNMediaControllerWrapper& registry) : registry_(registry) {
    registry_.mutex_.lock();
    ++registry_.lockDepth_;
  }
  ~Locked() { release(); }
  Locked(const Locked&) = delete;
  Locked& operator=(const Locked&) = delete;

  // Does its work once, however often it is called, so the destructor may follow an explicit
  // release.
  void release() {
    if (released_) return;
    released_ = true;
    std::vector<Announcement> due;
    std::vector<DevicePtr> gone;
    // Only the outermost guard empties the queues. When removeDeviceWithUUID calls itself for a
    // twin, the inner guard takes the depth from 2 to 1 and leaves its announcements queued; the
    // outer one goes from 1 to 0 and delivers both removals in order.
    if (--registry_.lockDepth_ == 0) {
      due.swap(registry_.pendingAnnouncements_);
      gone.swap(registry_.pendingUnavailable_);
    }
    // The queues were swapped into locals first, so observers and alerts run without the lock and
    // may call back into the registry. Work they queue goes into the emptied members and is
    // delivered by their own guards.
    registry_.mutex_.unlock();
    if (!due.empty()) registry_.deliverAnnouncements(due);
    for (const auto& device : gone) showDeviceNoLongerAvailableAlert(device);
  }

 private:
  const KSTNMediaControllerWrapper& registry_;
  bool released_ = false;
};

KSTNMediaControllerWrapper& KSTNMediaControllerWrapper::defaultWrapper() {
  return KSTNServiceManager::defaultManager().mediaControllerWrapper();
}

KSTNMediaControllerWrapper::KSTNMediaControllerWrapper(
    std::shared_ptr<KSTNMediaController> mediaController)
    : mediaController_(std::move(mediaController)) {
  // Only a string is accepted; a stored value of another type counts as no earlier selection.
  // addMediaRenderer compares this UUID with arriving devices to restore the selection.
  if (auto stored = Settings::standard().object(kLastSelectedDeviceUUIDKey);
      stored && stored->is_string())
    lastSelectedDeviceUUID_ = stored->get<std::string>();
  // Posted work can outlive the registry. The weak token is tested on the main queue before `this`
  // is used, and the destructor drops the owning reference.
  std::weak_ptr<bool> alive = alive_;
  auto handler = [this, alive](const Notification&) {
    // The monitor's first address comes before discovery starts, whose own
    // search covers it: only a move while running reloads.
    if (!KSTNServiceManager::defaultManager().started()) return;
    // The reload finishes controllers and runs the finders' resets: main queue only.
    MainQueue::post([this, alive] {
      if (alive.lock()) onAddressChanged();
    });
  };
  KSTNNotifications::RegisterObserver(this, KSTNNetworking::kAddressChangedNotification,
                                      std::move(handler));
}

KSTNMediaControllerWrapper::~KSTNMediaControllerWrapper() {
  KSTNNotifications::UnregisterObserver(this);
  // From here on, subscriptions and posted reloads that are still around find the token expired
  // and do nothing.
  alive_.reset();
}

Subscription KSTNMediaControllerWrapper::observeDevicesList(std::function<void(bool)> observer) {
  Locked lock(*this);
  const uint64_t id = nextObserverId_++;
  // Held by shared pointer so that a delivery can copy the handle and call it without the lock. An
  // observer that unsubscribes while a delivery is running can therefore still be called by that
  // delivery.
  observers_.emplace(id, std::make_shared<std::function<void(bool)>>(std::move(observer)));
  std::weak_ptr<bool> alive = alive_;
  return Subscription([this, alive, id] {
    if (!alive.lock()) return;
    Locked lock(*this);
    observers_.erase(id);
  });
}

// Queues an announcement and calls nobody, so the caller must hold a Locked guard whose release
// will deliver it. The "did" form (will = false) records the devices as they stand now, so a later
// change under the same lock doesn't alter what it reports; the "will" form carries no devices.
void KSTNMediaControllerWrapper::announceDevicesList(bool will) {
  Announcement announcement{will, {}};
  if (!will)
    devicesList_.enumerateUsingBlock(
        [&](const DevicePtr& d, uint64_t, bool&) { announcement.devices.push_back(d); });
  pendingAnnouncements_.push_back(std::move(announcement));
}

void KSTNMediaControllerWrapper::deliverAnnouncements(const std::vector<Announcement>& due) const {
  std::vector<std::shared_ptr<std::function<void(bool)>>> observers;
  {
    // A plain lock, not a Locked guard: it leaves the nesting count alone, so its release can't
    // start another delivery from inside this one.
    std::lock_guard lock(mutex_);
    for (const auto& [id, fn] : observers_) observers.push_back(fn);
  }
  // Announcements go out in the order they were queued. For a "did" entry the observers run first,
  // then the shared device list gets that entry's own snapshot.
  for (const auto& announcement : due) {
    for (const auto& fn : observers) (*fn)(announcement.will);
    if (!announcement.will)
      Kestrovia_DevicesAndMedia::sharedInstance().setDevices(announcement.devices);
  }
}

// Lists a device, or replaces the listed one with the same UUID. The drivers and the capability
// check come before the lock and can end the call early; after that the list, the current index,
// the selection and the codec data are updated under one guard.
void KSTNMediaControllerWrapper::addMediaRenderer(const DevicePtr& added) {
  DevicePtr device = added;
  if (!device) {
    KSTNLog(this, "trying to add a 'nil' media renderer. I will ignore");
    return;
  }
  auto& capabilities = KSTNRendererCapabilitiesManager::defaultManager();
  // With this switch on, both the drivers' claims and the capability check are skipped, so each
  // non-null device is listed.
  if (!KSTNCommon::EnvironmentVariableEnabled(kShowAllDevicesSwitch)) {
    // Each driver receives what the previous one returned and may swap the record or take it over
    // by returning null. After a null the remaining drivers are not asked and the device isn't
    // listed here.
    KSTNFamilyDrivers::forEach([&](KSTNFamilyDriver& driver) {
      if (device) device = driver.claim(device);
    });
    if (!device) return;
    KSTNLog(this, "Trying to add device " + escapeControlCharacters(device->description()) +
                      " with alias " + logText(device->alias()));
    if (!capabilities.isMediaRendererSupported(*device)) {
      KSTNLogRemote(this,
                    "Ignoring unsupported Media Renderer (friendly name = " +
                        logText(device->friendlyName()) +
                        ", model name = " + logText(device->modelName()) +
                        ", model number = " + logText(device->modelNumber()) +
                        ", manufacturer = " + logText(device->manufacturer()) +
                        ", model URL = " + logText(device->modelURL()) + ")",
                    false, "UNSUPPORTED_DEVICE");
      Locked lock(*this);
      if (!unsupportedDevices_) unsupportedDevices_.emplace();
      auto& parked = *unsupportedDevices_;
      // Compares pointers, not UUIDs: the same record is parked once, even when
      // recheckUnsupportedDevices offers it again. Past the limit the oldest record is dropped.
      if (std::find(parked.begin(), parked.end(), device) == parked.end()) {
        parked.push_back(device);
        if (parked.size() > kMaxUnsupportedDevices) parked.erase(parked.begin());
      }
      return;
    }
  }

  Locked lock(*this);
  announceDevicesList(true);
  // Read before the list changes. The index may point at another device once entries move, so name
  // and host are what the selection is found by afterwards.
  const DevicePtr current = currentDevice();
  const std::string currentName = current ? current->friendlyName().value_or("") : "";
  const std::string currentHost = current ? current->host().value_or("") : "";
  const auto uuid = device->uuid();
  const bool currentReplaced = current && current->uuid() == uuid;

  // Removing the old entry first keeps one entry per UUID when a device is announced again. A
  // device without a UUID skips this and is simply added.
  if (uuid) devicesList_.removeDeviceWithUUID(*uuid);
  const int64_t newIndex = devicesList_.addDevice(device);
  // The new object takes the replaced current device's place (a no-op at the same index).
  if (currentReplaced) setCurrentDevice(device, false);
  // A device parked earlier may now pass the check; listed devices must not stay parked.
  if (unsupportedDevices_) std::erase(*unsupportedDevices_, device);
  // One device per host: a later arrival on the same host replaces the earlier one in this map,
  // though both stay in the list.
  renderersByHosts_[device->host().value_or("")] = device;

  const int32_t type = device->mrType();
  // A device our drivers reach has no UPnP description to remember.
  if (type != KSTNMediaRendererTypeCast && type != KSTNMediaRendererTypeRoku &&
      type != KSTNMediaRendererTypeReceiverApp && device->location())
    KSTNServiceManager::defaultManager().upnpManagerWrapper().rememberUPnPDeviceWithUUID(
        uuid, device->location(), device->modelName(), device->friendlyName());

  KSTNLog(this, "Media Renderer added: " + logText(device->friendlyName()) + " (" +
                    logText(device->host()) + ")");
  // The insertion may have shifted entries, so the index is looked up again from the name and host
  // saved above. This must precede the test for -1 below, which decides whether to select the new
  // device.
  rederiveCurrentIndex(currentName, currentHost);
  initialDeviceSearching_ = false;
  announceDevicesList(false);

  // With nothing selected, the new device is chosen if it was the last selected one or if renderer
  // support is limited. The first test on the stored UUID matters: without it, a device lacking a
  // UUID would match an absent stored one.
  if (currentDeviceIndex_ == -1) {
    if (lastSelectedDeviceUUID_ && uuid == lastSelectedDeviceUUID_) {
      _setCurrentDeviceIndex(newIndex, false);
      if (currentMediaRenderer_) currentMediaRenderer_->setPlaylist(currentMediaPlaylist_);
    } else if (capabilities.isMediaRendererSupportLimited()) {
      _setCurrentDeviceIndex(newIndex, false);
    }
  }
  publishCurrentDevice();

  // The cache may have no containers or protocols for a device; an empty list is then set in their
  // place.
  auto& cache = KSTNPlayerCapabilitiesCache::sharedPlayerCapabilitiesCache();
  device->setSupportedCodecs(cache.codecsForPlayerDevice(*device));
  device->setSupportedContainers(
      cache.containersForPlayerDevice(*device).value_or(std::vector<std::string>{}));
  device->setSupportedProtocols(
      cache.protocolsForPlayerDevice(*device).value_or(std::vector<std::string>{}));
  if (type == KSTNMediaRendererTypeDLNA)
    KSTNMediaFiltering::sharedKSTNMediaFiltering().registerPlayerDevice(device);
  KSTNNotifications::Post(kDevicesChangedNotification);
}

// Removes a listed device, finishes its controllers and corrects the selection. The drivers hear
// of the loss first, without this call's guard and even when the UUID isn't listed, because a
// device they claimed may never have entered the list.
void KSTNMediaControllerWrapper::removeDeviceWithUUID(const std::optional<std::string>& uuid) {
  if (!uuid) return;
  KSTNFamilyDrivers::forEach([&](KSTNFamilyDriver& driver) { driver.rendererLost(*uuid); });

  Locked lock(*this);
  const int64_t index = devicesList_.indexOfDeviceWithUUID(*uuid);
  if (index < 0) return;
  // This handle keeps the record usable for the log, the host comparison and the drivers after its
  // list entry is gone.
  const DevicePtr device = devicesList_.deviceAtIndex(index);
  // Over a snapshot: a controller that finishes at once leaves the live list.
  for (const auto& renderer : std::vector<RendererPtr>(mediaRenderersList_))
    if (renderer->uuid() == uuid) onMain([renderer] { renderer->finish(); });
  KSTNMediaFiltering::sharedKSTNMediaFiltering().unregisterPlayerDevice(device);
  const DevicePtr current = currentDevice();
  const std::string currentName = current ? current->friendlyName().value_or("") : "";
  const std::string currentHost = current ? current->host().value_or("") : "";

  announceDevicesList(true);
  devicesList_.removeDeviceAtIndex(index);
  announceDevicesList(false);
  const std::string host = device->host().value_or("");
  renderersByHosts_.erase(host);

  if (index == currentDeviceIndex_) {
    KSTNLog(this, "Media Renderer (current) device removed: " +
                      escapeControlCharacters(device->description()));
    // The stored last selection is left in place, so addMediaRenderer selects the device again
    // when it comes back. unsetCurrentDevice, by contrast, also forgets it.
    _unsetCurrentDevice(false);
  } else {
    KSTNLog(this,
            "Media Renderer device removed: " + escapeControlCharacters(device->description()));
    // Entries behind the removed one move down by one: with index 3 selected, removing 1 makes it
    // 2, while removing 5 leaves it at 3. If the name at the new index doesn't match, the search
    // by name and host decides.
    if (index < currentDeviceIndex_) {
      --currentDeviceIndex_;
      const DevicePtr now = devicesList_.deviceAtIndex(currentDeviceIndex_);
      if (!now || now->friendlyName().value_or("") != currentName)
        rederiveCurrentIndex(currentName, currentHost);
    }
  }
  publishCurrentDevice();
  KSTNNotifications::Post(kDevicesChangedNotification);

  // Looks for another listed device on the same host. For families marked as having a twin, both
  // records stand for one TV and must go together.
  DevicePtr twin;
  devicesList_.enumerateUsingBlock([&](const DevicePtr& d, uint64_t, bool& stop) {
    if (d->host().value_or("") == host) {
      twin = d;
      stop = true;
    }
  });
  const auto alias = device->alias();
  if (twin && alias && family::of(*alias).twin) {
    // The recursion ends because each level has taken its own device off the list before going
    // deeper, and an unlisted UUID returns early.
    removeDeviceWithUUID(twin->uuid());
    // The twin is the TV's Cast receiver: the Cast scan finds it again.
    if (auto cast = KSTNFamilyDrivers::get(family::keys::kCast)) cast->reload();
  }
  KSTNFamilyDrivers::forEach([&](KSTNFamilyDriver& driver) { driver.deviceRemoved(device); });
}

void KSTNMediaControllerWrapper::rederiveCurrentIndex(
    const std::optional<std::string>& friendlyName, const std::optional<std::string>& host) {
  currentDeviceIndex_ = getDeviceIndexWithFriendlyName(friendlyName, host);
}

// Offers the parked devices again, for use when the capability data may have changed. Works from a
// snapshot because addMediaRenderer edits the parked list: a device that now passes is erased from
// it, one that still fails stays where it is.
void KSTNMediaControllerWrapper::recheckUnsupportedDevices() {
  std::vector<DevicePtr> snapshot;
  {
    Locked lock(*this);
    if (unsupportedDevices_) snapshot = *unsupportedDevices_;
  }
  for (const auto& device : snapshot) addMediaRenderer(device);
  Locked lock(*this);
  if (unsupportedDevices_ && unsupportedDevices_->empty()) unsupportedDevices_.reset();
}

// Removes the device from the control point only. The registry entry goes later, when the control
// point reports the removal and it is posted to the main queue.
void KSTNMediaControllerWrapper::removeDeviceFromPlt(const DevicePtr& device) {
  if (!device || !mediaController_) return;
  if (auto uuid = device->uuid()) mediaController_->RemoveDeviceWithUUID(*uuid);
}

void KSTNMediaControllerWrapper::removePlatinumRendererDevicesAndReload(bool reload) {
  // The Samsung and LG resets go first: the relay then offers its players
  // again, and a reset after that would drop what those finders had just claimed.
  for (const auto key :
       {family::keys::kSamsung, family::keys::kLG, family::keys::kCast, family::keys::kRelay})
    if (auto driver = KSTNFamilyDrivers::get(key)) driver->reload();
  removePlatinumRendererDevicesAndReload(reload, false);
}

void KSTNMediaControllerWrapper::removePlatinumRendererDevicesAndReload(bool reload,
                                                                        bool synchronized) {
  {
    Locked lock(*this);
    // Stays true until addMediaRenderer lists the next device.
    initialDeviceSearching_ = true;
    // The selection stays until the device is removed.
    if (auto renderer = currentMediaRenderer_) onMain([renderer] { renderer->finish(); });
  }
  if (!mediaController_) return;
  // Forgotten devices come back here as removals posted to the main queue.
  auto controller = mediaController_;
  // Captures the media controller and not `this`, so the queued work keeps what it needs and
  // doesn't depend on the registry still existing. The search comes after the removal, so the
  // devices it finds are new to the control point.
  auto block = [controller, reload] {
    controller->RemoveRendererDevices();
    if (reload) KSTNServiceManager::defaultManager().upnpManagerWrapper().searchForRenderers();
  };
  // Waiting covers the block only. The registry removals it causes are posted to the main queue,
  // so the list may still hold the old devices on return.
  if (synchronized)
    controller->queue().sync(block);
  else
    controller->queue().post(block);
}

void KSTNMediaControllerWrapper::onAddressChanged() {
  KSTNFamilyDrivers::forEach([](KSTNFamilyDriver& driver) { driver.addressChanged(); });
  removePlatinumRendererDevicesAndReload(true);
}

KSTNMediaControllerWrapper::DevicePtr KSTNMediaControllerWrapper::deviceAtIndex(
    int64_t index) const {
  Locked lock(*this);
  return devicesList_.deviceAtIndex(index);
}

uint64_t KSTNMediaControllerWrapper::deviceCount() const {
  Locked lock(*this);
  return devicesList_.count();
}

std::vector<KSTNMediaControllerWrapper::DevicePtr> KSTNMediaControllerWrapper::rendererDevices()
    const {
  Locked lock(*this);
  std::vector<DevicePtr> out;
  devicesList_.enumerateUsingBlock([&](const DevicePtr& d, uint64_t, bool&) { out.push_back(d); });
  return out;
}

KSTNMediaControllerWrapper::DevicePtr KSTNMediaControllerWrapper::rendererDeviceWithHost(
    const std::string& host) const {
  Locked lock(*this);
  auto it = renderersByHosts_.find(host);
  return it == renderersByHosts_.end() ? nullptr : it->second;
}

int64_t KSTNMediaControllerWrapper::indexOfDeviceWithUUID(const std::string& uuid) const {
  Locked lock(*this);
  return devicesList_.indexOfDeviceWithUUID(uuid);
}

// Finds the first device with both the same name and the same host, or gives -1. An absent name or
// host compares as empty. The host is needed because two devices may share a friendly name.
int64_t KSTNMediaControllerWrapper::getDeviceIndexWithFriendlyName(
    const std::optional<std::string>& friendlyName, const std::optional<std::string>& host) const {
  Locked lock(*this);
  int64_t found = -1;
  devicesList_.enumerateUsingBlock([&](const DevicePtr& d, uint64_t index, bool& stop) {
    if (d->friendlyName().value_or("") == friendlyName.value_or("") &&
        d->host().value_or("") == host.value_or("")) {
      found = static_cast<int64_t>(index);
      stop = true;
    }
  });
  return found;
}

// Absent until the first device is parked, and again once a recheck has emptied the list.
std::optional<std::vector<KSTNMediaControllerWrapper::DevicePtr>>
KSTNMediaControllerWrapper::unsupportedDevices() const {
  Locked lock(*this);
  return unsupportedDevices_;
}

int64_t KSTNMediaControllerWrapper::currentDeviceIndex() const {
  Locked lock(*this);
  return currentDeviceIndex_;
}

KSTNMediaControllerWrapper::DevicePtr KSTNMediaControllerWrapper::currentDevice() const {
  Locked lock(*this);
  // The index is -1 with nothing selected, so callers test the answer for null.
  return devicesList_.deviceAtIndex(currentDeviceIndex_);
}

// Takes only the small published lock, so a reader doesn't wait while another thread holds the
// registry lock. The answer is as recent as the last publishCurrentDevice call, which must follow
// each change of the selection.
KSTNMediaControllerWrapper::DevicePtr KSTNMediaControllerWrapper::publishedCurrentDevice() const {
  std::lock_guard lock(publishedMutex_);
  return publishedCurrent_;
}

void KSTNMediaControllerWrapper::publishCurrentDevice() {
  // Read before the published lock is taken. Callers may already hold the registry lock, so asking
  // for it while holding the published one would reverse the order and could deadlock.
  DevicePtr current = currentDevice();
  std::lock_guard lock(publishedMutex_);
  publishedCurrent_ = std::move(current);
}

// On the main thread the work runs at once, inside the caller and under whatever lock it holds;
// elsewhere it runs later. Callers must have their state in order before the call and can't count
// on the work being done after it.
void KSTNMediaControllerWrapper::onMain(std::function<void()> work) {
  if (MainQueue::isMainThread())
    work();
  else
    MainQueue::post(std::move(work));
}

// ---- selection ----

bool KSTNMediaControllerWrapper::setCurrentDeviceWithUUID(const std::string& uuid,
                                                          bool silentInit) {
  bool answer = false;
  bool unavailable = false;
  {
    Locked lock(*this);
    const int64_t index = devicesList_.indexOfDeviceWithUUID(uuid);
    if (index < 0)
      unavailable = true;
    else
      answer = _setCurrentDeviceIndex(index, silentInit);
  }
  // Shown once this scope's guard is gone. No record exists for an unknown UUID, so the alert uses
  // its general title.
  if (unavailable) showDeviceNoLongerAvailableAlert(nullptr);
  return answer;
}

bool KSTNMediaControllerWrapper::setCurrentDevice(const DevicePtr& device, bool silentInit) {
  if (!device) return setCurrentDeviceWithUUID("", silentInit);
  return setCurrentDeviceWithUUID(device->uuid().value_or(""), silentInit);
}

bool KSTNMediaControllerWrapper::setCurrentDeviceIndex(int64_t index) {
  Locked lock(*this);
  return _setCurrentDeviceIndex(index, false);
}

// The deliberate deselection: besides ending the controller it forgets the stored UUID, so the
// device isn't selected again when it reappears or after a restart.
void KSTNMediaControllerWrapper::unsetCurrentDevice(bool unused) {
  {
    Locked lock(*this);
    _unsetCurrentDevice(unused);
  }
  setLastSelectedDeviceUUID(std::nullopt);
}

// Does the selecting for all the public setters. Answers true for the index already selected, for
// -1 after deselecting, and for an index outside the list, which changes nothing. It is false only
// when the control point no longer knows the device; the listing is then dropped and the old
// selection stays.
bool KSTNMediaControllerWrapper::_setCurrentDeviceIndex(int64_t index, bool silentInit) {
  Locked lock(*this);
  if (index == currentDeviceIndex_) return true;
  if (index == -1) {
    _unsetCurrentDevice(false);
    return true;
  }
  if (index < 0 || index >= static_cast<int64_t>(devicesList_.count())) return true;

  const DevicePtr device = devicesList_.deviceAtIndex(index);
  KSTNLog(this, "Selecting Media Renderer");
  device->setHasReceivedServicesData(false);
  if (currentMediaRenderer_)
    KSTNLog(this, "Media Renderer deselected: " + logText(currentMediaRenderer_->friendlyName()));

  const auto uuid = device->uuid();
  RendererPtr renderer;
  // A controller still at work for this UUID is taken up again with its state. One that is
  // finishing is passed over, so for a while two controllers can exist for the same UUID.
  for (const auto& live : mediaRenderersList_)
    if (live->uuid() == uuid && !live->finishing()) {
      renderer = live;
      break;
    }
  if (!renderer) {
    // Devices played by their family's driver have no UPnP record at the control point, so they
    // skip the look-up that would otherwise count them as stale.
    if (isPlayedByItsDriver(*device)) {
      renderer = KSTNMediaRenderer::initWithRendererDevice(device, mediaController_, nullptr);
    } else {
      upnp::PLT_DeviceDataReference data =
          mediaController_ ? mediaController_->FindRendererWithUUID(uuid.value_or("")) : nullptr;
      if (!data) {
        // The control point no longer knows it: the listing is stale.
        KSTNMediaFiltering::sharedKSTNMediaFiltering().unregisterPlayerDevice(device);
        announceDevicesList(true);
        devicesList_.removeDeviceAtIndex(index);
        announceDevicesList(false);
        renderersByHosts_.erase(device->host().value_or(""));
        // The stale entry is never the selected one, since that case returned at the top. With
        // index 4 selected and entry 2 dropped, the selection becomes 3.
        if (currentDeviceIndex_ > index) --currentDeviceIndex_;
        publishCurrentDevice();
        // The host's alert may call back into the registry: it comes once the
        // outermost lock is released.
        pendingUnavailable_.push_back(device);
        return false;
      }
      renderer = KSTNMediaRenderer::initWithRendererDevice(device, mediaController_, data);
    }
    renderer->setRegistry(this, alive_);
    mediaRenderersList_.push_back(renderer);
  }
  // Must come before the index changes, because currentDevice() still has to find the old device.
  if (auto previous = currentDevice()) previous->setIsCurrentDevice(false);
  // The previous controller isn't finished by a switch. It stays in the list and is reused if its
  // device is selected again.
  currentMediaRenderer_ = renderer;
  currentDeviceIndex_ = index;
  device->setIsCurrentDevice(true);
  publishCurrentDevice();
  // Last of the state changes, because on the main thread initRenderer runs right here and may ask
  // the registry for the current device.
  onMain([renderer, silentInit] { renderer->initRenderer(silentInit); });

  KSTNLog(this, "Media Renderer selected: " + logText(device->friendlyName()) + " with index " +
                    std::to_string(index));
  KSTNNotifications::Post(kDeviceChangedNotification);
  KSTNLog(this, "Media Renderer device selected: " + logText(device->friendlyName()));

  static std::atomic<bool> sonyNoticeShown{false};
  auto workarounds =
      KSTNRendererCapabilitiesManager::defaultManager().getWorkaroundsForDevice(*device);
  // The exchange is evaluated last, so only a device with this workaround uses up the notice,
  // which then appears once per run of the program.
  if (workarounds && workarounds->isWorkaroundEnabled("LimitedSonyTV") &&
      !sonyNoticeShown.exchange(true))
    KSTNCommon::showAlertWithType(
        1, "Sony TV",
        "You have selected a Sony TV as your TV Playout Device. Please be aware that because of "
        "restriction in the Sony TV software, this TV is not capable of playing any video other "
        "than MPEG2 files. Images and Audio will work fine.");
  // Every successful selection is remembered, so the device comes back selected after a restart.
  setLastSelectedDeviceUUID(uuid);
  return true;
}

void KSTNMediaControllerWrapper::_unsetCurrentDevice(bool) {
  Locked lock(*this);
  // The member is cleared before finish() can run, so a callback from it already sees no current
  // renderer. The finishing test avoids ending a controller twice when removal has already begun
  // it.
  if (auto renderer = std::exchange(currentMediaRenderer_, nullptr)) {
    KSTNLog(this, "Media Renderer deselected: " + logText(renderer->friendlyName()));
    onMain([renderer] {
      if (!renderer->finishing()) renderer->finish();
    });
  }
  // Comes before the index is reset, since currentDevice() reads through it.
  if (auto current = currentDevice()) current->setIsCurrentDevice(false);
  currentDeviceIndex_ = -1;
  publishCurrentDevice();
  KSTNNotifications::Post(kDeviceChangedNotification);
  KSTNLog(this, "Current Media Renderer device unset._currentDeviceIndex is " +
                    std::to_string(currentDeviceIndex_));
}

// Null unless both a device and a controller are present. A difference in their names is only
// logged, and the controller is still returned.
KSTNMediaControllerWrapper::RendererPtr KSTNMediaControllerWrapper::currentMediaRenderer() const {
  Locked lock(*this);
  const DevicePtr device = currentDevice();
  if (!device || !currentMediaRenderer_) return nullptr;
  if (device->friendlyName() != currentMediaRenderer_->friendlyName())
    KSTNLog(this, "Current device and renderer differ: " + logText(device->friendlyName()) + " / " +
                      logText(currentMediaRenderer_->friendlyName()));
  return currentMediaRenderer_;
}

void KSTNMediaControllerWrapper::setLastSelectedDeviceUUID(const std::optional<std::string>& uuid) {
  {
    Locked lock(*this);
    // An unchanged UUID returns before the settings are touched, so selecting the same device
    // again causes no write.
    if (uuid == lastSelectedDeviceUUID_) return;
    lastSelectedDeviceUUID_ = uuid;
  }
  if (uuid)
    Settings::standard().set(kLastSelectedDeviceUUIDKey, *uuid);
  else
    Settings::standard().remove(kLastSelectedDeviceUUIDKey);
}

void KSTNMediaControllerWrapper::showDeviceNoLongerAvailableAlert(const DevicePtr& device) {
  const std::string title = device ? device->friendlyName().value_or("") + " is no longer available"
                                   : std::string("Selected Media Renderer is no longer available.");
  KSTNCommon::showAlertWithType(1, title, "");
}

void KSTNMediaControllerWrapper::removeMediaRendererWithUUID(const std::string& uuid) {
  Locked lock(*this);
  // Only a finishing controller qualifies. A fresh one with the same UUID may already be listed
  // beside it and must stay.
  auto it = std::find_if(mediaRenderersList_.begin(), mediaRenderersList_.end(),
                         [&](const RendererPtr& r) { return r->uuid() == uuid && r->finishing(); });
  if (it == mediaRenderersList_.end()) {
    KSTNLog(this, "Media Renderer NOT moved (not found): " + escapeControlCharacters(uuid));
    return;
  }
  KSTNLog(this, "Media Renderer moved to dead renderers: " + logText((*it)->friendlyName()));
  // Added to the retired list before the erase, which could otherwise drop the last reference.
  // That list is bounded and loses its oldest entry first.
  deadMediaRenderers_.push_back(*it);
  if (deadMediaRenderers_.size() > kMaxDeadMediaRenderers)
    deadMediaRenderers_.erase(deadMediaRenderers_.begin());
  mediaRenderersList_.erase(it);
}

std::vector<KSTNMediaControllerWrapper::RendererPtr>
KSTNMediaControllerWrapper::mediaRenderersList() const {
  Locked lock(*this);
  // Returns a copy, so callers can walk it without the lock while controllers come and go.
  return mediaRenderersList_;
}

std::vector<KSTNMediaControllerWrapper::RendererPtr>
KSTNMediaControllerWrapper::deadMediaRenderers() const {
  Locked lock(*this);
  return deadMediaRenderers_;
}

// ---- forwarding ----

void KSTNMediaControllerWrapper::_play(const ItemPtr& item, uint32_t flags,
                                       const OptionsPtr& options) {
  // New playback and seeking pass this check; pause, stop, volume and mute go to the renderer
  // without it.
  if (!canPlay()) return;
  if (auto renderer = currentMediaRenderer())
    renderer->addPlaybackTask(item, flags, options);
  else
    KSTNLog(this, "Media renderer not found");
}

void KSTNMediaControllerWrapper::play(const ItemPtr& item, bool sendMetadata,
                                      const OptionsPtr& options) {
  _play(item, sendMetadata ? KSTNPlaybackFlagSendMetadata : KSTNPlaybackFlagNoMetadata, options);
}

void KSTNMediaControllerWrapper::playForce(const ItemPtr& item, bool force,
                                           const OptionsPtr& options) {
  // Without force this is the same as play() with metadata.
  _play(item, force ? KSTNPlaybackFlagForce : KSTNPlaybackFlagSendMetadata, options);
}

void KSTNMediaControllerWrapper::togglePause() {
  if (auto renderer = currentMediaRenderer()) renderer->addPauseTask();
}

void KSTNMediaControllerWrapper::seek(double seconds) {
  if (!canPlay()) return;
  KSTNLog(this, strprintf("Seek playback time: %f", seconds));
  if (auto renderer = currentMediaRenderer()) renderer->addSeekTask(seconds);
}

void KSTNMediaControllerWrapper::stop() {
  if (auto renderer = currentMediaRenderer()) renderer->stopRenderer();
}

// Queues a stop task, where stop() calls stopRenderer() directly. The argument has no effect.
void KSTNMediaControllerWrapper::stopWithText(bool) {
  if (auto renderer = currentMediaRenderer())
    renderer->addStopTask();
  else
    KSTNLog(this, "Media renderer not found");
}

void KSTNMediaControllerWrapper::stopWithLogo() {
  if (auto renderer = currentMediaRenderer()) renderer->stopWithLogo();
}

void KSTNMediaControllerWrapper::resetRenderer() {
  if (auto renderer = currentMediaRenderer()) renderer->resetRenderer();
}

void KSTNMediaControllerWrapper::setVolume(float volume) {
  if (auto renderer = currentMediaRenderer()) renderer->setVolume(volume);
}

void KSTNMediaControllerWrapper::toggleMute() {
  if (auto renderer = currentMediaRenderer()) renderer->toggleMute();
}

// Called when a device leaves an action unanswered. The user is told, the control point forgets
// the device, and its description URL is handed over for a new inspection, so that a device which
// still responds can be found again.
void KSTNMediaControllerWrapper::handleActionResponseTimeout(
    const upnp::PLT_DeviceDataReference& deviceData) {
  KSTNLog(this, "handleActionResponseTimeout");
  MainQueue::post([] {
    KSTNCommon::showAlertWithType(1, "Error occurred",
                                  "We didn't get a response from your play-out device. Please "
                                  "check your network connection and try again.");
  });
  if (!deviceData || !mediaController_) return;
  // RemoveDevice takes a non-const reference, and the UUID and URL are read after the removal, so
  // a handle of our own keeps the record alive until then.
  upnp::PLT_DeviceDataReference data = deviceData;
  mediaController_->RemoveDevice(data);
  KSTNServiceManager::defaultManager().upnpManagerWrapper().inspectDeviceFromPortScannerWithUUID(
      data->GetUUID(), data->GetDescriptionUrl());
}

// ---- playback info ----

int32_t KSTNMediaControllerWrapper::autoplay() const {
  Locked lock(*this);
  return autoplay_;
}

void KSTNMediaControllerWrapper::setAutoplay(int32_t value) {
  Locked lock(*this);
  autoplay_ = value;
}

KSTNMediaControllerWrapper::PlaylistPtr KSTNMediaControllerWrapper::currentMediaPlaylist() const {
  Locked lock(*this);
  return currentMediaPlaylist_;
}

// Doesn't reach a controller that is already selected. The playlist is handed over when
// addMediaRenderer restores the last selected device.
void KSTNMediaControllerWrapper::setCurrentMediaPlaylist(PlaylistPtr playlist) {
  Locked lock(*this);
  currentMediaPlaylist_ = std::move(playlist);
}

// Keyed by UUID rather than by controller, so a new controller for the same device finds what an
// earlier one left. Null when nothing is stored.
KSTNMediaControllerWrapper::PlaylistPtr KSTNMediaControllerWrapper::storedPlaylistForMediaRenderer(
    const KSTNMediaRenderer& renderer) const {
  Locked lock(*this);
  auto it = storedPlaylists_.find(renderer.uuid().value_or(""));
  return it == storedPlaylists_.end() ? nullptr : it->second;
}

void KSTNMediaControllerWrapper::storePlaybackInfoForMediaRenderer(
    const KSTNMediaRenderer& renderer) {
  Locked lock(*this);
  // Replaces any earlier entry for this UUID. A null playlist is stored too and reads back the
  // same as no entry.
  storedPlaylists_[renderer.uuid().value_or("")] = renderer.playlist();
  KSTNLog(this,
          strprintf("Stored playlist %p for KSTNMediaRenderer %s (%s)",
                    static_cast<const void*>(renderer.playlist().get()),
                    logText(renderer.friendlyName()).c_str(), logText(renderer.uuid()).c_str()));
}

void KSTNMediaControllerWrapper::clearPlaybackInfoForRenderer(const KSTNMediaRenderer& renderer) {
  Locked lock(*this);
  storedPlaylists_.erase(renderer.uuid().value_or(""));
  KSTNLog(this, "Removed playlist for KSTNMediaRenderer " + logText(renderer.friendlyName()) +
                    " (" + logText(renderer.uuid()) + ")");
}

std::optional<std::string> KSTNMediaControllerWrapper::lastSelectedDeviceUUID() const {
  Locked lock(*this);
  return lastSelectedDeviceUUID_;
}

}  // namespace kst
