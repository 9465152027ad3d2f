// Observable property: the stand-in for key-value observation.
//
// Observers are told on the setter's thread, after the value has changed,
// of every set (equal values included: a repeated position report is still a
// report). A Subscription removes its observer when it goes away.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <utility>

namespace kst {

class Subscription {
 public:
  Subscription() = default;
  explicit Subscription(std::function<void()> cancel) : cancel_(std::move(cancel)) {}
  Subscription(Subscription&& o) noexcept : cancel_(std::exchange(o.cancel_, nullptr)) {}
  Subscription& operator=(Subscription&& o) noexcept {
    if (this != &o) {
      reset();
      cancel_ = std::exchange(o.cancel_, nullptr);
    }
    return *this;
  }
  Subscription(const Subscription&) = delete;
  Subscription& operator=(const Subscription&) = delete;
  ~Subscription() { reset(); }

  void reset() {
    if (cancel_) std::exchange(cancel_, nullptr)();
  }

 private:
  std::function<void()> cancel_;
};

template <class T>
class Observable {
 public:
  // newValue, oldValue
  using Observer = std::function<void(const T&, const T&)>;

  Observable() : state_(std::make_shared<State>()) {}
  explicit Observable(T initial) : state_(std::make_shared<State>()) {
    state_->value = std::move(initial);
  }
  Observable(const Observable&) = delete;
  Observable& operator=(const Observable&) = delete;

  T get() const {
    std::lock_guard lock(state_->mutex);
    return state_->value;
  }

  void set(T value) {
    T old;
    std::vector<std::shared_ptr<Observer>> observers;
    {
      std::lock_guard lock(state_->mutex);
      old = std::exchange(state_->value, value);
      for (auto& [id, fn] : state_->observers) observers.push_back(fn);
    }
    for (auto& fn : observers) (*fn)(value, old);
  }

  // With `initial`, the observer is told the current value at once (old == new).
  [[nodiscard]] Subscription observe(Observer observer, bool initial = false) {
    auto fn = std::make_shared<Observer>(std::move(observer));
    uint64_t id;
    T current;
    {
      std::lock_guard lock(state_->mutex);
      id = state_->nextId++;
      state_->observers.emplace(id, fn);
      current = state_->value;
    }
    if (initial) (*fn)(current, current);
    std::weak_ptr<State> weak = state_;
    return Subscription([weak, id] {
      if (auto s = weak.lock()) {
        std::lock_guard lock(s->mutex);
        s->observers.erase(id);
      }
    });
  }

 private:
  struct State {
    std::mutex mutex;
    T value{};
    uint64_t nextId = 1;
    std::map<uint64_t, std::shared_ptr<Observer>> observers;
  };
  std::shared_ptr<State> state_;
};

}  // namespace kst
