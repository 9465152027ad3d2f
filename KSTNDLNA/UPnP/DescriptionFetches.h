// The table of description fetches a device search keeps, the same for the
// UPnP control point and the webOS search: which location is fetched now,
// which waits for a place or for its machine's turn, which is still in its
// wait before fetching.
//
// - One fetch at a time at a location.
// - A fetch may first wait (a delay, so that a search pass's answers settle).
//   That wait holds no place: the fetch is admitted when it is due, as if
//   its datagram came then, so that forged locations cannot keep a machine's
//   share full by their number. Past maxDelayed the one due first is
//   admitted at once (a flood shortens the wait, and loses nothing).
// - Each machine (DeviceAdmission::machineOf of the location's host) starts
//   at most kFetchesPerSec fetches a second, with a burst of kFetchBurst, so
//   that a machine sees a few requests a second from the app whatever is
//   forged in its name. The rate is the machine's one for the whole app
//   (MachineRates, DeviceAdmission::rates): the other search's requests and
//   the direct searches take their turns from it too, so a turn this table
//   scheduled may find it spent: the next is then held for this table, so
//   that neither search's turns go to the other by which runs first, and
//   used even when the table's timer runs late (within
//   MachineRates::kLateTurnNs, when the rate would have given it all the
//   same). A record of a machine holding no fetch is forgotten past
//   kMaxMachines, its held turn given up. An address that
//   becomes a machine by answering goes on from the unknown senders' rate,
//   and its locations waiting among theirs move to its own turns. Past that
//   its locations wait as
//   candidates (kMaxCandidates of a machine, kMaxCandidatesInAll in all); at each of its
//   turns the next one is chosen at random: its known locations first, then
//   those that answered already, then the datagrams' that their sender named
//   again (NamedLocations: the same location from the same address, not
//   back to back, while the sender is one of the unknown senders), then the
//   other datagrams'. How often, how lately or in which order a location is
//   named decides nothing (a name again of a waiting one changes nothing);
//   a newcomer to a machine's full candidates takes the place of one of the
//   lowest tier chosen at random, and a datagram's candidate waits
//   kMaxCandidateWaitNs at most. So a TV that only the unknown senders'
//   turns reach (the kernel not asked for it amid a flood of forged
//   sources) is fetched at their first turn after its next announcement,
//   whatever the flood's fresh locations number.
// - A known location (DeviceAdmission::isKnownLocation: where the machine
//   holding a UUID proved it) is fetched outside the shares below, maxKnown
//   at once and maxKnownPerMachine of one machine's, so that one machine's
//   many held devices cannot keep another's known location waiting.
// - The others are admitted by DeviceAdmission::admitFetch (each machine's
//   share of the places under way and waiting) and started in the order of
//   DeviceAdmission::nextFetch, each when its machine has a turn to give.
// - Other requests to a machine (the identity checks of its devices) take
//   their turns from the same rate (reserve).
// A location that failed is held back by DeviceAdmission (isHeldBack); the
// caller offers none that is.
//
// The caller holds its own lock around every call, starts what it is told
// to start, and runs a timer when `timerDue` asks for one. `Item` is what
// the caller keeps with a fetch (the UUID announced, the lease, …).
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "KSTNDLNA/UPnP/DeviceAdmission.h"
#include "KSTNDLNA/UPnP/MachineRates.h"
#include "platform/SecureRandom.h"

namespace kst::upnp {

struct DescriptionFetchPlaces {
  size_t maxUnderWay = 0;         // under way in the shares
  size_t maxWaiting = 0;          // waiting for a place under way
  size_t maxPerSender = 0;        // one machine's share, under way and waiting
  size_t maxKnown = 0;            // under way at known locations, outside the shares
  size_t maxKnownPerMachine = 0;  // of them, at one machine's known locations
  size_t maxDelayed = 0;          // in their wait before being admitted
};

template <typename Item>
class DescriptionFetches {
 public:
  struct Fetch {
    std::string location;
    std::string sender;  // the location's host
    Item item;
    bool known = false;  // a known location's, outside the shares
    bool answered = false;
    bool namedAgain = false;     // its datagram named it again (see offer)
    std::string machine;         // the sender's, when it was admitted
    int64_t waitingSinceNs = 0;  // a candidate's
  };
  // A machine's rate (MachineRates): a TV with three or four root devices
  // and a known location is fetched at once from the burst; past it one
  // request every 250 ms, so that no second holds more than kFetchBurst +
  // kFetchesPerSec (10) requests to one machine whatever is forged in its
  // name.
  static constexpr int64_t kFetchesPerSec = MachineRates::kRequestsPerSec;
  static constexpr int64_t kFetchBurst = MachineRates::kRequestBurst;
  static constexpr int64_t kTurnNs = MachineRates::kTurnNs;
  // Locations waiting for their machine's turn, of one machine and in all.
  static constexpr size_t kMaxCandidates = 64;
  static constexpr size_t kMaxCandidatesInAll = 1024;
  // A datagram's candidate is dropped after waiting this long (a name again
  // does not renew it), so that a flood's locations are not fetched long
  // after it ended; the announcement of a device that is there comes again.
  static constexpr int64_t kMaxCandidateWaitNs = 4 * kNsPerSec;
  // A machine is crowded when more of its locations wait than its turns
  // reach within this time.
  static constexpr int64_t kCrowdedNs = 2 * kNsPerSec;
  // Machines whose records the table keeps: past the bound, those holding
  // no fetch are forgotten (machineFor).
  static constexpr size_t kMaxMachines = 4096;
  static_assert(kMaxMachines > kMaxCandidatesInAll);
  enum class Verdict {
    kAlready,  // one of that location is delayed, waiting or under way
    kDelayed,  // in its wait, or waiting for its machine's turn
    kStarted,  // the caller starts it
    kWaiting,
    kRefused,  // beyond the sender's share, or no place to be had
  };

  // `seed` chooses the candidates (tests fix it); by default 64 bits of the
  // system's secure source, so that which location is fetched next cannot
  // be told from the outside.
  DescriptionFetches(const DeviceAdmission& admission, DescriptionFetchPlaces places,
                     uint64_t seed = secureRandomUInt64())
      : admission_(admission), rates_(admission.rates()), places_(places), random_(seed) {
    if (places_.maxKnownPerMachine == 0) places_.maxKnownPerMachine = places_.maxKnown;
    // Machines holding candidates or known fetches under way leave room for
    // a new one's record (machineFor).
    places_.maxKnown = std::min(places_.maxKnown, kMaxMachines - kMaxCandidatesInAll - 1);
  }

  // A fetch of `location` (whose host is `sender`) after `delayNs`. Fetches
  // to start now are appended to `starts` (with a delay, one due first may
  // be, when the delayed ones are past their bound).
  // `answered`: the app asks a location that answered already (a move its
  // check believed, a UUID's holder, an answer to a search sent to its
  // machine): it goes before the datagrams' candidates of its machine.
  // `namedAgain`: its datagram's sender named it again
  // (DeviceAdmission::namedAgain): it goes before the other datagrams'.
  Verdict offer(const std::string& location, std::string sender, Item item, int64_t nowNs,
                int64_t delayNs, std::vector<Fetch>& starts, bool answered = false,
                bool namedAgain = false) {
    nowNs_ = std::max(nowNs_, nowNs);
    if (answered && promote(location, sender, item)) return Verdict::kDelayed;
    if (namedAgain) markNamedAgain(location);
    if (contains(location)) return Verdict::kAlready;
    Fetch fetch{location, std::move(sender), std::move(item), false, answered, namedAgain, {}};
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
    while (!delayedOrder_.empty() && delayedOrder_.begin()->first <= nowNs_) admitFirstDue(starts);
    while (!turns_.empty() && turns_.begin()->first <= nowNs_) turn(starts);
  }

  // Another request to `sender`'s machine (an identity check) that is to go
  // at `atNs`: when it may go, at `atNs` or later, that turn taken.
  int64_t reserve(const std::string& sender, int64_t nowNs, int64_t atNs) {
    nowNs_ = std::max(nowNs_, nowNs);
    return rates_->reserve(admission_.machineOf(sender), nowNs_, atNs);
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
    placed_.erase(fetch.location);
    if (fetch.known)
      if (const auto m = machines_.find(fetch.machine); m != machines_.end())
        --m->second.knownUnderWay;
    startWaiting(starts);
    return fetch;
  }

  bool contains(const std::string& location) const {
    return delayed_.count(location) || candidateOf_.count(location) || placed_.count(location);
  }
  // Whether a fetch delayed, a candidate, waiting or under way satisfies `pred`.
  template <typename Pred>
  bool any(Pred pred) const {
    return std::any_of(underWay_.begin(), underWay_.end(), pred) ||
           std::any_of(waiting_.begin(), waiting_.end(), pred) ||
           std::any_of(delayed_.begin(), delayed_.end(),
                       [&](const auto& d) { return pred(d.second.fetch); }) ||
           std::any_of(machines_.begin(), machines_.end(), [&](const auto& m) {
             return std::any_of(m.second.tiers.begin(), m.second.tiers.end(), [&](const auto& t) {
               return std::any_of(t.begin(), t.end(), pred);
             });
           });
  }
  size_t underWay() const { return underWay_.size(); }
  size_t waiting() const { return waiting_.size(); }
  size_t delayed() const { return delayed_.size(); }
  // Locations waiting for their machine's turn, in all and of `machine`.
  size_t candidates() const { return candidateOf_.size(); }
  size_t candidatesOf(const std::string& machine) const {
    const auto it = machines_.find(machine);
    return it == machines_.end() ? 0 : countOf(it->second);
  }
  // More of `machine`'s locations wait than its turns reach within kCrowdedNs.
  bool crowded(const std::string& machine) const {
    return candidatesOf(machine) > static_cast<size_t>(kCrowdedNs / kTurnNs);
  }

  // Whether each table holds within its bound, each location is in one
  // table once, and the candidates' and turns' indexes agree (for tests and
  // the fuzz target: O(n log n)). The shares per machine are not checked
  // here: a machine's sender addresses may change after admission.
  bool checkInvariants() const {
    const size_t known = knownUnderWay();
    if (known > places_.maxKnown || underWay_.size() - known > places_.maxUnderWay ||
        waiting_.size() > places_.maxWaiting || delayed_.size() > places_.maxDelayed ||
        delayedOrder_.size() != delayed_.size() || candidateOf_.size() > kMaxCandidatesInAll ||
        machines_.size() > kMaxMachines)
      return false;
    std::set<std::string_view> locations;
    std::map<std::string_view, size_t> knownOf;
    for (const auto& f : underWay_) {
      if (!locations.insert(f.location).second) return false;
      if (f.known) ++knownOf[f.machine];
    }
    for (const auto& f : waiting_)
      if (f.known || !locations.insert(f.location).second) return false;
    // The index of those under way and waiting is theirs, entry for entry.
    if (placed_.size() != underWay_.size() + waiting_.size() ||
        !std::all_of(placed_.begin(), placed_.end(),
                     [&](const std::string& l) { return locations.count(l) > 0; }))
      return false;
    for (const auto& [dueNs, location] : delayedOrder_) {
      const auto d = delayed_.find(location);
      if (d == delayed_.end() || d->second.dueNs != dueNs || d->second.fetch.location != location ||
          !locations.insert(location).second)
        return false;
    }
    size_t candidates = 0, turns = 0;
    for (const auto& [machine, m] : machines_) {
      const size_t count = countOf(m);
      if (count > kMaxCandidates || m.knownUnderWay > places_.maxKnownPerMachine) return false;
      if (const auto k = knownOf.find(machine);
          (k == knownOf.end() ? 0 : k->second) != m.knownUnderWay)
        return false;
      for (const auto& tier : m.tiers)
        for (const auto& c : tier) {
          const auto of = candidateOf_.find(c.location);
          if (of == candidateOf_.end() || of->second != machine || c.machine != machine ||
              !locations.insert(c.location).second)
            return false;
        }
      candidates += count;
      // A machine holding candidates, and only such a one, has its turn to come.
      if ((count > 0) != m.turnNs.has_value()) return false;
      if (m.turnNs) {
        if (!turns_.count({*m.turnNs, machine})) return false;
        ++turns;
      }
    }
    size_t knownMachines = 0;
    for (const auto& [machine, n] : knownOf) knownMachines += machines_.count(machine);
    return candidates == candidateOf_.size() && turns == turns_.size() &&
           knownMachines == knownOf.size();
  }

  void clear() {
    underWay_.clear();
    waiting_.clear();
    placed_.clear();
    delayed_.clear();
    delayedOrder_.clear();
    timers_.clear();
    machines_.clear();
    candidateOf_.clear();
    turns_.clear();
  }

 private:
  // Candidates' tiers, asked in this order.
  enum Tier : size_t { kKnownTier, kAnsweredTier, kNamedAgainTier, kDatagramTier, kTiers };

  struct Delayed {
    Fetch fetch;
    int64_t dueNs = 0;
  };
  struct Machine {
    std::array<std::vector<Fetch>, kTiers> tiers;  // candidates, unordered
    std::optional<int64_t> turnNs;
    size_t knownUnderWay = 0;
    // A turn taken from the rate ahead, for this table, when the rate was
    // spent: when it is.
    std::optional<int64_t> heldNs;
  };
  // A held turn may still be used this long after its time (its timer ran
  // late): the rate would have given it then all the same, so it counts from
  // when it is used (MachineRates::kLateTurnNs). Unused by then, it is given
  // up: used later, it would let the machine's next turns come closer than
  // its rate allows.
  static constexpr int64_t kHeldForNs = MachineRates::kLateTurnNs;

  static size_t countOf(const Machine& m) {
    size_t n = 0;
    for (const auto& t : m.tiers) n += t.size();
    return n;
  }
  // The machine's rate is the app's (MachineRates): when its next turn is,
  // the one held for this table if any.
  int64_t nextTurnNs(const std::string& machine, const Machine& m) const {
    if (m.heldNs && nowNs_ - *m.heldNs <= kHeldForNs) return std::max(nowNs_, *m.heldNs);
    return rates_->nextTurnNs(machine, nowNs_);
  }
  // A request to `machine` goes now: its turn taken, or false when its turn
  // has not come. Another search may have taken the turn this table saw:
  // the next one is then held for this table.
  bool takeTurn(const std::string& machine, Machine& m) {
    if (m.heldNs) {
      if (*m.heldNs > nowNs_) return false;
      const bool inTime = nowNs_ - *m.heldNs <= kHeldForNs;
      m.heldNs.reset();
      if (inTime) return true;
    }
    // The rate's turn now, or else its next, held (in one step, so that a
    // held turn is always one the rate gave while spent).
    const int64_t atNs = rates_->reserve(machine, nowNs_, nowNs_);
    if (atNs <= nowNs_) return true;
    m.heldNs = atNs;
    return false;
  }

  // A new machine's record always finds room: past the bound, the records
  // of machines holding neither candidates nor known fetches under way are
  // forgotten, and those holding any are no more than kMaxCandidatesInAll +
  // maxKnown, below the bound (the constructor sees to it).
  Machine& machineFor(const std::string& machine) {
    if (machines_.size() >= kMaxMachines && !machines_.count(machine)) forgetIdleMachines();
    return machines_[machine];
  }
  // Machines holding no fetch are as new (their rates are kept apart): a
  // held turn waits for no fetch there, and giving it up leaves the rate a
  // turn unused.
  void forgetIdleMachines() {
    std::erase_if(machines_, [&](const auto& m) {
      return countOf(m.second) == 0 && m.second.knownUnderWay == 0 && !m.second.turnNs;
    });
  }

  Tier tierOf(const Fetch& fetch) const {
    if (admission_.isKnownLocation(fetch.location)) return kKnownTier;
    if (fetch.answered) return kAnsweredTier;
    return fetch.namedAgain ? kNamedAgainTier : kDatagramTier;
  }

  Fetch removeCandidate(Machine& m, size_t tier, size_t index) {
    auto& t = m.tiers[tier];
    Fetch fetch = std::move(t[index]);
    if (index + 1 != t.size()) t[index] = std::move(t.back());
    t.pop_back();
    candidateOf_.erase(fetch.location);
    return fetch;
  }
  size_t randomBelow(size_t n) { return std::uniform_int_distribution<size_t>(0, n - 1)(random_); }

  // `location`, which answered already (its machine's answer to a search
  // names it), is offered while a datagram named it: a datagram's candidate
  // goes to the answered ones (true: it waits there) with the answer's
  // `sender` and `item` (what a datagram said of it counts no more); one in
  // its wait leaves it, to be admitted as answered now.
  bool promote(const std::string& location, const std::string& sender, const Item& item) {
    if (const auto d = delayed_.find(location); d != delayed_.end()) {
      for (auto [o, end] = delayedOrder_.equal_range(d->second.dueNs); o != end; ++o)
        if (o->second == location) {
          delayedOrder_.erase(o);
          break;
        }
      delayed_.erase(d);
      return false;
    }
    const auto c = candidateOf_.find(location);
    if (c == candidateOf_.end()) return false;
    const std::string machine = c->second;
    Machine& m = machines_.at(machine);
    for (size_t tier = 0; tier < kTiers; ++tier) {
      auto& candidates = m.tiers[tier];
      const auto it = std::find_if(candidates.begin(), candidates.end(),
                                   [&](const Fetch& f) { return f.location == location; });
      if (it == candidates.end()) continue;
      if (it->answered) return true;  // an answer's already
      Fetch fetch = removeCandidate(m, tier, static_cast<size_t>(it - candidates.begin()));
      fetch.answered = true;
      fetch.sender = sender;
      fetch.item = item;
      candidateOf_.emplace(fetch.location, machine);
      m.tiers[tierOf(fetch)].push_back(std::move(fetch));
      return true;
    }
    return true;
  }

  // `location`, in its wait or a datagram's candidate, was named again by
  // its sender: it waits among those named again.
  void markNamedAgain(const std::string& location) {
    if (const auto d = delayed_.find(location); d != delayed_.end()) {
      d->second.fetch.namedAgain = true;
      return;
    }
    const auto c = candidateOf_.find(location);
    if (c == candidateOf_.end()) return;
    Machine& m = machines_.at(c->second);
    auto& datagrams = m.tiers[kDatagramTier];
    const auto it = std::find_if(datagrams.begin(), datagrams.end(),
                                 [&](const Fetch& f) { return f.location == location; });
    if (it == datagrams.end()) return;
    const std::string machine = c->second;
    Fetch fetch = removeCandidate(m, kDatagramTier, static_cast<size_t>(it - datagrams.begin()));
    fetch.namedAgain = true;
    candidateOf_.emplace(fetch.location, machine);
    m.tiers[tierOf(fetch)].push_back(std::move(fetch));
  }

  // A candidate of `m`'s lowest tier gives its place to one of `tier`, if
  // that tier is not above the newcomer's.
  bool makeRoom(Machine& m, Tier tier) {
    for (size_t t = kTiers; t-- > 0;) {
      if (m.tiers[t].empty()) continue;
      if (t < tier) return false;
      (void)removeCandidate(m, t, randomBelow(m.tiers[t].size()));
      return true;
    }
    return false;
  }

  // `fetch` waits for a turn of its machine `m`.
  Verdict addCandidate(Machine& m, Fetch fetch) {
    const Tier tier = tierOf(fetch);
    if (countOf(m) >= kMaxCandidates) {
      if (!makeRoom(m, tier)) return Verdict::kRefused;
    } else if (candidateOf_.size() >= kMaxCandidatesInAll) {
      // Of the machine holding the most.
      auto most = machines_.end();
      for (auto it = machines_.begin(); it != machines_.end(); ++it)
        if (most == machines_.end() || countOf(it->second) > countOf(most->second)) most = it;
      if (!makeRoom(most->second, tier)) return Verdict::kRefused;
      scheduleTurn(most->first, most->second);
    }
    candidateOf_.emplace(fetch.location, fetch.machine);
    const std::string machine = fetch.machine;
    fetch.waitingSinceNs = nowNs_;
    m.tiers[tier].push_back(std::move(fetch));
    scheduleTurn(machine, m);
    return Verdict::kDelayed;
  }

  void setTurn(const std::string& machine, Machine& m, std::optional<int64_t> turnNs) {
    if (m.turnNs) turns_.erase({*m.turnNs, machine});
    m.turnNs = turnNs;
    if (turnNs) turns_.emplace(*turnNs, machine);
  }
  // A machine holding candidates has its next turn when its rate gives one.
  void scheduleTurn(const std::string& machine, Machine& m) {
    if (countOf(m) == 0) return setTurn(machine, m, std::nullopt);
    if (!m.turnNs) setTurn(machine, m, nextTurnNs(machine, m));
  }

  // The machine whose turn is first: one of its candidates of the first
  // tier holding any, chosen at random, is admitted.
  void turn(std::vector<Fetch>& starts) {
    const std::string machine = turns_.begin()->second;
    Machine* m = &machines_.at(machine);
    setTurn(machine, *m, std::nullopt);
    for (const Tier datagramTier : {kNamedAgainTier, kDatagramTier}) {
      auto& datagrams = m->tiers[datagramTier];
      for (size_t i = datagrams.size(); i-- > 0;)
        if (datagrams[i].waitingSinceNs + kMaxCandidateWaitNs <= nowNs_)
          (void)removeCandidate(*m, datagramTier, i);
    }
    size_t tier = 0;
    Fetch fetch;
    for (;;) {
      if (countOf(*m) == 0) return;
      if (const int64_t next = nextTurnNs(machine, *m); next > nowNs_) {
        // The turn it was given went to another request (of the other
        // search, a check, a direct search): the next is held for it.
        // One held before and given up (its timer ran late) is not its turn.
        if (!m->heldNs || *m->heldNs <= nowNs_)
          m->heldNs = rates_->reserve(machine, nowNs_, nowNs_);
        return setTurn(machine, *m, *m->heldNs);
      }
      tier = 0;
      while (m->tiers[tier].empty()) ++tier;
      fetch = removeCandidate(*m, tier, randomBelow(m->tiers[tier].size()));
      if (machine != DeviceAdmission::kUnknownMachine) break;
      const std::string own = admission_.machineOf(fetch.sender);
      if (own == machine) break;
      // Its address is a machine of its own now (it answered): it waits for
      // that machine's turns, not for the unknown senders' as well.
      (void)admit(std::move(fetch), starts);
      const auto it = machines_.find(machine);
      if (it == machines_.end()) return;
      m = &it->second;
    }
    if (place(*m, fetch, starts) == Verdict::kRefused) {
      // Its machine's share full: it waits on, and the machine's next turn
      // is a turn's time away.
      candidateOf_.emplace(fetch.location, machine);
      m->tiers[tier].push_back(std::move(fetch));
      return setTurn(machine, *m, nowNs_ + kTurnNs);
    }
    scheduleTurn(machine, *m);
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
    fetch.machine = admission_.machineOf(fetch.sender);
    Machine& m = machineFor(fetch.machine);
    // Its machine's candidates wait, or its turns are spent: it waits with them.
    if (countOf(m) > 0 || nextTurnNs(fetch.machine, m) > nowNs_)
      return addCandidate(m, std::move(fetch));
    return place(m, std::move(fetch), starts);
  }

  // `fetch`, whose machine `m` has a turn to give: started at a known
  // location's place, else admitted to the shares; a start takes the turn.
  // Another search may have taken that turn meanwhile: the fetch then
  // waits for the next, held for it, as a candidate.
  Verdict place(Machine& m, Fetch fetch, std::vector<Fetch>& starts) {
    fetch.known = false;
    if (admission_.isKnownLocation(fetch.location) && knownUnderWay() < places_.maxKnown &&
        m.knownUnderWay < places_.maxKnownPerMachine) {
      if (!takeTurn(fetch.machine, m)) return addCandidate(m, std::move(fetch));
      fetch.known = true;
      ++m.knownUnderWay;
      placed_.insert(fetch.location);
      underWay_.push_back(fetch);
      starts.push_back(std::move(fetch));
      return Verdict::kStarted;
    }
    const auto fetches = table();
    const auto admitted = admission_.admitFetch(
        fetches, fetch.sender, {places_.maxUnderWay, places_.maxWaiting, places_.maxPerSender});
    switch (admitted.verdict) {
      case DeviceAdmission::FetchVerdict::kStart:
        if (!takeTurn(fetch.machine, m)) return addCandidate(m, std::move(fetch));
        placed_.insert(fetch.location);
        underWay_.push_back(fetch);
        starts.push_back(std::move(fetch));
        return Verdict::kStarted;
      case DeviceAdmission::FetchVerdict::kWait:
        if (admitted.displace) {
          const auto gone =
              waiting_.begin() +
              static_cast<ptrdiff_t>(*admitted.displace - (fetches.size() - waiting_.size()));
          placed_.erase(gone->location);
          waiting_.erase(gone);
        }
        placed_.insert(fetch.location);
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

  // Waiting fetches start as places free, each when its machine has a turn
  // to give; one whose machine has none waits for it as a candidate.
  void startWaiting(std::vector<Fetch>& starts) {
    while (underWay_.size() - knownUnderWay() < places_.maxUnderWay && !waiting_.empty()) {
      const auto fetches = table();
      const auto next = admission_.nextFetch(fetches);
      if (!next) return;
      const auto at =
          waiting_.begin() + static_cast<ptrdiff_t>(*next - (fetches.size() - waiting_.size()));
      Fetch fetch = std::move(*at);
      waiting_.erase(at);
      Machine& m = machineFor(fetch.machine);
      if (!takeTurn(fetch.machine, m)) {
        placed_.erase(fetch.location);
        (void)addCandidate(m, std::move(fetch));
        continue;
      }
      underWay_.push_back(fetch);
      starts.push_back(std::move(fetch));
    }
  }

  const DeviceAdmission& admission_;
  // Each machine's rate, the app's (or the one given to the admission).
  const std::shared_ptr<MachineRates> rates_;
  DescriptionFetchPlaces places_;
  std::mt19937_64 random_;
  std::vector<Fetch> underWay_;  // oldest first
  std::deque<Fetch> waiting_;    // oldest first
  std::unordered_map<std::string, Delayed> delayed_;
  std::multimap<int64_t, std::string> delayedOrder_;
  // When the caller's timers run (each asked for earlier than all before it).
  std::set<int64_t> timers_;
  // Machines' candidates and turns.
  std::map<std::string, Machine, std::less<>> machines_;
  std::unordered_map<std::string, std::string> candidateOf_;  // location: machine
  // The locations under way and waiting, so that no step scans them.
  std::unordered_set<std::string> placed_;
  std::set<std::pair<int64_t, std::string>> turns_;  // (turnNs, machine)
  int64_t nowNs_ = 0;                                // the latest time the caller gave
};

}  // namespace kst::upnp
