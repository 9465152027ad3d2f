// One playable resource of a media item: its URI, size and timing, audio and
// picture properties, codec and the four fields of its DLNA protocol info.
//
// Built and changed on the main queue by renderer control; the streaming
// server and the proxy read it only after it has been handed to them.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json_fwd.hpp>

namespace kst {

class KSTNCodec;
struct KSTNDidlResource;

class KSTNMediaItemResource {
 public:
  using CodecRef = const KSTNCodec*;  // shared per text, lives for the process
  using Text = std::optional<std::string>;

  KSTNMediaItemResource() = default;
  // A copy: texts copied, the codec shared.
  KSTNMediaItemResource(const KSTNMediaItemResource&) = default;
  KSTNMediaItemResource& operator=(const KSTNMediaItemResource&) = default;
  static std::shared_ptr<KSTNMediaItemResource> initWithMediaItemResource(
      const KSTNMediaItemResource& source) {
    return std::make_shared<KSTNMediaItemResource>(source);
  }
  // From a parsed DIDL-Lite resource.
  static std::shared_ptr<KSTNMediaItemResource> initWithDidlResource(const KSTNDidlResource& r);

  // Stored unchanged, without any encoding.
  const Text& uri() const { return uri_; }
  void setUri(Text v) { uri_ = std::move(v); }
  int64_t duration() const { return duration_; }  // whole seconds
  void setDuration(int64_t v) { duration_ = v; }
  int64_t size() const { return size_; }
  int64_t resourceSize() const { return size_; }
  void setSize(int64_t v) { size_ = v; }
  const Text& protection() const { return protection_; }
  void setProtection(Text v) { protection_ = std::move(v); }
  int64_t bitrate() const { return bitrate_; }
  void setBitrate(int64_t v) { bitrate_ = v; }
  int64_t bitsPerSample() const { return bitsPerSample_; }
  void setBitsPerSample(int64_t v) { bitsPerSample_ = v; }
  int64_t sampleFrequency() const { return sampleFrequency_; }
  void setSampleFrequency(int64_t v) { sampleFrequency_ = v; }
  int64_t nbAudioChannels() const { return nbAudioChannels_; }
  void setNbAudioChannels(int64_t v) { nbAudioChannels_ = v; }
  const Text& resolution() const { return resolution_; }
  void setResolution(Text v) { resolution_ = std::move(v); }
  int64_t width() const { return width_; }
  void setWidth(int64_t v) { width_ = v; }
  int64_t height() const { return height_; }
  void setHeight(int64_t v) { height_ = v; }
  int64_t colorDepth() const { return colorDepth_; }
  void setColorDepth(int64_t v) { colorDepth_ = v; }
  CodecRef codec() const { return codec_; }
  void setCodec(CodecRef v) { codec_ = v; }
  // The shared codec for "video/audio/container"; an invalid text stores nothing.
  void setCodec(const std::string& serverString);
  const Text& mimeType() const { return mimeType_; }
  void setMimeType(Text v) { mimeType_ = std::move(v); }
  const Text& protocol() const { return protocol_; }
  void setProtocol(Text v) { protocol_ = std::move(v); }
  const Text& mask() const { return mask_; }
  void setMask(Text v) { mask_ = std::move(v); }
  const Text& contentType() const { return contentType_; }
  void setContentType(Text v) { contentType_ = std::move(v); }
  const Text& extra() const { return extra_; }
  void setExtra(Text v) { extra_ = std::move(v); }
  // The DLNA fourth field (or its profile name, for resources read from DIDL-Lite).
  const Text& DLNA_PN() const { return DLNA_PN_; }
  void setDLNA_PN(Text v) { DLNA_PN_ = std::move(v); }
  uint64_t formatID() const { return formatID_; }
  void setFormatID(uint64_t v) { formatID_ = v; }
  bool isHLSProxy() const { return isHLSProxy_; }
  void setIsHLSProxy(bool v) { isHLSProxy_ = v; }

  // Keyed archive (JSON) under the stored key names, read back through the setters.
  nlohmann::json encode() const;
  static std::shared_ptr<KSTNMediaItemResource> decode(const nlohmann::json& archive);

 private:
  Text uri_;
  int64_t duration_ = 0;
  int64_t size_ = 0;
  Text protection_;
  int64_t bitrate_ = 0;
  int64_t bitsPerSample_ = 0;
  int64_t sampleFrequency_ = 0;
  int64_t nbAudioChannels_ = 0;
  Text resolution_;
  int64_t width_ = 0;
  int64_t height_ = 0;
  int64_t colorDepth_ = 0;
  CodecRef codec_ = nullptr;
  Text mimeType_;
  Text protocol_;
  Text mask_;
  Text contentType_;
  Text extra_;
  Text DLNA_PN_;
  uint64_t formatID_ = 0;
  bool isHLSProxy_ = false;
};

}  // namespace kst
