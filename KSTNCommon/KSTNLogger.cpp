/*
 * Carries a log line from any thread to the log file, stderr and syslog, sends some lines to a
 * remote collector, and uploads the logs as a support report. The free logging functions settle
 * the level and hand the line to the single KSTNLogger, whose log() posts it to a serial queue for
 * the file and echoes it on the caller's own thread. While no file is open, lines wait on that
 * queue. fileMutex_ guards the descriptor and the file's drop counts, echoMutex_ the echo's
 * counts, and neither is taken while the other is held.
 */
#include "KSTNCommon/KSTNLogger.h"

#include <cxxabi.h>
#include <fcntl.h>
#include <stdio.h>
#include <strings.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdarg>
#include <cstring>
#include <ctime>
#include <future>
#include <unordered_map>

#include "KSTNCommon/KSTNCore.h"
#include "KSTNCommon/KSTNGzipUtility.h"
#include "KSTNCommon/KSTNNetworking.h"
#include "KSTNCommon/KSTNStringUtils.h"
#include "KSTNCommon/KSTNVersionInfo.h"
#include "platform/HttpClient.h"
#include "platform/MainQueue.h"
#include "platform/NotificationCenter.h"
#include "platform/Paths.h"
#include "platform/SecureRandom.h"
#include "platform/Settings.h"
#include "platform/StringFormat.h"
#include "platform/Thread.h"

namespace kst {
namespace {

namespace fs = std::filesystem;

constexpr const char* kSDKVersion = "not defined";

std::string orNull(const std::optional<std::string>& s) { return s ? *s : "(null)"; }

// Moves without replacing an existing target, as the rotation expects.
bool moveNoReplace(const fs::path& from, const fs::path& to) {
  // RENAME_NOREPLACE makes the check for an existing target and the move one atomic step. A rename
  // cannot cross file systems (EXDEV); only then does the copy below take over, and
  // copy_options::none keeps the same rule by failing when the target exists.
  if (renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return true;
  if (errno != EXDEV) return false;
  std::error_code ec;
  if (!fs::copy_file(from, to, fs::copy_options::none, ec)) return false;
  fs::remove(from, ec);
  return true;
}

}  // namespace

// ---- sender ----

LogSender LogSender::forClass(std::string_view className) {
  LogSender s(nullptr);
  s.name_ = std::string(className);
  // A class object's own address: the name's storage is as good a stand-in as any.
  s.address_ = className.data();
  // The address refers to characters this sender does not own. That is enough because decorate()
  // only prints the pointer and never reads through it.
  return s;
}

// Returns the bare class name, without namespaces or template arguments, and remembers it per
// type. The lock is not held while demangling, so two threads may work out the same name at once;
// emplace then keeps the first entry, and both return equal text.
std::string LogSender::classNameOf(const std::type_info& type) {
  // Never destroyed: process-wide singletons log from their destructors at exit,
  // after thread-local and static objects of this file may be gone.
  static auto* cacheMutex = new std::mutex;
  static auto* cache = new std::unordered_map<const std::type_info*, std::string>;
  {
    std::lock_guard lock(*cacheMutex);
    if (auto it = cache->find(&type); it != cache->end()) return it->second;
  }
  int status = 0;
  char* demangled = abi::__cxa_demangle(type.name(), nullptr, nullptr, &status);
  // When demangling fails, the raw name from type_info is used, so a sender still gets a name. The
  // buffer comes from malloc, hence free, which also accepts null.
  std::string name = status == 0 && demangled ? demangled : type.name();
  std::free(demangled);
  // "kst::upnp::PLT_Action<...>" -> "PLT_Action"
  if (auto lt = name.find('<'); lt != std::string::npos) name.erase(lt);
  // Must come after the cut at "<". In "kst::PLT_Action<kst::Foo>" the last "::" lies inside the
  // argument, and searching for it first would leave "Foo>" instead of "PLT_Action".
  if (auto colons = name.rfind("::"); colons != std::string::npos) name.erase(0, colons + 2);
  std::lock_guard lock(*cacheMutex);
  cache->emplace(&type, name);
  return name;
}

std::string LogSender::decorate(std::string_view message) const {
  if (name_.empty()) return std::string(message);
  return strprintf("[%s:%p] ", name_.c_str(), address_) + std::string(message);
}

void KSTNLog(const LogSender& sender, std::string_view message, bool forceStderr) {
  KSTNLogger::instance().log(message, sender, forceStderr, KSTNLogger::levelOf(message));
}

void KSTNLog(const LogSender& sender, LogLevel level, std::string_view message, bool forceStderr) {
  KSTNLogger::instance().log(message, sender, forceStderr, level);
}

void KSTNLogf(const LogSender& sender, const char* format, ...) {
  va_list args;
  va_start(args, format);
  std::string message = vstrprintf(format, args);
  va_end(args);
  // The format is the code's own text; what the arguments bring is not. A
  // tag is taken only when it ends before the first conversion.
  const std::string_view literal(format, std::strcspn(format, "%"));
  // With the format "%s failed" and the argument "ERROR", the literal part is empty and the line
  // stays kInfo. With "ERROR: cannot open %s" the literal part is "ERROR: cannot open " and gives
  // kError.
  KSTNLogger::instance().log(message, sender, false, KSTNLogger::levelOf(literal));
}

void KSTNLogRemote(const LogSender& sender, std::string_view message, bool forceStderr,
                   std::string_view eventType) {
  // The level is read from the message itself and reused for the echo, because the console text
  // starts with "sending log to s3" and would always come out as kInfo.
  const LogLevel level = KSTNLogger::levelOf(message);
  KSTNLog(sender, level, message, forceStderr);
  std::string console =
      "sending log to s3. Type is " + std::string(eventType) + ", log is  " + std::string(message);
  auto& logger = KSTNLogger::instance();
  // Within the echo's bound, as the logger's own lines.
  if (!logger.redirected_)
    logger.consoleEcho(console + "\n", KSTNLogger::isImportant(level), false);
  logger.logInS3(message, eventType);
}

// ---- logger ----

KSTNLogger& KSTNLogger::instance() {
  static auto* logger = new KSTNLogger;  // never destroyed: logging may outlive static destructors
  return *logger;
}

KSTNLogger::KSTNLogger() {
  // Set before anything can be logged, since fileLine puts it into every stamp. The bracket is
  // left open on purpose of the format: fileLine adds ":", the thread number and "] ", giving for
  // example "app[4242:1f] ".
  processInfo_ = strprintf("%s[%d", program_invocation_short_name, static_cast<int>(getpid()));
  logDir_ = paths::logDirectory();
  if (logDir_.empty()) {
    // Calls the member log() directly, here and wherever the constructor needs it: KSTNLog would
    // go through instance(), whose static object is still being constructed at this point. The
    // three log paths stay empty in this case.
    log("Can't find Library directory!", nullptr, false, LogLevel::kInfo);
  } else {
    currentLogURL_ = logDir_ / "kestrovia.log";
    lastLogURL_ = logDir_ / "kestrovia.log.1";
    oldLogURL_ = logDir_ / "kestrovia.log.2";
  }
  // The remainder gives 0 to 99999998, written without leading zeros, so the length of the ID
  // varies.
  sessionID_ = std::to_string(secureRandomUInt32() % 99999999u);
  std::fprintf(stderr, "session id %s\n", sessionID_.c_str());
}

// Builds the stamped line for both the file and the echo. It runs on the queue and on callers'
// threads at once, so it uses localtime_r with its own buffer instead of localtime's shared one.
// Milliseconds are padded to three digits: 7,000,000 ns becomes ".007".
std::string KSTNLogger::fileLine(const std::string& line) const {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  tm local{};
  localtime_r(&ts.tv_sec, &local);
  char date[32];
  std::strftime(date, sizeof date, "%Y-%m-%d %H:%M:%S", &local);
  return strprintf("%s.%03ld %s:%llx] ", date, ts.tv_nsec / 1'000'000, processInfo_.c_str(),
                   static_cast<unsigned long long>(currentThreadNumber())) +
         line + "\n";
}

LogLevel KSTNLogger::levelOf(std::string_view message) {
  // The tags the code starts its lines with; a peer's text ("Device " + a
  // name, a UUID) is never one of the component tags, so it cannot make
  // one. A line that may begin with a peer's text is logged with a level.
  static constexpr std::string_view kComponents[] = {"",
                                                     "[KSTN ",
                                                     "FFmpeg ",
                                                     "H264EncoderVT ",
                                                     "BulletinChecker ",
                                                     "REQUEST ",
                                                     "TASK ",
                                                     "MirroringEngine ",
                                                     "TVDetectionHelp.TVDetectionHelp "};
  // True when the message starts with the component, directly followed by the level word as a
  // whole word. "[KSTN WARNING] x" matches because "]" ends the word; "ERRORS: 3" and "ERROR_CODE"
  // do not, because "S" and "_" continue it.
  const auto tagged = [message](std::string_view component, std::string_view level) {
    if (!message.starts_with(component) || !message.substr(component.size()).starts_with(level))
      return false;
    const size_t end = component.size() + level.size();
    if (end == message.size()) return true;
    // isalnum is undefined for negative values, which a plain char holding a UTF-8 byte may have,
    // hence the unsigned type.
    const unsigned char next = static_cast<unsigned char>(message[end]);
    return !std::isalnum(next) && next != '_';
  };
  for (const std::string_view component : kComponents) {
    if (tagged(component, "ERROR")) return LogLevel::kError;
    if (tagged(component, "WARNING")) return LogLevel::kWarning;
  }
  return LogLevel::kInfo;
}

// The file and reserve bounds are atomics because the queue reads them without a lock shared with
// this method. The echo's bound is a plain field and needs echoMutex_. The one reserve size
// applies to the file and the echo separately.
void KSTNLogger::setBounds(const Bounds& bounds) {
  fileBound_ = bounds.fileBytes;
  importantBound_ = bounds.importantBytes;
  std::lock_guard lock(echoMutex_);
  echoBound_ = bounds.echoBytes;
}

void KSTNLogger::log(std::string_view message, const LogSender& sender, bool forceStderr,
                     LogLevel level) {
  std::string line = sender.decorate(message);
  const bool important = isImportant(level);
  // The lambda owns a copy of the line, so the caller's string_view need not outlive the call.
  // Forcing stderr has no effect here: in the file, only the level opens the reserve.
  serialQueue_.post([this, line, important] { writeLogEntry({line, important}); });
  // A caller that forces stderr asks for the line to be seen: the reserve takes it.
  if (!redirected_ && (stderrLoggingEnabled_ || forceStderr))
    consoleEcho(fileLine(line), forceStderr || important);
}

void KSTNLogger::consoleEcho(const std::string& out, bool important, bool toSyslog) {
  // syslog gets the lines stderr gets: one count bounds both.
  auto emit = [toSyslog](const std::string& text) {
    ssize_t ignored = ::write(STDERR_FILENO, text.data(), text.size());
    (void)ignored;
    if (!toSyslog) return;
    // The file's stamp is syslog's own: the text after it.
    const size_t stamp = text.find("] ");
    const std::string_view body =
        std::string_view(text).substr(stamp == std::string::npos ? 0 : stamp + 2);
    syslog(LOG_NOTICE, "%.*s", static_cast<int>(body.size()), body.data());
  };
  // Held across the write as well as the counting, so that echoed lines from different threads do
  // not mix and the byte count matches what was let through.
  std::lock_guard lock(echoMutex_);
  const uint64_t bytes = out.size();
  // With the default bounds, an ordinary line must end within 8 MiB of echo and an important one
  // within 10 MiB. The total is counted here, since stderr may be a terminal or a pipe without a
  // size to ask for.
  if (echoBytes_ + bytes <= echoBound_ ||
      (important && echoBytes_ + bytes <= echoBound_ + importantBound_)) {
    echoBytes_ += bytes;
    emit(out);
    return;
  }
  ++echoDropped_;
  const int64_t now = hostTimeNs();
  // The first drop is reported at once, later ones only when a minute has passed since the last
  // note. If 500 more lines are dropped within that minute, they are counted silently, and the
  // next drop after it reports 502.
  if (echoDropped_ > 1 && now - lastEchoNoteNs_ < kDropNoteIntervalNs) return;
  const std::string note = fileLine(strprintf(
      "The echo to stderr reached %llu bytes; lines dropped since: %llu",
      static_cast<unsigned long long>(echoBound_), static_cast<unsigned long long>(echoDropped_)));
  if (echoBytes_ + note.size() > echoBound_ + importantBound_ + kDropNoteReserveBytes) return;
  echoBytes_ += note.size();
  lastEchoNoteNs_ = now;
  // Written through emit, not consoleEcho, which would lock echoMutex_ again while it is held
  // here.
  emit(note);
}

void KSTNLogger::writeLine(const Entry& entry) {
  // The stamp is made on the queue, so in the file it shows the time and thread of the writing,
  // while the echo's stamp shows those of the caller.
  std::string out = fileLine(entry.line);
  if (out.empty()) return;
  std::lock_guard lock(fileMutex_);
  // Checked again under the lock, because the file may have been closed since writeLogEntry
  // looked.
  if (logFd_ < 0 || !roomForLocked(out.size(), entry.important)) return;
  writeAllLocked(out);
}

// The caller holds fileMutex_ and has an open descriptor. A write may take only part of the text,
// so the loop goes on from where it stopped; an interrupted call is repeated, and a result of 0
// ends the loop so that it cannot spin.
void KSTNLogger::writeAllLocked(const std::string& out) {
  // Write errors lose the line; nothing else is done about them.
  for (size_t off = 0; off < out.size();) {
    ssize_t n = ::write(logFd_, out.data() + off, out.size() - off);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    off += static_cast<size_t>(n);
  }
}

bool KSTNLogger::roomForLocked(size_t bytes, bool important) {
  // The file's own size: what went to a redirected stderr counts too.
  struct stat st {};
  // If the size cannot be read, the line is let through rather than lost.
  if (::fstat(logFd_, &st) != 0) return true;
  const auto size = static_cast<uint64_t>(st.st_size);
  const uint64_t bound = fileBound_, reserve = importantBound_;
  if (size + bytes <= bound) return true;
  // By default ordinary lines fit up to 32 MiB and important ones up to 34 MiB. The count notes
  // below may go 64 KiB further, so they still find room when important lines have filled the
  // reserve.
  if (important && size + bytes <= bound + reserve) return true;
  ++droppedLines_;
  const int64_t now = hostTimeNs();
  if (droppedLines_ > 1 && now - lastDropNoteNs_ < kDropNoteIntervalNs) return false;
  const std::string note = fileLine(strprintf(
      "The log reached %llu bytes; lines dropped since: %llu",
      static_cast<unsigned long long>(bound), static_cast<unsigned long long>(droppedLines_)));
  if (size + note.size() > bound + reserve + kDropNoteReserveBytes) return false;
  lastDropNoteNs_ = now;
  // Uses writeAllLocked because writeLine would take fileMutex_ a second time and come back into
  // this method.
  writeAllLocked(note);
  return false;
}

// Runs only on the serial queue, which is why unsavedEntries_ needs no lock.
void KSTNLogger::writeLogEntry(const Entry& line) {
  bool open;
  {
    std::lock_guard lock(fileMutex_);
    open = logFd_ >= 0;
  }
  if (!open) {
    if (unsavedEntries_.size() >= kMaxUnsavedEntries)
      unsavedEntries_.erase(unsavedEntries_.begin());
    unsavedEntries_.push_back(line);
    return;
  }
  // Opening a file writes nothing by itself. The first line logged afterwards brings out the
  // waiting ones ahead of itself, so the file keeps the order of logging.
  for (const auto& pending : unsavedEntries_) writeLine(pending);
  unsavedEntries_.clear();
  writeLine(line);
}

void KSTNLogger::flushQueue() {
  // The queue runs its tasks in order, so once this empty task has run, every line posted before
  // it has been handled.
  serialQueue_.sync([] {});
}

void KSTNLogger::prepare() {
  {
    // A new run: the echo's bound starts afresh with the file's.
    std::lock_guard lock(echoMutex_);
    echoBytes_ = 0;
    echoDropped_ = 0;
    lastEchoNoteNs_ = 0;
  }
  std::error_code ec;
  bool folder = !logDir_.empty() && paths::ensureDirectory(logDir_);
  if (!folder) {
    log("Kestrovia: Couldn't create log directory! All debug messages will be sent to stderr!",
        nullptr, false, LogLevel::kInfo);
  } else {
    const fs::path stray = logPath() / "NSLog.txt";
    if (!moveNoReplace(stray, lastLogURL_)) fs::remove(stray, ec);
    // The order matters, because moveNoReplace refuses an occupied target: ".2" is removed to make
    // room for ".1", which in turn makes room for the current file. Started from the other end,
    // the moves would fail. Until the new file is opened, the queue keeps writing through the old
    // descriptor, which follows the renamed file.
    fs::remove(oldLogURL_, ec);
    moveNoReplace(lastLogURL_, oldLogURL_);
    moveNoReplace(currentLogURL_, lastLogURL_);
    if (!paths::writeFileAtomically(currentLogURL_, ""))
      log("Couldn't create log file " + currentLogURL_.string(), nullptr, false, LogLevel::kInfo);
  }
  openLogFileWithURL(currentLogURL_);
}

bool KSTNLogger::openLogFileWithURL(const fs::path& file) {
  // Between this close and the new descriptor being set below, and after a failed open, logFd_ is
  // -1 and new lines collect in unsavedEntries_.
  closeLogFile();
  // Opens an existing file for writing from its start; it is not created here.
  int fd = ::open(file.c_str(), O_WRONLY | O_CLOEXEC | O_APPEND);
  if (fd < 0) {
    log(strprintf("Opening log failed: %s (%s)", std::strerror(errno), file.c_str()), nullptr,
        false, LogLevel::kInfo);
    return false;
  }
  std::lock_guard lock(fileMutex_);
  logFd_ = fd;
  // The drop counts belong to one file, so a newly opened file reports its first dropped line at
  // once.
  droppedLines_ = 0;
  lastDropNoteNs_ = 0;
  return true;
}

void KSTNLogger::closeLogFile() {
  std::lock_guard lock(fileMutex_);
  if (logFd_ >= 0) ::close(logFd_);
  logFd_ = -1;
}

bool KSTNLogger::redirectNSLog() {
  prepare();
  std::lock_guard lock(fileMutex_);
  // The lock keeps the descriptor from being closed between the check and dup2. Afterwards stderr
  // and logFd_ share one open file, so direct writes to stderr land between the logger's lines.
  if (logFd_ < 0 || dup2(logFd_, STDERR_FILENO) < 0) {
    std::fprintf(stderr, "Couldn't redirect stderr\n");
    return false;
  }
  redirected_ = true;
  return true;
}

fs::path KSTNLogger::logPath() { return paths::documentsDirectory(); }

std::string KSTNLogger::logContentsOfURL(const fs::path& file) const {
  int savedErrno = 0;
  auto text = paths::readFile(file);
  // errno is saved before any other call can change it. A failed read that left it at 0 is
  // reported as a missing file. The error text takes the place of the contents, so the report
  // keeps all its sections.
  if (!text) savedErrno = errno ? errno : ENOENT;
  if (text) return *text;
  return strprintf("Couldn't read log file %s - %s\n", file.c_str(), std::strerror(savedErrno));
}

std::string KSTNLogger::currentLogData(const std::string& user,
                                       const std::optional<std::string>& description) {
  {
    // The lock covers only the sync, so the queue can go on writing while the three files are read
    // below.
    std::lock_guard lock(fileMutex_);
    if (logFd_ >= 0) fsync(logFd_);
  }
  std::string report =
      "\n>>>> Problem description from user " + user + " :\n\n" + orNull(description);
  report += "\n\nOLD LOG CONTENTS\n" + logContentsOfURL(oldLogURL_);
  report += "\n\n\nPREVIOUS LOG CONTENTS\n" + logContentsOfURL(lastLogURL_);
  report += "\n\n\nCURRENT LOG CONTENTS\n" + logContentsOfURL(currentLogURL_);
  return report;
}

void KSTNLogger::sendLogFile(std::optional<std::string> description,
                             std::optional<std::string> email,
                             std::function<void(bool)> completion) {
  uploadLogs(
      std::move(description),
      [email = std::move(email)] {
        const std::optional<std::string> revision = KSTNVersionInfo::revision();
        const std::string emailField =
            email ? strprintf("OSX-SDK-%s-%s-%s-%s", kSDKVersion, kBundleIdentifier, email->c_str(),
                              orNull(revision).c_str())
                  : strprintf("OSX-SDK-%s-%s-%s", kSDKVersion, kBundleIdentifier,
                              orNull(revision).c_str());
        // The values go by position: user, email, identifier. Without an e-mail and with revision
        // "812", the identifier is "OSXSDKnot defined-nokey-812"; a missing revision reads
        // "(null)".
        return LogUploadFields{
            emailField, emailField,
            strprintf("OSXSDK%s-%s-%s", kSDKVersion, "nokey", orNull(revision).c_str())};
      },
      std::move(completion));
}

void KSTNLogger::sendLogFile(std::optional<std::string> description,
                             std::function<void(bool)> completion) {
  uploadLogs(
      std::move(description),
      [] {
        return LogUploadFields{"", strprintf("OSX-SDK-%s-%s", kSDKVersion, kBundleIdentifier),
                               strprintf("OSXSDK%s-%s", kSDKVersion, "desktop")};
      },
      std::move(completion));
}

const char* const KSTNLogger::kDefaultUploadURL = KST_LOG_UPLOAD_URL;
const char* const KSTNLogger::kDefaultRemoteLogURL = KST_REMOTE_LOG_URL;

bool KSTNLogger::uploadAddressIsSet() {
  // Tells only that an address is present. uploadLogs still refuses one that does not start with
  // https.
  return !Settings::standard().getString(kUploadURLKey, kDefaultUploadURL).empty();
}

void KSTNLogger::uploadLogs(std::optional<std::string> description,
                            std::function<LogUploadFields()> fields,
                            std::function<void(bool)> completion) {
  // The report holds the user's e-mail and logs: https or nothing, decided
  // before any log is read.
  const std::string base = Settings::standard().getString(kUploadURLKey, kDefaultUploadURL);
  std::string refusal;
  if (base.empty())
    refusal = "no upload address is set";
  else if (base.size() < 8 || strncasecmp(base.c_str(), "https://", 8) != 0)
    refusal = "the upload address must use https";
  if (!refusal.empty()) {
    KSTNLog(this, "Sending log failed with error: " + refusal);
    NotificationCenter::defaultCenter().post({kLogNotSentNotification, this, {}});
    // Still asynchronous, on a worker, as a finished upload would answer.
    if (completion) WorkerPool::post([completion = std::move(completion)] { completion(false); });
    return;
  }
  MainQueue::post([this, base, description = std::move(description), fields = std::move(fields),
                   completion = std::move(completion)]() mutable {
    if (description) KSTNLog(this, "\n>>>> Problem description from user :\n\n" + *description);
    // Reading three log files can take a while: not on the main queue.
    WorkerPool::post(
        [this, base, f = fields(), description, completion = std::move(completion)]() mutable {
          std::string data = currentLogData(f.user, description);
          sendLogData(base, data, f.identifier, f.email, description, std::move(completion));
        });
  });
}

void KSTNLogger::sendLogData(const std::string& base, const std::string& data,
                             const std::string& identifier, const std::string& email,
                             const std::optional<std::string>& description,
                             std::function<void(bool)> completion) {
  std::string body = KSTNGzipUtility::gzipData(data).value_or(std::string());
  // The size counts bytes, not characters: a description of 12 bytes gives 13, none gives 1.
  const size_t pos = description ? description->size() + 1 : 1;
  HttpRequest request;
  request.method = "POST";
  // Each value is escaped on its own, so "&" or "=" in an e-mail cannot add parameters.
  request.url = base + "?id=" + percentEncodeQueryValue(identifier) +
                "&email=" + percentEncodeQueryValue(email) + "&pos=" + std::to_string(pos);
  // The length is taken here, before the body is moved into the request below and left empty.
  request.headers = {{"Content-length", std::to_string(body.size())},
                     {"Content-encoding", "deflate"},
                     {"Content-type", "application/octet-stream"}};
  request.body = std::move(body);
  request.timeoutMs = uploadTimeoutMs_.load();
  // Capturing this relies on the logger never being destroyed. The notification goes out before
  // the completion runs, and both follow from the same failure text: empty means the report was
  // accepted.
  HttpClient::performAsync(std::move(request),
                           [this, completion = std::move(completion)](Result<HttpResponse> r) {
                             std::string failure;
                             if (!r)
                               failure = r.error().message;
                             else if (!r->isSuccess())
                               failure = strprintf("HTTP status %ld", r->status);
                             auto& center = NotificationCenter::defaultCenter();
                             if (!failure.empty()) {
                               KSTNLog(this, "Sending log failed with error: " + failure);
                               center.post({kLogNotSentNotification, this, {}});
                             } else {
                               KSTNLog(this, "Log sent.");
                               center.post({kLogSentNotification, this, {}});
                             }
                             KSTNNetworkIndicator::Hide();
                             if (completion) completion(failure.empty());
                           });
}

void KSTNLogger::logInS3(std::string_view message, std::string_view eventType) {
  const std::string base = Settings::standard().getString(kRemoteLogURLKey, kDefaultRemoteLogURL);
  if (base.empty()) return;  // switched off
  const std::string ip = KSTNNetworking::instance().wifiIPAddress().value_or("(null)");
  HttpRequest request;
  // Everything that is not fixed text is escaped, so a "&" or "#" in a message stays part of
  // logtext. The message goes out without its sender prefix, and no completion is given, so a
  // failed request is not reported here.
  request.url = base + "?application=kestrovTV&sessionid=" + percentEncodeQueryValue(sessionID_) +
                "&device_ip=" + percentEncodeQueryValue(ip) +
                "&event_type=LOG&log_level=" + percentEncodeQueryValue(eventType) +
                "&logtext=" + percentEncodeQueryValue(message);
  request.timeoutMs = 30'000;
  HttpClient::performAsync(std::move(request), nullptr);
}

}  // namespace kst
