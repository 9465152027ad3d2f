// The datagrams that wait for the kernel to resolve their sender, in
// virtual time, on the real classes (ResolveWaits over DeviceAdmission) and a
// scripted kernel: a flood of on-link addresses that never answer the
// kernel, each datagram sent twice, keeps the second's look-ups spent and
// the parked table full, while the TV, asked for amid it, answers the
// kernel late. None of the TV's datagrams is decided as an unknown sender's
// once the kernel has resolved it.
#include "KSTNDLNA/UPnP/ResolveWaits.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <map>
#include <optional>
#include <queue>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "KSTNDLNA/UPnP/DeviceAdmission.h"
#include "platform/Clock.h"
#include "platform/net/AskRation.h"

namespace kst::upnp {
namespace {

const std::string kTV = "10.77.0.2";
constexpr const char* kTVLinkLayer = "02:00:00:00:00:02";

// The kernel's neighbour table as the search sees it: an address asked for
// is incomplete while the kernel asks (3 s), then failed, unless its machine
// answers, at the time the script says. The second's look-ups are rationed
// as the kernel's are asked for (AskRation, 64 and 64 a second).
class ScriptedKernel {
 public:
  explicit ScriptedKernel(Clock& clock) : clock_(clock) {}

  // `ip` answers the kernel from `atNs` on.
  void answersFrom(const std::string& ip, int64_t atNs) { answers_[ip] = atNs; }
  std::optional<int64_t> resolvedAt(const std::string& ip) const {
    const auto asked = asked_.find(ip);
    const auto answers = answers_.find(ip);
    if (asked == asked_.end() || answers == answers_.end()) return std::nullopt;
    return std::max(asked->second, answers->second);
  }

  SenderMachines::Kernel kernel() {
    return {[this](std::string_view ip, bool first, bool* passedOver) {
              const std::string key(ip);
              if (const auto it = asked_.find(key);
                  it != asked_.end() && clock_.nowNs() - it->second < 10 * kNsPerSec)
                return true;
              if (!ration_.draw(static_cast<uint32_t>(std::hash<std::string>{}(key)),
                                first ? net::AskRation::Class::kFirst : net::AskRation::Class::kNew,
                                clock_.nowNs())) {
                if (passedOver) *passedOver = true;
                return false;
              }
              ++asks_;
              asked_[key] = clock_.nowNs();
              return true;
            },
            [this](std::string_view ip, bool* resolving) -> std::optional<std::string> {
              const auto entry = table(std::string(ip));
              if (resolving) *resolving = entry.resolving;
              return entry.linkLayer;
            }};
  }
  SenderMachines::Resolver resolver() {
    return [this](std::string_view ip) { return table(std::string(ip)).linkLayer; };
  }
  size_t asks() const { return asks_; }

 private:
  struct Entry {
    std::optional<std::string> linkLayer;
    bool resolving = false;
  };
  Entry table(const std::string& ip) const {
    const auto asked = asked_.find(ip);
    if (asked == asked_.end()) return {};
    const int64_t now = clock_.nowNs();
    if (const auto at = resolvedAt(ip); at && now >= *at) return {kTVLinkLayer, false};
    return {std::nullopt, now - asked->second < 3 * kNsPerSec};
  }

  Clock& clock_;
  net::AskRation ration_{64, 64, 5};
  std::map<std::string, int64_t> asked_;
  std::map<std::string, int64_t> answers_;
  size_t asks_ = 0;
};

struct Decided {
  std::string address;
  int64_t atNs;
  std::string machine;
};

// The flood and the TV through the real ResolveWaits (the control point's
// bounds) for `seconds` of virtual time; what was decided, and when.
struct FloodRun {
  std::vector<Decided> tvDecided;
  int64_t tvResolvedNs = -1;
  size_t asks = 0;
};

FloodRun RunFlood(uint64_t seed, int64_t tvAnswersAfterNs, int seconds) {
  ManualClock clock;
  ScriptedKernel kernel(clock);
  DeviceAdmission admission(clock, {}, kernel.resolver(), {}, {}, kernel.kernel());
  std::priority_queue<int64_t, std::vector<int64_t>, std::greater<>> timers;
  FloodRun run;
  std::unique_ptr<ResolveWaits<int>> waits;
  waits = std::make_unique<ResolveWaits<int>>(
      admission, clock, 256, 16, [&](int64_t delayNs) { timers.push(clock.nowNs() + delayNs); },
      [&](const std::string& address, const int&) {
        if (address == kTV)
          run.tvDecided.push_back({address, clock.nowNs(), admission.machineOf(address)});
      });
  const auto hear = [&](const std::string& address, const std::string& location) {
    const bool again = admission.namedAgain(address, location);
    if (!waits->park(address, 0, again) && address == kTV)
      run.tvDecided.push_back({address, clock.nowNs(), admission.machineOf(address)});
  };
  std::mt19937_64 random(seed);
  // 1,300 unowned addresses of a /21, each datagram sent twice: about 128
  // look-ups a second between them.
  constexpr int kFloodAddresses = 1300;
  constexpr int64_t kStepNs = kNsPerSec / 1300;
  const int64_t base = clock.nowNs();
  const int64_t tvOnNs = base + 5 * kNsPerSec + static_cast<int64_t>(random() % kNsPerSec);
  kernel.answersFrom(kTV, tvOnNs + tvAnswersAfterNs);
  // Its bursts: six datagrams, and the six again a tenth of a second later,
  // every 20 s.
  std::vector<int64_t> tvRounds;
  for (int64_t at = tvOnNs; at < base + seconds * kNsPerSec; at += 20 * kNsPerSec) {
    tvRounds.push_back(at);
    tvRounds.push_back(at + 100 * kNsPerMs);
  }
  size_t nextRound = 0;
  const std::string tvAt = "http://" + kTV + ":49494/description.xml";
  // Each flood datagram names a fresh location of its address.
  std::vector<std::string> ips;
  for (int a = 0; a < kFloodAddresses; ++a)
    ips.push_back("10.77." + std::to_string(8 + a / 250) + "." + std::to_string(1 + a % 250));
  std::vector<uint32_t> named(kFloodAddresses, 0);
  for (int64_t now = base; now < base + seconds * kNsPerSec; now += kStepNs) {
    clock.set(now);
    while (!timers.empty() && timers.top() <= now) {
      timers.pop();
      waits->release();
    }
    const auto a = static_cast<size_t>(random() % kFloodAddresses);
    const std::string at = "http://" + ips[a] + ":50000/" + std::to_string(named[a]++);
    hear(ips[a], at);
    hear(ips[a], at);
    for (; nextRound < tvRounds.size() && tvRounds[nextRound] <= now; ++nextRound)
      for (int d = 0; d < 6; ++d) hear(kTV, tvAt);
  }
  run.tvResolvedNs = kernel.resolvedAt(kTV).value_or(-1);
  run.asks = kernel.asks();
  return run;
}

TEST(ResolveWaitsTest, NoneOfTheTVsDatagramsIsDecidedUnknownOnceTheKernelResolvedIt) {
  // The TV answers the kernel at once, a second late (its first answer
  // lost), or after 2 s.
  for (const int64_t lateNs : {int64_t{0}, kNsPerSec, 2 * kNsPerSec}) {
    size_t decided = 0, unknownAfter = 0, runs = 0, resolved = 0;
    for (uint64_t seed = 0; seed < 8; ++seed) {
      const FloodRun run = RunFlood(seed, lateNs, 10);
      ++runs;
      if (run.tvResolvedNs >= 0) ++resolved;
      for (const auto& d : run.tvDecided) {
        ++decided;
        if (run.tvResolvedNs >= 0 && d.atNs >= run.tvResolvedNs &&
            d.machine == DeviceAdmission::kUnknownMachine)
          ++unknownAfter;
      }
    }
    std::printf(
        "[ PARKED   ] the TV answering %lld ms late: resolved in %zu of %zu runs; %zu of its "
        "datagrams decided, %zu as an unknown sender's after the kernel resolved it\n",
        static_cast<long long>(lateNs / kNsPerMs), resolved, runs, decided, unknownAfter);
    EXPECT_EQ(unknownAfter, 0u) << "late " << lateNs / kNsPerMs << " ms";
    EXPECT_EQ(resolved, runs);
  }
}

}  // namespace
}  // namespace kst::upnp
