#include "KSTNCommon/KSTNLogRedaction.h"

#include <algorithm>
#include <array>

#include "KSTNCommon/KSTNStringUtils.h"

namespace kst {

namespace {

// Routes whose next path segment is a stream or proxy ID. The live stream's
// routes are LiveStream's; this layer cannot see the server, so a test there
// holds the two together.
constexpr std::array<std::string_view, 4> kIdRoutes = {"mirror", "hls", "hls_native", "proxy"};

bool isIdRoute(std::string_view segment) {
  return std::find(kIdRoutes.begin(), kIdRoutes.end(), segment) != kIdRoutes.end();
}

// The path with the ID after an ID route (after "mirror/ws" too) replaced.
std::string redactedPath(std::string_view path) {
  std::string out;
  size_t at = 0;
  int index = 0;
  std::string_view route;
  bool redactNext = false;
  while (at <= path.size()) {
    const size_t slash = std::min(path.find('/', at), path.size());
    const std::string_view segment = path.substr(at, slash - at);
    // Segment 0 is what comes before the leading "/".
    if (index == 1) {
      route = segment;
      redactNext = isIdRoute(segment);
      out += segment;
    } else if (redactNext && !segment.empty()) {
      if (index == 2 && route == "mirror" && segment == "ws") {
        out += segment;
      } else {
        out += kRedacted;
        redactNext = false;
      }
    } else {
      out += segment;
    }
    if (slash < path.size()) out += '/';
    at = slash + 1;
    ++index;
  }
  return out;
}

std::string redactedQuery(std::string_view query) {
  return mapQueryValues(query, [](std::string_view) { return kRedacted; });
}

// The rule without the escaping.
std::string redact(std::string_view url) {
  url = url.substr(0, url.find('#'));
  std::string out;
  size_t pathStart = 0;
  if (const size_t scheme = url.find("://"); scheme != std::string_view::npos) {
    const size_t start = scheme + 3;
    const size_t stop = std::min(url.find_first_of("/?", start), url.size());
    const std::string_view authority = url.substr(start, stop - start);
    out += url.substr(0, start);
    if (const size_t at = authority.rfind('@'); at != std::string_view::npos) {
      out += kRedacted;
      out += authority.substr(at);
    } else {
      out += authority;
    }
    pathStart = stop;
  } else if (url.empty() || url.front() != '/') {
    // Neither an absolute URL nor a request target: no path to read.
    const size_t question = url.find('?');
    if (question == std::string_view::npos) return std::string(url);
    return std::string(url.substr(0, question + 1)) + redactedQuery(url.substr(question + 1));
  }
  const size_t question = std::min(url.find('?', pathStart), url.size());
  out += redactedPath(url.substr(pathStart, question - pathStart));
  if (question < url.size()) out += "?" + redactedQuery(url.substr(question + 1));
  return out;
}

bool endsURL(char c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '"' || c == '\'' || c == '<' ||
         c == '>';
}

}  // namespace

std::string redactedURL(std::string_view url) { return escapeControlCharacters(redact(url)); }

std::string redactedURLsInText(std::string_view text) {
  static constexpr std::array<std::string_view, 4> kSchemes = {"http://", "https://", "ws://",
                                                               "wss://"};
  const std::string lower = toLowerASCII(text);
  std::string out;
  size_t at = 0;
  while (at < text.size()) {
    size_t next = std::string::npos;
    for (const auto scheme : kSchemes) next = std::min(next, lower.find(scheme, at));
    if (next == std::string::npos) break;
    size_t end = next;
    while (end < text.size() && !endsURL(text[end])) ++end;
    out += text.substr(at, next - at);
    out += redact(text.substr(next, end - next));
    at = end;
  }
  if (at < text.size()) out += text.substr(at);
  return escapeControlCharacters(out);
}

}  // namespace kst
