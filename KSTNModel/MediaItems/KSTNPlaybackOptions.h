// Per-playback switches carried by an item or a playlist. Immutable once made,
// so one record may be shared by any number of items and threads.
#pragma once

#include <memory>
#include <optional>
#include <string>

namespace kst {

class KSTNPlaybackOptions {
 public:
  KSTNPlaybackOptions(bool disableProxy, bool disableRedirectFollower, bool forceNativeHLS,
                      const std::optional<std::string>& forceContentType,
                      const std::optional<std::string>& forcedDLNAFlags)
      : disableProxy_(disableProxy),
        disableRedirectFollower_(disableRedirectFollower),
        forceNativeHLS_(forceNativeHLS),
        forcedContentType_(forceContentType),
        forcedDLNAFlags_(forcedDLNAFlags) {}

  // All switches off, both texts absent.
  static std::shared_ptr<const KSTNPlaybackOptions> defaultOptions();

  bool disableProxy() const { return disableProxy_; }
  bool disableRedirectFollower() const { return disableRedirectFollower_; }
  bool forceNativeHLS() const { return forceNativeHLS_; }
  const std::optional<std::string>& forcedContentType() const { return forcedContentType_; }
  const std::optional<std::string>& forcedDLNAFlags() const { return forcedDLNAFlags_; }

 private:
  const bool disableProxy_;
  const bool disableRedirectFollower_;
  const bool forceNativeHLS_;
  const std::optional<std::string> forcedContentType_;
  const std::optional<std::string> forcedDLNAFlags_;
};

}  // namespace kst
