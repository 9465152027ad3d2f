/*
 * Checks what comes from the relay and builds what goes to it. parseObject admits only bounded
 * JSON objects, and the readers and address checks answer a value of the wrong type or form with
 * nothing or false instead of throwing. The builders return JSON values, which compact turns into
 * text. The functions share no state and need no order of calls.
 */
#include "drivers/relay/OONMessages.h"

#include <arpa/inet.h>

#include <boost/url/parse.hpp>
#include <cctype>
#include <charconv>
#include <cmath>

#include "platform/JsonDepth.h"

namespace kst::oon {

std::optional<nlohmann::json> parseObject(std::string_view text) {
  // The depth check works on the raw text, so nesting past the limit never reaches the parser.
  if (text.size() > kMaxMessageBytes || !jsonDepthWithin(text, kMaxJSONDepth)) return std::nullopt;
  // With exceptions off, bad JSON comes back as a discarded value.
  auto value = nlohmann::json::parse(text, nullptr, false);
  if (value.is_discarded() || !value.is_object()) return std::nullopt;
  return value;
}

nlohmann::json connectMessage(const std::string& sessionID) {
  return {{"action", "connect"},
          {"message", {{"session", sessionID}, {"roles", {"observer", "sender"}}}}};
}

nlohmann::json scanMessage() { return {{"action", "scan"}}; }

nlohmann::json sendMessage(const std::string& peer, const std::string& content,
                           const std::string& contentType, int64_t sequenceNumber) {
  return {{"action", "send"},
          {"peer", peer},
          {"content", content},
          {"contenttype", contentType},
          {"sequencenumber", sequenceNumber}};
}

std::string compact(const nlohmann::json& value) {
  return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::optional<std::string> stringValue(const nlohmann::json& object, const char* key) {
  if (!object.is_object()) return std::nullopt;
  auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

bool isAcceptablePeerHost(std::string_view host) {
  if (host.empty() || host.size() > 15) return false;
  in_addr addr{};
  if (inet_pton(AF_INET, std::string(host).c_str(), &addr) != 1) return false;
  // Host byte order puts the first octet in the top eight bits; 224 to 239 all have 0xE in the top
  // four.
  const uint32_t a = ntohl(addr.s_addr);
  if (a == 0 || a == 0xFFFFFFFFu) return false;          // unspecified, broadcast
  if ((a >> 24) == 127 || (a >> 24) == 0) return false;  // loopback, "this network"
  if ((a >> 28) == 0xE) return false;                    // multicast 224/4
  return true;
}

bool integerValueIsOne(const nlohmann::json& value) {
  if (value.is_boolean()) return value.get<bool>();
  if (value.is_number_integer()) return value.get<int64_t>() == 1;
  if (value.is_number_float()) return std::trunc(value.get<double>()) == 1.0;
  if (value.is_string()) {
    // As an integer value of a text: leading blanks and digits, the rest ignored.
    const auto s = value.get<std::string>();
    size_t i = 0;
    while (i < s.size() && std::isspace(static_cast<unsigned char>(s[i]))) ++i;
    long long n = 0;
    // Reading stops at the first character that is no digit: "1.9" gives 1 and true, "12" gives
    // false. Empty or overflowing text sets ec and gives false.
    auto [p, ec] = std::from_chars(s.data() + i, s.data() + s.size(), n);
    (void)p;
    return ec == std::errc() && n == 1;
  }
  return false;
}

std::optional<Endpoint> parseEndpoint(std::string_view url) {
  auto parsed = boost::urls::parse_uri(url);
  if (!parsed) return std::nullopt;
  const auto& u = *parsed;
  if (u.scheme() != "wss" || !u.has_authority() || u.host().empty()) return std::nullopt;
  if (u.has_userinfo()) return std::nullopt;
  Endpoint e;
  e.host = std::string(u.host_address());
  e.port = u.has_port() ? std::string(u.port()) : "443";
  e.target = std::string(u.encoded_path());
  // The default path goes in before the query, so a URL with only the query a=1 gives "/?a=1".
  if (e.target.empty()) e.target = "/";
  if (u.has_query()) e.target += "?" + std::string(u.encoded_query());
  return e;
}

}  // namespace kst::oon
