// The UPnP discovery service: the one owner of the UPnP engine, its control
// point (started without a search of its own) and the media-controller
// bridge. It sets the User-Agent, re-inspects the renderers the registry
// accepted before ("KnownUPnPDevices"), and sends the one search pass that
// finds renderers, Roku players and DIAL devices; everything that answers
// reaches the registry through the bridge. The remembered descriptions are
// fetched without the control point's delay and the start's search pass
// waits for them (up to kKnownDevicesWaitNs), so they go out first.
//
// start/stop run under the service manager's lock; the inspections, the
// search pass of the start and every access to the remembered devices run
// on the serial queue "com.kestrovia.upnpmanager".
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "KSTNDLNA/UPnP/NPT_HttpUrl.h"
#include "KSTNDLNA/UPnP/PLT_CtrlPoint.h"
#include "KSTNDLNA/UPnP/PLT_UPnP.h"
#include "platform/EventLoop.h"

namespace kst {

class KSTNMediaController;

class KSTNUPnPService {
 public:
  static constexpr const char* kUserAgent = "Kestrovia";

  KSTNUPnPService();
  ~KSTNUPnPService();
  KSTNUPnPService(const KSTNUPnPService&) = delete;
  KSTNUPnPService& operator=(const KSTNUPnPService&) = delete;

  // Sets the User-Agent and starts the engine; a failed start is ignored.
  void Start();
  void Stop();
  // One pass: the five targets, or the preferred device's UUID in extension mode.
  void SearchForRenderers();
  void SearchForMediaServers();
  void InspectDevice(const std::string& location, const std::string& uuid,
                     int64_t delayNs = upnp::PLT_CtrlPoint::kDescriptionDelayNs);
  bool IsInspecting(const std::string& uuid) const;
  const std::shared_ptr<KSTNMediaController>& GetMediaController() const {
    return mediaController_;
  }

 private:
  upnp::NPT_HttpUrl ssdpGroup_{"http://239.255.255.250:1900/*"};
  upnp::PLT_UPnP upnp_;
  std::shared_ptr<upnp::PLT_CtrlPoint> ctrlPoint_;
  std::shared_ptr<KSTNMediaController> mediaController_;
};

class KSTNUPnPServiceWrapper {
 public:
  static constexpr const char* kKnownDevicesKey = "KnownUPnPDevices";
  static constexpr const char* kQueueLabel = "com.kestrovia.upnpmanager";
  // Any LAN host can announce endless UUIDs: the oldest remembered device goes beyond this.
  static constexpr size_t kMaxRememberedDevices = 64;
  // How long the start's search pass waits for the remembered devices' fetches.
  static constexpr int64_t kKnownDevicesWaitNs = 1 * kNsPerSec;
  // The search targets of one pass, in order.
  static const std::vector<std::string>& searchTargets();

  // The service manager's discovery service.
  static KSTNUPnPServiceWrapper& sharedUPnPServiceWrapper();

  KSTNUPnPServiceWrapper();
  ~KSTNUPnPServiceWrapper();
  KSTNUPnPServiceWrapper(const KSTNUPnPServiceWrapper&) = delete;
  KSTNUPnPServiceWrapper& operator=(const KSTNUPnPServiceWrapper&) = delete;

  void start();
  void stop();
  void searchForRenderers();
  void stopLookingForRenderers();
  // The remembered devices inspected again, without a search.
  void lookForKnownDevices();
  void inspectDeviceFromPortScannerWithUUID(const std::string& uuid, const std::string& url);
  // Asynchronous on the queue; persisted right away (the settings store
  // debounces its writes) and again at stop. Devices without a location
  // (relay devices) are not remembered.
  void rememberUPnPDeviceWithUUID(const std::optional<std::string>& uuid,
                                  const std::optional<std::string>& location,
                                  const std::optional<std::string>& modelName,
                                  const std::optional<std::string>& friendlyName);
  std::shared_ptr<KSTNMediaController> mediaController() const;
  // Tests: the remembered devices, read on the queue.
  nlohmann::json rememberedDevices();

 private:
  // On the queue: fetches each remembered description at once; the UUIDs fetched.
  std::vector<std::string> inspectKnownDevices();
  // On the queue: the search pass once none of `uuids` is still being fetched, or at `deadlineNs`.
  void searchAfterInspections(std::vector<std::string> uuids, int64_t deadlineNs);

  std::unique_ptr<KSTNUPnPService> upnpManager_;
  nlohmann::json rememberedDevices_ = nlohmann::json::object();  // queue only
  std::vector<std::string> rememberedOrder_;                     // oldest first; queue only
  TimerHandle pendingSearch_;                                    // queue only
  std::unique_ptr<SerialQueue> queue_;
};

}  // namespace kst
