// Finds Cast receivers by DNS-SD: browses "_googlecast._tcp", resolves each
// service found (5.0 s at most) and reports a device for it to the listeners;
// reports it gone when the service is withdrawn.
//
// Lives on the main queue: startScan/stopScan are called there and every
// listener call runs there.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "KSTNDLNA/Tessacast/OCDevice.h"
#include "platform/mdns/ServiceBrowser.h"

namespace kst {

class OCDeviceScannerListener {
 public:
  virtual ~OCDeviceScannerListener() = default;
  // Each report is a new device object.
  virtual void deviceDidComeOnline(const std::shared_ptr<OCDevice>& device) = 0;
  // Address "" and port 0 when the service never resolved.
  virtual void deviceDidGoOffline(const std::shared_ptr<OCDevice>& device) = 0;
};

class OCDeviceScanner {
 public:
  static constexpr const char* kServiceType = "_googlecast._tcp";
  static constexpr int64_t kResolveTimeoutNs = 5'000'000'000;

  OCDeviceScanner() = default;
  ~OCDeviceScanner();
  OCDeviceScanner(const OCDeviceScanner&) = delete;
  OCDeviceScanner& operator=(const OCDeviceScanner&) = delete;

  // A new browse; one already running is stopped first. False when the mDNS
  // daemon cannot be reached (logged).
  bool startScan();
  void stopScan();
  bool browsing() const;

  void addListener(std::shared_ptr<OCDeviceScannerListener> listener);
  void removeListener(const std::shared_ptr<OCDeviceScannerListener>& listener);

  // Services found and still resolving.
  size_t pendingServiceCount() const;

  // The device a resolution gives: none when the address is off-link for the
  // interface it was seen on, or the port is 0.
  static std::shared_ptr<OCDevice> deviceFromService(const mdns::ResolvedService& service);

 private:
  struct State;
  void serviceFound(const mdns::ServiceKey& key);
  void serviceRemoved(const mdns::ServiceKey& key);
  void resolved(const mdns::ResolvedService& service);
  std::vector<std::shared_ptr<OCDeviceScannerListener>> listenersCopy() const;

  mutable std::mutex mutex_;
  std::vector<std::shared_ptr<OCDeviceScannerListener>> listeners_;
  std::unique_ptr<mdns::ServiceBrowser> browser_;
  // Per browse, so that a late resolution of an old browse is not reported.
  std::shared_ptr<State> state_;
};

}  // namespace kst
