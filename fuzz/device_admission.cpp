// The admission parts of a device search driven together, as the control
// point and the webOS search drive them: datagrams parked while their sender
// resolves (ParkedDatagrams), description fetches (DescriptionFetches, and
// the other search's table on the same machines' rates, MachineRates),
// UUIDs' holders (UUIDHolders), senders' machines (SenderMachines over
// RecentlySeen), memories, claims and checks (DeviceAdmission), and what an
// answer leads to (AnswerFlow, over a device list kept here as the searches
// keep theirs: listings with their known locations, trees and leases, within
// a small bound), with small bounds so that each is reached. The first byte
// tells whether the neighbours may change and whose ways the search follows
// (the control point's: a datagram's lease at most half an hour, locations
// on another host than the sender dropped before anything, a root listed
// under its own UUID with its embedded ones; the webOS search's: a lease
// within 10 s and half an hour, a TV found under the UUID announced). The
// rest is a sequence of steps, one byte naming the step and the bytes it
// reads after it (0 once the input ends): datagrams from a small pool of
// addresses (on-link or off-link, as the injected test tells; resolved or
// not by the injected resolver) and from forged on-link sources, naming a
// listed device's own location or another, byebyes; answers with trees of
// UUIDs (root first, with the UUID fetched for or without it: a false name);
// refused and failed fetches; checks ending (answering, silent, gone) and
// checks that waited starting; claims; copies refused; machines' answers to
// the searches sent to them, as datagrams read by MachineSearches::readAnswer
// (well formed or not, their LOCATION on the asked address or elsewhere,
// their max-age huge or none) and as they are handed on; remembered holders
// (well formed or not), stops, the neighbours changing, and clock steps
// (ManualClock). After every step each part's bounds and the agreement of
// its indexes are checked, and so are the flow's promises that are cheap
// to check: no listing's lease above half an hour, the device list within
// its bound, a datagram proving, listing and unlisting nothing (and
// renewing a lease only while its location answered within half a lease,
// never to an earlier end), a lease run out dropping a listing only once
// its location, asked, is silent, a false name
// holding back nothing of its location, a fetch only ever asked of its own
// location's host, never a second check of a device under way, an off-link
// address the flow names never sent a search (MachineSearches::ask refuses
// it, as both searches do), and an answer read only for an http LOCATION on
// the very address asked (and read for one that is); a failure aborts.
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
// - embedded_copy: the TV is listed with an embedded device; another
//   machine answers with a root of its own that embeds that device's UUID
//   (refused), then with a tree whose root is the TV's UUID (a claim: the
//   known location is checked, answers, and the copy is refused).
// - false_name_machine_answer: another machine's datagram names the TV's
//   UUID at a location of its own whose tree lacks it (a false name, which
//   costs nothing when named again; the tree's own device is listed); the
//   TV names another location of its UUID and is asked where it is; its
//   answer (a huge max-age) names a third location, fetched as one that
//   answered; its claim there has the known location checked, silent, and
//   the TV is followed there.
// - byebye_lease_checks: the webOS search's ways; three TVs of one machine
//   are listed; another machine's byebyes have them checked, two at once
//   (the machine's share) and the third once one ends; past half a lease
//   the TV's own location named has it checked before its lease is
//   renewed.
// - copy_and_holder: the TV's holder is remembered; another machine's copy
//   of its UUID is refused and the holder's location fetched as one that
//   answered; that fetch fails, so the TV is asked where it is; its answer
//   (a huge max-age) names another location, fetched and listed.
// - taken_back: the TV proves its UUID and the searches stop; another
//   machine's copy is refused and the holder's location asked, which fails;
//   once it was silent long enough the copy is listed, until the TV's
//   answer claims its UUID back; a copy is refused again, and the TV's lease
//   check finds it silent.
// - routed_neighbour: an address beyond the attached network that has a
//   neighbour entry (a machine of the link, as net::isOffLink tells) lists
//   a TV; a byebye has it checked, silent, and its machine is asked where
//   it went.
#include <algorithm>
#include <cctype>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <iterator>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "KSTNDLNA/UPnP/AnswerFlow.h"
#include "KSTNDLNA/UPnP/DescriptionFetches.h"
#include "KSTNDLNA/UPnP/DeviceAdmission.h"
#include "KSTNDLNA/UPnP/MachineSearches.h"
#include "KSTNDLNA/UPnP/NPT_HttpUrl.h"
#include "KSTNDLNA/UPnP/PLT_SsdpMessage.h"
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
// Max-ages as datagrams give them (each search keeps them within its own bounds).
constexpr int64_t kDatagramLeases[] = {1800, 10, 60, 300, 0, 3600, 100000, 1};
// As a machine's answer gives them: the flow counts half an hour at most.
constexpr int64_t kAnswerLeases[] = {1800,
                                     0,
                                     1,
                                     10,
                                     1801,
                                     86400,
                                     std::numeric_limits<int32_t>::max(),
                                     std::numeric_limits<int64_t>::max()};
constexpr int64_t kMaxLeaseSec = DeviceAdmission::kDefaultLeaseSec;

std::string addressOf(uint8_t b) {
  if (b < kPoolAddresses) return kAddresses[b];
  return "192.0.2." + std::to_string(b);
}
// The network attached, as the search sees it (the addresses are
// documentation ones, on no network of the machine's: nothing here reaches
// the kernel). An address elsewhere is off the link unless it has a
// neighbour entry, as net::isOffLink tells.
bool onLink(std::string_view ip) { return ip.substr(0, 8) == "192.0.2."; }
// As the searches read them from a USN ("uuid:<id>::<type>").
std::string uuidAt(size_t i) { return "tv-" + std::to_string(i); }
std::string uuidOf(uint8_t b) { return uuidAt(b % kUUIDs); }
bool isKeptUUID(std::string_view uuid) {
  for (size_t i = 0; i < kKeptUUIDs; ++i)
    if (uuid == uuidAt(i)) return true;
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
  int64_t leaseSec = kMaxLeaseSec;  // its max-age, as sent
  // Its sender named its location before (DeviceAdmission::namedAgain), as it came.
  bool namedAgain = false;
};

struct FetchItem {
  std::string uuid;
  int64_t leaseSec = kMaxLeaseSec;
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
// The device list, and one machine's listings.
constexpr size_t kMaxListed = 6;
constexpr size_t kMaxListedPerMachine = 3;
// The addresses whose search was sent lately, whose answers may come.
constexpr size_t kMaxAsked = 8;

// ---- a machine's answer to a search sent to it ----

// A LOCATION for an answer from `asked`: on it (a TV's own: `good`), on
// another host, with user information, another scheme, an IPv6 form, a
// port that is none, or fuzzed bytes in its place or in it.
std::string answerLocation(const std::string& asked, uint8_t where, const std::string& raw,
                           bool& good) {
  const std::string other = addressOf(where >> 4), port = std::to_string(49152 + where / 16);
  good = where % 16 < 3;
  switch (where % 16) {
    case 0:
      return "http://" + asked + ":" + port + "/d0.xml";
    case 1:
      return "http://" + asked + "/";
    case 2:
      return "HTTP://" + asked + ":" + port + "/Desc?x#y";
    case 3:
      return "https://" + asked + ":" + port + "/d0.xml";
    case 4:
      return "http://" + other + ":" + port + "/d0.xml";
    case 5:
      return "http://" + asked + "@" + other + ":" + port + "/";
    case 6:
      return "http://" + other + "@" + asked + ":" + port + "/";
    case 7:
      return "http://" + asked + ".:" + port + "/";
    case 8:
      return "http://" + asked + ":" + port + "@" + other + "/";
    case 9:
      return "http://[::ffff:" + asked + "]:" + port + "/";
    case 10:
      return "http://" + asked + ":0/";
    case 11:
      return "http://" + asked + ":99999/";
    case 12:
      return "ftp://" + asked + "/";
    case 13:
      return "http://" + asked + ":" + port + "/" + raw;
    case 14:
      return raw;
    default:
      return "http://" + raw + asked + "/";
  }
}

// A CACHE-CONTROL value: none (an empty one), usual, zero, huge, past an
// int, signed, spaced, without a max-age, or fuzzed.
std::string answerCacheControl(uint8_t age, const std::string& raw) {
  constexpr const char* kValues[] = {"",
                                     "max-age=1800",
                                     "max-age=0",
                                     "max-age=3600",
                                     "max-age=2147483647",
                                     "max-age=99999999999999999999",
                                     "max-age=-5",
                                     "MAX-AGE= \t120, private",
                                     "no-cache"};
  if (age % 10 == std::size(kValues)) return "max-age=" + raw;
  return kValues[age % 10];
}

struct AnswerText {
  std::string datagram;
  bool wellFormed = false;  // a TV's own answer: to be read
};

// The answer's datagram from `asked`: a 200 or not (a 404, a request), its
// LOCATION there or not (and a second one, on another host, after it), the
// root devices' type or the webOS TV's, `uuid` in its USN.
AnswerText answerText(const std::string& asked, uint8_t shape, uint8_t where, uint8_t age,
                      const std::string& uuid, const std::string& raw) {
  AnswerText text;
  const std::string cacheControl = answerCacheControl(age, raw);
  const std::string location = answerLocation(asked, where, raw, text.wellFormed);
  const std::string st =
      shape & 0x08 ? "urn:lge-com:service:webos-second-screen:1" : "upnp:rootdevice";
  constexpr const char* kStarts[] = {"HTTP/1.1 200 OK", "HTTP/1.1 200 OK", "HTTP/1.1 404 Not Found",
                                     "NOTIFY * HTTP/1.1"};
  std::string& d = text.datagram;
  d.append(kStarts[shape & 3]).append("\r\n");
  if (!cacheControl.empty()) d.append("CACHE-CONTROL: ").append(cacheControl).append("\r\n");
  if (!(shape & 0x04)) d.append("LOCATION: ").append(location).append("\r\n");
  d.append("ST: ").append(st).append("\r\n");
  d.append("USN: uuid:").append(uuid).append("::").append(st).append("\r\n");
  if (where & 0x80)
    d.append("Location: http://").append(addressOf(shape >> 4)).append(":49152/d1.xml\r\n");
  d.append("\r\n");
  text.wellFormed = text.wellFormed && (shape & 3) < 2 && !(shape & 0x04) && age % 10 != 9;
  return text;
}

// What MachineSearches::readAnswer gave for an answer from `asked`, read
// afresh: an http URL whose host is the address asked, with no user
// information and a port, if any, that is one; the URL the control point
// writes again (and fetches) is on it too.
void checkAnswerRead(const MachineSearches::Answer& answer, const std::string& asked) {
  KST_FUZZ_CHECK(answer.address == asked);
  KST_FUZZ_CHECK(answer.leaseSec >= 0);
  const std::string_view text = answer.location;
  KST_FUZZ_CHECK(text.size() > 7);
  std::string scheme(text.substr(0, 7));
  for (char& c : scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  KST_FUZZ_CHECK(scheme == "http://");
  const std::string_view authority = text.substr(7, text.substr(7).find_first_of("/?#"));
  KST_FUZZ_CHECK(authority.find('@') == std::string_view::npos);
  const size_t colon = authority.find(':');
  KST_FUZZ_CHECK(authority.substr(0, colon) == asked);
  if (colon != std::string_view::npos) {
    const std::string_view port = authority.substr(colon + 1);
    KST_FUZZ_CHECK(!port.empty() && port.size() <= 5 &&
                   port.find_first_not_of("0123456789") == std::string_view::npos);
    const long value = std::stol(std::string(port));
    KST_FUZZ_CHECK(value > 0 && value <= 65535);
  }
  const std::string written = NPT_HttpUrl(answer.location).ToString();
  const NPT_HttpUrl again(written);
  KST_FUZZ_CHECK(again.IsValid() && again.GetHost() == asked && again.ToString() == written);
}

// ---- the description fetches, driven as the control point drives them ----
// Every call on DescriptionFetches is here: the fetches under way as the
// caller holds them, and the caller's timers.
class FetchDriver {
 public:
  using Table = DescriptionFetches<FetchItem>;
  using Fetch = Table::Fetch;

  // A fixed seed: an input runs the same way each time.
  explicit FetchDriver(const DeviceAdmission& admission)
      : admission_(admission), table_(admission, kFetchPlaces, /*seed=*/0x6b7374) {}

  void offer(const std::string& location, FetchItem item, int64_t nowNs, int64_t delayNs,
             bool answered, bool namedAgain = false) {
    std::vector<Fetch> starts;
    const std::string host = NPT_HttpUrl(location).GetHost();
    (void)table_.offer(location, host, std::move(item), nowNs, delayNs, starts, answered,
                       namedAgain);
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
  // A check of a device at `host` takes a turn of its machine's rate: never
  // before it was asked for.
  int64_t reserve(const std::string& host, int64_t nowNs, int64_t earliestNs) {
    const int64_t at = table_.reserve(host, nowNs, earliestNs);
    KST_FUZZ_CHECK(at >= earliestNs);
    if (auto due = table_.timerDue()) timers_.insert(*due);
    return at;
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
  bool contains(const std::string& location) const { return table_.contains(location); }
  bool crowded(const std::string& machine) const { return table_.crowded(machine); }
  // A fetch of `uuid` from the machine holding it (a move being followed).
  bool fetchingFromHolder(std::string_view uuid) const {
    return table_.any([&](const Fetch& f) {
      return f.item.uuid == uuid && admission_.isFirstHolder(uuid, f.sender);
    });
  }
  // The table's own bounds and indexes, and the caller's view of it.
  void check(bool sharesHold) const {
    KST_FUZZ_CHECK(table_.checkInvariants());
    KST_FUZZ_CHECK(underWay_.size() == table_.underWay());
    KST_FUZZ_CHECK(table_.underWay() <= kFetchPlaces.maxUnderWay + kFetchPlaces.maxKnown);
    KST_FUZZ_CHECK(table_.waiting() <= kFetchPlaces.maxWaiting);
    KST_FUZZ_CHECK(table_.delayed() <= kFetchPlaces.maxDelayed);
    KST_FUZZ_CHECK(table_.candidates() <= Table::kMaxCandidatesInAll);
    for (const auto& f : underWay_) KST_FUZZ_CHECK(f.item.leaseSec <= kMaxLeaseSec);
    if (!sharesHold) return;
    std::map<std::string, size_t> ofMachine;
    for (const auto& f : underWay_)
      if (!f.known)
        KST_FUZZ_CHECK(++ofMachine[admission_.machineOf(f.sender)] <= kFetchPlaces.maxPerSender);
  }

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

// A listed device as the searches keep it.
struct ListedDevice {
  std::string location, sender;
  // Its tree's UUIDs, root first, as the search finds its devices by them
  // (the webOS search: the TV's alone).
  std::vector<std::string> tree;
  int64_t leaseSec = 0;
  int64_t leaseFromNs = 0;
  // When its location last answered (the fetch that listed it, or a check),
  // and its lease then.
  int64_t answeredNs = 0;
  int64_t answeredLeaseSec = 0;
};

// A check the flow started: its known location is fetched after its delay.
struct CheckFetch {
  std::string known;
  std::vector<std::string> tree;  // as listed when it started
};

// What the hold of a UUID is, as far as a datagram must leave it.
using HoldState = std::optional<std::tuple<std::string, int64_t, int64_t>>;

class Search final : public AnswerFlow::Search {
 public:
  // `world`: bit 0, the neighbours never change; bit 1, the webOS search's ways.
  explicit Search(uint8_t world)
      : fixedWorld_(world & 1),
        webOS_(world & 2),
        neighbours_{{"192.0.2.2", kLinkLayers[0]},
                    {"192.0.2.3", kLinkLayers[0]},
                    {"192.0.2.4", kLinkLayers[1]},
                    {"192.0.2.5", kLinkLayers[1]}},
        admission_(
            clock_, limitsFor(fixedWorld_),
            [this](std::string_view ip) -> std::optional<std::string> {
              const auto it = neighbours_.find(ip);
              if (it == neighbours_.end()) return std::nullopt;
              return it->second;
            },
            [](std::string_view ip) { return !onLink(ip); }),
        // A fixed seed, as for the fetches: an input runs the same way each time.
        parked_(kMaxParked, kMaxParkedPerAddress, /*seed=*/0x6b7374),
        fetches_(admission_),
        other_(admission_),
        flow_(admission_, clock_, *this,
              webOS_ ? AnswerFlow::Words{"", "webOS TV", "record"}
                     : AnswerFlow::Words{"[UPnP] ", "device", "listing"},
              AnswerFlow::Timing{}) {}

  // One case per step (the bytes each reads, in order); the longer ones
  // have functions of their own below.
  void step(Input& in) {
    switch (in.next() % 26) {
      case 0:
        datagramStep([&] { heard(in, false); });
        break;
      case 1:
        datagramStep([&] { heard(in, true); });
        break;
      case 2: {  // forged sources, each new, each naming a location of its own
        const uint8_t n = in.next() % 32, first = in.next(), uuid = in.next();
        datagramStep([&] {
          for (uint8_t i = 0; i < n; ++i) {
            const std::string ip =
                addressOf(static_cast<uint8_t>(kPoolAddresses + (first + i) % 248));
            receive(ip, {locationAt(ip, i), uuidOf(uuid), false, 500 * kNsPerMs});
          }
        });
        break;
      }
      case 3:
        answeredSimply(in);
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
        flow_.startWaitingChecks();
        break;
      }
      case 8: {  // a holder remembered from an earlier run
        const std::string uuid = uuidOf(in.next());
        const std::string machine = kMachines[in.next() % std::size(kMachines)];
        const uint8_t host = in.next(), at = in.next();
        const std::string location =
            host == 0xff ? std::string("not a location") : locationAt(addressOf(host % 8), at);
        admission_.rememberHolder(uuid, machine, location, isKeptUUID);
        break;
      }
      case 9: {
        const std::string uuid = uuidOf(in.next());
        const uint8_t at = in.next();
        admission_.noteSilent(uuid, knownLocationOf(uuid, at));
        break;
      }
      case 10: {  // a listed device leaves the list (dropped for room, or removed)
        const std::string device = uuidOf(in.next());
        listed_.erase(device);
        admission_.deviceGone(device);
        flow_.startWaitingChecks();
        break;
      }
      case 11: {  // the searches stop
        const bool all = in.next() & 1;
        if (all) admission_.reset();
        parked_.clear();
        fetches_.clear();
        other_.clear();
        listed_.clear();
        asked_.clear();
        // The next run drops what was under way by its number.
        if (all) checking_.clear();
        break;
      }
      case 12:
        advance(kClockSteps[in.next() % std::size(kClockSteps)]);
        break;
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
      case 18:
        answeredWithTree(in);
        break;
      case 19:
        machineAnswerRead(in);
        break;
      case 20: {  // a machine asked answers, as the searches hand its answer on
        const auto address = askedAddress(in.next());
        const std::string uuid = uuidOf(in.next());
        const uint8_t at = in.next();
        const int64_t leaseSec = kAnswerLeases[in.next() % std::size(kAnswerLeases)];
        if (address) machineAnswered(uuid, *address, locationAt(*address, at), leaseSec);
        break;
      }
      case 21:
        claim(in);
        break;
      case 22: {  // a datagram names a listed device's own location
        const uint8_t pick = in.next(), from = in.next(), which = in.next();
        const int64_t leaseSec = kDatagramLeases[in.next() % std::size(kDatagramLeases)];
        const auto listing = pickListing(pick);
        if (!listing) break;
        const std::string ip = from & 0x80 ? listing->second.sender : addressOf(from);
        const auto& tree = listing->second.tree;
        datagramStep([&] {
          receive(ip, {listing->second.location, tree[which % tree.size()], false, 0, leaseSec});
        });
        break;
      }
      case 23:
        refuseCopy(in);
        break;
      case 24: {  // a listed device's location checked before its lease is renewed
        const auto listing = pickListing(in.next());
        if (!listing) break;
        const std::string device = listing->first;
        if (admission_.admitLeaseCheck(device, listing->second.location) ==
            DeviceAdmission::ClaimVerdict::kCheck)
          flow_.startCheck(device);
        break;
      }
      case 25:
        flow_.startWaitingChecks();
        break;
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
        KST_FUZZ_CHECK(!admission_.holders().holderOf(uuidAt(i)));
    }
    fetches_.check(fixedWorld_);
    other_.check(fixedWorld_);
    // The device list within its bounds, no lease above half an hour.
    KST_FUZZ_CHECK(listed_.size() <= kMaxListed);
    std::map<std::string, size_t> ofMachine;
    for (const auto& [device, listing] : listed_) {
      KST_FUZZ_CHECK(!listing.tree.empty() && listing.tree.front() == device);
      KST_FUZZ_CHECK(listing.leaseSec > 0 && listing.leaseSec <= kMaxLeaseSec);
      KST_FUZZ_CHECK(listing.answeredLeaseSec <= kMaxLeaseSec);
      if (fixedWorld_)
        KST_FUZZ_CHECK(++ofMachine[admission_.machineOf(listing.sender)] <= kMaxListedPerMachine);
    }
    KST_FUZZ_CHECK(asked_.size() <= kMaxAsked);
  }

  // ---- AnswerFlow::Search: the device list and the search's requests ----
  std::optional<std::string> listedAt(std::string_view device) override {
    const auto it = listed_.find(device);
    if (it == listed_.end()) return std::nullopt;
    return it->second.location;
  }
  std::optional<Listing> listingOf(std::string_view uuid) override {
    for (const auto& [device, listing] : listed_)
      if (std::find(listing.tree.begin(), listing.tree.end(), uuid) != listing.tree.end())
        return Listing{device, listing.location};
    return std::nullopt;
  }
  bool unlist(const std::string& device, const std::string& known) override {
    const auto it = listed_.find(device);
    if (it == listed_.end() || it->second.location != known) return false;
    // Only its location found silent drops a listing, or the first machine
    // of one of its UUIDs taking that back: never a datagram, never another
    // machine while it answers there.
    const std::string knownHost = NPT_HttpUrl(known).GetHost();
    const auto& tree = it->second.tree;
    KST_FUZZ_CHECK(checkAnswer_ == DeviceAdmission::CheckAnswer::kSilent ||
                   std::any_of(tree.begin(), tree.end(), [&](const std::string& u) {
                     return admission_.heldElsewhere(u, knownHost);
                   }));
    listed_.erase(it);
    // The control point's removal forgets its claims; the webOS search's does not.
    if (!webOS_) admission_.deviceGone(device);
    return true;
  }
  void renew(const std::string& device, const std::string& known) override {
    const auto it = listed_.find(device);
    if (it == listed_.end() || it->second.location != known) return;
    // Only its location's answer renews it so.
    KST_FUZZ_CHECK(checkAnswer_ == DeviceAdmission::CheckAnswer::kAnswers);
    auto& listing = it->second;
    listing.leaseFromNs = listing.answeredNs = clock_.nowNs();
    listing.answeredLeaseSec = listing.leaseSec;
  }
  std::optional<Lease> leaseNamed(const std::string& device, const std::string& location) override {
    const auto it = listed_.find(device);
    if (it == listed_.end() || it->second.location != location) return std::nullopt;
    const auto& listing = it->second;
    return Lease{leaseEndNs(listing), listing.answeredNs, listing.answeredLeaseSec};
  }
  void extendLease(const std::string& device, const std::string& location,
                   int64_t leaseSec) override {
    KST_FUZZ_CHECK(leaseSec >= DeviceAdmission::kMinLeaseSec && leaseSec <= kMaxLeaseSec);
    const auto it = listed_.find(device);
    KST_FUZZ_CHECK(it != listed_.end() && it->second.location == location);
    auto& listing = it->second;
    const int64_t now = clock_.nowNs();
    // Only while its location answered within half a lease, and never shorter.
    KST_FUZZ_CHECK(
        DeviceAdmission::datagramRenews(listing.answeredNs, listing.answeredLeaseSec, now));
    KST_FUZZ_CHECK(now + keptLease(leaseSec) * kNsPerSec > leaseEndNs(listing));
    listing.leaseSec = keptLease(leaseSec);
    listing.leaseFromNs = now;
  }
  int64_t reserveTurn(const std::string& host, int64_t earliestNs) override {
    return fetches_.reserve(host, clock_.nowNs(), earliestNs);
  }
  void fetchForCheck(const std::string& device, const std::string& known, int64_t delayNs,
                     int64_t boundNs) override {
    // Its own machine's move at once and briefly, a lease run out at once;
    // any other after the delay.
    if (boundNs == AnswerFlow::kOwnMoveCheckBoundNs)
      KST_FUZZ_CHECK(delayNs >= 0);
    else if (leaseEnding_)
      KST_FUZZ_CHECK(boundNs == AnswerFlow::Timing{}.checkBoundNs && delayNs >= 0);
    else
      KST_FUZZ_CHECK(boundNs == AnswerFlow::Timing{}.checkBoundNs &&
                     delayNs >= AnswerFlow::Timing{}.checkDelayNs);
    const auto it = listed_.find(device);
    KST_FUZZ_CHECK(it != listed_.end() && it->second.location == known);
    // Never a second check of a device while one is under way.
    KST_FUZZ_CHECK(checking_.emplace(device, CheckFetch{known, it->second.tree}).second);
  }
  void fetchAnswered(const std::string& location, const std::string& uuid,
                     const std::string& sender, int64_t leaseSec) override {
    KST_FUZZ_CHECK(leaseSec <= kMaxLeaseSec);
    const NPT_HttpUrl url(location);
    // Only a location's own host is asked for it, and only a location that
    // answered goes before the datagrams': a machine's answer to its search,
    // a UUID's holder's, or a move its silent known location has believed.
    KST_FUZZ_CHECK(url.IsValid() && url.GetHost() == sender);
    KST_FUZZ_CHECK(machineAnswering_ || checkAnswer_ == DeviceAdmission::CheckAnswer::kSilent ||
                   admission_.isKnownLocation(location));
    fetchedAnswered_.push_back(location);
    fetches_.offer(location, {uuid, keptLease(leaseSec)}, clock_.nowNs(), 0, true);
  }
  bool fetchingFromHolder(std::string_view uuid) override {
    return fetches_.fetchingFromHolder(uuid);
  }
  // The flow names the machine to ask as it stands: a UUID's holder may be
  // a routed host (its address its machine) or an address that no longer
  // resolves. Both searches ask no such sender (ask), and neither does
  // MachineSearches::ask an off-link one.
  void askMachine(const std::string& address) override {
    // A datagram has only the machine holding its UUID asked, at its own address.
    if (deciding_)
      KST_FUZZ_CHECK(address == deciding_->first &&
                     admission_.isFirstHolder(deciding_->second.uuid, address));
    const std::string machine = admission_.machineOf(address);
    if (admission_.isOffLink(address))
      KST_FUZZ_CHECK(machineSearches().ask(address, machine, "upnp:rootdevice", {}) ==
                     MachineSearches::Verdict::kOffLink);
    ask(address);
  }
  bool isKept(std::string_view uuid) override { return isKeptUUID(uuid); }
  void log(const std::string& line) override { KST_FUZZ_CHECK(!line.empty()); }
  void note(const std::string& sender, std::string_view kind, const std::string& line) override {
    KST_FUZZ_CHECK(!sender.empty() && !kind.empty() && !line.empty());
  }

 private:
  // A lease as the search keeps it: the webOS search's within 10 s and half
  // an hour; the control point's at least 10 s (else half an hour).
  int64_t keptLease(int64_t leaseSec) const {
    if (webOS_) return std::clamp<int64_t>(leaseSec, 10, kMaxLeaseSec);
    return leaseSec < 10 ? kMaxLeaseSec : leaseSec;
  }
  // A datagram's max-age as the search reads it.
  int64_t datagramLease(int64_t maxAgeSec) const {
    return webOS_ ? std::clamp<int64_t>(maxAgeSec, 10, kMaxLeaseSec)
                  : std::min(maxAgeSec, kMaxLeaseSec);
  }

  std::string knownLocationOf(const std::string& device, uint8_t b) const {
    if (const auto it = listed_.find(device); it != listed_.end() && !(b & 0x80))
      return it->second.location;
    return locationAt(addressOf(b % 8), b);
  }
  // The listed device picked by `b`, as (device, listing) copies.
  std::optional<std::pair<std::string, ListedDevice>> pickListing(uint8_t b) const {
    if (listed_.empty()) return std::nullopt;
    auto it = listed_.begin();
    std::advance(it, b % listed_.size());
    return *it;
  }
  std::optional<std::string> askedAddress(uint8_t b) const {
    if (asked_.empty()) return std::nullopt;
    return asked_[b % asked_.size()];
  }

  // Made when first needed; its io_context never runs, so nothing is sent.
  MachineSearches& machineSearches() {
    if (!searches_) {
      io_.emplace();
      MachineSearches::Limits limits;
      limits.offLink = [this](std::string_view ip) { return admission_.isOffLink(ip); };
      searches_ = MachineSearches::create(*io_, clock_, std::move(limits), admission_.rates());
    }
    return *searches_;
  }

  // The machine at `address` asked where its devices are, as both searches
  // ask it: a forged source proves no machine, and an address beyond a
  // router is none of the LAN: neither is ever sent a search.
  void ask(const std::string& address) {
    const std::string machine = admission_.machineOf(address);
    if (machine == DeviceAdmission::kUnknownMachine || machine == DeviceAdmission::kOffLinkMachine)
      return;
    KST_FUZZ_CHECK(!admission_.isOffLink(address));
    const int64_t now = clock_.nowNs();
    const auto at = admission_.rates()->takeSearch(machine, now);
    if (!at) return;
    KST_FUZZ_CHECK(*at >= now);
    std::erase(asked_, address);
    if (asked_.size() == kMaxAsked) asked_.erase(asked_.begin());
    asked_.push_back(address);
  }

  void advance(int64_t stepNs) {
    clock_.advance(stepNs);
    releaseParked();
    fetches_.runTimers(clock_.nowNs());
    other_.runTimers(clock_.nowNs());
    other_.endAll();
    // Leases run out: each has its location asked (again at each step while
    // it stays run out, as the searches look again), and is dropped only
    // once that is silent.
    const int64_t now = clock_.nowNs();
    std::vector<std::string> ended;
    for (const auto& [device, listing] : listed_)
      if (now >= leaseEndNs(listing)) ended.push_back(device);
    leaseEnding_ = true;
    for (const auto& device : ended) flow_.leaseEnded(device);
    leaseEnding_ = false;
  }
  static int64_t leaseEndNs(const ListedDevice& listing) {
    return listing.leaseFromNs + listing.leaseSec * kNsPerSec;
  }

  // What a datagram may leave as it found it: the holds of the UUIDs and the
  // device list (a datagram proves, lists and unlists nothing; it may start
  // a check, a fetch or a search, and renew a lease).
  std::pair<std::vector<HoldState>, std::map<std::string, std::string>> untouchable() const {
    std::vector<HoldState> holds;
    for (size_t i = 0; i < kUUIDs; ++i) {
      const auto holder = admission_.holders().holderOf(uuidAt(i));
      holds.push_back(holder ? HoldState(std::make_tuple(holder->location, holder->provenNs,
                                                         holder->silentSinceNs))
                             : std::nullopt);
    }
    std::map<std::string, std::string> list;
    for (const auto& [device, listing] : listed_) list[device] = listing.location;
    return {std::move(holds), std::move(list)};
  }
  template <typename Step>
  void datagramStep(Step&& step) {
    const auto before = untouchable();
    step();
    KST_FUZZ_CHECK(untouchable() == before);
  }

  // A datagram from the pool: its location at its own host, or at another.
  void heard(Input& in, bool byebye) {
    const std::string ip = addressOf(in.next());
    const uint8_t host = in.next(), at = in.next(), uuid = in.next();
    const std::string location = locationAt(host & 0x80 ? addressOf(host & 7) : ip, at);
    receive(ip, {location, uuidOf(uuid), byebye, host & 0x40 ? 500 * kNsPerMs : 0,
                 kDatagramLeases[(host >> 3) & 7]});
  }

  // A neighbour the resolver does not know may still be resolved: its
  // datagram waits (the one that gives its place is decided now).
  void receive(const std::string& ip, Datagram datagram) {
    // As the searches do, as it comes: only a location on its sender tells
    // a sender apart, and only one of the unknown senders is remembered.
    if (!datagram.byebye && NPT_HttpUrl(datagram.location).GetHost() == ip) {
      datagram.namedAgain = admission_.namedAgain(ip, datagram.location);
      KST_FUZZ_CHECK(!datagram.namedAgain ||
                     admission_.machineOf(ip) == DeviceAdmission::kUnknownMachine);
    }
    // The resolver given stands for the kernel, which is asked nothing.
    KST_FUZZ_CHECK(!admission_.deferUntilResolved(ip, datagram.namedAgain));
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
    const std::pair<const std::string&, const Datagram&> datagram{ip, d};
    deciding_ = &datagram;
    decideNow(ip, d);
    deciding_ = nullptr;
  }
  // A datagram, as the searches decide it.
  void decideNow(const std::string& ip, const Datagram& d) {
    if (d.byebye) {
      // The control point checks the root of the device named; the webOS
      // search the TV of that UUID.
      if (webOS_)
        flow_.byebye(d.uuid, ip);
      else if (const auto listing = listingOf(d.uuid))
        flow_.byebye(listing->device, ip);
      return;
    }
    const bool ownHost = NPT_HttpUrl(d.location).GetHost() == ip;
    // The control point hears no location on another host than the sender.
    if (!webOS_ && !ownHost) return;
    const int64_t leaseSec = datagramLease(d.leaseSec);
    if (admission_.isFalseName(ip, d.location, d.uuid)) return;
    flow_.heard(d.uuid, ip, d.location);
    if (const auto listing = listingOf(d.uuid); listing && listing->location == d.location) {
      flow_.ownLocationNamed(listing->device, d.location, leaseSec);
      return;
    }
    const std::string machine = admission_.machineOf(ip);
    if (webOS_) {
      if (!ownHost) return;
      // Only once at a time; its machine's locations crowding its turns have it asked.
      if (fetches_.contains(d.location)) {
        if (fetches_.crowded(machine)) ask(ip);
        return;
      }
    }
    if (admission_.isHeldBack(ip, d.location)) {
      ask(ip);
      return;
    }
    fetches_.offer(d.location, {d.uuid, leaseSec}, clock_.nowNs(), webOS_ ? 0 : d.delayNs, false,
                   d.namedAgain);
    // The other search's table, offered the same.
    other_.offer(d.location, {d.uuid, leaseSec}, clock_.nowNs(), 0, false, d.namedAgain);
    other_.endAll();
    if (fetches_.crowded(machine)) ask(ip);
  }

  // A fetch under way is answered with a description carrying its UUID
  // and perhaps one more (embedded, or another UUID in its place).
  void answeredSimply(Input& in) {
    const uint8_t pick = in.next(), tree = in.next();
    const auto fetch = fetches_.end(pick);
    if (!fetch) return;
    std::vector<std::string> uuids;
    if (!(tree & 1)) uuids.push_back(fetch->item.uuid);
    if (tree & 3) uuids.push_back(uuidOf(tree >> 2));
    answered(*fetch, std::move(uuids));
  }

  // A fetch under way is answered with a tree of up to four UUIDs, root
  // first, each the one fetched for or any other; none: no description.
  void answeredWithTree(Input& in) {
    const uint8_t pick = in.next(), n = in.next() % 5;
    std::vector<std::string> uuids;
    std::vector<uint8_t> picks;
    for (uint8_t i = 0; i < n; ++i) picks.push_back(in.next());
    const auto fetch = fetches_.end(pick);
    if (!fetch) return;
    uuids.reserve(picks.size());
    for (const uint8_t b : picks) uuids.push_back(b & 0x80 ? fetch->item.uuid : uuidOf(b));
    answered(*fetch, std::move(uuids));
  }

  void answered(const FetchDriver::Fetch& fetch, std::vector<std::string> tree) {
    const std::string& ip = fetch.sender;
    const std::string& location = fetch.location;
    const std::string& announced = fetch.item.uuid;
    // An answer over TCP: the sender's address is its own.
    admission_.noteAnswered(ip);
    if (tree.empty()) {
      // An answer that is no description.
      admission_.rememberFailedFetch(ip, location, announced);
      return;
    }
    // Refused or dropped while it was under way (the control point).
    if (!webOS_ && admission_.isRemembered(ip, location)) return;
    const bool heldBefore =
        admission_.isHeldBack(ip, location) || admission_.isRemembered(ip, location);
    const auto holdBefore = admission_.holders().holderOf(announced);
    const bool named = std::find(tree.begin(), tree.end(), announced) != tree.end();
    using Verdict = AnswerFlow::Verdict;
    const auto verdict =
        flow_.answered(tree, tree.front(), announced, ip, location, fetch.item.leaseSec);
    if (!named) {
      // False at that location alone; its sender holds nothing of it.
      KST_FUZZ_CHECK(admission_.isFalseName(ip, location, announced));
      // (It may have been forgotten for room.)
      if (const auto holdAfter = admission_.holders().holderOf(announced))
        KST_FUZZ_CHECK(holdBefore && holdBefore->provenNs == holdAfter->provenNs &&
                       holdBefore->location == holdAfter->location);
    }
    // Neither a false name nor a listing's renewal holds back its location.
    if (!heldBefore && (verdict == Verdict::kList || verdict == Verdict::kProven))
      KST_FUZZ_CHECK(!admission_.isHeldBack(ip, location) &&
                     !admission_.isRemembered(ip, location));
    if (verdict != Verdict::kList) return;
    // Listed: new, or in the place of what its first machine took back.
    for (const auto& u : tree) KST_FUZZ_CHECK(!listingOf(u));
    // The control point lists the root with its tree; the webOS search the
    // TV announced, else its tree's root.
    std::vector<std::string> listedTree = tree;
    if (webOS_) listedTree = {named ? announced : tree.front()};
    list(std::move(listedTree), tree, ip, location, fetch.item.leaseSec);
  }

  // Lists `listedTree` at `location` from `ip` (its answer's whole tree
  // `proven`) in a place of the device list, as the searches do.
  void list(std::vector<std::string> listedTree, const std::vector<std::string>& proven,
            const std::string& ip, const std::string& location, int64_t leaseSec) {
    const std::string device = listedTree.front();
    if (listed_.count(device)) return;
    const int64_t now = clock_.nowNs();
    std::vector<DeviceAdmission::Listed> table;
    std::vector<std::string> devices;
    for (const auto& [d, listing] : listed_) {
      table.push_back({listing.sender, listing.leaseFromNs, false,
                       now > listing.leaseFromNs + listing.leaseSec * kNsPerSec, 0, false,
                       isKeptUUID(d)});
      devices.push_back(d);
    }
    const auto place = admission_.admitToList(table, ip, kMaxListed, kMaxListedPerMachine);
    if (!place.admitted) {
      admission_.remember(DeviceAdmission::Memory::kDropped, ip, location,
                          now + keptLease(leaseSec) * kNsPerSec);
      return;
    }
    if (place.evict) {
      const std::string victim = devices[*place.evict];
      KST_FUZZ_CHECK(!isKeptUUID(victim));
      listed_.erase(victim);
      admission_.deviceGone(victim);
    }
    const int64_t lease = keptLease(leaseSec);
    listed_[device] = {location, ip, std::move(listedTree), lease, now, now, lease};
    flow_.proven(proven, ip, location);
  }

  void fetchFailed(Input& in, bool refusedConnection) {
    const auto fetch = fetches_.end(in.next());
    if (!fetch) return;
    flow_.fetchFailed(fetch->sender, fetch->location, fetch->item.uuid, refusedConnection);
  }

  // A check's fetch of the known location ends: as the searches tell it,
  // gone when the device is no longer listed there.
  void checkEnded(Input& in) {
    const uint8_t pick = in.next(), answer = in.next();
    if (checking_.empty()) return;
    auto it = checking_.begin();
    std::advance(it, pick % checking_.size());
    const std::string device = it->first;
    const CheckFetch check = std::move(it->second);
    checking_.erase(it);
    using Answer = DeviceAdmission::CheckAnswer;
    Answer outcome = Answer::kGone;
    if (const auto at = listedAt(device); at && *at == check.known)
      outcome = answer & 1 ? Answer::kSilent : Answer::kAnswers;
    const std::vector<std::string> uuids = webOS_ ? std::vector<std::string>{device} : check.tree;
    checkAnswer_ = outcome;
    flow_.checked(device, uuids, check.known, outcome);
    checkAnswer_.reset();
  }

  // A machine's answer to a search sent to it, as MachineSearches reads it
  // and the searches hand it on.
  void machineAnswerRead(Input& in) {
    const auto address = askedAddress(in.next());
    const uint8_t shape = in.next(), where = in.next(), age = in.next(), uuid = in.next();
    std::string raw;
    for (uint8_t n = in.next() % 24; n > 0; --n) raw.push_back(static_cast<char>(in.next()));
    if (!address) return;
    const auto [datagram, wellFormed] = answerText(*address, shape, where, age, uuidOf(uuid), raw);
    const auto answer = MachineSearches::readAnswer(datagram, *address);
    // A TV's own answer is read.
    if (wellFormed) KST_FUZZ_CHECK(answer);
    if (!answer) return;
    checkAnswerRead(*answer, *address);
    const auto device = SearchResponseUUID(answer->st, answer->usn);
    if (!device) return;
    // The control point hands on the URL written again; the webOS search as given.
    machineAnswered(*device, answer->address,
                    webOS_ ? answer->location : NPT_HttpUrl(answer->location).ToString(),
                    answer->leaseSec);
  }

  void machineAnswered(const std::string& uuid, const std::string& address,
                       const std::string& location, int64_t leaseSec) {
    // What was refused, dropped or failed at that very location stays so,
    // and a UUID its answer there lacked.
    const bool held = admission_.isRemembered(address, location) ||
                      admission_.isFalseName(address, location, uuid);
    fetchedAnswered_.clear();
    machineAnswering_ = true;
    flow_.machineAnswered(uuid, address, location, leaseSec);
    machineAnswering_ = false;
    if (held)
      KST_FUZZ_CHECK(std::find(fetchedAnswered_.begin(), fetchedAnswered_.end(), location) ==
                     fetchedAnswered_.end());
  }

  // An answer from `sender` at a location of its own carries a UUID of a
  // listed device: a claim (taken back, it is listed in its place).
  void claim(Input& in) {
    const uint8_t pick = in.next(), which = in.next(), from = in.next(), at = in.next();
    const int64_t leaseSec = datagramLease(kDatagramLeases[in.next() % std::size(kDatagramLeases)]);
    const auto listing = pickListing(pick);
    if (!listing) return;
    const auto& [device, listed] = *listing;
    const std::string uuid = listed.tree[which % listed.tree.size()];
    const std::string sender = addressOf(from);
    const std::string location = locationAt(sender, at);
    if (location == listed.location) return;
    admission_.noteAnswered(sender);
    if (flow_.claim(device, uuid, sender, location, leaseSec)) {
      KST_FUZZ_CHECK(!listedAt(device));
      list({uuid}, {uuid}, sender, location, leaseSec);
    }
  }

  // Another machine's copy of one of up to three UUIDs, as the flow refuses
  // an answer's: refused, its location held back.
  void refuseCopy(Input& in) {
    const uint8_t n = 1 + in.next() % 3;
    std::vector<std::string> uuids;
    for (uint8_t i = 0; i < n; ++i) uuids.push_back(uuidOf(in.next()));
    const std::string sender = addressOf(in.next());
    const std::string location = locationAt(sender, in.next());
    admission_.noteAnswered(sender);
    if (flow_.refuseCopy(uuids, sender, location))
      KST_FUZZ_CHECK(admission_.isRemembered(sender, location));
  }

  const bool fixedWorld_;
  const bool webOS_;
  ManualClock clock_;
  std::map<std::string, std::string, std::less<>> neighbours_;
  DeviceAdmission admission_;
  ParkedDatagrams<Datagram> parked_;
  FetchDriver fetches_;
  // The other search's table, on the same machines' rates: offered each
  // datagram too, its fetches refused at once.
  FetchDriver other_;
  AnswerFlow flow_;
  std::map<std::string, ListedDevice, std::less<>> listed_;  // by its root's UUID
  std::map<std::string, CheckFetch> checking_;               // checks under way, by device
  std::vector<std::string> asked_;                           // oldest first
  std::vector<std::string> fetchedAnswered_;                 // by the flow, in the step
  // What the flow is told while it runs: the datagram decided, the check's
  // answer, a machine's answer.
  const std::pair<const std::string&, const Datagram&>* deciding_ = nullptr;
  std::optional<DeviceAdmission::CheckAnswer> checkAnswer_;
  bool machineAnswering_ = false;
  bool leaseEnding_ = false;  // the flow is told a lease ran out
  std::optional<boost::asio::io_context> io_;
  std::shared_ptr<MachineSearches> searches_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Input in(data, size);
  Search search(in.next());
  while (!in.done()) {
    search.step(in);
    search.check();
  }
  return 0;
}
