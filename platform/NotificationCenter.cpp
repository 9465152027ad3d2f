/*
 * Matches notifications to observers by exact name and calls their handlers. post() hops to the
 * main queue and delivers there, while enqueue() delivers at once or parks the notification in
 * queued_ until flushQueued() runs. The mutex guards only entries_; queued_ relies on staying on
 * the main queue.
 */
#include "platform/NotificationCenter.h"

#include "platform/MainQueue.h"

namespace kst {

NotificationCenter& NotificationCenter::defaultCenter() {
  static auto* center = new NotificationCenter;  // lives for the process
  return *center;
}

void NotificationCenter::addObserver(const void* owner, const std::string& name, Handler handler) {
  auto e = std::make_shared<Entry>();
  e->owner = owner;
  e->name = name;
  e->handler = std::move(handler);
  std::lock_guard lock(mutex_);
  entries_.push_back(std::move(e));
}

Subscription NotificationCenter::observe(const std::string& name, Handler handler) {
  auto token = std::make_shared<char>();
  addObserver(token.get(), name, std::move(handler));
  // Capturing the token keeps its address, the owner key, from being reused by another observer.
  return Subscription([this, token] { removeObserver(token.get()); });
}

void NotificationCenter::removeObserver(const void* owner) {
  std::lock_guard lock(mutex_);
  std::erase_if(entries_, [&](const auto& e) {
    if (e->owner != owner) return false;
    // deliver() may already hold this entry in its own list, where erasing it here has no effect.
    e->alive = false;
    return true;
  });
}

void NotificationCenter::removeObserver(const void* owner, const std::string& name) {
  std::lock_guard lock(mutex_);
  std::erase_if(entries_, [&](const auto& e) {
    if (e->owner != owner || e->name != name) return false;
    e->alive = false;
    return true;
  });
}

void NotificationCenter::post(Notification notification) {
  MainQueue::post([this, n = std::move(notification)] { deliver(n); });
}

void NotificationCenter::enqueue(Notification notification, PostingStyle style) {
  // With A, B queued, enqueuing A again leaves B, A: the newest payload, at the back.
  std::erase_if(queued_, [&](const Notification& q) { return q.name == notification.name; });
  if (style == PostingStyle::Now) {
    deliver(notification);
    return;
  }
  queued_.push_back(std::move(notification));
  // One flush per enqueue: later ones find nothing left, and no flag can go stale.
  MainQueue::get().postAtEndOfTurn([this] { flushQueued(); });
}

void NotificationCenter::flushQueued() {
  // Emptied before delivery, so a handler that enqueues does not alter the list being walked.
  auto pending = std::move(queued_);
  queued_.clear();
  for (const auto& n : pending) deliver(n);
}

void NotificationCenter::deliver(const Notification& notification) {
  std::vector<std::shared_ptr<Entry>> targets;
  {
    // Handlers run after the lock is released, so they can add or remove observers without
    // deadlock; ones added meanwhile miss this notification.
    std::lock_guard lock(mutex_);
    for (const auto& e : entries_)
      if (e->name == notification.name) targets.push_back(e);
  }
  for (const auto& e : targets)
    if (e->alive) e->handler(notification);
}

}  // namespace kst
