// The table of description fetches a device search keeps, the same for the
// UPnP control point and the webOS search: which location is fetched now,
// which waits for a place, which is still in its wait before fetching.
//
// - One fetch at a time at a location.
// - A fetch may first wait (a delay, so that a search pass's answers settle).
//   That wait holds no place: the fetch is admitted when it is due, as if
//   its datagram came then, so that forged locations cannot keep a machine's
//   share full by their number. Past maxDelayed the one due first is
//   admitted at once (a flood shortens the wait, and loses nothing).
// - A known location (DeviceAdmission::isKnownLocation: where the machine
//   holding a UUID proved it) is fetched outside the shares, whatever its
//   machine's other locations hold, maxKnown at once.
// - The others are admitted by DeviceAdmission::admitFetch (each machine's
//   share of the places under way and waiting) and started in the order of
//   DeviceAdmission::nextFetch.
//
// The caller holds its own lock around every call, starts what it is told
// to start, and runs a timer when `timerDue` asks for one. `Item` is what
// the caller keeps with a fetch (the UUID announced, the lease, …).
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "KSTNDLNA/UPnP/DeviceAdmission.h"

namespace kst::upnp {

struct DescriptionFetchPlaces {
  size_t maxUnderWay = 0;   // under way in the shares
  size_t maxWaiting = 0;    // waiting for a place under way
  size_t maxPerSender = 0;  // one machine's share, under way and waiting
  size_t maxKnown = 0;      // under way at known locations, outside the shares
  size_t maxDelayed = 0;    // in their wait before being admitted
};

template <typename Item>
class DescriptionFetches {
 public:
  struct Fetch {
    std::string location;
    std::string sender;  // the location's host
    Item item;
    bool known = false;  // a known location's, outside the shares
  };
  enum class Verdict {
    kAlready,  // one of that location is delayed, waiting or under way
    kDelayed,
    kStarted,  // the caller starts it
    kWaiting,
    kRefused,  // beyond the sender's share, or no place to be had
  };

  DescriptionFetches(const DeviceAdmission& admission, DescriptionFetchPlaces places)
      : admission_(admission), places_(places) {}

  // A fetch of `location` (whose host is `sender`) after `delayNs`. Fetches
  // to start now are appended to `starts` (with a delay, one due first may
  // be, when the delayed ones are past their bound).
  Verdict offer(const std::string& location, std::string sender, Item item, int64_t nowNs,
                int64_t delayNs, std::vector<Fetch>& starts) {
    if (contains(location)) return Verdict::kAlready;
    Fetch fetch{location, std::move(sender), std::move(item), false};
    if (delayNs <= 0) return admit(std::move(fetch), starts);
    const int64_t dueNs = nowNs + delayNs;
    delayedOrder_.emplace(dueNs, location);
    delayed_.emplace(location, Delayed{std::move(fetch), dueNs});
    if (delayed_.size() > places_.maxDelayed) admitFirstDue(starts);
    return Verdict::kDelayed;
  }

  // Admits the delayed fetches due by `nowNs`.
  void admitDue(int64_t nowNs, std::vector<Fetch>& starts) {
    while (!delayedOrder_.empty() && delayedOrder_.begin()->first <= nowNs) admitFirstDue(starts);
  }

  // When the caller's timer is to run next to admit what is due: set when
  // one is needed earlier than any the caller runs already (the caller then
  // starts one for that time and calls timerRan from it).
  std::optional<int64_t> timerDue() {
    if (delayedOrder_.empty()) return std::nullopt;
    const int64_t due = delayedOrder_.begin()->first;
    if (!timers_.empty() && *timers_.begin() <= due) return std::nullopt;
    timers_.insert(due);
    return due;
  }
  void timerRan(int64_t timerNs) { timers_.erase(timerNs); }

  // The fetch of `location` under way ended: it is returned, and the waiting
  // fetches that may start now are appended to `starts`.
  std::optional<Fetch> ended(const std::string& location, std::vector<Fetch>& starts) {
    const auto it = std::find_if(underWay_.begin(), underWay_.end(),
                                 [&](const Fetch& f) { return f.location == location; });
    if (it == underWay_.end()) return std::nullopt;
    Fetch fetch = std::move(*it);
    underWay_.erase(it);
    startWaiting(starts);
    return fetch;
  }

  bool contains(const std::string& location) const {
    const auto at = [&](const Fetch& f) { return f.location == location; };
    return delayed_.count(location) || std::any_of(underWay_.begin(), underWay_.end(), at) ||
           std::any_of(waiting_.begin(), waiting_.end(), at);
  }
  // Whether a fetch delayed, waiting or under way satisfies `pred`.
  template <typename Pred>
  bool any(Pred pred) const {
    return std::any_of(underWay_.begin(), underWay_.end(), pred) ||
           std::any_of(waiting_.begin(), waiting_.end(), pred) ||
           std::any_of(delayed_.begin(), delayed_.end(),
                       [&](const auto& d) { return pred(d.second.fetch); });
  }
  size_t underWay() const { return underWay_.size(); }
  size_t waiting() const { return waiting_.size(); }
  size_t delayed() const { return delayed_.size(); }

  void clear() {
    underWay_.clear();
    waiting_.clear();
    delayed_.clear();
    delayedOrder_.clear();
    timers_.clear();
  }

 private:
  struct Delayed {
    Fetch fetch;
    int64_t dueNs = 0;
  };

  size_t knownUnderWay() const {
    return static_cast<size_t>(
        std::count_if(underWay_.begin(), underWay_.end(), [](const Fetch& f) { return f.known; }));
  }

  // Under way in the shares, then waiting, oldest first, as DeviceAdmission sees them.
  std::vector<DeviceAdmission::Fetch> table() const {
    std::vector<DeviceAdmission::Fetch> fetches;
    fetches.reserve(underWay_.size() + waiting_.size());
    for (const auto& f : underWay_)
      if (!f.known) fetches.push_back({f.sender, true});
    for (const auto& f : waiting_) fetches.push_back({f.sender, false});
    return fetches;
  }

  Verdict admit(Fetch fetch, std::vector<Fetch>& starts) {
    if (admission_.isKnownLocation(fetch.location) && knownUnderWay() < places_.maxKnown) {
      fetch.known = true;
      underWay_.push_back(fetch);
      starts.push_back(std::move(fetch));
      return Verdict::kStarted;
    }
    const auto fetches = table();
    const auto admitted = admission_.admitFetch(
        fetches, fetch.sender, {places_.maxUnderWay, places_.maxWaiting, places_.maxPerSender});
    switch (admitted.verdict) {
      case DeviceAdmission::FetchVerdict::kStart:
        underWay_.push_back(fetch);
        starts.push_back(std::move(fetch));
        return Verdict::kStarted;
      case DeviceAdmission::FetchVerdict::kWait:
        if (admitted.displace)
          waiting_.erase(
              waiting_.begin() +
              static_cast<ptrdiff_t>(*admitted.displace - (fetches.size() - waiting_.size())));
        waiting_.push_back(std::move(fetch));
        return Verdict::kWaiting;
      case DeviceAdmission::FetchVerdict::kRefused:
        break;
    }
    return Verdict::kRefused;
  }

  void admitFirstDue(std::vector<Fetch>& starts) {
    const auto first = delayedOrder_.begin();
    const auto it = delayed_.find(first->second);
    Fetch fetch = std::move(it->second.fetch);
    delayed_.erase(it);
    delayedOrder_.erase(first);
    (void)admit(std::move(fetch), starts);
  }

  void startWaiting(std::vector<Fetch>& starts) {
    while (underWay_.size() - knownUnderWay() < places_.maxUnderWay && !waiting_.empty()) {
      const auto fetches = table();
      const auto next = admission_.nextFetch(fetches);
      if (!next) return;
      const auto at =
          waiting_.begin() + static_cast<ptrdiff_t>(*next - (fetches.size() - waiting_.size()));
      Fetch fetch = std::move(*at);
      waiting_.erase(at);
      underWay_.push_back(fetch);
      starts.push_back(std::move(fetch));
    }
  }

  const DeviceAdmission& admission_;
  const DescriptionFetchPlaces places_;
  std::vector<Fetch> underWay_;  // oldest first
  std::deque<Fetch> waiting_;    // oldest first
  std::map<std::string, Delayed, std::less<>> delayed_;
  std::multimap<int64_t, std::string> delayedOrder_;
  // When the caller's timers run (each asked for earlier than all before it).
  std::set<int64_t> timers_;
};

}  // namespace kst::upnp
