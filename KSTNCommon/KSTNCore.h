// The counter of running network activities: announces the first start and the last stop.
#pragma once

#include <atomic>
#include <cstdint>

namespace kst {

class KSTNCore {
 public:
  static constexpr const char* kDidStartNetworkActivityNotification =
      "KSTNDidStartNetworkActivityNotification";
  static constexpr const char* kDidStopNetworkActivityNotification =
      "KSTNDidStopNetworkActivityNotification";

  static KSTNCore& kstnCore();

  // Any thread. Return the counter after the change.
  int64_t didStartNetworkActivity();
  // Never below 0: a stop at 0 changes nothing and posts nothing.
  int64_t didStopNetworkActivity();

  int32_t networkActivityCount() const { return networkActivityCounter_.load(); }

 private:
  KSTNCore() = default;
  std::atomic<int32_t> networkActivityCounter_{0};
};

// Counts one start, respectively one stop, of network activity; nothing else.
class KSTNNetworkIndicator {
 public:
  static void Show();
  static void Hide();
};

}  // namespace kst
