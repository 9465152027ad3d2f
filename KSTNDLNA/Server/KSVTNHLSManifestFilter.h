// Filters a playlist's text before it is served to a TV that plays HLS
// itself: a master playlist keeps only the tags a TV needs and loses the
// variants below 640 lines; a media playlist keeps every tag. Comment lines
// and empty lines go. A pure function of the text; no I/O.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kst {

class ManifestTag {
 public:
  explicit ManifestTag(std::optional<std::string> tag = std::nullopt) : tag(std::move(tag)) {}
  virtual ~ManifestTag() = default;
  ManifestTag(const ManifestTag&) = default;
  ManifestTag& operator=(const ManifestTag&) = default;

  virtual std::string stringValue() const { return tag.value_or(std::string()); }
  // Whether the tag line may stay in a master playlist.
  bool isValid() const;

  std::optional<std::string> tag;  // the whole tag line
};

class URLTag : public ManifestTag {
 public:
  using ManifestTag::ManifestTag;
  // The tag line, then "\n" and the URI when one followed it.
  std::string stringValue() const override;

  std::optional<std::string> urlString;
};

class KSVTNHLSManifestFilter {
 public:
  // Parses at once.
  explicit KSVTNHLSManifestFilter(std::string manifest);
  static KSVTNHLSManifestFilter initManifestString(std::string manifest) {
    return KSVTNHLSManifestFilter(std::move(manifest));
  }

  // The kept tags in input order joined with "\n", no final line break.
  std::string stringValue() const;
  const std::vector<URLTag>& tags() const { return tags_; }
  const std::string& Manifest() const { return manifest_; }

 private:
  void parseManifestString(std::string_view text);
  void storeTag(URLTag tag);

  std::string manifest_;
  std::vector<URLTag> tags_;
  bool isMaster_ = false;
};

// The height of the first "RESOLUTION=<w>x<h>" in a tag line; nothing without one.
std::optional<unsigned long> resolutionHeight(std::string_view tagLine);

}  // namespace kst
