// The remote-playlist proxy: a remote HLS URL wrapped into a local
// "/hlswrapper/<name>?src=<base64>&sig=<HMAC>" URL of the streaming server,
// so a receiver that cannot reach the remote server (or is refused its
// cross-origin answers) fetches it through us. Playlists are rewritten on the
// way so every URI in them points back to the server; other resources pass
// unchanged.
//
// Only URLs this process wrapped are served: "sig" is an HMAC-SHA256 of the
// remote URL under a key drawn once per run, so the route is no open proxy.
// Stateless apart from that key; callable from any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace kst {

class HLSm3u8Proxy {
 public:
  // The marker of a URL that may be handed to a receiver unwrapped, when its
  // server grants cross-origin access to everyone.
  static constexpr const char* kNoProxyMarker = "KSTNNoProxy";
  static constexpr int64_t kCORSProbeTimeoutMs = 3000;

  // `serverURL`: the streaming server's ("http://<address>:<port>"). With
  // checkForProxy, a URL carrying the marker whose server answers the
  // cross-origin probe with "*" is returned as it is (the probe is sent only
  // for such URLs). The URIs inside a playlist are always wrapped.
  static std::string encodeToLocalURL(const std::string& remoteURL, bool checkForProxy,
                                      const std::string& serverURL);
  // An OPTIONS request with an Origin: whether "Access-Control-Allow-Origin" is "*".
  static bool providesCORS(const std::string& url);
  // The remote http(s) URL of a local URL (path and query, or absolute) that
  // this process signed; none when unsigned, tampered or not http(s).
  static std::optional<std::string> decodeTORemoteURL(std::string_view localURL);
  // The playlist text with every URI resolved against `remoteURL` and
  // wrapped; empty lines dropped, every line ending in "\n".
  static std::string rewritePlaylist(std::string_view text, const std::string& remoteURL,
                                     const std::string& serverURL);
  // The "sig" of a remote URL: lower-case hexadecimal HMAC-SHA256.
  static std::string signature(std::string_view remoteURL);
};

class HLSProxyDataProvider {
 public:
  // A playlist (rewritten) rather than a segment or key (passed on).
  static bool isPlayListOrManifest(std::string_view remoteURL);
};

}  // namespace kst
