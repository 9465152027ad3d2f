// The registry of LG webOS TVs: runs the webOS search, keeps one LGTVWSDevice
// per TV host, merges it with the TV's plain DLNA renderer in the renderer
// registry (whichever is found first), holds a TV's re-registration back while
// a DLNA playback to it is being set up, routes transport requests to the
// device of a host, and knows which webOS releases the receiver app supports.
//
// It remembers the TVs the search found across runs ("KnownWebOSDevices",
// KSTNRememberedDevices as the UPnP discovery service keeps "KnownUPnPDevices":
// location, names and the machine that proved the UUID; another machine's copy
// never replaces a record; shared by machine, the selected TV last). Each
// search it starts is first told each record's machine as its UUID's holder.
//
// Threads: found services arrive on description-fetch threads, lost ones on
// listener threads; the registry and the façade call on the main queue. The
// device list has its own lock, and no registry call is made while it is held.
// Registry changes go to the main queue.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "KSTNDLNA/Control/KSTNRememberedDevices.h"
#include "drivers/lg/LGTVWSDevice.h"
#include "drivers/lg/SSDPDiscoveryProvider.h"

namespace kst {

class KSTNFamilyDriver;

class OONDevice;

class LGTVWSFinder final : public DiscoveryProviderDelegate,
                           public LGTVWSDeviceDelegate,
                           public std::enable_shared_from_this<LGTVWSFinder> {
 public:
  using DevicePtr = std::shared_ptr<KSTNRendererDevice>;
  static constexpr const char* kSupportListFile = "lgNativeAppSupportList_MAC.json";
  // Where the support list is fetched from (a folder URL); empty: no download.
  static constexpr const char* kSupportListEndpointKey = "LGNativeAppSupportListEndpoint";
  static constexpr const char* kTovelinSupportListEndpointKey =
      "LGNativeAppSupportListEndpointTovelin";
  static constexpr size_t kMaxSupportListBytes = 64 * 1024;
  static constexpr size_t kMaxSupportListEntries = 1024;
  static constexpr const char* kKnownDevicesKey = "KnownWebOSDevices";
  // Any LAN host can announce endless UUIDs: past this the oldest goes (by machine).
  static constexpr size_t kMaxRememberedDevices = 64;

  // The one finder, created on first use; never released.
  static LGTVWSFinder& onlyInstance();
  static std::shared_ptr<LGTVWSFinder> onlyInstancePtr();

  void startVandrelSearch();
  std::shared_ptr<SSDPDiscoveryProvider> discoveryManager() const;

  std::shared_ptr<LGTVWSDevice> deviceWithHost(const std::string& host) const;
  std::vector<std::shared_ptr<LGTVWSDevice>> devices() const;
  void initStarted(const DevicePtr& device);
  void playStopped(const DevicePtr& device);
  void resetDeviceList();
  std::shared_ptr<LGTVWSDevice> renderingDevice() const;
  std::shared_ptr<LGTVWSDevice> pendingDevice() const;

  // The registry offers every renderer it is about to add.
  DevicePtr FindNativePlayerOnDevice(const DevicePtr& device);

  // ---- routing ----
  void playMedia(const std::string& url, const std::string& contentType, const DevicePtr& device);
  void pauseMediaOnDevice(const DevicePtr& device);
  void resumeMediaOnDevice(const DevicePtr& device);
  void seekMedia(uint64_t position, const DevicePtr& device);
  bool isAppInstalledInDevice(const DevicePtr& device);
  void getPositionFromDevice(const DevicePtr& device);
  void stopMediaOnDevice(const DevicePtr& device);

  // ---- support list ----
  void downloadLGNativeAppSupportFile();
  // Stores the list when `body` is a JSON array within the caps; logs and keeps none otherwise.
  void takeSupportList(const std::string& body);
  // Tests: forget the stored list.
  void clearSupportList();
  std::optional<std::vector<double>> lgNativeAppSupportList() const;
  // The list's numeric entries: numbers and strings holding a decimal number.
  static std::optional<std::vector<double>> readSupportList(const std::string& body);

  // A relay device of an LG TV (from the relay client's strand): an LG device
  // joins the list unless one with that host is there; it is registered
  // when it becomes active.
  void addDeviceFromOON(const std::shared_ptr<OONDevice>& relayDevice);

  // ---- DiscoveryProviderDelegate ----
  void didFindWebOSService(const ServiceDescription& service) override;
  void didLoseWebOSService(const ServiceDescription& service) override;

  // ---- LGTVWSDeviceDelegate ----
  void LGTVWSDeviceRemoved(const std::shared_ptr<LGTVWSDevice>& device) override;
  void LGTVWSDeviceDidBecomeActive(const std::shared_ptr<LGTVWSDevice>& device) override;
  bool isVersionAvailableForNativeApp(double version) override;

  // The remembered TVs, by UUID (read from the settings at first use).
  nlohmann::json rememberedDevices();

  // Tests: the finder without devices, hold-back, provider, list or
  // remembered TVs (read again from the settings at next use).
  void resetForTests();

  LGTVWSFinder(const LGTVWSFinder&) = delete;
  LGTVWSFinder& operator=(const LGTVWSFinder&) = delete;

 private:
  LGTVWSFinder() = default;
  void init();
  std::shared_ptr<LGTVWSDevice> lgDevice(const DevicePtr& device) const;
  static void copyDLNAFace(LGTVWSDevice& device, const KSTNRendererDevice& renderer);
  // Under knownMutex_: the remembered TVs, made at first use.
  KSTNRememberedDevices& knownLocked();

  mutable std::mutex listMutex_;  // LGTVWSDevices
  std::vector<std::shared_ptr<LGTVWSDevice>> LGTVWSDevices_;

  mutable std::mutex mutex_;  // the fields below
  std::shared_ptr<SSDPDiscoveryProvider> discoveryManager_;
  std::shared_ptr<LGTVWSDevice> renderingDevice_, pendingDevice_;
  std::shared_ptr<const std::vector<double>> lgNativeAppSupportList_;

  // Taken before mutex_ and listMutex_ (the record asks the search for
  // machines and the list for the selected TV), never after them.
  std::mutex knownMutex_;
  std::unique_ptr<KSTNRememberedDevices> known_;
};

// The family's driver over `finder` (null: the process's).
std::shared_ptr<KSTNFamilyDriver> makeLGDriver(std::shared_ptr<LGTVWSFinder> finder = nullptr);

}  // namespace kst
