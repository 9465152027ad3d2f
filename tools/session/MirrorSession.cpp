/*
 * Drives one mirroring session in one of two modes, chosen by whether a renderer name was given.
 * In the first, a local HTTP server runs and SessionRenderer sits behind the façade: a play
 * request becomes a published URL, and a timer turns the first pull into a playing state. In the
 * second, the casting library starts, the named renderer is searched for and checked against the
 * device manager's lists. Both paths end in startMirroring, whose answer the starting thread waits
 * for while the main queue stays free to deliver it. The stream URL is written under a mutex
 * because the owner reads it from its own thread.
 */
#include "tools/session/MirrorSession.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <filesystem>
#include <future>
#include <mutex>
#include <thread>

#include "KSTNCommon/FeatureFlags.h"
#include "KSTNCommon/KSTNLog.h"
#include "KSTNCommon/KSTNLogger.h"
#include "KSTNCommon/KSTNNetworking.h"
#include "KSTNCommon/KestroviaDelegate.h"
#include "KSTNDLNA/Control/KSTNMediaControllerWrapper.h"
#include "KSTNDLNA/Control/KSTNMediaRenderer.h"
#include "KSTNDLNA/Control/KSTNServiceManager.h"
#include "KSTNDLNA/Control/Kestrovia.h"
#include "KSTNDLNA/Control/KestroviaPrivate.h"
#include "KSTNDLNA/Control/Kestrovia_DevicesAndMedia.h"
#include "KSTNDLNA/Server/KSTNHLSClient.h"
#include "KSTNDLNA/Server/KSTNHTTPServer.h"
#include "KSTNDLNA/Server/KSTNHTTPServerEnvironment.h"
#include "KSTNDLNA/Server/LiveStream.h"
#include "KSTNDLNA/UPnP/PLT_SsdpNetwork.h"
#include "KSTNModel/KSTNRendererCapabilitiesManager.h"
#include "drivers/FamilyDrivers.h"
#include "engine/AudioDriverManager.h"
#include "engine/CaptureBridge.h"
#include "engine/CaptureEngine.h"
#include "engine/DMRManager.h"
#include "engine/MirroringEngine.h"
#include "platform/Clock.h"
#include "platform/MainQueue.h"
#include "platform/Paths.h"
#include "platform/Settings.h"

namespace kst {
namespace {

using Facade = Kestrovia_DevicesAndMedia;

// The server's view of renderer control: the test TV is the current and only renderer.
class SessionEnvironment final : public KSTNHTTPServerEnvironment {
 public:
  explicit SessionEnvironment(std::shared_ptr<KSTNRendererDevice> tv) : tv_(std::move(tv)) {}
  std::shared_ptr<KSTNRendererDevice> currentRendererDevice() override { return tv_; }
  std::shared_ptr<KSTNRendererDevice> rendererDeviceWithHost(const std::string& host) override {
    return tv_->host() == host ? tv_ : nullptr;
  }

 private:
  const std::shared_ptr<KSTNRendererDevice> tv_;
};

// The engine's answer to a start (off the main queue, which delivers it).
bool waitForStart(std::future<bool>& asked) {
  // get() is reached only when the answer is ready, so a time-out counts as a failed start instead
  // of blocking further.
  return asked.wait_for(std::chrono::seconds(60)) == std::future_status::ready && asked.get();
}

}  // namespace

// Renderer control for the one test TV: publishing the stream is all a play does.
class SessionRenderer final : public Facade::Backend {
 public:
  SessionRenderer(MirrorSession::Options& options, KSTNHTTPServer& server,
                  std::shared_ptr<KSTNRendererDevice> tv)
      : options_(options), server_(server), tv_(std::move(tv)) {}

  void transferPlaybackToCurrentRenderer(const KSTNPlayRequest& request) override {
    const std::string& url = request.url;
    auto context =
        KSTNHLSClient::sharedClient().createContextWithPlaylistURL(url, tv_->alias().value_or(""));
    const std::string base = server_.serverURL().value_or("http://" + options_.serverAddress + ":" +
                                                          std::to_string(server_.port()));
    // Only the TS path carries the context's ID; the CMAF URL is the same whatever context was
    // just created.
    const std::string stream = options_.cmaf ? LiveStream::cmafURL(base, "", true)
                                             : base + LiveStream::tsPath(context->contextID());
    {
      std::lock_guard lock(mutex_);
      context_ = context;
      url_ = stream;
    }
    KSTNLog(this,
            "Serving " + url + " to " + tv_->friendlyName().value_or("(null)") + " at " + stream);
    // Called after the lock is released, so the owner may call streamURL() from the callback
    // without locking the same mutex twice.
    if (options_.onServing) options_.onServing(stream);
  }

  void stop() override {
    std::shared_ptr<KSTNHLSClientContext> context;
    {
      std::lock_guard lock(mutex_);
      // Taking the context out under the lock means a second stop finds null and does not close it
      // again. url_ stays, so the last published URL can still be read.
      context = std::exchange(context_, nullptr);
    }
    if (context) KSTNHLSClient::sharedClient().closeContextWithID(context->contextID());
    if (options_.onStopRequested) options_.onStopRequested();
    // A TV answers the stop later, on its own.
    if (options_.confirmStop)
      MainQueue::post(
          [] { Facade::sharedInstance().transportState.set(KSTNDeviceTransportStateStopped); });
  }

  std::vector<Facade::DevicePtr> knownDevices() override { return {tv_}; }
  std::optional<bool> receiverAppSupportsCMAF(const Facade::DevicePtr&) override {
    // The owner's TV goes by the library's own rule (its alias).
    if (options_.tv) return std::nullopt;
    return options_.cmaf;
  }

  std::string url() const {
    std::lock_guard lock(mutex_);
    return url_;
  }

 private:
  // These references point into Impl, which declares the options and the server before the
  // renderer and so destroys them after it. The façade also holds the renderer as its backend, so
  // the destructor has to take it out there before Impl goes.
  MirrorSession::Options& options_;
  KSTNHTTPServer& server_;
  const std::shared_ptr<KSTNRendererDevice> tv_;
  mutable std::mutex mutex_;
  std::shared_ptr<KSTNHLSClientContext> context_;
  std::string url_;
};

// Member order matters, since destruction runs in reverse: timers and subscriptions go before the
// engine, and the engine before `drivers`, which its option callbacks hold by raw pointer.
struct MirrorSession::Impl {
  Options options;
  std::shared_ptr<KSTNRendererDevice> tv = std::make_shared<KSTNRendererDevice>();
  // Sound drivers from the bundled list only: a session never downloads one.
  AudioDriverManager drivers{[] {
    AudioDriverManager::Options o;
    o.loadOnInit = false;
    return o;
  }()};
  std::unique_ptr<KSTNHTTPServer> server;
  std::shared_ptr<SessionRenderer> renderer;
  std::shared_ptr<MirroringEngine> engine;
  std::unique_ptr<DMRManager> manager;
  TimerHandle playingCheck;
  // Set once the library was asked to start; tells the destructor whether there are services to
  // terminate.
  bool started = false;

  // ---- the real library ----
  bool library() const { return !options.renderer.empty(); }
  Result<void> startLibrary();
  std::shared_ptr<KSTNRendererDevice> findRenderer();
  Subscription transportSubscription, engineSubscription, positionSubscription;
  TimerHandle servedCheck;
  // Guards servedURL, which servedCheck writes on the main queue and streamURL() reads on the
  // caller's thread.
  mutable std::mutex urlMutex;
  std::string servedURL;
};

MirrorSession::MirrorSession(Options options) : impl_(std::make_unique<Impl>()) {
  impl_->options = std::move(options);
  // Refers to the stored options, not the moved-from parameter: SessionRenderer keeps this
  // reference for its whole life.
  auto& o = impl_->options;
  // The session records the system sound; nothing reaches outside servers.
  Settings::standard().set("enableAudio", true);
  Settings::standard().set("KSTNRemoteLogURL", "");
  Settings::standard().set("KSTNCapabilitiesListURL", "");
  impl_->drivers.loadAudioDriversListFromCache();
  // A function-local static, so the standard list is loaded by the first session of the process
  // and not again by later ones.
  static const bool capabilitiesLoaded =
      KSTNRendererCapabilitiesManager::defaultManager().setDevicesListFromData(
          KSTNRendererCapabilitiesManager::standardCapabilities());
  (void)capabilitiesLoaded;

  if (impl_->library()) {
    // The library's own server serves the stream; discovery runs on the one interface.
    Settings::standard().set(KSTNNetworking::kInterfaceSettingKey, o.interface);
    Settings::standard().set(upnp::kSsdpInterfaceAllowListKey,
                             nlohmann::json::array({o.interface}));
  } else {
    if (o.tv) {
      impl_->tv = o.tv;
    } else {
      impl_->tv->setFriendlyName("Test TV");
      impl_->tv->setHost(o.address);
      impl_->tv->setAlias(o.alias);
    }
    if (o.serverAddress.empty()) o.serverAddress = o.address;
    KSTNNetworking::instance().setAddressOverride(o.serverAddress);
    impl_->server =
        std::make_unique<KSTNHTTPServer>(std::make_shared<SessionEnvironment>(impl_->tv));
    impl_->server->setPortRange(0, 1);
    impl_->renderer = std::make_shared<SessionRenderer>(o, *impl_->server, impl_->tv);
  }

  MirroringEngine::Options engineOptions;
  AudioDriverManager* drivers = &impl_->drivers;
  engineOptions.makeCaptureEngine = [drivers](MirroringEngine& e) {
    // The bridge is handed a weak pointer, so this argument does not keep the engine alive from
    // inside its own capture.
    return CaptureBridge::create(e.weak_from_this(), drivers);
  };
  engineOptions.maxCaptureResolutionForDisplay = [](uint32_t id) {
    return int(CaptureEngine::maxCaptureResolutionForDisplay(id));
  };
  engineOptions.isHardwareSuitableFor1080pStream = [] {
    return CaptureEngine::isHardwareSuitableFor1080pStream();
  };
  engineOptions.isSystemAudioEnabled = [drivers] { return drivers->isSystemAudioEnabled(); };
  engineOptions.processorConfig.makeHardwareEncoder = o.makeHardwareEncoder;
  impl_->engine = MirroringEngine::create(std::move(engineOptions));
}

MirrorSession::~MirrorSession() {
  auto& i = *impl_;
  // The timers and subscriptions run on the main queue and reach into Impl or the owner's
  // callbacks. Dropping them there, before anything else is torn down, means none can be halfway
  // through or fire later.
  MainQueue::sync([&] {
    i.playingCheck.cancel();
    i.servedCheck.cancel();
    i.transportSubscription.reset();
    i.engineSubscription.reset();
    i.positionSubscription.reset();
    if (i.engine->currentState() != MirroringEngine::kStateIdle) i.engine->stopStreamGeneration();
    if (i.library() && i.started) KestroviaPrivate::sharedInstance().terminateAllServices();
  });
  if (i.server) i.server->stop();
  setLibraryDelegate({});
  KSTNHLSClient::sharedClient().closeContextWithID("");
  MainQueue::sync([&] {
    // The backend goes while the options and server it refers to still exist.
    Facade::setBackend(nullptr);
    Facade::sharedInstance().transportState.set(KSTNDeviceTransportStateStopped);
    i.manager.reset();
    i.engine.reset();
  });
  // The override was set only without the library, so it is undone only then.
  if (!i.library()) KSTNNetworking::instance().setAddressOverride(std::nullopt);
}

Result<void> MirrorSession::start() {
  auto& i = *impl_;
  if (i.library()) return i.startLibrary();
  // The server has to be up before mirroring starts, because the play request builds the stream
  // URL from its address and port.
  if (auto r = i.server->start(); !r) return r.error();
  setLibraryDelegate(i.engine);
  // Shared with the callback, so an answer that comes after the wait has timed out still has a
  // live promise to write to.
  auto answer = std::make_shared<std::promise<bool>>();
  auto asked = answer->get_future();
  MainQueue::sync([&] {
    // Backend, manager and current device are all in place before startMirroring.
    Facade::setBackend(i.renderer);
    Facade::sharedInstance().transportState.set(KSTNDeviceTransportStateStopped);
    i.manager = std::make_unique<DMRManager>(i.engine, false);
    i.engine->setDeviceManager(i.manager.get());
    i.manager->refreshSupportedDeviceList();
    i.manager->setCurrentDevice(i.tv);
    i.engine->startMirroring([answer](bool asked) { answer->set_value(asked); });
    // The TV reports playing once it pulls, as a real one would.
    std::weak_ptr<MirroringEngine> weak = i.engine;
    i.playingCheck = MainQueue::get().repeat(10 * kNsPerMs, [weak] {
      auto e = weak.lock();
      // Playing is reported only while the engine is starting and after a pull has been recorded.
      // A tick before the first pull sees time 0 and returns; once the engine has left the
      // starting state, later ticks do nothing.
      if (!e || e->lastTvDataRequestTime() == 0 ||
          e->currentState() != MirroringEngine::kStateStarting)
        return;
      if (Facade::sharedInstance().transportState.get() != KSTNDeviceTransportStatePlaying)
        Facade::sharedInstance().transportState.set(KSTNDeviceTransportStatePlaying);
    });
  });
  // The capture starts off the main queue; its answer comes back on it.
  if (!waitForStart(asked)) {
    // Ends the polling so that a late pull cannot report playing after the failure was returned.
    // The engine is left to the destructor, which stops it if it is not idle.
    MainQueue::sync([&] { i.playingCheck.cancel(); });
    return Error{"MirrorSession", 106,
                 "the session did not start (screen or sound capture failed)"};
  }
  return {};
}

void MirrorSession::stop() {
  MainQueue::sync([&] {
    // Cancelled first, so no later tick can set the state back to playing during the stop. This
    // call does not wait for the engine to finish; waitUntilIdle() does.
    impl_->playingCheck.cancel();
    impl_->engine->stopMirroring();
  });
}

bool MirrorSession::waitUntilIdle(int64_t timeoutNs) {
  const int64_t deadline = hostTimeNs() + timeoutNs;
  // The state is looked at before the clock, so an engine that is already idle gives true even
  // with a zero time-out.
  while (impl_->engine->currentState() != MirroringEngine::kStateIdle) {
    if (hostTimeNs() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

const std::shared_ptr<MirroringEngine>& MirrorSession::engine() const { return impl_->engine; }

std::string MirrorSession::streamURL() const {
  if (!impl_->library()) return impl_->renderer->url();
  std::lock_guard lock(impl_->urlMutex);
  return impl_->servedURL;
}

uint16_t MirrorSession::port() const {
  // Impl has its own server only without the library; otherwise the port comes from the library's
  // server, if it has one.
  if (impl_->server) return impl_->server->port();
  auto server = KSTNServiceManager::defaultManager().httpServer();
  return server ? server->port() : 0;
}

// ---- the real library ----

std::shared_ptr<KSTNRendererDevice> MirrorSession::Impl::findRenderer() {
  std::shared_ptr<KSTNRendererDevice> found;
  MainQueue::sync([&] {
    // The first device with the name and a uuid wins. One without a uuid is passed over, because
    // startLibrary() matches it against the manager's lists by uuid.
    for (const auto& d : KSTNMediaControllerWrapper::defaultWrapper().rendererDevices())
      if (d->friendlyName() == options.renderer && d->uuid()) {
        found = d;
        break;
      }
  });
  return found;
}

Result<void> MirrorSession::Impl::startLibrary() {
  if (!options.capabilities.empty()) {
    // A given list is the cached one the library loads as it starts.
    const std::filesystem::path cache = paths::capabilityCacheDirectory();
    // The error code is not checked here: if the folder is missing, the write below fails and
    // returns error 110.
    std::error_code ec;
    std::filesystem::create_directories(cache, ec);
    if (!paths::writeFileAtomically(cache / "capabilities.plist", options.capabilities))
      return Error{"MirrorSession", 110, "the capability list cannot be stored"};
  }
  // The engine is the library's delegate: the server's pulls read its stream.
  MainQueue::sync([&] {
    installDrivers();
    Kestrovia::startWithDelegate(engine, std::make_shared<FeatureFlags>());
    // Set before the status is checked, so the destructor terminates the services even when start
    // returns error 107.
    started = true;
  });
  if (KestroviaPrivate::sharedInstance().status() != Kestrovia::kStatusRunning)
    return Error{"MirrorSession", 107, "the casting library did not start"};
  const int64_t deadline = hostTimeNs() + options.findTimeoutNs;
  std::shared_ptr<KSTNRendererDevice> device;
  // Looks once before checking the deadline, then every 50 ms; the default 20 s allows about 400
  // looks.
  while (!(device = findRenderer())) {
    if (hostTimeNs() > deadline)
      return Error{"MirrorSession", 108, "no renderer named \"" + options.renderer + "\" found"};
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  bool capturing = false;
  std::string list;
  auto answer = std::make_shared<std::promise<bool>>();
  auto asked = answer->get_future();
  MainQueue::sync([&] {
    manager = std::make_unique<DMRManager>(engine, false);
    engine->setDeviceManager(manager.get());
    manager->refreshSupportedDeviceList();
    manager->refreshOtherSupportedAliasDeviceList();
    auto listed = [&](const DMRManager::DeviceList& devices) {
      return std::any_of(devices.begin(), devices.end(),
                         [&](const auto& d) { return d && d->uuid() == device->uuid(); });
    };
    // The supported list is asked first, so a device in both lists is reported as "supported".
    if (listed(manager->supportedDevices.get()))
      list = "supported";
    else if (listed(manager->otherSupportedAliasDevices.get()))
      list = "other";
    // Nothing is observed or started for an unlisted device, and the promise stays unanswered.
    if (list.empty()) return;
    if (options.onRendererFound)
      options.onRendererFound(device->uuid().value_or(""), device->alias().value_or(""), list);
    // The observers are attached before startMirroring so that the first state changes reach the
    // owner too.
    if (options.onTransportState)
      transportSubscription = Facade::sharedInstance().transportState.observe(
          [fn = options.onTransportState](const int32_t& s, const int32_t&) { fn(s); });
    if (options.onEngineState)
      engineSubscription = engine->currentStateProperty.observe(
          [fn = options.onEngineState](const int& s, const int&) { fn(s); });
    if (options.onTrackPosition)
      positionSubscription = Facade::sharedInstance().trackPosition.observe(
          [fn = options.onTrackPosition, last = int64_t{-1}](const double& p,
                                                             const double&) mutable {
            // Fractions are cut off: 12.3 reports 12, 12.9 reports nothing new, 13.0 reports 13. A
            // non-finite position counts as 0, and starting `last` at -1 lets a first 0 through.
            const int64_t whole = std::isfinite(p) ? static_cast<int64_t>(p) : 0;
            if (whole != last) fn(whole);
            last = whole;
          });
    // The TV has the stream once its controller asked it to fetch our URL.
    servedCheck = MainQueue::get().repeat(50 * kNsPerMs, [this] {
      auto renderer = KSTNMediaControllerWrapper::defaultWrapper().currentMediaRenderer();
      const auto uri = renderer ? renderer->lastRequestedURI() : std::nullopt;
      if (!uri || uri->rfind("http", 0) != 0) return;
      // Cancelled on the first http URI, so onServing is called once; until then each tick finds
      // no usable URI and returns.
      servedCheck.cancel();
      {
        std::lock_guard lock(urlMutex);
        servedURL = *uri;
      }
      if (options.onServing) options.onServing(*uri);
    });
    manager->setCurrentDevice(device);
    engine->startMirroring([answer](bool asked) { answer->set_value(asked); });
  });
  // The list is tested first, because waiting on a promise nobody will answer would cost the full
  // 60 s.
  capturing = !list.empty() && waitForStart(asked);
  // Tested before `capturing`, which is false in this case too and would give the wrong error.
  if (list.empty())
    return Error{"MirrorSession", 109,
                 "the renderer \"" + options.renderer + "\" is not a supported TV"};
  if (!capturing)
    return Error{"MirrorSession", 106,
                 "the session did not start (screen or sound capture failed)"};
  return {};
}

}  // namespace kst
