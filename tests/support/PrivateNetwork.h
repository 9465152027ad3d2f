// Private networks for tests that talk to real peers (renderers, SSDP,
// multicast) without touching the machine's own interfaces.
//
// Two namespaces joined by a veth pair: the control side "en0" 10.77.0.1/24,
// where our code runs, and the renderer side "rn0" 10.77.0.2/24, where real
// peers run. Both have loopback up and multicast routed on their veth end;
// there is no default route and nothing is left in the machine's own
// namespace. Names are "kst-<pid>-<n>-<tag>-c|r", so parallel tests never
// share them; namespaces whose process is gone are swept on the next create().
// Needs root (CAP_NET_ADMIN) and iproute2.
//
// kHostileLan puts a third machine on the same network: the control side's
// "en0" is a bridge (10.77.0.1/16) joining the renderer namespace ("rn0"
// 10.77.0.2/16, the user's TV) and a hostile namespace ("hn0", 10.77.1.1/16
// and as many more addresses as a test adds with HostileAddress): one machine
// with one link-layer address and many IP addresses, another than the TV's.
//
// Three ways in:
//  - a test re-run in a child process inside the control namespace
//    (RunInPrivateNetwork), for code that starts threads and sockets of its own;
//  - the calling thread moved into the control namespace for a while
//    (EnterNamespace), or a body run on a thread that lives there
//    (PrivateNetwork::inControl);
//  - peers started in the renderer namespace (spawn, run).
#pragma once

#include <sys/types.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "support/Commands.h"

namespace kst::test {

enum class Topology {
  // One namespace with loopback up and multicast routed on lo: our own
  // scripted devices and the control point talk over 127.0.0.1.
  kLoopback,
  // The control and renderer namespaces joined by the veth pair.
  kVethPair,
  // The control side's bridge joining the renderer and a hostile namespace.
  kHostileLan,
};

inline constexpr const char* kControlAddress = "10.77.0.1";
inline constexpr const char* kRendererAddress = "10.77.0.2";
inline constexpr const char* kControlInterface = "en0";
inline constexpr const char* kRendererInterface = "rn0";
inline constexpr const char* kHostileInterface = "hn0";
// The hostile namespace's n-th address (0 to 60,000): 10.77.1.1 and up.
std::string HostileAddress(int n);

class PrivateNetwork {
 public:
  // Null (with lastError()) when the namespaces cannot be made here.
  static std::unique_ptr<PrivateNetwork> create(Topology topology, const std::string& tag);
  static std::string lastError();

  // Ends what was started inside and removes the namespaces.
  ~PrivateNetwork();
  PrivateNetwork(const PrivateNetwork&) = delete;
  PrivateNetwork& operator=(const PrivateNetwork&) = delete;

  const std::string& controlNamespace() const { return names_.front(); }
  // Empty for kLoopback.
  std::string rendererNamespace() const {
    return names_.size() > 1 ? names_.back() : std::string();
  }
  // Empty but for kHostileLan.
  std::string hostileNamespace() const { return names_.size() > 2 ? names_[1] : std::string(); }

  // Runs argv in the renderer namespace and waits; its exit status (-1 when
  // it could not run). Standard output goes to `output` when given.
  int run(const std::vector<std::string>& argv, std::string* output = nullptr) const;
  // Starts argv in the renderer namespace with `env` added to ours; output to
  // `logFile` (or /dev/null). Ended in the destructor unless stopped before.
  pid_t spawn(const std::vector<std::string>& argv, const std::string& logFile = {},
              const std::vector<std::string>& env = {});
  // Ends one process started by spawn().
  void stop(pid_t pid);

  // Runs `body` on a thread that lives in the control namespace, so every
  // socket it (and any thread it starts) makes belongs there; waits for it.
  void inControl(const std::function<void()>& body) const;

 private:
  PrivateNetwork() = default;
  static std::unique_ptr<PrivateNetwork> createLan(std::unique_ptr<PrivateNetwork> net,
                                                   const std::string& base);

  std::vector<std::string> names_;  // control first, then hostile (kHostileLan), renderer last
  std::vector<pid_t> children_;
};

// Moves the calling thread into the named namespace until destroyed; ok()
// is false when it could not.
class EnterNamespace {
 public:
  explicit EnterNamespace(const std::string& name);
  ~EnterNamespace();
  EnterNamespace(const EnterNamespace&) = delete;
  EnterNamespace& operator=(const EnterNamespace&) = delete;
  bool ok() const { return entered_; }

 private:
  int home_ = -1;
  bool entered_ = false;
};

// Runs the current test again in a child process inside the control
// namespace of a fresh PrivateNetwork:
//
//   TEST(SsdpSearch, Sends) {
//     if (!kst::test::RunInPrivateNetwork(kst::test::Topology::kVethPair)) return;
//     ...  // runs in the child
//   }
//
// True in the child: run the body. False in the parent, after the child ran
// (its failure is reported as the parent's) or when namespaces cannot be made
// here (the test is skipped). The namespaces go when the parent returns.
bool RunInPrivateNetwork(Topology topology, int timeoutSec = 120);

// In the child of a kVethPair or kHostileLan run: the renderer namespace's
// name. Empty elsewhere.
std::string RendererNamespace();
// In the child of a kHostileLan run: the hostile namespace's name. Empty elsewhere.
std::string HostileNamespace();

// Runs `command` with /bin/sh in the renderer namespace in the background, in
// a process group of its own; its pid (the shell exec's the command), or -1.
pid_t SpawnInRendererNamespace(const std::string& command);
// The same in the hostile namespace of a kHostileLan run.
pid_t SpawnInHostileNamespace(const std::string& command);
// Runs argv in the named namespace and waits: true when it exited with 0.
bool RunInNamespace(const std::string& name, const std::vector<std::string>& argv);

}  // namespace kst::test
