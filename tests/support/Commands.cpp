/*
 * Starts child processes for tests and collects how they end. Both ways of launching go through
 * one spawn helper, which sets up the child's descriptors, signal mask, process group and
 * environment. A blocking run reads the child's output through a pipe to its end and then reaps
 * it. A background start returns the pid at once, and the caller later hands that pid to
 * StopProcess, which signals the whole group and reaps the child.
 */
#include "support/Commands.h"
#include "support/WaitUntil.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

extern char** environ;

namespace kst::test {
namespace {

// The result borrows the strings' buffers and ends with the null that exec expects, so `strings`
// must outlive it unchanged.
std::vector<char*> pointers(const std::vector<std::string>& strings) {
  std::vector<char*> out;
  out.reserve(strings.size() + 1);
  for (const auto& s : strings) out.push_back(const_cast<char*>(s.c_str()));
  out.push_back(nullptr);
  return out;
}

// stdin from /dev/null; stdout to outFd (or /dev/null); stderr to errFd,
// /dev/null (-1) or ours (-2).
pid_t spawnWith(const std::vector<std::string>& argv, int outFd, int errFd, bool ownGroup,
                const std::vector<std::string>& env) {
  if (argv.empty()) return -1;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  if (outFd >= 0)
    posix_spawn_file_actions_adddup2(&actions, outFd, 1);
  else
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  if (errFd >= 0)
    posix_spawn_file_actions_adddup2(&actions, errFd, 2);
  else if (errFd == -1)
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  // Nothing else of ours: a peer that kept a test server's listening socket
  // (asio opens them without close-on-exec) would hold its port after the
  // server is gone, accepting connections nobody answers.
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // A child inherits the signal mask of the spawning thread; the empty mask set below keeps a
  // SIGTERM blocked here from staying blocked there.
  short flags = POSIX_SPAWN_SETSIGMASK;
  // A group of its own, so stopping it reaches what it starts in turn.
  if (ownGroup) flags |= POSIX_SPAWN_SETPGROUP;
  posix_spawnattr_setflags(&attr, flags);
  posix_spawnattr_setpgroup(&attr, 0);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attr, &none);
  std::vector<std::string> envStrings;
  for (char** e = environ; *e; ++e) envStrings.emplace_back(*e);
  for (const auto& e : env) {
    // The name keeps its '=', so "PATH=/x" replaces "PATH=..." but leaves "PATHS=..." alone.
    const auto name = e.substr(0, e.find('=') + 1);
    std::erase_if(envStrings, [&](const std::string& s) { return s.rfind(name, 0) == 0; });
    envStrings.push_back(e);
  }
  auto args = pointers(argv);
  auto envp = pointers(envStrings);
  pid_t pid = -1;
  if (posix_spawnp(&pid, args[0], &actions, &attr, args.data(), envp.data()) != 0) pid = -1;
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&actions);
  return pid;
}

// Gives -1 for a child ended by a signal, since it has no exit status.
int waitExit(pid_t pid) {
  int status = 0;
  while (waitpid(pid, &status, 0) < 0)
    if (errno != EINTR) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::atomic<uint64_t> gMainThreadOwnWork{0};

}  // namespace

// On Linux the main thread's id equals the process id.
MainThreadOwnWork::MainThreadOwnWork() : onMain_(gettid() == getpid()) {
  if (onMain_) ++gMainThreadOwnWork;
}

MainThreadOwnWork::~MainThreadOwnWork() {
  if (onMain_) ++gMainThreadOwnWork;
}

uint64_t mainThreadOwnWork() { return gMainThreadOwnWork.load(); }

CommandResult runCommand(const std::vector<std::string>& argv, Stderr err) {
  MainThreadOwnWork counted;
  CommandResult result;
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return result;
  const pid_t pid = spawnWith(argv, fds[1], err == Stderr::kPass ? -2 : -1, false, {});
  // Our write end must go before reading: while it is open, read never reports the end. After a
  // failed spawn the loop then ends at once and status stays -1.
  close(fds[1]);
  char buf[65536];
  for (ssize_t n; (n = read(fds[0], buf, sizeof buf)) != 0;) {
    if (n > 0)
      result.output.append(buf, static_cast<size_t>(n));
    else if (errno != EINTR)
      break;
  }
  close(fds[0]);
  // Reaped only after the output is drained, as a child blocked on a full pipe would never exit.
  if (pid > 0) result.status = waitExit(pid);
  return result;
}

CommandResult runShell(const std::string& command) {
  return runCommand({"/bin/sh", "-c", command});
}

std::string shellQuote(const std::string& s) {
  std::string out = "'";
  // Closes the quotes, adds an escaped quote and reopens them: it's becomes 'it'\''s'.
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

pid_t startProcess(const std::vector<std::string>& argv, const std::string& logFile,
                   const std::vector<std::string>& env) {
  int fd = -1;
  if (!logFile.empty()) fd = open(logFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  const pid_t pid = spawnWith(argv, fd, fd, true, env);
  if (fd >= 0) close(fd);
  return pid;
}

void StopProcess(pid_t pid, int graceMs) {
  if (pid <= 0) return;
  // The negative pid addresses the group, which startProcess made with the child as its leader.
  kill(-pid, SIGTERM);
  const bool ended = waitUntil(
      [&] {
        const pid_t r = waitpid(pid, nullptr, WNOHANG);
        // ECHILD means the child was already reaped, which counts as ended.
        return r == pid || (r < 0 && errno == ECHILD);
      },
      int64_t{graceMs} * kNsPerMs);
  if (ended) return;
  kill(-pid, SIGKILL);
  waitExit(pid);
}

}  // namespace kst::test
