// The lines of a server's repeated events (refusals, evictions, time-outs),
// cut down so that a peer's flood cannot grow the log: the first event of a
// kind from a host is logged at once; its repeats within the interval that
// follows are counted, and logged as one line when the interval ends. A flood
// that goes on gives one line per host and kind per interval.
//
// At most kMaxEntries hosts of each kind are counted apart; past them, a
// host's events of that kind are counted together under "other hosts", so
// that the lines stay bounded however many addresses a peer speaks from, and
// a flood of one kind leaves a new host's first events of the others logged.
// The last kMaxKnownHosts hosts of each kind are remembered, so that a host
// never heard before still has its first event logged at once while many
// addresses flood: up to kMaxNewHostsPerInterval such lines an interval.
//
// Thread-safe. The count lines are written from the timer queue; a count
// still open when the throttle goes is logged then.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "KSTNCommon/KSTNLog.h"
#include "platform/Clock.h"

namespace kst {

class Executor;

class LogThrottle {
 public:
  static constexpr int64_t kIntervalNs = 10 * kNsPerSec;
  static constexpr size_t kMaxEntries = 32;
  static constexpr size_t kMaxKnownHosts = 512;
  static constexpr size_t kMaxNewHostsPerInterval = 32;
  // A longer line is cut here (at a character's start): a peer's text in it
  // cannot make one line large.
  static constexpr size_t kMaxLineBytes = 1024;
  using Sink = std::function<void(const std::string& line)>;

  // Logs through KSTNLog with `sender`; `label` begins each count line
  // (e.g. "HTTP server: ").
  explicit LogThrottle(const LogSender& sender, std::string label = {});
  // Writes to `sink`, with the count lines due on `timers` (a loop on a
  // test's clock); `timers` outlives the throttle.
  LogThrottle(Sink sink, std::string label, Executor& timers, int64_t intervalNs = kIntervalNs);
  ~LogThrottle();
  LogThrottle(const LogThrottle&) = delete;
  LogThrottle& operator=(const LogThrottle&) = delete;

  // An event of `kind` (a short fixed text: "refused", "timed out") from
  // `host`, whose own line is `line`.
  void note(std::string_view host, std::string_view kind, std::string_view line);

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace kst
