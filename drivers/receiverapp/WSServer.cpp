/*
 * Keeps one WebSocket server running for the current network address and carries text frames
 * between app connections and device objects. An address change, a requested restart or a failed
 * port leads to start(), which puts a fresh server in `server_`; callbacks from an earlier server
 * are told apart by generation. Incoming frames pass through route(), which tries the current
 * device and then the finders, while outgoing commands go from sendCommand() through sendText() to
 * the connection picked for the device. `mutex_` guards the address, the newest socket and the
 * connection list, the flags are atomics, and `server_` and `finders_` belong to the main queue.
 */
#include "drivers/receiverapp/WSServer.h"
#include "KSTNModel/KSTNRendererAliases.h"

#include <algorithm>

#include "KSTNCommon/KSTNLog.h"
#include "KSTNCommon/KSTNNetworking.h"
#include "KSTNCommon/KSTNNotifications.h"
#include "KSTNModel/KSTNRendererDevice.h"
#include "KSTNModel/KSTNStartingTVs.h"
#include "drivers/receiverapp/ReceiverAppMessages.h"
#include "platform/MainQueue.h"
#include "platform/Settings.h"

namespace kst {
namespace {

using receiverapp::forLog;

// Null when the device is null or does not implement ReceiverAppDevice. The result is a bare
// pointer, so the caller's shared_ptr has to stay in scope while it is used.
ReceiverAppDevice* appDeviceOf(const std::shared_ptr<KSTNRendererDevice>& device) {
  return dynamic_cast<ReceiverAppDevice*>(device.get());
}
// The pointer would outlive the only hold on its device.
ReceiverAppDevice* appDeviceOf(std::shared_ptr<KSTNRendererDevice>&& device) = delete;

// Accepts null, so a true result also proves that `device` may be dereferenced.
bool isFamily(ReceiverAppDevice* device, ReceiverAppFamily family) {
  return device && device->receiverAppFamily() == family;
}

}  // namespace

WSServer& WSServer::sharedInstance() {
  // Never destroyed: the drivers may reach it until the process ends.
  static WSServer* instance = new WSServer();
  return *instance;
}

WSServer::WSServer() {
  // Registered before the first address is read, so a change in between is not missed. If both
  // report the same address, the second update finds an equal URL and returns.
  KSTNNotifications::RegisterObserver(this, KSTNNetworking::kAddressChangedNotification,
                                      [this](const Notification& n) { didReceiveNotification(n); });
  // `server_` is touched on the main queue only. When another thread makes the instance,
  // sharedInstance() can return before any server exists, and serverURL() is empty until the
  // posted call has run.
  if (MainQueue::isMainThread())
    initialUpdate();
  else
    MainQueue::post([this] { initialUpdate(); });
}

// Without an address nothing is started; the server then waits for an address notification.
void WSServer::initialUpdate() {
  updateServerURLWithIPAddress(KSTNNetworking::instance().wifiIPAddress());
}

std::optional<std::string> WSServer::ipadress() const {
  std::lock_guard lock(mutex_);
  return ipadress_;
}

// Takes `mutex_` through ipadress(), so it must not be called with that mutex held: std::mutex is
// not recursive.
std::string WSServer::serverURL() const {
  auto address = ipadress();
  if (!address) return {};
  return "ws://" + *address + ":" + std::to_string(port_);
}

std::shared_ptr<ReceiverAppSocket> WSServer::socket() const {
  std::lock_guard lock(mutex_);
  return socket_;
}

// route() and routeToFinders() check for null, so messages may arrive before the finders are
// installed.
void WSServer::setFinders(std::shared_ptr<ReceiverAppFinders> finders) {
  finders_ = std::move(finders);
}

// Does not stop the server it replaces: callers do that first, or call this once that server has
// stopped or failed. `port_` must already hold the port to try.
void WSServer::start() {
  {
    std::lock_guard lock(mutex_);
    connections_.clear();
  }
  // A failed or stopped server goes without another report.
  server_ = ReceiverAppSocketServer::create(*this, static_cast<uint16_t>(port_.load()));
  // Only begins the start. `server_` is assigned by now, so isCurrent() accepts the callback that
  // brings the result.
  server_->start();
}

void WSServer::stop() {
  // The flags drop at once, but `server_` is kept: serverDidStop must still find it current to
  // carry out a pending restart.
  started_ = false;
  connectionEstablished_ = false;
  if (server_) {
    KSTNLog(this, "WSServer: Stopping the server");
    server_->stop();
  }
  auto current = KSTNRendererDevice::currentDevice();
  auto* device = appDeviceOf(current);
  if (current && current->mrType() == kReceiverAppType &&
      isFamily(device, ReceiverAppFamily::kSamsung)) {
    KSTNLog(this, "WSServer: Setting Socket Closed to WSDevice");
    device->wsServerSocketClosed();
  }
}

void WSServer::restartServer() {
  KSTNLog(this, "restarting server");
  // Set before stop(), because serverDidStop reads it to decide whether to start again. `port_` is
  // left alone, so the new server tries the same port.
  startAfterStop_ = true;
  stop();
}

void WSServer::handleFail(const std::string& error) {
  (void)error;
  // Each failing connection calls here; its host's own line is above.
  lines_.note("", "handleFail", "handleFail error");
  // Held while used: the registry may let the device go meanwhile.
  const auto current = KSTNRendererDevice::currentDevice();
  auto* device = appDeviceOf(current);
  // `restartOnFail_` is set when a server starts with an LG as the current device and is not
  // cleared afterwards, so the family is checked again here. A restart closes every connection,
  // not just the one that failed.
  if (restartOnFail_ && isFamily(device, ReceiverAppFamily::kLG) && device->isReceiverAppLaunched())
    restartServer();
}

void WSServer::updateServerURLWithIPAddress(const std::optional<std::string>& address) {
  if (!address) return;
  const std::string url = "ws://" + *address + ":" + std::to_string(port_);
  if (url == serverURL()) return;
  // The flags describe the server in `server_`: the one about to start.
  if (server_) server_->stop();
  // The stopped server's serverDidStop now fails isCurrent() and returns early. That is why the
  // flags are cleared by hand below, and why it cannot cause a second start().
  server_.reset();
  started_ = false;
  connectionEstablished_ = false;
  startAfterStop_ = false;
  // Must come before start(), which reads it. The new address gets the whole port range again,
  // even if the old one had moved up to 9010.
  port_ = kMinPort;
  {
    std::lock_guard lock(mutex_);
    ipadress_ = address;
  }
  KSTNLog(this, "New WSServer Adress: " + serverURL());
  start();
}

void WSServer::didReceiveNotification(const Notification& notification) {
  if (notification.name != KSTNNetworking::kAddressChangedNotification) return;
  // The notification may carry the monitor as a pointer; if it is absent or null, the shared
  // instance is asked instead.
  auto* const* monitor = notification.objectAs<KSTNNetworking*>();
  auto& networking = monitor && *monitor ? **monitor : KSTNNetworking::instance();
  updateServerURLWithIPAddress(networking.wifiIPAddress());
}

// False as well while `server_` is empty, so callbacks arriving between two servers are ignored.
bool WSServer::isCurrent(const ReceiverAppSocketServer& server) const {
  return server_ && server_->generation() == server.generation();
}

void WSServer::serverDidStart(ReceiverAppSocketServer& server) {
  if (!isCurrent(server)) return;
  KSTNLog(this, "WSServer: Server did start…");
  // Set before the notification and the ready callback, so code run by either already sees
  // started() as true.
  started_ = true;
  KSTNNotifications::Post(kStartedNotification, std::any(this));
  const auto current = KSTNRendererDevice::currentDevice();  // held while used, as above
  auto* device = appDeviceOf(current);
  if (isFamily(device, ReceiverAppFamily::kSamsung) ||
      isFamily(device, ReceiverAppFamily::kFireTV)) {
    // The callback may be empty, hence the test before calling it.
    if (auto ready = device->socketServerReady()) ready();
  } else if (isFamily(device, ReceiverAppFamily::kLG)) {
    restartOnFail_ = true;
  }
}

void WSServer::serverDidStop(ReceiverAppSocketServer& server) {
  KSTNLog(this, "WSServer: Server did stop…");
  // A replaced server's stop leaves the flags of the one that replaced it alone.
  if (!isCurrent(server)) return;
  connectionEstablished_ = false;
  started_ = false;
  // exchange() consumes the request, so one restartServer() gives one start and a later plain
  // stop() stays stopped.
  if (startAfterStop_.exchange(false)) start();
}

void WSServer::serverDidFail(ReceiverAppSocketServer& server, const std::string& error) {
  KSTNLog(this, "WSServer: Server websocket did fail with error: " + error);
  if (!isCurrent(server)) return;
  connectionEstablished_ = false;
  started_ = false;
  // Tries the ports one by one: a failure on 9001 leads to 9002, and so on up to 9010. A failure
  // on 9010 starts nothing more, and the next address change begins again at 9001.
  if (port_ < kMaxPort) {
    ++port_;
    start();
  }
}

void WSServer::serverShouldAcceptRequest(ReceiverAppSocketServer&, const std::string& request) {
  // Any host may send one: the server hands it over with its address first.
  const size_t space = request.find(' ');
  const std::string host = space == std::string::npos ? "" : request.substr(0, space);
  lines_.note(host, "upgrade request",
              "WSServer: Server should accept requgest: " +
                  (space == std::string::npos ? request : request.substr(space + 1)));
}

void WSServer::socketDidOpen(ReceiverAppSocketServer& server,
                             const std::shared_ptr<ReceiverAppSocket>& socket) {
  // A connection of a replaced server must not enter the list, which start() emptied for the
  // current one.
  if (!isCurrent(server)) return socket->close();
  lines_.note(socket->remoteAddress(), "opened",
              "WSServer: Server websocket did open (" + socket->remoteAddress() + ")");
  // Says that this server has had a connection, not that one is open now: socketDidClose leaves it
  // set, and sending depends on the state of the chosen connection.
  connectionEstablished_ = true;
  std::lock_guard lock(mutex_);
  socket_ = socket;
  connections_.push_back(socket);
}

void WSServer::socketDidReceiveText(ReceiverAppSocketServer& server,
                                    const std::shared_ptr<ReceiverAppSocket>& socket,
                                    const std::string& text) {
  if (!isCurrent(server)) return;
  route(socket, text);
}

void WSServer::socketDidClose(ReceiverAppSocketServer&,
                              const std::shared_ptr<ReceiverAppSocket>& socket, int code,
                              const std::string& reason, bool wasClean) {
  lines_.note(socket->remoteAddress(), "closed",
              "WSServer: Server websocket did close with code: " + std::to_string(code) +
                  ", reason: " + receiverapp::forLog(reason) +
                  ", wasClean: " + (wasClean ? "1" : "0") + " (" + socket->remoteAddress() + ")");
  std::lock_guard lock(mutex_);
  // Needs no isCurrent() check, since erasing a socket that is not listed does nothing. `socket_`
  // may go on holding the closed connection.
  std::erase(connections_, socket);
}

void WSServer::socketDidFail(ReceiverAppSocketServer& server,
                             const std::shared_ptr<ReceiverAppSocket>& socket,
                             const std::string& error) {
  lines_.note(socket->remoteAddress(), "failed",
              "WSServer: Server websocket did fail with error: " + error + " (" +
                  socket->remoteAddress() + ")");
  {
    std::lock_guard lock(mutex_);
    std::erase(connections_, socket);
  }
  // Called after the lock is released, because it runs device code and may restart the server.
  if (isCurrent(server)) handleFail(error);
}

std::vector<std::string> WSServer::servedTVAddresses() {
  // The registry publishes its current device for other threads; the device's
  // fields take their own lock.
  auto devices = KSTNStartingTVs::devices();
  if (auto current = KSTNRendererDevice::currentDevice()) devices.push_back(std::move(current));
  // Hosts that are not IP literals are left out, as they could not match a peer's numeric address.
  std::vector<std::string> addresses;
  for (const auto& device : devices)
    if (auto host = device->host(); host && receiverapp::isIPLiteral(*host))
      addresses.push_back(*host);
  return addresses;
}

// Routing steps in order: pings, the current type-5 device, the finders by
// "uuid", a current Fire TV device, the Fire TV finder by "host".
void WSServer::route(const std::shared_ptr<ReceiverAppSocket>& connection,
                     const std::string& text) {
  // Answered on the same connection and never passed to a device.
  if (text == receiverapp::kPing) {
    connection->sendText(receiverapp::kPong);
    return;
  }
  const auto envelope = receiverapp::parseEnvelope(text);
  const auto inner = envelope.inner();
  const std::string& from = connection->remoteAddress();
  const auto current = KSTNRendererDevice::currentDevice();
  auto* device = appDeviceOf(current);

  // While such a device is current, the finders are not asked by "uuid", whatever routeToCurrent()
  // decides; the "host" step below still runs.
  if (current && current->mrType() == kReceiverAppType) {
    receiverapp::CurrentDevice view{
        current->uuid(), current->host(), device ? device->alternateHost() : std::nullopt,
        device ? std::optional(device->receiverAppFamily()) : std::nullopt};
    switch (receiverapp::routeToCurrent(envelope, view, from)) {
      case receiverapp::CurrentRoute::kDeliver:
        // Only Samsung and LG take the message on this route; for another family it is dropped
        // here without a log line.
        if (isFamily(device, ReceiverAppFamily::kSamsung)) {
          KSTNLog(this, "WSServer: Message from receiver app " + forLog(text));
          device->processMessage(inner);
        } else if (isFamily(device, ReceiverAppFamily::kLG)) {
          device->processMessage(inner);
        }
        break;
      case receiverapp::CurrentRoute::kNoContent:
        KSTNLog(this, "WSServer: Message does not contain parseble content [" + forLog(text) + "]");
        break;
      case receiverapp::CurrentRoute::kLearnAndDeliver:
        // Uses `device` and `envelope.uuid` unchecked, so routeToCurrent() may return this case
        // only when both exist. The fall-through then delivers and logs, and connectionForDevice()
        // can match the learned address from now on.
        device->setAlternateHost(*envelope.uuid);
        [[fallthrough]];
      case receiverapp::CurrentRoute::kDeliverAlternate:
        device->processMessage(inner);
        [[fallthrough]];
      case receiverapp::CurrentRoute::kLogOnly:
        KSTNLog(this, "WSServer: Message from receiver app [" + forLog(text) + "]");
        break;
    }
  } else if (envelope.uuid) {
    // A claim that does not hold is only logged. Like a uuid that no Fire TV took, it still goes
    // on to the "host" step.
    if (!receiverapp::claimHolds(*envelope.uuid, from)) {
      KSTNLog(this, "WSServer: Message from receiver app [" + forLog(text) + "]");
    } else if (routeToFinders(*envelope.uuid, inner, from)) {
      return;
    }
  } else if (isFamily(device, ReceiverAppFamily::kFireTV)) {
    // Reached only for a message without "uuid". The app gets the app information in reply, and
    // the message itself is not processed here.
    KSTNLog(this, "WSServer: Message from receiver app [" + forLog(text) + "]");
    current->sendAppInformationUpdate(
        receiverapp::appInformationWithScenario(Settings::standard()));
  }

  // Also runs after a delivery to the current device, so a message with a "host" may be handed on
  // a second time here.
  if (envelope.host) {
    KSTNLog(this, "received message with host " + forLog(*envelope.host));
    std::shared_ptr<KSTNRendererDevice> fireTV;
    if (finders_ && receiverapp::claimHolds(*envelope.host, from))
      fireTV = finders_->fireTVDeviceWithHost(*envelope.host);
    if (auto* target = appDeviceOf(fireTV))
      target->processMessage(inner);
    else
      KSTNLog(this, "no ftv dev");
  }
}

// True when a Fire TV device took the message (the "host" step is skipped).
bool WSServer::routeToFinders(const std::string& uuid, const nlohmann::json& inner,
                              const std::string& from) {
  // An LG is looked up first, but finding one does not end the search: the Fire TV look-up still
  // follows, and it alone decides the return value.
  if (auto lg = finders_ ? finders_->lgDeviceWithHost(uuid) : nullptr) {
    bool deliver = false;
    // An inactive LG is activated before it gets the message. An active one gets it only when no
    // device is current, and is then made current first; if another device is current, the message
    // is not delivered to the LG.
    if (!lg->isActive()) {
      KSTNLog(this, "Got message from device " + forLog(uuid));
      finders_->lgDeviceDidBecomeActive(lg);
      deliver = true;
    } else if (!KSTNRendererDevice::currentDevice()) {
      // The look-up treated the message's "uuid" as a host, so the device's own uuid is read for
      // this call.
      if (auto lgUUID = lg->uuid()) finders_->setCurrentDeviceWithUUID(*lgUUID);
      KSTNLog(this, "current media renderer is nil but found the intended target");
      deliver = true;
    }
    if (auto* target = appDeviceOf(lg); deliver && target) target->processMessage(inner);
  }
  if (auto fireTV = finders_ ? finders_->fireTVDeviceWithUUID(uuid) : nullptr) {
    // A TV with an address is heard only from it; a relay Fire TV has none.
    const auto host = fireTV->host().value_or("");
    const bool relay = fireTV->alias() == aliases::kFireTVOON && !receiverapp::isIPLiteral(host);
    const bool fromItsHost =
        relay || (receiverapp::isIPLiteral(host) && receiverapp::claimHolds(host, from));
    if (!fromItsHost)
      KSTNLog(this, "WSServer: FireTV message from another address than the TV's: " + forLog(from));
    else if (auto* target = appDeviceOf(fireTV))
      target->processMessage(inner);
    // True even when the address did not match, so a refused message is not tried again through
    // its "host".
    return true;
  }
  KSTNLog(this, "no FireTVDevice with UUID");
  return false;
}

std::shared_ptr<ReceiverAppSocket> WSServer::connectionForDevice(
    const KSTNRendererDevice& device) const {
  // The device is queried before `mutex_` is taken, so none of its code runs under that lock.
  std::vector<std::string> hosts;
  const auto host = device.host();
  if (host) hosts.push_back(*host);
  if (auto* app = dynamic_cast<const ReceiverAppDevice*>(&device))
    if (auto alternate = app->alternateHost()) hosts.push_back(*alternate);
  std::lock_guard lock(mutex_);
  // The TV's own address first: any host can claim to be the other one.
  for (const auto& h : hosts) {
    if (!receiverapp::isIPLiteral(h)) continue;
    // New connections are appended, so walking backwards finds the newest first. If the TV's
    // connections are A1 and then A2, and A2 is no longer open, A1 is returned.
    for (auto it = connections_.rbegin(); it != connections_.rend(); ++it)
      if ((*it)->isOpen() && receiverapp::claimHolds(h, (*it)->remoteAddress())) return *it;
  }
  // A relay Fire TV has no address of its own to match.
  if (host && receiverapp::isIPLiteral(*host)) return nullptr;
  // Reached when the host is absent or no IP literal. The result may be null or already closed;
  // sendText() then returns false.
  return socket_;
}

bool WSServer::sendText(const KSTNRendererDevice& device, std::string text) {
  if (!connectionEstablished_) return false;
  auto connection = connectionForDevice(device);
  return connection && connection->sendText(std::move(text));
}

bool WSServer::sendCommand(const KSTNRendererDevice& device, const nlohmann::json& command) {
  // Checked before the JSON is serialised, to spare the work. sendText() checks again, as the flag
  // may change in between.
  if (!connectionEstablished_) return false;
  auto text = receiverapp::serialise(command, this);
  return text && sendText(device, std::move(*text));
}

}  // namespace kst
