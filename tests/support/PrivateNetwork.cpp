/*
 * Builds throwaway network namespaces with the ip tool and runs commands, threads and whole tests
 * inside them. create() notes each namespace in names_ as soon as it exists, so an early return on
 * failure destroys the half-built object and its destructor removes what was made.
 * RunInPrivateNetwork() starts the test binary again inside the control namespace and passes the
 * role and the other namespaces' names in environment variables, which the free functions near the
 * end read back. The text of a setup failure is shared by the whole process behind a mutex.
 */
#include "support/PrivateNetwork.h"
#include "support/Skip.h"
#include "support/WaitUntil.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <sstream>
#include <thread>

namespace kst::test {
namespace {

// Set for the re-run child only. A non-empty role is what tells RunInPrivateNetwork() that it is
// already inside.
constexpr const char* kRoleVar = "KST_NETNS_ROLE";
constexpr const char* kPeerVar = "KST_NETNS_PEER";
constexpr const char* kHostileVar = "KST_NETNS_HOSTILE";

std::mutex gErrorMutex;
std::string gLastError;
// With the pid it keeps names apart when one process makes several networks with the same tag.
std::atomic<int> gCounter{0};

void setError(std::string text) {
  std::lock_guard lock(gErrorMutex);
  gLastError = std::move(text);
}

// The command's own error output is discarded, so on failure the command line is kept as the error
// text.
bool ip(const std::vector<std::string>& args) {
  std::vector<std::string> argv{"ip"};
  argv.insert(argv.end(), args.begin(), args.end());
  if (runCommand(argv, Stderr::kDiscard).status == 0) return true;
  std::string cmd;
  for (const auto& a : argv) cmd += a + " ";
  setError("failed: " + cmd);
  return false;
}

std::vector<std::string> inside(const std::string& ns, const std::vector<std::string>& argv) {
  std::vector<std::string> full = {"ip", "netns", "exec", ns};
  full.insert(full.end(), argv.begin(), argv.end());
  return full;
}

// Brings up one namespace's end of the network with `address` (with its
// prefix); false, with the error set, when it cannot.
bool configureEnd(const std::string& ns, const std::string& interface, const std::string& address) {
  // Without duplicate-address detection the IPv6 link-local address is
  // usable at once; peers that bind it at start (libupnp) fail otherwise.
  const bool done =
      runCommand(inside(ns, {"sysctl", "-qw", "net.ipv6.conf." + interface + ".accept_dad=0"}),
                 Stderr::kDiscard)
              .status == 0 &&
      ip({"-n", ns, "link", "set", "lo", "up"}) &&
      ip({"-n", ns, "addr", "add", address, "dev", interface}) &&
      ip({"-n", ns, "link", "set", interface, "up", "multicast", "on"}) &&
      // Multicast (SSDP) crosses the link; there is no default route.
      ip({"-n", ns, "route", "add", "224.0.0.0/4", "dev", interface});
  if (!done && PrivateNetwork::lastError().empty()) setError("cannot configure " + ns);
  return done;
}

// Kills what may still run inside, then removes the namespace.
void removeNamespace(const std::string& name) {
  // Empty output, as for a namespace that is not there, ends the loop before any kill.
  std::istringstream pids(runCommand({"ip", "netns", "pids", name}, Stderr::kDiscard).output);
  for (pid_t pid; pids >> pid;) kill(pid, SIGKILL);
  runCommand({"ip", "netns", "del", name}, Stderr::kDiscard);
}

// Removes namespaces of earlier runs ("kst-<pid>-…") whose process is gone.
void sweepStale() {
  std::istringstream list(runCommand({"ip", "netns", "list"}, Stderr::kDiscard).output);
  for (std::string line; std::getline(list, line);) {
    // The list may show an id after the name, as in "name (id: 3)". Without a space, find() gives
    // npos and the whole line is taken.
    const std::string name = line.substr(0, line.find(' '));
    if (name.rfind("kst-", 0) != 0) continue;
    // atoi stops at the first character that is no digit: "kst-4120-0-run-c" gives 4120. A name
    // without a number gives 0, which the next test leaves alone.
    const pid_t pid = std::atoi(name.c_str() + 4);
    // Signal 0 only asks whether the process exists. Just ESRCH means it is gone; EPERM would mean
    // it lives under another user.
    if (pid > 0 && kill(pid, 0) != 0 && errno == ESRCH) removeNamespace(name);
  }
}

// Moves only the calling thread. The descriptor can be closed afterwards, since the thread itself
// now holds the namespace.
bool joinNetwork(const std::string& name) {
  const int fd = open(("/run/netns/" + name).c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool ok = setns(fd, CLONE_NEWNET) == 0;
  close(fd);
  return ok;
}

}  // namespace

std::string PrivateNetwork::lastError() {
  std::lock_guard lock(gErrorMutex);
  return gLastError;
}

std::unique_ptr<PrivateNetwork> PrivateNetwork::create(Topology topology, const std::string& tag) {
  if (geteuid() != 0) {
    setError("network namespaces need root");
    return nullptr;
  }
  sweepStale();
  std::unique_ptr<PrivateNetwork> net(new PrivateNetwork());
  // Process 4120 making its first network with the tag "run" gets "kst-4120-0-run", and
  // "kst-4120-0-run-c" for the control side. sweepStale() depends on the pid standing right after
  // "kst-".
  const std::string base =
      "kst-" + std::to_string(getpid()) + "-" + std::to_string(gCounter++) + "-" + tag;
  const std::string control = base + "-c";
  if (!ip({"netns", "add", control})) return nullptr;
  net->names_.push_back(control);
  // A new namespace starts with its loopback down, and lo does not carry the multicast flag by
  // default.
  if (!ip({"-n", control, "link", "set", "lo", "up"}) ||
      !ip({"-n", control, "link", "set", "lo", "multicast", "on"}))
    return nullptr;
  if (topology == Topology::kLoopback) {
    if (!ip({"-n", control, "route", "add", "224.0.0.0/4", "dev", "lo"})) return nullptr;
    return net;
  }
  if (topology == Topology::kHostileLan) return createLan(std::move(net), base);
  const std::string renderer = base + "-r";
  if (!ip({"netns", "add", renderer})) return nullptr;
  // The renderer has to be last: run(), spawn() and rendererNamespace() take names_.back().
  net->names_.push_back(renderer);
  // Made inside the namespaces: no end ever shows in the machine's own.
  if (!ip({"link", "add", kControlInterface, "netns", control, "type", "veth", "peer", "name",
           kRendererInterface, "netns", renderer}))
    return nullptr;
  const struct {
    const std::string& ns;
    const char* interface;
    const char* address;
  } ends[] = {{control, kControlInterface, kControlAddress},
              {renderer, kRendererInterface, kRendererAddress}};
  for (const auto& end : ends)
    if (!configureEnd(end.ns, end.interface, std::string(end.address) + "/24")) return nullptr;
  return net;
}

// Takes over a network that holds just the control namespace. The hostile name goes in before the
// renderer's, because hostileNamespace() reads index 1 and the renderer must stay last.
std::unique_ptr<PrivateNetwork> PrivateNetwork::createLan(std::unique_ptr<PrivateNetwork> net,
                                                          const std::string& base) {
  const std::string control = net->names_.front();
  const std::string hostile = base + "-h";
  const std::string renderer = base + "-r";
  for (const auto& name : {hostile, renderer}) {
    if (!ip({"netns", "add", name})) return nullptr;
    net->names_.push_back(name);
  }
  // A bridge without snooping: every multicast datagram reaches every port,
  // as on a home network's switch without an IGMP querier.
  if (!ip({"-n", control, "link", "add", kControlInterface, "type", "bridge", "mcast_snooping",
           "0"}))
    return nullptr;
  const struct {
    const std::string& ns;
    const char* port;  // the pair's end on the bridge
    const char* interface;
    std::string address;
  } ends[] = {{control, nullptr, kControlInterface, std::string(kControlAddress) + "/16"},
              {hostile, "vh0", kHostileInterface, HostileAddress(0) + "/16"},
              {renderer, "vr0", kRendererInterface, std::string(kRendererAddress) + "/16"}};
  for (const auto& end : ends) {
    // The control entry has no port, since the bridge itself carries that address. For the others
    // the pair must exist before its end can join the bridge, and before configureEnd() can set
    // anything on the interface.
    if (end.port &&
        (!ip({"link", "add", end.port, "netns", control, "type", "veth", "peer", "name",
              end.interface, "netns", end.ns}) ||
         !ip({"-n", control, "link", "set", end.port, "master", kControlInterface, "up"})))
      return nullptr;
    if (!configureEnd(end.ns, end.interface, end.address)) return nullptr;
  }
  return net;
}

// stop() erases from children_, so the loop walks a copy.
PrivateNetwork::~PrivateNetwork() {
  // Processes first: a namespace with live processes outlives its deletion.
  for (pid_t pid : std::vector<pid_t>(children_)) stop(pid);
  for (const auto& name : names_) removeNamespace(name);
}

// With kLoopback the last name is the control namespace, so the command runs there.
int PrivateNetwork::run(const std::vector<std::string>& argv, std::string* output) const {
  auto result = runCommand(inside(names_.back(), argv), Stderr::kDiscard);
  if (output) *output = std::move(result.output);
  return result.status;
}

pid_t PrivateNetwork::spawn(const std::vector<std::string>& argv, const std::string& logFile,
                            const std::vector<std::string>& env) {
  // "ip netns exec" execs the command, so the group is the command's own.
  const pid_t pid = startProcess(inside(names_.back(), argv), logFile, env);
  if (pid > 0) children_.push_back(pid);
  return pid;
}

// A pid no longer in children_ is ignored, so a second stop() cannot signal a process that has
// since been given the same number.
void PrivateNetwork::stop(pid_t pid) {
  auto it = std::find(children_.begin(), children_.end(), pid);
  if (it == children_.end()) return;
  children_.erase(it);
  StopProcess(pid, 2000);
}

// A thread of its own leaves the caller's namespace alone. When it cannot join, the test fails and
// `body` is not run.
void PrivateNetwork::inControl(const std::function<void()>& body) const {
  std::thread t([&] {
    EnterNamespace entered(controlNamespace());
    if (!entered.ok()) {
      ADD_FAILURE() << "cannot join " << controlNamespace();
      return;
    }
    body();
  });
  t.join();
}

EnterNamespace::EnterNamespace(const std::string& name) {
  // thread-self, not self: /proc/self shows the main thread's namespace, which may differ from
  // this thread's. It is opened before the move, as the way back.
  home_ = open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
  entered_ = home_ >= 0 && joinNetwork(name);
}

// Must run on the thread that made the object, because setns() acts on its caller.
EnterNamespace::~EnterNamespace() {
  if (entered_) setns(home_, CLONE_NEWNET);
  if (home_ >= 0) close(home_);
}

bool RunInPrivateNetwork(Topology topology, int timeoutSec) {
  // The child reaches this call through the same test body; without this return it would start yet
  // another child.
  if (const char* role = std::getenv(kRoleVar); role && *role) return true;

  auto net = PrivateNetwork::create(topology, "run");
  if (!net) {
    // The lambda returns void, so a bare return in the macro leaves only the lambda.
    [&] { KST_SKIP() << "no private network: " << PrivateNetwork::lastError(); }();
    return false;
  }

  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  const std::string filter =
      std::string("--gtest_filter=") + info->test_suite_name() + "." + info->name();
  char exe[4096] = {0};
  // readlink() adds no terminator; the zeroed buffer and the byte held back supply it.
  if (readlink("/proc/self/exe", exe, sizeof exe - 1) <= 0) {
    ADD_FAILURE() << "cannot find the test binary";
    return false;
  }

  const std::string control = net->controlNamespace();
  const std::string renderer = net->rendererNamespace();
  const std::string hostile = net->hostileNamespace();
  pid_t child = fork();
  if (child == 0) {
    setenv(kRoleVar, "child", 1);
    if (!renderer.empty()) setenv(kPeerVar, renderer.c_str(), 1);
    if (!hostile.empty()) setenv(kHostileVar, hostile.c_str(), 1);
    execlp("ip", "ip", "netns", "exec", control.c_str(), exe, filter.c_str(), "--gtest_color=no",
           static_cast<char*>(nullptr));
    // _exit() skips the exit handlers and stream buffers copied from the parent. The parent sees
    // 127 as a failed test.
    _exit(127);
  }
  if (child < 0) {
    ADD_FAILURE() << "fork failed";
    return false;
  }

  int status = 0;
  // WNOHANG makes waitpid() return 0 while the child runs, so the time limit can apply. 120 s is
  // 120,000,000,000 ns, beyond a 32-bit int, hence the 64-bit product.
  if (!waitUntil([&] { return waitpid(child, &status, WNOHANG) == child; },
                 int64_t{timeoutSec} * kNsPerSec)) {
    kill(child, SIGKILL);
    // Reaps the killed child, so no zombie stays behind.
    waitpid(child, &status, 0);
    ADD_FAILURE() << "the test in the network namespace did not end within " << timeoutSec << " s";
    return false;
  }
  // A child ended by a signal has no exit status and counts as failed too.
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
      << "the test failed inside the network namespace (its output is above)";
  return false;
}

std::string RendererNamespace() {
  const char* peer = std::getenv(kPeerVar);
  return peer ? peer : "";
}

namespace {

// `command` must be one simple command: after "exec a; b" the shell is gone and b does not run.
pid_t spawnShellIn(const std::string& ns, const std::string& command) {
  if (ns.empty()) return -1;
  return startProcess(inside(ns, {"/bin/sh", "-c", "exec " + command}));
}

}  // namespace

pid_t SpawnInRendererNamespace(const std::string& command) {
  return spawnShellIn(RendererNamespace(), command);
}

std::string HostileNamespace() {
  const char* hostile = std::getenv(kHostileVar);
  return hostile ? hostile : "";
}

pid_t SpawnInHostileNamespace(const std::string& command) {
  return spawnShellIn(HostileNamespace(), command);
}

bool RunInNamespace(const std::string& name, const std::vector<std::string>& argv) {
  return !name.empty() && runCommand(inside(name, argv), Stderr::kDiscard).status == 0;
}

std::string HostileAddress(int n) {
  const int host = n + 1;
  return "10.77." + std::to_string(1 + host / 256) + "." + std::to_string(host % 256);
}

}  // namespace kst::test
