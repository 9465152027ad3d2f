/*
 * Keeps one process-wide list of marked devices, guarded by gMutex and ordered by latest step,
 * oldest first. noteStep adds or renews a mark, clear removes it, and lapsed marks are dropped
 * whenever noteStep or devices runs. The queries work on the strong references that devices()
 * returns, so calls into a device such as host() happen outside the lock.
 */
#include "KSTNModel/KSTNStartingTVs.h"

#include <algorithm>
#include <mutex>

namespace kst {
namespace {

// The weak pointer keeps a mark from holding its device alive.
struct Mark {
  std::weak_ptr<KSTNRendererDevice> device;
  int64_t untilNs = 0;
};

std::mutex gMutex;
std::vector<Mark>& marks() {
  static auto* list = new std::vector<Mark>;  // read by threads that outlive statics
  return *list;
}

// Under gMutex: the marks still held.
void dropLapsed(int64_t now) {
  std::erase_if(marks(), [&](const Mark& m) { return m.untilNs <= now || m.device.expired(); });
}

}  // namespace

void KSTNStartingTVs::noteStep(const std::shared_ptr<KSTNRendererDevice>& device) {
  if (!device) return;
  const int64_t now = Clock::system().nowNs();
  std::lock_guard lock(gMutex);
  dropLapsed(now);
  auto& list = marks();
  // Removing the old mark first moves a renewed device to the end and stops it from pushing out
  // another one when the list is full.
  std::erase_if(list, [&](const Mark& m) { return m.device.lock() == device; });
  if (list.size() >= kMaxDevices) list.erase(list.begin());
  list.push_back({device, now + kHoldNs});
}

void KSTNStartingTVs::clear(const KSTNRendererDevice& device) {
  std::lock_guard lock(gMutex);
  std::erase_if(marks(), [&](const Mark& m) { return m.device.lock().get() == &device; });
}

std::vector<std::shared_ptr<KSTNRendererDevice>> KSTNStartingTVs::devices() {
  std::vector<std::shared_ptr<KSTNRendererDevice>> out;
  std::lock_guard lock(gMutex);
  dropLapsed(Clock::system().nowNs());
  for (const auto& m : marks())
    if (auto d = m.device.lock()) out.push_back(std::move(d));
  return out;
}

bool KSTNStartingTVs::isCurrentOrStarting(std::span<const std::string> uuids,
                                          std::string_view host) {
  auto records = devices();
  // The current device counts without a mark.
  if (auto current = KSTNRendererDevice::currentDevice()) records.push_back(std::move(current));
  for (const auto& record : records) {
    if (auto at = record->host(); at && !host.empty() && *at == host) return true;
    for (const auto& uuid : uuids)
      if (!uuid.empty() && record->matchesUUID(uuid).value_or(false)) return true;
  }
  return false;
}

std::vector<std::string> KSTNStartingTVs::hosts() {
  std::vector<std::string> out;
  for (const auto& d : devices())
    if (auto host = d->host(); host && !host->empty()) out.push_back(*host);
  return out;
}

}  // namespace kst
