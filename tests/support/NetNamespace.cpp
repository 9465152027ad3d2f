/*
 * Builds and tears down a veth-joined network namespace by running the ip and sysctl tools as
 * child processes. create() derives names and addresses from the process id and a process-wide
 * counter, then runs its commands in order and gives up at the first failure, leaving the
 * destructor to undo what the created_ and linked_ flags record. run() and spawn() prefix their
 * command through inside() and share spawnProcess() with the host commands. Pids from spawn() stay
 * in children_ until stop() takes them out. The last error text is one per process, not one per
 * namespace.
 */
#include "support/NetNamespace.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <thread>

extern char** environ;

namespace kst::test {
namespace {

std::mutex gErrorMutex;
std::string gLastError;

void setError(std::string text) {
  std::lock_guard lock(gErrorMutex);
  gLastError = std::move(text);
}

// The pointers borrow the strings of argv, so argv must outlive the result and stay unchanged. The
// closing null is how posix_spawnp finds the end of the list.
std::vector<char*> cArgv(const std::vector<std::string>& argv) {
  std::vector<char*> out;
  out.reserve(argv.size() + 1);
  for (const auto& a : argv) out.push_back(const_cast<char*>(a.c_str()));
  out.push_back(nullptr);
  return out;
}

// Starts argv without a shell. stdout goes to `outFd` (or /dev/null), stderr
// to /dev/null unless `errFd` is given.
pid_t spawnProcess(const std::vector<std::string>& argv, int outFd, int errFd) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  // The copy made by dup2 stays open across exec, while the original descriptor, opened
  // close-on-exec by the callers here, does not leak into the command.
  if (outFd >= 0)
    posix_spawn_file_actions_adddup2(&actions, outFd, 1);
  else
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  if (errFd >= 0)
    posix_spawn_file_actions_adddup2(&actions, errFd, 2);
  else
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  // Its own process group, so stop() reaches what it starts in turn.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK);
  posix_spawnattr_setpgroup(&attr, 0);
  // A child inherits the signal mask of the calling thread; with SIGTERM blocked it would ignore
  // the polite half of stop() and run until SIGKILL.
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attr, &none);
  pid_t pid = -1;
  auto args = cArgv(argv);
  // posix_spawnp returns the error number instead of setting errno. The pid is put back to -1
  // because its value after a failure is not defined.
  if (posix_spawnp(&pid, args[0], &actions, &attr, args.data(), environ) != 0) pid = -1;
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&actions);
  return pid;
}

// A process ended by a signal gives -1, the same as a failed wait, so callers can take 0 alone as
// success.
int waitExit(pid_t pid) {
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::atomic<int> gCounter{0};

}  // namespace

const std::string& NetNamespace::lastError() {
  std::lock_guard lock(gErrorMutex);
  return gLastError;
}

int NetNamespace::runOnHost(const std::vector<std::string>& argv, std::string* output) {
  int fds[2] = {-1, -1};
  if (output && pipe2(fds, O_CLOEXEC) != 0) return -1;
  pid_t pid = spawnProcess(argv, output ? fds[1] : -1, -1);
  // The parent must drop its write end, or the read loop below would never see end of file.
  if (output) close(fds[1]);
  if (pid < 0) {
    if (output) close(fds[0]);
    return -1;
  }
  if (output) {
    char buf[4096];
    ssize_t n;
    // Reading to the end comes before the wait: a command that fills the pipe would block, and
    // waiting first would then hang both sides. Text is appended, so what the caller's string
    // already holds is kept.
    while ((n = read(fds[0], buf, sizeof buf)) > 0 || (n < 0 && errno == EINTR))
      if (n > 0) output->append(buf, static_cast<size_t>(n));
    close(fds[0]);
  }
  return waitExit(pid);
}

std::unique_ptr<NetNamespace> NetNamespace::create(const std::string& tag) {
  if (geteuid() != 0) {
    setError("network namespaces need root");
    return nullptr;
  }
  const int n = gCounter.fetch_add(1);
  const unsigned pid = static_cast<unsigned>(getpid());
  std::unique_ptr<NetNamespace> ns(new NetNamespace());
  ns->name_ = "kst-" + tag + "-" + std::to_string(pid) + "-" + std::to_string(n);
  char ifName[16];
  // An interface name has room for 15 characters, hence hexadecimal and a counter cut to 8 bits:
  // pid 1000 with n = 1 gives "kh3e8_1".
  std::snprintf(ifName, sizeof ifName, "kh%x_%x", pid, static_cast<unsigned>(n & 0xff));
  ns->hostIf_ = ifName;
  std::snprintf(ifName, sizeof ifName, "kp%x_%x", pid, static_cast<unsigned>(n & 0xff));
  ns->peerIf_ = ifName;
  // One /30 of 10.64.0.0/10 per (pid, n): 2^20 slots.
  const uint32_t slot = (pid * 16u + static_cast<uint32_t>(n % 16)) & 0xFFFFFu;
  const uint32_t base = (10u << 24) | (64u << 16) | (slot << 2);
  auto dotted = [](uint32_t a) {
    return std::to_string(a >> 24) + "." + std::to_string((a >> 16) & 0xff) + "." +
           std::to_string((a >> 8) & 0xff) + "." + std::to_string(a & 0xff);
  };
  ns->hostIp_ = dotted(base + 1);
  ns->peerIp_ = dotted(base + 2);

  auto step = [&](const std::vector<std::string>& argv) {
    if (runOnHost(argv) == 0) return true;
    std::string cmd;
    for (const auto& a : argv) cmd += a + " ";
    setError("failed: " + cmd);
    return false;
  };
  if (!step({"ip", "netns", "add", ns->name_})) return nullptr;
  // Set only once the command succeeded, so that an early return makes the destructor delete just
  // what exists.
  ns->created_ = true;
  if (!step({"ip", "link", "add", ns->hostIf_, "type", "veth", "peer", "name", ns->peerIf_}))
    return nullptr;
  ns->linked_ = true;
  // The order matters: the peer end has to be in the namespace before commands there can name it,
  // duplicate-address detection goes off before the link comes up and gets its link-local address,
  // and the route needs a link that is up.
  if (!step({"ip", "link", "set", ns->peerIf_, "netns", ns->name_}) ||
      !step({"ip", "addr", "add", ns->hostIp_ + "/30", "dev", ns->hostIf_}) ||
      !step({"ip", "link", "set", ns->hostIf_, "up"}) ||
      !step({"ip", "netns", "exec", ns->name_, "ip", "link", "set", "lo", "up"}) ||
      // Without duplicate-address detection the IPv6 link-local address is
      // usable at once; peers that bind it at start (libupnp) fail otherwise.
      !step({"ip", "netns", "exec", ns->name_, "sysctl", "-qw",
             "net.ipv6.conf." + ns->peerIf_ + ".accept_dad=0"}) ||
      !step({"ip", "netns", "exec", ns->name_, "ip", "addr", "add", ns->peerIp_ + "/30", "dev",
             ns->peerIf_}) ||
      !step({"ip", "netns", "exec", ns->name_, "ip", "link", "set", ns->peerIf_, "up", "multicast",
             "on"}) ||
      // Multicast (SSDP, mDNS) leaves through the veth; there is no default route.
      !step({"ip", "netns", "exec", ns->name_, "ip", "route", "add", "224.0.0.0/4", "dev",
             ns->peerIf_}))
    return nullptr;
  return ns;
}

NetNamespace::~NetNamespace() {
  // Processes first: a namespace with live processes outlives its deletion.
  for (pid_t pid : std::vector<pid_t>(children_)) stop(pid);
  // Deleting the host's end takes the peer end with it, as a veth pair lives and dies together.
  if (linked_) runOnHost({"ip", "link", "del", hostIf_});
  if (created_) runOnHost({"ip", "netns", "del", name_});
}

std::vector<std::string> NetNamespace::inside(const std::vector<std::string>& argv) const {
  std::vector<std::string> full = {"ip", "netns", "exec", name_};
  full.insert(full.end(), argv.begin(), argv.end());
  return full;
}

int NetNamespace::run(const std::vector<std::string>& argv, std::string* output) const {
  return runOnHost(inside(argv), output);
}

pid_t NetNamespace::spawn(const std::vector<std::string>& argv, const std::string& logFile) {
  int fd = -1;
  // When the file cannot be opened fd stays -1 and the output goes to /dev/null; the process is
  // started all the same.
  if (!logFile.empty()) fd = open(logFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  pid_t pid = spawnProcess(inside(argv), fd, fd);
  if (fd >= 0) close(fd);
  if (pid > 0) children_.push_back(pid);
  return pid;
}

void NetNamespace::stop(pid_t pid) {
  auto it = std::find(children_.begin(), children_.end(), pid);
  if (it == children_.end()) return;
  // Forgotten before it is signalled, so a second stop() with this pid returns above and cannot
  // hit an unrelated process that got the number later.
  children_.erase(it);
  // "ip netns exec" execs the command, so the group is the child's own.
  kill(-pid, SIGTERM);
  // Up to 40 polls of 50 ms give the process about 2 s to leave after SIGTERM. ECHILD means that
  // somebody else has already reaped it.
  for (int i = 0; i < 40; ++i) {
    int status = 0;
    pid_t r = waitpid(pid, &status, WNOHANG);
    if (r == pid || (r < 0 && errno == ECHILD)) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  kill(-pid, SIGKILL);
  waitExit(pid);
}

}  // namespace kst::test
