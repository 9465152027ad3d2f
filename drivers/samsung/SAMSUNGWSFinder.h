// The registry of Samsung Tizen receiver-app devices. Once, at creation, it
// downloads the list of model years whose TVs run our receiver app; it turns
// each discovered Tizen renderer of such a year into a SAMSUNGWSDevice (which
// the renderer registry holds in the renderer's place), registers a device
// again once its app is found, removes devices, and forwards the library's
// play, pause, seek, stop and install requests to the right device.
//
// Threads: the registry offers renderers on the main queue or a UPnP thread;
// `WSDevices` is guarded by its own lock, which is never held across a call
// into the registry or a device. Registry calls run on the MainQueue. The
// list download runs on the WorkerPool and publishes the list whole.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "drivers/samsung/SAMSUNGWSDevice.h"

namespace kst {

class KSTNFamilyDriver;

class SAMSUNGWSFinder : public WSDeviceDelegate,
                        public std::enable_shared_from_this<SAMSUNGWSFinder> {
 public:
  using DevicePtr = std::shared_ptr<KSTNRendererDevice>;
  using WSDevicePtr = std::shared_ptr<SAMSUNGWSDevice>;

  // Where the support list is downloaded from: "<endpoint>/<file name>";
  // empty (the default) skips the download, so Tizen TVs stay DLNA renderers.
  static constexpr const char* kSupportListEndpointKey = "samsungSupportListEndpoint";
  static constexpr const char* kTovelinSupportListEndpointKey = "samsungSupportListEndpointTovelin";
  static constexpr const char* kSupportListFile = "samsungNativeAppSupportList_MAC_v2.json";
  static constexpr const char* kTovelinSupportListFile = "samsungNativeAppSupportList_MAC.json";
  static constexpr int64_t kSupportListTimeoutMs = 30'000;

  struct Config {
    SAMSUNGWSDevice::Config device;
    bool tovelin = false;
    bool extension = false;  // the library runs in an app extension
  };
  // The library's: from its feature object.
  static Config libraryConfig();

  // The process's finder, made on first use (the download starts then).
  static std::shared_ptr<SAMSUNGWSFinder> onlyInstance();
  // Tests: a finder of their own; the download starts at once.
  static std::shared_ptr<SAMSUNGWSFinder> create(Config config);

  // ---- the registry's calls ----
  DevicePtr FindNativePlayerOnDevice(const DevicePtr& device);
  WSDevicePtr deviceWithUUID(const std::string& uuid) const;
  WSDevicePtr deviceWithHost(const std::string& host) const;
  WSDevicePtr deviceWithDLNAUUID(const std::string& uuid) const;
  std::vector<WSDevicePtr> activeDevices() const;
  std::vector<WSDevicePtr> devices() const;
  void resetDeviceList();
  void onStop();

  // ---- WSDeviceDelegate ----
  void WSDeviceDetected(const WSDevicePtr& device, bool isActive) override;
  void WSDeviceRemoved(const WSDevicePtr& device) override;
  void WSDeviceDidBecomeActive(const WSDevicePtr& device) override;

  // ---- forwarded requests (main queue) ----
  void playMedia(const std::string& url, const std::string& contentType, const DevicePtr& device);
  void pauseMediaOnDevice(const DevicePtr& device);
  void resumeMediaOnDevice(const DevicePtr& device);
  void seekMedia(uint64_t seconds, const DevicePtr& device);
  void stopMediaOnDevice(const DevicePtr& device);
  void getPositionFromDevice(const DevicePtr& device);
  void installSamsungAppOnDevice(const std::string& host);
  bool isSamsungNativeAppInstalledOnTV(const std::string& host);
  void checkSamsungReceiverAppInstallStatus(const std::string& host,
                                            SAMSUNGWSDevice::BoolBlock completion);

  // ---- the list ----
  bool checkIfAppCanBeInstalledOnDevice(const KSTNRendererDevice& renderer) const;
  std::optional<std::vector<std::string>> samsungNativeAppSupportList() const;
  // A relay TV: a device with "_oon" ids waits in the list for its install
  // check; the relay device itself is returned unchanged.
  DevicePtr createWSDevicefromOON(const DevicePtr& relayDevice);

  explicit SAMSUNGWSFinder(Config config);

 private:
  void downloadSamsungNativeAppSupportFile();
  DevicePtr FindNativePlayerOnDevice_(const DevicePtr& device);
  SamsungRegistry& registry() const;
  template <class F>
  void withDevice(const DevicePtr& device, const char* missing, F request);

  const Config config_;
  mutable std::mutex mutex_;  // the fields below
  std::vector<WSDevicePtr> WSDevices_;
  std::optional<std::vector<std::string>> samsungNativeAppSupportList_;
};

// The family's driver over `finder` (null: the process's).
std::shared_ptr<KSTNFamilyDriver> makeSamsungDriver(
    std::shared_ptr<SAMSUNGWSFinder> finder = nullptr);

}  // namespace kst
