// What the benchmark drivers start as child processes and read of them from /proc.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <system_error>
#include <vector>

extern char** environ;

namespace kst::bench {

// A whole file's text; empty when it cannot be read.
inline std::string readFile(const std::filesystem::path& path) {
  std::ifstream in(path);
  return {std::istreambuf_iterator<char>(in), {}};
}

// Seconds on the steady clock, for the figures' spans.
inline double secondsNow() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// Whether library_host's output `out` lists `uuid` now (its last "device
// added" for the UUID after its last "device removed").
inline bool hostListsDevice(const std::filesystem::path& out, const std::string& uuid) {
  const std::string text = readFile(out);
  const size_t added = text.rfind("device added uuid=" + uuid);
  const size_t removed = text.rfind("device removed uuid=" + uuid);
  return added != std::string::npos && (removed == std::string::npos || removed < added);
}

// A process's resident set, in kB; -1 when it is gone.
inline long residentKb(pid_t pid) {
  std::istringstream lines(readFile("/proc/" + std::to_string(pid) + "/status"));
  for (std::string line; std::getline(lines, line);)
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  return -1;
}

// utime + stime of a process, in milliseconds; 0 when it is gone.
inline double processCpuMs(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), {});
  const size_t close = stat.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream fields(stat.substr(close + 2));
  std::string field;
  unsigned long long utime = 0, stime = 0;
  for (int i = 3; i <= 15 && fields >> field; ++i) {
    if (i == 14) utime = std::stoull(field);
    if (i == 15) stime = std::stoull(field);
  }
  return static_cast<double>(utime + stime) * 1000.0 / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// A child process with its standard output on a pipe.
struct Child {
  pid_t pid = -1;
  FILE* out = nullptr;

  // Standard error goes to `log` (appended), or nowhere.
  static Child spawn(const std::vector<std::string>& args, const std::string& log = "/dev/null") {
    Child c;
    int fds[2];
    if (pipe(fds) != 0) return c;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&actions, fds[0]);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, log.c_str(),
                                     O_WRONLY | O_CREAT | O_APPEND, 0644);
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    if (posix_spawnp(&c.pid, argv[0], &actions, nullptr, argv.data(), environ) != 0) c.pid = -1;
    posix_spawn_file_actions_destroy(&actions);
    close(fds[1]);
    c.out = fdopen(fds[0], "r");
    return c;
  }
  double cpuMs() const { return processCpuMs(pid); }
  // A field of /proc/<pid>/status, in its own unit (kB for VmRSS); -1 when absent.
  long status(const std::string& name) const {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line))
      if (line.rfind(name + ":", 0) == 0) return std::atol(line.c_str() + name.size() + 1);
    return -1;
  }
  long descriptors() const {
    std::error_code ec;
    long n = 0;
    for (std::filesystem::directory_iterator it("/proc/" + std::to_string(pid) + "/fd", ec), end;
         !ec && it != end; it.increment(ec))
      ++n;
    return n;
  }
  // Ends it (SIGINT first, as a user would; SIGKILL after 20 s) and answers
  // its peak RSS in kB.
  long finish(bool interrupt = true) {
    if (pid <= 0) return 0;
    if (interrupt) kill(pid, SIGINT);
    rusage usage{};
    int status = 0;
    for (int i = 0; i < 400 && wait4(pid, &status, WNOHANG, &usage) == 0; ++i) usleep(50'000);
    if (wait4(pid, &status, WNOHANG, &usage) == 0) {
      kill(pid, SIGKILL);
      wait4(pid, &status, 0, &usage);
    }
    if (out) fclose(out);
    out = nullptr;
    pid = -1;
    return usage.ru_maxrss;
  }
};

// The mirror_session tool's stream URL, from its "mirror_url" line.
inline std::string sessionURL(Child& session) {
  char line[1024];
  while (session.out && fgets(line, sizeof line, session.out)) {
    std::string s(line);
    if (s.rfind("mirror_url ", 0) == 0) return s.substr(11, s.find_last_not_of("\r\n") - 10);
  }
  return {};
}

}  // namespace kst::bench
