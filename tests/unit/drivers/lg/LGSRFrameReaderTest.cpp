// The frame reader on its own: bytes in, what it asks of its client out.
#include "drivers/lg/LGSRFrameReader.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "support/ScriptedTLSPeer.h"

namespace kst {
namespace {

// Records every request of the reader as one line; a close moves the state on
// as the client's queued close would.
class RecordingHost : public LGSRFrameReaderHost {
 public:
  int readyState() const override { return state; }
  // The variant is read by position: 0 is text, 1 is binary. Binary messages are logged by size
  // alone, which keeps expectations short even for a message of 16 MiB.
  void readerDidReceiveMessage(LGSRMessage message) override {
    if (auto* text = std::get_if<0>(&message))
      events.push_back("text:" + *text);
    else
      events.push_back("binary:" + std::to_string(std::get<1>(message).size()));
  }
  // The size is taken before the payload is moved into pings, where a test can compare the bytes
  // themselves.
  void readerDidReceivePing(std::string payload) override {
    events.push_back("ping:" + std::to_string(payload.size()));
    pings.push_back(std::move(payload));
  }
  void readerDidReceiveClose() override { events.push_back("close"); }
  // This callback gets no code, so the 1002 is written here; the 1007 and 1009 lines in the tables
  // come from the code passed to readerCloseWithCode.
  void readerProtocolError(std::string message) override { events.push_back("1002:" + message); }
  void readerCloseWithCode(int code, std::string reason) override {
    events.push_back(std::to_string(code) + ":" + reason);
  }
  void readerBytesAfterClosing() override { events.push_back("after-closing"); }

  // Stays open unless a test assigns it, since the callbacks above just record what they are told.
  int state = LGSR_OPEN;
  std::vector<std::string> events;
  std::vector<std::string> pings;
};

// A frame as a TV sends it.
std::string frame(uint8_t first, const std::string& payload, bool masked = false) {
  // The first byte holds the FIN bit, three RSV bits and the opcode: 0x81 is a complete text
  // message, 0x01 the first fragment of one, 0x80 the final continuation and 0x89 a ping.
  return test::ScriptedTLSPeer::frame(first, payload, masked);
}

std::string closeFrame(std::string payload) { return frame(0x88, payload); }
// Close codes travel high byte first: 1001 is 0x03E9, so this gives the bytes 03 E9.
std::string code(int c) { return {static_cast<char>(c >> 8), static_cast<char>(c & 0xFF)}; }

const std::string kFourByte = "\xF0\x9F\x98\x80";  // U+1F600

// The name becomes the suffix of the generated test, so it must be unique and made of characters
// valid in an identifier.
struct ReaderCase {
  const char* name;
  std::vector<std::string> reads;  // each handed to the reader as one read
  std::vector<std::string> expected;
};

// GoogleTest finds this by argument-dependent lookup and prints the case name on failure instead
// of the raw bytes of the struct.
void PrintTo(const ReaderCase& c, std::ostream* os) { *os << c.name; }

class FrameReaderTable : public ::testing::TestWithParam<ReaderCase> {};

TEST_P(FrameReaderTable, ReadsAsExpected) {
  RecordingHost host;
  LGSRFrameReader reader(host);
  // The reader has to be told to read frames before bytes arrive; the header scanner test below
  // leaves this out, and frame bytes then stay unconsumed.
  reader.readFrameNew();
  for (const std::string& read : GetParam().reads) reader.append(read.data(), read.size());
  // The whole list is compared, so an extra event after an error fails the case just as a missing
  // one does.
  EXPECT_EQ(host.events, GetParam().expected);
}

// Byte strings with embedded zeros pass an explicit length, or they would end at the first zero.
// FrameAboveCap announces 0x01000001 = 16777217 bytes, one above the cap, and sends no payload, so
// the refusal must come from the header. FragmentsAddUpAboveCap reaches the same total from 10
// bytes already received plus 0x00FFFFF7 = 16777207 announced. A set top bit must not make a
// length look negative and pass the check. For RSV bits, 0xC1 is 0x81 with RSV1 and 0x91 is 0x81
// with RSV3. The Masked case expects both the error and the text.
INSTANTIATE_TEST_SUITE_P(
    Frames, FrameReaderTable,
    ::testing::Values(
        ReaderCase{"Text", {frame(0x81, "hello")}, {"text:hello"}},
        ReaderCase{"EmptyText", {frame(0x81, "")}, {"text:"}},
        ReaderCase{"Binary", {frame(0x82, std::string(300, 'b'))}, {"binary:300"}},
        ReaderCase{
            "TwoMessagesInOneRead", {frame(0x81, "a") + frame(0x81, "b")}, {"text:a", "text:b"}},
        ReaderCase{"HeaderCutAcrossReads",
                   {frame(0x82, std::string(70000, 'x')).substr(0, 1),
                    frame(0x82, std::string(70000, 'x')).substr(1, 5),
                    frame(0x82, std::string(70000, 'x')).substr(6)},
                   {"binary:70000"}},
        ReaderCase{"Fragments", {frame(0x01, "hel") + frame(0x80, "lo")}, {"text:hello"}},
        ReaderCase{"EmptyPingBetweenFragments",
                   {frame(0x01, "hel") + frame(0x89, "") + frame(0x80, "lo")},
                   {"ping:0", "text:hello"}},
        ReaderCase{"Ping125", {frame(0x89, std::string(125, 'p'))}, {"ping:125"}},
        ReaderCase{"Ping126",
                   {frame(0x89, std::string(126, 'p'))},
                   {"1002:Control frames cannot have payloads larger than 126 bytes"}},
        ReaderCase{"PongIgnored", {frame(0x8A, "x") + frame(0x81, "a")}, {"text:a"}},
        ReaderCase{
            "FragmentedPing", {frame(0x09, "x")}, {"1002:Fragmented control frames not allowed"}},
        ReaderCase{"UTF8SplitOverFrames",
                   {frame(0x01, kFourByte.substr(0, 3)) + frame(0x80, kFourByte.substr(3))},
                   {"text:" + kFourByte}},
        ReaderCase{
            "UTF8SplitOverReadsAfterThirdByte",
            {frame(0x81, "a" + kFourByte).substr(0, 5), frame(0x81, "a" + kFourByte).substr(5)},
            {"text:a" + kFourByte}},
        ReaderCase{"BadUTF8",
                   {frame(0x81, "ok\xFF\xFF\xFF\xFFmore")},
                   {"1007:Text frames must be valid UTF-8"}},
        ReaderCase{"BadUTF8FoundWhileArriving",
                   {frame(0x01, "ab\xC0\xAF" + std::string(10, 'c'))},
                   {"1007:Text frames must be valid UTF-8"}},
        ReaderCase{"TruncatedUTF8AtMessageEnd",
                   {frame(0x81, "a\xE2\x82")},
                   {"1007:Text frames must be valid UTF-8"}},
        ReaderCase{"InvalidUTF8InBinaryIsFine", {frame(0x82, "\xFF\xFE")}, {"binary:2"}},
        ReaderCase{"CloseEmpty", {closeFrame("")}, {"close"}},
        ReaderCase{"CloseOneByte",
                   {closeFrame("x")},
                   {"1002:Payload for close must be larger than 2 bytes"}},
        ReaderCase{"Close1005", {closeFrame(code(1005))}, {"1002:Cannot have close code of 1005"}},
        ReaderCase{"Close2000", {closeFrame(code(2000))}, {"1002:Cannot have close code of 2000"}},
        ReaderCase{"Close1001Bye", {closeFrame(code(1001) + "bye")}, {"close"}},
        ReaderCase{"CloseReasonNotUTF8",
                   {closeFrame(code(1000) + "\xFF")},
                   {"1002:Close reason MUST be valid UTF-8"}},
        ReaderCase{"Masked",
                   {frame(0x81, "hi", true)},
                   {"1002:Client must receive unmasked data", "text:hi"}},
        ReaderCase{"RSV1", {frame(0xC1, "x")}, {"1002:Server used RSV bits"}},
        ReaderCase{"RSV3", {frame(0x91, "x")}, {"1002:Server used RSV bits"}},
        ReaderCase{"UnknownOpcode", {frame(0x83, "x")}, {"1002:Unknown opcode 3"}},
        ReaderCase{"UnknownControlOpcode", {frame(0x8B, "x")}, {"1002:Unknown opcode 11"}},
        ReaderCase{
            "ContinuationWithoutMessage", {frame(0x80, "x")}, {"1002:cannot continue a message"}},
        ReaderCase{"NewOpcodeInsideMessage",
                   {frame(0x01, "a") + frame(0x81, "b")},
                   {"1002:all data frames after the initial data frame must have opcode 0"}},
        ReaderCase{"FrameAboveCap",
                   {std::string("\x82\x7F\x00\x00\x00\x00\x01\x00\x00\x01", 10)},
                   {"1009:Message too big"}},
        ReaderCase{"HugeLengthWithTopBitSet",
                   {std::string("\x82\x7F\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF", 10)},
                   {"1009:Message too big"}},
        ReaderCase{"FragmentsAddUpAboveCap",
                   {frame(0x02, std::string(10, 'a')) +
                    std::string("\x80\x7F\x00\x00\x00\x00\x00\xFF\xFF\xF7", 10)},
                   {"1009:Message too big"}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(LGSRFrameReaderTest, MessageOfExactlyTheCapIsAccepted) {
  RecordingHost host;
  LGSRFrameReader reader(host);
  reader.readFrameNew();
  // Two halves of 8388608 bytes add up to exactly 16777216. Together with the table rows refused
  // at 16777217, this fixes the limit from both sides and shows that it applies to the whole
  // message, not to each fragment.
  const std::string half(LGSRFrameReader::kMaxMessageBytes / 2, 'z');
  const std::string bytes = frame(0x02, half) + frame(0x80, half);
  reader.append(bytes.data(), bytes.size());
  EXPECT_EQ(host.events, std::vector<std::string>{"binary:16777216"});
}

TEST(LGSRFrameReaderTest, ByteByByteGivesTheSameMessages) {
  RecordingHost host;
  LGSRFrameReader reader(host);
  reader.readFrameNew();
  // Single-byte reads cut every multi-byte part: the headers, the 16-bit length of the 200-byte
  // fragment and the four-byte character. The ping sits between the fragments and is reported
  // first, because the text waits for its final fragment.
  const std::string bytes = frame(0x01, "h" + kFourByte) + frame(0x89, "pi") +
                            frame(0x80, std::string(200, 'e')) + frame(0x82, "\x01\x02");
  for (char c : bytes) reader.append(&c, 1);
  EXPECT_EQ(host.events, (std::vector<std::string>{
                             "ping:2", "text:h" + kFourByte + std::string(200, 'e'), "binary:2"}));
  EXPECT_EQ(host.pings, std::vector<std::string>{"pi"});
}

TEST(LGSRFrameReaderTest, BytesWhileClosingAreNotParsed) {
  RecordingHost host;
  LGSRFrameReader reader(host);
  reader.readFrameNew();
  // Changed after reading has begun, so the reader has to ask for the state when bytes arrive. The
  // frame itself is valid and would give "text:late" if it were parsed.
  host.state = LGSR_CLOSING;
  const std::string bytes = frame(0x81, "late");
  reader.append(bytes.data(), bytes.size());
  EXPECT_EQ(host.events, std::vector<std::string>{"after-closing"});
}

TEST(LGSRFrameReaderTest, CloseCodeAndReasonAreKept) {
  RecordingHost host;
  LGSRFrameReader reader(host);
  reader.readFrameNew();
  std::string bytes = closeFrame(code(1001) + "bye");
  reader.append(bytes.data(), bytes.size());
  // The close callback carries no arguments, so the code and reason are read from the reader
  // afterwards.
  EXPECT_EQ(reader.closeCode(), 1001);
  EXPECT_EQ(reader.closeReason(), std::optional<std::string>("bye"));

  // A second reader and host ensure that nothing kept from the first close can show up in the
  // results for the empty one.
  RecordingHost host2;
  LGSRFrameReader empty(host2);
  empty.readFrameNew();
  bytes = closeFrame("");
  empty.append(bytes.data(), bytes.size());
  // RFC 6455 reserves 1005 for a close that carried no code. It must not appear on the wire, which
  // is why the table has a received 1005 refused.
  EXPECT_EQ(empty.closeCode(), 1005);
  EXPECT_EQ(empty.closeReason(), std::nullopt);
}

TEST(LGSRFrameReaderTest, HeaderScannerTakesUpToTheBlankLine) {
  RecordingHost host;
  LGSRFrameReader reader(host);
  std::vector<std::string> heads;
  reader.readUntilHeaderCompleteWithCallback([&](std::string head) { heads.push_back(head); });
  const std::string answer = "HTTP/1.1 101 OK\r\nA: b\r\n\r\n";
  // The first ten bytes end inside the status line, so the callback must hold back until the blank
  // line has arrived.
  reader.append(answer.data(), 10);
  EXPECT_TRUE(heads.empty());
  reader.append(answer.data() + 10, answer.size() - 10);
  // These two bytes follow the blank line and no consumer is waiting for them. They must stay
  // buffered, neither joined to the head nor dropped, so that whatever reads next can find them.
  reader.append("\x81\x00", 2);
  ASSERT_EQ(heads.size(), 1u);
  EXPECT_EQ(heads[0], answer);
  EXPECT_EQ(reader.unconsumedByteCount(), 2u);
}

TEST(LGSRFrameReaderTest, ConsumersAreRecycledUpToEight) {
  RecordingHost host;
  LGSRFrameReader reader(host);
  // All twelve consumers are queued before any byte arrives, each wanting one byte. The twelve
  // bytes then finish them all, and the pool keeps eight.
  for (int i = 0; i < 12; ++i)
    reader.addConsumerWithDataLength(
        1, [](std::string) {}, false, false);
  const std::string bytes(12, 'x');
  reader.append(bytes.data(), bytes.size());
  EXPECT_EQ(reader.consumerPool().pooledCount(), 8u);

  LGSRIOConsumerPool pool;
  std::vector<std::unique_ptr<LGSRIOConsumer>> taken;
  // All twelve are taken before the first goes back; returning each one at once would let the pool
  // hand out the same consumer again and never reach its limit.
  for (int i = 0; i < 12; ++i)
    taken.push_back(pool.consumerWithScanner(
        nullptr, [](std::string) {}, 1, false, false));
  for (auto& c : taken) pool.returnConsumer(std::move(c));
  EXPECT_EQ(pool.pooledCount(), 8u);
}

// Undoes the client's framing as a server would (RFC 6455 section 5.2).
struct SentFrame {
  uint8_t first = 0;
  int lengthForm = 0;  // 7, 16 or 64
  std::string key;
  std::string payload;
};
// Expects a complete frame, since it indexes the header bytes without checking the size first. It
// uses EXPECT rather than ASSERT because ASSERT needs a function returning void.
SentFrame unframe(const std::string& f) {
  SentFrame out;
  out.first = static_cast<uint8_t>(f[0]);
  EXPECT_TRUE(static_cast<uint8_t>(f[1]) & 0x80) << "outgoing frames are masked";
  // Values up to 125 are the length itself; 126 and 127 announce a 16-bit or 64-bit length in the
  // bytes that follow.
  const uint8_t n7 = f[1] & 0x7F;
  size_t at = 2;
  uint64_t length = n7;
  if (n7 == 126) {
    out.lengthForm = 16;
    length = (static_cast<uint8_t>(f[2]) << 8) | static_cast<uint8_t>(f[3]);
    at = 4;
  } else if (n7 == 127) {
    out.lengthForm = 64;
    length = 0;
    // The length is read high byte first. The cast stops a byte of 0x80 or more from being
    // sign-extended and spoiling the bits above it.
    for (int i = 0; i < 8; ++i) length = (length << 8) | static_cast<uint8_t>(f[2 + i]);
    at = 10;
  } else {
    out.lengthForm = 7;
  }
  out.key = f.substr(at, 4);
  at += 4;
  // Catches both missing and surplus bytes. A 126-byte payload, for example, needs 4 header bytes,
  // 4 key bytes and the payload: 134 in all.
  EXPECT_EQ(f.size(), at + length);
  out.payload = f.substr(at);
  // XOR with the same key undoes the masking; the four key bytes repeat along the payload,
  // starting at its first byte.
  for (size_t i = 0; i < out.payload.size(); ++i)
    out.payload[i] = static_cast<char>(out.payload[i] ^ out.key[i % 4]);
  return out;
}

TEST(LGSRFrameReaderTest, OutgoingFramesUseTheShortestLengthFormAndFreshKeys) {
  // The sizes stand on both sides of each change of form: 125 and 126, then 65535 and 65536. Zero
  // checks that an empty payload is still framed and masked.
  const std::vector<std::pair<size_t, int>> rows = {{0, 7},      {125, 7},    {126, 16},
                                                    {65535, 16}, {65536, 64}, {1 << 20, 64}};
  std::set<std::string> keys;
  for (const auto& [size, form] : rows) {
    std::string payload(size, '\0');
    // The low byte of i * 7 runs through all 256 values before repeating, so shifted or swapped
    // payload bytes show up in the comparison.
    for (size_t i = 0; i < size; ++i) payload[i] = static_cast<char>(i * 7);
    const SentFrame sent = unframe(LGSRFrameReader::buildFrame(LGSROpCodeBinary, payload));
    EXPECT_EQ(sent.first, 0x82) << size;
    EXPECT_EQ(sent.lengthForm, form) << size;
    EXPECT_EQ(sent.payload, payload) << size;
    keys.insert(sent.key);
  }
  // The set drops duplicates, so a key used for two frames would leave fewer entries than rows.
  EXPECT_EQ(keys.size(), rows.size());
}

TEST(LGSRFrameReaderTest, ClosePayloadIsTheCodeThenTheReason) {
  // 1000 is 0x03E8; without a reason the payload is just these two bytes.
  EXPECT_EQ(LGSRFrameReader::closePayload(1000, std::nullopt), std::string("\x03\xE8", 2));
  // The literal is split because a hex escape takes every hex digit after it, and "bad" consists
  // of hex digits. The length 5 is two code bytes plus three of reason.
  EXPECT_EQ(LGSRFrameReader::closePayload(1002, "bad"), std::string("\x03\xEA"
                                                                    "bad",
                                                                    5));
}

TEST(LGSRFrameReaderTest, UTF8Validation) {
  // The overlong rows both spell "/" (0x2F) in more bytes than it needs. The cut row is invalid
  // here because the function judges a finished text, whereas the reader has to let a character
  // continue in the next fragment, as UTF8SplitOverFrames shows.
  const std::vector<std::pair<std::string, bool>> rows = {
      {"", true},
      {"plain", true},
      {"\xC3\xA9", true},
      {kFourByte, true},
      {"\xC0\xAF", false},          // overlong
      {"\xE0\x80\xAF", false},      // overlong
      {"\xED\xA0\x80", false},      // surrogate
      {"\xF4\x90\x80\x80", false},  // above U+10FFFF
      {"\xF0\x9F\x98", false},      // cut
      {"\x80", false},
  };
  for (const auto& [bytes, valid] : rows) EXPECT_EQ(LGSRFrameReader::isValidUTF8(bytes), valid);
}

}  // namespace
}  // namespace kst
