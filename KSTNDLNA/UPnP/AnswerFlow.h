// What a description's answer leads to, written once for both device
// searches (the UPnP control point and the webOS search): the verdict on
// the answer's tree (refused, its own location's renewal, a claim, listed),
// a claim on a listed device and the check of its known location, a copy
// refused while the UUID's holder is heard, a machine's answer to a search
// sent to it, a datagram naming a listing's own location (a lease renewed,
// never shortened), a lease run out (its location asked before the listing
// goes), a check's answer (a renewal, a refusal, a move believed), and the
// checks that waited for a place. The decisions are DeviceAdmission's;
// this class turns them into the search's steps.
//
// Each search gives only what is its own (Search): how a description is
// read (its tree's UUIDs), where a device is listed, how a listing is
// dropped or renewed, how a location is fetched
// (for a check, or as one that answered), its machines' turns and its log
// lines. The UUIDs an answer proves are those the search read from the
// answer's tree, never a datagram's.
//
// Threads: called on any thread, with or without the search's lock; it
// holds no lock of its own and calls the search's hooks on the calling
// thread (a hook takes the search's lock as it needs; the control point's
// is recursive). The search owns the flow and outlives it.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "KSTNDLNA/UPnP/DeviceAdmission.h"
#include "platform/Clock.h"

namespace kst::upnp {

class AnswerFlow {
 public:
  class Search {
   public:
    virtual ~Search() = default;
    // The known location of the listed `device` (a root's UUID); none when
    // it is not listed.
    virtual std::optional<std::string> listedAt(std::string_view device) = 0;
    // The listed device whose tree carries `uuid` (as its root or embedded):
    // its root's UUID and its known location.
    struct Listing {
      std::string device, location;
    };
    virtual std::optional<Listing> listingOf(std::string_view uuid) = 0;
    // Drops `device`'s listing at `known`; false when it is not listed there.
    virtual bool unlist(const std::string& device, const std::string& known) = 0;
    // `known` answered a check for `device`: its lease (as long as it was)
    // runs from now.
    virtual void renew(const std::string& device, const std::string& known) = 0;
    // A listing's lease: when it runs out, and when its location last
    // answered (the fetch that listed it, or a check) with the lease it had
    // then.
    struct Lease {
      int64_t endNs = 0;
      int64_t answeredNs = 0;
      int64_t answeredLeaseSec = 0;
    };
    // A datagram, or the machine of the listed device asked where it is (a
    // datagram too, whatever port it came to), names the listing of
    // `device` at its own `location`: its lease (the search may count the
    // listing as heard from now); none when it is no longer listed there.
    virtual std::optional<Lease> leaseNamed(const std::string& device,
                                            const std::string& location) = 0;
    // The lease of `device`'s listing at `location` runs for `leaseSec` from
    // now. Asked only when that ends later than the lease does.
    virtual void extendLease(const std::string& device, const std::string& location,
                             int64_t leaseSec) = 0;
    // When the machine at `host` has a turn no earlier than `earliestNs`,
    // taken (see DescriptionFetches::reserve).
    virtual int64_t reserveTurn(const std::string& host, int64_t earliestNs) = 0;
    // Fetches `known` for the check of `device` after `delayNs`, cut after
    // `boundNs`; its answer comes back to checked().
    virtual void fetchForCheck(const std::string& device, const std::string& known, int64_t delayNs,
                               int64_t boundNs) = 0;
    // Fetches `location` of `uuid` at `sender` as one that answered (see
    // DescriptionFetches::offer), at once.
    virtual void fetchAnswered(const std::string& location, const std::string& uuid,
                               const std::string& sender, int64_t leaseSec) = 0;
    // A fetch of `uuid` from the machine holding it is delayed, waiting or
    // under way (a move being followed).
    virtual bool fetchingFromHolder(std::string_view uuid) = 0;
    // Asks the machine at `address` where its devices are.
    virtual void askMachine(const std::string& address) = 0;
    // A UUID of a kept device, whose hold is never forgotten for room.
    virtual bool isKept(std::string_view uuid) = 0;
    // A line of the search's log, and one throttled by `sender`'s machine and `kind`.
    virtual void log(const std::string& line) = 0;
    virtual void note(const std::string& sender, std::string_view kind,
                      const std::string& line) = 0;
  };

  // How the search's lines name things: "[UPnP] " and "device" and
  // "listing"; "" and "webOS TV" and "record".
  struct Words {
    std::string tag, noun, entry;
  };
  struct Timing {
    // Before a check (a device that says byebye as it goes has closed by then).
    int64_t checkDelayNs = 2 * kNsPerSec;
    // A check's bound, as a description fetch's.
    int64_t checkBoundNs = 10 * kNsPerSec;
  };
  // A claim of the device's own machine (a TV restarted on another port or
  // moved to another address with its link-layer address) comes from an
  // answer at its new location: were the known location still there, the
  // same machine would answer it as fast. Its check starts at once and is
  // cut after this, so that a TV whose old address left the link (where a
  // connection neither completes nor is refused) is followed within
  // seconds, not after the bound of a description fetch.
  static constexpr int64_t kOwnMoveCheckBoundNs = 3 * kNsPerSec;

  AnswerFlow(DeviceAdmission& admission, Clock& clock, Search& search, Words words, Timing timing);
  AnswerFlow(const AnswerFlow&) = delete;
  AnswerFlow& operator=(const AnswerFlow&) = delete;

  // A datagram from `from` names `location` for `uuid`: from the address of
  // the machine holding the UUID and another location than the known one,
  // it is a reason to ask that machine, never a location to believe (what
  // it names waits as any other).
  void heard(const std::string& uuid, const std::string& from, const std::string& location);
  // What an answer's description leads to, before the search lists it.
  enum class Verdict {
    kList,     // listed: new, or in the place of a listing its first machine took back
    kProven,   // its listing's own location answered: its machine's holds renewed
    kClaimed,  // a claim on a listing elsewhere, held for the check of that one (or dropped)
    kRefused,  // refused, its location held back
  };
  // `sender` answered at `location` with a tree of `tree` (root first;
  // `rootUUID` its root's), fetched for the announced UUID `announced`. The
  // tree alone is judged, whatever a datagram named: an announced UUID it
  // lacks is remembered as false at that location only
  // (DeviceAdmission::rememberFalseName), and the search lists the root
  // under its own UUID. An embedded UUID another machine holds is never
  // that device; a UUID of it listed already is the same device at its own
  // location, and elsewhere a claim on that one; another machine's copy of
  // a UUID whose holder is heard is refused (refuseCopy).
  Verdict answered(std::span<const std::string> tree, std::string_view rootUUID,
                   std::string_view announced, const std::string& sender,
                   const std::string& location, int64_t leaseSec);
  // The machine at `address`, asked where its devices are, answered that
  // `uuid` is at `location`, for `leaseSec` (counted as kDefaultLeaseSec at
  // most): a listing there has its lease renewed as by a datagram (past
  // half a lease, its location is checked instead); what was refused,
  // dropped or failed at that very location stays so, and so does a UUID
  // its answer there lacked; any other location is fetched as one that
  // answered.
  void machineAnswered(const std::string& uuid, const std::string& address,
                       const std::string& location, int64_t leaseSec);
  // A datagram (or a machine's answer to a search) names the listed
  // `device` (a root's UUID) at its own `location` with a lease of
  // `leaseSec` (counted within kMinLeaseSec and kDefaultLeaseSec): while
  // that location answered within half a lease
  // (DeviceAdmission::datagramRenews), the lease runs to now + `leaseSec`
  // or to its end, whichever is later, so that one forged with a short
  // max-age shortens nothing; past that, the location is checked and only
  // its answer renews the lease.
  void ownLocationNamed(const std::string& device, const std::string& location, int64_t leaseSec);
  // The lease of the listed `device` ran out: its known location is asked
  // (DeviceAdmission::admitLeaseCheck, at once in its machine's turn)
  // before the listing goes. Answering with its UUID, the lease is renewed;
  // silent, the listing is dropped. While a check of it is under way or
  // waits for a place, the listing stays and nothing more is started, so
  // the search may call this again as long as the lease stays run out.
  void leaseEnded(const std::string& device);
  // The fetch of `uuid` at `location` from `sender` got no answer: not
  // started again for a while (a host whose descriptions never come holds
  // no place by announcing them again and again; where nothing accepted the
  // connection, its host and port are held back). Where a UUID's holder
  // proved it, its machine is asked where it went.
  void fetchFailed(const std::string& sender, const std::string& location, const std::string& uuid,
                   bool refusedConnection);
  // An answer at `location` from `sender` carries `uuid`, listed as (or in)
  // `device` at another location: a claim, held for the check of the known
  // location. True when the UUID's first machine took it back (the listing
  // is dropped; the caller lists the answer in its place).
  bool claim(const std::string& device, const std::string& uuid, const std::string& sender,
             const std::string& location, int64_t leaseSec);
  // A byebye for the listed `device` from `sender`: its known location is checked.
  void byebye(const std::string& device, const std::string& sender);
  // Another machine's copy of one of `uuids` (those of an answer from
  // `sender` at `location`) while its holder is heard: refused (a throttled
  // line, the location not fetched again within the holder's ask interval),
  // and the holder's location asked. True when refused.
  bool refuseCopy(std::span<const std::string> uuids, const std::string& sender,
                  const std::string& location);
  // `sender` answered at `location` with a tree of `uuids`, listed there or
  // about to be: the only renewal of its machine's holds.
  void proven(std::span<const std::string> uuids, const std::string& sender,
              const std::string& location);
  // The check of the listed `device`, after the delay and in its machine's
  // turn; its own machine's move at once and briefly.
  void startCheck(const std::string& device) { startCheck(device, timing_.checkDelayNs); }
  // The check of `device` at `known` ended (`uuids`: its tree's, as listed).
  void checked(const std::string& device, std::span<const std::string> uuids,
               const std::string& known, DeviceAdmission::CheckAnswer answer);
  // Starts the checks that waited for a place.
  void startWaitingChecks();

 private:
  // The same after `delayNs` (its own machine's move at once whatever it is).
  void startCheck(const std::string& device, int64_t delayNs);
  // The throttled line of another machine's copy of `uuid` refused.
  std::string copyRefused(const std::string& uuid, const std::string& sender,
                          const std::string& location) const;

  DeviceAdmission& admission_;
  Clock& clock_;
  Search& search_;
  const Words words_;
  const Timing timing_;
};

}  // namespace kst::upnp
