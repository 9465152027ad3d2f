/*
 * Turns a fatal signal or an uncaught exception into a small text report, and a termination
 * request into a plain call on the event loop. install prepares the report path and the backtrace
 * library before the handlers go in, because they rely on both. terminateHandler writes its report
 * and aborts, which enters fatalSignalHandler, where the gReporting flag keeps the first report
 * from being overwritten. The termination path is separate: its signal handler sends a byte
 * through a pipe, and a socket notifier reads it and runs the callback.
 */
#include "app/CrashReport.h"

#include <errno.h>
#include <execinfo.h>
#include <fcntl.h>
#include <signal.h>
#include <string.h>
#include <unistd.h>

#include <QSocketNotifier>
#include <atomic>
#include <cstdio>
#include <exception>
#include <string>
#include <typeinfo>

#include "platform/Paths.h"

namespace kst::app::CrashReport {
namespace {

// Filled before the handlers go in: a signal handler may not allocate.
char gReportPath[4096];
std::filesystem::path gReportFsPath;
std::atomic<bool> gReporting{false};
// Read end, write end; -1 means that onTerminationSignal has not made the pipe yet.
int gTerminationPipe[2] = {-1, -1};

constexpr int kFatalSignals[] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT};

void writeAll(int fd, const char* text) {
  size_t left = strlen(text);
  while (left > 0) {
    // write may take only part of the text, so the loop goes on from the first byte not written;
    // an error or a zero ends it.
    const ssize_t n = write(fd, text, left);
    if (n <= 0) return;
    text += n;
    left -= static_cast<size_t>(n);
  }
}

const char* signalName(int sig) {
  switch (sig) {
    case SIGSEGV:
      return "SIGSEGV";
    case SIGBUS:
      return "SIGBUS";
    case SIGILL:
      return "SIGILL";
    case SIGFPE:
      return "SIGFPE";
    case SIGABRT:
      return "SIGABRT";
    default:
      return "signal";
  }
}

// Async-signal-safe: open, write, backtrace_symbols_fd (its first call, which
// may allocate, happened at install).
void writeReport(const char* what, const char* detail) {
  if (gReporting.exchange(true)) return;  // abort() after a terminate report
  const int fd = open(gReportPath, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return;
  writeAll(fd, "Kestrovia crashed: ");
  writeAll(fd, what);
  if (detail && *detail) {
    writeAll(fd, " (");
    writeAll(fd, detail);
    writeAll(fd, ")");
  }
  writeAll(fd, "\nBacktrace:\n");
  void* frames[64];
  const int count = backtrace(frames, 64);
  backtrace_symbols_fd(frames, count, fd);
  close(fd);
}

void fatalSignalHandler(int sig) {
  char what[48];
  // snprintf is not listed as safe; build the text by hand.
  const char* name = signalName(sig);
  char number[12];
  int n = sig, i = 0;
  char digits[12];
  // Digits come out last first and are turned round below: 15 gives 5, then 1, and ends as "15".
  // The limit of 11 leaves room for the end byte, and the 7 characters of the prefix plus 11
  // digits fit in the 48 bytes.
  do {
    digits[i++] = static_cast<char>('0' + n % 10);
    n /= 10;
  } while (n > 0 && i < 11);
  for (int j = 0; j < i; ++j) number[j] = digits[i - 1 - j];
  number[i] = '\0';
  strcpy(what, "signal ");
  strcat(what, number);
  writeReport(what, name);
  // End as the signal would, so the exit status and a core dump stay true.
  signal(sig, SIG_DFL);
  raise(sig);
}

void terminateHandler() {
  const char* detail = "no exception";
  // Declared outside the try block because detail points into it until the report is written.
  std::string message;
  if (auto current = std::current_exception()) {
    try {
      std::rethrow_exception(current);
    } catch (const std::exception& e) {
      message = std::string(typeid(e).name()) + ": " + e.what();
      detail = message.c_str();
    } catch (...) {
      detail = "unknown exception";
    }
  }
  writeReport("std::terminate", detail);
  std::abort();
}

void terminationSignalHandler(int sig) {
  // The interrupted code may read errno right after this returns.
  const int savedErrno = errno;
  const char byte = static_cast<char>(sig);
  // The pipe does not block: when it is full the byte is lost, but those waiting in it wake the
  // notifier all the same.
  [[maybe_unused]] ssize_t n = write(gTerminationPipe[1], &byte, 1);
  errno = savedErrno;
}

}  // namespace

void install(const std::filesystem::path& directory) {
  paths::ensureDirectory(directory);
  gReportFsPath = directory / ("crash-" + std::to_string(getpid()) + ".txt");
  snprintf(gReportPath, sizeof gReportPath, "%s", gReportFsPath.c_str());
  void* warmUp[1];
  backtrace(warmUp, 1);  // loads libgcc now, not inside the handler
  struct sigaction action {};
  action.sa_handler = fatalSignalHandler;
  sigemptyset(&action.sa_mask);
  // The default action is back once the handler is entered, so a second signal of the same kind
  // does not run it again.
  action.sa_flags = SA_RESETHAND;
  for (int sig : kFatalSignals) sigaction(sig, &action, nullptr);
  std::set_terminate(terminateHandler);
}

std::filesystem::path reportPath() { return gReportFsPath; }

void onTerminationSignal(std::function<void()> handler) {
  if (gTerminationPipe[0] < 0 && pipe2(gTerminationPipe, O_CLOEXEC | O_NONBLOCK) != 0) return;
  auto* notifier = new QSocketNotifier(gTerminationPipe[0], QSocketNotifier::Read);  // process-long
  QObject::connect(notifier, &QSocketNotifier::activated, notifier, [handler = std::move(handler)] {
    char buffer[16];
    // Empties the pipe until the non-blocking read fails, so several signals that arrived together
    // lead to one call.
    while (read(gTerminationPipe[0], buffer, sizeof buffer) > 0) {
    }
    handler();
  });
  struct sigaction action {};
  action.sa_handler = terminationSignalHandler;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  sigaction(SIGTERM, &action, nullptr);
  sigaction(SIGINT, &action, nullptr);
}

}  // namespace kst::app::CrashReport
