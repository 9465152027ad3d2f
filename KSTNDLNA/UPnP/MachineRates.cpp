#include "KSTNDLNA/UPnP/MachineRates.h"

#include <algorithm>

namespace kst::upnp {

std::shared_ptr<MachineRates> MachineRates::app() {
  // Used by any search until the process ends.
  static const auto instance = std::make_shared<MachineRates>();
  return instance;
}

MachineRates::MachineRates(size_t maxMachines, size_t maxAnswered)
    : maxMachines_(std::max<size_t>(maxMachines, 1)), answered_(maxAnswered) {}

std::string_view MachineRates::keyLocked(std::string_view machine) const {
  if (machine.starts_with("ll:") || machine == kUnknownMachine || machine == kOffLinkMachine)
    return machine;
  if (const auto* linkLayer = answered_.find(machine); linkLayer && !linkLayer->empty())
    return *linkLayer;
  return machine;
}

MachineRates::Machine MachineRates::recordLocked(std::string_view machine) const {
  if (const auto it = machines_.find(machine); it != machines_.end()) return it->second;
  Machine fresh;
  // A machine new here may have been sent requests as one of the unknown
  // senders a moment ago: an address that answered (a routed or local host,
  // without a link-layer address) until it did, and a neighbour until the
  // kernel resolved it (what it sent past its parking's bound was decided
  // at once, among the unknown senders). Its rate goes on from theirs
  // rather than giving it a second burst; with no flood of unknown senders
  // theirs is rested, and so is its own.
  if (machine != kUnknownMachine && machine != kOffLinkMachine)
    if (const auto unknown = machines_.find(kUnknownMachine); unknown != machines_.end())
      fresh.tatNs = unknown->second.tatNs;
  return fresh;
}

void MachineRates::storeLocked(std::string_view machine, const Machine& m) {
  auto it = machines_.find(machine);
  if (it == machines_.end()) {
    // The most rested gets no more than a fresh burst back (none at all
    // when its turns are rested already).
    while (machines_.size() >= maxMachines_ && !byRested_.empty()) {
      const auto rested = byRested_.begin();
      machines_.erase(rested->second);
      byRested_.erase(rested);
    }
    it = machines_.emplace(std::string(machine), m).first;
  } else {
    byRested_.erase({restedNs(it->second), it->first});
    it->second = m;
  }
  byRested_.emplace(restedNs(m), it->first);
}

int64_t MachineRates::nextTurnNs(std::string_view machineOrAddress, int64_t nowNs) const {
  std::lock_guard lock(mutex_);
  const std::string_view machine = keyLocked(machineOrAddress);
  return std::max(nowNs, recordLocked(machine).tatNs - kBurstToleranceNs);
}

bool MachineRates::tryTake(std::string_view machineOrAddress, int64_t nowNs) {
  std::lock_guard lock(mutex_);
  const std::string_view machine = keyLocked(machineOrAddress);
  Machine m = recordLocked(machine);
  if (m.tatNs - kBurstToleranceNs > nowNs) return false;
  m.tatNs = std::max(m.tatNs, nowNs) + kTurnNs;
  storeLocked(machine, m);
  return true;
}

int64_t MachineRates::reserve(std::string_view machineOrAddress, int64_t nowNs, int64_t atNs) {
  std::lock_guard lock(mutex_);
  const std::string_view machine = keyLocked(machineOrAddress);
  Machine m = recordLocked(machine);
  const int64_t at = std::max({atNs, nowNs, m.tatNs - kBurstToleranceNs});
  m.tatNs = std::max(m.tatNs, at) + kTurnNs;
  storeLocked(machine, m);
  return at;
}

std::optional<int64_t> MachineRates::takeSearch(std::string_view machineOrAddress, int64_t nowNs) {
  std::lock_guard lock(mutex_);
  const std::string_view machine = keyLocked(machineOrAddress);
  Machine m = recordLocked(machine);
  if (m.searchTatNs - kSearchToleranceNs > nowNs) return std::nullopt;
  m.searchTatNs = std::max(m.searchTatNs, nowNs) + kSearchIntervalNs;
  // Its datagram is a request as any other, in the same turns.
  const int64_t at = std::max(nowNs, m.tatNs - kBurstToleranceNs);
  m.tatNs = std::max(m.tatNs, at) + kTurnNs;
  storeLocked(machine, m);
  return at;
}

void MachineRates::noteAnswered(std::string_view ip) {
  if (ip.empty()) return;
  std::lock_guard lock(mutex_);
  if (answered_.touch(ip) == nullptr) answered_.see(ip, std::string());
}

bool MachineRates::answered(std::string_view ip) const {
  if (ip.empty()) return false;
  std::lock_guard lock(mutex_);
  return answered_.touch(ip) != nullptr;
}

void MachineRates::resolved(std::string_view ip, std::string_view linkLayerMachine) {
  if (ip.empty() || !linkLayerMachine.starts_with("ll:")) return;
  std::lock_guard lock(mutex_);
  const auto* known = answered_.find(ip);
  if (!known || *known == linkLayerMachine) return;
  // What it was sent under its address counts as its machine's: it gets no
  // second burst under the link-layer address.
  if (const auto it = machines_.find(ip); it != machines_.end()) {
    const Machine asAddress = it->second;
    byRested_.erase({restedNs(asAddress), it->first});
    machines_.erase(it);
    Machine m = recordLocked(linkLayerMachine);
    m.tatNs = std::max(m.tatNs, asAddress.tatNs);
    m.searchTatNs = std::max(m.searchTatNs, asAddress.searchTatNs);
    storeLocked(linkLayerMachine, m);
  }
  answered_.see(ip, std::string(linkLayerMachine));
}

size_t MachineRates::machines() const {
  std::lock_guard lock(mutex_);
  return machines_.size();
}

bool MachineRates::checkInvariants() const {
  std::lock_guard lock(mutex_);
  if (machines_.size() > maxMachines_ || byRested_.size() != machines_.size() ||
      !answered_.checkInvariants())
    return false;
  for (const auto& [machine, m] : machines_)
    if (!byRested_.count({restedNs(m), machine})) return false;
  return true;
}

}  // namespace kst::upnp
