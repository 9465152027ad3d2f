#include "KSTNDLNA/Server/KSTNHLSClient.h"

#include <gtest/gtest.h>

#include <set>

#include "KSTNDLNA/Server/KSTNHTTPConnection.h"
#include "KSTNModel/KSTNRendererCapabilitiesManager.h"

namespace kst {
namespace {

std::shared_ptr<KSTNHTTPConnection> connection() {
  return std::make_shared<KSTNHTTPConnection>(-1, nullptr);
}

// Everything a connection has not read yet, up to `max` bytes (one read
// stops at the end of an appended run); none when there is nothing.
std::optional<std::string> drain(KSTNHLSClientContext& context, const KSTNHTTPConnection& c,
                                 size_t max) {
  std::optional<std::string> out;
  while (!out || out->size() < max) {
    auto part = context.availableDataForConnection(c, max - (out ? out->size() : 0));
    if (!part) break;
    out = out.value_or("") + std::string(part->begin(), part->end());
  }
  return out;
}

// What a read handed out, as text; none stays none.
std::optional<std::string> text(const std::optional<SharedBytes>& bytes) {
  if (!bytes) return std::nullopt;
  return std::string(bytes->begin(), bytes->end());
}

class HLSClientTest : public ::testing::Test {
 protected:
  void TearDown() override { KSTNHLSClient::sharedClient().closeContextWithID(""); }
  KSTNHLSClient& client_ = KSTNHLSClient::sharedClient();
};

TEST_F(HLSClientTest, ContextIDsAreFortyRandomHexDigits) {
  std::set<std::string> ids;
  for (int i = 0; i < 50; ++i) {
    auto c = client_.createContextWithPlaylistURL("mirror://screen", "SonyTV");
    ASSERT_EQ(c->contextID().size(), 40u);
    EXPECT_EQ(c->contextID().find_first_not_of("0123456789abcdef"), std::string::npos);
    EXPECT_EQ(client_.contextWithID(c->contextID()), c);
    ids.insert(c->contextID());
  }
  EXPECT_EQ(ids.size(), 50u);  // same URL, same instant: still distinct
  EXPECT_EQ(client_.contextWithID("0000000000000000000000000000000000000000"), nullptr);
}

TEST_F(HLSClientTest, ClosingAnyIDClosesEveryContextAndItsConnections) {
  auto a = client_.createContextWithPlaylistURL("mirror://a", "");
  auto b = client_.createContextWithPlaylistURL("mirror://b", "");
  auto conn = connection();
  a->addConnection(conn);
  a->putData("abc");
  client_.closeContextWithID("not-an-id");
  EXPECT_EQ(client_.contextWithID(a->contextID()), nullptr);
  EXPECT_EQ(client_.contextWithID(b->contextID()), nullptr);
  EXPECT_TRUE(conn->isDead());
  EXPECT_EQ(a->bufferedLength(), 0u);
}

TEST_F(HLSClientTest, EachConnectionReadsAtItsOwnOffset) {
  for (bool reset : {false, true}) {
    SCOPED_TRACE(reset);
    KSTNHLSClientContext context("mirror://screen");
    context.setShouldResetForEachConnection(reset);
    auto first = connection(), second = connection();
    context.addConnection(first);
    context.addConnection(second);
    EXPECT_EQ(context.availableDataForConnection(*first, 100), std::nullopt);
    context.putData(std::string(5000, 'a'));
    EXPECT_EQ(context.availableDataForConnection(*first, 3000)->size(), 3000u);
    EXPECT_EQ(context.availableDataForConnection(*first, 3000)->size(), 2000u);
    context.putData("bcd");
    // A new connection starts at the live edge of the others, or at 0 with reset.
    auto data = drain(context, *second, 10000);
    ASSERT_TRUE(data);
    EXPECT_EQ(*data, reset ? std::string(5000, 'a') + "bcd" : "bcd");
    EXPECT_EQ(text(context.availableDataForConnection(*first, 2)), "bc");
    EXPECT_EQ(text(context.availableDataForConnection(*first, 2)), "d");
    EXPECT_EQ(text(context.availableDataForConnection(*first, 2)), std::nullopt);
  }
}

TEST_F(HLSClientTest, CompactionDropsDeadReadersAndBoundsLaggingOnes) {
  KSTNHLSClientContext context("mirror://screen");
  context.setCompactionLimits(/*threshold=*/1000, /*maxBacklog=*/800);
  auto reader = connection(), dead = connection();
  context.addConnection(reader);
  context.addConnection(dead);
  context.putData(std::string(600, 'x'));
  context.availableDataForConnection(*dead, 100);    // dead one stays at 100
  context.availableDataForConnection(*reader, 600);  // reader at the end
  context.putData(std::string(600, 'y'));            // 1200 now
  dead->die();
  context.putData("z");  // above the threshold: compacts to the reader's offset 600 first
  EXPECT_EQ(context.bufferedLength(), 601u);
  EXPECT_EQ(drain(context, *reader, 1000), std::string(600, 'y') + "z");

  // Every reader gone: emptied before the next append.
  KSTNHLSClientContext empty("mirror://screen");
  empty.setCompactionLimits(1000, 400);
  {
    auto gone = connection();
    empty.addConnection(gone);
    empty.putData(std::string(1200, 'x'));
    empty.availableDataForConnection(*gone, 10);
  }
  empty.putData("n");
  EXPECT_EQ(empty.bufferedLength(), 1u);

  // A live reader that stopped reading no longer holds the buffer: at most the
  // backlog stays behind the newest byte, and the laggard resumes there.
  KSTNHLSClientContext lagging("mirror://screen");
  lagging.setCompactionLimits(1000, 400);
  auto slow = connection(), fast = connection();
  lagging.addConnection(slow);
  lagging.addConnection(fast);
  lagging.putData(std::string(10, 's'));
  lagging.availableDataForConnection(*slow, 1);
  for (int i = 0; i < 50; ++i) {
    lagging.putData(std::string(100, static_cast<char>('a' + i % 26)));
    lagging.availableDataForConnection(*fast, 1000);
    EXPECT_LE(lagging.bufferedLength(), 1100u);
  }
  auto resumed = drain(lagging, *slow, 100000);
  ASSERT_TRUE(resumed);
  EXPECT_LE(resumed->size(), 1100u);
  EXPECT_EQ(resumed->back(), static_cast<char>('a' + 49 % 26));
}

TEST_F(HLSClientTest, DLNAAnswers) {
  struct Case {
    std::string alias, didl, protocolInfo;
  } cases[] = {
      {"SamsungTV", "video/mp4",
       "DLNA.ORG_PN=MPEG4_P2_SP_AAC;DLNA.ORG_OP=01;DLNA.ORG_FLAGS="
       "01700000000000000000000000000000;"},
      {"SonyTV", "video/vnd.dlna.mpeg-tts", "*"},
      {"", "video/vnd.dlna.mpeg-tts", "*"},
  };
  for (const auto& c : cases) {
    auto context = client_.createContextWithPlaylistURL("mirror://screen", c.alias);
    EXPECT_EQ(context->rendererAlias(), c.alias);
    EXPECT_EQ(context->didlContentType(), c.didl);
    EXPECT_EQ(context->protocolInfo(), c.protocolInfo);
    EXPECT_EQ(context->httpContentType(), "video/vnd.dlna.mpeg-tts");
    EXPECT_EQ(context->contentFeatures(),
              "DLNA.ORG_CI=1;DLNA.ORG_FLAGS=01300000000000000000000000000000");
  }
}

}  // namespace
}  // namespace kst
