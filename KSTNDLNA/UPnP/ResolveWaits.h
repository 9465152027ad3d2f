// Datagrams of a device search that wait for the kernel to resolve their
// sender before they are decided, the same for the UPnP control point and
// the webOS search. A datagram from a neighbour the kernel may still resolve
// (DeviceAdmission::deferUntilResolved) is parked (ParkedDatagrams: bounded
// in all and per address), released DeviceAdmission::kResolveWaitNs later
// and then decided on what the kernel knows (parked again while the kernel
// still asks for its sender, SenderMachines::kMaxResolveWaitNs at most).
// Past its address's bound a datagram is decided at once, and so is one that
// gives its place: each after the kernel's entry for its sender is read once
// more (DeviceAdmission::lookAgain; for the datagrams past an address's
// bound at most every kLookAgainPastBoundNs an address), so that a sender
// the kernel resolved meanwhile counts as itself.
//
// Thread-safe. The owner gives how to run its timer and how to decide a
// datagram; both are called without the table's lock, on the calling thread.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "KSTNDLNA/UPnP/DeviceAdmission.h"
#include "KSTNDLNA/UPnP/ParkedDatagrams.h"
#include "platform/Clock.h"

namespace kst::upnp {

template <typename T>
class ResolveWaits {
 public:
  // Runs release() after `delayNs`.
  using Schedule = std::function<void(int64_t delayNs)>;
  using Decide = std::function<void(const std::string& address, const T& datagram)>;
  static constexpr int64_t kLookAgainPastBoundNs = 100 * kNsPerMs;

  ResolveWaits(DeviceAdmission& admission, Clock& clock, size_t maxInAll, size_t maxPerAddress,
               Schedule schedule, Decide decide)
      : admission_(admission),
        clock_(clock),
        parked_(maxInAll, maxPerAddress),
        schedule_(std::move(schedule)),
        decide_(std::move(decide)) {}

  // Whether `datagram` from `address` waits (decided later); false: the
  // caller decides it now. `heardAgain`: its sender was heard again before
  // it (see DeviceAdmission::deferUntilResolved).
  bool park(const std::string& address, const T& datagram, bool heardAgain = false) {
    if (!admission_.deferUntilResolved(address, heardAgain)) return false;
    using Verdict = typename ParkedDatagrams<T>::Parked;
    Verdict parked;
    std::optional<std::pair<std::string, T>> released;
    {
      std::lock_guard lock(mutex_);
      parked = parked_.park(address, datagram, clock_.nowNs(), released);
    }
    if (parked == Verdict::kFirst) schedule_(DeviceAdmission::kResolveWaitNs);
    // The one that gave its place is decided now, on what the kernel knows
    // of its sender now.
    if (released) {
      admission_.lookAgain(released->first);
      decide_(released->first, released->second);
    }
    if (parked != Verdict::kNo) return true;
    admission_.lookAgain(address, kLookAgainPastBoundNs);
    return false;
  }

  // The owner's timer ran: what waited its time is decided.
  void release() {
    std::vector<std::pair<std::string, T>> due;
    int64_t next = -1;
    {
      std::lock_guard lock(mutex_);
      due = parked_.takeDue(clock_.nowNs(), DeviceAdmission::kResolveWaitNs, next);
    }
    if (next >= 0) schedule_(std::max<int64_t>(next, 1));
    for (const auto& [address, datagram] : due) {
      // The wait is over: decided with the kernel's answer as it stands now.
      if (park(address, datagram)) continue;
      decide_(address, datagram);
    }
  }

  size_t size() const {
    std::lock_guard lock(mutex_);
    return parked_.size();
  }
  void clear() {
    std::lock_guard lock(mutex_);
    parked_.clear();
  }

 private:
  DeviceAdmission& admission_;
  Clock& clock_;
  mutable std::mutex mutex_;
  ParkedDatagrams<T> parked_;
  const Schedule schedule_;
  const Decide decide_;
};

}  // namespace kst::upnp
