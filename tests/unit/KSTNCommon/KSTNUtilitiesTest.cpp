/*
 * Compares the compression, digest, encoding, string and phrase helpers with outside tools or
 * fixed tables. Gzip output and digests are written to a temporary file and handed to the system's
 * command line tools, so an error shared by our own encoder and decoder could not hide. The other
 * tests need no files and mostly pin edge cases: empty input, malformed escapes, repeated
 * separators and bad patterns.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>

#include "KSTNCommon/KSTNBase64.h"
#include "KSTNCommon/KSTNGzipUtility.h"
#include "KSTNCommon/KSTNLocale.h"
#include "KSTNCommon/KSTNSecurityUtils.h"
#include "KSTNCommon/KSTNStringUtils.h"
#include "platform/SecureRandom.h"
#include "support/Commands.h"
#include "support/TestEnvironment.h"

namespace kst {
namespace {

// Returns the command's output and drops its status. Callers that need the status use runShell
// directly.
std::string shell(const std::string& cmd) { return test::runShell(cmd).output; }

std::filesystem::path writeTemp(const std::string& name, std::string_view bytes) {
  auto file = test::freshDirectory("util") / name;
  // The stream is a temporary, so it is flushed and closed at the end of this statement, before a
  // tool opens the file. Binary mode and the explicit length keep NUL bytes intact.
  std::ofstream(file, std::ios::binary)
      .write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  return file;
}

TEST(KSTNGzipUtilityTest, GzipAndZcatAcceptOurOutput) {
  std::string log;
  for (int i = 0; i < 200; ++i)
    log += "2026-12-13 07:30:00.123 kestrovia[42:1a2b] [KSTNHTTPServer:0x1] GET /mirror\n";
  std::string random(300'000, '\0');
  secureRandomBytes(random.data(),
                    random.size());  // incompressible: the output must grow past the input
  // The inputs are a repetitive text that shrinks well, random bytes that do not shrink, and a
  // single byte.
  for (const std::string& input : {log, random, std::string("x")}) {
    auto gz = KSTNGzipUtility::gzipData(input);
    ASSERT_TRUE(gz) << input.size();
    ASSERT_GE(gz->size(), 2u);
    // Every gzip file starts with these two bytes. The size check above must come first, since it
    // guards the indexing.
    EXPECT_EQ(static_cast<uint8_t>((*gz)[0]), 0x1f);
    EXPECT_EQ(static_cast<uint8_t>((*gz)[1]), 0x8b);
    auto file = writeTemp("report.gz", *gz);
    EXPECT_EQ(test::runShell("gzip -t '" + file.string() + "'").status, 0);
    EXPECT_EQ(shell("zcat '" + file.string() + "'"), input);
  }
}

TEST(KSTNGzipUtilityTest, EmptyInputGivesNothing) { EXPECT_FALSE(KSTNGzipUtility::gzipData("")); }

TEST(KSTNSecurityUtilsTest, DigestsMatchTheCoreutilsTools) {
  // The samples are empty text, plain ASCII, and text with two-byte and four-byte UTF-8 sequences,
  // so the digest must be taken over the bytes and not over characters.
  for (const std::string s : {"", "Kestrovia", "Caf\xC3\xA9 \xF0\x9F\x93\xBA"}) {
    auto file = writeTemp("digest", s);
    // The tools print the digest followed by the file name, so only the leading 40 hex digits
    // count here, and 32 for MD5.
    EXPECT_EQ(KSTNSecurityUtils::stringToSha1(s),
              shell("sha1sum '" + file.string() + "'").substr(0, 40));
    EXPECT_EQ(KSTNSecurityUtils::stringToMD5(s),
              shell("md5sum '" + file.string() + "'").substr(0, 32));
  }
  EXPECT_EQ(KSTNSecurityUtils::stringToSha1(""), "da39a3ee5e6b4b0d3255bfef95601890afd80709");
}

// The last row needs its explicit length because it ends in a NUL byte. Its bits ff fe 00 split
// into the six-bit values 63, 63, 56 and 0, which encode as "//4A".
TEST(KSTNBase64Test, EncodeAndDecodeTable) {
  struct Case {
    std::string plain, encoded;
  } cases[] = {{"a", "YQ=="},
               {"ab", "YWI="},
               {"abc", "YWJj"},
               {"", ""},
               {std::string("\xff\xfe\x00", 3), "//4A"}};
  for (const auto& c : cases) {
    EXPECT_EQ(KSTNBase64::encode(c.plain), c.encoded);
    // Empty text encodes to empty text but does not decode back: decoding it gives no value, as
    // checked below.
    if (!c.encoded.empty()) {
      EXPECT_EQ(KSTNBase64::decode(c.encoded), c.plain);
    }
  }
  EXPECT_FALSE(KSTNBase64::decode("YWJjZ"));  // length 5
  EXPECT_FALSE(KSTNBase64::decode(""));
  EXPECT_EQ(KSTNBase64::decode("===="), "");          // all padding: empty data
  EXPECT_EQ(KSTNBase64::decode("YW*j")->size(), 3u);  // bad characters count as 0, no error
  EXPECT_FALSE(KSTNBase64::decode("YW\xc3\xa9"));     // not ASCII
}

TEST(KSTNStringUtilsTest, StringOperationsTable) {
  EXPECT_TRUE(containsString("Samsung TV", "samsung", false));
  EXPECT_FALSE(containsString("Samsung TV", "samsung", true));
  // Folding turns the sharp s into "ss". The literal is split because the following e would
  // otherwise be read as part of the hex escape.
  EXPECT_TRUE(containsString("STRASSE",
                             "stra\xC3\x9F"
                             "e",
                             false));  // Unicode case folding
  EXPECT_TRUE(containsNSString({"mp4", "MKV"}, "mkv", false));
  EXPECT_FALSE(containsNSString({"mp4", "MKV"}, "mkv", true));
  EXPECT_TRUE(containsStringFromArray({"a", "b"}, {"x", "b"}));
  EXPECT_FALSE(containsStringFromArray({"a", "b"}, {"A"}));
  EXPECT_EQ(descriptionsOfItemsInOneLine({"a", "b"}), "(\"a\", \"b\")");
  EXPECT_EQ(stringByXMLBracketsEncoding("<a & b>"), "<a &amp; b>");
  // Decoding is a single pass, so a doubly escaped ampersand loses just one level.
  EXPECT_EQ(stringByXMLBracketsDecoding("a &amp;amp; b"), "a &amp; b");
  // The pairs are applied one after the other, each to the previous result: a to bc gives
  // "bcbcbcbc", then bc to x gives "xxxx".
  EXPECT_EQ(stringByReplacingOccurrencesOfStrings("abcabc", {"a", "bc"}, {"bc", "x"}), "xxxx");
  EXPECT_THROW(stringByReplacingOccurrencesOfStrings("a", {"a"}, {}), std::invalid_argument);
  // A tag leaves a space, which here stands beside the one already in the text, and the ends are
  // trimmed. The second variant leaves one space between neighbouring paragraphs.
  EXPECT_EQ(stringByRemovingHTMLTags("  <b>bold</b> text<br/>  "), "bold  text");
  EXPECT_EQ(stringByRemovingHTMLTags2("<p>one</p><p>two</p>tail"), "one two tail");
}

TEST(KSTNStringUtilsTest, UrlEscapingTable) {
  // The legacy form keeps the characters that structure a URL, such as & and =, so it suits whole
  // URLs. A value placed inside a query needs the stricter form below.
  EXPECT_EQ(legacyURLEscape("a b&c=d/e?f+g@h#i%"), "a%20b&c=d/e?f+g@h%23i%25");
  EXPECT_EQ(percentEncodeQueryValue("a b&c=d/e?f+g@h"), "a%20b%26c%3Dd%2Fe%3Ff%2Bg%40h");
  EXPECT_EQ(percentEncodePathSegment("urn:upnp-org:serviceId:AVTransport"),
            "urn:upnp-org:serviceId:AVTransport");
  // Line breaks are escaped too, so a segment cannot split a request line.
  EXPECT_EQ(percentEncodePathSegment("a b/c?d#e\r\n%"), "a%20b%2Fc%3Fd%23e%0D%0A%25");
  // Escapes already present are not escaped again: %C3 does not become %25C3.
  EXPECT_EQ(stringByURLEncoding("caf%C3%A9 x"), "caf%C3%A9%20x");
  EXPECT_FALSE(stringByURLDecoding("bad%zz"));
  EXPECT_FALSE(stringByURLDecoding("cut%4"));
  EXPECT_FALSE(stringByURLDecoding("%ff"));  // not UTF-8
  EXPECT_EQ(stringByURLDecoding("a%2Fb"), "a/b");
}

TEST(KSTNStringUtilsTest, ListOperations) {
  const std::vector<int> empty, some{1, 2, 3};
  // An empty list gives no value at all, whereas a filled list without a match gives an empty
  // list. Callers must tell the two apart.
  EXPECT_FALSE(where(empty, [](int) { return true; }));
  EXPECT_EQ(where(some, [](int v) { return v > 5; })->size(), 0u);
  EXPECT_EQ(*select(some, [](int v) { return v * 2; }), (std::vector<int>{2, 4, 6}));
  // Both 2 and 3 match, and the first match is returned without an error.
  EXPECT_EQ(singleOrDefault(some, [](int v) { return v > 1; }), 2);
}

TEST(KSTNStringUtilsTest, ComponentsSeparatedByString) {
  using V = std::vector<std::string>;
  EXPECT_EQ(componentsSeparatedByString("http-get:*:video/mp4:*", ':'),
            (V{"http-get", "*", "video/mp4", "*"}));
  // Neighbouring, leading and trailing separators produce empty fields, so positions stay
  // reliable. Empty text still yields one field.
  EXPECT_EQ(componentsSeparatedByString("a  b", ' '), (V{"a", "", "b"}));
  EXPECT_EQ(componentsSeparatedByString(";x;", ';'), (V{"", "x", ""}));
  EXPECT_EQ(componentsSeparatedByString("", '-'), V{""});
}

TEST(KSTNStringUtilsTest, RegexMatchesAndCannotHang) {
  // The result is the pattern that matched, not the matched text. Here "UE55NU" satisfies the
  // second pattern.
  EXPECT_EQ(firstRegexMatchingString({"^LG", "UE\\d{2}[A-Z]+"}, "Samsung UE55NU7400"),
            "UE\\d{2}[A-Z]+");
  // A pattern that does not compile is passed over and does not end the search or throw.
  EXPECT_FALSE(firstRegexMatchingString({"(unclosed", "^x"}, "abc"));
  // Catastrophic backtracking from a downloaded pattern ends with an error, not a hang.
  auto r = regexSearch("^(a+)+$", std::string(40, 'a') + "b", 20);
  ASSERT_FALSE(r.ok());
}

TEST(KSTNLocaleTest, CharacterLimitedFormatCutsThePhrase) {
  // The strings table has no entry: the key is the text.
  const std::string phrase = "123456789012345";  // 15 characters
  auto out = KSTNLocale::GetFormattedString("Cast PHRASE on TV!!!", {{"PHRASE", phrase}}, 20,
                                            std::string("PHRASE"));
  const std::string full = "Cast " + phrase + " on TV!!!";
  ASSERT_EQ(full.size(), 29u);
  // keep = 15 − (29 − 20 + 4) = 2
  EXPECT_EQ(out, "Cast 12... on TV!!!");
  // The cut text is 5 + 2 + 3 + 9 = 19 characters, one below the limit of 20.
  EXPECT_EQ(out.size(), 19u);
  EXPECT_EQ(
      KSTNLocale::GetFormattedString("short PHRASE", {{"PHRASE", "x"}}, 20, std::string("PHRASE")),
      "short x");
  EXPECT_EQ(KSTNLocale::GetFormattedString("Cast PHRASE on TV!!!", {{"PHRASE", phrase}}, 2,
                                           std::string("PHRASE")),
            full);  // limits 1 and 2 never cut
}

}  // namespace
}  // namespace kst
