// The process's notification center: literal names, an optional object and a
// user-info map, always delivered on the main queue.
//
// Observers are keyed by an owner pointer (removeObserver(owner)) or held by
// a Subscription. The center does not own observers; an observer removes
// itself before it goes away. Registration is safe from any thread.
#pragma once

#include <any>
#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/Observable.h"

namespace kst {

using UserInfo = std::map<std::string, std::any>;

struct Notification {
  std::string name;
  std::any object;
  UserInfo userInfo;

  template <class T>
  const T* objectAs() const {
    return std::any_cast<T>(&object);
  }
  template <class T>
  const T* info(const std::string& key) const {
    auto it = userInfo.find(key);
    return it == userInfo.end() ? nullptr : std::any_cast<T>(&it->second);
  }
};

enum class PostingStyle { Now, AsSoonAsPossible };

class NotificationCenter {
 public:
  using Handler = std::function<void(const Notification&)>;

  static NotificationCenter& defaultCenter();

  void addObserver(const void* owner, const std::string& name, Handler handler);
  [[nodiscard]] Subscription observe(const std::string& name, Handler handler);
  void removeObserver(const void* owner);
  void removeObserver(const void* owner, const std::string& name);

  // From any thread: hops to the main queue, then delivers now.
  void post(Notification notification);

  // Main queue only. Both first drop every queued notification of the same
  // name (coalescing). Now delivers before returning; AsSoonAsPossible
  // delivers once the main queue's current turn has ended.
  void enqueue(Notification notification, PostingStyle style);
  // Main queue only: delivers to the current observers of its name.
  void deliver(const Notification& notification);

 private:
  struct Entry {
    const void* owner;
    std::string name;
    Handler handler;
    std::atomic<bool> alive{true};
  };
  void flushQueued();

  std::mutex mutex_;
  std::vector<std::shared_ptr<Entry>> entries_;
  // Main queue only.
  std::vector<Notification> queued_;
};

}  // namespace kst
