// The admission parts of a device search driven together, as the control
// point and the webOS search drive them: datagrams parked while their sender
// resolves (ParkedDatagrams), description fetches (DescriptionFetches, and
// the other search's table on the same machines' rates, MachineRates),
// UUIDs' holders (UUIDHolders), senders' machines (SenderMachines over
// RecentlySeen), memories, claims and checks (DeviceAdmission), with small
// bounds so that each is reached. The input is a sequence of steps, one
// byte naming the step and the bytes it reads after it (0 once the input
// ends): datagrams from a small pool of addresses (on-link or off-link, as
// the injected test tells; resolved or not by the injected resolver) and from
// forged on-link sources, answers proving UUIDs (or lacking the one fetched
// for: a false name), refused and failed fetches, checks ending,
// byebyes, datagrams naming a listed device's own location (its lease), remembered holders (well
// formed or not), stops, the neighbours changing, and clock steps (ManualClock). After every step
// each part's bounds and the agreement of its indexes are checked; a failure aborts.
//
// The seed corpus holds these sequences:
// - parked_own_oldest: an unresolved neighbour parks a datagram, seven
//   forged sources fill the places, and it sends again (its own only
//   datagram is the oldest and gives its place).
// - garbage_machine: a remembered holder whose machine is "garbage"; the TV
//   announces its location, is fetched and answers there, again and again.
// - moved_holder: the TV proves its UUID at .2 (its link-layer address
//   known); it moves to .3 and another machine takes .2 and answers there
//   for the UUID; the TV answers at .3.
// - claims_and_checks: two machines answer for listed UUIDs at other
//   locations, byebyes come, checks end answering, silent and gone.
// - refusals: a machine's connections are refused at port after port, its
//   locations then wait as candidates for its turns.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <iterator>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "KSTNDLNA/UPnP/DescriptionFetches.h"
#include "KSTNDLNA/UPnP/DeviceAdmission.h"
#include "KSTNDLNA/UPnP/NPT_HttpUrl.h"
#include "KSTNDLNA/UPnP/ParkedDatagrams.h"
#include "platform/Clock.h"

using namespace kst;
using namespace kst::upnp;

#define KST_FUZZ_CHECK(cond)                             \
  do {                                                   \
    if (!(cond)) {                                       \
      std::fprintf(stderr, "check failed: %s\n", #cond); \
      std::abort();                                      \
    }                                                    \
  } while (0)

namespace {

class Input {
 public:
  Input(const uint8_t* data, size_t size) : data_(data), size_(size) {}
  bool done() const { return size_ == 0; }
  uint8_t next() {
    if (size_ == 0) return 0;
    --size_;
    return *data_++;
  }

 private:
  const uint8_t* data_;
  size_t size_;
};

// The TV (two addresses, one link-layer address), a hostile machine (two
// addresses), neighbours that only multicast, and routed hosts. Pool
// indexes past these are forged on-link sources, never resolved.
constexpr const char* kAddresses[] = {"192.0.2.2", "192.0.2.3", "192.0.2.4",    "192.0.2.5",
                                      "192.0.2.6", "192.0.2.7", "198.51.100.1", "203.0.113.9"};
constexpr size_t kPoolAddresses = std::size(kAddresses);
constexpr const char* kLinkLayers[] = {"02:00:00:00:00:aa", "02:00:00:00:00:bb",
                                       "02:00:00:00:00:cc"};
constexpr size_t kUUIDs = 12;
// The current TV and one whose start sequence is under way.
constexpr size_t kKeptUUIDs = 2;
// Stored "Machine" values, good and bad.
constexpr const char* kMachines[] = {"ll:02:00:00:00:00:aa",
                                     "ll:02:00:00:00:00:bb",
                                     "192.0.2.2",
                                     "198.51.100.1",
                                     "",
                                     "garbage",
                                     "ll:",
                                     " 10.0.0.7",
                                     "192.0.2.3 "};
constexpr int64_t kClockSteps[] = {1,
                                   100 * kNsPerMs,
                                   250 * kNsPerMs,
                                   300 * kNsPerMs,
                                   500 * kNsPerMs,
                                   1 * kNsPerSec,
                                   3 * kNsPerSec,
                                   10 * kNsPerSec,
                                   30 * kNsPerSec,
                                   61 * kNsPerSec};

std::string addressOf(uint8_t b) {
  if (b < kPoolAddresses) return kAddresses[b];
  return "192.0.2." + std::to_string(b);
}
// The link as the search sees it (the addresses are documentation ones, on
// no network of the machine's: nothing here reaches the kernel).
bool onLink(std::string_view ip) { return ip.substr(0, 8) == "192.0.2."; }
std::string uuidOf(uint8_t b) { return "uuid:tv-" + std::to_string(b % kUUIDs); }
bool isKept(std::string_view uuid) {
  for (size_t i = 0; i < kKeptUUIDs; ++i)
    if (uuid == "uuid:tv-" + std::to_string(i)) return true;
  return false;
}
// Up to 256 locations at each host: 64 ports, 4 paths.
std::string locationAt(std::string_view host, uint8_t b) {
  return "http://" + std::string(host) + ":" + std::to_string(49152 + b % 64) + "/d" +
         std::to_string(b / 64) + ".xml";
}

struct Datagram {
  std::string location;
  std::string uuid;
  bool byebye = false;
  int64_t delayNs = 0;  // the control point's wait before fetching (the webOS search's: none)
};

struct FetchItem {
  std::string uuid;
};

DeviceAdmissionLimits limitsFor(bool fixedWorld) {
  DeviceAdmissionLimits limits;
  // Where the neighbours never change, the known addresses are never
  // forgotten either, so no sender's machine changes but from unknown to
  // its own: the shares per machine then hold at every step.
  limits.maxKnownAddresses = fixedWorld ? 1024 : 16;
  limits.maxChecks = 4;
  limits.maxChecksPerMachine = 2;
  limits.maxClaims = 6;
  limits.maxClaimsPerClaimant = 2;
  limits.maxRefusals = 8;
  limits.maxRefusalsPerSender = 3;
  limits.maxFailures = 8;
  limits.maxFailuresPerSender = 3;
  limits.maxFalseNames = 8;
  limits.maxFalseNamesPerSender = 3;
  limits.maxDrops = 8;
  limits.maxDropsPerSender = 4;
  limits.maxHolders = 6;
  return limits;
}

constexpr DescriptionFetchPlaces kFetchPlaces{
    /*maxUnderWay=*/4,        /*maxWaiting=*/4,
    /*maxPerSender=*/3,       /*maxKnown=*/2,
    /*maxKnownPerMachine=*/1, /*maxDelayed=*/8};
constexpr size_t kMaxParked = 8;
constexpr size_t kMaxParkedPerAddress = 3;

// ---- the description fetches, driven as the control point drives them ----
// Every call on DescriptionFetches is here: the fetches under way as the
// caller holds them, and the caller's timers.
class FetchDriver {
 public:
  using Table = DescriptionFetches<FetchItem>;
  using Fetch = Table::Fetch;

  explicit FetchDriver(const DeviceAdmission& admission)
      : admission_(admission), table_(admission, kFetchPlaces) {}

  void offer(const std::string& location, std::string uuid, int64_t nowNs, int64_t delayNs,
             bool answered) {
    std::vector<Fetch> starts;
    const std::string host = NPT_HttpUrl(location).GetHost();
    (void)table_.offer(location, host, FetchItem{std::move(uuid)}, nowNs, delayNs, starts,
                       answered);
    started(std::move(starts));
  }
  // The fetch under way picked by `pick` ends; none when none is.
  std::optional<Fetch> end(uint8_t pick) {
    if (underWay_.empty()) return std::nullopt;
    const size_t i = pick % underWay_.size();
    const std::string location = underWay_[i].location;
    underWay_.erase(underWay_.begin() + static_cast<ptrdiff_t>(i));
    std::vector<Fetch> starts;
    auto fetch = table_.ended(location, starts);
    KST_FUZZ_CHECK(fetch && fetch->location == location);
    started(std::move(starts));
    return fetch;
  }
  // A check of `location` takes a turn of its machine's rate: never before now.
  void reserve(const std::string& location, int64_t nowNs) {
    const std::string host = NPT_HttpUrl(location).GetHost();
    KST_FUZZ_CHECK(table_.reserve(host, nowNs, nowNs) >= nowNs);
    // The machine asked where its devices are: a request in the same turns.
    if (const auto at = admission_.rates()->takeSearch(admission_.machineOf(host), nowNs))
      KST_FUZZ_CHECK(*at >= nowNs);
    if (auto due = table_.timerDue()) timers_.insert(*due);
  }
  // The caller's timers due by `nowNs` run.
  void runTimers(int64_t nowNs) {
    while (!timers_.empty() && *timers_.begin() <= nowNs) {
      const int64_t at = *timers_.begin();
      timers_.erase(timers_.begin());
      table_.timerRan(at);
      std::vector<Fetch> starts;
      table_.admitDue(nowNs, starts);
      started(std::move(starts));
    }
  }
  // Every fetch under way ends (refused at once).
  void endAll() {
    while (end(0)) {
    }
  }
  void clear() {
    table_.clear();
    underWay_.clear();
    timers_.clear();
  }
  // The table's own bounds and indexes, and the caller's view of it.
  void check(const DeviceAdmission& admission, bool sharesHold) const {
    KST_FUZZ_CHECK(table_.checkInvariants());
    KST_FUZZ_CHECK(underWay_.size() == table_.underWay());
    KST_FUZZ_CHECK(table_.underWay() <= kFetchPlaces.maxUnderWay + kFetchPlaces.maxKnown);
    KST_FUZZ_CHECK(table_.waiting() <= kFetchPlaces.maxWaiting);
    KST_FUZZ_CHECK(table_.delayed() <= kFetchPlaces.maxDelayed);
    KST_FUZZ_CHECK(table_.candidates() <= Table::kMaxCandidatesInAll);
    if (!sharesHold) return;
    std::map<std::string, size_t> ofMachine;
    for (const auto& f : underWay_)
      if (!f.known)
        KST_FUZZ_CHECK(++ofMachine[admission.machineOf(f.sender)] <= kFetchPlaces.maxPerSender);
  }
  const std::vector<Fetch>& underWay() const { return underWay_; }

 private:
  void started(std::vector<Fetch> starts) {
    for (auto& f : starts) underWay_.push_back(std::move(f));
    if (auto due = table_.timerDue()) timers_.insert(*due);
  }

  const DeviceAdmission& admission_;
  Table table_;
  std::vector<Fetch> underWay_;  // started and not ended, as the caller holds them
  std::set<int64_t> timers_;
};

class Search {
 public:
  explicit Search(bool fixedWorld)
      : fixedWorld_(fixedWorld),
        neighbours_{{"192.0.2.2", kLinkLayers[0]},
                    {"192.0.2.3", kLinkLayers[0]},
                    {"192.0.2.4", kLinkLayers[1]},
                    {"192.0.2.5", kLinkLayers[1]}},
        admission_(
            clock_, limitsFor(fixedWorld),
            [this](std::string_view ip) -> std::optional<std::string> {
              const auto it = neighbours_.find(ip);
              if (it == neighbours_.end()) return std::nullopt;
              return it->second;
            },
            [](std::string_view ip) { return !onLink(ip); }),
        parked_(kMaxParked, kMaxParkedPerAddress),
        fetches_(admission_),
        other_(admission_) {}

  void step(Input& in) {
    switch (in.next() % 18) {
      case 0:
        heard(in, false);
        break;
      case 1:
        heard(in, true);
        break;
      case 2: {  // forged sources, each new, each naming a location of its own
        const uint8_t n = in.next() % 32, first = in.next(), uuid = in.next();
        for (uint8_t i = 0; i < n; ++i) {
          const std::string ip =
              addressOf(static_cast<uint8_t>(kPoolAddresses + (first + i) % 248));
          receive(ip, {locationAt(ip, i), uuidOf(uuid), false, 500 * kNsPerMs});
        }
        break;
      }
      case 3:
        answered(in);
        break;
      case 4:
      case 5:
        fetchFailed(in, /*refusedConnection=*/in.next() & 1);
        break;
      case 6:
        checkEnded(in);
        break;
      case 7: {  // a check that is not under way ends (a stale answer)
        const std::string device = uuidOf(in.next());
        const uint8_t answer = in.next();
        if (checking_.count(device)) break;
        const size_t before = admission_.checksUnderWay();
        (void)admission_.checkEnded(device, knownLocationOf(device, answer),
                                    static_cast<DeviceAdmission::CheckAnswer>(answer % 3));
        KST_FUZZ_CHECK(admission_.checksUnderWay() == before);
        startChecks();
        break;
      }
      case 8: {  // a holder remembered from an earlier run
        const std::string uuid = uuidOf(in.next());
        const std::string machine = kMachines[in.next() % std::size(kMachines)];
        const uint8_t host = in.next(), at = in.next();
        const std::string location =
            host == 0xff ? std::string("not a location") : locationAt(addressOf(host % 8), at);
        admission_.rememberHolder(uuid, machine, location, isKept);
        break;
      }
      case 9: {
        const std::string uuid = uuidOf(in.next());
        const uint8_t at = in.next();
        admission_.noteSilent(uuid, knownLocationOf(uuid, at));
        break;
      }
      case 10: {  // a listed device leaves the list (its lease ran out)
        const std::string device = uuidOf(in.next());
        listed_.erase(device);
        admission_.deviceGone(device);
        startChecks();
        break;
      }
      case 11: {  // the searches stop
        const bool all = in.next() & 1;
        if (all) admission_.reset();
        parked_.clear();
        fetches_.clear();
        other_.clear();
        listed_.clear();
        answeredNs_.clear();
        // The next run drops what was under way by its number.
        if (all) checking_.clear();
        break;
      }
      case 12: {
        const int64_t step = kClockSteps[in.next() % std::size(kClockSteps)];
        clock_.advance(step);
        releaseParked();
        fetches_.runTimers(clock_.nowNs());
        other_.runTimers(clock_.nowNs());
        other_.endAll();
        break;
      }
      case 13: {  // the neighbours change
        const std::string ip = addressOf(in.next());
        const uint8_t ll = in.next();
        if (fixedWorld_) break;
        if (ll % 4 == 3)
          neighbours_.erase(ip);
        else
          neighbours_[ip] = kLinkLayers[ll % 4];
        break;
      }
      case 14:
        admission_.noteAnswered(addressOf(in.next()));
        break;
      case 15: {
        const auto kind = static_cast<DeviceAdmission::Memory>(in.next() % 3);
        const std::string ip = addressOf(in.next());
        const uint8_t at = in.next(), until = in.next();
        const std::string location = locationAt(ip, at);
        if (until & 0x80)
          admission_.forget(ip, location);
        else
          admission_.remember(kind, ip, location,
                              until == 0 ? 0 : clock_.nowNs() + until * kNsPerSec);
        break;
      }
      case 16: {  // what the callers ask between steps
        const std::string uuid = uuidOf(in.next());
        const std::string a = addressOf(in.next()), b = addressOf(in.next());
        (void)admission_.machineOf(a);
        (void)admission_.sameMachine(a, b);
        (void)admission_.isFirstHolder(uuid, a);
        (void)admission_.heldElsewhere(uuid, b);
        (void)admission_.ownMoveHeld(uuid);
        if (auto location = admission_.holderLocation(uuid)) {
          (void)admission_.isKnownLocation(*location);
          (void)admission_.isHeldBack(a, *location);
        }
        break;
      }
      case 17: {  // an answer naming a UUID alone (the webOS search's check)
        const std::string uuid = uuidOf(in.next());
        const std::string ip = addressOf(in.next());
        admission_.noteProven(uuid, ip, locationAt(ip, in.next()));
        break;
      }
    }
  }

  void check() const {
    KST_FUZZ_CHECK(admission_.checkInvariants());
    KST_FUZZ_CHECK(parked_.checkInvariants());
    KST_FUZZ_CHECK(parked_.size() <= kMaxParked);
    const auto& limits = admission_.limits();
    KST_FUZZ_CHECK(admission_.claimsHeld() <= limits.maxClaims);
    KST_FUZZ_CHECK(admission_.checksUnderWay() <= limits.maxChecks);
    KST_FUZZ_CHECK(admission_.checksUnderWay() == checking_.size());
    KST_FUZZ_CHECK(admission_.remembered() <= limits.maxRefusals + limits.maxFailures +
                                                  limits.maxFalseNames + limits.maxDrops);
    // Past the bound only kept UUIDs are held.
    if (admission_.holders().size() > limits.maxHolders) {
      for (size_t i = kKeptUUIDs; i < kUUIDs; ++i)
        KST_FUZZ_CHECK(!admission_.holders().holderOf("uuid:tv-" + std::to_string(i)));
    }
    fetches_.check(admission_, fixedWorld_);
    other_.check(admission_, fixedWorld_);
  }

 private:
  std::string knownLocationOf(const std::string& device, uint8_t b) const {
    if (const auto it = listed_.find(device); it != listed_.end() && !(b & 0x80)) return it->second;
    return locationAt(addressOf(b % 8), b);
  }

  // A datagram from the pool: its location at its own host, or at another.
  void heard(Input& in, bool byebye) {
    const std::string ip = addressOf(in.next());
    const uint8_t host = in.next(), at = in.next(), uuid = in.next();
    const std::string location = locationAt(host & 0x80 ? addressOf(host & 7) : ip, at);
    receive(ip, {location, uuidOf(uuid), byebye, host & 0x40 ? 500 * kNsPerMs : 0});
  }

  // A neighbour the resolver does not know may still be resolved: its
  // datagram waits (the one that gives its place is decided now).
  void receive(const std::string& ip, Datagram datagram) {
    // The resolver given stands for the kernel, which is asked nothing.
    KST_FUZZ_CHECK(!admission_.deferUntilResolved(ip));
    if (onLink(ip) && admission_.machineOf(ip) == DeviceAdmission::kUnknownMachine) {
      std::optional<std::pair<std::string, Datagram>> released;
      const auto parked = parked_.park(ip, datagram, clock_.nowNs(), released);
      if (released) decide(released->first, released->second);
      if (parked != ParkedDatagrams<Datagram>::Parked::kNo) return;
    }
    decide(ip, datagram);
  }

  void releaseParked() {
    int64_t next = -1;
    for (const auto& [ip, datagram] :
         parked_.takeDue(clock_.nowNs(), DeviceAdmission::kResolveWaitNs, next))
      decide(ip, datagram);
    KST_FUZZ_CHECK(next <= DeviceAdmission::kResolveWaitNs);
  }

  void decide(const std::string& ip, const Datagram& d) {
    if (d.byebye) {
      const auto it = listed_.find(d.uuid);
      if (it == listed_.end()) return;
      if (admission_.admitByebye(d.uuid, ip, it->second) == DeviceAdmission::ClaimVerdict::kCheck)
        checking_.insert(d.uuid);
      return;
    }
    if (const auto it = listed_.find(d.uuid); it != listed_.end() && it->second == d.location) {
      // Its own location named again: that renews its lease only within half
      // a lease of the location's last answer; past that, the location is checked.
      if (!DeviceAdmission::datagramRenews(answeredNs_[d.uuid], DeviceAdmission::kDefaultLeaseSec,
                                           clock_.nowNs()) &&
          admission_.admitLeaseCheck(d.uuid, d.location) == DeviceAdmission::ClaimVerdict::kCheck)
        checking_.insert(d.uuid);
      return;
    }
    if (admission_.isFalseName(ip, d.location, d.uuid) || admission_.isHeldBack(ip, d.location))
      return;
    fetches_.offer(d.location, d.uuid, clock_.nowNs(), d.delayNs, false);
    other_.offer(d.location, d.uuid, clock_.nowNs(), 0, false);
    other_.endAll();
  }

  // A fetch under way is answered with a description carrying its UUID
  // and perhaps one more (embedded, or another UUID in its place).
  void answered(Input& in) {
    const uint8_t pick = in.next(), tree = in.next();
    const auto fetch = fetches_.end(pick);
    if (!fetch) return;
    std::vector<std::string> uuids;
    if (!(tree & 1)) uuids.push_back(fetch->item.uuid);
    if (tree & 3) uuids.push_back(uuidOf(tree >> 2));
    const std::string& ip = fetch->sender;
    // A UUID the tree lacks is false there; the tree is judged all the same.
    if (std::find(uuids.begin(), uuids.end(), fetch->item.uuid) == uuids.end())
      admission_.rememberFalseName(ip, fetch->location, fetch->item.uuid);
    admission_.noteProven(uuids, ip, fetch->location, isKept);
    for (const auto& uuid : uuids) list(uuid, ip, fetch->location);
  }

  void list(const std::string& uuid, const std::string& ip, const std::string& location) {
    using Verdict = DeviceAdmission::ClaimVerdict;
    if (const auto it = listed_.find(uuid); it != listed_.end()) {
      if (it->second == location) return;
      switch (admission_.admitClaim({uuid, uuid, ip, location, 1800}, it->second)) {
        case Verdict::kTakesBack:
          it->second = location;
          answeredNs_[uuid] = clock_.nowNs();
          break;
        case Verdict::kCheck:
          checking_.insert(uuid);
          break;
        default:
          break;
      }
      return;
    }
    if (admission_.heldByAnother(uuid, ip)) {
      // Another machine's copy: refused, and the holder's location asked.
      admission_.remember(DeviceAdmission::Memory::kRefused, ip, location,
                          clock_.nowNs() + admission_.limits().claimRefusalHoldNs);
      if (auto holder = admission_.holderLocationToAsk(uuid))
        fetches_.offer(*holder, uuid, clock_.nowNs(), 0, true);
      return;
    }
    listed_[uuid] = location;
    answeredNs_[uuid] = clock_.nowNs();
  }

  void fetchFailed(Input& in, bool refusedConnection) {
    const auto fetch = fetches_.end(in.next());
    if (!fetch) return;
    admission_.rememberFailedFetch(fetch->sender, fetch->location, fetch->item.uuid,
                                   refusedConnection);
  }

  void checkEnded(Input& in) {
    const uint8_t pick = in.next(), answer = in.next();
    if (checking_.empty()) return;
    auto it = checking_.begin();
    std::advance(it, pick % checking_.size());
    const std::string device = *it;
    checking_.erase(it);
    const auto outcome =
        admission_.checkEnded(device, knownLocationOf(device, answer & 0x7f),
                              static_cast<DeviceAdmission::CheckAnswer>(answer % 3));
    if (outcome.checkAgain) checking_.insert(device);
    if (answer % 3 == 0) answeredNs_[device] = clock_.nowNs();
    if (answer % 3 == 2) listed_.erase(device);
    if (const auto& believed = outcome.believed) {
      if (believed->location.empty()) {
        listed_.erase(device);
        admission_.deviceGone(device);
      } else {
        fetches_.offer(believed->location, believed->uuid, clock_.nowNs(), 0, true);
      }
    }
    startChecks();
  }

  void startChecks() {
    for (auto& device : admission_.checksToStart()) {
      KST_FUZZ_CHECK(checking_.insert(device).second);
      if (const auto it = listed_.find(device); it != listed_.end())
        fetches_.reserve(it->second, clock_.nowNs());
    }
  }

  const bool fixedWorld_;
  ManualClock clock_;
  std::map<std::string, std::string, std::less<>> neighbours_;
  DeviceAdmission admission_;
  ParkedDatagrams<Datagram> parked_;
  FetchDriver fetches_;
  // The other search's table, on the same machines' rates: offered each
  // datagram too, its fetches refused at once.
  FetchDriver other_;
  std::map<std::string, std::string> listed_;  // UUID: location
  std::map<std::string, int64_t> answeredNs_;  // UUID: when its location last answered
  std::set<std::string> checking_;             // checks under way
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Input in(data, size);
  Search search(/*fixedWorld=*/in.next() & 1);
  while (!in.done()) {
    search.step(in);
    search.check();
  }
  return 0;
}
