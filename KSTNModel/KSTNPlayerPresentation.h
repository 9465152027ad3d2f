// How the mirroring engine and the screens see a renderer.
//
// The required operations are pure. The optional ones answer "not answered"
// by default (none, or false for operations without a result) so that a caller
// can tell whether the device's family answers them, as it must before relying
// on one; the families of the drivers override what they answer.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace kst {

// `mrType` answers.
enum KSTNMediaRendererType : int32_t {
  KSTNMediaRendererTypeLocal = 0,        // the local pseudo-device
  KSTNMediaRendererTypeDLNA = 1,         // DLNA/UPnP renderer
  KSTNMediaRendererTypeCast = 2,         // Cast receiver
  KSTNMediaRendererTypeRoku = 4,         // Roku player
  KSTNMediaRendererTypeReceiverApp = 5,  // TV driven through a companion receiver app, or DIAL
  KSTNMediaRendererTypeRelay = 7,        // relay (out-of-network) player
};

// `connectionPermissionState` values, set by the drivers as the TV answers pairing.
enum KSTNConnectionPermissionState : int32_t {
  KSTNConnectionPermissionStateAllowed = 0,
  KSTNConnectionPermissionStateNotAllowed = 1,  // not yet allowed, or the TV closed the connection
  KSTNConnectionPermissionStateDenied = 2,
  KSTNConnectionPermissionStateWrongPin = 3,
  KSTNConnectionPermissionStateNotAsked = 4,  // initial value
};

class KSTNPlayerPresentation {
 public:
  // The completion the callers of the receiver-app operations pass.
  using BoolBlock = std::function<void(bool)>;

  virtual ~KSTNPlayerPresentation() = default;

  // ---- required ----
  virtual std::optional<std::string> friendlyName() const = 0;
  virtual void setFriendlyName(std::optional<std::string> value) = 0;
  virtual std::optional<std::string> modelName() const = 0;
  virtual void setModelName(std::optional<std::string> value) = 0;
  virtual std::optional<std::string> modelDescription() const = 0;
  virtual void setModelDescription(std::optional<std::string> value) = 0;
  virtual std::optional<std::string> uuid() const = 0;
  virtual void setUuid(std::optional<std::string> value) = 0;
  virtual std::optional<std::string> manufacturer() const = 0;
  virtual void setManufacturer(std::optional<std::string> value) = 0;
  virtual bool canControlVolume() const = 0;
  virtual void setCanControlVolume(bool value) = 0;
  virtual bool canMute() const = 0;
  virtual void setCanMute(bool value) = 0;
  virtual std::optional<std::string> alias() const = 0;
  virtual void setAlias(std::optional<std::string> value) = 0;
  virtual std::optional<std::string> host() const = 0;
  virtual void setHost(std::optional<std::string> value) = 0;
  virtual int32_t mrType() const = 0;
  virtual void setMrType(int32_t value) = 0;
  virtual bool isActive() const = 0;
  virtual void setIsActive(bool value) = 0;
  virtual std::string resolution() const = 0;
  virtual void setResolution(std::string value) = 0;
  virtual std::optional<std::string> productCap() const = 0;
  virtual void setProductCap(std::optional<std::string> value) = 0;
  virtual bool supportsNativePlayer() const = 0;
  virtual void setSupportsNativePlayer(bool value) = 0;
  virtual bool isCurrentDevice() const = 0;
  virtual void setIsCurrentDevice(bool value) = 0;
  virtual bool supportsNativeHLS() const = 0;
  virtual void setSupportsNativeHLS(bool value) = 0;
  virtual std::optional<std::string> location() const = 0;
  virtual void setLocation(std::optional<std::string> value) = 0;
  virtual double playbackAccelerationMarginSec() const = 0;
  virtual void setPlaybackAccelerationMarginSec(double value) = 0;
  virtual int32_t connectionPermissionState() const = 0;
  virtual void setConnectionPermissionState(int32_t value) = 0;

  // ---- optional: none / false means the device does not answer ----
  // An answered getter whose value is missing also reads as none.
  virtual std::optional<std::string> iconURL() const { return std::nullopt; }
  virtual bool setIconURL(std::optional<std::string>) { return false; }
  virtual std::optional<std::string> applicationURL() const { return std::nullopt; }
  virtual bool setApplicationURL(std::optional<std::string>) { return false; }
  virtual std::optional<bool> doesSupportNativePlayerForDevice() const { return std::nullopt; }
  virtual std::optional<bool> isNativePlayerRequiredForDevice() const { return std::nullopt; }
  virtual bool setContinueWithoutReceiverApp(bool) { return false; }
  virtual std::optional<bool> isIOSDevice() const { return std::nullopt; }
  virtual std::optional<uint64_t> durationToSkipFrameInNanoSec(
      uint64_t /*durationNs*/, uint64_t /*accumulatedSkippedFrameTime*/, uint32_t /*fps*/,
      uint32_t /*maxKeyFrameInterval*/) {
    return std::nullopt;
  }
  // None clears the URL.
  virtual bool setPlaybackURL(std::optional<std::string>) { return false; }
  virtual std::optional<bool> isConnecting() const { return std::nullopt; }
  virtual std::optional<bool> isConnected() const { return std::nullopt; }
  virtual std::optional<bool> isNativeAppConnected() const { return std::nullopt; }
  virtual bool isNativePlayerInstalled(BoolBlock) { return false; }
  virtual bool requestNativePlayerInstallation() { return false; }
  virtual bool launchNativePlayerIfRequired(BoolBlock) { return false; }
  virtual std::optional<bool> isNativePlayerReady() const { return std::nullopt; }
  // For a device that must ask the TV whether its player is ready: the
  // question goes off the main queue and the answer comes back on it. False:
  // the device answers isNativePlayerReady at once.
  virtual bool checkNativePlayerReady(BoolBlock) { return false; }
  virtual std::optional<bool> isConnectionRequired() const { return std::nullopt; }
  virtual std::optional<std::string> getDLNAUUID() const { return std::nullopt; }
  // The application-information message of the TV device manager.
  virtual bool sendAppInformationUpdate(const nlohmann::json&) { return false; }
  virtual bool startWSServer() { return false; }
  virtual std::optional<bool> doesNativePlayerHandleStreamOrientation() const {
    return std::nullopt;
  }
  virtual std::optional<bool> doesNativePlayerNeedOriginalResolution() const {
    return std::nullopt;
  }
  virtual bool doesNativePlayerSupportAds(BoolBlock) { return false; }
  virtual std::optional<double> getDeviceOSVersion() const { return std::nullopt; }
  virtual std::optional<bool> matchesUUID(const std::string&) const { return std::nullopt; }
  virtual std::optional<bool> getIsNativeAppInstallOnDeviceCheckedFlag() const {
    return std::nullopt;
  }
  virtual bool sendPin(const std::string& /*pin*/, BoolBlock) { return false; }
  virtual bool setTVConnectionState(uint8_t) { return false; }
  virtual bool setTVInstallationState(uint8_t) { return false; }
  virtual bool setTVLaunchState(uint8_t) { return false; }
  virtual bool setMediaPlayUrl(std::optional<std::string>) { return false; }
  virtual std::optional<std::string> getPlaybackWebServerInstanceIpAddress() const {
    return std::nullopt;
  }
  virtual std::optional<std::string> getPlaybackWebServerInstancePort() const {
    return std::nullopt;
  }
};

}  // namespace kst
