// The LG WebSocket client against a raw scripted TLS peer on loopback: the
// handshake, frames and closes of RFC 6455 as the TV may send them.
#include <gtest/gtest.h>

#include <set>

#include "LGSRWebSocketTestSupport.h"
#include "support/ScriptedTLSPeer.h"
#include "unit/KSTNModel/LogCapture.h"

namespace kst {
namespace {

using test::ReceivedFrame;
using test::ScriptedTLSPeer;

using Chunks = std::vector<std::string>;

// The 101 answer with the accept key that fits the request in head, for scripts that append frames
// to it.
std::string up(const std::string& head) { return ScriptedTLSPeer::switchingProtocols(head); }
// first is the whole first byte of the frame: 0x80 marks the final fragment, 0x70 covers the RSV
// bits and the low four bits are the opcode. So 0x01 starts a text message that goes on, 0x80 ends
// it, 0x89 is a ping, and 0xC1 is a final text frame with RSV1 set.
std::string frame(uint8_t first, const std::string& payload, bool masked = false) {
  return ScriptedTLSPeer::frame(first, payload, masked);
}
// A close code in network byte order, as it opens a close payload: 1001 is 0x03E9 and gives the
// bytes 03 E9. The braces build a string of exactly these two characters.
std::string code(int c) { return {static_cast<char>(c >> 8), static_cast<char>(c & 0xFF)}; }

const std::string kFourByte = "\xF0\x9F\x98\x80";  // U+1F600
// Start of a failure event in the general domain; a row appends the error code and the text, as in
// "2132:received bad response code from server 401".
const std::string kGeneral = std::string("fail:") + LGSRWebSocket::kGeneralErrorDomain + ":";

// The close frame the client sent, as "code:reason"; empty without one.
std::string clientClose(const std::vector<ReceivedFrame>& frames) {
  // Only the first close frame counts. The first two payload bytes are the code and the rest is
  // the reason, so a payload of 03 E8 alone gives "1000:", which differs from the empty result for
  // no close frame.
  for (const auto& f : frames)
    if (f.opcode() == LGSROpCodeClose)
      return std::to_string(f.closeCode()) + ":" +
             (f.payload.size() > 2 ? f.payload.substr(2) : "");
  return {};
}

// One scripted conversation and what must come of it. Rows are filled by position, so a row that
// sets a late field, such as closeAfter, has to spell out those before it; short rows leave the
// rest to the defaults.
struct PeerRow {
  const char* name;
  // Returns the pieces to send, in order. It runs with the client's request head, which a valid
  // accept key has to be computed from.
  std::function<Chunks(const std::string& head)> script;
  // What the delegate sees may start well before an error: in the MaskedFrame row the text "hi" is
  // still delivered and only then comes the close.
  std::vector<std::string> events = {};  // exactly these, in this order
  // This can differ from the code in events. In the Close2000 row the delegate is told the peer's
  // 2000, while the client answers the peer with 1002.
  std::string clientClose = {};          // the close frame the client sends ("" none)
  // A number to wait for, not an exact count. It has to be 2 when check looks at f[1], because
  // f[0] is the hello.
  size_t peerFrames = 0;                 // frames the peer must have got (the hello included)
  std::function<void(const std::vector<ReceivedFrame>&)> check = nullptr;
  // The number of script bytes after which the peer hangs up. The rows that expect the end of the
  // stream pass kAll - 1, which is more than their scripts hold but is not kAll.
  size_t closeAfter = ScriptedTLSPeer::kAll;
  // Sub-protocols to ask for; nullopt asks for none.
  std::optional<std::vector<std::string>> protocols = std::nullopt;
};

// GoogleTest finds this through the argument's namespace, so it must stay in the same one as
// PeerRow. Without it a failing row would be printed as raw bytes.
void PrintTo(const PeerRow& row, std::ostream* os) { *os << row.name; }

class LGSRWebSocketScriptedPeerTest : public test::LGSRWebSocketFixture {
 protected:
  // One certificate serves a whole suite, as FailureSweep alone starts a peer for each byte of its
  // script. The table below derives from this fixture and is a suite of its own, so this runs once
  // for each of the two and sets the pointer anew.
  static void SetUpTestSuite() {
    certificate_ = new test::TestCertificate(test::makeSelfSigned("scripted", "LG Smart TV"));
  }
  static void TearDownTestSuite() { delete certificate_; }
  std::unique_ptr<ScriptedTLSPeer> peer(ScriptedTLSPeer::Script script,
                                        size_t closeAfter = ScriptedTLSPeer::kAll) {
    // The peer gets paths to the certificate and key files, so what certificate_ refers to must
    // outlast the peers; it is deleted only after the last test of the suite.
    return std::make_unique<ScriptedTLSPeer>(std::move(script), certificate_->cert.string(),
                                             certificate_->key.string(), closeAfter);
  }
  std::string url(const ScriptedTLSPeer& p) {
    return "wss://127.0.0.1:" + std::to_string(p.port());
  }
  static test::TestCertificate* certificate_;
};
test::TestCertificate* LGSRWebSocketScriptedPeerTest::certificate_ = nullptr;

class ScriptedPeerTable : public LGSRWebSocketScriptedPeerTest,
                          public ::testing::WithParamInterface<PeerRow> {};

// Runs one row: wait for the events, wait for the frames the peer should get, settle the client,
// then compare. Comparing only after settle means that a surplus event fails the row as well.
TEST_P(ScriptedPeerTable, GivesTheseCallbacksAndFrames) {
  const PeerRow& row = GetParam();
  auto tv = peer(row.script, row.closeAfter);
  auto client = openClient(url(*tv), row.protocols);
  ASSERT_TRUE(waitForEvents(row.events.size())) << ::testing::PrintToString(delegate_->events);
  // A row that expects a close from the client needs two frames, the hello and the close, even if
  // it leaves peerFrames at 0. Ping126 gives max(0, 2) = 2, while Status401 gives 0 and does not
  // wait.
  const size_t wanted = std::max(row.peerFrames, row.clientClose.empty() ? size_t{0} : size_t{2});
  // A pong is queued through the main queue, so it runs while we wait.
  EXPECT_TRUE(runUntil([&] { return tv->frames().size() >= wanted; }, 10000));
  settle(client);
  EXPECT_EQ(delegate_->events, test::endedBySettleUnlessReported(row.events));
  const auto frames = tv->frames();
  // An empty clientClose skips the comparison; it does not assert that no close frame was sent.
  if (!row.clientClose.empty()) {
    EXPECT_EQ(clientClose(frames), row.clientClose);
  }
  if (row.check) row.check(frames);
}

// The name of a row becomes part of the test's name, so it must be unique and made of letters,
// digits and underscores only.
INSTANTIATE_TEST_SUITE_P(
    Rows, ScriptedPeerTable,
    ::testing::Values(
        PeerRow{"Status200WithTheRightKeyOpens",
                [](const std::string& h) {
                  // The accept key is right and only the status line differs from a usual answer.
                  // The client opens and sends its hello, which is the one frame waited for.
                  return Chunks{ScriptedTLSPeer::switchingProtocols(h, "200 OK")};
                },
                {"open"},
                "",
                1},
        PeerRow{"Status401",
                [](const std::string&) {
                  // A complete answer with an error status. The event carries the status in its
                  // text, and the client never opens, so no frame is expected.
                  return Chunks{"HTTP/1.1 401 Unauthorized\r\nContent-Length: 0\r\n\r\n"};
                },
                {kGeneral + "2132:received bad response code from server 401"}},
        PeerRow{"NoAcceptKey",
                [](const std::string&) {
                  // A proper 101 that lacks only Sec-WebSocket-Accept. It must fail with the same
                  // error as a wrong key.
                  return Chunks{
                      "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\n"
                      "Connection: Upgrade\r\n\r\n"};
                },
                {"fail:LGSRWebSocketErrorDomain:2133:Invalid Sec-WebSocket-Accept response"}},
        PeerRow{"WrongAcceptKey",
                [](const std::string&) {
                  // A well-formed accept key that belongs to the sample key of RFC 6455, not to
                  // the one this client sent, so a check for mere presence or length would let it
                  // pass.
                  return Chunks{
                      "HTTP/1.1 101 Switching Protocols\r\nSec-WebSocket-Accept: "
                      "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\n\r\n"};
                },
                {"fail:LGSRWebSocketErrorDomain:2133:Invalid Sec-WebSocket-Accept response"}},
        PeerRow{"UnrequestedSubProtocol",
                [](const std::string& h) {
                  // The client asks for "ssap" and the server names "chat". The same answer is
                  // accepted when the client asked for nothing, as
                  // SubProtocolNamedWithoutARequestIsKept shows.
                  return Chunks{ScriptedTLSPeer::switchingProtocols(
                      h, "101 Switching Protocols", "Sec-WebSocket-Protocol: chat\r\n")};
                },
                {"fail:LGSRWebSocketErrorDomain:2133:Server specified Sec-WebSocket-Protocol that "
                 "wasn't requested"},
                "",
                0,
                nullptr,
                ScriptedTLSPeer::kAll,
                std::vector<std::string>{"ssap"}},
        PeerRow{"HeadersOver16KiBInPieces",
                [](const std::string&) {
                  // The first piece stays below 16384 bytes and the second brings the total above
                  // 20000. No blank line ever ends the headers, so the limit has to work on what
                  // has been read so far.
                  return Chunks{
                      "HTTP/1.1 101 Switching Protocols\r\nX-Filler: " + std::string(10000, 'a'),
                      std::string(10000, 'b')};
                },
                {kGeneral + "2146:The server's upgrade answer has more than 16 KiB of headers"}},
        PeerRow{"HeadersOver16KiBAtOnce",
                [](const std::string& h) {
                  // Here the headers are complete, with a right key, and the filler of 17000 bytes
                  // alone is over 16384. The limit must hold even when the end of the headers is
                  // already there.
                  return Chunks{ScriptedTLSPeer::switchingProtocols(
                      h, "101 Switching Protocols",
                      "X-Filler: " + std::string(17000, 'a') + "\r\n")};
                },
                {kGeneral + "2146:The server's upgrade answer has more than 16 KiB of headers"}},
        PeerRow{
            "Ping125IsAnsweredWithItsPayload",
            [](const std::string& h) { return Chunks{up(h) + frame(0x89, std::string(125, 'p'))}; },
            {"open"},
            "",
            2,
            [](const std::vector<ReceivedFrame>& f) {
              // The pong echoes the ping's payload, here at the 125 bytes a control frame may
              // carry at most. One byte more, in the next row, closes the connection with 1002.
              EXPECT_EQ(f[1].opcode(), LGSROpCodePong);
              EXPECT_EQ(f[1].payload, std::string(125, 'p'));
            }},
        PeerRow{
            "Ping126",
            [](const std::string& h) { return Chunks{up(h) + frame(0x89, std::string(126, 'p'))}; },
            {"open", "close:0:nil:1"},
            "1002:Control frames cannot have payloads larger than 126 bytes"},
        PeerRow{"EmptyPingBetweenFragments",
                [](const std::string& h) {
                  // Control frames may come between the fragments of a message. The ping must be
                  // answered at once without disturbing the half-built text, which still arrives
                  // as one "hello".
                  return Chunks{up(h) + frame(0x01, "hel") + frame(0x89, "") + frame(0x80, "lo")};
                },
                {"open", "text:hello"},
                "",
                2,
                [](const std::vector<ReceivedFrame>& f) {
                  EXPECT_EQ(f[1].opcode(), LGSROpCodePong);
                  EXPECT_EQ(f[1].payload, "");
                }},
        PeerRow{"UTF8CutAcrossFrames",
                [](const std::string& h) {
                  // The first fragment ends three bytes into a four-byte character and the second
                  // brings the last byte. Text has to be validated over the whole message, as
                  // neither fragment is valid UTF-8 alone.
                  return Chunks{up(h) + frame(0x01, "a" + kFourByte.substr(0, 3)) +
                                frame(0x80, kFourByte.substr(3))};
                },
                {"open", "text:a" + kFourByte}},
        PeerRow{"UTF8CutAcrossReadsAfterTheThirdByte",
                [](const std::string& h) {
                  // The frame is 7 bytes: two of header, the "a", then the four-byte character at
                  // offsets 3 to 6. The cut at 6 leaves only the last byte of that character for
                  // the second piece, so validation must carry its state from one read to the next
                  // within a frame.
                  const std::string f = frame(0x81, "a" + kFourByte);
                  return Chunks{up(h) + f.substr(0, 6), f.substr(6)};
                },
                {"open", "text:a" + kFourByte}},
        PeerRow{"BadUTF8",
                [](const std::string& h) { return Chunks{up(h) + frame(0x81, "ok\xFF\xFE")}; },
                {"open", "close:0:nil:1"},
                "1007:Text frames must be valid UTF-8"},
        PeerRow{"CloseWithoutPayload",
                [](const std::string& h) { return Chunks{up(h) + frame(0x88, "")}; },
                {"open", "close:1005:nil:1"},
                "1000:"},
        PeerRow{"CloseOfOneByte",
                [](const std::string& h) { return Chunks{up(h) + frame(0x88, "x")}; },
                {"open", "close:0:nil:1"},
                "1002:Payload for close must be larger than 2 bytes"},
        PeerRow{"Close1005",
                [](const std::string& h) { return Chunks{up(h) + frame(0x88, code(1005))}; },
                {"open", "close:1005:nil:1"},
                "1002:Cannot have close code of 1005"},
        PeerRow{"Close2000",
                [](const std::string& h) { return Chunks{up(h) + frame(0x88, code(2000))}; },
                {"open", "close:2000:nil:1"},
                "1002:Cannot have close code of 2000"},
        PeerRow{
            "Close1001Bye",
            [](const std::string& h) { return Chunks{up(h) + frame(0x88, code(1001) + "bye")}; },
            {"open", "close:1001:bye:1"},
            "1000:"},
        PeerRow{"MaskedFrame",
                [](const std::string& h) { return Chunks{up(h) + frame(0x81, "hi", true)}; },
                {"open", "text:hi", "close:0:nil:1"},
                "1002:Client must receive unmasked data"},
        PeerRow{"RSV1",
                [](const std::string& h) { return Chunks{up(h) + frame(0xC1, "x")}; },
                {"open", "close:0:nil:1"},
                "1002:Server used RSV bits"},
        PeerRow{"UnknownOpcode",
                [](const std::string& h) { return Chunks{up(h) + frame(0x83, "x")}; },
                {"open", "close:0:nil:1"},
                "1002:Unknown opcode 3"},
        PeerRow{"StreamEnd",
                [](const std::string& h) { return Chunks{up(h) + frame(0x81, "last")}; },
                {"open", "text:last", "close:0:Stream end encountered:0"},
                "",
                0,
                nullptr,
                ScriptedTLSPeer::kAll - 1},
        PeerRow{
            "FailureThenStreamEndReportsOnce",
            [](const std::string&) { return Chunks{"HTTP/1.1 500 Oops\r\n\r\n", "more bytes"}; },
            {kGeneral + "2132:received bad response code from server 500"},
            "",
            0,
            nullptr,
            ScriptedTLSPeer::kAll - 1}),
    [](const auto& info) { return std::string(info.param.name); });

// The upgrade request is checked line by line as the peer received it, then the first frame, then
// the order of the delegate's callbacks.
TEST_F(LGSRWebSocketScriptedPeerTest, HandshakeRequestAndHelloComeFirstAndExact) {
  auto tv = peer([](const std::string& h) { return Chunks{up(h)}; });
  auto client = openClient(url(*tv));
  ASSERT_TRUE(waitForEvents(1));
  ASSERT_TRUE(tv->waitForFrames(1));
  const std::string head = tv->requestHead();
  // rfind with position 0 can only match at the start, so this tests that the request begins with
  // the line.
  EXPECT_EQ(head.rfind("GET / HTTP/1.1\r\n", 0), 0u) << head;
  // The line break in front ties the match to the start of a header line. The port belongs in Host
  // because it is not the default one for wss.
  EXPECT_NE(head.find("\r\nHost: 127.0.0.1:" + std::to_string(tv->port()) + "\r\n"),
            std::string::npos);
  EXPECT_NE(head.find("\r\nUpgrade: websocket\r\n"), std::string::npos);
  EXPECT_NE(head.find("\r\nConnection: Upgrade\r\n"), std::string::npos);
  EXPECT_NE(head.find("\r\nSec-WebSocket-Version: 13\r\n"), std::string::npos);
  EXPECT_EQ(head.find("Origin"), std::string::npos);
  // The header is left out altogether when no sub-protocol was asked for, rather than sent empty.
  EXPECT_EQ(head.find("Sec-WebSocket-Protocol"), std::string::npos);
  const size_t key = head.find("Sec-WebSocket-Key: ");
  ASSERT_NE(key, std::string::npos);
  // "Sec-WebSocket-Key: " is 19 characters long, so what remains up to the line break is the key.
  // RFC 6455 wants 16 bytes in base64, which makes 24 characters.
  EXPECT_EQ(head.find("\r\n", key) - key - 19, 24u);

  const auto frames = tv->frames();
  // 0x81 is a final text frame. Frames from a client must be masked, so the peer has to see the
  // mask bit.
  EXPECT_EQ(frames[0].first, 0x81);
  EXPECT_TRUE(frames[0].masked);
  EXPECT_EQ(frames[0].payload, LGSRWebSocket::kHelloMessage);
  // The certificate reports come before "open", so a delegate knows the peer's key by the time it
  // may use the connection.
  EXPECT_EQ(delegate_->all, (std::vector<std::string>{"certificates", "sha256", "open"}));
  // Read before settle, which ends the connection.
  EXPECT_EQ(client->readyState(), LGSR_OPEN);
  settle(client);
}

TEST_F(LGSRWebSocketScriptedPeerTest, SubProtocolNamedWithoutARequestIsKept) {
  auto tv = peer([](const std::string& h) {
    return Chunks{ScriptedTLSPeer::switchingProtocols(h, "101 Switching Protocols",
                                                      "Sec-WebSocket-Protocol: chat\r\n")};
  });
  auto client = openClient(url(*tv));
  ASSERT_TRUE(waitForEvents(1));
  EXPECT_EQ(delegate_->events, std::vector<std::string>{"open"});
  // With nothing requested there is nothing to compare against, so the server's choice is taken
  // over as it is.
  EXPECT_EQ(client->protocol(), std::optional<std::string>("chat"));
  settle(client);
}

TEST_F(LGSRWebSocketScriptedPeerTest, Status401IsLogged) {
  // Created before the client, so that the capture is in place when the line is logged.
  test::LogCapture log;
  auto tv = peer([](const std::string&) {
    return Chunks{"HTTP/1.1 401 Unauthorized\r\nContent-Length: 0\r\n\r\n"};
  });
  auto client = openClient(url(*tv));
  ASSERT_TRUE(waitForEvents(1));
  settle(client);
  EXPECT_TRUE(log.contains("Request failed with response code 401"));
}

TEST_F(LGSRWebSocketScriptedPeerTest, SendWhileConnectingIsDroppedAndLogged) {
  test::LogCapture log;
  auto tv = peer([](const std::string& h) { return Chunks{up(h)}; });
  auto client = openClient(url(*tv));
  // Sent straight after opening, with no wait in between, so the handshake cannot have been
  // reported yet. The message must be dropped, not queued for later.
  client->send(LGSRMessage(std::in_place_index<0>, "too early"));
  ASSERT_TRUE(waitForEvents(1));
  client->send(LGSRMessage(std::in_place_index<0>, "after"));
  // Two frames, the hello and "after". Had the early message been queued, it would show up among
  // them and one of the comparisons below would fail.
  ASSERT_TRUE(tv->waitForFrames(2));
  settle(client);
  EXPECT_TRUE(log.contains("ALERT!!! The websocket connection was not open yet"));
  const auto frames = tv->frames();
  EXPECT_EQ(frames[0].payload, LGSRWebSocket::kHelloMessage);
  EXPECT_EQ(frames[1].payload, "after");
}

// Sends binary messages around each change of length form and looks at the raw frames: form,
// masking, content and the masking key of each.
TEST_F(LGSRWebSocketScriptedPeerTest, SentPayloadsUseTheRightLengthFormEachWithANewKey) {
  auto tv = peer([](const std::string& h) { return Chunks{up(h)}; });
  auto client = openClient(url(*tv));
  ASSERT_TRUE(waitForEvents(1));
  // Each pair is a size and the expected width in bits of its length field. 125 is the last size
  // for 7 bits, 126 and 65535 are the ends of the 16-bit range, and 65536 is the first that needs
  // 64.
  const std::vector<std::pair<size_t, int>> rows = {{125, 7}, {126, 16}, {65535, 16}, {65536, 64}};
  for (const auto& [size, form] : rows) {
    std::vector<uint8_t> bytes(size);
    // The cast wraps at 256, so i = 20 gives 260 - 256 = 4. As 13 is odd, all 256 byte values
    // occur before the pattern repeats.
    for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<uint8_t>(i * 13);
    client->send(LGSRMessage(std::in_place_index<1>, bytes));
  }
  ASSERT_TRUE(tv->waitForFrames(1 + rows.size()));
  const auto frames = tv->frames();
  // Starts with the hello's key, so the messages are compared with that frame as well.
  std::set<std::string> keys{frames[0].key};
  for (size_t r = 0; r < rows.size(); ++r) {
    const auto& f = frames[1 + r];
    // 0x82 is a final binary frame: index 1 of LGSRMessage goes out as binary, index 0 as text.
    EXPECT_EQ(f.first, 0x82);
    EXPECT_TRUE(f.masked);
    EXPECT_EQ(f.lengthForm, rows[r].second) << rows[r].first;
    ASSERT_EQ(f.payload.size(), rows[r].first);
    for (size_t i = 0; i < f.payload.size(); ++i)
      ASSERT_EQ(static_cast<uint8_t>(f.payload[i]), static_cast<uint8_t>(i * 13));
    keys.insert(f.key);
  }
  // A set keeps equal keys once, so 5 entries for the hello and four messages mean that no key was
  // used twice.
  EXPECT_EQ(keys.size(), 1 + rows.size());
  settle(client);
}

TEST_F(LGSRWebSocketScriptedPeerTest, CloseSends1000) {
  auto tv = peer([](const std::string& h) { return Chunks{up(h)}; });
  auto client = openClient(url(*tv));
  ASSERT_TRUE(waitForEvents(1));
  client->close();
  // The hello is the first frame and the close the second.
  ASSERT_TRUE(tv->waitForFrames(2));
  EXPECT_EQ(clientClose(tv->frames()), "1000:");
  // The client hangs up by itself although the peer sends no close frame back.
  EXPECT_TRUE(tv->waitForClientGone());
  settle(client);
  // The TV never answered: the close of ours is reported unclean.
  EXPECT_EQ(delegate_->events, (std::vector<std::string>{"open", "close:1000:nil:0"}));
}

TEST_F(LGSRWebSocketScriptedPeerTest, CloseWhileConnectingSendsNoFrame) {
  auto tv = peer([](const std::string& h) { return Chunks{up(h)}; });
  auto client = openClient(url(*tv));
  // Called before the client has had a chance to open, so there is no WebSocket to send a close
  // frame on.
  client->close();
  settle(client);
  // Not even the hello may go out, since it belongs to an opened connection.
  EXPECT_TRUE(tv->frames().empty());
  EXPECT_EQ(delegate_->events, std::vector<std::string>{"close:1000:nil:0"});
}

// Every road to a connection's end reports it exactly once, including a
// close of ours the TV never answers and a TV that takes nothing while a
// write is under way (the write time-out, on the main queue's clock).
TEST_F(LGSRWebSocketScriptedPeerTest, EveryEndIsReportedOnce) {
  // More than the socket's buffers take while the TV reads nothing.
  const std::vector<uint8_t> large(16u << 20, 'x');
  // One way to end a connection. act runs once the client is open or, if the upgrade stays
  // unanswered, once the peer holds the request; events is the complete list expected at the end.
  struct Road {
    const char* name;
    bool answersUpgrade;
    std::function<void(LGSRWebSocket&, ScriptedTLSPeer&)> act;
    std::vector<std::string> events;
  };
  const std::string timedOut = kGeneral + "2149:Writing to the TV timed out";
  const Road roads[] = {
      {"a close from the main queue the TV never answers",
       true,
       [](LGSRWebSocket& c, ScriptedTLSPeer&) { c.close(); },
       {"open", "close:1000:nil:0"}},
      {"a close with a code and reason",
       true,
       [](LGSRWebSocket& c, ScriptedTLSPeer&) { c.closeWithCode(1001, "bye"); },
       {"open", "close:1001:bye:0"}},
      {"two closes",
       true,
       [](LGSRWebSocket& c, ScriptedTLSPeer&) {
         // The first close decides: the code and reason of the second appear nowhere in the
         // report.
         c.close();
         c.closeWithCode(1001, "again");
       },
       {"open", "close:1000:nil:0"}},
      {"a close while the upgrade is unanswered",
       false,
       [](LGSRWebSocket& c, ScriptedTLSPeer&) { c.close(); },
       {"close:0:nil:1"}},
      {"the TV stops reading during a write",
       true,
       [&](LGSRWebSocket& c, ScriptedTLSPeer& tv) {
         // Reading must stop before the send. The 16 MiB then fill the socket buffers and the
         // write cannot finish, which leaves the time-out as the only way out.
         tv.stopReading();
         c.send(LGSRMessage(std::in_place_index<1>, large));
       },
       {"open", timedOut}},
      {"a close from the main queue while a write is stuck",
       true,
       [&](LGSRWebSocket& c, ScriptedTLSPeer& tv) {
         tv.stopReading();
         c.send(LGSRMessage(std::in_place_index<1>, large));
         // The close comes behind the stuck write, so no close event is expected. The one report
         // is the write time-out, just as without the close.
         c.close();
       },
       {"open", timedOut}},
  };
  for (const auto& road : roads) {
    SCOPED_TRACE(road.name);
    // An empty list of chunks makes the peer take the request and send nothing back.
    auto tv =
        peer([&](const std::string& h) { return road.answersUpgrade ? Chunks{up(h)} : Chunks{}; });
    auto client = openClient(url(*tv));
    if (road.answersUpgrade) {
      ASSERT_TRUE(waitForEvents(1));
    } else {
      // Waits until the request has arrived, so that the close falls between request and answer.
      // This is a later point than in CloseWhileConnectingSendsNoFrame, and the expected report
      // differs: code 0 here, 1000 there.
      ASSERT_TRUE(runUntil([&] { return !tv->requestHead().empty(); }));
    }
    road.act(*client, *tv);
    // The write time-out is the only clock here: time moves until a report
    // comes. Bounded in real time: a loaded machine may start the large write
    // (and arm its time-out) only after many steps of the test clock.
    const auto reported = [&] { return delegate_->events.size() == road.events.size(); };
    // 120 s on the host's clock, which runs on whatever the test clock does. Without this bound a
    // report that never comes would keep the loop going for ever.
    const int64_t giveUp = hostTimeNs() + 120 * kNsPerSec;
    while (!runUntil(reported, 50) && hostTimeNs() < giveUp) advance(kNsPerSec);
    // The loop ends either on a report or on the bound; this tells which of the two it was.
    EXPECT_TRUE(reported()) << ::testing::PrintToString(delegate_->events);
    // Nothing more comes.
    advance(30 * kNsPerSec);
    settle(client);
    // Compared again after 30 more seconds of test clock and the settle, so a second report would
    // make the list too long.
    EXPECT_EQ(delegate_->events, road.events);
  }
}

// The peer hangs up after N bytes of its script, for every N: each run ends
// in at most one failure or close report, and the state only grows.
TEST_F(LGSRWebSocketScriptedPeerTest, FailureSweep) {
  // The frames are chosen so that a cut can fall in the upgrade answer, in a fragment, in a ping
  // between fragments, in the 16-bit length field of the 130-byte message, and in the close.
  const auto script = [](const std::string& h) {
    return Chunks{up(h) + frame(0x01, "hel") + frame(0x89, "pi") + frame(0x80, "lo") +
                  frame(0x82, std::string(130, 'b')) + frame(0x88, code(1001) + "bye")};
  };
  // The length can be measured with a made-up key: an accept key is 20 bytes of SHA-1 in base64,
  // 28 characters whatever the key was, so the real answers are just as long.
  const size_t total = script("Sec-WebSocket-Key: " + std::string(24, 'k') + "\r\n").front().size();
  // From 0, where the peer hangs up without sending a byte, up to and including total, where the
  // whole script with its close frame has gone out.
  for (size_t n = 0; n <= total; ++n) {
    auto tv = peer(script, n);
    auto client = openClient(url(*tv));
    std::vector<int> states;
    std::mutex statesMutex;
    // The observer refers to states and statesMutex, so watch is declared after them and is
    // destroyed first. Observer and final check both take the mutex.
    auto watch = client->readyStateProperty().observe([&](const int& now, const int&) {
      std::lock_guard lock(statesMutex);
      states.push_back(now);
    });
    // Only a failure or a close ends the wait; "open" and message events may come before it,
    // depending on n.
    ASSERT_TRUE(runUntil([&] {
      for (const auto& e : delegate_->events)
        if (e.rfind("fail:", 0) == 0 || e.rfind("close:", 0) == 0) return true;
      return false;
    })) << "no report after "
        << n << " bytes";
    settle(client);
    // Counted anew after settle, because the wait above stops at the first report and would miss a
    // second one.
    size_t reports = 0;
    for (const auto& e : delegate_->events)
      if (e.rfind("fail:", 0) == 0 || e.rfind("close:", 0) == 0) ++reports;
    EXPECT_EQ(reports, 1u) << n << ": " << ::testing::PrintToString(delegate_->events);
    std::lock_guard lock(statesMutex);
    // Strictly greater means that a state may be skipped but never repeated or taken back. A list
    // of one entry or none passes.
    for (size_t i = 1; i < states.size(); ++i) EXPECT_GT(states[i], states[i - 1]) << n;
  }
}

TEST(LGSRWebSocketUpgradeAnswerTest, AcceptKeyOfTheRFCExample) {
  // RFC 6455 section 1.3.
  EXPECT_EQ(LGSRWebSocket::acceptKeyFor("dGhlIHNhbXBsZSBub25jZQ=="),
            "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");
}

TEST(LGSRWebSocketUpgradeAnswerTest, NotHTTPFailsAsUnreadable) {
  // The input ends with a blank line like a finished head but has no HTTP status line, so it must
  // fail in parsing, before the accept key is looked at.
  const auto answer = LGSRWebSocket::checkUpgradeAnswer(
      "SSH-2.0-OpenSSH\r\n\r\n", "dGhlIHNhbXBsZSBub25jZQ==", std::nullopt, nullptr);
  // An ASSERT, because error() may only be read when there is no value.
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error().domain, LGSRWebSocket::kGeneralErrorDomain);
  EXPECT_EQ(answer.error().code, LGSRWebSocket::kMalformedResponseCode);
}

}  // namespace
}  // namespace kst
