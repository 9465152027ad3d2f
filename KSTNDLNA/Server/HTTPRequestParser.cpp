#include "KSTNDLNA/Server/HTTPRequestParser.h"

#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>

#include <boost/beast/core/string.hpp>

#include <algorithm>
#include <vector>

#include "KSTNCommon/KSTNLogRedaction.h"
#include "KSTNCommon/KSTNStringUtils.h"

namespace kst {

namespace beast = boost::beast;
namespace http = boost::beast::http;

namespace {

// RFC 9112 6.3: a request whose transfer codings do not end with "chunked"
// has no length a server can trust (and a proxy might read it otherwise). No
// other coding is decoded here, so "chunked" must be the only one.
bool transferCodingsAreSound(const http::fields& fields) {
  std::vector<std::string> codings;
  for (const auto& f : fields) {
    if (f.name() != http::field::transfer_encoding) continue;
    const std::string_view value = f.value();
    size_t at = 0;
    while (at <= value.size()) {
      size_t comma = value.find(',', at);
      if (comma == std::string_view::npos) comma = value.size();
      std::string_view coding = value.substr(at, comma - at);
      coding = coding.substr(0, coding.find(';'));  // parameters
      while (!coding.empty() && (coding.front() == ' ' || coding.front() == '\t'))
        coding.remove_prefix(1);
      while (!coding.empty() && (coding.back() == ' ' || coding.back() == '\t'))
        coding.remove_suffix(1);
      if (!coding.empty()) codings.push_back(toLowerASCII(coding));
      at = comma + 1;
    }
  }
  return codings.empty() || (codings.size() == 1 && codings.front() == "chunked");
}

}  // namespace

struct HTTPRequestParser::Impl {
  std::optional<http::request_parser<http::string_body>> parser;
  bool headerSeen = false;

  void reset() {
    parser.emplace();
    parser->header_limit(static_cast<uint32_t>(kMaxHeaderBytes));
    parser->body_limit(kMaxBodyBytes);
    headerSeen = false;
  }
};

std::optional<std::string> HTTPRequest::header(std::string_view name) const {
  for (const auto& [n, v] : headers)
    if (beast::iequals(n, name)) return v;
  return std::nullopt;
}

std::string redactedRequestHead(std::string_view head) {
  std::string out;
  size_t lineStart = 0;
  bool first = true;
  while (lineStart < head.size()) {
    size_t end = head.find('\n', lineStart);
    if (end == std::string_view::npos) end = head.size();
    std::string line(head.substr(lineStart, end - lineStart));
    lineStart = end + 1;
    if (first) {
      // The target may carry a stream or proxy ID and tokens: the log rule for URLs.
      const size_t start = line.find(' ');
      if (start != std::string::npos) {
        const size_t stop = std::min(line.find(' ', start + 1), line.size());
        line = line.substr(0, start + 1) + redactedURL(line.substr(start + 1, stop - start - 1)) +
               line.substr(stop);
      }
      first = false;
    } else {
      const size_t colon = line.find(':');
      if (colon != std::string::npos) {
        const std::string name = toLowerASCII(line.substr(0, colon));
        if (name == "authorization" || name == "proxy-authorization" || name == "cookie")
          line = line.substr(0, colon) + ": [omitted]\r";
      }
    }
    out += line;
    if (end < head.size()) out += '\n';
  }
  return out;
}

std::string requestHeadForLog(std::string_view head) {
  // Cut before redacting: a cut line keeps its name whole or shows no value.
  // The target comes back with its own escapes, which are kept as they are.
  const std::string redacted = redactedRequestHead(head.substr(0, kLoggedHeadBytes));
  std::string out;
  out.reserve(redacted.size() + 32);
  static constexpr char kHex[] = "0123456789abcdef";
  for (unsigned char c : redacted) {
    if (c == '\r') {
      out += "\\r";
    } else if (c == '\n') {
      out += "\\n";
    } else if (c < 0x20 || c >= 0x7f) {
      out += "\\x";
      out += kHex[c >> 4];
      out += kHex[c & 0xf];
    } else {
      out += static_cast<char>(c);
    }
  }
  if (head.size() > kLoggedHeadBytes)
    out += "... (" + std::to_string(head.size()) + " bytes in all)";
  return out;
}

std::string HTTPRequest::path() const { return target.substr(0, target.find('?')); }

HTTPRequestParser::HTTPRequestParser() : impl_(std::make_unique<Impl>()) { impl_->reset(); }
HTTPRequestParser::~HTTPRequestParser() = default;

void HTTPRequestParser::fail(int status) {
  state_ = State::Error;
  errorStatus_ = status;
}

size_t HTTPRequestParser::put(std::string_view data) {
  size_t total = 0;
  auto& p = *impl_->parser;
  while (state_ == State::NeedMore && total < data.size()) {
    // Beast's chunk parser asserts when offered fewer than 5 bytes again after
    // asking for more; every unfinished chunked body still lacks at least its
    // closing "0\r\n\r\n", so waiting for 5 never stalls a valid request.
    if (impl_->headerSeen && p.chunked() && data.size() - total < 5) break;
    beast::error_code ec;
    const size_t n = p.put(boost::asio::const_buffer(data.data() + total, data.size() - total), ec);
    if (!impl_->headerSeen && p.is_header_done()) {
      impl_->headerSeen = true;
      head_.assign(data.substr(total, n));
      const auto& fields = p.get().base();
      if (static_cast<size_t>(std::distance(fields.begin(), fields.end())) > kMaxHeaderFields) {
        fail(431);
        return total + n;
      }
      if (!transferCodingsAreSound(fields)) {
        fail(400);
        return total + n;
      }
    }
    total += n;
    if (ec == http::error::need_more) {
      // Beast wants the whole header block in one piece; a block that cannot
      // be complete within the limit is refused here rather than buffered on.
      if (!impl_->headerSeen && data.size() > kMaxHeaderBytes) fail(431);
      break;
    }
    if (ec == http::error::header_limit) return fail(431), total;
    if (ec == http::error::body_limit) return fail(413), total;
    if (ec) return fail(400), total;
    if (p.is_done()) {
      state_ = State::Done;
      break;
    }
    if (n == 0) break;
  }
  return total;
}

void HTTPRequestParser::putEOF() {
  // A request body is always delimited by a length or chunks, so an end of
  // input before the request is complete cuts it short.
  if (state_ == State::NeedMore) fail(400);
}

HTTPRequest HTTPRequestParser::take() {
  HTTPRequest r;
  if (state_ != State::Done) return r;
  auto& m = impl_->parser->get();
  r.method = std::string(m.method_string());
  r.target = std::string(m.target());
  r.version = m.version();
  for (const auto& f : m.base())
    r.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
  r.body = std::move(m.body());
  r.keepAlive = m.keep_alive();
  r.head = std::move(head_);
  head_.clear();
  impl_->reset();
  state_ = State::NeedMore;
  return r;
}

}  // namespace kst
