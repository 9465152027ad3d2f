// library_host --interface NAME [--features none|app|webos] [--seconds S] [--list] [--state DIR]
//              [--mirror-bytes FILE]
//              [--select NAME [--wait S] [--play URL [--location DIR]] [--volume F] [--mute]
//               [--pause] [--seek S] [--stop]]
//
// Starts the casting library headless on the interface NAME (the settings
// "networkInterface" and "ssdpInterfaceAllowList"), in private XDG folders
// with the capability-list and LG support-list downloads and the remote log
// switched off, and prints one line per event until S seconds have passed
// (or SIGINT/SIGTERM):
//
//   status N
//   notification NAME
//   service NAME started
//   alert type=N title="…" message="…"
//
// --list adds the renderer registry's changes and the devices it parks:
//
//   device added uuid=U alias=A host=H name="N" volume=0|1 mute=0|1
//   device removed uuid=U
//   unsupported name="N"
//
// --select NAME selects the first renderer of that friendly name once it is
// listed; once its controller has read volume and mute (and S more seconds
// with --wait) the commands given run in the order play, volume, mute,
// pause, seek, stop. It prints
//
//   selected uuid=U
//   command NAME
//   transport_state N        (the renderer's state 0 playing … 4 no media, on each change)
//   track_position S         (the reported position in seconds, on each change)
//   volume_control 0         (the renderer turned out unable to set its volume)
//   renderer finishing       (the selected renderer's controller is ending)
//   polls N                  (every tenth state report of the renderer)
//   unauthorized ErrorCode=N (RendererUnauthorizedDeviceNotification)
//
// --play URL plays URL on the selected renderer through the playback task: an
// http(s) URL, "mirror://OurScreen" (the live stream), or a file by its path
// or file URL; --location DIR names the file's folder, as the play-file model
// does. The playback's notifications are printed as they come:
//
//   notification KestroviaPlaybackStarted
//   unauthorized ErrorCode=705
//   playback_failed code=N   (the delegate's playbackFailedWithError)
//
// --mirror-bytes FILE answers the live stream's "/mirror" requests with the
// bytes of FILE (a recorded transport stream), as a host application that
// serves its own stream does.
//
// --state DIR keeps the library's settings (the remembered renderers among
// them) in DIR, so a second run starts where the first ended.
//
// --features app hands the library the application's feature flags; none
// (the default) switches every TV family off; webos every family but LG's,
// whose finder runs the webOS search beside the UPnP control point (which
// runs whatever the features). The finder starts nothing else on its own:
// its support list is fetched only from the endpoint set empty here, and it
// speaks to a TV only once the search found it on the interface's network.
#include <signal.h>
#include <stdlib.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>

#include "KSTNCommon/FeatureFlags.h"
#include "KSTNCommon/KSTNCore.h"
#include "KSTNCommon/KSTNLogger.h"
#include "KSTNCommon/KSTNNetworking.h"
#include "KSTNCommon/KSTNStringUtils.h"
#include "KSTNDLNA/Control/KSTNMediaControllerWrapper.h"
#include "KSTNDLNA/Control/KSTNMediaRenderer.h"
#include "KSTNDLNA/Control/KSTNMediaRendererTask.h"
#include "KSTNDLNA/Control/KSTNMoviePlayerObserver.h"
#include "KSTNDLNA/Control/KSTNPlaybackTask.h"
#include "KSTNDLNA/Control/KSTNServiceManager.h"
#include "KSTNDLNA/Control/KSTNTaskManager.h"
#include "KSTNDLNA/Control/Kestrovia.h"
#include "KSTNDLNA/Control/KestroviaPrivate.h"
#include "KSTNDLNA/Server/KSTNHTTPResponse.h"
#include "KSTNDLNA/Server/KSTNHTTPServer.h"
#include "KSTNDLNA/UPnP/PLT_SsdpNetwork.h"
#include "KSTNModel/KSTNRendererCapabilitiesManager.h"
#include "drivers/FamilyDrivers.h"
#include "drivers/lg/LGTVWSFinder.h"
#include "engine/Features.h"
#include "platform/Clock.h"
#include "platform/MainQueue.h"
#include "platform/NotificationCenter.h"
#include "platform/Settings.h"
#include "tools/ToolSupport.h"

namespace {

std::mutex gOutputMutex;

void printLine(const std::string& line) {
  std::lock_guard lock(gOutputMutex);
  std::fputs((line + "\n").c_str(), stdout);
  std::fflush(stdout);
}

int usage() {
  std::fprintf(stderr,
               "usage: library_host --interface NAME [--features none|app|webos] [--seconds S] "
               "[--list] [--state DIR] [--mirror-bytes FILE] [--select NAME [--wait S] [--play "
               "URL [--location DIR]] [--volume F] [--mute] [--pause] [--seek S] [--stop]]\n");
  return 2;
}

std::string field(const std::optional<std::string>& s) {
  return kst::escapeControlCharacters(s.value_or(""));
}

// Recorded transport-stream bytes sent as a live stream is: chunked, no length.
class RecordedStream final : public kst::HTTPDataResponse {
 public:
  using HTTPDataResponse::HTTPDataResponse;
  bool isChunked() override { return true; }
};

class HostDelegate final : public kst::KestroviaDelegate {
 public:
  explicit HostDelegate(std::optional<std::string> mirrorBytes)
      : mirrorBytes_(std::move(mirrorBytes)) {}
  std::optional<bool> willRespondWithResponse(const std::string& path) override {
    if (!mirrorBytes_) return std::nullopt;
    printLine("mirror request " + field(path.substr(0, path.find('?'))));
    return true;
  }
  std::shared_ptr<kst::KSTNHTTPResponse> responseForPath(
      const std::string&, const std::shared_ptr<kst::KSTNHTTPConnection>&, bool) override {
    return std::make_shared<RecordedStream>(*mirrorBytes_);
  }
  bool kestroviaStatusChanged(int status) override {
    printLine("status " + std::to_string(status));
    return true;
  }
  std::optional<bool> showSDKAlertForType(int) override { return false; }
  void playbackFailedWithError(int code) override {
    printLine("playback_failed code=" + std::to_string(code));
  }
  bool alertFromSDK(const std::string& title, const std::string& message, int type) override {
    printLine("alert type=" + std::to_string(type) + " title=\"" + title + "\" message=\"" +
              message + "\"");
    return true;
  }

 private:
  std::optional<std::string> mirrorBytes_;
};

// Prints the registry's additions and removals as they are announced, and
// each newly parked device. Main queue only.
class RegistryLines {
 public:
  void start() {
    auto& registry = kst::KSTNMediaControllerWrapper::defaultWrapper();
    subscription_ = registry.observeDevicesList([this, &registry](bool will) {
      if (!will) report(registry);
    });
    parkedCheck_ = kst::MainQueue::get().repeat(200 * kst::kNsPerMs, [this, &registry] {
      if (auto parked = registry.unsupportedDevices())
        for (const auto& d : *parked)
          if (parked_.insert(d.get()).second)
            printLine("unsupported name=\"" + field(d->friendlyName()) + "\"");
    });
  }
  void stop() {
    subscription_.reset();
    parkedCheck_.cancel();
  }

 private:
  void report(kst::KSTNMediaControllerWrapper& registry) {
    std::map<std::string, kst::KSTNMediaControllerWrapper::DevicePtr> now;
    for (const auto& d : registry.rendererDevices()) now[d->uuid().value_or("")] = d;
    for (const auto& [uuid, d] : listed_)
      if (!now.contains(uuid)) printLine("device removed uuid=" + field(uuid));
    for (const auto& [uuid, d] : now) {
      auto it = listed_.find(uuid);
      if (it != listed_.end() && it->second == d) continue;
      printLine("device added uuid=" + field(uuid) + " alias=" + field(d->alias()) +
                " host=" + field(d->host()) + " name=\"" + field(d->friendlyName()) + "\" volume=" +
                (d->canControlVolume() ? "1" : "0") + " mute=" + (d->canMute() ? "1" : "0"));
    }
    listed_ = std::move(now);
  }

  kst::Subscription subscription_;
  kst::TimerHandle parkedCheck_;
  std::map<std::string, kst::KSTNMediaControllerWrapper::DevicePtr> listed_;
  std::set<const void*> parked_;
};

// Selects the named renderer when it is listed, then sends the commands once
// its controller is initialised, and prints its transport state. Main queue only.
class Selection {
 public:
  struct Commands {
    std::optional<float> volume;
    bool mute = false;
    bool pause = false;
    std::optional<double> seek;
    bool stop = false;
    double waitSec = 0;
    std::string play;
    std::string location;
  };
  Selection(std::string name, Commands commands)
      : name_(std::move(name)), commands_(std::move(commands)) {}

  void start() {
    check_ = kst::MainQueue::get().repeat(250 * kst::kNsPerMs, [this] { step(); });
    kst::NotificationCenter::defaultCenter().addObserver(
        this, kst::KSTNMediaRenderer::kDeviceStateChangedNotification,
        [this](const kst::Notification& n) {
          const auto* renderer = n.objectAs<std::shared_ptr<kst::KSTNMediaRenderer>>();
          if (!renderer || !*renderer) return;
          if (++polls_ % 10 == 0) printLine("polls " + std::to_string(polls_));
          const int state = (*renderer)->state().transportState();
          if (state != lastState_) printLine("transport_state " + std::to_string(state));
          lastState_ = state;
          const double position = (*renderer)->state().trackPosition();
          if (position != lastPosition_) printLine("track_position " + std::to_string(position));
          lastPosition_ = position;
        });
    kst::NotificationCenter::defaultCenter().addObserver(
        this, kst::KSTNTaskManager::kUnauthorizedNotification, [](const kst::Notification& n) {
          const int* code = n.info<int>("ErrorCode");
          printLine("unauthorized ErrorCode=" + std::to_string(code ? *code : 0));
        });
  }
  void stop() {
    check_.cancel();
    kst::NotificationCenter::defaultCenter().removeObserver(this);
  }

 private:
  void step() {
    auto& registry = kst::KSTNMediaControllerWrapper::defaultWrapper();
    if (!selected_) {
      for (const auto& d : registry.rendererDevices())
        if (d->friendlyName() == name_ && d->uuid() &&
            registry.setCurrentDeviceWithUUID(*d->uuid(), false)) {
          selected_ = true;
          printLine("selected uuid=" + field(d->uuid()));
          break;
        }
      return;
    }
    auto renderer = registry.currentMediaRenderer();
    if (renderer && !renderer->rendererDevice()->canControlVolume() && volumeControl_) {
      volumeControl_ = false;
      printLine("volume_control 0");
    }
    if (renderer && renderer->finishing() && !finishingShown_) {
      finishingShown_ = true;
      printLine("renderer finishing");
    }
    if (sent_ || !renderer || renderer->initializing()) return;
    const int64_t now = kst::hostTimeNs();
    if (readyNs_ == 0) readyNs_ = now;
    if (now - readyNs_ < static_cast<int64_t>(commands_.waitSec * kst::kNsPerSec)) return;
    sent_ = true;
    if (!commands_.play.empty()) {
      printLine("command play");
      kst::KSTNPlayRequest request{.url = commands_.play};
      if (!commands_.location.empty()) request.folder = commands_.location;
      kst::KSTNMoviePlayerObserver::sharedInstance().transferPlaybackToCurrentRenderer(request);
    }
    if (commands_.volume) {
      printLine("command volume");
      registry.setVolume(*commands_.volume);
    }
    if (commands_.mute) {
      printLine("command mute");
      registry.toggleMute();
    }
    if (commands_.pause) {
      printLine("command pause");
      registry.togglePause();
    }
    if (commands_.seek) {
      printLine("command seek");
      registry.seek(*commands_.seek);
    }
    if (commands_.stop) {
      printLine("command stop");
      registry.stopWithText(false);
    }
  }

  std::string name_;
  Commands commands_;
  kst::TimerHandle check_;
  bool selected_ = false;
  bool sent_ = false;
  int64_t readyNs_ = 0;
  int lastState_ = -1;
  double lastPosition_ = -1;
  uint64_t polls_ = 0;
  bool volumeControl_ = true;
  bool finishingShown_ = false;
};

}  // namespace

int main(int argc, char** argv) {
  std::string interface, features = "none";
  double seconds = 0;
  bool list = false;
  std::string state, select;
  Selection::Commands commands;
  std::optional<std::string> mirrorBytes;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    const bool hasValue = i + 1 < argc;
    if (arg == "--interface" && hasValue) {
      interface = argv[++i];
    } else if (arg == "--features" && hasValue) {
      features = argv[++i];
    } else if (arg == "--list") {
      list = true;
    } else if (arg == "--state" && hasValue) {
      state = argv[++i];
    } else if (arg == "--select" && hasValue) {
      select = argv[++i];
    } else if (arg == "--volume" && hasValue) {
      auto parsed = kst::tools::parseNumber(argv[++i]);
      if (!parsed || *parsed < 0 || *parsed > 1) return usage();
      commands.volume = static_cast<float>(*parsed);
    } else if (arg == "--seek" && hasValue) {
      auto parsed = kst::tools::parseNumber(argv[++i]);
      if (!parsed) return usage();
      commands.seek = *parsed;
    } else if (arg == "--wait" && hasValue) {
      auto parsed = kst::tools::parseSeconds(argv[++i]);
      if (!parsed) return usage();
      commands.waitSec = *parsed;
    } else if (arg == "--play" && hasValue) {
      commands.play = argv[++i];
    } else if (arg == "--location" && hasValue) {
      commands.location = argv[++i];
    } else if (arg == "--mirror-bytes" && hasValue) {
      std::ifstream in(argv[++i], std::ios::binary);
      if (!in) return usage();
      mirrorBytes = std::string(std::istreambuf_iterator<char>(in), {});
    } else if (arg == "--mute") {
      commands.mute = true;
    } else if (arg == "--pause") {
      commands.pause = true;
    } else if (arg == "--stop") {
      commands.stop = true;
    } else if (arg == "--seconds" && hasValue) {
      auto parsed = kst::tools::parseSeconds(argv[++i]);
      if (!parsed) return usage();
      seconds = *parsed;
    } else {
      return usage();
    }
  }
  if (interface.empty() || (features != "none" && features != "app" && features != "webos"))
    return usage();
  const auto folders = kst::tools::privateFolders("kst-library-host");
  if (folders.empty()) {
    std::perror("library_host: private folder");
    return 1;
  }

  if (!state.empty()) {
    std::error_code ec;
    std::filesystem::create_directories(state, ec);
    setenv("XDG_CONFIG_HOME", state.c_str(), 1);
  }

  kst::tools::stopOnSignals();

  auto& settings = kst::Settings::standard();
  settings.set(kst::KSTNRendererCapabilitiesManager::kDownloadURLKey, "");
  settings.set(kst::KSTNLogger::kRemoteLogURLKey, "");
  settings.set(kst::LGTVWSFinder::kSupportListEndpointKey, "");
  settings.set(kst::LGTVWSFinder::kTovelinSupportListEndpointKey, "");
  settings.set(kst::KSTNNetworking::kInterfaceSettingKey, interface);
  settings.set(kst::upnp::kSsdpInterfaceAllowListKey, nlohmann::json::array({interface}));

  auto& center = kst::NotificationCenter::defaultCenter();
  static int observer;
  for (const char* name :
       {kst::KSTNNetworking::kAddressChangedNotification,
        kst::KSTNNetworking::kAvailabilityChangedNotification,
        kst::KestroviaPrivate::kStatusChangedNotification, "KestroviaDidCancelDeviceSelection",
        "KestroviaDidStartNetworkActivityNotification",
        "KestroviaDidStopNetworkActivityNotification", "KestroviaDidStopPlayingContent",
        "KestroviaButtonNeedsLayoutNotification", "KestroviaPlaybackStarted",
        kst::KSTNHTTPServer::kDidStopPlayingContentNotification,
        kst::KSTNPlaybackTask::kHLSDetectedNotification,
        list ? kst::KSTNMediaControllerWrapper::kDevicesChangedNotification : ""})
    if (*name)
      center.addObserver(&observer, name,
                         [](const kst::Notification& n) { printLine("notification " + n.name); });
  kst::installDrivers();
  kst::KSTNServiceManager::defaultManager().setServiceObserver(
      [](const std::string& service) { printLine("service " + service + " started"); });

  auto delegate = std::make_shared<HostDelegate>(std::move(mirrorBytes));
  std::shared_ptr<kst::FeatureProtocol> flags;
  if (features == "app")
    flags = std::make_shared<kst::Features>();
  else
    flags =
        std::make_shared<kst::FeatureFlags>(kst::FeatureFamilies{.lgNative = features == "webos"});
  RegistryLines registryLines;
  Selection selection(select, commands);
  kst::MainQueue::sync([&] {
    if (list) registryLines.start();
    if (!select.empty()) selection.start();
    kst::Kestrovia::startWithDelegate(delegate, flags);
  });

  kst::tools::runUntilStopped(seconds);

  kst::MainQueue::sync([&] {
    registryLines.stop();
    if (!select.empty()) selection.stop();
    kst::KestroviaPrivate::sharedInstance().terminateAllServices();
  });
  settings.synchronize();
  std::error_code ec;
  std::filesystem::remove_all(folders, ec);
  return 0;
}
