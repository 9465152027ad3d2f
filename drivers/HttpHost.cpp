/*
 * Extracts the host of an absolute http URL; https, a relative path, malformed text or an empty
 * host gives none.
 */
#include "drivers/HttpHost.h"

#include <boost/url/parse.hpp>

namespace kst {

std::optional<std::string> httpHostOf(const std::string& url) {
  auto parsed = boost::urls::parse_uri(url);
  if (!parsed || parsed->scheme_id() != boost::urls::scheme::http) return std::nullopt;
  std::string host(parsed->host_address());
  if (host.empty()) return std::nullopt;
  return host;
}

}  // namespace kst
