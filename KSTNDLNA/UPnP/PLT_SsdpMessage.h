// SSDP datagrams (UPnP Device Architecture 1.0, discovery): our own parser and
// writer of the HTTP-over-UDP messages, and the control point's readings of
// their headers (UUID from USN, lease from Cache-Control).
//
// Pure functions over bytes, no I/O: every datagram from the network goes
// through ParseSsdpMessage, which is bounded in size and header count.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kst::upnp {

// Bounds on what a datagram may hold; larger ones are refused whole.
inline constexpr size_t kSsdpMaxDatagramBytes = 8192;
inline constexpr size_t kSsdpMaxHeaders = 64;

inline constexpr const char* kSsdpGroupAddress = "239.255.255.250";
inline constexpr uint16_t kSsdpPort = 1900;
// Multicast time-to-live of M-SEARCH packets.
inline constexpr int kSsdpSearchTtl = 4;
// Lease given to a device whose Cache-Control has no readable max-age.
inline constexpr int kDefaultLeaseSec = 1800;

struct SsdpMessage {
  bool isRequest = false;
  // Request line: "NOTIFY * HTTP/1.1", "M-SEARCH * HTTP/1.1".
  std::string method;
  std::string uri;
  std::string protocol;
  // Status line of a search answer: "HTTP/1.1 200 OK".
  int status = 0;
  std::string reason;
  // In arrival order, values trimmed of surrounding blanks.
  std::vector<std::pair<std::string, std::string>> headers;

  // The first header of that name, compared without case; none when absent
  // (an empty value is present).
  const std::string* header(std::string_view name) const;
};

// None for anything that is not a well-formed SSDP request or response.
std::optional<SsdpMessage> ParseSsdpMessage(std::string_view datagram);

// "M-SEARCH * HTTP/1.1" to the SSDP group, with Host, MAN "ssdp:discover"
// (quotes belong to the value), MX and ST; no User-Agent.
std::string BuildSsdpSearchRequest(std::string_view target, int mx,
                                   std::string_view host = "239.255.255.250:1900");

// The device key of a search answer, by its ST and USN; none when the answer
// is to be dropped (the control point answers -1 then).
//  - ST "roku:ecp", the two DIAL types, or a USN equal to the ST (no case):
//    the USN without its first 5 characters;
//  - otherwise "uuid:<id>::<type>" whose type equals the ST (no case), read
//    from the 6th character, or else from the 11th ("uuid:uuid:<id>::…").
std::optional<std::string> SearchResponseUUID(std::string_view st, std::string_view usn);

// The device key of a NOTIFY, by its NT and USN: the USN without its first
// 5 characters when it equals the NT, else "<uuid:id>::<type>" whose type
// equals the NT (no case); none otherwise.
std::optional<std::string> NotifyUUID(std::string_view nt, std::string_view usn);

// Lease in seconds from a Cache-Control value: "max-age=" (any case), blanks
// and tabs, decimal digits, anything after; kDefaultLeaseSec otherwise.
int LeaseFromCacheControl(const std::string* cacheControl);

bool EqualsNoCase(std::string_view a, std::string_view b);
bool StartsWithNoCase(std::string_view s, std::string_view prefix);

}  // namespace kst::upnp
