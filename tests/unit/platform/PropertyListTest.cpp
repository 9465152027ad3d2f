#include "platform/PropertyList.h"

#include <gtest/gtest.h>

#include <cstdio>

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

}  // namespace
}  // namespace kst
