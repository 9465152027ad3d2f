/*
 * Reads a Cast receiver's XML description over HTTP, fills the device's identity from it and then
 * keeps asking for the same document to learn when the receiver stops answering. A fetch parses
 * the body, rejects one without enough content or an id, stores the names and starts the
 * heartbeat. Each heartbeat either queues the next one or reports the device offline and ends the
 * chain. The OCDevice supplies the address for each request, and the weakly held delegate takes
 * the offline report and the application details.
 */
#include "KSTNDLNA/Tessacast/ChromecastDevice.h"

#include <algorithm>

#include "KSTNCommon/KSTNLog.h"
#include "KSTNCommon/KSTNStringUtils.h"
#include "KSTNDLNA/Tessacast/OCCastFraming.h"
#include "KSTNDLNA/UPnP/PltXml.h"
#include "platform/HttpClient.h"
#include "platform/MainQueue.h"

namespace kst {

namespace {

namespace PltXml = upnp::PltXml;
using upnp::PltXmlNs;

const LogSender kSender = LogSender::forClass("ChromecastDevice");

// The description's GET, as discovery and the heartbeat both send it.
HttpRequest descriptionRequest(const std::string& url, int64_t timeoutMs) {
  HttpRequest request;
  request.url = url;
  request.connectTimeoutMs = timeoutMs;
  request.timeoutMs = timeoutMs;
  request.maxResponseBytes = CastDeviceDescription::kMaxBytes;
  // The answer has to come from the address asked, not from wherever a redirect points.
  request.followRedirects = false;
  return request;
}

}  // namespace

std::optional<CastDeviceDescription> CastDeviceDescription::parse(std::string_view xml) {
  if (xml.size() > kMaxBytes) return std::nullopt;
  upnp::PltXmlDocument document;
  upnp::PltXmlLimits limits;
  limits.maxBytes = kMaxBytes;
  limits.maxDepth = 16;
  limits.maxNodes = 4096;
  if (upnp::NPT_FAILED(document.Parse(xml, limits))) return std::nullopt;
  const auto root = document.Root();
  if (!root || PltXml::LocalName(root) != "root") return std::nullopt;
  const auto device = PltXml::GetChild(root, "device", PltXmlNs::Any());
  if (!device) return std::nullopt;
  CastDeviceDescription d;
  std::vector<std::string_view> names;
  for (auto child = device.first_child(); child; child = child.next_sibling()) {
    // Comments and text nodes are not entries; only elements count, and a repeated name counts
    // once.
    if (child.type() != pugi::node_element) continue;
    const auto name = PltXml::LocalName(child);
    if (std::find(names.begin(), names.end(), name) == names.end()) names.push_back(name);
  }
  // Example: a device element holding just a UDN gives 1, which fetchPlayerDetails turns down;
  // friendlyName plus UDN gives 2 and passes.
  d.entries = names.size() + (trimWhitespace(PltXml::Text(device)).empty() ? 0 : 1);
  auto text = [&](std::string_view tag) -> std::optional<std::string> {
    auto value = PltXml::ChildText(device, tag, PltXmlNs::Any(), kMaxTextBytes);
    if (!value) return std::nullopt;
    return trimWhitespace(*value);
  };
  d.friendlyName = text("friendlyName");
  d.modelName = text("modelName");
  d.manufacturer = text("manufacturer");
  d.udn = text("UDN");
  return d;
}

ChromecastDevice::ChromecastDevice(std::shared_ptr<OCDevice> device,
                                   std::weak_ptr<ChromecastDeviceDelegate> delegate)
    : gckDevice_(std::move(device)), delegate_(std::move(delegate)) {
  setAlias(std::string(kAlias));
  setMrType(kType);
}

std::optional<std::string> ChromecastDevice::descriptionURL(const std::string& ipAddress) {
  if (ipAddress.empty()) return std::nullopt;
  std::string host = ipAddress;
  if (host.find(':') != std::string::npos) {
    const auto percent = host.find('%');
    host = percent == std::string::npos
               ? "[" + host + "]"
               : "[" + host.substr(0, percent) + "%25" +
                     percentEncodeQueryValue(host.substr(percent + 1)) + "]";
  }
  return "http://" + host + ":" + std::to_string(kDescriptionPort) + "/ssdp/device-desc.xml";
}

std::string ChromecastDevice::extractFriendlyName(const CastDeviceDescription& d) {
  // The fallback covers only a missing element; a present but empty name is passed on empty.
  return d.friendlyName ? *d.friendlyName : "ChromeCast";
}

std::string ChromecastDevice::extractModelName(const CastDeviceDescription& d) {
  return d.modelName ? *d.modelName : "ChromeCast";
}

std::string ChromecastDevice::extractManufacturer(const CastDeviceDescription& d) {
  if (!d.manufacturer) return "AndroidTV";
  // The lower-cased copy serves the comparison only, so "Google Inc." is returned with its own
  // capitals, while any other maker becomes "AndroidTV".
  const auto l = toLowerASCII(*d.manufacturer);
  if (l.find("google") == std::string::npos && l.find("chromecast") == std::string::npos)
    return "AndroidTV";
  return *d.manufacturer;
}

std::optional<std::string> ChromecastDevice::extractUUID(const CastDeviceDescription& d) {
  if (!d.udn) return std::nullopt;
  std::string s = *d.udn;
  // Each search restarts at the beginning, so a repeated prefix goes too: "uuid:uuid:12ab" gives
  // "12ab". A bare "uuid:" gives an empty string, which fetchPlayerDetails treats as no id.
  for (auto at = s.find("uuid:"); at != std::string::npos; at = s.find("uuid:")) s.erase(at, 5);
  return trimWhitespace(s);
}

void ChromecastDevice::applyDescription(const CastDeviceDescription& d) {
  setFriendlyName(extractFriendlyName(d));
  setModelName(extractModelName(d));
  setManufacturer(extractManufacturer(d));
  setUuid(extractUUID(d));
  setHost(ipAddress());
}

void ChromecastDevice::fetchPlayerDetails(DetailsCompletion completion) {
  const auto url = descriptionURL(ipAddress());
  // Without an address nothing is requested and the completion is not called.
  if (!url) return;
  // Needs a device already owned by a shared_ptr; otherwise this throws. The captured pointer
  // keeps the device alive through the request.
  auto self = shared_from_this();
  WorkerPool::post([self, url = *url, completion = std::move(completion)] {
    auto response = HttpClient::perform(descriptionRequest(url, kDescriptionTimeoutMs));
    std::optional<CastDeviceDescription> description;
    if (response && response->isSuccess())
      description = CastDeviceDescription::parse(response->body);
    if (!description) {
      if (completion) completion(self, true);
      return;
    }
    // A receiver without an id cannot stand in the registry, which keys on it.
    if (description->entries <= 1 || extractUUID(*description).value_or("").empty()) {
      KSTNLog(kSender, "Cast receiver at " + self->ipAddress() +
                           " has no usable device description: not registered");
      return;
    }
    // The identity is complete before the heartbeat starts and before the completion is queued, so
    // the completion can read it.
    self->applyDescription(*description);
    KSTNLog(kSender, "Dictionary : friendlyName=\"" + extractFriendlyName(*description) +
                         "\" modelName=\"" + extractModelName(*description) + "\" manufacturer=\"" +
                         extractManufacturer(*description) + "\"");
    self->heartBeat();
    MainQueue::post([self, completion] {
      if (completion) completion(self, false);
    });
  });
}

void ChromecastDevice::heartBeat() {
  // Catches a heartbeat that was already queued when the stop came. Nothing in this class clears
  // the flag, so a stopped device stays stopped.
  if (heartbeatStopped_) return;
  auto self = shared_from_this();
  WorkerPool::post([self] {
    const auto url = descriptionURL(self->ipAddress());
    // No address means offline at once, without waiting for a second failure.
    bool offline = !url;
    if (url) {
      auto response = HttpClient::perform(descriptionRequest(*url, kHeartbeatTimeoutMs));
      // Any non-empty body counts as an answer, whatever its HTTP status, and resets the count.
      const bool data = response && !response->body.empty();
      if (data)
        self->heartBeatFailureCount_ = 0;
      else
        ++self->heartBeatFailureCount_;
      const bool readable = data && CastDeviceDescription::parse(response->body).has_value();
      // The first failure makes the count 1 and the heartbeat goes on; a second in a row makes it
      // 2 and the device is offline.
      offline = !readable && self->heartBeatFailureCount_ > 1;
    }
    // Checked again because the stop may come while the request runs; then neither a report nor
    // another heartbeat follows.
    if (self->heartbeatStopped_) return;
    if (offline) {
      KSTNLog(kSender, "Cast receiver at " + self->ipAddress() + " stopped answering");
      if (auto delegate = self->delegate_.lock()) delegate->deviceDidGoOffline(self->gckDevice_);
      return;
    }
    self->scheduleHeartbeat();
  });
}

void ChromecastDevice::scheduleHeartbeat() {
  auto self = shared_from_this();
  // Queued only after the previous request has finished, so requests of one chain never overlap
  // and the interval is added to the time each takes.
  MainQueue::postAfter(kHeartbeatIntervalNs, [self] { self->heartBeat(); });
}

bool ChromecastDevice::sendAppInformationUpdate(const nlohmann::json& info) {
  // Works on a copy, leaving the caller's object alone. Anything but an object is replaced by an
  // empty one, so null still sends {"action":"appupdate"}.
  nlohmann::json update = info.is_object() ? info : nlohmann::json::object();
  update["action"] = "appupdate";
  auto text = cast::WriteJson(update);
  if (!text) {
    KSTNLog(kSender, "Got an error: the application information is no JSON text");
    return false;
  }
  KSTNLog(kSender, *text);
  if (auto delegate = delegate_.lock()) delegate->sendAppDetails(*text);
  // True says the text could be written, not that a delegate was there to take it.
  return true;
}

bool ChromecastDevice::isEqual(const std::shared_ptr<KSTNRendererDevice>& other) const {
  if (other.get() == this) return true;
  auto cast = std::dynamic_pointer_cast<ChromecastDevice>(other);
  // Two devices without an OCDevice are equal only when they are the same object.
  return cast && gckDevice_ && cast->gckDevice_ == gckDevice_;
}

}  // namespace kst
