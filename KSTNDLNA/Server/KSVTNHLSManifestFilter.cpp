/*
 * Splits a playlist into tags, each with the URI line that follows it, drops those a master
 * playlist should not offer, and joins the rest again. The constructor does all the parsing, so
 * stringValue() merely writes out the stored tags. Whether the text is a master is settled before
 * parsing, because each tag is checked against it as it is stored.
 */
#include "KSTNDLNA/Server/KSVTNHLSManifestFilter.h"

#include <limits>

namespace kst {
namespace {

bool startsWith(std::string_view s, std::string_view prefix) {
  return s.substr(0, prefix.size()) == prefix;
}

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// Variants below this many lines are not offered to the TV.
constexpr unsigned long kMinimumHeight = 640;

}  // namespace

// Tries each "RESOLUTION=" in turn until one has digits, an "x" and digits again.
// "RESOLUTION=1280x720" gives 720, while "RESOLUTION=x720" has no width and the search goes on.
std::optional<unsigned long> resolutionHeight(std::string_view line) {
  constexpr std::string_view kKey = "RESOLUTION=";
  for (size_t at = line.find(kKey); at != std::string_view::npos; at = line.find(kKey, at + 1)) {
    size_t i = at + kKey.size();
    const size_t widthStart = i;
    while (i < line.size() && isDigit(line[i])) ++i;
    if (i == widthStart || i >= line.size() || line[i] != 'x') continue;
    const size_t heightStart = ++i;
    unsigned long height = 0;
    for (; i < line.size() && isDigit(line[i]); ++i)
      height = height > std::numeric_limits<unsigned long>::max() / 10
                   ? std::numeric_limits<unsigned long>::max()
                   : height * 10 + static_cast<unsigned long>(line[i] - '0');
    if (i == heightStart) continue;
    return height;
  }
  return std::nullopt;
}

bool ManifestTag::isValid() const {
  if (!tag) return false;
  static constexpr std::string_view kKept[] = {"#EXTM3U",
                                               "#EXT-X-VERSION",
                                               "#EXT-X-MEDIA",
                                               "#EXT-X-STREAM-INF",
                                               "#EXT-X-SESSION-DATA",
                                               "#EXT-X-SESSION-KEY",
                                               "#EXT-X-INDEPENDENT-SEGMENTS",
                                               "#EXT-X-START"};
  bool kept = false;
  for (auto prefix : kKept) kept = kept || startsWith(*tag, prefix);
  if (!kept) return false;
  if (!startsWith(*tag, "#EXT-X-STREAM-INF")) return true;
  const auto height = resolutionHeight(*tag);
  // A variant with no stated height, or a height of 0, is kept, as there is nothing to judge it
  // by. 1136x640 stays and 854x480 goes.
  return !height || *height == 0 || *height >= kMinimumHeight;
}

std::string URLTag::stringValue() const {
  std::string s = ManifestTag::stringValue();
  if (urlString) s.append("\n").append(*urlString);
  return s;
}

// isMaster_ is set from manifest_, which must stay declared before it.
KSVTNHLSManifestFilter::KSVTNHLSManifestFilter(std::string manifest)
    : manifest_(std::move(manifest)),
      isMaster_(manifest_.find("EXT-X-STREAM-INF") != std::string::npos) {
  parseManifestString(manifest_);
}

// A tag is held back until the next "#EXT" line or the end of the text, so a URI can still join
// it; a dropped variant thus takes its URI along. A URI before the first tag is ignored, and of
// several after one tag the last wins.
void KSVTNHLSManifestFilter::parseManifestString(std::string_view text) {
  std::optional<URLTag> current;
  size_t at = 0;
  while (at < text.size()) {
    size_t end = text.find_first_of("\r\n", at);
    if (end == std::string_view::npos) end = text.size();
    const std::string_view line = text.substr(at, end - at);
    // "\r\n" is skipped as one break. At the end of the text this moves past the size, which ends
    // the loop.
    at = end + (text.substr(end, 2) == "\r\n" ? 2 : 1);
    if (line.empty()) continue;
    if (startsWith(line, "#EXT")) {
      if (current) storeTag(std::move(*current));
      current.emplace(std::string(line));
    } else if (line.front() != '#' && current) {
      current->urlString = std::string(line);
    }
  }
  if (current) storeTag(std::move(*current));
}

void KSVTNHLSManifestFilter::storeTag(URLTag tag) {
  if (!isMaster_ || tag.isValid()) tags_.push_back(std::move(tag));
}

std::string KSVTNHLSManifestFilter::stringValue() const {
  std::string out;
  for (size_t i = 0; i < tags_.size(); ++i) {
    if (i > 0) out.push_back('\n');
    out.append(tags_[i].stringValue());
  }
  return out;
}

}  // namespace kst
