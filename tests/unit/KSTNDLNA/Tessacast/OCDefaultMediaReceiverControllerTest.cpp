// The receiver controller's reading of RECEIVER_STATUS and LAUNCH_ERROR, on
// texts alone (no connection: the application is found, nothing is sent).
#include "KSTNDLNA/Tessacast/OCDefaultMediaReceiverController.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>

namespace kst {
namespace {

using nlohmann::json;

// Counts or stores the callbacks the tests compare against. The two media callbacks stay empty
// because no media text is fed in here.
struct Recorder : OCDefaultMediaReceiverControllerDelegate {
  void applicationDidLaunchSuccessfully() override { ++launched; }
  void applicationFailedToLaunchWithError(const std::string& reason) override {
    launchErrors.push_back(reason);
  }
  void mediaDidLoadSuccessfully(int64_t) override {}
  void mediaReceiverController(OCDefaultMediaReceiverController&,
                               const OCMediaReceiverStatus&) override {
    ++statusUpdates;
  }
  void mediaReceiverController(OCDefaultMediaReceiverController&,
                               const std::shared_ptr<const OCMediaStatus>&) override {}
  int launched = 0, statusUpdates = 0;
  std::vector<std::string> launchErrors;
};

// Sets the application id before the first status arrives, so that the controller has something to
// match: an entry counts as the application when its appId is "ABCD1234".
struct Fixture {
  std::shared_ptr<OCDefaultMediaReceiverController> controller =
      OCDefaultMediaReceiverController::create();
  std::shared_ptr<Recorder> recorder = std::make_shared<Recorder>();
  Fixture() {
    controller->setChromecastAppID("ABCD1234");
    controller->setDelegate(recorder);
  }
  // Dumps the status to text inside a RECEIVER_STATUS envelope, so a call goes through the
  // controller's parsing as well.
  void receive(const json& status) {
    controller->didReceiveTextMessage(json{{"type", "RECEIVER_STATUS"}, {"status", status}}.dump());
  }
};

json app(const std::string& id, const std::string& transport) {
  return {{"appId", id}, {"displayName", "App " + id}, {"transportId", transport}};
}

TEST(OCDefaultMediaReceiverController, MembersAreTakenOnlyWhenPresent) {
  Fixture f;
  f.receive(
      {{"isActiveInput", true},
       {"isStandBy", false},
       {"volume", {{"level", 0.25}, {"muted", true}}},
       {"applications", {app("OTHER", "t-0"), app("ABCD1234", "t-1"), app("ABCD1234", "t-2")}}});
  auto s = f.controller->status();
  EXPECT_TRUE(s.isActiveInput);
  EXPECT_FLOAT_EQ(s.volumeLevel, 0.25f);
  EXPECT_TRUE(s.volumeMuted);
  ASSERT_EQ(s.applications.size(), 3u);
  EXPECT_EQ(f.controller->transportId(), "t-1") << "the first with the id, in message order";
  // The update is reported because the list holds the wanted id. It comes once for the message,
  // not once for each of the two matching entries.
  EXPECT_EQ(f.recorder->statusUpdates, 1);

  // Absent members and members of the wrong type keep what was known; no
  // "applications" keeps the list, so the application is found again.
  f.receive({{"isActiveInput", "yes"}, {"volume", {{"level", "loud"}}}, {"applications", 7}});
  s = f.controller->status();
  EXPECT_TRUE(s.isActiveInput);
  EXPECT_FLOAT_EQ(s.volumeLevel, 0.25f);
  EXPECT_EQ(s.applications.size(), 3u);
  // Counted although the message brought no usable list: the three entries kept from before still
  // contain ABCD1234.
  EXPECT_EQ(f.recorder->statusUpdates, 2);

  // A list without the application: the delegate is not told.
  f.receive({{"applications", {app("OTHER", "t-9")}}});
  EXPECT_EQ(f.recorder->statusUpdates, 2);
  EXPECT_FALSE(f.controller->mediaReceiverApplication());
}

TEST(OCDefaultMediaReceiverController, HugeAndOddListsAreCapped) {
  Fixture f;
  json apps = json::array();
  // The number and the null are not objects and leave no entry, so index 0 below is the object
  // with the numeric appId and index 1 the one with the long id.
  apps.push_back(1);
  apps.push_back(nullptr);
  apps.push_back({{"appId", 5}, {"transportId", json::array()}});
  // The id is cut to kMaxTextBytes. The 100 namespaces are numbers, yet they fill the slots up to
  // kMaxNamespaces instead of being skipped.
  apps.push_back(
      {{"appId", std::string(1'000, 'x')}, {"namespaces", json(std::vector<int>(100, 1))}});
  for (int i = 0; i < 1000; ++i) apps.push_back(app("A" + std::to_string(i), "t"));
  f.receive({{"applications", apps}});
  const auto s = f.controller->status();
  ASSERT_EQ(s.applications.size(), OCMediaReceiverStatus::kMaxApplications);
  EXPECT_EQ(s.applications[0].appId, "") << "a number is no id";
  EXPECT_EQ(s.applications[1].appId.size(), OCMediaReceiverStatus::kMaxTextBytes);
  EXPECT_EQ(s.applications[1].namespaces.size(), OCMediaReceiverStatus::kMaxNamespaces);
  // No id in this list is ABCD1234, so the status is stored but the delegate is not told.
  EXPECT_EQ(f.recorder->statusUpdates, 0);
}

TEST(OCDefaultMediaReceiverController, LaunchErrorIsPassedOnAndChangesNothing) {
  Fixture f;
  f.controller->didReceiveTextMessage(R"({"type":"LAUNCH_ERROR","reason":"NOT_FOUND"})");
  // A reason that is not text still counts as a launch error and arrives as an empty string, the
  // second element expected below.
  f.controller->didReceiveTextMessage(R"({"type":"LAUNCH_ERROR","reason":3})");
  f.controller->didReceiveTextMessage("not json");
  f.controller->didReceiveTextMessage(R"({"status":{"isStandBy":true}})");
  EXPECT_EQ(f.recorder->launchErrors, (std::vector<std::string>{"NOT_FOUND", ""}));
  EXPECT_FALSE(f.controller->status().isStandBy) << "a text without a type is ignored";
  EXPECT_FALSE(f.controller->applicationHasLaunched());
}

TEST(OCDefaultMediaReceiverController, SenderIdsAreBelow99999) {
  for (int i = 0; i < 200; ++i) {
    const auto id = OCDefaultMediaReceiverController::generateSenderId();
    // Searching back from position 0 can match only at the start. The check is fatal so that
    // substr(7), which skips "sender-", has that much text to skip.
    ASSERT_EQ(id.rfind("sender-", 0), 0u) << id;
    const auto number = id.substr(7);
    // One to five digits, with no leading zero except in "0" itself. This is fatal too, so that
    // stoi gets a number that fits an int; 99999 would pass here and is excluded by the next
    // check.
    ASSERT_TRUE(!number.empty() && number.size() <= 5 &&
                std::all_of(number.begin(), number.end(), [](char c) { return std::isdigit(c); }) &&
                (number == "0" || number[0] != '0'))
        << id;
    EXPECT_LT(std::stoi(number), 99999);
  }
}

}  // namespace
}  // namespace kst
