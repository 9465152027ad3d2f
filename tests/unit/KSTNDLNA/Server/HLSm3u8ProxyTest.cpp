// Wrapping remote URLs into signed "/hlswrapper/" URLs, reading them back,
// the playlist rewrite and the cross-origin probe.
#include <gtest/gtest.h>

#include "KSTNCommon/KSTNBase64.h"
#include "KSTNDLNA/Server/HLSm3u8Proxy.h"
#include "KSTNDLNA/Server/KSTNHLSClient.h"
#include "support/LoopbackHttpServer.h"

namespace kst {
namespace {

const std::string kServer = "http://192.0.2.1:8080";

// Each URL must survive the round trip unchanged, while the visible name is the last path segment
// in lower case, or data.ts when the path has none. The name is for show; the remote URL is read
// back from src and checked against sig.
TEST(HLSm3u8ProxyTest, WrappedURLsReadBackOnlyWhenSigned) {
  struct Case {
    std::string remote;
    std::string name;
  };
  const Case cases[] = {
      {"http://media.example.com/live/Index.M3U8", "index.m3u8"},
      {"https://media.example.com", "data.ts"},
      {"https://media.example.com/", "data.ts"},
      // Base64 of this one holds "+" and "/", which must survive the query.
      {"http://media.example.com/a/Seg~1.ts?t=%3E%3E%3E%3F%3F&x=1&y=~~~", "seg~1.ts"},
  };
  for (const Case& c : cases) {
    const std::string local = HLSm3u8Proxy::encodeToLocalURL(c.remote, false, kServer);
    EXPECT_EQ(local.rfind(kServer + "/hlswrapper/" + c.name + "?src=", 0), 0u) << local;
    EXPECT_NE(local.find("&sig=" + HLSm3u8Proxy::signature(c.remote)), std::string::npos);
    EXPECT_EQ(HLSm3u8Proxy::decodeTORemoteURL(local), c.remote) << local;
    // Both characters occur in Base64 but have to be percent-encoded in the query, where a plain
    // "+" may be read as a space.
    EXPECT_EQ(local.find_first_of("+/", local.find('?')), std::string::npos) << local;
    // The route sees path and query only.
    EXPECT_EQ(HLSm3u8Proxy::decodeTORemoteURL(local.substr(kServer.size())), c.remote);
  }
  EXPECT_EQ(HLSm3u8Proxy::encodeToLocalURL(cases[0].remote, false, kServer)
                .find(kServer + "/hlswrapper/index.m3u8?src=" +
                      std::string("aHR0cDovL21lZGlhLmV4YW1wbGUuY29tL2xpdmUvSW5kZXguTTNVOA%3D%3D")),
            0u);

  const std::string origin = "http://media.example.com/live.m3u8";
  const std::string good = HLSm3u8Proxy::encodeToLocalURL(origin, false, kServer);
  const std::string base64 = KSTNBase64::encode(origin);
  // The signature with its first hex digit changed to another.
  std::string wrong = HLSm3u8Proxy::signature(origin);
  // Picking between two digits guarantees a change whatever the first digit was, so the signature
  // keeps its length and is wrong in one place.
  wrong[0] = wrong[0] == '0' ? '1' : '0';
  // The cut URL loses the last character of its signature. The file URL carries a correct
  // signature, so it is refused for its scheme and not for the signing.
  const std::string refused[] = {
      "/hlswrapper/x?src=" + base64,                                          // unsigned
      "/hlswrapper/x?src=" + base64 + "&sig=" + wrong,                        // wrong
      good.substr(kServer.size(), good.size() - kServer.size() - 1),          // cut
      "/hlswrapper/x",                                                        // no query
      "/hlswrapper/passwd?src=" + KSTNBase64::encode("file:///etc/passwd") +  // not http(s)
          "&sig=" + HLSm3u8Proxy::signature("file:///etc/passwd"),
  };
  for (const std::string& uri : refused) EXPECT_FALSE(HLSm3u8Proxy::decodeTORemoteURL(uri)) << uri;
}

// Relative URIs resolve against the playlist's own directory, so video/720.m3u8 becomes
// /hls/video/720.m3u8 before it is wrapped. The skd key URI passes through untouched. The rewrite
// also ends lines with a bare newline, drops the empty line and the indentation, and normalises
// the spaced lower-case attribute to URI=.
TEST(HLSm3u8ProxyTest, ThePlaylistRewritePointsEveryURIBack) {
  const std::string remote = "http://media.example.com/hls/master.m3u8";
  const std::string text =
      "#EXTM3U\r\n"
      "\n"
      "#EXT-X-MEDIA:TYPE=AUDIO,GROUP-ID=\"aud\",NAME=\"en\",uri = \"audio/en.m3u8\"\n"
      "#EXT-X-KEY:METHOD=SAMPLE-AES,URI=\"skd://key-id\"\n"
      "#EXT-X-STREAM-INF:BANDWIDTH=1000,AUDIO=\"aud\"\n"
      "  video/720.m3u8\n"
      "https://cdn.example.com/seg1.ts\n";
  auto wrap = [&](const std::string& url) {
    return HLSm3u8Proxy::encodeToLocalURL(url, false, kServer);
  };
  EXPECT_EQ(HLSm3u8Proxy::rewritePlaylist(text, remote, kServer),
            "#EXTM3U\n"
            "#EXT-X-MEDIA:TYPE=AUDIO,GROUP-ID=\"aud\",NAME=\"en\",URI=\"" +
                wrap("http://media.example.com/hls/audio/en.m3u8") +
                "\"\n"
                "#EXT-X-KEY:METHOD=SAMPLE-AES,URI=\"skd://key-id\"\n"
                "#EXT-X-STREAM-INF:BANDWIDTH=1000,AUDIO=\"aud\"\n" +
                wrap("http://media.example.com/hls/video/720.m3u8") + "\n" +
                wrap("https://cdn.example.com/seg1.ts") + "\n");
}

TEST(HLSm3u8ProxyTest, AMarkedURLStaysOnlyWhenItsServerAllowsEveryOrigin) {
  // Atomic, because the test changes it while the server's handler may read it on another thread.
  std::atomic<bool> allowAll{false};
  test::LoopbackHttpServer server([&](const test::RecordedRequest& r) {
    test::CannedResponse answer(200);
    if (r.method == "OPTIONS" && allowAll) answer.headers = {{"Access-Control-Allow-Origin", "*"}};
    return answer;
  });
  // The loopback server has to be listed as an allowed destination for the probe to reach it. The
  // setting is static, so the end of the test resets it.
  KSTNHLSClient::setAllowedDestinations({"127.0.0.1:" + std::to_string(server.port())});
  const std::string marked = server.baseURL() + "/KSTNNoProxy/live.m3u8";
  const std::string plain = server.baseURL() + "/live.m3u8";

  EXPECT_NE(HLSm3u8Proxy::encodeToLocalURL(marked, true, kServer), marked);
  allowAll = true;
  // The same URL was wrapped a moment ago, so this result requires a new probe instead of a
  // remembered answer.
  EXPECT_EQ(HLSm3u8Proxy::encodeToLocalURL(marked, true, kServer), marked);
  const size_t probes = server.requests().size();
  EXPECT_NE(HLSm3u8Proxy::encodeToLocalURL(plain, true, kServer), plain);
  EXPECT_EQ(server.requests().size(), probes);  // no probe without the marker
  // Two marked URLs were encoded, one probe each at least. The assertion is fatal because the
  // lines below index the first request.
  ASSERT_GE(probes, 2u);
  EXPECT_EQ(server.requests()[0].method, "OPTIONS");
  EXPECT_EQ(server.requests()[0].header("Access-Control-Request-Method"), "GET");
  EXPECT_FALSE(server.requests()[0].header("Origin").empty());
  KSTNHLSClient::setAllowedDestinations({});
}

}  // namespace
}  // namespace kst
