// The live mirroring stream as a value: the URL the engine asks a TV to play
// ("mirror://OurScreen", "?noHWEncoder=true" when it encodes in software),
// how any layer tells that URL from a file's, and the streaming server's
// routes that serve it. Nothing else spells these: a file called
// "mirror.mp4" is a file.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace kst {

class LiveStream {
 public:
  // The screen's stream; `noHWEncoder` when the engine encodes in software.
  static LiveStream ourScreen(bool noHWEncoder = false);
  // The live stream a URL names (scheme "mirror", any case); none for anything else.
  static std::optional<LiveStream> fromURL(std::string_view url);
  static bool isLiveStream(std::string_view url) { return fromURL(url).has_value(); }

  const std::string& url() const { return url_; }
  // The URL without its query and fragment.
  std::string base() const;
  // The query without '?' and without a fragment; empty when there is none.
  std::string query() const;

  // ---- the streaming server's routes ----
  // MPEG-TS of one stream context: kTSRoute + context ID.
  static constexpr std::string_view kTSRoute = "/mirror/";
  // The same for a TV's receiver app reading over a socket: kWebSocketRoute + context ID.
  static constexpr std::string_view kWebSocketRoute = "/mirror/ws/";
  // CMAF fragments of the screen; no context ID.
  static constexpr std::string_view kCMAFRoute = "/spiegel";

  static std::string tsPath(std::string_view contextID);
  static std::string webSocketPath(std::string_view contextID);
  // True for a request path the live TS routes answer (either form, any query).
  static bool isTSRequest(std::string_view path);
  static bool isWebSocketRequest(std::string_view path);
  static bool isCMAFRequest(std::string_view path);
  // "/mirror/<lower-case letters and digits>" exactly: a TS path carrying a context ID.
  static bool isTSPathWithID(std::string_view path);
  // The CMAF route on a server base URL (with or without a trailing '/'), with
  // `query` (may be empty) and, when `chunked`, "chunked=true" after it.
  static std::string cmafURL(std::string_view serverBase, std::string_view query, bool chunked);

  bool operator==(const LiveStream&) const = default;

 private:
  explicit LiveStream(std::string url) : url_(std::move(url)) {}
  std::string url_;
};

}  // namespace kst
