/*
 * Drives the process's one logger from a logged line to the uploaded report. A line goes through a
 * queue to the log file and, when enabled, to stderr, so the tests flush the queue before they
 * read the file. Calling prepare() starts a new run: it rotates the old files and opens an empty
 * one. The upload tests point a setting at a loopback server and wait for both the completion and
 * a notification. Logger, settings and trusted authorities outlive a test, so the tests and
 * fixtures put back what they change.
 */
#include "KSTNCommon/KSTNLogger.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <fstream>

#include "KSTNCommon/KSTNNotifications.h"
#include "KSTNCommon/KSTNStringUtils.h"
#include "platform/HttpClient.h"
#include "platform/Paths.h"
#include "platform/Settings.h"
#include "support/Commands.h"
#include "support/LoopbackHttpServer.h"
#include "support/StderrCapture.h"
#include "support/TestEnvironment.h"

namespace kst {
namespace {

namespace fs = std::filesystem;

// A missing file reads as "<missing>", so a comparison with "" passes only for a file that exists
// and is empty.
std::string contents(const fs::path& p) { return paths::readFile(p).value_or("<missing>"); }

// The virtual destructor makes this type polymorphic, so its name can be found from the object at
// run time. The log shows that name without its namespaces.
struct Speaker {
  virtual ~Speaker() = default;
  void say(const std::string& m) { KSTNLog(this, m); }
};

// The logger is a singleton, so files, bounds and queued lines carry over from one test to the
// next. Tests that look at exact files start with clearLogFolder() and then prepare(), which
// creates the files again.
class KSTNLoggerTest : public test::MainQueueTest {
 protected:
  KSTNLogger& logger = KSTNLogger::instance();
  fs::path dir() { return logger.logDirectory(); }
  void clearLogFolder() {
    // The order matters: lines still queued are written first, then the file is closed, then the
    // folder goes. On Linux a deleted file that is still open keeps taking writes that nobody can
    // read by name.
    logger.flushQueue();
    logger.closeLogFile();
    std::error_code ec;
    fs::remove_all(dir(), ec);
  }
};

TEST_F(KSTNLoggerTest, FileLinesCarryDateProcessThreadAndSender) {
  clearLogFolder();
  logger.prepare();
  Speaker speaker;
  speaker.say("hello from a sender");
  KSTNLog(nullptr, "plain line");
  logger.flushQueue();
  const std::string text = contents(logger.currentLogURL());
  const std::string pid = std::to_string(getpid());
  // The expected start is the date with milliseconds, a process name without spaces or brackets,
  // then "[pid:thread]" with the thread in hex. The pattern is split so that this process's own ID
  // can stand in it.
  const std::string withSender = R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3} [^\[ ]+\[)" + pid +
                                 R"(:[0-9a-f]+\] \[Speaker:0x[0-9a-f]+\] hello from a sender\n)";
  EXPECT_TRUE(regexSearch(withSender, text).value()) << text;
  // Without a sender the message follows the thread's bracket directly.
  EXPECT_TRUE(regexSearch(R"(:[0-9a-f]+\] plain line\n)", text).value()) << text;
}

TEST_F(KSTNLoggerTest, RotationKeepsTwoPreviousRunsUnderTheirNames) {
  clearLogFolder();
  logger.prepare();
  // The first run in an empty folder creates its own file only; there is nothing to rotate yet.
  EXPECT_EQ(contents(dir() / "kestrovia.log"), "");
  EXPECT_FALSE(fs::exists(dir() / "kestrovia.log.1"));
  EXPECT_FALSE(fs::exists(dir() / "kestrovia.log.2"));

  // Each prepare() moves every log one place on. "run one" goes to .1 at the second call and to .2
  // at the third, while "run two" goes to .1 at the third, leaving the current file empty.
  KSTNLog(nullptr, "run one");
  logger.flushQueue();
  logger.prepare();
  KSTNLog(nullptr, "run two");
  logger.flushQueue();
  logger.prepare();
  logger.flushQueue();
  EXPECT_NE(contents(dir() / "kestrovia.log.2").find("run one"), std::string::npos);
  EXPECT_NE(contents(dir() / "kestrovia.log.1").find("run two"), std::string::npos);
  EXPECT_EQ(contents(dir() / "kestrovia.log"), "");
}

TEST_F(KSTNLoggerTest, StrayNSLogFileBecomesTheOldestLogOrIsDeleted) {
  clearLogFolder();
  logger.prepare();
  const fs::path stray = KSTNLogger::logPath() / "NSLog.txt";
  fs::create_directories(stray.parent_path());
  // The temporary stream closes at the end of the statement, so the text is on disk before
  // prepare() looks for the file.
  std::ofstream(stray) << "stray";
  logger.prepare();  // no .1 yet: the stray file moves there, then on to .2
  EXPECT_EQ(contents(dir() / "kestrovia.log.2"), "stray");
  EXPECT_FALSE(fs::exists(stray));

  std::ofstream(stray) << "stray again";  // .1 exists now: the move fails and the file is deleted
  logger.prepare();
  EXPECT_FALSE(fs::exists(stray));
  // By now .2 holds what was in .1, the empty log of the first run here, so neither stray text is
  // left in it.
  EXPECT_NE(contents(dir() / "kestrovia.log.2"), "stray again");
}

TEST_F(KSTNLoggerTest, LinesLoggedWithoutAFileWaitForTheNextLine) {
  clearLogFolder();
  logger.prepare();
  logger.closeLogFile();
  KSTNLog(nullptr, "early one");
  KSTNLog(nullptr, "early two");
  logger.flushQueue();
  // Opening a file does not write the waiting lines by itself; the next logged line brings them
  // along, ahead of itself and in their old order. The flush after opening shows that they are
  // held back, not merely still queued.
  ASSERT_TRUE(logger.openLogFileWithURL(logger.currentLogURL()));
  logger.flushQueue();
  EXPECT_EQ(contents(logger.currentLogURL()).find("early"), std::string::npos);
  KSTNLog(nullptr, "late");
  logger.flushQueue();
  const std::string text = contents(logger.currentLogURL());
  const auto one = text.find("early one"), two = text.find("early two"), late = text.find("late");
  // find() gives npos, the largest value, for a missing text. Without this check a missing first
  // line would show up only as a puzzling comparison.
  ASSERT_NE(one, std::string::npos);
  EXPECT_LT(one, two);
  EXPECT_LT(two, late);
}

// A flood of lines stops at the run's bound (32 MiB): the file keeps its first
// lines and says how many were dropped, within the bound and the count's
// reserve; the next run's file starts afresh.
TEST_F(KSTNLoggerTest, ARunsLogStopsAtItsBoundAndCountsWhatItDrops) {
  clearLogFolder();
  logger.prepare();
  const bool echo = logger.stderrLoggingEnabled();
  // The flood would otherwise go to stderr as well. The previous setting is put back after the
  // last flush, once no filler is left on the queue.
  logger.setStderrLoggingEnabled(false);
  KSTNLog(nullptr, "first line");
  const std::string filler(16 * 1024, 'x');
  // A quarter more than fits: 33554432 / 16384 = 2048 lines, times 5 / 4 = 2560, so at least 512
  // are dropped. The flush after every 256 lines lets about 4 MiB gather at a time.
  const uint64_t lines = KSTNLogger::kMaxLogFileBytes / filler.size() * 5 / 4;
  for (uint64_t i = 0; i < lines; ++i) {
    KSTNLog(nullptr, filler);
    if (i % 256 == 0) logger.flushQueue();  // the queue holds a few MB at most
  }
  logger.flushQueue();
  logger.setStderrLoggingEnabled(echo);
  const auto size = fs::file_size(logger.currentLogURL());
  EXPECT_LE(size, KSTNLogger::kMaxLogFileBytes + KSTNLogger::kDropNoteReserveBytes);
  // A line is dropped whole, so the file may end almost one line short of its bound. Two fillers
  // leave room for that and for the line's own prefix.
  EXPECT_GT(size, KSTNLogger::kMaxLogFileBytes - 2 * filler.size());
  const std::string text = contents(logger.currentLogURL());
  EXPECT_NE(text.substr(0, 200).find("] first line\n"), std::string::npos);
  // The note is written as soon as the first line is dropped, hence the count of 1.
  EXPECT_NE(text.find("] The log reached 33554432 bytes; lines dropped since: 1\n"),
            std::string::npos);

  // A new run starts with a fresh allowance: a logger that still thought its file full would drop
  // this line.
  logger.prepare();
  KSTNLog(nullptr, "next run");
  logger.flushQueue();
  EXPECT_LT(fs::file_size(logger.currentLogURL()), 200u);
}

// Past the file's bound and the echo's (made small here), ordinary lines are
// dropped and counted; warnings and errors still go out from their reserve,
// and forced stderr lines to stderr, until the reserve is spent too. A long
// run under a flood of lines keeps what matters most, within a bound.
TEST_F(KSTNLoggerTest, PastItsBoundsTheLogKeepsWarningsAndErrorsFromAReserve) {
  clearLogFolder();
  logger.prepare();
  const bool echo = logger.stderrLoggingEnabled();
  logger.setStderrLoggingEnabled(true);
  test::StderrCapture err;
  const KSTNLogger::Bounds bounds{
      .fileBytes = 64 * 1024, .echoBytes = 32 * 1024, .importantBytes = 8 * 1024};
  logger.setBounds(bounds);
  const std::string filler(1000, 'x');
  // At least 100,000 bytes, more than the 65,536 of the file and the 32,768 of the echo, so both
  // are past their bounds before the first case is logged.
  for (int i = 0; i < 100; ++i) KSTNLog(nullptr, filler);
  struct Case {
    std::string line;
    bool forceStderr, inFile, inEcho;
  };
  // The three flags are: forced to stderr, expected in the file, expected on stderr. A forced line
  // draws on the echo's reserve only; the file still drops it.
  const std::vector<Case> cases = {
      {"an ordinary line past the bounds", false, false, false},
      {"WARNING: a warning past the bounds", false, true, true},
      {"ERROR: an error past the bounds", false, true, true},
      {"FFmpeg ERROR: one marked inside", false, true, true},
      {"a forced line past the bounds", true, false, true},
      // A peer's text, after the line's own start, takes none of the reserve.
      {"127.0.0.5: GET /WARNING/ERROR HTTP/1.1", false, false, false},
  };
  // As long as the filler: what room its last line left takes none of them.
  const std::string padding = " " + std::string(1000, '-');
  for (const auto& c : cases) KSTNLog(nullptr, c.line + padding, c.forceStderr);
  // The level given with a line; and a format's own start, not its arguments.
  KSTNLog(nullptr, LogLevel::kWarning, "a warning by its level" + padding);
  // An explicit level wins over the text: kInfo keeps this line ordinary although it starts with
  // the tag, as kWarning above raises one without a tag.
  KSTNLog(nullptr, LogLevel::kInfo, "WARNING: a peer's text logged as it came" + padding);
  // For a formatted line the level comes from the format before its arguments go in. The finished
  // text starts with "WARNING:", but the format starts with "%s", so the line is dropped.
  KSTNLogf(nullptr, "%s: a peer's UUID first%s", "WARNING", padding.c_str());
  KSTNLogf(nullptr, "Device %s: a peer's name after the code's word%s", "ERROR", padding.c_str());
  KSTNLogf(nullptr, "WARNING: a warning by its format's tag%s", padding.c_str());
  // The lines kept so far are five in the file and six on stderr, each over 1,000 bytes. Together
  // they would not fit in 8,192, so file and echo each have a reserve of their own. Six take up
  // most of one, so another kept case above may need a larger reserve. These 20 lines then spend
  // what is left of both.
  for (int i = 0; i < 20; ++i) KSTNLog(nullptr, "WARNING: " + filler);
  KSTNLog(nullptr, "WARNING: one past the reserve " + filler);
  logger.flushQueue();
  // Both texts are taken before the bounds and the echo setting are put back, so nothing logged
  // later can mix into them.
  const std::string file = contents(logger.currentLogURL());
  const std::string echoed = err.text();
  logger.setBounds({});
  logger.setStderrLoggingEnabled(echo);

  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    // The search covers the end of the prefix, the whole padded line and its line break, so a cut
    // line or the same words inside another line would not count.
    EXPECT_EQ(file.find("] " + c.line + padding + "\n") != std::string::npos, c.inFile);
    EXPECT_EQ(echoed.find("] " + c.line + padding + "\n") != std::string::npos, c.inEcho);
  }
  for (const auto& [line, kept] : std::vector<std::pair<std::string, bool>>{
           {"a warning by its level", true},
           {"WARNING: a peer's text logged as it came", false},
           {"WARNING: a peer's UUID first", false},
           {"Device ERROR: a peer's name after the code's word", false},
           {"WARNING: a warning by its format's tag", true}}) {
    SCOPED_TRACE(line);
    EXPECT_EQ(file.find("] " + line + padding + "\n") != std::string::npos, kept);
    EXPECT_EQ(echoed.find("] " + line + padding + "\n") != std::string::npos, kept);
  }
  EXPECT_EQ(file.find("one past the reserve"), std::string::npos);
  EXPECT_EQ(echoed.find("one past the reserve"), std::string::npos);
  EXPECT_NE(file.find("] The log reached 65536 bytes; lines dropped since: 1\n"),
            std::string::npos);
  EXPECT_NE(echoed.find("] The echo to stderr reached 32768 bytes; lines dropped since: 1\n"),
            std::string::npos);
  // The most a file can hold is its ordinary bound, the reserve for important lines and the room
  // for drop notes: 65,536 + 8,192 + kDropNoteReserveBytes. The echo follows the same sum with its
  // own bound.
  EXPECT_LE(file.size(),
            bounds.fileBytes + bounds.importantBytes + KSTNLogger::kDropNoteReserveBytes);
  EXPECT_LE(echoed.size(),
            bounds.echoBytes + bounds.importantBytes + KSTNLogger::kDropNoteReserveBytes);
}

// A line's level comes from its leading level tag only: the code's own start
// ("WARNING: ", "FFmpeg ERROR: ", "[KSTN WARNING] ", …), never from what
// follows it, where a peer's UUID, name or request may stand.
TEST(KSTNLoggerLevel, OnlyTheLeadingLevelTagCounts) {
  // After the tag, a colon, "!", a comma, a space with a number or the end of the text will do,
  // but a further letter or underscore makes it another word. Not every word may stand in front:
  // "FFmpeg ERROR" counts and "Device ERROR" does not, so a new prefix in the code belongs in this
  // table.
  for (const auto& [message, level] : std::vector<std::pair<std::string, LogLevel>>{
           {"WARNING: delivering", LogLevel::kWarning},
           {"WARNING: [UPnP] device left", LogLevel::kWarning},
           {"ERROR: Failed to open", LogLevel::kError},
           {"ERROR! Shoutcast response header", LogLevel::kError},
           {"ERROR 3: TrackPosition updates timeout", LogLevel::kError},
           {"ERROR", LogLevel::kError},
           {"FFmpeg ERROR: Could not open", LogLevel::kError},
           {"H264EncoderVT ERROR: Unable to", LogLevel::kError},
           {"BulletinChecker ERROR: Failed to", LogLevel::kError},
           {"REQUEST ERROR: timed out", LogLevel::kError},
           {"TASK ERROR, message shown to the user: x", LogLevel::kError},
           {"[KSTN WARNING] Framework started twice!", LogLevel::kWarning},
           {"an ordinary line", LogLevel::kInfo},
           {"WARNINGS: not a tag", LogLevel::kInfo},
           {"ERROR_OCCURRED", LogLevel::kInfo},
           {" WARNING: not at the start", LogLevel::kInfo},
           {"uuid-WARNING-1: a device's UUID before the colon", LogLevel::kInfo},
           {"Device ERROR: a peer's name after the code's word", LogLevel::kInfo},
           {"[UPnP] uuid:ERROR left", LogLevel::kInfo},
           {"127.0.0.5: GET /WARNING/ERROR HTTP/1.1", LogLevel::kInfo},
       }) {
    EXPECT_EQ(KSTNLogger::levelOf(message), level) << message;
  }
}

// Uploads go to a loopback HTTPS server whose test CA only this process trusts.
class UploadTest : public KSTNLoggerTest {
 protected:
  static const test::TestCertificates& certificates() { return test::TestCertificates::loopback(); }
  void SetUp() override {
    KSTNLoggerTest::SetUp();
    ASSERT_FALSE(certificates().caFile.empty());
    HttpClient::setTestCertificateAuthorities(certificates().caFile);
    // Both notifications go into one list, so comparing it with a single name shows which one
    // came, that it came once, and that the other did not.
    KSTNNotifications::RegisterObserver(this, KSTNLogger::kLogSentNotification,
                                        [this](const Notification& n) { notes.push_back(n.name); });
    KSTNNotifications::RegisterObserver(this, KSTNLogger::kLogNotSentNotification,
                                        [this](const Notification& n) { notes.push_back(n.name); });
  }
  void TearDown() override {
    // The observers hold a pointer to this fixture, so they have to go before it is destroyed. The
    // rest undoes process-wide changes, whether or not a test made them.
    KSTNNotifications::UnregisterObserver(this);
    Settings::standard().remove(KSTNLogger::kUploadURLKey);
    HttpClient::setTestCertificateAuthorities({});
    logger.setUploadTimeoutMs(60'000);
    KSTNLoggerTest::TearDown();
  }
  // Runs one upload against the server; returns the completion's answer.
  bool upload(test::LoopbackHttpServer& server, std::optional<std::string> description,
              std::optional<std::string> email) {
    Settings::standard().set(KSTNLogger::kUploadURLKey, server.baseURL() + "/log.php");
    // -1 means no answer yet, which tells a refusal (0) from a completion that never ran. It is
    // atomic because the completion may run on another thread.
    std::atomic<int> result{-1};
    logger.sendLogFile(std::move(description), std::move(email),
                       [&](bool ok) { result = ok ? 1 : 0; });
    // Waits for the completion and the notification, as a test may look at either afterwards. The
    // list has to be empty at the start, or its half of the wait is already met.
    EXPECT_TRUE(runUntil([&] { return result >= 0 && !notes.empty(); }));
    return result == 1;
  }
  std::vector<std::string> notes;
};

TEST_F(UploadTest, ReportIsGzippedAndQueryValuesAreEscapedEachOnTheirOwn) {
  logger.prepare();
  KSTNLog(nullptr, "a line for the report");
  logger.flushQueue();  // the report does not wait for lines still on the queue
  test::LoopbackHttpServer server(nullptr, {.tls = &certificates()});
  ASSERT_TRUE(
      upload(server, std::string("TV black & silent"), std::string("me+tv@example.org&admin=1")));
  EXPECT_EQ(notes, std::vector<std::string>{KSTNLogger::kLogSentNotification});
  ASSERT_EQ(server.requests().size(), 1u);
  // A copy of the list, so that the reference taken from it stays valid while the server goes on.
  const auto reqs = server.requests();
  const auto& req = reqs[0];
  EXPECT_EQ(req.method, "POST");
  EXPECT_EQ(req.header("Content-encoding"), "deflate");
  EXPECT_EQ(req.header("Content-type"), "application/octet-stream");
  EXPECT_EQ(req.header("Content-length"), std::to_string(req.body.size()));
  // The e-mail's "&" and "=" stay inside its value.
  EXPECT_NE(
      req.target.find(
          "email=OSX-SDK-not%20defined-com.kestrovia.Kestrovia-me%2Btv%40example.org%26admin%3D1-"),
      std::string::npos)
      << req.target;
  // Here "&" and "=" are escaped, unlike in KSTNURLQueryEncode, which keeps them. An address
  // containing them therefore cannot add a parameter of its own.
  EXPECT_EQ(req.target.find("&admin=1"), std::string::npos);
  EXPECT_NE(req.target.find("&pos=18"), std::string::npos) << req.target;  // 17 bytes + 1

  // The body goes to a file so that the gzip tools, not the project's own code, judge whether it
  // is sound.
  const auto file = test::freshDirectory("upload") / "body.gz";
  std::ofstream(file, std::ios::binary) << req.body;
  EXPECT_EQ(test::runShell("gzip -t '" + file.string() + "'").status, 0);
  const std::string report = test::runShell("zcat '" + file.string() + "'").output;
  EXPECT_EQ(report.rfind("\n>>>> Problem description from user OSX-SDK-", 0), 0u);
  // Inside the report the description stands as typed; only the query is escaped.
  EXPECT_NE(report.find("TV black & silent\n\nOLD LOG CONTENTS\n"), std::string::npos);
  EXPECT_NE(report.find("\n\n\nCURRENT LOG CONTENTS\n"), std::string::npos);
  EXPECT_NE(report.find("a line for the report"), std::string::npos);
}

TEST_F(UploadTest, WithoutADescriptionPosIsOneAndNullIsWritten) {
  test::LoopbackHttpServer server(nullptr, {.tls = &certificates()});
  ASSERT_TRUE(upload(server, std::nullopt, std::nullopt));
  const auto reqs = server.requests();
  const auto& req = reqs.at(0);
  EXPECT_NE(req.target.find("&pos=1"), std::string::npos);
  EXPECT_NE(req.target.find("id=OSXSDKnot%20defined-nokey-"), std::string::npos) << req.target;
}

// The desktop form: no e-mail field of the user's, and the report starts without one.
TEST_F(UploadTest, TheDesktopFormNamesTheAppAndNoUser) {
  test::LoopbackHttpServer server(nullptr, {.tls = &certificates()});
  Settings::standard().set(KSTNLogger::kUploadURLKey, server.baseURL() + "/log.php");
  std::atomic<int> result{-1};
  // This overload takes no e-mail, so the upload() helper, which calls the other one, does not
  // fit. The id ends in "desktop", the email field stops after the bundle name, and pos is the 10
  // bytes of "no picture" plus 1.
  logger.sendLogFile(std::string("no picture"), [&](bool ok) { result = ok ? 1 : 0; });
  ASSERT_TRUE(runUntil([&] { return result >= 0 && !notes.empty(); }));
  EXPECT_EQ(result, 1);
  const auto reqs = server.requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_NE(reqs[0].target.find("?id=OSXSDKnot%20defined-desktop&"), std::string::npos)
      << reqs[0].target;
  EXPECT_NE(reqs[0].target.find("&email=OSX-SDK-not%20defined-com.kestrovia.Kestrovia&pos=11"),
            std::string::npos)
      << reqs[0].target;
  const auto file = test::freshDirectory("upload") / "desktop.gz";
  std::ofstream(file, std::ios::binary) << reqs[0].body;
  const std::string report = test::runShell("zcat '" + file.string() + "'").output;
  EXPECT_EQ(report.rfind("\n>>>> Problem description from user  :\n\nno picture", 0), 0u)
      << report.substr(0, 80);
}

TEST_F(UploadTest, AnErrorStatusCountsAsNotSent) {
  test::LoopbackHttpServer server(
      [](const test::RecordedRequest&) {
        return test::CannedResponse{500, {}, "no"};
      },
      {.tls = &certificates()});
  // The exchange itself succeeds here; the status alone turns it into a failure.
  EXPECT_FALSE(upload(server, std::string("x"), std::nullopt));
  EXPECT_EQ(notes, std::vector<std::string>{KSTNLogger::kLogNotSentNotification});
}

// Verification stays on: trusting another authority, the same server is
// refused. That authority is the test's own: reading the system's whole store
// instead takes ten times a trusted upload, which a busy machine stretches
// past the wait.
TEST_F(UploadTest, AnUntrustedCertificateCountsAsNotSent) {
  test::LoopbackHttpServer server(nullptr, {.tls = &certificates()});
  const auto other = test::TestCertificates::make(test::freshDirectory("other-ca"));
  ASSERT_TRUE(other);
  // This replaces the authority set in SetUp, and TearDown clears it again.
  HttpClient::setTestCertificateAuthorities(other->caFile);
  EXPECT_FALSE(upload(server, std::string("x"), std::nullopt));
  // The TLS handshake fails before any HTTP is sent, so the server has no request to record.
  EXPECT_TRUE(server.requests().empty());
}

TEST_F(UploadTest, ASilentServerTimesOut) {
  test::LoopbackHttpServer server(
      [](const test::RecordedRequest&) {
        test::CannedResponse r;
        r.silent = true;
        return r;
      },
      {.tls = &certificates()});
  // Has to be set before the upload starts. The short limit ends the wait for a server that never
  // answers, and TearDown sets it back to 60 seconds.
  logger.setUploadTimeoutMs(500);
  EXPECT_FALSE(upload(server, std::string("x"), std::nullopt));
}

// Reports hold e-mails and logs: an address that is not https, or none, is
// refused before any log is read, and nothing is sent.
TEST_F(UploadTest, OnlyHttpsAddressesAreUsed) {
  EXPECT_STREQ(KSTNLogger::kDefaultUploadURL, "");  // the build names none
  // Started without a certificate, so its address is plain http. It is a real server, so a report
  // sent there by mistake would show up in its requests.
  test::LoopbackHttpServer plain;
  struct Case {
    std::string setting;
    std::string line;
  };
  const std::vector<Case> cases = {
      {plain.baseURL() + "/log.php", "the upload address must use https"},
      {"ftp://127.0.0.1/log", "the upload address must use https"},
      {"", "no upload address is set"},
  };
  // Starts a new log, so that failures logged by earlier tests cannot satisfy the search below.
  logger.prepare();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.setting);
    // Without this the previous row's notification would meet the wait at once, and the comparison
    // would find two entries.
    notes.clear();
    Settings::standard().set(KSTNLogger::kUploadURLKey, c.setting);
    std::atomic<int> result{-1};
    logger.sendLogFile(std::string("x"), std::string("a@b.co"),
                       [&](bool ok) { result = ok ? 1 : 0; });
    // A refusal takes the same way out as a failed upload: the completion gets false and the "not
    // sent" notification is posted.
    ASSERT_TRUE(runUntil([&] { return result >= 0 && !notes.empty(); }));
    EXPECT_EQ(result, 0);
    EXPECT_EQ(notes, std::vector<std::string>{KSTNLogger::kLogNotSentNotification});
    logger.flushQueue();
    EXPECT_NE(contents(logger.currentLogURL()).find("Sending log failed with error: " + c.line),
              std::string::npos);
  }
  // The unset setting falls back to the build's default, which is empty.
  Settings::standard().remove(KSTNLogger::kUploadURLKey);
  std::atomic<int> result{-1};
  logger.sendLogFile(std::string("x"), [&](bool ok) { result = ok ? 1 : 0; });
  // Waits for the completion alone, since the list still holds the last row's entry and would say
  // nothing about this call.
  ASSERT_TRUE(runUntil([&] { return result >= 0; }));
  EXPECT_EQ(result, 0);
  EXPECT_TRUE(plain.requests().empty());
}

}  // namespace
}  // namespace kst
