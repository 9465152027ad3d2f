/*
 * Browses for Cast services and turns the results into online and offline reports. A found service
 * is listed as pending and resolved; the result is remembered, made into an OCDevice and passed to
 * the listeners, and a removal looks up that remembered result. The browser's callbacks,
 * resolutions and timers hold the scan's State weakly, so replacing or resetting state_ silences
 * them. mutex_ guards the members and is released before listeners are called.
 */
#include "KSTNDLNA/Tessacast/OCDeviceScanner.h"

#include <algorithm>

#include "KSTNCommon/KSTNLog.h"
#include "platform/MainQueue.h"

namespace kst {

namespace {
const LogSender kSender = LogSender::forClass("OCDeviceScanner");
}

struct OCDeviceScanner::State {
  std::vector<mdns::ServiceKey> pendingServices;
  // The last address each service resolved to, for its removal.
  std::vector<mdns::ResolvedService> resolvedServices;

  // Erases every equal key and does nothing when there is none, so the resolution, the timer and a
  // removal may each call it for the same service.
  void prune(const mdns::ServiceKey& key) { std::erase(pendingServices, key); }
};

// The callbacks capture a plain this. Dropping the State here makes their weak.lock() fail, which
// is why they test it before using this.
OCDeviceScanner::~OCDeviceScanner() { stopScan(); }

bool OCDeviceScanner::startScan() {
  std::unique_ptr<mdns::ServiceBrowser> old;
  std::lock_guard lock(mutex_);
  old = std::move(browser_);
  old.reset();
  auto state = std::make_shared<State>();
  // state_ is the lasting owner of the State. A strong pointer in the callbacks would keep it
  // alive after a stop, and their test would no longer tell an old scan from the current one.
  std::weak_ptr<State> weak = state;
  mdns::ServiceBrowser::Callbacks callbacks;
  callbacks.found = [this, weak](const mdns::ServiceKey& key) {
    if (weak.lock()) serviceFound(key);
  };
  callbacks.removed = [this, weak](const mdns::ServiceKey& key) {
    if (weak.lock()) serviceRemoved(key);
  };
  std::string error;
  browser_ = mdns::ServiceBrowser::browse(kServiceType, "", std::move(callbacks), MainQueue::get(),
                                          &error);
  if (!browser_) {
    // Also drops the state of the scan that was just replaced, so browsing() is false and the
    // pending count is 0 after a failed start.
    state_.reset();
    KSTNLog(kSender, "Cast scan not started: " + error);
    return false;
  }
  state_ = std::move(state);
  return true;
}

// The browser is moved out under the lock and destroyed after it is released. A second call finds
// nothing to stop and logs nothing.
void OCDeviceScanner::stopScan() {
  std::unique_ptr<mdns::ServiceBrowser> old;
  {
    std::lock_guard lock(mutex_);
    old = std::move(browser_);
    state_.reset();
  }
  if (old) {
    old.reset();
    KSTNLog(kSender, "browser search stopped");
  }
}

bool OCDeviceScanner::browsing() const {
  std::lock_guard lock(mutex_);
  return browser_ != nullptr;
}

// Duplicates are not filtered: a listener added twice is called twice for a report, and one
// removeListener takes out both entries. The list keeps its listeners alive.
void OCDeviceScanner::addListener(std::shared_ptr<OCDeviceScannerListener> listener) {
  std::lock_guard lock(mutex_);
  listeners_.push_back(std::move(listener));
}

void OCDeviceScanner::removeListener(const std::shared_ptr<OCDeviceScannerListener>& listener) {
  std::lock_guard lock(mutex_);
  std::erase(listeners_, listener);
}

// Reports walk this copy without the lock, so a listener may add or remove listeners during the
// call. The change counts from the next report.
std::vector<std::shared_ptr<OCDeviceScannerListener>> OCDeviceScanner::listenersCopy() const {
  std::lock_guard lock(mutex_);
  return listeners_;
}

size_t OCDeviceScanner::pendingServiceCount() const {
  std::lock_guard lock(mutex_);
  return state_ ? state_->pendingServices.size() : 0;
}

// Works in two locked steps with the timer set between them. A stop or a new scan may come in that
// gap, so the state is checked again before the service is listed.
void OCDeviceScanner::serviceFound(const mdns::ServiceKey& key) {
  std::weak_ptr<State> weak;
  {
    std::lock_guard lock(mutex_);
    if (!state_ || !browser_) return;
    weak = state_;
  }
  // A resolution that never reports leaves the list when its time is up. The
  // timer is set before the service counts as pending, so whoever sees it
  // pending can count on it leaving.
  MainQueue::postAfter(kResolveTimeoutNs, [this, weak, key] {
    auto s = weak.lock();
    if (!s) return;
    std::lock_guard lock(mutex_);
    s->prune(key);
  });
  std::lock_guard lock(mutex_);
  auto state = weak.lock();
  // Comparing with state_ catches a new scan: the old State may still be alive for a moment, but
  // it is no longer the current one.
  if (!state || state != state_ || !browser_) return;
  state->pendingServices.push_back(key);
  // Called with mutex_ held, and resolved() takes the same non-recursive mutex, so the callback
  // must not run before resolve returns.
  browser_->resolve(key, kResolveTimeoutNs, [this, weak](const mdns::ResolvedService& service) {
    if (weak.lock()) resolved(service);
  });
}

void OCDeviceScanner::resolved(const mdns::ResolvedService& service) {
  {
    std::lock_guard lock(mutex_);
    if (!state_) return;
    state_->prune(service.key);
    auto& known = state_->resolvedServices;
    // Keeps one entry per service: a second resolution with a new address replaces the first.
    std::erase_if(known, [&](const auto& s) { return s.key == service.key; });
    known.push_back(service);
  }
  auto device = deviceFromService(service);
  // An unusable result was still recorded above, but is not reported online. The off-link case is
  // logged; a missing address or port 0 passes silently.
  if (!device) {
    if (!service.onLink)
      KSTNLog(kSender, "Cast receiver \"" + service.key.name + "\" ignored: its address " +
                           service.address + " is not on the link it was seen on");
    return;
  }
  for (const auto& listener : listenersCopy()) listener->deviceDidComeOnline(device);
}

// Reports the device last resolved for the service. If there was none, or it was unusable,
// listeners get one with just the name, so they have to match it by friendlyName. The report is
// made even if the service was not reported online before.
void OCDeviceScanner::serviceRemoved(const mdns::ServiceKey& key) {
  std::shared_ptr<OCDevice> device;
  {
    std::lock_guard lock(mutex_);
    if (!state_) return;
    state_->prune(key);
    auto& known = state_->resolvedServices;
    auto it = std::find_if(known.begin(), known.end(), [&](const auto& s) { return s.key == key; });
    if (it != known.end()) {
      // Built before the erase, which invalidates the iterator.
      device = deviceFromService(*it);
      known.erase(it);
    }
  }
  if (!device) {
    device = std::make_shared<OCDevice>("", 0);
    device->friendlyName = key.name;
  }
  for (const auto& listener : listenersCopy()) listener->deviceDidGoOffline(device);
}

std::shared_ptr<OCDevice> OCDeviceScanner::deviceFromService(const mdns::ResolvedService& service) {
  if (service.address.empty() || service.port == 0 || !service.onLink) return nullptr;
  auto device = std::make_shared<OCDevice>(service.address, service.port);
  device->friendlyName = service.key.name;
  return device;
}

}  // namespace kst
