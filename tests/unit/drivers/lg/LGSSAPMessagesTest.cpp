// The SSAP texts the LG device sends, byte for byte, and its reading of the
// TV's answers, including what it must not take as an answer.
#include <gtest/gtest.h>

#include <string>

#include "drivers/lg/LGSSAPMessages.h"

namespace kst::ssap {
namespace {

// The literals are compared as text, so key order and spacing count too. Each kind of request
// carries its own fixed id: 3 lists the apps, 2 sets the PIN, 6 closes.
TEST(LGSSAPMessages, RequestsGoOutAsTheTVExpects) {
  EXPECT_EQ(
      appListRequest(),
      R"({"id":"3","payload":{},"type":"request","uri":"ssap://com.webos.applicationManager/listApps"})");
  EXPECT_EQ(
      setPinRequest("0042"),
      R"({"id":"2","payload":{"pin":"0042"},"type":"request","uri":"ssap://pairing/setPin"})");
  // Whatever is typed as a PIN stays one JSON string.
  EXPECT_EQ(
      setPinRequest("1\\2\n"),
      R"({"id":"2","payload":{"pin":"1\\2\n"},"type":"request","uri":"ssap://pairing/setPin"})");
  // Compared as parsed JSON, so the line break inside the literal makes no difference.
  const auto close = closeRequest("com.kestrovia.receiver");
  EXPECT_EQ(close, nlohmann::json::parse(R"({"id":"6","payload":{"id":"com.kestrovia.receiver"},
                                             "type":"request","uri":"ssap://system.launcher/close"})"));
  const auto m = manifest("Kestrovia");
  EXPECT_EQ(m["localizedAppNames"], nlohmann::json({{"", "Kestrovia"}}));
  EXPECT_EQ(m["vendorId"], "");
  EXPECT_FALSE(m.contains("signed"));
  EXPECT_EQ(m["permissions"].front(), "LAUNCH");
  // Without a stored key the payload has exactly two members, so a null client-key added to them
  // would show as a third.
  EXPECT_EQ(registerRequest(m, std::nullopt)["payload"].size(), 2u);
  EXPECT_EQ(registerRequest(m, "k")["payload"]["client-key"], "k");
  EXPECT_FALSE(toJSon(nlohmann::json("\xff\xfe")));  // invalid UTF-8 is not sent
}

TEST(LGSSAPMessages, AnswersAreReadWithinBounds) {
  // A numeric id comes back as text (1 as "1"), and a missing id does not spoil an answer. The
  // last row is well-formed JSON, but its key alone fills kMaxAnswerBytes, so the whole text is
  // over the limit.
  const struct {
    std::string text;
    bool read;
    std::string id, type;
  } rows[] = {
      {R"({"id":1,"type":"hello","payload":{"deviceOSReleaseVersion":"4.10.0"}})", true, "1",
       "hello"},
      {R"({"id":"2","type":"registered","payload":{"client-key":"abc"}})", true, "2", "registered"},
      {R"({"id":"3","type":"response","payload":[]})", true, "3", "response"},
      {R"({"type":"response"})", true, "", "response"},
      {R"(["id","2"])", false, "", ""},
      {"not json", false, "", ""},
      {"", false, "", ""},
      {std::string(100, '[') + std::string(100, ']'), false, "", ""},
      {R"({"id":"2","type":"registered","payload":{"client-key":")" +
           std::string(kMaxAnswerBytes, 'k') + R"("}})",
       false, "", ""},
  };
  for (const auto& r : rows) {
    const auto a = readAnswer(r.text);
    // Stops at the first mismatch, and cuts the text so that the oversized row does not flood the
    // output.
    ASSERT_EQ(a.has_value(), r.read) << r.text.substr(0, 80);
    if (!a) continue;
    EXPECT_EQ(a->id.value_or(""), r.id);
    EXPECT_EQ(a->type.value_or(""), r.type);
  }
  EXPECT_EQ(
      readAnswer(R"({"id":"2","type":"registered","payload":{"client-key":"abc"}})")->clientKey,
      "abc");
  const auto pin = readAnswer(R"({"id":"2","type":"error","error":"500",
                                  "payload":{"errorText":"Invalid pin code"}})");
  EXPECT_EQ(pin->errorText, kInvalidPinText);
  EXPECT_EQ(pin->error, "500");
  // Both members are needed; returnValue alone does not count.
  EXPECT_TRUE(readAnswer(R"({"id":"4","payload":{"returnValue":true,"sessionId":"s"}})")
                  ->hasReturnValueAndSessionId);
  EXPECT_FALSE(
      readAnswer(R"({"id":"4","payload":{"returnValue":true}})")->hasReturnValueAndSessionId);

  // The version is read as a decimal number, so "4.10.0" gives 4.1, not 4.10 as a later release
  // than 4.9. Text without a leading number, null and true all give 0.
  const struct {
    nlohmann::json value;
    double version;
  } versions[] = {{"4.10.0", 4.1}, {"3.4", 3.4}, {5, 5}, {"x4", 0}, {nullptr, 0}, {true, 0}};
  for (const auto& v : versions) EXPECT_DOUBLE_EQ(readVersion(v.value), v.version) << v.value;
  EXPECT_TRUE(
      containsNoCase(R"({"apps":[{"id":"COM.Kestrovia.Receiver"}]})", "com.kestrovia.receiver"));
  // The device hands this time-out text to the same completion as a real list, so it must not
  // match the app.
  EXPECT_FALSE(containsNoCase("App Check Timed Out", "com.kestrovia.receiver"));
  // A plain substring search finds an empty string everywhere; here it must match nothing.
  EXPECT_FALSE(containsNoCase("anything", ""));
}

}  // namespace
}  // namespace kst::ssap
