#include "platform/PropertyList.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <future>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/Paths.h"
#include "support/Commands.h"
#include "support/TestEnvironment.h"

namespace kst {
namespace {

std::string run(const std::string& cmd) { return test::runShell(cmd).output; }

const nlohmann::json kSample = {
    {"Version", 7},
    {"Negative", -12},
    {"Ratio", 0.5},
    {"Enabled", true},
    {"Name", "Wohnzimmer TV \xE2\x80\x93 caf\xC3\xA9"},
    {"Aliases", {"SamsungTV", "LGTVNative"}},
    {"Nested", {{"Timeout", 40}}},
    {"Blob", nlohmann::json::binary({0, 1, 2, 255})},
};

TEST(PropertyListTest, BinaryFileRoundTripsAndTheRealToolReadsIt) {
  const auto file = test::freshDirectory("plist") / "RendererCapabilities.plist";
  ASSERT_TRUE(plist::writeBinaryFileAtomically(kSample, file));
  auto bytes = paths::readFile(file);
  ASSERT_TRUE(bytes);
  EXPECT_EQ(bytes->substr(0, 8), "bplist00");
  auto back = plist::readFile(file);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, kSample);
  // plistutil (libplist-utils) converts our binary file to XML.
  const std::string xml = run("plistutil -i '" + file.string() + "' -f xml -o - 2>&1");
  EXPECT_NE(xml.find("<key>Aliases</key>"), std::string::npos) << xml;
  EXPECT_NE(xml.find("<string>LGTVNative</string>"), std::string::npos) << xml;
}

TEST(PropertyListTest, XmlParsesToTheSameValue) {
  auto back = plist::parse(plist::toXml(kSample));
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, kSample);
}

TEST(PropertyListTest, GarbageAndEmptyInputGiveNothing) {
  EXPECT_FALSE(plist::parse(""));
  EXPECT_FALSE(plist::parse("bplist00\xff\xff garbage"));
  EXPECT_FALSE(plist::parse("<plist><dict><key>a</key>"));
  EXPECT_FALSE(plist::readFile("/nonexistent/file.plist"));
}

// Text that is not valid UTF-8, in values and keys, reads back as it was
// written from both forms, and plistutil reads the binary form; libplist's
// writer cut it short or wrote a list its reader refused. Valid UTF-8 is
// kept exactly.
struct TextCase {
  const char* name;
  std::string text;
  bool asKey = true;  // a key holding a NUL is refused
};

void PrintTo(const TextCase& c, std::ostream* os) { *os << c.name; }

// gtest's printing of a value holding such text throws.
std::string shown(const nlohmann::json& j) {
  return j.dump(-1, ' ', true, nlohmann::json::error_handler_t::replace);
}

class PropertyListTextTest : public ::testing::TestWithParam<TextCase> {};

TEST_P(PropertyListTextTest, ReadsBackAsWritten) {
  const TextCase& c = GetParam();
  nlohmann::json value = {{"Name", c.text}, {"List", {"before", c.text, "after"}}};
  if (c.asKey) value["Keyed"] = {{c.text, c.text}, {"other", 1}};
  const auto file = test::freshDirectory("plist-text") / "list.plist";
  ASSERT_TRUE(plist::writeBinaryFileAtomically(value, file));
  const auto binary = plist::readFile(file);
  ASSERT_TRUE(binary);
  EXPECT_TRUE(*binary == value) << shown(*binary);
  if (c.text.find('\0') == std::string::npos) {
    const auto xml = plist::parse(plist::toXml(value));
    ASSERT_TRUE(xml);
    EXPECT_TRUE(*xml == value) << shown(*xml);
  }
  const auto converted = test::runShell("plistutil -i '" + file.string() + "' -f xml -o -");
  ASSERT_EQ(converted.status, 0) << converted.output;
  EXPECT_NE(converted.output.find("<key>Name</key>"), std::string::npos) << converted.output;
}

INSTANTIATE_TEST_SUITE_P(Strings, PropertyListTextTest,
                         ::testing::Values(TextCase{"Latin1", "D\xE9sc"}, TextCase{"FF", "\xFF"},
                                           TextCase{"LoneContinuationBytes", "a\x80z\xBF"},
                                           TextCase{"TruncatedTwoByte", "x\xC3"},
                                           TextCase{"TruncatedThreeByte", "\xE2\x82y"},
                                           TextCase{"TruncatedFourByte", "\xF0\x9F\x98"},
                                           TextCase{"OverlongSlash", "\xC0\xAF"},
                                           TextCase{"OverlongThreeByte", "\xE0\x80\xAF"},
                                           TextCase{"EncodedSurrogate", "\xED\xA0\x80"},
                                           TextCase{"PastTheLastCodePoint", "\xF4\x90\x80\x80"},
                                           TextCase{"ValidAndNotMixed", "caf\xC3\xA9 D\xE9sc"},
                                           TextCase{"LongLatin1", std::string(40, '\xE9')},
                                           TextCase{"ValidMultiByte",
                                                    "caf\xC3\xA9 \xE2\x80\x93 \xF0\x9F\x98\x80"},
                                           TextCase{"EmbeddedNul", std::string("a\0b", 3), false}),
                         [](const auto& info) { return std::string(info.param.name); });

// Valid UTF-8 is written as before: single bytes for ASCII, UTF-16 for the rest.
TEST(PropertyListTest, ValidTextKeepsItsStoredForm) {
  const std::string binary = plist::toBinary({{"k", "caf\xC3\xA9"}});
  EXPECT_NE(binary.find("\x51k"), std::string::npos);
  EXPECT_NE(binary.find(std::string("\x64\0c\0a\0f\0\xE9", 9)), std::string::npos);
}

// What libplist cannot read back is not written, and the file already there
// stays: a key holding a NUL (the reader refuses the list), text holding one
// that is not valid UTF-8 (read only up to the NUL).
TEST(PropertyListTest, TextHoldingANulThatCannotBeReadBackIsNotWritten) {
  const auto file = test::freshDirectory("plist-nul") / "list.plist";
  ASSERT_TRUE(plist::writeBinaryFileAtomically(kSample, file));
  for (const nlohmann::json& bad : {
           nlohmann::json{{"Nested", {{std::string("a\0b", 3), 1}}}},
           nlohmann::json{{"Nested", {std::string("\xE9\0", 2)}}},
       }) {
    EXPECT_EQ(plist::toBinary(bad), "");
    EXPECT_FALSE(plist::writeBinaryFileAtomically(bad, file));
    EXPECT_EQ(plist::readFile(file), kSample);
  }
}

// `levels` containers around a value, arrays and dictionaries by turns: the
// value sits `levels` below the root.
nlohmann::json nested(int levels) {
  nlohmann::json j = "deepest";
  for (int i = 0; i < levels; ++i)
    j = i % 2 ? nlohmann::json{{"k", std::move(j)}} : nlohmann::json::array({std::move(j)});
  return j;
}

// The writer writes only what its own reader takes: nesting as deep as parse
// allows reads back, one level more is not written and the file already
// there stays, as with a key holding a NUL.
TEST(PropertyListTest, NestingPastTheReadersLimitIsNotWritten) {
  const auto file = test::freshDirectory("plist-depth") / "list.plist";
  const nlohmann::json deepest = nested(64);
  ASSERT_TRUE(plist::writeBinaryFileAtomically(deepest, file));
  EXPECT_EQ(plist::readFile(file), deepest);
  EXPECT_EQ(plist::parse(plist::toXml(deepest)), deepest);

  ASSERT_TRUE(plist::writeBinaryFileAtomically(kSample, file));
  for (const nlohmann::json& tooDeep :
       {nested(65), nested(66), nlohmann::json{{"Fine", 1}, {"Deep", nested(64)}}}) {
    EXPECT_EQ(plist::toBinary(tooDeep), "");
    EXPECT_FALSE(plist::writeBinaryFileAtomically(tooDeep, file));
    EXPECT_EQ(plist::readFile(file), kSample);
    // The reader's own verdict on such nesting.
    std::string why;
    EXPECT_FALSE(plist::parse(plist::toXml(tooDeep), &why));
    EXPECT_EQ(why, "nested deeper than 64 levels");
  }
}

// An unsigned integer above INT64_MAX reads back as written from both forms
// (it read back as the negative number of the same 64 bits), and negative
// ones stay negative; plistutil reads the binary form's values as written.
TEST(PropertyListTest, UnsignedIntegersAboveInt64MaxReadBackAsWritten) {
  const nlohmann::json value = {
      {"Above", {uint64_t{1} << 63, (uint64_t{1} << 63) + 1, UINT64_MAX}},
      {"Below", {INT64_MAX, INT64_MIN, -1, 0}},
      {"Alone", uint64_t{1} << 63},
  };
  const auto file = test::freshDirectory("plist-unsigned") / "list.plist";
  ASSERT_TRUE(plist::writeBinaryFileAtomically(value, file));
  const auto binary = plist::readFile(file);
  ASSERT_TRUE(binary);
  // As text: json's == takes 2^63 and -2^63 for one number.
  EXPECT_EQ(binary->dump(), value.dump());
  EXPECT_TRUE((*binary)["Alone"].is_number_unsigned());
  EXPECT_TRUE((*binary)["Below"][1].is_number_integer());
  const auto xml = plist::parse(plist::toXml(value));
  ASSERT_TRUE(xml);
  EXPECT_EQ(xml->dump(), value.dump());
  const auto converted = test::runShell("plistutil -i '" + file.string() + "' -f xml -o -");
  ASSERT_EQ(converted.status, 0) << converted.output;
  for (const char* number : {"9223372036854775808", "9223372036854775809", "18446744073709551615",
                             "-9223372036854775808", "-1"})
    EXPECT_NE(converted.output.find(std::string("<integer>") + number + "</integer>"),
              std::string::npos)
        << number << "\n"
        << converted.output;
}

// Counts past a marker's nibble, references and offsets past one byte, and
// integers of every width.
TEST(PropertyListTest, LargeListsRoundTripAndTheRealToolReadsThem) {
  nlohmann::json value = {
      {"Integers",
       {0, 14, 15, 255, 256, 65535, 65536, 4294967295LL, 4294967296LL, INT64_MAX, INT64_MIN, -1}},
      {"Reals", {0.0, -2.5, 1e300}},
      {"Blob", nlohmann::json::binary(std::vector<uint8_t>(70'000, 0xAB))},
      {"Short", nlohmann::json::binary({1, 2})},
      {"Long", std::string(300, 'x')},
      {"LongUtf16", "\xC3\xA9" + std::string(20, 'y')},
  };
  for (int i = 0; i < 300; ++i) value["Entries"]["entry" + std::to_string(i)] = {i, "v"};
  const auto file = test::freshDirectory("plist-large") / "list.plist";
  ASSERT_TRUE(plist::writeBinaryFileAtomically(value, file));
  EXPECT_EQ(plist::readFile(file), value);
  const auto xml = file.string() + ".xml";
  ASSERT_EQ(test::runShell("plistutil -i '" + file.string() + "' -o '" + xml + "'").status, 0);
  EXPECT_EQ(plist::readFile(xml), value);
}

// `v` big-endian in `width` bytes.
std::string bigEndian(uint64_t v, size_t width) {
  std::string out;
  for (size_t i = width; i-- > 0;) out += static_cast<char>((v >> (8 * i)) & 0xFF);
  return out;
}

// A binary list made of the given objects (object 0 the top), with one-byte
// references and two-byte offsets unless told.
std::string binaryList(const std::vector<std::string>& objects, size_t offsetSize = 2,
                       size_t refSize = 1) {
  std::string out = "bplist00";
  std::vector<size_t> offsets;
  for (const auto& object : objects) {
    offsets.push_back(out.size());
    out += object;
  }
  const size_t table = out.size();
  for (size_t offset : offsets) out += bigEndian(offset, offsetSize);
  out += std::string(6, '\0');
  out += static_cast<char>(offsetSize);
  out += static_cast<char>(refSize);
  out += bigEndian(objects.size(), 8);
  out += bigEndian(0, 8);
  out += bigEndian(table, 8);
  return out;
}

std::string ascii(std::string_view text) {
  return static_cast<char>(0x50 | text.size()) + std::string(text);
}
// UTF-16 big-endian of Latin-1 text.
std::string utf16(std::string_view text) {
  std::string out(1, static_cast<char>(0x60 | text.size()));
  for (char c : text) {
    out += '\0';
    out += c;
  }
  return out;
}
std::string refs(std::initializer_list<int> indexes) {
  std::string out;
  for (int i : indexes) out += static_cast<char>(i);
  return out;
}

// Hostile binary lists: a dictionary key with a NUL character made libplist
// abort the process; such a list is refused, wherever the dictionary lies.
// The same characters in values, and well-formed UTF-16 keys, still read.
struct BinaryCase {
  const char* name;
  std::vector<std::string> objects;
  std::optional<nlohmann::json> expected;  // none: refused
};

void PrintTo(const BinaryCase& c, std::ostream* os) { *os << c.name; }

class PropertyListBinaryTest : public ::testing::TestWithParam<BinaryCase> {};

TEST_P(PropertyListBinaryTest, ReadsOrRefusesWithoutAborting) {
  const BinaryCase& c = GetParam();
  const auto parsed = plist::parse(binaryList(c.objects));
  ASSERT_EQ(parsed.has_value(), c.expected.has_value()) << (parsed ? parsed->dump() : "");
  if (c.expected) {
    EXPECT_EQ(*parsed, *c.expected);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Keys, PropertyListBinaryTest,
    ::testing::Values(
        BinaryCase{"Utf16KeyWithNul", {"\xD1" + refs({1, 2}), utf16({"a\0b", 3}), ascii("v")}, {}},
        BinaryCase{"AsciiKeyWithNul", {"\xD1" + refs({1, 2}), ascii({"a\0b", 3}), ascii("v")}, {}},
        BinaryCase{"DeepInAnArray",
                   {"\xD1" + refs({1, 2}), ascii("list"), "\xA1" + refs({3}), "\xD1" + refs({4, 5}),
                    utf16({"\0", 1}), ascii("v")},
                   {}},
        // A count past 14 follows the marker as an integer object.
        BinaryCase{"LongCountDictionary",
                   {"\xDF\x10\x01" + refs({1, 2}), utf16({"k\0", 2}), ascii("v")},
                   {}},
        BinaryCase{"Utf16KeyReadsAsUtf8",
                   {"\xD1" + refs({1, 2}), utf16("caf\xE9"), ascii("v")},
                   nlohmann::json{{"caf\xC3\xA9", "v"}}},
        BinaryCase{"NulInAValueIsKept",
                   {"\xD1" + refs({1, 2}), ascii("k"), utf16({"x\0y", 3})},
                   nlohmann::json{{"k", std::string("x\0y", 3)}}},
        BinaryCase{"KeyObjectOutOfRange", {"\xD1" + refs({7, 1}), ascii("v")}, {}}),
    [](const auto& info) { return std::string(info.param.name); });

// An offset may point into the header: "bplist00" read from its third byte
// is a UTF-16 string ('l' = 0x6C, twelve units) that runs over the dictionary
// into zeros, so the key holds a NUL.
TEST(PropertyListTest, AKeyReadFromTheHeaderIsCheckedToo) {
  std::string bytes = binaryList({"\xD1" + refs({3, 1}), ascii("v"), std::string(14, '\0'), ""});
  const size_t table = bytes.size() - 32 - 4 * 2;
  bytes[table + 3 * 2] = '\0';
  bytes[table + 3 * 2 + 1] = '\x02';
  EXPECT_FALSE(plist::parse(bytes));
}

// Parses on a thread of its own. A hostile list used to hang the reader (or
// fill the memory), so a parse still running after a generous minute fails
// the test and ends the process: the thread cannot be stopped.
std::optional<nlohmann::json> parseWithinHangGuard(const std::string& bytes, std::string& error) {
  struct Outcome {
    std::optional<nlohmann::json> value;
    std::string error;
  };
  auto promise = std::make_shared<std::promise<Outcome>>();
  auto future = promise->get_future();
  std::thread([promise, bytes] {
    Outcome o;
    o.value = plist::parse(bytes, &o.error);
    promise->set_value(std::move(o));
  }).detach();
  if (future.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
    ADD_FAILURE() << "the parse of a " << bytes.size() << "-byte list did not end within 60 s";
    std::fflush(stdout);
    std::_Exit(1);
  }
  Outcome o = future.get();
  error = o.error;
  return o.value;
}

// `mib` MiB: a quarter of it one dictionary (one-byte references, so
// `mib` << 18 entries), the rest offset-table entries, all but the key's
// pointing at the dictionary. Each key reference names object 1: the
// dictionary itself, or with `key` a one-letter string. The key check walked
// the dictionary once per entry: at 4 MiB about 2M times 1M steps.
std::string sharedDictionaryList(size_t mib, bool key) {
  const size_t entries = mib << 18;
  std::string out = "bplist00";
  const size_t keyAt = out.size();
  if (key) out += ascii("k");
  const size_t dictionaryAt = out.size();
  out += "\xDF\x12" + bigEndian(entries, 4) + std::string(2 * entries, '\x01');
  const size_t table = out.size();
  const size_t objects = (mib << 20) - 32 - table;
  for (size_t i = 0; i < objects; ++i)
    out += static_cast<char>(key && i == 1 ? keyAt : dictionaryAt);
  out += std::string(6, '\0') + "\x01\x01" + bigEndian(objects, 8) + bigEndian(0, 8) +
         bigEndian(table, 8);
  return out;
}

// Lists whose structure made libplist (behind our key check) hang, fill the
// memory or overflow its stack: it builds an object once per reference to
// it, and recurses once per level. Each is refused, saying why, or read.
struct StructureCase {
  const char* name;
  std::function<std::string()> bytes;
  const char* refusal;  // part of the error; null: read, to `expected`
  nlohmann::json expected{};
};

void PrintTo(const StructureCase& c, std::ostream* os) { *os << c.name; }

class PropertyListStructureTest : public ::testing::TestWithParam<StructureCase> {};

TEST_P(PropertyListStructureTest, IsCheckedInLinearTime) {
  const StructureCase& c = GetParam();
  const std::string bytes = c.bytes();
  std::string error;
  const auto parsed = parseWithinHangGuard(bytes, error);
  if (c.refusal) {
    EXPECT_FALSE(parsed) << parsed->dump().substr(0, 200);
    EXPECT_NE(error.find(c.refusal), std::string::npos) << error;
  } else {
    ASSERT_TRUE(parsed) << error;
    EXPECT_EQ(*parsed, c.expected);
  }
}

// Arrays of two references to the next, `levels` deep, then a string: a
// hundred bytes that libplist reads as 2^levels strings.
std::string doublingArrays(size_t levels) {
  std::vector<std::string> objects;
  for (size_t i = 0; i < levels; ++i) objects.push_back("\xA2" + refs({int(i + 1), int(i + 1)}));
  objects.push_back(ascii("x"));
  return binaryList(objects);
}

// Arrays each holding the next, `levels` deep, then a string; four-byte
// offsets and references.
std::string nestedArrays(size_t levels) {
  std::vector<std::string> objects;
  for (size_t i = 0; i < levels; ++i) objects.push_back("\xA1" + bigEndian(i + 1, 4));
  objects.push_back(ascii("x"));
  return binaryList(objects, 4, 4);
}

nlohmann::json nestedJson(size_t levels) {
  nlohmann::json j = "x";
  for (size_t i = 0; i < levels; ++i) j = nlohmann::json::array({j});
  return j;
}

INSTANTIATE_TEST_SUITE_P(
    Hostile, PropertyListStructureTest,
    ::testing::Values(
        StructureCase{"OneDictionaryBehindEveryOffset",
                      [] { return sharedDictionaryList(4, false); },
                      "a container refers to itself"},
        StructureCase{"OneKeyForAQuarterMillionEntries",
                      [] { return sharedDictionaryList(1, true); }, nullptr,
                      nlohmann::json{{"k", "k"}}},
        StructureCase{"DoublingArrays", [] { return doublingArrays(40); },
                      "more values than the list has bytes"},
        StructureCase{"SharedStringsAreRead", [] { return doublingArrays(3); }, nullptr,
                      nlohmann::json::parse(R"([[["x","x"],["x","x"]],[["x","x"],["x","x"]]])")},
        StructureCase{"AHundredThousandLevels", [] { return nestedArrays(100'000); },
                      "nested deeper than 64 levels"},
        StructureCase{"SixtyFourLevelsAreRead", [] { return nestedArrays(64); }, nullptr,
                      nestedJson(64)},
        StructureCase{"SixtyFiveLevels", [] { return nestedArrays(65); },
                      "nested deeper than 64 levels"},
        StructureCase{"AnArrayHoldingItself", [] { return binaryList({"\xA1" + refs({0})}); },
                      "a container refers to itself"},
        StructureCase{"ReferencesPastTheEnd",
                      [] {
                        return binaryList({"\xAF\x10\x7F" + refs({1}), ascii("x")});
                      },
                      "outside the list"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace kst
