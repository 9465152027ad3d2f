/*
 * Drives a running HTTP server over loopback and checks status lines, headers, bodies and whether
 * the connection stays open. Most tests put files under the server's document root, ask for them
 * with curl or a raw socket, and compare the answer byte for byte; the raw client is used where
 * connection reuse, pipelining or the client's address matters. The current renderer, set through
 * environment_, changes the headers, so tests choose it before they send a request. The last tests
 * build servers of their own to check the choice of port and the URL that follows the LAN address.
 */
#include "KSTNDLNA/Server/KSTNHTTPFileResponse.h"
#include "KSTNDLNA/Server/KSTNHTTPServer.h"

#include <fcntl.h>
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/stat.h>

#include <cerrno>

#include <thread>

#include "KSTNCommon/AppDelegate.h"
#include "KSTNCommon/KSTNNotifications.h"
#include "ServerTestSupport.h"
#include "platform/NotificationCenter.h"
#include "platform/Paths.h"
#include "support/WaitUntil.h"

namespace kst::test {
namespace {

// The header block of a curl answer, with the Date value blanked.
std::string headBlock(const std::string& curlOutput) {
  // The + 4 keeps the blank line in the block. If there is none, npos + 4 wraps to 3, and the
  // three bytes left match no expected head.
  return blankDate(curlOutput.substr(0, curlOutput.find("\r\n\r\n") + 4));
}

// The head is compared as a whole, so the order and spelling of the headers count, and an added
// Content-Length would fail too.
TEST_F(ServerTest, PingAnswersWithTheExactHeadersAndClosesAfterTheBody) {
  auto r = curl("-D - " + base_ + "/ping");
  EXPECT_EQ(headBlock(r.output),
            "HTTP/1.1 200 OK\r\n"
            "Access-Control-Allow-Origin: *\r\n"
            "Accept-Ranges: bytes\r\n"
            "transferMode.dlna.org: Streaming\r\n"
            "Connection: Keep-Alive\r\n"
            "Date: *\r\n"
            "\r\n");
  EXPECT_EQ(r.output.substr(r.output.find("\r\n\r\n") + 4), "pong");

  // Without a length the body ends with the connection.
  RawClient client(server_->port());
  client.send("GET /ping HTTP/1.1\r\nHost: x\r\n\r\n");
  // Asks for far more than the answer holds, so the end of the connection is what ends the body.
  std::string all = client.read(1 << 20);
  EXPECT_TRUE(client.eof());
  EXPECT_TRUE(all.ends_with("\r\n\r\npong"));
}

TEST_F(ServerTest, RokuGetsContentLengthAndKeepsTheConnection) {
  environment_->setRokuSupport(true);
  environment_->setAlias("RokuTV", 4);
  RawClient client(server_->port());
  client.send("GET /ping HTTP/1.1\r\nHost: x\r\n\r\n");
  const std::string head = client.readHead();
  EXPECT_NE(head.find("Access-Control-Allow-Origin: *\r\nContent-Length: 4\r\n"), std::string::npos)
      << head;
  // Reads just the four bytes announced, since the connection stays open and no end of stream
  // marks the body's end.
  EXPECT_EQ(client.read(4), "pong");

  // A Roku that is not the current renderer's type gets no length.
  environment_->setAlias("SonyTV", 1);
  auto r = curl("-D - " + base_ + "/ping");
  EXPECT_EQ(r.output.find("Content-Length"), std::string::npos);
}

TEST_F(ServerTest, FixedRoutesAndErrors) {
  struct Case {
    // A value starting with "-" is passed to curl as it stands and must bring its own URL; any
    // other is a path appended to base_.
    std::string args;
    std::string expectStatusLine;
    std::string expectInHead;
    std::string expectBody;
  } cases[] = {
      {"/dash_streaming", "HTTP/1.1 200 OK", "Content-type: application/dash+xml\r\n", "<MPD"},
      {"/kestrov_streaming", "HTTP/1.1 200 OK", "Content-type: application/vnd.apple.mpegurl\r\n",
       "#EXTM3U\n#EXT-X-VERSION:3\n#EXT-X-TARGETDURATION:0\n#EXT-X-ENDLIST"},
      {"/thinstream/1528495bps/3.ts", "HTTP/1.1 404 Not Found", "Content-Length: 0\r\n", ""},
      {"/hls/0123456789abcdef0123456789abcdef01234567", "HTTP/1.1 404 Not Found", "", ""},
      {"/mirror/0123456789abcdef0123456789abcdef01234567", "HTTP/1.1 404 Not Found", "", ""},
      {"/no/such/file.mp4", "HTTP/1.1 404 Not Found", "", ""},
      {"-X POST " + base_ + "/ping", "HTTP/1.1 405 Method Not Allowed", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args);
    auto r = curl("-D - " + (c.args.starts_with("-") ? c.args : base_ + c.args));
    EXPECT_TRUE(r.output.starts_with(c.expectStatusLine + "\r\n")) << r.output;
    EXPECT_NE(r.output.find(c.expectInHead), std::string::npos) << r.output;
    // An empty expectation is found at position 0 of any string, so rows with "" check just the
    // status line.
    EXPECT_NE(r.output.find(c.expectBody), std::string::npos) << r.output;
  }
}

TEST_F(ServerTest, OversizedAndMalformedRequestsAreRefusedAndTheServerGoesOn) {
  struct Case {
    std::string request;
    std::string status;
  } cases[] = {
      {"GET /ping HTTP/1.1\r\nX: " + std::string(20000, 'a') + "\r\n\r\n", "431"},
      {[] {
         // 150 headers of at most nine bytes each come to under 1,400 bytes, so it is their number
         // that is refused here, not their size as in the row above.
         std::string r = "GET /ping HTTP/1.1\r\n";
         for (int i = 0; i < 150; ++i) r += "X" + std::to_string(i) + ": 1\r\n";
         return r + "\r\n";
       }(),
       "431"},
      {"POST /ping HTTP/1.1\r\nContent-Length: 2000000\r\n\r\n", "413"},
      {"GARBAGE\r\n\r\n", "400"},
      {"GET /ping HTTP/1.1\r\nContent-Length: x\r\n\r\n", "400"},
      {"GET /ping HTTP/1.1\r\nTransfer-Encoding: gzip, chunked\r\n\r\n0\r\n\r\n", "400"},
  };
  for (const auto& c : cases) {
    RawClient client(server_->port());
    // The request with a Content-Length of 2,000,000 sends no body at all: the 413 must come from
    // the declared length, without waiting for the bytes.
    client.send(c.request);
    EXPECT_TRUE(client.readHead().starts_with("HTTP/1.1 " + c.status + " ")) << c.status;
  }
  // A fresh connection after all the refusals shows that none of them took the server down.
  EXPECT_EQ(curl(base_ + "/ping").output, "pong");
}

TEST_F(ServerTest, KeepAliveServesPipelinedRequestsInOrder) {
  // Answers with a length keep the connection: two 206 answers on one socket.
  const auto root = server_->documentRoot();
  paths::writeFileAtomically(root / "ten.bin", "0123456789");
  RawClient client(server_->port());
  // Both requests go out in one send, so the second may already be with the server while it
  // answers the first; it must be kept and not thrown away with the first request's input.
  client.send(
      "GET /ten.bin HTTP/1.1\r\nRange: bytes=0-3\r\n\r\nGET /ten.bin HTTP/1.1\r\nRange: "
      "bytes=6-\r\n\r\n");
  std::string first = client.readHead();
  EXPECT_NE(first.find("Content-Range: bytes 0-3/10\r\n"), std::string::npos) << first;
  // Reading exactly four bytes leaves the socket at the start of the second head. A body longer or
  // shorter than its range would put the next readHead out of step.
  EXPECT_EQ(client.read(4), "0123");
  std::string second = client.readHead();
  EXPECT_NE(second.find("Content-Range: bytes 6-9/10\r\n"), std::string::npos) << second;
  EXPECT_EQ(client.read(4), "6789");
  std::filesystem::remove(root / "ten.bin");
}

TEST_F(ServerTest, FileRouteServesRangesOfTheMediaFolderOnly) {
  const auto root = server_->documentRoot();
  ASSERT_EQ(root, AppDelegate::httpServerRootDirectory());
  std::string bytes;
  // 251 is prime, so the pattern does not line up with powers of two: byte 256 is 5, not 0. A
  // range served from an offset wrong by such an amount shows up in the comparison.
  for (int i = 0; i < 1000; ++i) bytes += static_cast<char>(i % 251);
  std::filesystem::create_directories(root / "a b");
  paths::writeFileAtomically(root / "a b" / "c.mp4", bytes);

  auto r = curl("-D - -r 0-99 " + base_ + "/a%20b/c.mp4");
  EXPECT_TRUE(r.output.starts_with("HTTP/1.1 206 Partial Content\r\n")) << r.output;
  EXPECT_EQ(headBlock(r.output),
            "HTTP/1.1 206 Partial Content\r\n"
            "Content-Length: 100\r\n"
            "Content-Range: bytes 0-99/1000\r\n"
            "Content-type: video/mp4\r\n"
            "Accept-Ranges: bytes\r\n"
            "transferMode.dlna.org: Streaming\r\n"
            "Connection: Keep-Alive\r\n"
            "Date: *\r\n"
            "\r\n");
  EXPECT_EQ(r.output.substr(r.output.find("\r\n\r\n") + 4), bytes.substr(0, 100));

  // The whole file, suffix and open ranges.
  EXPECT_EQ(curl(base_ + "/a%20b/c.mp4").output, bytes);
  // A suffix range counts from the end: the last 10 of 1000 bytes start at 990.
  EXPECT_EQ(curl("-r -10 " + base_ + "/a%20b/c.mp4").output, bytes.substr(990));
  EXPECT_EQ(curl("-r 995- " + base_ + "/a%20b/c.mp4").output, bytes.substr(995));

  // Several ranges: a multipart body that keeps its own type.
  r = curl("-D - -r 0-1,10-12 " + base_ + "/a%20b/c.mp4");
  const size_t b = r.output.find("boundary=");
  ASSERT_NE(b, std::string::npos) << r.output;
  // Skips the nine characters of "boundary=" and takes the 36 of the value, which is generated by
  // the server and so has to be read from the head before the body can be compared.
  const std::string boundary = r.output.substr(b + 9, 36);
  EXPECT_NE(r.output.find("Content-Type: multipart/byteranges; boundary=" + boundary + "\r\n"),
            std::string::npos);
  // The header for a single file is spelled with a small t, so this search finds the file's own
  // type and not the multipart one above.
  EXPECT_EQ(r.output.find("Content-type: video/mp4"), std::string::npos);
  const std::string body = r.output.substr(r.output.find("\r\n\r\n") + 4);
  // Each part opens with a line break and the delimiter, then has its Content-Range and a blank
  // line; the last delimiter ends in two more dashes. Both ends of a range are included, so 10-12
  // is three bytes.
  EXPECT_EQ(body, "\r\n--" + boundary + "\r\nContent-Range: bytes 0-1/1000\r\n\r\n" +
                      bytes.substr(0, 2) + "\r\n--" + boundary +
                      "\r\nContent-Range: bytes 10-12/1000\r\n\r\n" + bytes.substr(10, 3) +
                      "\r\n--" + boundary + "--\r\n");
}

// A request naming its file's bytes many times over: the answer carries
// each byte once (overlaps joined), or the whole body (past eight parts), and
// is never more than its file and a few part heads.
TEST_F(ServerTest, ManyOverlappingRangesAreAnsweredNotManyTimesTheFile) {
  std::string bytes;
  for (int i = 0; i < 38'000; ++i) bytes += static_cast<char>(i % 251);
  paths::writeFileAtomically(server_->documentRoot() / "b.bin", bytes);
  // Joins count specs with commas: spec(0), then "," and spec(1), and so on. Only the first has no
  // comma before it.
  auto ranges = [](int count, auto spec) {
    std::string out;
    for (int i = 0; i < count; ++i) out += (i ? "," : "") + spec(i);
    return out;
  };
  // In the second row the ranges start at 0, 1000 and so on up to 31,000, and the last ends at
  // 36,999; joined, they are one range of 37,000 bytes. In the third the 20 ranges do not touch,
  // so they stay 20 parts, more than eight, and the answer is a plain 200 with the whole file.
  struct Case {
    const char* name;
    std::string ranges;
    std::string status;
    std::string body;
  } cases[] = {
      {"the whole file 32 times", ranges(32, [](int) { return std::string("0-"); }), "206", bytes},
      {"32 ranges overlapping each other",
       ranges(
           32,
           [](int i) { return std::to_string(i * 1000) + "-" + std::to_string(i * 1000 + 5999); }),
       "206", bytes.substr(0, 37'000)},
      {"20 ranges of one byte",
       ranges(20, [](int i) { return std::to_string(i * 100) + "-" + std::to_string(i * 100); }),
       "200", bytes},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RawClient client(server_->port());
    // Connection: close makes the server end the connection after the answer, so the large read
    // below returns the whole body whatever its length.
    client.send("GET /b.bin HTTP/1.1\r\nRange: bytes=" + c.ranges +
                "\r\nConnection: close\r\n\r\n");
    const std::string head = client.readHead();
    EXPECT_TRUE(head.starts_with("HTTP/1.1 " + c.status + " ")) << head;
    const std::string body = client.read(4u << 20);
    EXPECT_LE(head.size() + body.size(), bytes.size() + 1024);
    EXPECT_EQ(body.size(), c.body.size());
    // Compared inside EXPECT_TRUE, so a mismatch does not print two bodies of some 38,000 bytes.
    EXPECT_TRUE(body == c.body);
  }
  std::filesystem::remove(server_->documentRoot() / "b.bin");
}

TEST_F(ServerTest, RokuMultipartAnswersCarryTheirLengthAndKeepTheConnection) {
  environment_->setRokuSupport(true);
  environment_->setAlias("RokuTV", 4);
  paths::writeFileAtomically(server_->documentRoot() / "m.bin", "0123456789");
  RawClient client(server_->port());
  client.send("GET /m.bin HTTP/1.1\r\nRange: bytes=0-1,5-6\r\n\r\n");
  const std::string head = client.readHead();
  const size_t at = head.find("Content-Length: ");
  ASSERT_NE(at, std::string::npos) << head;
  // 16 is the length of "Content-Length: "; stoul stops at the line break after the digits.
  const size_t length = std::stoul(head.substr(at + 16));
  const std::string body = client.read(length);
  ASSERT_EQ(body.size(), length);
  // The closing delimiter must be the last thing within the announced length. Were the length too
  // small, the rest of the body would be read as the start of the next answer.
  EXPECT_TRUE(body.ends_with("--\r\n"));
  EXPECT_NE(body.find("Content-Range: bytes 5-6/10\r\n\r\n56"), std::string::npos);
  // Sent on the same socket: the answer shows that the multipart body ended exactly where its
  // length said.
  client.send("GET /ping HTTP/1.1\r\n\r\n");
  EXPECT_TRUE(client.readHead().starts_with("HTTP/1.1 200 OK\r\n"));
}

TEST_F(ServerTest, FileRouteRefusesTraversalAndSymlinkEscapes) {
  const auto root = server_->documentRoot();
  const auto outside = freshDirectory("outside");
  paths::writeFileAtomically(outside / "secret.txt", "secret");
  paths::writeFileAtomically(root / "inside.txt", "inside");
  std::filesystem::create_directories(root / "sub");
  paths::writeFileAtomically(root / "sub" / "index.html", "<p>index</p>");
  std::error_code ec;
  std::filesystem::create_symlink(outside / "secret.txt", root / "link.txt", ec);
  std::filesystem::create_directory_symlink(outside, root / "linkdir", ec);

  // The real way from the root to the file outside it, made of ".." steps: a server that followed
  // them would find an existing file and not a 404.
  const std::string rel = std::filesystem::relative(outside / "secret.txt", root).string();
  // Dots that stay inside the root are allowed, as in "/sub/../inside.txt". The escaped rows check
  // that the path is judged after decoding, "%00" that a name is not cut at a NUL and taken for
  // the existing inside.txt, and "%zz" that a bad escape is refused.
  struct Case {
    std::string path;
    std::string expect;  // empty: 404
  } cases[] = {
      {"/inside.txt", "inside"},
      {"/sub/", "<p>index</p>"},
      {"/sub/../inside.txt", "inside"},
      {"/" + rel, ""},
      {"/../../../../../../etc/passwd", ""},
      {"/%2e%2e/%2e%2e/%2e%2e/etc/passwd", ""},
      {"/..%2f..%2f..%2fetc%2fpasswd", ""},
      {"/link.txt", ""},
      {"/linkdir/secret.txt", ""},
      {"/inside.txt%00.mp4", ""},
      {"/%zz", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    // Without --path-as-is curl would resolve the ".." steps itself, and the server would never
    // see them.
    auto r = curl("--path-as-is -D - " + shellQuote(base_ + c.path));
    if (c.expect.empty()) {
      EXPECT_TRUE(r.output.starts_with("HTTP/1.1 404 ")) << r.output;
      EXPECT_EQ(r.output.find("secret"), std::string::npos);
    } else {
      EXPECT_TRUE(r.output.ends_with("\r\n\r\n" + c.expect)) << r.output;
    }
  }
}

// Only regular files are served: a FIFO in the media folder (named, or as a
// folder's index) is a 404 at once, and no connection thread is left
// waiting in open() for a writer.
TEST_F(ServerTest, FileRouteServesRegularFilesOnly) {
  const auto root = server_->documentRoot();
  std::filesystem::create_directories(root / "fifodir");
  ASSERT_EQ(::mkfifo((root / "fifo.ts").c_str(), 0600), 0);
  ASSERT_EQ(::mkfifo((root / "fifodir" / "index.html").c_str(), 0600), 0);
  paths::writeFileAtomically(root / "plain.ts", "plain");
  const struct {
    const char* path;
    const char* fifo;  // what a connection stuck in open() would hold
  } rows[] = {{"/fifo.ts", "fifo.ts"}, {"/fifodir/", "fifodir/index.html"}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.path);
    RawClient client(server_->port());
    client.send(std::string("GET ") + row.path + " HTTP/1.1\r\nHost: x\r\n\r\n");
    EXPECT_TRUE(client.readHead().starts_with("HTTP/1.1 404 ")) << row.path;
    // Nobody has it open for reading: a writer's open finds no reader.
    const int writer = ::open((root / row.fifo).c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    // ENXIO is what a non-blocking open for writing gives on a FIFO without a reader. A connection
    // thread that had the FIFO open, or was blocked opening it, would let this open succeed.
    EXPECT_EQ(writer, -1);
    EXPECT_EQ(errno, ENXIO);
    if (writer >= 0) ::close(writer);  // sets a stuck reader free
  }
  // The same extension as the first FIFO, but a regular file: what decides is the kind of file,
  // not the name.
  auto r = curl("-D - " + shellQuote(base_ + "/plain.ts"));
  EXPECT_TRUE(r.output.ends_with("\r\n\r\nplain")) << r.output;
}

TEST_F(ServerTest, FileContentTypesFollowTheCapabilityDatabase) {
  const auto root = server_->documentRoot();
  // The content is one byte and no real media, so the expected types can come only from the names
  // and the current renderer.
  for (const char* name : {"v.mp4", "a.m4a", "x.mov", "p.jpg"})
    paths::writeFileAtomically(root / name, "x");
  struct Case {
    std::string alias, file, expectType, expectFeatures;  // features empty: none sent
  } cases[] = {
      // "ToshibaSpecificContentFeatures" is on for Toshiba, whose list also maps the AAC type.
      {"ToshibaTV", "v.mp4", "video/mp4",
       "DLNA.ORG_OP=01;DLNA.ORG_FLAGS=01700000000000000000000000000000"},
      {"ToshibaTV", "a.m4a", "audio/mp4",
       "DLNA.ORG_PN=AAC_ISO_320;DLNA.ORG_OP=01;DLNA.ORG_FLAGS=01700000000000000000000000000000"},
      // Samsung's extension mapping gives the type of "x.mov.mp4".
      {"SamsungTV", "x.mov", "video/mp4", ""},
      // Sharp's forced pair.
      {"SharpTV", "v.mp4", "video/mp4",
       "DLNA.ORG_PN=AVC_MP4_BL_CIF15_AAC_520;DLNA.ORG_OP=01;DLNA.ORG_FLAGS="
       "01700000000000000000000000000000"},
      {"SonyTV", "a.m4a", "audio/mp4a-latm", ""},
      {"SonyTV", "p.jpg", "image/jpeg", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.alias + " " + c.file);
    // The server keeps running while the renderer changes, so the type must follow the renderer
    // that is current at the time of the request.
    environment_->setAlias(c.alias);
    const auto r = curl("-D - " + base_ + "/" + c.file);
    // The line breaks on both sides make the match a whole header line; a longer value that merely
    // starts with the expected type does not pass.
    EXPECT_NE(r.output.find("\r\nContent-type: " + c.expectType + "\r\n"), std::string::npos)
        << r.output;
    if (c.expectFeatures.empty()) {
      EXPECT_EQ(r.output.find("contentFeatures.dlna.org"), std::string::npos) << r.output;
    } else {
      EXPECT_NE(r.output.find("\r\ncontentFeatures.dlna.org: " + c.expectFeatures + "\r\n"),
                std::string::npos)
          << r.output;
    }
    // A JPEG gets no Accept-Ranges.
    EXPECT_EQ(r.output.find("Accept-Ranges") == std::string::npos, c.expectType == "image/jpeg");
    EXPECT_TRUE(r.output.ends_with("\r\n\r\nx"));
  }
}

TEST_F(ServerTest, URLForLocalPath) {
  const auto root = server_->documentRoot();
  const std::string url = *server_->serverURL();
  EXPECT_EQ(url, base_);
  // A path outside the root and the resource directory has no URL. The last row begins with the
  // root's own text but leaves it through "..", so comparing prefixes without resolving the path
  // would wrongly accept it. The root itself maps to the bare URL, without a slash at the end.
  struct Case {
    std::filesystem::path path;
    std::optional<std::string> expect;
  } cases[] = {
      {root / "a b" / "c.mp4", url + "/a%20b/c.mp4"},
      {root, url},
      {paths::resourceDirectory() / "files" / "x.png", url + "/_bundle/files/x.png"},
      {"relative/c.mp4", std::nullopt},
      {root.parent_path(), std::nullopt},
      {root / ".." / "x", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(server_->URLForLocalPath(c.path), c.expect) << c.path;
}

TEST_F(ServerTest, SpiegelAnswersOnlyTheCurrentDevice) {
  environment_->setAlias("OONCMAFLG", 5, "127.0.0.1");
  RawClient other(server_->port(), "127.0.0.2");
  other.send("GET /spiegel HTTP/1.1\r\n\r\n");
  EXPECT_TRUE(other.readHead().starts_with("HTTP/1.1 403 Forbidden\r\n"));
  // With no renderer there is no address to match, so even the host accepted as the device's
  // before is refused.
  environment_->setRenderer(nullptr);
  EXPECT_TRUE(curl("-D - " + base_ + "/spiegel").output.starts_with("HTTP/1.1 403 "));
}

TEST_F(ServerTest, TheLastConnectionEndingPostsStopPlaying) {
  // Atomic because the observer runs on the main queue's thread while the test reads the count.
  // Declared before the subscription, so it is destroyed after it.
  std::atomic<int> posts{0};
  auto subscription = NotificationCenter::defaultCenter().observe(
      KSTNHTTPServer::kDidStopPlayingContentNotification, [&](const Notification&) { ++posts; });
  {
    // The inner block closes both clients at its end, so the wait below cannot be held up by a
    // socket the test still has open.
    RawClient a(server_->port()), b(server_->port());
    a.send("GET /ping HTTP/1.1\r\n\r\n");
    b.send("GET /ping HTTP/1.1\r\n\r\n");
    a.read(1 << 16), b.read(1 << 16);
  }
  EXPECT_TRUE(test::waitUntil([&] { return server_->connectionCount() == 0; }));
  // The post hops to the main queue, which runs on a thread of its own here.
  EXPECT_TRUE(test::waitUntil([&] { return posts > 0; }));

  // With Cast support on, nothing is posted.
  environment_->setChromecastSupport(true);
  const int before = posts;
  curl(base_ + "/ping");
  // A post that must not come cannot be waited for, so the test gives it a fixed time to turn up
  // before it compares the count.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(posts.load(), before);
}

TEST_F(ServerTest, ClientsThatLeaveMidRequestOrMidResponseDoNotStopTheServer) {
  const std::string request = "GET /ping HTTP/1.1\r\nHost: 127.0.0.1\r\nUser-Agent: sweep\r\n\r\n";
  // Cuts the request at each byte, from nothing sent (n = 0) to the whole request, and hangs up at
  // once, so the server meets a closed peer at each stage of reading the head.
  for (size_t n = 0; n <= request.size(); ++n) {
    RawClient client(server_->port());
    client.send(request.substr(0, n));
  }
  const auto root = server_->documentRoot();
  paths::writeFileAtomically(root / "big.bin", std::string(4 << 20, 'x'));
  // Even the largest read takes 1 MiB of a 4 MiB body, so each client hangs up with part of the
  // answer unread and the server's writes meet a closed socket.
  for (size_t n : {0, 1, 100, 4096, 65536, 1 << 20}) {
    RawClient client(server_->port());
    client.send("GET /big.bin HTTP/1.1\r\n\r\n");
    client.read(n, 2000);
  }
  // Checks both a fixed answer and the very file whose transfers were broken off.
  EXPECT_EQ(curl(base_ + "/ping").output, "pong");
  EXPECT_EQ(curl("-r 0-2 " + base_ + "/big.bin").output, "xxx");
  // The document root is the process's: the next test in it starts without the file.
  std::filesystem::remove(root / "big.bin");
}

TEST_F(ServerTest, HeadAnswersWithoutABodyAndKeepsTheConnection) {
  paths::writeFileAtomically(server_->documentRoot() / "h.mp4", std::string(50, 'h'));
  RawClient client(server_->port());
  // The GET directly behind the HEAD proves that no body was sent: any of the 50 "h" bytes would
  // come before the second head and spoil its status line. The range from 48 then leaves two
  // bytes.
  client.send("HEAD /h.mp4 HTTP/1.1\r\n\r\nGET /h.mp4 HTTP/1.1\r\nRange: bytes=48-\r\n\r\n");
  EXPECT_TRUE(client.readHead().starts_with("HTTP/1.1 200 OK\r\n"));
  EXPECT_TRUE(client.readHead().starts_with("HTTP/1.1 206 Partial Content\r\n"));
  EXPECT_EQ(client.read(2), "hh");
}

TEST_F(ServerTest, BundleResourcesAreServedByName) {
  const auto resource = paths::resourcePath("base", "html");
  ASSERT_TRUE(resource) << "the bundled resources are not found";
  EXPECT_EQ(curl(base_ + "/_bundle/base.html").output, readFileBytes(*resource));
  // The second prefix and the added folder lead to the same resource as the first form.
  EXPECT_EQ(curl(base_ + "/bundle/files/base.html").output, readFileBytes(*resource));
  EXPECT_TRUE(curl("-D - " + base_ + "/bundle/..").output.starts_with("HTTP/1.1 404 "));
}

// A host that answers some "/mirror" paths itself.
class HookDelegate : public KestroviaDelegate {
 public:
  std::optional<bool> willRespondWithResponse(const std::string& path) override {
    return path.ends_with("/own");
  }
  std::shared_ptr<KSTNHTTPResponse> responseForPath(const std::string& path,
                                                    const std::shared_ptr<KSTNHTTPConnection>&,
                                                    bool shouldResetPosition) override {
    return std::make_shared<HTTPDataResponse>(path + (shouldResetPosition ? " reset" : " kept"));
  }
};

TEST_F(ServerTest, TheHostMayAnswerMirrorPathsItself) {
  auto delegate = std::make_shared<HookDelegate>();
  setLibraryDelegate(delegate);
  // The two routes differ in the flag they pass: "/mirror" asks the host to reset the position,
  // "/media" to keep it.
  EXPECT_EQ(curl(base_ + "/mirror/own").output, "/mirror/own reset");
  EXPECT_EQ(curl(base_ + "/media/own").output, "/media/own kept");
  // A path the host does not take goes to the media folder.
  std::filesystem::create_directories(server_->documentRoot() / "mirror");
  paths::writeFileAtomically(server_->documentRoot() / "mirror" / "x.ts", "file");
  EXPECT_EQ(curl(base_ + "/mirror/x.ts").output, "file");
}

TEST(KSTNHTTPFileResponse, CountsFromItsInitialOffset) {
  const auto file = freshDirectory("initial") / "f.bin";
  paths::writeFileAtomically(file, "0123456789");
  // Starting at 4 of 10 bytes, the response behaves like a file of six: its length and offsets do
  // not count the skipped part.
  KSTNHTTPFileResponse response(HTTPFileResponse::withPath(file), 4);
  EXPECT_EQ(response.contentLength(), 6u);
  EXPECT_EQ(response.offset(), 0u);
  EXPECT_EQ(stringView(*response.readDataOfLength(3)), "456");
  EXPECT_EQ(response.offset(), 3u);
  // Offset 1 is byte 5 of the file. The read of 100 returns the five bytes that are left, and
  // after it the response is done.
  response.setOffset(1);
  EXPECT_EQ(stringView(*response.readDataOfLength(100)), "56789");
  EXPECT_TRUE(response.isDone());
}

// The real port range, inside a network namespace of this test's own.
TEST(KSTNHTTPServerPorts, TakesTheFirstFreePortFrom8080To8090) {
  std::string failure;
  // unshare moves just the calling thread to a new network namespace, so the work is done in a
  // thread of its own and the rest of the process keeps its network. The thread reports through
  // failure, which is read after join, so no lock is needed.
  std::thread inNamespace([&] {
    // Needs the right to create a network namespace; where that is denied the test fails with
    // "unshare".
    if (::unshare(CLONE_NEWNET) != 0) {
      failure = "unshare";
      return;
    }
    const int s = ::socket(AF_INET, SOCK_DGRAM, 0);
    ifreq ifr{};
    std::strcpy(ifr.ifr_name, "lo");
    ifr.ifr_flags = IFF_UP | IFF_LOOPBACK | IFF_RUNNING;
    ::ioctl(s, SIOCSIFFLAGS, &ifr);
    ::close(s);

    KSTNNetworking::instance().setAddressOverride("127.0.0.1");
    std::vector<int> taken;
    auto take = [&](uint16_t port) {
      const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
      const int one = 1;
      ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_port = htons(port);
      // A port another process holds already stays held: nothing to check.
      (void)::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
      (void)::listen(fd, 1);
      // The socket stays open and listening, which is what keeps the port taken, until the loop at
      // the end closes them all.
      taken.push_back(fd);
    };
    // Takes 8080 to 8089, ten ports, so that 8090 is the only one left in the range.
    for (uint16_t p = 8080; p <= 8089; ++p) take(p);
    {
      // The block destroys this server before 8090 is taken below; otherwise it would still hold
      // the port itself.
      KSTNHTTPServer server;
      if (!server.start().ok())
        failure = "start with 8090 free";
      else if (server.port() != 8090 || server.serverURL() != "http://127.0.0.1:8090")
        failure = "not on 8090";
      else {
        RawClient c(8090);
        c.send("GET /ping HTTP/1.1\r\n\r\n");
        if (!c.read(1 << 16).ends_with("pong")) failure = "no pong on 8090";
      }
    }
    take(8090);
    {
      KSTNHTTPServer server;
      auto r = server.start();
      // With all eleven ports taken start must fail, and the error has to name the last port
      // tried. The URL then falls back to the first port of the range.
      if (r.ok())
        failure = "started with every port taken";
      else if (r.error().message.find("8090") == std::string::npos)
        failure = "error names " + r.error().message;
      if (server.serverURL() != "http://127.0.0.1:8080") failure = "URL after failure";
    }
    for (int fd : taken) ::close(fd);
    // The override belongs to the process-wide instance and not to this thread, so it has to be
    // undone for the tests that follow.
    KSTNNetworking::instance().setAddressOverride(std::nullopt);
  });
  inNamespace.join();
  EXPECT_EQ(failure, "");
}

class ServerURLTest : public MainQueueTest {};

TEST_F(ServerURLTest, FollowsTheLANAddress) {
  KSTNNetworking::instance().setAddressOverride("127.0.0.1");
  KSTNHTTPServer server;
  server.setPortRange(0, 1);
  ASSERT_TRUE(server.start().ok());
  // Read back from the server after start, since the range set above does not tell the test which
  // port it got.
  const std::string port = std::to_string(server.port());
  EXPECT_EQ(server.serverURL(), "http://127.0.0.1:" + port);
  KSTNNetworking::instance().setAddressOverride("10.1.2.3");
  KSTNNotifications::Post(KSTNNetworking::kAddressChangedNotification);
  // The URL changes when the notification is handled, not when it is posted, so the test runs the
  // main queue until it does. The port must stay the same, as the server goes on listening and
  // only its address has changed.
  EXPECT_TRUE(runUntil([&] { return server.serverURL() == "http://10.1.2.3:" + port; }));
  server.stop();
  // Undone after the server has stopped, so later tests in the process see the real address again.
  KSTNNetworking::instance().setAddressOverride(std::nullopt);
}

}  // namespace
}  // namespace kst::test
