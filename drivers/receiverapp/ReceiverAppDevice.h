// What the receiver-app WebSocket server needs of a device whose companion
// receiver app connects back to it (the Samsung Tizen, LG webOS and Fire TV
// devices implement it beside KSTNRendererDevice), and the finder look-ups
// through which apps of devices that are not current are heard.
//
// The app-information update goes through KSTNPlayerPresentation's
// sendAppInformationUpdate. The server calls both on the main queue only.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace kst {

class KSTNRendererDevice;

enum class ReceiverAppFamily { kSamsung, kLG, kFireTV };

class ReceiverAppDevice {
 public:
  virtual ~ReceiverAppDevice() = default;

  virtual ReceiverAppFamily receiverAppFamily() const = 0;
  // A status object from the device's app (null when the envelope carried none).
  virtual void processMessage(const nlohmann::json& message) = 0;
  // Samsung: the server was stopped while this device was current.
  virtual void wsServerSocketClosed() {}
  // Samsung and Fire TV: the stored closure that publishes the address and
  // launches the app; run at every server start while the device is current
  // and kept. None while nothing is stored.
  virtual std::function<void()> socketServerReady() const { return nullptr; }
  // LG: the address the app speaks from when it differs from the TV's own.
  virtual std::optional<std::string> alternateHost() const { return std::nullopt; }
  virtual void setAlternateHost(const std::string& host) { (void)host; }
  virtual bool isReceiverAppLaunched() const { return false; }
};

// The LG and Fire TV finders' look-ups; their issues install the real ones.
// The defaults find nothing.
class ReceiverAppFinders {
 public:
  virtual ~ReceiverAppFinders() = default;
  virtual std::shared_ptr<KSTNRendererDevice> lgDeviceWithHost(const std::string& host) {
    (void)host;
    return nullptr;
  }
  virtual void lgDeviceDidBecomeActive(const std::shared_ptr<KSTNRendererDevice>& device) {
    (void)device;
  }
  // Through the registry's selection (silent NO).
  virtual void setCurrentDeviceWithUUID(const std::string& uuid) { (void)uuid; }
  virtual std::shared_ptr<KSTNRendererDevice> fireTVDeviceWithUUID(const std::string& uuid) {
    (void)uuid;
    return nullptr;
  }
  virtual std::shared_ptr<KSTNRendererDevice> fireTVDeviceWithHost(const std::string& host) {
    (void)host;
    return nullptr;
  }
};

}  // namespace kst
