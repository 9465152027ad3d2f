/*
 * Checks how SSDP datagrams are read and written, and how a device's key and lease are taken from
 * their header values. The parser yields a start line with headers, or nothing at all when the
 * text is malformed; the search builder's bytes are compared exactly and then read back through
 * that parser. The key and lease functions are given bare header values, so their tables need no
 * datagram around them. The tests share no state and depend on no order.
 */
#include <gtest/gtest.h>

#include "KSTNDLNA/UPnP/PLT_SsdpMessage.h"

namespace kst::upnp {
namespace {

TEST(SsdpMessage, ParsesNotifyAndSearchAnswers) {
  auto notify = ParseSsdpMessage(
      "NOTIFY * HTTP/1.1\r\nHOST: 239.255.255.250:1900\r\nCACHE-CONTROL: max-age=1800\r\n"
      "LOCATION: http://10.0.0.2:49152/desc.xml\r\nNT: upnp:rootdevice\r\nNTS: ssdp:alive\r\n"
      "USN: uuid:abc::upnp:rootdevice\r\n\r\n");
  ASSERT_TRUE(notify);
  EXPECT_TRUE(notify->isRequest);
  EXPECT_EQ(notify->method, "NOTIFY");
  EXPECT_EQ(notify->uri, "*");
  EXPECT_EQ(notify->protocol, "HTTP/1.1");
  // Header names match whatever their case. The result is a pointer, null when the header is
  // absent, so it is checked before it is dereferenced.
  ASSERT_NE(notify->header("location"), nullptr);
  EXPECT_EQ(*notify->header("Location"), "http://10.0.0.2:49152/desc.xml");
  EXPECT_EQ(notify->header("ext"), nullptr);

  // A bare LF ends lines too; an empty EXT is present; blanks around values go.
  auto answer = ParseSsdpMessage("HTTP/1.1 200 OK\nEXT:\nST:  roku:ecp \nUSN: uuid:roku:ecp:X1\n");
  ASSERT_TRUE(answer);
  // A first line that starts with the protocol makes the message an answer, which carries a status
  // and a reason.
  EXPECT_FALSE(answer->isRequest);
  EXPECT_EQ(answer->status, 200);
  EXPECT_EQ(answer->reason, "OK");
  ASSERT_NE(answer->header("EXT"), nullptr);
  EXPECT_EQ(*answer->header("EXT"), "");
  EXPECT_EQ(*answer->header("st"), "roku:ecp");
}

TEST(SsdpMessage, RefusesWhatIsNotAnSsdpMessage) {
  const std::string tooMany = [] {
    std::string s = "NOTIFY * HTTP/1.1\r\n";
    // The "<=" makes one header more than the maximum.
    for (size_t i = 0; i <= kSsdpMaxHeaders; ++i) s += "X-" + std::to_string(i) + ": v\r\n";
    return s + "\r\n";
  }();
  // The value alone is as long as the largest datagram, so the start line and header name push the
  // whole over it.
  const std::string tooLong =
      "NOTIFY * HTTP/1.1\r\nX: " + std::string(kSsdpMaxDatagramBytes, 'a') + "\r\n\r\n";
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"empty", ""},
      {"one word", "NOTIFY\r\n\r\n"},
      {"request without protocol", "NOTIFY *\r\n\r\n"},
      {"status not three digits", "HTTP/1.1 20 OK\r\n\r\n"},
      {"status not a number", "HTTP/1.1 2x0 OK\r\n\r\n"},
      {"header without colon", "NOTIFY * HTTP/1.1\r\nNT upnp:rootdevice\r\n\r\n"},
      {"header with empty name", "NOTIFY * HTTP/1.1\r\n: x\r\n\r\n"},
      {"folded header", "NOTIFY * HTTP/1.1\r\nNT: a\r\n b\r\n\r\n"},
      {"too many headers", tooMany},
      {"too long", tooLong},
  };
  for (const auto& [name, text] : cases) EXPECT_FALSE(ParseSsdpMessage(text)) << name;
}

// The comparison covers the order of the headers, the CRLF line ends and the closing empty line;
// the two arguments end up in ST and MX.
TEST(SsdpMessage, SearchRequestBytes) {
  EXPECT_EQ(BuildSsdpSearchRequest("urn:schemas-upnp-org:device:MediaRenderer:1", 5),
            "M-SEARCH * HTTP/1.1\r\n"
            "Host: 239.255.255.250:1900\r\n"
            "MAN: \"ssdp:discover\"\r\n"  // the quotes belong to the value
            "MX: 5\r\n"
            "ST: urn:schemas-upnp-org:device:MediaRenderer:1\r\n"
            "\r\n");
  auto parsed = ParseSsdpMessage(BuildSsdpSearchRequest("roku:ecp", 1));
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->method, "M-SEARCH");
  EXPECT_EQ(parsed->header("User-Agent"), nullptr);
}

// In the general case the key is what stands between "uuid:" and "::" plus the search target,
// compared without regard to case; a USN ending in another target gives none. Roku keys keep their
// colons, the DIAL service's key keeps its "::" suffix, and a DIAL device may omit the suffix
// where a root device may not.
TEST(SsdpMessage, DeviceKeyOfSearchAnswers) {
  struct Case {
    const char* st;
    const char* usn;
    std::optional<std::string> key;
  };
  const Case cases[] = {
      {"roku:ecp", "uuid:roku:ecp:X1", "roku:ecp:X1"},
      {"ROKU:ECP", "uuid:roku:ecp:X1", "roku:ecp:X1"},
      {"uuid:1234", "UUID:1234", "1234"},
      {"urn:schemas-upnp-org:device:MediaRenderer:1",
       "uuid:1234::urn:schemas-upnp-org:device:MediaRenderer:1", "1234"},
      {"urn:schemas-upnp-org:device:mediarenderer:1",
       "uuid:1234::urn:schemas-upnp-org:device:MediaRenderer:1", "1234"},
      {"upnp:rootdevice", "uuid:1234::urn:schemas-upnp-org:device:MediaRenderer:1", std::nullopt},
      {"upnp:rootdevice", "uuid:uuid:1234::upnp:rootdevice", "1234"},
      {"urn:dial-multiscreen-org:service:dial:1",
       "uuid:1234::urn:dial-multiscreen-org:service:dial:1",
       "1234::urn:dial-multiscreen-org:service:dial:1"},
      {"urn:dial-multiscreen-org:device:dial:1", "uuid:5678", "5678"},
      {"upnp:rootdevice", "uuid:1234", std::nullopt},
      {"upnp:rootdevice", "", std::nullopt},
      {"upnp:rootdevice", "uuid:", std::nullopt},
      {"upnp:rootdevice", "uuid:::upnp:rootdevice", std::nullopt},
      {"roku:ecp", "uuid", ""},
  };
  // Comparing optionals keeps an empty key apart from no key: the last row expects the former, an
  // empty USN the latter.
  for (const auto& c : cases)
    EXPECT_EQ(SearchResponseUUID(c.st, c.usn), c.key) << c.st << " / " << c.usn;

  // An identifier longer than 199 characters fails the first reading; the
  // second, from the 11th character, then reads what is left of it.
  EXPECT_EQ(
      SearchResponseUUID("upnp:rootdevice", "uuid:" + std::string(200, 'a') + "::upnp:rootdevice"),
      std::string(195, 'a'));
  // Here 295 characters would be left, still more than 199, so the second reading fails as well.
  EXPECT_FALSE(
      SearchResponseUUID("upnp:rootdevice", "uuid:" + std::string(300, 'a') + "::upnp:rootdevice"));
  // Exactly 199 fits the first reading, so nothing is cut off.
  EXPECT_EQ(
      SearchResponseUUID("upnp:rootdevice", "uuid:" + std::string(199, 'a') + "::upnp:rootdevice"),
      std::string(199, 'a'));
}

// The USN must end right after the announced type, so a further "::x" is refused, as is a missing
// suffix. When the type is itself the "uuid:" form, no suffix is needed.
TEST(SsdpMessage, DeviceKeyOfAnnouncements) {
  struct Case {
    const char* nt;
    const char* usn;
    std::optional<std::string> key;
  };
  const Case cases[] = {
      {"upnp:rootdevice", "uuid:1234::upnp:rootdevice", "1234"},
      {"UPNP:ROOTDEVICE", "uuid:1234::upnp:rootdevice", "1234"},
      {"uuid:1234", "uuid:1234", "1234"},
      // No Roku or DIAL relaxation for announcements.
      {"roku:ecp", "uuid:roku:ecp:X1", std::nullopt},
      {"upnp:rootdevice", "uuid:1234::upnp:rootdevice::x", std::nullopt},
      {"upnp:rootdevice", "uuid:1234::urn:other", std::nullopt},
      {"upnp:rootdevice", "uuid:1234", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(NotifyUUID(c.nt, c.usn), c.key) << c.nt << " / " << c.usn;
}

// The directive must come first in the value, with "=" directly after its name; blanks may follow
// the "=", and the number ends at the comma. Whatever cannot be read as such a lease, including a
// negative or overflowing number, gives the default instead of an error.
TEST(SsdpMessage, LeaseFromCacheControl) {
  struct Case {
    std::optional<std::string> value;
    int lease;
  };
  const Case cases[] = {
      {"max-age=60", 60},
      {"MAX-AGE=60", 60},
      {"max-age= \t60", 60},
      {"max-age=60, no-cache=\"Ext\"", 60},
      {"max-age =60", kDefaultLeaseSec},
      {"no-cache, max-age=60", kDefaultLeaseSec},
      {"max-age=", kDefaultLeaseSec},
      {"max-age=abc", kDefaultLeaseSec},
      {"max-age=-5", kDefaultLeaseSec},
      {"max-age=99999999999", kDefaultLeaseSec},
      {std::nullopt, kDefaultLeaseSec},
  };
  // A null pointer stands for a missing header, the same form in which a message's header lookup
  // reports one.
  for (const auto& c : cases)
    EXPECT_EQ(LeaseFromCacheControl(c.value ? &*c.value : nullptr), c.lease)
        << c.value.value_or("(none)");
}

}  // namespace
}  // namespace kst::upnp
