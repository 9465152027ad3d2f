#include "KSTNDLNA/Server/LiveStream.h"

#include <gtest/gtest.h>

#include "KSTNCommon/KSTNLogRedaction.h"

namespace kst {
namespace {

TEST(LiveStream, OurScreenIsTheOnlyFormTheEngineAsksFor) {
  EXPECT_EQ(LiveStream::ourScreen().url(), "mirror://OurScreen");
  EXPECT_EQ(LiveStream::ourScreen(true).url(), "mirror://OurScreen?noHWEncoder=true");
  // The base stops before the question mark and the query starts after it, so neither part holds
  // the separator.
  EXPECT_EQ(LiveStream::ourScreen(true).base(), "mirror://OurScreen");
  EXPECT_EQ(LiveStream::ourScreen(true).query(), "noHWEncoder=true");
  EXPECT_EQ(LiveStream::ourScreen().query(), "");
}

TEST(LiveStream, RecognisedByItsSchemeOnly) {
  struct Case {
    const char* url;
    bool live;
  } cases[] = {
      {"mirror://OurScreen", true},
      {"mirror://screen", true},
      {"Mirror://OurScreen?alias=CAST", true},
      {"mirror:", true},
      {"http://h:8080/media/mirror.mp4", false},
      {"http://h:8080/mirror/0a1b", false},
      {"http://h/?next=mirror://OurScreen", false},
      {"file:///films/mirror.mkv", false},
      {"/films/mirror://x", false},
      {"mirrors://x", false},
      {"", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(LiveStream::isLiveStream(c.url), c.live);
  }
  const auto live = LiveStream::fromURL("mirror://OurScreen?alias=CAST#part");
  // Must be an ASSERT, since the lines below dereference the optional. The fragment "#part" ends
  // up in neither base nor query.
  ASSERT_TRUE(live);
  EXPECT_EQ(live->base(), "mirror://OurScreen");
  EXPECT_EQ(live->query(), "alias=CAST");
}

TEST(LiveStream, Routes) {
  EXPECT_EQ(LiveStream::tsPath("ab12"), "/mirror/ab12");
  EXPECT_EQ(LiveStream::webSocketPath("ab12"), "/mirror/ws/ab12");
  EXPECT_TRUE(LiveStream::isTSPathWithID("/mirror/ab12"));
  // An empty ID still matches, so a true answer does not prove that an ID is present.
  EXPECT_TRUE(LiveStream::isTSPathWithID("/mirror/"));
  EXPECT_FALSE(LiveStream::isTSPathWithID("/mirror/AB12"));
  EXPECT_FALSE(LiveStream::isTSPathWithID("/mirror/ws/ab12"));
  EXPECT_FALSE(LiveStream::isTSPathWithID("/mirror.mp4"));
  // This check also accepts the WebSocket route, so code that must tell the two apart has to ask
  // isWebSocketRequest as well.
  EXPECT_TRUE(LiveStream::isTSRequest("/mirror/ws/ab12"));
  EXPECT_TRUE(LiveStream::isWebSocketRequest("/mirror/ws/ab12?x=1"));
  EXPECT_FALSE(LiveStream::isWebSocketRequest("/mirror/ab12"));
  EXPECT_TRUE(LiveStream::isCMAFRequest("/spiegel?chunked=true"));
  EXPECT_FALSE(LiveStream::isCMAFRequest("/media/spiegel"));

  EXPECT_EQ(LiveStream::cmafURL("http://h:8080", "", false), "http://h:8080/spiegel");
  // A trailing slash on the host does not double up, and with an empty query the chunked flag
  // follows "?" directly; after alias=CAST it is joined with "&".
  EXPECT_EQ(LiveStream::cmafURL("http://h:8080/", "", true), "http://h:8080/spiegel?chunked=true");
  EXPECT_EQ(LiveStream::cmafURL("http://h:8080", "alias=CAST", true),
            "http://h:8080/spiegel?alias=CAST&chunked=true");
  EXPECT_EQ(LiveStream::cmafURL("http://h:8080", "alias=CAST", false),
            "http://h:8080/spiegel?alias=CAST");
}

// A log line shows the live routes but never the context ID that admits to the stream.
TEST(LiveStream, LogLinesHideTheContextIDOnItsRoutes) {
  const std::string host = "http://10.0.0.2:8080";
  EXPECT_EQ(redactedURL(host + LiveStream::tsPath("0a1b2c")),
            host + std::string(LiveStream::kTSRoute) + kRedacted);
  // A bare path without scheme or host must be redacted too.
  EXPECT_EQ(redactedURL(LiveStream::webSocketPath("0a1b2c")),
            std::string(LiveStream::kWebSocketRoute) + kRedacted);
  // For a mirror address the parameter name stays readable and only its value is hidden.
  EXPECT_EQ(redactedURL(LiveStream::ourScreen(true).url()),
            "mirror://OurScreen?noHWEncoder=REDACTED");
}

}  // namespace
}  // namespace kst
