// The update notice: the scheduled checks in virtual time, the user's check
// with its in-panel dialog, and the feeds' addresses that are never fetched,
// against a loopback HTTPS feed server.
#include "KSTNCommon/BundleInfo.h"
#include "app/FeedPanelFixture.h"
#include "app/SoftwareUpdater.h"
#include "app/feeds/Appcast.h"

namespace kst::app {
namespace {

// Builds a feed with one item. The build number stands both in the item's link and in its build
// element, so a test can tell from the opened page which item was used. The notes go in as they
// are, so a caller must escape markup in them.
std::string appcast(const std::string& build, const std::string& notes = "Faster start") {
  return "<?xml version=\"1.0\"?><rss version=\"2.0\" xmlns:kst=\"" +
         std::string(feeds::kAppcastNamespace) +
         "\"><channel><item><title>Kestrovia</title>"
         "<link>https://kestrovia.app/releases/" +
         build + "</link><description>" + notes +
         "</description><kst:displayVersion>9.9</kst:displayVersion><kst:build>" + build +
         "</kst:build></item></channel></rss>";
}

// A build above ours (the build's CFBundleVersion) and one equal to it.
std::string newerBuild() { return std::string(BundleInfo::kVersion) + ".1"; }

class UpdateNoticeTest : public FeedPanelTest {
 protected:
  // Goes through the current delegate at each call, because a test may replace it. Call it only
  // after setUpUpdater(), as the tests here do.
  SoftwareUpdater& updater() { return *delegate_->updater(); }
  // Also true when no check has begun, so wait for the request first, as the scheduled test does.
  bool checkDone() {
    return spinUntil([&] { return !updater().checker().isChecking(); }, 70'000);
  }
  FeedServer server_;
};

TEST_F(UpdateNoticeTest, ScheduledChecksRunAMinuteAfterLaunchThenDaily) {
  server_.serve(appcast(newerBuild()));
  Settings::standard().set("appcastURL", server_.url("/appcast.xml"));
  // Marks the end of the log so far, so lines from earlier work can't satisfy the checks below.
  const size_t logged = logText().size();
  delegate_->setUpUpdater();
  // One second short of the minute nothing may be fetched; the next second makes it 60 and starts
  // the check. Only the schedule runs in virtual time. The fetch itself is real, which is why its
  // result is waited for.
  advanceSeconds(59);
  EXPECT_EQ(server_.requestCount(), 0u);
  advanceSeconds(1);
  ASSERT_TRUE(spinUntil([&] { return server_.requestCount() == 1; }));
  ASSERT_TRUE(checkDone());
  EXPECT_TRUE(delegate_->isUpdateAvailable());
  EXPECT_EQ(updater().dialog(), "");  // a scheduled find only raises the flag
  std::string log = loggedSince(logged);
  EXPECT_NE(log.find(" : delay = 60.00 sec"), std::string::npos) << log;
  EXPECT_NE(log.find(" : delay = 86400.00 sec"), std::string::npos) << log;
  EXPECT_NE(log.find("Verified HTTPS app cast URL: \"" + server_.url("/appcast.xml") + "\""),
            std::string::npos);
  EXPECT_NE(log.find(":  Kestrovia " + std::string(BundleInfo::kShortVersion) + " (" +
                     BundleInfo::kVersion + ")  |  "),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("  |  update version = 9.9 (" + newerBuild() + ")"), std::string::npos);
  EXPECT_NE(log.find(" :  ERROR:  (null)"), std::string::npos);
  // The same edge for the daily check: 86,399 seconds bring no second request, one more makes the
  // full 86,400.
  advanceSeconds(86'399);
  EXPECT_EQ(server_.requestCount(), 1u);
  advanceSeconds(1);
  EXPECT_TRUE(spinUntil([&] { return server_.requestCount() == 2; }));
  // Lets the second check finish before the fixture is taken down.
  ASSERT_TRUE(checkDone());
}

TEST_F(UpdateNoticeTest, TheUsersCheckEndsInTheDialogForEachOutcome) {
  // The expected end of one check: the dialog shown, whether the update flag is raised, how many
  // requests reached the feed server, and pieces of text the log must contain, in any order. The
  // answer matters only where the setting is "server".
  struct Case {
    const char* name;
    std::string setting;  // "" off; "server" the feed server
    test::CannedResponse answer;
    QString dialog;
    bool flag;
    size_t requests;
    std::vector<std::string> logged;
  };
  // A free port has nobody listening, so the connection fails without any request being counted.
  const std::string unreachable =
      "https://127.0.0.1:" + std::to_string(test::freeLoopbackPort()) + "/appcast.xml";
  const std::string plain = "http://127.0.0.1:" + std::to_string(test::freeLoopbackPort()) + "/";
  // An equal build and a lower one both count as up to date, and so does a feed without items,
  // while text that is no feed is an error. The HTTP 500 row carries a newer build in its body and
  // still expects an error: the status decides before the content.
  const std::vector<Case> cases = {
      {"newer",
       "server",
       {200, {}, appcast(newerBuild())},
       "update",
       true,
       1,
       {"update version = 9.9"}},
      {"same",
       "server",
       {200, {}, appcast(BundleInfo::kVersion)},
       "upToDate",
       false,
       1,
       {"updaterDidNotFindUpdate:error: :  ERROR:  "}},
      {"older", "server", {200, {}, appcast("0")}, "upToDate", false, 1, {" :  ERROR:  "}},
      {"no items",
       "server",
       {200, {}, "<rss><channel/></rss>"},
       "upToDate",
       false,
       1,
       {"updaterDidNotFindUpdate: :  ERROR"}},
      {"not a feed",
       "server",
       {200, {}, "<html>"},
       "error",
       false,
       1,
       {"didAbortWithError: :  ERROR:  Updater 4"}},
      {"HTTP 500",
       "server",
       {500, {}, appcast(newerBuild())},
       "error",
       false,
       1,
       {"WARNING:  Cannot retrieve the app cast file with HTTPS: "}},
      {"unreachable",
       unreachable,
       {},
       "error",
       false,
       0,
       {"WARNING:  Cannot retrieve the app cast file with HTTPS: \"" + unreachable + "\"",
        " :  ERROR:  HttpClient"}},
      {"plain http", plain, {}, "error", false, 0, {"not https: \"" + plain}},
      {"off", "", {}, "error", false, 0, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The server serves all the rows and its count keeps growing, so each row compares the
    // difference.
    const size_t before = server_.requestCount();
    server_.answer(c.answer);
    Settings::standard().set("appcastURL",
                             c.setting == "server" ? server_.url("/appcast.xml") : c.setting);
    // The first row raises the flag. Left up, it would fail the next row, which expects it down.
    delegate_->setIsUpdateAvailable(false);
    delegate_->setUpUpdater();
    // Taken after the set-up, so only lines logged by the user's check count.
    const size_t logged = logText().size();
    delegate_->checkForUpdates();
    // Relies on checkForUpdates() showing "checking" before it returns; otherwise the closed
    // dialog would end this wait at once.
    ASSERT_TRUE(spinUntil([&] { return updater().dialog() != "checking"; }, 70'000));
    EXPECT_EQ(updater().dialog(), c.dialog);
    EXPECT_EQ(delegate_->isUpdateAvailable(), c.flag);
    EXPECT_EQ(server_.requestCount() - before, c.requests);
    const std::string log = loggedSince(logged);
    for (const auto& line : c.logged)
      EXPECT_NE(log.find(line), std::string::npos) << line << "\n" << log;
    // The next row must start without a dialog, or its wait could end on this row's outcome.
    updater().closeDialog();
  }
}

TEST_F(UpdateNoticeTest, TheNoticeOpensTheDialogAndTheReleasePage) {
  // The XML parser turns the escapes back into "<b>start</b>", so the notes reach the dialog with
  // tags in them.
  server_.serve(appcast(newerBuild(), "Faster &lt;b&gt;start&lt;/b&gt;"));
  Settings::standard().set("appcastURL", server_.url("/appcast.xml"));
  delegate_->setUpUpdater();
  showPanel();
  EXPECT_EQ(probe().item("updateNotice"), nullptr);
  EXPECT_TRUE(navigator_->hasUpdateFeed());
  EXPECT_TRUE(checkForUpdatesEnabled());
  advanceSeconds(60);
  ASSERT_TRUE(spinUntil([&] { return probe().item("updateNotice") != nullptr; }, 70'000));
  // "Later" comes first because it must leave the notice in place: the second round clicks the
  // same notice again.
  for (const bool open : {false, true}) {
    SCOPED_TRACE(open ? "Open release page" : "Later");
    const size_t logged = logText().size();
    click("updateNotice");
    ASSERT_TRUE(spinUntil([&] { return updater().dialog() == "update"; }, 70'000));
    // Clicks land only once the dialog has finished opening.
    auto* dialog = view_->rootObject()->findChild<QObject*>("updateDialog");
    // Fatal, since the next line reads a property through this pointer.
    ASSERT_NE(dialog, nullptr);
    ASSERT_TRUE(spinUntil([&] { return dialog->property("opened").toBool(); }));
    probe().waitForLayouts();
    QQuickItem* message = probe().item("alertMessage");
    const QString text = message->property("text").toString();
    EXPECT_TRUE(text.contains("9.9 (" + QString::fromStdString(newerBuild()) + ")"))
        << text.toStdString();
    EXPECT_TRUE(text.contains(
        QStringLiteral("You have %1 (%2)").arg(BundleInfo::kShortVersion, BundleInfo::kVersion)));
    EXPECT_TRUE(text.contains("Faster <b>start</b>"));  // literal, not bold
    EXPECT_EQ(message->property("textFormat").toInt(), int(Qt::PlainText));
    // Forgets pages opened in the earlier round, so the comparison below covers this click alone.
    browser_.opened.clear();
    click(open ? "alertPrimary" : "alertSecondary");
    EXPECT_TRUE(spinUntil([&] { return probe().item("alertMessage") == nullptr; }));
    // The page comes from the item's link in the feed. "Later" must open nothing.
    EXPECT_EQ(
        browser_.opened,
        open ? QStringList{QString::fromStdString("https://kestrovia.app/releases/" + newerBuild())}
             : QStringList{});
    EXPECT_NE(loggedSince(logged).find(open ? ":  choice = 1, updateItem = "
                                            : ":  choice = 2, updateItem = "),
              std::string::npos);
  }
}

TEST_F(UpdateNoticeTest, WithoutAnHttpsFeedNothingIsFetchedAndTheMenuEntryIsOff) {
  // A plain HTTP server that would record any request reaching it.
  test::LoopbackHttpServer plain([](const test::RecordedRequest&) {
    return test::CannedResponse{200, {}, appcast(newerBuild())};
  });
  for (const std::string& setting : {std::string(), plain.baseURL() + "/feed.xml"}) {
    SCOPED_TRACE(setting);
    Settings::standard().set("appcastURL", setting);
    Settings::standard().set("bulletinFeedURL", setting);
    const size_t logged = logText().size();
    // Each round gets a new delegate, so what the earlier setting left behind can't affect it.
    delegate_ = std::make_unique<AppDelegate>();
    // The assignment above destroyed the old delegate, so the controller must get the new one
    // before anything else uses it.
    AppController::shared().setAppDelegate(delegate_.get());
    delegate_->setUpUpdater();
    showPanel();
    EXPECT_FALSE(navigator_->hasUpdateFeed());
    EXPECT_FALSE(checkForUpdatesEnabled());
    // Passes the first check's minute and then a whole day, the two moments at which a scheduled
    // check would run.
    advanceSeconds(60);
    advanceSeconds(86'400);
    // Real time for a stray request to arrive, since advancing the virtual clock doesn't wait for
    // the network.
    spin(300);
    EXPECT_EQ(server_.requestCount(), 0u);
    EXPECT_TRUE(plain.requests().empty());
    const std::string log = loggedSince(logged);
    EXPECT_NE(log.find("updaterWillNotScheduleUpdateCheck:"), std::string::npos) << log;
    if (!setting.empty()) {
      EXPECT_NE(log.find("not https"), std::string::npos) << log;
      EXPECT_NE(log.find("BulletinChecker ERROR: The bulletin feed address is not https"),
                std::string::npos)
          << log;
    }
  }
}

TEST_F(UpdateNoticeTest, TheGuiThreadStaysFreeWhileFeedsStall) {
  test::CannedResponse stall;
  // The server accepts requests but never answers, so the fetches stay open for the rest of the
  // test.
  stall.silent = true;
  server_.answer(stall);
  Settings::standard().set("appcastURL", server_.url("/appcast.xml"));
  Settings::standard().set("bulletinFeedURL", server_.url("/bulletin.json"));
  delegate_->setUpUpdater();
  showPanel();
  // Started after the panel is shown, so the time to open it isn't measured.
  test::MainThreadWatchdog watchdog(view_.get());
  advanceSeconds(60);  // the scheduled check
  delegate_->checkForUpdates();
  // Makes sure fetches are really hanging before the GUI thread is observed; otherwise the quiet
  // period below would prove nothing.
  ASSERT_TRUE(spinUntil([&] { return server_.requestCount() >= 2; }));
  spin(1'500);
  EXPECT_EQ(updater().dialog(), "checking");
  EXPECT_TRUE(watchdog.stalls().empty()) << "longest wait " << watchdog.longestWaitMs() << " ms";
  EXPECT_NE(probe().item("alertPrimary"), nullptr);  // "Cancel" answers meanwhile
  click("alertPrimary");
  // Cancelling closes the dialog although the server still hasn't answered.
  EXPECT_EQ(updater().dialog(), "");
}

}  // namespace
}  // namespace kst::app
