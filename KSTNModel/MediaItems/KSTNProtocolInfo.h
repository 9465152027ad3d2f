// DLNA protocol information ("http-get:*:video/mp4:DLNA.ORG_PN=...") and the
// tables behind it: MIME types by file extension, DLNA parameters by MIME type,
// and the UPnP class of a file.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace kst {

class KSTNProtocolInfo {
 public:
  // Devices whose DLNA table differs from the default one.
  enum class DeviceSignature { None = 0, SamsungTV = 6 };

  KSTNProtocolInfo() = default;
  KSTNProtocolInfo(std::string protocol, std::string mask, std::string contentType,
                   std::string extra)
      : protocol_(std::move(protocol)),
        mask_(std::move(mask)),
        contentType_(std::move(contentType)),
        extra_(std::move(extra)) {}

  // The four ":"-separated fields; none when the text has another number of fields.
  static std::optional<KSTNProtocolInfo> fromString(std::string_view text);
  // "http-get:*:<type>:<DLNA parameters of the type, or *>".
  static KSTNProtocolInfo forMimeType(std::string_view mimeType,
                                      DeviceSignature signature = DeviceSignature::None);
  // The same for the MIME type of the file name's extension.
  static KSTNProtocolInfo forFile(std::string_view fileName,
                                  DeviceSignature signature = DeviceSignature::None);

  // By the name's extension, ignoring case; "application/octet-stream" when unknown.
  static std::string mimeTypeForFile(std::string_view fileName);
  // The DLNA fourth field for a MIME type, ignoring case; "*" when the table has none.
  static std::string dlnaParametersForMimeType(std::string_view mimeType,
                                               DeviceSignature signature);
  // "object.item.audioItem.musicTrack", "object.item.videoItem", "object.item.imageItem.photo" or
  // "object.item".
  static std::string upnpClassForFile(std::string_view fileName);

  const std::string& protocol() const { return protocol_; }
  const std::string& mask() const { return mask_; }
  const std::string& contentType() const { return contentType_; }
  const std::string& extra() const { return extra_; }
  // The value of "DLNA.ORG_PN=" in the fourth field, empty when none.
  std::string dlnaPN() const;
  std::string toString() const {
    return protocol_ + ":" + mask_ + ":" + contentType_ + ":" + extra_;
  }

 private:
  std::string protocol_;
  std::string mask_;
  std::string contentType_;
  std::string extra_;
};

}  // namespace kst
