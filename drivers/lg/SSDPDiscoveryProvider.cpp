#include "drivers/lg/SSDPDiscoveryProvider.h"

#include <algorithm>

#include <boost/asio/steady_timer.hpp>
#include <boost/url/parse.hpp>

#include "KSTNCommon/KSTNLog.h"
#include "KSTNCommon/KSTNNetworking.h"
#include "KSTNDLNA/UPnP/PLT_SsdpMessage.h"
#include "KSTNDLNA/UPnP/PltXml.h"
#include "platform/HttpClient.h"
#include "platform/MainQueue.h"

namespace kst {

namespace {

constexpr size_t kMaxTextBytes = 1024;

nlohmann::json serviceEntry(pugi::xml_node service) {
  nlohmann::json entry = nlohmann::json::object();
  for (auto child = upnp::PltXml::FirstElementChild(service); child; child = child.next_sibling()) {
    if (child.type() != pugi::node_element) continue;
    entry[std::string(upnp::PltXml::LocalName(child))] = upnp::PltXml::Text(child, kMaxTextBytes);
  }
  return entry;
}

void appendServices(pugi::xml_node device, nlohmann::json& out) {
  const auto any = upnp::PltXmlNs::Any();
  const auto list = upnp::PltXml::GetChild(device, "serviceList", any);
  for (auto s = list.first_child(); s; s = s.next_sibling()) {
    if (upnp::PltXml::IsElement(s, "service", any)) out.push_back(serviceEntry(s));
  }
}

// A bounded fetch of a TV's description at `location`.
HttpRequest descriptionRequest(const std::string& location) {
  HttpRequest request;
  request.url = location;
  request.maxResponseBytes = SSDPDiscoveryProvider::kMaxDescriptionBytes;
  request.followRedirects = false;
  request.connectTimeoutMs = SSDPDiscoveryProvider::kDescriptionTimeoutMs;
  request.timeoutMs = SSDPDiscoveryProvider::kDescriptionTimeoutMs;
  return request;
}

}  // namespace

std::shared_ptr<SSDPDiscoveryProvider> SSDPDiscoveryProvider::create() {
  return create(KSTNNetworking::networkContext());
}

std::shared_ptr<SSDPDiscoveryProvider> SSDPDiscoveryProvider::create(boost::asio::io_context& io) {
  return std::shared_ptr<SSDPDiscoveryProvider>(new SSDPDiscoveryProvider(io));
}

namespace {

upnp::DeviceAdmission::Limits admissionLimits() {
  upnp::DeviceAdmission::Limits limits;
  limits.maxChecks = SSDPDiscoveryProvider::kMaxIdentityChecks;
  limits.maxChecksPerMachine = SSDPDiscoveryProvider::kMaxChecksPerClaimant;
  limits.claimRefusalHoldNs = SSDPDiscoveryProvider::kClaimRefusalHoldNs;
  limits.maxRefusals = SSDPDiscoveryProvider::kMaxClaimRefusals;
  limits.maxRefusalsPerSender = SSDPDiscoveryProvider::kMaxClaimRefusalsPerSender;
  return limits;
}

}  // namespace

SSDPDiscoveryProvider::SSDPDiscoveryProvider(boost::asio::io_context& io)
    : io_(io), admission_(Clock::system(), admissionLimits()) {}

SSDPDiscoveryProvider::~SSDPDiscoveryProvider() {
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

std::string SSDPDiscoveryProvider::searchRequest() {
  return std::string("M-SEARCH * HTTP/1.1\r\n") + "HOST: " + kGroupAddress + ":" +
         std::to_string(kSSDPPort) + "\r\n" + "MAN: \"ssdp:discover\"\r\n" + "MX: 5\r\n" +
         "ST: " + kServiceFilter + "\r\n\r\n";
}

void SSDPDiscoveryProvider::startDiscovery() {
  if (isRunning_) return;
  isRunning_ = true;
  std::weak_ptr<SSDPDiscoveryProvider> weak = weak_from_this();
  refreshTimer_ = MainQueue::get().repeat(kCycleNs, [weak] {
    if (auto self = weak.lock()) self->sendSearchRequests();
  });
  sendSearchRequests();
}

void SSDPDiscoveryProvider::stopDiscovery() {
  refreshTimer_.cancel();
  refreshTimer_ = {};
  for (auto& t : delayedSends_) t.cancel();
  delayedSends_.clear();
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
    fetches.swap(fetches_);
  }
  for (auto& [id, fetch] : fetches) fetch->cancel();
  std::scoped_lock lock(foundMutex_, helloMutex_);
  foundServices_.clear();
  helloDevices_.clear();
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
  std::lock_guard lock(foundMutex_);
  std::vector<ServiceDescription> out;
  for (const auto& [uuid, record] : foundServices_) out.push_back(record);
  return out;
}

size_t SSDPDiscoveryProvider::pendingCount() const {
  std::lock_guard lock(helloMutex_);
  return helloDevices_.size();
}

size_t SSDPDiscoveryProvider::identityChecksUnderWay() const { return admission_.checksUnderWay(); }

void SSDPDiscoveryProvider::sendSearchRequests() {
  const std::string datagram = searchRequest();
  std::shared_ptr<SSDPSocketListener> search, multicast;
  {
    std::lock_guard lock(socketsMutex_);
    const auto self = weak_from_this();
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
  const bool notify = message->isRequest && message->method == "NOTIFY";
  if (message->isRequest ? !notify : message->status != 200) return std::nullopt;
  const std::string* type = message->header(notify ? "NT" : "ST");
  if (!type || *type != kServiceFilter) return std::nullopt;
  const std::string* usn = message->header("USN");
  if (!usn) return std::nullopt;
  auto uuid = uuidFromUSN(*usn);
  if (!uuid) return std::nullopt;
  WebOSNotice notice{*uuid, *type, false, std::nullopt};
  const std::string* nts = message->header("NTS");
  notice.byebye = nts && *nts == "ssdp:byebye";
  if (const std::string* location = message->header("Location"); location && !location->empty())
    notice.location = *location;
  return notice;
}

bool SSDPDiscoveryProvider::locationAllowed(const std::string& location,
                                            const std::string& sender) {
  const auto url = boost::urls::parse_uri(location);
  if (!url || url->scheme_id() != boost::urls::scheme::http) return false;
  return url->host_type() == boost::urls::host_type::ipv4 && url->host() == sender;
}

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
  appendServices(device, out.serviceList);
  const auto list = upnp::PltXml::GetChild(device, "deviceList", any);
  for (auto d = list.first_child(); d; d = d.next_sibling()) {
    if (upnp::PltXml::IsElement(d, "device", any)) appendServices(d, out.serviceList);
  }
  return out;
}

void SSDPDiscoveryProvider::socketDidReceiveData(SSDPSocketListener&, const std::string& data,
                                                 const std::string& fromAddress) {
  const auto notice = readNotice(data);
  if (!notice) return;
  if (notice->byebye) {
    std::string known;
    {
      std::lock_guard lock(foundMutex_);
      const auto it = foundServices_.find(notice->uuid);
      if (it == foundServices_.end()) return;
      known = it->second.commandURL.value_or("");
    }
    claim(notice->uuid, fromAddress, std::nullopt, known);
    return;
  }
  if (!notice->location) return;
  std::optional<std::string> claimOn;  // the found TV's known Location
  {
    std::scoped_lock lock(foundMutex_, helloMutex_);
    if (auto it = foundServices_.find(notice->uuid); it != foundServices_.end()) {
      if (it->second.commandURL == *notice->location) {
        it->second.lastDetection = ServiceDescription::now();
        return;
      }
      if (!locationAllowed(*notice->location, fromAddress)) return;
      claimOn = it->second.commandURL.value_or("");
    } else {
      if (auto hello = helloDevices_.find(notice->uuid); hello != helloDevices_.end()) {
        hello->second.lastDetection = ServiceDescription::now();
        return;
      }
      // Only a Location on the sender itself is fetched, and only so many at once.
      if (!locationAllowed(*notice->location, fromAddress)) return;
      if (helloDevices_.size() >= kMaxPendingFetches) return;
      if (foundServices_.size() >= kMaxFoundServices) return;
      ServiceDescription record(fromAddress, notice->uuid);
      record.type = notice->type;
      record.port = kWebOSPort;
      record.serviceId = kServiceId;
      helloDevices_.emplace(notice->uuid, std::move(record));
    }
  }
  // Claims are decided with no lock of ours held (machines are looked up).
  if (claimOn) {
    claim(notice->uuid, fromAddress, notice->location, *claimOn);
    return;
  }
  getLocationData(*notice->location, notice->uuid, notice->type);
}

void SSDPDiscoveryProvider::fetchDescription(const std::string& location,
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
    if (transfer->tooLarge)
      done(
          Error{HttpClient::kErrorDomain, HttpClient::kErrorBodyTooLarge, "description too large"});
    else if (error)
      done(std::move(*error));
    else
      done(std::move(transfer->response));
  };
  auto stream = HttpClient::stream(io_, descriptionRequest(location), std::move(handlers));
  std::lock_guard lock(fetchesMutex_);
  if (!transfer->ended) fetches_.emplace(id, std::move(stream));
}

void SSDPDiscoveryProvider::getLocationData(const std::string& location, const std::string& uuid,
                                            const std::string& type) {
  uint64_t generation;
  {
    std::lock_guard lock(helloMutex_);
    generation = generation_;
  }
  std::weak_ptr<SSDPDiscoveryProvider> weak = weak_from_this();
  fetchDescription(location, [weak, uuid, type, generation](const Result<HttpResponse>& result) {
    auto self = weak.lock();
    if (!self) return;
    {
      std::lock_guard lock(self->helloMutex_);
      if (self->generation_ != generation) return;
    }
    self->descriptionArrived(uuid, type, result);
  });
}

void SSDPDiscoveryProvider::descriptionArrived(const std::string& uuid, const std::string& type,
                                               const Result<HttpResponse>& result) {
  std::optional<ServiceDescription> found;
  if (result && result.value().isSuccess()) {
    const HttpResponse& response = result.value();
    if (auto description = readDescription(response.body)) {
      std::scoped_lock lock(foundMutex_, helloMutex_);
      const auto pending = helloDevices_.find(uuid);
      if (pending != helloDevices_.end()) {
        ServiceDescription record = pending->second;
        record.type = type;
        record.friendlyName = description->friendlyName;
        record.modelName = description->modelName;
        record.modelNumber = description->modelNumber;
        record.modelDescription = description->modelDescription;
        record.manufacturer = description->manufacturer;
        record.locationXML = response.body;
        record.serviceList = std::move(description->serviceList);
        record.commandURL = response.effectiveUrl;
        record.locationResponseHeaders = response.headers;
        foundServices_[uuid] = record;
        found = std::move(record);
      }
    }
  }
  if (found) {
    // The first machine to hold the UUID takes it back from a later holder.
    admission_.noteListed(uuid, found->address.value_or(""));
    std::weak_ptr<SSDPDiscoveryProvider> weak = weak_from_this();
    MainQueue::post([weak, record = *found] {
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
  std::lock_guard lock(helloMutex_);
  helloDevices_.erase(uuid);
}

void SSDPDiscoveryProvider::claim(const std::string& uuid, const std::string& sender,
                                  const std::optional<std::string>& location,
                                  const std::string& known) {
  if (known.empty()) return;
  upnp::DeviceAdmission::Claim claim{uuid, uuid, sender, location.value_or(""), 0};
  switch (location ? admission_.admitClaim(std::move(claim), known)
                   : admission_.admitByebye(uuid, sender, known)) {
    case upnp::DeviceAdmission::ClaimVerdict::kCheck:
      startCheck(uuid, known);
      return;
    case upnp::DeviceAdmission::ClaimVerdict::kTakesBack:
      admission_.deviceGone(uuid);
      believe(uuid, known, sender, location.value_or(""));
      return;
    case upnp::DeviceAdmission::ClaimVerdict::kHeld:
    case upnp::DeviceAdmission::ClaimVerdict::kIgnored:
    case upnp::DeviceAdmission::ClaimVerdict::kDropped:
    case upnp::DeviceAdmission::ClaimVerdict::kRefused:
      return;
  }
}

void SSDPDiscoveryProvider::startCheck(const std::string& uuid, const std::string& known) {
  uint64_t generation;
  {
    std::lock_guard lock(helloMutex_);
    generation = generation_;
  }
  std::weak_ptr<SSDPDiscoveryProvider> weak = weak_from_this();
  // After the delay: a TV that says byebye as it goes has closed by then.
  auto timer = std::make_shared<boost::asio::steady_timer>(
      io_, std::chrono::nanoseconds(kIdentityCheckDelayNs));
  timer->async_wait([weak, timer, uuid, known, generation](const boost::system::error_code& error) {
    auto self = weak.lock();
    if (error || !self) return;
    {
      std::lock_guard lock(self->helloMutex_);
      if (self->generation_ != generation) return;
    }
    self->fetchDescription(known, [weak, uuid, known](const Result<HttpResponse>& result) {
      if (auto self = weak.lock()) self->identityChecked(uuid, known, result);
    });
  });
}

void SSDPDiscoveryProvider::identityChecked(const std::string& uuid, const std::string& known,
                                            const Result<HttpResponse>& result) {
  using Answer = upnp::DeviceAdmission::CheckAnswer;
  Answer answer = Answer::kSilent;
  {
    std::lock_guard lock(foundMutex_);
    const auto it = foundServices_.find(uuid);
    // Gone or found again meanwhile (a stop, another check).
    if (it == foundServices_.end() || it->second.commandURL != known) answer = Answer::kGone;
  }
  if (answer != Answer::kGone && result && result.value().isSuccess())
    if (auto description = readDescription(result.value().body);
        description && description->udn == "uuid:" + uuid)
      answer = Answer::kAnswers;
  auto outcome = admission_.checkEnded(uuid, known, answer);
  for (const auto& refused : outcome.refused) {
    std::string line = "WARNING: ";
    if (refused.location.empty())
      line += "a byebye";
    else
      line.append("an announcement at ").append(refused.location);
    line.append(" for webOS TV ").append(uuid).append(" (from ").append(refused.claimant);
    line.append(") refused: it still answers at ").append(known);
    KSTNLog(this, line);
  }
  if (outcome.believed)
    believe(uuid, known, outcome.believed->claimant, outcome.believed->location);
  startHeldChecks();
}

void SSDPDiscoveryProvider::believe(const std::string& uuid, const std::string& known,
                                    const std::string& sender, const std::string& location) {
  std::optional<ServiceDescription> lost;
  {
    std::lock_guard lock(foundMutex_);
    const auto it = foundServices_.find(uuid);
    if (it == foundServices_.end() || it->second.commandURL != known) return;
    lost = std::move(it->second);
    foundServices_.erase(it);
  }
  notifyDelegateOfLostService(*lost);
  if (location.empty()) return;
  // Moved: the new Location is fetched as a new TV's.
  {
    std::scoped_lock lock(foundMutex_, helloMutex_);
    if (foundServices_.count(uuid) || helloDevices_.count(uuid) ||
        helloDevices_.size() >= kMaxPendingFetches)
      return;
    ServiceDescription record(sender, uuid);
    record.type = kServiceFilter;
    record.port = kWebOSPort;
    record.serviceId = kServiceId;
    helloDevices_.emplace(uuid, std::move(record));
  }
  getLocationData(location, uuid, kServiceFilter);
}

void SSDPDiscoveryProvider::startHeldChecks() {
  for (const auto& uuid : admission_.checksToStart()) {
    std::string known;
    {
      std::lock_guard lock(foundMutex_);
      if (auto it = foundServices_.find(uuid); it != foundServices_.end())
        known = it->second.commandURL.value_or("");
    }
    if (known.empty()) {
      (void)admission_.checkEnded(uuid, known, upnp::DeviceAdmission::CheckAnswer::kGone);
      continue;
    }
    startCheck(uuid, known);
  }
}

void SSDPDiscoveryProvider::notifyDelegateOfLostService(const ServiceDescription& service) {
  if (service.type != kServiceFilter) return;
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
