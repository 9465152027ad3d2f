// The TVs whose start sequence is under way: an app's install check or launch
// of its receiver app, the engine's start. They connect back to our servers
// before they are current, so they keep the current TV's share of the
// connections (ConnectionAdmission). A mark lasts kHoldNs from the
// sequence's last step, or until another TV is picked (the engine's device
// manager clears it); at most kMaxDevices are marked, the oldest goes first.
//
// Thread-safe: marked on the main queue, read by the servers' threads.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "KSTNModel/KSTNRendererDevice.h"
#include "platform/Clock.h"

namespace kst {

class KSTNStartingTVs {
 public:
  static constexpr int64_t kHoldNs = 120 * kNsPerSec;
  static constexpr size_t kMaxDevices = 4;

  // A step of the start sequence of `device`, a TV of the device list.
  static void noteStep(const std::shared_ptr<KSTNRendererDevice>& device);
  // Its sequence has ended: the TV is no longer the one picked.
  static void clear(const KSTNRendererDevice& device);
  static std::vector<std::shared_ptr<KSTNRendererDevice>> devices();
  // The hosts of those devices.
  static std::vector<std::string> hosts();
  // Whether the current TV or one of those is the device of any of `uuids`,
  // or is at `host` (empty: not matched by host): a device the searches keep
  // whatever fills their tables.
  static bool isCurrentOrStarting(std::span<const std::string> uuids, std::string_view host);
};

}  // namespace kst
