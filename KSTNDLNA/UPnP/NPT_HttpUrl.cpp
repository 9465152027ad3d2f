/*
 * Splits an http or https URL into its parts and writes them back, whole or as the path and query
 * that a request carries. Parse starts from a fresh object, checks scheme, host and port before it
 * keeps them, and leaves the rest to SetPathPlus. SetScheme, SetHost, SetPort, SetPath, SetQuery
 * and SetFragment store what they are given unchecked and leave valid_ alone.
 */
#include "KSTNDLNA/UPnP/NPT_HttpUrl.h"

#include <cctype>

#include "KSTNCommon/KSTNStringUtils.h"

namespace kst::upnp {
namespace {

uint16_t defaultPort(const std::string& scheme) { return scheme == "https" ? 443 : 80; }

bool validHostChar(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '.' || c == '_' ||
         c == '%';
}

}  // namespace

// The result is dropped, so a caller learns of a bad URL only from IsValid().
NPT_HttpUrl::NPT_HttpUrl(std::string_view url) { (void)Parse(url); }

NPT_Result NPT_HttpUrl::Parse(std::string_view url) {
  *this = NPT_HttpUrl();
  const auto sep = url.find("://");
  if (sep == std::string_view::npos) return NPT_ERROR_INVALID_SYNTAX;
  std::string scheme = toLowerASCII(url.substr(0, sep));
  if (scheme != "http" && scheme != "https") return NPT_ERROR_INVALID_SYNTAX;
  std::string_view rest = url.substr(sep + 3);

  const auto authorityEnd = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, authorityEnd);
  std::string_view tail =
      authorityEnd == std::string_view::npos ? std::string_view() : rest.substr(authorityEnd);
  if (authority.find('@') != std::string_view::npos) return NPT_ERROR_INVALID_SYNTAX;

  std::string_view host;
  std::string_view portText;
  if (!authority.empty() && authority.front() == '[') {
    const auto close = authority.find(']');
    if (close == std::string_view::npos) return NPT_ERROR_INVALID_SYNTAX;
    // The brackets are left out of the host: "[fe80::1]:8080" gives "fe80::1", and ToString puts
    // them back.
    host = authority.substr(1, close - 1);
    for (char c : host)
      if (!std::isxdigit(static_cast<unsigned char>(c)) && c != ':' && c != '.' && c != '%')
        return NPT_ERROR_INVALID_SYNTAX;
    std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return NPT_ERROR_INVALID_SYNTAX;
      portText = after.substr(1);
    }
  } else {
    const auto colon = authority.find(':');
    host = authority.substr(0, colon);
    if (colon != std::string_view::npos) portText = authority.substr(colon + 1);
    for (char c : host)
      if (!validHostChar(c)) return NPT_ERROR_INVALID_SYNTAX;
  }
  if (host.empty()) return NPT_ERROR_INVALID_SYNTAX;

  uint16_t port = defaultPort(scheme);
  bool explicitPort = false;
  if (!portText.empty()) {
    if (portText.size() > 5) return NPT_ERROR_INVALID_SYNTAX;
    uint32_t value = 0;
    for (char c : portText) {
      if (!std::isdigit(static_cast<unsigned char>(c))) return NPT_ERROR_INVALID_SYNTAX;
      value = value * 10 + static_cast<uint32_t>(c - '0');
    }
    if (value == 0 || value > 65535) return NPT_ERROR_INVALID_SYNTAX;
    port = static_cast<uint16_t>(value);
    explicitPort = true;
  }

  scheme_ = std::move(scheme);
  host_ = toLowerASCII(host);
  port_ = port;
  explicitPort_ = explicitPort;
  // A refusal here leaves scheme, host and port already set; only valid_, set last, tells a whole
  // URL from such a partial one.
  if (NPT_Result r = SetPathPlus(tail); r != NPT_SUCCESS) return r;
  valid_ = true;
  return NPT_SUCCESS;
}

void NPT_HttpUrl::SetScheme(std::string_view scheme) {
  // Compared before the scheme changes: a port that was merely the default moves from 80 to 443
  // with https, while one given explicitly stays, even ":80".
  const bool wasDefault = port_ == defaultPort(scheme_);
  scheme_ = toLowerASCII(scheme);
  if (wasDefault && !explicitPort_) port_ = defaultPort(scheme_);
}

void NPT_HttpUrl::SetHost(std::string_view host) { host_ = toLowerASCII(host); }

void NPT_HttpUrl::SetPort(uint16_t port) {
  port_ = port;
  explicitPort_ = true;
}

void NPT_HttpUrl::SetPath(std::string_view path) { path_ = path.empty() ? "/" : std::string(path); }

void NPT_HttpUrl::SetQuery(std::string_view query) {
  query_ = std::string(query);
  // An empty query drops the "?" as well, whereas SetPathPlus keeps it for "/a?".
  hasQuery_ = !query.empty();
}

void NPT_HttpUrl::SetFragment(std::string_view fragment) {
  fragment_ = std::string(fragment);
  hasFragment_ = !fragment.empty();
}

NPT_Result NPT_HttpUrl::SetPathPlus(std::string_view pathPlus) {
  // Some devices write blanks into their URLs: send them escaped. Other
  // control characters could split the request line, so they are refused.
  std::string escaped;
  escaped.reserve(pathPlus.size());
  for (char c : pathPlus) {
    if (c == ' ')
      escaped += "%20";
    else if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f)
      return NPT_ERROR_INVALID_SYNTAX;
    else
      escaped += c;
  }
  std::string_view rest = escaped;
  fragment_.clear();
  hasFragment_ = false;
  // The fragment is cut off first, since a "?" after "#" belongs to it: "/a#b?c" has the path
  // "/a", the fragment "b?c" and no query.
  if (auto hash = rest.find('#'); hash != std::string_view::npos) {
    fragment_ = std::string(rest.substr(hash + 1));
    hasFragment_ = true;
    rest = rest.substr(0, hash);
  }
  query_.clear();
  hasQuery_ = false;
  if (auto q = rest.find('?'); q != std::string_view::npos) {
    query_ = std::string(rest.substr(q + 1));
    hasQuery_ = true;
    rest = rest.substr(0, q);
  }
  if (rest.empty()) {
    path_ = "/";
  } else if (rest.front() != '/') {
    // Parse never gets here, as its tail is empty or starts with "/", "?" or "#". For a direct
    // caller the old query and fragment are already cleared, the path not.
    return NPT_ERROR_INVALID_SYNTAX;
  } else {
    path_ = std::string(rest);
  }
  return NPT_SUCCESS;
}

std::string NPT_HttpUrl::ToString(bool withFragment) const {
  std::string out = scheme_ + "://";
  out += host_.find(':') != std::string::npos ? "[" + host_ + "]" : host_;
  if (port_ != defaultPort(scheme_)) out += ":" + std::to_string(port_);
  out += ToRequestString(withFragment);
  return out;
}

std::string NPT_HttpUrl::ToRequestString(bool withFragment) const {
  std::string out = path_;
  if (hasQuery_) out += "?" + query_;
  if (withFragment && hasFragment_) out += "#" + fragment_;
  return out;
}

}  // namespace kst::upnp
