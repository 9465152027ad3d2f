// The registry of LG webOS TVs: runs the webOS search, keeps one LGTVWSDevice
// per TV host, merges it with the TV's plain DLNA renderer in the renderer
// registry (whichever is found first), holds a TV's re-registration back while
// a DLNA playback to it is being set up, routes transport requests to the
// device of a host, and knows which webOS releases the receiver app supports.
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

  // Tests: the finder without devices, hold-back, provider or list.
  void resetForTests();

  LGTVWSFinder(const LGTVWSFinder&) = delete;
  LGTVWSFinder& operator=(const LGTVWSFinder&) = delete;

 private:
  LGTVWSFinder() = default;
  void init();
  std::shared_ptr<LGTVWSDevice> lgDevice(const DevicePtr& device) const;
  static void copyDLNAFace(LGTVWSDevice& device, const KSTNRendererDevice& renderer);

  mutable std::mutex listMutex_;  // LGTVWSDevices
  std::vector<std::shared_ptr<LGTVWSDevice>> LGTVWSDevices_;

  mutable std::mutex mutex_;  // the fields below
  std::shared_ptr<SSDPDiscoveryProvider> discoveryManager_;
  std::shared_ptr<LGTVWSDevice> renderingDevice_, pendingDevice_;
  std::shared_ptr<const std::vector<double>> lgNativeAppSupportList_;
};

// The family's driver over `finder` (null: the process's).
std::shared_ptr<KSTNFamilyDriver> makeLGDriver(std::shared_ptr<LGTVWSFinder> finder = nullptr);

}  // namespace kst
