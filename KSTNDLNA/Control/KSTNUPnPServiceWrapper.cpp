/*
 * Finds renderers over UPnP in two layers. The lower class owns the engine, its control point and
 * the bridge, and turns requests into control point calls. The upper one decides when they go out:
 * start hands over the known holders, runs the engine and fetches the remembered descriptions, and
 * the search pass follows once those fetches end or their deadline passes. Timers and remembered
 * devices belong to the serial queue, so stop goes through it to cancel and store them.
 */
#include "KSTNDLNA/Control/KSTNUPnPServiceWrapper.h"

#include <algorithm>
#include <cstdio>

#include "KSTNCommon/KSTNLog.h"
#include "KSTNCommon/KSTNReachability.h"
#include "KSTNCommon/KSTNStringUtils.h"
#include "KSTNDLNA/Control/KSTNMediaController.h"
#include "KSTNDLNA/Control/KSTNServiceManager.h"
#include "KSTNDLNA/Control/KestroviaPrivate.h"

namespace kst {

// ---- KSTNUPnPService ----

KSTNUPnPService::KSTNUPnPService()
    : ctrlPoint_(upnp::PLT_CtrlPoint::Create()),
      mediaController_(std::make_shared<KSTNMediaController>(ctrlPoint_)) {
  upnp_.AddCtrlPoint(ctrlPoint_);
}

KSTNUPnPService::~KSTNUPnPService() {
  // The engine stops while its control point is still in place; only then is the point removed and
  // the bridge released. Code that got the bridge from GetMediaController shares ownership and may
  // keep it longer.
  upnp_.Stop();
  upnp_.RemoveCtrlPoint(ctrlPoint_);
  mediaController_.reset();
}

void KSTNUPnPService::Start() {
  // Every HTTP request the control point makes carries the agent name alone;
  // the multicast M-SEARCH carries none.
  upnp::PLT_CtrlPoint::SetUserAgent(kUserAgent);
  std::fprintf(stderr, "Custom User Agent [%s]\n", upnp::PLT_CtrlPoint::GetUserAgent().c_str());
  (void)upnp_.Start();
}

void KSTNUPnPService::Stop() { (void)upnp_.Stop(); }

void KSTNUPnPService::SearchForRenderers() {
  auto& core = KestroviaPrivate::sharedInstance();
  const auto preferred = core.preferredDeviceUuid();
  // In an extension with a preferred device the pass narrows to that one: a UUID of abc gives the
  // target uuid:abc, and nothing is sent when UPnP is off for extensions. Without a preferred
  // device, an extension runs the full pass below.
  if (core.getExtension() && preferred) {
    const std::string target = "uuid:" + *preferred;
    if (!core.runUPNPInExtension()) return;
    std::fprintf(stderr, "In Extension, Send M-Search for specific device uuid : %s\n",
                 target.c_str());
    (void)ctrlPoint_->Search(ssdpGroup_, target, 5, 0, 0);
    return;
  }
  for (const auto& target : KSTNUPnPServiceWrapper::searchTargets())
    (void)ctrlPoint_->Search(ssdpGroup_, target, 5, 0, 0);
}

void KSTNUPnPService::SearchForMediaServers() {
  (void)ctrlPoint_->Search(ssdpGroup_, "urn:schemas-upnp-org:device:MediaServer:1", 5, 0, 0);
}

void KSTNUPnPService::InspectDevice(const std::string& location, const std::string& uuid,
                                    int64_t delayNs) {
  if (!ctrlPoint_ || location.empty() || uuid.empty()) return;
  (void)ctrlPoint_->InspectDevice(upnp::NPT_HttpUrl(location), uuid,
                                  upnp::PLT_Constants::kDefaultDeviceLeaseSec, delayNs);
}

bool KSTNUPnPService::IsInspecting(const std::string& uuid) const {
  return ctrlPoint_ && ctrlPoint_->IsInspecting(uuid);
}

bool KSTNUPnPService::IsListed(const std::string& uuid) const {
  // Only the lookup's success counts; the reference it fills is dropped.
  upnp::PLT_DeviceDataReference device;
  return ctrlPoint_ && upnp::NPT_SUCCEEDED(ctrlPoint_->FindDevice(uuid, device));
}

std::string KSTNUPnPService::MachineOf(std::string_view ip) const {
  return ctrlPoint_ ? ctrlPoint_->MachineOf(ip) : upnp::DeviceAdmission::kUnknownMachine;
}

void KSTNUPnPService::RememberHolder(const std::string& uuid, const std::string& machine,
                                     const std::string& location) {
  if (ctrlPoint_) ctrlPoint_->RememberHolder(uuid, machine, location);
}

bool KSTNUPnPService::IsHolder(const std::string& uuid, const std::string& ip) const {
  return ctrlPoint_ && ctrlPoint_->IsHolder(uuid, ip);
}

// ---- KSTNUPnPServiceWrapper ----

const std::vector<std::string>& KSTNUPnPServiceWrapper::searchTargets() {
  // Never destroyed: the process-long UPnP queue may still search while the
  // process exits.
  static const auto* targets = new std::vector<std::string>{
      "urn:schemas-upnp-org:device:MediaRenderer:1", "upnp:rootdevice", "roku:ecp",
      "urn:dial-multiscreen-org:device:dial:1", "urn:dial-multiscreen-org:service:dial:1"};
  return *targets;
}

KSTNUPnPServiceWrapper& KSTNUPnPServiceWrapper::sharedUPnPServiceWrapper() {
  return KSTNServiceManager::defaultManager().upnpManagerWrapper();
}

namespace {

KSTNUPnPServiceWrapper::MachineOf machineOfService(KSTNUPnPServiceWrapper::MachineOf given,
                                                   KSTNUPnPService* service) {
  // A function passed in wins. The fallback keeps a bare pointer to the service, so the service
  // must outlive every copy of the returned function.
  if (given) return given;
  return [service](std::string_view ip) { return service->MachineOf(ip); };
}

}  // namespace

// Field order in the class matters here: the machine lookup needs the service's pointer, and the
// remembered devices take the finished lookup.
KSTNUPnPServiceWrapper::KSTNUPnPServiceWrapper(MachineOf machineOf)
    : upnpManager_(std::make_unique<KSTNUPnPService>()),
      machineOf_(machineOfService(std::move(machineOf), upnpManager_.get())),
      remembered_(kKnownDevicesKey, kMaxRememberedDevices, machineOf_),
      queue_(std::make_unique<SerialQueue>(kQueueLabel)) {}

KSTNUPnPServiceWrapper::~KSTNUPnPServiceWrapper() {
  // Queued blocks use the service through this object, so the queue has to stop before the service
  // goes. The fields' own destruction would be too late, since it follows this body.
  queue_->stop();
  upnpManager_.reset();
}

void KSTNUPnPServiceWrapper::start() {
  // Each remembered device's machine holds its UUID before the control point
  // hears anything: a copy answering first would hold it otherwise (a hold
  // remembered from an earlier run changes nothing once a UUID is held).
  queue_->sync([this] {
    for (const auto& holder : remembered_.holders())
      upnpManager_->RememberHolder(holder.uuid, holder.machine, holder.location);
  });
  upnpManager_->Start();
  KSTNLog(this, "[UPnPManager] started.");
  // A remembered TV is asked for its description before the search pass, so
  // it is back before the answers of every other device queue up.
  queue_->post([this] {
    // One reading serves both limits: with now at 0 s the search goes out by about 1 s, the first
    // retry comes at about 5 s and the retry limit is 31 s.
    const int64_t now = queue_->clock().nowNs();
    searchAfterInspections(inspectKnownDevices(), now + kKnownDevicesWaitNs);
    pendingRetry_ = queue_->postAfter(kKnownDevicesRetryNs, [this, now] {
      retryKnownDevices(now + kKnownDevicesWaitNs + kKnownDevicesRetryForNs);
    });
  });
}

// The limit is checked after the fetch, so with a limit of 31 s and a TV that stays off, rounds
// run at about 5, 10, 15, 20, 25, 30 and 35 s, and the last books no other.
void KSTNUPnPServiceWrapper::retryKnownDevices(int64_t untilNs) {
  // A TV still off (or one whose first answer was lost) is asked again
  // until the search pass's answers are in.
  if (inspectKnownDevices(true).empty() || queue_->clock().nowNs() >= untilNs) return;
  pendingRetry_ =
      queue_->postAfter(kKnownDevicesRetryNs, [this, untilNs] { retryKnownDevices(untilNs); });
}

// Polls every 20 ms instead of blocking the queue. Each round drops the UUIDs whose fetch has
// ended, whether it succeeded or not, so the list can only shrink. With nothing remembered it is
// empty at once and the search leaves without delay.
void KSTNUPnPServiceWrapper::searchAfterInspections(std::vector<std::string> uuids,
                                                    int64_t deadlineNs) {
  std::erase_if(uuids,
                [this](const std::string& uuid) { return !upnpManager_->IsInspecting(uuid); });
  if (uuids.empty() || queue_->clock().nowNs() >= deadlineNs) {
    searchForRenderers();
    return;
  }
  pendingSearch_ = queue_->postAfter(20 * kNsPerMs, [this, uuids = std::move(uuids), deadlineNs] {
    searchAfterInspections(uuids, deadlineNs);
  });
}

void KSTNUPnPServiceWrapper::stop() {
  upnpManager_->Stop();
  // A block that start posted runs before this one, so the timers it books exist when they are
  // cancelled, and none can be booked meanwhile.
  queue_->sync([&] {
    pendingSearch_.cancel();
    pendingRetry_.cancel();
    remembered_.store();
  });
  KSTNLog(this, "[UPnPManager] stopped.");
}

void KSTNUPnPServiceWrapper::searchForRenderers() {
  KSTNLog(this, "[UPnPManager] searching for Media Renderers...");
  upnpManager_->SearchForRenderers();
}

void KSTNUPnPServiceWrapper::stopLookingForRenderers() {
  KSTNLog(this, "[UPnPManager] stopped further m-search requests");
}

void KSTNUPnPServiceWrapper::lookForKnownDevices() {
  // Listed devices are fetched again too, and the returned UUIDs go unused because no search waits
  // for them here.
  queue_->post([this] { (void)inspectKnownDevices(); });
}

std::vector<std::string> KSTNUPnPServiceWrapper::inspectKnownDevices(bool unlistedOnly) {
  std::vector<std::string> inspected;
  // Stored JSON may hold another type under a key: a Location of 7 counts as missing, where get
  // would throw.
  auto text = [](const nlohmann::json& entry, const char* key) -> std::optional<std::string> {
    auto it = entry.find(key);
    if (it == entry.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
  };
  auto shown = [](const std::optional<std::string>& s) {
    return s ? escapeControlCharacters(*s) : std::string("(null)");
  };
  for (auto& [uuid, entry] : remembered_.records().items()) {
    if (!entry.is_object()) continue;
    if (unlistedOnly && upnpManager_->IsListed(uuid)) continue;
    const auto location = text(entry, "Location");
    // Logged before the location is checked, so an entry without one still appears, with (null) as
    // its address, before it is skipped.
    KSTNLog(this,
            "[UPnPManager] inspecting a known device with UUID:" + escapeControlCharacters(uuid) +
                " (modelName = \"" + shown(text(entry, "ModelName")) + "\", friendlyName = \"" +
                shown(text(entry, "FriendlyName")) + "\") at " + shown(location) + ". ");
    if (!location) continue;
    // A stored location may name any host; only devices on our own networks are fetched.
    if (!KSTNReachability::isLocalNetworkURL(*location)) {
      KSTNLog(this, "[UPnPManager] known device not on an attached network, skipped");
      continue;
    }
    upnpManager_->InspectDevice(*location, uuid, 0);
    // Only devices whose fetch was asked for are returned, so an entry without a usable location
    // neither delays the search nor keeps the retries going.
    inspected.push_back(uuid);
  }
  return inspected;
}

void KSTNUPnPServiceWrapper::inspectDeviceFromPortScannerWithUUID(const std::string& uuid,
                                                                  const std::string& url) {
  KSTNLog(this, "INSPECTING DEVICE WITH UUID " + escapeControlCharacters(uuid) + " on " +
                    escapeControlCharacters(url) + " IN USW");
  // Runs on the caller's thread with the control point's default description delay, unlike the
  // immediate fetches of known devices.
  upnpManager_->InspectDevice(url, uuid);
}

void KSTNUPnPServiceWrapper::rememberUPnPDeviceWithUUID(
    const std::optional<std::string>& uuid, const std::optional<std::string>& location,
    const std::optional<std::string>& modelName, const std::optional<std::string>& friendlyName) {
  if (!uuid || !location) return;
  // The block holds its own copies of the strings, since it may run after the caller's are gone.
  queue_->post([this, uuid = *uuid, location = *location, modelName, friendlyName] {
    (void)remembered_.remember(uuid, location, modelName, friendlyName);
  });
}

std::shared_ptr<KSTNMediaController> KSTNUPnPServiceWrapper::mediaController() const {
  return upnpManager_->GetMediaController();
}

bool KSTNUPnPServiceWrapper::isHolder(const std::string& uuid, const std::string& ip) const {
  return upnpManager_->IsHolder(uuid, ip);
}

nlohmann::json KSTNUPnPServiceWrapper::rememberedDevices() {
  nlohmann::json out;
  queue_->sync([&] { out = remembered_.records(); });
  return out;
}

}  // namespace kst
