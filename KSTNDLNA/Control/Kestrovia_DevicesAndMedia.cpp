/*
 * Turns the reports of renderers, Cast, Roku and receiver apps into one set of observable playback
 * properties, and sends play, stop, pause and seek commands the other way. Observers registered in
 * the constructor translate each report to a common transport state and write the properties;
 * these handlers count on being delivered on the main queue, while setters that commands also use
 * hop there themselves. Commands fetch the process-wide backend when they run and skip its part
 * when none is set; pause and seek choose between that backend and the device family's driver. The
 * backend acts on its current renderer, so a device has to be selected before a call that is meant
 * for it.
 */
#include "KSTNDLNA/Control/Kestrovia_DevicesAndMedia.h"

#include <syslog.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <mutex>

#include <nlohmann/json.hpp>

#include "KSTNCommon/KSTNLog.h"
#include "KSTNCommon/KSTNNotifications.h"
#include "KSTNCommon/KSTNStringUtils.h"
#include "KSTNDLNA/Control/KSTNFamilyDriver.h"
#include "KSTNDLNA/Control/KSTNMediaControllerWrapper.h"
#include "KSTNDLNA/Control/KSTNMediaRenderer.h"
#include "KSTNDLNA/Control/KSTNMoviePlayerObserver.h"
#include "KSTNDLNA/Control/KSTNServiceManager.h"
#include "KSTNDLNA/Control/KSTNTaskManager.h"
#include "KSTNDLNA/Control/KestroviaPrivate.h"
#include "KSTNDLNA/Server/KSTNHLSHandler.h"
#include "KSTNDLNA/Tessacast/OCMediaStatus.h"
#include "KSTNModel/KSTNFamilyTraits.h"
#include "KSTNModel/KSTNPlayerPresentation.h"
#include "KSTNModel/KSTNRendererAliases.h"
#include "KSTNModel/MediaItems/KSTNMediaItem.h"
#include "KSTNModel/MediaItems/KSTNMediaItemResource.h"
#include "KSTNModel/MediaItems/KSTNMediaPlayList.h"
#include "platform/MainQueue.h"
#include "platform/NotificationCenter.h"
#include "platform/StringFormat.h"

namespace kst {

using Facade = Kestrovia_DevicesAndMedia;

namespace {

// Guards the pointer alone. Callers copy it under the lock and call the backend after release, so
// a backend replaced during a command stays alive until that command drops its copy.
std::mutex gBackendMutex;
std::shared_ptr<Facade::Backend> gBackend;

// Inline on the main queue, posted from elsewhere.
void onMain(std::function<void()> work) {
  // On the main queue the property has its new value when the call returns; from another thread it
  // changes some time later, so such a caller must not read it back straight away.
  if (MainQueue::isMainThread())
    work();
  else
    MainQueue::post(std::move(work));
}

void stopScreenGrabbing() { KSTNHLSHandler::defaultHLSHandler().stopScreenGrabbing(); }

// Changes ASCII letters only, whatever the locale; a missing text becomes an empty one.
std::string upper(const std::optional<std::string>& s) {
  std::string out = s.value_or("");
  for (auto& c : out)
    if (c >= 'a' && c <= 'z') c = char(c - 'a' + 'A');
  return out;
}

// Device texts come from the network, so control characters are escaped before they reach a log
// line. "(null)" keeps a missing text apart from an empty one.
std::string logText(const std::optional<std::string>& s) {
  return s ? escapeControlCharacters(*s) : std::string("(null)");
}

// A report's number, whatever form the driver gave it (a number, a numeric
// text, a JSON value). Only finite values count.
std::optional<double> numberFrom(const std::any& value) {
  // A std::any matches the exact stored type only, hence one cast per type. A type outside this
  // chain, such as short, gives no value.
  std::optional<double> out;
  if (auto* d = std::any_cast<double>(&value))
    out = *d;
  else if (auto* f = std::any_cast<float>(&value))
    out = *f;
  else if (auto* i = std::any_cast<int>(&value))
    out = *i;
  else if (auto* l = std::any_cast<int64_t>(&value))
    out = double(*l);
  else if (auto* u = std::any_cast<uint64_t>(&value))
    out = double(*u);
  else if (auto* b = std::any_cast<bool>(&value))
    out = *b ? 1 : 0;
  else if (auto* j = std::any_cast<nlohmann::json>(&value)) {
    // A JSON text goes round once more as a std::string and ends in the last branch. JSON null,
    // arrays and objects give no value.
    if (j->is_number())
      out = j->get<double>();
    else if (j->is_boolean())
      out = j->get<bool>() ? 1 : 0;
    else if (j->is_string())
      return numberFrom(std::any(j->get<std::string>()));
  } else if (auto* s = std::any_cast<std::string>(&value)) {
    // The leading number of the text, as a text's double value reads it.
    const char* begin = s->data();
    const char* end = begin + s->size();
    while (begin < end && (*begin == ' ' || *begin == '\t')) ++begin;
    // std::from_chars accepts a leading minus but not a plus, so the plus is skipped by hand.
    if (begin < end && *begin == '+') ++begin;
    double v = 0;
    // Only the error code is looked at, not where parsing stopped, so trailing text is ignored: "
    // +12.5s" gives 12.5. "abc" and numbers too large for a double give no value.
    if (std::from_chars(begin, end, v).ec == std::errc()) out = v;
  }
  // std::from_chars also accepts "inf" and "nan"; dropping them here spares the callers that
  // check.
  if (out && !std::isfinite(*out)) return std::nullopt;
  return out;
}

// A missing key and an unusable value look the same to the caller, which either falls back to 0 or
// leaves the property alone.
std::optional<double> numberFor(const Notification& n, const std::string& key) {
  auto it = n.userInfo.find(key);
  if (it == n.userInfo.end()) return std::nullopt;
  return numberFrom(it->second);
}

std::optional<std::string> textFor(const Notification& n, const std::string& key) {
  auto it = n.userInfo.find(key);
  if (it == n.userInfo.end()) return std::nullopt;
  if (auto* s = std::any_cast<std::string>(&it->second)) return *s;
  // Constructing a std::string from a null pointer is undefined, so a null C string becomes an
  // empty text. It still counts as present, unlike a missing key.
  if (auto* c = std::any_cast<const char*>(&it->second)) return *c ? std::string(*c) : "";
  // JSON numbers are not turned into text: a numeric "status" counts as missing.
  if (auto* j = std::any_cast<nlohmann::json>(&it->second); j && j->is_string())
    return j->get<std::string>();
  return std::nullopt;
}

// A count or a tier: the whole part, only when within int's range.
std::optional<int> wholeNumberFrom(std::optional<double> value) {
  if (!value) return std::nullopt;
  // Rounds towards zero, so 2.9 gives 2 and -2.9 gives -2. The range check has to come before the
  // cast, because converting a double that int cannot hold is undefined.
  const double t = std::trunc(*value);
  if (t < double(std::numeric_limits<int>::min()) || t > double(std::numeric_limits<int>::max()))
    return std::nullopt;
  return static_cast<int>(t);
}

// The last path component of a URL without its query, fragment or ";" parameters.
std::string fileNameOfURL(const std::string& url) {
  std::string path = url.substr(0, url.find_first_of("?#"));
  if (auto scheme = path.find("://"); scheme != std::string::npos) {
    auto slash = path.find('/', scheme + 3);
    // A URL with a host and no path gives an empty name; otherwise the host would pass for the
    // file name.
    path = slash == std::string::npos ? std::string() : path.substr(slash);
  }
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  // Without a slash the search returns npos, and npos + 1 wraps to 0, which keeps the whole text.
  std::string last = path.substr(path.find_last_of('/') + 1);
  return last.substr(0, last.find(';'));
}

// ---- the library's backend ----

class LibraryBackend final : public Facade::Backend {
 public:
  // The registry is held by reference and must outlive this backend. The flags may be null;
  // features() then falls back to the base class, which asks KestroviaPrivate.
  LibraryBackend(KSTNMediaControllerWrapper& registry, std::shared_ptr<FeatureProtocol> features)
      : registry_(registry), features_(std::move(features)) {}

  std::shared_ptr<FeatureProtocol> features() override {
    return features_ ? features_ : Backend::features();
  }

  std::vector<Facade::DevicePtr> knownDevices() override { return registry_.rendererDevices(); }
  // A null device and a device without a UUID both reach the registry as an empty UUID.
  void selectDevice(const Facade::DevicePtr& device) override {
    // A device no longer registered fails here, and the registry tells the user.
    registry_.setCurrentDeviceWithUUID(device ? device->uuid().value_or("") : "", false);
  }
  std::optional<std::string> currentRendererUUID() override {
    auto renderer = registry_.currentMediaRenderer();
    return renderer ? renderer->uuid() : std::nullopt;
  }
  std::optional<std::string> currentMediaItemURI() override {
    auto renderer = registry_.currentMediaRenderer();
    if (!renderer || !renderer->currentMediaItem()) return std::nullopt;
    return renderer->currentMediaItem()->uri();
  }
  // The flags belong to the current renderer, so a caller that wants them on another device has to
  // select that device first. Without a current renderer nothing is stored.
  void setRetryFlags(bool stopRetry, bool retry) override {
    if (auto renderer = registry_.currentMediaRenderer()) {
      renderer->setIsStopRetry(stopRetry);
      renderer->setIsRetryFlagSet(retry);
    }
  }
  void stop() override { registry_.stop(); }
  void clearPlaylist() override {
    if (auto playlist = registry_.currentMediaPlaylist()) playlist->removeAllItems();
  }
  void togglePause() override { registry_.togglePause(); }
  void seek(double seconds) override { registry_.seek(seconds); }
  void playForce(const std::shared_ptr<KSTNMediaItem>& item,
                 const Facade::OptionsPtr& options) override {
    registry_.playForce(item, true, options);
  }
  void resetRenderer() override { registry_.resetRenderer(); }
  void setVolume(float volume) override {
    if (auto renderer = registry_.currentMediaRenderer()) renderer->setVolume(volume);
  }
  void setMute(bool mute) override {
    auto renderer = registry_.currentMediaRenderer();
    // The task flips the mute state instead of setting it, so it is queued only when the wanted
    // state differs from the renderer's; muting an already muted renderer would otherwise unmute
    // it.
    if (renderer && renderer->mute() != mute && renderer->taskManager())
      renderer->taskManager()->addToggleMuteTask();
  }
  void transferPlaybackToCurrentRenderer(const KSTNPlayRequest& request) override {
    KSTNMoviePlayerObserver::sharedInstance().transferPlaybackToCurrentRenderer(request);
  }
  void stopDeviceDiscovery() override {
    KSTNServiceManager::defaultManager().stopDeviceDiscovery();
  }
  void refreshDevices() override { KSTNServiceManager::defaultManager().refreshDevices(); }
  void lookForKnownDevices() override {
    KSTNServiceManager::defaultManager().lookForKnownDevices();
  }
  void refreshServices() override { KSTNServiceManager::defaultManager().refresh({}); }

 private:
  KSTNMediaControllerWrapper& registry_;
  const std::shared_ptr<FeatureProtocol> features_;
};

}  // namespace

// ---- creation and the backend ----

Kestrovia_DevicesAndMedia& Kestrovia_DevicesAndMedia::sharedInstance() {
  // Because the instance is not destroyed, the observers below can capture this without being
  // removed at exit.
  static auto* instance = new Kestrovia_DevicesAndMedia;  // lives for the process
  return *instance;
}

Kestrovia_DevicesAndMedia::Kestrovia_DevicesAndMedia() {
  // One handler takes all four and tells them apart by name.
  for (const char* name :
       {KSTNMediaRenderer::kDeviceStateChangedNotification,
        KSTNMediaRenderer::kRenderingControlChangedNotification,
        KSTNMediaRenderer::kPlaybackStartedNotification, kDidStopPlayingContentNotification})
    KSTNNotifications::RegisterObserver(
        this, name, [this](const Notification& n) { didReceiveLibraryNotification(n); });
  auto& center = NotificationCenter::defaultCenter();
  center.addObserver(this, kCastStateNotification,
                     [this](const Notification& n) { castReport(n); });
  center.addObserver(this, kCastAvailabilityNotification,
                     [this](const Notification& n) { availabilityReport(n); });
  center.addObserver(this, kRokuAvailabilityNotification,
                     [this](const Notification& n) { availabilityReport(n); });
  center.addObserver(this, kCastFailureNotification,
                     [this](const Notification& n) { castFailure(n); });
  center.addObserver(this, kCastVolumeNotification,
                     [this](const Notification& n) { castVolume(n); });
  center.addObserver(this, kCastProgressNotification,
                     [this](const Notification& n) { castProgress(n); });
  // Playing and completed are set together here, so a true playbackCompleted does not imply a
  // stopped transport state.
  center.addObserver(this, kCastImageCompletedNotification, [this](const Notification&) {
    set(transportState, KSTNDeviceTransportStatePlaying);
    changePlaybackCompleted(true);
  });
  center.addObserver(this, kRokuProgressNotification,
                     [this](const Notification& n) { rokuReport(n); });
  // Covers a façade created after the start, when the feature flags are already there; the status
  // observer below covers the other order.
  listenToReceiverAppReportsIfEnabled();
  // The device manager creates this façade before it starts the library.
  center.addObserver(this, KestroviaPrivate::kStatusChangedNotification,
                     [this](const Notification&) { listenToReceiverAppReportsIfEnabled(); });
  center.addObserver(this, kLGProgressNotification,
                     [this](const Notification& n) { receiverAppReport(n); });
}

void Kestrovia_DevicesAndMedia::listenToReceiverAppReportsIfEnabled() {
  if (listeningToReceiverAppReports_.load()) return;
  auto flags = KestroviaPrivate::sharedInstance().features();
  if (!flags || !(flags->SAMSUNGNATIVE_SUPPORT() || flags->OON_SUPPORT())) return;
  // Two callers can both get past the check at the top. The exchange lets one of them register, so
  // a report is not handled twice.
  if (listeningToReceiverAppReports_.exchange(true)) return;
  NotificationCenter::defaultCenter().addObserver(
      this, kWSProgressNotification, [this](const Notification& n) { receiverAppReport(n); });
}

// Null is allowed: backend commands then do nothing, and the feature flags come from
// KestroviaPrivate.
void Kestrovia_DevicesAndMedia::setBackend(std::shared_ptr<Backend> backend) {
  std::lock_guard lock(gBackendMutex);
  gBackend = std::move(backend);
}

std::shared_ptr<Kestrovia_DevicesAndMedia::Backend> Kestrovia_DevicesAndMedia::backend() {
  std::lock_guard lock(gBackendMutex);
  return gBackend;
}

std::shared_ptr<Kestrovia_DevicesAndMedia::Backend> Kestrovia_DevicesAndMedia::libraryBackend(
    KSTNMediaControllerWrapper& registry, std::shared_ptr<FeatureProtocol> features) {
  // No automatic next item: the façade's plays are single items.
  registry.setAutoplay(0);
  return std::make_shared<LibraryBackend>(registry, std::move(features));
}

std::shared_ptr<FeatureProtocol> Kestrovia_DevicesAndMedia::Backend::features() {
  return KestroviaPrivate::sharedInstance().features();
}

std::shared_ptr<FeatureProtocol> Kestrovia_DevicesAndMedia::features() {
  // With a backend its answer is final, even a null one, and routeFor then sends every device to
  // the registry.
  if (auto b = backend()) return b->features();
  return KestroviaPrivate::sharedInstance().features();
}

// ---- properties ----

template <class T, class V>
void Kestrovia_DevicesAndMedia::set(Observable<T>& property, V value) {
  // Converted first, so that the comparison is made in the property's own type. An equal value is
  // not set again and followers hear nothing; code that wants them told regardless calls the
  // property's own set().
  const T v = static_cast<T>(value);
  if (property.get() != v) property.set(v);
}

void Kestrovia_DevicesAndMedia::setDeviceCount(int count) {
  // Told even when the count stays: the registry reports after every change,
  // and a record replaced by another of the same TV changes no count.
  onMain([this, count] { deviceCount.set(count); });
}

void Kestrovia_DevicesAndMedia::setDevices(std::vector<DevicePtr> list) {
  // The list first: whoever follows the count finds the engine's lists renewed.
  onMain([this, list = std::move(list)] {
    const int count = static_cast<int>(list.size());
    devices.set(list);
    deviceCount.set(count);
  });
}

void Kestrovia_DevicesAndMedia::setQualityTier(int tier) {
  onMain([this, tier] { set(qualityTier, tier); });
}

// Play and seek commands call this as well as the report handlers, and they may run on any thread,
// hence the hop to the main queue.
void Kestrovia_DevicesAndMedia::changePlaybackCompleted(bool completed) {
  onMain([this, completed] { set(playbackCompleted, completed); });
}

// ---- mappings ----

int32_t Kestrovia_DevicesAndMedia::transportStateForRendererState(int32_t rendererState) {
  // Renderer states 0 … 5 (playing, paused, stopped, transitioning, no media, buffering).
  return rendererState >= 0 && rendererState <= 5 ? rendererState + 1 : 0;
}

int32_t Kestrovia_DevicesAndMedia::transportStateForCastPlayerState(int64_t playerState,
                                                                    int64_t idleReason) {
  switch (playerState) {
    case kOCMediaPlayerStateIdle:
      // Idle without a reason says nothing about a playback that ended, so it is not reported as
      // stopped. castReport relies on this: idle with reason 1 maps to stopped and counts as
      // completion.
      return idleReason != 0 ? KSTNDeviceTransportStateStopped : KSTNDeviceTransportStateUndefined;
    case kOCMediaPlayerStatePlaying:
      return KSTNDeviceTransportStatePlaying;
    case kOCMediaPlayerStatePaused:
      return KSTNDeviceTransportStatePaused;
    case kOCMediaPlayerStateBuffering:
      return KSTNDeviceTransportStateBuffering;
    default:
      return KSTNDeviceTransportStateUndefined;
  }
}

int32_t Kestrovia_DevicesAndMedia::transportStateForStatus(
    const std::optional<std::string>& status) {
  if (!status) return KSTNDeviceTransportStateUndefined;
  if (*status == "playing") return KSTNDeviceTransportStatePlaying;
  if (*status == "paused") return KSTNDeviceTransportStatePaused;
  // Three endings share one state, so the state alone cannot tell a finished item from a failed
  // one. applyStatus looks at the text again for "finished".
  if (*status == "stopped" || *status == "finished" || *status == "error")
    return KSTNDeviceTransportStateStopped;
  if (*status == "buffering") return KSTNDeviceTransportStateBuffering;
  if (*status == "none") return KSTNDeviceTransportStateNoMediaPresent;
  return KSTNDeviceTransportStateUndefined;
}

int32_t Kestrovia_DevicesAndMedia::transportStateForCastImageState(int64_t imageState) {
  switch (imageState) {
    case 1:
      return KSTNDeviceTransportStateStopped;
    case 2:
      return KSTNDeviceTransportStatePlaying;
    case 3:
      return KSTNDeviceTransportStatePaused;
    case 4:
      return KSTNDeviceTransportStateBuffering;
    default:
      return KSTNDeviceTransportStateUndefined;
  }
}

int Kestrovia_DevicesAndMedia::relativePlaybackPositionForPostion(double position,
                                                                  double duration) {
  // A zero duration means the length is unknown and avoids the division. Otherwise 45 of 180
  // seconds gives 25, and 1 of 3 gives 33, since the fraction is cut off.
  if (duration == 0) return 0;
  const double relative = 100.0 * position / duration;
  // Clamped before the conversion: a NaN or a huge value has no int.
  if (!(relative > 0)) return 0;
  // A position past the end, or an infinite one, stays at 100.
  if (relative >= 100) return 100;
  return static_cast<int>(relative);
}

void Kestrovia_DevicesAndMedia::copyState(int32_t rendererState) {
  // The device scale is the renderer scale moved up by one: 0 becomes 1 and 5 becomes 6, while
  // anything outside 0 to 5 becomes 0.
  const int32_t state = transportStateForRendererState(rendererState);
  // Playing, paused, transitioning and buffering show that a playback is under way. Stopped and no
  // media leave the flag as it is, because the stop notification that follows still needs it to
  // recognise a completion.
  const bool requested =
      rendererState == 0 || rendererState == 1 || rendererState == 3 || rendererState == 5;
  // Posted even from the main queue, so transportState still has its old value when copyState
  // returns. Flag and state are written in the same block, and the stop handler finds them in
  // step.
  MainQueue::post([state, requested] {
    auto& facade = sharedInstance();
    if (requested) facade.playbackRequested_ = true;
    set(facade.transportState, state);
  });
}

// ---- reports ----

void Kestrovia_DevicesAndMedia::didReceiveLibraryNotification(const Notification& n) {
  // Completion: the renderer (or the server's last connection) stopped after a requested playback.
  if (n.name == kDidStopPlayingContentNotification &&
      transportState.get() == KSTNDeviceTransportStateStopped && playbackRequested_) {
    changePlaybackCompleted(true);
    // Cleared so that a second stop notification for the same playback does not complete it again;
    // copyState sets it once a playback is under way again.
    playbackRequested_ = false;
    return;
  }
  auto* renderer = n.objectAs<std::shared_ptr<KSTNMediaRenderer>>();
  if (!renderer || !*renderer) return;
  const auto& playlist = (*renderer)->playlist();
  // Without a current item the report is dropped. rendererReport uses the renderer and its
  // playlist without checking them again, so it must be called after these tests.
  if (!playlist || !playlist->currentMediaItem()) return;
  if (n.name == KSTNMediaRenderer::kDeviceStateChangedNotification) {
    rendererReport(n);
  } else if (n.name == KSTNMediaRenderer::kRenderingControlChangedNotification) {
    set(volume, (*renderer)->volume());
    set(mute, (*renderer)->mute());
  }
}

void Kestrovia_DevicesAndMedia::rendererReport(const Notification& n) {
  const auto& renderer = *n.objectAs<std::shared_ptr<KSTNMediaRenderer>>();
  auto& state = renderer->state();
  const int32_t rendererState = state.transportState();
  // The state is copied before the check for the current renderer, while position and duration are
  // taken from the current one alone.
  copyState(rendererState);
  auto b = backend();
  const auto current = b ? b->currentRendererUUID() : std::nullopt;
  // Without a backend there is no current renderer, so the positions are not read either.
  if (!current || renderer->uuid() != current) return;
  // Positions read while the renderer changes tracks are not the new track's.
  if (rendererState == KSTNRendererTransportStateTransitioning) return;
  const double trackDuration = state.trackDuration();
  const double trackPosition_ = state.trackPosition();
  double d = 0;
  if (trackDuration != 0) {
    d = trackDuration;
    // These TVs report milliseconds.
    if (renderer->rendererDevice()->alias() == aliases::kToshibaTV) d /= 1000;
  } else if (auto item = renderer->playlist()->currentMediaItem()) {
    // The renderer gave no duration, so the item's own is used. It does not come from the TV and
    // needs no conversion from milliseconds.
    d = double(item->mainResource()->duration());
  }
  if (!std::isfinite(d)) d = 0;
  // Set directly, so followers are told on each report even when the percentage stays: in a track
  // of 7200 seconds one percent lasts 72 seconds.
  relativePlaybackPosition.set(relativePlaybackPositionForPostion(trackPosition_, d));
  // A position that is not finite keeps the last good one.
  if (std::isfinite(trackPosition_)) set(trackPosition, trackPosition_);
  set(duration, d);
}

void Kestrovia_DevicesAndMedia::castReport(const Notification& n) {
  if (n.userInfo.empty()) {
    // The Cast session failed or the device went away.
    transportState.set(KSTNDeviceTransportStateStopped);
    // These are set directly, so followers hear of the failure even when the values were already
    // stopped and zero.
    trackPosition.set(0);
    relativePlaybackPosition.set(0);
    stopScreenGrabbing();
    return;
  }
  if (n.userInfo.count(kCastStateForImageKey)) {
    const auto image = numberFor(n, kCastStateForImageKey);
    // Converting a double beyond the range of int64_t is undefined; 1e18 lies well within it. A
    // missing or too large value becomes 0, which maps to the undefined state.
    const int64_t number = image && std::fabs(*image) < 1e18 ? int64_t(*image) : 0;
    transportState.set(transportStateForCastImageState(number));
    return;
  }
  std::shared_ptr<const OCMediaStatus> status;
  // A std::any does not convert between a pointer to const and one to non-const, so both forms a
  // sender may store are tried.
  if (auto it = n.userInfo.find(kCastStateKey); it != n.userInfo.end()) {
    if (auto* s = std::any_cast<std::shared_ptr<const OCMediaStatus>>(&it->second))
      status = *s;
    else if (auto* m = std::any_cast<std::shared_ptr<OCMediaStatus>>(&it->second))
      status = *m;
  }
  if (!status) return;
  const int32_t mapped =
      transportStateForCastPlayerState(status->playerState(), status->idleReason());
  // Completion and the end of screen grabbing hang on a change of state. Going from playing to
  // idle with reason 1 completes once; the same report again maps to the state already held and is
  // passed over, so it cannot complete a second time.
  if (mapped != transportState.get()) {
    transportState.set(mapped);
    if (status->playerState() == kOCMediaPlayerStateIdle && status->idleReason() == 1)
      changePlaybackCompleted(true);
    if (mapped == KSTNDeviceTransportStateStopped) stopScreenGrabbing();
  }
  const double position = std::isfinite(status->streamPosition()) ? status->streamPosition() : 0;
  // A report without a duration sets it to 0, and the relative position with it.
  const double d = numberFor(n, kCastDurationKey).value_or(0);
  set(trackPosition, position);
  set(duration, d);
  set(relativePlaybackPosition, relativePlaybackPositionForPostion(position, d));
}

void Kestrovia_DevicesAndMedia::castFailure(const Notification& n) {
  // A missing reason, or one outside int's range, is passed to the delegate as 0.
  const int reason = wholeNumberFrom(numberFor(n, kCastFailureReasonKey)).value_or(0);
  // Shown as plain text by the host: the texts may come from the receiver.
  const std::string title = textFor(n, kCastFailureHeaderKey).value_or("");
  const std::string message = textFor(n, kCastFailureMessageKey).value_or("");
  if (auto delegate = KestroviaPrivate::sharedInstance().delegate()) {
    // The delegate is handed the alert only after an explicit false. No answer and true both leave
    // it out.
    const auto shown = delegate->showSDKAlertForType(reason);
    if (shown && !*shown) delegate->alertFromSDK(title, message, kCastFailureAlertType);
  }
  stopScreenGrabbing();
}

void Kestrovia_DevicesAndMedia::castVolume(const Notification& n) {
  // Volume and mute are independent: a report with one of them leaves the other as it was.
  if (auto v = numberFor(n, kCastVolumeLevelKey)) set(volume, float(*v));
  if (auto m = numberFor(n, kCastMuteStatusKey)) set(mute, *m != 0);
}

void Kestrovia_DevicesAndMedia::castProgress(const Notification& n) {
  // Here the value under kCastDurationKey is used as the position, while castReport reads the
  // duration from the same key. The percentage therefore rests on the duration left by an earlier
  // report.
  const double position = numberFor(n, kCastDurationKey).value_or(0);
  set(trackPosition, position);
  set(relativePlaybackPosition, relativePlaybackPositionForPostion(position, duration.get()));
}

void Kestrovia_DevicesAndMedia::availabilityReport(const Notification& n) {
  // A device that went offline is reported without user information.
  set(deviceCount, deviceCount.get() + (n.userInfo.empty() ? -1 : 1));
  // The count moves by one with each report, whereas the list is read afresh from the backend and
  // stays as it is without one.
  if (auto b = backend()) devices.set(b->knownDevices());
}

void Kestrovia_DevicesAndMedia::applyStatus(const std::optional<std::string>& status) {
  const int32_t mapped = transportStateForStatus(status);
  set(transportState, mapped);
  // A missing status compares unequal to any text, so it maps to the undefined state without
  // completing anything.
  if (status == "finished") changePlaybackCompleted(true);
  if (mapped == KSTNDeviceTransportStateStopped) stopScreenGrabbing();
}

void Kestrovia_DevicesAndMedia::rokuReport(const Notification& n) {
  const auto status = textFor(n, "status");
  // Logged with the first report only, since the flag is not reset and the façade lives as long as
  // the process.
  if (!rokuSessionLogged_.exchange(true))
    KSTNLog(this, "receiver log session : " + logText(textFor(n, "session")));
  syslog(LOG_INFO, "received status update notification: %s ",
         escapeControlCharacters(status.value_or("(null)")).c_str());
  // Fields missing from a Roku report are written as 0. Duration and position are both stored
  // before the percentage is worked out from them.
  applyStatus(status);
  set(duration, numberFor(n, "duration").value_or(0));
  set(trackPosition, numberFor(n, "position").value_or(0));
  set(relativePlaybackPosition,
      relativePlaybackPositionForPostion(trackPosition.get(), duration.get()));
}

void Kestrovia_DevicesAndMedia::receiverAppReport(const Notification& n) {
  applyStatus(textFor(n, "status"));
  // Unlike a Roku report, one without a duration, position or tier keeps the earlier value. The
  // duration comes first, so the percentage below uses the one sent along with the position.
  if (auto d = numberFor(n, "duration")) set(duration, *d);
  if (auto p = numberFor(n, "position")) {
    set(trackPosition, *p);
    set(relativePlaybackPosition, relativePlaybackPositionForPostion(*p, duration.get()));
  }
  // The engine adapts its data rate to this tier.
  if (auto tier = wholeNumberFrom(numberFor(n, "tier"))) set(qualityTier, *tier);
}

// ---- renderer lists ----

std::vector<Kestrovia_DevicesAndMedia::DevicePtr>
Kestrovia_DevicesAndMedia::detectedMediaRenderersForAliases(
    const std::vector<std::string>& aliases) {
  auto b = backend();
  if (!b) return {};
  return renderersForAliases(b->knownDevices(), aliases);
}

std::vector<Kestrovia_DevicesAndMedia::DevicePtr> Kestrovia_DevicesAndMedia::renderersForAliases(
    const std::vector<DevicePtr>& known, const std::vector<std::string>& aliases) {
  // The place of a device's alias in the list is its preference, lower being better. The size of
  // the list means not wanted, for an unlisted alias as well as a missing one.
  auto rank = [&](const DevicePtr& d) -> size_t {
    const auto alias = d->alias();
    if (!alias) return aliases.size();
    return size_t(std::find(aliases.begin(), aliases.end(), *alias) - aliases.begin());
  };
  std::vector<DevicePtr> out;
  int index = 0;
  for (const auto& d : known) {
    if (!d) continue;
    // Logged before the filter, so the log also shows devices that the alias list leaves out.
    KSTNLog(
        LogSender::forClass("Kestrovia_DevicesAndMedia"),
        strprintf("Renderer device at index [%d] : friendlyName: \"%s\": host \"%s\", alias "
                  "\"%s\", description: %s",
                  index++, logText(d->friendlyName()).c_str(), logText(d->host()).c_str(),
                  logText(d->alias()).c_str(), escapeControlCharacters(d->description()).c_str()));
    const size_t r = rank(d);
    if (r >= aliases.size()) continue;
    bool matched = false;
    for (auto& e : out) {
      // A Fling entry and another entry with the same friendly name count as one TV, even when
      // their hosts differ.
      const bool fireTVPair =
          (e->alias() == aliases::kFireTVFling || d->alias() == aliases::kFireTVFling) &&
          e->friendlyName() == d->friendlyName();
      // When the entry already kept is a Fling one, the host does not count and only the friendly
      // name can match.
      const bool sameHost = e->alias() != aliases::kFireTVFling && e->host() == d->host();
      if (!fireTVPair && !sameHost) continue;
      matched = true;
      // A better alias takes over the place of the entry it replaces; an equal one leaves the
      // first. With aliases {X, Y} and one host, Y then X ends as X, and a further Y changes
      // nothing.
      if (r < rank(e)) e = d;
    }
    if (!matched) out.push_back(d);
  }
  return out;
}

std::vector<Kestrovia_DevicesAndMedia::DevicePtr>
Kestrovia_DevicesAndMedia::detectedMediaRenderers() {
  std::vector<DevicePtr> out;
  if (auto b = backend()) out = b->knownDevices();
  // The local device comes last and is there even without a backend, so the list is not empty. It
  // is a new object on each call: compare it by UUID, not by pointer.
  auto local = std::make_shared<KSTNRendererDevice>();
  local->setUuid(kLocalDeviceUUID);
  out.push_back(std::move(local));
  return out;
}

Kestrovia_DevicesAndMedia::DevicePtr Kestrovia_DevicesAndMedia::rendererByUUID(
    const std::string& uuid) {
  for (const auto& d : detectedMediaRenderers())
    if (d && d->uuid() == uuid) return d;
  return nullptr;
}

Kestrovia_DevicesAndMedia::DevicePtr Kestrovia_DevicesAndMedia::rendererByhostAndAlias(
    const std::string& host, const std::string& alias) {
  // Host and alias must both match, since one host can be known under several aliases.
  for (const auto& d : detectedMediaRenderers())
    if (d && d->host() == host && d->alias() == alias) return d;
  return nullptr;
}

// ---- playing ----

std::shared_ptr<Kestrovia_DevicesAndMedia::Backend> Kestrovia_DevicesAndMedia::selectToPlay(
    const std::string& url, const DevicePtr& device) {
  // Reset before anything is selected, so that the completion of the previous item is not taken
  // for that of the new one.
  sharedInstance().changePlaybackCompleted(false);
  // A receiver-app TV picks its way of playing from the URL, which can change
  // its UUID and type: before the selection.
  if (device) device->setPlaybackURL(url);
  auto b = backend();
  // A null device keeps the current selection. The same backend is returned to the caller, so the
  // playback goes where the selection was made even if another backend is set in between.
  if (b && device) b->selectDevice(device);
  return b;
}

void Kestrovia_DevicesAndMedia::playMedia(const KSTNPlayRequest& request) {
  auto b = selectToPlay(request.url, request.device);
  if (!b) return;
  if (!request.folder) {
    if (request.fromExtension) b->stopDeviceDiscovery();
    // Undoes the stop-retry flag that stopMediaOnCurrentDevice leaves set. It works because
    // selectToPlay has already made the target the current renderer.
    b->setRetryFlags(false, false);
  }
  b->transferPlaybackToCurrentRenderer(request);
}

void Kestrovia_DevicesAndMedia::playImage(const std::string& url, const DevicePtr& device,
                                          int64_t duration, const OptionsPtr& options) {
  auto b = backend();
  if (!b) return;
  if (device) b->selectDevice(device);
  // Checked after the selection, because the URI is that of the current renderer: the same image
  // is not sent again to the device showing it, but does go to a newly selected one.
  if (b->currentMediaItemURI() == url) return;
  auto item = KSTNMediaItem::initWithUri(url, "Splash", duration);
  item->setMediaType(KSTNMediaTypePhoto);
  item->setIsSplash(true);
  item->setFilename(fileNameOfURL(url));
  b->playForce(item, options);
}

void Kestrovia_DevicesAndMedia::playImage(const std::string& url, const DevicePtr& device,
                                          int64_t duration) {
  playImage(url, device, duration, nullptr);
}

// ---- stopping, pausing, seeking ----

void Kestrovia_DevicesAndMedia::stopMediaOnDevice(const DevicePtr& device, bool forceReset) {
  if (!device) return;
  // Upper case makes the comparisons with "FIRETVFLING" and "LGTVNATIVE" below independent of how
  // the alias is written.
  const std::string alias = upper(device->alias());
  // Fire TV's DIAL and Fling devices are never stopped from here.
  if (alias == aliases::kFireTVDial || alias == "FIRETVFLING") return;
  auto b = backend();
  if (!b) return;
  // Stop and clear act on the backend's current renderer, so the device has to be selected first.
  b->selectDevice(device);
  const int32_t type = device->mrType();
  if (type == KSTNMediaRendererTypeDLNA) {
    // Does the same stop and clear as the other branch, and also sets the stop-retry flag, which
    // the other types do not get.
    stopMediaOnCurrentDevice();
  } else {
    b->stop();
    b->clearPlaylist();
    auto driver = KSTNFamilyDrivers::forDevice(*device);
    if (type == KSTNMediaRendererTypeCast) {
      stopScreenGrabbing();
      // An ordinary stop keeps the Cast connection; it is given up only when the caller asks for a
      // reset.
      if (forceReset && driver) driver->disconnect(device);
    } else if (alias == "LGTVNATIVE") {
      b->refreshServices();
      if (driver) driver->stop(device);
    }
  }
  // Every driver is told, not just the one for this device, and only after the stop has been
  // issued. The early returns above skip this.
  KSTNFamilyDrivers::forEach([&](KSTNFamilyDriver& d) { d.playStopped(device); });
}

void Kestrovia_DevicesAndMedia::stopMediaOnDevice(const DevicePtr& device) {
  stopMediaOnDevice(device, false);
}

void Kestrovia_DevicesAndMedia::stopMediaOnCurrentDevice() {
  auto b = backend();
  if (!b) return;
  b->stop();
  b->clearPlaylist();
  // The flag stays set on the renderer until playMedia clears it for a request that is not a
  // folder.
  b->setRetryFlags(true, false);
}

// The device must not be null; callers check that. A family whose flag is off goes through the
// registry like any other renderer, so a Cast device without CHROMECAST_SUPPORT gives kRegistry.
Kestrovia_DevicesAndMedia::Route Kestrovia_DevicesAndMedia::routeFor(const DevicePtr& device) {
  auto flags = features();
  if (!flags) return Route::kRegistry;
  const int32_t type = device->mrType();
  if (flags->CHROMECAST_SUPPORT() && type == KSTNMediaRendererTypeCast) return Route::kCast;
  if (flags->ROKU_SUPPORT() && type == KSTNMediaRendererTypeRoku) return Route::kRoku;
  if ((flags->SAMSUNGNATIVE_SUPPORT() || flags->LGNATIVE_SUPPORT()) &&
      type == KSTNMediaRendererTypeReceiverApp)
    return Route::kReceiverApp;
  return Route::kRegistry;
}

void Kestrovia_DevicesAndMedia::pauseMediaOnDevice(const DevicePtr& device) {
  if (!device) return;
  if (routeFor(device) == Route::kRegistry) {
    if (auto b = backend()) {
      // The backend's pause has no device argument, so the device is selected first. Being a
      // toggle, a second call resumes. On the driver route the device is passed along and the
      // selection stays untouched.
      b->selectDevice(device);
      b->togglePause();
    }
  } else if (auto driver = KSTNFamilyDrivers::forDevice(*device)) {
    driver->pause(device);
  }
}

void Kestrovia_DevicesAndMedia::seekMedia(const DevicePtr& device, double position) {
  if (!device) return;
  if (routeFor(device) == Route::kRegistry) {
    sharedInstance().changePlaybackCompleted(false);
    // Seeks in the backend's current renderer; the device given here decides the route and is not
    // selected.
    if (auto b = backend()) b->seek(position);
  } else if (auto driver = KSTNFamilyDrivers::forDevice(*device)) {
    driver->seek(device, position);
  }
}

// ---- receiver apps ----

bool Kestrovia_DevicesAndMedia::doesSupportCMAF(const DevicePtr& device) {
  if (!device) return false;
  // The first source with an opinion wins: the backend, then the family's driver, then the device
  // type and alias. An explicit false ends the search just as true does.
  if (auto b = backend())
    if (auto own = b->receiverAppSupportsCMAF(device)) return *own;
  if (auto driver = KSTNFamilyDrivers::forDevice(*device))
    if (auto answer = driver->takesCMAF(device)) return *answer;
  return device->mrType() == KSTNMediaRendererTypeCast || device->alias() == aliases::kOONCMAFLG;
}

bool Kestrovia_DevicesAndMedia::isRokuWithLimitedAccess(const DevicePtr& device) {
  auto flags = features();
  auto roku = KSTNFamilyDrivers::get(family::keys::kRoku);
  // The order matters: device, flags and driver are tested before they are used, and the driver is
  // asked last.
  return device && flags && flags->ROKU_SUPPORT() &&
         device->mrType() == KSTNMediaRendererTypeRoku && roku && roku->isLimitedAccess(device);
}

void Kestrovia_DevicesAndMedia::installRokuPlayerOnDevice(const DevicePtr& device) {
  auto flags = features();
  if (device && flags && flags->ROKU_SUPPORT() && device->mrType() == KSTNMediaRendererTypeRoku)
    if (auto roku = KSTNFamilyDrivers::get(family::keys::kRoku))
      roku->installReceiver(device->host().value_or(""), device);
}

void Kestrovia_DevicesAndMedia::installSamsungNativeAppOnDevice(const std::string& host) {
  auto flags = features();
  // The driver gets the host alone, with no device record.
  if (flags && flags->SAMSUNGNATIVE_SUPPORT())
    if (auto samsung = KSTNFamilyDrivers::get(family::keys::kSamsung))
      samsung->installReceiver(host, nullptr);
}

void Kestrovia_DevicesAndMedia::launchLGAppstoreIfNotInstalled(const std::string& host) {
  // No feature flag is asked here, unlike for Roku and Samsung; a registered driver is enough.
  if (auto driver = KSTNFamilyDrivers::get(family::keys::kLG))
    driver->installReceiver(host, nullptr);
}

// ---- the current renderer and the services ----

void Kestrovia_DevicesAndMedia::setVolume(float volume) {
  // The volume property is not touched here; it changes when a report brings the new value. The
  // same holds for mute.
  if (auto b = backend()) b->setVolume(volume);
}

void Kestrovia_DevicesAndMedia::setMute(bool mute) {
  if (auto b = backend()) b->setMute(mute);
}

void Kestrovia_DevicesAndMedia::refreshDevices() {
  if (auto b = backend()) b->refreshDevices();
}

void Kestrovia_DevicesAndMedia::lookForKnownDevices() {
  if (auto b = backend()) b->lookForKnownDevices();
}

void Kestrovia_DevicesAndMedia::resetRenderer() {
  if (auto b = backend()) b->resetRenderer();
}

void Kestrovia_DevicesAndMedia::terminateAllServices() {
  // Goes straight to the core, so it works without a backend too.
  KestroviaPrivate::sharedInstance().terminateAllServices();
}

}  // namespace kst
