// An M3U8 playlist (master or media) read from downloaded bytes. URIs are
// resolved against the playlist's own URL and re-emitted absolute in
// stringRepresentation(). Immutable after parsing apart from the date and the
// text, so one parsed playlist may be shared across threads once published.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kst {

struct KSTNHLSPlaylistItem {
  static constexpr unsigned kSegment = 0;
  static constexpr unsigned kPlaylist = 1;

  unsigned itemType = kSegment;
  std::string URL;  // absolute http(s) URL
  double duration = 0;
  int64_t bandwidth = 0;
  // Set on the first segment after "#EXT-X-DISCONTINUITY": timestamps and
  // codec parameters may change here, the segment numbering does not.
  bool discontinuity = false;

  // "segment" or "playlist".
  std::string description() const;
};

class KSTNHLSPlaylist {
 public:
  static constexpr unsigned kTypeNone = 0;
  static constexpr unsigned kTypeEvent = 1;
  static constexpr unsigned kTypeVOD = 2;

  // Bounds on what comes from the network; beyond them the playlist is invalid.
  static constexpr size_t kMaxBytes = 1 << 20;
  static constexpr size_t kMaxItems = 10000;
  static constexpr size_t kMaxLines = 100000;

  // Parses `data`; `url` (http or https) is the base for relative URIs. Without
  // it only absolute http(s) URIs give items.
  KSTNHLSPlaylist(std::optional<std::string> url, std::string_view data);
  static KSTNHLSPlaylist initWithURL(std::optional<std::string> url, std::string_view data) {
    return KSTNHLSPlaylist(std::move(url), data);
  }

  const std::optional<std::string>& URL() const { return url_; }
  const std::vector<KSTNHLSPlaylistItem>& items() const { return items_; }
  int64_t protocolVersion() const { return protocolVersion_; }
  int64_t mediaSequence() const { return mediaSequence_; }
  int64_t targetDuration() const { return targetDuration_; }
  unsigned type() const { return type_; }
  double totalDuration() const { return totalDuration_; }
  bool isValid() const { return valid_; }
  bool isEndlist() const { return endlist_; }
  const std::string& stringRepresentation() const { return stringRepresentation_; }
  void setStringRepresentation(std::string text) { stringRepresentation_ = std::move(text); }
  std::optional<std::chrono::system_clock::time_point> date() const { return date_; }
  void setDate(std::chrono::system_clock::time_point date) { date_ = date; }

  // The text for a TV that plays HLS itself: the manifest filter's output
  // while it still names an absolute URI, otherwise the text unfiltered.
  std::string filteredString() const;
  // A media playlist: at least one item, the first a segment.
  bool isStreamPlaylist() const;
  // Same media sequence, item count and playlist URL.
  bool isEqualToPlaylist(const KSTNHLSPlaylist& other) const;
  bool containsSequenceNumber(int64_t n) const;
  const KSTNHLSPlaylistItem* mediaSegmentWithSequenceNumber(int64_t n) const;
  std::optional<std::string> mediaSegmentURLWithSequenceNumber(int64_t n) const;

 private:
  void parse(std::string_view text);
  bool handleTag(std::string_view line);

  std::optional<std::string> url_;
  std::vector<KSTNHLSPlaylistItem> items_;
  int64_t protocolVersion_ = 0;
  int64_t mediaSequence_ = 0;
  int64_t targetDuration_ = 0;
  unsigned type_ = kTypeNone;
  double totalDuration_ = 0;
  bool valid_ = false;
  bool endlist_ = false;
  std::string stringRepresentation_;
  std::optional<std::chrono::system_clock::time_point> date_;
  // The attributes of the next item, taken by its URI line.
  KSTNHLSPlaylistItem pending_;
};

// Resolves `reference` against `base` (may be empty); the absolute URL when it
// is http or https, otherwise nothing.
std::optional<std::string> resolveHTTPURL(std::string_view base, std::string_view reference);

// The attributes of an attribute list (NAME=value,NAME="quoted, value"),
// quotes removed. Malformed input gives the attributes read before the fault.
std::vector<std::pair<std::string, std::string>> parseAttributeList(std::string_view text);

}  // namespace kst
