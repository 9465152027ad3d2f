/*
 * Turns a renderer capability property list into lookup tables and answers per-device questions
 * from them. Loading and applying are separate steps: the load methods leave a parsed list in
 * plistDict_, and setDevicesListFromPropertyList builds fresh tables from a list and swaps them
 * in. At start the best local list is applied before the download begins; a download then has to
 * beat the application list's version before it goes to the cache, is read back and applied.
 * Readers take a snapshot of the tables and search it without a lock. Where both locks are needed
 * here, fileMutex_ is taken before mutex_, and mutex_ is held just for a copy or a swap.
 */
#include "KSTNModel/KSTNRendererCapabilitiesManager.h"

#include <algorithm>
#include <cctype>

#include "KSTNCommon/KSTNBase64.h"
#include "KSTNCommon/KSTNCommon.h"
#include "KSTNCommon/KSTNLog.h"
#include "KSTNCommon/KSTNResourceManager.h"
#include "KSTNCommon/KSTNStringUtils.h"
#include "KSTNModel/KSTNRendererAliases.h"
#include "platform/HttpClient.h"
#include "platform/MainQueue.h"
#include "platform/Paths.h"
#include "platform/PropertyList.h"
#include "platform/Settings.h"
#include "platform/StringFormat.h"

namespace kst {

namespace fs = std::filesystem;

// One applied list in searchable form. It is filled while still private to the thread applying it
// and is read as const once published, so readers need no lock beyond the one that fetches the
// pointer.
struct KSTNRendererCapabilitiesManager::Tables {
  // A vector rather than a map, because the order of the patterns decides: the first one that
  // matches a model name wins.
  PatternTable aliases;
  ManufacturerPatternTable aliasesByManufacturer;
  nlohmann::json sequenceDescriptions = nlohmann::json::object();
  // This map and the three after it are keyed by model name or alias. Their values are shared
  // pointers to const objects, so a caller can keep one after these tables are gone.
  std::map<std::string, std::shared_ptr<const KSTNRendererCapabilityList>> rendererCapabilityLists;
  std::map<std::string, std::shared_ptr<const KSTNRendererSequences>> rendererSequenceLists;
  std::map<std::string, std::shared_ptr<const KSTNRendererWorkarounds>> rendererWorkaroundsLists;
  std::map<std::string, std::shared_ptr<const KSTNRendererResponseTimeouts>> actionResponseTimeouts;
  // Alias, then lower-case file extension, then the extension to append; mappedPath lowers the
  // extension before it searches here.
  std::map<std::string, std::map<std::string, std::string>> extensionMappings;
  std::map<std::string, std::map<std::string, std::string>> contentTypeMappings;
  std::map<std::string, nlohmann::json> keyValueSettings;
};

namespace {

// A table of the list: an object, or nothing when missing or of another type
// (downloaded lists are checked, not trusted).
const nlohmann::json* table(const nlohmann::json& list, const char* key) {
  if (!list.is_object()) return nullptr;
  auto it = list.find(key);
  return it != list.end() && it->is_object() ? &*it : nullptr;
}

// Keeps the string values and drops the others, so one bad entry does not cost the whole mapping.
// Anything but an object gives an empty map.
std::map<std::string, std::string> stringMap(const nlohmann::json& object) {
  std::map<std::string, std::string> out;
  if (!object.is_object()) return out;
  for (const auto& [k, v] : object.items())
    if (v.is_string()) out.emplace(k, v.get<std::string>());
  return out;
}

// Points into the given list, so the result is valid only as long as that list. Null means that
// the list is no dictionary or has no version entry.
const nlohmann::json* versionValue(const nlohmann::json& list) {
  if (!list.is_object()) return nullptr;
  auto it = list.find("version");
  return it == list.end() ? nullptr : &*it;
}

// The list's version as the log shows it. Any bytes may come in a downloaded
// list: text that is not UTF-8 inside an array or a dictionary is replaced
// (dump() would throw on it).
std::string versionText(const nlohmann::json& list) {
  const auto* v = versionValue(list);
  if (!v) return "(null)";
  if (v->is_string()) return v->get<std::string>();
  return v->dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// The version compared: a text or a number; anything else is no version.
std::optional<std::string> version(const nlohmann::json& list) {
  const auto* v = versionValue(list);
  if (!v || !(v->is_string() || v->is_number())) return std::nullopt;
  // A string is taken bare because dump() would put quotes around it; this way the text "12" and
  // the number 12 compare as equal.
  return v->is_string() ? v->get<std::string>() : v->dump();
}

// Texts compared with runs of digits taken by value: "10" > "9", "1.10" > "1.9".
int compareNumeric(std::string_view a, std::string_view b) {
  // Walks both texts in step and returns -1, 0 or 1. For "1.10" and "1.9" the "1" and the "."
  // agree, then the run "10" meets "9" and has more digits, so the result is 1.
  size_t i = 0, j = 0;
  // The cast matters: isdigit is undefined for negative values, which a plain char above 127 can
  // have.
  auto digit = [](char c) { return std::isdigit(static_cast<unsigned char>(c)) != 0; };
  while (i < a.size() && j < b.size()) {
    if (digit(a[i]) && digit(b[j])) {
      size_t ei = i, ej = j;
      while (ei < a.size() && digit(a[ei])) ++ei;
      while (ej < b.size() && digit(b[ej])) ++ej;
      // Leading zeros are dropped next, but the last digit stays, so "007" equals "7" and "000" is
      // still "0".
      std::string_view na = a.substr(i, ei - i), nb = b.substr(j, ej - j);
      while (na.size() > 1 && na.front() == '0') na.remove_prefix(1);
      while (nb.size() > 1 && nb.front() == '0') nb.remove_prefix(1);
      // Without leading zeros the longer run is the larger number, and runs of equal length order
      // like text. Nothing is converted to an integer, so a run of any length cannot overflow.
      if (na.size() != nb.size()) return na.size() < nb.size() ? -1 : 1;
      if (int c = na.compare(nb)) return c < 0 ? -1 : 1;
      i = ei;
      j = ej;
    } else {
      if (a[i] != b[j])
        return static_cast<unsigned char>(a[i]) < static_cast<unsigned char>(b[j]) ? -1 : 1;
      ++i;
      ++j;
    }
  }
  // One text is a prefix of the other, up to leading zeros, and the longer one counts as greater:
  // "1.2" against "1.2.0" gives -1.
  if (i < a.size()) return 1;
  if (j < b.size()) return -1;
  return 0;
}

}  // namespace

// ---- creation ----

KSTNRendererCapabilitiesManager& KSTNRendererCapabilitiesManager::defaultManager() {
  // The manager must be owned by a shared_ptr, since downloadCapabilitiesPList relies on
  // weak_from_this. Leaving it alive at exit lets worker threads still use it while other static
  // objects are destroyed.
  static auto* manager = new std::shared_ptr<KSTNRendererCapabilitiesManager>(
      std::make_shared<KSTNRendererCapabilitiesManager>());  // never destroyed
  return **manager;
}

// tables_ starts as an empty set rather than null, so tables() can be dereferenced without a
// check. A stored list is applied here with no alias filter, because supportedAliases_ is still
// empty.
KSTNRendererCapabilitiesManager::KSTNRendererCapabilitiesManager()
    : tables_(std::make_shared<Tables>()) {
  if (auto stored = KSTNResourceManager::sharedResourceManager().propertyListWithContentsOfResource(
          kStoredResourceName))
    setDevicesListFromPropertyList(*stored);
}

// Copies just the pointer under the lock. The caller's copy keeps that set alive while it
// searches, even if a newer list is applied meanwhile.
std::shared_ptr<const KSTNRendererCapabilitiesManager::Tables>
KSTNRendererCapabilitiesManager::tables() const {
  std::lock_guard lock(mutex_);
  return tables_;
}

// Returns a copy, so the caller can go on using the list while another thread loads the next one.
std::optional<nlohmann::json> KSTNRendererCapabilitiesManager::plistDict() const {
  std::lock_guard lock(mutex_);
  return plistDict_;
}

void KSTNRendererCapabilitiesManager::setPlistDict(std::optional<nlohmann::json> list) {
  std::lock_guard lock(mutex_);
  plistDict_ = std::move(list);
}

// ---- applying a list ----

bool KSTNRendererCapabilitiesManager::setDevicesListFromPropertyList(const nlohmann::json& list) {
  KSTNLog(this, "Capabilities Manager: Current Capabilities plist version " + versionText(list));
  // The filter is copied once, so the whole list is judged by the same aliases even if
  // setSupportedAliases runs meanwhile.
  const std::vector<std::string> filter = supportedAliases();
  auto t = std::make_shared<Tables>();

  if (const auto* aliases = table(list, "Aliases")) {
    for (const auto& [pattern, alias] : aliases->items()) {
      if (!alias.is_string()) continue;
      const auto& a = alias.get_ref<const std::string&>();
      // An empty filter lets every alias through. Otherwise a pattern whose alias is not in the
      // filter is left out, so it can neither match nor hide a later pattern.
      if (filter.empty() || std::find(filter.begin(), filter.end(), a) != filter.end())
        t->aliases.emplace_back(pattern, a);
    }
  }
  if (const auto* byManufacturer = table(list, "AliasesByManufacturer")) {
    for (const auto& [pattern, manufacturers] : byManufacturer->items())
      if (manufacturers.is_object())
        t->aliasesByManufacturer.emplace_back(pattern, stringMap(manufacturers));
  }
  // Must come before the sequences below, whose constructors are given these descriptions.
  if (const auto* descriptions = table(list, "SequenceDescriptions"))
    t->sequenceDescriptions = *descriptions;
  if (const auto* sequences = table(list, "RendererSequences")) {
    for (const auto& [key, value] : sequences->items())
      t->rendererSequenceLists[key] =
          std::make_shared<const KSTNRendererSequences>(value, t->sequenceDescriptions);
  }
  if (const auto* capabilities = table(list, "RendererCapabilities")) {
    for (const auto& [key, value] : capabilities->items())
      t->rendererCapabilityLists[key] = std::make_shared<const KSTNRendererCapabilityList>(value);
  }
  // A value that is not an array still gets an entry, with no names in it. lookup() then finds
  // that entry and does not go on to the alias.
  if (const auto* workarounds = table(list, "RendererWorkarounds")) {
    for (const auto& [key, value] : workarounds->items()) {
      std::vector<std::string> names;
      if (value.is_array())
        for (const auto& n : value)
          if (n.is_string()) names.push_back(n.get<std::string>());
      t->rendererWorkaroundsLists[key] =
          std::make_shared<const KSTNRendererWorkarounds>(std::move(names));
    }
  }
  if (const auto* timeouts = table(list, "ActionResponseTimeouts")) {
    for (const auto& [key, value] : timeouts->items())
      t->actionResponseTimeouts[key] = std::make_shared<const KSTNRendererResponseTimeouts>(value);
  }
  if (const auto* extensions = table(list, "ExtensionMappings")) {
    for (const auto& [key, value] : extensions->items())
      t->extensionMappings[key] = stringMap(value);
  }
  if (const auto* contentTypes = table(list, "ContentTypeMappings")) {
    for (const auto& [key, value] : contentTypes->items())
      t->contentTypeMappings[key] = stringMap(value);
  }
  if (const auto* settings = table(list, "KeyValueSettings")) {
    for (const auto& [key, value] : settings->items())
      if (value.is_object()) t->keyValueSettings[key] = value;
  }
  {
    // The lock covers only the swap; the slow building above runs without it. Readers that hold
    // the previous set keep it alive until they finish.
    std::lock_guard lock(mutex_);
    tables_ = std::move(t);
  }
  // Handed over under the same resource name that the constructor reads, and after the lock is
  // released, so mutex_ is not held during the resource manager's work.
  KSTNResourceManager::sharedResourceManager().updateResource(kStoredResourceName, list);
  return true;
}

std::optional<nlohmann::json> KSTNRendererCapabilitiesManager::parseList(
    std::string_view data) const {
  std::string error;
  auto list = plist::parse(data, &error);
  if (list && list->is_object()) return list;
  KSTNLog(this, "PROPERTY LIST PARSE ERROR: " + (list ? std::string("not a dictionary") : error));
  return std::nullopt;
}

// Applies the list without touching plistDict_, the reverse of parsePlistWithData, which stores a
// list and leaves the tables alone. Data that does not parse changes nothing.
bool KSTNRendererCapabilitiesManager::setDevicesListFromData(std::string_view data) {
  auto list = parseList(data);
  return list && setDevicesListFromPropertyList(*list);
}

void KSTNRendererCapabilitiesManager::loadDeviceCapabilities(std::string_view base64Text) {
  if (!KSTNCommon::EnvironmentVariableEnabled(kLocalSettingsSwitch)) {
    // Text that is not valid base64 becomes an empty string and takes the same path through the
    // parser as other input.
    const std::string decoded = KSTNBase64::decode(base64Text).value_or("");
    KSTNLog(this, LogLevel::kInfo, decoded);  // the text as received
    if (setDevicesListFromData(decoded)) KSTNLog(this, "Loaded renderer capabilities.");
  }
  std::function<void()> recheck;
  {
    // The handler is copied under the lock and posted after it is released. The move below empties
    // only the local copy, so the installed handler serves the next call too.
    std::lock_guard lock(mutex_);
    recheck = recheckUnsupportedDevices_;
  }
  if (recheck) MainQueue::post(std::move(recheck));
}

void KSTNRendererCapabilitiesManager::setRecheckUnsupportedDevicesHandler(
    std::function<void()> handler) {
  std::lock_guard lock(mutex_);
  recheckUnsupportedDevices_ = std::move(handler);
}

// A missing or unreadable resource, or one the size limit refuses, gives empty text rather than an
// error, and loadCapabilitiesPList passes that to the parser.
std::string KSTNRendererCapabilitiesManager::standardCapabilities() {
  auto path = KSTNResourceManager::requiredBundledResource(kBuiltInResourceName, "plist");
  if (!path) return {};
  return paths::readFile(*path, plist::kMaxPropertyListBytes).value_or("");
}

// ---- loading at start ----

bool KSTNRendererCapabilitiesManager::setDefaultDevicesList() {
  loadCapabilitiesPList();
  // Applied before the download starts: a download that completes first must
  // not be overwritten by the older list afterwards.
  auto list = plistDict();
  const bool applied = list && setDevicesListFromPropertyList(*list);
  // Started even when no local list was found, because a download can then still supply one.
  updateCapabilitiesPList();
  if (!list) KSTNLog(this, "Capabilities Manager: ERROR: NO PROPERTY LIST LOADED ERROR");
  return applied;
}

// Fills plistDict_ from the first source that works: the cache, the application list, then the
// built-in list. It does not touch the lookup tables; the caller applies the result.
void KSTNRendererCapabilitiesManager::loadCapabilitiesPList() {
  std::lock_guard files(fileMutex_);
  std::error_code ec;
  const fs::path cache = capListPath();
  // A cache file that exists but cannot be read or parsed does not end the search; the next step
  // replaces it with the application list if there is one.
  if (fs::exists(cache, ec) && loadCapabilitiesPListFromPath(cache)) {
    KSTNLog(this,
            "Capabilities Manager: CapabilitiesPList loaded from cache at: " + cache.string());
    return;
  }
  // An application list that was copied but does not parse falls through to
  // the built-in list rather than leaving nothing loaded.
  if (copyInternalCapabilitiesPList() && plistDict()) return;
  if (parsePlistWithData(standardCapabilities()))
    KSTNLog(this, "Capabilities Manager: hard coded CapabilitiesPList loaded (default)");
}

bool KSTNRendererCapabilitiesManager::loadCapabilitiesPListFromPath(const fs::path& path) {
  auto data = paths::readFile(path, plist::kMaxPropertyListBytes);
  return data && parsePlistWithData(*data);
}

// The stored list is replaced only after a successful parse, so a bad file leaves the earlier one
// in plistDict_.
bool KSTNRendererCapabilitiesManager::parsePlistWithData(std::string_view data) {
  auto list = parseList(data);
  if (list) setPlistDict(std::move(*list));
  return list.has_value();
}

// Overwrites the cache with the application list and loads it. The returned path says that the
// copy worked, not that the list parsed, which is why loadCapabilitiesPList checks plistDict() as
// well.
std::optional<fs::path> KSTNRendererCapabilitiesManager::copyInternalCapabilitiesPList() {
  // Callers may already hold this mutex, as loadCapabilitiesPList does; it is recursive for that
  // reason.
  std::lock_guard files(fileMutex_);
  auto internal = paths::resourcePath(kApplicationListName, "plist");
  KSTNLog(this, "Capabilities Manager: internalCapPlist: " +
                    (internal ? internal->string() : std::string("(null)")));
  if (!internal) return std::nullopt;
  const fs::path cache = capListPath();
  std::error_code ec;
  fs::remove(cache, ec);
  if (!fs::copy_file(*internal, cache, fs::copy_options::overwrite_existing, ec)) {
    KSTNLog(this,
            "Capabilities Manager: Failed to copy internal capabilities.plist: " + ec.message());
    return std::nullopt;
  }
  KSTNLog(this, "Capabilities Manager: Cache updated with internal capabilities.plist");
  loadCapabilitiesPListFromPath(cache);
  return internal;
}

// Writes to a temporary file first and renames it, so a failed write leaves the current cache as
// it was. Both files are in one folder, which keeps the rename within one file system.
bool KSTNRendererCapabilitiesManager::writeToCachePList(const std::optional<nlohmann::json>& list) {
  if (!list) return false;
  std::lock_guard files(fileMutex_);
  const fs::path tmp = tmpCapListPath(), cache = capListPath();
  std::error_code ec;
  // Clears away a temporary file left by an earlier run that stopped before the rename.
  fs::remove(tmp, ec);
  if (!plist::writeBinaryFileAtomically(*list, tmp)) {
    KSTNLog(this, "Capabilities Manager: Failed to write Capabilities plist to cache at: " +
                      tmp.string());
    return false;
  }
  fs::remove(cache, ec);
  fs::rename(tmp, cache, ec);
  if (ec) {
    KSTNLog(this, "Capabilities Manager: Failed to write Capabilities plist to cache Error: " +
                      ec.message());
    return false;
  }
  KSTNLog(this, "Capabilities Manager: Capabilities plist written to cache at: " + cache.string());
  return true;
}

// More than a test: it first puts the application list into the cache and plistDict_, and on a
// false result applies that list too. On true the caller is expected to write the download over
// the cache.
bool KSTNRendererCapabilitiesManager::isDownloadedCapPlistNew(const nlohmann::json& downloaded) {
  std::lock_guard files(fileMutex_);
  // With no application list to compare against, the download is accepted whatever its version.
  if (!copyInternalCapabilitiesPList()) return true;
  const auto internal = plistDict().value_or(nlohmann::json::object());
  KSTNLog(this, "Capabilities Manager: Internal plist version: [" + versionText(internal) +
                    "] Downloaded plist version: [" + versionText(downloaded) + "]");
  // The comparison is with the application list, not with an earlier download. An application list
  // at "1.9" gives way to "1.10", equal versions keep the application list, and a download
  // accepted once is accepted again next time.
  const auto internalVersion = version(internal), downloadedVersion = version(downloaded);
  // An application list without version is never superseded; a download without one never
  // supersedes.
  if (internalVersion && downloadedVersion &&
      compareNumeric(*internalVersion, *downloadedVersion) < 0) {
    KSTNLog(
        this,
        "Capabilities Manager: Downloaded plist version is greater than Internal plist version");
    return true;
  }
  KSTNLog(this,
          "Capabilities Manager: Internal plist version is greater than or equal to Downloaded "
          "plist version");
  // The cache already holds the application list at this point, so applying it brings the tables
  // in line with the file.
  setDevicesListFromPropertyList(internal);
  return false;
}

// ---- download ----

const char* const KSTNRendererCapabilitiesManager::kDefaultDownloadURL = KST_CAPABILITIES_LIST_URL;

void KSTNRendererCapabilitiesManager::downloadCapabilitiesPList(
    std::function<void(bool applied)> done) {
  const std::string url = Settings::standard().getString(kDownloadURLKey, kDefaultDownloadURL);
  if (url.empty()) {  // switched off
    if (done) done(false);
    return;
  }
  HttpRequest request;
  request.url = url;
  request.maxResponseBytes = kMaxDownloadBytes;
  // A weak pointer, so a pending request does not keep the manager alive. If the manager is gone
  // when the answer comes, done is still called, with false.
  std::weak_ptr<KSTNRendererCapabilitiesManager> weak = weak_from_this();
  HttpClient::performAsync(
      std::move(request), [weak, done = std::move(done)](Result<HttpResponse> result) {
        auto self = weak.lock();
        if (!self) {
          if (done) done(false);
          return;
        }
        if (!result.ok()) {
          self->handleDownload({}, result.error().describe(), done);
        } else if (!result->isSuccess()) {
          // An error page is no list, even when it parses as one.
          self->handleDownload({}, strprintf("HTTP status %ld", result->status), done);
        } else {
          self->handleDownload(result->body, {}, done);
        }
      });
}

// A non-empty error means that the transfer failed, and the body is then ignored. Each branch runs
// on to the end, so done is called exactly once, with true only if the downloaded list was
// applied.
void KSTNRendererCapabilitiesManager::handleDownload(const std::string& body,
                                                     const std::string& error,
                                                     const std::function<void(bool)>& done) {
  bool applied = false;
  if (!error.empty()) {
    KSTNLog(this,
            "Capabilities Manager: Failed to download Capabilities plist with error: " + error);
  } else if (body.empty()) {
    KSTNLog(this, "Capabilities Manager: Capabilities plist downloaded data = nil");
  } else {
    KSTNLog(this, strprintf("Capabilities Manager: Capabilities plist downloaded %lu bytes",
                            static_cast<unsigned long>(body.size())));
    // Hides the parameter of the same name, which is empty in this branch, and receives the
    // parser's message instead.
    std::string error;
    auto list = plist::parse(body, &error);
    if (!list || !list->is_object()) {
      KSTNLog(this, "Capabilities Manager: DOWNLOADED PROPERTY LIST PARSE ERROR: " +
                        (list ? std::string("not a dictionary") : error));
    } else {
      KSTNLog(this,
              "Capabilities Manager: Downloaded Capabilities plist version " + versionText(*list));
      // Held from the version check until the list is applied, so no other thread can change the
      // cache files in between. The methods called here lock the same recursive mutex again.
      std::lock_guard files(fileMutex_);
      if (isDownloadedCapPlistNew(*list) && writeToCachePList(*list)) {
        KSTNLog(this, "Capabilities Manager: Cache updated with download Capabilities plist");
        // Reads the list back through the normal load path, so what gets applied is what the next
        // start will find in the cache.
        loadCapabilitiesPList();
        if (auto loaded = plistDict()) applied = setDevicesListFromPropertyList(*loaded);
      }
    }
  }
  // The file lock has been released by now, so the callback may start cache work of its own, even
  // on another thread.
  if (done) done(applied);
}

// ---- paths ----

fs::path KSTNRendererCapabilitiesManager::libraryPath() { return paths::libraryDirectory(); }

// Creates the folder on first use. If that fails, the path is returned all the same, and the
// caller's own file operation reports the error.
fs::path KSTNRendererCapabilitiesManager::libAppSupportPath() {
  fs::path dir = paths::capabilityCacheDirectory();
  std::error_code ec;
  if (!fs::is_directory(dir, ec)) {
    fs::create_directories(dir, ec);
    if (ec)
      KSTNLog(LogSender::forClass("KSTNRendererCapabilitiesManager"),
              "Capabilities Manager: Failed to create library app support directory at: " +
                  dir.string() + " with error: " + ec.message());
  }
  return dir;
}

fs::path KSTNRendererCapabilitiesManager::capListPath() {
  return libAppSupportPath() / "capabilities.plist";
}
fs::path KSTNRendererCapabilitiesManager::tmpCapListPath() {
  return libAppSupportPath() / "tmp_capabilities.plist";
}

// ---- per-device answers ----

template <class T>
std::shared_ptr<const T> KSTNRendererCapabilitiesManager::lookup(
    const std::map<std::string, std::shared_ptr<const T>> Tables::*table,
    KSTNRendererDevice& device) {
  // The snapshot must outlive the search, because entries refers into it. The returned pointer
  // shares ownership of its object and does not need the snapshot.
  const auto t = tables();
  const auto& entries = (*t).*table;
  // An entry for the exact model wins over one for its family, and the alias is resolved only when
  // the model has no entry. With neither, the result is null.
  if (auto model = device.modelName()) {
    if (auto it = entries.find(*model); it != entries.end()) return it->second;
  }
  if (auto alias = resolvedAlias(device)) {
    if (auto it = entries.find(*alias); it != entries.end()) return it->second;
  }
  return nullptr;
}

std::shared_ptr<const KSTNRendererCapabilityList>
KSTNRendererCapabilitiesManager::getCapabilitiesForDevice(KSTNRendererDevice& device) {
  return lookup(&Tables::rendererCapabilityLists, device);
}

std::shared_ptr<const KSTNRendererSequences> KSTNRendererCapabilitiesManager::getSequencesForDevice(
    KSTNRendererDevice& device) {
  return lookup(&Tables::rendererSequenceLists, device);
}

std::shared_ptr<const KSTNRendererWorkarounds>
KSTNRendererCapabilitiesManager::getWorkaroundsForDevice(KSTNRendererDevice& device) {
  return lookup(&Tables::rendererWorkaroundsLists, device);
}

std::shared_ptr<const KSTNRendererResponseTimeouts>
KSTNRendererCapabilitiesManager::getResponseTimeoutsForDevice(KSTNRendererDevice& device) {
  return lookup(&Tables::actionResponseTimeouts, device);
}

// Looks up by alias alone, unlike lookup(), so an entry keyed by a model name is not found for
// that model. The settings are returned as a copy.
std::optional<nlohmann::json> KSTNRendererCapabilitiesManager::keyValueSettingsForDevice(
    KSTNRendererDevice& device) {
  const auto alias = resolvedAlias(device);
  if (!alias) return std::nullopt;
  const auto t = tables();
  auto it = t->keyValueSettings.find(*alias);
  if (it == t->keyValueSettings.end()) return std::nullopt;
  return it->second;
}

std::string KSTNRendererCapabilitiesManager::mappedPath(const std::string& path,
                                                        KSTNRendererDevice& device) {
  const size_t slash = path.find_last_of('/');
  const size_t dot = path.find_last_of('.');
  // A dot before the last slash belongs to a folder: "/a.b/photo" has its dot at 2 and its slash
  // at 4, so it has no extension and comes back unchanged.
  if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return path;
  const std::string extension = toLowerASCII(path.substr(dot + 1));
  const auto alias = resolvedAlias(device);
  if (!alias) return path;
  const auto t = tables();
  auto family = t->extensionMappings.find(*alias);
  if (family == t->extensionMappings.end()) return path;
  auto mapped = family->second.find(extension);
  // An extension mapped to itself adds nothing. Otherwise the original path keeps its spelling:
  // with "png" mapped to "jpg", "photo.PNG" becomes "photo.PNG.jpg".
  if (mapped == family->second.end() || mapped->second == extension) return path;
  return path + "." + mapped->second;
}

// The type must match the table's key exactly, including case and any parameters after it. Without
// an alias, a family table or an entry, it is returned as given.
std::string KSTNRendererCapabilitiesManager::mappedContentType(const std::string& contentType,
                                                               KSTNRendererDevice& device) {
  const auto alias = resolvedAlias(device);
  if (!alias) return contentType;
  const auto t = tables();
  auto family = t->contentTypeMappings.find(*alias);
  if (family == t->contentTypeMappings.end()) return contentType;
  auto mapped = family->second.find(contentType);
  return mapped == family->second.end() ? contentType : mapped->second;
}

// Tells whether an entry exists, which comparing the result of mappedContentType cannot do when a
// type is mapped to itself.
bool KSTNRendererCapabilitiesManager::isContentTypeMapped(const std::string& contentType,
                                                          KSTNRendererDevice& device) {
  const auto alias = resolvedAlias(device);
  if (!alias) return false;
  const auto t = tables();
  auto family = t->contentTypeMappings.find(*alias);
  return family != t->contentTypeMappings.end() && family->second.count(contentType) > 0;
}

void KSTNRendererCapabilitiesManager::getContentType(std::optional<std::string>& contentType,
                                                     std::optional<std::string>& contentFeatures,
                                                     const std::string& forContentType,
                                                     KSTNRendererDevice& device) {
  // A device without an alias also returns here, since an empty optional equals no name.
  if (resolvedAlias(device) != aliases::kSharpTV) return;
  std::string type = mappedContentType(forContentType, device);
  // Changed before the search so that the type finds its row below; the caller receives the
  // changed name as well.
  if (type == "video/x-msvideo") type = "video/avi";
  static const std::map<std::string, std::string> kFeatures = {
      {"video/mp4",
       "DLNA.ORG_PN=AVC_MP4_BL_CIF15_AAC_520;DLNA.ORG_OP=01;DLNA.ORG_FLAGS="
       "01700000000000000000000000000000"},
      {"audio/mp4", ""},
      {"audio/mpeg",
       "DLNA.ORG_PN=MP3;DLNA.ORG_OP=01;DLNA.ORG_CI=0;DLNA.ORG_FLAGS="
       "01500000000000000000000000000000"},
      {"image/jpeg",
       "DLNA.ORG_PN=JPEG_LRG;DLNA.ORG_CI=0;DLNA.ORG_FLAGS=00f00000000000000000000000000000"},
      {"video/avi", "DLNA.ORG_OP=01"},
  };
  auto it = kFeatures.find(type);
  // A type with no row gives no features at all, while "audio/mp4" gives an empty string, so the
  // caller can tell the two apart.
  contentFeatures = it == kFeatures.end() ? std::nullopt : std::optional(it->second);
  contentType = std::move(type);
}

// ---- patterns ----

std::optional<std::string> KSTNRendererCapabilitiesManager::aliasFromPatterns(
    const std::string& model, const std::optional<std::string>& manufacturer) const {
  // One snapshot serves both passes, so a list applied in between cannot mix old and new patterns.
  const auto t = tables();
  std::vector<std::string> patterns;
  patterns.reserve(t->aliasesByManufacturer.size());
  for (const auto& entry : t->aliasesByManufacturer) patterns.push_back(entry.first);
  // Only the first matching pattern counts; without an entry for this exact
  // manufacturer the plain patterns decide.
  if (auto matched = firstRegexMatchingString(patterns, model); matched && manufacturer) {
    // The search returns the pattern's text, so its row is found again by comparing texts.
    // Patterns are keys of one dictionary and therefore unique.
    for (const auto& [pattern, byManufacturer] : t->aliasesByManufacturer) {
      if (pattern != *matched) continue;
      if (auto it = byManufacturer.find(*manufacturer); it != byManufacturer.end())
        return it->second;
      // Later patterns are not tried even if they match the model and list this manufacturer.
      break;
    }
  }
  patterns.clear();
  patterns.reserve(t->aliases.size());
  for (const auto& entry : t->aliases) patterns.push_back(entry.first);
  if (auto matched = firstRegexMatchingString(patterns, model)) {
    for (const auto& [pattern, alias] : t->aliases)
      if (pattern == *matched) return alias;
  }
  return std::nullopt;
}

// ---- tables ----

KSTNRendererCapabilitiesManager::PatternTable KSTNRendererCapabilitiesManager::aliases() const {
  // Returns a copy, since the snapshot behind it may be released as soon as this call ends.
  return tables()->aliases;
}

KSTNRendererCapabilitiesManager::ManufacturerPatternTable
KSTNRendererCapabilitiesManager::aliasesByManufacturer() const {
  return tables()->aliasesByManufacturer;
}

nlohmann::json KSTNRendererCapabilitiesManager::sequenceDescriptions() const {
  return tables()->sequenceDescriptions;
}

// The filter is read when a list is applied, so the alias patterns already in the tables stay as
// they are until the next list.
void KSTNRendererCapabilitiesManager::setSupportedAliases(std::vector<std::string> aliases) {
  std::lock_guard lock(mutex_);
  supportedAliases_ = std::move(aliases);
}

std::vector<std::string> KSTNRendererCapabilitiesManager::supportedAliases() const {
  std::lock_guard lock(mutex_);
  return supportedAliases_;
}

// An empty filter means no limit, not that no renderer is supported.
bool KSTNRendererCapabilitiesManager::isMediaRendererSupportLimited() const {
  return !supportedAliases().empty();
}

}  // namespace kst
