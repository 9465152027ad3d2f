/*
 * Drives one Roku player over two paths: blocking HTTP requests that list and launch apps, and a
 * TCP channel that carries commands out and JSON progress reports back. The HTTP work belongs on
 * worker threads, the channel's code runs on the network run loop, and the delegate is called on
 * MainQueue. Several app checks may overlap, so each takes a number and stores its flags under
 * mutex_ only if no newer check has done so. A launch that got an answer opens the channel, and a
 * check that finds the app starts the heartbeat.
 */
#include "drivers/roku/RokuDevice.h"

#include <cassert>
#include <cmath>
#include <deque>
#include <limits>

#include <boost/asio.hpp>
#include <boost/url.hpp>

#include "KSTNCommon/KSTNLog.h"
#include "KSTNCommon/KSTNLogRedaction.h"
#include "KSTNCommon/KSTNNetworking.h"
#include "KSTNCommon/KSTNStringUtils.h"
#include "KSTNDLNA/Control/KSTNServiceManager.h"
#include "KSTNDLNA/Server/HLSm3u8Proxy.h"
#include "KSTNDLNA/Server/KSTNHTTPServer.h"
#include "KSTNModel/KSTNRendererAliases.h"
#include "drivers/HttpHost.h"
#include "platform/MainQueue.h"
#include "platform/NotificationCenter.h"
#include "platform/Settings.h"

namespace kst {

namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

// A number out of a report: JSON number or numeric text; 0 when missing,
// unreadable or outside float's range.
float reportNumber(const nlohmann::json& report, const char* key) {
  auto it = report.find(key);
  if (it == report.end()) return 0;
  double value = 0;
  if (it->is_number()) {
    value = it->get<double>();
  } else if (it->is_string()) {
    const auto& text = it->get_ref<const std::string&>();
    char* end = nullptr;
    // strtod takes the leading number, so "12.5s" reads as 12.5; if nothing was read, end stays at
    // the start.
    value = std::strtod(text.c_str(), &end);
    if (end == text.c_str()) value = 0;
  } else if (it->is_boolean()) {
    value = it->get<bool>() ? 1 : 0;
  }
  // A text such as "1e39" fits a double but not a float, and casting it would be undefined, so it
  // reads as 0, as inf and nan do.
  if (!std::isfinite(value) || std::fabs(value) > std::numeric_limits<float>::max()) return 0;
  return static_cast<float>(value);
}

}  // namespace

// ---- the command channel's state (network thread only) ----

struct RokuDevice::Channel {
  explicit Channel(asio::io_context& io) : socket(io), connectTimer(io), writeTimer(io) {}
  tcp::socket socket;
  asio::steady_timer connectTimer;
  asio::steady_timer writeTimer;
  // Writes begun and the last one that ended: a time-out that fires as its
  // write ends finds it done.
  uint64_t writesBegun = 0;
  uint64_t writeEnded = 0;
  bool connected = false;
  bool closed = false;
  std::array<char, 4096> buffer{};
  // The unfinished last line of earlier reads, which reportsFromData puts before the next bytes.
  std::string tail;
  // Commands to write, one write at a time: the front one is being written.
  std::deque<std::string> writes;
};

// ---- creation ----

std::shared_ptr<RokuDevice> RokuDevice::initWithDevice(const DevicePtr& record,
                                                       std::weak_ptr<RokuDeviceDelegate> delegate,
                                                       std::string channelStoreID) {
  std::shared_ptr<RokuDevice> d(new RokuDevice);
  d->delegate_ = std::move(delegate);
  d->channelStoreID_ = std::move(channelStoreID);
  const std::string host = record->host().value_or("");
  d->setHost(host);
  // The record's location is the ECP base only when it is http on the record's
  // own host: a description cannot send our requests elsewhere.
  std::string base = "http://" + host + ":" + std::to_string(kECPPort) + "/";
  if (auto location = record->location()) {
    auto locationHost = httpHostOf(*location);
    if (locationHost && *locationHost == host) base = *location;
  }
  // Callers append "query/apps" or "launch/" straight to this base, so it must end in a slash.
  if (base.empty() || base.back() != '/') base += '/';
  d->url_ = base;
  // A relay record (type 7) is a Roku reached through the relay.
  const bool manual = record->mrType() == KSTNMediaRendererTypeRelay ||
                      record->alias() == std::string(aliases::kRokuManual);
  d->setAlias(std::string(manual ? aliases::kRokuManual : aliases::kRoku));
  d->setLocation(record->location());
  if (!record->location()) d->setHost(host);
  d->setFriendlyName(record->friendlyName());
  d->setModelName(record->modelName());
  d->setModelNumber(record->modelNumber());
  d->setModelDescription(record->modelDescription());
  d->setModelURL(record->modelURL());
  d->setManufacturer(record->manufacturer());
  d->setManufacturerURL(record->manufacturerURL());
  auto uuid = record->uuid();
  // Without a uuid, the host and the store id together identify the device.
  d->setUuid(uuid && !uuid->empty() ? *uuid : host + ":" + d->channelStoreID_);
  return d;
}

RokuDevice::~RokuDevice() = default;

std::string RokuDevice::url() const {
  std::lock_guard lock(mutex_);
  return url_;
}
// A check on a worker thread may rewrite the id, so callers get a copy taken under the lock.
std::string RokuDevice::appID() const {
  std::lock_guard lock(mutex_);
  return appID_;
}
std::string RokuDevice::ipAddress() const { return httpHostOf(url()).value_or(""); }
KSTNRendererDevice::String RokuDevice::originalUUID() const {
  std::lock_guard lock(mutex_);
  return originalUUID_;
}
void RokuDevice::setOriginalUUID(String value) {
  std::lock_guard lock(mutex_);
  originalUUID_ = std::move(value);
}

std::shared_ptr<RokuDeviceDelegate> RokuDevice::delegate() const {
  std::lock_guard lock(mutex_);
  return delegate_.lock();
}

void RokuDevice::reportOnMain(
    std::function<void(RokuDeviceDelegate&, const std::shared_ptr<RokuDevice>&)> call) {
  // The delegate is looked up when the task runs, so one released meanwhile gets no call; the
  // captured self keeps the device alive until then.
  MainQueue::post([self = shared_from_this(), call = std::move(call)] {
    if (auto d = self->delegate()) call(*d, self);
  });
}

// ---- ECP ----

Result<HttpResponse> RokuDevice::ecpRequest(const std::string& method, const std::string& url) {
  // The player may take its 1.5 s; the MainQueue must never wait for it.
  assert(!MainQueue::isMainThread());
  HttpRequest request;
  request.method = method;
  request.url = url;
  request.connectTimeoutMs = kECPTimeoutMs;
  request.timeoutMs = kECPTimeoutMs;
  // With redirects off, an answer cannot move the request to another host.
  request.followRedirects = false;
  request.maxResponseBytes = kMaxECPBody;
  return HttpClient::perform(request);
}

bool RokuDevice::appIDFoundInData(std::string_view body) {
  // The store id is matched literally (it is no pattern of ours to trust).
  const std::string needle = toLowerASCII(channelStoreID_);
  // Goes line by line, so the store id and the id attribute must stand on the same line.
  size_t start = 0;
  while (start <= body.size()) {
    size_t end = body.find('\n', start);
    if (end == std::string_view::npos) end = body.size();
    std::string_view line = body.substr(start, end - start);
    start = end + 1;
    if (toLowerASCII(line).find(needle) == std::string::npos) continue;
    auto attr = line.find("id=");
    if (attr == std::string_view::npos || attr + 3 >= line.size()) continue;
    if (line[attr + 3] != '"') continue;
    auto close = line.find('"', attr + 4);
    if (close == std::string_view::npos) continue;
    // In app id="42" attr is 4, the quotes are at 7 and 10, and the value starts at 8 with a
    // length of 10 - 4 - 4 = 2.
    std::string id(line.substr(attr + 4, close - attr - 4));
    {
      std::lock_guard lock(mutex_);
      appID_ = id;
    }
    if (!id.empty()) return true;
  }
  return false;
}

// Call it before the request goes out: the numbers follow the order in which checks start, not the
// order in which answers arrive.
uint64_t RokuDevice::startCheck() {
  std::lock_guard lock(mutex_);
  return ++checksStarted_;
}

// The caller holds mutex_ and stores its answer under the same lock, since a true result already
// marks this check as the newest. If checks 3 and 4 overlap and 4 ends first, checkStored_ is 4
// and check 3 is refused because 3 < 4.
bool RokuDevice::isLatestCheckLocked(uint64_t check) {
  if (check < checkStored_) return false;
  checkStored_ = check;
  return true;
}

// Blocks for one HTTP request, so it must not run on the main queue. It returns what this check
// saw itself, while the shared flags may hold the answer of a newer one.
bool RokuDevice::checkWhetherDeviceIsActive() {
  const std::string request = url() + "query/apps";
  KSTNLog(this, "RKF : Checking whether user already has Receiver app. Request URL = " + request);
  const uint64_t check = startCheck();
  auto response = ecpRequest("GET", request);
  // The flags change once, when the answer is in: readers never see a check's
  // passing "not installed", and an older check's answer never overwrites a newer one's.
  bool reachable = false, limited = false, active = false;
  if (response) {
    reachable = true;
    // Any HTTP answer shows that the player is there; after a 403 the body is not searched and the
    // app counts as not active.
    limited = response->status == 403;
    KSTNLogf(this, "Roku response status code = %ld, isLimitedAccess = %s", response->status,
             limited ? "YES" : "NO");
    if (!limited) active = appIDFoundInData(response->body);
  }
  bool latest = false;
  {
    std::lock_guard lock(mutex_);
    if ((latest = isLatestCheckLocked(check))) {
      isReachable_ = reachable;
      isLimitedAccess_ = limited;
      isActiveRokuDevice_ = active;
    }
  }
  // One heartbeat cycle per device, however often the list is asked for.
  if (latest && active) {
    flatlineCounter_ = 0;
    if (!heartbeatRunning_.exchange(true)) heartBeat();
  }
  if (!active)
    KSTNLog(this,
            "RKF : Roku doesn't have Receiver app installed, or cannot check it due to security "
            "settings");
  return active;
}

// Holds the device weakly, so a waiting beat does not keep it alive and the cycle ends once it is
// released.
void RokuDevice::scheduleHeartbeat(int64_t delayNs) {
  std::weak_ptr<RokuDevice> weak = weak_from_this();
  MainQueue::postAfter(delayNs, [weak] {
    if (auto self = weak.lock()) self->heartBeat();
  });
}

// Each beat schedules one next beat or ends the cycle, so beats never pile up. An answer with any
// HTTP status counts as a pulse.
void RokuDevice::heartBeat() {
  WorkerPool::post([weak = weak_from_this()] {
    auto self = weak.lock();
    if (!self) return;
    const uint64_t check = self->startCheck();
    auto response = ecpRequest("GET", self->url() + "query/apps");
    if (response) {
      if (self->flatlineCounter_ > 0)
        KSTNLog(self.get(), "We have a pulse.. The patient is not dead");
      self->flatlineCounter_ = 0;
      const bool found = self->appIDFoundInData(response->body);
      bool changed = false;
      {
        std::lock_guard lock(self->mutex_);
        // isLatestCheckLocked must come first: it records this check even when the flag stays as
        // it was. The delegate hears only of changes, not of each beat.
        changed = self->isLatestCheckLocked(check) && found != self->isActiveRokuDevice_.load();
        if (changed) self->isActiveRokuDevice_ = found;
      }
      if (changed) {
        self->reportOnMain([found](RokuDeviceDelegate& d, const std::shared_ptr<RokuDevice>& dev) {
          d.rokuDeviceDetected(dev, found);
        });
      }
      self->scheduleHeartbeat(kHeartbeatIntervalNs);
      return;
    }
    // Counts misses in a row. With a limit of 3, misses 1 and 2 lead to a retry and the third ends
    // the cycle.
    const int misses = ++self->flatlineCounter_;
    if (misses < kHeartbeatMissesToLose) {
      KSTNLog(self.get(), "We have a flatline!!! Applying shock, stand clear of the patient");
      self->scheduleHeartbeat(kHeartbeatRetryNs);
      return;
    }
    KSTNLog(self.get(),
            "No heartbeat detected. I believe the patient has died and is ready for burrial");
    // Cleared before the loss is reported, so a later check that finds the app can start a new
    // cycle.
    self->heartbeatRunning_ = false;
    self->reportOnMain([](RokuDeviceDelegate& d, const std::shared_ptr<RokuDevice>& dev) {
      d.rokuDeviceDidBecomeLost(dev);
    });
  });
}

// The return value says only that the check was queued; the answer goes to completion on the main
// queue.
bool RokuDevice::isNativePlayerInstalled(BoolBlock completion) {
  WorkerPool::post([self = shared_from_this(), completion = std::move(completion)] {
    // This check's own answer: another check may have ended meanwhile.
    const bool active = self->checkWhetherDeviceIsActive();
    MainQueue::post([completion, active] { completion(active); });
  });
  return true;
}

// Runs the check on the calling thread, so it must not be called on the main queue.
void RokuDevice::fetchKestrovAppID() {
  if (uuid().value_or("").empty() || host().value_or("").empty() || url().empty()) {
    KSTNLog(this, "RKF : No self.uuid && self.host && self.url");
    return;
  }
  checkWhetherDeviceIsActive();
  // Reads the stored flag, not the check's own result, so the delegate hears the newest answer
  // when checks overlap.
  const bool active = isActiveRokuDevice_;
  reportOnMain([active](RokuDeviceDelegate& d, const std::shared_ptr<RokuDevice>& dev) {
    d.rokuDeviceDetected(dev, active);
  });
}

// The delay runs on the main queue, but the check blocks, hence the second hop to a worker. The
// weak pointer lets polling stop once the device is gone.
void RokuDevice::scheduleInstallPoll(int64_t delayNs) {
  std::weak_ptr<RokuDevice> weak = weak_from_this();
  MainQueue::postAfter(delayNs, [weak] {
    WorkerPool::post([weak] {
      if (auto self = weak.lock()) self->checkDeviceStateAfterInstallCommand();
    });
  });
}

// Repeats itself through scheduleInstallPoll until the app is found; a failed request counts as
// not installed yet.
void RokuDevice::checkDeviceStateAfterInstallCommand() {
  checkWhetherDeviceIsActive();
  if (isActiveRokuDevice_) {
    KSTNLog(this, "RKF : User installed Roku app");
    reportOnMain([](RokuDeviceDelegate& d, const std::shared_ptr<RokuDevice>& dev) {
      d.rokuDeviceDidBecomeActive(dev);
    });
    return;
  }
  scheduleInstallPoll(kInstallPollNs);
}

bool RokuDevice::postLaunch(const std::string& request) {
  auto response = ecpRequest("POST", request);
  if (!response) {
    KSTNLog(this, "RKF : Error launching app on Roku : " + response.error().message);
    return false;
  }
  // An HTTP error status is no transport error: the launch counts as made.
  KSTNLog(this, "RKF : Response: " + escapeControlCharacters(response->body));
  return true;
}

void RokuDevice::addChannel(const std::string& channelStoreID) {
  WorkerPool::post([self = shared_from_this(), channelStoreID] {
    // The channel store is application 11; it opens at our channel's page.
    const std::string request =
        self->url() + "launch/11?contentID=" + percentEncodeQueryValue(channelStoreID);
    KSTNLog(self.get(), "RKF : Install String for Roku : " + request);
    if (self->postLaunch(request)) self->scheduleInstallPoll(kInstallPollFirstNs);
  });
}

// Picks the format in two steps: the URL's ending or an HLS type first, then an exact content
// type, which wins. So movie.mp4?x=1 misses the .mp4 ending and becomes ts unless its type is
// video/mp4. media is taken by value because an HLS address is replaced before it is encoded into
// the query.
std::string RokuDevice::launchURLFor(std::string media, const std::string& contentType) const {
  std::string format = "ts";
  const std::string lowerURL = toLowerASCII(media);
  const std::string lowerType = toLowerASCII(contentType);
  if (hasSuffix(lowerURL, ".mp4")) {
    format = "mp4";
  } else if (hasSuffix(lowerURL, ".m3u8") || lowerType == "application/vnd.apple.mpegurl" ||
             lowerType == "application/x-mpegurl") {
    format = "hls";
    std::string serverURL;
    if (auto server = KSTNServiceManager::defaultManager().httpServer())
      serverURL = server->serverURL().value_or("");
    media = HLSm3u8Proxy::encodeToLocalURL(media, true, serverURL);
  }
  if (contentType == "video/mp4")
    format = "mp4";
  else if (contentType == "video/vnd.dlna.mpeg-tts")
    format = "ts";
  // The channel's id comes from the player's answer: one path segment, whatever it holds.
  return url() + "launch/" + percentEncodePathSegment(appID()) + "?streamformat=" + format +
         "&url=" + percentEncodeQueryValue(media);
}

// The launch blocks, so it runs on a worker; the channel's state belongs to the network thread, so
// opening it is posted there. A failed launch opens no channel.
void RokuDevice::playMedia(const std::string& media, const std::string& contentType) {
  WorkerPool::post([self = shared_from_this(), media, contentType] {
    const std::string request = self->launchURLFor(media, contentType);
    KSTNLog(self.get(), "RKF : Launch String for Roku : " + request);
    if (!self->postLaunch(request)) return;
    asio::post(KSTNNetworking::networkRunLoop(), [self] {
      self->didConnect_ = false;
      self->socketConnectionAttempts_ = 0;
      self->channelOpen();
    });
  });
}

nlohmann::json RokuDevice::descriptionDict() const {
  auto d = KSTNRendererDevice::descriptionDict();
  d["class"] = className();
  return d;
}

// ---- command channel ----

void RokuDevice::getPosition() {
  KSTNLog(this, "RKF : ------------------- requesting position from Roku -------------------");
  sendMessage("GET position");
}

bool RokuDevice::sendAppInformationUpdate(const nlohmann::json& info) {
  // A missing key reads as null and is sent as "(null)"; other values that are not strings go as
  // their JSON text.
  auto text = [](const nlohmann::json& v) {
    if (v.is_string()) return v.get<std::string>();
    if (v.is_null()) return std::string("(null)");
    return v.dump();
  };
  const std::string command = "action/appupdate " +
                              text(info.value("deviceType", nlohmann::json())) + " " +
                              text(info.value("orientation", nlohmann::json()));
  KSTNLog(this, "RKF : sending app information update : " + command);
  sendMessage(command);
  return true;
}

// Leaves socketConnectionAttempts_ alone, so a retry that comes through here keeps counting
// towards the limit.
void RokuDevice::initiateCommunicationChannel() {
  asio::post(KSTNNetworking::networkRunLoop(),
             [self = shared_from_this()] { self->channelOpen(); });
}

void RokuDevice::sendMessage(const std::string& message) {
  asio::post(KSTNNetworking::networkRunLoop(),
             [self = shared_from_this(), message] { self->channelSend(message); });
}

// On a connected channel the message is written or queued at once. Otherwise it waits in
// pendingCommand_ for channelConnected; if a connect is already under way, channelOpen returns
// without starting another and that connect picks the message up.
void RokuDevice::channelSend(const std::string& message) {
  isMessageSent_ = false;
  // One pending writer: a newer command replaces one still waiting.
  pendingCommand_ = message;
  if (channel_ && channel_->connected) {
    isMessageSent_ = true;
    channelWrite(message);
    return;
  }
  didConnect_ = false;
  socketConnectionAttempts_ = 0;
  channelOpen();
}

void RokuDevice::channelWrite(const std::string& message) {
  KSTNLog(this, "RKF : theMessage : " + redactedURLsInText(message));
  if (!channel_ || !channel_->connected) return;
  auto channel = channel_;
  // Commands pile up only while the front write is unfinished, so a full queue means that nothing
  // gets through, and the channel is closed instead of holding more.
  if (channel->writes.size() >= kMaxQueuedCommands) {
    KSTNLog(this, "RKF : The channel takes nothing: closing it");
    channelClosed("the channel takes nothing");
    return;
  }
  channel->writes.push_back(message);
  // Two writes at once would interleave their bytes on the socket.
  if (channel->writes.size() == 1) channelWriteNext(channel);
}

// Call it only when writes is not empty and no write is under way. It sends the front command, and
// its handler goes on with the next until the queue is empty.
void RokuDevice::channelWriteNext(const std::shared_ptr<Channel>& channel) {
  std::weak_ptr<RokuDevice> weak = weak_from_this();
  const uint64_t write = ++channel->writesBegun;
  channel->writeTimer.expires_after(std::chrono::milliseconds(channelWriteTimeoutMs_.load()));
  channel->writeTimer.async_wait([weak, channel, write](boost::system::error_code e) {
    auto self = weak.lock();
    // A finished write cancels the timer, but an expiry already queued still arrives without an
    // error. If write 5 has ended, writeEnded is 5, 5 >= 5 holds, and the channel stays open.
    if (e || channel->writeEnded >= write || !self || self->channel_ != channel) return;
    KSTNLog(self.get(), "RKF : Error writing to Roku : write timed out");
    self->channelClosed("write timed out");
  });
  // The bytes stay in the channel, which the handler holds, until the write ends.
  asio::async_write(channel->socket, asio::buffer(channel->writes.front()),
                    [weak, channel, write](boost::system::error_code e, size_t) {
                      channel->writeEnded = write;
                      channel->writeTimer.cancel();
                      auto self = weak.lock();
                      if (!self || self->channel_ != channel) return;
                      if (e) {
                        KSTNLog(self.get(), "RKF : Error writing to Roku : " + e.message());
                        self->channelClosed(e.message());
                        return;
                      }
                      // Popped only now because the write reads straight from the front string;
                      // push_back on a deque does not move it meanwhile.
                      channel->writes.pop_front();
                      if (!channel->writes.empty()) self->channelWriteNext(channel);
                    });
}

void RokuDevice::channelOpen() {
  // channel_ is set before the connect ends, so this also stops a second connect while the first
  // is under way.
  if (channel_) return;
  auto channel = std::make_shared<Channel>(KSTNNetworking::networkRunLoop());
  channel_ = channel;
  didConnect_ = false;
  socketConnectionAttempts_ += 1;
  boost::system::error_code ec;
  // Only a literal IP address parses here; no name is looked up. A failure ends the attempt
  // without the retry and the "stopped" report of channelClosed.
  auto address = asio::ip::make_address(ipAddress(), ec);
  if (ec) {
    KSTNLog(this, "RKF : Failed to create socket with Roku : " + ec.message());
    channel_.reset();
    return;
  }
  std::weak_ptr<RokuDevice> weak = weak_from_this();
  channel->connectTimer.expires_after(std::chrono::milliseconds(kChannelConnectTimeoutMs));
  // Closing the socket makes the pending connect end with operation_aborted, which its handler
  // reports as a time-out.
  channel->connectTimer.async_wait([channel](boost::system::error_code e) {
    if (!e && !channel->connected) {
      boost::system::error_code ignored;
      channel->socket.close(ignored);
    }
  });
  channel->socket.async_connect(
      tcp::endpoint(address, kChannelPort), [weak, channel](boost::system::error_code e) {
        channel->connectTimer.cancel();
        auto self = weak.lock();
        // Handlers of a channel that was closed or replaced must not touch the current one.
        if (!self || self->channel_ != channel) return;
        if (e) {
          self->channelClosed(e == asio::error::operation_aborted ? "connection timed out"
                                                                  : e.message());
          return;
        }
        self->channelConnected();
      });
}

void RokuDevice::channelConnected() {
  channel_->connected = true;
  channelConnected_ = true;
  didConnect_ = true;
  socketConnectionAttempts_ = 0;
  // If isMessageSent_ is still set, the stored command already went out on an earlier connection
  // and is dropped here instead of being sent twice.
  if (isMessageSent_) {
    KSTNLog(this, "RKF : Message already sent reset connectionBlock");
    pendingCommand_.reset();
  }
  std::optional<std::string> pending = pendingCommand_;
  if (pending) isMessageSent_ = true;
  boost::system::error_code ec;
  auto remote = channel_->socket.remote_endpoint(ec);
  KSTNLogf(this, "RKF : IS CONNECTED TO %s:%d -> %d", remote.address().to_string().c_str(),
           int(remote.port()), channel_->socket.is_open() ? 1 : 0);
  flatlineCounter_ = 0;
  channelRead();
  // A waiting command takes the place of the app information and the position request, which go
  // out only when there was nothing to send.
  if (pending) {
    KSTNLog(this, "RKF : Execute connectionBlock");
    channelWrite(*pending);
    return;
  }
  auto& settings = Settings::standard();
  auto deviceType = settings.object("deviceType");
  auto orientation = settings.object("orientation");
  if (deviceType && orientation) {
    const std::string text =
        "action/appupdate " +
        (deviceType->is_string() ? deviceType->get<std::string>() : deviceType->dump()) + " " +
        (orientation->is_string() ? orientation->get<std::string>() : orientation->dump());
    KSTNLog(this, "RKF : sending app information update : " + redactedURLsInText(text));
    channelWrite(text);
  }
  std::weak_ptr<RokuDevice> weak = weak_from_this();
  MainQueue::postAfter(kPositionAfterConnectNs, [weak] {
    if (auto self = weak.lock()) self->getPosition();
  });
}

void RokuDevice::channelRead() {
  auto channel = channel_;
  std::weak_ptr<RokuDevice> weak = weak_from_this();
  channel->socket.async_read_some(asio::buffer(channel->buffer),
                                  [weak, channel](boost::system::error_code e, size_t n) {
                                    auto self = weak.lock();
                                    if (!self || self->channel_ != channel) return;
                                    if (e) {
                                      self->channelClosed(e.message());
                                      return;
                                    }
                                    self->channelData(std::string_view(channel->buffer.data(), n));
                                    // The next read reuses the same buffer, so it starts only
                                    // after channelData is done with it, and only if this channel
                                    // is still the current one.
                                    if (self->channel_ == channel) self->channelRead();
                                  });
}

// Failed connects, failed or late writes, a full queue and read errors all end here, and the log
// speaks of a time-out whatever the cause. Resetting channel_ makes handlers still pending for the
// old channel return without effect.
void RokuDevice::channelClosed(const std::string& error) {
  KSTNLog(this, "RKF : SOCKET TIMED OUT: RokuDevice channel");
  KSTNLog(this, "RKF : SOCKET TIMED OUT Err : " + error);
  if (channel_) {
    boost::system::error_code ignored;
    channel_->socket.close(ignored);
    channel_->writeTimer.cancel();
    channel_->closed = true;
  }
  channel_.reset();
  channelConnected_ = false;
  const int attempts = socketConnectionAttempts_;
  // With a limit of 3, failed attempts 1 and 2 are retried and the third is final. When
  // didConnect_ is set, nothing is retried here.
  if (!didConnect_ && attempts < kChannelMaxAttempts) {
    KSTNLogf(this,
             "Failed to establish a communication channel with Roku %d times. Will try again...",
             attempts);
    std::weak_ptr<RokuDevice> weak = weak_from_this();
    MainQueue::postAfter(kChannelRetryNs, [weak] {
      if (auto self = weak.lock()) self->initiateCommunicationChannel();
    });
  }
  // Every disconnect, connected or not, tells the façade playback stopped.
  postProgress({{"status", std::string("stopped")}});
}

// Splits the bytes into lines and returns the reports they complete. If one read ends in
// {"status": and the next brings "play"}, the first part does not parse, waits in tail, and is
// parsed as one text with the second. A last line without a newline is taken at once if it already
// parses.
std::vector<nlohmann::json> RokuDevice::reportsFromData(std::string& tail, std::string_view data) {
  std::vector<nlohmann::json> reports;
  std::string text = tail + std::string(data);
  tail.clear();
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    const bool terminated = end != std::string::npos;
    if (!terminated) end = text.size();
    std::string piece = text.substr(start, end - start);
    start = end + 1;
    auto parsed = nlohmann::json::parse(piece, nullptr, false);
    if (parsed.is_discarded() && !terminated) {
      // A report cut by TCP waits for the rest of its line.
      if (piece.size() <= kMaxReportTail)
        tail = std::move(piece);
      else
        KSTNLog(nullptr, "RKF : Error parsing JSON: unterminated report too long");
      break;
    }
    // Even {"a":1} has 7 characters, so blank lines and an empty {} are skipped without a log
    // entry.
    if (trimWhitespace(piece).size() <= 6) continue;
    if (parsed.is_discarded()) {
      KSTNLog(nullptr,
              "RKF : Error parsing JSON: " + escapeControlCharacters(piece.substr(0, 200)));
      continue;
    }
    // A report may come wrapped in an array, of which only the first element is used.
    if (parsed.is_array()) {
      if (parsed.empty()) continue;
      parsed = parsed.front();
    }
    if (!parsed.is_object()) {
      KSTNLog(nullptr, "RKF : Exception : report is not an object");
      continue;
    }
    reports.push_back(std::move(parsed));
  }
  return reports;
}

// status and session appear only when the report has them; position and duration are set each
// time, as 0 when unreadable. A string status is stored as std::string, the type channelClosed
// posts too.
UserInfo RokuDevice::userInfoForReport(const nlohmann::json& report) {
  UserInfo info;
  if (auto it = report.find("status"); it != report.end()) {
    if (it->is_string())
      info["status"] = it->get<std::string>();
    else
      info["status"] = *it;
  }
  if (auto it = report.find("session"); it != report.end()) info["session"] = *it;
  info["position"] = reportNumber(report, "position");
  info["duration"] = reportNumber(report, "duration");
  return info;
}

void RokuDevice::channelData(std::string_view data) {
  // Data on the channel is a sign of life, so the heartbeat's misses start again from zero.
  flatlineCounter_ = 0;
  for (auto& report : reportsFromData(channel_->tail, data))
    postProgress(userInfoForReport(report));
}

// Posts from the network thread, where channelData and channelClosed run. The notification holds
// the device through a base class pointer.
void RokuDevice::postProgress(UserInfo info) {
  Notification n;
  n.name = kProgressNotification;
  n.object = std::static_pointer_cast<KSTNRendererDevice>(shared_from_this());
  n.userInfo = std::move(info);
  NotificationCenter::defaultCenter().post(std::move(n));
}

}  // namespace kst
