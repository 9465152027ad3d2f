// Web-method calls against a loopback service, the element-parser tree on
// answers, and asynchronous tasks.
#include "KSTNCommon/KSTNWebMethodCall.h"

#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "KSTNCommon/KSTNAsyncTask.h"
#include "KSTNCommon/KSTNCore.h"
#include "platform/EventLoop.h"
#include "support/LoopbackHttpServer.h"

namespace kst {
namespace {

using test::CannedResponse;
using test::RecordedRequest;

// The default answer of the service. It has a namespace prefix on its outer elements and an extra
// child in the second pair, and the parser must cope with both.
constexpr const char* kPairs =
    "<ns:addDeviceSDKResponse xmlns:ns=\"http://directory\">"
    "<ns:return type=\"kestrov.model.Pair\"><one>12</one><two>Living room</two></ns:return>"
    "<ns:return type=\"kestrov.model.Pair\"><one>13</one><other>x</other><two>Kitchen</two>"
    "</ns:return></ns:addDeviceSDKResponse>";

// Turns a parser's result into plain pairs for comparison. An empty object, or one of another
// type, gives an empty vector, but an entry in the list that is not a KSTNPair makes the cast
// throw.
std::vector<KSTNPair> pairsOf(const std::any& object) {
  std::vector<KSTNPair> out;
  if (const auto* list = std::any_cast<WebMethodResponseParser::ReturnValues>(&object))
    for (const auto& v : *list) out.push_back(std::any_cast<KSTNPair>(v));
  return out;
}

// Each row separates two outcomes that both show no pairs: no result object at all, as for a wrong
// root or malformed XML, and an existing but empty list, as when the root was accepted and the
// parse stopped later.
TEST(KSTNElementParserTest, AnswersOfPairs) {
  const struct {
    const char* name;
    std::string xml;
    bool list;
    std::vector<KSTNPair> pairs;
  } rows[] = {
      {"two pairs, other children ignored",
       kPairs,
       true,
       {{"12", "Living room"}, {"13", "Kitchen"}}},
      {"wrong root",
       "<otherResponse><return type=\"kestrov.model.Pair\"><one>1</one></return>"
       "</otherResponse>",
       false,
       {}},
      {"unknown type ends the parse there",
       "<addDeviceSDKResponse><return type=\"kestrov.model.Pair\"><one>1</one><two>a</two>"
       "</return><return type=\"xs:int\">5</return><return type=\"kestrov.model.Pair\">"
       "<one>2</one></return></addDeviceSDKResponse>",
       true,
       {{"1", "a"}}},
      {"element outside a return aborts",
       "<addDeviceSDKResponse><junk/></addDeviceSDKResponse>",
       true,
       {}},
      {"malformed", "<addDeviceSDKResponse><return", false, {}},
  };
  for (const auto& row : rows) {
    KSTNPairResponseParser parser("DeviceDirectory/addDeviceSDK");
    parser.parseResponseData(row.xml);
    const std::any object = parser.parsedResponseObject();
    // Pairs completed before a stop are kept: in the unknown type row the first pair survives, and
    // the one after the xs:int entry is lost.
    EXPECT_EQ(object.has_value(), row.list) << row.name;
    EXPECT_EQ(pairsOf(object), row.pairs) << row.name;
  }
  // A missing half prints as "(null)", so it can be told from an empty string.
  EXPECT_EQ(KSTNPair::pairWithOne("1", std::nullopt).description(), "Pair (1, (null))");
}

// Text on both sides of a child is joined for the parent, while the child's own text stays out, so
// "outer" and "tail" become "outertail".
TEST(KSTNElementParserTest, NestedTextStaysWithItsElement) {
  KSTNElementParser parser;
  ASSERT_TRUE(parser.parseXML("<a>outer<b>inner</b>tail</a>"));
  EXPECT_EQ(parser.elementName(), "a");
  EXPECT_EQ(parser.characters(), "outertail");
  // 1709296205 is 12:30:05 UTC on that day, and the fraction .250 adds 250 ms. The form with a
  // blank and no zone is rejected below instead of being taken as local time.
  EXPECT_EQ(KSTNElementParser::dateFromString("2024-03-01T12:30:05.250Z"),
            std::chrono::system_clock::from_time_t(1709296205) + std::chrono::milliseconds(250));
  EXPECT_FALSE(KSTNElementParser::dateFromString("2024-03-01 12:30:05"));
  EXPECT_TRUE(KSTNElementParser::boolFromString("true"));
  // The comparison is case-sensitive, so anything but the lower-case word reads as false.
  EXPECT_FALSE(KSTNElementParser::boolFromString("TRUE"));
}

// Gives each test its own loopback service and completion queue. A test may change the answer with
// setBody before it runs a call, and run() returns once the completion handler has been called on
// the queue.
class WebMethodCallTest : public ::testing::Test {
 protected:
  // Performs the call against the server and waits for its end on a queue.
  void run(const std::shared_ptr<KSTNWebMethodCall>& call) {
    std::promise<void> done;
    // The handler has to be in place before the call starts, or a quick answer could finish
    // without being noticed.
    call->setCompletionHandlerBlock([&](KSTNWebMethodCall&) { done.set_value(); }, &queue_);
    call->performOnURL(server_.baseURL() + "/axis2/services");
    // The limit of 20 seconds turns a call that never completes into a failure. A fatal check
    // leaves just this helper, so the calling test still goes on to its own checks.
    ASSERT_EQ(done.get_future().wait_for(std::chrono::seconds(20)), std::future_status::ready);
  }
  // Gives every request the same body whatever its path. The lock is needed because the server may
  // ask for it while the test thread is setting another.
  CannedResponse answer(const RecordedRequest&) {
    std::lock_guard lock(mutex_);
    return CannedResponse{200, {{"Content-Type", "text/xml"}}, body_};
  }
  void setBody(std::string b) {
    std::lock_guard lock(mutex_);
    body_ = std::move(b);
  }

  // The order of these members matters. The server's handler uses the mutex and the body, so both
  // are declared before it: they exist when it starts and are destroyed after it.
  std::mutex mutex_;
  std::string body_ = kPairs;
  test::LoopbackHttpServer server_{[this](const RecordedRequest& r) { return answer(r); }};
  SerialQueue queue_{"test-completion"};
};

// The method and the post body decide where the parameters travel. A GET puts them in the query,
// and a POST without a body sends them as a form. A POST with its own body sends that as plain
// text and moves the parameters back to the query.
TEST_F(WebMethodCallTest, RequestsAsTheMethodAndParametersSay) {
  const struct {
    const char* name;
    const char* method;
    std::optional<std::string> postBody;
    std::string target, body, contentType;
  } rows[] = {
      {"get", "GET", std::nullopt,
       "/axis2/services/DeviceDirectory/addDeviceSDK?a=1&b=x%26y%3F&c=", "", ""},
      {"post form", "POST", std::nullopt, "/axis2/services/DeviceDirectory/addDeviceSDK",
       "a=1&b=x%26y%3F&c=", "application/x-www-form-urlencoded"},
      {"post body", "POST", "plain words",
       "/axis2/services/DeviceDirectory/addDeviceSDK?a=1&b=x%26y%3F&c=", "plain words",
       "text/plain; charset=utf-8"},
  };
  size_t seen = 0;
  for (const auto& row : rows) {
    auto call = KSTNWebMethodCall::callForMethodName(
        "DeviceDirectory/addDeviceSDK", [] { return std::make_unique<KSTNPairResponseParser>(); });
    call->setHTTPMethod(row.method);
    call->setPostBody(row.postBody);
    call->addParameterWithName("a", std::string("1"));
    // The & and ? inside the value must arrive as %26 and %3F, or the value would split the query.
    call->addParameterWithName("b", std::string("x&y?"));
    // A parameter without a value is still sent, as "c=".
    call->addParameterWithName("c", std::nullopt);
    run(call);
    EXPECT_EQ(call->status(), KSTNWebMethodCall::kStatusSuccess) << row.name;
    EXPECT_EQ(pairsOf(call->returnedObject()).size(), 2u) << row.name;
    const auto requests = server_.requests();
    // The server keeps its requests over all rows, so the count must grow by exactly one per call.
    // That also rules out a hidden retry.
    ASSERT_EQ(requests.size(), ++seen);
    const auto& r = requests.back();
    EXPECT_EQ(r.method, row.method) << row.name;
    EXPECT_EQ(r.target, row.target) << row.name;
    EXPECT_EQ(r.body, row.body) << row.name;
    EXPECT_EQ(r.header("Content-type"), row.contentType) << row.name;
  }
}

TEST_F(WebMethodCallTest, WrongRootIsABadResponseAndTheIndicatorBalances) {
  // The counter is shared by the whole process, so the test compares with its earlier value and
  // does not assume 0.
  const auto before = KSTNCore::kstnCore().networkActivityCount();
  setBody("<somethingElseResponse/>");
  auto call = KSTNWebMethodCall::callForMethodName(
      "DeviceDirectory/addDeviceSDK", [] { return std::make_unique<KSTNPairResponseParser>(); });
  run(call);
  // The transfer itself succeeds here. The status comes from the parser, which gives no object for
  // an unexpected root.
  EXPECT_EQ(call->status(), KSTNWebMethodCall::kStatusBadResponse);
  EXPECT_FALSE(call->returnedObject().has_value());
  EXPECT_EQ(KSTNCore::kstnCore().networkActivityCount(), before);
}

// Different transfer errors fold into few statuses: a timeout gives 1, the codes 6, 7 and 56 give
// 2, and an oversized body and code 35 give 4. The second half checks the mapping on a real failed
// connection.
TEST_F(WebMethodCallTest, TransferFailuresMapToStatuses) {
  const struct {
    int code;
    int32_t status;
  } rows[] = {{HttpClient::kErrorTimedOut, 1},     {6, 2}, {7, 2}, {56, 2},
              {HttpClient::kErrorBodyTooLarge, 4}, {35, 4}};
  for (const auto& row : rows)
    EXPECT_EQ(KSTNWebMethodCall::statusForError(Error{HttpClient::kErrorDomain, row.code, ""}),
              row.status)
        << row.code;

  auto call = KSTNWebMethodCall::callForMethodName(
      "X/y", [] { return std::make_unique<WebMethodResponseParser>(); });
  std::promise<void> done;
  call->setCompletionHandlerBlock([&](KSTNWebMethodCall&) { done.set_value(); }, &queue_);
  // Port 1 on loopback is expected to have no listener, so the connection is refused at once.
  // run() cannot be used here, since it calls the fixture's server.
  call->performOnURL("http://127.0.0.1:1");
  ASSERT_EQ(done.get_future().wait_for(std::chrono::seconds(20)), std::future_status::ready);
  EXPECT_EQ(call->status(), KSTNWebMethodCall::kStatusNoConnection);
}

TEST_F(WebMethodCallTest, UrlRequestTaskProceedsUntilTheAnswer) {
  setBody("answer body");
  auto task = std::make_shared<KSTNURLRequestTask>();
  const std::string url = server_.baseURL() + "/task";
  // The task passes itself to the invocation as its base type. The cast back holds because this
  // invocation is set on a KSTNURLRequestTask.
  task->setRequestMethodInvocation([url](KSTNAsyncTask& t) {
    HttpRequest r;
    r.url = url;
    static_cast<KSTNURLRequestTask&>(t).startRequest(r);
  });
  task->setResponseMethodInvocation(
      [](const std::optional<std::string>& data) -> std::any { return data.value_or("none"); });
  // Blocks until the answer has been handled, so the phase and the result can be read right after
  // it without further waiting.
  task->proceed();
  EXPECT_EQ(task->taskPhase(), 2);
  EXPECT_EQ(std::any_cast<std::string>(task->getResult()), "answer body");
}

// An answer past the cap is cut off, and the call still ends: as a failure.
TEST_F(WebMethodCallTest, AnswersUpToTheCapOnly) {
  const struct {
    const char* name;
    size_t size;
    int32_t status;
  } rows[] = {
      {"at the cap", KSTNWebMethodCall::kMaxResponseBytes, KSTNWebMethodCall::kStatusSuccess},
      {"one byte over", KSTNWebMethodCall::kMaxResponseBytes + 1, KSTNWebMethodCall::kStatusFailed},
  };
  for (const auto& row : rows) {
    std::string body = kPairs;
    // Pads the valid answer with spaces after the root element, where XML allows them. The size
    // thus reaches the cap exactly while the content still parses to two pairs.
    body.resize(row.size, ' ');
    setBody(body);
    auto call = KSTNWebMethodCall::callForMethodName(
        "DeviceDirectory/addDeviceSDK", [] { return std::make_unique<KSTNPairResponseParser>(); });
    run(call);
    EXPECT_EQ(call->status(), row.status) << row.name;
    // An answer that was cut off must give no pairs, although both lie complete in its first
    // bytes.
    EXPECT_EQ(pairsOf(call->returnedObject()).size(),
              row.status == KSTNWebMethodCall::kStatusSuccess ? 2u : 0u)
        << row.name;
  }
}

// proceed() returns for every answer: one past the request's cap gives the
// response method no data.
TEST_F(WebMethodCallTest, UrlRequestTaskProceedsPastAnAnswerOverTheCap) {
  // Read from a fresh request, so the row follows the default if that changes.
  const size_t defaultCap = HttpRequest{}.maxResponseBytes;
  const struct {
    const char* name;
    size_t cap, size;
    bool answered;
  } rows[] = {
      {"at a small cap", 4096, 4096, true},
      {"over a small cap", 4096, 4097, false},
      {"over the default cap", defaultCap, defaultCap + 1, false},
  };
  for (const auto& row : rows) {
    setBody(std::string(row.size, 'a'));
    auto task = std::make_shared<KSTNURLRequestTask>();
    const std::string url = server_.baseURL() + "/task";
    const size_t cap = row.cap;
    task->setRequestMethodInvocation([url, cap](KSTNAsyncTask& t) {
      HttpRequest r;
      r.url = url;
      r.maxResponseBytes = cap;
      static_cast<KSTNURLRequestTask&>(t).startRequest(r);
    });
    task->setResponseMethodInvocation([](const std::optional<std::string>& data) -> std::any {
      // Returns the length and not the body, so a failure message stays short. At the 4096 cap,
      // 4096 bytes give "4096" and 4097 bytes give "none".
      return data ? std::to_string(data->size()) : std::string("none");
    });
    // On a thread of its own: a proceed() that never returns fails the row
    // instead of hanging the test.
    auto proceeded = std::make_shared<std::promise<void>>();
    // The detached thread holds its own references to the task and the promise, so both stay alive
    // even if the test gives up after 20 seconds and leaves.
    std::thread([task, proceeded] {
      task->proceed();
      proceeded->set_value();
    }).detach();
    ASSERT_EQ(proceeded->get_future().wait_for(std::chrono::seconds(20)), std::future_status::ready)
        << row.name;
    // Phase 2 is reached for a refused answer as well: the phase tells that the task ended, not
    // that data came.
    EXPECT_EQ(task->taskPhase(), 2) << row.name;
    EXPECT_EQ(std::any_cast<std::string>(task->getResult()),
              row.answered ? std::to_string(row.size) : std::string("none"))
        << row.name;
  }
}

}  // namespace
}  // namespace kst
