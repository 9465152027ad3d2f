// The support form's model against the real logger and a loopback HTTPS
// server whose test CA only this process trusts: validation and focus, the
// report to the character, the upload's outcomes and a form left mid-upload.
#include "app/SupportFormModel.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <QCoreApplication>
#include <atomic>
#include <fstream>
#include <thread>

#include "KSTNCommon/KSTNLogger.h"
#include "KSTNCommon/WebLinks.h"
#include "app/AppTestSupport.h"
#include "app/QtExecutor.h"
#include "platform/HttpClient.h"
#include "platform/MainQueue.h"
#include "platform/Paths.h"
#include "platform/Settings.h"
#include "support/Commands.h"
#include "support/LoopbackHttpServer.h"
#include "support/TestEnvironment.h"
#include "support/ThisHost.h"
#include "support/WaitUntil.h"

namespace kst::app {
namespace {

// The texts are repeated here and compared as whole strings, so a change of one character in the
// model's wording fails these tests until both places agree.
const QString kEmailMessage = QStringLiteral(
    "Please enter a valid e-mail address. This enables us to identify your submission and answer "
    "by e-mail if necessary.");
const QString kDescriptionMessage =
    QStringLiteral("Please explain what issue you need our assistance with.");
const QString kFailure = QStringLiteral(
    "Sorry, something went wrong!\nSorry, your diagnostic information did not reach us! Please "
    "try resending the diagnostic information.\n\nIf you are not connected to the internet, please "
    "connect to the internet and try again.");

const QString kNotSetUp = QStringLiteral(
    "Sorry, your diagnostic information cannot be sent: sending is not set up in this copy of "
    "the application.");

// The address stands where %1 is, just as it was typed into the form.
QString success(const QString& email) {
  return QStringLiteral(
             "Your diagnostic information has been submitted\n\nWe will analyze it and reply as "
             "soon as possible to the e-mail address %1\n\nIf this e-mail is incorrect, we will "
             "not be able to reply! Please submit again in that case.")
      .arg(email);
}

// The main queue, trusted certificates, settings, bundle values and report sources belong to the
// whole process, so SetUp puts each in a known state and TearDown takes the test values out again.
// A test that changes more of them must undo that itself.
class SupportFormTest : public ::testing::Test {
 protected:
  static const test::TestCertificates& certificates() { return test::TestCertificates::loopback(); }
  void SetUp() override {
    test::testApplication();
    // The tests run in a network namespace of their own, whose loopback starts down.
    test::runShell("ip link set lo up 2>/dev/null");
    MainQueue::install(std::make_shared<QtExecutor>());
    // A fatal failure here skips the test's body, but TearDown still runs.
    ASSERT_FALSE(certificates().caFile.empty());
    HttpClient::setTestCertificateAuthorities(certificates().caFile);
    // A new form takes its address from this setting, so one left by an earlier test would fill
    // the field and change which field gets the first focus.
    Settings::standard().remove(SupportFormModel::kEmailKey);
    // The upload test looks for these values in the report, for example "Version:  2.4 (310)", so
    // they change together.
    BundleValues::setForTesting(BundleValues{"Kestrovia", "2.4", "310", "b-77"});
    // Fixed texts spare most tests the real system queries. Passing nullptr for both brings the
    // real sources back.
    SupportFormModel::setSourcesForTesting([] { return std::string("Debian GNU/Linux 12.0.0"); },
                                           [] { return std::string("Hardware: test"); });
  }
  void TearDown() override {
    // Undoes the 700 ms that the failures test sets, which could cut off a slower upload in a
    // later test.
    KSTNLogger::instance().setUploadTimeoutMs(60'000);
    Settings::standard().remove(KSTNLogger::kUploadURLKey);
    HttpClient::setTestCertificateAuthorities({});
    BundleValues::setForTesting(std::nullopt);
    SupportFormModel::setSourcesForTesting(nullptr, nullptr);
    // Late completions of this test run before the next one starts.
    pumpFor(100);
    // Comes after the pump above, so completions still under way find the queue's executor in
    // place.
    MainQueue::reset();
  }
  // The condition is never true, so the wait always uses up its whole time while it handles Qt
  // events. It suits checks that nothing more happens; to wait for something, pumpUntil ends
  // sooner.
  static void pumpFor(int ms) {
    test::waitUntil(
        [] {
          QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
          return false;
        },
        ms * kNsPerMs, kNsPerMs);
  }
  // Events are handled before the condition is read, so a completion delivered in one turn is
  // noticed in that same turn. Returns false if the time runs out, and callers must check that.
  static bool pumpUntil(const std::function<bool()>& done, int ms = 10'000) {
    return test::waitUntil(
        [&] {
          QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
          return done();
        },
        ms * kNsPerMs, kNsPerMs);
  }
  // Submits a valid form and waits for the outcome.
  void submitAndWait(SupportFormModel& form) {
    form.submit();
    // No events are handled between submit() and this check, so it sees the form while the upload
    // is still open.
    EXPECT_TRUE(form.isSubmitting());
    EXPECT_TRUE(form.feedbackMessage().isEmpty());  // the contact hint shows meanwhile
    // A fatal failure here leaves only this helper. The calling test goes on, and its own checks
    // then fail as well.
    ASSERT_TRUE(pumpUntil([&] { return !form.isSubmitting(); }));
  }
};

TEST_F(SupportFormTest, ValidationChecksTheEmailFirstAndMovesTheFocus) {
  struct Case {
    QString email, description, message;
    int focus;
  };
  // A domain without a dot is refused, and so is a blank after the address: it isn't trimmed away.
  // The last two rows have both fields wrong and expect only the e-mail message, which shows the
  // order of the checks.
  const std::vector<Case> cases = {
      {"a@b", "TV stays black", kEmailMessage, SupportFormModel::EmailField},
      {"a@b.co ", "TV stays black", kEmailMessage, SupportFormModel::EmailField},
      {"a@b.co", "", kDescriptionMessage, SupportFormModel::DescriptionField},
      {"a@b", "", kEmailMessage, SupportFormModel::EmailField},
      {"", "", kEmailMessage, SupportFormModel::EmailField},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.email.toStdString() + " / " + c.description.toStdString());
    SupportFormModel form;
    form.setEmail(c.email);
    form.setIssueDescription(c.description);
    // The focus starts on the other field, so the check below passes only if submit() moved it. In
    // the row with an empty description it starts on the e-mail field and must end on the
    // description.
    form.setFocusedField(c.focus == SupportFormModel::EmailField
                             ? SupportFormModel::DescriptionField
                             : SupportFormModel::EmailField);
    form.submit();
    EXPECT_EQ(form.feedbackMessage(), c.message);
    EXPECT_TRUE(form.feedbackIsError());
    EXPECT_EQ(form.focusedField(), c.focus);
    EXPECT_FALSE(form.isSubmitting());
  }
}

TEST_F(SupportFormTest, TheEmailIsKeptAtEachEditAndDecidesTheFirstFocus) {
  {
    SupportFormModel form;
    form.appeared();
    EXPECT_EQ(form.focusedField(), SupportFormModel::EmailField);
    // "m" isn't a valid address but is stored all the same: validation belongs to submit(), not to
    // editing.
    form.setEmail("m");
    EXPECT_EQ(Settings::standard().getString(SupportFormModel::kEmailKey), "m");
    form.setEmail("me@example.org");
    EXPECT_EQ(Settings::standard().getString(SupportFormModel::kEmailKey), "me@example.org");
    form.setIssueDescription("gone with the form");
  }
  // The first form is gone by now, so what this one knows came from the settings. The address did,
  // the description didn't.
  SupportFormModel again;
  EXPECT_EQ(again.email(), "me@example.org");
  EXPECT_TRUE(again.issueDescription().isEmpty());
  again.appeared();
  // With an address already filled in, the description is the first field that needs the user.
  EXPECT_EQ(again.focusedField(), SupportFormModel::DescriptionField);
}

// How to reach support names only what the build names: the chat page, the
// address, both or neither.
TEST_F(SupportFormTest, TheContactHintNamesOnlyTheBuildsWaysToSupport) {
  const struct {
    const char* chat;
    const char* address;
    QString hint;
  } cases[] = {
      {"", "", ""},
      {"https://chat.example/us", "",
       "If you wish to contact support, please send a message on Facebook"},
      {"", "help@example.org", "If you wish to contact support, please e-mail to help@example.org"},
      {"https://chat.example/us", "help@example.org",
       "If you wish to contact support, please send a message on Facebook or e-mail to "
       "help@example.org"},
  };
  for (const auto& c : cases) {
    WebLinks links;
    links.facebook = c.chat;
    links.supportAddress = c.address;
    WebLinks::setForTesting(links);
    EXPECT_EQ(SupportFormModel::contactHint(), c.hint) << c.chat << " " << c.address;
    // Only the chat page counts as a support page: the row with just an e-mail address expects
    // false.
    EXPECT_EQ(SupportFormModel::hasSupportPage(), *c.chat != '\0') << c.chat;
  }
  // TearDown doesn't reset the links, so it happens here. The checks in the loop are non-fatal, so
  // this line is reached even when one of them fails.
  WebLinks::setForTesting(std::nullopt);
}

TEST_F(SupportFormTest, TheReportToTheCharacter) {
  const BundleValues bundle{"Kestrovia", "2.4", "310", "b-77"};
  // The description gets its line break from the heading that follows it, while the system
  // information is added as given and brings its own.
  EXPECT_EQ(SupportFormModel::diagnosticReport(bundle, QStringLiteral("Debian GNU/Linux 12.0.0"),
                                               "me@example.org", "line one\nline two",
                                               QStringLiteral("Hardware: test\n")),
            QStringLiteral("Product:  Kestrovia\n"
                           "Version:  2.4 (310)\n"
                           "Build ID:  b-77\n"
                           "Operating system:  Debian GNU/Linux 12.0.0\n"
                           "User e-mail:  me@example.org\n"
                           "\n***** User description: *****\n"
                           "line one\nline two"
                           "\n\n***** System Information: *****\n"
                           "Hardware: test\n"));
  // No operating system, no profile, empty keys: no OS line, nothing after the heading.
  EXPECT_EQ(
      SupportFormModel::diagnosticReport(BundleValues{}, std::nullopt, "a@b.co", "x", std::nullopt),
      QStringLiteral("Product:  \nVersion:   ()\nBuild ID:  \nUser e-mail:  a@b.co\n"
                     "\n***** User description: *****\nx"
                     "\n\n***** System Information: *****\n"));
}

TEST_F(SupportFormTest, ASuccessfulUploadCarriesTheReportAndHidesTheForm) {
  // The real operating-system text and system profile.
  SupportFormModel::setSourcesForTesting(nullptr, nullptr);
  KSTNLogger::instance().prepare();
  // Without a handler the server gives its default answer, which the form must take as success.
  test::LoopbackHttpServer server(nullptr, {.tls = &certificates()});
  Settings::standard().set(KSTNLogger::kUploadURLKey, server.baseURL() + "/log.php");
  SupportFormModel form;
  form.setEmail("me@example.org");
  form.setIssueDescription("first line\nsecond line");
  submitAndWait(form);
  EXPECT_FALSE(form.feedbackIsError());
  EXPECT_EQ(form.feedbackMessage(), success("me@example.org"));
  EXPECT_TRUE(form.isSubmitted());
  form.submit();  // nothing more once submitted
  // Gives a wrongly sent second report time to arrive before the requests are counted.
  pumpFor(200);
  // Fatal, because the first request's body is read below.
  ASSERT_EQ(server.requests().size(), 1u);

  const auto file = test::freshDirectory("support-body") / "body.gz";
  // The temporary stream is destroyed at the end of this statement, which flushes and closes the
  // file before zcat reads it.
  std::ofstream(file, std::ios::binary) << server.requests()[0].body;
  const std::string report = test::runShell("zcat " + test::shellQuote(file.string())).output;
  // The operating system's text is the real one here and differs between machines, so the
  // comparison stops just before it.
  EXPECT_NE(report.find("Product:  Kestrovia\nVersion:  2.4 (310)\nBuild ID:  b-77\n"
                        "Operating system:  "),
            std::string::npos)
      << report.substr(0, 400);
  EXPECT_NE(report.find("User e-mail:  me@example.org\n\n***** User description: *****\n"
                        "first line\nsecond line\n\n***** System Information: *****\n"),
            std::string::npos);
  EXPECT_NE(report.find("CURRENT LOG CONTENTS"), std::string::npos);
  // Nothing that names this machine.
  if (auto id = paths::readFile("/etc/machine-id")) {
    // The file's line break is cut off, since with it the value would be missed wherever the
    // report goes on in the same line. Without a line break, substr takes the whole text.
    const std::string value = id->substr(0, id->find('\n'));
    // An empty string is found at position 0 of any text and would fail the check for no reason.
    if (!value.empty()) {
      EXPECT_EQ(report.find(value), std::string::npos);
    }
  }
  // Nor its host name, as a word of its own: a name such as "vm" stands inside ordinary words.
  const std::string host = test::thisHostName();
  ASSERT_FALSE(host.empty());
  const size_t at = test::findAsAWord(report, host);
  EXPECT_EQ(at, std::string::npos) << host << " in: " << test::around(report, at);
}

// Four ways to fail must look the same to the user: an error status, a port where nobody listens,
// a server that never answers and one without TLS. One form goes through all of them, so each
// failure must also leave it ready for the next try.
TEST_F(SupportFormTest, FailuresKeepTheFormForAnotherTry) {
  test::LoopbackHttpServer failing(
      [](const test::RecordedRequest&) {
        return test::CannedResponse{500, {}, "no"};
      },
      {.tls = &certificates()});
  test::LoopbackHttpServer silent(
      [](const test::RecordedRequest&) {
        test::CannedResponse r;
        r.silent = true;
        return r;
      },
      {.tls = &certificates()});
  test::LoopbackHttpServer plain;
  const unsigned short closed = test::freeLoopbackPort();
  // Well below the 10 seconds that pumpUntil allows, so the silent server ends as a failed upload
  // and not as a failed wait.
  KSTNLogger::instance().setUploadTimeoutMs(700);
  const std::vector<std::string> endpoints = {
      failing.baseURL() + "/log.php",
      "https://127.0.0.1:" + std::to_string(closed) + "/log.php",
      silent.baseURL() + "/log.php",
      plain.baseURL() + "/log.php",
  };
  SupportFormModel form;
  form.setEmail("me@example.org");
  form.setIssueDescription("  ");  // blanks count as a description
  for (const auto& endpoint : endpoints) {
    SCOPED_TRACE(endpoint);
    // The form already exists when the address changes, so this also shows that the address is
    // read at each submission.
    Settings::standard().set(KSTNLogger::kUploadURLKey, endpoint);
    submitAndWait(form);
    EXPECT_TRUE(form.feedbackIsError());
    EXPECT_EQ(form.feedbackMessage(), kFailure);
    EXPECT_FALSE(form.isSubmitted());
    EXPECT_EQ(form.issueDescription(), "  ");
  }
  EXPECT_TRUE(plain.requests().empty());  // never over plain http
  // Submit works again.
  test::LoopbackHttpServer working(nullptr, {.tls = &certificates()});
  Settings::standard().set(KSTNLogger::kUploadURLKey, working.baseURL() + "/log.php");
  submitAndWait(form);
  EXPECT_TRUE(form.isSubmitted());
  EXPECT_EQ(form.feedbackMessage(), success("me@example.org"));
}

// Without an upload address nothing can be sent, whatever the network: Submit
// says so at once and keeps the form.
TEST_F(SupportFormTest, WithoutAnUploadAddressSubmitSaysSendingIsNotSetUp) {
  const struct {
    const char* what;
    bool setEmpty;  // else the setting is absent and the build's default counts
  } cases[] = {{"an empty address", true}, {"no address set", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.setEmpty)
      Settings::standard().set(KSTNLogger::kUploadURLKey, "");
    else if (*KSTNLogger::kDefaultUploadURL == '\0')
      Settings::standard().remove(KSTNLogger::kUploadURLKey);
    else
      continue;  // this build names an address of its own
    SupportFormModel form;
    form.setEmail("me@example.org");
    form.setIssueDescription("TV stays black");
    form.submit();
    // Checked without handling events first: the refusal must come from submit() itself, not from
    // a later completion.
    EXPECT_FALSE(form.isSubmitting());
    EXPECT_TRUE(form.feedbackIsError());
    EXPECT_EQ(form.feedbackMessage(), kNotSetUp);
    pumpFor(200);  // nothing comes later
    EXPECT_EQ(form.feedbackMessage(), kNotSetUp);
    EXPECT_FALSE(form.isSubmitted());
    EXPECT_EQ(form.issueDescription(), "TV stays black");
  }
}

TEST_F(SupportFormTest, AFormLeftDuringTheUploadIgnoresItsLateAnswer) {
  // Declared before the server, so it outlives the handler that refers to it. It is atomic because
  // this thread sets it while the handler reads it.
  std::atomic<bool> release{false};
  test::LoopbackHttpServer slow(
      [&](const test::RecordedRequest&) {
        while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        return test::CannedResponse{200};
      },
      {.tls = &certificates()});
  Settings::standard().set(KSTNLogger::kUploadURLKey, slow.baseURL() + "/log.php");
  auto form = std::make_unique<SupportFormModel>();
  form->setEmail("me@example.org");
  form->setIssueDescription("left early");
  form->submit();
  pumpFor(300);  // the report is composed and on its way
  // Destroys the form while the handler still holds back the answer, so the completion will run
  // after its form is gone.
  form.reset();  // the screen is left; the upload goes on
  // Only the saved address carries over. The new form must not take on the text, the message or
  // the waiting state of the one just left.
  SupportFormModel fresh;
  EXPECT_EQ(fresh.email(), "me@example.org");
  EXPECT_TRUE(fresh.issueDescription().isEmpty());
  EXPECT_TRUE(fresh.feedbackMessage().isEmpty());
  EXPECT_FALSE(fresh.isSubmitting());
  release = true;
  ASSERT_TRUE(slow.waitForRequests(1, 10'000));
  pumpFor(300);  // the late answer arrives and finds no form
  // The answer was a success, so a completion that reached the wrong form would show here as a
  // submitted one.
  EXPECT_FALSE(fresh.isSubmitted());
  EXPECT_TRUE(fresh.feedbackMessage().isEmpty());
}

}  // namespace
}  // namespace kst::app
