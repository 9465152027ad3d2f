#include "platform/HttpClient.h"

#include <gtest/gtest.h>

#include "support/LoopbackHttpServer.h"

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
  req.body = std::string("\0binary\xff", 8);
  auto r = HttpClient::perform(req);
  ASSERT_TRUE(r.ok()) << r.error().describe();
  EXPECT_EQ(r->status, 201);
  EXPECT_EQ(r->header("x-echo"), "yes");
  EXPECT_EQ(r->body, "body:" + req.body);
  ASSERT_EQ(server.requests().size(), 1u);
  EXPECT_EQ(server.requests()[0].target, "/upload?x=1");
  EXPECT_EQ(server.requests()[0].header("Content-Length"), "8");
}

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
  EXPECT_NE(r->localPort, 0);
}

TEST(HttpClientTest, HungPeerTimesOutOrIsAborted) {
  test::SilentServer silent;
  HttpRequest timed;
  timed.url = silent.baseURL() + "/";
  timed.timeoutMs = 200;
  auto r = HttpClient::perform(timed);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().code, HttpClient::kErrorTimedOut);

  std::atomic<bool> abort{true};
  HttpRequest aborted;
  aborted.url = silent.baseURL() + "/";
  aborted.abort = &abort;
  r = HttpClient::perform(aborted);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().code, HttpClient::kErrorAborted);
}

}  // namespace
}  // namespace kst
