// What a log line may show of a URL. Logs are uploaded with support reports,
// and the URLs we hand out admit to the stream and the proxy by the ID they
// carry, so every log line that prints a URL (or a text holding URLs, such
// as DIDL-Lite metadata or a message to a TV) passes it through here:
//  - the user information before "@" becomes "REDACTED";
//  - the path segment after the routes "/mirror/", "/mirror/ws/", "/hls/",
//    "/hls_native/" and "/proxy/" (the stream or proxy ID) becomes "REDACTED";
//  - every query value becomes "REDACTED" (the names stay);
//  - the fragment is left out;
//  - control characters are escaped.
// The scheme, host, port and the rest of the path stay, for diagnosis.
#pragma once

#include <string>
#include <string_view>

namespace kst {

inline constexpr const char* kRedacted = "REDACTED";

// One URL, absolute or a request target ("/mirror/…?…").
std::string redactedURL(std::string_view url);
// A text with every http, https, ws and wss URL in it redacted; a URL ends
// at white space, a quote, "<" or ">".
std::string redactedURLsInText(std::string_view text);

}  // namespace kst
