/*
 * Counts overlapping network activities in one atomic and posts a notification only when the count
 * leaves 0 or returns to it, so each start needs its own stop.
 */
#include "KSTNCommon/KSTNCore.h"

#include "KSTNCommon/KSTNNotifications.h"

namespace kst {

KSTNCore& KSTNCore::kstnCore() {
  static auto* core = new KSTNCore;  // never destroyed
  return *core;
}

int64_t KSTNCore::didStartNetworkActivity() {
  const int32_t now = networkActivityCounter_.fetch_add(1) + 1;
  if (now == 1) KSTNNotifications::Post(kDidStartNetworkActivityNotification);
  return now;
}

int64_t KSTNCore::didStopNetworkActivity() {
  // The clamp at 0 is part of the same atomic step as the decrement.
  int32_t old = networkActivityCounter_.load();
  // A failed exchange reloads old, so the test against 0 is repeated on the fresh value and racing
  // stops cannot go negative.
  while (old > 0 && !networkActivityCounter_.compare_exchange_weak(old, old - 1)) {
  }
  if (old <= 0) return 0;
  if (old == 1) KSTNNotifications::Post(kDidStopNetworkActivityNotification);
  return old - 1;
}

void KSTNNetworkIndicator::Show() { KSTNCore::kstnCore().didStartNetworkActivity(); }
void KSTNNetworkIndicator::Hide() { KSTNCore::kstnCore().didStopNetworkActivity(); }

}  // namespace kst
