/*
 * Runs HttpClient against real servers on the loopback interface, in its two forms. perform blocks
 * and returns either a response or an error, so those tests read the result directly. stream
 * reports through handlers while the test thread waits, so whatever the handlers write is guarded
 * by a mutex, mostly that of StreamLog, and read only under it. The streaming tests start the
 * server and the network thread first, then the transfer, then wait for an end, a pause or an
 * amount of data before they check anything. The last tests cover which destinations a request may
 * reach.
 */
#include "platform/HttpClient.h"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <condition_variable>
#include <thread>

#include <gtest/gtest.h>

#include "support/LoopbackHttpServer.h"
#include "support/NetworkThread.h"
#include "support/WaitUntil.h"

namespace kst {
namespace {

TEST(HttpClientTest, PostsAndReadsTheAnswer) {
  test::LoopbackHttpServer server([](const test::RecordedRequest& r) {
    return test::CannedResponse{201, {{"X-Echo", r.header("X-Test")}}, "body:" + r.body};
  });
  HttpRequest req;
  req.method = "POST";
  req.url = server.baseURL() + "/upload?x=1";
  req.headers = {{"X-Test", "yes"}, {"Content-type", "application/octet-stream"}};
  // The length is given because the body starts with a zero byte, at which a plain C string would
  // end. All 8 bytes, the 0xff included, must arrive and come back unchanged.
  req.body = std::string("\0binary\xff", 8);
  auto r = HttpClient::perform(req);
  ASSERT_TRUE(r.ok()) << r.error().describe();
  EXPECT_EQ(r->status, 201);
  // The server sends X-Echo, so the lookup has to ignore case.
  EXPECT_EQ(r->header("x-echo"), "yes");
  EXPECT_EQ(r->body, "body:" + req.body);
  ASSERT_EQ(server.requests().size(), 1u);
  EXPECT_EQ(server.requests()[0].target, "/upload?x=1");
  EXPECT_EQ(server.requests()[0].header("Content-Length"), "8");
}

// The scheme is checked on the first URL and again on a redirect's target; otherwise a web server
// could send the client to a local file.
TEST(HttpClientTest, RefusesOtherSchemesAndRedirectsToThem) {
  HttpRequest file;
  file.url = "file:///etc/passwd";
  EXPECT_FALSE(HttpClient::perform(file).ok());

  test::LoopbackHttpServer server([](const test::RecordedRequest&) {
    return test::CannedResponse{302, {{"Location", "file:///etc/passwd"}}, ""};
  });
  HttpRequest redirected;
  redirected.url = server.baseURL() + "/r";
  auto r = HttpClient::perform(redirected);
  EXPECT_FALSE(r.ok());
}

// A body over the limit fails the whole request with its own error code; the caller does not get
// the first 1000 bytes as if they were the answer.
TEST(HttpClientTest, CapsTheResponseBody) {
  test::LoopbackHttpServer server([](const test::RecordedRequest&) {
    return test::CannedResponse{200, {}, std::string(100'000, 'x')};
  });
  HttpRequest req;
  req.url = server.baseURL() + "/big";
  req.maxResponseBytes = 1000;
  auto r = HttpClient::perform(req);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().code, HttpClient::kErrorBodyTooLarge);
}

TEST(HttpClientTest, ConnectionRefusedIsAnError) {
  HttpRequest req;
  req.url = "http://127.0.0.1:1/";
  // Bounds the test on a system that drops the connection attempt instead of refusing it.
  req.connectTimeoutMs = 2000;
  auto r = HttpClient::perform(req);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().domain, HttpClient::kErrorDomain);
}

TEST(HttpClientTest, ReportsBothEndsOfTheConnection) {
  test::LoopbackHttpServer server;
  HttpRequest req;
  req.url = server.baseURL() + "/";
  auto r = HttpClient::perform(req);
  ASSERT_TRUE(r.ok()) << r.error().describe();
  EXPECT_EQ(r->remoteAddress, "127.0.0.1");
  EXPECT_EQ(r->remotePort, server.port());
  EXPECT_EQ(r->localAddress, "127.0.0.1");
  // The system picks the local port, so all that can be asked is that one was reported.
  EXPECT_NE(r->localPort, 0);
}

// The peer never answers, so perform can return only through its own limits. The two ways out must
// stay distinguishable by their codes.
TEST(HttpClientTest, HungPeerTimesOutOrIsAborted) {
  test::SilentServer silent;
  HttpRequest timed;
  timed.url = silent.baseURL() + "/";
  timed.timeoutMs = 200;
  auto r = HttpClient::perform(timed);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().code, HttpClient::kErrorTimedOut);

  // The flag is already set when the call starts. The request holds only a pointer to it, so it
  // has to outlive the call; a local is enough as perform blocks.
  std::atomic<bool> abort{true};
  HttpRequest aborted;
  aborted.url = silent.baseURL() + "/";
  aborted.abort = &abort;
  r = HttpClient::perform(aborted);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().code, HttpClient::kErrorAborted);
}

using test::NetworkThread;

// What a streaming transfer reported, waited on with a deadline.
struct StreamLog {
  // Guards all the fields below: the handlers write them during the transfer, and the test thread
  // reads them.
  std::mutex mutex;
  std::condition_variable cv;
  std::vector<std::pair<long, std::string>> redirects;
  std::optional<HttpResponse> head;
  std::string body;
  // Counts the piece answered Stop as well. dataCallsAtStop keeps the count at that moment, so the
  // two differ if another piece follows; with no pieces at all both stay 0.
  size_t dataCalls = 0;
  size_t dataCallsAtStop = 0;
  // A count beside the flag, so that a second call of onEnd shows up.
  int ends = 0;
  bool ended = false;
  std::optional<Error> error;

  // atHead answers the head; a body piece that takes the body to stopAtBytes
  // or beyond is answered Stop (and not kept).
  HttpStreamHandlers handlers(HttpStreamAction atHead = HttpStreamAction::Continue,
                              std::optional<size_t> stopAtBytes = std::nullopt) {
    // The handlers keep a bare pointer to this log, so it has to outlive every call they may get.
    HttpStreamHandlers h;
    h.onRedirect = [this](long status, const std::string& location) {
      std::lock_guard lock(mutex);
      redirects.emplace_back(status, location);
    };
    h.onHead = [this, atHead](const HttpResponse& r) {
      std::lock_guard lock(mutex);
      head = r;
      return atHead;
    };
    h.onData = [this, stopAtBytes](const char* data, size_t size) {
      std::lock_guard lock(mutex);
      ++dataCalls;
      // The refused piece is not appended, so the body stays below stopAtBytes. With a limit of 1
      // the first piece that holds data stops the transfer and the body stays empty.
      if (stopAtBytes && body.size() + size >= *stopAtBytes) {
        dataCallsAtStop = dataCalls;
        return HttpStreamAction::Stop;
      }
      body.append(data, size);
      return HttpStreamAction::Continue;
    };
    h.onEnd = [this](std::optional<Error> e) {
      std::lock_guard lock(mutex);
      ++ends;
      ended = true;
      error = std::move(e);
      cv.notify_all();
    };
    return h;
  }
  // Returns false if the deadline passes first. The predicate is checked before waiting, so an end
  // that came earlier is not missed.
  bool waitEnded(int ms = 10'000) {
    std::unique_lock lock(mutex);
    return cv.wait_for(lock, std::chrono::milliseconds(ms), [this] { return ended; });
  }
};

// Fills the body so that lost or swapped pieces change it. i * 7 alone would repeat every 256
// bytes; i / 251 shifts the pattern, so byte 0 is 0 but byte 256 is (1792 + 1) & 0xff = 1.
std::shared_ptr<const std::string> patternBody(size_t size) {
  auto s = std::make_shared<std::string>(size, '\0');
  for (size_t i = 0; i < size; ++i) (*s)[i] = static_cast<char>((i * 7 + i / 251) & 0xff);
  return s;
}

TEST(HttpClientStreamTest, FollowsRedirectsThenHandsOverHeadAndBody) {
  auto body = patternBody(3u << 20);
  test::LoopbackHttpServer server([&](const test::RecordedRequest& r) {
    if (r.target == "/first") return test::CannedResponse{302, {{"Location", "/second"}}, ""};
    return test::rangeResponse(r, body, "video/mp4");
  });
  NetworkThread network;
  StreamLog log;
  HttpRequest req;
  req.url = server.baseURL() + "/first";
  req.timeoutMs = 0;
  auto stream = HttpClient::stream(network.io(), req, log.handlers());
  ASSERT_TRUE(log.waitEnded());
  std::lock_guard lock(log.mutex);
  // The message after << is evaluated only when the check fails, which is when there is an error
  // to describe.
  EXPECT_FALSE(log.error) << log.error->describe();
  ASSERT_EQ(log.redirects.size(), 1u);
  EXPECT_EQ(log.redirects[0].first, 302);
  // The server sent the relative /second; the handler gets it resolved against the URL that
  // redirected.
  EXPECT_EQ(log.redirects[0].second, server.baseURL() + "/second");
  ASSERT_TRUE(log.head);
  EXPECT_EQ(log.head->status, 200);
  EXPECT_EQ(log.head->header("content-type"), "video/mp4");
  EXPECT_EQ(log.head->effectiveUrl, server.baseURL() + "/second");
  // Compared as a bool so that a failure does not print megabytes of body.
  EXPECT_TRUE(log.body == *body);
}

// A handler that answers Stop cuts the transfer off: nothing more is read and
// the caller hears the end, as an error, once.
struct StopCase {
  // Becomes the last part of the test's name, where GoogleTest accepts only letters, digits and
  // underscores.
  const char* name;
  HttpStreamAction atHead;
  std::optional<size_t> stopAtBytes;
};

void PrintTo(const StopCase& c, std::ostream* os) { *os << c.name; }

class HttpClientStopTest : public ::testing::TestWithParam<StopCase> {};

TEST_P(HttpClientStopTest, CutOffTransferEndsWithTheStoppedError) {
  const StopCase& c = GetParam();
  // Far larger than the largest cut, 1 MiB, so the transfer is still incomplete when Stop is
  // answered.
  auto body = patternBody(8u << 20);
  test::LoopbackHttpServer server(
      [&](const test::RecordedRequest& r) { return test::rangeResponse(r, body, "video/mp4"); });
  NetworkThread network;
  StreamLog log;
  HttpRequest req;
  req.url = server.baseURL() + "/movie";
  auto stream = HttpClient::stream(network.io(), req, log.handlers(c.atHead, c.stopAtBytes));
  ASSERT_TRUE(log.waitEnded());
  std::lock_guard lock(log.mutex);
  EXPECT_EQ(log.ends, 1);
  ASSERT_TRUE(log.error);
  EXPECT_EQ(log.error->domain, HttpClient::kErrorDomain);
  EXPECT_EQ(log.error->code, HttpClient::kErrorStopped);
  ASSERT_TRUE(log.head);
  EXPECT_EQ(log.head->status, 200);
  // No piece after the one answered Stop (none at all after a head answered Stop).
  EXPECT_EQ(log.dataCalls, log.dataCallsAtStop);
  // The case without a byte limit stops at the head, and a limit of 1 there demands an empty body.
  EXPECT_LT(log.body.size(), c.stopAtBytes.value_or(1));
}

INSTANTIATE_TEST_SUITE_P(
    Cuts, HttpClientStopTest,
    ::testing::Values(StopCase{"AtTheHead", HttpStreamAction::Stop, {}},
                      StopCase{"AtTheFirstPiece", HttpStreamAction::Continue, size_t{1}},
                      StopCase{"PastOneMebibyte", HttpStreamAction::Continue, size_t{1} << 20}),
    [](const auto& info) { return std::string(info.param.name); });

// Pause means that the piece was not taken: the client has to keep it and hand it over again after
// resume. The handler does not append it, so if it were dropped the body would lack its beginning,
// and if it came twice the body would be too long.
TEST(HttpClientStreamTest, PausedTransferResumesWithTheKeptPiece) {
  auto body = patternBody(2u << 20);
  test::LoopbackHttpServer server(
      [&](const test::RecordedRequest& r) { return test::rangeResponse(r, body, "audio/mpeg"); });
  NetworkThread network;
  std::mutex mutex;
  std::condition_variable cv;
  std::string received;
  bool paused = false, ended = false;
  HttpStreamHandlers h;
  h.onData = [&](const char* data, size_t size) {
    std::lock_guard lock(mutex);
    // Only the very first call pauses; without the flag the piece would be refused again each time
    // it came back.
    if (!paused && received.empty()) {
      paused = true;  // the first piece is refused once and must come again
      cv.notify_all();
      return HttpStreamAction::Pause;
    }
    received.append(data, size);
    return HttpStreamAction::Continue;
  };
  h.onEnd = [&](const std::optional<Error>& e) {
    std::lock_guard lock(mutex);
    EXPECT_FALSE(e);
    ended = true;
    cv.notify_all();
  };
  HttpRequest req;
  req.url = server.baseURL() + "/song";
  auto stream = HttpClient::stream(network.io(), req, std::move(h));
  {
    std::unique_lock lock(mutex);
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(10), [&] { return paused; }));
    EXPECT_TRUE(received.empty());
  }
  // Called after the lock is released, since onData needs the mutex to take the piece when it
  // returns.
  stream->resume();
  std::unique_lock lock(mutex);
  ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(10), [&] { return ended; }));
  EXPECT_TRUE(received == *body);
}

TEST(HttpClientStreamTest, CancelFromAnotherThreadEndsTheCalls) {
  auto body = patternBody(8u << 20);
  test::LoopbackHttpServer server([&](const test::RecordedRequest& r) {
    auto c = test::rangeResponse(r, body, "video/mp4");
    // The server holds back the remaining 7 MiB, so the transfer can neither finish by itself nor
    // pass 1 MiB before the cancel.
    c.stallAfterBytes = 1u << 20;
    return c;
  });
  NetworkThread network;
  StreamLog log;
  HttpRequest req;
  req.url = server.baseURL() + "/movie";
  auto stream = HttpClient::stream(network.io(), req, log.handlers());
  test::waitUntil(
      [&] {
        std::lock_guard lock(log.mutex);
        return log.body.size() >= (1u << 20);
      },
      5 * kNsPerSec);
  stream->cancel();
  // Leaves time for a late call to arrive; without the pause the checks could pass before it did.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  std::lock_guard lock(log.mutex);
  EXPECT_EQ(log.body.size(), 1u << 20);
  // Unlike a transfer answered Stop, a cancelled one does not report an end, so the caller must
  // not wait for onEnd after cancel.
  EXPECT_FALSE(log.ended);
}

// Loopback, unspecified, link-local and multicast addresses are restricted, private LAN ones are
// not, as devices on the home network must stay reachable. An IPv4 address mapped into IPv6 is
// judged by the IPv4 part, and text that does not parse counts as restricted.
TEST(HttpClientDestinationTest, RestrictedAddresses) {
  const struct {
    const char* address;
    bool restricted;
  } cases[] = {
      {"127.0.0.1", true},
      {"127.1.2.3", true},
      {"0.0.0.0", true},
      {"169.254.1.1", true},
      {"224.0.0.251", true},
      {"239.255.255.250", true},
      {"::1", true},
      {"::", true},
      {"fe80::1", true},
      {"ff02::c", true},
      {"::ffff:127.0.0.1", true},
      {"not an address", true},
      {"192.168.1.20", false},
      {"10.0.0.1", false},
      {"93.184.216.34", false},
      {"2001:db8::1", false},
      {"::ffff:192.168.1.2", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(HttpClient::isRestrictedAddress(c.address), c.restricted) << c.address;
}

TEST(HttpClientDestinationTest, LoopbackIsRefusedUnlessAllowListedOnEveryHop) {
  test::LoopbackHttpServer other;
  test::LoopbackHttpServer origin([&](const test::RecordedRequest& r) {
    if (r.target == "/away")
      return test::CannedResponse{302, {{"Location", other.baseURL() + "/x"}}, ""};
    return test::CannedResponse{200, {{"Content-Type", "text/plain"}}, "fine"};
  });
  // An entry names host and port together, so allowing this server does not open the other one on
  // the same host.
  const std::string allowed = "127.0.0.1:" + std::to_string(origin.port());

  HttpRequest refused;
  refused.url = origin.baseURL() + "/ok";
  refused.restrictDestinations = true;
  auto r = HttpClient::perform(refused);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().code, HttpClient::kErrorDestinationRefused);
  // The refusal comes before anything is sent, not after an answer has been read.
  EXPECT_TRUE(origin.requests().empty());

  // A copy that still has restrictDestinations set, so the list alone makes the difference.
  HttpRequest listed = refused;
  listed.allowedDestinations = {allowed};
  r = HttpClient::perform(listed);
  ASSERT_TRUE(r.ok()) << r.error().describe();
  EXPECT_EQ(r->body, "fine");

  // The redirect's hop to another loopback port is checked too.
  HttpRequest redirected = listed;
  redirected.url = origin.baseURL() + "/away";
  r = HttpClient::perform(redirected);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().code, HttpClient::kErrorDestinationRefused);
  EXPECT_TRUE(other.requests().empty());

  // The streaming form applies the same check and reports the refusal through onEnd, without a
  // head.
  NetworkThread network;
  StreamLog log;
  auto stream = HttpClient::stream(network.io(), refused, log.handlers());
  ASSERT_TRUE(log.waitEnded());
  std::lock_guard lock(log.mutex);
  ASSERT_TRUE(log.error);
  EXPECT_EQ(log.error->code, HttpClient::kErrorDestinationRefused);
  EXPECT_FALSE(log.head);
  EXPECT_EQ(origin.requests().size(), 2u);  // only the two allowed requests above
}

}  // namespace
}  // namespace kst
