/*
 * Connects to the relay and turns its messages into devices, renderer registrations and playback
 * states. Starting opens the connection and then clears or rejoins the stored sessions; peers
 * announced in a session become table entries, and a player's property answer gets it registered.
 * Text goes from the connection through receivedText to parseReceivedData, and devices reply
 * through sendMesageDict over the same connection. mutex_ guards the device table and the session
 * list, and is released before sending or waiting for the main queue.
 */
#include "drivers/relay/OONFinder.h"

#include "KSTNCommon/KSTNLog.h"
#include "KSTNCommon/KSTNNetworking.h"
#include "KSTNDLNA/Control/KSTNMediaControllerWrapper.h"
#include "KSTNDLNA/Control/KestroviaPrivate.h"
#include "drivers/relay/OONConnection.h"
#include "drivers/relay/OONDevice.h"
#include "drivers/relay/OONMessages.h"
#include "platform/Clock.h"
#include "platform/MainQueue.h"
#include "platform/Settings.h"

namespace kst {

namespace {

// The settings suite shared with the engine's device manager.
constexpr const char* kSharedSuite = "group.kestrovia";
constexpr size_t kMaxLoggedChars = 2000;

// Guards the two hooks below, which are copied into the configuration once, when onlyInstance
// first runs; setting them later does not change that instance.
std::mutex gProcessMutex;
std::function<void(const OONFinder::DevicePtr&)> gLGHandOff;
std::function<void(const OONFinder::DevicePtr&)> gFireTVHandOff;

bool hasRole(const nlohmann::json& peer, const char* role) {
  auto it = peer.find("roles");
  if (it == peer.end() || !it->is_array()) return false;
  // Entries that are not strings are skipped, because get<std::string> would throw on them.
  for (const auto& r : *it)
    if (r.is_string() && r.get<std::string>() == role) return true;
  return false;
}

// Counts bytes: a text of 2000 stays whole, while one of 2001 is cut to 2000 and gets the
// ellipsis.
std::string shortened(const std::string& text) {
  return text.size() > kMaxLoggedChars ? text.substr(0, kMaxLoggedChars) + "…" : text;
}

}  // namespace

// ---- creation ----

std::shared_ptr<OONFinder> OONFinder::onlyInstance() {
  static std::once_flag once;
  static std::shared_ptr<OONFinder> instance;
  // Concurrent first callers wait here until the instance has started. Nothing reached from make()
  // may call onlyInstance() again, as call_once would then wait for itself.
  std::call_once(once, [] {
    Config config;
    config.endpoint = Settings::standard().getString(kEndpointSettingKey, "");
    config.isExtension = KestroviaPrivate::sharedInstance().getExtension();
    {
      std::lock_guard lock(gProcessMutex);
      config.lgAddDeviceFromOON = gLGHandOff;
      config.fireTVAddDeviceFromOON = gFireTVHandOff;
    }
    instance = make(std::move(config));
  });
  return instance;
}

void OONFinder::setProcessHandOffs(std::function<void(const DevicePtr&)> lg,
                                   std::function<void(const DevicePtr&)> fireTV) {
  std::lock_guard lock(gProcessMutex);
  gLGHandOff = std::move(lg);
  gFireTVHandOff = std::move(fireTV);
}

std::shared_ptr<OONFinder> OONFinder::make(Config config) {
  // A shared_ptr must own the finder before start(): weak_from_this() would be empty in the
  // constructor, and the connection's callbacks would then do nothing.
  std::shared_ptr<OONFinder> finder(new OONFinder(std::move(config)));
  finder->start();
  return finder;
}

OONFinder::OONFinder(Config config) : config_(std::move(config)) {}

OONFinder::~OONFinder() {
  if (connection_) connection_->close();
}

// The connection comes first because rejoining sends through it. Outside an extension the stored
// list is reset to an empty array, which is also what rememberSessionID needs in order to append;
// an extension joins the sessions it finds there instead.
void OONFinder::start() {
  setupInitialConnection();
  if (config_.isExtension)
    connectToPreviousSessions();
  else
    clearPreviousSessionIDs();
}

void OONFinder::setupInitialConnection() {
  // This return and the next leave connection_ null, so the methods that use it test it first.
  // Joins are then still recorded, but nothing is sent.
  if (config_.endpoint.empty()) {
    KSTNLog(this, "OON: no relay endpoint in \"" + std::string(kEndpointSettingKey) +
                      "\": the relay stays off");
    return;
  }
  if (!oon::parseEndpoint(config_.endpoint)) {
    KSTNLog(this, "OON: the relay endpoint is not a wss URL: the relay stays off");
    return;
  }
  auto& io = config_.io ? *config_.io : KSTNNetworking::networkContext();
  // The connection belongs to the finder, so strong pointers in its callbacks would form a cycle
  // and keep both alive. A callback that comes after the finder is gone finds the weak pointer
  // empty.
  std::weak_ptr<OONFinder> weak = weak_from_this();
  connection_ = OONConnection::make(io, config_.endpoint,
                                    {.opened =
                                         [weak](bool reopened) {
                                           if (auto self = weak.lock())
                                             self->connectionOpened(reopened);
                                         },
                                     .text =
                                         [weak](const std::string& text) {
                                           if (auto self = weak.lock()) self->receivedText(text);
                                         }},
                                    config_.writeTimeoutMs);
  // Opened only after connection_ is assigned, so that a callback can already send through it.
  connection_->open();
}

void OONFinder::connectionOpened(bool reopened) {
  // connectToDeviceWithSessionID sends each join itself, so a first opening has nothing to repeat.
  if (!reopened) return;
  // Sends while the connection was down were dropped: join this run's sessions again.
  for (const auto& id : joinedSessions()) sendMesageDict(oon::connectMessage(id));
}

void OONFinder::disconnectWS() {
  if (connection_) connection_->close();
}

// The table is emptied before the new connection is set up, so players found through the new one
// are not wiped. sessions_ is left as it is.
void OONFinder::stopAll() {
  disconnectWS();
  {
    std::lock_guard lock(mutex_);
    OONDevices_.clear();
  }
  connection_.reset();
  setupInitialConnection();
}

bool OONFinder::isConnected() const { return connection_ && connection_->isOpen(); }
int OONFinder::connectionAttempts() const { return connection_ ? connection_->attempts() : 0; }
int64_t OONFinder::connectionAttemptSpanNs() const {
  return connection_ ? connection_->attemptSpanNs() : 0;
}

// ---- sending ----

void OONFinder::sendMesageDict(const nlohmann::json& message) {
  sendMessageString(oon::compact(message));
}

size_t OONFinder::unsentBytes() const { return connection_ ? connection_->unsentBytes() : 0; }

void OONFinder::sendMessageString(std::string text) {
  if (!connection_) return;  // inert: said once at the start
  connection_->send(std::move(text));
}

// ---- sessions ----

Settings& OONFinder::sharedSettings() const {
  return config_.sharedSettings ? *config_.sharedSettings : Settings::suite(kSharedSuite);
}

void OONFinder::connectToDeviceWithSessionID(const std::string& sessionID) {
  // The ID admits to the session: not logged.
  KSTNLog(this, "connectToDeviceWithSessionID");
  {
    // Recorded before the join is sent, so a connection that reopens in between already finds the
    // session in the list.
    std::lock_guard lock(mutex_);
    sessions_.push_back(sessionID);
  }
  sendMesageDict(oon::connectMessage(sessionID));
  // An extension must not write back: connectToPreviousSessions comes through here for each stored
  // ID, and a list of two would grow to four.
  if (!config_.isExtension) rememberSessionID(sessionID);
}

void OONFinder::rememberSessionID(const std::string& sessionID) {
  auto& settings = sharedSettings();
  auto stored = settings.object(kSessionsKey);
  // Without a stored array the ID is not remembered; clearPreviousSessionIDs puts an empty one
  // there at the start.
  if (!stored || !stored->is_array()) return;
  stored->push_back(sessionID);
  settings.set(kSessionsKey, *stored);
}

void OONFinder::connectToPreviousSessions() {
  auto stored = sharedSettings().object(kSessionsKey);
  if (!stored || !stored->is_array()) return;
  for (const auto& id : *stored)
    if (id.is_string()) connectToDeviceWithSessionID(id.get<std::string>());
}

void OONFinder::clearPreviousSessionIDs() {
  sharedSettings().set(kSessionsKey, nlohmann::json::array());
}

void OONFinder::requestNearbySessionsIDs() { sendMesageDict(oon::scanMessage()); }

// Returns a copy, so connectionOpened can send for each session without holding the lock.
std::vector<std::string> OONFinder::joinedSessions() const {
  std::lock_guard lock(mutex_);
  return sessions_;
}

// ---- device table ----

void OONFinder::foundNewDevice(const DevicePtr& device) {
  if (!device) return;
  std::lock_guard lock(mutex_);
  // Keyed by the relay's connection ID; a second device with the same ID replaces the first.
  OONDevices_[device->remoteID()] = device;
}

void OONFinder::lostDevice(const DevicePtr& device) {
  if (!device) return;
  {
    std::lock_guard lock(mutex_);
    auto it = OONDevices_.find(device->remoteID());
    // The pointer is compared too, so a newer device that has taken over the same ID stays in the
    // table.
    if (it != OONDevices_.end() && it->second == device) OONDevices_.erase(it);
  }
  // Must stay outside the lock: it waits for the main queue, where a playback call may itself be
  // waiting for mutex_ in tableDevice, and the two would block each other.
  removeMediaRenderer(device);
}

OONFinder::DevicePtr OONFinder::deviceForRemoteID(const std::string& remoteID) const {
  std::lock_guard lock(mutex_);
  auto it = OONDevices_.find(remoteID);
  return it == OONDevices_.end() ? nullptr : it->second;
}

// A device that has not yet reported a UUID holds no value and so matches nothing, not even an
// empty string.
OONFinder::DevicePtr OONFinder::deviceWithUUID(const std::string& uuid) const {
  std::lock_guard lock(mutex_);
  for (const auto& [id, d] : OONDevices_)
    if (d->uuid() == uuid) return d;
  return nullptr;
}

// proxyID() takes the device's lock while the finder's is held. Code that holds a device's lock
// must therefore not call finder methods that take mutex_.
OONFinder::DevicePtr OONFinder::deviceWithProxyID(const std::string& proxyID) const {
  std::lock_guard lock(mutex_);
  for (const auto& [id, d] : OONDevices_)
    if (d->proxyID() == proxyID) return d;
  return nullptr;
}

// With several players in one session, the one whose connection ID sorts first is returned, as the
// map is ordered by that ID.
OONFinder::DevicePtr OONFinder::deviceWithSessionID(const std::string& sessionID) const {
  std::lock_guard lock(mutex_);
  for (const auto& [id, d] : OONDevices_)
    if (d->sessionID() == sessionID) return d;
  return nullptr;
}

// A snapshot, so reloadDevices can wait for the main queue without holding the lock.
std::vector<OONFinder::DevicePtr> OONFinder::devices() const {
  std::lock_guard lock(mutex_);
  std::vector<DevicePtr> all;
  for (const auto& [id, d] : OONDevices_) all.push_back(d);
  return all;
}

void OONFinder::reloadDevices() {
  // Devices that have no UUID yet, or that reported "localnetwork" as "yes", are left out.
  for (const auto& d : devices())
    if (d->uuid() && !d->localnetwork()) addMediaRenderer(d);
}

// ---- registry hand-off ----

KSTNMediaControllerWrapper& OONFinder::registry() const {
  return config_.registry ? *config_.registry : KSTNMediaControllerWrapper::defaultWrapper();
}

void OONFinder::addMediaRenderer(const DevicePtr& device) {
  if (!device) return;
  KSTNLog(this, " add the media renderer " + device->friendlyName().value_or("") +
                    " to mediacontroller from oonfinder");
  // The call returns only after the block has run, which makes capturing by reference valid.
  // Callers must not hold mutex_ here.
  MainQueue::sync([&] { registry().addMediaRenderer(device); });
}

void OONFinder::removeMediaRenderer(const DevicePtr& device) {
  if (!device) return;
  const auto uuid = device->uuid();
  if (!uuid) return;
  MainQueue::sync([&] { registry().removeDeviceWithUUID(*uuid); });
  // The registry may also hold the device under a suffixed key: for the UUID "1234" both "1234"
  // and "1234_oon" are removed.
  MainQueue::sync([&] { registry().removeDeviceWithUUID(*uuid + "_oon"); });
}

// ---- playback ----

OONFinder::DevicePtr OONFinder::tableDevice(
    const std::shared_ptr<KSTNRendererDevice>& device) const {
  // Finds the table's own device through the UUID, so the caller may pass a different renderer
  // object with the same UUID. The result is null for a null device, a missing UUID or a device no
  // longer in the table.
  if (!device) return nullptr;
  const auto uuid = device->uuid();
  return uuid ? deviceWithUUID(*uuid) : nullptr;
}

void OONFinder::playMedia(const std::string& url, const std::string& contentType,
                          const std::shared_ptr<KSTNRendererDevice>& device) {
  if (auto d = tableDevice(device)) return d->playMedia(url, contentType);
  KSTNLog(this, "WSF : Cannot find specified WS device");
}

void OONFinder::stopMediaOnDevice(const std::shared_ptr<KSTNRendererDevice>& device) {
  // Casts the given object instead of searching the table, so a relay device that has already left
  // the table can still be stopped.
  if (auto d = std::dynamic_pointer_cast<OONDevice>(device)) return d->stopMedia();
  KSTNLog(this, "WSF : Cannot find specified WS device to STOP");
}

void OONFinder::pauseMediaOnDevice(const std::shared_ptr<KSTNRendererDevice>& device) {
  if (auto d = tableDevice(device)) return d->pauseMedia();
  KSTNLog(this, "WSF : Cannot find specified WS device to PAUSE");
}

void OONFinder::resumeMediaOnDevice(const std::shared_ptr<KSTNRendererDevice>& device) {
  if (auto d = tableDevice(device)) return d->resumeMedia();
  KSTNLog(this, "WSF : Cannot find specified WS device to RESUME");
}

void OONFinder::seekMedia(uint64_t position, const std::shared_ptr<KSTNRendererDevice>& device) {
  if (auto d = tableDevice(device)) return d->seekMedia(position);
  KSTNLog(this, "WSF : Cannot find specified WS device to SEEK");
}

void OONFinder::getPositionFromDevice(const std::shared_ptr<KSTNRendererDevice>& device) {
  if (auto d = tableDevice(device)) return d->getPosition();
  KSTNLog(this, "WSF : Cannot find specified WS device to GET POSITION");
}

// ---- received messages ----

void OONFinder::receivedText(const std::string& text) {
  // Text that is not a JSON object is only logged. Anything else goes through the virtual
  // parseReceivedData, which the simulator overrides.
  auto object = oon::parseObject(text);
  if (!object) {
    KSTNLog(this, "OON: String Received: " + shortened(text));
    return;
  }
  KSTNLog(this, "OON: JSON Received: " + shortened(text));
  parseReceivedData(*object);
}

void OONFinder::newPlayer(const nlohmann::json& peer, const std::string& sessionID) {
  if (!peer.is_object() || !hasRole(peer, "player")) return;
  auto connection = oon::stringValue(peer, "connection");
  // The connection ID is both the table key and the address for messages, so a peer without one is
  // passed over.
  if (!connection || connection->empty()) return;
  // The factory sends INFOREQUEST before the device is in the table. This works because the answer
  // is handled on the same strand, after this call. A player announced twice gets a new device
  // that replaces the old one and asks again.
  auto device =
      OONDevice::initWithRemoteID(*connection, sessionID, weak_from_this(), config_.streamer);
  foundNewDevice(device);
}

// The steps are independent, so one message can pass through several of them. Missing fields give
// empty optionals, which fail the comparisons below.
void OONFinder::parseReceivedData(const nlohmann::json& object) {
  if (!object.is_object()) return;
  const auto contentType = oon::stringValue(object, "contenttype");
  const auto peerID = oon::stringValue(object, "peer");
  const auto sessionID = oon::stringValue(object, "SESSION_ID");

  // 1. A player's properties.
  if (contentType == "INFORESPONSE" && peerID) {
    const auto contentText = oon::stringValue(object, "content").value_or("");
    if (auto device = deviceForRemoteID(*peerID)) {
      auto parsed = oon::parseObject(contentText);
      // Content that cannot be parsed counts as an empty object: the device keeps its values and
      // only its uploader is renewed.
      const nlohmann::json properties = parsed ? *parsed : nlohmann::json::object();
      device->setProperties(properties);
      // Has to follow setProperties, since alias() depends on the manufacturer and the CMAF flag,
      // and to precede the hand-offs, so that they see the final alias.
      device->setAlias(device->alias());
      // "localnetwork" set to "yes" only prevents registration here; the LG and Fire TV hand-offs
      // below still take place.
      if (oon::stringValue(properties, "localnetwork") != "yes") addMediaRenderer(device);
      if (oon::stringValue(properties, "manufacturer") == "LG" && config_.lgAddDeviceFromOON)
        config_.lgAddDeviceFromOON(device);
      if (oon::stringValue(properties, "modelName") == kFireTVModelName &&
          config_.fireTVAddDeviceFromOON)
        config_.fireTVAddDeviceFromOON(device);
    } else {
      KSTNLog(this, "We did not find a device associated with: " + shortened(contentText));
    }
  }

  // 2. The session's peers.
  if (auto peers = object.find("PEERS"); peers != object.end() && sessionID) {
    if (peers->is_array())
      for (const auto& peer : *peers) newPlayer(peer, *sessionID);
  }

  // 3. One peer joined: a player, or a proxy for the session's player.
  if (auto peer = object.find("PEER"); peer != object.end() && sessionID) {
    // Handled before the proxy role, so a peer with both roles is already in the table when the
    // session's player is looked up.
    newPlayer(*peer, *sessionID);
    if (peer->is_object() && hasRole(*peer, "playerproxy")) {
      const auto proxy = oon::stringValue(*peer, "connection");
      auto device = deviceWithSessionID(*sessionID);
      if (device && proxy && !proxy->empty())
        device->sendVideoToProxy(*proxy);
      else
        // The ID is not logged: it admits to the relay session.
        KSTNLog(this, "Unable to find a player to proxy for the session");
    }
  }

  // 4. A peer left.
  if (auto lost = oon::stringValue(object, "LOST_CONNECTION")) {
    // The ID may belong to a player or to a proxy. If no player has it, lostDevice gets null and
    // does nothing; if a device was streaming to it as its proxy, that device returns to an idle
    // uploader addressed to the player.
    lostDevice(deviceForRemoteID(*lost));
    if (auto device = deviceWithProxyID(*lost)) device->sendVideoToProxy(std::nullopt);
  }

  // 5. A player's playback state.
  if (contentType == "PLAYBACKSTATE" && peerID) {
    // Here "content" must be a JSON object itself, unlike the text that INFORESPONSE carries;
    // other forms are ignored.
    auto content = object.find("content");
    if (auto device = deviceForRemoteID(*peerID);
        device && content != object.end() && content->is_object())
      device->parsePlaybackState(*content);
  }
}

}  // namespace kst
