/*
 * Follows a Cast receiver until the configured application shows up, then connects to it and
 * drives its media channel. Each RECEIVER_STATUS is merged into the kept status and searched for
 * the application; the first usable transport id leads to connectApplication, which addresses and
 * registers the media channel. Playback commands are passed straight to that channel, and its
 * status updates come back here to be reported and to time the next poll. The delegate is called
 * without the lock held, so it may call the getters.
 */
#include "KSTNDLNA/Tessacast/OCDefaultMediaReceiverController.h"

#include <cmath>
#include <random>

#include "KSTNDLNA/Tessacast/OCCastFraming.h"
#include "KSTNDLNA/Tessacast/OCDeviceManager.h"
#include "KSTNDLNA/UPnP/PltXml.h"
#include "platform/MainQueue.h"

namespace kst {

using nlohmann::json;

namespace {

// A missing member and one that is not a string both read as empty. Longer text is cut to
// kMaxTextBytes, which bounds what a receiver can make the status hold.
std::string textMember(const json& object, const char* key) {
  const json* value = cast::Member(&object, key);
  if (!value || !value->is_string()) return {};
  return upnp::PltCutUtf8(value->get_ref<const std::string&>(),
                          OCMediaReceiverStatus::kMaxTextBytes);
}

}  // namespace

void OCMediaReceiverStatus::update(const json& status) {
  if (!status.is_object()) return;
  if (const json* v = cast::Member(&status, "isActiveInput"); v && v->is_boolean())
    isActiveInput = v->get<bool>();
  if (const json* v = cast::Member(&status, "isStandBy"); v && v->is_boolean())
    isStandBy = v->get<bool>();
  // Level and mute are taken separately: a volume object holding only "muted" leaves the earlier
  // level in place.
  if (const json* volume = cast::Member(&status, "volume"); volume && volume->is_object()) {
    if (const json* level = cast::Member(volume, "level"); level && level->is_number()) {
      const double l = level->get<double>();
      if (std::isfinite(l)) volumeLevel = static_cast<float>(l);
    }
    if (const json* muted = cast::Member(volume, "muted"); muted && muted->is_boolean())
      volumeMuted = muted->get<bool>();
  }
  const json* apps = cast::Member(&status, "applications");
  // Without an array the old list stays, whereas an empty array clears it.
  if (!apps || !apps->is_array()) return;
  std::vector<OCMediaReceiverApplication> list;
  for (const auto& entry : *apps) {
    // Only stored entries count towards the limit, as items that are not objects are skipped. With
    // 40 valid entries the first 32 are kept.
    if (list.size() == kMaxApplications) break;
    if (!entry.is_object()) continue;
    OCMediaReceiverApplication app;
    app.appId = textMember(entry, "appId");
    app.displayName = textMember(entry, "displayName");
    if (const json* ns = cast::Member(&entry, "namespaces"); ns && ns->is_array()) {
      app.namespaces = json::array();
      for (const auto& n : *ns) {
        if (app.namespaces.size() == kMaxNamespaces) break;
        app.namespaces.push_back(n);
      }
    }
    app.statusText = textMember(entry, "statusText");
    app.transportId = textMember(entry, "transportId");
    list.push_back(std::move(app));
  }
  // The list is built aside and replaced whole, so applications that are no longer reported
  // disappear.
  applications = std::move(list);
}

OCDefaultMediaReceiverController::OCDefaultMediaReceiverController(std::string protocolNamespace)
    : OCCastChannel(std::move(protocolNamespace)),
      mediaChannel_(std::make_shared<OCMediaControlChannel>()),
      senderId_(generateSenderId()) {}

std::shared_ptr<OCDefaultMediaReceiverController> OCDefaultMediaReceiverController::create() {
  return create(cast::kReceiverNamespace);
}

std::shared_ptr<OCDefaultMediaReceiverController> OCDefaultMediaReceiverController::create(
    std::string protocolNamespace) {
  auto controller = std::shared_ptr<OCDefaultMediaReceiverController>(
      new OCDefaultMediaReceiverController(std::move(protocolNamespace)));
  // The delegate link needs a shared_ptr to the controller, which does not exist until the
  // constructor has finished. This is why construction goes through create().
  controller->mediaChannel_->setDelegate(controller);
  return controller;
}

// Drawing a number changes the shared generator, hence the lock. A draw of 250000 leaves 50002 and
// gives "sender-50002".
std::string OCDefaultMediaReceiverController::generateSenderId() {
  static std::mutex mutex;
  static std::mt19937 generator{std::random_device{}()};
  std::lock_guard lock(mutex);
  return "sender-" + std::to_string(generator() % 99999);
}

void OCDefaultMediaReceiverController::setDelegate(
    std::weak_ptr<OCDefaultMediaReceiverControllerDelegate> delegate) {
  std::lock_guard lock(mutex_);
  delegate_ = std::move(delegate);
}

// Hands out a strong pointer, so the delegate cannot be destroyed during a callback; it is null
// once the delegate is gone. Takes mutex_, so it must not be called with the lock held.
std::shared_ptr<OCDefaultMediaReceiverControllerDelegate>
OCDefaultMediaReceiverController::delegate() const {
  std::lock_guard lock(mutex_);
  return delegate_.lock();
}

void OCDefaultMediaReceiverController::setChromecastAppID(std::string id) {
  std::lock_guard lock(mutex_);
  chromecastAppID_ = std::move(id);
}

std::string OCDefaultMediaReceiverController::chromecastAppID() const {
  std::lock_guard lock(mutex_);
  return chromecastAppID_;
}

OCMediaReceiverStatus OCDefaultMediaReceiverController::status() const {
  std::lock_guard lock(mutex_);
  return status_;
}

std::string OCDefaultMediaReceiverController::transportId() const {
  std::lock_guard lock(mutex_);
  return transportId_;
}

void OCDefaultMediaReceiverController::play() { mediaChannel_->play(); }
void OCDefaultMediaReceiverController::pause() { mediaChannel_->pause(); }

void OCDefaultMediaReceiverController::stop() {
  mediaChannel_->sendStop();
  mediaChannel_->stop();
}

void OCDefaultMediaReceiverController::seekToPosition(double seconds) {
  mediaChannel_->seekToTimeInterval(seconds);
}

void OCDefaultMediaReceiverController::loadMediaFromURL(const std::string& url,
                                                        const std::string& contentType,
                                                        bool autoplay) {
  // Stream type 2 (LIVE), no metadata, no duration, no custom data.
  auto media = std::make_shared<const OCMediaInformation>(url, 2, contentType, json(), 0, json());
  mediaChannel_->loadMedia(media, autoplay);
}

// The default content type is that of an HLS playlist.
void OCDefaultMediaReceiverController::loadMediaFromURL(const std::string& url, bool autoplay) {
  loadMediaFromURL(url, "application/vnd.apple.mpegurl", autoplay);
}

void OCDefaultMediaReceiverController::loadMediaFromURL(const std::string& url) {
  loadMediaFromURL(url, false);
}

void OCDefaultMediaReceiverController::setVolume(double level) {
  mediaChannel_->setStreamVolume(static_cast<float>(level));
}

void OCDefaultMediaReceiverController::mute(bool muted) { mediaChannel_->setStreamMuted(muted); }

void OCDefaultMediaReceiverController::sendAppDetails(const std::string& details) {
  mediaChannel_->sendAppDetails(details);
}

void OCDefaultMediaReceiverController::requestMediaStatus() { mediaChannel_->requestStatus(); }

void OCDefaultMediaReceiverController::requestMediaStatus(
    std::shared_ptr<const OCMediaStatus> status) {
  mediaChannel_->requestStatusForID(std::move(status));
}

std::optional<OCMediaReceiverApplication>
OCDefaultMediaReceiverController::mediaReceiverApplication() {
  std::lock_guard lock(mutex_);
  // The loop works on references, so the new status text is stored in status_ as well as returned.
  // It lasts until an update replaces the list. Takes mutex_ itself, so callers must have released
  // it.
  for (auto& app : status_.applications) {
    if (app.appId != chromecastAppID_) continue;
    app.statusText = kReadyToCast;
    return app;
  }
  return std::nullopt;
}

// Text that is not a JSON object with a string "type" is ignored. The lock is taken in short
// separate scopes because mediaReceiverApplication(), delegate() and transportId() each lock the
// same non-recursive mutex.
void OCDefaultMediaReceiverController::didReceiveTextMessage(const std::string& message) {
  const auto parsed = cast::ParseJsonObject(message);
  if (!parsed) return;
  const json* type = cast::Member(&*parsed, "type");
  if (!type || !type->is_string()) return;
  bool foundReady = false;
  if (*type == "RECEIVER_STATUS") {
    std::optional<OCMediaReceiverApplication> app;
    OCMediaReceiverStatus copy;
    {
      std::lock_guard lock(mutex_);
      if (const json* status = cast::Member(&*parsed, "status")) status_.update(*status);
    }
    app = mediaReceiverApplication();
    if (app) {
      foundReady = true;
      std::lock_guard lock(mutex_);
      // A receiver in standby does not change the transport id, so an earlier one stays, and with
      // none yet the connection below waits for a later status.
      if (!status_.isStandBy) transportId_ = app->transportId;
      // Copied after the lookup, so the delegate sees the "Ready To Cast" text.
      copy = status_;
    }
    if (app)
      if (auto d = delegate()) d->mediaReceiverController(*this, copy);
  } else if (*type == "LAUNCH_ERROR") {
    if (auto d = delegate()) d->applicationFailedToLaunchWithError(textMember(*parsed, "reason"));
  }
  const std::string transport = transportId();
  // Reached after the delegate has heard the status, so it learns of the receiver before it learns
  // of the launch.
  if (!applicationHasLaunched_ && foundReady && !transport.empty()) connectApplication(transport);
}

void OCDefaultMediaReceiverController::connectApplication(const std::string& transportId) {
  // The exchange lets a single caller through, so repeated status messages do not open the
  // connection again.
  if (applicationHasLaunched_.exchange(true)) return;
  auto manager = deviceManager();
  if (!manager) return;
  // Sent through the manager directly because it needs the connection namespace and senderId_, not
  // this channel's own. It goes first: a receiver application expects CONNECT before other
  // messages from a sender.
  manager->sendTextMessage(R"({"type":"CONNECT"})", cast::kConnectionNamespace, senderId_,
                           transportId);
  // The ids are set before registration so that nothing leaves the media channel with the default
  // ones. The status request comes last, since a channel without a manager cannot send.
  mediaChannel_->setSourceId(senderId_);
  mediaChannel_->setDestinationId(transportId);
  manager->addChannel(mediaChannel_);
  if (auto d = delegate()) d->applicationDidLaunchSuccessfully();
  requestMediaStatus();
}

void OCDefaultMediaReceiverController::mediaControlChannel(OCMediaControlChannel&,
                                                           int64_t sessionID) {
  if (auto d = delegate()) d->mediaDidLoadSuccessfully(sessionID);
}

// While playing, each status arms a request one second later, and its answer arrives here again,
// which keeps the polling going. A paused or absent status arms nothing. The delegate is told in
// either case, so it must accept a null status.
void OCDefaultMediaReceiverController::mediaControlChannelDidUpdateStatus(
    OCMediaControlChannel& channel) {
  auto status = channel.mediaStatus();
  // The next poll is timed from this status, so it is armed before anyone hears of it.
  if (status && status->playerState() == kOCMediaPlayerStatePlaying) {
    // A weak pointer lets the controller be destroyed while a poll is pending; the poll then does
    // nothing. It has the base type because enable_shared_from_this belongs to OCCastChannel,
    // hence the cast back.
    std::weak_ptr<OCCastChannel> weak = weak_from_this();
    MainQueue::postAfter(kStatusPollNs, [weak] {
      auto self = std::static_pointer_cast<OCDefaultMediaReceiverController>(weak.lock());
      if (self) self->requestMediaStatus();
    });
  }
  if (auto d = delegate()) d->mediaReceiverController(*this, status);
}

}  // namespace kst
