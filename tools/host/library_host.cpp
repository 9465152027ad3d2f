// library_host --interface NAME [--features none|app] [--seconds S]
//
// Starts the casting library headless on the interface NAME (the settings
// "networkInterface" and "ssdpInterfaceAllowList"), in private XDG folders
// with the capability-list download and the remote log switched off, and
// prints one line per event until S seconds have passed (or SIGINT/SIGTERM):
//
//   status N
//   notification NAME
//   service NAME started
//   alert type=N title="…" message="…"
//
// --features app hands the library the application's feature flags; none
// (the default) switches every TV family off.
#include <signal.h>
#include <stdlib.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "KSTNCommon/FeatureFlags.h"
#include "KSTNCommon/KSTNCore.h"
#include "KSTNCommon/KSTNLogger.h"
#include "KSTNCommon/KSTNNetworking.h"
#include "KSTNDLNA/Control/KSTNServiceManager.h"
#include "KSTNDLNA/Control/Kestrovia.h"
#include "KSTNDLNA/Control/KestroviaPrivate.h"
#include "KSTNDLNA/UPnP/PLT_SsdpNetwork.h"
#include "KSTNModel/KSTNRendererCapabilitiesManager.h"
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
               "usage: library_host --interface NAME [--features none|app] [--seconds S]\n");
  return 2;
}

class HostDelegate final : public kst::KestroviaDelegate {
 public:
  bool kestroviaStatusChanged(int status) override {
    printLine("status " + std::to_string(status));
    return true;
  }
  std::optional<bool> showSDKAlertForType(int) override { return false; }
  bool alertFromSDK(const std::string& title, const std::string& message, int type) override {
    printLine("alert type=" + std::to_string(type) + " title=\"" + title + "\" message=\"" +
              message + "\"");
    return true;
  }
};

}  // namespace

int main(int argc, char** argv) {
  std::string interface, features = "none";
  double seconds = 0;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    const bool hasValue = i + 1 < argc;
    if (arg == "--interface" && hasValue) {
      interface = argv[++i];
    } else if (arg == "--features" && hasValue) {
      features = argv[++i];
    } else if (arg == "--seconds" && hasValue) {
      auto parsed = kst::tools::parseSeconds(argv[++i]);
      if (!parsed) return usage();
      seconds = *parsed;
    } else {
      return usage();
    }
  }
  if (interface.empty() || (features != "none" && features != "app")) return usage();
  const auto folders = kst::tools::privateFolders("kst-library-host");
  if (folders.empty()) {
    std::perror("library_host: private folder");
    return 1;
  }

  kst::tools::stopOnSignals();

  auto& settings = kst::Settings::standard();
  settings.set(kst::KSTNRendererCapabilitiesManager::kDownloadURLKey, "");
  settings.set(kst::KSTNLogger::kRemoteLogURLKey, "");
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
        "KestroviaButtonNeedsLayoutNotification"})
    center.addObserver(&observer, name,
                       [](const kst::Notification& n) { printLine("notification " + n.name); });
  kst::KSTNServiceManager::defaultManager().setServiceObserver(
      [](const std::string& service) { printLine("service " + service + " started"); });

  auto delegate = std::make_shared<HostDelegate>();
  std::shared_ptr<kst::FeatureProtocol> flags;
  if (features == "app")
    flags = std::make_shared<kst::Features>();
  else
    flags = std::make_shared<kst::FeatureFlags>();
  kst::MainQueue::sync([&] { kst::Kestrovia::startWithDelegate(delegate, flags); });

  kst::tools::runUntilStopped(seconds);

  kst::MainQueue::sync([] { kst::KestroviaPrivate::sharedInstance().terminateAllServices(); });
  settings.synchronize();
  std::error_code ec;
  std::filesystem::remove_all(folders, ec);
  return 0;
}
