// The Cast channel's framing and envelope, apart from any socket so that
// each piece is tested and fuzzed on bytes alone.
//
// Frame, both directions: a 4-byte length N (most significant byte first),
// then N bytes of one serialised CastMessage.
#pragma once

#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace kst::cast {

inline constexpr const char* kConnectionNamespace = "urn:x-cast:com.google.cast.tp.connection";
inline constexpr const char* kHeartbeatNamespace = "urn:x-cast:com.google.cast.tp.heartbeat";
inline constexpr const char* kReceiverNamespace = "urn:x-cast:com.google.cast.receiver";
inline constexpr const char* kMediaNamespace = "urn:x-cast:com.google.cast.media";
inline constexpr const char* kAppStatusNamespace = "urn:x-cast:com.kestrovia.appstatus";
inline constexpr const char* kDefaultSourceId = "sender-0";
inline constexpr const char* kDefaultDestinationId = "receiver-0";

// Receivers send small JSON messages; anything announcing more is not a
// receiver we can talk to and the connection is closed.
inline constexpr uint32_t kMaxFrameBytes = 64 * 1024;
inline constexpr int kMaxJsonDepth = 32;

// One serialised CastMessage (protocol 0, text payload), without its prefix.
std::string EncodeCastMessage(const std::string& sourceId, const std::string& destinationId,
                              const std::string& ns, const std::string& payloadUtf8);
// The 4-byte prefix and the message.
std::string FrameCastMessage(const std::string& message);

struct ReceivedCastMessage {
  std::string sourceId;
  std::string destinationId;
  std::string ns;
  std::string payloadUtf8;
  // False when the bytes were malformed or a required field was missing; the
  // fields that were read are kept all the same.
  bool complete = false;
};
ReceivedCastMessage DecodeCastMessage(const uint8_t* data, size_t size);

// Assembles frames from the bytes of one connection, however they arrive.
class CastFrameReader {
 public:
  enum class Status { kOk, kTooLarge };

  // Hands every frame completed by these bytes to onFrame, in order. A frame
  // announcing more than kMaxFrameBytes fails the reader: nothing more is read.
  Status feed(const uint8_t* data, size_t size,
              const std::function<void(std::string_view message)>& onFrame);
  bool failed() const { return failed_; }
  // The length announced by the frame that failed the reader.
  uint32_t announcedLength() const { return announced_; }

 private:
  std::string held_;
  uint32_t announced_ = 0;
  bool haveLength_ = false;
  bool failed_ = false;
};

bool IsValidUtf8(std::string_view text);

// A received payload read as a JSON object: none when it is not JSON, not an
// object, invalid UTF-8, larger than a frame or nested deeper than kMaxJsonDepth.
std::optional<nlohmann::json> ParseJsonObject(std::string_view text);
// Compact JSON (UTF-8); none when it cannot be written (invalid UTF-8 inside).
std::optional<std::string> WriteJson(const nlohmann::json& value);

// What Foundation's integerValue/doubleValue/boolValue read from a JSON value:
// numbers as they are, a text by its leading number, anything else 0.
int64_t IntegerValue(const nlohmann::json* value);
double DoubleValue(const nlohmann::json* value);
bool BoolValue(const nlohmann::json* value);
// value[key] when value is an object holding key; null otherwise.
const nlohmann::json* Member(const nlohmann::json* value, const char* key);

}  // namespace kst::cast
