/*
 * Builds the driver object of one webOS TV from a discovery or relay record, then keeps its
 * control socket open and registered. The factories meet in initWithDictionary(), which fills the
 * fields and, for a LAN TV outside the remote edition, starts the socket. An opened socket runs a
 * stored completion that leads to connectAppWithKey(); handleAnswer() matches the TV's replies by
 * type and id to the callbacks waiting for them. Failures return through socketEnded(), and
 * reopening is paced by a doubling delay. The playback URL and the active flag together decide
 * whether callers see the native or the DLNA face.
 */
#include "drivers/lg/LGTVWSDevice.h"

#include <utility>

#include "KSTNCommon/BundleInfo.h"
#include "KSTNCommon/KSTNLog.h"
#include "KSTNCommon/KSTNNotifications.h"
#include "KSTNDLNA/Control/KSTNMediaControllerWrapper.h"
#include "KSTNDLNA/Control/KSTNMediaRenderer.h"
#include "KSTNDLNA/Control/KestroviaPrivate.h"
#include "KSTNModel/KSTNRendererAliases.h"
#include "drivers/lg/LGSSAPMessages.h"
#include "drivers/lg/LGTVCertificatePins.h"
#include "drivers/receiverapp/WSServer.h"
#include "drivers/relay/OONDevice.h"
#include "drivers/relay/OONDeviceDelegate.h"
#include "drivers/relay/OONMessages.h"
#include "platform/MainQueue.h"
#include "platform/NotificationCenter.h"
#include "platform/SecretStore.h"
#include "platform/Settings.h"

namespace kst {

namespace {

// Guards both gEnvironment and gReceiverAppId, which all devices share.
std::mutex gEnvironmentMutex;
LGTVWSDevice::Environment gEnvironment;
std::string gReceiverAppId;  // NOLINT(cert-err58-cpp)

// Returns a copy, so the pointers in it are used after the lock is released: whoever installs an
// environment must keep its stores alive while devices use them.
LGTVWSDevice::Environment environment() {
  std::lock_guard lock(gEnvironmentMutex);
  return gEnvironment;
}

SecretStore& secrets() {
  auto* s = environment().secrets;
  return s ? *s : SecretStore::standard();
}

Settings& pinSettings() {
  auto* s = environment().settings;
  return s ? *s : Settings::standard();
}

// A missing key and a value of another type both give none, so get() never meets a non-string and
// cannot throw a type error.
std::optional<std::string> stringField(const nlohmann::json& d, const char* key) {
  const auto it = d.find(key);
  if (it == d.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

}  // namespace

// Matches the identifier anywhere in the bundle's own, so a longer identifier containing it counts
// too.
bool LGTVWSDevice::isRemoteEdition() {
  return std::string_view(BundleInfo::kIdentifier).find(kRemoteEditionIdentifier) !=
         std::string_view::npos;
}

void LGTVWSDevice::setEnvironment(Environment e) {
  std::lock_guard lock(gEnvironmentMutex);
  gEnvironment = e;
}

std::string LGTVWSDevice::receiverAppId() {
  std::lock_guard lock(gEnvironmentMutex);
  return gReceiverAppId;
}

void LGTVWSDevice::setReceiverAppId(const std::string& id) {
  std::lock_guard lock(gEnvironmentMutex);
  gReceiverAppId = id;
}

std::shared_ptr<LGTVWSDevice> LGTVWSDevice::initWithService(
    const ServiceDescription& s, std::weak_ptr<LGTVWSDeviceDelegate> delegate) {
  nlohmann::json d = nlohmann::json::object();
  // Absent fields are left out rather than stored empty, so setUp() reads them back as none.
  const auto put = [&](const char* key, const std::optional<std::string>& v) {
    if (v) d[key] = *v;
  };
  put("serviceId", s.serviceId);
  put("address", s.address);
  put("friendlyName", s.friendlyName);
  put("modelName", s.modelName);
  put("modelNumber", s.modelNumber);
  put("manufacturer", s.manufacturer);
  put("UUID", s.UUID);
  d["modelDescription"] = "LG WebOS " + s.modelDescription.value_or("");
  // The flag travels as text: setUp() compares it with the string "true", and a JSON boolean would
  // read as none.
  d["OON"] = "false";
  return initWithDictionary(d, std::move(delegate));
}

std::shared_ptr<LGTVWSDevice> LGTVWSDevice::initWithOONDevice(
    const std::shared_ptr<OONDevice>& relayDevice, std::weak_ptr<LGTVWSDeviceDelegate> delegate) {
  if (!relayDevice) return nullptr;
  KSTNLog(nullptr, "initWithOONDevice remoteid " + relayDevice->remoteID() + " address " +
                       relayDevice->host().value_or(""));
  WSServer::sharedInstance();
  // The fixed service id gets the record past the check in initWithDictionary(). The name gains a
  // plain suffix: "Den" becomes "Denlocal".
  nlohmann::json d = {{"serviceId", kServiceId},
                      {"address", relayDevice->host().value_or("")},
                      {"friendlyName", relayDevice->friendlyName().value_or("") + "local"},
                      {"OON", "true"}};
  const auto put = [&](const char* key, const std::optional<std::string>& value) {
    if (value) d[key] = *value;
  };
  put("modelName", relayDevice->modelName());
  put("modelNumber", relayDevice->modelNumber());
  put("modelDescription", relayDevice->modelDescription());
  put("manufacturer", relayDevice->manufacturer());
  put("UUID", relayDevice->uuid());
  auto device = initWithDictionary(d, std::move(delegate));
  if (device) device->sendOONDeviceConnectRequest(relayDevice);
  return device;
}

void LGTVWSDevice::sendOONDeviceConnectRequest(const std::shared_ptr<OONDevice>& relayDevice) {
  auto& server = WSServer::sharedInstance();
  if (!server.started()) {
    KSTNLog(this,
            "WSserver not started Retry after half second to see whether wsserver has started");
    // The pending retry holds this TV weakly, so the half-second chain ends when the TV is
    // dropped; the relay device is kept alive until then.
    MainQueue::postAfter(500 * kNsPerMs, [weak = weak_from_this(), relayDevice] {
      if (auto self = weak.lock()) self->sendOONDeviceConnectRequest(relayDevice);
    });
    return;
  }
  // The port is sent as text, while "extension" is a real boolean.
  const nlohmann::json content = {{"ip", server.ipadress().value_or("")},
                                  {"port", std::to_string(server.port())},
                                  {"extension", false}};
  KSTNLog(this, "sending LG OON connect req");
  // Without a delegate the request is dropped, and no retry follows.
  if (auto delegate = relayDevice->delegate().lock())
    delegate->sendMesageDict(
        oon::sendMessage(relayDevice->remoteID(), oon::compact(content), "CONNECTSOCKET"));
}

std::shared_ptr<LGTVWSDevice> LGTVWSDevice::initWithDictionary(
    const nlohmann::json& dictionary, std::weak_ptr<LGTVWSDeviceDelegate> delegate) {
  if (!dictionary.is_object()) return nullptr;
  std::string fields;
  for (const char* key :
       {"serviceId", "address", "friendlyName", "modelName", "modelNumber", "UUID", "OON"}) {
    fields += std::string(fields.empty() ? "" : ", ") + key + "=" +
              stringField(dictionary, key).value_or("nil");
  }
  KSTNLog(nullptr, "LGTVWSDevice initWithDictionary " + fields);
  // A missing service id reads as none, which differs from the constant, so such a record is
  // refused as well.
  if (stringField(dictionary, "serviceId") != kServiceId) return nullptr;
  // The constructor is private, so std::make_shared could not reach it.
  std::shared_ptr<LGTVWSDevice> device(new LGTVWSDevice());
  device->setUp(dictionary, std::move(delegate));
  // Must follow the construction of the shared_ptr: openAtCreation() uses weak_from_this(), which
  // would be empty inside the constructor and leave every callback without a device.
  if (!device->isOON_ && !isRemoteEdition()) device->openAtCreation();
  return device;
}

void LGTVWSDevice::setUp(const nlohmann::json& d, std::weak_ptr<LGTVWSDeviceDelegate> delegate) {
  // Without features the id set earlier stays in force.
  if (auto features = KestroviaPrivate::sharedInstance().features())
    setReceiverAppId(features->LGNativeID());
  delegate_ = std::move(delegate);
  // The flag is already false on a new object, so this changes nothing in the registry.
  setIsActiveLGTVWSDevice(false);
  isNativeAppInstallOnDeviceChecked_ = false;
  setManufacturer(stringField(d, "manufacturer"));
  setModelNumber(stringField(d, "modelNumber"));
  setFriendlyName(stringField(d, "friendlyName"));
  setUuid(stringField(d, "UUID"));
  setHost(stringField(d, "address"));
  setModelName(stringField(d, "modelName"));
  setModelDescription(stringField(d, "modelDescription"));
  // Read before the states below, which all take their starting value from it.
  isOON_ = stringField(d, "OON") == "true";
  launchState_ = isOON_ ? kLaunched : kNotLaunched;
  installationState_ = isOON_ ? kInstalled : kUndetermined;
  conectionState_ = isOON_ ? kPaired : kNotPaired;
  setConnectionPermissionState(isOON_ ? KSTNConnectionPermissionStateAllowed
                                      : KSTNConnectionPermissionStateNotAllowed);
  connected_ = isOON_.load();
  acceptableDelay_ = kDefaultAcceptableDelayNs;
  // Half of the default 2 s, so 1 s.
  minAcceptableDelay_ = kDefaultAcceptableDelayNs / 2;
  secondsBetweenHeartBeat_ = 1;
}

LGTVWSDevice::~LGTVWSDevice() {
  KSTNNotifications::UnregisterObserver(this);
  AppInstallationCheckTimer_.cancel();
  reopenTimer_.cancel();
  // The delegate is detached before the close, so the closing socket has nobody to report to while
  // this object is being destroyed.
  if (socket_) {
    socket_->setDelegate({});
    socket_->close();
  }
}

// ---- faces ----

bool LGTVWSDevice::shouldForceDLNAwithURL(const std::optional<std::string>& url) {
  if (!url) return false;
  // "file:" counts only at the very start, the encoder option anywhere. "file:/a.mp4" forces DLNA;
  // "/x/file:" does not.
  return url->rfind("file:", 0) == 0 || url->find("noHWEncoder=true") != std::string::npos;
}

// Copies the URL under the lock and decides outside it. A relay TV gets the native alias even
// while it is not active; mrType() looks at the active flag alone.
KSTNRendererDevice::String LGTVWSDevice::alias() const {
  String url;
  {
    std::lock_guard lock(mutex_);
    url = pURL_;
  }
  if (shouldForceDLNAwithURL(url)) return std::string(aliases::kLGDLNATV);
  return std::string(isActive() || isOON_ ? aliases::kLGTVNative : aliases::kLGDLNATV);
}

int32_t LGTVWSDevice::mrType() const {
  String url;
  {
    std::lock_guard lock(mutex_);
    url = pURL_;
  }
  if (shouldForceDLNAwithURL(url)) return KSTNMediaRendererTypeDLNA;
  return isActive() ? KSTNMediaRendererTypeReceiverApp : KSTNMediaRendererTypeDLNA;
}

// Takes mutex_, which is not recursive, so code that already holds it must not call this.
KSTNRendererDevice::String LGTVWSDevice::uuid() const {
  std::lock_guard lock(mutex_);
  if (!shouldForceDLNAwithURL(pURL_) && isActive()) return KSTNRendererDevice::uuid();
  return DLNAuuid_;
}

std::optional<std::string> LGTVWSDevice::getDLNAUUID() const {
  std::lock_guard lock(mutex_);
  return DLNAuuid_;
}

void LGTVWSDevice::setDLNAuuid(String value) {
  std::lock_guard lock(mutex_);
  DLNAuuid_ = std::move(value);
}

// The TV answers to both its DLNA and its service identifier, whichever face it shows. An
// identifier that is none equals no string.
std::optional<bool> LGTVWSDevice::matchesUUID(const std::string& uuid) const {
  if (getDLNAUUID() == uuid) return true;
  if (serviceUuid() == uuid) return true;
  return this->uuid() == uuid;
}

void LGTVWSDevice::setIsActiveLGTVWSDevice(bool value) {
  if (value != isActiveLGTVWSDevice_) {
    // Runs only on a real change and before the flag flips, so the registry lets go of the TV
    // while it still shows its old face. The current renderer is recognised by host, not by
    // object.
    const auto renderer = KSTNMediaControllerWrapper::defaultWrapper().currentMediaRenderer();
    if (renderer && renderer->rendererDevice() && renderer->rendererDevice()->host() == host())
      KSTNMediaControllerWrapper::defaultWrapper().unsetCurrentDevice(true);
  }
  isActiveLGTVWSDevice_ = value;
}

nlohmann::json LGTVWSDevice::descriptionDict() const {
  return {{"url", host().value_or(kNilPlaceholder)},
          {"isActiveLGTVWSDevice", isActive() ? "yes" : "no"},
          {"super", KSTNRendererDevice::descriptionDict()}};
}

bool LGTVWSDevice::setPlaybackURL(std::optional<std::string> url) {
  String previous;
  {
    std::lock_guard lock(mutex_);
    previous = pURL_;
  }
  // Only a change of face matters. Going from none to "file:/a.mp4" flips it; going from there to
  // "file:/b.mp4" does not, and the registry is left alone.
  const bool flips = shouldForceDLNAwithURL(previous) != shouldForceDLNAwithURL(url);
  auto& registry = KSTNMediaControllerWrapper::defaultWrapper();
  if (flips) {
    // Comes before the new URL is stored, since alias(), mrType() and uuid() change with it.
    const auto current = registry.publishedCurrentDevice();
    if (current && current->host() == host()) registry.unsetCurrentDevice(true);
  }
  {
    // The lock ends before the registry is called: the face getters take the same mutex, and a
    // registry asking for them under it would deadlock.
    std::lock_guard lock(mutex_);
    pURL_ = std::move(url);
  }
  if (flips) {
    KSTNLog(this,
            " add the media renderer to mediacontroller. from triggerNotification LGTVWSDevice ");
    // The registry sees the TV under its other face (alias, type and UUID).
    auto self = shared_from_this();
    MainQueue::sync([self, &registry] { registry.addMediaRenderer(self); });
  }
  return true;
}

std::optional<std::string> LGTVWSDevice::curLaunchSessionId() const {
  std::lock_guard lock(mutex_);
  return curLaunchSessionId_;
}

// The constant true is not the installed state; that goes to the completion.
bool LGTVWSDevice::isNativePlayerInstalled(BoolBlock completion) {
  isAppInstalledInDevice(completion);
  return true;
}

bool LGTVWSDevice::requestNativePlayerInstallation() {
  launchAppStoreIfNotInstalled();
  return true;
}

bool LGTVWSDevice::doesNativePlayerSupportAds(BoolBlock completion) {
  if (completion) completion(isActive());
  return true;
}

bool LGTVWSDevice::setTVConnectionState(uint8_t state) {
  // Any nonzero state means yes. It cannot be stored directly, because the enum counts the other
  // way: state 1 becomes kPaired, which is 0.
  conectionState_ = state ? kPaired : kNotPaired;
  connected_ = state != 0;
  return true;
}

bool LGTVWSDevice::setTVInstallationState(uint8_t state) {
  installationState_ = state ? kInstalled : kNotInstalled;
  // Also switches the face, so a changed state can unset the current device.
  setIsActiveLGTVWSDevice(state != 0);
  return true;
}

bool LGTVWSDevice::setTVLaunchState(uint8_t state) {
  launchState_ = state ? kLaunched : kNotLaunched;
  return true;
}

// ---- keys ----

std::optional<std::string> LGTVWSDevice::pairingKeyForUUID(
    const std::optional<std::string>& uuid) const {
  if (!uuid) return std::nullopt;
  return secrets().get(kKeyPrefix + *uuid);
}

// A key of none deletes the stored one; without a uuid nothing is touched.
void LGTVWSDevice::setPairingForUUID(const std::optional<std::string>& uuid,
                                     const std::optional<std::string>& key) {
  if (!uuid) return;
  if (key) {
    secrets().set(kKeyPrefix + *uuid, *key);
  } else {
    secrets().remove(kKeyPrefix + *uuid);
  }
}

// Both an unknown and a mismatching certificate withhold the key, as does a missing uuid or
// digest. The digest must therefore have arrived on this socket before registration starts.
bool LGTVWSDevice::keyMayGo() const {
  const auto uuid = serviceUuid();
  if (!uuid || !peerKeySHA256_) return false;
  return LGTVCertificatePins(pinSettings()).check(*uuid, *peerKeySHA256_) ==
         LGTVCertificatePins::Verdict::kMatch;
}

nlohmann::json LGTVWSDevice::manifest() const { return ssap::manifest(BundleInfo::kName); }

// ---- socket ----

int64_t LGTVWSDevice::nextReopenDelay() {
  // Successive failures wait 1, 2, 4, 8, 16, then 30 s: doubling 16 gives 32, which the cap
  // lowers. webSocketDidOpen() sets it back to 1 s.
  const int64_t delay = reopenDelayNs_;
  reopenDelayNs_ = std::min(reopenDelayNs_ * 2, kMaxReopenDelayNs);
  return delay;
}

void LGTVWSDevice::openAtCreation() {
  std::weak_ptr<LGTVWSDevice> weak = weak_from_this();
  const auto uuid = serviceUuid();
  // Runs on the creating thread before anyone else holds the device; from
  // here on the socket's callbacks come on the main queue.
  openSocket([weak, uuid](bool success) {
    auto self = weak.lock();
    if (!self) return;
    if (success) {
      self->socketOpened_ = true;
      // Registers only if a key is stored. Otherwise the socket stays open unregistered until
      // connectApp() asks for pairing.
      if (auto key = self->pairingKeyForUUID(uuid)) self->connectAppWithKey(key, nullptr);
      return;
    }
    KSTNLog(self.get(), "Connect!!: socket opening failed trying again.");
    self->reopenTimer_.cancel();
    self->reopenTimer_ = MainQueue::postAfter(self->nextReopenDelay(), [weak] {
      // Skipped if another caller has opened a socket or is opening one. Passing no completion
      // keeps the stored one, so this same handler also takes the next result and the retries go
      // on.
      if (auto self = weak.lock(); self && !self->socketOpened_ && !self->socketOpening_)
        self->openSocket(nullptr);
    });
  });
}

void LGTVWSDevice::openSocket(BoolBlock completion) {
  const std::string address = host().value_or("");
  KSTNLog(this, "LGTVWSDevice openSocket with address " + address);
  // The previous client goes first, so only one connection stays at the TV
  // and its late callbacks reach nobody.
  if (socket_) {
    socket_->setDelegate({});
    socket_->close();
  }
  socketOpening_ = true;
  // The digest belongs to one connection. A leftover one would let keyMayGo() approve the new peer
  // on the old peer's certificate.
  peerKeySHA256_.reset();
  socket_ = LGSRWebSocket::create(
      LGSRURLRequest{"wss://" + address + ":" + std::to_string(environment().port), {}});
  // Set before open(), so no event of the new socket goes unheard.
  socket_->setDelegate(weak_from_this());
  if (completion) socketOpenCB_ = std::move(completion);
  ++socketOpenCount_;
  socket_->open();
}

void LGTVWSDevice::closeSocket() {
  // A socket that is still opening is left alone.
  if (!socketOpened_) return;
  socketOpened_ = false;
  // socket_ is kept, so a close event reported afterwards still passes isCurrent() and lets
  // socketEnded() answer the waiting callbacks.
  if (socket_) socket_->close();
  connected_ = false;
  connecting_ = false;
}

void LGTVWSDevice::webSocketDidOpen(LGSRWebSocket& webSocket) {
  if (!isCurrent(webSocket)) return;
  socketOpened_ = true;
  reopenDelayNs_ = kFirstReopenDelayNs;
  if (socketOpenCB_) {
    socketOpening_ = false;
    // Taken out before it runs, since the completion may store a new one through
    // connectAppWithKey().
    auto cb = std::exchange(socketOpenCB_, nullptr);
    cb(true);
  }
}

void LGTVWSDevice::webSocketDidFailWithError(LGSRWebSocket& webSocket, const Error& error) {
  if (!isCurrent(webSocket)) return;
  KSTNLog(this, "LGTVWSDevice socket failed: " + error.message);
  socketEnded();
}

void LGTVWSDevice::webSocketDidClose(LGSRWebSocket& webSocket, int code,
                                     const std::optional<std::string>& reason, bool) {
  if (!isCurrent(webSocket)) return;
  KSTNLog(this, "LGTVWSDevice socket closed with code " + std::to_string(code) + " reason " +
                    reason.value_or("nil"));
  socketEnded();
}

void LGTVWSDevice::socketEnded() {
  // The socket failed before it opened. The completion runs from a copy, because it may clear or
  // replace socketOpenCB_ while running.
  if (socketOpening_) {
    socketOpening_ = false;
    socketOpened_ = false;
    // The completion stays stored: the next open without one still reaches it.
    if (auto cb = socketOpenCB_) cb(false);
    return;
  }
  // An open socket that ends (a reset, a write the TV never took, the TV's
  // close) takes its registration with it: the next request or pairing opens
  // a new one. No answer comes on it any more: what waits for one hears NO.
  socketOpened_ = false;
  connected_ = false;
  connecting_ = false;
  // All three are taken out before any is called: a callback may start a new request, whose own
  // callback must not hear this NO.
  auto registered = std::exchange(registeredCB_, nullptr);
  auto opened = std::exchange(openedAppCB_, nullptr);
  auto closed = std::exchange(closedAppCB_, nullptr);
  if (registered) registered(false);
  if (opened) opened(false);
  if (closed) closed(false);
}

void LGTVWSDevice::webSocketDidGetCertificates(
    LGSRWebSocket& webSocket, const std::optional<std::vector<std::string>>& list) {
  if (!isCurrent(webSocket)) return;
  // The list is only logged; the pin check uses the digest from webSocketDidGetPeerKeySHA256().
  KSTNLog(this, "LGTVWSDevice got " + std::to_string(list ? list->size() : 0) + " certificates");
}

void LGTVWSDevice::webSocketDidGetPeerKeySHA256(LGSRWebSocket& webSocket,
                                                const std::string& sha256) {
  if (isCurrent(webSocket)) peerKeySHA256_ = sha256;
}

bool LGTVWSDevice::sendText(const std::string& text) {
  if (!socket_) return false;
  socket_->send(LGSRMessage(std::in_place_index<0>, text));
  // True means the text was handed to the client, not that the TV received it.
  return true;
}

bool LGTVWSDevice::sendObject(const nlohmann::json& object) {
  std::string error;
  const auto text = ssap::toJSon(object, &error);
  if (!text) {
    KSTNLog(this, "Got an error: " + error);
    return false;
  }
  return sendText(*text);
}

// ---- registration ----

void LGTVWSDevice::connectApp(const BoolBlock& completion) {
  // In both cases the completion is not called.
  if (connected_ || connecting_) return;
  connectAppWithKey(pairingKeyForUUID(serviceUuid()), completion);
}

// Works in up to three passes. On an open socket it registers; on one still opening it waits for
// the result; with none it opens one. The last two call it again once the socket has an outcome.
void LGTVWSDevice::connectAppWithKey(const std::optional<std::string>& key,
                                     const BoolBlock& completion) {
  // Kept for the branch that waits on an opening socket: if several calls arrive meanwhile, the
  // key and completion of the latest are used.
  registeredKey_ = key;
  registeredCompletion_ = completion;
  connecting_ = true;
  KSTNLog(this, "connecting true " + serviceUuid().value_or("nil"));
  std::weak_ptr<LGTVWSDevice> weak = weak_from_this();
  if (socketOpened_) {
    // May run more than once: an error answer leaves it stored, so the completion can hear false
    // for a refusal and later true once the TV accepts.
    registeredCB_ = [weak, completion](bool success) {
      auto self = weak.lock();
      if (!self) return;
      self->connecting_ = false;
      self->defaultActionsAfterConnectingResponse(success);
      if (completion) completion(success);
    };
    std::optional<std::string> sentKey;
    if (key && keyMayGo()) {
      sentKey = key;
    } else {
      if (key) KSTNLog(this, "The TV's certificate is not the pinned one: its key is withheld");
      KSTNLog(this, "Pairing without a key");
    }
    sendObject(ssap::registerRequest(manifest(), sentKey));
  } else if (socketOpening_) {
    // Replaces any completion already stored, such as the one from openAtCreation(), so only one
    // registration follows the open.
    socketOpenCB_ = [weak](bool success) {
      auto self = weak.lock();
      if (!self) return;
      // Both places that run this call it through a local copy, so clearing the member does not
      // destroy the running closure.
      self->socketOpenCB_ = nullptr;
      if (success) {
        self->socketOpened_ = true;
      } else {
        self->socketOpened_ = false;
        // With both flags down, the call below takes the last branch and opens a fresh socket.
        self->socketOpening_ = false;
      }
      self->connectAppWithKey(self->registeredKey_, self->registeredCompletion_);
    };
  } else {
    openSocket([weak, key, completion](bool success) {
      auto self = weak.lock();
      if (!self) return;
      if (success) {
        self->socketOpened_ = true;
        self->connectAppWithKey(key, completion);
        return;
      }
      KSTNLog(self.get(), "No success on socket (2).. Retrying");
      self->reopenTimer_.cancel();
      // Retries through connectAppWithKey() rather than openSocket(), so a socket opened in the
      // meantime is used instead of replaced.
      self->reopenTimer_ = MainQueue::postAfter(self->nextReopenDelay(), [weak, key, completion] {
        if (auto self = weak.lock()) self->connectAppWithKey(key, completion);
      });
    });
  }
}

// The unnamed completion is not called. The outcome arrives in handleAnswer(), where "registered"
// runs the callback kept from the registration.
bool LGTVWSDevice::sendPin(const std::string& pin, BoolBlock) {
  // The request carries the PIN: it is never logged.
  KSTNLog(this, "Sending the PIN");
  sendText(ssap::setPinRequest(pin));
  return true;
}

void LGTVWSDevice::defaultActionsAfterConnectingResponse(bool success) {
  connected_ = success;
  if (success) {
    setConnectionPermissionState(KSTNConnectionPermissionStateAllowed);
    conectionState_ = kPaired;
    std::weak_ptr<LGTVWSDevice> weak = weak_from_this();
    // Being registered does not tell whether the receiver app is there, so the app list is fetched
    // to settle the installation state.
    fetchAPPListWithCompletion([weak](const std::optional<std::string>& answer) {
      if (auto self = weak.lock()) self->markInstalledFromAnswer(answer);
    });
  } else if (didReceiveInvalidPinError_) {
    setConnectionPermissionState(KSTNConnectionPermissionStateWrongPin);
    // Used up here, so a later refusal for another reason is not reported as a wrong PIN.
    didReceiveInvalidPinError_ = false;
    conectionState_ = kNotPaired;
  } else {
    setConnectionPermissionState(KSTNConnectionPermissionStateDenied);
    conectionState_ = kRefused;
  }
}

void LGTVWSDevice::markInstalledFromAnswer(const std::optional<std::string>& answer) {
  // Searches the raw answer text, ignoring case, without parsing it. No answer counts as not
  // installed.
  if (answer && ssap::containsNoCase(*answer, receiverAppId())) {
    installationState_ = kInstalled;
    tellDelegateBecameActive();
  } else {
    installationState_ = kNotInstalled;
  }
}

void LGTVWSDevice::tellDelegateBecameActive() {
  if (auto d = delegate()) d->LGTVWSDeviceDidBecomeActive(shared_from_this());
}

// ---- answers ----

void LGTVWSDevice::webSocketDidReceiveMessage(LGSRWebSocket& webSocket,
                                              const LGSRMessage& message) {
  if (!isCurrent(webSocket)) return;
  // Only the text alternative is handled; other messages are ignored.
  if (const auto* text = std::get_if<0>(&message)) handleAnswer(*text);
}

// Errors are sorted out first and end here, then "hello" and "registered" by type; the rest is
// matched by request id.
void LGTVWSDevice::handleAnswer(const std::string& text) {
  const auto answer = ssap::readAnswer(text);
  if (!answer) return;
  const std::string id = answer->id.value_or("");
  const std::string type = answer->type.value_or("");
  if (type == "error") {
    // Set before the callback below, because defaultActionsAfterConnectingResponse() reads it to
    // tell a wrong PIN from a refusal.
    if (answer->errorText == ssap::kInvalidPinText) didReceiveInvalidPinError_ = true;
    if (id == ssap::kRegisterId) {
      KSTNLog(this, "registration denied with error message " + answer->error.value_or("nil"));
      // The refused key is forgotten, so the next connectApp() pairs without one.
      setPairingForUUID(serviceUuid(), std::nullopt);
      if (!connected_) {
        connecting_ = false;
        connected_ = false;
      }
      // Kept: a later "registered" (after the right PIN) still completes.
      if (auto cb = registeredCB_) cb(false);
    } else if (id == ssap::kCloseId) {
      if (auto cb = std::exchange(closedAppCB_, nullptr)) cb(false);
    }
    return;
  }
  if (type == "hello" && !answer->payload.is_null()) {
    const double version = answer->deviceOSReleaseVersion;
    deviceOSReleaseVersion_ = version;
    // Release 3.4 gets delays of 4 s and 0.5 s; 3.5 keeps 2 s and 1 s. Zero is treated as no
    // release known.
    if (version != 0 && version < kOldWebOSBelow) {
      acceptableDelay_ = kOldWebOSAcceptableDelayNs;
      minAcceptableDelay_ = kOldWebOSMinAcceptableDelayNs;
    }
    if (version != 0) {
      // Support is only ever withdrawn here, never granted back.
      if (auto d = delegate(); d && !d->isVersionAvailableForNativeApp(version))
        supportNativePlayer_ = false;
    }
    KSTNLogf(this, "deviceOSReleaseVersion is %f", version);
  }
  if (type == "registered") {
    KSTNLog(this, "device has been registered with tv");
    connected_ = true;
    connecting_ = false;
    // An answer without a key leaves the stored key and pin as they are. If no digest was seen,
    // the key is stored but keyMayGo() has no new pin to approve it.
    if (answer->clientKey) {
      const auto uuid = serviceUuid();
      // The TV that issued the key is the one whose certificate it may go to.
      if (uuid && peerKeySHA256_) LGTVCertificatePins(pinSettings()).pin(*uuid, *peerKeySHA256_);
      setPairingForUUID(uuid, answer->clientKey);
    }
    // Taken out this time, since acceptance completes the registration.
    if (auto cb = std::exchange(registeredCB_, nullptr)) cb(true);
    if (isCurrentDevice())
      NotificationCenter::defaultCenter().post(Notification{kDeviceStateNotification, {}, {}});
    return;
  }
  if (id == ssap::kAppListId) {
    flushAppListCompletions(text);
  } else if (id == ssap::kLaunchId) {
    KSTNLog(this, "got app launch response");
    if (answer->payload.is_null()) {
      launchState_ = kNotLaunched;
      KSTNLog(this, "empty payload for app launch");
    } else if (answer->hasReturnValueAndSessionId) {
      {
        // Released before openedAppCB_ runs, because a callback that reads curLaunchSessionId()
        // takes the same mutex.
        std::lock_guard lock(mutex_);
        curLaunchSessionId_ = answer->sessionId;
      }
      launchState_ = kLaunched;
      if (auto cb = std::exchange(openedAppCB_, nullptr)) cb(true);
    } else {
      KSTNLog(this, "launch Fail");
      launchState_ = kNotLaunched;
    }
  } else {
    // Reached only by answers that are not errors, so the close request counts as done without a
    // look at the payload.
    if (id == ssap::kCloseId) {
      KSTNLog(this, "decode message for closeAPPCommand " + id);
      if (auto cb = std::exchange(closedAppCB_, nullptr)) cb(true);
    }
    KSTNLog(this, "the type is " + type + " the comID is " + id);
  }
}

}  // namespace kst
