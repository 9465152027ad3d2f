/*
 * Stores what is known about one renderer and answers questions that combine stored fields with
 * rules for certain device families. The string and list accessors lock the record for one field
 * at a time; setting the friendly name or the location also refreshes a derived field under the
 * same lock. Answers such as proxy use, HLS support and URL length are built on those accessors,
 * so they must be called without the lock held: the mutex is not recursive. The selected device
 * comes from a process-wide provider with its own mutex.
 */
#include "KSTNModel/KSTNRendererDevice.h"
#include "KSTNModel/KSTNFamilyTraits.h"

#include <boost/url/parse.hpp>

#include "KSTNCommon/KSTNStringUtils.h"
#include "platform/StringFormat.h"

namespace kst {
namespace {

// Guards the provider slot below, not the call of the provider itself.
std::mutex gProviderMutex;
// The function object is allocated once and not destroyed, so it stays usable while other static
// objects are torn down at exit.
std::function<std::shared_ptr<KSTNRendererDevice>()>& currentDeviceProvider() {
  static auto* provider = new std::function<std::shared_ptr<KSTNRendererDevice>()>;
  return *provider;
}

// A missing string becomes an empty one. The cast to unsigned char is needed because toupper is
// undefined for negative char values, which non-ASCII bytes can be.
std::string upper(const std::optional<std::string>& s) {
  std::string out = s.value_or("");
  for (char& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

bool containsIgnoringCase(const std::optional<std::string>& s, std::string_view needle) {
  return s && containsString(*s, needle, false);
}

// The first word of the name: the part before the first blank or tab.
std::string firstWord(const std::string& name) { return name.substr(0, name.find_first_of(" \t")); }

const char* yesNo(bool b) { return b ? "yes" : "no"; }

}  // namespace

// Yields the host without the port. The text must be a full URI: one without a scheme fails to
// parse, and one without an authority part has no host to give. An empty host also counts as
// missing, so callers need to test one case only.
KSTNRendererDevice::String KSTNRendererDevice::hostOfURL(const String& text) {
  if (!text) return std::nullopt;
  auto url = boost::urls::parse_uri(*text);
  if (!url || !url->has_authority()) return std::nullopt;
  std::string host = url->host_address();
  if (host.empty()) return std::nullopt;
  return host;
}

KSTNRendererDevice::KSTNRendererDevice() : supportedCodecs_{KSTNCodec::defaultCodec()} {}

// Delegates to the default constructor first, so the codec list starts with the default codec here
// too. Unlike that constructor, this one turns the stored native HLS flag on. The host and the
// short name are filled in by the location and friendly name setters.
KSTNRendererDevice::KSTNRendererDevice(String friendlyName, String modelName, String modelNumber,
                                       String location, String uuid, String iconURL)
    : KSTNRendererDevice() {
  setFriendlyName(std::move(friendlyName));
  setModelName(std::move(modelName));
  setModelNumber(std::move(modelNumber));
  setIconURL(std::move(iconURL));
  setUuid(std::move(uuid));
  setLocation(std::move(location));
  supportsNativeHLS_ = true;
  connectionPermissionState_.set(KSTNConnectionPermissionStateNotAsked);
}

void KSTNRendererDevice::initWithProperties(const nlohmann::json&) {}

// Copies the provider under the lock and runs it after the lock is released. A provider that takes
// other locks, or installs a new provider, therefore cannot deadlock on this mutex.
std::shared_ptr<KSTNRendererDevice> KSTNRendererDevice::currentDevice() {
  std::function<std::shared_ptr<KSTNRendererDevice>()> provider;
  {
    std::lock_guard lock(gProviderMutex);
    provider = currentDeviceProvider();
  }
  return provider ? provider() : nullptr;
}

void KSTNRendererDevice::setCurrentDeviceProvider(
    std::function<std::shared_ptr<KSTNRendererDevice>()> provider) {
  std::lock_guard lock(gProviderMutex);
  currentDeviceProvider() = std::move(provider);
}

// Accessor pair for a field that is stored as given, with nothing derived from it. The getter
// returns a copy made under the lock, so a later setter call cannot change what the caller holds.
// Fields whose setter does more are written out by hand below.
#define KST_STRING_FIELD(Getter, Setter, member)                  \
  KSTNRendererDevice::String KSTNRendererDevice::Getter() const { \
    std::lock_guard lock(mutex_);                                 \
    return member;                                                \
  }                                                               \
  void KSTNRendererDevice::Setter(String value) {                 \
    std::lock_guard lock(mutex_);                                 \
    member = std::move(value);                                    \
  }

KST_STRING_FIELD(uuid, setUuid, uuid_)
KST_STRING_FIELD(modelName, setModelName, modelName_)
KST_STRING_FIELD(modelDescription, setModelDescription, modelDescription_)
KST_STRING_FIELD(manufacturer, setManufacturer, manufacturer_)
KST_STRING_FIELD(alias, setAlias, alias_)
KST_STRING_FIELD(host, setHost, host_)
KST_STRING_FIELD(productCap, setProductCap, productCap_)
KST_STRING_FIELD(modelNumber, setModelNumber, modelNumber_)
KST_STRING_FIELD(manufacturerURL, setManufacturerURL, manufacturerURL_)
KST_STRING_FIELD(modelURL, setModelURL, modelURL_)
#undef KST_STRING_FIELD

KSTNRendererDevice::String KSTNRendererDevice::friendlyName() const {
  std::lock_guard lock(mutex_);
  return friendlyName_;
}

void KSTNRendererDevice::setFriendlyName(String value) {
  std::lock_guard lock(mutex_);
  // An unchanged name leaves both fields as they are.
  if (value == friendlyName_) return;
  // Must run before the move below, which empties the source. "Living Room" gives "Living"; a name
  // without blanks is taken whole, and one that starts with a blank gives an empty short name
  // rather than a missing one.
  shortName_ = value ? std::optional(firstWord(*value)) : std::nullopt;
  friendlyName_ = std::move(value);
}

KSTNRendererDevice::String KSTNRendererDevice::shortName() const {
  std::lock_guard lock(mutex_);
  return shortName_;
}

KSTNRendererDevice::String KSTNRendererDevice::location() const {
  std::lock_guard lock(mutex_);
  return location_;
}

void KSTNRendererDevice::setLocation(String value) {
  std::lock_guard lock(mutex_);
  // Setting the same location again keeps a host that was stored through setHost in the meantime;
  // a different location replaces it.
  if (value == location_) return;
  // Derived before the move, while the value is still intact. A location that is missing or does
  // not parse clears the host.
  host_ = hostOfURL(value);
  location_ = std::move(value);
}

KSTNRendererDevice::String KSTNRendererDevice::iconURL() const {
  std::lock_guard lock(mutex_);
  return iconURL_;
}

// The text is stored unchecked, and the result is true whatever the value.
bool KSTNRendererDevice::setIconURL(String value) {
  std::lock_guard lock(mutex_);
  iconURL_ = std::move(value);
  return true;
}

KSTNRendererDevice::String KSTNRendererDevice::applicationURL() const {
  std::lock_guard lock(mutex_);
  return applicationURL_;
}

bool KSTNRendererDevice::setApplicationURL(String value) {
  std::lock_guard lock(mutex_);
  applicationURL_ = std::move(value);
  return true;
}

std::string KSTNRendererDevice::resolution() const {
  std::lock_guard lock(mutex_);
  return resolution_;
}

void KSTNRendererDevice::setResolution(std::string value) {
  std::lock_guard lock(mutex_);
  resolution_ = std::move(value);
}

std::vector<const KSTNCodec*> KSTNRendererDevice::supportedCodecs() const {
  std::lock_guard lock(mutex_);
  return supportedCodecs_;
}

// The vector holds plain pointers and the record does not delete the codecs, so they have to
// outlive it and the copies its getter hands out.
void KSTNRendererDevice::setSupportedCodecs(std::vector<const KSTNCodec*> value) {
  std::lock_guard lock(mutex_);
  supportedCodecs_ = std::move(value);
}

std::vector<std::string> KSTNRendererDevice::supportedContainers() const {
  std::lock_guard lock(mutex_);
  return supportedContainers_;
}

void KSTNRendererDevice::setSupportedContainers(std::vector<std::string> value) {
  std::lock_guard lock(mutex_);
  supportedContainers_ = std::move(value);
}

std::vector<std::string> KSTNRendererDevice::supportedProtocols() const {
  std::lock_guard lock(mutex_);
  return supportedProtocols_;
}

void KSTNRendererDevice::setSupportedProtocols(std::vector<std::string> value) {
  std::lock_guard lock(mutex_);
  supportedProtocols_ = std::move(value);
}

std::optional<ProtocolInfo> KSTNRendererDevice::protocolInfo() const {
  std::lock_guard lock(mutex_);
  return protocolInfo_;
}

void KSTNRendererDevice::setProtocolInfo(std::optional<ProtocolInfo> value) {
  std::lock_guard lock(mutex_);
  protocolInfo_ = std::move(value);
}

// Decided by the uuid alone; the value stored by setMrType is not consulted. A missing uuid
// compares unequal to "iOS" and so gives the DLNA type.
int32_t KSTNRendererDevice::mrType() const {
  return uuid() == kIOSUUID ? KSTNMediaRendererTypeLocal : KSTNMediaRendererTypeDLNA;
}

std::optional<bool> KSTNRendererDevice::isIOSDevice() const { return uuid() == kIOSUUID; }

// A record without uuid answers false, not an empty optional. The comparison is case-sensitive.
std::optional<bool> KSTNRendererDevice::matchesUUID(const std::string& uuid) const {
  auto own = this->uuid();
  return own && *own == uuid;
}

// Finds the word anywhere in the text and in any case, so "smartTizenTV" matches; a missing text
// does not.
bool KSTNRendererDevice::tizen(const String& productCap) {
  return upper(productCap).find("TIZEN") != std::string::npos;
}

// The family rules can only turn the answer on: clearing the stored flag has no effect for a
// device they match. The alias has to equal "FIRETV" as a whole, in any case.
bool KSTNRendererDevice::supportsNativeHLS() const {
  if (tizen(productCap())) return true;
  if (upper(alias()) == "FIRETV") return true;
  return supportsNativeHLS_;
}

// The Tizen limit wins over a stored value, even a smaller one. A URL of 300 characters is thus
// too long for a Tizen TV but fits the default of 5000.
int32_t KSTNRendererDevice::maxDLNAURLLength() const {
  return tizen(productCap()) ? kTizenMaxDLNAURLLength : maxDLNAURLLength_.load();
}

// The order of the tests is the rule: the Tizen and FIRETV exclusions come first, so neither the
// name rule nor a stored true can bring the proxy back for them. The stored flag decides only when
// no family rule applies.
bool KSTNRendererDevice::needsProxy() const {
  if (tizen(productCap())) return false;
  // Read once, so both alias tests see the same value even if another thread sets it in between.
  const String a = alias();
  if (containsIgnoringCase(a, "FIRETV")) return false;
  if (a && family::needsProxyByName(*a)) return true;
  return needsProxy_;
}

// Each getter locks and unlocks on its own, so a setter on another thread may land between two
// entries; the result is not a single snapshot. Holding the lock across the whole method would
// deadlock. The getters that are virtual answer for the derived class.
nlohmann::json KSTNRendererDevice::descriptionDict() const {
  nlohmann::json d = nlohmann::json::object();
  d["class"] = className();
  d["friendlyName"] = nullToString(friendlyName());
  d["modelName"] = nullToString(modelName());
  d["modelNumber"] = nullToString(modelNumber());
  d["location"] = nullToString(location());
  d["iconURL"] = nullToString(iconURL());
  d["alias"] = nullToString(alias());
  d["uuid"] = nullToString(uuid());
  d["manufacturer"] = nullToString(manufacturer());
  d["modelURL"] = nullToString(modelURL());
  d["modelDescription"] = nullToString(modelDescription());
  d["shortName"] = nullToString(shortName());
  d["host"] = nullToString(host());
  d["resolution"] = resolution();
  d["name"] = nullToString(name());
  // Written as text like the other entries, so a reader has to convert it back to a number.
  d["priority"] = std::to_string(priority());
  // Records the computed answer, family rules included, not the stored flag.
  d["needsProxy"] = yesNo(needsProxy());
  d["useRenderingControlService"] = yesNo(useRenderingControlService());
  d["canControlVolume"] = yesNo(canControlVolume());
  d["canMute"] = yesNo(canMute());
  d["hasReceivedServicesData"] = yesNo(hasReceivedServicesData());
  return d;
}

std::string KSTNRendererDevice::description() const {
  // Missing values print as a message to nil would: "(null)".
  auto s = [](const String& v) { return v.value_or("(null)"); };
  // The temporary strings live until the end of this full expression, which keeps their c_str
  // pointers valid during the call.
  return strprintf(
      "KSTNRendererDevice {friendlyName=\"%s\", modelName=\"%s\", UUID=%s, location=%s, "
      "manufacturer=\"%s\", "
      "manufacturerURL=\"%s\", modelURL=\"%s\"}",
      s(friendlyName()).c_str(), s(modelName()).c_str(), s(uuid()).c_str(), s(location()).c_str(),
      s(manufacturer()).c_str(), s(manufacturerURL()).c_str(), s(modelURL()).c_str());
}

}  // namespace kst
