// The registry of the DIAL devices the UPnP control point finds. Amazon Fire
// TVs seen over DIAL ("FIRETVDIAL") are handed to the renderer registry;
// every other DIAL device is only kept.
//
// Called on UPnP worker threads, possibly several at once: one lock guards
// the list. The renderer registry is reached by a post to the main queue,
// never waited for.
#pragma once

#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "KSTNModel/DialDevice.h"

namespace kst {

class DialFinder : public DialDeviceDelegate, public std::enable_shared_from_this<DialFinder> {
 public:
  // Any LAN host can announce endless UUIDs: the oldest entry goes beyond this.
  static constexpr size_t kMaxDevices = 64;

  static std::shared_ptr<DialFinder> onlyInstance();

  // A device record made by the UPnP bridge (with its DIAL application URL).
  void addDialDevice(const KSTNRendererDevice& device);

  void dialDeviceDetected(const std::shared_ptr<DialDevice>& device, bool isActive) override;
  void dialDeviceDidBecomeActive(const std::shared_ptr<DialDevice>& device) override;
  // No path reports a removal; kept for the delegate interface.
  void dialDeviceRemoved(const std::shared_ptr<DialDevice>& device) override { (void)device; }

  std::shared_ptr<DialDevice> deviceWithUUID(const std::string& uuid) const;
  std::vector<std::shared_ptr<DialDevice>> dialDevices() const;

  // Tests: a fresh registry, not the process's.
  DialFinder() = default;

 private:
  mutable std::mutex mutex_;
  std::vector<std::shared_ptr<DialDevice>> dialDevices_;
};

}  // namespace kst
