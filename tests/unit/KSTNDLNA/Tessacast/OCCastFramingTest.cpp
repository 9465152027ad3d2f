/*
 * Checks the Cast wire form from the bytes up: encoding and decoding of a single message, the
 * length prefix that frames it, the reader that puts frames together from a byte stream, and the
 * JSON helpers for payloads. The encoder is compared with bytes written out by hand and with what
 * protoc reads from them, so it isn't judged by its own decoder alone. The rest is mostly tables
 * of good and bad input, which fix what is refused and what is still kept from a damaged message.
 */
#include "KSTNDLNA/Tessacast/OCCastFraming.h"

#include <gtest/gtest.h>

#include <fstream>

#include "support/Commands.h"
#include "support/TestEnvironment.h"

namespace kst::cast {
namespace {

// Takes ints because hex values above 0x7F would not fit a signed char inside braces. Zero bytes
// are kept, which a string built from a C literal would lose.
std::string bytes(std::initializer_list<int> list) {
  std::string s;
  for (int b : list) s.push_back(static_cast<char>(b));
  return s;
}

// The connection's CONNECT, field by field.
std::string goldenConnect() {
  // Each field starts with its number shifted left by three plus its wire type: field 2 as a
  // length-delimited value is 2 * 8 + 2 = 0x12. The byte after it is the length, and one byte is
  // enough since all lengths here are below 128.
  std::string m;
  m += bytes({0x08, 0x00});                                         // protocol_version = 0
  m += bytes({0x12, 0x08}) + "sender-0";                            // source_id
  m += bytes({0x1A, 0x0A}) + "receiver-0";                          // destination_id
  m += bytes({0x22, 0x28}) + kConnectionNamespace;                  // namespace (40 bytes)
  m += bytes({0x28, 0x00});                                         // payload_type = PAYLOAD_TEXT
  m += bytes({0x32, 0x12}) + std::string(R"({"type":"CONNECT"})");  // payload_utf8
  return m;
}

TEST(OCCastFraming, ConnectIsTheGoldenBytesAndProtocReadsThem) {
  const std::string message =
      EncodeCastMessage("sender-0", "receiver-0", kConnectionNamespace, R"({"type":"CONNECT"})");
  // The fields add up as 2 + 10 + 12 + 42 + 2 + 20 = 88.
  ASSERT_EQ(message.size(), 88u);
  EXPECT_EQ(message, goldenConnect());

  const std::string frame = FrameCastMessage(message);
  ASSERT_EQ(frame.size(), 92u);
  // The prefix is big-endian and counts the message without itself: 0x58 is 88, while the frame is
  // 92 bytes long.
  EXPECT_EQ(frame.substr(0, 4), bytes({0x00, 0x00, 0x00, 0x58}));
  EXPECT_EQ(frame.substr(4), message);

  const auto path = test::freshDirectory("protoc") / "connect.bin";
  // The temporary stream is closed at the end of this statement, so the file is complete before
  // protoc opens it.
  std::ofstream(path, std::ios::binary) << message;
  // Raw decoding needs no schema, so the output shows field numbers instead of names.
  const auto decoded = test::runShell("protoc --decode_raw < " + test::shellQuote(path.string()));
  ASSERT_EQ(decoded.status, 0);
  EXPECT_NE(decoded.output.find("1: 0"), std::string::npos) << decoded.output;
  EXPECT_NE(decoded.output.find("2: \"sender-0\""), std::string::npos);
  EXPECT_NE(decoded.output.find("3: \"receiver-0\""), std::string::npos);
  EXPECT_NE(decoded.output.find(std::string("4: \"") + kConnectionNamespace + "\""),
            std::string::npos);
  EXPECT_NE(decoded.output.find("5: 0"), std::string::npos);
  EXPECT_NE(decoded.output.find("6: \"{\\\"type\\\":\\\"CONNECT\\\"}\""), std::string::npos)
      << decoded.output;
}

TEST(OCCastFraming, AnEmptyPayloadIsStillWritten) {
  const std::string message = EncodeCastMessage("a", "b", "c", "");
  // Keeps the subtraction below from wrapping round on a shorter message.
  ASSERT_GE(message.size(), 2u);
  // The key of field 6 followed by length zero: the field is present and empty, not left out.
  EXPECT_EQ(message.substr(message.size() - 2), bytes({0x32, 0x00}));
}

TEST(OCCastFraming, DecodingKeepsWhatItCouldRead) {
  // Twelve bytes long, which is the 0x0C in the rows written by hand. A different text needs a
  // different length there.
  const std::string ns = "urn:x-cast:x";
  struct Case {
    const char* what;
    std::string bytes;
    // False when a required field is missing. The other columns still hold what was read, so an
    // incomplete message keeps its namespace and payload. A binary payload counts as complete but
    // leaves the text empty.
    bool complete;
    std::string ns, payload, source;
  } cases[] = {
      {"a whole message", EncodeCastMessage("s", "d", ns, "{}"), true, ns, "{}", "s"},
      // protocol_version 5 is no ProtocolVersion: dropped, so the required field is missing.
      {"protocol_version 5",
       bytes({0x08, 0x05, 0x12, 0x01, 's', 0x1A, 0x01, 'd', 0x22, 0x0C}) + ns +
           bytes({0x28, 0x00, 0x32, 0x02, '{', '}'}),
       false, ns, "{}", "s"},
      {"no source_id",
       bytes({0x08, 0x00, 0x1A, 0x01, 'd', 0x22, 0x0C}) + ns +
           bytes({0x28, 0x00, 0x32, 0x02, '{', '}'}),
       false, ns, "{}", ""},
      {"only payload_binary",
       bytes({0x08, 0x00, 0x12, 0x01, 's', 0x1A, 0x01, 'd', 0x22, 0x0C}) + ns +
           bytes({0x28, 0x01, 0x3A, 0x03, 1, 2, 3}),
       true, ns, "", "s"},
      {"an unknown field is skipped", EncodeCastMessage("s", "d", ns, "{}") + bytes({0x48, 0x07}),
       true, ns, "{}", "s"},
      {"empty", "", false, "", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto m =
        DecodeCastMessage(reinterpret_cast<const uint8_t*>(c.bytes.data()), c.bytes.size());
    EXPECT_EQ(m.complete, c.complete);
    EXPECT_EQ(m.ns, c.ns);
    EXPECT_EQ(m.payloadUtf8, c.payload);
    EXPECT_EQ(m.sourceId, c.source);
  }
  // Ten bytes end right after the length of the namespace: 2 for the version, 3 for the source, 3
  // for the destination and 2 for key and length. The twelve bytes announced never come.
  const std::string cut = EncodeCastMessage("s", "d", ns, "{}").substr(0, 10);
  EXPECT_FALSE(
      DecodeCastMessage(reinterpret_cast<const uint8_t*>(cut.data()), cut.size()).complete);
}

// The pieces must not add up to more than the stream. Each frame is copied into a string, so the
// result doesn't depend on how long the reader's view stays valid.
std::vector<std::string> feedInPieces(CastFrameReader& reader, const std::string& stream,
                                      const std::vector<size_t>& pieces) {
  std::vector<std::string> frames;
  size_t at = 0;
  for (size_t n : pieces) {
    reader.feed(reinterpret_cast<const uint8_t*>(stream.data() + at), n,
                [&](std::string_view f) { frames.emplace_back(f); });
    at += n;
  }
  return frames;
}

TEST(CastFrameReader, AssemblesFramesHoweverTheBytesArrive) {
  const std::string a = FrameCastMessage("first");
  const std::string b = FrameCastMessage("second message");
  const std::string zero = FrameCastMessage("");
  // 9 + 4 + 18 = 31 bytes. The empty frame in the middle is a bare prefix and must still be
  // delivered.
  const std::string stream = a + zero + b;
  // Every split of the stream into two pieces, and byte by byte.
  for (size_t cut = 0; cut <= stream.size(); ++cut) {
    // A fresh reader for each cut, since a reader carries partial frames from one feed to the
    // next. A cut at 2 falls inside the first prefix, and cuts at 0 and 31 feed an empty piece.
    CastFrameReader reader;
    EXPECT_EQ(feedInPieces(reader, stream, {cut, stream.size() - cut}),
              (std::vector<std::string>{"first", "", "second message"}))
        << "cut at " << cut;
  }
  CastFrameReader reader;
  EXPECT_EQ(feedInPieces(reader, stream, std::vector<size_t>(stream.size(), 1)).size(), 3u);
}

TEST(CastFrameReader, AFrameLargerThanTheBoundFailsTheReader) {
  CastFrameReader reader;
  // Exactly at the bound, which applies to the message without its prefix, so this one passes.
  const std::string ok = FrameCastMessage(std::string(kMaxFrameBytes, 'x'));
  int frames = 0;
  EXPECT_EQ(reader.feed(reinterpret_cast<const uint8_t*>(ok.data()), ok.size(),
                        [&](std::string_view) { ++frames; }),
            CastFrameReader::Status::kOk);
  EXPECT_EQ(frames, 1);
  // 0x00011800 is 71680, or 70 * 1024. Only four bytes of the body follow, so the reader has to
  // refuse on the announced length without waiting for the rest.
  const std::string big = bytes({0x00, 0x01, 0x18, 0x00}) + "more";  // 70 KiB announced
  EXPECT_EQ(reader.feed(reinterpret_cast<const uint8_t*>(big.data()), big.size(),
                        [&](std::string_view) { ++frames; }),
            CastFrameReader::Status::kTooLarge);
  EXPECT_TRUE(reader.failed());
  EXPECT_EQ(reader.announcedLength(), 70u * 1024);
  // The failure is final: a frame that was accepted before is now refused and its callback isn't
  // called.
  EXPECT_EQ(reader.feed(reinterpret_cast<const uint8_t*>(ok.data()), ok.size(),
                        [&](std::string_view) { ++frames; }),
            CastFrameReader::Status::kTooLarge);
  EXPECT_EQ(frames, 1);
}

// The nesting rows put the depth limit somewhere between 20 and 40 arrays inside the object.
TEST(CastJson, ReadsOnlyBoundedUtf8Objects) {
  struct Case {
    std::string text;
    bool object;
  } cases[] = {
      {R"({"type":"PING"})", true},
      {"{}", true},
      {R"(["a"])", false},
      {"42", false},
      {"not json", false},
      {"", false},
      {"{\"a\":\"\xff\xfe\"}", false},  // not UTF-8
      {std::string(40, '[') + std::string(40, ']'), false},
      {"{\"a\":" + std::string(40, '[') + std::string(40, ']') + "}", false},  // too deep
      {"{\"a\":" + std::string(20, '[') + std::string(20, ']') + "}", true},
  };
  for (const auto& c : cases) EXPECT_EQ(ParseJsonObject(c.text).has_value(), c.object) << c.text;
  // Well-formed JSON, but eight characters over the bound with its braces, key and quotes, so size
  // alone refuses it.
  EXPECT_FALSE(ParseJsonObject("{\"a\":\"" + std::string(kMaxFrameBytes, 'x') + "\"}"));
}

// Integers are read leniently: 2.9 is cut to 2, "12abc" gives its leading 12, and text without
// digits, null, an object or a number too large such as 1e300 gives 0.
TEST(CastJson, ValuesReadAsFoundationReadsThem) {
  const auto j = nlohmann::json::parse(
      R"({"i":7,"f":2.9,"s":"12abc","x":"x","b":true,"n":null,"o":{},"big":1e300})");
  EXPECT_EQ(IntegerValue(Member(&j, "i")), 7);
  EXPECT_EQ(IntegerValue(Member(&j, "f")), 2);
  EXPECT_EQ(IntegerValue(Member(&j, "s")), 12);
  EXPECT_EQ(IntegerValue(Member(&j, "x")), 0);
  EXPECT_EQ(IntegerValue(Member(&j, "b")), 1);
  EXPECT_EQ(IntegerValue(Member(&j, "n")), 0);
  EXPECT_EQ(IntegerValue(Member(&j, "o")), 0);
  EXPECT_EQ(IntegerValue(Member(&j, "big")), 0);
  // A missing member is a null pointer, which the value functions read as 0 or false, so callers
  // need no check of their own.
  EXPECT_EQ(IntegerValue(Member(&j, "absent")), 0);
  EXPECT_DOUBLE_EQ(DoubleValue(Member(&j, "f")), 2.9);
  EXPECT_TRUE(BoolValue(Member(&j, "b")));
  EXPECT_FALSE(BoolValue(Member(&j, "absent")));
  // Asking a number for a member gives null too, so lookups can be chained through a value of the
  // wrong kind.
  EXPECT_EQ(Member(Member(&j, "i"), "x"), nullptr);
}

TEST(CastJson, Utf8Validation) {
  EXPECT_TRUE(IsValidUtf8("plain"));
  // Sequences of two, three and four bytes in one string.
  EXPECT_TRUE(IsValidUtf8("caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x93\xba"));
  // A lead byte whose continuation byte is missing.
  EXPECT_FALSE(IsValidUtf8("\xc3"));
  EXPECT_FALSE(IsValidUtf8("\xc0\xaf"));          // overlong
  EXPECT_FALSE(IsValidUtf8("\xed\xa0\x80"));      // surrogate
  EXPECT_FALSE(IsValidUtf8("\xf4\x90\x80\x80"));  // past U+10FFFF
}

}  // namespace
}  // namespace kst::cast
