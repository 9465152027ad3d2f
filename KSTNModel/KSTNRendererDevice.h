// The record of one TV, player or receiver the system can drive.
//
// Discovery, the registry and the drivers create and change records on the
// main queue; the engine's queues and the HTTP server read them. Every field
// is therefore read and written under the record's lock (strings are handed
// out as copies), the flags are atomic, and `connectionPermissionState` is
// observable. Records are shared (`std::shared_ptr`) between the registry and
// whoever holds one. Family drivers derive from this class and override what
// their family answers (`mrType`, `isActive`, `supportsNativePlayer`,
// `supportsNativeHLS`, `isIOSDevice`, `matchesUUID`, `descriptionDict`,
// `initWithProperties`, `alias`).
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "KSTNModel/KSTNCodec.h"
#include "KSTNModel/KSTNPlayerDevice.h"
#include "KSTNModel/KSTNPlayerPresentation.h"
#include "platform/Observable.h"

namespace kst {

class KSTNRendererDevice : public KSTNPlayerDevice, public KSTNPlayerPresentation {
 public:
  using String = std::optional<std::string>;

  static constexpr const char* kIOSUUID = "iOS";
  static constexpr const char* kNilPlaceholder = "nil";
  static constexpr int32_t kDefaultMaxDLNAURLLength = 5000;
  static constexpr int32_t kTizenMaxDLNAURLLength = 255;

  KSTNRendererDevice();
  KSTNRendererDevice(String friendlyName, String modelName, String modelNumber, String location,
                     String uuid, String iconURL);
  ~KSTNRendererDevice() override = default;
  KSTNRendererDevice(const KSTNRendererDevice&) = delete;
  KSTNRendererDevice& operator=(const KSTNRendererDevice&) = delete;

  // Rebuilds the record from what its `descriptionDict` wrote; the base record
  // keeps itself unchanged.
  virtual void initWithProperties(const nlohmann::json& properties);

  // The registry's selected device. The registry lives above this library and
  // installs the provider when it is created; without one there is none.
  static std::shared_ptr<KSTNRendererDevice> currentDevice();
  static void setCurrentDeviceProvider(
      std::function<std::shared_ptr<KSTNRendererDevice>()> provider);

  // ---- KSTNPlayerDevice ----
  String name() const override { return friendlyName(); }
  String uuid() const override;
  std::vector<const KSTNCodec*> supportedCodecs() const override;
  std::vector<std::string> supportedContainers() const override;
  std::vector<std::string> supportedProtocols() const override;
  int deviceType() const override { return kDeviceTypeRenderer; }
  std::optional<ProtocolInfo> protocolInfo() const override;

  // ---- KSTNPlayerPresentation, required ----
  String friendlyName() const override;
  // Also derives `shortName`.
  void setFriendlyName(String value) override;
  String modelName() const override;
  void setModelName(String value) override;
  String modelDescription() const override;
  void setModelDescription(String value) override;
  void setUuid(String value) override;
  String manufacturer() const override;
  void setManufacturer(String value) override;
  bool canControlVolume() const override { return canControlVolume_; }
  void setCanControlVolume(bool value) override { canControlVolume_ = value; }
  bool canMute() const override { return canMute_; }
  void setCanMute(bool value) override { canMute_ = value; }
  String alias() const override;
  void setAlias(String value) override;
  String host() const override;
  void setHost(String value) override;
  // 0 for the local pseudo-device (uuid "iOS"), else 1.
  int32_t mrType() const override;
  void setMrType(int32_t value) override { mrType_ = value; }
  // The base record is always active; the stored flag is only kept.
  bool isActive() const override { return true; }
  void setIsActive(bool value) override { isActive_ = value; }
  std::string resolution() const override;
  void setResolution(std::string value) override;
  String productCap() const override;
  void setProductCap(String value) override;
  bool supportsNativePlayer() const override { return false; }
  void setSupportsNativePlayer(bool) override {}
  bool isCurrentDevice() const override { return isCurrentDevice_; }
  void setIsCurrentDevice(bool value) override { isCurrentDevice_ = value; }
  // YES for a Tizen TV or the alias "FIRETV"; else the stored flag.
  bool supportsNativeHLS() const override;
  void setSupportsNativeHLS(bool value) override { supportsNativeHLS_ = value; }
  String location() const override;
  // Also derives `host` from the URL.
  void setLocation(String value) override;
  double playbackAccelerationMarginSec() const override { return playbackAccelerationMarginSec_; }
  void setPlaybackAccelerationMarginSec(double value) override {
    playbackAccelerationMarginSec_ = value;
  }
  int32_t connectionPermissionState() const override { return connectionPermissionState_.get(); }
  void setConnectionPermissionState(int32_t value) override {
    connectionPermissionState_.set(value);
  }
  // Observers are told on the setter's thread (a driver's socket callback).
  Observable<int32_t>& connectionPermissionStateObservable() { return connectionPermissionState_; }

  // ---- KSTNPlayerPresentation, optional ones the base record answers ----
  String iconURL() const override;
  bool setIconURL(String value) override;
  String applicationURL() const override;
  bool setApplicationURL(String value) override;
  std::optional<bool> isIOSDevice() const override;
  std::optional<bool> matchesUUID(const std::string& uuid) const override;

  // ---- the rest of the record ----
  String modelNumber() const;
  void setModelNumber(String value);
  String manufacturerURL() const;
  void setManufacturerURL(String value);
  String modelURL() const;
  void setModelURL(String value);
  String shortName() const;
  uint64_t priority() const { return priority_; }
  void setPriority(uint64_t value) { priority_ = value; }
  // YES when media URLs go to this renderer through the media proxy.
  bool needsProxy() const;
  void setNeedsProxy(bool value) { needsProxy_ = value; }
  void setSupportedCodecs(std::vector<const KSTNCodec*> value);
  void setSupportedContainers(std::vector<std::string> value);
  void setSupportedProtocols(std::vector<std::string> value);
  void setProtocolInfo(std::optional<ProtocolInfo> value);
  bool useRenderingControlService() const { return useRenderingControlService_; }
  void setUseRenderingControlService(bool value) { useRenderingControlService_ = value; }
  bool hasReceivedServicesData() const { return hasReceivedServicesData_; }
  void setHasReceivedServicesData(bool value) { hasReceivedServicesData_ = value; }
  // The longest media URL the renderer accepts: 255 for Tizen TVs, else the stored value.
  int32_t maxDLNAURLLength() const;
  void setMaxDLNAURLLength(int32_t value) { maxDLNAURLLength_ = value; }

  // Diagnostic and persistence form: 21 string entries (missing values "nil").
  virtual nlohmann::json descriptionDict() const;
  // "KSTNRendererDevice {friendlyName=\"…\", …}"
  virtual std::string description() const;
  virtual const char* className() const { return "KSTNRendererDevice"; }

  // The placeholder "nil" for a missing string, and back.
  static std::string nullToString(const String& s) { return s ? *s : kNilPlaceholder; }
  static String nilOrString(const String& s) {
    return s && *s == kNilPlaceholder ? std::nullopt : s;
  }

 protected:
  // What `setIsActive` and `setMrType` stored, for families whose getters read them.
  bool storedIsActive() const { return isActive_; }
  int32_t storedMrType() const { return mrType_; }
  bool storedSupportsNativeHLS() const { return supportsNativeHLS_; }
  // The host part of a URL text; none when it is no URL or names no host.
  static String hostOfURL(const String& url);

 private:
  static bool tizen(const String& productCap);

  // Every string field, guarded by mutex_.
  mutable std::mutex mutex_;
  String iconURL_, location_, friendlyName_, modelName_, modelNumber_, alias_, uuid_, manufacturer_,
      manufacturerURL_, modelURL_, modelDescription_, productCap_, applicationURL_, shortName_,
      host_;
  std::vector<const KSTNCodec*> supportedCodecs_;
  std::vector<std::string> supportedContainers_, supportedProtocols_;
  std::optional<ProtocolInfo> protocolInfo_;
  std::string resolution_;

  std::atomic<uint64_t> priority_{0};
  std::atomic<bool> needsProxy_{false};
  std::atomic<bool> useRenderingControlService_{false};
  std::atomic<bool> canMute_{false};
  std::atomic<bool> canControlVolume_{false};
  std::atomic<bool> hasReceivedServicesData_{false};
  std::atomic<bool> supportsNativeHLS_{false};
  std::atomic<bool> isCurrentDevice_{false};
  std::atomic<bool> isActive_{false};
  std::atomic<int32_t> mrType_{0};
  std::atomic<int32_t> maxDLNAURLLength_{kDefaultMaxDLNAURLLength};
  Observable<int32_t> connectionPermissionState_{KSTNConnectionPermissionStateNotAsked};
  std::atomic<double> playbackAccelerationMarginSec_{0};
};

}  // namespace kst
