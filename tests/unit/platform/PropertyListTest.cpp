#include "platform/PropertyList.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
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

// A binary list made of the given objects (object 0 the top), with one-byte
// references and two-byte offsets.
std::string binaryList(const std::vector<std::string>& objects) {
  std::string out = "bplist00";
  std::vector<size_t> offsets;
  for (const auto& object : objects) {
    offsets.push_back(out.size());
    out += object;
  }
  const size_t table = out.size();
  for (size_t offset : offsets) {
    out += static_cast<char>(offset >> 8);
    out += static_cast<char>(offset & 0xFF);
  }
  auto be64 = [&](uint64_t v) {
    for (int shift = 56; shift >= 0; shift -= 8) out += static_cast<char>((v >> shift) & 0xFF);
  };
  out += std::string(6, '\0');
  out += '\x02';  // offset size
  out += '\x01';  // reference size
  be64(objects.size());
  be64(0);
  be64(table);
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

}  // namespace
}  // namespace kst
