/*
 * Lists the Cast receivers the scanner reports and plays URLs on one of them through a device
 * manager and a media receiver channel. A play request without an open connection connects,
 * launches the receiver application and only then runs the stored completion, which loads the
 * media; with an open connection it loads at once. Callbacks of the connection and the channel
 * move their work on the session to the main queue, while the device list has a mutex of its own.
 * sessionWanted_ tells a lost connection, which is opened again, from one that disconnect() ended.
 * Delayed work checks that its manager or play request is still the current one before it acts.
 */
#include "KSTNDLNA/Control/ChromecastController.h"

#include <algorithm>

#include "KSTNCommon/KSTNLog.h"
#include "KSTNCommon/KSTNLogRedaction.h"
#include "KSTNCommon/KSTNNetworking.h"
#include "KSTNCommon/KSTNNotifications.h"
#include "KSTNDLNA/Control/KSTNMediaControllerWrapper.h"
#include "KSTNDLNA/Control/Kestrovia.h"
#include "KSTNDLNA/Server/HLSm3u8Proxy.h"
#include "KSTNDLNA/Server/LiveStream.h"
#include "platform/MainQueue.h"
#include "platform/NotificationCenter.h"
#include "platform/Settings.h"

namespace kst {

namespace {

const LogSender kSender = LogSender::forClass("ChromecastController");

// Forwards the scanner's reports without keeping the controller alive.
class ScannerListener : public OCDeviceScannerListener {
 public:
  explicit ScannerListener(std::weak_ptr<ChromecastController> controller)
      : controller_(std::move(controller)) {}
  void deviceDidComeOnline(const std::shared_ptr<OCDevice>& device) override {
    if (auto c = controller_.lock()) c->deviceDidComeOnline(device);
  }
  void deviceDidGoOffline(const std::shared_ptr<OCDevice>& device) override {
    if (auto c = controller_.lock()) c->deviceDidGoOffline(device);
  }

 private:
  std::weak_ptr<ChromecastController> controller_;
};

void postNotification(const char* name, UserInfo info = {}) {
  // Each one on its own: the center's post never coalesces.
  NotificationCenter::defaultCenter().post({name, {}, std::move(info)});
}

}  // namespace

ChromecastController::ChromecastController() : scanner_(std::make_unique<OCDeviceScanner>()) {
  // Registered before the read; a value the user's settings already hold wins over the built-in
  // one.
  Settings::standard().registerDefaults({{kDefaultAppIDSetting, kBuiltInAppID}});
  appID_ = Settings::standard().getString(kDefaultAppIDSetting, kBuiltInAppID);
}

// start() is a separate step because weak_from_this() is still empty inside the constructor, and
// both the listener and the observers need it.
std::shared_ptr<ChromecastController> ChromecastController::create() {
  auto controller = std::shared_ptr<ChromecastController>(new ChromecastController());
  controller->start();
  return controller;
}

std::shared_ptr<ChromecastController> ChromecastController::sharedInstance() {
  // Lives until the process ends: never destroyed after the network context it uses.
  static const auto* instance = new std::shared_ptr<ChromecastController>(create());
  return *instance;
}

void ChromecastController::start() {
  listener_ = std::make_shared<ScannerListener>(weak_from_this());
  scanner_->addListener(listener_);
  // The observers hold a weak pointer, so they do not keep the controller alive; `this` serves as
  // the key by which the destructor removes them.
  std::weak_ptr<ChromecastController> weak = weak_from_this();
  auto reload = [weak](const Notification&) {
    if (auto self = weak.lock()) self->reloadChromecastDevice();
  };
  KSTNNotifications::RegisterObserver(this, KSTNNetworking::kAvailabilityChangedNotification,
                                      reload);
  KSTNNotifications::RegisterObserver(this, KSTNNetworking::kAddressChangedNotification, reload);
  // Choosing another current device ends the session with the old one.
  NotificationCenter::defaultCenter().addObserver(this, kCurrentDeviceChangedNotification,
                                                  [weak](const Notification&) {
                                                    if (auto self = weak.lock()) self->disconnect();
                                                  });
}

// Observers go first, so that no notification starts new work. The manager loses its delegate
// before it is stopped, so that stopping does not report back into an object being destroyed.
ChromecastController::~ChromecastController() {
  KSTNNotifications::UnregisterObserver(this);
  NotificationCenter::defaultCenter().removeObserver(this);
  reconnectTimer_.cancel();
  if (deviceManager_) {
    deviceManager_->setDelegate({});
    deviceManager_->stopAll();
  }
  for (const auto& device : devices()) device->stopHeartbeat();
  scanner_->stopScan();
}

// The work is queued even when the caller is already on the main queue, so it has not run when
// this returns. It is dropped if the controller is gone by then.
void ChromecastController::onMain(std::function<void(ChromecastController&)> work) {
  MainQueue::post([weak = weak_from_this(), work = std::move(work)] {
    if (auto self = weak.lock()) work(*self);
  });
}

// ---- discovery ----

void ChromecastController::scanChromecastDevices() {
  // Set before the scan starts, since deviceDidComeOnline() ignores a device reported while this
  // is false.
  allowNewDevices_ = true;
  scanner_->startScan();
}

void ChromecastController::stopScanningChromecastDevices() {
  // Cleared before the scan stops, so a report still on its way is ignored. Devices already listed
  // stay.
  allowNewDevices_ = false;
  scanner_->stopScan();
}

void ChromecastController::reloadChromecastDevice() {
  // Read before stopScanningChromecastDevices() clears the flag. The list is emptied in either
  // case, because the network or our address has changed.
  const bool wasScanning = allowNewDevices_;
  clearDeviceList();
  // With Cast off (never scanning) a reload must not start a browse.
  if (!wasScanning) return;
  stopScanningChromecastDevices();
  scanChromecastDevices();
}

void ChromecastController::clearDeviceList() {
  // Works through a copy, because the list lock must not be held during the wait for the main
  // queue: work there that asks for devices() would deadlock with it.
  const auto copy = devices();
  for (const auto& device : copy) {
    // A dropped device is found and described again; its old heartbeat ends.
    device->stopHeartbeat();
    const auto uuid = device->uuid();
    if (uuid)
      MainQueue::sync(
          [&] { KSTNMediaControllerWrapper::defaultWrapper().removeDeviceWithUUID(uuid); });
  }
  std::lock_guard lock(listMutex_);
  chromeCastDevices_.clear();
}

std::vector<std::shared_ptr<ChromecastDevice>> ChromecastController::devices() const {
  // The caller gets a copy and may walk it without the lock; a device in it may have left the list
  // meanwhile.
  std::lock_guard lock(listMutex_);
  return chromeCastDevices_;
}

std::shared_ptr<ChromecastDevice> ChromecastController::deviceAtIndex(int64_t index) const {
  std::lock_guard lock(listMutex_);
  // Checked under the same lock as the read, so the list cannot shrink in between. Negative or too
  // large gives null.
  if (index < 0 || index >= static_cast<int64_t>(chromeCastDevices_.size())) return nullptr;
  return chromeCastDevices_[static_cast<size_t>(index)];
}

// Compares names, not objects, since the scanner reports a receiver with a new object. The first
// match wins; -1 stands for no match or no device.
int64_t ChromecastController::indexOfOCDeviceWithfriendlyName(
    const std::shared_ptr<OCDevice>& device) const {
  if (!device) return -1;
  std::lock_guard lock(listMutex_);
  for (size_t i = 0; i < chromeCastDevices_.size(); ++i) {
    const auto& gck = chromeCastDevices_[i]->gckDevice();
    if (gck && gck->friendlyName == device->friendlyName) return static_cast<int64_t>(i);
  }
  return -1;
}

void ChromecastController::deviceDidComeOnline(const std::shared_ptr<OCDevice>& ocDevice) {
  if (!ocDevice) return;
  if (!allowNewDevices_) {
    KSTNLog(kSender,
            "New Chromecast device detected but we are no longer accepting any new devices so this "
            "one is ignored");
    return;
  }
  auto device = std::make_shared<ChromecastDevice>(ocDevice, weak_from_this());
  {
    std::lock_guard lock(listMutex_);
    // Listed before it is described, so that the answer below can tell whether the device was
    // dropped in the meantime.
    chromeCastDevices_.push_back(device);
  }
  // Without an address there is nothing to connect to; the device stays in the list but is not
  // handed to the wrapper here.
  if (ocDevice->ipAddress().empty()) return;
  std::weak_ptr<ChromecastController> weak = weak_from_this();
  device->fetchPlayerDetails(
      [weak](const std::shared_ptr<ChromecastDevice>& described, bool failed) {
        if (failed) {
          KSTNLog(kSender, "We could not connect to a device we found earlier");
          return;
        }
        auto self = weak.lock();
        if (!self) return;
        {
          // A device dropped while it was being described (a reload) is not registered.
          std::lock_guard lock(self->listMutex_);
          const auto& list = self->chromeCastDevices_;
          if (std::find(list.begin(), list.end(), described) == list.end()) {
            described->stopHeartbeat();
            return;
          }
        }
        // Queued after the list lock has been released, so the wrapper's work does not run under
        // it.
        MainQueue::post([described] {
          KSTNMediaControllerWrapper::defaultWrapper().addMediaRenderer(described);
        });
      });
}

// Takes at most one entry out of the list and the wrapper. The session check and the notification
// below happen even when no entry matched.
void ChromecastController::deviceDidGoOffline(const std::shared_ptr<OCDevice>& ocDevice) {
  if (!ocDevice) return;
  std::shared_ptr<ChromecastDevice> found;
  {
    std::lock_guard lock(listMutex_);
    auto& list = chromeCastDevices_;
    // A heartbeat reports its own device, which may share its service name
    // with an entry that was never described (another address of the same
    // receiver); the scanner's reports are new objects, matched by name.
    auto it = std::find_if(list.begin(), list.end(),
                           [&](const auto& d) { return d->gckDevice() == ocDevice; });
    if (it == list.end())
      it = std::find_if(list.begin(), list.end(), [&](const auto& d) {
        return d->gckDevice() && d->gckDevice()->friendlyName == ocDevice->friendlyName;
      });
    if (it != list.end()) {
      // This reference keeps the device alive after the erase, for the steps that must run outside
      // the lock.
      found = *it;
      list.erase(it);
    }
  }
  if (found) {
    found->stopHeartbeat();
    const auto uuid = found->uuid();
    // Waited for, and never under the list lock.
    MainQueue::sync(
        [&] { KSTNMediaControllerWrapper::defaultWrapper().removeDeviceWithUUID(uuid); });
  }
  const std::string name = ocDevice->friendlyName;
  onMain([name](ChromecastController& self) {
    // The session's device is gone: no more reconnects to it.
    if (self.device_ && self.device_->friendlyName == name) {
      self.sessionWanted_ = false;
      self.reconnectTimer_.cancel();
      self.disconnectReceived_ = false;
    }
  });
  // Delayed by kStepNs; the entry has left both the list and the wrapper before observers are told
  // to look again.
  MainQueue::postAfter(kStepNs, [] { postNotification(kAvailabilityNotification); });
}

// ---- playback ----

void ChromecastController::setAppID(std::string id) { appID_ = std::move(id); }

// Looks for the text anywhere in the URL, query included, and minds the case: "a.m3u8?x=1" and
// "p?f=m3u8" match, "a.M3U8" does not.
bool ChromecastController::isHLSURL(const std::string& url) {
  return url.find("m3u8") != std::string::npos;
}

void ChromecastController::playOnDevice(const std::shared_ptr<KSTNRendererDevice>& device,
                                        const std::string& url, const std::string& title,
                                        const std::shared_ptr<const KSTNPlaybackOptions>& options) {
  // Renderers of another kind are ignored, without an attempt being counted.
  auto cast = std::dynamic_pointer_cast<ChromecastDevice>(device);
  if (!cast) return;
  continuePlayback(cast, url, title, options);
  // Ties the watchdog to its own request: if request 4 is followed by request 5 before the timer
  // fires, the timer of 4 sees 5 and leaves the newer session alone.
  const int32_t attempt = ++playbackAttempt_;
  previousURL_ = url;
  std::weak_ptr<ChromecastController> weak = weak_from_this();
  MainQueue::postAfter(kWatchdogNs, [weak, attempt] {
    auto self = weak.lock();
    if (!self) return;
    // No status at all counts as unknown, hence as not playing. Paused counts as started, since
    // the user may have paused in the meantime.
    const auto state = self->status_ ? self->status_->playerState() : kOCMediaPlayerStateUnknown;
    if (state == kOCMediaPlayerStatePlaying || state == kOCMediaPlayerStatePaused) return;
    if (attempt != self->playbackAttempt_) return;
    KSTNLog(kSender, "No playback 20 s after the play request: stopping the Cast session");
    // Stop goes first, while the connection it is sent over is still open.
    self->stop();
    self->disconnect();
  });
}

void ChromecastController::continuePlayback(
    const std::shared_ptr<ChromecastDevice>& device, const std::string& url, const std::string&,
    const std::shared_ptr<const KSTNPlaybackOptions>& options) {
  urlToPlay_ = url;
  device_ = device->gckDevice();
  // Set before connecting: the connection's error callback ignores failures while no session is
  // wanted.
  sessionWanted_ = true;
  if (!deviceManager_ || !deviceManager_->connected()) {
    // A reconnect pending for the old connection is replaced by this one.
    reconnectTimer_.cancel();
    disconnectReceived_ = false;
    if (deviceManager_) {
      // The connection that never opened is closed, not left to report into the new one.
      deviceManager_->setDelegate({});
      deviceManager_->stopAll();
    }
    std::weak_ptr<ChromecastController> weak = weak_from_this();
    connectToDevice(
        device_,
        [weak, url, options] {
          if (auto self = weak.lock()) self->loadMedia(url, options);
        },
        true);
    return;
  }
  // The connection is open, so the media goes to the existing receiver channel without another
  // launch.
  loadMedia(url, options);
}

// Later checks override earlier ones. A plain URL is "video/mp4" unless the options force a type;
// an HLS URL gets the playlist type even then, and goes through the proxy unless native HLS is
// forced; a live stream URL wins over both and becomes a direct CMAF URL. None is returned for a
// live stream without a server URL, as its address cannot be built.
std::optional<ChromecastController::MediaChoice> ChromecastController::chooseMedia(
    const std::string& url, const KSTNPlaybackOptions* options,
    const std::optional<std::string>& serverURL) {
  MediaChoice choice{url, "video/mp4", false};
  if (options && options->forcedContentType()) choice.contentType = *options->forcedContentType();
  if (isHLSURL(url)) {
    choice.contentType = "application/vnd.apple.mpegurl";
    choice.viaHLSProxy = !(options && options->forceNativeHLS());
  }
  // Comes last, so that a live URL which also looks like HLS is not sent through the proxy.
  if (const auto live = LiveStream::fromURL(url)) {
    if (!serverURL || serverURL->empty()) return std::nullopt;
    choice.url = LiveStream::cmafURL(*serverURL, live->query(), true);
    choice.contentType = "video/mp4";
    choice.viaHLSProxy = false;
  }
  return choice;
}

void ChromecastController::loadMedia(const std::string& url,
                                     const std::shared_ptr<const KSTNPlaybackOptions>& options) {
  // The completion may run after the session's device has gone; then there is nothing to load on.
  if (!device_) return;
  const auto serverURL = Kestrovia::HttpServerURL();
  auto choice = chooseMedia(url, options.get(), serverURL);
  if (!choice) {
    KSTNLog(kSender, "No streaming server URL: nothing is loaded");
    return;
  }
  if (!choice->viaHLSProxy) {
    sendLoad(choice->url, choice->contentType);
    return;
  }
  // The proxy's cross-origin probe waits on the network: off the main queue.
  std::weak_ptr<ChromecastController> weak = weak_from_this();
  WorkerPool::post(
      [weak, url = choice->url, type = choice->contentType, server = serverURL.value_or("")] {
        auto local = HLSm3u8Proxy::encodeToLocalURL(url, true, server);
        // Back to the main queue, where deviceManagerDidConnect() sets receiverApp_. By then it
        // may belong to a newer connection.
        MainQueue::post([weak, local = std::move(local), type] {
          if (auto self = weak.lock()) self->sendLoad(local, type);
        });
      });
}

void ChromecastController::sendLoad(const std::string& url, const std::string& contentType) {
  KSTNLog(kSender, "Chromecast content-type = " + contentType + " mediaURL : " + redactedURL(url));
  // Without a receiver channel the request is logged and dropped.
  if (receiverApp_) receiverApp_->loadMediaFromURL(url, contentType, true);
}

void ChromecastController::connectToDevice(const std::shared_ptr<OCDevice>& device,
                                           std::function<void()> completion,
                                           bool startApplication) {
  // Both are stored before connecting, because the callbacks read them. The completion replaces an
  // earlier one and runs after the launch, or right after connecting when no launch is wanted.
  shouldStartApplication_ = startApplication;
  completion_ = std::move(completion);
  connectToDevice(device);
}

void ChromecastController::connectToDevice(const std::shared_ptr<OCDevice>& device) {
  if (!device) return;
  // A given network context is used for the connection; otherwise the manager is created with its
  // default.
  deviceManager_ = networkContext_
                       ? OCDeviceManager::create(device, kClientPackageName, *networkContext_)
                       : OCDeviceManager::create(device, kClientPackageName);
  // Set before connect(), so that the first report already finds its delegate.
  deviceManager_->setDelegate(weak_from_this());
  deviceManager_->connect();
}

void ChromecastController::launchApplication() {
  if (device_ && deviceManager_) deviceManager_->launchApplication(appID_);
}

void ChromecastController::stopApplication() {
  if (device_ && deviceManager_) deviceManager_->stopApplication();
}

void ChromecastController::disconnect() {
  KSTNLog(kSender, "-[ChromecastController disconnect]");
  // Cleared first, so that the closing connection is neither reported as a failure nor opened
  // again; a reconnect already waiting is cancelled as well.
  sessionWanted_ = false;
  reconnectTimer_.cancel();
  disconnectReceived_ = false;
  if (!deviceManager_) return;
  // Sent before the disconnect because it needs the connection. The manager is kept here and
  // released by cleanup() once it reports that it has closed.
  stopApplication();
  deviceManager_->disconnect();
}

void ChromecastController::cleanup() {
  if (!deviceManager_) return;
  // The delegate goes before the stop, so this deliberate end causes no callbacks. A second
  // cleanup() finds no manager and does nothing.
  deviceManager_->setDelegate({});
  deviceManager_->stopAll();
  deviceManager_.reset();
}

// Works as a toggle: a paused player resumes, and any other state, or no status yet, is sent a
// pause.
void ChromecastController::pause() {
  if (!receiverApp_) return;
  auto status = receiverApp_->mediaStatus();
  if (status && status->playerState() == kOCMediaPlayerStatePaused)
    receiverApp_->play();
  else
    receiverApp_->pause();
}

void ChromecastController::seekToPosition(double seconds) {
  if (receiverApp_) receiverApp_->seekToPosition(seconds);
}

void ChromecastController::stop() {
  if (receiverApp_) receiverApp_->stop();
}

void ChromecastController::play() {
  if (receiverApp_) receiverApp_->play();
}

void ChromecastController::sendAppDetails(const std::string& details) {
  onMain([details](ChromecastController& self) {
    if (self.receiverApp_) self.receiverApp_->sendAppDetails(details);
  });
}

void ChromecastController::handlePlaybackFailure(const std::optional<Error>& error) {
  // One report per play request: reconnects that keep failing stay quiet.
  if (failureReportedAttempt_ != playbackAttempt_) {
    // For example, if request 3 fails and its reconnects fail too, only the first failure is
    // posted; request 4 has a new number and may report again.
    failureReportedAttempt_ = playbackAttempt_;
    postNotification(kFailureNotification,
                     {{kFailureReasonKey, 2},
                      {kFailureHeaderKey, std::string("Playback Error")},
                      {kFailureMessageKey, std::string("Failed to load requested item")}});
  }
  // Without an error the report is all that is done: the connection callback passes none because
  // it arranges its own reconnect.
  if (!error) return;
  std::weak_ptr<ChromecastController> weak = weak_from_this();
  // Remembers which manager failed, so that the delayed cleanup does not close a connection opened
  // in the meantime.
  std::weak_ptr<OCDeviceManager> failed = deviceManager_;
  MainQueue::postAfter(kStepNs, [weak, failed] {
    auto self = weak.lock();
    if (self && self->deviceManager_ && self->deviceManager_ == failed.lock()) self->cleanup();
  });
}

void ChromecastController::updateStatus(std::shared_ptr<const OCMediaStatus> status) {
  // A null status is stored too, so the watchdog then sees an unknown state; observers are not
  // notified of it.
  status_ = status;
  if (!status) return;
  UserInfo info{{kStateKey, status}};
  const auto media = status->mediaInformation();
  // The duration is added only when it is above zero, so observers must expect the key to be
  // absent.
  if (media && media->streamDuration() > 0) info[kDurationKey] = media->streamDuration();
  postNotification(kStateNotification, std::move(info));
}

void ChromecastController::reconnect() {
  // Cleared even when nothing is reopened, so that a later loss can schedule a reconnect again.
  disconnectReceived_ = false;
  if (!sessionWanted_ || !device_) return;
  // The failed manager is released before connectToDevice() replaces it, so its late callbacks do
  // not reach the new session.
  cleanup();
  KSTNLog(kSender, "Reconnecting to the Cast receiver \"" + device_->friendlyName + "\"");
  std::weak_ptr<ChromecastController> weak = weak_from_this();
  // This completion takes the place of the one that loads the URL: after a reconnect the earlier
  // session is asked for its status, and the media is not loaded again.
  connectToDevice(
      device_,
      [weak] {
        auto self = weak.lock();
        // The new media channel asks for the earlier session's status.
        if (self && self->receiverApp_) self->receiverApp_->requestMediaStatus(self->status_);
      },
      true);
}

// Callbacks pass through the queue and can arrive after their manager was replaced; comparing the
// address weeds them out.
bool ChromecastController::isCurrentManager(const OCDeviceManager& manager) const {
  return deviceManager_.get() == &manager;
}

// ---- OCDeviceManagerDelegate ----

void ChromecastController::deviceManagerDidConnect(OCDeviceManager& manager) {
  // Keeps the manager alive until the queued work has run, so a new manager cannot take over its
  // address and pass the check by mistake.
  auto held = manager.shared_from_this();
  onMain([held](ChromecastController& self) {
    if (!self.isCurrentManager(*held)) return;
    // Each connection gets a channel of its own. Application ID and delegate are set before the
    // channel is added, so it is ready when messages start to arrive.
    auto receiver = OCDefaultMediaReceiverController::create();
    receiver->setChromecastAppID(self.appID_);
    receiver->setDelegate(self.weak_from_this());
    self.receiverApp_ = receiver;
    held->addChannel(receiver);
    if (!self.shouldStartApplication_) {
      if (self.completion_) self.completion_();
      return;
    }
    std::weak_ptr<ChromecastController> weak = self.weak_from_this();
    std::weak_ptr<OCDeviceManager> manager = held;
    // Everything is checked again after the delay, as the session may have been closed or
    // replaced, and without a URL to play no launch is made.
    MainQueue::postAfter(kStepNs, [weak, manager] {
      auto s = weak.lock();
      auto m = manager.lock();
      if (s && m && s->isCurrentManager(*m) && !s->urlToPlay_.empty()) s->launchApplication();
    });
  });
}

void ChromecastController::deviceManager(OCDeviceManager& manager,
                                         const std::optional<Error>& error) {
  auto held = manager.shared_from_this();
  // The text is copied because the error reference need not outlive this call, while the work runs
  // later.
  const std::string what = error ? error->message : std::string("the receiver closed it");
  onMain([held, what](ChromecastController& self) {
    // After our own disconnect the closing stream is no failure.
    if (!self.isCurrentManager(*held) || !self.sessionWanted_) return;
    KSTNLog(kSender, "Cast connection to \"" + (self.device_ ? self.device_->friendlyName : "") +
                         "\" failed: " + what);
    self.handlePlaybackFailure(std::nullopt);
    // One reconnect waits at a time: further errors are ignored until reconnect() clears the flag.
    // If the new connection fails as well, it comes back here and schedules the next one.
    if (self.disconnectReceived_) return;
    self.disconnectReceived_ = true;
    std::weak_ptr<ChromecastController> weak = self.weak_from_this();
    self.reconnectTimer_ = MainQueue::postAfter(kStepNs, [weak] {
      if (auto s = weak.lock()) s->reconnect();
    });
  });
}

void ChromecastController::deviceManagerDidDisconnectWithError(OCDeviceManager& manager,
                                                               const std::optional<Error>&) {
  // Posted without a status: observers must treat a missing kStateKey as the end of the
  // connection.
  postNotification(kStateNotification);
  std::weak_ptr<OCDeviceManager> closed = manager.shared_from_this();
  std::weak_ptr<ChromecastController> weak = weak_from_this();
  // The manager is released after a delay, and only if it is still the current one. The weak
  // pointer does not keep it alive until then.
  MainQueue::postAfter(kStepNs, [weak, closed] {
    auto self = weak.lock();
    auto m = closed.lock();
    // A new play request within the second keeps its own connection.
    if (self && m && self->isCurrentManager(*m)) self->cleanup();
  });
}

// ---- OCDefaultMediaReceiverControllerDelegate ----

void ChromecastController::applicationDidLaunchSuccessfully() {
  std::weak_ptr<ChromecastController> weak = weak_from_this();
  // The application gets kStepNs before media is sent to it. completion_ is read when the timer
  // fires, so a newer request's completion is the one that runs.
  MainQueue::postAfter(kStepNs, [weak] {
    auto self = weak.lock();
    if (self && self->completion_) self->completion_();
  });
}

void ChromecastController::applicationFailedToLaunchWithError(const std::string& reason) {
  // The watchdog decides.
  KSTNLog(kSender, "The receiver could not launch the application: " + reason);
}

void ChromecastController::mediaDidLoadSuccessfully(int64_t sessionID) {
  onMain([sessionID](ChromecastController& self) { self.sessionID_ = sessionID; });
}

// Receiver status has no effect on the session; the overload below follows the media status.
void ChromecastController::mediaReceiverController(OCDefaultMediaReceiverController&,
                                                   const OCMediaReceiverStatus&) {}

void ChromecastController::mediaReceiverController(
    OCDefaultMediaReceiverController&, const std::shared_ptr<const OCMediaStatus>& status) {
  // The captured pointer keeps the status alive until the queued work runs; it may be null, which
  // updateStatus() handles.
  onMain([status](ChromecastController& self) { self.updateStatus(status); });
}

}  // namespace kst
