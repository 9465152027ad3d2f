#include "KSTNCommon/LogThrottle.h"

#include <algorithm>
#include <limits>
#include <list>
#include <map>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <vector>

#include "platform/EventLoop.h"

namespace kst {

namespace {

constexpr std::string_view kOtherHosts = "other hosts";

// The count lines of every throttle wait here; the queue lives to the end of
// the process, as the servers that log through it may.
Executor& sharedTimers() {
  static auto* queue = new SerialQueue("kst-log-repeat");
  return *queue;
}

std::string cutLine(std::string_view line) {
  if (line.size() <= LogThrottle::kMaxLineBytes) return std::string(line);
  size_t end = LogThrottle::kMaxLineBytes;
  while (end > 0 && (static_cast<unsigned char>(line[end]) & 0xc0) == 0x80) --end;
  return std::string(line.substr(0, end)) + "... (cut)";
}

}  // namespace

struct LogThrottle::State {
  struct Entry {
    std::string host, kind;
    bool others = false;  // the hosts of a kind past kMaxEntries, counted together
    int64_t startNs = 0;
    uint64_t repeats = 0;
  };

  // What a kind remembers of its hosts.
  struct Kind {
    size_t apart = 0;  // hosts counted apart
    // The hosts heard last, newest first, and where each stands.
    std::list<std::string> known;
    std::unordered_map<std::string, std::list<std::string>::iterator> knownAt;
    int64_t newSinceNs = 0;
    size_t newLines = 0;  // first lines of hosts past `apart` since newSinceNs

    // Whether `host` was not heard before; it is the newest heard now.
    bool hear(std::string_view host) {
      const std::string h(host);
      if (auto at = knownAt.find(h); at != knownAt.end()) {
        known.splice(known.begin(), known, at->second);
        return false;
      }
      known.push_front(h);
      knownAt.emplace(h, known.begin());
      if (known.size() > kMaxKnownHosts) {
        knownAt.erase(known.back());
        known.pop_back();
      }
      return true;
    }
    // Whether one more new host's first line fits this interval.
    bool newLineFits(int64_t nowNs, int64_t intervalNs) {
      if (nowNs >= newSinceNs + intervalNs) {
        newSinceNs = nowNs;
        newLines = 0;
      }
      if (newLines >= kMaxNewHostsPerInterval) return false;
      ++newLines;
      return true;
    }
  };

  State(Sink sink, std::string label, Executor& timers, int64_t intervalNs)
      : sink(std::move(sink)), label(std::move(label)), timers(timers), intervalNs(intervalNs) {}

  static std::string key(std::string_view kind, std::string_view host, bool others) {
    std::string k(kind);
    k += '\0';
    if (others)
      k += '\xff';  // after every host: its count line comes last
    else
      k += host;
    return k;
  }

  std::string countLine(const Entry& e, int64_t nowNs) const {
    const int64_t seconds = std::max<int64_t>(1, (nowNs - e.startNs + kNsPerSec - 1) / kNsPerSec);
    return label + e.kind + " from " + e.host + ": " + std::to_string(e.repeats) +
           " more in the last " + std::to_string(seconds) + " s";
  }

  // The count lines of the intervals ended by nowNs. A counted entry starts
  // its next interval, so a flood that goes on is counted again; a quiet one
  // goes, and the host's next event is logged at once. Looks only when an
  // interval has ended, so a note costs one look-up.
  void expireLocked(int64_t nowNs, std::vector<std::string>& out) {
    if (nowNs < nextEndNs) return;
    nextEndNs = std::numeric_limits<int64_t>::max();
    for (auto it = entries.begin(); it != entries.end();) {
      Entry& e = it->second;
      if (nowNs >= e.startNs + intervalNs) {
        if (e.repeats == 0) {
          if (!e.others) --kinds[e.kind].apart;
          it = entries.erase(it);
          continue;
        }
        out.push_back(countLine(e, nowNs));
        e.startNs = nowNs;
        e.repeats = 0;
      }
      nextEndNs = std::min(nextEndNs, e.startNs + intervalNs);
      ++it;
    }
  }

  // A timer for the first interval that ends with a count.
  void armLocked(int64_t nowNs, const std::shared_ptr<State>& self) {
    if (armed) return;
    std::optional<int64_t> due;
    for (const auto& [k, e] : entries)
      if (e.repeats > 0)
        due = std::min(due.value_or(e.startNs + intervalNs), e.startNs + intervalNs);
    if (!due) return;
    armed = true;
    std::weak_ptr<State> weak = self;
    timer = timers.postAfter(std::max<int64_t>(0, *due - nowNs), [weak] {
      if (auto state = weak.lock()) state->tick(state);
    });
  }

  void tick(const std::shared_ptr<State>& self) {
    std::vector<std::string> out;
    {
      std::lock_guard lock(mutex);
      armed = false;
      const int64_t now = timers.clock().nowNs();
      expireLocked(now, out);
      armLocked(now, self);
    }
    for (const auto& line : out) sink(line);
  }

  const Sink sink;
  const std::string label;
  Executor& timers;
  const int64_t intervalNs;
  std::mutex mutex;                      // the fields below
  std::map<std::string, Entry> entries;  // by key()
  std::map<std::string, Kind, std::less<>> kinds;
  int64_t nextEndNs = std::numeric_limits<int64_t>::max();
  TimerHandle timer;
  bool armed = false;
};

LogThrottle::LogThrottle(const LogSender& sender, std::string label)
    : LogThrottle([sender](const std::string& line) { KSTNLog(sender, line); }, std::move(label),
                  sharedTimers()) {}

LogThrottle::LogThrottle(Sink sink, std::string label, Executor& timers, int64_t intervalNs)
    : state_(std::make_shared<State>(std::move(sink), std::move(label), timers, intervalNs)) {}

LogThrottle::~LogThrottle() {
  std::vector<std::string> out;
  {
    std::lock_guard lock(state_->mutex);
    state_->timer.cancel();
    const int64_t now = state_->timers.clock().nowNs();
    for (const auto& [k, e] : state_->entries)
      if (e.repeats > 0) out.push_back(state_->countLine(e, now));
  }
  for (const auto& line : out) state_->sink(line);
}

void LogThrottle::note(std::string_view host, std::string_view kind, std::string_view line) {
  auto& s = *state_;
  std::vector<std::string> out;
  {
    std::lock_guard lock(s.mutex);
    const int64_t now = s.timers.clock().nowNs();
    s.expireLocked(now, out);
    auto it = s.entries.find(State::key(kind, host, false));
    if (it == s.entries.end()) {
      auto counted = s.kinds.find(kind);
      if (counted == s.kinds.end())
        counted = s.kinds.emplace(std::string(kind), State::Kind{}).first;
      State::Kind& k = counted->second;
      const bool isNew = k.hear(host);
      const bool others = k.apart >= kMaxEntries;
      const std::string key = State::key(kind, host, others);
      if (others) it = s.entries.find(key);
      if (it == s.entries.end()) {
        s.entries.emplace(key, State::Entry{std::string(others ? kOtherHosts : host),
                                            std::string(kind), others, now, 0});
        if (others)
          (void)k.newLineFits(now, s.intervalNs);
        else
          ++k.apart;
        s.nextEndNs = std::min(s.nextEndNs, now + s.intervalNs);
        out.push_back(cutLine(line));
      } else if (isNew && k.newLineFits(now, s.intervalNs)) {
        // Logged as itself, so not counted with the others.
        out.push_back(cutLine(line));
        it = s.entries.end();
      }
    }
    if (it != s.entries.end()) ++it->second.repeats;
    s.armLocked(now, state_);
  }
  for (const auto& l : out) s.sink(l);
}

}  // namespace kst
