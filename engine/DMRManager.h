// The application side's keeper of TVs: the supported and other recognised
// TVs, the current TV, and the engine's and encoders' questions about it.
//
// Lives on the main queue (lists and current device change there); the
// questions are answered from any thread. Creating the process-wide instance
// starts the casting library with the engine as its delegate.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "KSTNModel/KSTNRendererDevice.h"
#include "platform/Observable.h"

namespace kst {

class MirroringEngine;
class Settings;

class DMRManager {
 public:
  using DevicePtr = std::shared_ptr<KSTNRendererDevice>;
  using DeviceList = std::vector<DevicePtr>;
  using BoolBlock = std::function<void(bool)>;

  static constexpr const char* kCurrentDeviceChangedNotification =
      "KSTNCurrentDeviceChangedNotification";

  // The process-wide manager; its creation starts the casting library.
  static DMRManager& sharedInstance();

  // A manager for `engine`, which it stops when the current TV vanishes.
  // hardwareEncoderAvailable decides the valid aliases.
  DMRManager(std::weak_ptr<MirroringEngine> engine, bool hardwareEncoderAvailable);
  ~DMRManager();

  Observable<DeviceList> supportedDevices;
  Observable<DeviceList> otherSupportedAliasDevices;
  DevicePtr currentDevice() const;
  void setCurrentDevice(const DevicePtr& device);
  // The current device as an observable, told of each change after the
  // notification, on the setter's thread.
  Observable<DevicePtr> currentDeviceProperty;
  bool supportNativePlayers() const { return supportNativePlayers_; }

  const std::vector<std::string>& validAliasses() const { return validAliasses_; }
  const std::vector<std::string>& otherSupportedAliasValidAliasses() const {
    return otherAliasses_;
  }
  static const std::vector<std::string>& validAliasesForFastSearch();

  // From the registry's list as the façade reports it, or (without one) as
  // the façade lists it now.
  void refreshSupportedDeviceList();
  void refreshSupportedDeviceList(const DeviceList& known);
  void refreshOtherSupportedAliasDeviceList();
  void refreshOtherSupportedAliasDeviceList(const DeviceList& known);

  std::string currentDeviceAlias() const;
  bool isCurrentDeviceCMAF() const;
  bool isCurrentDeviceHLS() const { return false; }
  bool doesCurrentDeviceSupportCodec(int codec, float fps, int height) const;
  bool doesCurrentDeviceSupport4KResolution() const;
  bool doesCurrentDeviceSupportFastSearch() const;
  DevicePtr getSupportedDeviceWithFriendlyName(const std::optional<std::string>& name) const;
  int getSupportedDeviceIndexWithFriendlyName(const std::optional<std::string>& name) const;
  void resumeAmazonFlingController() {}
  void suspendAmazonFlingController() {}

  // Receiver-app and device questions: nil means the current device.
  bool isConnectionRequiredForDevice(const DevicePtr& device) const;
  std::optional<std::string> getDLNAuuidForDevice(const DevicePtr& device) const;
  bool doesNativePlayerExistForDevice(const DevicePtr& device) const;
  bool isNativePlayerRequiredForDevice(const DevicePtr& device) const;
  void isNativePlayerInstalledOnDevice(const DevicePtr& device, const BoolBlock& block) const;
  // Answered on the caller's thread, or on the main queue by a device that asks the TV.
  void isNativePlayerReadyOnDevice(const DevicePtr& device, const BoolBlock& block) const;
  void requestNativePlayerInstallationOnDevice(const DevicePtr& device) const;
  void launchNativePlayerIfRequiredOnDevice(const DevicePtr& device, const BoolBlock& block) const;
  void doesNativePlayerSupportAdsOnDevice(const DevicePtr& device, const BoolBlock& block) const;
  void sendPinToDevice(const DevicePtr& device, const std::string& pin, BoolBlock block) const;
  void disableNativePlayerOnDevice(const DevicePtr& device) const;
  bool doesNativePlayerHandleStreamOrientationOnDevice(const DevicePtr& device) const;
  bool doesNativePlayerNeedOriginalResolutionOnDevice(const DevicePtr& device) const;
  void sendAppInformationUpdateToDevice(const DevicePtr& device) const;
  bool isRokuWithLimitedAccess(const DevicePtr& device) const;

  // The shared settings suite of the application and its extensions.
  static Settings& sharedSettings();

 private:
  // Which webOS column of the codec rules an LG TV reads (kOther: not LG).
  enum class LGColumn { kOther, kWithoutOSVersion, kWithOSVersion };
  // The codec rules for the current device, once the high-FPS and 4K checks passed.
  bool isCodecAllowed(int codec, const std::string& alias, bool samsung, bool lg, bool cast,
                      LGColumn column, const KSTNRendererDevice& device) const;
  DevicePtr deviceOrCurrent(const DevicePtr& device, const char* method) const;

  std::weak_ptr<MirroringEngine> engine_;
  const bool supportNativePlayers_;
  std::vector<std::string> validAliasses_;
  std::vector<std::string> otherAliasses_;
  mutable std::mutex currentMutex_;
  DevicePtr currentDevice_;
  Subscription devicesSubscription_;
};

}  // namespace kst
