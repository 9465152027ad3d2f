// An absolute http/https URL as the UPnP layer keeps it: scheme, host, port,
// path, query and fragment. Our own implementation of the UPnP library's URL
// type; plain value, no network access.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "KSTNDLNA/UPnP/PltResult.h"

namespace kst::upnp {

class NPT_HttpUrl {
 public:
  NPT_HttpUrl() = default;
  // Parses `url`; an unparsable text leaves an invalid URL (IsValid() false).
  explicit NPT_HttpUrl(std::string_view url);

  // "http" or "https" (lower case), a host, an optional port and an
  // optional path, query and fragment. User information and control
  // characters are refused; blanks in the path and query are escaped (%20).
  NPT_Result Parse(std::string_view url);
  bool IsValid() const { return valid_; }

  const std::string& GetScheme() const { return scheme_; }
  // Without IPv6 brackets.
  const std::string& GetHost() const { return host_; }
  // The explicit port, or the scheme's default (80, 443).
  uint16_t GetPort() const { return port_; }
  bool HasExplicitPort() const { return explicitPort_; }
  const std::string& GetPath() const { return path_; }
  const std::string& GetQuery() const { return query_; }
  bool HasQuery() const { return hasQuery_; }
  const std::string& GetFragment() const { return fragment_; }
  bool HasFragment() const { return hasFragment_; }

  void SetScheme(std::string_view scheme);
  void SetHost(std::string_view host);
  void SetPort(uint16_t port);
  // An empty path becomes "/".
  void SetPath(std::string_view path);
  void SetQuery(std::string_view query);
  void SetFragment(std::string_view fragment);
  // Replaces path, query and fragment with those of `pathPlus` ("/a/b?q#f"),
  // with the same rules as Parse.
  NPT_Result SetPathPlus(std::string_view pathPlus);

  // "scheme://host[:port]/path[?query][#fragment]"; the port is written
  // only when it is not the scheme's default.
  std::string ToString(bool withFragment = true) const;
  // "/path[?query][#fragment]": what goes on the request line.
  std::string ToRequestString(bool withFragment = false) const;

  friend bool operator==(const NPT_HttpUrl& a, const NPT_HttpUrl& b) {
    return a.ToString() == b.ToString();
  }

 private:
  std::string scheme_;
  std::string host_;
  uint16_t port_ = 0;
  bool explicitPort_ = false;
  std::string path_ = "/";
  std::string query_;
  bool hasQuery_ = false;
  std::string fragment_;
  bool hasFragment_ = false;
  bool valid_ = false;
};

}  // namespace kst::upnp
