// The host of a URL a TV gave us, for drivers that only ever talk plain http
// to the TV itself.
#pragma once

#include <optional>
#include <string>

namespace kst {

// The host of an http URL; none for any other scheme or no URL.
std::optional<std::string> httpHostOf(const std::string& url);

}  // namespace kst
