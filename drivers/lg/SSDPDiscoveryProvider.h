// The webOS SSDP search: every 10 s six M-SEARCH datagrams for
// "urn:lge-com:service:webos-second-screen:1" (at +0, +1 and +2 s, one from
// an ephemeral port and one from 1900 each time), each new TV's description
// fetched once, found and lost TVs reported as ServiceDescription records.
//
// Threads: startDiscovery()/stopDiscovery() and the search timers run on the
// MainQueue; datagrams are handled on the listeners' io_context, and so are
// description fetches, identity checks, the datagrams that wait for their
// sender to resolve and the leases' expiry: transfers and timers on that
// io_context (HttpClient::stream), never a blocking request on the shared
// worker pool, so that a silent host holds no thread another family needs.
// The fetches and the found TVs share one lock, held for lookups in indexed
// tables only; no transfer starts and no delegate is called under it.
// Reports are posted to the MainQueue. The delegate is held weakly.
//
// Who gets what follows the UPnP control point's rules (upnp::DeviceAdmission):
// - A Location is fetched only when it is http and names the datagram's
//   sender as its host (no redirects), within kMaxDescriptionBytes and
//   kDescriptionTimeoutMs. A fetch belongs to its sender and Location, never
//   to a UUID alone: the TV's own announcement is fetched whatever others
//   have under way for its UUID. kMaxFetchesUnderWay run at once and
//   kMaxFetchesWaiting wait, kMaxFetchesPerMachine of one machine's (the
//   unknown senders together count as one, and so do the addresses off the
//   link, whatever they answered); as a place frees, the waiting
//   fetch of the machine with the fewest under way starts. A known location
//   (where the machine holding a UUID proved it) is fetched outside those
//   shares, kMaxKnownFetches at once, kMaxKnownFetchesPerMachine of one
//   machine's. Each machine is sent a few requests a second (fetches,
//   checks and direct searches, of this search and the control point
//   together: upnp::MachineRates::app); past that its locations wait for
//   its turns, chosen at random, and this search's timer starts them
//   (upnp::DescriptionFetches, the control point's table). A fetch that failed or ran past its
//   bound is not started again for a while.
// - A datagram from a neighbour the kernel has not resolved waits for it
//   (DeviceAdmission::kResolveWaitNs; kMaxParked, kMaxParkedPerAddress).
// - Found TVs hold kMaxFoundServices places, kMaxFoundPerMachine of one
//   machine's, and each has a lease (the CACHE-CONTROL max-age of its
//   announcements within [kMinLeaseSec, kMaxLeaseSec], 1800 s without
//   one). An announcement of its own Location renews the lease only while
//   that Location answered within half a lease (when the TV was found, or
//   at a check), and never shortens it: its max-age counts from now only
//   where that ends later, so that one forged with a short max-age right
//   after the TV's own changes nothing. Past half a lease, it has the
//   Location checked (as a byebye does, after kIdentityCheckDelayNs) and
//   only the answer renews the lease; a silent Location and the TV is
//   lost. Its machine's answer to a search naming its Location counts as
//   such an announcement (its max-age within the same bounds). When the
//   lease runs out, the Location is checked at once (in its machine's
//   turn) before anything goes: answering, the TV stays found with its
//   lease renewed; silent, it is reported lost. So a TV switched off
//   without a byebye is lost within its lease and a check's bound, and
//   datagrams forged with its address keep it found no longer than a lease
//   (upnp::DeviceAdmission::datagramRenews). A TV not found for want of a
//   place is not fetched again for its lease.
// - SSDP ties no datagram to its sender. A byebye for a found TV has its
//   known Location fetched again after kIdentityCheckDelayNs; the TV is lost
//   once that Location no longer answers for its UUID, and nothing is
//   charged to or remembered against the byebye's sender. Its UUID
//   announced at another Location is fetched like any; only a description
//   there that names the UUID is a claim. The machine that first held the
//   UUID takes it back at once; the TV's own machine (another port, or
//   another address with the same link-layer address) moves it once the
//   known Location, asked at once and for
//   upnp::AnswerFlow::kOwnMoveCheckBoundNs, is silent, nothing held against
//   it while it answers at both; another machine's copy is refused (a throttled log line, its
//   sender and Location not heard on it for kClaimRefusalHoldNs) while the
//   first holder's Location has not been found silent, and otherwise
//   believed once the known Location no longer answers. The answer proves
//   the UUIDs its tree names (its device's UDN and those of the devices it
//   lists), whatever a datagram named: an announced UUID it lacks is false
//   at that Location alone for a minute (datagrams naming it there are
//   dropped), and the TV is found under its root's UUID (a found TV's own
//   Location renews its hold); a device that lists a UUID another machine
//   holds is refused. A new description
//   of a UUID (announced, or named in it) that another machine holds is not
//   found before the holder's Location is asked (unless a fetch of the
//   holder's machine is under way for it), and only once that
//   Location has been silent for upnp::UUIDHolders::kSilenceNs; only an
//   answer there renews the hold, never a datagram. Checks:
//   kMaxIdentityChecks at once, kMaxChecksPerClaimant of one machine's TVs.
//   This flow is the control point's own (upnp::AnswerFlow); the search
//   gives it only its found TVs, its fetches and its log lines.
// - What it remembers of a TV from an earlier run is what the LG finder
//   hands it before the start ("KnownWebOSDevices", see LGTVWSFinder): each
//   TV's machine holds its UUID (rememberHolder) and its location is a known
//   location, so another machine's copy is refused while the TV answers
//   there and listed only once it has been silent for
//   upnp::UUIDHolders::kSilenceNs; the TV takes its UUID back when it
//   answers again. The holders outlast a stop. Past kMaxHolders the least
//   recently proven UUID of the machine holding the most is forgotten, never
//   a kept TV's (setKeptUUIDs: by default the current TV and those whose
//   start sequence is under way). Nothing else of an earlier run is kept:
//   a stop forgets the found TVs, and fetches, checks and timers under way
//   end nothing of the next run.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include <boost/asio/io_context.hpp>

#include "KSTNDLNA/UPnP/AnswerFlow.h"
#include "KSTNDLNA/UPnP/DescriptionFetches.h"
#include "KSTNDLNA/UPnP/DeviceAdmission.h"
#include "KSTNDLNA/UPnP/MachineSearches.h"
#include "KSTNDLNA/UPnP/ResolveWaits.h"
#include "drivers/lg/SSDPSocketListener.h"
#include "drivers/lg/ServiceDescription.h"
#include "platform/Executor.h"
#include "platform/Result.h"

namespace kst {

class LogThrottle;

class DiscoveryProviderDelegate {
 public:
  virtual ~DiscoveryProviderDelegate() = default;
  virtual void didFindWebOSService(const ServiceDescription& service) = 0;
  virtual void didLoseWebOSService(const ServiceDescription& service) = 0;
  // Never called by the provider.
  virtual void didFailWithError(const Error& error) { (void)error; }
};

// What a datagram says about a webOS TV (pure reading, for tests and fuzzing).
struct WebOSNotice {
  std::string uuid;
  std::string type;
  bool byebye = false;
  std::optional<std::string> location;  // absent or empty: none
  int64_t leaseSec = 0;                 // CACHE-CONTROL max-age as given, else 1800
  // Its sender named that location before (upnp::DeviceAdmission::namedAgain),
  // when it came; set by the search.
  bool namedAgain = false;
};

// The device fields of a description document.
struct WebOSDescription {
  std::string friendlyName, modelName, modelNumber, modelDescription, manufacturer, udn;
  nlohmann::json serviceList = nlohmann::json::array();
  // The UDNs of the device and of the devices it lists ("uuid:…"), as given.
  std::vector<std::string> udns;
  // The tree names `uuid` (as "uuid:<uuid>"): only then does the answer
  // prove it.
  bool names(std::string_view uuid) const;
};

class SSDPDiscoveryProvider : public SocketListenerDelegate,
                              public std::enable_shared_from_this<SSDPDiscoveryProvider>,
                              private upnp::AnswerFlow::Search {
 public:
  static constexpr const char* kServiceFilter = "urn:lge-com:service:webos-second-screen:1";
  static constexpr const char* kServiceId = "webOS TV";
  static constexpr const char* kGroupAddress = "239.255.255.250";
  static constexpr uint16_t kSSDPPort = 1900;
  static constexpr uint64_t kWebOSPort = 3001;
  static constexpr int64_t kCycleNs = 10 * kNsPerSec;
  static constexpr size_t kMaxDescriptionBytes = 256 * 1024;
  static constexpr size_t kMaxFetchesUnderWay = 8;
  static constexpr size_t kMaxFetchesWaiting = 8;
  static constexpr size_t kMaxFetchesPerMachine = 4;  // under way and waiting
  // Known locations (a TV the app found before), outside those shares, and
  // of one machine's.
  static constexpr size_t kMaxKnownFetches = 4;
  static constexpr size_t kMaxKnownFetchesPerMachine = 2;
  static constexpr size_t kMaxFoundServices = 256;
  static constexpr size_t kMaxFoundPerMachine = 16;
  static constexpr int64_t kMinLeaseSec = 10;
  static constexpr int64_t kMaxLeaseSec = 1800;
  // A TV whose lease ran out is looked at again this often until its
  // location's answer renews the lease or its silence loses it (the flow
  // starts no second check meanwhile).
  static constexpr int64_t kLeaseRunOutRepeatNs = 5 * kNsPerSec;
  static constexpr size_t kMaxParked = 256;
  static constexpr size_t kMaxParkedPerAddress = 16;
  static constexpr int64_t kDescriptionTimeoutMs = 10'000;
  static constexpr size_t kMaxIdentityChecks = 16;
  static constexpr size_t kMaxChecksPerClaimant = 4;
  static constexpr int64_t kIdentityCheckDelayNs = 2 * kNsPerSec;
  static constexpr int64_t kClaimRefusalHoldNs = 60 * kNsPerSec;
  static constexpr size_t kMaxClaimRefusals = 64;
  static constexpr size_t kMaxClaimRefusalsPerSender = 16;
  // UUIDs whose holder is remembered (see upnp::DeviceAdmissionLimits::maxHolders).
  static constexpr size_t kMaxHolders = 512;

  // `io` runs the listeners (the library's network thread by default).
  static std::shared_ptr<SSDPDiscoveryProvider> create();
  static std::shared_ptr<SSDPDiscoveryProvider> create(boost::asio::io_context& io);
  // Tests: with room for `maxHolders` UUIDs' holders.
  static std::shared_ptr<SSDPDiscoveryProvider> create(boost::asio::io_context& io,
                                                       size_t maxHolders);
  ~SSDPDiscoveryProvider() override;

  void setDelegate(std::weak_ptr<DiscoveryProviderDelegate> delegate);

  // ---- main queue ----
  void startDiscovery();
  void stopDiscovery();
  bool isRunning() const { return isRunning_; }
  std::shared_ptr<SSDPSocketListener> searchSocket() const;
  std::shared_ptr<SSDPSocketListener> multicastSocket() const;

  // ---- any thread ----
  // Remembered from an earlier run (the finder's "KnownWebOSDevices"):
  // `machine` ("ll:<link-layer address>", an address, or empty) proved `uuid`
  // at `location`, which holds the UUID for it and is a known location (see
  // upnp::DeviceAdmission::rememberHolder). Handed before startDiscovery();
  // kept across stops.
  void rememberHolder(const std::string& uuid, const std::string& machine,
                      const std::string& location);
  // Where the machine holding `uuid` proved it (or was remembered at).
  std::optional<std::string> holderLocation(std::string_view uuid) const {
    return admission_.holderLocation(uuid);
  }
  // True while what `ip` announces at `location` is not fetched (refused,
  // failed or not found for want of a place).
  bool isHeldBack(std::string_view ip, std::string_view location) const {
    return admission_.isHeldBack(ip, location);
  }
  // The machine of a sender's address, as the search counts it.
  std::string machineOf(std::string_view ip) const { return admission_.machineOf(ip); }
  // Whether a UUID is a kept TV's, whose holder is never forgotten for room.
  // By default: the current TV and those whose start sequence is under way
  // (KSTNStartingTVs), by their UUIDs or by the host where the UUID was
  // found or remembered.
  void setKeptUUIDs(upnp::DeviceAdmission::KeptUUID kept);
  std::vector<ServiceDescription> foundServices() const;
  // The lease of the found TV `uuid` in seconds, as it runs now; none when
  // it is not found.
  std::optional<int64_t> leaseSecOf(std::string_view uuid) const;
  // Fetches under way or waiting, and datagrams waiting for their sender.
  size_t pendingCount() const;
  size_t identityChecksUnderWay() const;

  // The M-SEARCH datagram, byte for byte.
  static std::string searchRequest();
  // A lease in seconds as kept: max-age within [kMinLeaseSec, kMaxLeaseSec].
  static int64_t leaseOf(int64_t maxAgeSec);
  // The UUID of a USN: between the first "uuid:" and the last "::" after it,
  // else the value without its first five characters; none when empty.
  static std::optional<std::string> uuidFromUSN(std::string_view usn);
  // A search answer (200) or NOTIFY for the webOS type with a usable USN.
  static std::optional<WebOSNotice> readNotice(std::string_view datagram);
  // The `device` of a document whose root is `root`; none otherwise.
  static std::optional<WebOSDescription> readDescription(std::string_view body);
  // The Location when it may be fetched: http, and its host is `sender`.
  static bool locationAllowed(const std::string& location, const std::string& sender);

  // SocketListenerDelegate (the listeners' io_context).
  void socketDidReceiveData(SSDPSocketListener& socket, const std::string& data,
                            const std::string& fromAddress) override;

 private:
  // A description fetch, by Location.
  // What a description fetch carries besides its location.
  struct Fetch {
    std::string uuid, sender, type;
    int64_t leaseSec = 0;
  };
  using Fetches = upnp::DescriptionFetches<Fetch>;
  struct Found {
    ServiceDescription record;
    std::string location;  // as announced and fetched (its record's commandURL is curl's)
    std::string sender;
    int64_t heardNs = 0;
    int64_t expiresNs = 0;  // its lease's end
    // When its lease is looked at next: its end, then while its location is
    // asked, every kLeaseRunOutRepeatNs (expiries_ holds it by this).
    int64_t dueNs = 0;
    int64_t leaseSec = 0;
    // When its location last answered (found, or a check there), and its lease then.
    int64_t answeredNs = 0;
    int64_t answeredLeaseSec = 0;
  };

  SSDPDiscoveryProvider(boost::asio::io_context& io, size_t maxHolders);
  void sendSearchRequests();
  void sendFrom(const std::shared_ptr<SSDPSocketListener>& listener, const std::string& datagram);
  // Runs the release of the datagrams waiting for their sender after `delayNs`.
  void scheduleParked(int64_t delayNs);
  void handleNotice(const WebOSNotice& notice, const std::string& from);
  // A description at `location` (bounded in size, and in time by
  // `timeoutMs`); `done` once, on io_, unless the search stops first.
  void fetchDescription(const std::string& location, int64_t timeoutMs,
                        std::function<void(Result<struct HttpResponse>)> done);
  // A fetch of `location` admitted (started or waiting) or refused;
  // `answered`: see upnp::DescriptionFetches::offer.
  void queueFetch(const std::string& location, Fetch fetch, bool answered = false,
                  bool namedAgain = false);
  void startFetches(const std::vector<Fetches::Fetch>& starts);
  void descriptionArrived(const std::string& location, const Result<struct HttpResponse>& result);
  // A description of `fetch.uuid` at `location` that `fetch.sender` answered.
  void described(const std::string& location, const Fetch& fetch, WebOSDescription description,
                 const struct HttpResponse& response);
  // Under mutex_: `uuid` leaves the found TVs; its record. Taken by value:
  // a caller may name it by a key of found_ (the full list's eviction does),
  // which the erase frees.
  std::optional<ServiceDescription> eraseFoundLocked(std::string uuid);
  // Under mutex_: the found TV `uuid`'s lease of `leaseSec` runs from `now`
  // (its expiry moved; the caller schedules the timer when it may be earlier).
  void leaseFromLocked(const std::string& uuid, Found& found, int64_t now, int64_t leaseSec);
  void reportFound(const ServiceDescription& service);
  void notifyDelegateOfLostService(const ServiceDescription& service);
  // Has the location of each TV whose lease ran out asked (the flow loses
  // it once that is silent); the timer set for the next.
  void expireLeases();
  void scheduleExpiryLocked();
  // The answer of the check of `uuid`'s known Location.
  void identityChecked(const std::string& uuid, const std::string& known,
                       const Result<struct HttpResponse>& result);
  // upnp::AnswerFlow::Search: what the shared flow asks of the found TVs.
  std::optional<std::string> listedAt(std::string_view uuid) override;
  std::optional<Listing> listingOf(std::string_view uuid) override;
  bool unlist(const std::string& uuid, const std::string& known) override;
  void renew(const std::string& uuid, const std::string& known) override;
  std::optional<Lease> leaseNamed(const std::string& uuid, const std::string& location) override;
  void extendLease(const std::string& uuid, const std::string& location, int64_t leaseSec) override;
  int64_t reserveTurn(const std::string& host, int64_t earliestNs) override;
  void fetchForCheck(const std::string& uuid, const std::string& known, int64_t delayNs,
                     int64_t boundNs) override;
  void fetchAnswered(const std::string& location, const std::string& uuid,
                     const std::string& sender, int64_t leaseSec) override;
  bool fetchingFromHolder(std::string_view uuid) override;
  void log(const std::string& line) override;
  void note(const std::string& sender, std::string_view kind, const std::string& line) override;
  // Asks the machine at `address` where its TVs are (upnp::MachineSearches):
  // when the known Location of a UUID it holds failed, when a datagram from
  // its address names another Location of that UUID, or when it names more
  // Locations than it can be asked. The unknown senders and an off-link
  // address are never asked.
  void askMachine(const std::string& address) override;
  // A Location the asked machine gave: a found TV's own renews its lease
  // (as in the control point); any other is fetched as one that answered
  // (upnp::AnswerFlow::machineAnswered).
  void machineAnswered(const upnp::MachineSearches::Answer& answer);
  // The machine has more Locations waiting than it can be asked.
  bool crowded(const std::string& machine) const;
  bool isKept(std::string_view uuid) override;

  boost::asio::io_context& io_;
  bool isRunning_ = false;  // main queue
  TimerHandle refreshTimer_;
  std::vector<TimerHandle> delayedSends_;

  mutable std::mutex socketsMutex_;
  std::shared_ptr<SSDPSocketListener> searchSocket_, multicastSocket_;

  // Machines, claims, checks, memories; thread-safe on its own (never
  // calls back), so it may be asked with mutex_ held.
  upnp::DeviceAdmission admission_;
  std::unique_ptr<LogThrottle> logThrottle_;

  mutable std::mutex mutex_;
  std::map<std::string, Found, std::less<>> found_;     // by UUID
  std::set<std::pair<int64_t, std::string>> expiries_;  // (dueNs, UUID)
  Fetches fetchTable_;                                  // description fetches
  uint64_t lastOrder_ = 0;
  uint64_t generation_ = 0;   // a stop forgets fetches, checks and timers under way
  uint64_t expiryTimer_ = 0;  // the timer that counts; 0: none set
  int64_t expiryAtNs_ = 0;
  // What an answer leads to: claims, copies refused, checks (calls the
  // hooks above without mutex_ held).
  upnp::AnswerFlow flow_;

  // Under keptMutex_, a leaf lock: the kept predicate is asked with the
  // UUID holders' lock held. The hosts where UUIDs were found (this run) or
  // remembered, for the default predicate.
  mutable std::mutex keptMutex_;
  upnp::DeviceAdmission::KeptUUID kept_;
  std::map<std::string, std::string, std::less<>> foundHosts_, rememberedHosts_;

  // Datagrams waiting for the kernel to resolve their sender.
  upnp::ResolveWaits<WebOSNotice> parked_;
  // Searches sent to one machine, on io_.
  std::shared_ptr<upnp::MachineSearches> machineSearches_;

  // Transfers under way, by number; dropping one cancels it.
  std::mutex fetchesMutex_;
  uint64_t lastFetch_ = 0;
  std::map<uint64_t, std::shared_ptr<class HttpStream>> fetches_;

  mutable std::mutex delegateMutex_;
  std::weak_ptr<DiscoveryProviderDelegate> delegate_;
};

}  // namespace kst
