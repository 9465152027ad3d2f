// Incremental, bounded parsing of HTTP/1.1 requests (Beast's parser), kept
// apart from the sockets so it is tested and fuzzed on its own.
//
//   HTTPRequestParser parser;
//   size_t used = parser.put(bytes);   // feed what arrived; keep the rest
//   if (parser.state() == HTTPRequestParser::State::Done) handle(parser.take());
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kst {

struct HTTPRequest {
  std::string method;
  std::string target;                                        // as sent: path and query
  unsigned version = 11;                                     // 10 or 11
  std::vector<std::pair<std::string, std::string>> headers;  // in order, names as sent
  std::string body;
  bool keepAlive = true;
  std::string head;  // the request line and header block as received

  // The first field of that name (case-insensitive).
  std::optional<std::string> header(std::string_view name) const;
  std::string path() const;  // the target without its query
};

// The request head as logged: query strings (which may carry tokens) and
// credentials left out.
std::string redactedRequestHead(std::string_view head);
// The request head as one log line: its first kLoggedHeadBytes redacted as
// above, control characters and bytes past ASCII escaped, and the head's
// length when it was cut (a peer may send 16 KiB of it).
inline constexpr size_t kLoggedHeadBytes = 256;
std::string requestHeadForLog(std::string_view head);

class HTTPRequestParser {
 public:
  static constexpr size_t kMaxHeaderBytes = 16 * 1024;
  static constexpr size_t kMaxHeaderFields = 100;
  static constexpr size_t kMaxBodyBytes = 1024 * 1024;

  enum class State { NeedMore, Done, Error };

  HTTPRequestParser();
  ~HTTPRequestParser();
  HTTPRequestParser(const HTTPRequestParser&) = delete;
  HTTPRequestParser& operator=(const HTTPRequestParser&) = delete;

  // Consumes a prefix of `data` and returns its length. Bytes not consumed
  // must be offered again, with more appended, in the next call.
  size_t put(std::string_view data);
  // The peer closed its sending side.
  void putEOF();

  State state() const { return state_; }
  // On Error: the status to answer with (400, 413 or 431).
  int errorStatus() const { return errorStatus_; }
  // On Done: the request; the parser then starts afresh.
  HTTPRequest take();

 private:
  struct Impl;
  void fail(int status);
  std::unique_ptr<Impl> impl_;
  State state_ = State::NeedMore;
  int errorStatus_ = 0;
  std::string head_;
};

}  // namespace kst
