/*
 * Runs one gtest test twice: the parent prepares namespaces and starts the same binary inside
 * them, filtered to that test, and the child runs the body. Environment variables set between fork
 * and exec tell the child its role and the renderer namespace's name. The parent turns the child's
 * exit status into its own result. A Namespaces object in the parent owns the names and cleans up
 * on every way out of RunInPrivateNetwork() once it exists.
 */
#include "support/NetworkNamespace.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

namespace kst::test {
namespace {

constexpr const char* kRoleVar = "KST_NETNS_ROLE";
constexpr const char* kPeerVar = "KST_NETNS_PEER";

// Gives the shell's exit status, or -1 when the shell did not exit normally, so comparing with 0
// covers both kinds of failure.
int sh(const std::string& command) {
  int status = std::system(command.c_str());
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string shOutput(const std::string& command) {
  std::string out;
  if (FILE* p = popen(command.c_str(), "r")) {
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    pclose(p);
  }
  return out;
}

// Removes namespaces of earlier runs whose process is gone ("kst<c|r>-<pid>").
void sweepStale() {
  // A line may read "kstc-1234 (id: 0)"; the name ends at the first space, or is the whole line
  // when there is none.
  std::istringstream list(shOutput("ip netns list 2>/dev/null"));
  std::string line;
  while (std::getline(list, line)) {
    std::string name = line.substr(0, line.find(' '));
    // In "kstc-1234" index 4 is the dash and the pid starts at index 5. A NetNamespace name such
    // as "kst-dmr-1234-0" has its dash at index 3 and is passed over.
    if (name.size() < 6 || name.rfind("kst", 0) != 0 || name[4] != '-') continue;
    pid_t pid = std::atoi(name.c_str() + 5);
    // Signal 0 only asks whether the process exists. ESRCH alone counts as gone; EPERM would mean
    // that it lives under another user.
    if (pid > 0 && kill(pid, 0) != 0 && errno == ESRCH) sh("ip netns del " + name + " 2>/dev/null");
  }
}

// The namespaces of one run, removed when it ends.
struct Namespaces {
  // Order matters: the control namespace is first, and the renderer's, if there is one, second.
  // RunInPrivateNetwork() picks them by index.
  std::vector<std::string> names;
  ~Namespaces() {
    for (const auto& n : names) {
      // Kills what a failed child may have left running inside, then removes it.
      sh("ip netns pids " + n + " 2>/dev/null | xargs -r kill -9 2>/dev/null");
      sh("ip netns del " + n + " 2>/dev/null");
    }
  }
};

bool setUp(Topology topology, Namespaces& ns, std::string& error) {
  const std::string pid = std::to_string(getpid());
  const std::string control = "kstc-" + pid;
  // Recorded before it is created, so a setup that fails halfway is still cleaned up; deleting a
  // name that does not exist is harmless and its message is dropped.
  ns.names.push_back(control);
  if (sh("ip netns add " + control) != 0) {
    error = "cannot create a network namespace";
    return false;
  }
  const std::string c = "ip -n " + control + " ";
  bool ok = sh(c + "link set lo up") == 0 && sh(c + "link set lo multicast on") == 0;
  if (topology == Topology::kLoopback) {
    ok = ok && sh(c + "route add 224.0.0.0/4 dev lo") == 0;
  } else {
    const std::string renderer = "kstr-" + pid;
    ns.names.push_back(renderer);
    const std::string r = "ip -n " + renderer + " ";
    // Both veth ends are created directly inside their namespaces, so the fixed names en0 and rn0
    // do not appear on the host and parallel runs do not clash. The chain stops at the first
    // command that fails.
    ok = ok && sh("ip netns add " + renderer) == 0 &&
         sh("ip link add en0 netns " + control + " type veth peer name rn0 netns " + renderer) ==
             0 &&
         sh(c + "addr add " + std::string(kControlAddress) + "/24 dev en0") == 0 &&
         sh(r + "addr add " + std::string(kRendererAddress) + "/24 dev rn0") == 0 &&
         sh(c + "link set en0 up") == 0 && sh(r + "link set rn0 up") == 0 &&
         sh(r + "link set lo up") == 0 && sh(c + "route add 224.0.0.0/4 dev en0") == 0 &&
         sh(r + "route add 224.0.0.0/4 dev rn0") == 0;
  }
  if (!ok) error = "cannot configure the test network namespaces";
  return ok;
}

}  // namespace

bool RunInPrivateNetwork(Topology topology, int timeoutSec) {
  if (const char* role = std::getenv(kRoleVar); role && *role) return true;

  sweepStale();
  Namespaces ns;
  std::string error;
  if (!setUp(topology, ns, error)) {
    // GTEST_SKIP returns from the function it stands in, without a value, so it needs a void
    // lambda inside this bool function.
    [&] { GTEST_SKIP() << error; }();
    return false;
  }

  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  const std::string filter =
      std::string("--gtest_filter=") + info->test_suite_name() + "." + info->name();
  char exe[4096] = {0};
  // readlink adds no terminator; the zeroed buffer and the byte held back supply it. The path is
  // read here because the child passes through the ip tool before it becomes the test binary
  // again.
  if (readlink("/proc/self/exe", exe, sizeof exe - 1) <= 0) {
    ADD_FAILURE() << "cannot find the test binary";
    return false;
  }

  pid_t child = fork();
  if (child == 0) {
    setenv(kRoleVar, "child", 1);
    if (ns.names.size() > 1) setenv(kPeerVar, ns.names[1].c_str(), 1);
    execlp("ip", "ip", "netns", "exec", ns.names[0].c_str(), exe, filter.c_str(),
           "--gtest_color=no", static_cast<char*>(nullptr));
    // Reached only if exec failed. _exit skips destructors, so the child does not remove the
    // parent's namespaces; the status 127 makes the parent report a failure.
    _exit(127);
  }
  if (child < 0) {
    ADD_FAILURE() << "fork failed";
    return false;
  }

  int status = 0;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeoutSec);
  for (;;) {
    pid_t r = waitpid(child, &status, WNOHANG);
    if (r == child) break;
    // Checked after each poll, so a child that ended in time is not reported as late. The killed
    // child is reaped here, and whatever it started in the namespaces is killed by the destructor
    // of ns.
    if (std::chrono::steady_clock::now() > deadline) {
      kill(child, SIGKILL);
      waitpid(child, &status, 0);
      ADD_FAILURE() << "the test in the network namespace did not end within " << timeoutSec
                    << " s";
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
      << "the test failed inside the network namespace (its output is above)";
  return false;
}

std::string RendererNamespace() {
  const char* peer = std::getenv(kPeerVar);
  return peer ? peer : "";
}

int SpawnInRendererNamespace(const std::string& command) {
  const std::string peer = RendererNamespace();
  if (peer.empty()) return -1;
  pid_t pid = fork();
  if (pid == 0) {
    setpgid(0, 0);
    // With exec at each stage the pid from fork becomes the command's own, and after setpgid it is
    // also the id of its process group. The prefix reaches only the first command of a shell list,
    // so pass a single command.
    execlp("ip", "ip", "netns", "exec", peer.c_str(), "/bin/sh", "-c", ("exec " + command).c_str(),
           static_cast<char*>(nullptr));
    _exit(127);
  }
  return pid;
}

}  // namespace kst::test
