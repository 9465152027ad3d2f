/*
 * Turns what the webOS search and the relay client report into one list of LG devices and keeps
 * the renderer registry in step with it. A found service becomes a listed device, replaces a relay
 * device of its host and takes over the identity of a DLNA renderer already registered there; a
 * lost service takes its device out of both. Transport calls find their device by host in the same
 * list. A device that becomes active while a playback to its host is being set up waits until
 * playStopped registers it. The list and the playback state have separate locks, released before
 * the registry is called.
 */
#include "drivers/lg/LGTVWSFinder.h"

#include "drivers/relay/OONDevice.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <utility>

#include "KSTNCommon/KSTNLog.h"
#include "KSTNDLNA/Control/KSTNMediaControllerWrapper.h"
#include "KSTNDLNA/Control/KestroviaPrivate.h"
#include "platform/HttpClient.h"
#include "platform/MainQueue.h"
#include "platform/Settings.h"

namespace kst {
namespace {

KSTNMediaControllerWrapper& registry() { return KSTNMediaControllerWrapper::defaultWrapper(); }

// A string counts when strtod uses up all of it: "6.5" gives 6.5, while "6.5x" stops one character
// early and gives nothing. The isfinite test drops "inf" and "nan", which strtod reads too.
std::optional<double> numericEntry(const nlohmann::json& entry) {
  if (entry.is_number()) return entry.get<double>();
  if (!entry.is_string()) return std::nullopt;
  const std::string text = entry.get<std::string>();
  if (text.empty()) return std::nullopt;
  char* end = nullptr;
  const double value = std::strtod(text.c_str(), &end);
  if (end != text.c_str() + text.size() || !std::isfinite(value)) return std::nullopt;
  return value;
}

}  // namespace

std::shared_ptr<LGTVWSFinder> LGTVWSFinder::onlyInstancePtr() {
  static const std::shared_ptr<LGTVWSFinder> finder = [] {
    auto* raw = new LGTVWSFinder();
    // Lives to the end of the process: devices and providers hold it weakly.
    auto made = std::shared_ptr<LGTVWSFinder>(raw, [](LGTVWSFinder*) {});
    // init() starts a download whose callback needs weak_from_this(), and that is empty until a
    // shared_ptr owns the object, so this cannot move into the constructor.
    made->init();
    return made;
  }();
  return finder;
}

LGTVWSFinder& LGTVWSFinder::onlyInstance() { return *onlyInstancePtr(); }

void LGTVWSFinder::init() { downloadLGNativeAppSupportFile(); }

void LGTVWSFinder::startVandrelSearch() {
  KSTNLog(this, "LGTVWSF : startVandrelSearch");
  // The provider gets its delegate and its remembered holders before it is published or started,
  // so the first answers already meet the known machines.
  auto provider = SSDPDiscoveryProvider::create();
  provider->setDelegate(weak_from_this());
  {
    // Each remembered TV's machine holds its UUID before anything is heard.
    std::lock_guard lock(knownMutex_);
    for (const auto& holder : knownLocked().holders())
      provider->rememberHolder(holder.uuid, holder.machine, holder.location);
  }
  std::shared_ptr<SSDPDiscoveryProvider> previous;
  {
    std::lock_guard lock(mutex_);
    // Only the swap happens under mutex_. Waiting in sync() with the lock held could deadlock with
    // main-queue code that wants it.
    previous = std::exchange(discoveryManager_, provider);
  }
  MainQueue::sync([previous, provider] {
    // The replaced search would keep reporting to us: stop it.
    if (previous) previous->stopDiscovery();
    provider->startDiscovery();
  });
}

std::shared_ptr<SSDPDiscoveryProvider> LGTVWSFinder::discoveryManager() const {
  std::lock_guard lock(mutex_);
  return discoveryManager_;
}

// Searches from the newest entry, so the later of two devices with one host wins. A device without
// a host matches nothing, not even the empty string callers pass for a missing host.
std::shared_ptr<LGTVWSDevice> LGTVWSFinder::deviceWithHost(const std::string& host) const {
  std::lock_guard lock(listMutex_);
  for (auto it = LGTVWSDevices_.rbegin(); it != LGTVWSDevices_.rend(); ++it)
    if ((*it)->host() == host) return *it;
  return nullptr;
}

void LGTVWSFinder::addDeviceFromOON(const std::shared_ptr<OONDevice>& relayDevice) {
  if (!relayDevice) return;
  const std::string host = relayDevice->host().value_or("");
  KSTNLog(this, "addDeviceFromOON address " + host);
  // Whatever already serves this host stays, relay device or not. The opposite order, a service
  // found where a relay device is listed, is settled in didFindWebOSService.
  if (deviceWithHost(host)) return;
  KSTNLog(this, "OON device found first");
  auto device = LGTVWSDevice::initWithOONDevice(relayDevice, {});
  if (!device) return;
  std::lock_guard lock(listMutex_);
  LGTVWSDevices_.push_back(device);
}

std::vector<std::shared_ptr<LGTVWSDevice>> LGTVWSFinder::devices() const {
  std::lock_guard lock(listMutex_);
  return LGTVWSDevices_;
}

// Starts the hold-back that LGTVWSDeviceDidBecomeActive checks and playStopped ends. A renderer
// that is not an LG device changes nothing.
void LGTVWSFinder::initStarted(const DevicePtr& device) {
  auto lg = std::dynamic_pointer_cast<LGTVWSDevice>(device);
  if (!lg) return;
  std::lock_guard lock(mutex_);
  renderingDevice_ = std::move(lg);
  KSTNLog(this, "initStarted");
}

void LGTVWSFinder::playStopped(const DevicePtr& device) {
  (void)device;
  KSTNLog(this, "playStopped LGTVWSFinder");
  std::shared_ptr<LGTVWSDevice> pending;
  {
    std::lock_guard lock(mutex_);
    // Both fields are emptied under one lock, so an activation on another thread finds the
    // hold-back either in force or over, and no waiting device is left behind.
    renderingDevice_.reset();
    pending = std::exchange(pendingDevice_, nullptr);
  }
  if (pending) MainQueue::sync([pending] { registry().addMediaRenderer(pending); });
}

std::shared_ptr<LGTVWSDevice> LGTVWSFinder::renderingDevice() const {
  std::lock_guard lock(mutex_);
  return renderingDevice_;
}

std::shared_ptr<LGTVWSDevice> LGTVWSFinder::pendingDevice() const {
  std::lock_guard lock(mutex_);
  return pendingDevice_;
}

// The old devices leave the list and the registry before the new search starts, so removing an old
// UUID cannot hit a TV that was just found again. Sockets are closed later on the main queue,
// where `dropped` keeps the devices alive.
void LGTVWSFinder::resetDeviceList() {
  std::vector<std::string> uuids;
  std::vector<std::shared_ptr<LGTVWSDevice>> dropped;
  {
    std::lock_guard lock(listMutex_);
    for (const auto& device : LGTVWSDevices_)
      if (auto uuid = device->uuid(); uuid && !uuid->empty()) uuids.push_back(*uuid);
    dropped.swap(LGTVWSDevices_);
  }
  for (const auto& uuid : uuids) MainQueue::sync([uuid] { registry().removeDeviceWithUUID(uuid); });
  MainQueue::post([dropped] {
    for (const auto& device : dropped) device->closeSocket();
  });
  startVandrelSearch();
}

void LGTVWSFinder::copyDLNAFace(LGTVWSDevice& device, const KSTNRendererDevice& renderer) {
  device.setDLNAuuid(renderer.uuid());
  device.setIsCurrentDevice(renderer.isCurrentDevice());
  device.setModelDescription(renderer.modelDescription());
}

// Swaps a plain DLNA renderer for the LG device of the same host, which first takes over the
// renderer's identity. Null, an LG device or a host without one comes back unchanged.
LGTVWSFinder::DevicePtr LGTVWSFinder::FindNativePlayerOnDevice(const DevicePtr& device) {
  if (!device || std::dynamic_pointer_cast<LGTVWSDevice>(device)) return device;
  auto lg = deviceWithHost(device->host().value_or(""));
  if (!lg) return device;
  copyDLNAFace(*lg, *device);
  return lg;
}

// Goes by host and not by type, so a caller holding the TV's plain DLNA renderer still reaches its
// LG device.
std::shared_ptr<LGTVWSDevice> LGTVWSFinder::lgDevice(const DevicePtr& device) const {
  if (!device) return nullptr;
  return deviceWithHost(device->host().value_or(""));
}

void LGTVWSFinder::playMedia(const std::string& url, const std::string& contentType,
                             const DevicePtr& device) {
  if (auto lg = lgDevice(device))
    lg->playMedia(url, contentType);
  else
    KSTNLog(this, "LGTVWSF : Cannot find specified LGTVWS device");
}

void LGTVWSFinder::pauseMediaOnDevice(const DevicePtr& device) {
  if (auto lg = lgDevice(device))
    lg->pauseMedia();
  else
    KSTNLog(this, "LGTVWSF : Cannot find specified LGTVWS device to PAUSE");
}

void LGTVWSFinder::resumeMediaOnDevice(const DevicePtr& device) {
  if (auto lg = lgDevice(device))
    lg->resumeMedia();
  else
    KSTNLog(this, "LGTVWSF : Cannot find specified LGTVWS device to RESUME");
}

void LGTVWSFinder::seekMedia(uint64_t position, const DevicePtr& device) {
  if (auto lg = lgDevice(device))
    lg->seekMedia(position);
  else
    KSTNLog(this, "LGTVWSF : Cannot find specified LGTVWS device to SEEK");
}

// False means either that the app is not installed or that no LG device has this host; the log
// line tells them apart.
bool LGTVWSFinder::isAppInstalledInDevice(const DevicePtr& device) {
  if (auto lg = lgDevice(device)) return lg->isAppInstalledInDevice(nullptr);
  KSTNLog(this, "LGTVWSF : Cannot find specified LGTVWS device to check installation status");
  return false;
}

void LGTVWSFinder::getPositionFromDevice(const DevicePtr& device) {
  if (auto lg = lgDevice(device))
    lg->getPosition();
  else
    KSTNLog(this, "LGTVWSF : Cannot find specified LGTVWS device to getPosition");
}

// Goes by the object's own type, unlike the other routes: a plain DLNA renderer is ignored without
// a log line, even if its host has an LG device.
void LGTVWSFinder::stopMediaOnDevice(const DevicePtr& device) {
  if (auto lg = std::dynamic_pointer_cast<LGTVWSDevice>(device)) lg->stopMedia();
}

void LGTVWSFinder::downloadLGNativeAppSupportFile() {
  bool tovelin = false;
  if (auto features = KestroviaPrivate::sharedInstance().features())
    tovelin = features->isTOVELIN().value_or(false);
  const char* key = tovelin ? kTovelinSupportListEndpointKey : kSupportListEndpointKey;
  std::string endpoint = Settings::standard().getString(key, "");
  // No endpoint: no download, so every webOS release counts as supported.
  if (endpoint.empty()) return;
  while (!endpoint.empty() && endpoint.back() == '/') endpoint.pop_back();
  HttpRequest request;
  request.url = endpoint + "/" + kSupportListFile;
  request.maxResponseBytes = kMaxSupportListBytes;
  // A weak reference lets the callback drop its result if the finder is gone. A failed download
  // leaves the stored list as it was.
  std::weak_ptr<LGTVWSFinder> weak = weak_from_this();
  HttpClient::performAsync(std::move(request), [weak](Result<HttpResponse> result) {
    auto self = weak.lock();
    if (!self) return;
    if (!result) {
      KSTNLog(self.get(), "Failed to download LG Native app support list with error: " +
                              result.error().message);
      return;
    }
    KSTNLog(self.get(), "downloadLGNativeAppSupportFile : downloaded " +
                            std::to_string(result->body.size()) + " bytes");
    self->takeSupportList(result->body);
  });
}

// Parsing reports bad JSON as a discarded value instead of throwing. The cap counts all entries,
// but those without a number are skipped: [6, "7.5", null, "x"] gives 6 and 7.5.
std::optional<std::vector<double>> LGTVWSFinder::readSupportList(const std::string& body) {
  const auto json = nlohmann::json::parse(body, nullptr, false);
  if (json.is_discarded() || !json.is_array() || json.size() > kMaxSupportListEntries)
    return std::nullopt;
  std::vector<double> list;
  for (const auto& entry : json)
    if (auto value = numericEntry(entry)) list.push_back(*value);
  return list;
}

// A body that is too large or unreadable returns before the store, so a list taken earlier stays
// in force. An empty array is stored, and then no version is supported.
void LGTVWSFinder::takeSupportList(const std::string& body) {
  if (body.size() > kMaxSupportListBytes) {
    KSTNLog(this, "downloadLGNativeAppSupportFile : the list is larger than " +
                      std::to_string(kMaxSupportListBytes) + " bytes: ignored");
    return;
  }
  auto list = readSupportList(body);
  if (!list) {
    KSTNLog(this, "Error parsing JSON: not an array of at most " +
                      std::to_string(kMaxSupportListEntries) + " versions");
    return;
  }
  for (double version : *list)
    KSTNLog(this, "downloadLGNativeAppSupportFile : supportedVersion [" +
                      nlohmann::json(version).dump() + "]");
  // The list is immutable once shared, so isVersionAvailableForNativeApp can copy the pointer
  // under the lock and scan without it.
  auto stored = std::make_shared<const std::vector<double>>(std::move(*list));
  std::lock_guard lock(mutex_);
  lgNativeAppSupportList_ = std::move(stored);
}

void LGTVWSFinder::clearSupportList() {
  std::lock_guard lock(mutex_);
  lgNativeAppSupportList_.reset();
}

std::optional<std::vector<double>> LGTVWSFinder::lgNativeAppSupportList() const {
  std::lock_guard lock(mutex_);
  if (!lgNativeAppSupportList_) return std::nullopt;
  return *lgNativeAppSupportList_;
}

bool LGTVWSFinder::isVersionAvailableForNativeApp(double version) {
  std::shared_ptr<const std::vector<double>> list;
  {
    std::lock_guard lock(mutex_);
    list = lgNativeAppSupportList_;
  }
  // No list means no restriction. Otherwise an entry covers the releases just above it: 6.0 covers
  // 6.4, since 6.4 < 6.499, but not 6.5.
  if (!list) return true;
  // The lower margin is the single-precision 0.001, widened: 3.499 still reaches 3.5.
  const double margin = static_cast<double>(0.001f);
  for (double entry : *list)
    if (entry < version + margin && version < entry + 0.499) return true;
  return false;
}

// Both callbacks below hold the finder weakly and run with knownMutex_ held. They take mutex_ or
// listMutex_, which is why knownMutex_ has to come first, and they must not call back into
// knownLocked().
KSTNRememberedDevices& LGTVWSFinder::knownLocked() {
  if (known_) return *known_;
  std::weak_ptr<LGTVWSFinder> weak = weak_from_this();
  const auto machineOf = [weak](std::string_view ip) -> std::string {
    auto self = weak.lock();
    auto provider = self ? self->discoveryManager() : nullptr;
    return provider ? provider->machineOf(ip) : std::string();
  };
  // The selected TV, by the UUID the registry knows it by (its DLNA face's too).
  const auto isSelected = [weak](const std::string& uuid) {
    const auto selected = KSTNRememberedDevices::selectedUUID();
    if (!selected) return false;
    if (*selected == uuid) return true;
    auto self = weak.lock();
    if (!self) return false;
    std::lock_guard lock(self->listMutex_);
    return std::any_of(
        self->LGTVWSDevices_.begin(), self->LGTVWSDevices_.end(), [&](const auto& device) {
          return device->serviceUuid() == uuid && device->matchesUUID(*selected).value_or(false);
        });
  };
  known_ = std::make_unique<KSTNRememberedDevices>(kKnownDevicesKey, kMaxRememberedDevices,
                                                   machineOf, isSelected);
  return *known_;
}

nlohmann::json LGTVWSFinder::rememberedDevices() {
  std::lock_guard lock(knownMutex_);
  return knownLocked().records();
}

void LGTVWSFinder::didFindWebOSService(const ServiceDescription& service) {
  KSTNLog(this,
          "LGTVWSFinder didFindWebOSService with address " + service.address.value_or("(null)"));
  if (!service.address) return;
  // Done before listMutex_ is taken, because the remembered list may ask isSelected, which locks
  // listMutex_ itself.
  if (service.UUID && service.commandURL) {
    // Found at its location: remembered with the machine that answered there.
    std::lock_guard lock(knownMutex_);
    (void)knownLocked().remember(*service.UUID, *service.commandURL, service.modelName,
                                 service.friendlyName);
  }
  const std::string host = *service.address;
  std::shared_ptr<LGTVWSDevice> relay;
  {
    std::lock_guard lock(listMutex_);
    // The first device here that has no relay behind it ends the call, since the host is already
    // served. The loop goes on past a relay device because such a one may still follow.
    for (const auto& device : LGTVWSDevices_) {
      if (device->host() != host) continue;
      if (!device->oonDevice()) {
        KSTNLog(this, "Already have a matching device");
        return;
      }
      relay = device;
    }
    if (relay) std::erase(LGTVWSDevices_, relay);
  }
  if (relay) {
    KSTNLog(this, "has a matching OON device");
    // The relay device's registry entry goes before its replacement is made, and outside
    // listMutex_.
    MainQueue::sync([uuid = relay->uuid()] { registry().removeDeviceWithUUID(uuid); });
  }
  auto device = LGTVWSDevice::initWithService(service, weak_from_this());
  if (!device) return;
  {
    std::lock_guard lock(listMutex_);
    LGTVWSDevices_.push_back(device);
  }
  KSTNLog(this, "device added to LGTVWSDevices");
  // If the DLNA renderer came first, the new device takes its identity, and its entry is removed
  // before the device is added. Otherwise the device is registered once it becomes active, or is
  // handed out by FindNativePlayerOnDevice when the DLNA renderer turns up.
  auto renderer = registry().rendererDeviceWithHost(device->host().value_or(""));
  if (renderer && !std::dynamic_pointer_cast<LGTVWSDevice>(renderer)) {
    KSTNLog(this, "DLNA was discovered first");
    copyDLNAFace(*device, *renderer);
    MainQueue::sync([uuid = renderer->uuid()] { registry().removeDeviceWithUUID(uuid); });
    MainQueue::post([device] { registry().addMediaRenderer(device); });
  } else {
    KSTNLog(this, "We found the service before we found the DLNA Device");
  }
}

void LGTVWSFinder::didLoseWebOSService(const ServiceDescription& service) {
  std::shared_ptr<LGTVWSDevice> lost;
  {
    std::lock_guard lock(listMutex_);
    for (const auto& device : LGTVWSDevices_)
      if (service.UUID && device->serviceUuid() == service.UUID) {
        lost = device;
        break;
      }
  }
  // The service may be unknown, or its device already removed. The posted task holds `lost`, so
  // erasing it from the list below does not end it early.
  if (!lost) return;
  MainQueue::post([lost] {
    lost->closeSocket();
    registry().removeDeviceWithUUID(lost->uuid());
  });
  std::lock_guard lock(listMutex_);
  std::erase(LGTVWSDevices_, lost);
}

void LGTVWSFinder::LGTVWSDeviceRemoved(const std::shared_ptr<LGTVWSDevice>& device) {
  if (!device) return;
  {
    std::lock_guard lock(listMutex_);
    std::erase(LGTVWSDevices_, device);
  }
  if (device->isActive())
    MainQueue::sync([uuid = device->uuid()] { registry().removeDeviceWithUUID(uuid); });
}

void LGTVWSFinder::LGTVWSDeviceDidBecomeActive(const std::shared_ptr<LGTVWSDevice>& device) {
  KSTNLog(this, "LGTVWSDeviceDidBecomeActive address " +
                    (device ? device->host().value_or("(null)") : std::string("(null)")));
  // The active flag is set once and tested first, so a repeated report does not register the
  // device twice.
  if (!device || device->isActive()) return;
  device->setIsActiveLGTVWSDevice(true);
  {
    std::lock_guard lock(mutex_);
    // Adding the device now would disturb a playback being set up to this host. Only one device
    // waits: a later one replaces it.
    if (renderingDevice_ && renderingDevice_->host() == device->host()) {
      pendingDevice_ = device;
      return;
    }
  }
  MainQueue::post([device] { registry().addMediaRenderer(device); });
}

// The three locks are taken one after another, never nested, and the provider is stopped after
// mutex_ is released.
void LGTVWSFinder::resetForTests() {
  {
    std::lock_guard lock(knownMutex_);
    known_.reset();
  }
  std::shared_ptr<SSDPDiscoveryProvider> provider;
  {
    std::lock_guard lock(listMutex_);
    LGTVWSDevices_.clear();
  }
  {
    std::lock_guard lock(mutex_);
    provider = std::exchange(discoveryManager_, nullptr);
    renderingDevice_.reset();
    pendingDevice_.reset();
    lgNativeAppSupportList_.reset();
  }
  if (provider) MainQueue::sync([provider] { provider->stopDiscovery(); });
}

}  // namespace kst
