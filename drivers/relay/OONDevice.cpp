/*
 * Turns renderer calls into relay messages for one player and keeps an uploader that suits what
 * the player reports about itself. The factory makes a first uploader and asks for the player's
 * properties; setProperties stores the answer and then replaces the uploader, because its kind
 * depends on them. The stream starts from playMedia or, when a proxy is needed, from
 * sendVideoToProxy. The uploader pointer and the proxy ID are shared between threads under mutex_,
 * and messages are sent outside it.
 */
#include "drivers/relay/OONDevice.h"

#include <algorithm>
#include <cctype>

#include "KSTNCommon/KSTNLog.h"
#include "KSTNModel/KSTNRendererAliases.h"
#include "drivers/relay/OONDeviceDelegate.h"
#include "drivers/relay/OONMessages.h"
#include "drivers/relay/OONTSStreamer.h"
#include "platform/NotificationCenter.h"

namespace kst {

namespace {

// The lambda takes unsigned char because toupper is undefined for most negative values, which
// bytes above 127 can have as plain char.
std::string upper(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(),
                 [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  return s;
}

}  // namespace

std::shared_ptr<OONDevice> OONDevice::initWithRemoteID(const std::string& remoteID,
                                                       const std::string& sessionID,
                                                       std::weak_ptr<OONDeviceDelegate> delegate,
                                                       OONCMAFStreamer::Config streamerConfig) {
  std::shared_ptr<OONDevice> d(
      new OONDevice(remoteID, sessionID, std::move(delegate), std::move(streamerConfig)));
  KSTNLog(d.get(), "initWithRemoteID " + remoteID + " andSessionID " + sessionID);
  {
    // makeStreamer runs under mutex_ here, so neither it nor alias may lock mutex_: a std::mutex
    // is not recursive.
    std::lock_guard lock(d->mutex_);
    d->streamer_ = d->makeStreamer();
  }
  d->requestPlayerProperties();
  return d;
}

OONDevice::OONDevice(std::string remoteID, std::string sessionID,
                     std::weak_ptr<OONDeviceDelegate> delegate,
                     OONCMAFStreamer::Config streamerConfig)
    : remoteID_(std::move(remoteID)),
      sessionID_(std::move(sessionID)),
      delegate_(std::move(delegate)),
      streamerConfig_(std::move(streamerConfig)) {
  // Placeholders until the player answers: the finder then stores the computed alias, and
  // setProperties stores an acceptable host.
  setAlias(std::string(aliases::kOONTS));
  setHost(std::string("0.0.0.0"));
}

OONDevice::~OONDevice() {
  // The timer keeps a stopped uploader only until its queue is empty.
  if (streamer_) streamer_->setIsStopped(true);
}

// Computed on each call, so it follows the latest properties. The match is exact: a manufacturer
// of "Samsung" gives kOONTS.
KSTNRendererDevice::String OONDevice::alias() const {
  const auto m = manufacturer().value_or("");
  if (m == "SAMSUNG") return std::string(aliases::kOONSamsung);
  if (m == "ROKU") return std::string(aliases::kOONRoku);
  if (m == "LG") return std::string(cMAF_ ? aliases::kOONCMAFLG : aliases::kOONTSLG);
  return std::string(aliases::kOONTS);
}

std::optional<std::string> OONDevice::proxyID() const {
  std::lock_guard lock(mutex_);
  return proxyID_;
}

std::shared_ptr<OONCMAFStreamer> OONDevice::streamer() const {
  std::lock_guard lock(mutex_);
  return streamer_;
}

std::shared_ptr<OONCMAFStreamer> OONDevice::makeStreamer() const {
  // The engine makes CMAF only for the alias "OONCMAFLG"; any other player
  // gets transport stream, so the uploader kind follows the alias, not the flag.
  if (alias() == aliases::kOONCMAFLG)
    return OONCMAFStreamer::initWithDelegate(delegate_, remoteID_, streamerConfig_);
  return OONTSStreamer::initWithDelegate(delegate_, remoteID_, streamerConfig_);
}

void OONDevice::send(const std::string& content, const std::string& contentType) {
  // With the relay client gone, the weak pointer is empty and the message is dropped.
  if (auto d = delegate_.lock())
    d->sendMesageDict(oon::sendMessage(remoteID_, content, contentType));
}

void OONDevice::requestPlayerProperties() {
  KSTNLog(this, "requesting player properties to " + remoteID_);
  send(oon::compact({{"pingurl", oon::kPingURL}}), "INFOREQUEST");
}

bool OONDevice::sendAppInformationUpdate(const nlohmann::json& info) {
  send(oon::compact(info), "SENDERINFO");
  return true;
}

void OONDevice::sendPlaybackCommand(const std::string& command, int sequence) {
  (void)sequence;  // every control message carries 0
  send(command, "PLAYBACKCONTROL");
}

void OONDevice::playMedia(const std::string& url, const std::string& contentType) {
  (void)url, (void)contentType;  // the player takes the stream from the uploader
  sendPlaybackCommand("PLAY");
  // proxyrequired_ starts as true, so until the player says otherwise only PLAY is sent here and
  // sendVideoToProxy starts the stream.
  if (!proxyrequired_) {
    if (auto s = streamer()) s->readDataFromMirrorEngine();
  }
}

void OONDevice::pauseMedia() { sendPlaybackCommand("PAUSE"); }
void OONDevice::resumeMedia() { sendPlaybackCommand("RESUME"); }
void OONDevice::seekMedia(uint64_t position) {
  // A position of 90 goes out as the bare text "SEEK_90".
  sendPlaybackCommand("SEEK_" + std::to_string(position));
}
void OONDevice::getPosition() { sendPlaybackCommand("POSITION"); }

void OONDevice::stopMedia() {
  sendPlaybackCommand("STOP");
  reloadStreamer();
}

void OONDevice::reloadStreamer() {
  auto fresh = makeStreamer();
  std::lock_guard lock(mutex_);
  // The mark must be set while the pointer is still held: the assignment below drops the device's
  // reference to the old uploader.
  if (streamer_) streamer_->setIsStopped(true);
  streamer_ = std::move(fresh);
}

// Missing keys leave their fields as they were, and input that is not an object only renews the
// uploader.
void OONDevice::setProperties(const nlohmann::json& properties) {
  if (properties.is_object()) {
    const auto text = [&](const char* key) { return oon::stringValue(properties, key); };
    if (auto v = text("friendlyName")) setFriendlyName(*v);
    if (auto v = text("manufacturer")) setManufacturer(*v);
    if (auto v = text("modelName")) setModelName(*v);
    if (auto v = text("modelNumber")) setModelNumber(*v);
    if (auto v = text("uuid")) setUuid(*v);
    if (properties.contains("rotateOnDevice"))
      rotateOnDevice_ = oon::integerValueIsOne(properties["rotateOnDevice"]);
    // Case does not matter for this flag and CMAF: "yes" becomes "YES" and sets them, while other
    // text clears them.
    if (auto v = text("proxyrequired")) proxyrequired_ = upper(*v) == "YES";
    if (auto v = text("CMAF")) cMAF_ = upper(*v) == "YES";
    if (auto v = text("host")) {
      // Only a literal unicast IPv4 address: the other drivers reach the TV there.
      if (oon::isAcceptablePeerHost(*v))
        setHost(*v);
      else
        KSTNLog(this, "OON: the player's host \"" + v->substr(0, 64) + "\" was ignored");
    }
    // Unlike the two flags above, this one needs the exact lower-case "yes".
    if (properties.contains("localnetwork")) localnetwork_ = text("localnetwork") == "yes";
    if (auto v = text("modelDescription")) setModelDescription(*v);
  }
  // Must come last, since makeStreamer reads the new values: "LG" with CMAF "yes" gives kOONCMAFLG
  // and so an OONCMAFStreamer.
  reloadStreamer();
}

void OONDevice::parsePlaybackState(const nlohmann::json& state) {
  KSTNLog(this, "OON: received playerstate: " + oon::compact(state));
  static const std::pair<const char*, int> kStates[] = {{"playing", 2},  {"paused", 4},
                                                        {"stopped", 6},  {"buffering", 3},
                                                        {"finished", 5}, {"error", 7}};
  // An unknown or missing status keeps the previous playbackState_; "paused" stores 4.
  if (auto status = oon::stringValue(state, "status"))
    for (const auto& [name, value] : kStates)
      if (*status == name) playbackState_ = value;
  UserInfo info;
  if (state.is_object())
    for (const auto& [key, value] : state.items()) info[key] = value;
  // Posted even when the status is unknown. shared_from_this needs a shared_ptr owner, which the
  // factory provides.
  NotificationCenter::defaultCenter().post({kProgressNotification,
                                            std::shared_ptr<KSTNRendererDevice>(shared_from_this()),
                                            std::move(info)});
}

void OONDevice::sendVideoToProxy(const std::optional<std::string>& proxyID) {
  if (!proxyID) {
    {
      // This scope must close before reloadStreamer, which locks mutex_ again.
      std::lock_guard lock(mutex_);
      proxyID_.reset();
    }
    reloadStreamer();
    return;
  }
  std::shared_ptr<OONCMAFStreamer> s;
  {
    std::lock_guard lock(mutex_);
    proxyID_ = proxyID;
    s = streamer_;
  }
  if (!s) return;
  // The peer is set before reading starts, so the stream does not begin towards the player's own
  // address.
  s->setPeer(*proxyID);
  s->readDataFromMirrorEngine();
}

}  // namespace kst
