// One GENA subscription of the control point to a service of a device:
// its SID, the sequence number of the last event taken, and its expiry.
// Our own implementation of the UPnP library's event subscriber.
//
// Held by the control point's subscription list and read under its lock.
// It keeps the root device alive, and with it the service.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include "KSTNDLNA/UPnP/PLT_DeviceData.h"

namespace kst::upnp {

class PLT_EventSubscriber {
 public:
  // A "Second-infinite" subscription is renewed as if granted this long.
  static constexpr int64_t kInfiniteTimeoutSec = 300;

  // `timeoutSec` negative: infinite.
  PLT_EventSubscriber(PLT_DeviceDataReference root, PLT_Service* service, std::string sid,
                      int64_t timeoutSec, int64_t nowNs);

  PLT_Service* GetService() const { return service_; }
  const PLT_DeviceDataReference& GetRootDevice() const { return root_; }
  const std::string& GetSID() const { return sid_; }
  uint32_t GetEventKey() const { return eventKey_.load(); }
  void SetEventKey(uint32_t key) { eventKey_.store(key); }
  int64_t GetExpirationTimeNs() const { return expiryNs_.load(); }
  // New expiry: `nowNs` plus the granted time-out.
  void SetTimeout(int64_t timeoutSec, int64_t nowNs);

  // "/" + device UUID + "/" + service ID, each percent-encoded so that a
  // description's text cannot break the CALLBACK header or the path.
  static std::string CallbackPath(const PLT_Service& service);

 private:
  PLT_DeviceDataReference root_;
  PLT_Service* service_;
  std::string sid_;
  // Changed under the control point's lock; atomic for readers without it.
  std::atomic<uint32_t> eventKey_{0};
  std::atomic<int64_t> expiryNs_{0};
};

}  // namespace kst::upnp
