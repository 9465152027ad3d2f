/*
 * Finds webOS TVs by SSDP and tells its delegate which came and went. A datagram is parsed, may
 * wait in parked_, and then reaches handleNotice, which renews a known TV's lease, queues a fetch
 * of its description or asks the sending machine where it is. A fetched description is judged by
 * flow_ and admission_ before the TV enters found_ and is reported on the main queue. When a lease
 * runs out, the TV's location is asked again before the TV is dropped. State in found_, expiries_
 * and fetchTable_ is guarded by mutex_, which must be free when flow_ is called, since flow_ calls
 * back into methods that lock it. Each stop raises generation_, by which callbacks of an earlier
 * run recognise that they are stale.
 */
#include "drivers/lg/SSDPDiscoveryProvider.h"

#include <algorithm>
#include <span>

#include <boost/asio/steady_timer.hpp>
#include <boost/url/parse.hpp>

#include "KSTNCommon/KSTNLog.h"
#include "KSTNCommon/KSTNNetworking.h"
#include "KSTNCommon/LogThrottle.h"
#include "KSTNDLNA/UPnP/NPT_HttpUrl.h"
#include "KSTNDLNA/UPnP/PLT_SsdpMessage.h"
#include "KSTNDLNA/UPnP/PltXml.h"
#include "KSTNModel/KSTNStartingTVs.h"
#include "platform/HttpClient.h"
#include "platform/MainQueue.h"

namespace kst {

namespace {

// Bounds each text taken from a description, which any host on the network can write.
constexpr size_t kMaxTextBytes = 1024;

// Maps each child element's local name to its text. Of two children with the same name the later
// one wins.
nlohmann::json serviceEntry(pugi::xml_node service) {
  nlohmann::json entry = nlohmann::json::object();
  for (auto child = upnp::PltXml::FirstElementChild(service); child; child = child.next_sibling()) {
    if (child.type() != pugi::node_element) continue;
    entry[std::string(upnp::PltXml::LocalName(child))] = upnp::PltXml::Text(child, kMaxTextBytes);
  }
  return entry;
}

// A device without a serviceList adds nothing: the null node has no children, so the loop does not
// run.
void appendServices(pugi::xml_node device, nlohmann::json& out) {
  const auto any = upnp::PltXmlNs::Any();
  const auto list = upnp::PltXml::GetChild(device, "serviceList", any);
  for (auto s = list.first_child(); s; s = s.next_sibling()) {
    if (upnp::PltXml::IsElement(s, "service", any)) out.push_back(serviceEntry(s));
  }
}

// A bounded fetch of a TV's description at `location`.
HttpRequest descriptionRequest(const std::string& location, int64_t timeoutMs) {
  HttpRequest request;
  request.url = location;
  request.maxResponseBytes = SSDPDiscoveryProvider::kMaxDescriptionBytes;
  // locationAllowed has checked that the location is on the sender itself; a redirect could lead
  // to another host.
  request.followRedirects = false;
  request.connectTimeoutMs = timeoutMs;
  request.timeoutMs = timeoutMs;
  return request;
}

}  // namespace

std::shared_ptr<SSDPDiscoveryProvider> SSDPDiscoveryProvider::create() {
  return create(KSTNNetworking::networkContext());
}

std::shared_ptr<SSDPDiscoveryProvider> SSDPDiscoveryProvider::create(boost::asio::io_context& io) {
  return create(io, kMaxHolders);
}

// The object has to be owned by a shared_ptr from the start, as its timers, fetches and sockets
// are given weak_from_this().
std::shared_ptr<SSDPDiscoveryProvider> SSDPDiscoveryProvider::create(boost::asio::io_context& io,
                                                                     size_t maxHolders) {
  return std::shared_ptr<SSDPDiscoveryProvider>(new SSDPDiscoveryProvider(io, maxHolders));
}

namespace {

// kMaxChecksPerClaimant serves two limits, the checks per machine and the claims per claimant, so
// changing it moves both.
upnp::DeviceAdmission::Limits admissionLimits(size_t maxHolders) {
  upnp::DeviceAdmission::Limits limits;
  limits.maxHolders = maxHolders;
  limits.maxChecks = SSDPDiscoveryProvider::kMaxIdentityChecks;
  limits.maxChecksPerMachine = SSDPDiscoveryProvider::kMaxChecksPerClaimant;
  limits.maxClaimsPerClaimant = SSDPDiscoveryProvider::kMaxChecksPerClaimant;
  limits.claimRefusalHoldNs = SSDPDiscoveryProvider::kClaimRefusalHoldNs;
  limits.maxRefusals = SSDPDiscoveryProvider::kMaxClaimRefusals;
  limits.maxRefusalsPerSender = SSDPDiscoveryProvider::kMaxClaimRefusalsPerSender;
  return limits;
}

}  // namespace

// admission_ is passed to fetchTable_, flow_ and parked_, and its rates to machineSearches_, so it
// has to be constructed before them. The callbacks of parked_ hold a plain `this`, which works
// because parked_ is a member and ends with the provider.
SSDPDiscoveryProvider::SSDPDiscoveryProvider(boost::asio::io_context& io, size_t maxHolders)
    : io_(io),
      // One rate per machine for the whole app: the control point's too.
      admission_(Clock::system(), admissionLimits(maxHolders), {}, {}, upnp::MachineRates::app()),
      logThrottle_(std::make_unique<LogThrottle>(LogSender(this), "webOS search: ")),
      fetchTable_(admission_, {kMaxFetchesUnderWay, kMaxFetchesWaiting, kMaxFetchesPerMachine,
                               kMaxKnownFetches, kMaxKnownFetchesPerMachine, 0}),
      flow_(admission_, Clock::system(), *this, {"", "webOS TV", "record"},
            {kIdentityCheckDelayNs, kDescriptionTimeoutMs * kNsPerMs}),
      parked_(
          admission_, Clock::system(), kMaxParked, kMaxParkedPerAddress,
          [this](int64_t delayNs) { scheduleParked(delayNs); },
          [this](const std::string& from, const WebOSNotice& notice) {
            handleNotice(notice, from);
          }),
      machineSearches_(upnp::MachineSearches::create(io, Clock::system(), {}, admission_.rates())) {
}

// Cancels under fetchesMutex_, which stopDiscovery avoids. Here no weak reference can be locked
// any more, so a fetch's onEnd returns before it would want that mutex. The delegate hears of no
// losses.
SSDPDiscoveryProvider::~SSDPDiscoveryProvider() {
  machineSearches_->stop();
  refreshTimer_.cancel();
  for (auto& t : delayedSends_) t.cancel();
  {
    std::lock_guard lock(fetchesMutex_);
    for (auto& [id, fetch] : fetches_) fetch->cancel();
  }
  std::lock_guard lock(socketsMutex_);
  if (searchSocket_) searchSocket_->close();
  if (multicastSocket_) multicastSocket_->close();
}

void SSDPDiscoveryProvider::setDelegate(std::weak_ptr<DiscoveryProviderDelegate> delegate) {
  std::lock_guard lock(delegateMutex_);
  delegate_ = std::move(delegate);
}

void SSDPDiscoveryProvider::rememberHolder(const std::string& uuid, const std::string& machine,
                                           const std::string& location) {
  {
    std::lock_guard lock(keptMutex_);
    // The app's own records; a bound all the same.
    if (rememberedHosts_.size() < admission_.limits().maxHolders)
      rememberedHosts_[uuid] = upnp::NPT_HttpUrl(location).GetHost();
  }
  // Called after keptMutex_ is released, because the callback runs isKept, which takes that mutex.
  // Past the bound above the host is not noted, but the holder is still passed on.
  admission_.rememberHolder(uuid, machine, location,
                            [this](std::string_view u) { return isKept(u); });
}

void SSDPDiscoveryProvider::setKeptUUIDs(upnp::DeviceAdmission::KeptUUID kept) {
  std::lock_guard lock(keptMutex_);
  kept_ = std::move(kept);
}

// Tells whether a UUID belongs to a TV that must keep its place. The host comes from foundHosts_,
// a copy of the found TVs' hosts under its own mutex, so no mutex_ is needed and a caller may hold
// it. A found host is preferred to a remembered one.
bool SSDPDiscoveryProvider::isKept(std::string_view uuid) {
  std::string host;
  upnp::DeviceAdmission::KeptUUID kept;
  {
    std::lock_guard lock(keptMutex_);
    kept = kept_;
    if (auto it = foundHosts_.find(uuid); it != foundHosts_.end())
      host = it->second;
    else if (auto at = rememberedHosts_.find(uuid); at != rememberedHosts_.end())
      host = at->second;
  }
  // A predicate set by setKeptUUIDs decides alone. It is called on a copy, outside the lock, so it
  // may call back into the provider.
  if (kept) return kept(uuid);
  // The current TV and those whose start sequence is under way: by UUID, or
  // by host (its DLNA face keeps a UUID of its own).
  const std::string one(uuid);
  return KSTNStartingTVs::isCurrentOrStarting(std::span<const std::string>(&one, 1), host);
}

// The ST asked for is the same kServiceFilter that readNotice demands, so replies for other
// targets are dropped there.
std::string SSDPDiscoveryProvider::searchRequest() {
  return std::string("M-SEARCH * HTTP/1.1\r\n") + "HOST: " + kGroupAddress + ":" +
         std::to_string(kSSDPPort) + "\r\n" + "MAN: \"ssdp:discover\"\r\n" + "MX: 5\r\n" +
         "ST: " + kServiceFilter + "\r\n\r\n";
}

// A second call while running does nothing. The first search goes out at once, since the repeating
// timer first fires after a full cycle.
void SSDPDiscoveryProvider::startDiscovery() {
  if (isRunning_) return;
  isRunning_ = true;
  machineSearches_->start();
  std::weak_ptr<SSDPDiscoveryProvider> weak = weak_from_this();
  refreshTimer_ = MainQueue::get().repeat(kCycleNs, [weak] {
    if (auto self = weak.lock()) self->sendSearchRequests();
  });
  sendSearchRequests();
}

// Ends the run and empties its state, so a later start begins afresh with new sockets. The
// delegate is not told that the found TVs are gone. The remembered hosts stay.
void SSDPDiscoveryProvider::stopDiscovery() {
  refreshTimer_.cancel();
  refreshTimer_ = {};
  for (auto& t : delayedSends_) t.cancel();
  delayedSends_.clear();
  machineSearches_->stop();
  {
    std::lock_guard lock(socketsMutex_);
    if (searchSocket_) searchSocket_->close();
    if (multicastSocket_) multicastSocket_->close();
    searchSocket_.reset();
    multicastSocket_.reset();
  }
  std::map<uint64_t, std::shared_ptr<HttpStream>> fetches;
  {
    std::lock_guard lock(fetchesMutex_);
    // The map is swapped out so that cancelling runs without fetchesMutex_: a fetch's onEnd takes
    // that mutex to remove itself and would block if it ran inside cancel().
    fetches.swap(fetches_);
  }
  for (auto& [id, fetch] : fetches) fetch->cancel();
  parked_.clear();
  {
    std::lock_guard lock(keptMutex_);
    foundHosts_.clear();
  }
  std::lock_guard lock(mutex_);
  found_.clear();
  expiries_.clear();
  fetchTable_.clear();
  // Zero stands for no timer set. A timer still pending carries an older id, finds that it does
  // not match and does nothing.
  expiryTimer_ = 0;
  admission_.reset();
  ++generation_;
  isRunning_ = false;
}

std::shared_ptr<SSDPSocketListener> SSDPDiscoveryProvider::searchSocket() const {
  std::lock_guard lock(socketsMutex_);
  return searchSocket_;
}

std::shared_ptr<SSDPSocketListener> SSDPDiscoveryProvider::multicastSocket() const {
  std::lock_guard lock(socketsMutex_);
  return multicastSocket_;
}

std::vector<ServiceDescription> SSDPDiscoveryProvider::foundServices() const {
  std::lock_guard lock(mutex_);
  std::vector<ServiceDescription> out;
  out.reserve(found_.size());
  for (const auto& [uuid, found] : found_) out.push_back(found.record);
  return out;
}

std::optional<int64_t> SSDPDiscoveryProvider::leaseSecOf(std::string_view uuid) const {
  std::lock_guard lock(mutex_);
  const auto it = found_.find(uuid);
  if (it == found_.end()) return std::nullopt;
  return it->second.leaseSec;
}

// Counts all that still waits or runs: parked datagrams and the fetch table's entries. parked_ is
// read before mutex_ is taken, so the sum is not one exact moment.
size_t SSDPDiscoveryProvider::pendingCount() const {
  const size_t parked = parked_.size();
  std::lock_guard lock(mutex_);
  return fetchTable_.underWay() + fetchTable_.waiting() + fetchTable_.delayed() +
         fetchTable_.candidates() + parked;
}

size_t SSDPDiscoveryProvider::identityChecksUnderWay() const { return admission_.checksUnderWay(); }

void SSDPDiscoveryProvider::sendSearchRequests() {
  const std::string datagram = searchRequest();
  std::shared_ptr<SSDPSocketListener> search, multicast;
  {
    std::lock_guard lock(socketsMutex_);
    const auto self = weak_from_this();
    // Sockets are made on the first send of a run and kept until the stop. Port 0 lets the system
    // choose one for search replies, while the other listens on the SSDP port for announcements.
    // The delegate is set before open(), so no early datagram is missed.
    if (!searchSocket_) {
      searchSocket_ = SSDPSocketListener::create(kGroupAddress, 0, io_);
      searchSocket_->setDelegate(self);
      searchSocket_->open();
    }
    if (!multicastSocket_) {
      multicastSocket_ = SSDPSocketListener::create(kGroupAddress, kSSDPPort, io_);
      multicastSocket_->setDelegate(self);
      multicastSocket_->open();
    }
    search = searchSocket_;
    multicast = multicastSocket_;
  }
  // The last cycle's delayed sends (at +1 and +2 s) are long done.
  delayedSends_.clear();
  for (const auto& listener : {search, multicast}) {
    sendFrom(listener, datagram);
    // Each cycle sends the search three times through both sockets, at 0, 1 and 2 seconds, six
    // datagrams in all, because UDP may lose some. The delayed ones hold the listener weakly and
    // are skipped once a stop has released it.
    for (int64_t delay : {kNsPerSec, 2 * kNsPerSec}) {
      std::weak_ptr<SSDPSocketListener> weakListener = listener;
      std::weak_ptr<SSDPDiscoveryProvider> weak = weak_from_this();
      delayedSends_.push_back(MainQueue::postAfter(delay, [weak, weakListener, datagram] {
        auto self = weak.lock();
        if (auto l = weakListener.lock(); self && l) self->sendFrom(l, datagram);
      }));
    }
  }
}

void SSDPDiscoveryProvider::sendFrom(const std::shared_ptr<SSDPSocketListener>& listener,
                                     const std::string& datagram) {
  listener->sendData(datagram, kGroupAddress, kSSDPPort);
}

// Takes what lies between "uuid:" and the last "::", so "uuid:ab12::urn:x" gives "ab12". Without
// such a pair the first five characters are dropped, and "uuid:ab12" gives "ab12" too. An empty
// result counts as no UUID.
std::optional<std::string> SSDPDiscoveryProvider::uuidFromUSN(std::string_view usn) {
  std::string_view id;
  const size_t start = usn.find("uuid:");
  const size_t end = usn.rfind("::");
  if (start != std::string_view::npos && end != std::string_view::npos && end >= start + 5) {
    id = usn.substr(start + 5, end - start - 5);
  } else if (usn.size() > 5) {
    id = usn.substr(5);
  }
  if (id.empty()) return std::nullopt;
  return std::string(id);
}

std::optional<WebOSNotice> SSDPDiscoveryProvider::readNotice(std::string_view datagram) {
  // A header part without its empty line is incomplete.
  if (datagram.find("\r\n\r\n") == std::string_view::npos &&
      datagram.find("\n\n") == std::string_view::npos)
    return std::nullopt;
  const auto message = upnp::ParseSsdpMessage(datagram);
  if (!message) return std::nullopt;
  // Two kinds pass: a NOTIFY, which names its type in NT, and a 200 reply to a search, which names
  // it in ST. Other machines' M-SEARCH requests reach the multicast socket too and end here.
  const bool notify = message->isRequest && message->method == "NOTIFY";
  if (message->isRequest ? !notify : message->status != 200) return std::nullopt;
  const std::string* type = message->header(notify ? "NT" : "ST");
  if (!type || *type != kServiceFilter) return std::nullopt;
  const std::string* usn = message->header("USN");
  if (!usn) return std::nullopt;
  auto uuid = uuidFromUSN(*usn);
  if (!uuid) return std::nullopt;
  WebOSNotice notice{*uuid, *type, false, std::nullopt,
                     upnp::LeaseFromCacheControl(message->header("CACHE-CONTROL"))};
  const std::string* nts = message->header("NTS");
  notice.byebye = nts && *nts == "ssdp:byebye";
  // A missing Location is no error at this point, as a byebye is handled without one. handleNotice
  // drops any other notice that lacks it.
  if (const std::string* location = message->header("Location"); location && !location->empty())
    notice.location = *location;
  return notice;
}

// Clamps the sender's max-age, so a tiny one cannot cause constant checks and a huge one cannot
// keep a vanished TV listed or overflow the expiry time.
int64_t SSDPDiscoveryProvider::leaseOf(int64_t maxAgeSec) {
  return std::clamp(maxAgeSec, kMinLeaseSec, kMaxLeaseSec);
}

// Accepts plain http with a literal IPv4 host whose text equals the sender's address; the port may
// be any. Host names and https fail. This keeps a datagram from making the app fetch from a third
// machine.
bool SSDPDiscoveryProvider::locationAllowed(const std::string& location,
                                            const std::string& sender) {
  const auto url = boost::urls::parse_uri(location);
  if (!url || url->scheme_id() != boost::urls::scheme::http) return false;
  return url->host_type() == boost::urls::host_type::ipv4 && url->host() == sender;
}

// Returns nothing for a body that is empty, over the limits or not a root element with a device in
// it. Missing texts become empty strings.
std::optional<WebOSDescription> SSDPDiscoveryProvider::readDescription(std::string_view body) {
  if (body.empty() || body.size() > kMaxDescriptionBytes) return std::nullopt;
  upnp::PltXmlDocument doc;
  upnp::PltXmlLimits limits;
  limits.maxBytes = kMaxDescriptionBytes;
  limits.maxDepth = 32;
  limits.maxNodes = 10'000;
  if (doc.Parse(body, limits) != upnp::NPT_SUCCESS) return std::nullopt;
  const auto root = doc.Root();
  if (upnp::PltXml::LocalName(root) != "root") return std::nullopt;
  const auto any = upnp::PltXmlNs::Any();
  const auto device = upnp::PltXml::GetChild(root, "device", any);
  if (!device) return std::nullopt;
  WebOSDescription out;
  const auto text = [&](const char* tag) {
    return upnp::PltXml::ChildText(device, tag, any, kMaxTextBytes).value_or("");
  };
  out.friendlyName = text("friendlyName");
  out.modelName = text("modelName");
  out.modelNumber = text("modelNumber");
  out.modelDescription = text("modelDescription");
  out.manufacturer = text("manufacturer");
  out.udn = text("UDN");
  // udns starts with the root device's UDN and then takes those of its direct child devices.
  // Devices nested deeper are not visited, so their UUIDs are not proven by this description.
  if (!out.udn.empty()) out.udns.push_back(out.udn);
  appendServices(device, out.serviceList);
  const auto list = upnp::PltXml::GetChild(device, "deviceList", any);
  for (auto d = list.first_child(); d; d = d.next_sibling()) {
    if (!upnp::PltXml::IsElement(d, "device", any)) continue;
    appendServices(d, out.serviceList);
    if (auto udn = upnp::PltXml::ChildText(d, "UDN", any, kMaxTextBytes); udn && !udn->empty())
      out.udns.push_back(*udn);
  }
  return out;
}

// Equals a comparison with "uuid:" + uuid, without building that string: for "ab12" the UDN must
// have 4 + 5 = 9 characters, start with "uuid:" and end with "ab12". Letter case counts.
bool WebOSDescription::names(std::string_view uuid) const {
  return !uuid.empty() && std::any_of(udns.begin(), udns.end(), [&](const std::string& udn) {
    return udn.size() == uuid.size() + 5 && udn.starts_with("uuid:") && udn.ends_with(uuid);
  });
}

void SSDPDiscoveryProvider::socketDidReceiveData(SSDPSocketListener&, const std::string& data,
                                                 const std::string& fromAddress) {
  auto notice = readNotice(data);
  if (!notice) return;
  // Only a Location on its sender is ever fetched, so only such a one tells
  // a sender apart; one naming it again is asked for among the first.
  if (notice->location && locationAllowed(*notice->location, fromAddress))
    notice->namedAgain = admission_.namedAgain(fromAddress, *notice->location);
  // True means parked_ has taken the notice. What it releases later comes to handleNotice through
  // the callback given in the constructor.
  if (parked_.park(fromAddress, *notice, notice->namedAgain)) return;
  handleNotice(*notice, fromAddress);
}

// ---- datagrams that wait for their sender ----

void SSDPDiscoveryProvider::scheduleParked(int64_t delayNs) {
  std::weak_ptr<SSDPDiscoveryProvider> weak = weak_from_this();
  // The handler holds the timer, which would otherwise be destroyed, and so cancelled, at the end
  // of this function. The other timers here are kept alive the same way.
  auto timer = std::make_shared<boost::asio::steady_timer>(io_, std::chrono::nanoseconds(delayNs));
  timer->async_wait([weak, timer](const boost::system::error_code& error) {
    if (auto self = weak.lock(); self && !error) self->parked_.release();
  });
}

// ---- announcements and fetches ----

void SSDPDiscoveryProvider::handleNotice(const WebOSNotice& notice, const std::string& from) {
  // A byebye needs no Location, so it is handled before that test. flow_ decides whether the
  // sender may end this TV.
  if (notice.byebye) {
    flow_.byebye(notice.uuid, from);
    return;
  }
  if (!notice.location) return;
  const std::string& location = *notice.location;
  const int64_t leaseSec = leaseOf(notice.leaseSec);
  // A UUID the Location answered without is false there for a while: naming
  // it again costs nothing, and asks no one.
  if (admission_.isFalseName(from, location, notice.uuid)) return;
  // A datagram from the address of the machine holding the UUID that names
  // another Location than the known one is a reason to ask that machine,
  // never a Location to believe: what it names waits as any other.
  flow_.heard(notice.uuid, from, location);
  // The choice is made under mutex_ and carried out after it is released, because askMachine and
  // flow_ both lead back to code that locks it.
  bool ownLocation = false, waiting = false;
  {
    std::lock_guard lock(mutex_);
    if (auto it = found_.find(notice.uuid); it != found_.end() && it->second.location == location) {
      ownLocation = true;
    } else {
      // Only a Location on the sender itself is fetched, and only once at a time.
      if (!locationAllowed(location, from)) return;
      if (fetchTable_.contains(location)) {
        // Its machine's Locations crowd its turns: that machine is asked where it is.
        waiting = fetchTable_.crowded(admission_.machineOf(from));
        if (!waiting) return;
      }
    }
  }
  if (waiting) {
    askMachine(from);
    return;
  }
  if (ownLocation) {
    // Its own Location: the lease runs for its max-age from now (never to
    // an earlier end) while that Location answered within half a lease;
    // past that, only its answer to a check renews it
    // (upnp::DeviceAdmission::datagramRenews).
    flow_.ownLocationNamed(notice.uuid, location, leaseSec);
    return;
  }
  // Refused, failed or not found for want of a place: nothing starts.
  if (admission_.isHeldBack(from, location)) {
    // Its machine, were it there now (a TV switched on at a port that
    // refused before), is asked where it is.
    askMachine(from);
    return;
  }
  // Queued under the datagram's UUID, although nothing proves it yet: described() checks it
  // against what the description names.
  queueFetch(location, Fetch{notice.uuid, from, notice.type, leaseSec}, false, notice.namedAgain);
  // Queueing may have crowded the machine's turns. Asking the machine itself can then bring the
  // true location forward.
  if (crowded(admission_.machineOf(from))) askMachine(from);
}

bool SSDPDiscoveryProvider::crowded(const std::string& machine) const {
  std::lock_guard lock(mutex_);
  return fetchTable_.crowded(machine);
}

void SSDPDiscoveryProvider::askMachine(const std::string& address) {
  const std::string machine = admission_.machineOf(address);
  // A forged source proves no machine, and an address beyond a router is
  // none of the LAN: neither is ever sent a search.
  if (machine == upnp::DeviceAdmission::kUnknownMachine ||
      machine == upnp::DeviceAdmission::kOffLinkMachine)
    return;
  uint64_t generation;
  {
    std::lock_guard lock(mutex_);
    generation = generation_;
  }
  // The answer may come after a stop, even after a new start. The generation taken above lets it
  // be dropped instead of feeding the next run.
  std::weak_ptr<SSDPDiscoveryProvider> weak = weak_from_this();
  (void)machineSearches_->ask(address, machine, kServiceFilter,
                              {[weak, generation](const upnp::MachineSearches::Answer& answer) {
                                 auto self = weak.lock();
                                 if (!self) return;
                                 {
                                   std::lock_guard lock(self->mutex_);
                                   if (self->generation_ != generation) return;
                                 }
                                 self->machineAnswered(answer);
                               },
                               {}});
}

// An answer to a direct search passes the same tests as a datagram: the right type, a readable
// UUID and a location on the answering address.
void SSDPDiscoveryProvider::machineAnswered(const upnp::MachineSearches::Answer& answer) {
  if (answer.st != kServiceFilter) return;
  const auto uuid = uuidFromUSN(answer.usn);
  if (!uuid || !locationAllowed(answer.location, answer.address)) return;
  flow_.machineAnswered(*uuid, answer.address, answer.location, answer.leaseSec);
}

void SSDPDiscoveryProvider::queueFetch(const std::string& location, Fetch fetch, bool answered,
                                       bool namedAgain) {
  std::vector<Fetches::Fetch> starts;
  {
    std::lock_guard lock(mutex_);
    // The sender is copied first, because `fetch` is given away in the same call.
    std::string sender = fetch.sender;
    (void)fetchTable_.offer(location, std::move(sender), std::move(fetch), Clock::system().nowNs(),
                            0, starts, answered, namedAgain);
  }
  // The table only says what may start. The transfers begin outside mutex_, which startFetches
  // locks itself.
  startFetches(starts);
}

// Also sets the table's timer, so callers come here even with an empty `starts`; without that,
// locations waiting for their turn might never be fetched.
void SSDPDiscoveryProvider::startFetches(const std::vector<Fetches::Fetch>& starts) {
  uint64_t generation;
  std::optional<int64_t> timerNs;
  {
    std::lock_guard lock(mutex_);
    generation = generation_;
    timerNs = fetchTable_.timerDue();
  }
  std::weak_ptr<SSDPDiscoveryProvider> weak = weak_from_this();
  // The table's timer: the locations waiting for their machine's turn start
  // when it comes (as the control point's do).
  if (timerNs) {
    auto timer = std::make_shared<boost::asio::steady_timer>(
        io_, std::chrono::nanoseconds(std::max<int64_t>(*timerNs - Clock::system().nowNs(), 0)));
    timer->async_wait(
        [weak, timer, at = *timerNs, generation](const boost::system::error_code& error) {
          auto self = weak.lock();
          if (error || !self) return;
          std::vector<Fetches::Fetch> due;
          {
            std::lock_guard lock(self->mutex_);
            if (self->generation_ != generation) return;
            self->fetchTable_.timerRan(at);
            self->fetchTable_.admitDue(Clock::system().nowNs(), due);
          }
          // Starts what has come due and sets the timer for the next turn, if one is left.
          self->startFetches(due);
        });
  }
  for (const auto& start : starts)
    fetchDescription(
        start.location, kDescriptionTimeoutMs,
        [weak, location = start.location, generation](const Result<HttpResponse>& result) {
          auto self = weak.lock();
          if (!self) return;
          {
            std::lock_guard lock(self->mutex_);
            if (self->generation_ != generation) return;
          }
          self->descriptionArrived(location, result);
        });
}

// Streams a description into memory and calls `done` once with the response or an error. If the
// provider is gone by then, `done` is not called. It serves both first fetches and identity
// checks.
void SSDPDiscoveryProvider::fetchDescription(const std::string& location, int64_t timeoutMs,
                                             std::function<void(Result<HttpResponse>)> done) {
  struct Transfer {
    HttpResponse response;
    bool tooLarge = false;
    bool ended = false;  // under fetchesMutex_
  };
  auto transfer = std::make_shared<Transfer>();
  std::weak_ptr<SSDPDiscoveryProvider> weak = weak_from_this();
  uint64_t id;
  {
    std::lock_guard lock(fetchesMutex_);
    id = ++lastFetch_;
  }
  HttpStreamHandlers handlers;
  handlers.onHead = [transfer](const HttpResponse& head) {
    transfer->response = head;
    return HttpStreamAction::Continue;
  };
  handlers.onData = [transfer](const char* data, size_t size) {
    // Tested before appending, so the body in memory never grows past the limit, whatever length
    // the sender announced.
    if (transfer->response.body.size() + size > kMaxDescriptionBytes) {
      transfer->tooLarge = true;
      return HttpStreamAction::Stop;
    }
    transfer->response.body.append(data, size);
    return HttpStreamAction::Continue;
  };
  handlers.onEnd = [weak, id, transfer, done = std::move(done)](std::optional<Error> error) {
    auto self = weak.lock();
    if (!self) return;
    {
      std::lock_guard lock(self->fetchesMutex_);
      transfer->ended = true;
      self->fetches_.erase(id);
    }
    // Tested before the error: stopping the transfer ourselves may end it with or without one, and
    // the caller should hear the real cause.
    if (transfer->tooLarge)
      done(
          Error{HttpClient::kErrorDomain, HttpClient::kErrorBodyTooLarge, "description too large"});
    else if (error)
      done(std::move(*error));
    else
      done(std::move(transfer->response));
  };
  auto stream =
      HttpClient::stream(io_, descriptionRequest(location, timeoutMs), std::move(handlers));
  std::lock_guard lock(fetchesMutex_);
  // The transfer can end before this line. Its onEnd has then already tried to erase the id, and
  // storing the stream now would leave an entry that nobody removes.
  if (!transfer->ended) fetches_.emplace(id, std::move(stream));
}

void SSDPDiscoveryProvider::descriptionArrived(const std::string& location,
                                               const Result<HttpResponse>& result) {
  Fetch fetch;
  std::vector<Fetches::Fetch> starts;
  {
    std::lock_guard lock(mutex_);
    // Frees the location's place and may let others start, which happens before the result is
    // judged, so a bad description does not hold up the queue. No entry means the table was
    // cleared meanwhile.
    auto ended = fetchTable_.ended(location, starts);
    if (!ended) return;
    fetch = std::move(ended->item);
  }
  startFetches(starts);
  if (!result) {
    // Not started again at once: a host whose descriptions never come holds
    // no place by announcing them again and again. Where nothing accepted
    // the connection, its host and port are held back (as the control point
    // holds them).
    const Error& error = result.error();
    flow_.fetchFailed(fetch.sender, location, fetch.uuid,
                      error.domain == HttpClient::kErrorDomain &&
                          error.code == HttpClient::kErrorCouldNotConnect);
    // Where a UUID's holder proved it no longer answers: its machine is asked.
    return;
  }
  // An answer over TCP: the sender's address is its own.
  admission_.noteAnswered(fetch.sender);
  const HttpResponse& response = result.value();
  auto description = response.isSuccess() ? readDescription(response.body) : std::nullopt;
  if (!description) {
    // A reply that is no success or no readable description is remembered as failed, so the same
    // announcement does not fetch it again at once.
    admission_.rememberFailedFetch(fetch.sender, location, fetch.uuid);
    return;
  }
  described(location, fetch, std::move(*description), response);
}

void SSDPDiscoveryProvider::described(const std::string& location, const Fetch& fetch,
                                      WebOSDescription description, const HttpResponse& response) {
  const std::string& sender = fetch.sender;
  // The answer proves the UUIDs its tree names, never the datagram's: an
  // announced UUID the tree lacks gives its sender no hold on it, no record
  // and no claim on a found TV's (it is false at that Location alone), and
  // the tree is judged as any other.
  std::vector<std::string> tree;
  // Keeps the bare UUIDs. The length test drops a UDN that is just "uuid:" with nothing after it.
  for (const auto& udn : description.udns)
    if (udn.size() > 5 && udn.starts_with("uuid:")) tree.push_back(udn.substr(5));
  const std::string rootUUID = description.udn.size() > 5 && description.udn.starts_with("uuid:")
                                   ? description.udn.substr(5)
                                   : std::string();
  using Verdict = upnp::AnswerFlow::Verdict;
  // flow_ judges the proven UUIDs against what is listed and held. Only kList goes on to make a
  // new entry.
  if (flow_.answered(tree, rootUUID, fetch.uuid, sender, location, fetch.leaseSec) !=
      Verdict::kList)
    return;
  // Found as the announced UUID, or as its tree's root where a datagram
  // named another.
  const std::string uuid = description.names(fetch.uuid) ? fetch.uuid : rootUUID;
  if (uuid.empty()) return;

  ServiceDescription record(sender, uuid);
  record.type = fetch.type;
  record.port = kWebOSPort;
  record.serviceId = kServiceId;
  record.friendlyName = description.friendlyName;
  record.modelName = description.modelName;
  record.modelNumber = description.modelNumber;
  record.modelDescription = description.modelDescription;
  record.manufacturer = description.manufacturer;
  record.locationXML = response.body;
  record.serviceList = std::move(description.serviceList);
  // The URL that answered becomes the command URL, which the finder stores with the remembered TV.
  record.commandURL = response.effectiveUrl;
  record.locationResponseHeaders = response.headers;

  const int64_t now = Clock::system().nowNs();
  std::optional<ServiceDescription> evicted;
  std::string evictedFrom;
  const char* why = nullptr;
  {
    std::lock_guard lock(mutex_);
    // Found meanwhile (another Location's fetch): its next announcement here claims it.
    if (found_.count(uuid)) return;
    // `listed` and `uuids` are filled in the same order, so the index in place.evict names the
    // same TV in both. The pointers refer to keys of found_ and hold until the eviction.
    std::vector<upnp::DeviceAdmission::Listed> listed;
    std::vector<const std::string*> uuids;
    listed.reserve(found_.size());
    uuids.reserve(found_.size());
    for (const auto& [u, f] : found_) {
      listed.push_back({f.sender, f.heardNs, false, now >= f.expiresNs, 0, false, false});
      uuids.push_back(&u);
    }
    const auto place =
        admission_.admitToList(listed, sender, kMaxFoundServices, kMaxFoundPerMachine);
    if (!place.admitted) {
      // A TV without a place is held back for one lease, or each of its announcements would cause
      // another fetch.
      admission_.remember(upnp::DeviceAdmission::Memory::kDropped, sender, location,
                          now + fetch.leaseSec * kNsPerSec);
      why = place.why;
    } else {
      if (place.evict) {
        // Read before the erase, which frees the entry; the log line below still needs it.
        evictedFrom = found_.at(*uuids[*place.evict]).sender;
        evicted = eraseFoundLocked(*uuids[*place.evict]);
        why = place.why;
      }
      const int64_t expiresNs = now + fetch.leaseSec * kNsPerSec;
      Found found{record,    location,       sender, now,           expiresNs,
                  expiresNs, fetch.leaseSec, now,    fetch.leaseSec};
      // The pair in expiries_ must always repeat the entry's dueNs, because erasing it later
      // relies on an exact match.
      expiries_.emplace(found.dueNs, uuid);
      found_.emplace(uuid, std::move(found));
      // keptMutex_ is taken inside mutex_ here and in eraseFoundLocked. Taking them the other way
      // round elsewhere could deadlock.
      std::lock_guard keptLock(keptMutex_);
      foundHosts_[uuid] = upnp::NPT_HttpUrl(location).GetHost();
      scheduleExpiryLocked();
    }
  }
  // An eviction sets `why` as well, so it is tested first. Then `why` alone means that the new TV
  // was refused, and it is neither marked as proven nor reported.
  if (evicted) {
    admission_.deviceGone(*evicted->UUID);
    logThrottle_->note(admission_.machineOf(evictedFrom), "evicted",
                       "WARNING: the webOS TV list is full; " + evicted->UUID.value_or("") +
                           " (from " + evictedFrom + ") is dropped (" + why + ") for " + uuid +
                           " (from " + sender + ")");
    notifyDelegateOfLostService(*evicted);
  } else if (why) {
    logThrottle_->note(admission_.machineOf(sender), "not found",
                       "WARNING: too many webOS TVs (from " + sender + "); " + uuid +
                           " is not found (" + why + ")");
    return;
  }
  // The first machine to prove the UUID takes it back from a later holder.
  flow_.proven(tree, sender, location);
  reportFound(record);
}

// `uuid` by value: a caller may name it by a key of found_, which the erase
// frees before foundHosts_ is done with it.
std::optional<ServiceDescription> SSDPDiscoveryProvider::eraseFoundLocked(
    std::string uuid) {  // NOLINT(performance-unnecessary-value-param)
  const auto it = found_.find(uuid);
  if (it == found_.end()) return std::nullopt;
  // Done while the entry still exists, as its dueNs is half of the key.
  expiries_.erase({it->second.dueNs, uuid});
  ServiceDescription record = std::move(it->second.record);
  found_.erase(it);
  std::lock_guard keptLock(keptMutex_);
  foundHosts_.erase(uuid);
  return record;
}

void SSDPDiscoveryProvider::reportFound(const ServiceDescription& service) {
  std::weak_ptr<SSDPDiscoveryProvider> weak = weak_from_this();
  // Posted, so the delegate is called on the main queue with no lock held and may use the provider
  // freely. Losses go the same way, so an evicted TV is reported lost before its successor is
  // reported found.
  MainQueue::post([weak, record = service] {
    auto self = weak.lock();
    if (!self) return;
    std::shared_ptr<DiscoveryProviderDelegate> delegate;
    {
      std::lock_guard lock(self->delegateMutex_);
      delegate = self->delegate_.lock();
    }
    if (delegate) delegate->didFindWebOSService(record);
  });
}

// ---- leases ----

void SSDPDiscoveryProvider::scheduleExpiryLocked() {
  if (expiries_.empty()) return;
  const int64_t due = expiries_.begin()->first;
  // A timer set for this or an earlier time does.
  if (expiryTimer_ != 0 && expiryAtNs_ <= due) return;
  // A fresh id replaces the pending timer without cancelling it: the older one sees another id and
  // returns. If leases were extended meanwhile, the timer fires early, finds nothing due and is
  // set again.
  const uint64_t id = ++lastOrder_;
  expiryTimer_ = id;
  expiryAtNs_ = due;
  const int64_t delay = std::max<int64_t>(due - Clock::system().nowNs(), 0);
  std::weak_ptr<SSDPDiscoveryProvider> weak = weak_from_this();
  auto timer = std::make_shared<boost::asio::steady_timer>(io_, std::chrono::nanoseconds(delay));
  timer->async_wait([weak, timer, id](const boost::system::error_code& error) {
    auto self = weak.lock();
    if (!self || error) return;
    {
      std::lock_guard lock(self->mutex_);
      if (self->expiryTimer_ != id) return;
      self->expiryTimer_ = 0;
    }
    self->expireLeases();
  });
}

void SSDPDiscoveryProvider::expireLeases() {
  std::vector<std::string> ended;
  {
    std::lock_guard lock(mutex_);
    const int64_t now = Clock::system().nowNs();
    while (!expiries_.empty() && expiries_.begin()->first <= now) {
      const std::string uuid = expiries_.begin()->second;
      expiries_.erase(expiries_.begin());
      const auto it = found_.find(uuid);
      if (it == found_.end()) continue;
      // Looked at again until its location's answer renews the lease or its
      // silence loses the TV.
      it->second.dueNs = now + kLeaseRunOutRepeatNs;
      expiries_.emplace(it->second.dueNs, uuid);
      ended.push_back(uuid);
    }
    scheduleExpiryLocked();
  }
  // Its location is asked before the TV is lost (once: nothing more starts
  // while that check is under way or waits).
  for (const auto& uuid : ended) flow_.leaseEnded(uuid);
}

// ---- claims and checks ----

std::optional<std::string> SSDPDiscoveryProvider::listedAt(std::string_view uuid) {
  std::lock_guard lock(mutex_);
  if (auto it = found_.find(uuid); it != found_.end()) return it->second.location;
  return std::nullopt;
}

std::optional<upnp::AnswerFlow::Search::Listing> SSDPDiscoveryProvider::listingOf(
    std::string_view uuid) {
  std::lock_guard lock(mutex_);
  if (auto it = found_.find(uuid); it != found_.end())
    return Listing{it->first, it->second.location};
  return std::nullopt;
}

// Removes the TV only if it is still listed at `known`. A verdict on an old location must not end
// a TV found elsewhere since. False tells the caller that nothing was removed.
bool SSDPDiscoveryProvider::unlist(const std::string& uuid, const std::string& known) {
  std::optional<ServiceDescription> lost;
  {
    std::lock_guard lock(mutex_);
    const auto it = found_.find(uuid);
    if (it == found_.end() || it->second.location != known) return false;
    lost = eraseFoundLocked(uuid);
  }
  notifyDelegateOfLostService(*lost);
  return true;
}

void SSDPDiscoveryProvider::renew(const std::string& uuid, const std::string& known) {
  std::lock_guard lock(mutex_);
  const auto it = found_.find(uuid);
  if (it == found_.end() || it->second.location != known) return;
  Found& found = it->second;
  const int64_t now = Clock::system().nowNs();
  // An answer from the TV's own location counts for more than a datagram: it restarts the period
  // in which datagrams alone may extend the lease.
  found.answeredNs = now;
  found.answeredLeaseSec = found.leaseSec;
  leaseFromLocked(uuid, found, now, found.leaseSec);
  scheduleExpiryLocked();
}

// Notes that the TV was heard and returns the figures by which flow_ decides whether a datagram
// may renew the lease.
std::optional<upnp::AnswerFlow::Search::Lease> SSDPDiscoveryProvider::leaseNamed(
    const std::string& uuid, const std::string& location) {
  std::lock_guard lock(mutex_);
  const auto it = found_.find(uuid);
  if (it == found_.end() || it->second.location != location) return std::nullopt;
  Found& found = it->second;
  // Heard from now, whatever the lease becomes.
  found.heardNs = Clock::system().nowNs();
  return Lease{found.expiresNs, found.answeredNs, found.answeredLeaseSec};
}

// Leaves answeredNs alone, unlike renew: a datagram extends the lease but proves no answer.
void SSDPDiscoveryProvider::extendLease(const std::string& uuid, const std::string& location,
                                        int64_t leaseSec) {
  std::lock_guard lock(mutex_);
  const auto it = found_.find(uuid);
  if (it == found_.end() || it->second.location != location) return;
  leaseFromLocked(uuid, it->second, Clock::system().nowNs(), leaseOf(leaseSec));
  scheduleExpiryLocked();
}

void SSDPDiscoveryProvider::leaseFromLocked(const std::string& uuid, Found& found, int64_t now,
                                            int64_t leaseSec) {
  // The old pair has to go before dueNs changes, or it could no longer be found and would stay in
  // expiries_. Callers then run scheduleExpiryLocked for the new due time.
  expiries_.erase({found.dueNs, uuid});
  found.leaseSec = leaseSec;
  found.expiresNs = found.dueNs = now + leaseSec * kNsPerSec;
  found.record.lastDetection = ServiceDescription::now();
  expiries_.emplace(found.dueNs, uuid);
}

// Checks book their turn in the same table as fetches, so both share one pace per host.
int64_t SSDPDiscoveryProvider::reserveTurn(const std::string& host, int64_t earliestNs) {
  std::lock_guard lock(mutex_);
  return fetchTable_.reserve(host, Clock::system().nowNs(), earliestNs);
}

void SSDPDiscoveryProvider::fetchForCheck(const std::string& uuid, const std::string& known,
                                          int64_t delayNs, int64_t boundNs) {
  uint64_t generation;
  {
    std::lock_guard lock(mutex_);
    generation = generation_;
  }
  std::weak_ptr<SSDPDiscoveryProvider> weak = weak_from_this();
  auto timer = std::make_shared<boost::asio::steady_timer>(io_, std::chrono::nanoseconds(delayNs));
  // The generation is tested twice, before the fetch starts and when its result arrives, because a
  // stop can fall into either wait.
  timer->async_wait([weak, timer, uuid, known, generation,
                     boundMs = boundNs / kNsPerMs](const boost::system::error_code& error) {
    auto self = weak.lock();
    if (error || !self) return;
    {
      std::lock_guard lock(self->mutex_);
      if (self->generation_ != generation) return;
    }
    self->fetchDescription(known, boundMs,
                           [weak, uuid, known, generation](const Result<HttpResponse>& result) {
                             auto self = weak.lock();
                             if (!self) return;
                             {
                               // A check of a stopped run ends nothing of the next one's.
                               std::lock_guard lock(self->mutex_);
                               if (self->generation_ != generation) return;
                             }
                             self->identityChecked(uuid, known, result);
                           });
  });
}

// Turns a check's result into one of three answers. A reply that is no success, is unreadable or
// does not name the UUID counts as silence, just as no reply does. flow_.checked is called in each
// case, so the check is closed.
void SSDPDiscoveryProvider::identityChecked(const std::string& uuid, const std::string& known,
                                            const Result<HttpResponse>& result) {
  using Answer = upnp::DeviceAdmission::CheckAnswer;
  Answer answer = Answer::kSilent;
  {
    std::lock_guard lock(mutex_);
    const auto it = found_.find(uuid);
    // Gone or found again meanwhile (a stop, another check, its lease).
    if (it == found_.end() || it->second.location != known) answer = Answer::kGone;
  }
  if (answer != Answer::kGone && result && result.value().isSuccess())
    if (auto description = readDescription(result.value().body);
        description && description->names(uuid))
      answer = Answer::kAnswers;
  flow_.checked(uuid, std::span<const std::string>(&uuid, 1), known, answer);
}

void SSDPDiscoveryProvider::fetchAnswered(const std::string& location, const std::string& uuid,
                                          const std::string& sender, int64_t leaseSec) {
  // The type is set to kServiceFilter because notifyDelegateOfLostService reports a loss only for
  // that type. `true` marks a location the machine itself gave in answer to a search.
  queueFetch(location, Fetch{uuid, sender, kServiceFilter, leaseOf(leaseSec)}, true);
}

// Tells whether a queued or running fetch for this UUID comes from its first holder. admission_ is
// asked with mutex_ held here, so isFirstHolder must not lead back into a method that locks it.
bool SSDPDiscoveryProvider::fetchingFromHolder(std::string_view uuid) {
  std::lock_guard lock(mutex_);
  return fetchTable_.any([&](const Fetches::Fetch& f) {
    return f.item.uuid == uuid && admission_.isFirstHolder(uuid, f.sender);
  });
}

void SSDPDiscoveryProvider::log(const std::string& line) { KSTNLog(this, line); }

// Throttled by machine and not by address, so a machine that changes addresses gets no extra log
// lines.
void SSDPDiscoveryProvider::note(const std::string& sender, std::string_view kind,
                                 const std::string& line) {
  logThrottle_->note(admission_.machineOf(sender), kind, line);
}

void SSDPDiscoveryProvider::notifyDelegateOfLostService(const ServiceDescription& service) {
  if (service.type != kServiceFilter) return;
  // The loss is reported on a copy stamped with the current time, which also outlives the caller's
  // record until the main queue gets to it.
  ServiceDescription copy = service;
  copy.serviceId = kServiceId;
  copy.lastDetection = ServiceDescription::now();
  std::weak_ptr<SSDPDiscoveryProvider> weak = weak_from_this();
  MainQueue::post([weak, copy] {
    auto self = weak.lock();
    if (!self) return;
    std::shared_ptr<DiscoveryProviderDelegate> delegate;
    {
      std::lock_guard lock(self->delegateMutex_);
      delegate = self->delegate_.lock();
    }
    if (delegate) delegate->didLoseWebOSService(copy);
  });
}

}  // namespace kst
