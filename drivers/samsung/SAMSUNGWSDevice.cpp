/*
 * Drives a Samsung TV that plays either through a receiver app or as a plain DLNA renderer. REST
 * calls check for, install and launch the app, and their answers are handled on the MainQueue;
 * commands and reports travel over the local WebSocket server. Playing is a chain: publish the
 * sender's address, launch the app, wait for its kStatusNone report, send LOAD, then play once it
 * reports ready. The alias, UUID and type shown outside are worked out from the activity flag and
 * the playback URL, so a change to either can turn the device into another registry entry.
 */
#include "drivers/samsung/SAMSUNGWSDevice.h"

#include "KSTNCommon/KSTNLog.h"
#include "KSTNCommon/KSTNLogRedaction.h"
#include "KSTNCommon/KSTNStringUtils.h"
#include "KSTNDLNA/Control/KSTNMediaControllerWrapper.h"
#include "KSTNDLNA/Control/Kestrovia.h"
#include "KSTNDLNA/Control/KestroviaPrivate.h"
#include "drivers/receiverapp/ReceiverAppMessages.h"
#include "drivers/receiverapp/ReceiverAppPublisher.h"
#include "drivers/receiverapp/WSServer.h"
#include "platform/HttpClient.h"
#include "platform/MainQueue.h"
#include "platform/NotificationCenter.h"
#include "platform/Settings.h"

namespace kst {
namespace {

// Changes only a to z, whatever the locale; other bytes, such as those of UTF-8 text, pass
// unchanged.
std::string upperASCII(std::string text) {
  for (auto& c : text)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return text;
}

bool contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

// Every REST call here starts from this request, so the cap on the answer's size and the refusal
// of redirects hold for all of them. Timeouts are left to the caller.
HttpRequest restRequest(const std::string& method, const std::string& url, bool jsonHeaders) {
  HttpRequest request;
  request.method = method;
  request.url = url;
  if (jsonHeaders) request.headers = {{"Content-Type", "application/json"}, {"charset", "UTF-8"}};
  request.maxResponseBytes = SAMSUNGWSDevice::kMaxRESTBodyBytes;
  request.followRedirects = false;
  return request;
}

// The REST answer handed back to the main queue, held by the device weakly.
template <class F>
void performOnMain(const HttpRequest& request, const std::weak_ptr<SAMSUNGWSDevice>& weak,
                   F handler) {
  // The lock() result keeps the device alive while the handler runs. If the device is gone by
  // then, the handler is dropped, and with it any completion it carries.
  HttpClient::performAsync(request, [weak, handler](Result<HttpResponse> result) {
    MainQueue::post([weak, handler, result = std::move(result)]() mutable {
      if (auto self = weak.lock()) handler(*self, result);
    });
  });
}

}  // namespace

// ---- the library's registry ----

void SamsungRegistry::addMediaRenderer(const std::shared_ptr<KSTNRendererDevice>& device) {
  KSTNMediaControllerWrapper::defaultWrapper().addMediaRenderer(device);
}

void SamsungRegistry::removeDeviceWithUUID(const std::string& uuid) {
  KSTNMediaControllerWrapper::defaultWrapper().removeDeviceWithUUID(uuid);
}

std::optional<std::string> SamsungRegistry::currentDeviceHost() {
  auto current = KSTNMediaControllerWrapper::defaultWrapper().currentDevice();
  // No current device and a current device without a host both come back as nullopt.
  return current ? current->host() : std::nullopt;
}

void SamsungRegistry::unsetCurrentDevice() {
  KSTNMediaControllerWrapper::defaultWrapper().unsetCurrentDevice(true);
}

std::shared_ptr<SamsungRegistry> SamsungRegistry::library() {
  // Never destroyed: devices reach it by reference from other threads until
  // the process ends.
  static const auto* registry =
      new std::shared_ptr<SamsungRegistry>(std::make_shared<SamsungRegistry>());
  return *registry;
}

// ---- creation ----

SAMSUNGWSDevice::Config SAMSUNGWSDevice::libraryConfig() {
  // Without a feature set the ids keep the defaults of Config.
  Config config;
  if (auto features = KestroviaPrivate::sharedInstance().features()) {
    config.appId = features->SamsungNativeID();
    config.appIdWAS = features->SamsungNativeIDWAS();
  }
  return config;
}

SAMSUNGWSDevice::SAMSUNGWSDevice(const KSTNRendererDevice& renderer,
                                 std::weak_ptr<WSDeviceDelegate> delegate, Config config)
    : config_(std::move(config)), delegate_(std::move(delegate)) {
  setHost(renderer.host());
  // The device carries two identities: the stored UUID is the host, while the renderer's own UUID
  // is kept in DLNAuuid_. uuid() picks between them, so the same TV can be listed as a native
  // player or as a DLNA renderer.
  setUuid(renderer.host());
  DLNAuuid_ = renderer.uuid().value_or("");
  setManufacturer(renderer.manufacturer());
  setModelNumber(renderer.modelNumber());
  setFriendlyName(renderer.friendlyName());
  setProductCap(renderer.productCap());
}

std::shared_ptr<SAMSUNGWSDevice> SAMSUNGWSDevice::initWithDevice(
    const KSTNRendererDevice& renderer, std::weak_ptr<WSDeviceDelegate> delegate, Config config) {
  // Shared ownership is required: the REST handlers hold weak_from_this(), and the notifications
  // call shared_from_this().
  return std::make_shared<SAMSUNGWSDevice>(renderer, std::move(delegate), std::move(config));
}

void SAMSUNGWSDevice::markAsRelayDevice() {
  // Both identities get the suffix, so the relay entry differs from the direct one whichever is
  // shown. The suffix is also the only mark isRelayDevice() looks for, so setting the UUID anew
  // without it would end the relay state.
  setUuid(storedUUID().value_or("") + kRelaySuffix);
  std::lock_guard lock(mutex_);
  DLNAuuid_ += kRelaySuffix;
}

// ---- presentation ----

bool SAMSUNGWSDevice::isRelayDevice() const {
  return contains(storedUUID().value_or(""), kRelaySuffix);
}

std::optional<std::string> SAMSUNGWSDevice::playbackURL() const {
  std::lock_guard lock(mutex_);
  return pURL_;
}

KSTNRendererDevice::String SAMSUNGWSDevice::alias() const {
  // The relay test comes first: a relay device keeps its manual alias whether or not the app is
  // active or the URL forces DLNA.
  if (isRelayDevice()) return std::string(kManualAlias);
  if (shouldForceDLNAwithURL(playbackURL()) || !isActiveWSDevice_) return std::string(kDLNAAlias);
  return std::string(kNativeAlias);
}

KSTNRendererDevice::String SAMSUNGWSDevice::uuid() const {
  // Has to choose by the same conditions as alias(), or an entry would show one identity's name
  // with the other's UUID. For example, an active device with no URL answers with its host, and
  // after a file: URL is set it answers with DLNAuuid_.
  if (isRelayDevice()) return storedUUID();
  if (shouldForceDLNAwithURL(playbackURL()) || !isActiveWSDevice_) return getDLNAUUID();
  return storedUUID();
}

int32_t SAMSUNGWSDevice::mrType() const {
  // One copy of the URL serves both tests, so a change from another thread cannot fall between
  // them. An active device counts as a receiver app only while it has a URL; without one it is
  // reported as DLNA.
  const auto url = playbackURL();
  if (shouldForceDLNAwithURL(url) || !isActiveWSDevice_) return KSTNMediaRendererTypeDLNA;
  return url ? KSTNMediaRendererTypeReceiverApp : KSTNMediaRendererTypeDLNA;
}

std::optional<std::string> SAMSUNGWSDevice::getDLNAUUID() const {
  std::lock_guard lock(mutex_);
  return DLNAuuid_;
}

bool SAMSUNGWSDevice::shouldForceDLNAwithURL(const std::optional<std::string>& url) {
  // The order matters: a URL containing the first marker is never forced to DLNA, even if it
  // starts with file: or carries noHWEncoder=true. Otherwise file:clip.mp4 is forced, since
  // rfind() from position 0 tests the prefix only, and an http URL is forced only by the
  // noHWEncoder=true text.
  if (!url) return false;
  if (contains(*url, "ferlaxo")) return false;
  if (url->rfind("file:", 0) == 0) return true;
  return contains(*url, "noHWEncoder=true");
}

bool SAMSUNGWSDevice::supportsNativePlayer() const {
  {
    // Asking also forgets the playback URL. From here on alias() and uuid() no longer see a forced
    // DLNA choice, and mrType() answers DLNA until a new URL is set. This bypasses
    // setPlaybackURL(), so the registry is not told.
    std::lock_guard lock(mutex_);
    pURL_.reset();
  }
  return supportNativePlayer_;
}

std::optional<bool> SAMSUNGWSDevice::doesSupportNativePlayerForDevice() const {
  return supportsNativePlayer();
}

bool SAMSUNGWSDevice::setPlaybackURL(std::optional<std::string> url) {
  // Only a change of the forced state matters to the registry. Going from no URL to an http URL
  // without markers flips nothing, while going from that URL to a file: URL does.
  const bool flips = shouldForceDLNAwithURL(playbackURL()) != shouldForceDLNAwithURL(url);
  // Done before the URL changes, while the device still answers with its old UUID. The lock below
  // is released again before the registry is called, because uuid() and alias() take it
  // themselves.
  if (flips && isCurrentHost()) registry().unsetCurrentDevice();
  {
    std::lock_guard lock(mutex_);
    pURL_ = std::move(url);
  }
  // The registry replaces the entry under the new uuid and alias.
  if (flips) MainQueue::sync([&] { registry().addMediaRenderer(shared_from_this()); });
  return true;
}

void SAMSUNGWSDevice::setIsActiveWSDevice(bool value) {
  // The flag decides which UUID, alias and type the device shows, so a current selection is
  // dropped while the old ones still hold. Setting the same value again leaves the selection
  // alone.
  if (value != isActiveWSDevice_ && isCurrentHost()) registry().unsetCurrentDevice();
  isActiveWSDevice_ = value;
}

bool SAMSUNGWSDevice::isCurrentHost() const {
  // Compares hosts rather than UUIDs, because the UUID of one TV changes with its state. With no
  // current host the answer is false, even if this device has none either.
  auto current = registry().currentDeviceHost();
  return current && current == host();
}

SamsungRegistry& SAMSUNGWSDevice::registry() const {
  // A registry given in the config takes the place of the library's. The reference into library()
  // stays valid because that object is never destroyed.
  return config_.registry ? *config_.registry : *SamsungRegistry::library();
}

nlohmann::json SAMSUNGWSDevice::descriptionDict() const {
  nlohmann::json d;
  d["super"] = KSTNRendererDevice::descriptionDict();
  d["url"] = nullToString(host());
  d["isActiveWSDevice"] = isActiveWSDevice_ ? "yes" : "no";
  d["appID"] = config_.appId;
  return d;
}

// ---- REST ----

std::string SAMSUNGWSDevice::applicationURL(const std::string& host, const std::string& appId) {
  // The id is encoded as a single path segment, so a slash inside it cannot split the path.
  return "http://" + host + ":" + std::to_string(kRESTPort) + "/api/v2/applications/" +
         percentEncodePathSegment(appId);
}

std::string SAMSUNGWSDevice::restURL(const std::string& appId) const {
  return applicationURL(host().value_or(""), appId);
}

void SAMSUNGWSDevice::checkWhetherAppInstalledInDevice(const std::function<void()>& completion) {
  KSTNLog(this, "checkWhetherAppInstalledInDevice called");
  auto request = restRequest("GET", restURL(config_.appId), true);
  request.timeoutMs = kInstallCheckTimeoutMs;
  request.connectTimeoutMs = kInstallCheckTimeoutMs;
  performOnMain(request, weak_from_this(),
                [completion](SAMSUNGWSDevice& self, const Result<HttpResponse>& result) {
                  // Set on failures too: it says that a check has ended, not that it found
                  // anything.
                  self.isNativeAppInstallOnDeviceChecked_ = true;
                  // An error, a 401 or an empty body leaves isReceiverAppFound_ and
                  // nativeAppState_ as they were, so the last clear answer stands. The completion
                  // runs after each of these outcomes and has to read the fields to learn the
                  // result.
                  if (!result) {
                    KSTNLog(&self, "Failed to get receiver app installation status with error: " +
                                       result.error().describe());
                  } else if (result->status == 401) {
                    self.isConnectionAllowOnTV_ = false;
                    self.postUnauthorized(401);
                    KSTNLog(&self,
                            "Received 401 Unauthorized!! User denied/closed the connection on "
                            "Device [" +
                                self.friendlyName().value_or("") + "]");
                  } else if (result->body.empty()) {
                    KSTNLog(&self, "checkWhetherAppInstalledInDevice: downloaded data = nil");
                  } else {
                    self.isConnectionAllowOnTV_ = true;
                    // The body decides, not the status: a 404 may still name the app.
                    if (!self.config_.appId.empty() && contains(result->body, self.config_.appId)) {
                      KSTNLog(&self, "Our App is Installed, Not yet launched");
                      self.isReceiverAppFound_ = true;
                      self.nativeAppState_ = kAppInstalled;
                      if (auto d = self.delegate_.lock())
                        d->WSDeviceDidBecomeActive(self.shared_from_this());
                    } else {
                      KSTNLog(&self, "Our App NOT installed");
                      self.isReceiverAppFound_ = false;
                      self.nativeAppState_ = kAppNotInstalled;
                    }
                  }
                  if (completion) completion();
                });
}

void SAMSUNGWSDevice::checkReceiverAppInstalledOrNot() {
  checkWhetherAppInstalledInDevice([weak = weak_from_this()] {
    auto self = weak.lock();
    if (!self) return;
    BoolBlock callback;
    {
      std::lock_guard lock(self->mutex_);
      // Taken out under the lock and called after it is released. The callback is thus used once,
      // and it may set a new one from inside without blocking on the mutex.
      callback = std::move(self->receiverAppInstallStatusCB_);
      self->receiverAppInstallStatusCB_ = nullptr;
    }
    // A closed socket or a connected app still counts as installed, since only kAppNotInstalled
    // rules it out. The found flag is needed as well, so a device whose checks have all failed is
    // not reported as installed by its state alone.
    const bool installed = self->nativeAppState_ != kAppNotInstalled && self->isReceiverAppFound_;
    if (installed) {
      KSTNLog(self.get(),
              "checkReceiverAppInstalledOrNot : Samsung TV Native receiver App is already "
              "installed");
      if (auto d = self->delegate_.lock()) d->WSDeviceDidBecomeActive(self);
    } else {
      KSTNLog(self.get(),
              "checkReceiverAppInstalledOrNot : Samsung TV Native receiver App is NOT installed");
    }
    if (callback) callback(installed);
  });
}

void SAMSUNGWSDevice::setReceiverAppInstallStatusCB(BoolBlock callback) {
  std::lock_guard lock(mutex_);
  receiverAppInstallStatusCB_ = std::move(callback);
}

// Repeats itself through the MainQueue: each round asks the TV, opens the store page if this has
// not been done, and schedules the next round. It ends when the state is no longer
// kAppNotInstalled, when the device is gone or when the poll limit is passed.
void SAMSUNGWSDevice::checkDeviceStateAfterInstallCommand() {
  checkWhetherAppInstalledInDevice([weak = weak_from_this()] {
    auto self = weak.lock();
    if (!self) return;
    if (self->nativeAppState_ != kAppNotInstalled) {
      KSTNLog(self.get(), "WSF : Samsung TV Native receiver App is installed");
      if (auto d = self->delegate_.lock()) d->WSDeviceDidBecomeActive(self);
      if (self->isCurrentDevice())
        NotificationCenter::defaultCenter().post({kDeviceStateNotification, {}, {}});
      return;
    }
    if (!self->isInstallPageLaunched_) self->launchAppStoreInstallPage();
    // Only our own app is polled for.
    if (!contains(self->config_.appId, "Kestrovia")) return;
    if (self->installationPollingFlag_ <= kMaxInstallPolls) {
      ++self->installationPollingFlag_;
      MainQueue::postAfter(kInstallPollNs, [weak] {
        if (auto device = weak.lock()) device->checkDeviceStateAfterInstallCommand();
      });
    } else {
      KSTNLog(self.get(), "WSF : Resetting installationPollingFlag and isInstallPageLaunched");
      // Giving up clears both fields, so a later install command opens the store page again and
      // starts with a full count of polls.
      self->installationPollingFlag_ = 0;
      self->isInstallPageLaunched_ = false;
    }
  });
}

void SAMSUNGWSDevice::launchAppStoreInstallPage() {
  KSTNLog(this, "launchAppStoreInstallPage");
  // Playback is reported as ended before the store page is requested, so listeners do not keep
  // showing media as playing while the TV displays the store.
  playbackState_ = receiverapp::kStatusStopped;
  postProgress({{"status", "paused"}});
  postProgress({{"status", "stopped"}});
  // Marked at once: a re-check while the PUT is under way opens no second page.
  if (contains(config_.appId, "Kestrovia")) isInstallPageLaunched_ = true;
  // The store page is opened through appIdWAS, a different id from the appId used for checking and
  // launching.
  auto request = restRequest("PUT", restURL(config_.appIdWAS), false);
  request.timeoutMs = Settings::standard().getInt(kLaunchTimeoutKey, kDefaultLaunchTimeoutMs);
  performOnMain(
      request, weak_from_this(), [](SAMSUNGWSDevice& self, const Result<HttpResponse>& result) {
        KSTNLog(&self,
                "launchAppStoreInstallPage result : " +
                    (result ? receiverapp::forLog(result->body) : result.error().describe()));
      });
}

void SAMSUNGWSDevice::connectAppAsync(const BoolBlock& completion) {
  KSTNLog(this, "connectAppAsync called");
  auto request = restRequest("POST", restURL(config_.appId), true);
  request.timeoutMs = Settings::standard().getInt(kLaunchTimeoutKey, kDefaultLaunchTimeoutMs);
  // Connecting may not take longer than the whole request. The low-speed time is in whole seconds
  // and must not fall to zero: a timeout of 2500 ms gives 2, and 500 ms would give 0 and is raised
  // to 1.
  request.connectTimeoutMs = std::min(request.connectTimeoutMs, request.timeoutMs);
  request.lowSpeedTimeSec = std::max<int64_t>(1, request.timeoutMs / 1000);
  performOnMain(request, weak_from_this(),
                [completion](SAMSUNGWSDevice& self, const Result<HttpResponse>& result) {
                  // Status 0 stands for no HTTP answer at all, so the 401 test below is false for
                  // transport errors and they reach the branch for a missing result.
                  const long status = result ? result->status : 0;
                  KSTNLog(&self, "connectAppAsync: Response code " + std::to_string(status) + ": ");
                  if (!result)
                    KSTNLog(&self, "Failed to launch Native app with error " +
                                       std::to_string(result.error().code) +
                                       " error: " + result.error().describe());
                  if (status == 401) {
                    self.isConnectionNativeAppAllowOnTV_ = false;
                    self.postUnauthorized(401);
                    KSTNLog(&self,
                            "connectAppAsync: Received 401 Unauthorized!! User denied/closed the "
                            "connection!!!");
                    if (completion) completion(false);
                    return;
                  }
                  if (!result) {
                    KSTNLog(&self, "connectAppAsync: downloaded data = nil");
                    // A timeout is reported as 408 only while no launch has been accepted, when
                    // the TV may still be waiting for the user to allow the connection. After an
                    // accepted launch a timeout just fails the completion.
                    if (!self.isConnectionNativeAppAllowOnTV_ &&
                        result.error().code == HttpClient::kErrorTimedOut) {
                      self.postUnauthorized(408);
                      KSTNLog(&self,
                              "connectAppAsync: Timeout 408 !! The alert timed out connection!!!");
                    }
                    if (completion) completion(false);
                    return;
                  }
                  KSTNLog(&self, "connectAppAsync: " + receiverapp::forLog(result->body));
                  // Upper-casing the body makes the test match any spelling, such as "Not found".
                  // The completion still gets true after this: it tells that the TV answered with
                  // something other than a 401, not that the app is running.
                  if (contains(upperASCII(result->body), "NOT FOUND"))
                    self.launchAppStoreInstallPage();
                  self.isConnectionNativeAppAllowOnTV_ = true;
                  if (completion) completion(true);
                });
}

// ---- playing ----

std::function<void()> SAMSUNGWSDevice::socketServerReady() const {
  std::lock_guard lock(mutex_);
  return socketServerReady_;
}

void SAMSUNGWSDevice::launchAppWithCompletion(std::function<void(bool)> completion) {
  // Publishing and the launch run in order off the main queue.
  auto ready = [weak = weak_from_this()] {
    auto self = weak.lock();
    if (!self) return;
    auto& server = WSServer::sharedInstance();
    ReceiverAppPublisher::Request request;
    request.tvAddress = self->host().value_or("");
    request.appId = self->config_.appId;
    request.ip = server.ipadress().value_or("");
    request.port = server.port();
    request.caFile = self->config_.publishCAFile;
    ReceiverAppPublisher::publishSenderInfo(request, [weak](bool) {
      if (auto device = weak.lock()) device->connectAppAsync(nullptr);
    });
  };
  {
    std::lock_guard lock(mutex_);
    socketServerReady_ = ready;
  }
  auto& server = WSServer::sharedInstance();
  // With the server running, the step is taken now and the stored copy dropped. Otherwise it stays
  // in socketServerReady_ for the holder of the server to fetch, because the address and port to
  // publish are read only when it runs.
  if (server.started()) {
    ready();
    std::lock_guard lock(mutex_);
    socketServerReady_ = nullptr;
  }
  KSTNLog(this, "launchAppWithCompletion Launch App (Connect)");
  // The completion does not belong to the REST launch, which gets nullptr. It waits here until
  // processMessage() sees kStatusNone from the app, and a new launch replaces it.
  connectionCompletionBlock_ = std::move(completion);
  KSTNLog(this, "self.nativeAppState " + std::to_string(nativeAppState_.load()));
}

void SAMSUNGWSDevice::playMedia(const std::string& url, const std::string& contentType) {
  (void)contentType;
  KSTNLog(this, "playMedia " + redactedURL(url));
  KSTNLog(this, "playMedia mediaURL " + redactedURL(url));
  // The block is stored in the device, so it captures the device weakly to avoid a cycle. It sends
  // nothing if the connection has gone by the time it runs.
  launchAppWithCompletion([weak = weak_from_this(), url](bool success) {
    auto self = weak.lock();
    if (!self || !success) return;
    KSTNLog(self.get(), "In the Completion block");
    if (!WSServer::sharedInstance().connectionEstablished()) return;
    self->nativeAppState_ = kAppConnected;
    KSTNLog(self.get(),
            "Device [" + self->friendlyName().value_or("") + "] self.nativeAppState CONNECTED");
    self->sendLoad(url);
  });
}

void SAMSUNGWSDevice::sendLoad(const std::string& url) {
  auto& defaults = Settings::standard();
  // The app information goes out before LOAD, so the app has the settings when the media arrives.
  sendAppInformationUpdate(receiverapp::samsungAppInformation(defaults));
  const auto orientation = defaults.object("orientation");
  const auto aspectRatio = defaults.object("aspectRatio");
  auto load = receiverapp::samsungLoadCommand(url, isCMAF_, Kestrovia::HttpServerURL(), orientation,
                                              aspectRatio);
  KSTNLog(this, "Sending LOAD commands " + redactedURLsInText(load.dump()));
  // Set before the send, so a quick "ready" report finds it and starts playback.
  shouldPlayOnReady_ = true;
  send(load);
}

// False means that nothing was sent because no app is connected, or whatever the server reports
// for a failed send. Commands are not queued for a later connection.
bool SAMSUNGWSDevice::send(const nlohmann::json& command) {
  auto& server = WSServer::sharedInstance();
  if (!server.connectionEstablished()) return false;
  return server.sendCommand(*this, command);
}

bool SAMSUNGWSDevice::sendAppInformationUpdate(const nlohmann::json& information) {
  // Without a connection the update is dropped and the answer is still true, so the return value
  // does not show whether it was sent.
  if (!WSServer::sharedInstance().connectionEstablished()) return true;
  send(receiverapp::updateCommand(information));
  return true;
}

void SAMSUNGWSDevice::play() { send(receiverapp::playCommand()); }
// The pause command is built from the last reported state, so playbackState_ has to follow the
// app's reports.
void SAMSUNGWSDevice::pauseMedia() { send(receiverapp::pauseCommand(playbackState_)); }
void SAMSUNGWSDevice::seekMedia(uint64_t seconds) {
  send(receiverapp::seekCommand(static_cast<double>(seconds)));
}
void SAMSUNGWSDevice::stopMedia() { send(receiverapp::stopCommand()); }

// ---- the app's reports ----

void SAMSUNGWSDevice::processMessage(const nlohmann::json& message) {
  // postProgress() walks keys and values, so anything but an object stops here.
  if (!message.is_object()) return;
  // Values of the wrong type count as absent.
  if (auto it = message.find("rotation"); it != message.end() && it->is_boolean())
    isReceiverAppRotationEnabled_ = it->get<bool>();
  if (auto it = message.find("isCMAF"); it != message.end() && it->is_boolean())
    isCMAF_ = it->get<bool>();
  // Read after rotation and isCMAF on purpose: a kStatusNone report can send LOAD within this
  // call, and LOAD uses the isCMAF_ value of the same message.
  std::string status;
  if (auto it = message.find("status"); it != message.end() && it->is_string())
    status = it->get<std::string>();
  if (status == "ready") {
    playbackState_ = receiverapp::kStatusReady;
    if (shouldPlayOnReady_) play();
  } else if (auto code = receiverapp::statusCode(status)) {
    // An unknown status changes no state but is still posted to listeners below.
    playbackState_ = *code;
    if (*code == receiverapp::kStatusNone) {
      KSTNLog(this, "launchAppWithCompletion wsServer.connectionEstablished");
      if (auto block = connectionCompletionBlock_) block(true);
    }
  }
  postProgress(message);
}

void SAMSUNGWSDevice::wsServerSocketClosed() {
  // Only the connection state changes; isReceiverAppFound_ stays, so the app still counts as
  // installed.
  nativeAppState_ = kAppServerClosed;
  KSTNLog(this, "Device [" + friendlyName().value_or("") +
                    "] wsServerSocketClosed self.nativeAppState NOT_CONNECTED");
}

// ---- notifications ----

void SAMSUNGWSDevice::postProgress(const nlohmann::json& status) {
  UserInfo info;
  // Each top-level field becomes a user info entry of the same name, so listeners see the app's
  // own keys.
  for (const auto& [key, value] : status.items()) info[key] = value;
  // Posted, never coalesced: "paused" then "stopped" must both arrive.
  NotificationCenter::defaultCenter().post({kProgressNotification,
                                            std::shared_ptr<KSTNRendererDevice>(shared_from_this()),
                                            std::move(info)});
}

void SAMSUNGWSDevice::postUnauthorized(int code) {
  // The code is 401 when the TV refused and 408 when the launch request timed out. Name and
  // product capability are added only if known, so listeners must allow for their absence.
  UserInfo info{{"ErrorCode", code}};
  if (auto name = friendlyName()) info["DeviceFriendlyName"] = *name;
  if (auto cap = productCap()) info["DeviceProductCap"] = *cap;
  NotificationCenter::defaultCenter().post({kUnauthorizedNotification,
                                            std::shared_ptr<KSTNRendererDevice>(shared_from_this()),
                                            std::move(info)});
}

// ---- KSTNPlayerPresentation completions ----

bool SAMSUNGWSDevice::isNativePlayerInstalled(BoolBlock completion) {
  // The answer comes through the completion once the request has ended; the returned true only
  // says that a check was started. After a failed request the completion gets the last known
  // finding.
  checkWhetherAppInstalledInDevice([weak = weak_from_this(), completion] {
    auto self = weak.lock();
    if (completion) completion(self && self->isReceiverAppFound_);
  });
  return true;
}

bool SAMSUNGWSDevice::requestNativePlayerInstallation() {
  // Starts the same loop that polls for the app, so the first step is a check and the store page
  // opens only if the app is missing.
  checkDeviceStateAfterInstallCommand();
  return true;
}

bool SAMSUNGWSDevice::launchNativePlayerIfRequired(BoolBlock completion) {
  connectAppAsync(completion);
  return true;
}

bool SAMSUNGWSDevice::doesNativePlayerSupportAds(BoolBlock completion) {
  // Answered at once from the current activity, without asking the TV.
  if (completion) completion(isActive());
  return true;
}

bool SAMSUNGWSDevice::isSamsungNativeAppInstalledOnTV() const {
  KSTNLog(this, std::string("isSamsungNativeAppInstalledOnTV : self.isReceiverAppFound ") +
                    (isReceiverAppFound_ ? "YES" : "NO"));
  // This is the result of the last conclusive check; no request is made here.
  return isReceiverAppFound_;
}

}  // namespace kst
