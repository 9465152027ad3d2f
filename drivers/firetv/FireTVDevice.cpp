/*
 * Merges what DIAL, the receiver app's DLNA renderer and the relay tell of one Fire TV, and
 * checks, launches and plays the receiver app. dlnaUuid_ is the pivot: while it is set the record
 * answers as a DLNA renderer, otherwise as a DIAL device. The DIAL checks take their URL from
 * dialURL(), ask on a worker and post the answer to the MainQueue; a launch goes on from there in
 * readiness ticks. Plays and relay connect requests need WSServer and try again through
 * MainQueue::postAfter, while the app's "connected" message makes the record active and registers
 * it.
 */
#include "drivers/firetv/FireTVDevice.h"

#include <cassert>

#include <boost/url.hpp>

#include "KSTNCommon/FeatureProtocol.h"
#include "KSTNCommon/KSTNLog.h"
#include "KSTNCommon/KSTNLogRedaction.h"
#include "KSTNCommon/KSTNStringUtils.h"
#include "KSTNDLNA/Control/KSTNMediaControllerWrapper.h"
#include "KSTNDLNA/Control/Kestrovia.h"
#include "KSTNModel/KSTNRendererAliases.h"
#include "drivers/HttpHost.h"
#include "drivers/receiverapp/ReceiverAppMessages.h"
#include "drivers/receiverapp/WSServer.h"
#include "drivers/relay/OONDevice.h"
#include "drivers/relay/OONDeviceDelegate.h"
#include "drivers/relay/OONMessages.h"
#include "platform/HttpClient.h"
#include "platform/MainQueue.h"
#include "platform/Settings.h"

namespace kst {

namespace {

// Takes any scheme, unlike httpHostOf(), and gives an empty string for text that is no absolute
// URI.
std::string hostOf(const std::string& text) {
  auto parsed = boost::urls::parse_uri(text);
  return parsed ? std::string(parsed->host_address()) : std::string();
}

// A case-sensitive search of the whole body, not a parse of the DIAL answer; no body counts as not
// found.
bool contains(const std::optional<std::string>& body, const char* word) {
  return body && body->find(word) != std::string::npos;
}

}  // namespace

// ---- creation ----

std::shared_ptr<FireTVDevice> FireTVDevice::initFireTVDialDevice(
    const DevicePtr& record, std::weak_ptr<FireTVDeviceDelegate> delegate,
    const std::string& dialAppName, KSTNMediaControllerWrapper* registry) {
  // The constructor is private, so std::make_shared can't reach it. The shared_ptr must exist
  // before weak_from_this() or shared_from_this() is used on the record.
  std::shared_ptr<FireTVDevice> d(new FireTVDevice(registry));
  d->delegate_ = delegate;
  // The same finder fills both fields, so the copy above has to come before this move.
  d->finder_ = std::move(delegate);
  d->copyDescription(record);
  {
    std::lock_guard lock(d->mutex_);
    d->url_ = record->location().value_or("");
    d->dialUuid_ = record->uuid().value_or("");
    d->appUrl_ = record->applicationURL().value_or("");
    d->dialAppName_ = dialAppName;
    d->flingUuid_.clear();
  }
  d->isActiveFireTVDevice_ = false;
  d->progress_ = 0;
  d->isFirstDetectedDeviceDial_ = true;
  return d;
}

std::shared_ptr<FireTVDevice> FireTVDevice::initWithFireTVDMRDevice(
    const DevicePtr& record, KSTNMediaControllerWrapper* registry) {
  // This record has no DIAL data and no finder yet: dialURL() gives none until
  // updateFireTVDialDevicePropertiesInDevice() fills in the application URL, and a failed DIAL
  // check reaches nobody until setFinder().
  std::shared_ptr<FireTVDevice> d(new FireTVDevice(registry));
  d->copyDescription(record);
  {
    std::lock_guard lock(d->mutex_);
    d->url_ = record->location().value_or("");
    d->dlnaUuid_ = record->uuid().value_or("");
  }
  d->isActiveFireTVDevice_ = true;
  d->isFirstDetectedDeviceDial_ = false;
  d->progress_ = 0;
  return d;
}

std::shared_ptr<FireTVDevice> FireTVDevice::initWithOONDevice(
    const std::shared_ptr<OONDevice>& relayDevice, KSTNMediaControllerWrapper* registry) {
  std::shared_ptr<FireTVDevice> d(new FireTVDevice(registry));
  KSTNLog(d.get(), "initWithOONDevice " + relayDevice->friendlyName().value_or(""));
  d->setManufacturer(std::string("FIRETV"));
  d->setModelName(std::string("Kestrovia DMR App"));
  // The suffix follows without a space, so "Den" becomes "Denlocal" and differs from the relay
  // device's own name.
  d->setFriendlyName(relayDevice->friendlyName().value_or("") + "local");
  d->setHost(relayDevice->host());
  {
    std::lock_guard lock(d->mutex_);
    // The relay uuid stands in the DLNA field, so uuid() answers it and mrType() gives the DLNA
    // type even though no renderer was detected.
    d->dlnaUuid_ = relayDevice->uuid().value_or("");
  }
  d->isActiveFireTVDevice_ = false;
  d->isFirstDetectedDeviceDial_ = false;
  d->progress_ = 0;
  d->isOON_ = true;
  d->setAlias(std::string(aliases::kFireTVOON));
  auto features = Kestrovia::features();
  // Comes last because the request may wait for the server through weak_from_this(), which works
  // only now that d owns the record. Without features no request goes out.
  if (features && features->FIRETV_SUPPORT()) d->sendOONDeviceConnectRequest(relayDevice);
  return d;
}

// Once the server has started, the request is handed over once and the retries end. Until then
// they have no upper limit, unlike those of sendPlay().
void FireTVDevice::sendOONDeviceConnectRequest(const std::shared_ptr<OONDevice>& relayDevice) {
  auto& server = WSServer::sharedInstance();
  if (server.started()) {
    const nlohmann::json content = {{"ip", server.ipadress().value_or("")},
                                    {"port", std::to_string(server.port())}};
    KSTNLog(this, "sending FTV OON connect req");
    if (auto delegate = relayDevice->delegate().lock())
      delegate->sendMesageDict(
          oon::sendMessage(relayDevice->remoteID(), oon::compact(content), "CONNECTSOCKET"));
    return;
  }
  KSTNLog(this, "WSserver not started Retry after half second to see whether wsserver has started");
  // The weak pointer lets a dropped record end the retries; the relay device is kept alive by the
  // waiting task.
  MainQueue::postAfter(kPlayRetryNs, [weak = weak_from_this(), relayDevice] {
    if (auto self = weak.lock()) self->sendOONDeviceConnectRequest(relayDevice);
  });
}

// Leaves out the uuid, the application URL and url_: which field each belongs in depends on the
// kind of detection, so the callers store them under the lock.
void FireTVDevice::copyDescription(const DevicePtr& record) {
  setLocation(record->location());
  setFriendlyName(record->friendlyName());
  setModelName(record->modelName());
  setModelNumber(record->modelNumber());
  setModelDescription(record->modelDescription());
  setModelURL(record->modelURL());
  setManufacturer(record->manufacturer());
  setManufacturerURL(record->manufacturerURL());
}

void FireTVDevice::updateFireTVDialDevicePropertiesInDevice(const DevicePtr& record,
                                                            const std::string& dialAppName) {
  // Once the DLNA renderer is known, its description and url_ win, and a DIAL detection adds just
  // the DIAL fields. The lock inside this block is released at its end, before the next one is
  // taken; the mutex is not recursive, so the two must not overlap.
  if (dlnaUuid().empty()) {
    copyDescription(record);
    std::lock_guard lock(mutex_);
    url_ = record->location().value_or("");
  }
  std::lock_guard lock(mutex_);
  dialUuid_ = record->uuid().value_or("");
  appUrl_ = record->applicationURL().value_or("");
  dialAppName_ = dialAppName;
}

void FireTVDevice::updateFireTVDMRDevicePropertiesInDevice(const DevicePtr& record) {
  {
    std::lock_guard lock(mutex_);
    url_ = record->location().value_or("");
    // From here uuid() answers the renderer's uuid instead of the DIAL one, while
    // firstAddedDeviceUuid() stays as it was.
    dlnaUuid_ = record->uuid().value_or("");
  }
  setIsCurrentDevice(record->isCurrentDevice());
  isActiveFireTVDevice_ = true;
  // The friendly name and the manufacturer stay those of the first detection.
  setModelURL(record->modelURL());
  setModelDescription(record->modelDescription());
  setManufacturerURL(record->manufacturerURL());
  setModelNumber(record->modelNumber());
  setLocation(record->location());
  setModelName(record->modelName());
}

void FireTVDevice::setFinder(std::weak_ptr<FireTVDeviceDelegate> finder) {
  finder_ = std::move(finder);
}

KSTNMediaControllerWrapper& FireTVDevice::registry() const {
  return registry_ ? *registry_ : KSTNMediaControllerWrapper::defaultWrapper();
}

// ---- DIAL ----

std::optional<std::string> FireTVDevice::dialURL() const {
  // The fields are read directly here, because the getters take the same non-recursive mutex and
  // would deadlock.
  std::lock_guard lock(mutex_);
  if (appUrl_.empty()) return std::nullopt;
  // Our requests go only to the TV the description came from.
  auto appHost = httpHostOf(appUrl_);
  // Just the hosts are compared, not the ports, so the DIAL application server may listen on
  // another port than the description's. An unreadable url_ gives an empty host, which matches
  // nothing since httpHostOf() never returns one.
  if (!appHost || *appHost != hostOf(url_)) return std::nullopt;
  // Nothing is put between the two parts: an appUrl_ ending in "/apps/" and the name "Foo" give
  // "/apps/Foo", so appUrl_ has to bring its own slash.
  return appUrl_ + dialAppName_;
}

std::optional<std::string> FireTVDevice::requestToURL(const std::string& url,
                                                      const std::string& method) {
  assert(!MainQueue::isMainThread());
  HttpRequest request;
  request.method = method;
  request.url = url;
  request.maxResponseBytes = kMaxDialBody;
  // dialURL() checks the host of this first URL only; following a redirect could take the request
  // to another host.
  request.followRedirects = false;
  auto result = HttpClient::perform(request);
  if (!result) return std::nullopt;
  // The HTTP status is dropped, so callers judge by the body alone. None means the request itself
  // failed.
  return result->body;
}

bool FireTVDevice::launchFireTVApp() {
  auto url = dialURL();
  if (!url) {
    KSTNLog(this, "Error : appUrl is 'NIL' to launchFireTVApp");
    return false;
  }
  auto got = requestToURL(*url, "GET");
  KSTNLog(this, "launchFireTVApp get Result : " + escapeControlCharacters(got.value_or("(null)")));
  // The app is launched only from the "stopped" state. An app already running, a missing one and a
  // failed request all give false, so false doesn't mean the app isn't running.
  if (!contains(got, "stopped")) return false;
  auto posted = requestToURL(*url, "POST");
  KSTNLog(this,
          "launchFireTVApp Post result : " + escapeControlCharacters(posted.value_or("(null)")));
  // True says the POST was tried, not that it worked: its result is only logged, and the caller
  // finds out by asking for readiness.
  return true;
}

bool FireTVDevice::isFireTVAppRunningThroughDial() {
  auto url = dialURL();
  if (!url) {
    KSTNLog(this, "Error : appUrl is 'NIL' to check isFireTVAppRunningThroughDial");
    return false;
  }
  auto got = requestToURL(*url, "GET");
  KSTNLog(this, "isFireTVAppRunningThroughDial get result : " +
                    escapeControlCharacters(got.value_or("(null)")));
  return contains(got, "running");
}

void FireTVDevice::isFireTVAppInstalledThroughDial(const BoolBlock& completion) {
  // Posts the answer even when called on the MainQueue, so the completion never runs inside this
  // call. An empty completion is allowed.
  auto done = [completion](bool value) {
    if (completion) MainQueue::post([completion, value] { completion(value); });
  };
  auto url = dialURL();
  if (!url) {
    KSTNLog(this, "Error : appUrl is 'NIL' to check isFireTVAppInstalledThroughDial");
    // Without a usable DIAL URL the TV can't be asked, but a known DLNA uuid already speaks for
    // the receiver app.
    if (!dlnaUuid().empty()) {
      KSTNLog(this, "_dlnaUuid Exists");
      return done(true);
    }
    KSTNLog(this, "Control will not come here for MAC case only in iOS case it might come.");
    return done(false);
  }
  KSTNLog(this, "isFireTVAppInstalledThroughDial appLaunchUrl :[" + *url + "]");
  // The task holds the record strongly, so it outlives the request and can still be handed to the
  // finder.
  WorkerPool::post([self = shared_from_this(), url = *url, done] {
    HttpRequest request;
    request.url = url;
    request.maxResponseBytes = kMaxDialBody;
    request.followRedirects = false;
    auto result = HttpClient::perform(request);
    if (!result) {
      KSTNLog(self.get(), "ERROR: Failed http GET request with error: " + result.error().message);
      // No answer at all counts as the TV being gone: the finder hears of the removal first, then
      // the setting is cleared, and the completion comes last, when both are done.
      MainQueue::post([self, done] {
        if (auto finder = self->finder_.lock()) finder->FireTVDeviceRemoved(self);
        Settings::standard().set(kAliasFireTVKey, false);
        done(false);
      });
      return;
    }
    KSTNLog(self.get(), "isFireTVAppInstalledThroughDial response code :[" +
                            std::to_string(result->status) + "]");
    KSTNLog(self.get(),
            "isFireTVAppInstalledThroughDial getResult: " + escapeControlCharacters(result->body));
    // Here the TV did answer, so the record isn't removed, it just loses its receiver app. The
    // text of the body decides; the status is only logged.
    if (result->body.find("Error 404") != std::string::npos) {
      MainQueue::post([self, done] {
        self->resetBackToBaseDeviceState();
        done(false);
      });
      return;
    }
    KSTNLog(self.get(), "FireTV receiver App Installed");
    done(true);
  });
}

void FireTVDevice::resetBackToBaseDeviceState() {
  KSTNLog(this, "resetBackToBaseDeviceState called");
  {
    std::lock_guard lock(mutex_);
    // Emptying this field turns uuid() and mrType() back to their DIAL answers.
    dlnaUuid_.clear();
    url_.clear();
  }
  isActiveFireTVDevice_ = false;
  auto& registry = this->registry();
  if (auto current = registry.currentDevice(); current && current->host() == host())
    registry.unsetCurrentDevice(true);
}

// ---- identity ----

KSTNRendererDevice::String FireTVDevice::uuid() const {
  std::lock_guard lock(mutex_);
  // The order is DLNA, fling, DIAL, so the uuid can change during a record's life: found by DIAL
  // as A it answers A, after the renderer B is detected it answers B, and after a reset A again.
  // Code that keeps devices by uuid has to expect this.
  if (!dlnaUuid_.empty()) return dlnaUuid_;
  if (!flingUuid_.empty() && !isFirstDetectedDeviceDial_) return flingUuid_;
  return dialUuid_;
}

// Like uuid() but without the DLNA uuid, so it holds still when the renderer comes and goes. For a
// record begun by the renderer or the relay it is empty until DIAL data arrives.
std::string FireTVDevice::firstAddedDeviceUuid() const {
  std::lock_guard lock(mutex_);
  if (!flingUuid_.empty() && !isFirstDetectedDeviceDial_) return flingUuid_;
  return dialUuid_;
}

int32_t FireTVDevice::mrType() const {
  return dlnaUuid().empty() ? KSTNMediaRendererTypeReceiverApp : KSTNMediaRendererTypeDLNA;
}

KSTNRendererDevice::String FireTVDevice::alias() const {
  // Has to be tested first: a relay record also fills dlnaUuid_ and would otherwise pass for a
  // plain "FireTV".
  if (isOON_) return std::string(aliases::kFireTVOON);
  if (!dlnaUuid().empty()) return std::string(aliases::kFireTV);
  return std::string(aliases::kFireTVDial);
}

std::string FireTVDevice::ipAddress() const {
  std::lock_guard lock(mutex_);
  // The placeholder stands only for an empty url_; one that can't be parsed gives an empty string.
  if (url_.empty()) return kNoIP;
  return hostOf(url_);
}

std::string FireTVDevice::url() const {
  // Here and in the getters below a copy is made under the lock, so the caller never holds a
  // reference to a string another thread is changing.
  std::lock_guard lock(mutex_);
  return url_;
}
std::string FireTVDevice::dialUuid() const {
  std::lock_guard lock(mutex_);
  return dialUuid_;
}
std::string FireTVDevice::appUrl() const {
  std::lock_guard lock(mutex_);
  return appUrl_;
}
std::string FireTVDevice::dialAppName() const {
  std::lock_guard lock(mutex_);
  return dialAppName_;
}
std::string FireTVDevice::dlnaUuid() const {
  std::lock_guard lock(mutex_);
  return dlnaUuid_;
}
std::string FireTVDevice::flingUuid() const {
  std::lock_guard lock(mutex_);
  return flingUuid_;
}

// ---- presentation ----

bool FireTVDevice::isNativePlayerInstalled(BoolBlock completion) {
  // The true returned below means that the answer will come through the completion, not that the
  // app is installed.
  isFireTVAppInstalledThroughDial(completion);
  return true;
}

bool FireTVDevice::readyOffMain() const {
  if (dlnaUuid().empty()) return false;
  // Blocks on a DIAL request. The cast is needed because the DIAL methods aren't const, though
  // this check changes no field of the record.
  if (const_cast<FireTVDevice*>(this)->isFireTVAppRunningThroughDial()) return true;
  // Reached only when the renderer is known but DIAL doesn't report the app as running; a record
  // without a DLNA uuid leaves the setting alone.
  Settings::standard().set(kAliasFireTVKey, true);
  return false;
}

std::optional<bool> FireTVDevice::isNativePlayerReady() const {
  if (dlnaUuid().empty()) return false;
  if (!MainQueue::isMainThread()) return readyOffMain();
  KSTNLog(this, "isNativePlayerReady asked on the main thread: not asking the TV from there");
  return false;
}

bool FireTVDevice::checkNativePlayerReady(BoolBlock completion) {
  WorkerPool::post([self = shared_from_this(), completion = std::move(completion)] {
    const bool ready = self->dlnaUuid().empty() ? false : self->readyOffMain();
    if (completion) MainQueue::post([completion, ready] { completion(ready); });
  });
  return true;
}

bool FireTVDevice::launchNativePlayerIfRequired(BoolBlock completion) {
  WorkerPool::post([self = shared_from_this(), completion] {
    auto done = [completion](bool value) {
      if (completion) MainQueue::post([completion, value] { completion(value); });
    };
    // False here covers an app already running as well as a failed launch, so a known DLNA uuid
    // decides: with one the player counts as there. Only after a POST is readiness asked for, once
    // at once and then tick by tick.
    if (!self->launchFireTVApp()) return done(!self->dlnaUuid().empty());
    if (self->readyOffMain()) return done(true);
    KSTNLog(self.get(), "Player not is ready yet, please wait....");
    self->progress_ = 0;
    MainQueue::post([self, completion] { self->readinessTick(0, completion); });
  });
  return true;
}

// One question per tick, the next tick only after its answer: a slow TV
// stretches the wait but never piles up requests.
void FireTVDevice::readinessTick(int tick, const BoolBlock& completion) {
  // One second over 60 is 16,666,666.67 ns, cut to 16,666,666.
  const auto interval = static_cast<int64_t>(kNsPerSec / kReadinessRate);
  std::weak_ptr<FireTVDevice> weak = weak_from_this();
  MainQueue::postAfter(interval, [weak, tick, completion] {
    // While waiting, the tick holds the record weakly: if it is gone the ticks stop and the
    // completion isn't called. During a question it is held strongly.
    auto self = weak.lock();
    if (!self) return;
    const int asked = tick + 1;
    // Runs from just above 0 to 1: the 600th question gives 600 / (20 * 60) = 0.5.
    self->progress_ = asked / (kReadinessDurationSec * kReadinessRate);
    WorkerPool::post([self, asked, completion] {
      const bool ready = self->readyOffMain();
      MainQueue::post([self, asked, ready, completion] {
        // The 1,200th question is the last, and its answer is reported even if it is no.
        // kReadinessQuestions has to stay rate times duration, or progress_ won't end at 1.
        if (ready || asked >= kReadinessQuestions) {
          if (completion) completion(ready);
          return;
        }
        self->readinessTick(asked, completion);
      });
    });
  });
}

// ---- receiver app ----

void FireTVDevice::processMessage(const nlohmann::json& message) {
  if (!message.is_object()) return;
  auto msg = message.find("msg");
  // The order of the tests matters: the iterator may be read only once it is known not to be the
  // end. Messages other than "connected" are ignored.
  if (msg == message.end() || !msg->is_string() || *msg != "connected") return;
  KSTNLog(this, "firetv device connected via websocket");
  setIsActive(true);
  // isActive() answers from this field, so it is set before the registration is posted and the
  // registry meets an active device.
  isActiveFireTVDevice_ = true;
  MainQueue::post([self = shared_from_this()] { self->registry().addMediaRenderer(self); });
}

void FireTVDevice::playMedia(const std::string& url, const std::string& contentType) {
  KSTNLog(this, "playMedia with url " + redactedURL(url));
  // The new number outdates the older play's pending retry: with play 1 waiting, a second call
  // makes plays_ 2, and the retry finds 1 != 2 and stops.
  sendPlay(url, contentType, ++plays_, 1);
}

void FireTVDevice::sendPlay(const std::string& url, const std::string& contentType, uint64_t play,
                            int tries) {
  if (play != plays_) return;  // a newer play took over
  auto& server = WSServer::sharedInstance();
  if (server.started()) {
    // The command carries just the URL; contentType is only passed along from try to try. A
    // command that can't be serialised ends the tries.
    auto text = receiverapp::serialise(receiverapp::fireTVPlayCommand(url), nullptr);
    // Until the TV's app has connected there is nobody to send to: ask again.
    if (!text || server.sendText(*this, *text)) return;
  } else {
    KSTNLog(this,
            "WSserver not started Retry after half second to see whether wsserver has started");
  }
  // The first try comes at once, so 40 tries have 39 waits of 0.5 s between them, and the last is
  // made after about 19.5 s.
  if (tries >= kMaxPlayTries) {
    KSTNLog(this,
            "FireTVDevice : PLAY not sent after " + std::to_string(tries) + " tries, giving up");
    return;
  }
  // The arguments are captured by value because the caller's strings may be gone by then; the weak
  // pointer lets a dropped record end the retries.
  MainQueue::postAfter(kPlayRetryNs, [weak = weak_from_this(), url, contentType, play, tries] {
    if (auto self = weak.lock()) self->sendPlay(url, contentType, play, tries + 1);
  });
}

bool FireTVDevice::sendAppInformationUpdate(const nlohmann::json& info) {
  auto& server = WSServer::sharedInstance();
  // An update is tried once and dropped without a connection, unlike a play. The result is true
  // either way, so it doesn't tell whether anything was sent.
  if (!server.connectionEstablished()) {
    KSTNLog(this, "FireTVDevice :: sendAppInformationUpdate No Web Server connection!!");
    return true;
  }
  if (auto text = receiverapp::serialise(receiverapp::updateCommand(info), nullptr))
    server.sendText(*this, *text);
  return true;
}

}  // namespace kst
