// The process-wide logger: rotated log files, console echo, diagnostics upload.
//
// Lines are composed on the caller's thread and written, in call order, on the
// serial queue "KestroviaLoggerSerialQueue". Three files live in the log
// folder: "kestrovia.log" (this run), ".1" (the previous run), ".2" (the one before).
// A run's file stops growing at kMaxLogFileBytes: later lines are dropped and
// counted, the count written at most once a minute from a small reserve.
// Warnings and errors (LogLevel, given or from the line's leading level tag:
// levelOf) go on past the bound from a reserve of their own, so a long run
// does not go silent.
//
// Each line is also echoed to stderr and syslog (unless stderr is the log
// file): the echo has a bound of its own per run (kMaxEchoBytes, from
// prepare()), past which lines are dropped and counted the same way, with
// the same kind of reserve for warnings, errors and forced stderr lines.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "KSTNCommon/BundleInfo.h"
#include "KSTNCommon/KSTNLog.h"
#include "platform/EventLoop.h"

namespace kst {

class KSTNLogger {
 public:
  static constexpr const char* kLogSentNotification = "KSTNLoggerLogSentNotification";
  static constexpr const char* kLogNotSentNotification = "KSTNLoggerLogNotSentNotification";
  // Settings keys of the endpoints (the hosts are ours to choose).
  static constexpr const char* kUploadURLKey = "KSTNLogUploadURL";
  static constexpr const char* kRemoteLogURLKey = "KSTNRemoteLogURL";
  // The build's KST_LOG_UPLOAD_URL: empty unless the maker names its own
  // endpoint, so reports never go to a host nobody here controls.
  static const char* const kDefaultUploadURL;
  // The build's KST_REMOTE_LOG_URL: empty (off) unless the maker runs a
  // collector; its lines carry the computer's address and the TVs' names.
  static const char* const kDefaultRemoteLogURL;
  // Lines kept while no log file is open; the oldest go first beyond this.
  static constexpr size_t kMaxUnsavedEntries = 10'000;
  // The bound of one run's log file, and the room past it for the count lines
  // of what was dropped.
  static constexpr uint64_t kMaxLogFileBytes = 32ull * 1024 * 1024;
  static constexpr uint64_t kDropNoteReserveBytes = 64 * 1024;
  static constexpr int64_t kDropNoteIntervalNs = 60 * kNsPerSec;
  // The bytes one run echoes to stderr (and the same lines to syslog).
  static constexpr uint64_t kMaxEchoBytes = 8ull * 1024 * 1024;
  // Past either bound, the room kept for warnings and errors.
  static constexpr uint64_t kImportantReserveBytes = 2ull * 1024 * 1024;

  // The bounds in force; tests make them small.
  struct Bounds {
    uint64_t fileBytes = kMaxLogFileBytes;
    uint64_t echoBytes = kMaxEchoBytes;
    uint64_t importantBytes = kImportantReserveBytes;
  };
  void setBounds(const Bounds& bounds);
  // The level a message (without its sender) gives itself by its leading
  // level tag, the first thing in it: "WARNING" or "ERROR", alone or after
  // one of the code's own component tags ("FFmpeg ERROR", "[KSTN WARNING]",
  // …), then the text's end or a character that is no letter, digit or '_'.
  // Nothing later in a message is looked at, so a peer's text that follows
  // the code's own start (a device's UUID or name, a request) never counts.
  static LogLevel levelOf(std::string_view message);
  // Whether a line of that level takes the reserve: warnings and errors.
  static bool isImportant(LogLevel level) { return level != LogLevel::kInfo; }

  static KSTNLogger& instance();

  void log(std::string_view message, const LogSender& sender, bool forceStderr, LogLevel level);

  // Rotates the log files and opens a new current one.
  void prepare();
  bool openLogFileWithURL(const std::filesystem::path& file);
  void closeLogFile();
  bool redirectNSLog();
  bool isNSLogRedirected() const { return redirected_; }
  bool stderrLoggingEnabled() const { return stderrLoggingEnabled_; }
  void setStderrLoggingEnabled(bool on) { stderrLoggingEnabled_ = on; }

  // The user's Documents folder.
  static std::filesystem::path logPath();
  std::string logContentsOfURL(const std::filesystem::path& file) const;
  // The report: the description and the three log files, UTF-8.
  std::string currentLogData(const std::string& user,
                             const std::optional<std::string>& description);

  // The diagnostics upload. Returns at once; the completion (optional) runs
  // on a worker thread with whether the server accepted the report.
  void sendLogFile(std::optional<std::string> description, std::optional<std::string> email,
                   std::function<void(bool)> completion);
  void sendLogFile(std::optional<std::string> description, std::function<void(bool)> completion);
  // Whether an upload address is set (the setting, else the build's default):
  // without one no report can be sent.
  static bool uploadAddressIsSet();
  // The upload's total time-out (60 s); tests shorten it.
  void setUploadTimeoutMs(int64_t ms) { uploadTimeoutMs_ = ms; }

  // The remote log line (fire and forget).
  void logInS3(std::string_view message, std::string_view eventType);

  const std::string& sessionID() const { return sessionID_; }
  const std::filesystem::path& logDirectory() const { return logDir_; }
  const std::filesystem::path& currentLogURL() const { return currentLogURL_; }
  // Waits until every line logged so far has been handled by the write queue.
  void flushQueue();
  // The bundle identifier that the upload reports.
  static constexpr const char* kBundleIdentifier = BundleInfo::kIdentifier;

 private:
  KSTNLogger();
  // A line as the queue writes it, and whether it may take the reserve.
  struct Entry {
    std::string line;
    bool important = false;
  };
  void writeLogEntry(const Entry& line);
  void writeLine(const Entry& entry);
  // fileMutex_ held: whether `bytes` more fit the file; past the bound the
  // line is counted and, now and then, the count written instead.
  bool roomForLocked(size_t bytes, bool important);
  void writeAllLocked(const std::string& out);
  // `line` to stderr as the file has it, and to syslog (unless toSyslog is
  // false), within the echo's bound.
  void consoleEcho(const std::string& line, bool important, bool toSyslog = true);
  friend void KSTNLogRemote(const LogSender&, std::string_view, bool, std::string_view);
  std::string fileLine(const std::string& line) const;
  // Who a report is from, as the upload names it.
  struct LogUploadFields {
    std::string user;  // the report's first line
    std::string email;
    std::string identifier;
  };
  // Logs the description on the main queue, makes the fields there, then
  // reads the logs and uploads them on a worker.
  void uploadLogs(std::optional<std::string> description, std::function<LogUploadFields()> fields,
                  std::function<void(bool)> completion);
  // base: the checked https address.
  void sendLogData(const std::string& base, const std::string& data, const std::string& identifier,
                   const std::string& email, const std::optional<std::string>& description,
                   std::function<void(bool)> completion);

  std::string processInfo_;
  std::atomic<bool> stderrLoggingEnabled_{true};
  std::filesystem::path logDir_, currentLogURL_, lastLogURL_, oldLogURL_;
  std::string sessionID_;
  std::atomic<bool> redirected_{false};
  std::atomic<int64_t> uploadTimeoutMs_{60'000};

  // The open log file; its descriptor is only used under fileMutex_, so the
  // queue sees no file or the fully opened one, never one being closed.
  mutable std::mutex fileMutex_;
  int logFd_ = -1;
  uint64_t droppedLines_ = 0;  // since the file reached its bound
  int64_t lastDropNoteNs_ = 0;
  std::atomic<uint64_t> fileBound_{kMaxLogFileBytes}, importantBound_{kImportantReserveBytes};

  // The echo of this run: its bytes, and what was dropped past its bound.
  std::mutex echoMutex_;
  uint64_t echoBound_ = kMaxEchoBytes;
  uint64_t echoBytes_ = 0;
  uint64_t echoDropped_ = 0;
  int64_t lastEchoNoteNs_ = 0;

  SerialQueue serialQueue_{"KestroviaLoggerSerialQueue"};
  std::vector<Entry> unsavedEntries_;  // queue only
};

}  // namespace kst
