#include "support/DisplayServers.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <thread>

#include "platform/Clock.h"
#include "support/MachineLock.h"
#include "support/TestEnvironment.h"
#include "support/WaitUntil.h"

extern char** environ;

namespace kst::test {
namespace {

std::vector<char*> argvOf(const std::vector<std::string>& args) {
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  return argv;
}

pid_t spawn(const std::vector<std::string>& args, posix_spawn_file_actions_t* actions,
            char** envp = environ) {
  pid_t pid = -1;
  auto argv = argvOf(args);
  if (posix_spawnp(&pid, argv[0], actions, nullptr, argv.data(), envp) != 0) return -1;
  return pid;
}

// In a user namespace of its own (tests run under `unshare -rn`) every lock
// looks stale to Xvfb, so it takes display :0 even while the machine's own
// namespace has one, and at exit unlinks that server's socket file and lock.
bool inOwnUserNamespace() {
  std::ifstream in("/proc/self/uid_map");
  long inside = -1, outside = -1, count = -1;
  in >> inside >> outside >> count;
  return !(inside == 0 && outside == 0 && count == 4294967295L);
}

// Xvfb here takes no lock file, and with -displayfd it picks the first number
// whose abstract socket is free in its own network namespace: servers in two
// namespaces pick the same number, and the later one replaces the earlier
// one's socket file in /tmp/.X11-unix, which clients in other namespaces (an
// app under `unshare -n`) connect through. A server that listens there gets a
// number reserved by an X lock file made with O_EXCL (a dead owner's is taken
// over), above the low numbers such servers pick for themselves.
constexpr int kFirstReservedDisplay = 64;
constexpr int kReservedDisplays = 512;

std::string lockFile(int display) { return "/tmp/.X" + std::to_string(display) + "-lock"; }

bool ownerAlive(const std::string& lock) {
  std::ifstream in(lock);
  long pid = 0;
  if (!(in >> pid) || pid <= 0) return false;
  return kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM;
}

// A display number no other server uses, locked for this process; -1 if none.
// Test processes reserve one at a time: a lock file is made empty and written
// after, and another reserver reading it in between would take it for a dead
// owner's and take the number too (a stale lock's takeover races the same way).
int reserveDisplay() {
  const MachineLock reserving("/tmp/kst-x-displays.lock");
  for (int n = kFirstReservedDisplay; n < kFirstReservedDisplay + kReservedDisplays; ++n) {
    const std::string lock = lockFile(n);
    for (int attempt = 0; attempt < 2; ++attempt) {
      const int fd = open(lock.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0444);
      if (fd >= 0) {
        // A socket file without a lock: a server that locks nothing may be on it.
        if (access(("/tmp/.X11-unix/X" + std::to_string(n)).c_str(), F_OK) == 0) {
          close(fd);
          unlink(lock.c_str());
          break;
        }
        char text[16];
        const int size = snprintf(text, sizeof text, "%10d\n", static_cast<int>(getpid()));
        const bool written = write(fd, text, static_cast<size_t>(size)) == size;
        close(fd);
        if (written) return n;
        unlink(lock.c_str());
        break;
      }
      if (errno != EEXIST || ownerAlive(lock)) break;
      unlink(lock.c_str());  // left by a process that is gone: try once more
    }
  }
  return -1;
}

// This process's environment without the X display and with no session bus,
// so that the sound server never launches a D-Bus daemon of its own.
std::vector<std::string> soundServerEnvironment() {
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) {
    std::string_view v(*e);
    if (!v.starts_with("DISPLAY=") && !v.starts_with("DBUS_SESSION_BUS_ADDRESS="))
      env.emplace_back(v);
  }
  env.emplace_back("DBUS_SESSION_BUS_ADDRESS=disabled:");
  return env;
}

void terminate(pid_t& pid, int signal) {
  if (pid <= 0) return;
  kill(pid, signal);
  int status = 0;
  waitpid(pid, &status, 0);
  pid = -1;
}

}  // namespace

XvfbServer::XvfbServer(int width, int height, int dpi, bool setDisplayEnv) {
  // -displayfd: the server writes its display number when it is ready (and
  // picks a free one itself where none is given).
  int fds[2];
  if (pipe(fds) != 0) return;
  const std::string log = (freshDirectory("xvfb") / "xvfb.log").string();
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addclose(&actions, fds[0]);
  posix_spawn_file_actions_addopen(&actions, 2, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  // Not our standard output: a server left running would hold a reader's pipe open.
  posix_spawn_file_actions_adddup2(&actions, 2, 1);
  std::vector<std::string> args = {"Xvfb",
                                   "-displayfd",
                                   std::to_string(fds[1]),
                                   "-nolisten",
                                   "tcp",
                                   "-screen",
                                   "0",
                                   std::to_string(width) + "x" + std::to_string(height) + "x24",
                                   "-dpi",
                                   std::to_string(dpi),
                                   "+extension",
                                   "Composite",
                                   "-noreset"};
  // There it leaves the shared files alone: its clients share its network
  // namespace and reach it by the abstract socket.
  if (inOwnUserNamespace()) {
    args.insert(args.end(), {"-nolock", "-nolisten", "unix"});
  } else {
    reservedDisplay_ = reserveDisplay();
    if (reservedDisplay_ < 0) {
      close(fds[0]);
      close(fds[1]);
      posix_spawn_file_actions_destroy(&actions);
      return;
    }
    args.insert(args.begin() + 1, ":" + std::to_string(reservedDisplay_));
  }
  pid_ = spawn(args, &actions);
  posix_spawn_file_actions_destroy(&actions);
  close(fds[1]);
  std::string number;
  pollfd pfd{fds[0], POLLIN, 0};
  while (pid_ > 0 && poll(&pfd, 1, 10'000) > 0) {
    char c;
    if (read(fds[0], &c, 1) != 1 || c == '\n') break;
    number += c;
  }
  close(fds[0]);
  if (number.empty()) {
    stop();
    return;
  }
  name_ = ":" + number;
  if (setDisplayEnv) setenv("DISPLAY", name_.c_str(), 1);
}

XvfbServer::~XvfbServer() { stop(); }

void XvfbServer::stop() {
  terminate(pid_, SIGTERM);
  if (reservedDisplay_ >= 0) unlink(lockFile(reservedDisplay_).c_str());
  reservedDisplay_ = -1;
}

PulseServer::PulseServer(std::vector<Sink> sinks) {
  dir_ = freshDirectory("pulse");
  const auto socket = dir_ / "native";
  address_ = "unix:" + socket.string();
  // The daemon reads HOME and XDG_RUNTIME_DIR: give it its own.
  setenv("PULSE_RUNTIME_PATH", (dir_ / "runtime").c_str(), 1);
  std::vector<std::string> args = {
      "pulseaudio",
      "-n",
      "--daemonize=no",
      "--exit-idle-time=-1",
      "--use-pid-file=no",
      "--system=no",
      "--disable-shm=yes",
      "--log-target=file:" + (dir_ / "pulse.log").string(),
      "-L",
      "module-native-protocol-unix socket=" + socket.string() + " auth-anonymous=1"};
  for (const auto& s : sinks) {
    args.push_back("-L");
    args.push_back("module-null-sink sink_name=" + s.name +
                   " sink_properties='device.description=\"" + s.description + "\"'");
  }
  auto env = soundServerEnvironment();
  // Its early messages to a file, not our output (see Xvfb above).
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, (dir_ / "pulse.out").c_str(),
                                   O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  pid_ = spawn(args, &actions, argvOf(env).data());
  posix_spawn_file_actions_destroy(&actions);
  setenv("PULSE_SERVER", address_.c_str(), 1);
  // Each check runs pactl: check every 20 ms.
  if (pid_ > 0 &&
      waitUntil([&] { return std::filesystem::exists(socket) && pactl({"info"}).status == 0; },
                kDefaultWaitNs, 20 * kNsPerMs)) {
    if (!sinks.empty()) pactl({"set-default-sink", sinks.front().name});
    return;
  }
  terminate(pid_, SIGKILL);
}

PulseServer::~PulseServer() { stop(); }

void PulseServer::stop() { terminate(pid_, SIGKILL); }

CommandResult PulseServer::pactl(const std::vector<std::string>& args) const {
  std::vector<std::string> argv = {"pactl", "--server=" + address_};
  argv.insert(argv.end(), args.begin(), args.end());
  return runCommand(argv);
}

bool PulseServer::playTone(const std::string& sink, int hz) const {
  return pactl({"load-module", "module-sine", "sink=" + sink, "frequency=" + std::to_string(hz)})
             .status == 0;
}

std::string PulseServer::defaultSink() const {
  auto r = pactl({"get-default-sink"});
  while (!r.output.empty() && (r.output.back() == '\n' || r.output.back() == ' '))
    r.output.pop_back();
  return r.output;
}

}  // namespace kst::test
