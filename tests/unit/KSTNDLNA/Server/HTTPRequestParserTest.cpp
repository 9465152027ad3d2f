/*
 * Runs the HTTP request parser, the Range header functions and the log redaction against tables of
 * inputs and expected results, without a socket. The parser tests drive one cycle: put() takes
 * bytes and returns how many it consumed, the caller drops those and keeps the rest, state() tells
 * whether to go on, and take() hands over the finished request. The range tests cover two stages:
 * parseRangeHeader() fits a header to a body length, and coalesceRanges() sorts and merges such a
 * list.
 */
#include "KSTNDLNA/Server/HTTPRequestParser.h"

#include <gtest/gtest.h>

#include "KSTNDLNA/Server/HTTPRange.h"
#include "KSTNDLNA/Server/KSTNHTTPConnection.h"

namespace kst {
namespace {

// Each row is fed whole, byte by byte and in sevens, since the outcome must not depend on where
// the input was cut. In rows that end in NeedMore or Error the method, target, body and keepAlive
// columns are fillers that nothing compares.
TEST(HTTPRequestParser, RequestsWholeOrInPieces) {
  struct Case {
    std::string bytes;
    HTTPRequestParser::State state;
    int status;
    std::string method, target, body;
    // Follows the HTTP version unless a Connection header overrides it: 1.1 gives true, 1.0 gives
    // false, and 1.1 with "Connection: close" gives false.
    bool keepAlive;
  } cases[] = {
      {"GET /ping HTTP/1.1\r\nHost: a\r\n\r\n", HTTPRequestParser::State::Done, 0, "GET", "/ping",
       "", true},
      {"HEAD /mirror/ab?x=1 HTTP/1.0\r\n\r\n", HTTPRequestParser::State::Done, 0, "HEAD",
       "/mirror/ab?x=1", "", false},
      {"GET / HTTP/1.1\r\nConnection: close\r\n\r\n", HTTPRequestParser::State::Done, 0, "GET", "/",
       "", false},
      {"POST /p HTTP/1.1\r\nContent-Length: 3\r\n\r\nabc", HTTPRequestParser::State::Done, 0,
       "POST", "/p", "abc", true},
      {"POST /p HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n",
       HTTPRequestParser::State::Done, 0, "POST", "/p", "abc", true},
      // A trickled final chunk with a trailer (Beast asserts on short re-tries).
      {"POST /p HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n0\r\nX-T: 1\r\n\r\n",
       HTTPRequestParser::State::Done, 0, "POST", "/p", "", true},
      {"GET /ping HTTP/1.1\r\nHost: a\r\n", HTTPRequestParser::State::NeedMore, 0, "", "", "",
       true},
      {"GET /ping HTTP/9.9\r\n\r\n", HTTPRequestParser::State::Error, 400, "", "", "", true},
      {"GET /ping\r\n\r\n", HTTPRequestParser::State::Error, 400, "", "", "", true},
      {"GET /ping HTTP/1.1\r\nBad Header\r\n\r\n", HTTPRequestParser::State::Error, 400, "", "", "",
       true},
      {"GET /ping HTTP/1.1\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\n",
       HTTPRequestParser::State::Error, 400, "", "", "", true},
      {"GET /p HTTP/1.1\r\nX: " + std::string(HTTPRequestParser::kMaxHeaderBytes, 'a') + "\r\n\r\n",
       HTTPRequestParser::State::Error, 431, "", "", "", true},
      {"POST /p HTTP/1.1\r\nContent-Length: 99999999\r\n\r\n", HTTPRequestParser::State::Error, 413,
       "", "", "", true},
      // Transfer codings: "chunked" alone, whatever its case; any other list is refused.
      {"POST /p HTTP/1.1\r\nTransfer-Encoding: Chunked\r\n\r\n1\r\na\r\n0\r\n\r\n",
       HTTPRequestParser::State::Done, 0, "POST", "/p", "a", true},
      {"POST /p HTTP/1.1\r\nTransfer-Encoding: gzip, chunked\r\n\r\n0\r\n\r\n",
       HTTPRequestParser::State::Error, 400, "", "", "", true},
      {"POST /p HTTP/1.1\r\nTransfer-Encoding: chunked, gzip\r\n\r\n",
       HTTPRequestParser::State::Error, 400, "", "", "", true},
      {"POST /p HTTP/1.1\r\nTransfer-Encoding: gzip\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n",
       HTTPRequestParser::State::Error, 400, "", "", "", true},
      {"POST /p HTTP/1.1\r\nTransfer-Encoding: chunked, chunked\r\n\r\n0\r\n\r\n",
       HTTPRequestParser::State::Error, 400, "", "", "", true},
      {"GET /p HTTP/1.1\r\nTransfer-Encoding: identity\r\n\r\n", HTTPRequestParser::State::Error,
       400, "", "", "", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bytes.substr(0, 60));
    for (size_t step : {c.bytes.size(), size_t{1}, size_t{7}}) {
      HTTPRequestParser parser;
      std::string pending;
      // Stops as soon as the state leaves NeedMore, so an error may come before the last piece is
      // fed. With the whole size as step there is one pass, and a single put() must reach the
      // final state.
      for (size_t at = 0;
           at < c.bytes.size() && parser.state() == HTTPRequestParser::State::NeedMore;
           at += step) {
        pending += c.bytes.substr(at, step);
        // Bytes not consumed stay at the front and are offered again together with the next piece.
        pending.erase(0, parser.put(pending));
      }
      ASSERT_EQ(parser.state(), c.state) << "step " << step;
      if (c.state == HTTPRequestParser::State::Error) {
        EXPECT_EQ(parser.errorStatus(), c.status);
      }
      if (c.state != HTTPRequestParser::State::Done) continue;
      auto r = parser.take();
      EXPECT_EQ(r.method, c.method);
      EXPECT_EQ(r.target, c.target);
      EXPECT_EQ(r.body, c.body);
      EXPECT_EQ(r.keepAlive, c.keepAlive);
      // The head is kept byte for byte as received, with the blank line that ends it but without
      // the body.
      EXPECT_TRUE(c.bytes.starts_with(r.head));
      EXPECT_TRUE(r.head.ends_with("\r\n\r\n"));
    }
  }
}

TEST(HTTPRequestParser, PipelinedRequestsAndHeaderLimits) {
  HTTPRequestParser parser;
  std::string bytes =
      "GET /a HTTP/1.1\r\nRange: bytes=0-1\r\nrange: x\r\n\r\nGET /b HTTP/1.1\r\n\r\n";
  // Must stop at the end of /a and leave /b in the buffer for the second put(), which reuses the
  // same parser after take().
  bytes.erase(0, parser.put(bytes));
  ASSERT_EQ(parser.state(), HTTPRequestParser::State::Done);
  auto a = parser.take();
  // Names match whatever their case, and of the two Range fields the first one wins.
  EXPECT_EQ(a.header("RANGE"), "bytes=0-1");
  EXPECT_EQ(a.path(), "/a");
  bytes.erase(0, parser.put(bytes));
  ASSERT_EQ(parser.state(), HTTPRequestParser::State::Done);
  EXPECT_EQ(parser.take().target, "/b");
  EXPECT_TRUE(bytes.empty());

  std::string many = "GET / HTTP/1.1\r\n";
  // The <= makes kMaxHeaderFields + 1 fields, one too many.
  for (size_t i = 0; i <= HTTPRequestParser::kMaxHeaderFields; ++i)
    many += "X" + std::to_string(i) + ": 1\r\n";
  HTTPRequestParser limited;
  limited.put(many + "\r\n");
  EXPECT_EQ(limited.state(), HTTPRequestParser::State::Error);
  EXPECT_EQ(limited.errorStatus(), 431);
}

// Both ends of a range are inclusive, so 1000 bytes end at 999. "-10" counts from the end, 1000 -
// 10 = 990, giving 990-999, and an end past the body is cut to 999. A range that starts past the
// end is dropped if another one fits; if none does, there is no result.
TEST(HTTPRange, ParsesAgainstTheBodyLength) {
  using R = std::vector<ByteRange>;
  struct Case {
    std::string value;
    uint64_t length;
    std::optional<R> expect;
  } cases[] = {
      {"bytes=0-99", 1000, R{{0, 99}}},
      {"bytes=0-", 1000, R{{0, 999}}},
      {"bytes=-10", 1000, R{{990, 999}}},
      {"bytes=-2000", 1000, R{{0, 999}}},
      {"bytes=990-2000", 1000, R{{990, 999}}},
      {"BYTES=1-2, 5-6", 1000, R{{1, 2}, {5, 6}}},
      {"bytes=0-1,2000-3000", 1000, R{{0, 1}}},
      {"bytes=0-", KSTNHTTPResponse::kUnknownLength, R{{0, KSTNHTTPResponse::kUnknownLength - 1}}},
      {"bytes=1000-", 1000, std::nullopt},
      {"bytes=-0", 1000, std::nullopt},
      {"bytes=5-1", 1000, std::nullopt},
      {"bytes=a-b", 1000, std::nullopt},
      {"bytes=1", 1000, std::nullopt},
      {"items=0-1", 1000, std::nullopt},
      {"bytes=0-1", 0, std::nullopt},
      {"bytes=99999999999999999999999-", 1000, std::nullopt},
      {"bytes=" +
           [] {
             // Forty one-byte ranges, 0-0 to 39-39, and a closing 0-0 make 41. Each fits the 1000
             // bytes by itself, so it is the list as a whole that is refused.
             std::string s;
             for (int i = 0; i < 40; ++i) s += std::to_string(i) + "-" + std::to_string(i) + ",";
             return s + "0-0";
           }(),
       1000, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parseRangeHeader(c.value, c.length), c.expect) << c.value;
  EXPECT_EQ(rangeString({3, 9}), "3-9");
}

// Ranges also merge when one begins right after another ends: 0-9 and 10-19 become 0-19. The rows
// of eight and nine parts leave a one-byte gap between neighbours, so nothing merges and the limit
// of eight is first met, then passed by one.
TEST(HTTPRange, CoalescesOverlapsAndAnswersManyPartsWhole) {
  using R = std::vector<ByteRange>;
  struct Case {
    const char* name;
    R asked;
    std::optional<R> answered;
  } cases[] = {
      {"one range", R{{5, 9}}, R{{5, 9}}},
      {"apart, in ascending order", R{{10, 12}, {0, 1}}, R{{0, 1}, {10, 12}}},
      {"the same range twice", R{{0, 999}, {0, 999}}, R{{0, 999}}},
      {"overlapping", R{{0, 99}, {50, 199}, {150, 160}}, R{{0, 199}}},
      {"touching", R{{0, 9}, {10, 19}}, R{{0, 19}}},
      {"eight parts", R{{0, 0}, {2, 2}, {4, 4}, {6, 6}, {8, 8}, {10, 10}, {12, 12}, {14, 14}},
       R{{0, 0}, {2, 2}, {4, 4}, {6, 6}, {8, 8}, {10, 10}, {12, 12}, {14, 14}}},
      {"nine parts: the whole body",
       R{{0, 0}, {2, 2}, {4, 4}, {6, 6}, {8, 8}, {10, 10}, {12, 12}, {14, 14}, {16, 16}},
       std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(coalesceRanges(c.asked), c.answered) << c.name;
}

TEST(HTTPRequestLog, LeavesOutQueriesAndCredentials) {
  EXPECT_EQ(redactedRequestHead("GET /spiegel?chunked=true&token=abc HTTP/1.1\r\nHost: a\r\n"
                                "Authorization: Basic eA==\r\nCookie: s=1\r\n\r\n"),
            "GET /spiegel?chunked=REDACTED&token=REDACTED HTTP/1.1\r\nHost: a\r\nAuthorization: "
            "[omitted]\r\nCookie: "
            "[omitted]\r\n\r\n");
  EXPECT_EQ(redactedRequestHead("GET /ping HTTP/1.1\r\n\r\n"), "GET /ping HTTP/1.1\r\n\r\n");
  // Here the part to hide sits in the path and not in a query, so it needs a rule of its own.
  EXPECT_EQ(redactedRequestHead("GET /mirror/ws/0a1b2c HTTP/1.1\r\n\r\n"),
            "GET /mirror/ws/REDACTED HTTP/1.1\r\n\r\n");
}

}  // namespace
}  // namespace kst
