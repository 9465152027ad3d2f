/*
 * Finds the audio driver's sinks on the PulseAudio server, works out which listed drivers suit the
 * running system, and switches the default sink to the driver and back. Sinks are read anew for
 * each question over one connection that is opened on demand. The driver list is loaded from the
 * cache file or the bundled copy, and a download only rewrites the cache. Configuring remembers
 * the previous default sink in memory and in the settings, so it has to come before restoring.
 * Separate mutexes guard the connection, the list, the remembered sink and the download count, and
 * no two of them are held together.
 */
#include "engine/AudioDriverManager.h"

#include <sys/utsname.h>

#include <algorithm>
#include <ctime>

#include "KSTNCommon/AppDelegate.h"
#include "KSTNCommon/KSTNLog.h"
#include "KSTNCommon/KSTNResourceManager.h"
#include "platform/HttpClient.h"
#include "platform/Paths.h"
#include "platform/Settings.h"
#include "platform/pulse/PulseConnection.h"

namespace kst {
namespace {

constexpr const char* kCacheFileName = "audiodrivers_KSTN.json";
constexpr const char* kTmpFileName = "tmp_audiodrivers.json";
constexpr const char* kOriginalDeviceKey = "originalAudioDevice";
// The list is a few entries; anything far larger is not a driver list.
constexpr size_t kMaxListBytes = 1u << 20;
constexpr int kMaxListDepth = 16;
constexpr double kMinimumVolume = 0.5;

// Capture-device IDs of the driver versions: 1.0, 2.0, 2.1, 2.2, 2.3 (the latest).
constexpr const char* kDriverUID_1_0 = "KestroviaEngine:0";
constexpr const char* kDriverUID_2_0 = "KestroviaDevice_UID";
constexpr const char* kDriverUID_2_1 = "tv.kestrov.audiodriver_v2_1";
constexpr const char* kDriverUID_2_2 = "tv.kestrov.audiodriver_v2_2";
constexpr const char* kDriverUID_2_3 = AudioDriverManager::kLatestDriverUID;
constexpr const char* kBuiltInDriverUIDs[] = {kDriverUID_1_0, kDriverUID_2_0, kDriverUID_2_1,
                                              kDriverUID_2_2, kDriverUID_2_3};

const LogSender kClassSender = LogSender::forClass("AudioDriverManager");

// `count` is the number of components in the text and may exceed 3, although only the first three
// are kept.
struct Version {
  uint16_t part[3] = {0, 0, 0};
  size_t count = 0;
};

// Splits at "." and reads each part's leading digits (none gives 0), kept as 16 bits.
Version parseVersion(const std::string& text) {
  // "6.8.0-45-generic" splits into "6", "8" and "0-45-generic", which gives 6, 8, 0 and a count of
  // 3.
  Version v;
  size_t start = 0;
  for (;;) {
    const size_t dot = text.find('.', start);
    const std::string component =
        text.substr(start, dot == std::string::npos ? std::string::npos : dot - start);
    uint32_t value = 0;
    for (char c : component) {
      if (c < '0' || c > '9') break;
      // The mask keeps the value within 24 bits, so a long run of digits cannot overflow the next
      // multiplication. The later cast keeps the low 16 bits, so 65537 is stored as 1.
      value = (value * 10 + static_cast<uint32_t>(c - '0')) & 0xFFFFFFu;
    }
    if (v.count < 3) v.part[v.count] = static_cast<uint16_t>(value);
    ++v.count;
    if (dot == std::string::npos) break;
    start = dot + 1;
  }
  return v;
}

// When uname fails, the version "0.0.0" meets no minimum above zero but meets every maximum.
std::string kernelRelease() {
  utsname u{};
  return uname(&u) == 0 ? u.release : "0.0.0";
}

std::string localTimestamp() {
  const std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y%m%d%H%M%S", &tm);
  return buf;
}

}  // namespace

// A copy of one sink's data, taken under `pulseMutex_` and read after it is released. The sink may
// have changed or gone by the time the copy is used.
struct AudioDriverManager::SinkSnapshot : pulse::SinkInfo {};

const char* const AudioDriverManager::kDefaultDriverListURL = KST_AUDIO_DRIVER_LIST_URL;

AudioDriverManager& AudioDriverManager::sharedInstance() {
  // Created once, never destroyed: callers may reach it during shutdown.
  static AudioDriverManager* instance = new AudioDriverManager(Options{});
  return *instance;
}

// An explicit system version in the options replaces the kernel release in every bound check.
AudioDriverManager::AudioDriverManager(Options options) : options_(std::move(options)) {
  systemVersion_ = options_.systemVersion.empty() ? kernelRelease() : options_.systemVersion;
  if (options_.loadOnInit) {
    // The load comes first because the download's completion compares the new list with the one
    // held in memory.
    loadAudioDriversListFromCache();
    updateAudioDriversListFromServer();
  }
}

// Must not run inside a download's completion: the count drops only after the completion returns,
// so the wait would never end.
AudioDriverManager::~AudioDriverManager() {
  // A download's completion uses this object: wait for those in flight.
  std::unique_lock lock(downloadMutex_);
  downloadsDone_.wait(lock, [this] { return downloadsInFlight_ == 0; });
}

Settings& AudioDriverManager::settings() const {
  return options_.settings ? *options_.settings : Settings::standard();
}

// --- Sinks ---------------------------------------------------------------

pulse::PulseConnection* AudioDriverManager::connection() {
  // The caller must hold `pulseMutex_` for as long as it uses the returned pointer, since a later
  // call may drop this connection and open another.
  if (connection_ && connection_->isConnected()) return connection_.get();
  connection_.reset();
  auto c = pulse::PulseConnection::connect("Kestrovia", 1000);
  if (!c) {
    // Only the first of several failures in a row is logged; a successful connection arms the
    // message again.
    if (!lastConnectFailed_) KSTNLog(this, "ERROR: no PulseAudio server: " + c.error().message);
    lastConnectFailed_ = true;
    return nullptr;
  }
  lastConnectFailed_ = false;
  connection_ = std::move(*c);
  return connection_.get();
}

// None means that the server could not be reached or gave no list, which differs from an empty
// vector, where the server simply has no sinks.
std::optional<std::vector<AudioDriverManager::SinkSnapshot>> AudioDriverManager::sinks() {
  std::lock_guard lock(pulseMutex_);
  auto* c = connection();
  if (!c) return std::nullopt;
  auto list = c->sinks();
  if (!list) return std::nullopt;
  std::vector<SinkSnapshot> out;
  for (auto& s : *list) out.push_back(SinkSnapshot{std::move(s)});
  return out;
}

// Tries to connect when no live connection exists, so the call can open one as a side effect.
bool AudioDriverManager::isSoundServerAvailable() {
  std::lock_guard lock(pulseMutex_);
  return connection() != nullptr;
}

// Compares the description, not the sink name, so the driver's version plays no part.
bool AudioDriverManager::isAudioDriverInstalled() {
  auto all = sinks();
  if (!all) return false;
  return std::any_of(all->begin(), all->end(),
                     [](const SinkSnapshot& s) { return s.description == kDriverDeviceName; });
}

// The name selects the sink and its description decides. An empty or unknown name, or an
// unreachable server, gives false.
bool AudioDriverManager::isAudioDeviceKestrovDriver(const std::string& sinkName) {
  auto all = sinks();
  if (!all || sinkName.empty()) return false;
  for (const auto& s : *all) {
    if (s.name == sinkName) return s.description == kDriverDeviceName;
  }
  return false;
}

// Stricter than isAudioDriverInstalled: besides a sink with the driver's description, a sink name
// must equal the "uniqueID" of a list entry whose version bounds admit this system. Without a
// usable list the answer is false.
bool AudioDriverManager::isValidAudioDriverInstalled() {
  auto all = sinks();
  if (!all) return false;
  if (!std::any_of(all->begin(), all->end(),
                   [](const SinkSnapshot& s) { return s.description == kDriverDeviceName; })) {
    return false;
  }
  auto valid = validDrivers();
  if (!valid) return false;
  for (const auto& entry : *valid) {
    auto uid = entry.find("uniqueID");
    // An entry without a text ID cannot be matched to a sink, so it is passed over instead of
    // ending the search.
    if (uid == entry.end() || !uid->is_string()) continue;
    const auto name = uid->get<std::string>();
    if (std::any_of(all->begin(), all->end(),
                    [&](const SinkSnapshot& s) { return s.name == name; }))
      return true;
  }
  return false;
}

// The setting is read first and counts as off when absent; the sound server is asked only when it
// is on.
bool AudioDriverManager::isSystemAudioEnabled() {
  return settings().getBool("enableAudio", false) && isValidAudioDriverInstalled();
}

// Also true when the sound server cannot be reached, because system audio then counts as not
// enabled.
bool AudioDriverManager::isGeneratingSilentAudioStream() { return !isSystemAudioEnabled(); }

// Major 0 asks for the latest version, -1 for any built-in one, and 1 ignores the minor number.
// Major 2 takes minors 0 to 3, and every other pair gives false.
bool AudioDriverManager::isInstalledAudioDriverVersion(int major, int minor) {
  std::vector<std::string> ids;
  if (major == 0) {
    ids = {kDriverUID_2_3};
  } else if (major == 1) {
    ids = {kDriverUID_1_0};
  } else if (major == -1) {
    ids.assign(std::begin(kBuiltInDriverUIDs), std::end(kBuiltInDriverUIDs));
  } else if (major == 2 && minor >= 0 && minor <= 3) {
    // Indexed by the minor number, so the order matters: 2.1 picks k2x[1]. A new minor version
    // needs an entry here and a higher limit in the condition above.
    static constexpr const char* k2x[] = {kDriverUID_2_0, kDriverUID_2_1, kDriverUID_2_2,
                                          kDriverUID_2_3};
    ids = {k2x[minor]};
  } else {
    return false;
  }
  auto all = sinks();
  if (!all) return false;
  return std::any_of(all->begin(), all->end(), [&](const SinkSnapshot& s) {
    return std::find(ids.begin(), ids.end(), s.name) != ids.end();
  });
}

// List entries are added without checking their version bounds, so a driver meant for another
// system is still recognised. An ID may appear twice, which does not matter to the membership test
// in currentAVCaptureDevice.
std::vector<std::string> AudioDriverManager::knownDriverIDs() const {
  std::vector<std::string> ids(std::begin(kBuiltInDriverUIDs), std::end(kBuiltInDriverUIDs));
  if (auto list = driversList()) {
    for (const auto& entry : *list) {
      auto uid = entry.find("uniqueID");
      if (uid != entry.end() && uid->is_string()) ids.push_back(uid->get<std::string>());
    }
  }
  return ids;
}

std::optional<AudioDriverManager::CaptureDevice> AudioDriverManager::currentAVCaptureDevice() {
  const auto ids = knownDriverIDs();
  auto all = sinks();
  if (!all) return std::nullopt;
  for (const auto& s : *all) {
    // The first match in the server's sink order wins, not the newest driver. Sound is captured
    // from the sink's monitor, so a sink without one is passed over.
    if (std::find(ids.begin(), ids.end(), s.name) != ids.end() && !s.monitorSource.empty()) {
      return CaptureDevice{s.name, s.monitorSource};
    }
  }
  return std::nullopt;
}

// --- Versions and the list ----------------------------------------------

bool AudioDriverManager::isVersion(const std::string& system,
                                   const std::optional<std::string>& bound, bool since) {
  // A missing bound restricts nothing.
  if (!bound) return true;
  const Version b = parseVersion(*bound);
  if (b.count != 2 && b.count != 3) return true;  // the bound is ignored
  const Version s = parseVersion(system);
  // A two-part bound leaves the system's third part out of the comparison: a maximum of "6.8"
  // still admits 6.8.12, and so does a minimum of "6.8".
  if (b.count == 2) {
    if (s.part[0] != b.part[0]) return since ? s.part[0] > b.part[0] : s.part[0] < b.part[0];
    return since ? s.part[1] >= b.part[1] : s.part[1] <= b.part[1];
  }
  // The first part that differs decides. Against the bound "6.8.3", system 6.8.12 passes as a
  // minimum and fails as a maximum; an equal version passes both.
  for (int i = 0; i < 3; ++i) {
    if (s.part[i] != b.part[i]) return since ? s.part[i] > b.part[i] : s.part[i] < b.part[i];
  }
  return true;
}

bool AudioDriverManager::isCurrentOSVersionSince(const std::optional<std::string>& version) const {
  return isVersion(systemVersion_, version, true);
}

// Despite the name, the bound itself is included: a system equal to `version` gives true.
bool AudioDriverManager::isCurrentOSVersionBefore(const std::optional<std::string>& version) const {
  return isVersion(systemVersion_, version, false);
}

// Keeps the entries whose bounds admit this system and sorts them by "audiodriverID", highest
// first. It works on a copy, so the stored list keeps its order.
std::optional<nlohmann::json> AudioDriverManager::validDrivers() const {
  auto list = driversList();
  if (!list) return std::nullopt;
  // A bound of another type than text makes the entry invalid.
  auto bound = [](const nlohmann::json& entry, const char* key,
                  bool& ok) -> std::optional<std::string> {
    auto it = entry.find(key);
    // An explicit JSON null counts as no bound, just like an absent key.
    if (it == entry.end() || it->is_null()) return std::nullopt;
    if (!it->is_string()) {
      ok = false;
      return std::nullopt;
    }
    return it->get<std::string>();
  };
  std::vector<nlohmann::json> valid;
  for (const auto& entry : *list) {
    bool ok = true;
    const auto min = bound(entry, "minOSversion", ok);
    const auto max = bound(entry, "maxOSversion", ok);
    // `ok` is tested after both bounds are read, so a wrong type in either one drops the entry.
    if (ok && isCurrentOSVersionSince(min) && isCurrentOSVersionBefore(max)) valid.push_back(entry);
  }
  // Never returns an empty array; bestDriver relies on this when it takes the front element.
  if (valid.empty()) return std::nullopt;
  std::stable_sort(valid.begin(), valid.end(),
                   [](const nlohmann::json& a, const nlohmann::json& b) {
                     // The swapped operands sort downwards. A missing ID becomes null, which the
                     // library orders below other types, so IDs 3, none and 5 come out as 5, 3,
                     // none. value() throws on anything but an object, which is why
                     // driversListFromJSONData admits only objects as entries.
                     return b.value("audiodriverID", nlohmann::json()) <
                            a.value("audiodriverID", nlohmann::json());
                   });
  return nlohmann::json(std::move(valid));
}

std::optional<nlohmann::json> AudioDriverManager::bestDriver() const {
  auto valid = validDrivers();
  if (!valid) return std::nullopt;
  return valid->front();
}

// Offers the page of the best driver for this system, and the configured download page when no
// driver suits or its link fails the checks.
std::string AudioDriverManager::supportPageURLBestAudioDriver() const {
  if (auto best = bestDriver()) {
    auto url = best->find("supportURL");
    // The list is downloaded: only an https page is handed to the browser.
    if (url != best->end() && url->is_string()) {
      auto text = url->get<std::string>();
      if (text.size() >= 6 && text.starts_with("https://") &&
          text.find_first_of(" \r\n\t") == std::string::npos) {
        return text;
      }
    }
  }
  return options_.driverDownloadPageURL;
}

// Returns a copy made under the lock, so a caller can walk it while another thread replaces the
// list.
std::optional<nlohmann::json> AudioDriverManager::driversList() const {
  std::lock_guard lock(listMutex_);
  return driversList_;
}

void AudioDriverManager::setDriversList(std::optional<nlohmann::json> list) {
  std::lock_guard lock(listMutex_);
  driversList_ = std::move(list);
}

std::optional<std::filesystem::path> AudioDriverManager::audioDriversListPath() const {
  auto dir = AppDelegate::applicationSupportDirectory();
  if (!dir) return std::nullopt;
  return *dir / kCacheFileName;
}

// Lies in the same directory as the cache file, because a rename works only within one file
// system.
std::optional<std::filesystem::path> AudioDriverManager::tmpAudioDriversListPath() const {
  auto dir = AppDelegate::applicationSupportDirectory();
  if (!dir) return std::nullopt;
  return *dir / kTmpFileName;
}

// Shared by the downloaded, cached and bundled data, so all three meet the same limits. The result
// is the inner "audiodrivers" array, not the whole document. Absent data gives none without a
// message.
std::optional<nlohmann::json> AudioDriverManager::driversListFromJSONData(
    const std::optional<std::string>& data) {
  if (!data) return std::nullopt;
  auto fail = [](const std::string& why) {
    KSTNLog(kClassSender, "Failed to get or parse the JSON audiodrivers. Parse error: " + why);
    return std::nullopt;
  };
  if (data->size() > kMaxListBytes)
    return fail("the document is larger than " + std::to_string(kMaxListBytes) + " bytes");
  bool tooDeep = false;
  // With exceptions switched off, malformed text comes back as a discarded value. The callback
  // rejects everything once the depth limit is passed, so no deeper tree is kept.
  auto parsed = nlohmann::json::parse(
      *data,
      [&](int depth, nlohmann::json::parse_event_t, nlohmann::json&) {
        if (depth > kMaxListDepth) tooDeep = true;
        return !tooDeep;
      },
      false);
  // Tested before is_discarded, because a document rejected by the callback can also come out
  // discarded and would then be logged as not being JSON.
  if (tooDeep) return fail("nested deeper than " + std::to_string(kMaxListDepth) + " levels");
  if (parsed.is_discarded()) return fail("not JSON");
  if (!parsed.is_object()) return fail("the top level is not an object");
  auto list = parsed.find("audiodrivers");
  if (list == parsed.end()) {
    KSTNLog(kClassSender, "ERROR: No root object in the audiodrivers JSON");
    return std::nullopt;
  }
  if (!list->is_array()) return fail("\"audiodrivers\" is not an array");
  // One bad entry refuses the whole list, since later code looks up keys in every entry.
  for (const auto& entry : *list) {
    if (!entry.is_object()) return fail("a driver entry is not an object");
  }
  return *list;
}

// True only for two arrays of objects with equal contents in the same order; the order of keys
// within an object does not count. If either list is missing the result is false, so a first valid
// download is written to the cache.
bool AudioDriverManager::driverlist(const std::optional<nlohmann::json>& list,
                                    const std::optional<nlohmann::json>& isEqualTo) {
  if (!list || !isEqualTo || !list->is_array() || !isEqualTo->is_array() || *list != *isEqualTo)
    return false;
  auto objects = [](const nlohmann::json& l) {
    return std::all_of(l.begin(), l.end(), [](const nlohmann::json& e) { return e.is_object(); });
  };
  return objects(*list) && objects(*isEqualTo);
}

void AudioDriverManager::loadAudioDriversListFromCache() {
  // A cache file that does not exist yet is normal, so it is checked for here and not reported as
  // a read error.
  if (auto path = audioDriversListPath(); path && std::filesystem::exists(*path)) {
    auto data = paths::readFile(*path, kMaxListBytes);
    if (!data) {
      KSTNLog(this, "Failed to read audio driver json data from cache with error: cannot read " +
                        path->string());
    }
    if (auto list = driversListFromJSONData(data)) setDriversList(std::move(list));
  }
  // The bundled copy is used only when no list is held at all. A cache that fails to parse leaves
  // a list from an earlier load in place.
  if (!driversList()) {
    std::optional<std::string> data;
    if (auto bundled = KSTNResourceManager::requiredBundledResource("audiodrivers_KSTN", "json"))
      data = paths::readFile(*bundled, kMaxListBytes);
    if (!data) KSTNLog(this, std::string("Failed to load the bundled file ") + kCacheFileName);
    if (auto list = driversListFromJSONData(data)) setDriversList(std::move(list));
  }
}

// With no URL the completion runs at once, on the caller's thread and before this method returns.
// Otherwise it runs from the request's callback, with the body or with none on failure.
void AudioDriverManager::downloadAudioDriversListWithCompletionBlock(
    std::function<void(std::optional<std::string>)> completion) {
  if (options_.driverListURL.empty()) {  // switched off: the bundled list serves
    completion(std::nullopt);
    return;
  }
  HttpRequest request;
  // The query defeats caches on the way.
  request.url = options_.driverListURL + "?dummy=" + localTimestamp();
  request.maxResponseBytes = kMaxListBytes;
  request.timeoutMs = 30'000;
  {
    std::lock_guard lock(downloadMutex_);
    // Counted before the request starts, so its callback cannot lower the count first and the
    // destructor cannot miss a pending download.
    ++downloadsInFlight_;
  }
  // The callback holds a plain `this`, which stays valid because the destructor waits for the
  // count to reach zero.
  HttpClient::performAsync(
      request, [this, completion = std::move(completion)](Result<HttpResponse> r) {
        if (!r) {
          KSTNLog(this, "ERROR: Failed to download \"" + options_.driverListURL +
                            "\" with error: " + r.error().message);
          completion(std::nullopt);
        } else {
          completion(std::move(r->body));
        }
        // Taken only after the completion has finished with the object. Notifying under the lock
        // keeps the destructor from waking and destroying the condition variable while notify_all
        // is still running.
        std::lock_guard lock(downloadMutex_);
        --downloadsInFlight_;
        downloadsDone_.notify_all();
      });
}

// `done` runs on failure too and is not told the outcome. What reaches the cache is the text as
// downloaded, after it has passed the parser's checks.
void AudioDriverManager::updateAudioDriversListFromServer(std::function<void()> done) {
  downloadAudioDriversListWithCompletionBlock(
      [this, done = std::move(done)](const std::optional<std::string>& data) {
        auto list = driversListFromJSONData(data);
        // The new list takes effect at the next load from the cache.
        if (list && !driverlist(list, driversList())) writeToCacheWithJsonFileData(data);
        if (done) done();
      });
}

bool AudioDriverManager::writeToCacheWithJsonFileData(const std::optional<std::string>& data) {
  auto cache = audioDriversListPath();
  auto tmp = tmpAudioDriversListPath();
  if (!data || !cache || !tmp) return false;
  std::error_code ec;
  // A leftover from an interrupted write is removed. The error is ignored, because usually there
  // is no such file, and the rename below sets `ec` anew.
  std::filesystem::remove(*tmp, ec);
  if (!paths::writeFileAtomically(*tmp, *data)) {
    KSTNLog(this, "Failed to write audio driver json data to cache at: " + cache->string());
    return false;
  }
  // rename() replaces the cache in one step; readers see the old or the new list.
  std::filesystem::rename(*tmp, *cache, ec);
  if (ec) {
    KSTNLog(this, "Failed to write audio driver json data to cache Error: " + ec.message());
    return false;
  }
  KSTNLog(this, "Audio driver json data written to cache at: " + cache->string());
  return true;
}

// --- Output switching -----------------------------------------------------

std::string AudioDriverManager::originalAudioDevice() const {
  std::lock_guard lock(deviceMutex_);
  return originalAudioDevice_;
}

// An empty string means that nothing is remembered; switchAudioDriver then leaves the sound output
// alone.
std::string AudioDriverManager::getPreviousAudioDriverID() const {
  auto value = settings().object(kOriginalDeviceKey);
  // Sink names only: a number (a device index of another system) means nothing here.
  return value && value->is_string() ? value->get<std::string>() : std::string();
}

// Unmutes the device and lifts a low volume to 0.5: a sink at 0.3 goes to 0.5, one at 0.8 stays.
// The volume tested is the snapshot's, not a fresh reading. It takes `pulseMutex_` itself, so
// callers must have released it.
void AudioDriverManager::raiseVolume(const SinkSnapshot& sink) {
  std::lock_guard lock(pulseMutex_);
  auto* c = connection();
  if (!c) return;
  // The monitor is the device's recording side, the sink its playing side.
  // Each second step only when the first succeeded; failures leave the device as it was.
  if (!sink.monitorSource.empty() && c->setSourceMute(sink.monitorSource, false)) {
    (void)c->setSinkMute(sink.name, false);
  }
  if (sink.volume < kMinimumVolume && !sink.monitorSource.empty() &&
      c->setSourceVolume(sink.monitorSource, kMinimumVolume)) {
    (void)c->setSinkVolume(sink.name, kMinimumVolume);
  }
}

// Makes the driver's sink the default and returns true only if it was already selected or the
// switch succeeded.
bool AudioDriverManager::configureSystemAudioOutputDevice() {
  std::string current;
  {
    // The lock covers this block only, because sinks() below takes the same mutex.
    std::lock_guard lock(pulseMutex_);
    auto* c = connection();
    auto name = c ? c->defaultSinkName() : Result<std::string>(Error{"PulseAudio", 0, "no server"});
    if (name) current = *name;
  }
  {
    // If the default sink could not be read, an empty name is stored, and a later restore then
    // switches nothing.
    std::lock_guard lock(deviceMutex_);
    originalAudioDevice_ = current;
  }
  auto all = sinks();
  if (!all) {
    KSTNLogf(this, "ERROR: Sound output device \"%s\" is not found!", kDriverDeviceName);
    return false;
  }
  auto isDriver = [](const SinkSnapshot& s) {
    return s.description == kDriverDeviceName && !s.name.empty();
  };
  auto currentSink = std::find_if(all->begin(), all->end(),
                                  [&](const SinkSnapshot& s) { return s.name == current; });
  // Here the current default is the driver itself, so the name stored above is no use for
  // restoring and is replaced by the one from the settings. That may be empty, when nothing was
  // remembered.
  if (currentSink != all->end() && isDriver(*currentSink)) {
    KSTNLogf(this, "The device \"%s\" is already selected as the system sound output",
             currentSink->description.c_str());
    raiseVolume(*currentSink);
    // A device remembered by an interrupted session is still the one to restore.
    std::lock_guard lock(deviceMutex_);
    originalAudioDevice_ = getPreviousAudioDriverID();
    return true;
  }
  // Remembered on disk before the switch, so a crash while switched is undone at the next launch.
  if (!current.empty()) {
    settings().set(kOriginalDeviceKey, current);
    settings().synchronize();
  }
  auto driver = std::find_if(all->begin(), all->end(), isDriver);
  if (driver == all->end()) {
    KSTNLogf(this, "ERROR: Sound output device \"%s\" is not found!", kDriverDeviceName);
    return false;
  }
  // Starts as an error, so a missing connection is handled like a refused switch.
  Result<void> set = Error{"PulseAudio", 0, "no server"};
  {
    std::lock_guard lock(pulseMutex_);
    if (auto* c = connection()) set = c->setDefaultSink(driver->name);
  }
  if (!set) {
    KSTNLogf(this, "ERROR: cannot set the system sound output device to \"%s\"!",
             kDriverDeviceName);
    return false;
  }
  KSTNLogf(this, "Set the system sound output device to \"%s\"", kDriverDeviceName);
  raiseVolume(*driver);
  return true;
}

// Uses the name that configureSystemAudioOutputDevice left in memory. For example, if "speakers"
// was the default before the switch, it becomes the default again and the stored setting is
// removed. With an empty name only the setting is cleared.
void AudioDriverManager::restoreSystemAudioOutputDevice() {
  const std::string original = originalAudioDevice();
  if (!original.empty()) {
    switchAudioDriver(original);
    return;
  }
  KSTNLogf(this, "Don't restore the system sound output, because \"%s\" was originally selected",
           kDriverDeviceName);
  settings().remove(kOriginalDeviceKey);
  settings().synchronize();
}

// Reads the name from the settings, not from memory, so it also works in a new process after a
// session that ended while switched.
void AudioDriverManager::changeAudioDriverToPreviousStart() {
  switchAudioDriver(getPreviousAudioDriverID());
}

// The stored name is removed even if the switch fails or `sinkName` is empty, so a later launch
// does not try it again.
void AudioDriverManager::switchAudioDriver(const std::string& sinkName) {
  if (!sinkName.empty()) {
    KSTNLog(this, "Restore the original system sound output device");
    Result<void> set = Error{"PulseAudio", 0, "no server"};
    {
      std::lock_guard lock(pulseMutex_);
      if (auto* c = connection()) set = c->setDefaultSink(sinkName);
    }
    if (!set) KSTNLog(this, "ERROR: cannot restore the original system sound output device!");
  }
  settings().remove(kOriginalDeviceKey);
  settings().synchronize();
}

}  // namespace kst
