/*
 * Turns server texts of the form video/audio/container into shared codec objects, one per distinct
 * text. A lookup first searches the registry under its mutex, parses the text with the lock
 * released, then takes the lock again to insert, so slow work and logging of bad texts stay
 * outside it. The list helpers go through the same lookup and drop entries that yield no codec.
 */
#include "KSTNModel/KSTNCodec.h"

#include <cctype>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <unordered_map>

#include "KSTNCommon/KSTNLog.h"

namespace kst {
namespace {

struct Registry {
  std::mutex mutex;
  std::unordered_map<std::string, std::unique_ptr<KSTNCodec>> codecs;
};

Registry& registry() {
  static auto* r = new Registry;  // codecs outlive every static destructor
  return *r;
}

// Reads an integer the way a number scanner reads the start of a text:
// leading white space, an optional sign, digits; saturates on overflow.
std::optional<int64_t> scanInteger(std::string_view s) {
  size_t i = 0;
  while (i < s.size() && std::isspace(static_cast<unsigned char>(s[i]))) ++i;
  // Whatever follows the digits is ignored, so "12abc" reads as 12, while "abc" or a lone "-"
  // gives no number.
  bool negative = false;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) negative = s[i++] == '-';
  if (i >= s.size() || !std::isdigit(static_cast<unsigned char>(s[i]))) return std::nullopt;
  // This is 2^63, one above the largest int64_t, because the negative range reaches one further
  // than the positive.
  constexpr uint64_t kMaxMagnitude = uint64_t{std::numeric_limits<int64_t>::max()} + 1;
  uint64_t magnitude = 0;
  for (; i < s.size() && std::isdigit(static_cast<unsigned char>(s[i])); ++i) {
    // Testing against a tenth of the limit first keeps the multiplication within uint64_t; the min
    // then clamps the last step.
    magnitude = magnitude > kMaxMagnitude / 10
                    ? kMaxMagnitude
                    : std::min(magnitude * 10 + static_cast<uint64_t>(s[i] - '0'), kMaxMagnitude);
  }
  // 2^63 cannot be negated as an int64_t, so that magnitude maps straight to the minimum.
  if (negative)
    return magnitude == kMaxMagnitude ? std::numeric_limits<int64_t>::min()
                                      : -static_cast<int64_t>(magnitude);
  return static_cast<int64_t>(std::min<uint64_t>(magnitude, kMaxMagnitude - 1));
}

}  // namespace

// hash_ is computed from serverString_, not from the moved-out parameter, so serverString_ must
// stay declared before hash_.
KSTNCodec::KSTNCodec(std::string text, int64_t video, int64_t audio, int64_t container)
    : serverString_(std::move(text)),
      hash_(std::hash<std::string>{}(serverString_)),
      videoCodec_(video),
      audioCodec_(audio),
      container_(container) {}

const KSTNCodec* KSTNCodec::codecWithServerString(std::string_view text) {
  Registry& r = registry();
  {
    std::lock_guard lock(r.mutex);
    if (auto it = r.codecs.find(std::string(text)); it != r.codecs.end()) return it->second.get();
  }
  // Empty parts are kept: "1//3" splits into three, "1/2" into two and is refused.
  std::vector<std::string_view> parts;
  for (size_t start = 0;;) {
    size_t slash = text.find('/', start);
    parts.push_back(text.substr(
        start, slash == std::string_view::npos ? std::string_view::npos : slash - start));
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  // One readable number is enough, and the others become 0: "1/x/3" gives 1, 0, 3, while "a/b/c"
  // is invalid.
  std::optional<int64_t> numbers[3];
  bool valid = parts.size() == 3;
  if (valid) {
    for (size_t i = 0; i < 3; ++i) numbers[i] = scanInteger(parts[i]);
    valid = numbers[0] || numbers[1] || numbers[2];
  }
  if (!valid) {
    KSTNLog(LogSender::forClass("KSTNCodec"),
            "[Codec]: Error while parsing codec information from the server (invalid string: " +
                std::string(text) + ")");
    return nullptr;
  }
  std::lock_guard lock(r.mutex);
  // Another thread may have registered the same text meanwhile: one text, one codec.
  auto [it, inserted] = r.codecs.try_emplace(std::string(text));
  // A new entry holds a null pointer until this reset, so inserting and filling share one lock.
  if (inserted) {
    it->second.reset(new KSTNCodec(std::string(text), numbers[0].value_or(0),
                                   numbers[1].value_or(0), numbers[2].value_or(0)));
  }
  return it->second.get();
}

std::vector<const KSTNCodec*> KSTNCodec::codecsArrayWithArray(
    const std::vector<std::string>& texts) {
  std::vector<const KSTNCodec*> out;
  out.reserve(texts.size());
  for (const auto& t : texts)
    if (const KSTNCodec* c = codecWithServerString(t)) out.push_back(c);
  return out;
}

std::vector<std::string> KSTNCodec::codecStringsArrayWithCodecArray(
    const std::vector<const KSTNCodec*>& codecs) {
  std::vector<std::string> out;
  out.reserve(codecs.size());
  for (const KSTNCodec* c : codecs)
    if (c) out.push_back(c->serverString());
  return out;
}

bool KSTNCodec::isEqual(std::string_view text) const {
  KSTNLog(this, "FIXME: CODEC AS STRING!!");
  return serverString_ == text;
}

}  // namespace kst
