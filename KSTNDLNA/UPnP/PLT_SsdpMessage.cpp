/*
 * Reads and builds the text messages of SSDP discovery and draws the device id and lease time from
 * their headers. ParseSsdpMessage takes a datagram line by line and rejects it whole at the first
 * malformed line, so a returned message has a valid start line and header names. The two UUID
 * functions then match the announced type against the USN and cut the id out of it. Parsing works
 * on views into the caller's buffer; results are copied into strings before they are returned.
 */
#include "KSTNDLNA/UPnP/PLT_SsdpMessage.h"

#include <charconv>
#include <climits>

namespace kst::upnp {
namespace {

// Folds ASCII letters only, whatever the locale; other bytes compare as they are.
char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

bool isTokenChar(char c) {
  // Bytes above 126 fail whether char is signed or not: they are either negative or too large.
  return c > 32 && c < 127 && c != ':' && c != '(' && c != ')' && c != '<' && c != '>' &&
         c != '@' && c != ',' && c != ';' && c != '\\' && c != '"' && c != '/' && c != '[' &&
         c != ']' && c != '?' && c != '=' && c != '{' && c != '}';
}

// Takes one line off the front of `rest` (CRLF or a bare LF ends it).
std::string_view takeLine(std::string_view& rest) {
  // Without a line feed the whole remainder is the last line and `rest` becomes empty, which ends
  // the caller's loop.
  size_t end = rest.find('\n');
  std::string_view line = rest.substr(0, end);
  rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end + 1);
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return line;
}

// Splits at the first two spaces and leaves later ones in `c`: "HTTP/1.1 404 Not Found" gives "Not
// Found". A doubled space after the first part makes `b` empty and fails.
bool splitThree(std::string_view line, std::string_view& a, std::string_view& b,
                std::string_view& c) {
  size_t s1 = line.find(' ');
  if (s1 == std::string_view::npos) return false;
  size_t s2 = line.find(' ', s1 + 1);
  a = line.substr(0, s1);
  if (s2 == std::string_view::npos) {
    b = line.substr(s1 + 1);
    c = {};
  } else {
    b = line.substr(s1 + 1, s2 - s1 - 1);
    c = line.substr(s2 + 1);
  }
  return !a.empty() && !b.empty();
}

bool isBlank(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// The USN's "<id>::<type>" read from `start`: at most 199 characters other
// than ':' as the id, "::", then at most 199 non-blank characters (leading
// blanks skipped) as the type.
bool scanIdAndType(std::string_view usn, size_t start, std::string& id, std::string& type) {
  // substr throws when the start lies past the end, so short input has to be turned away first.
  if (start > usn.size()) return false;
  std::string_view s = usn.substr(start);
  size_t n = 0;
  while (n < s.size() && n < 199 && s[n] != ':') ++n;
  if (n == 0) return false;
  id.assign(s.substr(0, n));
  s.remove_prefix(n);
  // An id longer than 199 characters fails here, since the scan stopped before a colon. `id` is
  // already written by now, so it can be filled even when the result is false.
  if (s.size() < 2 || s[0] != ':' || s[1] != ':') return false;
  s.remove_prefix(2);
  while (!s.empty() && isBlank(s.front())) s.remove_prefix(1);
  size_t m = 0;
  while (m < s.size() && m < 199 && !isBlank(s[m])) ++m;
  if (m == 0) return false;
  type.assign(s.substr(0, m));
  return true;
}

// Removes the length of "uuid:" without looking at the characters; five or fewer leave an empty
// string.
std::string dropFive(std::string_view s) {
  return s.size() <= 5 ? std::string{} : std::string(s.substr(5));
}

}  // namespace

bool EqualsNoCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (lower(a[i]) != lower(b[i])) return false;
  return true;
}

bool StartsWithNoCase(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && EqualsNoCase(s.substr(0, prefix.size()), prefix);
}

// Returns the first header of that name. The pointer leads into `headers` and is good only while
// that vector is unchanged.
const std::string* SsdpMessage::header(std::string_view name) const {
  for (const auto& [key, value] : headers)
    if (EqualsNoCase(key, name)) return &value;
  return nullptr;
}

std::optional<SsdpMessage> ParseSsdpMessage(std::string_view datagram) {
  if (datagram.empty() || datagram.size() > kSsdpMaxDatagramBytes) return std::nullopt;
  std::string_view rest = datagram;
  std::string_view first = takeLine(rest);

  SsdpMessage m;
  std::string_view a, b, c;
  if (!splitThree(first, a, b, c)) return std::nullopt;
  if (a.starts_with("HTTP/")) {
    // "HTTP/1.1 200 OK": three digits, the reason may be empty.
    if (b.size() != 3) return std::nullopt;
    int status = 0;
    auto [p, ec] = std::from_chars(b.data(), b.data() + b.size(), status);
    // The number must use up all three characters: "20x" stops early, and "099" is below 100, so
    // both are rejected.
    if (ec != std::errc{} || p != b.data() + b.size() || status < 100) return std::nullopt;
    m.protocol = a;
    m.status = status;
    m.reason = c;
  } else {
    // A request needs exactly three parts, as in "NOTIFY * HTTP/1.1".
    if (c.empty() || c.find(' ') != std::string_view::npos) return std::nullopt;
    for (char ch : a)
      if (!isTokenChar(ch) && ch != '-') return std::nullopt;
    m.isRequest = true;
    m.method = a;
    m.uri = b;
    m.protocol = c;
  }

  while (!rest.empty()) {
    std::string_view line = takeLine(rest);
    if (line.empty()) break;  // end of headers; any body is ignored
    size_t colon = line.find(':');
    if (colon == std::string_view::npos || colon == 0) return std::nullopt;
    std::string_view name = line.substr(0, colon);
    // Blanks are not token characters, so "ST : x" or a continuation line that starts with a blank
    // rejects the datagram.
    for (char ch : name)
      if (!isTokenChar(ch)) return std::nullopt;
    if (m.headers.size() == kSsdpMaxHeaders) return std::nullopt;
    // Split at the first colon only, so "USN: uuid:abc" keeps "uuid:abc" as its value.
    m.headers.emplace_back(std::string(name), std::string(trim(line.substr(colon + 1))));
  }
  return m;
}

std::string BuildSsdpSearchRequest(std::string_view target, int mx, std::string_view host) {
  std::string out;
  out.reserve(128 + target.size());
  out += "M-SEARCH * HTTP/1.1\r\n";
  out += "Host: ";
  out += host;
  out += "\r\n";
  out += "MAN: \"ssdp:discover\"\r\n";
  out += "MX: " + std::to_string(mx) + "\r\n";
  out += "ST: ";
  out += target;
  // The first CRLF ends the ST line, the second is the empty line that closes the headers.
  out += "\r\n\r\n";
  return out;
}

std::optional<std::string> SearchResponseUUID(std::string_view st, std::string_view usn) {
  // For these targets, or a USN equal to the target, there is no "::" part to match, and the id is
  // what follows the first five characters.
  if (EqualsNoCase(st, "roku:ecp") || EqualsNoCase(st, "urn:dial-multiscreen-org:device:dial:1") ||
      EqualsNoCase(st, "urn:dial-multiscreen-org:service:dial:1") || EqualsNoCase(usn, st))
    return dropFive(usn);
  std::string id, type;
  // "uuid:abc::upnp:rootdevice" gives "abc" from position 5. With "uuid:uuid:abc::upnp:rootdevice"
  // that scan stops after "uuid" at a single colon and fails; the second, from 10, finds "abc".
  if (!scanIdAndType(usn, 5, id, type)) {
    id.clear();
    type.clear();
    if (!scanIdAndType(usn, 10, id, type)) return std::nullopt;
  }
  if (!EqualsNoCase(type, st)) return std::nullopt;
  return id;
}

std::optional<std::string> NotifyUUID(std::string_view nt, std::string_view usn) {
  if (usn == nt) return dropFive(usn);
  std::vector<std::string_view> parts;
  std::string_view s = usn;
  for (;;) {
    size_t at = s.find("::");
    if (at == std::string_view::npos) {
      parts.push_back(s);
      break;
    }
    parts.push_back(s.substr(0, at));
    s.remove_prefix(at + 2);
  }
  // Exactly one "::" is allowed, and the part after it must equal `nt` in any letter case.
  // "uuid:abc::upnp:rootdevice" then gives "abc".
  if (parts.size() != 2 || !EqualsNoCase(parts[1], nt)) return std::nullopt;
  return dropFive(parts[0]);
}

int LeaseFromCacheControl(const std::string* cacheControl) {
  if (!cacheControl) return kDefaultLeaseSec;
  std::string_view v = *cacheControl;
  if (!StartsWithNoCase(v, "max-age=")) return kDefaultLeaseSec;
  v.remove_prefix(8);
  while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
  int lease = 0;
  // Reading stops at the first non-digit, so "max-age=1800, public" gives 1800. A lease of 0 is
  // returned as 0, not replaced by the default.
  auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), lease);
  // No digits, a sign, or more than fits: the default, as for any other form.
  if (ec != std::errc{} || v.empty() || v.front() == '-' || v.front() == '+')
    return kDefaultLeaseSec;
  (void)p;
  return lease;
}

}  // namespace kst::upnp
