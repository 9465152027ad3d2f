// The redirect follower against a loopback origin (allow-listed for these
// tests only); results arrive on the test's main queue.
#include "KSTNDLNA/Server/KSTNRedirectFollower.h"

#include <gtest/gtest.h>

#include "../../KSTNModel/LogCapture.h"
#include "support/LoopbackHttpServer.h"
#include "support/TestEnvironment.h"

namespace kst {
namespace {

using test::CannedResponse;
using test::RecordedRequest;

// Keeps every report in arrival order, so a test can wait until either vector fills and then check
// that the follower reported exactly once.
class Recorder : public RedirectFollowerDelegate {
 public:
  void redirectFollower(KSTNRedirectFollower&, const std::string& url) override {
    found.push_back(url);
  }
  void redirectFollower(KSTNRedirectFollower&, const Error& error) override {
    failed.push_back(error);
  }
  std::vector<std::string> found;
  std::vector<Error> failed;
};

class RedirectFollowerTest : public test::MainQueueTest {
 protected:
  // The allowance names host and port together, so it covers this origin alone; a second loopback
  // server, on another port, stays refused. RedirectsToFilesOrLoopbackFail depends on that.
  std::shared_ptr<KSTNRedirectFollower> follower(const std::string& url,
                                                 const test::LoopbackHttpServer& origin) {
    auto f = KSTNRedirectFollower::initWithURL(url);
    f->setAllowedDestinations({"127.0.0.1:" + std::to_string(origin.port())});
    return f;
  }
};

TEST_F(RedirectFollowerTest, FindsTheDestinationWithoutReadingMedia) {
  // The media body stalls after 1 MiB: a follower that read it would never report.
  auto media = std::make_shared<std::string>(64u << 20, 'v');
  test::LoopbackHttpServer origin([&](const RecordedRequest& r) {
    if (r.target == "/start") return CannedResponse{302, {{"Location", "/movie.mp4"}}};
    if (r.target == "/html")
      return CannedResponse{200,
                            {{"Content-Type", "text/html; charset=utf-8"}},
                            "<html><body>the whole page</body></html>"};
    if (r.target == "/moved") return CannedResponse{301, {{"Location", "/plain.mp3"}}};
    // The feature header is spelled in capitals here, so dlnaContentFeatures() is true only if
    // header names are matched without regard to case.
    CannedResponse c{200,
                     {{"Content-Type", r.target == "/plain.mp3" ? "audio/mpeg" : "video/mp4"},
                      {"CONTENTFEATURES.DLNA.ORG", "DLNA.ORG_OP=01"}}};
    // Responses share the one 64 MiB string instead of each holding a copy.
    c.sharedBody = media;
    c.stallAfterBytes = 1u << 20;
    return c;
  });
  // Only a 302 makes the destination temporary: /start gives true, while the 301 of /moved and the
  // two paths that answer 200 directly give false.
  const struct {
    const char* path;
    const char* destination;
    const char* type;
    bool temporary;
    bool features;
  } rows[] = {
      {"/start", "/movie.mp4", "video/mp4", true, true},
      {"/moved", "/plain.mp3", "audio/mpeg", false, true},
      {"/movie.mp4", "/movie.mp4", "video/mp4", false, true},
      {"/html", "/html", "text/html; charset=utf-8", false, false},
  };
  for (const auto& row : rows) {
    test::LogCapture log;
    auto recorder = std::make_shared<Recorder>();
    auto f = follower(origin.baseURL() + row.path, origin);
    // Passed as a std::string because the any_cast below needs that exact type; a bare literal
    // would be held as const char* and the cast would throw.
    f->resolveWithDelegate(recorder, std::string("mine"));
    // Waiting for a failure as well ends the wait as soon as the follower gives up, and the size
    // check below then fails the row.
    ASSERT_TRUE(runUntil([&] { return !recorder->found.empty() || !recorder->failed.empty(); }))
        << row.path;
    ASSERT_EQ(recorder->found.size(), 1u) << row.path;
    // The Location headers are relative, so the reported URL must have been resolved against the
    // origin: /start ends as baseURL() + "/movie.mp4".
    EXPECT_EQ(recorder->found[0], origin.baseURL() + row.destination);
    EXPECT_EQ(f->destinationURL(), origin.baseURL() + row.destination);
    EXPECT_EQ(f->contentType(), row.type);
    EXPECT_EQ(f->isDestURLTemporary(), row.temporary) << row.path;
    EXPECT_EQ(f->dlnaContentFeatures(), row.features);
    if (row.features) {
      EXPECT_EQ(f->dlnaContentFeaturesString(), "DLNA.ORG_OP=01");
    }
    EXPECT_EQ(std::any_cast<std::string>(f->userData()), "mine");
    // A text body, unlike media, is read and logged whole. The capture is new for each row, so the
    // match can't come from an earlier one.
    if (std::string(row.path) == "/html") {
      EXPECT_TRUE(
          log.contains("redirect follower payload:\n<html><body>the whole page</body></html>"));
    }
  }
  // The first request is the one for /start, so these headers must already be on the initial
  // request, before any redirect.
  const auto first = origin.requests().front();
  EXPECT_EQ(first.header("getcontentFeatures.dlna.org"), "1");
  EXPECT_EQ(first.header("transferMode.dlna.org"), "Streaming");
  EXPECT_EQ(first.header("proxied"), "YES");
  EXPECT_EQ(first.header("User-Agent"), KSTNRedirectFollower::kDefaultUserAgent);
}

TEST_F(RedirectFollowerTest, SilentServerFailsWithinTheTimeOutAndTheBlockHearsIt) {
  test::SilentServer silent;
  auto f = KSTNRedirectFollower::initWithURL(silent.baseURL() + "/x");
  f->setAllowedDestinations({"127.0.0.1:" + std::to_string(silent.port())});
  f->setTimeouts(1000, 1);
  bool called = false;
  // Starts with a value, so that finding it empty proves the block was handed no URL.
  std::optional<std::string> destination = "unset";
  f->resolveWithBlock(
      [&](KSTNRedirectFollower&, const std::optional<std::string>& url) {
        called = true;
        destination = url;
      },
      {});
  ASSERT_TRUE(runUntil([&] { return called; }, 10'000));
  EXPECT_FALSE(destination);
  // The block receives only the URL; the reason for the failure is read from the follower.
  ASSERT_TRUE(f->error());
}

TEST_F(RedirectFollowerTest, RedirectsToFilesOrLoopbackFail) {
  test::LoopbackHttpServer other;
  test::LoopbackHttpServer origin([&](const RecordedRequest& r) {
    if (r.target == "/file") return CannedResponse{302, {{"Location", "file:///etc/passwd"}}};
    // Same host as the origin but a different port, so not on the allow-list.
    return CannedResponse{302, {{"Location", other.baseURL() + "/x"}}};
  });
  for (const char* path : {"/file", "/loopback"}) {
    auto recorder = std::make_shared<Recorder>();
    auto f = follower(origin.baseURL() + path, origin);
    f->resolveWithDelegate(recorder, {});
    ASSERT_TRUE(runUntil([&] { return !recorder->found.empty() || !recorder->failed.empty(); }));
    EXPECT_TRUE(recorder->found.empty()) << path;
    EXPECT_EQ(recorder->failed.size(), 1u) << path;
  }
  // Failing isn't enough: the refusal must come before any request reaches the other server.
  EXPECT_TRUE(other.requests().empty());
}

}  // namespace
}  // namespace kst
