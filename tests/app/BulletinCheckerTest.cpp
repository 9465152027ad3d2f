// The bulletin check against a loopback HTTPS feed: the daily gate, what each
// kind of feed leaves in the log and the settings, the request's address, one
// check at a time, and the page shown only while the main screen still shows
// with nothing playing.
#include "app/BulletinChecker.h"
#include "app/FeedPanelFixture.h"

namespace kst::app {
namespace {

using nlohmann::json;

// Runs real bulletin checks on a fixed clock and judges them by four traces: the screen the
// navigator ends on, two stored settings, the requests the server counted and the new part of the
// log. Most tests set the feed's answer, start a check and turn the event loop until isChecking()
// is false; the last one lets the main screen start the check itself. Settings, log and server
// outlive a single table row, so rows reset the keys they depend on and measure counts and log
// text as differences.
constexpr int64_t kNowMs = 1'781'517'600'000;  // 2026-06-15 10:00 UTC

class BulletinCheckerTest : public FeedPanelTest {
 protected:
  // The inputs and the feed address are in place before any check can start. The navigator is a
  // child of owner_, so nothing here deletes it.
  void SetUp() override {
    FeedPanelTest::SetUp();
    BulletinChecker::Inputs in;
    in.nowMs = [] { return kNowMs; };
    in.timeZone = "Europe/Amsterdam";
    in.languages = {"en-US"};
    in.systemVersion = "Debian GNU/Linux 12.4.0";
    in.bundleIdentifier = "com.kestrovia.Kestrovia";
    BulletinChecker::setInputsForTesting(in);
    Settings::standard().set(BulletinChecker::kFeedURLKey, server_.url("/bulletin.json"));
    navigator_ = new Navigator(&owner_);
    navigator_->show("main");
  }
  void TearDown() override {
    // The inputs are set through a static function and would outlive this fixture, so the fixed
    // clock is taken back before the next test.
    BulletinChecker::setInputsForTesting(std::nullopt);
    FeedPanelTest::TearDown();
  }
  // Runs one check to its end.
  void check(std::function<bool()> stillIdle = nullptr) {
    // The ASSERT below leaves only this helper: after a timeout the calling test still goes on to
    // its own expectations.
    BulletinChecker::checkForBulletin(navigator_, std::move(stillIdle));
    ASSERT_TRUE(spinUntil([] { return !BulletinChecker::isChecking(); }, 70'000));
  }
  static std::optional<json> stored(const char* key) { return Settings::standard().object(key); }
  static std::string page(const std::string& extra = "") {
    // The extra text lands inside the bulletin object, right after its sources array, so it must
    // begin with a comma: `,"show_once":true` gives {"sources":[...],"show_once":true}.
    return R"({"bulletins":[{"sources":[{"location":"https://kestrovia.app/news"}])" + extra +
           "}]}";
  }

  QObject owner_;
  FeedServer server_;
};

TEST_F(BulletinCheckerTest, ADayMustPassSinceTheLastBulletin) {
  struct Case {
    const char* name;
    std::optional<json> last;  // seconds
    bool fetches;
  };
  const double now = kNowMs / 1000.0;
  // The day is 86'400 s and its end counts: 86'400 s ago fetches, 86'399 s ago does not. A stamp
  // 60 s ahead gives a negative age and holds the check back, while a value that is no number
  // counts as never shown.
  const std::vector<Case> cases = {
      {"never shown", std::nullopt, true},       {"exactly a day ago", now - 86'400, true},
      {"a second less", now - 86'399, false},    {"in the future", now + 60, false},
      {"another type", json("yesterday"), true},
  };
  server_.serve(R"({"bulletins":[]})");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.last)
      Settings::standard().set(BulletinChecker::kLastShownKey, *c.last);
    else
      Settings::standard().remove(BulletinChecker::kLastShownKey);
    // The server's count runs on through the table, so each row looks at the difference.
    const size_t before = server_.requestCount();
    check();
    EXPECT_EQ(server_.requestCount() - before, c.fetches ? 1u : 0u);
  }
}

TEST_F(BulletinCheckerTest, EachFeedEndsInItsLogLineAndStoresOnlyWhatShows) {
  struct Case {
    const char* name;
    test::CannedResponse answer;
    std::string screen;
    std::string logged;  // "" : no BulletinChecker line
    // Compared only in rows that end on "bulletin"; the others must leave the list as it was
    // seeded.
    std::optional<json> alreadyShown;
  };
  test::CannedResponse hangUp;
  // Ends the connection with no HTTP answer at all, which must be logged as a failed download and
  // not as a parse error. The expected text stops at the colon because the cause that follows may
  // vary.
  hangUp.closeWithoutAnswer = true;
  // The 404 row is logged as a parse failure: its HTML body decides, not the status. One element
  // that is no object (the 7) rejects the whole feed, whereas an empty array or an http address is
  // passed over without a log line. A show_once bulletin without an ID leaves nothing to remember;
  // with "b7" the ID is appended to the list.
  const std::vector<Case> cases = {
      {"HTTP 404 with HTML",
       {404, {}, "<html><body>Not Found</body></html>"},
       "main",
       "BulletinChecker ERROR: Failed to parse the JSON bulletin",
       std::nullopt},
      {"the empty object",
       {200, {}, "{}"},
       "main",
       "BulletinChecker ERROR: Failed to parse the JSON bulletin",
       std::nullopt},
      {"a non-object bulletin",
       {200, {}, R"({"bulletins":[{}, 7]})"},
       "main",
       "BulletinChecker ERROR: Failed to parse the JSON bulletin",
       std::nullopt},
      {"no connection", hangUp, "main",
       "BulletinChecker ERROR: Failed to download the bulletin file: ", std::nullopt},
      {"an empty array", {200, {}, R"({"bulletins":[]})"}, "main", "", std::nullopt},
      {"an http page",
       {200, {}, R"({"bulletins":[{"sources":[{"location":"http://kestrovia.app/news"}]}]})"},
       "main",
       "",
       std::nullopt},
      {"shown every day", {200, {}, page(R"(,"show_once":true)")}, "bulletin", "", json{"earlier"}},
      {"shown once",
       {200, {}, page(R"(,"show_once":true,"bulletinID":"b7")")},
       "bulletin",
       "",
       json{"earlier", "b7"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A row that showed a page has stamped the current time, and the daily gate would then keep
    // the next row from fetching.
    Settings::standard().remove(BulletinChecker::kLastShownKey);
    // json{"earlier"} is an array holding one string, so an appended ID can be told from a list
    // written anew.
    Settings::standard().set(BulletinChecker::kAlreadyShownKey, json{"earlier"});
    navigator_->show("main");
    server_.answer(c.answer);
    const size_t logged = logText().size();
    check();
    EXPECT_EQ(navigator_->screenName().toStdString(), c.screen);
    const std::string log = loggedSince(logged);
    if (c.logged.empty()) {
      EXPECT_EQ(log.find("BulletinChecker"), std::string::npos) << log;
    } else {
      EXPECT_NE(log.find(c.logged), std::string::npos) << log;
    }
    if (c.screen == "bulletin") {
      EXPECT_EQ(navigator_->screenURL(), "https://kestrovia.app/news");
      EXPECT_EQ(stored(BulletinChecker::kLastShownKey), json(kNowMs / 1000.0));
      EXPECT_EQ(stored(BulletinChecker::kAlreadyShownKey), c.alreadyShown);
    } else {
      // A feed that shows nothing must not use up the day: no stamp is written and the list of
      // shown IDs stays the same.
      EXPECT_EQ(stored(BulletinChecker::kLastShownKey), std::nullopt);
      EXPECT_EQ(stored(BulletinChecker::kAlreadyShownKey), json{"earlier"});
    }
  }
}

TEST_F(BulletinCheckerTest, TheRequestKeepsTheFeedsQueryAndAddsNocache) {
  server_.serve(R"({"bulletins":[]})");
  // This address already has a query, so nocache is joined with "&"; the plain address further
  // down gets "?". With the fixed clock the value is (1'781'517'600'000 - 978'307'200'000) / 1000
  // = 803210400.
  Settings::standard().set(BulletinChecker::kFeedURLKey,
                           server_.url("/feeds/bulletin.json?lang=nl&v=2"));
  check();
  const auto requests = server_.requests();
  ASSERT_EQ(requests.size(), 1u);
  // Whole seconds since 2001-01-01 00:00:00 UTC.
  EXPECT_EQ(requests[0].target, "/feeds/bulletin.json?lang=nl&v=2&nocache=" +
                                    std::to_string((kNowMs - 978'307'200'000) / 1000));
  EXPECT_EQ(requests[0].header("Cache-Control"), "no-cache");
  // 999 ms after the reference date still gives 0: the division cuts, it does not round.
  EXPECT_EQ(BulletinChecker::requestURL("https://a.example/b.json", 978'307'200'999),
            "https://a.example/b.json?nocache=0");
  // An http feed address yields no request address at all.
  EXPECT_EQ(BulletinChecker::requestURL("http://a.example/b.json", kNowMs), std::nullopt);
}

TEST_F(BulletinCheckerTest, ABulletinShowsOnlyWhileTheMainScreenShowsAndNothingPlays) {
  server_.serve(page());
  struct Case {
    const char* name;
    const char* screenMeanwhile;
    bool idle;
    std::string shown;
  };
  const Case cases[] = {
      {"the support screen opened", "support", true, "support"},
      {"a file plays", "main", false, "main"},
      {"still idle on main", "main", true, "bulletin"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    navigator_->show("main");
    Settings::standard().remove(BulletinChecker::kLastShownKey);
    // The idle question is asked after the answer has arrived, not when the check starts, so a
    // file that began playing meanwhile still stops the page.
    BulletinChecker::checkForBulletin(navigator_, [&] { return c.idle; });
    navigator_->show(c.screenMeanwhile);  // before the answer reaches the GUI thread
    ASSERT_TRUE(spinUntil([] { return !BulletinChecker::isChecking(); }, 70'000));
    EXPECT_EQ(navigator_->screenName().toStdString(), c.shown);
    // A bulletin that was fetched but held back leaves no stamp, so the daily gate does not close
    // on it.
    EXPECT_EQ(stored(BulletinChecker::kLastShownKey).has_value(), c.shown == "bulletin");
  }
}

TEST_F(BulletinCheckerTest, TwoQuickAppearancesFetchOnce) {
  server_.serve(R"({"bulletins":[]})");
  BulletinChecker::checkForBulletin(navigator_);
  // No events are handled between the two calls, so the first check is still under way here. The
  // daily gate cannot be what stops the second one, as an empty feed writes no stamp.
  BulletinChecker::checkForBulletin(navigator_);
  ASSERT_TRUE(spinUntil([] { return !BulletinChecker::isChecking(); }, 70'000));
  EXPECT_EQ(server_.requestCount(), 1u);
}

TEST_F(BulletinCheckerTest, TheMainScreenChecksOnAppearingAndShowsThePage) {
  // The answer has to be ready before the panel appears, because appearing is what starts the
  // check.
  server_.serve(page());
  showPanel();  // the panel's own navigator
  EXPECT_TRUE(spinUntil([&] { return navigator_->screenName() == "bulletin"; }, 70'000));
  EXPECT_EQ(navigator_->screenURL(), "https://kestrovia.app/news");
  EXPECT_EQ(server_.requestCount(), 1u);
  // Without a web view (none started here): the address and "Open in browser".
  ASSERT_TRUE(spinUntil([&] { return probe().item("openInBrowser") != nullptr; }));
  EXPECT_EQ(probe().item("bulletinURL")->property("text").toString(), "https://kestrovia.app/news");
  const size_t logged = logText().size();
  // The click aims at the button's place on screen, which is settled only once the layouts are
  // done.
  probe().waitForLayouts();
  click("openInBrowser");
  EXPECT_EQ(browser_.opened, QStringList{"https://kestrovia.app/news"});
  EXPECT_NE(loggedSince(logged).find("BulletinView: Open bulletin link https://kestrovia.app/news"),
            std::string::npos);
}

}  // namespace
}  // namespace kst::app
