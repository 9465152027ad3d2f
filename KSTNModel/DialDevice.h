// A DIAL device: a renderer record that UPnP discovery found answering DIAL,
// on which the system's own Fire TV receiver app may run.
//
// Lives on the main queue like every record. Its delegate is the DIAL registry,
// which this device keeps but never calls.
#pragma once

#include <memory>

#include "KSTNModel/KSTNRendererDevice.h"

namespace kst {

class DialDevice;

// Answered by the DIAL registry.
class DialDeviceDelegate {
 public:
  virtual ~DialDeviceDelegate() = default;
  virtual void dialDeviceDetected(const std::shared_ptr<DialDevice>& device, bool isActive) = 0;
  virtual void dialDeviceDidBecomeActive(const std::shared_ptr<DialDevice>& device) = 0;
  virtual void dialDeviceRemoved(const std::shared_ptr<DialDevice>& device) = 0;
};

class DialDevice : public KSTNRendererDevice {
 public:
  // Built from the record UPnP discovery made. `dialAppName` is the DIAL name of
  // the system's own Fire TV receiver app (the feature flags' FireTVDialID,
  // which the caller reads: the flags live above this library).
  DialDevice(const KSTNRendererDevice& device, std::weak_ptr<DialDeviceDelegate> delegate,
             std::string dialAppName);

  // "FIRETVDIAL" for an Amazon device whose model name contains "AFT", else "DIAL".
  void assignAlias();

  int32_t mrType() const override { return KSTNMediaRendererTypeReceiverApp; }
  std::optional<bool> isIOSDevice() const override { return false; }
  bool isActive() const override { return isActiveDialDevice_; }
  String iconURL() const override { return std::nullopt; }
  // The host part of `url`.
  String ipAddress() const;

  nlohmann::json descriptionDict() const override;
  const char* className() const override { return "DialDevice"; }

  // The DIAL service URL (the description's location), none when it was no URL.
  String url() const;
  void setUrl(String value);
  bool isActiveDialDevice() const { return isActiveDialDevice_; }
  // Set by the DIAL registry once the receiver application runs.
  void setIsActiveDialDevice(bool value) { isActiveDialDevice_ = value; }
  String appUrl() const;
  void setAppUrl(String value);
  std::string dialAppName() const;
  void setDialAppName(std::string value);
  std::weak_ptr<DialDeviceDelegate> delegate() const;
  void setDelegate(std::weak_ptr<DialDeviceDelegate> delegate);

 private:
  mutable std::mutex dialMutex_;
  String url_, appUrl_;
  std::string dialAppName_;
  std::weak_ptr<DialDeviceDelegate> delegate_;
  std::atomic<bool> isActiveDialDevice_{false};
};

}  // namespace kst
