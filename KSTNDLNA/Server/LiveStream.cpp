/*
 * Builds and takes apart the "mirror:" URLs that name a live stream, and makes and recognises the
 * server paths it is served under. It works on text alone: the path tests look at the form of a
 * request and do not check that a context exists.
 */
#include "KSTNDLNA/Server/LiveStream.h"

#include "KSTNCommon/KSTNStringUtils.h"

namespace kst {

namespace {

constexpr std::string_view kScheme = "mirror";
constexpr std::string_view kOurScreen = "mirror://OurScreen";
constexpr std::string_view kNoHWEncoderQuery = "?noHWEncoder=true";

}  // namespace

LiveStream LiveStream::ourScreen(bool noHWEncoder) {
  std::string url(kOurScreen);
  if (noHWEncoder) url += kNoHWEncoderQuery;
  return LiveStream(std::move(url));
}

std::optional<LiveStream> LiveStream::fromURL(std::string_view url) {
  const size_t colon = url.find(':');
  // Only the scheme is checked, in any letter case; what follows the colon is kept as given.
  if (colon == std::string_view::npos || !equalsIgnoringCase(url.substr(0, colon), kScheme))
    return std::nullopt;
  return LiveStream(std::string(url));
}

std::string LiveStream::base() const { return url_.substr(0, url_.find_first_of("?#")); }

std::string LiveStream::query() const {
  const size_t q = url_.find('?');
  if (q == std::string::npos) return {};
  const size_t hash = url_.find('#', q);
  return url_.substr(q + 1, hash == std::string::npos ? std::string::npos : hash - q - 1);
}

std::string LiveStream::tsPath(std::string_view contextID) {
  return std::string(kTSRoute) + std::string(contextID);
}

std::string LiveStream::webSocketPath(std::string_view contextID) {
  return std::string(kWebSocketRoute) + std::string(contextID);
}

bool LiveStream::isTSRequest(std::string_view path) {
  // Compared without the route's last character, so this accepts more than isTSPathWithID(), which
  // needs the whole route.
  return hasPrefix(path, kTSRoute.substr(0, kTSRoute.size() - 1));
}

bool LiveStream::isWebSocketRequest(std::string_view path) {
  return path.find(kWebSocketRoute.substr(1, kWebSocketRoute.size() - 2)) != std::string_view::npos;
}

bool LiveStream::isCMAFRequest(std::string_view path) { return hasPrefix(path, kCMAFRoute); }

bool LiveStream::isTSPathWithID(std::string_view path) {
  if (!hasPrefix(path, kTSRoute)) return false;
  // One character outside a-z and 0-9, such as a further "/" or a capital, rejects the path.
  for (const char c : path.substr(kTSRoute.size()))
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'))) return false;
  return true;
}

std::string LiveStream::cmafURL(std::string_view serverBase, std::string_view query, bool chunked) {
  std::string url(serverBase);
  while (!url.empty() && url.back() == '/') url.pop_back();
  url += kCMAFRoute;
  std::string parameters(query);
  // The "&" is added only after an existing query: "a=1" becomes "a=1&chunked=true". The query is
  // passed without its "?".
  if (chunked) parameters += std::string(parameters.empty() ? "" : "&") + "chunked=true";
  if (!parameters.empty()) url += "?" + parameters;
  return url;
}

}  // namespace kst
