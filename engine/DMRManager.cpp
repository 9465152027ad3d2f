/*
 * Sorts the detected renderers into two published lists by alias, keeps track of the TV in use,
 * and answers what that TV can play or do. A change in the library's device list leads to a
 * refresh, which rebuilds both lists, swaps in a renewed record of the current TV, or stops
 * mirroring and clears the TV when it is gone. The current device is the one piece of state
 * guarded by a mutex, and it changes through setCurrentDevice, which also tells observers. Native
 * player questions go to the passed device, or to the current one when none is passed, with a
 * fallback where the device gives no answer of its own.
 */
#include "engine/DMRManager.h"

#include <algorithm>

#include "KSTNCommon/KSTNLog.h"
#include "KSTNCommon/KSTNStringUtils.h"
#include "KSTNDLNA/Control/Kestrovia.h"
#include "KSTNDLNA/Control/Kestrovia_DevicesAndMedia.h"
#include "KSTNModel/KSTNRendererAliases.h"
#include "KSTNModel/KSTNStartingTVs.h"
#include "engine/Features.h"
#include "engine/H264EncoderVT.h"
#include "engine/MirroringEngine.h"
#include "platform/NotificationCenter.h"
#include "platform/Settings.h"
#include "platform/StringFormat.h"

namespace kst {
namespace {

using Facade = Kestrovia_DevicesAndMedia;

using aliases::isOneOf;

// An absent string contains nothing, so a TV that reports no capabilities simply fails the test.
bool contains(const std::optional<std::string>& s, std::string_view part) {
  return s && s->find(part) != std::string::npos;
}

// Which TVs play a codec (the numbers are the codec IDs the file players ask
// about); a codec not listed is unknown. The LG columns come from the TV's
// webOS version, when it reports one.
enum class CodecRule {
  kEveryone,
  kSamsungOrLG,
  kSamsungOnly,
  kOldLGOrSamsung,  // an LG TV without a webOS version, else Samsung only
  kLGOnly,
  kNotCastNorArcelik,
  kNotCast,
  kOldLGOnly,        // only an LG TV without a webOS version
  kLGWithOSVersion,  // only an LG TV with a webOS version
  kUnknown,
};

// Rows are consulted last, by isCodecAllowed. The webOS checks in doesCurrentDeviceSupportCodec
// can accept a codec earlier: 3 and 9 are Samsung only here, yet a recent enough LG TV gets them
// without reaching this table.
constexpr std::pair<int, CodecRule> kCodecRules[] = {
    {1, CodecRule::kSamsungOrLG},  {2, CodecRule::kEveryone},
    {3, CodecRule::kSamsungOnly},  {4, CodecRule::kSamsungOrLG},
    {5, CodecRule::kSamsungOrLG},  {6, CodecRule::kNotCastNorArcelik},
    {7, CodecRule::kSamsungOnly},  {8, CodecRule::kOldLGOrSamsung},
    {9, CodecRule::kSamsungOnly},  {10, CodecRule::kSamsungOrLG},
    {11, CodecRule::kOldLGOnly},   {12, CodecRule::kLGWithOSVersion},
    {13, CodecRule::kEveryone},    {14, CodecRule::kEveryone},
    {15, CodecRule::kNotCast},     {16, CodecRule::kSamsungOrLG},
    {17, CodecRule::kSamsungOrLG}, {18, CodecRule::kSamsungOrLG},
    {19, CodecRule::kSamsungOrLG}, {20, CodecRule::kSamsungOrLG},
    {21, CodecRule::kLGOnly},      {22, CodecRule::kLGOnly},
    {23, CodecRule::kLGOnly},      {24, CodecRule::kLGWithOSVersion},
};

// Names compare byte by byte, so "Z" comes before "a", and a device without a name sorts as "" at
// the front. The stable sort keeps devices of equal name in the order they were found, so the list
// does not shuffle between refreshes.
void sortByFriendlyName(DMRManager::DeviceList& list) {
  std::stable_sort(list.begin(), list.end(), [](const auto& a, const auto& b) {
    return a->friendlyName().value_or("") < b->friendlyName().value_or("");
  });
}

// The strings made by value_or live until the whole call expression ends, so their c_str()
// pointers are valid while strprintf reads them.
std::string describe(const DMRManager::DevicePtr& d) {
  return strprintf("\"%s\": host \"%s\", alias \"%s\", description: %s",
                   d->friendlyName().value_or("(null)").c_str(),
                   d->host().value_or("(null)").c_str(), d->alias().value_or("(null)").c_str(),
                   d->description().c_str());
}

}  // namespace

// The local static runs the setup once, even when several threads ask first. Nothing called during
// the setup may call sharedInstance() again on the same thread, since re-entering the
// initialisation of a local static is undefined. The engine gets its manager before the library
// starts with that engine as delegate, and the last refresh takes in renderers already detected by
// then.
DMRManager& DMRManager::sharedInstance() {
  static DMRManager* manager = [] {
    auto engine = MirroringEngine::sharedInstance();
    auto* m = new DMRManager(
        engine, H264EncoderVT::isHWAcceleratedEncoderAvailable());  // lives for the process
    engine->setDeviceManager(m);
    KSTNLog(m, "Not In Extension");
    Kestrovia::setExtension(false);
    Kestrovia::startWithDelegate(engine, std::make_shared<Features>());
    m->refreshSupportedDeviceList();
    return m;
  }();
  return *manager;
}

// The two alias lists are kept disjoint: the second takes only candidates missing from the first.
// kSamsungTV is in the first list with or without a hardware encoder, so it is always dropped from
// the second, and a TV matched by that alias is not offered as an "other" device.
DMRManager::DMRManager(std::weak_ptr<MirroringEngine> engine, bool hardwareEncoderAvailable)
    : engine_(std::move(engine)), supportNativePlayers_(hardwareEncoderAvailable) {
  using namespace aliases;
  validAliasses_ = supportNativePlayers_
                       ? std::vector<std::string>{std::string(kSamsungTVNative),
                                                  std::string(kSamsungTVNativeManual),
                                                  std::string(kSamsungTV), std::string(kOONSamsung)}
                       : std::vector<std::string>{std::string(kSamsungTV)};
  for (std::string_view alias :
       {kCast, kCastGoogle, kSamsungTV, kSonyTV, kPhilipsTV, kFireTV, kFireTVFling, kPanasonicTV,
        kLGDLNATV, kRoku, kArcelik, kFireTVDial, kToshibaTV, kTCLTV, kHisenseTV, kSharpTV})
    if (std::find(validAliasses_.begin(), validAliasses_.end(), alias) == validAliasses_.end())
      otherAliasses_.emplace_back(alias);
  KSTNLog(this, "Other supported device aliases:  " + descriptionsOfItemsInOneLine(otherAliasses_));
  sharedSettings().set("supportNativePlayers", supportNativePlayers_);
  // Registered after both alias lists are filled, because the callback reads them. It holds a
  // plain this, so the manager must exist for as long as the library can report changes. The
  // refresh works on the list handed to the callback instead of asking for it again.
  devicesSubscription_ =
      Facade::sharedInstance().devices.observe([this](const DeviceList& known, const DeviceList&) {
        KSTNLog(this, "The detected devices changed. Refresh the supported devices list.");
        refreshSupportedDeviceList(known);
      });
}

DMRManager::~DMRManager() = default;

Settings& DMRManager::sharedSettings() { return Settings::suite("group.kestrovia"); }

// Built on the first call and then shared. This list does not depend on the hardware encoder,
// unlike validAliasses_, so an alias can be here without its TV being in the supported list.
const std::vector<std::string>& DMRManager::validAliasesForFastSearch() {
  using namespace aliases;
  static const std::vector<std::string> fast = [] {
    std::vector<std::string> names;
    for (std::string_view alias :
         {kLGTVNative, kLGDLNATV, kFireTV, kSamsungTVNative, kSamsungTV, kCast, kPanasonicTV,
          kIPIMediaRenderer, kSharpTV, kToshibaTV, kTCLTV, kSonyTV, kOONSamsung, kOONRoku,
          kOONCMAFLG, kOONTSLG, kOONTS})
      names.emplace_back(alias);
    return names;
  }();
  return fast;
}

// Two calls in a row can return different devices. Callers take one copy and use it throughout, as
// the methods below do.
DMRManager::DevicePtr DMRManager::currentDevice() const {
  std::lock_guard lock(currentMutex_);
  return currentDevice_;
}

// Accepts null to clear the device. Only the swap happens under the lock: the flags, the
// notification and the property run after it is released, because an observer that calls
// currentDevice() would otherwise deadlock on the non-recursive mutex.
void DMRManager::setCurrentDevice(const DevicePtr& device) {
  DevicePtr old;
  {
    std::lock_guard lock(currentMutex_);
    // Compares pointers, not hosts: a renewed record of the same TV counts as a change and is
    // announced, while setting the same record again is silent.
    if (currentDevice_ == device) return;
    old = std::exchange(currentDevice_, device);
  }
  if (old) old->setIsCurrentDevice(false);
  if (device) device->setIsCurrentDevice(true);
  // No start goes on for a TV no longer picked.
  if (old) KSTNStartingTVs::clear(*old);
  // The engine's start is the last step before the library makes it current.
  KSTNStartingTVs::noteStep(device);
  // Delivered on the setting thread, as observers such as the Cast controller expect.
  NotificationCenter::defaultCenter().deliver({kCurrentDeviceChangedNotification, device, {}});
  // Comes last, so by the time the property changes the flags are set and the notification has
  // been delivered.
  currentDeviceProperty.set(device);
}

void DMRManager::refreshSupportedDeviceList() {
  refreshSupportedDeviceList(Facade::detectedMediaRenderers());
}

// Rebuilds both lists from one snapshot of the known devices. The current device is read once
// before the loop and matched by host, since a renewed record is a different object. Should
// several records share that host, the last one in the loop stays current.
void DMRManager::refreshSupportedDeviceList(const DeviceList& known) {
  KSTNLog(this, "Refresh the supported devices list");
  DeviceList list;
  const DevicePtr current = currentDevice();
  bool currentFound = false;
  for (const auto& d : Facade::renderersForAliases(known, validAliasses_)) {
    KSTNLog(this, "Add a supported device " + describe(d));
    list.push_back(d);
    if (current && d->host() == current->host()) {
      setCurrentDevice(d);  // a renewed record of the same TV replaces the old one
      currentFound = true;
    }
  }
  sortByFriendlyName(list);
  // Also reached when no device was current, so an engine that is not idle is stopped in that case
  // too. A current TV found only among the other aliases counts as lost here, as only
  // validAliasses_ is searched. The stop is requested while currentDevice() still returns the lost
  // TV; it is cleared afterwards, even if the engine was already stopping.
  if (!currentFound) {
    auto engine = engine_.lock();
    if (engine && !engine->isIdleState()) {
      KSTNLog(this, "Target device has been lost, stop mirroring");
      if (engine->currentState() == MirroringEngine::kStateStopping)
        KSTNLog(this,
                "MirroringEngine is already in stopping state. Not calling stopMirroing again!");
      else
        engine->stopMirroringWithCompletionBlock(nullptr);
    }
    setCurrentDevice(nullptr);
  }
  // The other list is published before the supported one, so an observer of supportedDevices finds
  // both up to date.
  refreshOtherSupportedAliasDeviceList(known);
  // Counted before the move, after which the list's content is unspecified.
  const size_t n = list.size();
  supportedDevices.set(std::move(list));
  KSTNLogf(this, "%lu supported devices available after the list refresh",
           static_cast<unsigned long>(n));
}

void DMRManager::refreshOtherSupportedAliasDeviceList() {
  refreshOtherSupportedAliasDeviceList(Facade::detectedMediaRenderers());
}

// Publishes the list and nothing more: it neither picks nor clears the current device.
void DMRManager::refreshOtherSupportedAliasDeviceList(const DeviceList& known) {
  KSTNLog(this, "Refresh the other supported alias devices list");
  DeviceList list;
  for (const auto& d : Facade::renderersForAliases(known, otherAliasses_)) {
    KSTNLog(this, "Add a other supported alias device " + describe(d));
    list.push_back(d);
  }
  sortByFriendlyName(list);
  const size_t n = list.size();
  otherSupportedAliasDevices.set(std::move(list));
  KSTNLogf(this, "%lu other supported alias devices available after the list refresh",
           static_cast<unsigned long>(n));
}

// With no device the answer is the Samsung alias, but a device that has no alias gives an empty
// string, so callers must expect both.
std::string DMRManager::currentDeviceAlias() const {
  auto d = currentDevice();
  if (!d) {
    KSTNLog(this, "WARNING: No current device when its alias is requested");
    return std::string(aliases::kSamsungTV);
  }
  return d->alias().value_or("");
}

// A Cast renderer counts as CMAF by its type alone; the library is asked only about the others.
bool DMRManager::isCurrentDeviceCMAF() const {
  auto d = currentDevice();
  return d && (d->mrType() == KSTNMediaRendererTypeCast || Facade::doesSupportCMAF(d));
}

// Needs both a Samsung alias and the UHD_SCREEN capability; other brands get false whatever their
// screen.
bool DMRManager::doesCurrentDeviceSupport4KResolution() const {
  auto d = currentDevice();
  return d && d->alias() && aliases::isSamsungTV(*d->alias()) &&
         contains(d->productCap(), "UHD_SCREEN");
}

// Falls back to the alias stored in the shared settings when there is no device or it has no
// alias, so the question can be answered before a TV is current. An empty stored value counts as
// none.
bool DMRManager::doesCurrentDeviceSupportFastSearch() const {
  auto d = currentDevice();
  std::optional<std::string> alias = d ? d->alias() : std::nullopt;
  if (!alias) {
    const std::string stored = sharedSettings().getString("device.alias", "");
    if (stored.empty()) return false;
    alias = stored;
  }
  const auto& fast = validAliasesForFastSearch();
  return std::find(fast.begin(), fast.end(), *alias) != fast.end();
}

DMRManager::DevicePtr DMRManager::getSupportedDeviceWithFriendlyName(
    const std::optional<std::string>& name) const {
  // Without this check an absent name would equal the absent name of an unnamed device and return
  // it.
  if (!name) return nullptr;
  for (const auto& d : supportedDevices.get())
    if (d->friendlyName() == name) return d;
  return nullptr;
}

// The index belongs to the list as it was at the time of the call; a later refresh can shift it.
// With duplicate names the first in sorted order wins, and -1 means not found.
int DMRManager::getSupportedDeviceIndexWithFriendlyName(
    const std::optional<std::string>& name) const {
  if (!name) return -1;
  const auto list = supportedDevices.get();
  for (size_t i = 0; i < list.size(); ++i)
    if (list[i]->friendlyName() == name) return static_cast<int>(i);
  return -1;
}

// Works from the general to the particular: frame rate and height limits first, which reject
// whatever the codec, then the webOS versions that accept some codecs outright, and last the table
// through isCodecAllowed. Moving the table up would let files past the limits.
bool DMRManager::doesCurrentDeviceSupportCodec(int codec, float fps, int height) const {
  KSTNLogf(this, "doesCurrentDeviceSupportCodec: codec : %d fps : %f , streamHeight : %d", codec,
           fps, height);
  const auto d = currentDevice();
  if (!d) {
    KSTNLog(this, "ERROR: No current device when defining supported media codecs!");
    return false;
  }
  const auto alias = d->alias();
  if (!alias) {
    KSTNLog(this, "ERROR: No current device alias when defining supported media codecs!");
    return false;
  }
  const bool samsung = aliases::isSamsungTV(*alias);
  const bool lg = isOneOf(alias, {aliases::kLGDLNATV, aliases::kLGTVNative});
  const bool cast = isOneOf(alias, {aliases::kCast, aliases::kCastGoogle});
  // The margin above 30 keeps 29.97 and 30 fps files, and small rounding errors, out of the
  // high-rate checks.
  if (fps > 30.1f) {
    if (*alias == aliases::kSharpTV) {
      KSTNLogf(this, "Reject a high-FPS file with FPS of %f", fps);
      return false;
    }
    // All three conditions must hold: on a 2013 model 1080 lines at 60 fps are refused, while 720
    // lines at 60 fps and 1080 lines at 30 fps go on to the codec check.
    if (samsung && height > 720 && contains(d->productCap(), "Y2013")) {
      KSTNLogf(this,
               "Samsung 2013 TV : Reject a high-FPS and high-Resolution file with FPS of %f and "
               "hieght %d",
               fps, height);
      return false;
    }
  }
  LGColumn column = LGColumn::kOther;
  if (lg) {
    if (auto version = d->getDeviceOSVersion()) {
      KSTNLogf(this, "LG TV : WebOS version : %f", *version);
      // Above 1080 lines a webOS TV needs both version 3.0 or later and at most 30.1 fps. So 2160
      // lines at 30 fps pass on 3.5, but are refused on 2.0, and at 60 fps on any version.
      if (height > 1080 && (fps > 30.1f || *version < 3.0)) {
        KSTNLogf(this, "LG TV :Video Frame Rate is unsupported for this 4k video file, fps : %f",
                 fps);
        return false;
      }
      // Accepts what the table would refuse to an LG TV with a version. On 3.5, codec 3 is
      // accepted here, whereas codec 9 needs 4.0, goes on to the table and is refused there as
      // Samsung only.
      if ((codec == 3 && *version >= 3.0) || (codec == 11 && *version < 3.0) ||
          (codec == 9 && *version >= 4.0)) {
        KSTNLogf(this, "LG TV : Supported webOS version : %f and codec %d combination", *version,
                 codec);
        return true;
      }
      column = LGColumn::kWithOSVersion;
    } else {
      if (height > 1080) {
        KSTNLog(this, " LG TV : non-WebOS 4k video playback is not supported");
        return false;
      }
      column = LGColumn::kWithoutOSVersion;
    }
  }
  return isCodecAllowed(codec, *alias, samsung, lg, cast, column, *d);
}

// The flags must come from the same alias as a, and column may be kWithOSVersion only if d reports
// a version, because that version is dereferenced for the log.
bool DMRManager::isCodecAllowed(int codec, const std::string& a, bool samsung, bool lg, bool cast,
                                LGColumn column, const KSTNRendererDevice& d) const {
  const auto* row =
      std::find_if(std::begin(kCodecRules), std::end(kCodecRules),
                   [&](const std::pair<int, CodecRule>& r) { return r.first == codec; });
  const CodecRule rule = row == std::end(kCodecRules) ? CodecRule::kUnknown : row->second;
  // Shared by codecs missing from the table and by the two LG version rules when they do not
  // match, so codec 12 on a Samsung TV is logged as unknown too.
  auto unknown = [&] {
    KSTNLogf(this, "ERROR: Unknown codec %d", codec);
    return false;
  };
  switch (rule) {
    case CodecRule::kEveryone:
      return true;
    case CodecRule::kSamsungOrLG:
      if (samsung || lg)
        KSTNLogf(this, "SamsungTV and LGTV specific supported codec %d DeviceAlias : %s ", codec,
                 a.c_str());
      return samsung || lg;
    case CodecRule::kOldLGOrSamsung:
      // An LG TV without a version is accepted here; everything else falls through to the Samsung
      // test. Codec 8 is therefore refused on an LG TV that reports a webOS version.
      if (column == LGColumn::kWithoutOSVersion) return true;
      [[fallthrough]];
    case CodecRule::kSamsungOnly:
      if (samsung)
        KSTNLogf(this, "SamsungTV specific supported codec %d DeviceAlias : %s ", codec, a.c_str());
      return samsung;
    case CodecRule::kLGOnly:
      if (lg)
        KSTNLogf(this, "LGTV specific supported codec %d DeviceAlias : %s ", codec, a.c_str());
      return lg;
    case CodecRule::kNotCastNorArcelik:
      return !cast && a != aliases::kArcelik;
    case CodecRule::kNotCast:
      return !cast;
    case CodecRule::kOldLGOnly:
      return column == LGColumn::kWithoutOSVersion ? true : unknown();
    case CodecRule::kLGWithOSVersion:
      if (column == LGColumn::kWithOSVersion) {
        KSTNLogf(this, "LG TV : Supported webOS version : %f and codec %d combination",
                 *d.getDeviceOSVersion(), codec);
        return true;
      }
      return unknown();
    case CodecRule::kUnknown:
      break;
  }
  return unknown();
}

// Lets callers pass null for the current device. The result is null only when there is neither,
// and each caller then picks its own fallback; method only names the caller in the log.
DMRManager::DevicePtr DMRManager::deviceOrCurrent(const DevicePtr& device,
                                                  const char* method) const {
  DevicePtr d = device ? device : currentDevice();
  if (!d) KSTNLogf(this, "WARNING: No device in %s", method);
  return d;
}

bool DMRManager::isConnectionRequiredForDevice(const DevicePtr& device) const {
  auto d = deviceOrCurrent(device, __func__);
  return d && d->isConnectionRequired().value_or(false);
}

// Prefers the device's separate DLNA identifier and uses its general uuid when it has none.
std::optional<std::string> DMRManager::getDLNAuuidForDevice(const DevicePtr& device) const {
  auto d = deviceOrCurrent(device, __func__);
  if (!d) return std::nullopt;
  if (auto own = d->getDLNAUUID()) return own;
  return d->uuid();
}

bool DMRManager::doesNativePlayerExistForDevice(const DevicePtr& device) const {
  auto d = deviceOrCurrent(device, __func__);
  if (!d) return false;
  // Tests whether the device gave an answer, not whether the answer is yes: an explicit false is
  // returned as it is, and only silence leads to the Roku check.
  if (auto own = d->doesSupportNativePlayerForDevice()) return *own;
  return d->alias() == aliases::kRoku || d->mrType() == KSTNMediaRendererTypeRoku;
}

bool DMRManager::isNativePlayerRequiredForDevice(const DevicePtr& device) const {
  auto d = deviceOrCurrent(device, __func__);
  if (!d) return false;
  // The same three-way answer as above: yes, no, or no opinion, which leaves the choice to the
  // Roku check.
  if (auto own = d->isNativePlayerRequiredForDevice()) return *own;
  return d->alias() == aliases::kRoku || d->mrType() == KSTNMediaRendererTypeRoku;
}

void DMRManager::isNativePlayerInstalledOnDevice(const DevicePtr& device,
                                                 const BoolBlock& block) const {
  if (!block) return;
  auto d = deviceOrCurrent(device, __func__);
  if (!d) return block(false);
  KSTNStartingTVs::noteStep(d);
  // A true result means the device has taken over the callback; on false it is answered below. The
  // callback holds a plain this, so the manager must outlive the reply, which the shared instance
  // does.
  const bool answered = d->isNativePlayerInstalled([this, block](bool installed) {
    KSTNLog(this, "isNativePlayerInstalled completionBlock");
    block(installed);
  });
  // For a device without its own check, only an active Roku counts as having the player.
  if (!answered) block(d->mrType() == KSTNMediaRendererTypeRoku && d->isActive());
}

void DMRManager::isNativePlayerReadyOnDevice(const DevicePtr& device,
                                             const BoolBlock& block) const {
  if (!block) return;
  auto d = deviceOrCurrent(device, __func__);
  if (!d) return block(false);
  KSTNStartingTVs::noteStep(d);
  // Tries the check that answers through the block first, then the direct one. A device that
  // supports neither counts as ready, in contrast to the installed check, which defaults to no.
  if (d->checkNativePlayerReady(block)) return;
  block(d->isNativePlayerReady().value_or(true));
}

// The device's own installer has priority. If it declines, only a Roku that is not active gets the
// library's installation; for other types nothing happens, and no result is reported.
void DMRManager::requestNativePlayerInstallationOnDevice(const DevicePtr& device) const {
  auto d = deviceOrCurrent(device, __func__);
  if (!d || d->requestNativePlayerInstallation()) return;
  if (d->mrType() == KSTNMediaRendererTypeRoku && !d->isActive())
    Facade::installRokuPlayerOnDevice(d);
}

void DMRManager::launchNativePlayerIfRequiredOnDevice(const DevicePtr& device,
                                                      const BoolBlock& block) const {
  if (!block) return;
  auto d = deviceOrCurrent(device, __func__);
  if (!d) return block(false);
  KSTNStartingTVs::noteStep(d);
  // A device that does not take the launch over has nothing to start, so this reports success
  // rather than failure.
  if (!d->launchNativePlayerIfRequired(block)) block(true);
}

void DMRManager::doesNativePlayerSupportAdsOnDevice(const DevicePtr& device,
                                                    const BoolBlock& block) const {
  if (!block) return;
  auto d = deviceOrCurrent(device, __func__);
  if (!d) return block(false);
  // Support for ads must be confirmed by the device; one that does not take the question is
  // reported as not supporting them.
  if (!d->doesNativePlayerSupportAds(block)) block(false);
}

void DMRManager::sendPinToDevice(const DevicePtr& device, const std::string& pin,
                                 BoolBlock block) const {
  // With no device nothing is sent and the block is not called.
  if (auto d = deviceOrCurrent(device, __func__)) d->sendPin(pin, std::move(block));
}

void DMRManager::disableNativePlayerOnDevice(const DevicePtr& device) const {
  if (auto d = deviceOrCurrent(device, __func__)) d->setSupportsNativePlayer(false);
}

bool DMRManager::doesNativePlayerHandleStreamOrientationOnDevice(const DevicePtr& device) const {
  auto d = deviceOrCurrent(device, __func__);
  return d && d->doesNativePlayerHandleStreamOrientation().value_or(false);
}

bool DMRManager::doesNativePlayerNeedOriginalResolutionOnDevice(const DevicePtr& device) const {
  auto d = deviceOrCurrent(device, __func__);
  if (!d) return false;
  if (auto own = d->doesNativePlayerNeedOriginalResolution()) return *own;
  // A substring test, so longer aliases that contain the Google Cast one match as well; a device
  // without an alias gets false.
  return contains(d->alias(), aliases::kCastGoogle);
}

// Settings that are missing or not strings are left out of the message, while rotateOnDevice and
// ABTestScenario are always sent.
void DMRManager::sendAppInformationUpdateToDevice(const DevicePtr& device) const {
  auto d = deviceOrCurrent(device, __func__);
  if (!d) return;
  auto& defaults = Settings::standard();
  nlohmann::json message = nlohmann::json::object();
  if (auto v = defaults.object("deviceType"); v && v->is_string()) message["deviceType"] = *v;
  // Passes the device already resolved, so the answer belongs to the TV that gets the message even
  // if the current one changes meanwhile. The value travels as the text "true" or "false", not as
  // a JSON boolean.
  const bool rotates = doesNativePlayerHandleStreamOrientationOnDevice(d);
  message["rotateOnDevice"] = rotates ? "true" : "false";
  message["ABTestScenario"] = defaults.getInt("ABTestScenario", 0);
  const auto aspect = defaults.object("aspectRatio");
  if (aspect && aspect->is_string()) message["aspectRatio"] = *aspect;
  if (auto orientation = defaults.object("orientation"); orientation && orientation->is_string()) {
    std::string o = orientation->get<std::string>();
    const bool deviceHandles = d->doesNativePlayerHandleStreamOrientation().value_or(false);
    // A ratio written with a leading 0, such as "0.56", is narrower than it is high. If the device
    // does not handle orientation itself, the stored value is turned: "landscape_right" becomes
    // "portrait", and anything not starting with "landscape" becomes "landscape_left". With
    // "1.78", or on a device that handles it, the stored value goes out unchanged.
    if (aspect && aspect->is_string() && hasPrefix(aspect->get<std::string>(), "0") &&
        !deviceHandles)
      o = hasPrefix(o, "landscape") ? "portrait" : "landscape_left";
    message["orientation"] = o;
  }
  d->sendAppInformationUpdate(message);
}

// Passes the device on as it is: unlike in the methods above, null is not replaced by the current
// device.
bool DMRManager::isRokuWithLimitedAccess(const DevicePtr& device) const {
  return Facade::isRokuWithLimitedAccess(device);
}

}  // namespace kst
