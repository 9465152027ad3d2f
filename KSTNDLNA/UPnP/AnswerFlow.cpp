#include "KSTNDLNA/UPnP/AnswerFlow.h"

#include <algorithm>

#include "KSTNDLNA/UPnP/NPT_HttpUrl.h"

namespace kst::upnp {

AnswerFlow::AnswerFlow(DeviceAdmission& admission, Clock& clock, Search& search, Words words,
                       Timing timing)
    : admission_(admission),
      clock_(clock),
      search_(search),
      words_(std::move(words)),
      timing_(timing) {}

void AnswerFlow::heard(const std::string& uuid, const std::string& from,
                       const std::string& location) {
  if (!admission_.isFirstHolder(uuid, from)) return;
  if (const auto holderAt = admission_.holderLocation(uuid); holderAt && *holderAt != location)
    search_.askMachine(from);
}

AnswerFlow::Verdict AnswerFlow::answered(std::span<const std::string> tree,
                                         std::string_view rootUUID, std::string_view announced,
                                         const std::string& sender, const std::string& location,
                                         int64_t leaseSec) {
  // The answer's own tree is the only word about its location: a UUID a
  // datagram named there that the tree lacks is false at that location
  // alone (naming it again costs nothing), and the answer is judged by its
  // tree as any other. A forged name of a TV's location holds nothing of it.
  if (!announced.empty() && std::find(tree.begin(), tree.end(), announced) == tree.end())
    admission_.rememberFalseName(sender, location, announced);
  // A UUID of it listed already: the same device, or a claim on that one
  // (a root of another location, or one that embeds a listed device),
  // decided by a check of the listed one's location.
  bool claims = false;
  for (const auto& u : tree) {
    // A root of its own that embeds a UUID another machine holds is never
    // that device, whether the holder answers or not.
    if (u != rootUUID && admission_.heldElsewhere(u, sender)) {
      admission_.remember(DeviceAdmission::Memory::kRefused, sender, location,
                          clock_.nowNs() + admission_.limits().claimRefusalHoldNs);
      search_.note(sender, "copy refused", copyRefused(u, sender, location));
      return Verdict::kRefused;
    }
    const auto listing = search_.listingOf(u);
    if (!listing) continue;
    if (listing->location == location) {
      // Its own location answered: the only renewal of its machine's hold.
      proven(tree, sender, location);
      return Verdict::kProven;
    }
    // Taken back or moved by its own machine: listed here in its place.
    if (!claim(listing->device, u, sender, location, leaseSec)) return Verdict::kClaimed;
    claims = true;
  }
  // Another machine's copy of a UUID (as its root or embedded anywhere)
  // whose holder is not listed: never listed before the holder's location
  // is asked; listed only once that location is silent.
  if (!claims && refuseCopy(tree, sender, location)) return Verdict::kRefused;
  return Verdict::kList;
}

void AnswerFlow::machineAnswered(const std::string& uuid, const std::string& address,
                                 const std::string& location, int64_t leaseSec) {
  // Its max-age counts as a datagram's: half an hour at most.
  leaseSec = std::min(leaseSec, DeviceAdmission::kDefaultLeaseSec);
  if (const auto listing = search_.listingOf(uuid); listing && listing->location == location) {
    ownLocationNamed(listing->device, location, leaseSec);
    return;
  }
  // What was refused, dropped or failed at that very location stays so, and
  // a UUID its answer there lacked.
  if (admission_.isRemembered(address, location) || admission_.isFalseName(address, location, uuid))
    return;
  // The machine itself answered on a port no other host sees: fetched
  // ahead of any datagram's location, though its host and port refused
  // before (a TV switched on at a port a forged datagram named).
  search_.fetchAnswered(location, uuid, address, leaseSec);
}

void AnswerFlow::ownLocationNamed(const std::string& device, const std::string& location,
                                  int64_t leaseSec) {
  const auto lease = search_.leaseNamed(device, location);
  // Gone or moved meanwhile: nothing of it to renew or check.
  if (!lease) return;
  const int64_t now = clock_.nowNs();
  if (DeviceAdmission::datagramRenews(lease->answeredNs, lease->answeredLeaseSec, now)) {
    // A datagram renews, never shortens: one forged with a short max-age
    // right after the device's own announcement would otherwise have it
    // dropped at that end, though it answers there all along.
    leaseSec =
        std::clamp(leaseSec, DeviceAdmission::kMinLeaseSec, DeviceAdmission::kDefaultLeaseSec);
    if (now + leaseSec * kNsPerSec > lease->endNs) search_.extendLease(device, location, leaseSec);
    return;
  }
  // Past half a lease since the location last answered, only its answer to
  // a check renews the lease.
  if (admission_.admitLeaseCheck(device, location) == DeviceAdmission::ClaimVerdict::kCheck)
    startCheck(device);
}

void AnswerFlow::leaseEnded(const std::string& device) {
  const auto known = search_.listedAt(device);
  if (!known) return;
  // The listing goes only once its location is silent: a lease ends by the
  // clock, which a short max-age forged in the device's name set or a lost
  // announcement left unrenewed, while the device may answer there all
  // along. Asked at once: its lease has run out already.
  if (admission_.admitLeaseCheck(device, *known) == DeviceAdmission::ClaimVerdict::kCheck)
    startCheck(device, 0);
}

void AnswerFlow::fetchFailed(const std::string& sender, const std::string& location,
                             const std::string& uuid, bool refusedConnection) {
  admission_.rememberFailedFetch(sender, location, uuid, refusedConnection);
  if (admission_.isKnownLocation(location)) search_.askMachine(sender);
}

bool AnswerFlow::claim(const std::string& device, const std::string& uuid,
                       const std::string& sender, const std::string& location, int64_t leaseSec) {
  const auto known = search_.listedAt(device);
  if (!known) return false;
  using Verdict = DeviceAdmission::ClaimVerdict;
  switch (admission_.admitClaim({device, uuid, sender, location, leaseSec}, *known)) {
    case Verdict::kIgnored:
    case Verdict::kHeld:
    case Verdict::kDropped:
      return false;
    case Verdict::kCheck:
      startCheck(device);
      return false;
    case Verdict::kTakesBack:
      search_.log(words_.tag + words_.noun + " " + uuid + " is back at " + location + "; its " +
                  words_.entry + " at " + *known + " is dropped");
      (void)search_.unlist(device, *known);
      admission_.deviceGone(device);
      startWaitingChecks();
      return true;
  }
  return false;
}

void AnswerFlow::byebye(const std::string& device, const std::string& sender) {
  // Only the check of its known location decides; the sender is charged nothing.
  const auto known = search_.listedAt(device);
  if (known &&
      admission_.admitByebye(device, sender, *known) == DeviceAdmission::ClaimVerdict::kCheck)
    startCheck(device);
}

bool AnswerFlow::refuseCopy(std::span<const std::string> uuids, const std::string& sender,
                            const std::string& location) {
  for (const auto& u : uuids) {
    if (u.empty() || !admission_.heldByAnother(u, sender)) continue;
    // Not fetched again within the holder's ask interval, whatever announces it.
    admission_.remember(DeviceAdmission::Memory::kRefused, sender, location,
                        clock_.nowNs() + UUIDHolders::kAskIntervalNs);
    search_.note(sender, "copy refused", copyRefused(u, sender, location));
    if (admission_.holderLocation(u) == location) {
      // Another machine answers at the holder's own location: the holder is
      // silent there.
      admission_.noteSilent(u, location);
      return true;
    }
    // Its holder's location is asked (at most once per ask interval),
    // unless a fetch of the holder's machine is under way for it (a move
    // being followed).
    if (search_.fetchingFromHolder(u)) return true;
    if (const auto holderAt = admission_.holderLocationToAsk(u)) {
      const std::string holderIp = NPT_HttpUrl(*holderAt).GetHost();
      if (!admission_.isHeldBack(holderIp, *holderAt))
        search_.fetchAnswered(*holderAt, u, holderIp, DeviceAdmission::kDefaultLeaseSec);
    }
    return true;
  }
  return false;
}

void AnswerFlow::proven(std::span<const std::string> uuids, const std::string& sender,
                        const std::string& location) {
  admission_.noteProven(uuids, sender, location,
                        [this](std::string_view u) { return search_.isKept(u); });
}

void AnswerFlow::startCheck(const std::string& device, int64_t delayNs) {
  const auto known = search_.listedAt(device);
  if (!known) {
    (void)admission_.checkEnded(device, {}, DeviceAdmission::CheckAnswer::kGone);
    return;
  }
  // The device's own machine answered elsewhere just now: its known
  // location is asked at once, and briefly. Any other check waits, then
  // takes one of the checked machine's turns, as a fetch does.
  const bool ownMove = admission_.ownMoveHeld(device);
  const int64_t now = clock_.nowNs();
  const int64_t at =
      search_.reserveTurn(NPT_HttpUrl(*known).GetHost(), now + (ownMove ? 0 : delayNs));
  search_.fetchForCheck(device, *known, std::max<int64_t>(at - now, 0),
                        ownMove ? kOwnMoveCheckBoundNs : timing_.checkBoundNs);
}

void AnswerFlow::checked(const std::string& device, std::span<const std::string> uuids,
                         const std::string& known, DeviceAdmission::CheckAnswer answer) {
  using Answer = DeviceAdmission::CheckAnswer;
  const std::string knownHost = NPT_HttpUrl(known).GetHost();
  if (answer == Answer::kAnswers) {
    // Only an answer at the location renews its machine's hold, and its
    // lease past half a lease.
    proven(uuids, knownHost, known);
    search_.renew(device, known);
  } else if (answer == Answer::kSilent) {
    for (const auto& u : uuids) admission_.noteSilent(u, known);
    search_.askMachine(knownHost);
  }
  auto outcome = admission_.checkEnded(device, known, answer);
  for (const auto& claim : outcome.refused) {
    const bool move = !claim.location.empty();
    // Another machine's copy of a UUID the answering machine holds.
    if (move && admission_.isFirstHolder(claim.uuid, knownHost) &&
        !admission_.isFirstHolder(claim.uuid, claim.claimant)) {
      search_.note(claim.claimant, "copy refused",
                   copyRefused(claim.uuid, claim.claimant, claim.location));
      continue;
    }
    search_.note(claim.claimant, move ? "announcement refused" : "byebye refused",
                 "WARNING: " + words_.tag +
                     (move ? "an announcement at " + claim.location : std::string("a byebye")) +
                     " for " + words_.noun + " " + claim.uuid + " (from " + claim.claimant +
                     ") refused: it still answers at " + known);
  }
  if (outcome.checkAgain) startCheck(device);
  if (outcome.believed && search_.unlist(device, known)) {
    const auto& claim = *outcome.believed;
    if (!claim.location.empty()) {
      search_.log(words_.tag + words_.noun + " " + claim.uuid + " no longer answers at " + known +
                  "; looking at " + claim.location);
      // It waited for the check already.
      search_.fetchAnswered(claim.location, claim.uuid, claim.claimant, claim.leaseSec);
    }
  }
  startWaitingChecks();
}

void AnswerFlow::startWaitingChecks() {
  for (const auto& device : admission_.checksToStart()) startCheck(device);
}

std::string AnswerFlow::copyRefused(const std::string& uuid, const std::string& sender,
                                    const std::string& location) const {
  std::string line = "WARNING: ";
  line.append(words_.tag).append("a copy of ").append(words_.noun).append(" ").append(uuid);
  line.append(" at ").append(location).append(" (from ").append(sender);
  line.append(") refused: the machine that first held it is heard");
  return line;
}

}  // namespace kst::upnp
