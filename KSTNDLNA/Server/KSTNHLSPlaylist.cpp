/*
 * Turns M3U8 text into items with absolute URLs and finds them by media sequence number. The
 * constructor checks size and encoding, then parse() walks the lines once: handleTag() sets
 * playlist fields or fills pending_, and a URI line that resolves takes pending_ as its item and
 * resets it. valid_ starts false and is set by "#EXTM3U"; a malformed tag or an exceeded limit
 * clears it and ends the walk, keeping the items read so far. The text is rebuilt alongside for
 * filteredString().
 */
#include "KSTNDLNA/Server/KSTNHLSPlaylist.h"

#include <algorithm>
#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>
#include <charconv>
#include <cmath>
#include <type_traits>

#include "KSTNCommon/KSTNLog.h"
#include "KSTNCommon/KSTNStringUtils.h"
#include "KSTNDLNA/Server/KSVTNHLSManifestFilter.h"

namespace kst {
namespace {

// Carriage return and line feed are left out because parse() has already split the text at them.
bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\f' || c == '\v'; }

std::string_view trimLeft(std::string_view s) {
  while (!s.empty() && isSpace(s.front())) s.remove_prefix(1);
  return s;
}

std::string_view trim(std::string_view s) {
  s = trimLeft(s);
  while (!s.empty() && isSpace(s.back())) s.remove_suffix(1);
  return s;
}

// The leading number of `s` (white space and a sign allowed), as a scanner
// reads it; infinities and NaN count as no number.
template <class T>
std::optional<T> scanNumber(std::string_view s) {
  s = trimLeft(s);
  // std::from_chars accepts a minus sign but no plus sign. It stops at the first character that
  // does not fit, so "9.5,title" gives 9.5, and a value out of range for T is an error.
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  T value = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
  if (ec != std::errc()) return std::nullopt;
  if constexpr (std::is_floating_point_v<T>)
    if (!std::isfinite(value)) return std::nullopt;
  return value;
}

bool isHTTPScheme(const boost::urls::url_view& u) {
  const auto scheme = toLowerASCII(u.scheme());
  // The scheme alone is not enough: "http:name" has no authority, and an authority may have an
  // empty host.
  return (scheme == "http" || scheme == "https") && u.has_authority() && !u.host().empty();
}

}  // namespace

std::string KSTNHLSPlaylistItem::description() const {
  return itemType == kPlaylist ? "playlist" : "segment";
}

std::optional<std::string> resolveHTTPURL(std::string_view base, std::string_view reference) {
  auto ref = boost::urls::parse_uri_reference(reference);
  if (!ref) return std::nullopt;
  // An absolute reference stands by itself and needs no base; one with a scheme other than http or
  // https is refused.
  if (ref->has_scheme()) {
    if (!isHTTPScheme(*ref)) return std::nullopt;
    return std::string(ref->buffer());
  }
  if (base.empty()) return std::nullopt;
  auto baseURL = boost::urls::parse_uri(base);
  if (!baseURL || !isHTTPScheme(*baseURL)) return std::nullopt;
  boost::urls::url resolved;
  if (!boost::urls::resolve(*baseURL, *ref, resolved)) return std::nullopt;
  // Checked again because a reference that starts with "//" replaces the base's authority,
  // possibly with one whose host is empty.
  if (!isHTTPScheme(resolved)) return std::nullopt;
  return std::string(resolved.buffer());
}

// Quoted values are cut at the closing quote and others at the comma, so a comma inside quotes is
// kept. For A=1,B="x,y" the first round takes "1" up to the comma at 3 and goes on at 4; the
// second finds quotes at 6 and 10 and takes "x,y".
std::vector<std::pair<std::string, std::string>> parseAttributeList(std::string_view text) {
  std::vector<std::pair<std::string, std::string>> attributes;
  size_t at = 0;
  while (at < text.size()) {
    while (at < text.size() && (isSpace(text[at]) || text[at] == ',')) ++at;
    if (at >= text.size()) break;
    const size_t eq = text.find('=', at);
    if (eq == std::string_view::npos) break;
    std::string name(trim(text.substr(at, eq - at)));
    at = eq + 1;
    std::string value;
    if (at < text.size() && text[at] == '"') {
      const size_t close = text.find('"', at + 1);
      if (close == std::string_view::npos) break;  // unterminated quote
      value = text.substr(at + 1, close - at - 1);
      at = close + 1;
      // Anything between the closing quote and the next comma is skipped.
      const size_t comma = text.find(',', at);
      at = comma == std::string_view::npos ? text.size() : comma + 1;
    } else {
      const size_t comma = text.find(',', at);
      const size_t end = comma == std::string_view::npos ? text.size() : comma;
      value = trim(text.substr(at, end - at));
      at = end == text.size() ? end : end + 1;
    }
    if (name.empty()) break;
    attributes.emplace_back(std::move(name), std::move(value));
  }
  return attributes;
}

KSTNHLSPlaylist::KSTNHLSPlaylist(std::optional<std::string> url, std::string_view data)
    : url_(std::move(url)) {
  const auto started = std::chrono::steady_clock::now();
  // Returning before parse() leaves valid_ false and both the items and the text empty. A playlist
  // of exactly kMaxBytes is still read.
  if (data.size() > kMaxBytes) {
    KSTNLogf(this, "M3U8 parsing error: playlist of %zu bytes is over the limit", data.size());
    return;
  }
  if (!isValidUTF8(data)) {
    KSTNLog(this, "M3U8 parsing error: playlist is not UTF-8");
    return;
  }
  parse(data);
  const auto took = std::chrono::duration_cast<std::chrono::microseconds>(
      std::chrono::steady_clock::now() - started);
  KSTNLogf(this, "M3U8 parsed %zu items in %lld us", items_.size(),
           static_cast<long long>(took.count()));
}

void KSTNHLSPlaylist::parse(std::string_view text) {
  std::vector<KSTNHLSPlaylistItem> items;
  items.reserve(20);
  double durationSum = 0;
  size_t lines = 0;
  size_t at = 0;
  while (at < text.size()) {
    // Lines end at "\n", "\r\n" or "\r".
    size_t end = text.find_first_of("\r\n", at);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = trimLeft(text.substr(at, end - at));
    // On the last line `end` equals the text size, where substr() gives an empty view rather than
    // throwing; `at` then passes the size and the loop ends.
    at = end + (text.substr(end, 2) == "\r\n" ? 2 : 1);

    // Blank lines and comments count too.
    if (++lines > kMaxLines) {
      KSTNLog(this, "M3U8 parsing error: too many lines");
      valid_ = false;
      break;
    }
    if (line.empty()) {
      if (!valid_) break;
      continue;
    }
    if (line.front() == '#') {
      // Tags and comments are copied as they stand, known to handleTag() or not, so the rebuilt
      // text keeps tags that set no field.
      stringRepresentation_.append(line).push_back('\n');
      if (line.substr(1, 3) == "EXT" && !handleTag(line)) {
        KSTNLogf(this, "M3U8 parsing error in line \"%.*s\"",
                 static_cast<int>(std::min<size_t>(line.size(), 200)), line.data());
        valid_ = false;
      }
    } else if (auto resolved = resolveHTTPURL(url_.value_or(std::string()), trim(line))) {
      if (items.size() >= kMaxItems) {
        KSTNLog(this, "M3U8 parsing error: too many items");
        valid_ = false;
        break;
      }
      KSTNHLSPlaylistItem item = pending_;
      item.URL = *resolved;
      durationSum += item.duration;
      items.push_back(std::move(item));
      // Without this reset, a duration or discontinuity mark would carry over to the next URI.
      pending_ = KSTNHLSPlaylistItem();
      stringRepresentation_.append(*resolved).push_back('\n');
    }
    // Since "#EXTM3U" alone sets valid_, this also ends the parse after a first line that is
    // anything else.
    if (!valid_) break;
  }

  // The first item decides the kind of playlist. Variants are put in ascending bandwidth, those
  // without a readable one first as 0, and equal ones keep their order; the rebuilt text keeps the
  // original order.
  if (!items.empty() && items.front().itemType == KSTNHLSPlaylistItem::kPlaylist) {
    std::stable_sort(items.begin(), items.end(),
                     [](const auto& a, const auto& b) { return a.bandwidth < b.bandwidth; });
  } else if (endlist_) {
    // Without an end mark more segments may follow, so the total stays 0.
    totalDuration_ = durationSum;
  }
  items_ = std::move(items);
}

// One "#EXT…" line; false when it is malformed.
bool KSTNHLSPlaylist::handleTag(std::string_view line) {
  // The caller has matched "#EXT", so four characters exist. "#EXTINF:9.5,x" leaves "INF:9.5,x",
  // with the colon at 3, name "INF" and value "9.5,x". A bare "#EXT" leaves no name and is
  // malformed.
  const std::string_view afterExt = line.substr(4);
  const size_t colon = afterExt.find(':');
  const std::string_view name = afterExt.substr(0, colon);
  if (name.empty()) return false;
  if (colon == std::string_view::npos) {
    if (name == "M3U")
      valid_ = true;
    else if (name == "-X-ENDLIST")
      endlist_ = true;
    // The items stay: the media sequence keeps counting across the break.
    else if (name == "-X-DISCONTINUITY")
      pending_.discontinuity = true;
    return true;
  }
  const std::string_view value = afterExt.substr(colon + 1);
  if (name == "INF") {
    // An unreadable duration becomes 0, whereas the playlist-wide numbers below keep their earlier
    // value when theirs cannot be read.
    pending_.duration = scanNumber<float>(value).value_or(0.0f);
  } else if (name == "-X-STREAM-INF") {
    pending_.itemType = KSTNHLSPlaylistItem::kPlaylist;
    for (const auto& [key, attribute] : parseAttributeList(value))
      if (key == "BANDWIDTH") pending_.bandwidth = scanNumber<int64_t>(attribute).value_or(0);
  } else if (name == "-X-TARGETDURATION") {
    if (auto v = scanNumber<int64_t>(value)) targetDuration_ = *v;
  } else if (name == "-X-MEDIA-SEQUENCE") {
    if (auto v = scanNumber<int64_t>(value)) mediaSequence_ = *v;
  } else if (name == "-X-VERSION") {
    if (auto v = scanNumber<int64_t>(value)) protocolVersion_ = *v;
  } else if (name == "-X-PLAYLIST-TYPE") {
    const std::string_view kind = trim(value);
    if (kind == "EVENT")
      type_ = kTypeEvent;
    else if (kind == "VOD")
      type_ = kTypeVOD;
  }
  // Unknown tags are accepted, so they do not invalidate the playlist.
  return true;
}

std::string KSTNHLSPlaylist::filteredString() const {
  std::string filtered = KSVTNHLSManifestFilter(stringRepresentation_).stringValue();
  return filtered.find("http") != std::string::npos ? filtered : stringRepresentation_;
}

bool KSTNHLSPlaylist::isStreamPlaylist() const {
  return !items_.empty() && items_.front().itemType == KSTNHLSPlaylistItem::kSegment;
}

// The items themselves are not compared: a live window that slid differs in media sequence, and
// one that only grew differs in count.
bool KSTNHLSPlaylist::isEqualToPlaylist(const KSTNHLSPlaylist& other) const {
  return mediaSequence_ == other.mediaSequence_ && items_.size() == other.items_.size() &&
         url_ == other.url_;
}

// With media sequence 100 and 3 items, 100 to 102 are contained; 103 gives offset 3, which is not
// below 3. The first test must stay, since a smaller n would wrap round in the unsigned
// subtraction.
bool KSTNHLSPlaylist::containsSequenceNumber(int64_t n) const {
  // Compared as offsets so a hostile media sequence near INT64_MAX cannot overflow.
  return n >= mediaSequence_ &&
         static_cast<uint64_t>(n) - static_cast<uint64_t>(mediaSequence_) < items_.size();
}

// The pointer leads into items_ and is good only while this playlist lives.
const KSTNHLSPlaylistItem* KSTNHLSPlaylist::mediaSegmentWithSequenceNumber(int64_t n) const {
  if (!containsSequenceNumber(n)) return nullptr;
  return &items_[static_cast<uint64_t>(n) - static_cast<uint64_t>(mediaSequence_)];
}

// Returns a copy of the URL, which may outlive the playlist.
std::optional<std::string> KSTNHLSPlaylist::mediaSegmentURLWithSequenceNumber(int64_t n) const {
  if (const auto* item = mediaSegmentWithSequenceNumber(n)) return item->URL;
  return std::nullopt;
}

}  // namespace kst
