// The UPnP control point: finds devices by SSDP (searches and
// announcements), fetches their device and service descriptions, announces
// ready devices to its listeners and forgets devices that leave (a byebye
// or a lease run out, once their location no longer answers; or removal on
// request). Our own implementation of the UPnP library's control point, in
// the variant the system uses.
//
// Threads: SSDP packets arrive on the network thread, description answers
// and house keeping on the task manager's task threads, requests on their
// callers' threads. One recursive lock guards the device list, the
// inspections under way and the listeners; listeners are called with it held
// (except from Stop), so a listener may call back in on that thread but must
// not wait for another thread that needs the lock.
//
// Who gets what (shares by sender machine, identity claims, refusals, the
// budget's victims) is decided by its DeviceAdmission.
//
// Created as a shared_ptr (the listen task and the tasks hold it weakly).
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "KSTNCommon/LogThrottle.h"
#include "KSTNDLNA/UPnP/AnswerFlow.h"
#include "KSTNDLNA/UPnP/DescriptionFetches.h"
#include "KSTNDLNA/UPnP/DeviceAdmission.h"
#include "KSTNDLNA/UPnP/MachineSearches.h"
#include "KSTNDLNA/UPnP/NPT_HttpUrl.h"
#include "KSTNDLNA/UPnP/PLT_DeviceData.h"
#include "KSTNDLNA/UPnP/PLT_EventNotification.h"
#include "KSTNDLNA/UPnP/PLT_EventSubscriber.h"
#include "KSTNDLNA/UPnP/PLT_HttpClientTask.h"
#include "KSTNDLNA/UPnP/PLT_SsdpTasks.h"
#include "KSTNDLNA/UPnP/PltResult.h"
#include "KSTNDLNA/UPnP/ResolveWaits.h"
#include "platform/Clock.h"

namespace kst {
class SerialQueue;
}

namespace pugi {
class xml_node;
}

namespace kst::upnp {

class PLT_Action;
class PLT_ActionDesc;
class PLT_HttpServer;
class PLT_StateVariable;
class PLT_CtrlPointGetSCPDsTask;
class PLT_HttpClientTask;
// SUBSCRIBE (new or renewal) or UNSUBSCRIBE, its answer handed to the control point.
using PLT_CtrlPointSubscribeEventTask = PLT_HttpClientTask;

class PLT_CtrlPointListener {
 public:
  virtual ~PLT_CtrlPointListener() = default;
  // A device is ready: the root first, then each embedded device.
  virtual NPT_Result OnDeviceAdded(PLT_DeviceDataReference& device) = 0;
  // A device is gone: the root first, then each embedded device.
  virtual NPT_Result OnDeviceRemoved(PLT_DeviceDataReference& device) = 0;
  virtual NPT_Result OnActionResponse(NPT_Result result, std::shared_ptr<PLT_Action>& action,
                                      void* userData) {
    (void)result, (void)action, (void)userData;
    return NPT_SUCCESS;
  }
  virtual NPT_Result OnEventNotify(PLT_Service* service,
                                   std::vector<PLT_StateVariable*>* variables) {
    (void)service, (void)variables;
    return NPT_SUCCESS;
  }
};

// 0 when the device is ready: every service has at least one action, every
// embedded device is ready, and it has at least one service or embedded device.
NPT_Result PLT_DeviceReadyIterator(const PLT_DeviceData& device);

class PLT_CtrlPoint : public PLT_SsdpPacketListener,
                      public PLT_SsdpSearchResponseListener,
                      public std::enable_shared_from_this<PLT_CtrlPoint>,
                      private AnswerFlow::Search {
 public:
  // Safe-form bounds on what the network can make us hold.
  static constexpr size_t kMaxInspectionsUnderWay = 32;
  // One sender's share of them (a machine, whatever its addresses), under
  // way and waiting together, so that a host whose descriptions never end
  // leaves room for the others (a TV answers for a few root devices at once).
  static constexpr size_t kMaxInspectionsPerSender = 8;
  // Fetches waiting for one under way to end. A sender with the fewest under
  // way goes first, so hosts that keep every fetch busy with trickled
  // descriptions cannot keep a new TV out. When they are full, the newest
  // waiting one of the sender holding the most gives its place to a sender
  // holding at least two fewer.
  static constexpr size_t kMaxInspectionsWaiting = kMaxInspectionsUnderWay;
  // A known location (where the machine holding a UUID proved it: see
  // DeviceAdmission) is fetched outside those shares, whatever its machine's
  // other locations hold: one fetch at a time at each, this many in all and
  // this many of one machine's, so that one machine's many held devices
  // leave places for the others' known locations.
  static constexpr size_t kMaxKnownFetches = 16;
  static constexpr size_t kMaxKnownFetchesPerMachine = 4;
  // Fetches in their wait before starting. The wait holds no place, so that
  // forged locations cannot keep a machine's share full by their number;
  // past this bound the one due first is admitted at once.
  static constexpr size_t kMaxDelayedInspections = 1024;
  // A device or service description arrives within this from the start of
  // its fetch (a peer trickling it byte by byte holds its fetch no longer).
  static constexpr int64_t kDescriptionFetchBoundNs = 10 * kNsPerSec;
  // Root devices listed, and from one sender (the machine of the description
  // URL's host).
  // When the list is full a new device takes the place of, first, the one
  // heard from longest ago among the unreachable (not heard from within its
  // lease, or its service descriptions could not be fetched); else of the
  // least recently heard one of the sender holding the most, when that
  // sender holds more than the new device's sender would: a few hosts
  // announcing many devices cannot keep a new one out. A kept device (see
  // SetKeptDevices) never gives its place. A device not listed is
  // remembered by sender and location for its lease: its announcements
  // start nothing.
  static constexpr size_t kMaxRootDevices = 256;
  static constexpr size_t kMaxRootDevicesPerSender = 16;
  // What the listed devices hold together once parsed (records, icons,
  // services and what their service descriptions declared, as
  // PLT_DeviceData::GetFootprint counts them): far above what renderers
  // hold (a gmediarender about 46 KB, a full list of 256 of them 12 MB). Every
  // device keeping within its own bounds, many hosts could still make the
  // list hold gigabytes: past this, devices are dropped (and remembered for
  // their lease, as above): never a kept one; first the newest device of
  // the sender holding the most among senders of two devices or more, then
  // the largest only devices of their senders, renderers last.
  static constexpr size_t kMaxListedFootprintBytes = 64u << 20;
  // Nesting of embedded devices whose service descriptions are fetched.
  static constexpr unsigned kMaxScpdLevel = 5;
  // Devices refused for their descriptions (beyond PLT_DeviceData's or
  // PLT_Service's bounds) are remembered by sender and location (never by
  // the UUID they claim, which anyone can announce), so that their
  // announcements start no fetch and no log line: this many, and from one
  // sender (its oldest goes first), so that a sender announcing ever new
  // ones costs its share.
  static constexpr size_t kMaxRefusedDevices = kMaxRootDevices;
  static constexpr size_t kMaxRefusedDevicesPerSender = kMaxRootDevicesPerSender;
  // Devices dropped or not listed, remembered for their lease.
  static constexpr size_t kMaxDroppedDevices = 4 * kMaxRootDevices;
  static constexpr size_t kMaxDroppedDevicesPerSender = 2 * kMaxRootDevices;
  // SSDP ties no message to its sender, so a datagram proves nothing. A
  // byebye for a listed device has its known location fetched again (after
  // the delay, which also gives a device that says byebye time to close);
  // the device is gone once it no longer answers there for its UUID, and
  // nothing is charged to or remembered against the byebye's sender. An
  // announcement of a listed UUID at another location is fetched like any:
  // only a description there that carries the UUID (as its root or an
  // embedded device) is a claim. The device's own machine (its address, or
  // its link-layer address) moves it once its known location, asked at once
  // and briefly (kOwnMoveCheckBoundNs), does not answer; the machine that
  // first held the UUID takes it back from another; another machine's copy
  // is refused while that first machine's location has not been found
  // silent, else believed once the known location no longer answers. A
  // refused copy's sender and location are not heard on it for
  // kClaimRefusalHoldNs (in the memory above). A datagram naming a listed
  // device's own location renews its lease only while that location
  // answered within half a lease, and never shortens it (its max-age counts
  // from now only where that ends later); past that, the location is
  // checked and only its answer renews the lease (silent, the device is
  // gone; see DeviceAdmission::datagramRenews). When a root's lease (its
  // max-age from its last renewal) runs out, house keeping has its location
  // checked at once, in its machine's turn, before anything goes: answering,
  // it stays listed with its lease renewed; silent, it is removed. So a
  // device switched off without a byebye goes within its lease, a house
  // keeping period and a check's bound, and one that answers at its
  // location is never dropped by the clock. Checks are charged to the
  // checked device's machine (see DeviceAdmission).
  static constexpr int64_t kIdentityCheckDelayNs = 2 * kNsPerSec;
  // The longest lease a datagram's max-age gives (the usual half hour).
  static constexpr int64_t kMaxDatagramLeaseSec = PLT_Constants::kDefaultDeviceLeaseSec;
  // A claim of the device's own machine has its check started at once and
  // cut after this (see AnswerFlow).
  static constexpr int64_t kOwnMoveCheckBoundNs = AnswerFlow::kOwnMoveCheckBoundNs;
  static constexpr int64_t kClaimRefusalHoldNs = 60 * kNsPerSec;
  static constexpr size_t kMaxIdentityChecks = 16;
  static constexpr size_t kMaxIdentityChecksPerMachine = 4;
  // A description fetch that failed, ran past its bound, or answered
  // something that is no description is not started again from that sender
  // and location (after a refused connection: host and port) for this long,
  // so that forged locations hold back no more than the machine's rate times
  // this (see DeviceAdmission::rememberFailedFetch). A description without
  // the UUID a datagram named there holds only that UUID back there, for as
  // long (DeviceAdmission::rememberFalseName): it is listed as its tree says.
  static constexpr int64_t kFailedFetchHoldNs = 60 * kNsPerSec;
  // Datagrams waiting for the kernel to resolve their sender: in all, and
  // from one address (see ParkedDatagrams).
  static constexpr size_t kMaxParked = 256;
  static constexpr size_t kMaxParkedPerAddress = 16;
  static constexpr int64_t kHouseKeepingPeriodNs = 5 * kNsPerSec;

  // `searchCriteria` empty: Start sends no search. Delays, leases and house
  // keeping follow `clock`. `resolver` finds the link-layer address of a
  // sender (the kernel's neighbour table unless given) and `offLink` tells
  // an address off the link (see SenderMachines). Each machine's requests
  // take their turns from `rates`: without it, the app's (MachineRates::app)
  // on the system clock, else the control point's own.
  static std::shared_ptr<PLT_CtrlPoint> Create(std::string searchCriteria = {},
                                               Clock& clock = Clock::system(),
                                               DeviceAdmission::Resolver resolver = {},
                                               DeviceAdmission::OffLink offLink = {},
                                               std::shared_ptr<MachineRates> rates = {});
  ~PLT_CtrlPoint() override;
  PLT_CtrlPoint(const PLT_CtrlPoint&) = delete;
  PLT_CtrlPoint& operator=(const PLT_CtrlPoint&) = delete;

  // 0, or NPT_ERROR_INVALID_STATE when already started / not started.
  NPT_Result Start(PLT_SsdpListenTask& listenTask);
  NPT_Result Stop(PLT_SsdpListenTask& listenTask);
  bool IsStarted() const { return started_; }

  // Not owned; each listener at most once.
  NPT_Result AddListener(PLT_CtrlPointListener* listener);
  NPT_Result RemoveListener(PLT_CtrlPointListener* listener);
  // SSDP messages of this UUID are ignored (exact comparison).
  void IgnoreUUID(std::string_view uuid);
  // Whether a listed root device is never to be dropped (for the list or
  // the budget). Asked with the lock held, on any thread. The default keeps
  // the devices of the current TV and of the TVs whose start sequence is
  // under way, whatever their family: the root whose UUID or embedded UUID
  // the record matches, or at the record's host.
  using KeptDevices = std::function<bool(const PLT_DeviceData& root)>;
  void SetKeptDevices(KeptDevices kept);

  // The User-Agent of every UPnP HTTP request created afterwards; M-SEARCH
  // carries none.
  static void SetUserAgent(std::string_view agent);
  static std::string GetUserAgent();

  // One search task per address of each SSDP interface. `frequencyNs` 0
  // searches once (replies are read for 30 s); under 5 s becomes 5 s.
  NPT_Result Search(const NPT_HttpUrl& url = NPT_HttpUrl("http://239.255.255.250:1900/*"),
                    std::string_view target = "upnp:rootdevice", unsigned mx = 5,
                    int64_t frequencyNs = 50 * kNsPerSec, int64_t initialDelayNs = 0);

  // ---- SSDP entry points ----
  int OnSsdpPacket(const SsdpMessage& request, const PLT_SsdpContext& context) override;
  int ProcessSsdpSearchResponse(int result, const PLT_SsdpContext& context,
                                const SsdpMessage* response) override;
  NPT_Result ProcessSsdpNotify(const SsdpMessage& request, const PLT_SsdpContext& context);
  NPT_Result ProcessSsdpMessage(const SsdpMessage& message, const PLT_SsdpContext& context,
                                const std::string& uuid);

  // ---- device list ----
  // 0 or NPT_ERROR_NO_SUCH_ITEM; `returnRoot` gives the root of an embedded match.
  NPT_Result FindDevice(std::string_view uuid, PLT_DeviceDataReference& device,
                        bool returnRoot = false);
  NPT_Result AddDevice(PLT_DeviceDataReference& device);
  NPT_Result RemoveDevice(PLT_DeviceDataReference& device);
  std::vector<PLT_DeviceDataReference> GetRootDevices() const;
  // What the listed root devices hold together (see kMaxListedFootprintBytes).
  size_t GetListedFootprint() const;

  // ---- descriptions ----
  // The wait before a description fetch, so that the answers of one search
  // pass settle first. It holds no place: the fetch is admitted when due.
  static constexpr int64_t kDescriptionDelayNs = 500 * kNsPerMs;
  // 0 when a fetch is to wait for `delayNs`, starts, waits for a place or for
  // its machine's turn (or one of that location is delayed, a candidate,
  // under way or waiting); -1 for an
  // invalid URL, when not started or, without a delay, beyond
  // kMaxInspectionsPerSender from the location's host, or when no place
  // under way or waiting is to be had (a delayed fetch refused when due is
  // dropped: the device is fetched at its next announcement). `answered`: a
  // location that answered already; `namedAgain`: one its sender named
  // again (see DescriptionFetches::offer).
  NPT_Result InspectDevice(const NPT_HttpUrl& location, std::string_view uuid,
                           int64_t leaseSec = PLT_Constants::kDefaultDeviceLeaseSec,
                           int64_t delayNs = kDescriptionDelayNs, bool answered = false,
                           bool namedAgain = false);
  // A fetch of the UUID's description (at any location) is delayed, waiting
  // for its machine's turn, under way or waiting for a place.
  bool IsInspecting(std::string_view uuid) const;
  // Fetches under way (not those waiting).
  size_t GetInspectionCount() const;
  // Fetches in their wait before being admitted, or waiting for their
  // machine's turn (DescriptionFetches).
  size_t GetDelayedInspectionCount() const;
  // A fetch of the UUID from the machine that holds it is under way or waiting.
  bool IsInspectingFromHolder(std::string_view uuid) const;
  NPT_Result ProcessGetDescriptionResponse(NPT_Result result, const NPT_HttpRequest& request,
                                           const NPT_HttpRequestContext& context,
                                           const NPT_HttpResponse* response, int64_t leaseSec,
                                           const std::string& uuid);
  NPT_Result FetchDeviceSCPDs(PLT_CtrlPointGetSCPDsTask& task, PLT_DeviceDataReference& device,
                              unsigned level);
  // `device` is `root` or one of its embedded devices: the answer acts on
  // that root only.
  NPT_Result ProcessGetSCPDResponse(NPT_Result result, const NPT_HttpRequest& request,
                                    const NPT_HttpRequestContext& context,
                                    const NPT_HttpResponse* response,
                                    PLT_DeviceDataReference& device,
                                    const PLT_DeviceDataReference& root);
  // True while `root` is in the device list (its service descriptions are
  // fetched only then).
  bool IsListed(const PLT_DeviceDataReference& root) const;
  // The machine of a sender: "ll:<link-layer address>", the address of a
  // host that answered, or DeviceAdmission::kUnknownMachine.
  std::string MachineOf(std::string_view ip) const { return admission_.machineOf(ip); }
  // A UUID proved by `machine` at `location` in an earlier run (see
  // DeviceAdmission::rememberHolder): its hold, and a known location. Room
  // made for it never costs a kept device its hold.
  void RememberHolder(std::string_view uuid, std::string_view machine, std::string_view location);
  // `ip` is on the machine that holds `uuid`.
  bool IsHolder(std::string_view uuid, std::string_view ip) const {
    return admission_.isFirstHolder(uuid, ip);
  }
  // Asks the machine at `address` where its devices are (MachineSearches):
  // when the known location of a UUID it holds failed, when a datagram from
  // its address names another location of that UUID, or when it names more
  // locations than it can be asked. The unknown senders and an off-link
  // address are never asked.
  // Each location an answer gives is fetched as one that answered.
  void AskMachine(const std::string& address);
  // True while what `sender` announces at `location` is refused.
  bool IsRefused(std::string_view sender, std::string_view location) const;
  // Refuses a root device beyond a description bound, once: logs `why`
  // (the bound) with its UUID and sender, remembers its sender and location
  // (the description URL) and drops it from the list when it is there.
  // `uuid` is the UUID it was announced with.
  void RefuseDevice(const PLT_DeviceDataReference& root, const std::string& uuid,
                    const NPT_HttpUrl& location, const std::string& why);

  // ---- identity ----
  // The answer of a check of `root`'s known location: believes or refuses
  // the claims held on it.
  void ProcessIdentityCheck(NPT_Result result, const NPT_HttpRequestContext& context,
                            const NPT_HttpResponse* response, const PLT_DeviceDataReference& root);
  size_t GetIdentityCheckCount() const;

  // ---- house keeping and removal ----
  NPT_Result DoHouseKeeping();
  NPT_Result DropDevice(PLT_DeviceDataReference& device);
  // 0 when a device was removed, -1 when none has the UUID.
  NPT_Result RemoveDeviceWithUUID(std::string_view uuid, bool returnRoot);
  NPT_Result RemoveRendererDevices();

  // ---- actions (PLT_CtrlPointControl.cpp) ----
  // 0; NPT_FAILURE without that service type or action; NPT_ERROR_INVALID_PARAMETERS for a null
  // device.
  NPT_Result FindActionDesc(const PLT_DeviceDataReference& device, std::string_view serviceType,
                            std::string_view actionName, PLT_ActionDesc*& actionDesc);
  NPT_Result CreateAction(const PLT_DeviceDataReference& device, std::string_view serviceType,
                          std::string_view actionName, std::shared_ptr<PLT_Action>& action);
  // 0 when the request is queued, NPT_ERROR_INVALID_STATE when not started. The outcome
  // reaches every listener's OnActionResponse with `userData` unchanged.
  NPT_Result InvokeAction(const std::shared_ptr<PLT_Action>& action, void* userData = nullptr);
  NPT_Result ProcessActionResponse(NPT_Result result, const NPT_HttpRequest& request,
                                   const NPT_HttpRequestContext& context,
                                   const NPT_HttpResponse* response,
                                   std::shared_ptr<PLT_Action> action, void* userData);
  NPT_Result ParseFault(PLT_Action& action, pugi::xml_node fault);

  // ---- event subscriptions ----
  // Safe-form bounds: events held before their subscription, and events
  // refused by the server beyond this size (PLT_HttpServer::kMaxBodyBytes).
  static constexpr size_t kMaxPendingEventNotifications = 20;
  static constexpr int64_t kRenewBeforeExpiryNs = 90 * kNsPerSec;

  // 0 when the request is queued; NPT_FAILURE for a service that sends no
  // events, a cancel without subscription, or a device without a LAN
  // address for the call-back; NPT_ERROR_INVALID_STATE when not started.
  NPT_Result Subscribe(PLT_Service* service, bool cancel = false, void* userData = nullptr);
  // The renewal task of a subscription; null when its device is gone.
  std::shared_ptr<PLT_CtrlPointSubscribeEventTask> RenewSubscriber(
      const std::shared_ptr<PLT_EventSubscriber>& subscriber);
  NPT_Result ProcessSubscribeResponse(NPT_Result result, const NPT_HttpRequest& request,
                                      const NPT_HttpRequestContext& context,
                                      const NPT_HttpResponse* response, PLT_Service* service,
                                      void* userData);
  // The event server's handler for every request.
  NPT_Result SetupResponse(const NPT_HttpRequest& request, const NPT_HttpRequestContext& context,
                           NPT_HttpResponse& response);
  NPT_Result ProcessHttpNotify(const NPT_HttpRequest& request,
                               const NPT_HttpRequestContext& context, NPT_HttpResponse& response);
  NPT_Result ProcessEventNotification(const std::shared_ptr<PLT_EventSubscriber>& subscriber,
                                      const PLT_EventNotification& notification,
                                      std::vector<PLT_StateVariable*>& variables);
  NPT_Result ProcessPendingEventNotifications();
  NPT_Result AddPendingEventNotification(std::unique_ptr<PLT_EventNotification> notification);
  NPT_Result DecomposeLastChangeVar(std::vector<PLT_StateVariable*>& variables);

  std::vector<std::shared_ptr<PLT_EventSubscriber>> GetSubscribers() const;
  size_t GetPendingEventNotificationCount() const;
  // The event server's port on `address`; 0 while it does not run there.
  uint16_t GetEventServerPort(std::string_view address) const;

 private:
  // What a description fetch carries besides its location.
  struct InspectionItem {
    NPT_HttpUrl location;
    std::string uuid;
    int64_t leaseSec = 0;
  };
  using Fetches = DescriptionFetches<InspectionItem>;

  PLT_CtrlPoint(std::string searchCriteria, Clock& clock, DeviceAdmission::Resolver resolver,
                DeviceAdmission::OffLink offLink, std::shared_ptr<MachineRates> rates);
  bool IsIgnored(std::string_view uuid);
  // Root first, then each embedded device; a UUID met before in the tree is
  // not announced again.
  void NotifyDeviceReady(PLT_DeviceDataReference& device);
  void NotifyDeviceRemoved(PLT_DeviceDataReference& device);
  NPT_Result CleanupDevice(PLT_DeviceDataReference& device);
  // Makes room in the root-device list for `device` from `sender` (see
  // kMaxRootDevices); false, logged, when it is not to be listed.
  bool MakeRoomFor(const PLT_DeviceData& device, const std::string& sender);
  // A byebye for `root` from `sender`: its known location is checked.
  void CheckByebye(const PLT_DeviceDataReference& root, const std::string& sender);
  // A UUID of a kept device (see SetKeptDevices), listed or not.
  bool IsKeptUUID(std::string_view uuid);
  // Keeps a datagram from a sender the kernel has not resolved until it has
  // (DeviceAdmission::deferUntilResolved); false when it is to be decided now.
  bool Park(const SsdpMessage& message, const PLT_SsdpContext& context, bool searchAnswer);
  // Whether the datagram's sender names its location again (see
  // DeviceAdmission::namedAgain); noted as it comes.
  bool NamedAgain(const SsdpMessage& message, const std::string& sender);
  void ScheduleParked(int64_t delayNs);
  struct Parked;
  // Decides a datagram that waited (or gave its place) on what is known now.
  void Decide(const Parked& parked);
  int ProcessSsdpSearchResponse(int result, const PLT_SsdpContext& context,
                                const SsdpMessage* response, bool mayPark);
  void ReleaseParked();
  // The listed root device of that UUID (not an embedded one); null when none.
  PLT_DeviceDataReference ListedRoot(std::string_view uuid) const;
  // When `root`'s lease runs out: its max-age counted from its last renewal.
  static int64_t LeaseEndNs(const PLT_DeviceData& root);
  // AnswerFlow::Search: what the shared flow asks of the device list.
  std::optional<std::string> listedAt(std::string_view device) override;
  std::optional<Listing> listingOf(std::string_view uuid) override;
  bool unlist(const std::string& device, const std::string& known) override;
  void renew(const std::string& device, const std::string& known) override;
  std::optional<Lease> leaseNamed(const std::string& device, const std::string& location) override;
  void extendLease(const std::string& device, const std::string& location,
                   int64_t leaseSec) override;
  int64_t reserveTurn(const std::string& host, int64_t earliestNs) override;
  void fetchForCheck(const std::string& device, const std::string& known, int64_t delayNs,
                     int64_t boundNs) override;
  void fetchAnswered(const std::string& location, const std::string& uuid,
                     const std::string& sender, int64_t leaseSec) override;
  bool fetchingFromHolder(std::string_view uuid) override { return IsInspectingFromHolder(uuid); }
  void askMachine(const std::string& address) override { AskMachine(address); }
  bool isKept(std::string_view uuid) override { return IsKeptUUID(uuid); }
  void log(const std::string& line) override;
  void note(const std::string& sender, std::string_view kind, const std::string& line) override;
  // Drops listed devices until they hold no more than kMaxListedFootprintBytes.
  void KeepWithinBudget();
  // The table DeviceAdmission decides the list places and budget on.
  std::vector<DeviceAdmission::Listed> ListedTable(std::vector<std::string>& senders) const;
  // Remembers a device dropped or not listed for its lease, with one line
  // (throttled by sender machine and kind).
  void NoteDropped(const PLT_DeviceData& device, const std::string& sender, std::string_view kind,
                   const std::string& line);
  // Starts the description fetches the table says start (and its timer, if due).
  void StartInspections(const std::vector<Fetches::Fetch>& starts);
  // The fetch table's timer ran (`timerNs`: when it was due).
  void AdmitDueInspections(int64_t timerNs);
  // A location the machine asked in run `run` gave in its answer.
  void ProcessMachineAnswer(const MachineSearches::Answer& answer, uint64_t run);
  // The machine has more locations waiting than it can be asked.
  bool Crowded(const std::string& machine) const;
  std::shared_ptr<PLT_TaskManager> TaskManager() const;
  // Aborts the searches and every task, and drops the task manager.
  void AbortTasks();
  void StartHouseKeeping(const std::shared_ptr<PLT_TaskManager>& manager);
  std::shared_ptr<PLT_EventSubscriber> FindSubscriber(const PLT_Service* service) const;
  std::shared_ptr<PLT_EventSubscriber> FindSubscriberBySID(std::string_view sid) const;
  // Drops the first subscription of `service` (no UNSUBSCRIBE is sent).
  void RemoveSubscriber(const PLT_Service* service);
  // The event server runs only while a subscription exists or is asked for.
  void StopEventServerIfIdle();
  // Ends the event server and drops every subscription (Stop, destruction).
  void EndEventing();
  void NotifyEvent(PLT_Service* service, std::vector<PLT_StateVariable*>& variables);
  std::vector<std::shared_ptr<PLT_CtrlPointSubscribeEventTask>> CollectRenewals();
  // Starts a subscribe task, noting its host while a SUBSCRIBE is under way.
  NPT_Result StartSubscribeTask(PLT_TaskManager& manager,
                                const std::shared_ptr<PLT_CtrlPointSubscribeEventTask>& task);
  void ForgetSubscribingHost(const std::string& host);
  // A host we subscribed to or are subscribing to: its events keep a share
  // of the event server's connections.
  bool IsEventSender(const std::string& host) const;

  Clock& clock_;
  const std::string searchCriteria_;
  DeviceAdmission admission_;
  std::atomic<bool> started_{false};
  // Counts stops: what a run asked for is dropped once it is over.
  std::atomic<uint64_t> run_{0};

  std::mutex ignoredMutex_;
  std::vector<std::string> ignoredUUIDs_;

  mutable std::recursive_mutex lock_;
  std::vector<PLT_CtrlPointListener*> listeners_;
  std::vector<PLT_DeviceDataReference> rootDevices_;
  // Listed root devices whose service descriptions could not be fetched.
  std::vector<PLT_DeviceDataReference> unreachableRoots_;
  // Description fetches: delayed, waiting, under way.
  Fetches fetches_;
  // What an answer leads to: claims, copies refused, checks.
  AnswerFlow flow_;
  // Datagrams waiting for the kernel to resolve their sender.
  struct Parked {
    SsdpMessage message;
    PLT_SsdpContext context;
    bool searchAnswer = false;
  };
  ResolveWaits<Parked> parked_;
  KeptDevices keptDevices_;
  // Bytes of descriptions parsed since the free memory was last given back.
  size_t parsedSinceRelease_ = 0;
  std::vector<std::shared_ptr<PLT_EventSubscriber>> subscribers_;
  std::deque<std::unique_ptr<PLT_EventNotification>> pendingNotifications_;
  // Hosts whose SUBSCRIBE is under way: their events may overtake the answer.
  std::vector<std::string> subscribingHosts_;
  std::shared_ptr<PLT_HttpServer> eventServer_;
  // Stopped servers whose thread may still be ending (waited for without the lock).
  std::vector<std::shared_ptr<PLT_HttpServer>> retiredEventServers_;

  mutable std::mutex tasksMutex_;
  std::shared_ptr<PLT_TaskManager> taskManager_;
  std::vector<std::shared_ptr<PLT_SsdpSearchTask>> searchTasks_;
  // Searches sent to one machine, on the network thread.
  std::shared_ptr<MachineSearches> machineSearches_;
  // Timers of the search tasks' reply windows and of the log throttle, on `clock_`.
  std::shared_ptr<SerialQueue> searchTimers_;
  // Lines of refusals and drops, by sender machine and kind.
  std::unique_ptr<LogThrottle> logThrottle_;
};

}  // namespace kst::upnp
