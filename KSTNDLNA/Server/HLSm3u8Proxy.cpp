/*
 * Turns the references in an HLS playlist into URLs on the local server, and such URLs back into
 * remote ones. The remote URL travels Base64-encoded in the query with an HMAC made from a
 * per-process key, so no table of issued URLs is kept. rewritePlaylist() resolves and wraps the
 * references, encodeToLocalURL() builds and signs each local URL, and decodeTORemoteURL() returns
 * the remote URL only when its signature matches and it is http(s).
 */
#include "KSTNDLNA/Server/HLSm3u8Proxy.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <algorithm>
#include <array>
#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>
#include <cctype>

#include "KSTNCommon/KSTNBase64.h"
#include "KSTNCommon/KSTNLog.h"
#include "KSTNCommon/KSTNStringUtils.h"
#include "KSTNDLNA/Server/KSTNHLSClient.h"
#include "KSTNDLNA/Server/KSTNHLSPlaylist.h"
#include "platform/HttpClient.h"
#include "platform/SecureRandom.h"

namespace kst {

namespace {

// Filled once, on first use, and held only in memory, so a local URL handed out before a restart
// no longer decodes after it.
const std::array<unsigned char, 32>& signingKey() {
  static const std::array<unsigned char, 32> key = [] {
    std::array<unsigned char, 32> k{};
    secureRandomBytes(k.data(), k.size());
    return k;
  }();
  return key;
}

bool isHTTPURL(std::string_view url) {
  auto parsed = boost::urls::parse_uri(url);
  if (!parsed) return false;
  const auto scheme = parsed->scheme_id();
  return (scheme == boost::urls::scheme::http || scheme == boost::urls::scheme::https) &&
         parsed->has_authority() && !parsed->host().empty();
}

std::string lowercase(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

// The next `URI = "..."` (case-insensitive, spaces around "=") at or after
// `from`: where it starts, its length and the quoted text.
struct URIAttribute {
  size_t start = 0, length = 0;
  std::string_view value;
};
// In METHOD=AES-128,URI="k.bin" the match starts at 15, has length 11 with the closing quote, and
// its value is k.bin.
std::optional<URIAttribute> findURIAttribute(std::string_view line, size_t from) {
  for (size_t at = from; at + 3 <= line.size(); ++at) {
    if (lowercase(line.substr(at, 3)) != "uri") continue;
    size_t i = at + 3;
    while (i < line.size() && line[i] == ' ') ++i;
    if (i >= line.size() || line[i] != '=') continue;
    ++i;
    while (i < line.size() && line[i] == ' ') ++i;
    if (i >= line.size() || line[i] != '"') continue;
    const size_t close = line.find('"', i + 1);
    // An unclosed quote ends the search, so rewritePlaylist() copies the rest of the line
    // unchanged.
    if (close == std::string_view::npos) return std::nullopt;
    return URIAttribute{at, close + 1 - at, line.substr(i + 1, close - i - 1)};
  }
  return std::nullopt;
}

}  // namespace

std::string HLSm3u8Proxy::signature(std::string_view remoteURL) {
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  const auto& key = signingKey();
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
       reinterpret_cast<const unsigned char*>(remoteURL.data()), remoteURL.size(), mac, &length);
  // Two lowercase digits per byte, high half first: 0xA7 becomes a7, and the 32-byte SHA-256 MAC
  // gives 64 characters.
  static const char* hex = "0123456789abcdef";
  std::string out;
  for (unsigned int i = 0; i < length; ++i) {
    out += hex[mac[i] >> 4];
    out += hex[mac[i] & 15];
  }
  return out;
}

std::string HLSm3u8Proxy::encodeToLocalURL(const std::string& remoteURL, bool checkForProxy,
                                           const std::string& serverURL) {
  // The marker is tested before providesCORS(), which sends a network request, so URLs without the
  // marker never cost a probe.
  if (checkForProxy && remoteURL.find(kNoProxyMarker) != std::string::npos &&
      providesCORS(remoteURL))
    return remoteURL;
  std::string name;
  if (auto parsed = boost::urls::parse_uri(remoteURL)) {
    const std::string_view path = parsed->encoded_path();
    name =
        lowercase(path.substr(path.rfind('/') == std::string_view::npos ? 0 : path.rfind('/') + 1));
  }
  if (name.empty()) name = "data.ts";
  const std::string base64 = KSTNBase64::encode(remoteURL);
  if (base64.find(' ') != std::string::npos) KSTNLog(nullptr, "Warning contains a space");
  // src has to stay the first query item, because decodeTORemoteURL() takes the first one as the
  // source. The signature covers the plain remote URL, not its Base64 form.
  return serverURL + "/hlswrapper/" + name + "?src=" + percentEncodeQueryValue(base64) +
         "&sig=" + signature(remoteURL);
}

std::optional<std::string> HLSm3u8Proxy::decodeTORemoteURL(std::string_view localURL) {
  const size_t query = localURL.find('?');
  if (query == std::string_view::npos) {
    KSTNLog(nullptr, "We should not get here");
    return std::nullopt;
  }
  std::string_view rest = localURL.substr(query + 1);
  rest = rest.substr(0, rest.find('#'));
  std::optional<std::string> source, sig;
  bool first = true;
  while (!rest.empty()) {
    const size_t amp = rest.find('&');
    const std::string_view item = rest.substr(0, amp);
    rest = amp == std::string_view::npos ? std::string_view() : rest.substr(amp + 1);
    const size_t eq = item.find('=');
    const std::string_view name = item.substr(0, eq);
    const std::string_view value =
        eq == std::string_view::npos ? std::string_view() : item.substr(eq + 1);
    if (first) source = stringByURLDecoding(value);  // the first item, whatever its name
    if (name == "sig") sig = stringByURLDecoding(value);
    first = false;
  }
  if (!source || source->empty()) {
    KSTNLog(nullptr, "We should not get here");
    return std::nullopt;
  }
  auto remote = KSTNBase64::decode(*source);
  if (!remote || !sig) return std::nullopt;
  const std::string expected = signature(*remote);
  // CRYPTO_memcmp reads the same number of bytes from both sides, so the lengths must be equal
  // first. Its running time does not depend on where the bytes differ.
  if (sig->size() != expected.size() ||
      CRYPTO_memcmp(sig->data(), expected.data(), expected.size()) != 0)
    return std::nullopt;
  // A matching signature shows only that this process signed the text; encodeToLocalURL() signs
  // whatever string it is given, so the scheme and host are checked here.
  if (!isHTTPURL(*remote)) return std::nullopt;
  return remote;
}

bool HLSm3u8Proxy::providesCORS(const std::string& url) {
  HttpRequest request = KSTNHLSClient::requestForURL(url);
  request.method = "OPTIONS";
  // Imitates a browser's preflight for a GET from another origin. Only the answer * counts; a
  // server that echoes the origin back is treated as not providing CORS.
  request.headers = {{"Origin", "https://storage.googleapis.com"},
                     {"Access-Control-Request-Method", "GET"}};
  request.timeoutMs = kCORSProbeTimeoutMs;
  request.connectTimeoutMs = kCORSProbeTimeoutMs;
  request.maxResponseBytes = 64 * 1024;
  auto response = HttpClient::perform(request);
  return response && response->header("Access-Control-Allow-Origin") == "*";
}

std::string HLSm3u8Proxy::rewritePlaylist(std::string_view text, const std::string& remoteURL,
                                          const std::string& serverURL) {
  // Relative references are resolved against the playlist's own URL. Passing false skips the CORS
  // probe, so rewriting a long playlist sends no requests.
  auto wrap = [&](std::string_view reference) -> std::optional<std::string> {
    auto resolved = resolveHTTPURL(remoteURL, reference);
    if (!resolved) return std::nullopt;
    return encodeToLocalURL(*resolved, false, serverURL);
  };
  std::string out;
  while (!text.empty()) {
    const size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    // Accepts CRLF input; the output always ends its lines with a bare newline, and blank lines
    // are dropped below.
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    const size_t first = line.find_first_not_of(" \t");
    if (first == std::string_view::npos) continue;
    if (line[first] == '#') {
      std::string rewritten;
      size_t from = 0;
      while (auto attribute = findURIAttribute(line, from)) {
        rewritten += line.substr(from, attribute->start - from);
        auto local = wrap(attribute->value);
        // A URI that is no http(s) URL (a key system's own scheme) stays.
        rewritten += local ? "URI=\"" + *local + "\""
                           : std::string(line.substr(attribute->start, attribute->length));
        // Continues after the original attribute, so a tag with several URIs has each one handled
        // once and the replacement text is not scanned again.
        from = attribute->start + attribute->length;
      }
      rewritten += line.substr(from);
      out += rewritten;
    } else {
      auto local = wrap(line.substr(first));
      out += local ? *local : std::string(line);
    }
    out += '\n';
  }
  return out;
}

bool HLSProxyDataProvider::isPlayListOrManifest(std::string_view remoteURL) {
  return lowercase(remoteURL).find("m3u8") != std::string::npos;
}

}  // namespace kst
