#include "KSTNDLNA/UPnP/PLT_CtrlPoint.h"

#include <algorithm>
#include <deque>
#include <map>
#include <span>

#include "KSTNCommon/KSTNLog.h"
#include "KSTNCommon/KSTNNetworking.h"
#include "KSTNDLNA/UPnP/PLT_SsdpNetwork.h"
#include "KSTNDLNA/UPnP/PltDeviceTypes.h"
#include "KSTNModel/KSTNStartingTVs.h"
#include "platform/EventLoop.h"
#include "platform/HeapRelease.h"
#include "platform/StringFormat.h"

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

// The UUIDs of `device` and of its embedded devices, root first.
void collectUUIDs(const PLT_DeviceData& device, std::vector<std::string>& out) {
  out.push_back(device.GetUUID());
  for (const auto& embedded : device.GetEmbeddedDevices()) collectUUIDs(*embedded, out);
}

// `device` and its embedded devices, root first, each UUID once.
void collectUnique(const PLT_DeviceDataReference& device, std::vector<std::string>& seen,
                   std::vector<PLT_DeviceDataReference>& out) {
  if (std::find(seen.begin(), seen.end(), device->GetUUID()) != seen.end()) return;
  seen.push_back(device->GetUUID());
  out.push_back(device);
  for (const auto& embedded : device->GetEmbeddedDevices()) collectUnique(embedded, seen, out);
}

// The current TV and the TVs whose start sequence is under way, in every
// family: the root device of such a record matches one of its UUIDs or
// stands at its host (a Samsung, LG, relay or Cast face of the TV keeps an
// ID of its own, but shares the host).
bool isKeptByDefault(const PLT_DeviceData& root) {
  std::vector<std::string> uuids;
  collectUUIDs(root, uuids);
  return KSTNStartingTVs::isCurrentOrStarting(uuids,
                                              NPT_HttpUrl(root.GetDescriptionUrl()).GetHost());
}

// A UUID of the current TV or of one being started, listed or not.
bool isKeptUUIDByDefault(std::string_view uuid) {
  const std::string one(uuid);
  return KSTNStartingTVs::isCurrentOrStarting(std::span<const std::string>(&one, 1), {});
}

// Descriptions parsed since the free memory was last given back, past which
// house keeping gives it back (the task threads' heaps keep what a flood of
// large descriptions left).
constexpr size_t kParsedBytesBeforeRelease = 16u << 20;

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
                                 NPT_SUCCEEDED(result) ? &response : nullptr, entry.device, root_);
    }
  }

 private:
  std::weak_ptr<PLT_CtrlPoint> ctrlPoint_;
  PLT_DeviceDataReference root_;
  std::string uuid_;  // its root's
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

std::shared_ptr<PLT_CtrlPoint> PLT_CtrlPoint::Create(std::string searchCriteria, Clock& clock,
                                                     DeviceAdmission::Resolver resolver,
                                                     DeviceAdmission::OffLink offLink,
                                                     std::shared_ptr<MachineRates> rates) {
  return std::shared_ptr<PLT_CtrlPoint>(new PLT_CtrlPoint(
      std::move(searchCriteria), clock, std::move(resolver), std::move(offLink), std::move(rates)));
}

namespace {

DeviceAdmission::Limits admissionLimits() {
  DeviceAdmission::Limits limits;
  limits.maxChecks = PLT_CtrlPoint::kMaxIdentityChecks;
  limits.maxChecksPerMachine = PLT_CtrlPoint::kMaxIdentityChecksPerMachine;
  limits.maxClaimsPerClaimant = PLT_CtrlPoint::kMaxIdentityChecksPerMachine;
  limits.claimRefusalHoldNs = PLT_CtrlPoint::kClaimRefusalHoldNs;
  limits.maxRefusals = PLT_CtrlPoint::kMaxRefusedDevices;
  limits.maxRefusalsPerSender = PLT_CtrlPoint::kMaxRefusedDevicesPerSender;
  limits.maxDrops = PLT_CtrlPoint::kMaxDroppedDevices;
  limits.maxDropsPerSender = PLT_CtrlPoint::kMaxDroppedDevicesPerSender;
  limits.failedFetchHoldNs = PLT_CtrlPoint::kFailedFetchHoldNs;
  return limits;
}

}  // namespace

PLT_CtrlPoint::PLT_CtrlPoint(std::string searchCriteria, Clock& clock,
                             DeviceAdmission::Resolver resolver, DeviceAdmission::OffLink offLink,
                             std::shared_ptr<MachineRates> rates)
    : clock_(clock),
      searchCriteria_(std::move(searchCriteria)),
      // One rate per machine for the whole app: the webOS search's too.
      admission_(clock, admissionLimits(), std::move(resolver), std::move(offLink),
                 rates || &clock != &Clock::system() ? std::move(rates) : MachineRates::app()),
      fetches_(admission_,
               {kMaxInspectionsUnderWay, kMaxInspectionsWaiting, kMaxInspectionsPerSender,
                kMaxKnownFetches, kMaxKnownFetchesPerMachine, kMaxDelayedInspections}),
      flow_(admission_, clock, *this, {"[UPnP] ", "device", "listing"},
            {kIdentityCheckDelayNs, kDescriptionFetchBoundNs}),
      parked_(
          admission_, clock, kMaxParked, kMaxParkedPerAddress,
          [this](int64_t delayNs) { ScheduleParked(delayNs); },
          [this](const std::string&, const Parked& p) { Decide(p); }),
      keptDevices_(isKeptByDefault),
      machineSearches_(MachineSearches::create(
          KSTNNetworking::networkContext(), clock,
          {.offLink = [this](std::string_view ip) { return admission_.isOffLink(ip); }},
          admission_.rates())),
      searchTimers_(std::make_shared<SerialQueue>("kst-ssdp-search", clock)),
      logThrottle_(std::make_unique<LogThrottle>(
          [sender = LogSender(this)](const std::string& line) { KSTNLog(sender, line); },
          "WARNING: [UPnP] ", *searchTimers_)) {}

PLT_CtrlPoint::~PLT_CtrlPoint() {
  machineSearches_->stop();
  AbortTasks();
  EndEventing();
  logThrottle_.reset();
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
  machineSearches_->start();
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
  // Answers to what this run asked are dropped, whenever they come.
  ++run_;
  listenTask.RemoveListener(this);
  machineSearches_->stop();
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
  fetches_.clear();
  admission_.reset();
  parked_.clear();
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

void PLT_CtrlPoint::SetKeptDevices(KeptDevices kept) {
  std::lock_guard lock(lock_);
  keptDevices_ = kept ? std::move(kept) : KeptDevices(isKeptByDefault);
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
  PLT_SsdpContext heard = context;
  heard.namedAgain = NamedAgain(request, context.remoteAddress);
  if (Park(request, heard, false)) return NPT_SUCCESS;
  return ProcessSsdpNotify(request, heard);
}

bool PLT_CtrlPoint::NamedAgain(const SsdpMessage& message, const std::string& sender) {
  // Only a location on its sender is ever fetched, so only such a one tells
  // a sender apart.
  const std::string* location = message.header("location");
  if (!location || location->empty() || sender.empty()) return false;
  const NPT_HttpUrl url(*location);
  if (!url.IsValid() || url.GetHost() != sender) return false;
  return admission_.namedAgain(sender, url.ToString());
}

bool PLT_CtrlPoint::Park(const SsdpMessage& message, const PLT_SsdpContext& context,
                         bool searchAnswer) {
  // A sender naming again what it named before is asked for among the first.
  return parked_.park(context.remoteAddress, {message, context, searchAnswer},
                      context.heardAgain || context.namedAgain);
}

void PLT_CtrlPoint::Decide(const Parked& p) {
  if (!started_) return;
  if (p.searchAnswer)
    (void)ProcessSsdpSearchResponse(NPT_SUCCESS, p.context, &p.message, false);
  else
    (void)ProcessSsdpNotify(p.message, p.context);
}

void PLT_CtrlPoint::ScheduleParked(int64_t delayNs) {
  std::weak_ptr<PLT_CtrlPoint> weak = weak_from_this();
  (void)searchTimers_->postAfter(delayNs, [weak] {
    if (auto cp = weak.lock()) cp->ReleaseParked();
  });
}

void PLT_CtrlPoint::ReleaseParked() {
  if (started_)
    parked_.release();
  else
    parked_.clear();
}

int PLT_CtrlPoint::ProcessSsdpSearchResponse(int result, const PLT_SsdpContext& context,
                                             const SsdpMessage* response) {
  return ProcessSsdpSearchResponse(result, context, response, true);
}

int PLT_CtrlPoint::ProcessSsdpSearchResponse(int result, const PLT_SsdpContext& context,
                                             const SsdpMessage* response, bool mayPark) {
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
  if (!mayPark) return ProcessSsdpMessage(*response, context, *uuid);
  PLT_SsdpContext heard = context;
  heard.namedAgain = NamedAgain(*response, context.remoteAddress);
  if (Park(*response, heard, true)) return NPT_SUCCESS;
  return ProcessSsdpMessage(*response, heard, *uuid);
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
    if (NPT_SUCCEEDED(FindDevice(*uuid, root, true))) CheckByebye(root, context.remoteAddress);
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

  // A datagram's max-age counts for half an hour at most: one forged alive
  // naming years would keep a switched-off device listed for as long.
  const int leaseSec = static_cast<int>(std::min<int64_t>(
      LeaseFromCacheControl(message.header("cache-control")), kMaxDatagramLeaseSec));

  // A UUID the location answered without is false there for a while:
  // naming it again costs nothing, and asks no one.
  if (location.IsValid() &&
      admission_.isFalseName(context.remoteAddress, location.ToString(), uuid))
    return NPT_SUCCESS;

  // A datagram from the address of the machine holding the UUID that names
  // another location than the known one is a reason to ask that machine,
  // never a location to believe: what it names waits as any other.
  if (location.IsValid()) flow_.heard(uuid, context.remoteAddress, location.ToString());

  PLT_DeviceDataReference device;
  if (NPT_SUCCEEDED(FindDevice(uuid, device, false))) {
    PLT_DeviceDataReference root;
    (void)FindDevice(uuid, root, true);
    if (!location.IsValid() || location.ToString() == root->GetDescriptionUrl()) {
      // Its own location: the lease is renewed, never shortened, while that
      // location answered within half a lease; past that, only its answer
      // to a check renews it.
      flow_.ownLocationNamed(root->GetUUID(), root->GetDescriptionUrl(), leaseSec);
      return NPT_SUCCESS;
    }
    // Moved (a new address or port), or someone else's claim: a claim only
    // once that location answers with the UUID (its description is fetched).
  }
  if (IsRefused(context.remoteAddress, location.ToString())) {
    // What failed there is held back; its machine, were it there now (a TV
    // switched on at a port that refused before), is asked where it is.
    AskMachine(context.remoteAddress);
    return NPT_SUCCESS;
  }
  const NPT_Result inspected =
      InspectDevice(location, uuid, leaseSec, kDescriptionDelayNs, false, context.namedAgain);
  if (Crowded(admission_.machineOf(context.remoteAddress))) AskMachine(context.remoteAddress);
  return inspected;
}

bool PLT_CtrlPoint::Crowded(const std::string& machine) const {
  std::lock_guard lock(lock_);
  return fetches_.crowded(machine);
}

void PLT_CtrlPoint::AskMachine(const std::string& address) {
  const std::string machine = admission_.machineOf(address);
  // A forged source proves no machine, and an address beyond a router is
  // none of the LAN: neither is ever sent a search.
  if (machine == DeviceAdmission::kUnknownMachine || machine == DeviceAdmission::kOffLinkMachine)
    return;
  std::weak_ptr<PLT_CtrlPoint> weak = weak_from_this();
  (void)machineSearches_->ask(address, machine, "upnp:rootdevice",
                              {[weak, run = run_.load()](const MachineSearches::Answer& answer) {
                                 if (auto cp = weak.lock()) cp->ProcessMachineAnswer(answer, run);
                               },
                               {}});
}

void PLT_CtrlPoint::ProcessMachineAnswer(const MachineSearches::Answer& answer, uint64_t run) {
  // An answer to a search of a stopped run (a stop and a start since) is none of this one's.
  if (!started_ || run != run_) return;
  auto uuid = SearchResponseUUID(answer.st, answer.usn);
  if (!uuid || IsIgnored(*uuid)) return;
  std::lock_guard lock(lock_);
  flow_.machineAnswered(*uuid, answer.address, NPT_HttpUrl(answer.location).ToString(),
                        answer.leaseSec);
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
  std::vector<std::string> seen;
  std::vector<PLT_DeviceDataReference> devices;
  collectUnique(device, seen, devices);
  for (auto& d : devices)
    for (auto* l : listeners) l->OnDeviceAdded(d);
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
  std::vector<std::string> seen;
  std::vector<PLT_DeviceDataReference> devices;
  collectUnique(device, seen, devices);
  // Held by the caller except during Stop, which announces without the lock.
  for (auto& d : devices)
    for (auto* l : listeners) l->OnDeviceRemoved(d);
}

NPT_Result PLT_CtrlPoint::CleanupDevice(PLT_DeviceDataReference& device) {
  if (!device) return NPT_ERROR_INVALID_PARAMETERS;
  std::lock_guard lock(lock_);
  for (auto embedded : device->GetEmbeddedDevices()) CleanupDevice(embedded);
  if (auto it = std::find(rootDevices_.begin(), rootDevices_.end(), device);
      it != rootDevices_.end())
    rootDevices_.erase(it);
  std::erase(unreachableRoots_, device);
  admission_.deviceGone(device->GetUUID());
  for (const auto& service : device->GetServices()) RemoveSubscriber(service.get());
  return NPT_SUCCESS;
}

// ---- descriptions ----

NPT_Result PLT_CtrlPoint::InspectDevice(const NPT_HttpUrl& location, std::string_view uuid,
                                        int64_t leaseSec, int64_t delayNs, bool answered,
                                        bool namedAgain) {
  std::lock_guard lock(lock_);
  if (!location.IsValid()) return NPT_FAILURE;
  if (!TaskManager()) return NPT_FAILURE;
  // What failed is held back whoever asks for it again (a remembered TV's
  // location too, for a second), but what its machine's own answer names.
  if (!answered && IsRefused(location.GetHost(), location.ToString())) return NPT_FAILURE;
  // A fetch belongs to its location: what another host has under way for
  // the same UUID holds nothing back.
  std::vector<Fetches::Fetch> starts;
  const auto verdict = fetches_.offer(location.ToString(), location.GetHost(),
                                      InspectionItem{location, std::string(uuid), leaseSec},
                                      clock_.nowNs(), delayNs, starts, answered, namedAgain);
  StartInspections(starts);
  using Verdict = Fetches::Verdict;
  // A refused device is inspected at its next announcement or search answer.
  return verdict == Verdict::kRefused ? NPT_FAILURE : NPT_SUCCESS;
}

void PLT_CtrlPoint::StartInspections(const std::vector<Fetches::Fetch>& starts) {
  if (auto timer = fetches_.timerDue()) {
    std::weak_ptr<PLT_CtrlPoint> weak = weak_from_this();
    (void)searchTimers_->postAfter(std::max<int64_t>(*timer - clock_.nowNs(), 0),
                                   [weak, at = *timer] {
                                     if (auto cp = weak.lock()) cp->AdmitDueInspections(at);
                                   });
  }
  if (starts.empty()) return;
  auto manager = TaskManager();
  for (const auto& fetch : starts) {
    auto task = std::make_shared<PLT_CtrlPointGetDescriptionTask>(
        fetch.item.location, weak_from_this(), fetch.item.leaseSec, fetch.item.uuid);
    // Without a task manager (stopped) it never answers: Stop forgets it.
    if (manager) (void)manager->StartTask(task);
  }
}

void PLT_CtrlPoint::AdmitDueInspections(int64_t timerNs) {
  std::lock_guard lock(lock_);
  fetches_.timerRan(timerNs);
  std::vector<Fetches::Fetch> starts;
  if (TaskManager()) fetches_.admitDue(clock_.nowNs(), starts);
  StartInspections(starts);
}

std::vector<DeviceAdmission::Listed> PLT_CtrlPoint::ListedTable(
    std::vector<std::string>& senders) const {
  const int64_t now = clock_.nowNs();
  senders.clear();
  for (const auto& d : rootDevices_) senders.push_back(senderOf(*d));
  std::vector<DeviceAdmission::Listed> listed;
  listed.reserve(rootDevices_.size());
  for (size_t i = 0; i < rootDevices_.size(); ++i) {
    const auto& d = rootDevices_[i];
    listed.push_back({senders[i], d->GetLeaseTimeLastUpdate(),
                      std::find(unreachableRoots_.begin(), unreachableRoots_.end(), d) !=
                          unreachableRoots_.end(),
                      now > LeaseEndNs(*d), d->GetFootprint(),
                      IsRendererLikeDeviceType(d->GetType()), keptDevices_ && keptDevices_(*d)});
  }
  return listed;
}

void PLT_CtrlPoint::NoteDropped(const PLT_DeviceData& device, const std::string& sender,
                                std::string_view kind, const std::string& line) {
  admission_.remember(DeviceAdmission::Memory::kDropped, sender, device.GetDescriptionUrl(),
                      clock_.nowNs() + std::max<int64_t>(device.GetLeaseTime(), 1) * kNsPerSec);
  logThrottle_->note(admission_.machineOf(sender), kind, line);
}

bool PLT_CtrlPoint::MakeRoomFor(const PLT_DeviceData& device, const std::string& sender) {
  std::vector<std::string> senders;
  const auto listed = ListedTable(senders);
  const auto place =
      admission_.admitToList(listed, sender, kMaxRootDevices, kMaxRootDevicesPerSender);
  if (!place.admitted) {
    NoteDropped(device, sender, "not listed",
                strprintf("WARNING: too many UPnP devices (from %s); %s is not listed",
                          sender.c_str(), device.GetUUID().c_str()));
    return false;
  }
  if (!place.evict) return true;
  PLT_DeviceDataReference victim = rootDevices_[*place.evict];
  // A line per eviction would let a flood of newcomers write without bound.
  logThrottle_->note(
      admission_.machineOf(senders[*place.evict]), "evicted",
      strprintf(
          "WARNING: the UPnP device list is full; %s (from %s) is dropped (%s) for %s (from %s)",
          victim->GetUUID().c_str(), senders[*place.evict].c_str(), place.why,
          device.GetUUID().c_str(), sender.c_str()));
  RemoveDevice(victim);
  return true;
}

void PLT_CtrlPoint::KeepWithinBudget() {
  std::vector<std::string> senders;
  const auto listed = ListedTable(senders);
  const auto victims = admission_.budgetVictims(listed, kMaxListedFootprintBytes);
  if (victims.empty()) return;
  std::map<std::string, size_t> held;
  for (size_t i = 0; i < listed.size(); ++i)
    held[admission_.machineOf(senders[i])] += listed[i].bytes;
  std::vector<PLT_DeviceDataReference> dropped;
  for (size_t v : victims) {
    const auto& d = rootDevices_[v];
    const std::string machine = admission_.machineOf(senders[v]);
    NoteDropped(*d, senders[v], "dropped",
                strprintf("WARNING: [UPnP] the listed devices hold more than %zu MB; %s (from %s, "
                          "whose devices hold %zu KB) is dropped",
                          kMaxListedFootprintBytes >> 20, d->GetUUID().c_str(), senders[v].c_str(),
                          held[machine] >> 10));
    held[machine] -= listed[v].bytes;
    dropped.push_back(d);
  }
  for (auto& victim : dropped) RemoveDevice(victim);
}

bool PLT_CtrlPoint::IsInspecting(std::string_view uuid) const {
  std::lock_guard lock(lock_);
  return fetches_.any([&](const Fetches::Fetch& f) { return f.item.uuid == uuid; });
}

bool PLT_CtrlPoint::IsInspectingFromHolder(std::string_view uuid) const {
  std::lock_guard lock(lock_);
  return fetches_.any([&](const Fetches::Fetch& f) {
    return f.item.uuid == uuid && admission_.isFirstHolder(uuid, f.sender);
  });
}

size_t PLT_CtrlPoint::GetInspectionCount() const {
  std::lock_guard lock(lock_);
  return fetches_.underWay();
}

size_t PLT_CtrlPoint::GetDelayedInspectionCount() const {
  std::lock_guard lock(lock_);
  return fetches_.delayed() + fetches_.candidates();
}

NPT_Result PLT_CtrlPoint::ProcessGetDescriptionResponse(NPT_Result result,
                                                        const NPT_HttpRequest& request,
                                                        const NPT_HttpRequestContext& context,
                                                        const NPT_HttpResponse* response,
                                                        int64_t leaseSec, const std::string& uuid) {
  std::lock_guard lock(lock_);
  const std::string at = request.url.ToString();
  const std::string& sender = request.url.GetHost();
  {
    std::vector<Fetches::Fetch> starts;
    (void)fetches_.ended(at, starts);
    StartInspections(starts);
  }
  if (NPT_FAILED(result) || !response) {
    // Not started again at once: a host whose descriptions never come holds
    // no place by announcing them again and again.
    if (NPT_FAILED(result))
      flow_.fetchFailed(sender, at, uuid, result == NPT_ERROR_CONNECTION_REFUSED);
    return NPT_FAILED(result) ? result : NPT_SUCCESS;
  }
  // An answer over TCP: the sender's address is its own.
  admission_.noteAnswered(sender);

  PLT_DeviceDataReference root;
  std::string refusal;
  // The status is not looked at: an error page fails as a description.
  NPT_Result r = PLT_DeviceData::SetDescription(root, leaseSec, request.url, response->body,
                                                context, clock_.nowNs(), &refusal);
  parsedSinceRelease_ += response->body.size();
  // Named as its tree names it, where the refusal left its root's UUID read.
  if (!refusal.empty())
    RefuseDevice(nullptr, root && !root->GetUUID().empty() ? root->GetUUID() : uuid, request.url,
                 refusal);
  if (NPT_FAILED(r)) {
    if (refusal.empty()) admission_.rememberFailedFetch(sender, at, uuid);
    return r;
  }
  // Refused or dropped while this fetch was under way. Only that location
  // counts: a hold on its host and port (a refused connection) keeps
  // fetches from starting, and this one, its machine's answer or the
  // hold's end, connected there.
  if (admission_.isRemembered(sender, at)) return NPT_FAILURE;
  if (response->status == 200) {
    if (auto appUrl = response->GetHeader("Application-URL")) root->SetApplicationUrl(*appUrl);
  }

  std::vector<std::string> uuids;
  collectUUIDs(*root, uuids);
  // The UUID announced (a DIAL search answer's USN names its type after it,
  // "<uuid>::urn:…").
  const std::string_view announced = std::string_view(uuid).substr(0, uuid.find("::"));
  using Verdict = AnswerFlow::Verdict;
  switch (flow_.answered(uuids, root->GetUUID(), announced, sender, at, leaseSec)) {
    case Verdict::kRefused:
      return NPT_FAILURE;
    case Verdict::kProven:
    case Verdict::kClaimed:
      return NPT_SUCCESS;
    case Verdict::kList:
      break;
  }

  if (!MakeRoomFor(*root, sender)) return NPT_FAILURE;
  rootDevices_.push_back(root);
  KeepWithinBudget();
  if (!IsListed(root)) return NPT_FAILURE;
  flow_.proven(uuids, sender, at);

  if (isAnnouncedWithoutScpds(root->GetType())) {
    AddDevice(root);
    return NPT_SUCCESS;
  }

  auto manager = TaskManager();
  if (!manager) return NPT_ERROR_INVALID_STATE;
  auto task = std::make_shared<PLT_CtrlPointGetSCPDsTask>(weak_from_this(), root, root->GetUUID());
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
                                                 PLT_DeviceDataReference& device,
                                                 const PLT_DeviceDataReference& root) {
  (void)context;
  std::lock_guard lock(lock_);
  // Only the root whose fetch asked: another listed under one of its UUIDs
  // is none of this answer's business.
  if (!root || !IsListed(root)) return NPT_SUCCESS;
  if (NPT_FAILED(result) || !response) {
    // The device stays listed, unannounced; it is the first to give up its
    // place when the list is full.
    if (NPT_FAILED(result) && std::find(unreachableRoots_.begin(), unreachableRoots_.end(), root) ==
                                  unreachableRoots_.end())
      unreachableRoots_.push_back(root);
    return result;
  }

  PLT_DeviceDataReference listed = root;
  auto reject = [&](NPT_Result code) {
    RemoveDevice(listed);
    return code;
  };

  PLT_Service* service = nullptr;
  if (NPT_Result r = device->FindServiceBySCPDURL(request.url.ToRequestString(), service);
      NPT_FAILED(r) || !service)
    return reject(NPT_FAILED(r) ? r : NPT_FAILURE);
  std::string refusal;
  NPT_Result parsed = service->SetSCPDXML(response->body, &refusal);
  parsedSinceRelease_ += response->body.size();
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
    AddDevice(listed);
  }
  return NPT_SUCCESS;
}

bool PLT_CtrlPoint::IsListed(const PLT_DeviceDataReference& root) const {
  std::lock_guard lock(lock_);
  return std::find(rootDevices_.begin(), rootDevices_.end(), root) != rootDevices_.end();
}

bool PLT_CtrlPoint::IsRefused(std::string_view sender, std::string_view location) const {
  return admission_.isHeldBack(sender, location);
}

void PLT_CtrlPoint::RefuseDevice(const PLT_DeviceDataReference& root, const std::string& uuid,
                                 const NPT_HttpUrl& location, const std::string& why) {
  std::lock_guard lock(lock_);
  const std::string& sender = location.GetHost();
  if (!IsRefused(sender, location.ToString())) {
    logThrottle_->note(admission_.machineOf(sender), "refused",
                       strprintf("WARNING: [UPnP] device %s (from %s) refused: %s", uuid.c_str(),
                                 sender.c_str(), why.c_str()));
    admission_.remember(DeviceAdmission::Memory::kRefused, sender, location.ToString(), 0);
  }
  if (root && IsListed(root)) {
    PLT_DeviceDataReference listed = root;
    RemoveDevice(listed);
  }
}

// ---- identity ----

void PLT_CtrlPoint::CheckByebye(const PLT_DeviceDataReference& root, const std::string& sender) {
  std::lock_guard lock(lock_);
  flow_.byebye(root->GetUUID(), sender);
}

void PLT_CtrlPoint::RememberHolder(std::string_view uuid, std::string_view machine,
                                   std::string_view location) {
  // The lock first: the holders ask IsKeptUUID (which takes it) under their
  // own lock, as they do when an answer proves a UUID.
  std::lock_guard lock(lock_);
  admission_.rememberHolder(uuid, machine, location,
                            [this](std::string_view u) { return IsKeptUUID(u); });
}

bool PLT_CtrlPoint::IsKeptUUID(std::string_view uuid) {
  std::lock_guard lock(lock_);
  PLT_DeviceDataReference root;
  if (NPT_SUCCEEDED(FindDevice(uuid, root, true))) return keptDevices_ && keptDevices_(*root);
  return isKeptUUIDByDefault(uuid);
}

PLT_DeviceDataReference PLT_CtrlPoint::ListedRoot(std::string_view uuid) const {
  std::lock_guard lock(lock_);
  for (const auto& root : rootDevices_)
    if (root->GetUUID() == uuid) return root;
  return nullptr;
}

std::optional<std::string> PLT_CtrlPoint::listedAt(std::string_view device) {
  if (auto root = ListedRoot(device)) return root->GetDescriptionUrl();
  return std::nullopt;
}

std::optional<AnswerFlow::Search::Listing> PLT_CtrlPoint::listingOf(std::string_view uuid) {
  PLT_DeviceDataReference root;
  if (NPT_FAILED(FindDevice(uuid, root, true))) return std::nullopt;
  return Listing{root->GetUUID(), root->GetDescriptionUrl()};
}

bool PLT_CtrlPoint::unlist(const std::string& device, const std::string& known) {
  std::lock_guard lock(lock_);
  PLT_DeviceDataReference root = ListedRoot(device);
  if (!root || root->GetDescriptionUrl() != known) return false;
  RemoveDevice(root);
  return true;
}

void PLT_CtrlPoint::renew(const std::string& device, const std::string& known) {
  std::lock_guard lock(lock_);
  PLT_DeviceDataReference root = ListedRoot(device);
  if (!root || root->GetDescriptionUrl() != known) return;
  // The only renewal of its lease past half a lease.
  const int64_t now = clock_.nowNs();
  root->SetLeaseTime(root->GetLeaseTime(), now);
  root->SetAnswered(now);
}

std::optional<AnswerFlow::Search::Lease> PLT_CtrlPoint::leaseNamed(const std::string& device,
                                                                   const std::string& location) {
  std::lock_guard lock(lock_);
  PLT_DeviceDataReference root = ListedRoot(device);
  if (!root || root->GetDescriptionUrl() != location) return std::nullopt;
  return Lease{LeaseEndNs(*root), root->GetAnsweredNs(), root->GetAnsweredLeaseTime()};
}

void PLT_CtrlPoint::extendLease(const std::string& device, const std::string& location,
                                int64_t leaseSec) {
  std::lock_guard lock(lock_);
  PLT_DeviceDataReference root = ListedRoot(device);
  if (!root || root->GetDescriptionUrl() != location) return;
  // The root's: house keeping and the list's places read its lease alone.
  root->SetLeaseTime(leaseSec, clock_.nowNs());
}

int64_t PLT_CtrlPoint::reserveTurn(const std::string& host, int64_t earliestNs) {
  std::lock_guard lock(lock_);
  return fetches_.reserve(host, clock_.nowNs(), earliestNs);
}

void PLT_CtrlPoint::fetchForCheck(const std::string& device, const std::string& known,
                                  int64_t delayNs, int64_t boundNs) {
  auto manager = TaskManager();
  PLT_DeviceDataReference root = ListedRoot(device);
  if (!manager || !root || root->GetDescriptionUrl() != known) {
    (void)admission_.checkEnded(device, known, DeviceAdmission::CheckAnswer::kGone);
    return;
  }
  PLT_HttpClientOptions options = DescriptionFetchOptions();
  options.boundNs = boundNs;
  std::weak_ptr<PLT_CtrlPoint> weak = weak_from_this();
  auto task = std::make_shared<PLT_HttpClientTask>(
      NPT_HttpRequest("GET", NPT_HttpUrl(known)),
      [weak, root](NPT_Result result, const NPT_HttpRequest&, const NPT_HttpRequestContext& context,
                   const NPT_HttpResponse* response) {
        if (auto cp = weak.lock()) cp->ProcessIdentityCheck(result, context, response, root);
      },
      options);
  (void)manager->StartTask(task, delayNs);
}

void PLT_CtrlPoint::fetchAnswered(const std::string& location, const std::string& uuid,
                                  const std::string&, int64_t leaseSec) {
  (void)InspectDevice(NPT_HttpUrl(location), uuid, leaseSec, 0, true);
}

void PLT_CtrlPoint::log(const std::string& line) { KSTNLog(this, line); }

void PLT_CtrlPoint::note(const std::string& sender, std::string_view kind,
                         const std::string& line) {
  logThrottle_->note(admission_.machineOf(sender), kind, line);
}

void PLT_CtrlPoint::ProcessIdentityCheck(NPT_Result result, const NPT_HttpRequestContext& context,
                                         const NPT_HttpResponse* response,
                                         const PLT_DeviceDataReference& root) {
  std::lock_guard lock(lock_);
  const NPT_HttpUrl known(root->GetDescriptionUrl());
  using Answer = DeviceAdmission::CheckAnswer;
  Answer answer = Answer::kGone;
  // Gone meanwhile: the claimants' next announcements are heard as any other.
  if (IsListed(root)) {
    PLT_DeviceDataReference described;
    const bool answers = NPT_SUCCEEDED(result) && response &&
                         NPT_SUCCEEDED(PLT_DeviceData::SetDescription(
                             described, 0, known, response->body, context, clock_.nowNs())) &&
                         described->GetUUID() == root->GetUUID();
    answer = answers ? Answer::kAnswers : Answer::kSilent;
  }
  std::vector<std::string> uuids;
  collectUUIDs(*root, uuids);
  flow_.checked(root->GetUUID(), uuids, known.ToString(), answer);
}

size_t PLT_CtrlPoint::GetIdentityCheckCount() const { return admission_.checksUnderWay(); }

// ---- house keeping and removal ----

int64_t PLT_CtrlPoint::LeaseEndNs(const PLT_DeviceData& root) {
  return root.GetLeaseTimeLastUpdate() + root.GetLeaseTime() * kNsPerSec;
}

NPT_Result PLT_CtrlPoint::DoHouseKeeping() {
  std::vector<std::shared_ptr<PLT_CtrlPointSubscribeEventTask>> renewals;
  bool release = false;
  {
    std::lock_guard lock(lock_);
    // A root whose lease ran out has its location asked (once: the flow
    // starts nothing more while its check is under way or waits), and goes
    // only if that is silent.
    const int64_t now = clock_.nowNs();
    std::vector<std::string> ended;
    for (const auto& root : rootDevices_)
      if (now >= LeaseEndNs(*root)) ended.push_back(root->GetUUID());
    for (const auto& uuid : ended) flow_.leaseEnded(uuid);
    renewals = CollectRenewals();
    release = parsedSinceRelease_ >= kParsedBytesBeforeRelease;
    if (release) parsedSinceRelease_ = 0;
  }
  // What the parses left in the task threads' heaps goes back to the system.
  if (release) heap::releaseFreeMemory();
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
