// The UPnP discovery service: the one owner of the UPnP engine, its control
// point (started without a search of its own) and the media-controller
// bridge. It sets the User-Agent, re-inspects the renderers the registry
// accepted before ("KnownUPnPDevices"), and sends the one search pass that
// finds renderers, Roku players and DIAL devices; everything that answers
// reaches the registry through the bridge. The remembered descriptions are
// fetched without the control point's delay and the start's search pass
// waits for them (up to kKnownDevicesWaitNs), so they go out first; one not
// listed yet is asked again every kKnownDevicesRetryNs until it answers or
// the search pass's answers are in (kKnownDevicesRetryForNs).
//
// A remembered device keeps the machine that proved its UUID ("Machine":
// "ll:<link-layer address>", or the address of a routed host): at the start
// each is handed to the control point as its UUID's holder, so that another
// machine's copy never takes a TV's place while the TV answers, and another
// machine's copy never overwrites the record. The list is shared by
// machine: past kMaxRememberedDevices the oldest record of the machine
// remembered for the most goes, the selected TV last (KSTNRememberedDevices,
// which the webOS search's record shares).
//
// start/stop run under the service manager's lock; the inspections, the
// search pass of the start and every access to the remembered devices run
// on the serial queue "com.kestrovia.upnpmanager".
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "KSTNDLNA/Control/KSTNRememberedDevices.h"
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
  bool IsListed(const std::string& uuid) const;
  std::string MachineOf(std::string_view ip) const;
  void RememberHolder(const std::string& uuid, const std::string& machine,
                      const std::string& location);
  // `ip` is on the machine that holds `uuid` (see PLT_CtrlPoint::IsHolder).
  bool IsHolder(const std::string& uuid, const std::string& ip) const;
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
  static constexpr int64_t kKnownDevicesRetryNs = 5 * kNsPerSec;
  static constexpr int64_t kKnownDevicesRetryForNs = 30 * kNsPerSec;
  // The machine of a device's address (see PLT_CtrlPoint::MachineOf); tests give their own.
  using MachineOf = std::function<std::string(std::string_view ip)>;
  // The search targets of one pass, in order.
  static const std::vector<std::string>& searchTargets();

  // The service manager's discovery service.
  static KSTNUPnPServiceWrapper& sharedUPnPServiceWrapper();

  explicit KSTNUPnPServiceWrapper(MachineOf machineOf = {});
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
  // Tests: `ip` is on the machine that holds `uuid` for the control point.
  bool isHolder(const std::string& uuid, const std::string& ip) const;

 private:
  // On the queue: fetches each remembered description at once (those not
  // listed, with `unlistedOnly`); the UUIDs fetched.
  std::vector<std::string> inspectKnownDevices(bool unlistedOnly = false);
  // On the queue: asks the remembered devices not listed yet again until `untilNs`.
  void retryKnownDevices(int64_t untilNs);
  // On the queue: the search pass once none of `uuids` is still being fetched, or at `deadlineNs`.
  void searchAfterInspections(std::vector<std::string> uuids, int64_t deadlineNs);

  std::unique_ptr<KSTNUPnPService> upnpManager_;
  MachineOf machineOf_;
  KSTNRememberedDevices remembered_;  // queue only
  TimerHandle pendingSearch_;         // queue only
  TimerHandle pendingRetry_;          // queue only
  std::unique_ptr<SerialQueue> queue_;
};

}  // namespace kst
