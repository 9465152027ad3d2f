// The one rule for URLs in log lines: stream and proxy IDs, user information
// and query values never reach a log, whatever prints the URL.
#include "KSTNCommon/KSTNLogRedaction.h"

#include <gtest/gtest.h>

namespace kst {
namespace {

TEST(LogRedaction, URLs) {
  const struct {
    const char* url;
    const char* logged;
  } cases[] = {
      // Stream and proxy IDs, absolute or as a request target.
      {"http://10.0.0.2:8080/mirror/0123456789abcdef0123456789abcdef01234567",
       "http://10.0.0.2:8080/mirror/REDACTED"},
      {"http://10.0.0.2:8080/mirror/ws/0123abcd.ts", "http://10.0.0.2:8080/mirror/ws/REDACTED"},
      {"ws://10.0.0.2:8080/mirror/ws/0123abcd", "ws://10.0.0.2:8080/mirror/ws/REDACTED"},
      {"http://10.0.0.2:8080/hls/77aa/index.m3u8", "http://10.0.0.2:8080/hls/REDACTED/index.m3u8"},
      {"http://10.0.0.2:8080/hls_native/77aa", "http://10.0.0.2:8080/hls_native/REDACTED"},
      {"http://10.0.0.2:8081/proxy/5f5f5f5f/clip.mp4?x=1",
       "http://10.0.0.2:8081/proxy/REDACTED/clip.mp4?x=REDACTED"},
      {"/mirror/0a1b2c", "/mirror/REDACTED"},
      {"/proxy/5f5f?sig=9", "/proxy/REDACTED?sig=REDACTED"},
      {"/mirror/", "/mirror/"},
      // Only the route names an ID: the same word further on is a plain path.
      {"http://h/media/mirror/a.mp4", "http://h/media/mirror/a.mp4"},
      // User information, query values and the fragment.
      {"http://user:pw@h:8/a.mp4?token=s3cret&x=1#f",
       "http://REDACTED@h:8/a.mp4?token=REDACTED&x=REDACTED"},
      {"https://h/x?flag&k=", "https://h/x?flag&k=REDACTED"},
      {"http://h/p@x/a.mp4", "http://h/p@x/a.mp4"},
      // What is no URL stays.
      {"mirror://OurScreen", "mirror://OurScreen"},
      {"/spiegel", "/spiegel"},
      {"", ""},
      // Control characters cannot forge a line.
      {"http://h/a\nFAKE", "http://h/a\\x0aFAKE"},
  };
  for (const auto& c : cases) EXPECT_EQ(redactedURL(c.url), c.logged) << c.url;
}

TEST(LogRedaction, URLsInText) {
  const struct {
    const char* text;
    const char* logged;
  } cases[] = {
      // DIDL-Lite metadata: the resource's URL, escaped for XML.
      {"<res protocolInfo=\"http-get:*:video/mpeg:*\">http://10.0.0.2:8080/mirror/abc?a=1&amp;"
       "b=2</res>",
       "<res protocolInfo=\"http-get:*:video/mpeg:*\">http://10.0.0.2:8080/mirror/REDACTED?a="
       "REDACTED&amp;b=REDACTED</res>"},
      // A message to a TV, as JSON.
      {R"({"instruction":"LOAD","url":"HTTP://10.0.0.2:8080/mirror/ws/f00d"})",
       R"({"instruction":"LOAD","url":"HTTP://10.0.0.2:8080/mirror/ws/REDACTED"})"},
      {"SetAVTransportURI http://a/proxy/1 metadata: https://b/hls/2/x",
       "SetAVTransportURI http://a/proxy/REDACTED metadata: https://b/hls/REDACTED/x"},
      {"no URL here", "no URL here"},
      {"http://", "http://"},
  };
  for (const auto& c : cases) EXPECT_EQ(redactedURLsInText(c.text), c.logged) << c.text;
}

}  // namespace
}  // namespace kst
