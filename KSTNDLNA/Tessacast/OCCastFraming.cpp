/*
 * Turns Cast messages into bytes and back, and reads the JSON they carry. Outgoing text is wrapped
 * by EncodeCastMessage and then prefixed by FrameCastMessage; incoming bytes pass through
 * CastFrameReader, whose completed frames are what DecodeCastMessage parses. The JSON helpers
 * accept null pointers and wrong types, so lookups in a received payload can be chained without
 * checks between them. Only the frame reader keeps state between calls.
 */
#include "KSTNDLNA/Tessacast/OCCastFraming.h"

#include <cstdlib>

#include "KSTNDLNA/Tessacast/cast_channel.pb.h"

namespace kst::cast {

using extensions::api::cast_channel::CastMessage;

std::string EncodeCastMessage(const std::string& sourceId, const std::string& destinationId,
                              const std::string& ns, const std::string& payloadUtf8) {
  CastMessage message;
  message.set_protocol_version(CastMessage::PROTOCOL_VERSION_0);
  message.set_source_id(sourceId);
  message.set_destination_id(destinationId);
  message.set_namespace_(ns);
  message.set_payload_type(CastMessage::PAYLOAD_TEXT);
  message.set_payload_utf8(payloadUtf8);
  return message.SerializeAsString();
}

std::string FrameCastMessage(const std::string& message) {
  const auto n = static_cast<uint32_t>(message.size());
  std::string frame;
  frame.reserve(4 + message.size());
  // Shifting by hand fixes the byte order whatever the host's: a 300-byte message (0x12C) gets the
  // prefix 00 00 01 2C.
  frame.push_back(static_cast<char>(n >> 24));
  frame.push_back(static_cast<char>(n >> 16));
  frame.push_back(static_cast<char>(n >> 8));
  frame.push_back(static_cast<char>(n));
  frame += message;
  return frame;
}

ReceivedCastMessage DecodeCastMessage(const uint8_t* data, size_t size) {
  CastMessage message;
  ReceivedCastMessage out;
  // Partial: a missing required field is told by IsInitialized, without the
  // runtime's log line for every such message.
  const bool wellFormed = message.ParsePartialFromArray(data, static_cast<int>(size));
  out.complete = wellFormed && message.IsInitialized();
  out.sourceId = message.source_id();
  out.destinationId = message.destination_id();
  out.ns = message.namespace_();
  out.payloadUtf8 = message.payload_utf8();
  return out;
}

// held_ serves twice: it first collects the 4 prefix bytes, then, once haveLength_ is set, the
// body. Either may be split across calls; after 2 prefix bytes the reader waits, and the next call
// takes only the 2 still lacking. Failure is permanent, but frames completed earlier in the same
// call have already been handed out.
CastFrameReader::Status CastFrameReader::feed(
    const uint8_t* data, size_t size,
    const std::function<void(std::string_view message)>& onFrame) {
  if (failed_) return Status::kTooLarge;
  size_t at = 0;
  while (at < size) {
    if (!haveLength_) {
      const size_t take = std::min(size - at, 4 - held_.size());
      held_.append(reinterpret_cast<const char*>(data + at), take);
      at += take;
      if (held_.size() < 4) break;
      const auto* p = reinterpret_cast<const uint8_t*>(held_.data());
      announced_ = (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | p[3];
      held_.clear();
      // The limit is checked before any body byte is stored, so a huge announcement costs no
      // memory. Exactly 65536 passes and 65537 fails.
      if (announced_ > kMaxFrameBytes) {
        failed_ = true;
        return Status::kTooLarge;
      }
      haveLength_ = true;
    }
    // A length of 0 takes nothing here and still completes, giving onFrame an empty message.
    const size_t take = std::min(size - at, size_t(announced_) - held_.size());
    held_.append(reinterpret_cast<const char*>(data + at), take);
    at += take;
    if (held_.size() < announced_) break;
    // Reset before the callback: it may close the connection or feed again.
    std::string frame = std::move(held_);
    held_.clear();
    haveLength_ = false;
    onFrame(frame);
  }
  return Status::kOk;
}

bool IsValidUtf8(std::string_view text) {
  size_t i = 0;
  while (i < text.size()) {
    const auto c = static_cast<uint8_t>(text[i]);
    // n counts the continuation bytes and cp gathers the code point. E2 82 AC gives n = 2 and cp
    // 0x2, then 0x82, then 0x20AC.
    size_t n = 0;
    uint32_t cp = 0;
    if (c < 0x80) {
      ++i;
      continue;
    } else if ((c & 0xE0) == 0xC0) {
      n = 1, cp = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      n = 2, cp = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      n = 3, cp = c & 0x07;
    } else {
      return false;
    }
    // The lead byte and its n followers must all fit, or the loop below would read past the end.
    if (text.size() - i <= n) return false;
    for (size_t k = 1; k <= n; ++k) {
      const auto cc = static_cast<uint8_t>(text[i + k]);
      if ((cc & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (cc & 0x3F);
    }
    // Overlong forms, surrogates and values past U+10FFFF are not UTF-8.
    if ((n == 1 && cp < 0x80) || (n == 2 && cp < 0x800) || (n == 3 && cp < 0x10000) ||
        cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))
      return false;
    i += n + 1;
  }
  return true;
}

std::optional<nlohmann::json> ParseJsonObject(std::string_view text) {
  if (text.size() > kMaxFrameBytes) return std::nullopt;
  // A callback answering false only drops the value at hand, which would leave a trimmed document
  // looking valid. The flag makes the whole text refused instead.
  bool tooDeep = false;
  auto parsed = nlohmann::json::parse(
      text,
      [&](int depth, nlohmann::json::parse_event_t, nlohmann::json&) {
        if (depth > kMaxJsonDepth) tooDeep = true;
        return !tooDeep;
      },
      false);
  if (tooDeep || parsed.is_discarded() || !parsed.is_object()) return std::nullopt;
  return parsed;
}

std::optional<std::string> WriteJson(const nlohmann::json& value) {
  try {
    return value.dump();
  } catch (const nlohmann::json::exception&) {
    return std::nullopt;
  }
}

// Fractions are cut toward zero, so 3.9 gives 3 and -3.9 gives -3. A text such as "12abc" gives
// 12, and one without a leading number gives 0.
int64_t IntegerValue(const nlohmann::json* value) {
  if (!value) return 0;
  if (value->is_number_integer()) return value->get<int64_t>();
  if (value->is_number_float()) {
    const double d = value->get<double>();
    // Out of range converts to 0 rather than to undefined behaviour.
    if (!(d > -9.2e18 && d < 9.2e18)) return 0;
    return static_cast<int64_t>(d);
  }
  if (value->is_boolean()) return value->get<bool>() ? 1 : 0;
  if (value->is_string()) {
    const std::string& s = value->get_ref<const std::string&>();
    return std::strtoll(s.c_str(), nullptr, 10);
  }
  return 0;
}

double DoubleValue(const nlohmann::json* value) {
  if (!value) return 0;
  if (value->is_number()) return value->get<double>();
  if (value->is_boolean()) return value->get<bool>() ? 1 : 0;
  if (value->is_string()) return std::strtod(value->get_ref<const std::string&>().c_str(), nullptr);
  return 0;
}

bool BoolValue(const nlohmann::json* value) {
  if (!value) return false;
  if (value->is_boolean()) return value->get<bool>();
  if (value->is_number()) return value->get<double>() != 0;
  if (value->is_string()) return IntegerValue(value) != 0;
  return false;
}

// The result points into value, so it is valid only while that document lives unchanged. A key
// holding JSON null gives a pointer to that null, not a null pointer.
const nlohmann::json* Member(const nlohmann::json* value, const char* key) {
  if (!value || !value->is_object()) return nullptr;
  auto it = value->find(key);
  return it == value->end() ? nullptr : &*it;
}

}  // namespace kst::cast
