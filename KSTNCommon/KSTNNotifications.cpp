/*
 * Sends every post through one helper, which hops to the main queue, reads the style from the user
 * info and enqueues the notification there. The Post() overloads and PostNotification() therefore
 * always write that key first. Observers skip the hop and are added to or removed from the default
 * centre on the calling thread.
 */
#include "KSTNCommon/KSTNNotifications.h"

#include "platform/MainQueue.h"

namespace kst {
namespace {

void postOnMain(Notification n) {
  MainQueue::post([n = std::move(n)]() mutable {
    // now points into n, so the style has to be worked out before n is moved away.
    const bool* now = n.info<bool>(KSTNNotifications::kPostingStyleKey);
    const PostingStyle style = now && *now ? PostingStyle::Now : PostingStyle::AsSoonAsPossible;
    NotificationCenter::defaultCenter().enqueue(std::move(n), style);
  });
}

}  // namespace

void KSTNNotifications::Post(const std::string& name) { Post(name, std::any(), false); }

void KSTNNotifications::Post(const std::string& name, std::any object) {
  Post(name, std::move(object), false);
}

void KSTNNotifications::Post(const std::string& name, std::any object, bool postNow) {
  postOnMain(Notification{name, std::move(object), {{kPostingStyleKey, postNow}}});
}

void KSTNNotifications::PostNotification(const Notification& notification) {
  Notification copy = notification;
  // Replaces any style the incoming notification carried.
  copy.userInfo[kPostingStyleKey] = false;
  postOnMain(std::move(copy));
}

void KSTNNotifications::RegisterObserver(const void* observer, const std::string& name,
                                         NotificationCenter::Handler handler) {
  NotificationCenter::defaultCenter().addObserver(observer, name, std::move(handler));
}

void KSTNNotifications::UnregisterObserver(const void* observer) {
  NotificationCenter::defaultCenter().removeObserver(observer);
}

void KSTNNotifications::UnregisterObserver(const void* observer, const std::string& name) {
  NotificationCenter::defaultCenter().removeObserver(observer, name);
}

}  // namespace kst
