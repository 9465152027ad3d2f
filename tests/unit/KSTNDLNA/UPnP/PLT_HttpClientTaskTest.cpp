/*
 * Exercises PLT_HttpClientTask and PLT_TaskManager against servers on the loopback address, so
 * requests cross real sockets while start delays and outer bounds are counted on a ManualClock.
 * The first tests call Perform or Run directly on the test's own thread and compare result codes,
 * the response and what the server recorded. The later ones hand tasks to a manager and learn the
 * end of an exchange through an Outcome, which the completion fills on another thread. Time there
 * moves only when the test advances the clock, so a pause in real time is used to show that
 * nothing has happened yet.
 */
#include "KSTNDLNA/UPnP/PLT_HttpClientTask.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "KSTNDLNA/UPnP/PltConstants.h"
#include "support/LoopbackHttpServer.h"
#include "support/WaitUntil.h"

namespace kst::upnp {
namespace {

using test::CannedResponse;
using test::LoopbackHttpServer;
using test::RecordedRequest;
using test::SilentServer;

// Carries a completion's report over to the test thread. The fields may be read without the lock
// once wait() has returned true, because the writes were made under the same mutex before done was
// set.
struct Outcome {
  std::mutex mutex;
  std::condition_variable cv;
  bool done = false;
  NPT_Result result = 1;
  int status = 0;
  std::string body;
  NPT_HttpRequestContext context;

  // The callable captures this, so the Outcome must stay in place until the completion has run or
  // can no longer be called.
  PLT_HttpClientTask::Completion completion() {
    return [this](NPT_Result r, const NPT_HttpRequest&, const NPT_HttpRequestContext& c,
                  const NPT_HttpResponse* resp) {
      std::lock_guard lock(mutex);
      result = r;
      context = c;
      // Without a response, status stays 0 and body stays empty.
      if (resp) {
        status = resp->status;
        body = resp->body;
      }
      done = true;
      // Notifying while the lock is held keeps a woken waiter from returning, and perhaps
      // destroying this Outcome, before notify_all is finished with cv.
      cv.notify_all();
    };
  }
  bool wait(int ms = 10'000) {
    std::unique_lock lock(mutex);
    // The predicate is tested before sleeping, so a completion that ran earlier is not missed and
    // wait(0) is a plain poll. False means the time ran out first.
    return cv.wait_for(lock, std::chrono::milliseconds(ms), [&] { return done; });
  }
};

TEST(PLT_HttpClientTask, RequestsCarryOurUserAgentAndNoExpect) {
  LoopbackHttpServer server([](const RecordedRequest&) {
    return CannedResponse{200, {{"SID", "uuid:1"}}, "ok"};
  });
  struct Row {
    const char* method;
    std::string body;
    std::vector<std::pair<std::string, std::string>> headers;
  } rows[] = {
      {"GET", "", {}},
      {"HEAD", "", {}},
      // A body this large would make libcurl ask "Expect: 100-continue".
      {"POST",
       std::string(2 << 20, 'x'),
       {{"SOAPAction", "\"urn:schemas-upnp-org:service:AVTransport:1#Play\""}}},
      {"SUBSCRIBE",
       "",
       {{"NT", "upnp:event"},
        {"CALLBACK", "<http://127.0.0.1:1/uuid/svc>"},
        {"TIMEOUT", "Second-1800"}}},
      {"UNSUBSCRIBE", "", {{"SID", "uuid:1"}}},
  };
  size_t expected = 0;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.method);
    NPT_HttpRequest request(row.method, NPT_HttpUrl(server.baseURL() + "/path?q=1#frag"));
    request.body = row.body;
    request.headers = row.headers;
    // A content type is set just for the row that has a body, and is checked under the same
    // condition below.
    if (!row.body.empty()) request.contentType = "text/xml; charset=\"utf-8\"";
    NPT_HttpResponse response;
    NPT_HttpRequestContext context;
    ASSERT_EQ(PLT_HttpClientTask::Perform(request, PLT_Constants::GetDefaultUserAgent(), {},
                                          nullptr, response, context),
              NPT_SUCCESS);
    EXPECT_EQ(response.status, 200);
    EXPECT_EQ(context.remoteAddress, "127.0.0.1");
    EXPECT_EQ(context.localAddress, "127.0.0.1");
    EXPECT_EQ(context.remotePort, server.port());
    // The server is shared by all rows and its record grows, so the count to wait for grows too: 1
    // for GET, 2 for HEAD and so on. Once it is reached, back() is this row's request.
    ASSERT_TRUE(server.waitForRequests(++expected));
    const RecordedRequest got = server.requests().back();
    EXPECT_EQ(got.method, row.method);
    // The query is sent to the server, while the fragment "#frag" stays with the client.
    EXPECT_EQ(got.target, "/path?q=1");
    EXPECT_EQ(got.header("User-Agent"), "Kestrovia");
    EXPECT_EQ(got.header("Expect"), "");
    int userAgents = 0;
    // The lookup above yields one value and would not reveal a second User-Agent header, so the
    // headers are counted, ignoring case; each match adds 1.
    for (const auto& [k, v] : got.headers) userAgents += strcasecmp(k.c_str(), "User-Agent") == 0;
    EXPECT_EQ(userAgents, 1);
    // Wrapping "HEAD" in std::string makes this compare characters; two const char pointers would
    // compare addresses.
    EXPECT_EQ(got.body.size(), row.method == std::string("HEAD") ? 0u : row.body.size());
    for (const auto& [k, v] : row.headers) EXPECT_EQ(got.header(k), v) << k;
    if (!row.body.empty()) {
      EXPECT_EQ(got.header("Content-Type"), "text/xml; charset=\"utf-8\"");
    }
  }
}

TEST(PLT_HttpClientTask, UserAgentIsTakenWhenTheTaskIsCreated) {
  LoopbackHttpServer server;
  PLT_Constants::SetDefaultUserAgent("Other Agent");
  auto task = std::make_shared<PLT_HttpClientTask>(
      NPT_HttpRequest("GET", NPT_HttpUrl(server.baseURL() + "/")));
  // Putting the usual default back before Run shows that the task kept its own copy. It also comes
  // before the first ASSERT, so an early return cannot leave the other agent behind for later
  // tests.
  PLT_Constants::SetDefaultUserAgent("Kestrovia");
  EXPECT_EQ(task->GetUserAgent(), "Other Agent");
  task->Run();
  ASSERT_TRUE(server.waitForRequests(1));
  EXPECT_EQ(server.requests()[0].header("User-Agent"), "Other Agent");
}

// Each row pairs a request and its limits with the expected result code and the status left in the
// response.
TEST(PLT_HttpClientTask, FailuresMapToResultCodes) {
  SilentServer silent;
  LoopbackHttpServer big([](const RecordedRequest&) {
    return CannedResponse{200, {}, std::string(5000, 'b')};
  });
  LoopbackHttpServer redirect([](const RecordedRequest&) {
    return CannedResponse{302, {{"Location", "http://10.255.255.1/elsewhere"}}, ""};
  });
  // Only the silent server waits out the short bound: the others answer (or
  // fail) at once, however long a loaded machine takes to run them.
  PLT_HttpClientOptions fast;
  // The total limit of 300 ms is shorter than the I/O limit of 1000 ms, so it is the one that runs
  // out first on the silent server.
  fast.totalTimeoutMs = 300;
  fast.ioTimeoutMs = 1000;
  // The big server's 5000 bytes exceed this cap by 904.
  fast.maxBodyBytes = 4096;
  // Copied after the cap is set, so roomy keeps the 4096 bytes and differs in its time limits
  // alone.
  PLT_HttpClientOptions roomy = fast;
  roomy.totalTimeoutMs = 60'000;
  roomy.ioTimeoutMs = 60'000;
  struct Row {
    const char* name;
    NPT_HttpRequest request;
    const PLT_HttpClientOptions& options;
    NPT_Result expected;
    int status;
  } rows[] = {
      {"silent server", NPT_HttpRequest("GET", NPT_HttpUrl(silent.baseURL() + "/desc.xml")), fast,
       NPT_ERROR_TIMEOUT, 0},
      {"oversize body", NPT_HttpRequest("GET", NPT_HttpUrl(big.baseURL() + "/")), roomy,
       NPT_ERROR_OUT_OF_MEMORY, 0},
      {"redirect not followed", NPT_HttpRequest("GET", NPT_HttpUrl(redirect.baseURL() + "/")),
       roomy, NPT_SUCCESS, 302},
      {"invalid URL", NPT_HttpRequest("GET", NPT_HttpUrl("not a url")), roomy,
       NPT_ERROR_INVALID_PARAMETERS, 0},
      {"header value opening a new line",
       [&] {
         NPT_HttpRequest r("GET", NPT_HttpUrl(big.baseURL() + "/"));
         // Sent as it stands, the CR LF would end the SID line and begin another header. The whole
         // request is expected to be refused instead.
         r.SetHeader("SID", "uuid:1\r\nX-Evil: 1");
         return r;
       }(),
       roomy, NPT_ERROR_INVALID_PARAMETERS, 0},
      {"nothing listening", NPT_HttpRequest("GET", NPT_HttpUrl("http://127.0.0.1:1/")), roomy,
       NPT_ERROR_CONNECTION_REFUSED, 0},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    NPT_HttpResponse response;
    NPT_HttpRequestContext context;
    EXPECT_EQ(PLT_HttpClientTask::Perform(row.request, "Kestrovia", row.options, nullptr, response,
                                          context),
              row.expected);
    // An oversize body leaves status 0 even though the server answered 200, whereas the redirect
    // is a success that hands its 302 to the caller.
    EXPECT_EQ(response.status, row.status);
  }
}

TEST(PLT_TaskManager, DelayedStartRunsInVirtualTime) {
  LoopbackHttpServer server([](const RecordedRequest&) {
    return CannedResponse{200, {}, "<root/>"};
  });
  ManualClock clock;
  PLT_TaskManager manager(clock);
  Outcome outcome;
  auto task = std::make_shared<PLT_HttpClientTask>(
      NPT_HttpRequest("GET", NPT_HttpUrl(server.baseURL() + "/d.xml")), outcome.completion());
  ASSERT_EQ(manager.StartTask(task, 500 * kNsPerMs), NPT_SUCCESS);
  // A task still waiting out its delay is already counted.
  EXPECT_EQ(manager.GetTaskCount(), 1u);
  clock.advance(499 * kNsPerMs);
  // The clock stands 1 ms short of the start. The 200 ms of real time give a task started too
  // early the chance to show itself.
  EXPECT_FALSE(server.waitForRequests(1, 200));
  clock.advance(1 * kNsPerMs);
  ASSERT_TRUE(outcome.wait());
  EXPECT_EQ(outcome.result, NPT_SUCCESS);
  EXPECT_EQ(outcome.status, 200);
  EXPECT_EQ(outcome.body, "<root/>");
  EXPECT_EQ(outcome.context.remoteAddress, "127.0.0.1");
  // The task counts as running until its thread has left Run(), just after the completion.
  kst::test::waitUntil([&] { return manager.GetTaskCount() == 0; }, kNsPerSec);
  EXPECT_EQ(manager.GetTaskCount(), 0u);
  EXPECT_EQ(manager.StartTask(nullptr), NPT_ERROR_INVALID_PARAMETERS);
}

TEST(PLT_TaskManager, AnOuterBoundOnItsClockEndsATricklingExchangeAsATimeOut) {
  // One byte per second keeps the transfer alive for minutes of real time.
  LoopbackHttpServer server([](const RecordedRequest&) {
    // 600 bytes at one per 1000 ms take ten minutes, far longer than the test waits.
    CannedResponse r{200, {}, std::string(600, 'x')};
    r.trickleIntervalMs = 1000;
    return r;
  });
  ManualClock clock;
  PLT_TaskManager manager(clock);
  PLT_HttpClientOptions options;
  options.boundNs = 10 * kNsPerSec;
  Outcome outcome;
  ASSERT_EQ(manager.StartTask(std::make_shared<PLT_HttpClientTask>(
                NPT_HttpRequest("GET", NPT_HttpUrl(server.baseURL() + "/d.xml")),
                outcome.completion(), options)),
            NPT_SUCCESS);
  // The request must have arrived before the clock moves, so that the bound is tested on an
  // exchange under way.
  ASSERT_TRUE(server.waitForRequests(1));
  // Advances 9,999 of the 10,000 ms; the last millisecond below is what ends the exchange.
  clock.advance(options.boundNs - kNsPerMs);
  EXPECT_FALSE(outcome.wait(300));
  clock.advance(kNsPerMs);
  ASSERT_TRUE(outcome.wait());
  EXPECT_EQ(outcome.result, NPT_ERROR_TIMEOUT);
}

// Covers both states a task can be stopped in: one held back by a one-second delay, one started
// against a server that stays silent. Neither completion may be called.
TEST(PLT_TaskManager, StopAllTasksAbortsWaitingAndRunningTasks) {
  SilentServer silent;
  LoopbackHttpServer server;
  ManualClock clock;
  PLT_TaskManager manager(clock);
  Outcome waiting;
  Outcome running;
  ASSERT_EQ(manager.StartTask(std::make_shared<PLT_HttpClientTask>(
                                  NPT_HttpRequest("GET", NPT_HttpUrl(server.baseURL() + "/")),
                                  waiting.completion()),
                              kNsPerSec),
            NPT_SUCCESS);
  auto hung = std::make_shared<PLT_HttpClientTask>(
      NPT_HttpRequest("GET", NPT_HttpUrl(silent.baseURL() + "/desc.xml")), running.completion());
  ASSERT_EQ(manager.StartTask(hung), NPT_SUCCESS);
  EXPECT_EQ(manager.GetTaskCount(), 2u);

  // Measured on the host's clock, since the manual one stands still during the stop.
  const int64_t before = hostTimeNs();
  manager.StopAllTasks();  // returns once the hung transfer is cut (well before its 60 s time-out)
  EXPECT_LT(hostTimeNs() - before, 10 * kNsPerSec);
  // Two seconds pass the waiting task's one-second start time, so a task left in the queue would
  // now send its request.
  clock.advance(2 * kNsPerSec);
  EXPECT_FALSE(waiting.wait(200));
  EXPECT_FALSE(running.wait(0));
  EXPECT_TRUE(server.requests().empty());
  EXPECT_EQ(manager.GetTaskCount(), 0u);
  EXPECT_EQ(manager.StartTask(hung), NPT_ERROR_INVALID_STATE);
}

}  // namespace
}  // namespace kst::upnp
