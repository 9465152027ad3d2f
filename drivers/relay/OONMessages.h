// The relay's message set: bounded parsing of what the relay service sends
// and the builders of what we send. No I/O here, so it is tested and fuzzed
// without sockets.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace kst::oon {

// One received message is at most this long; deeper JSON is refused.
inline constexpr size_t kMaxMessageBytes = 1 << 20;
inline constexpr size_t kMaxJSONDepth = 16;

// The "pingurl" of every INFOREQUEST: a fixed http URL naming no real host.
inline constexpr const char* kPingURL = "http://relay-ping.invalid/ping";

// A JSON object from a received text; none for text that is too long, too
// deep, not JSON or not an object.
std::optional<nlohmann::json> parseObject(std::string_view text);

// {"action":"connect","message":{"session":id,"roles":["observer","sender"]}}
nlohmann::json connectMessage(const std::string& sessionID);
nlohmann::json scanMessage();
// A "send" envelope to one peer.
nlohmann::json sendMessage(const std::string& peer, const std::string& content,
                           const std::string& contentType, int64_t sequenceNumber = 0);

// Compact JSON text; invalid UTF-8 replaced rather than thrown on.
std::string compact(const nlohmann::json& value);

// A string value of `object[key]`; none when absent or not a string.
std::optional<std::string> stringValue(const nlohmann::json& object, const char* key);

// A peer's "host": only a literal unicast IPv4 address (not loopback,
// unspecified, multicast or broadcast).
bool isAcceptablePeerHost(std::string_view host);

// "rotateOnDevice": exactly 1 (a number, numeric text or JSON true).
bool integerValueIsOne(const nlohmann::json& value);

// A relay endpoint we accept: a wss URL with a host.
struct Endpoint {
  std::string host;
  std::string port;    // "443" by default
  std::string target;  // path and query, "/" at least
};
std::optional<Endpoint> parseEndpoint(std::string_view url);

}  // namespace kst::oon
