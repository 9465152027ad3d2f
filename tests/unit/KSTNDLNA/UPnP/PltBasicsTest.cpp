// URLs, lenient readers and the bounded XML reader of the UPnP layer.
#include <gtest/gtest.h>

#include "KSTNDLNA/UPnP/NPT_HttpUrl.h"
#include "KSTNDLNA/UPnP/PltReaders.h"
#include "KSTNDLNA/UPnP/PltXml.h"

namespace kst::upnp {
namespace {

// Each row gives a text and what it must read back as. Scheme and host are lowercased, an empty
// path becomes "/", a fragment is dropped, blanks become %20, and a port equal to the scheme's
// default (80 or 443) is left out when printed though GetPort still returns it. The brackets of an
// IPv6 host are printed but are not part of GetHost.
TEST(NPT_HttpUrl, ParseAndPrint) {
  struct Row {
    const char* text;
    bool valid;
    const char* printed;
    const char* host;
    uint16_t port;
    const char* request;
  } rows[] = {
      {"http://192.168.1.20:49152/dmr/desc.xml", true, "http://192.168.1.20:49152/dmr/desc.xml",
       "192.168.1.20", 49152, "/dmr/desc.xml"},
      {"HTTP://Example.COM", true, "http://example.com/", "example.com", 80, "/"},
      {"http://h:80/a?b=1#frag", true, "http://h/a?b=1#frag", "h", 80, "/a?b=1"},
      {"https://h/x", true, "https://h/x", "h", 443, "/x"},
      {"http://[fe80::1]:8080/d", true, "http://[fe80::1]:8080/d", "fe80::1", 8080, "/d"},
      {"http://h?q", true, "http://h/?q", "h", 80, "/?q"},
      {"ftp://h/x", false, "", "", 0, ""},
      {"http://user:pw@h/x", false, "", "", 0, ""},
      {"http://:80/x", false, "", "", 0, ""},
      {"http://h:0/x", false, "", "", 0, ""},
      {"http://h:65536/x", false, "", "", 0, ""},
      {"http://h:8o/x", false, "", "", 0, ""},
      {"http://h/a b?c d", true, "http://h/a%20b?c%20d", "h", 80, "/a%20b?c%20d"},
      {"http://h/a\r\nX: y", false, "", "", 0, ""},
      {"http://h<x>/", false, "", "", 0, ""},
      {"/relative", false, "", "", 0, ""},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.text);
    NPT_HttpUrl url(row.text);
    // Fatal on a mismatch, so the parts of a URL whose validity is not the expected one are not
    // compared.
    ASSERT_EQ(url.IsValid(), row.valid);
    // An invalid row's remaining columns are only fillers.
    if (!row.valid) continue;
    EXPECT_EQ(url.ToString(), row.printed);
    EXPECT_EQ(url.GetHost(), row.host);
    EXPECT_EQ(url.GetPort(), row.port);
    EXPECT_EQ(url.ToRequestString(), row.request);
  }
}

// Each text goes through both readers, as their ranges and signs differ: leading blanks are
// skipped and trailing letters end the number in both, but the unsigned reader refuses any sign,
// even "+". 2147483648 is one past the signed maximum yet fits unsigned; 4294967296 fits neither.
TEST(PltReaders, LenientDecimals) {
  struct Row {
    const char* text;
    NPT_Result signedResult;
    int32_t signedValue;
    NPT_Result unsignedResult;
    uint32_t unsignedValue;
  } rows[] = {
      {"42", NPT_SUCCESS, 42, NPT_SUCCESS, 42},
      {" \t718", NPT_SUCCESS, 718, NPT_SUCCESS, 718},
      {"12abc", NPT_SUCCESS, 12, NPT_SUCCESS, 12},
      {"-5", NPT_SUCCESS, -5, NPT_ERROR_INVALID_SYNTAX, 0},
      {"+5", NPT_SUCCESS, 5, NPT_ERROR_INVALID_SYNTAX, 0},
      {"", NPT_ERROR_INVALID_SYNTAX, 0, NPT_ERROR_INVALID_SYNTAX, 0},
      {"abc", NPT_ERROR_INVALID_SYNTAX, 0, NPT_ERROR_INVALID_SYNTAX, 0},
      {"-", NPT_ERROR_INVALID_SYNTAX, 0, NPT_ERROR_INVALID_SYNTAX, 0},
      {"2147483647", NPT_SUCCESS, 2147483647, NPT_SUCCESS, 2147483647u},
      {"2147483648", NPT_ERROR_OUT_OF_RANGE, 0, NPT_SUCCESS, 2147483648u},
      {"-2147483648", NPT_SUCCESS, INT32_MIN, NPT_ERROR_INVALID_SYNTAX, 0},
      {"4294967296", NPT_ERROR_OUT_OF_RANGE, 0, NPT_ERROR_OUT_OF_RANGE, 0},
      {"99999999999999999999999", NPT_ERROR_OUT_OF_RANGE, 0, NPT_ERROR_OUT_OF_RANGE, 0},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.text);
    // No successful row expects 0, so a reader that reported success without storing a value would
    // be caught.
    int32_t s = 0;
    uint32_t u = 0;
    EXPECT_EQ(NPT_ParseInteger32(row.text, s), row.signedResult);
    // After a failure only the result code is checked; what the output then holds is left open.
    if (row.signedResult == NPT_SUCCESS) {
      EXPECT_EQ(s, row.signedValue);
    }
    EXPECT_EQ(NPT_ParseUInteger32(row.text, u), row.unsignedResult);
    if (row.unsignedResult == NPT_SUCCESS) {
      EXPECT_EQ(u, row.unsignedValue);
    }
  }
  // With the third argument false, trailing characters are an error: the text that read as 12 in
  // the table is now refused.
  int32_t strict = 0;
  EXPECT_EQ(NPT_ParseInteger32("12abc", strict, false), NPT_ERROR_INVALID_SYNTAX);
}

// Three parts are required and add up to whole seconds, without needing two digits each: "10:5:7"
// is 36000 + 300 + 7 = 36307. A fraction is cut off, so "0:03:20.500" is 200. The limit is on the
// total: 596523:14:07 is 2147482800 + 840 + 7 = 2147483647, the largest 32-bit value, and one
// second more is out of range.
TEST(PltReaders, TimeStamps) {
  struct Row {
    const char* text;
    NPT_Result result;
    int64_t seconds;
  } rows[] = {
      {"0:03:20.500", NPT_SUCCESS, 200},
      {"01:00:00", NPT_SUCCESS, 3600},
      {"10:5:7", NPT_SUCCESS, 36307},
      {"00:00:09.", NPT_SUCCESS, 9},
      {"NOT_IMPLEMENTED", NPT_ERROR_INVALID_SYNTAX, 0},
      {"3:20", NPT_ERROR_INVALID_SYNTAX, 0},  // only one ":"
      {":03:20", NPT_ERROR_INVALID_SYNTAX, 0},
      {"1::20", NPT_ERROR_INVALID_SYNTAX, 0},
      {"", NPT_ERROR_INVALID_SYNTAX, 0},
      // Negative parts and totals past the 32-bit range read as unknown.
      {"00:-60:-60", NPT_ERROR_INVALID_SYNTAX, 0},
      {"-1:00:00", NPT_ERROR_INVALID_SYNTAX, 0},
      {"0:00:-1.5", NPT_ERROR_INVALID_SYNTAX, 0},
      {"2147483647:59:59", NPT_ERROR_OUT_OF_RANGE, 0},
      {"596523:14:07", NPT_SUCCESS, 2147483647},
      {"596523:14:08", NPT_ERROR_OUT_OF_RANGE, 0},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.text);
    // Starts at a value no row expects, so a success that stores nothing fails.
    int64_t s = -1;
    EXPECT_EQ(PLT_Didl::ParseTimeStamp(row.text, s), row.result);
    if (row.result == NPT_SUCCESS) {
      EXPECT_EQ(s, row.seconds);
    }
  }
}

// The document has one case of each scoping rule: a prefix declared on an ancestor, a prefix
// declared on the element itself, an inherited default namespace, and a default cancelled by
// xmlns="".
TEST(PltXml, NamespacesResolveThroughAncestors) {
  PltXmlDocument doc;
  ASSERT_EQ(
      doc.Parse("<a:root xmlns:a=\"urn:A\" xmlns=\"urn:D\"><child><b:x xmlns:b=\"urn:B\">t</b:x>"
                "<plain xmlns=\"\">p</plain><a:y>y</a:y></child></a:root>"),
      NPT_SUCCESS);
  pugi::xml_node root = doc.Root();
  EXPECT_EQ(PltXml::LocalName(root), "root");
  // The prefix decides, not the default namespace declared on the same element.
  EXPECT_EQ(PltXml::Namespace(root), "urn:A");
  // The child has neither a prefix nor a declaration of its own, so the match depends on climbing
  // to the root's default.
  pugi::xml_node child = PltXml::GetChild(root, "child", PltXmlNs::Exact("urn:D"));
  ASSERT_TRUE(child);
  EXPECT_TRUE(PltXml::GetChild(child, "x", PltXmlNs::Exact("urn:B")));
  // A prefixed element does not take the default namespace, although urn:D is in scope here.
  EXPECT_FALSE(PltXml::GetChild(child, "x", PltXmlNs::Exact("urn:D")));
  EXPECT_TRUE(PltXml::GetChild(child, "x", PltXmlNs::Any()));
  EXPECT_TRUE(PltXml::GetChild(child, "plain", PltXmlNs::None()));
  // The prefix of y is declared two levels up, on the root.
  EXPECT_EQ(PltXml::ChildText(child, "y", PltXmlNs::Exact("urn:A")).value_or(""), "y");
  EXPECT_FALSE(PltXml::ChildText(child, "missing", PltXmlNs::Any()).has_value());
}

TEST(PltXml, LimitsAndEntities) {
  PltXmlDocument doc;
  std::string deep;
  for (int i = 0; i < 100; ++i) deep += "<a>";
  for (int i = 0; i < 100; ++i) deep += "</a>";
  EXPECT_EQ(doc.Parse(deep), NPT_ERROR_OUT_OF_RANGE);
  // The same text parses once 128 levels are allowed, so the refusal above came from a limit and
  // not from the syntax. It also shows that a document can be parsed into again after a failure.
  EXPECT_EQ(doc.Parse(deep, PltXmlLimits{1u << 20, 128, 1000}), NPT_SUCCESS);
  std::string wide = "<r>";
  for (int i = 0; i < 200; ++i) wide += "<e/>";
  wide += "</r>";
  // Only two levels deep, so the depth of 8 is not reached; its 201 elements are what exceeds 100.
  EXPECT_EQ(doc.Parse(wide, PltXmlLimits{1u << 20, 8, 100}), NPT_ERROR_OUT_OF_RANGE);
  // One element, but 2,004 bytes against a limit of 1,000: leading blanks count too.
  EXPECT_EQ(doc.Parse(std::string(2000, ' ') + "<r/>", PltXmlLimits{1000, 8, 100}),
            NPT_ERROR_OUT_OF_RANGE);
  EXPECT_EQ(doc.Parse("not xml"), NPT_ERROR_INVALID_SYNTAX);
  EXPECT_EQ(doc.Parse(""), NPT_ERROR_INVALID_SYNTAX);

  // Neither an external nor an internal entity is ever expanded.
  ASSERT_EQ(
      doc.Parse("<!DOCTYPE r [<!ENTITY ext SYSTEM \"file:///etc/passwd\"><!ENTITY in \"INNER\">]>"
                "<r>&ext;&in;&amp;&#65;</r>"),
      NPT_SUCCESS);
  // The two predefined references become "&" and "A" side by side, which is why "&A" must appear,
  // while the text of the declared entities must not. The DOCTYPE alone does not make the parse
  // fail.
  const std::string text = PltXml::Text(doc.Root());
  EXPECT_EQ(text.find("root:"), std::string::npos);
  EXPECT_EQ(text.find("INNER"), std::string::npos);
  EXPECT_NE(text.find("&A"), std::string::npos);
}

// The second argument counts bytes, not characters, and the cut moves back to the last whole
// character that fits.
TEST(PltXml, Utf8Cut) {
  EXPECT_EQ(PltCutUtf8("abc", 5), "abc");
  EXPECT_EQ(PltCutUtf8("abcdef", 3), "abc");
  EXPECT_EQ(PltCutUtf8("ab\xC3\xA9", 3), "ab");  // é would be split
  // The literal is in two pieces because "b" is a hex digit and would otherwise be read as part of
  // the escape before it.
  EXPECT_EQ(PltCutUtf8("a\xE2\x82\xAC"
                       "b",
                       3),
            "a");  // € would be split
  // Four bytes hold "a" and the three-byte character exactly, so only "b" goes.
  EXPECT_EQ(PltCutUtf8("a\xE2\x82\xAC"
                       "b",
                       4),
            "a\xE2\x82\xAC");
  // When not even the first character fits, nothing is left.
  EXPECT_EQ(PltCutUtf8("\xF0\x9F\x98\x80", 2), "");
}

}  // namespace
}  // namespace kst::upnp
