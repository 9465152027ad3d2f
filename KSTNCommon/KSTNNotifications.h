// How the casting library posts and observes its notifications.
//
// Every post hops to the main queue without waiting and goes through the
// main queue's notification queue, coalesced by name: "post now" delivers at
// once (dropping a queued one of that name), "as soon as possible" once the
// main queue's current turn has ended. The user info of every post carries
// "postingStyle" (true for post-now).
#pragma once

#include <string>

#include "platform/NotificationCenter.h"

namespace kst {

class KSTNNotifications {
 public:
  static constexpr const char* kPostingStyleKey = "postingStyle";

  static void Post(const std::string& name);
  static void Post(const std::string& name, std::any object);
  static void Post(const std::string& name, std::any object, bool postNow);
  // Re-posts a notification as-soon-as-possible, its user info kept.
  static void PostNotification(const Notification& notification);

  // Observers are keyed by their address; they unregister before they go away.
  static void RegisterObserver(const void* observer, const std::string& name,
                               NotificationCenter::Handler handler);
  static void UnregisterObserver(const void* observer);
  static void UnregisterObserver(const void* observer, const std::string& name);
};

}  // namespace kst
