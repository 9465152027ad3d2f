#include "KSTNDLNA/UPnP/PLT_CtrlPoint.h"

#include <algorithm>
#include <deque>
#include <map>

#include "KSTNCommon/KSTNLog.h"
#include "KSTNDLNA/UPnP/PLT_SsdpNetwork.h"
#include "KSTNDLNA/UPnP/PltDeviceTypes.h"
#include "KSTNModel/KSTNRendererDevice.h"
#include "platform/EventLoop.h"

namespace kst::upnp {
namespace {

constexpr int64_t kScpdDelayNs = 100 * kNsPerMs;
constexpr int64_t kScpdDelayWithEmbeddedNs = 1 * kNsPerSec;

// Device and service descriptions: a peer that trickles its answer holds a
// fetch (and its share of the fetches under way) for seconds, not minutes.
PLT_HttpClientOptions DescriptionFetchOptions() {
  PLT_HttpClientOptions options;
  options.boundNs = PLT_CtrlPoint::kDescriptionFetchBoundNs;
  return options;
}

// Who announced a root device: the host its description came from.
std::string senderOf(const PLT_DeviceData& device) {
  return NPT_HttpUrl(device.GetDescriptionUrl()).GetHost();
}

// Root devices announced without their service descriptions.
bool isAnnouncedWithoutScpds(std::string_view type) {
  return hasPrefix(type, "urn:schemas-upnp-org:device:tvdevice:1") || IsDialDeviceType(type);
}

}  // namespace

// ---- tasks ----

// GET of one device description; its answer goes to the control point.
class PLT_CtrlPointGetDescriptionTask : public PLT_HttpClientTask {
 public:
  PLT_CtrlPointGetDescriptionTask(const NPT_HttpUrl& url, std::weak_ptr<PLT_CtrlPoint> ctrlPoint,
                                  int64_t leaseSec, std::string uuid)
      : PLT_HttpClientTask(NPT_HttpRequest("GET", url), nullptr, DescriptionFetchOptions()),
        ctrlPoint_(std::move(ctrlPoint)),
        leaseSec_(leaseSec),
        uuid_(std::move(uuid)) {}

 protected:
  void ProcessResponse(NPT_Result result, const NPT_HttpRequest& request,
                       const NPT_HttpRequestContext& context,
                       const NPT_HttpResponse* response) override {
    if (auto cp = ctrlPoint_.lock())
      cp->ProcessGetDescriptionResponse(result, request, context, response, leaseSec_, uuid_);
  }

 private:
  std::weak_ptr<PLT_CtrlPoint> ctrlPoint_;
  int64_t leaseSec_;
  std::string uuid_;
};

struct PLT_CtrlPointGetSCPDRequest {
  NPT_HttpRequest request;
  PLT_DeviceDataReference device;
};

// The service descriptions of one root device, fetched one after another
// while the device is listed, up to PLT_DeviceData::kMaxServiceDescriptionBytes
// of them together.
class PLT_CtrlPointGetSCPDsTask : public PLT_Task {
 public:
  PLT_CtrlPointGetSCPDsTask(std::weak_ptr<PLT_CtrlPoint> ctrlPoint, PLT_DeviceDataReference root,
                            std::string uuid)
      : ctrlPoint_(std::move(ctrlPoint)),
        root_(std::move(root)),
        uuid_(std::move(uuid)),
        userAgent_(PLT_Constants::GetDefaultUserAgent()) {}

  NPT_Result AddSCPDRequest(PLT_CtrlPointGetSCPDRequest request) {
    requests_.push_back(std::move(request));
    return NPT_SUCCESS;
  }
  size_t RequestCount() const { return requests_.size(); }

  void Run() override {
    size_t bytes = 0;
    for (auto& entry : requests_) {
      if (IsAborting()) return;
      // A device refused, replaced or gone meanwhile asks for nothing more.
      if (auto cp = ctrlPoint_.lock(); !cp || !cp->IsListed(root_)) return;
      NPT_HttpResponse response;
      NPT_HttpRequestContext context;
      NPT_Result result =
          PerformExchange(entry.request, userAgent_, DescriptionFetchOptions(), response, context);
      if (IsAborting()) return;
      auto cp = ctrlPoint_.lock();
      if (!cp) return;
      if (NPT_SUCCEEDED(result)) {
        bytes += response.body.size();
        if (bytes > PLT_DeviceData::kMaxServiceDescriptionBytes) {
          cp->RefuseDevice(root_, uuid_, NPT_HttpUrl(root_->GetDescriptionUrl()),
                           "more than " +
                               std::to_string(PLT_DeviceData::kMaxServiceDescriptionBytes) +
                               " bytes of service descriptions");
          return;
        }
      }
      cp->ProcessGetSCPDResponse(result, entry.request, context,
                                 NPT_SUCCEEDED(result) ? &response : nullptr, entry.device);
    }
  }

 private:
  std::weak_ptr<PLT_CtrlPoint> ctrlPoint_;
  PLT_DeviceDataReference root_;
  std::string uuid_;  // as announced
  std::string userAgent_;
  std::vector<PLT_CtrlPointGetSCPDRequest> requests_;
};

// Runs house keeping, then comes back one period later until aborted.
class PLT_CtrlPointHouseKeepingTask : public PLT_Task {
 public:
  PLT_CtrlPointHouseKeepingTask(std::weak_ptr<PLT_CtrlPoint> ctrlPoint,
                                std::weak_ptr<PLT_TaskManager> manager)
      : ctrlPoint_(std::move(ctrlPoint)), manager_(std::move(manager)) {}

  void Run() override {
    if (IsAborting()) return;
    auto cp = ctrlPoint_.lock();
    if (!cp) return;
    cp->DoHouseKeeping();
    if (IsAborting()) return;
    // A stopped manager refuses the next round, which ends the cycle.
    if (auto manager = manager_.lock())
      (void)manager->StartTask(
          std::make_shared<PLT_CtrlPointHouseKeepingTask>(ctrlPoint_, manager_),
          PLT_CtrlPoint::kHouseKeepingPeriodNs);
  }

 private:
  std::weak_ptr<PLT_CtrlPoint> ctrlPoint_;
  std::weak_ptr<PLT_TaskManager> manager_;
};

// ---- readiness ----

NPT_Result PLT_DeviceReadyIterator(const PLT_DeviceData& device) {
  for (const auto& service : device.GetServices())
    if (!service->IsDescribed()) return NPT_FAILURE;
  for (const auto& embedded : device.GetEmbeddedDevices())
    if (NPT_FAILED(PLT_DeviceReadyIterator(*embedded))) return NPT_FAILURE;
  if (device.GetServices().empty() && device.GetEmbeddedDevices().empty()) return NPT_FAILURE;
  return NPT_SUCCESS;
}

// ---- life ----

std::shared_ptr<PLT_CtrlPoint> PLT_CtrlPoint::Create(std::string searchCriteria, Clock& clock) {
  return std::shared_ptr<PLT_CtrlPoint>(new PLT_CtrlPoint(std::move(searchCriteria), clock));
}

PLT_CtrlPoint::PLT_CtrlPoint(std::string searchCriteria, Clock& clock)
    : clock_(clock),
      searchCriteria_(std::move(searchCriteria)),
      searchTimers_(std::make_shared<SerialQueue>("kst-ssdp-search", clock)) {}

PLT_CtrlPoint::~PLT_CtrlPoint() {
  AbortTasks();
  EndEventing();
  searchTimers_->stop();
}

void PLT_CtrlPoint::AbortTasks() {
  std::shared_ptr<PLT_TaskManager> manager;
  std::vector<std::shared_ptr<PLT_SsdpSearchTask>> searches;
  {
    std::lock_guard lock(tasksMutex_);
    manager = std::move(taskManager_);
    searches = std::move(searchTasks_);
  }
  for (auto& s : searches) s->Abort();
  // Waits for running tasks; none of them calls back once aborted.
  if (manager) manager->StopAllTasks();
}

std::shared_ptr<PLT_TaskManager> PLT_CtrlPoint::TaskManager() const {
  std::lock_guard lock(tasksMutex_);
  return taskManager_;
}

NPT_Result PLT_CtrlPoint::Start(PLT_SsdpListenTask& listenTask) {
  if (started_) return NPT_ERROR_INVALID_STATE;
  auto manager = std::make_shared<PLT_TaskManager>(clock_);
  {
    std::lock_guard lock(tasksMutex_);
    taskManager_ = manager;
  }
  StartHouseKeeping(manager);
  listenTask.AddListener(shared_from_this());
  started_ = true;
  if (!searchCriteria_.empty())
    return Search(NPT_HttpUrl("http://239.255.255.250:1900/*"), searchCriteria_, 5, 50 * kNsPerSec,
                  0);
  return NPT_SUCCESS;
}

void PLT_CtrlPoint::StartHouseKeeping(const std::shared_ptr<PLT_TaskManager>& manager) {
  (void)manager->StartTask(
      std::make_shared<PLT_CtrlPointHouseKeepingTask>(weak_from_this(), manager),
      kHouseKeepingPeriodNs);
}

NPT_Result PLT_CtrlPoint::Stop(PLT_SsdpListenTask& listenTask) {
  if (!started_.exchange(false)) return NPT_ERROR_INVALID_STATE;
  listenTask.RemoveListener(this);
  AbortTasks();
  // Subscriptions end without UNSUBSCRIBE, and the event server with them.
  EndEventing();

  std::vector<PLT_DeviceDataReference> roots;
  {
    std::lock_guard lock(lock_);
    roots = rootDevices_;
  }
  for (auto& root : roots) NotifyDeviceRemoved(root);

  std::lock_guard lock(lock_);
  rootDevices_.clear();
  unreachableRoots_.clear();
  // Fetches aborted above never answer: a UUID left here would never be
  // inspected again after the next Start.
  inspectionsUnderWay_.clear();
  identityChecks_.clear();
  waitingInspections_.clear();
  refused_.clear();
  return NPT_SUCCESS;
}

// ---- listeners, ignored UUIDs, user agent ----

NPT_Result PLT_CtrlPoint::AddListener(PLT_CtrlPointListener* listener) {
  std::lock_guard lock(lock_);
  if (std::find(listeners_.begin(), listeners_.end(), listener) == listeners_.end())
    listeners_.push_back(listener);
  return NPT_SUCCESS;
}

NPT_Result PLT_CtrlPoint::RemoveListener(PLT_CtrlPointListener* listener) {
  std::lock_guard lock(lock_);
  if (auto it = std::find(listeners_.begin(), listeners_.end(), listener); it != listeners_.end())
    listeners_.erase(it);
  return NPT_SUCCESS;
}

void PLT_CtrlPoint::IgnoreUUID(std::string_view uuid) {
  std::lock_guard lock(ignoredMutex_);
  if (std::find(ignoredUUIDs_.begin(), ignoredUUIDs_.end(), uuid) == ignoredUUIDs_.end())
    ignoredUUIDs_.emplace_back(uuid);
}

bool PLT_CtrlPoint::IsIgnored(std::string_view uuid) {
  std::lock_guard lock(ignoredMutex_);
  return std::find(ignoredUUIDs_.begin(), ignoredUUIDs_.end(), uuid) != ignoredUUIDs_.end();
}

void PLT_CtrlPoint::SetUserAgent(std::string_view agent) {
  PLT_Constants::SetDefaultUserAgent(agent);
}

std::string PLT_CtrlPoint::GetUserAgent() { return PLT_Constants::GetDefaultUserAgent(); }

// ---- search ----

NPT_Result PLT_CtrlPoint::Search(const NPT_HttpUrl& url, std::string_view target, unsigned mx,
                                 int64_t frequencyNs, int64_t initialDelayNs) {
  if (!started_) return NPT_ERROR_INVALID_STATE;
  if (mx < 1) mx = 1;
  if (frequencyNs > 0 && frequencyNs < 5 * kNsPerSec) frequencyNs = 5 * kNsPerSec;
  const std::string host = url.GetHost() + ":" + std::to_string(url.GetPort());
  const std::string request = BuildSsdpSearchRequest(target, static_cast<int>(mx), host);

  std::vector<std::shared_ptr<PLT_SsdpSearchTask>> created;
  for (const auto& interface : GetNetworkInterfaces()) {
    if (!interface.multicast && !interface.broadcast) continue;
    for (const auto& address : interface.addresses) {
      auto task = PLT_SsdpSearchTask::Create(address, url.GetHost(), url.GetPort(), request,
                                             frequencyNs, weak_from_this(), searchTimers_);
      if (!task) {
        KSTNLogf(this, "WARNING: no search socket could be bound on %s", address.c_str());
        continue;
      }
      created.push_back(task);
    }
  }
  {
    std::lock_guard lock(tasksMutex_);
    std::erase_if(searchTasks_, [](const auto& t) { return t->IsDone(); });
    searchTasks_.insert(searchTasks_.end(), created.begin(), created.end());
  }
  for (auto& task : created) task->Start(initialDelayNs);
  // A Stop that ran meanwhile did not see these tasks.
  if (!started_)
    for (auto& task : created) task->Abort();
  return NPT_SUCCESS;
}

// ---- SSDP ----

int PLT_CtrlPoint::OnSsdpPacket(const SsdpMessage& request, const PLT_SsdpContext& context) {
  if (!started_) return NPT_ERROR_INVALID_STATE;
  return ProcessSsdpNotify(request, context);
}

int PLT_CtrlPoint::ProcessSsdpSearchResponse(int result, const PLT_SsdpContext& context,
                                             const SsdpMessage* response) {
  if (NPT_FAILED(result)) return result;
  if (!response) return NPT_ERROR_INVALID_PARAMETERS;
  if (response->status < 200 || response->status > 299) return NPT_FAILURE;
  const std::string* st = response->header("st");
  const std::string* usn = response->header("usn");
  const std::string* ext = response->header("ext");
  if (!st || !usn || !ext) return NPT_ERROR_INVALID_PARAMETERS;
  auto uuid = SearchResponseUUID(*st, *usn);
  if (!uuid) return NPT_FAILURE;
  if (IsIgnored(*uuid)) return NPT_SUCCESS;
  return ProcessSsdpMessage(*response, context, *uuid);
}

NPT_Result PLT_CtrlPoint::ProcessSsdpNotify(const SsdpMessage& request,
                                            const PLT_SsdpContext& context) {
  if (!request.isRequest || request.method != "NOTIFY") return NPT_FAILURE;
  const std::string* nts = request.header("NTS");
  const std::string* nt = request.header("NT");
  const std::string* usn = request.header("USN");
  if (request.uri != "*" || request.protocol != "HTTP/1.1") return NPT_FAILURE;
  if (!nts || !nt || !usn) return NPT_ERROR_INVALID_PARAMETERS;
  auto uuid = NotifyUUID(*nt, *usn);
  if (!uuid) return NPT_FAILURE;
  if (IsIgnored(*uuid)) return NPT_SUCCESS;

  if (EqualsNoCase(*nts, "ssdp:byebye")) {
    std::lock_guard lock(lock_);
    PLT_DeviceDataReference root;
    if (NPT_SUCCEEDED(FindDevice(*uuid, root, true)))
      return CheckIdentity(root, {*uuid, context.remoteAddress, {}, 0});
    return NPT_SUCCESS;
  }
  return ProcessSsdpMessage(request, context, *uuid);
}

NPT_Result PLT_CtrlPoint::ProcessSsdpMessage(const SsdpMessage& message,
                                             const PLT_SsdpContext& context,
                                             const std::string& uuid) {
  std::lock_guard lock(lock_);
  if (IsIgnored(uuid)) return NPT_SUCCESS;

  const std::string* locationText = message.header("location");
  if (!locationText) return NPT_ERROR_INVALID_PARAMETERS;
  NPT_HttpUrl location(*locationText);
  const std::string host = toLowerASCII(location.GetHost());
  if (host == "localhost" || host == "127.0.0.1") location.SetHost(context.remoteAddress);
  // A Location on another host than the sender would make us fetch from
  // wherever a datagram points (a spoofed announcement could aim us at any
  // address): such messages are ignored, without a log line per datagram.
  if (location.IsValid() && location.GetHost() != context.remoteAddress) return NPT_FAILURE;

  const int leaseSec = LeaseFromCacheControl(message.header("cache-control"));

  PLT_DeviceDataReference device;
  if (NPT_SUCCEEDED(FindDevice(uuid, device, false))) {
    PLT_DeviceDataReference root;
    (void)FindDevice(uuid, root, true);
    // Moved (a new address or port), or someone else's claim.
    if (location.IsValid() && location.ToString() != root->GetDescriptionUrl())
      return CheckIdentity(root, {uuid, context.remoteAddress, location, leaseSec});
    device->SetLeaseTime(leaseSec, clock_.nowNs());
    return NPT_SUCCESS;
  }
  if (IsRefused(context.remoteAddress, location.ToString())) return NPT_SUCCESS;
  return InspectDevice(location, uuid, leaseSec);
}

// ---- device list ----

NPT_Result PLT_CtrlPoint::FindDevice(std::string_view uuid, PLT_DeviceDataReference& device,
                                     bool returnRoot) {
  std::lock_guard lock(lock_);
  for (auto& root : rootDevices_) {
    if (root->GetUUID() == uuid) {
      device = root;
      return NPT_SUCCESS;
    }
    PLT_DeviceDataReference embedded;
    if (NPT_SUCCEEDED(root->FindEmbeddedDevice(uuid, embedded))) {
      device = returnRoot ? root : embedded;
      return NPT_SUCCESS;
    }
  }
  return NPT_ERROR_NO_SUCH_ITEM;
}

std::vector<PLT_DeviceDataReference> PLT_CtrlPoint::GetRootDevices() const {
  std::lock_guard lock(lock_);
  return rootDevices_;
}

size_t PLT_CtrlPoint::GetListedFootprint() const {
  std::lock_guard lock(lock_);
  size_t total = 0;
  for (const auto& d : rootDevices_) total += d->GetFootprint();
  return total;
}

NPT_Result PLT_CtrlPoint::AddDevice(PLT_DeviceDataReference& device) {
  std::lock_guard lock(lock_);
  NotifyDeviceReady(device);
  return NPT_SUCCESS;
}

void PLT_CtrlPoint::NotifyDeviceReady(PLT_DeviceDataReference& device) {
  std::lock_guard lock(lock_);
  auto listeners = listeners_;
  for (auto* l : listeners) l->OnDeviceAdded(device);
  for (auto embedded : device->GetEmbeddedDevices()) NotifyDeviceReady(embedded);
}

NPT_Result PLT_CtrlPoint::RemoveDevice(PLT_DeviceDataReference& device) {
  std::lock_guard lock(lock_);
  NotifyDeviceRemoved(device);
  CleanupDevice(device);
  return NPT_SUCCESS;
}

void PLT_CtrlPoint::NotifyDeviceRemoved(PLT_DeviceDataReference& device) {
  std::vector<PLT_CtrlPointListener*> listeners;
  {
    std::lock_guard lock(lock_);
    listeners = listeners_;
  }
  // Held by the caller except during Stop, which announces without the lock.
  for (auto* l : listeners) l->OnDeviceRemoved(device);
  for (auto embedded : device->GetEmbeddedDevices()) NotifyDeviceRemoved(embedded);
}

NPT_Result PLT_CtrlPoint::CleanupDevice(PLT_DeviceDataReference& device) {
  if (!device) return NPT_ERROR_INVALID_PARAMETERS;
  std::lock_guard lock(lock_);
  for (auto embedded : device->GetEmbeddedDevices()) CleanupDevice(embedded);
  if (auto it = std::find(rootDevices_.begin(), rootDevices_.end(), device);
      it != rootDevices_.end())
    rootDevices_.erase(it);
  std::erase(unreachableRoots_, device);
  for (const auto& service : device->GetServices()) RemoveSubscriber(service.get());
  return NPT_SUCCESS;
}

// ---- descriptions ----

NPT_Result PLT_CtrlPoint::InspectDevice(const NPT_HttpUrl& location, std::string_view uuid,
                                        int64_t leaseSec, int64_t delayNs) {
  std::lock_guard lock(lock_);
  if (IsInspecting(uuid)) return NPT_SUCCESS;
  if (!location.IsValid()) return NPT_FAILURE;
  auto manager = TaskManager();
  if (!manager) return NPT_FAILURE;
  // The device is inspected at its next announcement or search answer.
  if (InspectionsFrom(location.GetHost()) >= kMaxInspectionsPerSender) return NPT_FAILURE;
  if (inspectionsUnderWay_.size() >= kMaxInspectionsUnderWay)
    return WaitForInspection(location, uuid, leaseSec);
  StartInspection(*manager, location, uuid, leaseSec, delayNs);
  return NPT_SUCCESS;
}

size_t PLT_CtrlPoint::InspectionsUnderWayFrom(const std::string& sender) const {
  return static_cast<size_t>(std::count_if(inspectionsUnderWay_.begin(), inspectionsUnderWay_.end(),
                                           [&](const auto& i) { return i.sender == sender; }));
}

size_t PLT_CtrlPoint::InspectionsFrom(const std::string& sender) const {
  return InspectionsUnderWayFrom(sender) +
         static_cast<size_t>(std::count_if(waitingInspections_.begin(), waitingInspections_.end(),
                                           [&](const auto& w) { return w.sender == sender; }));
}

void PLT_CtrlPoint::StartInspection(PLT_TaskManager& manager, const NPT_HttpUrl& location,
                                    std::string_view uuid, int64_t leaseSec, int64_t delayNs) {
  inspectionsUnderWay_.push_back({std::string(uuid), location.GetHost()});
  auto task = std::make_shared<PLT_CtrlPointGetDescriptionTask>(location, weak_from_this(),
                                                                leaseSec, std::string(uuid));
  (void)manager.StartTask(task, delayNs);
}

NPT_Result PLT_CtrlPoint::WaitForInspection(const NPT_HttpUrl& location, std::string_view uuid,
                                            int64_t leaseSec) {
  const std::string& sender = location.GetHost();
  if (waitingInspections_.size() >= kMaxInspectionsWaiting) {
    // The newest waiting fetch of the sender holding the most, when it holds
    // more than this one's.
    auto victim = waitingInspections_.rend();
    size_t most = InspectionsFrom(sender);
    for (auto it = waitingInspections_.rbegin(); it != waitingInspections_.rend(); ++it)
      if (const size_t held = InspectionsFrom(it->sender); held > most) {
        most = held;
        victim = it;
      }
    if (victim == waitingInspections_.rend()) return NPT_FAILURE;
    waitingInspections_.erase(std::next(victim).base());
  }
  waitingInspections_.push_back({location, std::string(uuid), sender, leaseSec});
  return NPT_SUCCESS;
}

void PLT_CtrlPoint::StartWaitingInspections() {
  auto manager = TaskManager();
  if (!manager) return;
  while (inspectionsUnderWay_.size() < kMaxInspectionsUnderWay && !waitingInspections_.empty()) {
    // The sender with the fewest under way first, the longest waiting of them.
    auto next = waitingInspections_.begin();
    size_t fewest = InspectionsUnderWayFrom(next->sender);
    for (auto it = std::next(next); it != waitingInspections_.end() && fewest > 0; ++it)
      if (const size_t held = InspectionsUnderWayFrom(it->sender); held < fewest) {
        fewest = held;
        next = it;
      }
    WaitingInspection waiting = std::move(*next);
    waitingInspections_.erase(next);
    // It waited already: no delay for the answers of a search to settle.
    StartInspection(*manager, waiting.location, waiting.uuid, waiting.leaseSec, 0);
  }
}

bool PLT_CtrlPoint::MakeRoomFor(const PLT_DeviceData& device, const std::string& sender) {
  std::map<std::string, size_t> held;
  for (const auto& d : rootDevices_) ++held[senderOf(*d)];
  const size_t own = held[sender];
  const auto refuse = [&] {
    KSTNLogf(this, "WARNING: too many UPnP devices (from %s); %s is not listed", sender.c_str(),
             device.GetUUID().c_str());
    return false;
  };
  if (own >= kMaxRootDevicesPerSender) return refuse();
  if (rootDevices_.size() < kMaxRootDevices) return true;

  const int64_t now = clock_.nowNs();
  PLT_DeviceDataReference victim;
  const char* why = nullptr;
  const auto consider = [&](const PLT_DeviceDataReference& d, const char* reason) {
    if (!victim || d->GetLeaseTimeLastUpdate() < victim->GetLeaseTimeLastUpdate()) {
      victim = d;
      why = reason;
    }
  };
  for (const auto& d : rootDevices_) {
    if (std::find(unreachableRoots_.begin(), unreachableRoots_.end(), d) != unreachableRoots_.end())
      consider(d, "its service descriptions could not be fetched");
    else if (now > d->GetLeaseTimeLastUpdate() + d->GetLeaseTime() * kNsPerSec)
      consider(d, "not heard from within its lease");
  }
  if (!victim) {
    size_t most = 0;
    for (const auto& [s, n] : held) most = std::max(most, n);
    // Each such step evens the shares out, so announcements cannot make
    // devices take each other's places for ever.
    if (most > own + 1)
      for (const auto& d : rootDevices_)
        if (held[senderOf(*d)] == most) consider(d, "its sender has the most devices listed");
  }
  if (!victim) return refuse();
  KSTNLogf(this,
           "WARNING: the UPnP device list is full; %s (from %s) is dropped (%s) for %s (from %s)",
           victim->GetUUID().c_str(), senderOf(*victim).c_str(), why, device.GetUUID().c_str(),
           sender.c_str());
  RemoveDevice(victim);
  return true;
}

void PLT_CtrlPoint::KeepWithinBudget() {
  std::vector<std::string> senders;
  std::map<std::string, size_t> held;
  size_t total = 0;
  for (const auto& d : rootDevices_) {
    senders.push_back(senderOf(*d));
    const size_t bytes = d->GetFootprint();
    held[senders.back()] += bytes;
    total += bytes;
  }
  if (total <= kMaxListedFootprintBytes) return;
  const auto current = KSTNRendererDevice::currentDevice();
  const std::string currentUuid = current ? current->uuid().value_or("") : "";
  const auto isCurrent = [&](const PLT_DeviceDataReference& d) {
    PLT_DeviceDataReference embedded;
    return !currentUuid.empty() && (d->GetUUID() == currentUuid ||
                                    NPT_SUCCEEDED(d->FindEmbeddedDevice(currentUuid, embedded)));
  };
  std::vector<PLT_DeviceDataReference> victims;
  while (total > kMaxListedFootprintBytes) {
    // The newest device of the sender whose devices hold the most.
    size_t victim = rootDevices_.size();
    for (size_t i = rootDevices_.size(); i-- > 0;) {
      if (isCurrent(rootDevices_[i]) ||
          std::find(victims.begin(), victims.end(), rootDevices_[i]) != victims.end())
        continue;
      if (victim == rootDevices_.size() || held[senders[i]] > held[senders[victim]]) victim = i;
    }
    if (victim == rootDevices_.size()) break;
    const size_t bytes = rootDevices_[victim]->GetFootprint();
    KSTNLogf(this,
             "WARNING: [UPnP] the listed devices hold more than %zu MB; %s (from %s, whose "
             "devices hold %zu KB) is dropped",
             kMaxListedFootprintBytes >> 20, rootDevices_[victim]->GetUUID().c_str(),
             senders[victim].c_str(), held[senders[victim]] >> 10);
    held[senders[victim]] -= bytes;
    total -= bytes;
    victims.push_back(rootDevices_[victim]);
  }
  for (auto& victim : victims) RemoveDevice(victim);
}

bool PLT_CtrlPoint::IsInspecting(std::string_view uuid) const {
  std::lock_guard lock(lock_);
  const auto same = [&](const auto& i) { return i.uuid == uuid; };
  return std::any_of(inspectionsUnderWay_.begin(), inspectionsUnderWay_.end(), same) ||
         std::any_of(waitingInspections_.begin(), waitingInspections_.end(), same);
}

size_t PLT_CtrlPoint::GetInspectionCount() const {
  std::lock_guard lock(lock_);
  return inspectionsUnderWay_.size();
}

NPT_Result PLT_CtrlPoint::ProcessGetDescriptionResponse(NPT_Result result,
                                                        const NPT_HttpRequest& request,
                                                        const NPT_HttpRequestContext& context,
                                                        const NPT_HttpResponse* response,
                                                        int64_t leaseSec, const std::string& uuid) {
  std::lock_guard lock(lock_);
  if (auto it = std::find_if(inspectionsUnderWay_.begin(), inspectionsUnderWay_.end(),
                             [&](const auto& i) { return i.uuid == uuid; });
      it != inspectionsUnderWay_.end())
    inspectionsUnderWay_.erase(it);
  StartWaitingInspections();
  if (NPT_FAILED(result)) return result;
  if (!response) return NPT_SUCCESS;

  PLT_DeviceDataReference root;
  std::string refusal;
  // The status is not looked at: an error page fails as a description.
  NPT_Result r = PLT_DeviceData::SetDescription(root, leaseSec, request.url, response->body,
                                                context, clock_.nowNs(), &refusal);
  if (!refusal.empty()) RefuseDevice(nullptr, uuid, request.url, refusal);
  if (NPT_FAILED(r)) return r;
  // Refused while this fetch was under way (announced under another UUID).
  if (IsRefused(request.url.GetHost(), request.url.ToString())) return NPT_FAILURE;
  if (response->status == 200) {
    if (auto appUrl = response->GetHeader("Application-URL")) root->SetApplicationUrl(*appUrl);
  }

  PLT_DeviceDataReference known;
  if (NPT_SUCCEEDED(FindDevice(root->GetUUID(), known, false))) return NPT_SUCCESS;

  if (!MakeRoomFor(*root, request.url.GetHost())) return NPT_FAILURE;
  rootDevices_.push_back(root);
  KeepWithinBudget();
  if (!IsListed(root)) return NPT_FAILURE;

  if (isAnnouncedWithoutScpds(root->GetType())) {
    AddDevice(root);
    return NPT_SUCCESS;
  }

  auto manager = TaskManager();
  if (!manager) return NPT_ERROR_INVALID_STATE;
  auto task = std::make_shared<PLT_CtrlPointGetSCPDsTask>(weak_from_this(), root, uuid);
  if (NPT_Result f = FetchDeviceSCPDs(*task, root, 0); NPT_FAILED(f)) return f;
  return manager->StartTask(
      task, root->GetEmbeddedDevices().empty() ? kScpdDelayNs : kScpdDelayWithEmbeddedNs);
}

NPT_Result PLT_CtrlPoint::FetchDeviceSCPDs(PLT_CtrlPointGetSCPDsTask& task,
                                           PLT_DeviceDataReference& device, unsigned level) {
  if (level == kMaxScpdLevel && !device->GetEmbeddedDevices().empty()) return NPT_FAILURE;
  for (auto embedded : device->GetEmbeddedDevices())
    if (NPT_Result r = FetchDeviceSCPDs(task, embedded, level + 1); NPT_FAILED(r)) return r;
  for (const auto& service : device->GetServices()) {
    NPT_HttpUrl url = device->NormalizeURL(service->GetSCPDURL());
    if (!url.IsValid()) return NPT_ERROR_INVALID_SYNTAX;
    if (NPT_Result r = task.AddSCPDRequest({NPT_HttpRequest("GET", url), device}); NPT_FAILED(r))
      return r;
  }
  return NPT_SUCCESS;
}

NPT_Result PLT_CtrlPoint::ProcessGetSCPDResponse(NPT_Result result, const NPT_HttpRequest& request,
                                                 const NPT_HttpRequestContext& context,
                                                 const NPT_HttpResponse* response,
                                                 PLT_DeviceDataReference& device) {
  (void)context;
  std::lock_guard lock(lock_);
  if (NPT_FAILED(result) || !response) {
    // The device stays listed, unannounced; it is the first to give up its
    // place when the list is full.
    PLT_DeviceDataReference root;
    if (NPT_FAILED(result) && NPT_SUCCEEDED(FindDevice(device->GetUUID(), root, true)) &&
        std::find(unreachableRoots_.begin(), unreachableRoots_.end(), root) ==
            unreachableRoots_.end())
      unreachableRoots_.push_back(root);
    return result;
  }

  PLT_DeviceDataReference root;
  if (NPT_FAILED(FindDevice(device->GetUUID(), root, true))) return NPT_SUCCESS;

  auto reject = [&](NPT_Result code) {
    RemoveDevice(root);
    return code;
  };

  PLT_Service* service = nullptr;
  if (NPT_Result r = device->FindServiceBySCPDURL(request.url.ToRequestString(), service);
      NPT_FAILED(r) || !service)
    return reject(NPT_FAILED(r) ? r : NPT_FAILURE);
  std::string refusal;
  NPT_Result parsed = service->SetSCPDXML(response->body, &refusal);
  if (!refusal.empty()) {
    RefuseDevice(root, root->GetUUID(), NPT_HttpUrl(root->GetDescriptionUrl()),
                 "its service " + service->GetServiceID() + " declares " + refusal);
    return parsed;
  }
  if (NPT_FAILED(parsed) && !IsDialDeviceType(device->GetType())) return reject(parsed);
  KeepWithinBudget();
  if (!IsListed(root)) return NPT_SUCCESS;

  if (NPT_SUCCEEDED(PLT_DeviceReadyIterator(*root)) || IsDialDeviceType(device->GetType()) ||
      hasPrefix(device->GetType(), "urn:roku-com:device:player:1-0")) {
    // Announced, so in use: an earlier failed service description no longer counts.
    std::erase(unreachableRoots_, root);
    AddDevice(root);
  }
  return NPT_SUCCESS;
}

bool PLT_CtrlPoint::IsListed(const PLT_DeviceDataReference& root) const {
  std::lock_guard lock(lock_);
  return std::find(rootDevices_.begin(), rootDevices_.end(), root) != rootDevices_.end();
}

bool PLT_CtrlPoint::IsRefused(std::string_view sender, std::string_view location) const {
  std::lock_guard lock(lock_);
  const int64_t now = clock_.nowNs();
  return std::any_of(refused_.begin(), refused_.end(), [&](const auto& r) {
    return r.sender == sender && r.location == location && (r.untilNs == 0 || now < r.untilNs);
  });
}

void PLT_CtrlPoint::RememberRefusal(const std::string& sender, const std::string& location,
                                    int64_t untilNs) {
  std::lock_guard lock(lock_);
  const int64_t now = clock_.nowNs();
  std::erase_if(refused_, [&](const auto& r) { return r.untilNs != 0 && now >= r.untilNs; });
  const auto fromSender = [&] {
    return static_cast<size_t>(std::count_if(refused_.begin(), refused_.end(),
                                             [&](const auto& r) { return r.sender == sender; }));
  };
  if (fromSender() >= kMaxRefusedDevicesPerSender)
    refused_.erase(std::find_if(refused_.begin(), refused_.end(),
                                [&](const auto& r) { return r.sender == sender; }));
  else if (refused_.size() >= kMaxRefusedDevices)
    refused_.pop_front();
  refused_.push_back({sender, location, untilNs});
}

void PLT_CtrlPoint::RefuseDevice(const PLT_DeviceDataReference& root, const std::string& uuid,
                                 const NPT_HttpUrl& location, const std::string& why) {
  std::lock_guard lock(lock_);
  const std::string& sender = location.GetHost();
  if (!IsRefused(sender, location.ToString())) {
    KSTNLogf(this, "WARNING: [UPnP] device %s (from %s) refused: %s", uuid.c_str(), sender.c_str(),
             why.c_str());
    RememberRefusal(sender, location.ToString(), 0);
  }
  if (root && IsListed(root)) {
    PLT_DeviceDataReference listed = root;
    RemoveDevice(listed);
  }
}

// ---- identity ----

NPT_Result PLT_CtrlPoint::CheckIdentity(const PLT_DeviceDataReference& root, IdentityClaim claim) {
  std::lock_guard lock(lock_);
  const NPT_HttpUrl known(root->GetDescriptionUrl());
  // A byebye's refusal is remembered with the location it would have ended.
  const std::string claimed =
      claim.location.IsValid() ? claim.location.ToString() : known.ToString();
  if (IsRefused(claim.sender, claimed)) return NPT_SUCCESS;
  if (std::find(identityChecks_.begin(), identityChecks_.end(), root) != identityChecks_.end())
    return NPT_SUCCESS;
  const auto atHost = std::count_if(identityChecks_.begin(), identityChecks_.end(),
                                    [&](auto& d) { return senderOf(*d) == known.GetHost(); });
  auto manager = TaskManager();
  // Dropped: the claim is checked when it is made again.
  if (!manager || identityChecks_.size() >= kMaxIdentityChecks ||
      static_cast<size_t>(atHost) >= kMaxIdentityChecksPerHost)
    return NPT_FAILURE;
  identityChecks_.push_back(root);
  std::weak_ptr<PLT_CtrlPoint> weak = weak_from_this();
  auto task = std::make_shared<PLT_HttpClientTask>(
      NPT_HttpRequest("GET", known),
      [weak, root, claim = std::move(claim)](NPT_Result result, const NPT_HttpRequest&,
                                             const NPT_HttpRequestContext& context,
                                             const NPT_HttpResponse* response) {
        if (auto cp = weak.lock()) cp->ProcessIdentityCheck(result, context, response, root, claim);
      },
      DescriptionFetchOptions());
  (void)manager->StartTask(task, kIdentityCheckDelayNs);
  return NPT_SUCCESS;
}

void PLT_CtrlPoint::ProcessIdentityCheck(NPT_Result result, const NPT_HttpRequestContext& context,
                                         const NPT_HttpResponse* response,
                                         const PLT_DeviceDataReference& root,
                                         const IdentityClaim& claim) {
  std::lock_guard lock(lock_);
  std::erase(identityChecks_, root);
  // Gone meanwhile: the claimant's next announcement is heard as any other.
  if (!IsListed(root)) return;
  const NPT_HttpUrl known(root->GetDescriptionUrl());
  PLT_DeviceDataReference described;
  const bool answers = NPT_SUCCEEDED(result) && response &&
                       NPT_SUCCEEDED(PLT_DeviceData::SetDescription(
                           described, 0, known, response->body, context, clock_.nowNs())) &&
                       described->GetUUID() == root->GetUUID();
  const bool move = claim.location.IsValid();
  const std::string claimed = move ? claim.location.ToString() : known.ToString();
  if (answers) {
    KSTNLogf(this, "WARNING: [UPnP] %s%s for device %s (from %s) refused: it still answers at %s",
             move ? "an announcement at " : "a byebye", move ? claimed.c_str() : "",
             claim.uuid.c_str(), claim.sender.c_str(), known.ToString().c_str());
    RememberRefusal(claim.sender, claimed, clock_.nowNs() + kClaimRefusalHoldNs);
    return;
  }
  PLT_DeviceDataReference gone = root;
  RemoveDevice(gone);
  if (move) {
    KSTNLogf(this, "[UPnP] device %s no longer answers at %s; looking at %s", claim.uuid.c_str(),
             known.ToString().c_str(), claimed.c_str());
    (void)InspectDevice(claim.location, claim.uuid, claim.leaseSec);
  }
}

size_t PLT_CtrlPoint::GetIdentityCheckCount() const {
  std::lock_guard lock(lock_);
  return identityChecks_.size();
}

// ---- house keeping and removal ----

NPT_Result PLT_CtrlPoint::DoHouseKeeping() {
  std::vector<PLT_DeviceDataReference> expired;
  {
    std::lock_guard lock(lock_);
    const int64_t now = clock_.nowNs();
    std::vector<PLT_DeviceDataReference> survivors;
    for (auto& device : rootDevices_) {
      const int64_t deadline =
          device->GetLeaseTimeLastUpdate() + 2 * device->GetLeaseTime() * kNsPerSec;
      (now > deadline ? expired : survivors).push_back(device);
    }
    rootDevices_ = std::move(survivors);
  }
  std::vector<std::shared_ptr<PLT_CtrlPointSubscribeEventTask>> renewals;
  {
    std::lock_guard lock(lock_);
    for (auto& device : expired) RemoveDevice(device);
    renewals = CollectRenewals();
  }
  // Subscribe tasks start after the lock is released.
  if (auto manager = TaskManager())
    for (auto& task : renewals) (void)StartSubscribeTask(*manager, task);
  return NPT_SUCCESS;
}

NPT_Result PLT_CtrlPoint::DropDevice(PLT_DeviceDataReference& device) {
  return NPT_FAILED(RemoveDevice(device)) ? NPT_FAILURE : NPT_SUCCESS;
}

NPT_Result PLT_CtrlPoint::RemoveDeviceWithUUID(std::string_view uuid, bool returnRoot) {
  std::lock_guard lock(lock_);
  PLT_DeviceDataReference device;
  for (auto& root : rootDevices_) {
    if (root->GetUUID() == uuid) {
      device = root;
      break;
    }
    PLT_DeviceDataReference embedded;
    if (NPT_SUCCEEDED(root->FindEmbeddedDevice(uuid, embedded))) {
      device = returnRoot ? root : embedded;
      break;
    }
  }
  if (!device) return NPT_FAILURE;
  NotifyDeviceRemoved(device);
  CleanupDevice(device);
  return NPT_SUCCESS;
}

NPT_Result PLT_CtrlPoint::RemoveRendererDevices() {
  std::vector<PLT_DeviceDataReference> renderers;
  {
    std::lock_guard lock(lock_);
    for (auto& device : rootDevices_)
      if (IsRendererLikeDeviceType(device->GetType())) renderers.push_back(device);
    rootDevices_.clear();
    unreachableRoots_.clear();
  }
  for (auto& device : renderers) RemoveDevice(device);
  return NPT_SUCCESS;
}

}  // namespace kst::upnp
