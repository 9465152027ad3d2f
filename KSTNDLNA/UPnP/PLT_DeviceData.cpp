/*
 * Turns a UPnP device description into a tree of device records and answers look-ups on it.
 * Parsing checks the document's root, settles the URL base, and then fills one record per device
 * element, recursing into embedded devices while a shared tally bounds the whole tree. The URL
 * base must be set before services are added, because their URLs are resolved against it, and
 * absolute ones are moved to its host. Changing the services or embedded devices draws a new
 * config id, which parsing finally replaces with the description's own. The look-ups hand out bare
 * service pointers that stay owned by their device.
 */
#include "KSTNDLNA/UPnP/PLT_DeviceData.h"

#include "KSTNCommon/KSTNLog.h"
#include "KSTNDLNA/UPnP/PltFootprint.h"
#include "KSTNDLNA/UPnP/PltReaders.h"
#include "KSTNDLNA/UPnP/PltXml.h"
#include "platform/Clock.h"
#include "platform/SecureRandom.h"

namespace kst::upnp {
namespace {

// Strips spaces, tabs, line breaks and other control bytes from both ends and leaves the inside
// alone. The cast matters where char is signed: bytes from 0x80 up would be negative there,
// compare as below a space, and be cut off.
std::string trimmedUrlText(std::string_view s) {
  while (!s.empty() && static_cast<unsigned char>(s.front()) <= ' ') s.remove_prefix(1);
  while (!s.empty() && static_cast<unsigned char>(s.back()) <= ' ') s.remove_suffix(1);
  return std::string(s);
}

// Cuts 32 hex digits into the usual 8-4-4-4-12 groups, which start at offsets 0, 8, 12, 16 and 20.
std::string generatedUuid() {
  std::string hex = secureRandomHex(32);
  return hex.substr(0, 8) + "-" + hex.substr(8, 4) + "-" + hex.substr(12, 4) + "-" +
         hex.substr(16, 4) + "-" + hex.substr(20, 12);
}

// A missing, overlong or malformed number reads as 0, so a faulty icon size does not fail the
// whole description. In GetIconUrl a 0 passes whatever size or depth limit is given.
int32_t readInt(pugi::xml_node parent, std::string_view tag, const PltXmlNs& ns) {
  int32_t value = 0;
  auto text = PltXml::ChildText(parent, tag, ns, PLT_DeviceData::kMaxTextBytes);
  if (!text || NPT_ParseInteger32(*text, value) != NPT_SUCCESS) return 0;
  return value;
}

}  // namespace

// An empty `uuid` gets a random one, so that a record made before its description is read still
// has an identity. SetDescriptionDevice later replaces it with the UDN.
PLT_DeviceData::PLT_DeviceData(NPT_HttpUrl descriptionUrl, std::string uuid, int64_t leaseSec,
                               std::string deviceType, std::string friendlyName, int64_t nowNs)
    : uuid_(uuid.empty() ? generatedUuid() : std::move(uuid)),
      descriptionUrl_(std::move(descriptionUrl)),
      deviceType_(std::move(deviceType)),
      friendlyName_(std::move(friendlyName)) {
  SetLeaseTime(leaseSec, nowNs);
  // Read back from the lease and not taken from `nowNs`: that may be 0, for which SetLeaseTime has
  // put in the current time. Both stamps thus start out equal.
  SetAnswered(leaseLastUpdateNs_.load());
  if (descriptionUrl_.IsValid()) (void)SetURLBase(descriptionUrl_);
  UpdateConfigId();
}

PLT_DeviceData::~PLT_DeviceData() = default;

// ---- description parsing ----

NPT_Result PLT_DeviceData::SetDescription(PLT_DeviceDataReference& device, int64_t leaseSec,
                                          const NPT_HttpUrl& descriptionUrl,
                                          std::string_view description,
                                          const NPT_HttpRequestContext& context, int64_t nowNs,
                                          std::string* refusal) {
  // A null `device` gets a new record, and the caller's reference keeps it even when the parsing
  // below fails. The result, not the reference, tells whether the description was taken.
  if (!device)
    device =
        std::make_shared<PLT_DeviceData>(descriptionUrl, std::string(), leaseSec, "", "", nowNs);

  PltXmlDocument doc;
  if (doc.Parse(description, PltXmlLimits{kMaxDescriptionBytes, 64, 50'000}) != NPT_SUCCESS)
    return NPT_ERROR_INVALID_SYNTAX;
  pugi::xml_node root = doc.Root();
  // Both the name and the namespace must fit; a root element without a namespace is refused too.
  if (PltXml::LocalName(root) != "root" ||
      PltXml::Namespace(root) != std::optional<std::string>(kDeviceNamespace))
    return NPT_FAILURE;
  const PltXmlNs ns = PltXmlNs::Exact(kDeviceNamespace);

  bool baseSet = false;
  if (auto baseText = PltXml::ChildText(root, "URLBase", ns, kMaxTextBytes)) {
    NPT_HttpUrl base(trimmedUrlText(*baseText));
    if (base.IsValid()) {
      if ((base.GetHost() == "localhost" || base.GetHost() == "127.0.0.1") &&
          !context.remoteAddress.empty())
        base.SetHost(context.remoteAddress);
      // A base naming another host than the one that sent the description
      // would send our requests elsewhere: keep the description's own.
      const bool sender =
          base.GetHost() == descriptionUrl.GetHost() ||
          (!context.remoteAddress.empty() && base.GetHost() == context.remoteAddress);
      if (sender) {
        baseSet = device->SetURLBase(base) == NPT_SUCCESS;
      } else {
        KSTNLogf(nullptr, "WARNING: [UPnP] URLBase %s ignored: not the address of %s",
                 base.ToString().c_str(), descriptionUrl.ToString().c_str());
      }
    }
  }
  // Without a usable URLBase, the place where the description was fetched serves as the base. This
  // has to happen before the device element is read, since AddService resolves URLs against the
  // base.
  if (!baseSet && descriptionUrl.IsValid()) (void)device->SetURLBase(descriptionUrl);

  NPT_Result result = NPT_FAILURE;
  // One tally serves the whole description, so the limits on services and embedded devices hold
  // for the tree and not for each device.
  Tally tally{.refusal = refusal};
  if (pugi::xml_node deviceElement = PltXml::GetChild(root, "device", ns))
    result = SetDescriptionDevice(device, deviceElement, context, 0, tally);
  else
    return NPT_FAILURE;

  // Set after the device element has been read, because each service or embedded device added
  // there draws a random id. Without a valid configId attribute it stays 0.
  device->configId_ = 0;
  if (pugi::xml_attribute a = PltXml::GetAttribute(root, "configId", PltXmlNs::None())) {
    int32_t id = 0;
    if (NPT_ParseInteger32(a.value(), id) == NPT_SUCCESS)
      device->configId_ = static_cast<uint32_t>(id);
  }
  return result;
}

NPT_Result PLT_DeviceData::SetDescriptionDevice(PLT_DeviceDataReference& device,
                                                pugi::xml_node deviceElement,
                                                const NPT_HttpRequestContext& context) {
  // Starts a fresh tally, so the counts cover this element and what lies below it, and no refusal
  // text is written. The URL base must already be set on `device`.
  Tally tally;
  return SetDescriptionDevice(device, deviceElement, context, 0, tally);
}

// Fills the record as it reads, so a failure part-way leaves the values read so far in place.
// Callers should discard a record for which this did not succeed.
NPT_Result PLT_DeviceData::SetDescriptionDevice(PLT_DeviceDataReference& device,
                                                pugi::xml_node element,
                                                const NPT_HttpRequestContext& context,
                                                unsigned depth, Tally& tally) {
  if (!device || !element) return NPT_ERROR_INVALID_PARAMETERS;
  // Writes the reason, if the caller asked for one, and gives the result to return with it, so
  // that each limit below needs a single statement.
  const auto beyond = [&](size_t bound, const char* what) {
    if (tally.refusal) *tally.refusal = "more than " + std::to_string(bound) + " " + what;
    return NPT_ERROR_OUT_OF_RANGE;
  };
  PLT_DeviceData& d = *device;
  // The local address on which the description arrived. PLT_CtrlPoint::Subscribe needs the
  // device's local interface for its call-back and fails when that is empty.
  d.localIfaceIp_ = context.localAddress;
  // The children are looked up in the namespace of the device element itself, so elements of the
  // same name from another namespace are not mistaken for them.
  const PltXmlNs ns = PltXmlNs::SameAs(element);
  auto text = [&](std::string_view tag) {
    return PltXml::ChildText(element, tag, ns, kMaxTextBytes);
  };

  // The type and the UDN are required, and a description without either fails. The texts after
  // them are optional and fall back to an empty string.
  auto type = text("deviceType");
  if (!type) return NPT_FAILURE;
  d.deviceType_ = std::move(*type);
  auto udn = text("UDN");
  if (!udn) return NPT_FAILURE;
  // "uuid:1234" is stored as "1234", and a UDN without the prefix is kept whole. Look-ups by UUID
  // therefore take the bare form.
  d.uuid_ = udn->rfind("uuid:", 0) == 0 ? udn->substr(5) : std::move(*udn);

  d.friendlyName_ = text("friendlyName").value_or("");
  d.manufacturer_ = text("manufacturer").value_or("");
  d.manufacturerUrl_ = text("manufacturerURL").value_or("");
  d.modelDescription_ = text("modelDescription").value_or("");
  d.modelName_ = text("modelName").value_or("");
  d.modelUrl_ = text("modelURL").value_or("");
  d.modelNumber_ = text("modelNumber").value_or("");
  d.serialNumber_ = text("serialNumber").value_or("");
  d.presentationUrl_ = text("presentationURL").value_or("");
  // These two are accepted in any namespace, unlike the standard elements above.
  d.screenResolution_ =
      PltXml::ChildText(element, "X_ScreenResolution", PltXmlNs::Any(), kMaxTextBytes).value_or("");
  d.productCap_ =
      PltXml::ChildText(element, "ProductCap", PltXmlNs::Any(), kMaxTextBytes).value_or("");

  if (pugi::xml_node list = PltXml::GetChild(element, "iconList", ns)) {
    for (pugi::xml_node icon = list.first_child(); icon; icon = icon.next_sibling()) {
      // Text between the elements and foreign elements are skipped; an icon with parts missing is
      // still kept, and GetIconUrl passes over those without a URL.
      if (!PltXml::IsElement(icon, "icon", ns)) continue;
      PLT_DeviceIcon entry;
      entry.mimetype = PltXml::ChildText(icon, "mimetype", ns, kMaxTextBytes).value_or("");
      entry.url = PltXml::ChildText(icon, "url", ns, kMaxTextBytes).value_or("");
      entry.width = readInt(icon, "width", ns);
      entry.height = readInt(icon, "height", ns);
      entry.depth = readInt(icon, "depth", ns);
      d.icons_.push_back(std::move(entry));
    }
  }

  if (pugi::xml_node list = PltXml::GetChild(element, "serviceList", ns)) {
    for (pugi::xml_node s = list.first_child(); s; s = s.next_sibling()) {
      if (!PltXml::IsElement(s, "service", ns)) continue;
      // The old count is compared before it goes up, so exactly kMaxServices are accepted and the
      // next one is refused. With a limit of 2, the counts 0 and 1 pass, and the third service
      // meets 2.
      if (tally.services++ == kMaxServices) return beyond(kMaxServices, "services");
      auto child = [&](std::string_view tag) {
        return PltXml::ChildText(s, tag, ns, kMaxTextBytes).value_or("");
      };
      // The service gets a plain pointer back to this record. It is owned by the record, so the
      // pointer holds as long as the service stays there.
      auto service = std::make_unique<PLT_Service>(&d, child("serviceType"), child("serviceId"));
      service->SetSCPDURL(child("SCPDURL"));
      service->SetControlURL(child("controlURL"));
      service->SetEventSubURL(child("eventSubURL"));
      // One service with an empty type or id, or with a URL that cannot be resolved, fails the
      // whole description.
      if (NPT_Result r = d.AddService(std::move(service)); r != NPT_SUCCESS) return r;
    }
  }

  if (pugi::xml_node list = PltXml::GetChild(element, "deviceList", ns)) {
    for (pugi::xml_node e = list.first_child(); e; e = e.next_sibling()) {
      if (!PltXml::IsElement(e, "device", ns)) continue;
      // The root device has depth 0, so children at depth kMaxEmbeddedDepth are the last ones
      // accepted. The bound also limits how deep this method calls itself.
      if (depth + 1 > kMaxEmbeddedDepth)
        return beyond(kMaxEmbeddedDepth, "levels of embedded devices");
      if (tally.embedded++ == kMaxEmbeddedDevices)
        return beyond(kMaxEmbeddedDevices, "embedded devices");
      // The child shares the parent's description URL and lease, including the time of the last
      // update, so both run out together. Its random UUID lasts only until its own UDN is read.
      auto child = std::make_shared<PLT_DeviceData>(
          d.descriptionUrl_, std::string(), d.GetLeaseTime(), "", "", d.GetLeaseTimeLastUpdate());
      // The root's URL base holds for every URL of the description,
      // embedded devices included.
      (void)child->SetURLBase(d.urlBase_);
      // The child joins the tree only after it was read in full, so a refused one is never
      // attached. By then this record's UUID is final, which AddEmbeddedDevice copies into the
      // child as its parent.
      if (NPT_Result r = SetDescriptionDevice(child, e, context, depth + 1, tally);
          r != NPT_SUCCESS)
        return r;
      d.AddEmbeddedDevice(child);
    }
  }
  // Sums the memory this record itself holds on the heap, so it must come after the lists and
  // texts are filled. The services and embedded devices count here only as list entries;
  // GetFootprint adds their contents.
  size_t own =
      footprint::Heap(d.icons_) + footprint::Heap(d.services_) + footprint::Heap(d.embedded_);
  for (const auto& icon : d.icons_)
    own += footprint::Heap(icon.mimetype) + footprint::Heap(icon.url);
  for (const std::string* text :
       {&d.manufacturer_, &d.manufacturerUrl_, &d.modelDescription_, &d.modelName_, &d.modelNumber_,
        &d.modelUrl_, &d.serialNumber_, &d.presentationUrl_, &d.screenResolution_, &d.productCap_,
        &d.uuid_, &d.deviceType_, &d.friendlyName_})
    own += footprint::Heap(*text);
  d.ownFootprint_ = own;
  return NPT_SUCCESS;
}

size_t PLT_DeviceData::GetFootprint() const {
  // The record and its shared_ptr's control block, made together.
  size_t bytes = footprint::Block(sizeof(PLT_DeviceData) + 2 * sizeof(void*)) + ownFootprint_;
  // Services and embedded devices are asked each time, the latter recursively, so the sum covers
  // the whole tree below this record.
  for (const auto& service : services_) bytes += service->GetFootprint();
  for (const auto& embedded : embedded_) bytes += embedded->GetFootprint();
  return bytes;
}

NPT_Result PLT_DeviceData::SetApplicationUrl(PLT_DeviceDataReference& device,
                                             std::string_view url) {
  // A null device is not an error here: nothing is set and the call still succeeds.
  if (device) device->SetApplicationUrl(url);
  return NPT_SUCCESS;
}

// ---- URLs ----

std::string PLT_DeviceData::GetDescriptionUrl(std::string_view ipAddress) const {
  // Works on a copy, so naming another host for one caller does not change the stored URL. An
  // empty address leaves the host as it is.
  NPT_HttpUrl url = descriptionUrl_;
  if (!ipAddress.empty()) url.SetHost(ipAddress);
  return url.ToString(true);
}

// Reduces the URL to the directory that relative URLs start from, and drops the query and the
// fragment.
NPT_Result PLT_DeviceData::SetURLBase(const NPT_HttpUrl& url) {
  urlBase_.SetScheme(url.GetScheme());
  urlBase_.SetPort(url.GetPort());
  // A URL without a host keeps the host set earlier.
  if (!url.GetHost().empty()) urlBase_.SetHost(url.GetHost());
  std::string path = url.GetPath();
  // "/dev/desc.xml" is cut to "/dev/", while "/dev/" stays as it is. NormalizeURL relies on the
  // closing slash when it appends a relative path.
  if (path.empty() || path.back() != '/') {
    auto slash = path.rfind('/');
    if (slash == std::string::npos) return NPT_FAILURE;
    path.resize(slash + 1);
  }
  urlBase_.SetPath(path);
  urlBase_.SetQuery("");
  urlBase_.SetFragment("");
  // The base is whole once it has a host; Parse() marks validity.
  (void)urlBase_.Parse(urlBase_.ToString());
  return NPT_SUCCESS;
}

NPT_Result PLT_DeviceData::SetDescriptionUrl(const NPT_HttpUrl& url) {
  // The base is tried first, so a URL that cannot serve as one leaves the description URL
  // unchanged. A base taken from the description's URLBase is replaced here.
  if (NPT_Result r = SetURLBase(url); r != NPT_SUCCESS) return r;
  descriptionUrl_ = url;
  return NPT_SUCCESS;
}

// Resolves a URL as written in the description. With the base path "/dev/", "ctl" becomes
// "/dev/ctl" and "/ctl" stays "/ctl", both on the base's host and port. An invalid URL comes back
// when the text cannot be resolved, so callers must test IsValid().
NPT_HttpUrl PLT_DeviceData::NormalizeURL(std::string_view written) const {
  // Pretty-printed descriptions put line breaks around their URLs.
  const std::string trimmed = trimmedUrlText(written);
  const std::string_view text = trimmed;
  if (text.rfind("http://", 0) == 0) {
    NPT_HttpUrl url(text);
    // Requests go only to the device's own address.
    if (url.IsValid() && !urlBase_.GetHost().empty() && url.GetHost() != urlBase_.GetHost())
      url.SetHost(urlBase_.GetHost());
    return url;
  }
  NPT_HttpUrl url = urlBase_;
  const std::string pathPlus = !text.empty() && text.front() == '/'
                                   ? std::string(text)
                                   : urlBase_.GetPath() + std::string(text);
  if (url.SetPathPlus(pathPlus) != NPT_SUCCESS) return NPT_HttpUrl();
  return url;
}

// Picks the largest icon that fits. An empty `mimetype` and limits of 0 or less mean no
// restriction, and an empty string is returned when nothing fits.
std::string PLT_DeviceData::GetIconUrl(std::string_view mimetype, int32_t maxSize,
                                       int32_t maxDepth) const {
  PLT_DeviceIcon best;
  for (const auto& icon : icons_) {
    if (!mimetype.empty() && icon.mimetype != mimetype) continue;
    if (maxSize > 0 && (icon.width > maxSize || icon.height > maxSize)) continue;
    if (maxDepth > 0 && icon.depth > maxDepth) continue;
    if (icon.url.empty()) continue;
    // An icon smaller in either direction never replaces the best so far, whatever its depth.
    if (icon.width < best.width || icon.height < best.height) continue;
    // Going from 48x48 to 120x120 counts as larger even if the depth drops. Between two icons of
    // 48x48, the one with depth 24 beats the one with 16, and on a full tie the earlier one stays.
    const bool larger = icon.width > best.width && icon.height > best.height;
    const bool deeper =
        (icon.width == best.width || icon.height == best.height) && icon.depth > best.depth;
    if (larger || deeper) best = icon;
  }
  if (best.url.empty()) return {};
  NPT_HttpUrl url = NormalizeURL(best.url);
  return url.IsValid() ? url.ToString() : std::string();
}

// ---- changes ----

NPT_Result PLT_DeviceData::SetLeaseTime(int64_t leaseSec, int64_t nowNs) {
  // A lease below the minimum, 0 and negative values included, is replaced by the default and not
  // raised to the minimum.
  if (leaseSec < PLT_Constants::kMinimumDeviceLeaseSec)
    leaseSec = PLT_Constants::kDefaultDeviceLeaseSec;
  leaseSec_.store(leaseSec);
  // A `nowNs` of 0 stands for "not given" and is replaced by the system clock's time.
  leaseLastUpdateNs_.store(nowNs != 0 ? nowNs : Clock::system().nowNs());
  return NPT_SUCCESS;
}

// Takes ownership in any case: a refused service is destroyed on return. Services with the same
// type or id are not looked for.
NPT_Result PLT_DeviceData::AddService(std::unique_ptr<PLT_Service> service) {
  if (!service || service->GetServiceType().empty() || service->GetServiceID().empty())
    return NPT_ERROR_INVALID_PARAMETERS;
  for (const std::string* url :
       {&service->GetSCPDURL(), &service->GetControlURL(), &service->GetEventSubURL()}) {
    // The resolved URL is used for the check alone; the service keeps its URL as written, and it
    // is resolved again when needed. The base must therefore be in place already, or relative URLs
    // would be refused.
    NPT_HttpUrl resolved = NormalizeURL(*url);
    if (!resolved.IsValid() || resolved.ToRequestString().empty())
      return NPT_ERROR_INVALID_PARAMETERS;
  }
  UpdateConfigId();
  services_.push_back(std::move(service));
  return NPT_SUCCESS;
}

NPT_Result PLT_DeviceData::RemoveService(PLT_Service* service,
                                         std::unique_ptr<PLT_Service>* removed) {
  for (auto it = services_.begin(); it != services_.end(); ++it) {
    if (it->get() != service) continue;
    // With `removed`, ownership goes to the caller; without it, the erase destroys the service and
    // the caller's pointer dangles. The move has to come before the erase.
    if (removed) *removed = std::move(*it);
    services_.erase(it);
    UpdateConfigId();
    return NPT_SUCCESS;
  }
  return NPT_ERROR_NO_SUCH_ITEM;
}

NPT_Result PLT_DeviceData::AddEmbeddedDevice(const PLT_DeviceDataReference& device) {
  if (!device) return NPT_ERROR_INVALID_PARAMETERS;
  // The link upwards is the parent's UUID and not a reference, so parent and child do not keep
  // each other alive. It is a copy, and it must be taken after this record's UUID is final.
  device->parentUuid_ = uuid_;
  UpdateConfigId();
  embedded_.push_back(device);
  return NPT_SUCCESS;
}

NPT_Result PLT_DeviceData::RemoveEmbeddedDevice(const PLT_DeviceDataReference& device) {
  for (auto it = embedded_.begin(); it != embedded_.end(); ++it) {
    // Compares the references themselves, so another record with the same UUID does not match.
    // Only direct children are searched.
    if (*it != device) continue;
    embedded_.erase(it);
    UpdateConfigId();
    return NPT_SUCCESS;
  }
  return NPT_ERROR_NO_SUCH_ITEM;
}

// Draws a number from 0 to 16777215 (24 bits) that always differs from the current one, so a
// change cannot go unnoticed. Should the draw repeat the current id, 5 becomes 4 and 0 becomes 1.
void PLT_DeviceData::UpdateConfigId() {
  uint32_t next = secureRandomUInt32() & 0xFFFFFFu;
  if (next == configId_) next = configId_ != 0 ? configId_ - 1 : 1;
  configId_ = next;
}

// ---- look-ups ----

namespace {

// Direct children first, then the same search inside each child, in order.
template <class Field>
NPT_Result findEmbedded(const PLT_DeviceData& device, std::string_view value, Field field,
                        PLT_DeviceDataReference& found) {
  // The device itself is not tested, so callers that may mean it must check it first. A direct
  // child wins over a deeper match, even one inside an earlier child.
  for (const auto& child : device.GetEmbeddedDevices()) {
    if (NPT_EqualsNoCase(field(*child), value)) {
      found = child;
      return NPT_SUCCESS;
    }
  }
  for (const auto& child : device.GetEmbeddedDevices())
    if (findEmbedded(*child, value, field, found) == NPT_SUCCESS) return NPT_SUCCESS;
  return NPT_FAILURE;
}

}  // namespace

NPT_Result PLT_DeviceData::FindEmbeddedDevice(std::string_view uuid,
                                              PLT_DeviceDataReference& device) const {
  // The accessor returns a reference, so comparing does not copy each UUID. `device` is written
  // only on a match.
  return findEmbedded(
      *this, uuid, [](const PLT_DeviceData& d) -> const std::string& { return d.GetUUID(); },
      device);
}

// The type must match in full apart from letter case; the closing "*" that FindServiceByType
// understands has no meaning here.
NPT_Result PLT_DeviceData::FindEmbeddedDeviceByType(std::string_view type,
                                                    PLT_DeviceDataReference& device) const {
  return findEmbedded(
      *this, type, [](const PLT_DeviceData& d) -> const std::string& { return d.GetType(); },
      device);
}

namespace {

template <class Match>
NPT_Result findService(const std::vector<std::unique_ptr<PLT_Service>>& services, Match match,
                       PLT_Service*& service) {
  // The first match wins. The pointer stays owned by the device and is valid while the service
  // remains in it; without a match `service` is left untouched.
  for (const auto& s : services) {
    if (match(*s)) {
      service = s.get();
      return NPT_SUCCESS;
    }
  }
  return NPT_ERROR_NO_SUCH_ITEM;
}

}  // namespace

// A closing "*" stands for any version: a type ending in "AVTransport:*" is cut to "AVTransport:"
// and matches both version 1 and version 2. Embedded devices are not searched.
NPT_Result PLT_DeviceData::FindServiceByType(std::string_view type, PLT_Service*& service) const {
  const bool anyVersion = !type.empty() && type.back() == '*';
  const std::string_view stem = anyVersion ? type.substr(0, type.size() - 1) : type;
  return findService(
      services_,
      [&](const PLT_Service& s) {
        return anyVersion ? NPT_StartsWithNoCase(s.GetServiceType(), stem)
                          : NPT_EqualsNoCase(s.GetServiceType(), type);
      },
      service);
}

NPT_Result PLT_DeviceData::FindServiceById(std::string_view id, PLT_Service*& service) const {
  return findService(
      services_, [&](const PLT_Service& s) { return NPT_EqualsNoCase(s.GetServiceID(), id); },
      service);
}

NPT_Result PLT_DeviceData::FindServiceByName(std::string_view name, PLT_Service*& service) const {
  return findService(
      services_, [&](const PLT_Service& s) { return NPT_EqualsNoCase(s.GetServiceName(), name); },
      service);
}

NPT_Result PLT_DeviceData::FindServiceByUrl(UrlKind kind, std::string_view url,
                                            PLT_Service*& service, bool recursive) const {
  const bool absolute = url.rfind("http://", 0) == 0;
  for (const auto& s : services_) {
    const std::string& own = kind == UrlKind::kScpd      ? s->GetSCPDURL()
                             : kind == UrlKind::kControl ? s->GetControlURL()
                                                         : s->GetEventSubURL();
    NPT_HttpUrl resolved = NormalizeURL(own);
    if (!resolved.IsValid()) continue;
    if (NPT_EqualsNoCase(absolute ? resolved.ToString() : resolved.ToRequestString(), url)) {
      service = s.get();
      return NPT_SUCCESS;
    }
  }
  // This device's own services come first, then each embedded device with all below it. `service`
  // is written only on a match.
  if (recursive)
    for (const auto& child : embedded_)
      if (child->FindServiceByUrl(kind, url, service, true) == NPT_SUCCESS) return NPT_SUCCESS;
  return NPT_FAILURE;
}

NPT_Result PLT_DeviceData::FindServiceBySCPDURL(std::string_view url, PLT_Service*& service,
                                                bool recursive) const {
  return FindServiceByUrl(UrlKind::kScpd, url, service, recursive);
}

NPT_Result PLT_DeviceData::FindServiceByControlURL(std::string_view url, PLT_Service*& service,
                                                   bool recursive) const {
  return FindServiceByUrl(UrlKind::kControl, url, service, recursive);
}

NPT_Result PLT_DeviceData::FindServiceByEventSubURL(std::string_view url, PLT_Service*& service,
                                                    bool recursive) const {
  return FindServiceByUrl(UrlKind::kEventSub, url, service, recursive);
}

// Copies of the types in the order in which the services were added, with repeated types kept;
// embedded devices are left out.
std::vector<std::string> PLT_DeviceData::serviceTypes() const {
  std::vector<std::string> types;
  types.reserve(services_.size());
  for (const auto& s : services_) types.push_back(s->GetServiceType());
  return types;
}

}  // namespace kst::upnp
