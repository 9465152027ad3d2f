// The process's list of Fire TV devices: merges the DIAL detection of a Fire
// TV, our receiver app's DLNA renderer on it and (with the relay) its relay
// detection into one FireTVDevice, lets the receiver-app server find the
// device a message belongs to and tells the control point which DIAL devices
// it owns.
//
// Threads: DIAL detections arrive on discovery threads, the registry's offers
// and removals and the server's look-ups on the MainQueue. The list has a
// recursive lock (look-ups run inside it); registry changes run on the
// MainQueue, waited for from other threads.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "drivers/firetv/FireTVDevice.h"

namespace kst {

class KSTNFamilyDriver;

class KSTNMediaControllerWrapper;

// One receiver app of our family: its DLNA model name, the alias it gets when
// it is not our own app's, and the setting holding its DIAL application name.
struct FireTVReceiver {
  const char* modelName;
  const char* alias;
  const char* dialNameKey;
  const char* defaultDialName;
};

class OONDevice;

class FireTVFinder final : public FireTVDeviceDelegate,
                           public std::enable_shared_from_this<FireTVFinder> {
 public:
  using DevicePtr = std::shared_ptr<KSTNRendererDevice>;
  static constexpr const char* kRemoteDialNameKey = "FireTVDialAppRemote";
  static constexpr const char* kDefaultRemoteDialName = "com.kestrovia.remote";
  static const std::vector<FireTVReceiver>& receivers();

  static std::shared_ptr<FireTVFinder> onlyInstance();
  // A finder of its own over `registry` with our app's DIAL name (tests).
  static std::shared_ptr<FireTVFinder> makeForRegistry(KSTNMediaControllerWrapper& registry,
                                                       std::string ownDialName);

  // Our app's DIAL application name (the feature flags' FireTVDialID).
  std::string ownDialName() const;
  // Whether a receiver row belongs to our app (its own name, or the remote app's).
  bool isOwnReceiver(const FireTVReceiver& receiver) const;

  void addFireTVDialDevice(const DevicePtr& record);
  // Lists a device without registering it (one of that friendly name makes way).
  void addDevice(const std::shared_ptr<FireTVDevice>& device);
  // MainQueue (the registry): the device to register in place of `record`.
  DevicePtr FindNativePlayerOnDevice(const DevicePtr& record);

  // ---- FireTVDeviceDelegate ----
  void FireTVDeviceDetected(const std::shared_ptr<FireTVDevice>& device, bool isActive) override;
  void FireTVDeviceRemoved(const std::shared_ptr<FireTVDevice>& device) override;
  void FireTVDeviceDidBecomeActive(const std::shared_ptr<FireTVDevice>& device) override;

  void resetDeviceList();
  void removeDeviceWithDLNAUUID(const std::string& uuid);
  bool isFireTVDialDeviceUUID(const std::string& uuid) const;
  std::shared_ptr<FireTVDevice> deviceWithUUID(const std::string& uuid) const;
  std::shared_ptr<FireTVDevice> deviceWithHost(const std::string& host) const;
  std::shared_ptr<FireTVDevice> deviceWithFriendlyName(const std::string& name) const;
  void playMedia(const std::string& url, const std::string& contentType, const DevicePtr& device);
  std::vector<std::shared_ptr<FireTVDevice>> fireTVDevices() const;

  // A relay device whose model is our Fire TV receiver (from the relay
  // client's strand): a "FireTVOON" device joins the list unless the TV is
  // listed with the receiver app already.
  void addDeviceFromOON(const std::shared_ptr<OONDevice>& relayDevice);

 private:
  FireTVFinder(KSTNMediaControllerWrapper* registry, std::optional<std::string> ownDialName)
      : registry_(registry), ownDialName_(std::move(ownDialName)) {}
  KSTNMediaControllerWrapper& registry() const;
  // Runs `task` on the MainQueue and waits for it (at once on the MainQueue).
  static void onMain(const std::function<void()>& task);

  KSTNMediaControllerWrapper* registry_;    // none: the process's
  std::optional<std::string> ownDialName_;  // none: the feature flags'
  mutable std::recursive_mutex mutex_;
  std::vector<std::shared_ptr<FireTVDevice>> fireTVDevices_;
};

// The family's driver over `finder` (null: the process's).
std::shared_ptr<KSTNFamilyDriver> makeFireTVDriver(std::shared_ptr<FireTVFinder> finder = nullptr);

}  // namespace kst
