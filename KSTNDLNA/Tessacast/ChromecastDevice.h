// The renderer device of one Cast receiver (alias "CAST", type 2): its
// identity read from the receiver's description on port 8008, and a
// heartbeat that reports the receiver offline to its delegate (the Cast
// controller) after two failed requests in a row.
//
// Threads: the description and every heartbeat request run on the worker
// pool; the success completion and each next heartbeat go through the main
// queue (its clock spaces the heartbeats). A pending heartbeat holds the
// device until it reports it offline or is stopped.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "KSTNDLNA/Tessacast/OCDevice.h"
#include "KSTNModel/KSTNRendererAliases.h"
#include "KSTNModel/KSTNRendererDevice.h"

namespace kst {

// What a device hands up to whoever drives it; held weakly, so a device
// outliving its controller reports to nobody.
class ChromecastDeviceDelegate {
 public:
  virtual ~ChromecastDeviceDelegate() = default;
  // From a worker.
  virtual void deviceDidGoOffline(const std::shared_ptr<OCDevice>& device) = 0;
  // The application details for the receiver app, as JSON text.
  virtual void sendAppDetails(const std::string& details) = 0;
};

// What the description's "device" element gives (its texts trimmed).
struct CastDeviceDescription {
  // Description bodies are small; anything larger is not one.
  static constexpr size_t kMaxBytes = 64 * 1024;
  static constexpr size_t kMaxTextBytes = 256;

  std::optional<std::string> friendlyName, modelName, manufacturer, udn;
  // Distinct child names of "device" (plus one for text of its own).
  size_t entries = 0;

  // None when the text is no readable XML, over kMaxBytes, or has no
  // root → device element.
  static std::optional<CastDeviceDescription> parse(std::string_view xml);
};

class ChromecastDevice : public KSTNRendererDevice,
                         public std::enable_shared_from_this<ChromecastDevice> {
 public:
  static constexpr std::string_view kAlias = aliases::kCast;
  static constexpr int32_t kType = KSTNMediaRendererTypeCast;
  static constexpr uint16_t kDescriptionPort = 8008;
  static constexpr int64_t kDescriptionTimeoutMs = 5000;
  static constexpr int64_t kHeartbeatTimeoutMs = 1500;
  static constexpr int64_t kHeartbeatIntervalNs = 1'000'000'000;

  using DetailsCompletion = std::function<void(std::shared_ptr<ChromecastDevice>, bool failed)>;

  ChromecastDevice(std::shared_ptr<OCDevice> device,
                   std::weak_ptr<ChromecastDeviceDelegate> delegate);

  // "http://<address>:8008/ssdp/device-desc.xml", an IPv6 address in brackets
  // with its zone as "%25<zone>"; none without an address.
  static std::optional<std::string> descriptionURL(const std::string& ipAddress);

  const std::shared_ptr<OCDevice>& gckDevice() const { return gckDevice_; }
  std::string ipAddress() const { return gckDevice_ ? gckDevice_->ipAddress() : std::string(); }

  // Reads the description; on success fills the identity, starts the
  // heartbeat and calls the completion on the main queue with failed = false.
  // A failed read calls it with true (on a worker); a description without a
  // usable "device" element or without a UDN does not call it.
  void fetchPlayerDetails(DetailsCompletion completion);
  void heartBeat();
  // Ends the heartbeat after its current request (shutdown, tests).
  void stopHeartbeat() { heartbeatStopped_ = true; }
  int64_t heartBeatFailureCount() const { return heartBeatFailureCount_.load(); }

  // Identity values with their fallbacks.
  static std::string extractFriendlyName(const CastDeviceDescription& d);
  static std::string extractModelName(const CastDeviceDescription& d);
  static std::string extractManufacturer(const CastDeviceDescription& d);
  static std::optional<std::string> extractUUID(const CastDeviceDescription& d);

  // Sets "action" to "appupdate" and sends the JSON text to the receiver app.
  bool sendAppInformationUpdate(const nlohmann::json& info) override;
  // The same object, or a Cast device wrapping the same OCDevice.
  bool isEqual(const std::shared_ptr<KSTNRendererDevice>& other) const;

  // ---- KSTNPlayerPresentation ----
  String host() const override { return ipAddress(); }
  int32_t mrType() const override { return kType; }
  bool canControlVolume() const override { return true; }
  bool canMute() const override { return true; }
  bool supportsNativeHLS() const override { return true; }
  String iconURL() const override { return std::nullopt; }
  std::optional<bool> isIOSDevice() const override { return gckDevice_ == nullptr; }
  const char* className() const override { return "ChromecastDevice"; }

 private:
  void applyDescription(const CastDeviceDescription& description);
  void scheduleHeartbeat();

  const std::shared_ptr<OCDevice> gckDevice_;
  const std::weak_ptr<ChromecastDeviceDelegate> delegate_;
  std::atomic<int64_t> heartBeatFailureCount_{0};
  std::atomic<bool> heartbeatStopped_{false};
};

}  // namespace kst
