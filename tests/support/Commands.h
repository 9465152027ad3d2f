// Running tools from tests: ffmpeg/ffprobe reading what we produce, curl,
// pactl, ip … One runner for every test, with and without a shell.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

namespace kst::test {

struct CommandResult {
  int status = -1;     // the exit status; -1 when it could not run or was killed
  std::string output;  // what it wrote to stdout
};

enum class Stderr { kPass, kDiscard };

// Runs argv (no shell, found on $PATH) and waits.
CommandResult runCommand(const std::vector<std::string>& argv, Stderr err = Stderr::kPass);
// Runs `command` with /bin/sh -c and waits; add "2>&1" to read its errors too.
CommandResult runShell(const std::string& command);
// Quotes `s` as one word for /bin/sh.
std::string shellQuote(const std::string& s);
// The test's own work on the main thread while it lives (a command, reading
// a peer's log): the GUI thread's watchdog (ScreenProbe.h) excuses a wait
// that spans it, as it does the probe's own work. Elsewhere it does nothing.
class MainThreadOwnWork {
 public:
  MainThreadOwnWork();
  ~MainThreadOwnWork();
  MainThreadOwnWork(const MainThreadOwnWork&) = delete;
  MainThreadOwnWork& operator=(const MainThreadOwnWork&) = delete;

 private:
  const bool onMain_;
};
// Counts up as each piece of that work starts and ends.
uint64_t mainThreadOwnWork();

// Starts argv in a process group of its own without waiting, with `env`
// ("NAME=value") added to ours; stdout and stderr to `logFile` (or
// /dev/null). Its pid, or -1.
pid_t startProcess(const std::vector<std::string>& argv, const std::string& logFile = {},
                   const std::vector<std::string>& env = {});
// SIGTERM to the process group of `pid`, SIGKILL after `graceMs`; reaps it.
void StopProcess(pid_t pid, int graceMs = 3000);

}  // namespace kst::test
