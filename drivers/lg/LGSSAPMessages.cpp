/*
 * Builds the SSAP requests as JSON and turns the TV's raw answer text into an Answer. Requests
 * with fixed fields are spliced into string templates, with inserted text passing through
 * escaped(); those carrying caller-supplied JSON are built as objects, which toJSon can serialise.
 * Each request has a constant id, and readAnswer normalises the id it receives to text so that the
 * two can be compared. No state is kept between calls.
 */
#include "drivers/lg/LGSSAPMessages.h"

#include <algorithm>
#include <cctype>
#include <charconv>

#include "drivers/receiverapp/ReceiverAppMessages.h"
#include "platform/JsonDepth.h"

namespace kst::ssap {

std::vector<std::string> permissions() {
  return {"LAUNCH",
          "LAUNCH_WEBAPP",
          "APP_TO_APP",
          "CONTROL_AUDIO",
          "CONTROL_INPUT_MEDIA_PLAYBACK",
          "CONTROL_POWER",
          "READ_INSTALLED_APPS",
          "CONTROL_DISPLAY",
          "CONTROL_INPUT_JOYSTICK",
          "CONTROL_INPUT_MEDIA_RECORDING",
          "CONTROL_INPUT_TV",
          "READ_INPUT_DEVICE_LIST",
          "READ_NETWORK_STATE",
          "READ_TV_CHANNEL_LIST",
          "WRITE_NOTIFICATION_TOAST",
          "CONTROL_INPUT_TEXT",
          "CONTROL_MOUSE_AND_KEYBOARD",
          "READ_CURRENT_CHANNEL",
          "READ_RUNNING_APPS"};
}

nlohmann::json manifest(const std::string& displayName) {
  // A braced list becomes an object when every item is a pair starting with a string, so
  // localizedAppNames is an object with one empty key, not an array.
  return {{"manifestVersion", 1},
          {"appId", kAppId},
          {"vendorId", ""},
          {"localizedAppNames", {{"", displayName}}},
          {"permissions", permissions()}};
}

nlohmann::json registerRequest(const nlohmann::json& manifest,
                               const std::optional<std::string>& clientKey) {
  nlohmann::json payload = {{"manifest", manifest}, {"pairingType", "PIN"}};
  if (clientKey) payload["client-key"] = *clientKey;
  return {{"id", kRegisterId}, {"payload", payload}, {"type", "register"}};
}

namespace {

// The text as a JSON string's inside (quotes dropped); invalid UTF-8 replaced.
std::string escaped(const std::string& text) {
  // The replace handler keeps dump from throwing on invalid UTF-8, unlike the strict dump in
  // toJSon.
  const std::string quoted =
      nlohmann::json(text).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  // A dumped string has at least its two quotes, so the subtraction cannot underflow: empty text
  // dumps as two characters and yields an empty result.
  return quoted.substr(1, quoted.size() - 2);
}

}  // namespace

// Carries the same id as registerRequest, so "2" alone does not tell which of the two an answer
// belongs to.
std::string setPinRequest(const std::string& pin) {
  return std::string(R"({"id":")") + kRegisterId + R"(","payload":{"pin":")" + escaped(pin) +
         R"("},"type":"request","uri":"ssap://pairing/setPin"})";
}

std::string appListRequest() {
  return std::string(R"({"id":")") + kAppListId +
         R"(","payload":{},"type":"request","uri":"ssap://com.webos.applicationManager/listApps"})";
}

std::string storePageRequest(const std::string& receiverAppId) {
  return std::string(R"({"id":")") + kStorePageId + R"(","payload":{"id":")" + kStoreAppId +
         R"(","params":{"query":"category/GAME_APPS/)" + escaped(receiverAppId) +
         R"("}},"type":"request","uri":"ssap://system.launcher/launch"})";
}

nlohmann::json launchRequest(const std::string& receiverAppId, const nlohmann::json& params) {
  return {{"id", kLaunchId},
          {"payload", {{"id", receiverAppId}, {"params", params}}},
          {"type", "request"},
          {"uri", "ssap://system.launcher/launch"}};
}

nlohmann::json closeRequest(const std::string& receiverAppId) {
  return {{"id", kCloseId},
          {"payload", {{"id", receiverAppId}}},
          {"type", "request"},
          {"uri", "ssap://system.launcher/close"}};
}

std::optional<std::string> toJSon(const nlohmann::json& object, std::string* error) {
  try {
    return object.dump();
  } catch (const nlohmann::json::exception& e) {
    if (error) *error = e.what();
    return std::nullopt;
  }
}

double readVersion(const nlohmann::json& value) {
  if (value.is_number()) return value.get<double>();
  if (!value.is_string()) return 0;
  const auto& text = value.get_ref<const std::string&>();
  double out = 0;
  // Parsing stops at the first character that cannot continue the number and ignores the locale.
  // Leading spaces are not skipped, so " 4.1" gives 0, as does a number out of range.
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  return ec == std::errc() && end != text.data() ? out : 0;
}

std::optional<Answer> readAnswer(std::string_view text) {
  // The size is checked first, so the depth scan runs over bounded text, and both come before the
  // parser builds a tree.
  if (text.size() > kMaxAnswerBytes || !jsonDepthWithin(text, kMaxAnswerDepth)) return std::nullopt;
  // With exceptions off, malformed text gives a discarded value, which is not an object and so
  // ends at the next check.
  const auto json = nlohmann::json::parse(text, nullptr, false);
  if (!json.is_object()) return std::nullopt;
  Answer a;
  // A field of the wrong type counts as absent; calling get without the type check would throw.
  const auto str = [](const nlohmann::json& o, const char* key) -> std::optional<std::string> {
    const auto it = o.find(key);
    if (it == o.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
  };
  if (const auto id = json.find("id"); id != json.end()) {
    if (id->is_string()) {
      a.id = id->get<std::string>();
    } else if (id->is_number_integer()) {
      // A numeric 2 becomes "2" and so equals kRegisterId. A fractional id is left unset.
      a.id = std::to_string(id->get<int64_t>());
    }
  }
  a.type = str(json, "type");
  a.error = str(json, "error");
  if (const auto p = json.find("payload"); p != json.end()) a.payload = *p;
  if (a.payload.is_object()) {
    a.clientKey = str(a.payload, "client-key");
    a.errorText = str(a.payload, "errorText");
    // A sessionId that is not a string is kept as its JSON text, so 17 becomes "17".
    if (const auto s = a.payload.find("sessionId"); s != a.payload.end())
      a.sessionId = s->is_string()
                        ? s->get<std::string>()
                        : s->dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    // Only the presence of returnValue counts: false satisfies it too.
    a.hasReturnValueAndSessionId = a.payload.contains("returnValue") && a.sessionId.has_value();
    if (const auto v = a.payload.find("deviceOSReleaseVersion"); v != a.payload.end())
      a.deviceOSReleaseVersion = readVersion(*v);
  }
  return a;
}

bool containsNoCase(std::string_view text, std::string_view id) {
  // std::search finds an empty pattern at the start, which would make an empty id match any
  // non-empty text.
  if (id.empty()) return false;
  const auto it = std::search(text.begin(), text.end(), id.begin(), id.end(), [](char x, char y) {
    // std::tolower is undefined for negative values, which a plain char can hold for non-ASCII
    // bytes.
    return std::tolower(static_cast<unsigned char>(x)) ==
           std::tolower(static_cast<unsigned char>(y));
  });
  return it != text.end();
}

}  // namespace kst::ssap
