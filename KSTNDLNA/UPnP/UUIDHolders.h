// Who holds a UUID: the machine that first proved it, by answering at a
// location of its own with a description that carries it, in this run or in
// an earlier one (remembered). A datagram proves nothing and so changes
// nothing here: only an answer renews a hold, and only a location that was
// asked and did not answer for the UUID (silent) lets another machine's copy
// through, once silent for kSilenceNs. The holder takes its UUID back as
// soon as its location answers again.
//
// A holder is its machine: once its link-layer address is known, only that
// link-layer address proves or renews its hold, whatever address answers (a
// TV that moves takes its hold along; another machine that takes its old
// address holds nothing of it). An address stands for the machine only until
// its link-layer address is known, or for a routed host that has none.
//
// Bounded: past maxHolders the least recently proven UUID of the machine
// holding the most goes (of all machines when each holds one), never a kept
// one. Thread-safe; the link-layer look-up is called without the lock held.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>

#include "platform/Clock.h"

namespace kst::upnp {

class UUIDHolders {
 public:
  struct Holder {
    std::string ip;                        // the address it answered from
    std::optional<std::string> linkLayer;  // once known
    std::string machine;                   // "ll:<link-layer address>", else its address
    std::string location;                  // where it last proved the UUID
    int64_t provenNs = 0;                  // when it last did (or was remembered)
    int64_t silentSinceNs = 0;             // its location has not answered since (0: it has)
    std::optional<int64_t> askedNs;        // when its location was last asked for a copy
  };
  // Whether a UUID belongs to a kept device (never forgotten for room).
  using KeptUUID = std::function<bool(std::string_view uuid)>;
  // The link-layer address of an IPv4 address, none when unknown.
  using LinkLayerOf = std::function<std::optional<std::string>(std::string_view ip)>;

  // Another machine's copy is believed only once the holder's location has
  // not answered for this long (a TV that restarts or moves is back first).
  static constexpr int64_t kSilenceNs = 30 * kNsPerSec;

  UUIDHolders(Clock& clock, size_t maxHolders, LinkLayerOf linkLayerOf);
  UUIDHolders(const UUIDHolders&) = delete;
  UUIDHolders& operator=(const UUIDHolders&) = delete;

  // `ip` answered at `location` with a description that carries `uuids`:
  // each UUID no machine holds is held by its machine from now; where `ip`
  // is on its holder's machine, the hold is renewed (and no longer silent).
  void proven(std::span<const std::string> uuids, std::string_view ip, std::string_view location,
              const KeptUUID& kept = {});
  // Remembered from an earlier run: `machine` ("ll:<address>", an address,
  // or empty when not known) proved `uuid` at `location`. Nothing changes
  // where the UUID is held already. A machine that is not a remembered
  // machine of `location` (isRememberedMachine) counts as none.
  void remembered(std::string_view uuid, std::string_view machine, std::string_view location,
                  const KeptUUID& kept = {});
  // `location` was asked and did not answer for `uuid`: where it is the
  // holder's, another machine's copy may be believed until it answers again.
  void silent(std::string_view uuid, std::string_view location);
  // `location` did not answer at all: every UUID proven there is silent.
  void silentAt(std::string_view location);

  // The holder of `uuid` (its link-layer address looked up again until known).
  std::optional<Holder> holderOf(std::string_view uuid) const;
  // `ip` is on the machine that holds `uuid`.
  bool isHolder(std::string_view uuid, std::string_view ip) const;
  // Another machine than `ip`'s holds `uuid`, and its location has not been
  // silent for kSilenceNs.
  bool heldByAnother(std::string_view uuid, std::string_view ip) const;
  // A location where a holder last proved its UUID: what the app knows of a TV.
  bool isHolderLocation(std::string_view location) const;
  // An address a holder answered from (or was remembered at).
  bool isHolderAddress(std::string_view ip) const;
  // The host and port of a holder's location ("http://host:port/").
  bool isHolderEndpoint(std::string_view endpoint) const;
  // "http://host:port/" of a location; empty for one that is not a URL.
  static std::string endpointOf(std::string_view location);
  // A stored machine names the one that proved a UUID at `location` only
  // when it is "ll:" and a link-layer address as the neighbour table gives
  // it ("02:00:5e:00:00:7e"), or the IPv4 address that is the location's host.
  static bool isRememberedMachine(std::string_view machine, std::string_view location);
  // The holder's location when it was not asked within kAskIntervalNs,
  // counted as asked now; none otherwise, or when nobody holds `uuid`.
  // Copies answering again and again ask the holder's location at most this
  // often.
  std::optional<std::string> locationToAsk(std::string_view uuid);
  static constexpr int64_t kAskIntervalNs = 1 * kNsPerSec;
  size_t size() const;
  // Whether the indexes (by machine, machines by count, by proven time, by
  // location, address and endpoint) hold each holder once, as it stands
  // (for tests and the fuzz target: O(n log n)).
  bool checkInvariants() const;

 private:
  // Whether `ip`, of link-layer address `linkLayer`, is on `holder`'s machine.
  static bool onHolder(std::string_view ip, const std::optional<std::string>& linkLayer,
                       const Holder& holder);
  void addLocked(const std::string& uuid, Holder holder, const KeptUUID& kept);
  void eraseLocked(const std::string& uuid);
  // Takes a holder out of the indexes by machine and by proven time.
  void unindexLocked(const std::string& uuid, const Holder& holder) const;
  // Moves a holder to another machine or proven time in the indexes.
  void reindexLocked(const std::string& uuid, Holder& holder, std::string machine,
                     int64_t provenNs) const;
  void relocateLocked(const std::string& uuid, Holder& holder, std::string location);
  void readdressLocked(Holder& holder, std::string ip);
  void evictLocked(const KeptUUID& kept);

  Clock& clock_;
  const size_t maxHolders_;
  const LinkLayerOf linkLayerOf_;

  mutable std::mutex mutex_;
  mutable std::map<std::string, Holder, std::less<>> holders_;
  // By machine, least recently proven first; machines by count; all by
  // proven time; UUIDs by location.
  mutable std::map<std::string, std::set<std::pair<int64_t, std::string>>, std::less<>> ofMachine_;
  mutable std::set<std::pair<size_t, std::string>> counts_;
  mutable std::set<std::pair<int64_t, std::string>> byProven_;
  std::map<std::string, std::set<std::string>, std::less<>> atLocation_;
  std::map<std::string, size_t, std::less<>> atAddress_;
  std::map<std::string, size_t, std::less<>> atEndpoint_;
};

}  // namespace kst::upnp
