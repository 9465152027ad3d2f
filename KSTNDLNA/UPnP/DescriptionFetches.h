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
// - A machine where nothing accepted the connection at kRefusalsBeforeProbing
//   locations within kRefusalWindowNs (datagrams forged with its address
//   name closed port after closed port) is asked one location at a time,
//   one every kProbeIntervalNs: its locations wait as candidates
//   (kMaxCandidates, the least announced and oldest giving its place), and
//   the one announced most, then the newest, is fetched next. A flood of
//   forged ports, each named once, costs a few connections a second, and a
//   TV that restarts on a new port, whose announcements name it again and
//   again, is asked first. Its known location is fetched as ever.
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
#include <string_view>
#include <tuple>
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
    uint64_t heard = 1;  // datagrams that named it before it was started
    bool answered = false;
  };
  // A machine is asked one location at a time when its connections were
  // refused this often within the window.
  static constexpr size_t kRefusalsBeforeProbing = 8;
  static constexpr int64_t kRefusalWindowNs = 10 * kNsPerSec;
  static constexpr int64_t kProbeIntervalNs = 250 * kNsPerMs;
  // Locations waiting as candidates, of one machine; machines remembered.
  static constexpr size_t kMaxCandidates = 64;
  static constexpr size_t kMaxRefusingMachines = 64;
  enum class Verdict {
    kAlready,  // one of that location is delayed, waiting or under way
    kDelayed,  // in its wait, or waiting for its machine's turn
    kStarted,  // the caller starts it
    kWaiting,
    kRefused,  // beyond the sender's share, or no place to be had
  };

  DescriptionFetches(const DeviceAdmission& admission, DescriptionFetchPlaces places)
      : admission_(admission), places_(places) {}

  // A fetch of `location` (whose host is `sender`) after `delayNs`. Fetches
  // to start now are appended to `starts` (with a delay, one due first may
  // be, when the delayed ones are past their bound).
  // `answered`: the app asks a location that answered already (a move its
  // check believed, a UUID's holder), never kept waiting for its machine's turn.
  Verdict offer(const std::string& location, std::string sender, Item item, int64_t nowNs,
                int64_t delayNs, std::vector<Fetch>& starts, bool answered = false) {
    nowNs_ = std::max(nowNs_, nowNs);
    if (heardAgain(location) || contains(location)) return Verdict::kAlready;
    Fetch fetch{location, std::move(sender), std::move(item), false, 1, answered};
    if (delayNs <= 0) return admit(std::move(fetch), starts);
    const int64_t dueNs = nowNs + delayNs;
    delayedOrder_.emplace(dueNs, location);
    delayed_.emplace(location, Delayed{std::move(fetch), dueNs});
    if (delayed_.size() > places_.maxDelayed) admitFirstDue(starts);
    return Verdict::kDelayed;
  }

  // Admits the delayed fetches due by `nowNs`, and the candidates whose
  // machine's turn has come.
  void admitDue(int64_t nowNs, std::vector<Fetch>& starts) {
    nowNs_ = std::max(nowNs_, nowNs);
    while (!delayedOrder_.empty() && delayedOrder_.begin()->first <= nowNs) admitFirstDue(starts);
    while (!turns_.empty() && turns_.begin()->first <= nowNs) probe(starts);
  }

  // Nothing accepted the connection for `fetch` (ended): counted against
  // its machine, unless it was at a known location.
  void refusedConnection(const Fetch& fetch, int64_t nowNs) {
    if (fetch.known) return;
    nowNs_ = std::max(nowNs_, nowNs);
    const std::string machine = admission_.machineOf(fetch.sender);
    auto it = refusing_.find(machine);
    if (it == refusing_.end()) {
      if (refusing_.size() >= kMaxRefusingMachines) forgetLongestRefusing();
      it = refusing_.emplace(machine, Refusing{}).first;
    }
    auto& times = it->second.refusals;
    times.push_back(nowNs);
    if (times.size() > kRefusalsBeforeProbing) times.pop_front();
  }

  // When the caller's timer is to run next to admit what is due: set when
  // one is needed earlier than any the caller runs already (the caller then
  // starts one for that time and calls timerRan from it).
  std::optional<int64_t> timerDue() {
    if (delayedOrder_.empty() && turns_.empty()) return std::nullopt;
    int64_t due = delayedOrder_.empty() ? turns_.begin()->first : delayedOrder_.begin()->first;
    if (!turns_.empty()) due = std::min(due, turns_.begin()->first);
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
    return delayed_.count(location) || candidateOf_.count(location) ||
           std::any_of(underWay_.begin(), underWay_.end(), at) ||
           std::any_of(waiting_.begin(), waiting_.end(), at);
  }
  // Whether a fetch delayed, a candidate, waiting or under way satisfies `pred`.
  template <typename Pred>
  bool any(Pred pred) const {
    return std::any_of(underWay_.begin(), underWay_.end(), pred) ||
           std::any_of(waiting_.begin(), waiting_.end(), pred) ||
           std::any_of(delayed_.begin(), delayed_.end(),
                       [&](const auto& d) { return pred(d.second.fetch); }) ||
           std::any_of(refusing_.begin(), refusing_.end(), [&](const auto& r) {
             return std::any_of(r.second.candidates.begin(), r.second.candidates.end(),
                                [&](const auto& c) { return pred(c.second.fetch); });
           });
  }
  size_t underWay() const { return underWay_.size(); }
  size_t waiting() const { return waiting_.size(); }
  size_t delayed() const { return delayed_.size(); }
  // Locations waiting for their machine's turn.
  size_t candidates() const { return candidateOf_.size(); }

  // Whether each table holds within its bound, each location is in one
  // table once, and the candidates' and turns' indexes agree (for tests and
  // the fuzz target: O(n log n)). The shares per machine are not checked
  // here: a machine's sender addresses may change after admission.
  bool checkInvariants() const {
    const size_t known = knownUnderWay();
    if (known > places_.maxKnown || underWay_.size() - known > places_.maxUnderWay ||
        waiting_.size() > places_.maxWaiting || delayed_.size() > places_.maxDelayed ||
        delayedOrder_.size() != delayed_.size() || refusing_.size() > kMaxRefusingMachines)
      return false;
    std::set<std::string_view> locations;
    for (const auto& f : underWay_)
      if (!locations.insert(f.location).second) return false;
    for (const auto& f : waiting_)
      if (f.known || !locations.insert(f.location).second) return false;
    for (const auto& [dueNs, location] : delayedOrder_) {
      const auto d = delayed_.find(location);
      if (d == delayed_.end() || d->second.dueNs != dueNs || d->second.fetch.location != location ||
          !locations.insert(location).second)
        return false;
    }
    size_t candidates = 0, turns = 0;
    for (const auto& [machine, r] : refusing_) {
      if (r.refusals.empty() || r.refusals.size() > kRefusalsBeforeProbing ||
          r.candidates.size() > kMaxCandidates || r.ranked.size() != r.candidates.size())
        return false;
      for (const auto& [location, c] : r.candidates) {
        const auto of = candidateOf_.find(location);
        if (of == candidateOf_.end() || of->second != machine || c.fetch.location != location ||
            !r.ranked.count({c.fetch.heard, c.seq, location}) || !locations.insert(location).second)
          return false;
      }
      candidates += r.candidates.size();
      if (r.turnNs != 0) {
        if (!turns_.count({r.turnNs, machine})) return false;
        ++turns;
      }
    }
    return candidates == candidateOf_.size() && turns == turns_.size();
  }

  void clear() {
    underWay_.clear();
    waiting_.clear();
    delayed_.clear();
    delayedOrder_.clear();
    timers_.clear();
    refusing_.clear();
    candidateOf_.clear();
    turns_.clear();
  }

 private:
  struct Delayed {
    Fetch fetch;
    int64_t dueNs = 0;
  };
  struct Candidate {
    Fetch fetch;
    uint64_t seq = 0;  // when last named
  };
  // A machine whose connections were refused: its last refusals, its
  // candidates, ranked (times named, when last named), and its next turn.
  struct Refusing {
    std::deque<int64_t> refusals;  // the last kRefusalsBeforeProbing, oldest first
    std::map<std::string, Candidate, std::less<>> candidates;
    std::set<std::tuple<uint64_t, uint64_t, std::string>> ranked;  // (heard, seq, location)
    int64_t turnNs = 0;                                            // 0: none set
    std::optional<int64_t> lastTurnNs;
  };

  bool probing(const Refusing& r) const {
    return r.refusals.size() >= kRefusalsBeforeProbing &&
           r.refusals.front() > nowNs_ - kRefusalWindowNs;
  }

  // `location`, delayed or a candidate, is named again.
  bool heardAgain(const std::string& location) {
    if (const auto d = delayed_.find(location); d != delayed_.end()) {
      ++d->second.fetch.heard;
      return true;
    }
    const auto c = candidateOf_.find(location);
    if (c == candidateOf_.end()) return false;
    auto& r = refusing_.at(c->second);
    auto& candidate = r.candidates.at(location);
    r.ranked.erase({candidate.fetch.heard, candidate.seq, location});
    ++candidate.fetch.heard;
    candidate.seq = ++seq_;
    r.ranked.emplace(candidate.fetch.heard, candidate.seq, location);
    return true;
  }

  void eraseCandidate(Refusing& r, const std::string& location) {
    const auto it = r.candidates.find(location);
    r.ranked.erase({it->second.fetch.heard, it->second.seq, location});
    candidateOf_.erase(location);
    r.candidates.erase(it);
  }

  void setTurn(const std::string& machine, Refusing& r, int64_t turnNs) {
    if (r.turnNs != 0) turns_.erase({r.turnNs, machine});
    r.turnNs = turnNs;
    if (turnNs != 0) turns_.emplace(turnNs, machine);
  }

  // The machine refused longest ago goes, with its candidates.
  void forgetLongestRefusing() {
    auto oldest = refusing_.begin();
    for (auto it = refusing_.begin(); it != refusing_.end(); ++it)
      if (it->second.refusals.back() < oldest->second.refusals.back()) oldest = it;
    for (const auto& entry : oldest->second.candidates) candidateOf_.erase(entry.first);
    setTurn(oldest->first, oldest->second, 0);
    refusing_.erase(oldest);
  }

  // `fetch`, of a machine being asked one location at a time, waits for its turn.
  void addCandidate(const std::string& machine, Refusing& r, Fetch fetch) {
    if (r.candidates.size() >= kMaxCandidates) {
      // The least named, then the oldest, gives its place.
      eraseCandidate(r, std::string(std::get<2>(*r.ranked.begin())));
    }
    const uint64_t seq = ++seq_;
    const std::string location = fetch.location;
    r.ranked.emplace(fetch.heard, seq, location);
    candidateOf_.emplace(location, machine);
    r.candidates.emplace(location, Candidate{std::move(fetch), seq});
    scheduleTurn(machine, r);
  }

  // A machine holding candidates has its next turn kProbeIntervalNs after its last.
  void scheduleTurn(const std::string& machine, Refusing& r) {
    if (r.turnNs != 0 || r.candidates.empty()) return;
    setTurn(machine, r, r.lastTurnNs ? std::max(nowNs_, *r.lastTurnNs + kProbeIntervalNs) : nowNs_);
  }

  // The machine whose turn is first: its most named candidate, then the
  // newest, is admitted; its next turn after kProbeIntervalNs.
  void probe(std::vector<Fetch>& starts) {
    const std::string machine = turns_.begin()->second;
    auto& r = refusing_.at(machine);
    setTurn(machine, r, 0);
    if (r.candidates.empty()) return;
    r.lastTurnNs = nowNs_;
    const std::string location = std::get<2>(*r.ranked.rbegin());
    Fetch fetch = r.candidates.at(location).fetch;
    eraseCandidate(r, location);
    // Its machine's share full, it keeps its rank for the next turn.
    if (admitToShares(fetch, starts) == Verdict::kRefused)
      addCandidate(machine, r, std::move(fetch));
    scheduleTurn(machine, r);
  }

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
    if (!refusing_.empty() && !fetch.answered) {
      const std::string machine = admission_.machineOf(fetch.sender);
      if (const auto r = refusing_.find(machine); r != refusing_.end() && probing(r->second)) {
        addCandidate(machine, r->second, std::move(fetch));
        return Verdict::kDelayed;
      }
    }
    return admitToShares(std::move(fetch), starts);
  }

  Verdict admitToShares(Fetch fetch, std::vector<Fetch>& starts) {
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
  // Machines whose connections were refused, their candidates, and turns.
  std::map<std::string, Refusing, std::less<>> refusing_;
  std::map<std::string, std::string, std::less<>> candidateOf_;  // location: machine
  std::set<std::pair<int64_t, std::string>> turns_;              // (turnNs, machine)
  uint64_t seq_ = 0;
  int64_t nowNs_ = 0;  // the latest time the caller gave
};

}  // namespace kst::upnp
