/*
 * Serves one accepted socket on the thread that calls run(): it parses requests, picks a response
 * by path, and writes head and body until the connection cannot be kept. A response without data
 * at hand is not polled in a loop; the thread sleeps until the response signals through an event
 * descriptor. Other threads end such waits by setting a flag and then waking it. In the serving
 * methods, false means that the socket must be closed, because an error occurred, the client asked
 * for it, or the body has no other end. Routes leave their content type and features in members,
 * which completeHeaders then turns into fields.
 */
#include "KSTNDLNA/Server/KSTNHTTPConnection.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <chrono>
#include <vector>

#include "KSTNCommon/KSTNCommon.h"
#include "KSTNCommon/KSTNLog.h"
#include "KSTNCommon/KSTNLogRedaction.h"
#include "KSTNCommon/KSTNStringUtils.h"
#include "KSTNCommon/KestroviaDelegate.h"
#include "KSTNDLNA/Server/HTTPRange.h"
#include "KSTNDLNA/Server/HTTPRequestParser.h"
#include "KSTNDLNA/Server/KSTNCCHLSProxyResponse.h"
#include "KSTNDLNA/Server/KSTNCMAFResponse.h"
#include "KSTNDLNA/Server/KSTNHLSClientResponse.h"
#include "KSTNDLNA/Server/KSTNHLSHandler.h"
#include "KSTNDLNA/Server/KSTNHTTPFileResponse.h"
#include "KSTNDLNA/Server/KSTNHTTPServer.h"
#include "KSTNDLNA/Server/KSTNHTTPServerEnvironment.h"
#include "KSTNDLNA/Server/KSTNPingResponse.h"
#include "KSTNDLNA/Server/KSTNPublishedFiles.h"
#include "KSTNDLNA/Server/KSTNScreenClientResponse.h"
#include "KSTNDLNA/Server/LiveStream.h"
#include "KSTNModel/KSTNRendererCapabilitiesManager.h"
#include "platform/FrameTrace.h"
#include "platform/Paths.h"
#include "platform/SecureRandom.h"
#include "platform/StringFormat.h"

namespace kst {
namespace {

// A repeated event of the server goes through its throttle, so a peer's flood
// of them stays a few lines.
void noteRepeated(const std::shared_ptr<HTTPServerShared>& server, const std::string& host,
                  std::string_view kind, const std::string& line) {
  if (server)
    server->lines.note(host, kind, "HTTP server: " + line);
  else
    KSTNLog(nullptr, "HTTP server: " + line);
}

std::atomic<uint64_t> gConnectionCounter{0};

const char* reasonPhrase(int status) {
  switch (status) {
    case 200:
      return "OK";
    case 206:
      return "Partial Content";
    case 400:
      return "Bad Request";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 413:
      return "Payload Too Large";
    case 431:
      return "Request Header Fields Too Large";
    case 500:
      return "Internal Server Error";
    case 503:
      return "Service Unavailable";
    default:
      return "Unknown";
  }
}

bool iequals(std::string_view a, std::string_view b) { return toLowerASCII(a) == toLowerASCII(b); }

// Replaces the field of that name (any case) where it stands, else appends.
void setField(HTTPHeaderFields& fields, const std::string& name, const std::string& value) {
  for (auto& f : fields)
    if (iequals(f.first, name)) {
      f = {name, value};
      return;
    }
  fields.emplace_back(name, value);
}

// The pointer leads into `fields` and is good only until that vector changes.
const std::string* findField(const HTTPHeaderFields& fields, std::string_view name) {
  for (const auto& f : fields)
    if (iequals(f.first, name)) return &f.second;
  return nullptr;
}

std::string withoutQuery(const std::string& uri) { return uri.substr(0, uri.find_first_of("?#")); }

// Without a slash, rfind gives npos and npos + 1 wraps to 0, so the whole path is returned.
// "/hls/abc.ts?x=1" gives "abc.ts"; a path that ends in a slash gives an empty string.
std::string lastPathComponent(const std::string& uri) {
  const std::string path = withoutQuery(uri);
  return path.substr(path.rfind('/') + 1);
}

constexpr const char* kDashManifest =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
    "<MPD xmlns=\"urn:mpeg:dash:schema:mpd:2011\" type=\"dynamic\" minBufferTime=\"PT0.5S\" "
    "mediaPresentationDuration=\"PT0H12M14.17S\" "
    "profiles=\"urn:mpeg:dash:profile:mp2t-simple:2011\">\n"
    "  <Period duration=\"PT0H12M14.17S\">\n"
    "    <AdaptationSet segmentAlignment=\"true\" maxWidth=\"1920\" maxHeight=\"1080\" "
    "maxFrameRate=\"30\" "
    "par=\"16:9\">\n"
    "      <Role schemeIdUri=\"urn:mpeg:dash:role:2011\" value=\"main\"/>\n"
    "      <SegmentTemplate timescale=\"100\" duration=\"200\" startNumber=\"1\" "
    "media=\"thinstream/$Bandwidth$bps/$Number$.ts\" "
    "initialization=\"thinstream/$Bandwidth$bps/init.ts\"/>\n"
    "      <Representation id=\"1\" mimeType=\"video/mp2t\" codecs=\"avc1.4d401f\" width=\"1920\" "
    "height=\"1080\" "
    "frameRate=\"30\" bandwidth=\"1528495\"/>\n"
    "    </AdaptationSet>\n"
    "  </Period>\n"
    "</MPD>\n";

}  // namespace

KSTNHTTPConnection::KSTNHTTPConnection(int socketFD, std::shared_ptr<HTTPServerShared> server)
    : server_(std::move(server)),
      sequenceID_(std::to_string(++gConnectionCounter)),
      fd_(socketFD),
      clock_(server_ ? *server_->clock : Clock::system()),
      timeouts_(server_ ? server_->timeouts : HTTPTimeouts{}),
      meter_(KSTNHTTPServer::kFloorBytesPerSec, KSTNHTTPServer::kFloorWindowNs) {
  if (fd_ < 0) return;
  // At least 1, because 0 is the value run() stores while a request is being served.
  awaitingRequestSince_ = std::max<int64_t>(now(), 1);
  wakeFD_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  // A manual clock does not move with real time, so a poll time-out cannot follow it. Each move of
  // the clock writes this descriptor instead, and the woken wait compares its deadline again.
  if (clock_.isManual()) {
    const int fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (fd >= 0) {
      // The subscriber's lambda shares ownership, so the descriptor is closed only after both it
      // and the connection have let go.
      clockWake_ = std::shared_ptr<const int>(new int(fd), [](const int* p) {
        ::close(*p);
        delete p;
      });
      clockSubscription_ = clock_.subscribe([wake = clockWake_] { ::eventfd_write(*wake, 1); });
    }
  }
  sockaddr_in peer{};
  socklen_t len = sizeof peer;
  if (::getpeername(fd_, reinterpret_cast<sockaddr*>(&peer), &len) == 0 &&
      peer.sin_family == AF_INET) {
    char text[INET_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET, &peer.sin_addr, text, sizeof text);
    peerHost_ = text;
  }
}

KSTNHTTPConnection::~KSTNHTTPConnection() {
  if (clockWake_) clock_.unsubscribe(clockSubscription_);
  // run() leaves -1 here after closing the socket itself, so this closes only a socket that run()
  // did not.
  if (fd_ >= 0) ::close(fd_);
  if (wakeFD_ >= 0) ::close(wakeFD_);
}

std::string KSTNHTTPConnection::path() const {
  // httpResponseForMethod rewrites path_ for each request, so other threads get a copy made under
  // the lock.
  std::lock_guard lock(mutex_);
  return path_;
}

std::shared_ptr<KSTNHTTPServerEnvironment> KSTNHTTPConnection::environment() const {
  // One fallback serves all connections that have no environment of their own, so callers need no
  // null check.
  static auto fallback = std::make_shared<KSTNHTTPServerEnvironment>();
  return server_ && server_->environment ? server_->environment : fallback;
}

void KSTNHTTPConnection::responseHasAvailableData(const KSTNHTTPResponse* response) {
  (void)response;
  // The descriptor stays readable until it is read, so a signal sent just before
  // waitForResponseData begins to poll is not lost. Several signals in a row merge into one wake.
  if (wakeFD_ >= 0) ::eventfd_write(wakeFD_, 1);
}

void KSTNHTTPConnection::responseDidAbort(const KSTNHTTPResponse* response) {
  (void)response;
  // Set before the wake, so that the woken thread finds the flag.
  aborted_ = true;
  if (wakeFD_ >= 0) ::eventfd_write(wakeFD_, 1);
}

// Sets the flag first, then wakes the thread in two ways. The shutdown ends waits on the socket
// itself, which matters for writeAll since it does not watch wakeFD_; the event ends a wait for
// response data.
void KSTNHTTPConnection::die() {
  dead_ = true;
  {
    // The descriptor stays open until the destructor, so this never reaches a reused number.
    std::lock_guard lock(mutex_);
    if (fd_ >= 0 && !socketShut_) ::shutdown(fd_, SHUT_RDWR);
    socketShut_ = true;
  }
  if (wakeFD_ >= 0) ::eventfd_write(wakeFD_, 1);
}

// ---- socket waits and writes ----

int KSTNHTTPConnection::pollTimeoutMs(int64_t deadlineNs) const {
  if (deadlineNs == kNoDeadline) return -1;
  const int64_t left = deadlineNs - now();
  if (left <= 0) return 0;
  if (clockWake_) return -1;  // woken when the clock moves
  // Rounded up, so that poll does not return just short of the deadline and spin: 1,200,000 ns
  // left give 2 ms, not 1. The bound keeps the value within an int.
  return static_cast<int>(std::min<int64_t>((left + kNsPerMs - 1) / kNsPerMs, INT_MAX));
}

// Reading sets the event counter back to zero; otherwise each later poll would return at once.
void KSTNHTTPConnection::drainClockWake() {
  if (!clockWake_) return;
  eventfd_t ignored;
  ::eventfd_read(*clockWake_, &ignored);
}

KSTNHTTPConnection::Wait KSTNHTTPConnection::waitReadable(int64_t deadlineNs) {
  while (!dead_) {
    if (now() >= deadlineNs) return Wait::Timeout;
    // poll skips a negative descriptor, so the third entry does nothing unless the clock is
    // manual.
    pollfd fds[3] = {
        {fd_, POLLIN, 0}, {wakeFD_, POLLIN, 0}, {clockWake_ ? *clockWake_ : -1, POLLIN, 0}};
    const int n = ::poll(fds, 3, pollTimeoutMs(deadlineNs));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Wait::Closed;
    if (fds[1].revents) {
      eventfd_t ignored;
      ::eventfd_read(wakeFD_, &ignored);
    }
    if (fds[2].revents) drainClockWake();
    // Errors and hang-ups count as ready too; the recv that follows tells them apart.
    if (fds[0].revents) return Wait::Ready;
  }
  return Wait::Closed;
}

// Has no deadline, because a live response may have nothing to send for a long time. It ends with
// a signal of the response, an abort, die(), or an error or hang-up on the socket.
bool KSTNHTTPConnection::waitForResponseData() {
  while (!dead_ && !aborted_) {
    // Only errors and hang-ups of the socket: a client that merely closed its
    // sending side still gets its response.
    pollfd fds[2] = {{fd_, 0, 0}, {wakeFD_, POLLIN, 0}};
    const int n = ::poll(fds, 2, -1);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 || fds[0].revents) return false;
    if (fds[1].revents) {
      eventfd_t ignored;
      ::eventfd_read(wakeFD_, &ignored);
      // A wake carries no reason, and data, abort and die() share the descriptor, so the flags
      // decide.
      return !dead_ && !aborted_;
    }
  }
  return false;
}

// Sends the parts as one stream of bytes, going on after partial sends. stallNs limits the time
// without progress, not the whole write: each send that moves bytes renews the deadline, so a slow
// but steady reader is not cut off by it.
bool KSTNHTTPConnection::writeAll(std::initializer_list<std::string_view> parts, int64_t stallNs) {
  std::vector<iovec> iov;
  // Empty parts are left out: the advance below moves only for bytes sent, so a last entry of
  // length 0 would keep the loop from finishing.
  for (auto p : parts)
    if (!p.empty()) iov.push_back({const_cast<char*>(p.data()), p.size()});
  size_t first = 0;
  int64_t deadline = now() + stallNs;
  // Until it returns, the answer waits on the reader.
  meter_.waitBegins(now());
  // A destructor does this so that the meter's wait ends on each way out, the failures included.
  struct WaitEnds {
    KSTNHTTPConnection& c;
    ~WaitEnds() { c.meter_.waitEnds(c.now()); }
  } waitEnds{*this};
  while (first < iov.size()) {
    if (dead_) return false;
    if (now() >= deadline) {
      noteRepeated(server_, peerHost_, "write time-out",
                   strprintf("closing the connection of %s: it accepted no byte for %lld s",
                             peerHost_.c_str(), static_cast<long long>(stallNs / kNsPerSec)));
      return false;
    }
    pollfd fds[2] = {{fd_, POLLOUT, 0}, {clockWake_ ? *clockWake_ : -1, POLLIN, 0}};
    // Woken at least once a floor window, so a reader's rate is measured in windows.
    const int ready =
        ::poll(fds, 2, pollTimeoutMs(std::min(deadline, now() + KSTNHTTPServer::kFloorWindowNs)));
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0) return false;
    if (fds[1].revents) drainClockWake();
    if (!fds[0].revents) {
      // Zero is reported as well, so the meter also learns of the time in which the reader took
      // nothing.
      meter_.taken(0, now());
      continue;  // the deadline is checked above
    }
    msghdr msg{};
    msg.msg_iov = iov.data() + first;
    msg.msg_iovlen = iov.size() - first;
    // MSG_NOSIGNAL turns a closed peer into an error instead of a SIGPIPE, which by default ends
    // the process. MSG_DONTWAIT returns when the socket has too little room, so the deadline is
    // still checked.
    ssize_t sent = ::sendmsg(fd_, &msg, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (sent < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) continue;
    if (sent < 0) return false;
    if (sent > 0) {
      deadline = now() + stallNs;
      meter_.taken(static_cast<uint64_t>(sent), now());
    }
    // A send may stop inside a part. With parts of 5 and 100 bytes and 30 sent, the first is
    // finished and the second goes on at its byte 25.
    while (sent > 0 && first < iov.size()) {
      const size_t take = std::min<size_t>(static_cast<size_t>(sent), iov[first].iov_len);
      iov[first].iov_base = static_cast<char*>(iov[first].iov_base) + take;
      iov[first].iov_len -= take;
      sent -= static_cast<ssize_t>(take);
      if (iov[first].iov_len == 0) ++first;
    }
  }
  return true;
}

bool KSTNHTTPConnection::writeBody(std::initializer_list<std::string_view> parts) {
  return writeAll(parts, timeouts_.bodyWriteNs);
}

// ---- the request loop ----

void KSTNHTTPConnection::run() {
  HTTPRequestParser parser;
  char buffer[16 * 1024];
  // The first request is due from the accept; later ones from their first byte.
  int64_t deadline = awaitingRequestSince_ + timeouts_.requestHeadNs;
  // True at first because the head limit already runs, so a client that connects and stays silent
  // is logged as a request time-out. Between requests it is false, and an idle connection ends
  // without a line.
  bool requestStarted = true;
  while (!dead_ && fd_ >= 0) {
    // Bytes the parser did not take stay in pending_, so they are looked at again after the
    // current request, before the socket is waited on.
    pending_.erase(0, parser.put(pending_));
    if (parser.state() == HTTPRequestParser::State::Error) {
      noteRepeated(server_, peerHost_, "bad request",
                   strprintf("refusing a malformed or oversized request of %s (%d)",
                             peerHost_.c_str(), parser.errorStatus()));
      // The end of a malformed request is unknown, so the bytes behind it cannot be read as
      // another one and the connection closes.
      sendError(parser.errorStatus(), false);
      break;
    }
    if (parser.state() == HTTPRequestParser::State::Done) {
      // The reader's rate is measured for each request on its own, without the idle time between
      // them.
      meter_.reset();
      awaitingRequestSince_ = 0;
      if (!serveRequest(parser.take())) break;
      awaitingRequestSince_ = std::max<int64_t>(now(), 1);
      requestStarted = false;
      deadline = now() + timeouts_.idleNs;
      continue;
    }
    // The first byte replaces the idle deadline with the one for a whole request. Later bytes do
    // not extend it, so a request that trickles in must still be complete in time.
    if (!requestStarted && !pending_.empty()) {
      requestStarted = true;
      deadline = now() + timeouts_.requestHeadNs;
    }
    const Wait wait = waitReadable(deadline);
    if (wait == Wait::Timeout && requestStarted)
      noteRepeated(server_, peerHost_, "request time-out",
                   strprintf("closing the connection of %s: no whole request within %lld s",
                             peerHost_.c_str(),
                             static_cast<long long>(timeouts_.requestHeadNs / kNsPerSec)));
    if (wait != Wait::Ready) break;
    const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n <= 0) break;
    pending_.append(buffer, static_cast<size_t>(n));
  }
  die();
  {
    // Closed on the thread that used it, now that nothing more is read or
    // written: a stream context may hold the connection long after, and a
    // stopped server keeps no socket open.
    std::lock_guard lock(mutex_);
    // Closing and setting -1 happen under the lock that die() takes, so a later die() from another
    // thread finds no descriptor to shut down.
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  if (server_ && server_->connectionDidDie) server_->connectionDidDie(*this);
}

void KSTNHTTPConnection::noteLine(std::string_view kind, const std::string& line) {
  if (server_)
    server_->lines.note(peerHost_, kind, "HTTP server: " + peerHost_ + ": " + line);
  else
    KSTNLog(this, LogLevel::kInfo, line);  // may begin with the peer's request path
}

bool KSTNHTTPConnection::serveRequest(const HTTPRequest& request) {
  // A prefix of the head: a peer's head may be 16 KiB, and it may send many.
  noteLine("request", "HTTP request: " + requestHeadForLog(request.head));
  const bool keepAlive = request.keepAlive;
  if (request.method != "GET" && request.method != "HEAD") return sendError(405, keepAlive);

  // A route that wants another answer than 404 sets this, 403 for instance. It is cleared first so
  // that an earlier refusal does not colour this request.
  refusedStatus_ = 0;
  auto response = httpResponseForMethod(request.method, request.target);
  if (!response) return sendError(refusedStatus_ ? refusedStatus_ : 404, keepAlive);
  aborted_ = false;
  // sendResponse must stand first: the other way round, a request without keep-alive would get no
  // answer at all.
  const bool keep = sendResponse(request, *response) && keepAlive;
  if (!keep) response->connectionDidClose();
  return keep;
}

// The zero Content-Length ends the answer with its head, so the client can send its next request
// on the same connection.
bool KSTNHTTPConnection::sendError(int status, bool keepAlive) {
  const std::string head = strprintf(
      "HTTP/1.1 %d %s\r\nContent-Length: 0\r\nDate: %s\r\n%s\r\n", status, reasonPhrase(status),
      KSTNCommon::dateAsString(std::chrono::system_clock::now()).c_str(),
      keepAlive ? "" : "Connection: close\r\n");
  return writeAll({head}, timeouts_.headerWriteNs) && keepAlive;
}

// Frames the body in one of four ways: a single range, several ranges as multipart, chunks, or
// plain bytes up to the close. True is returned only when the client can tell where the body
// ended, which is what lets the connection go on.
bool KSTNHTTPConnection::sendResponse(const HTTPRequest& request, KSTNHTTPResponse& response) {
  // A loop, because a wake may come before the response is ready to give its headers.
  while (response.delayResponeHeaders())
    if (!waitForResponseData()) return false;

  const bool chunked = response.isChunked();
  const uint64_t length = chunked ? 0 : response.contentLength();
  std::optional<std::vector<ByteRange>> ranges;
  // A body of unknown length has no bytes to name: its Range is ignored.
  if (auto range = request.header("Range"); range && !chunked &&
                                            length != KSTNHTTPResponse::kUnknownLength &&
                                            !LiveStream::isWebSocketRequest(request.target))
    if (auto asked = parseRangeHeader(*range, length)) ranges = coalesceRanges(std::move(*asked));

  auto environment = this->environment();
  const auto current = environment->currentRendererDevice();
  const bool roku =
      environment->rokuSupport() && current && current->mrType() == KSTNMediaRendererTypeRoku;

  HTTPHeaderFields fields;
  int status = response.status();
  std::string boundary;
  std::vector<std::string> partHeads;
  if (ranges && ranges->size() == 1) {
    status = 206;
    // Length and position describe the part, not the resource: the first 100 bytes of 1,000 have
    // Content-Length 100 and Content-Range "bytes 0-99/1000".
    fields.emplace_back("Content-Length", std::to_string(ranges->front().length()));
    fields.emplace_back("Content-Range",
                        "bytes " + rangeString(ranges->front()) + "/" + std::to_string(length));
  } else if (ranges) {
    status = 206;
    boundary = secureRandomUUID();
    uint64_t total = 0;
    // Part heads are built before anything is sent because the total needs their exact sizes. The
    // same strings are written later, so the sum of heads, ranges and closing line matches the
    // bytes on the wire.
    for (const auto& r : *ranges) {
      partHeads.push_back(strprintf("\r\n--%s\r\nContent-Range: bytes %s/%llu\r\n\r\n",
                                    boundary.c_str(), rangeString(r).c_str(),
                                    static_cast<unsigned long long>(length)));
      total += partHeads.back().size() + r.length();
    }
    const std::string closing = "\r\n--" + boundary + "--\r\n";
    total += closing.size();
    fields.emplace_back("Content-Type", "multipart/byteranges; boundary=" + boundary);
    // For other devices the multipart body goes out without a length unless the response's own
    // headers bring one, and then the connection closes after it.
    if (roku) fields.emplace_back("Content-Length", std::to_string(total));
  } else if (chunked) {
    fields.emplace_back("Transfer-Encoding", "chunked");
  } else {
    fields.emplace_back("Access-Control-Allow-Origin", "*");
    if (roku && length != KSTNHTTPResponse::kUnknownLength)
      fields.emplace_back("Content-Length", std::to_string(length));
  }
  fields = completeHeaders(std::move(fields), response, ranges.has_value());

  std::string head = strprintf("HTTP/1.1 %d %s\r\n", status, reasonPhrase(status));
  for (const auto& [name, value] : fields)
    head.append(name).append(": ").append(value).append("\r\n");
  head += "\r\n";
  noteLine("response", "HTTP response: " + escapeControlCharacters(head));
  if (!writeAll({head}, timeouts_.headerWriteNs)) return false;
  // The head of a HEAD answer is complete in itself; body bytes would be taken for the start of
  // the next response.
  if (request.method == "HEAD") return true;

  if (ranges && ranges->size() == 1) {
    // The offset must be set before the first read, since sendBodyRange only counts bytes and does
    // not know where they start.
    response.setOffset(ranges->front().first);
    return sendBodyRange(response, ranges->front().length());
  }
  if (ranges) {
    for (size_t i = 0; i < ranges->size(); ++i) {
      if (!writeBody({partHeads[i]})) return false;
      response.setOffset((*ranges)[i].first);
      if (!sendBodyRange(response, (*ranges)[i].length())) return false;
    }
    // Without a length the body ends only with the connection.
    return writeBody({"\r\n--" + boundary + "--\r\n"}) && findField(fields, "Content-Length");
  }
  if (chunked) return sendStream(response, true);
  // A plain body has no other end than the connection's.
  if (length != 0) sendStream(response, false);
  return false;
}

// Sends exactly `length` bytes or fails; anything less would leave the client waiting for bytes
// already announced in the head.
bool KSTNHTTPConnection::sendBodyRange(KSTNHTTPResponse& response, uint64_t length) {
  uint64_t left = length;
  while (left > 0) {
    auto data = response.readDataOfLength(
        static_cast<size_t>(std::min<uint64_t>(left, KSTNHTTPResponse::kMaxReadLength)));
    if (data && !data->empty()) {
      // Cuts a piece that is longer than the rest, since extra bytes would be read as part of what
      // follows the body.
      if (data->size() > left) *data = data->slice(0, static_cast<size_t>(left));
      if (!writeBody({stringView(*data)})) return false;
      left -= data->size();
      continue;
    }
    // Ended short of the announced length: only closing tells the client.
    if (response.isDone()) return false;
    // Nothing at hand but not done: sleeps until the response signals, then asks again for the
    // same rest.
    if (!waitForResponseData()) return false;
  }
  return true;
}

bool KSTNHTTPConnection::sendStream(KSTNHTTPResponse& response, bool chunked) {
  while (true) {
    auto data = response.readDataOfLength(KSTNHTTPResponse::kMaxReadLength);
    // Empty pieces are not written: in a chunked body a chunk of size 0 marks the end.
    if (data && !data->empty()) {
      // A chunk is its size in hexadecimal, the bytes and a line end; 300 bytes are announced as
      // "12c".
      const bool ok =
          chunked ? writeBody({strprintf("%zx\r\n", data->size()), stringView(*data), "\r\n"})
                  : writeBody({stringView(*data)});
      if (!ok) return false;
      frameTrace("sent", 0, static_cast<int64_t>(data->size()));
      // Asked right after the write, so a response that has just given its last bytes is not
      // waited on for a signal that may never come.
      if (response.isDone()) break;
      continue;
    }
    if (response.isDone()) break;
    if (!waitForResponseData()) return false;
  }
  // The zero-size chunk tells the client that the body is whole, so it is sent only when the loop
  // ended normally.
  return !chunked || writeBody({"0\r\n\r\n"});
}

// ---- header rules ----

HTTPHeaderFields KSTNHTTPConnection::completeHeaders(HTTPHeaderFields fields,
                                                     KSTNHTTPResponse& response, bool ranged) {
  const std::string path = this->path();
  // Saved before anything else, because the type of the route or the response may replace it and
  // the boundary would be lost with it.
  const std::string multipart = [&] {
    const std::string* type = findField(fields, "Content-Type");
    return type && hasPrefix(*type, "multipart/byteranges") ? *type : std::string();
  }();

  if (contentType_) setField(fields, "Content-type", *contentType_);
  if (!LiveStream::isTSPathWithID(path)) {
    if (!response.isChunked() &&
        (hasPrefix(path, "/hls_native/") || hasPrefix(path, "/hlswrapper/"))) {
      // For a ranged answer the length field describes the bytes of the parts, so the full length
      // must not replace it.
      if (!ranged) setField(fields, "Content-Length", std::to_string(response.contentLength()));
    } else if (contentType_.value_or("") != "image/jpeg") {
      setField(fields, "Accept-Ranges", "bytes");
    }
  }
  setField(fields, "transferMode.dlna.org", "Streaming");
  if (contentFeatures_) setField(fields, "contentFeatures.dlna.org", *contentFeatures_);
  if (const std::string* range = findField(fields, "Content-Range"))
    noteLine("range", redactedURL(withoutQuery(path)) + " : range " + *range);
  setField(fields, "Connection", "Keep-Alive");
  setField(fields, "Date", KSTNCommon::dateAsString(std::chrono::system_clock::now()));
  // Comes after the general fields so that the response's own values win; setField replaces by
  // name in any case, which avoids duplicates.
  for (const auto& [name, value] : response.httpHeaders()) setField(fields, name, value);
  // A multipart body is unreadable under any other type.
  if (!multipart.empty()) setField(fields, "Content-Type", multipart);
  return fields;
}

// ---- routes ----

std::shared_ptr<KSTNHTTPResponse> KSTNHTTPConnection::httpResponseForMethod(
    const std::string& method, const std::string& uri) {
  {
    std::lock_guard lock(mutex_);
    path_ = uri;
  }
  // A connection serves many requests, so what the last route left here would otherwise label this
  // response.
  contentType_.reset();
  contentFeatures_.reset();
  const bool reset = method != "HEAD";
  auto self = shared_from_this();
  auto environment = this->environment();

  // The first matching route decides, and its result is returned even when it is null. The slash
  // after "/hls" keeps "/hls_native/" and "/hlswrapper/" out of this one.
  if (hasPrefix(uri, "/hls/")) {
    auto response = KSTNHLSClientResponse::create(lastPathComponent(uri), self, reset);
    if (!response) noteLine("no HLS stream", "No HLS stream is served at " + redactedURL(uri));
    return response;
  }
  if (hasPrefix(uri, "/hls_native/")) {
    auto response = KSTNHLSWrapperResponse::create(lastPathComponent(uri));
    if (!response) noteLine("no HLS playlist", "No HLS playlist is served at " + redactedURL(uri));
    return response;
  }
  if (hasPrefix(uri, "/hlswrapper/")) {
    // Only URLs this process signed: anything else would make an open proxy.
    auto response = KSTNCCHLSProxyResponse::create(
        uri, self, server_ ? server_->serverURL().value_or("") : std::string());
    if (!response) refusedStatus_ = 403;
    return response;
  }
  if (hasPrefix(uri, "/thinstream")) {
    const std::string key = lastPathComponent(uri);
    if (auto segment = KSTNHLSHandler::defaultHLSHandler().streamElementWithKey(key)) {
      contentType_ = "video/MP2T";
      return std::make_shared<HTTPDataResponse>(std::string(stringView(*segment)));
    }
    noteLine("no segment",
             strprintf("thinstream//: Segment with key %s is no longer available. Sending Resource "
                       "not found response",
                       escapeControlCharacters(key).c_str()));
    return nullptr;
  }
  if (LiveStream::isTSRequest(uri)) {
    if (auto delegate = libraryDelegate()) {
      // The delegate has three answers. None leaves the request to the built-in screen stream
      // below; true asks it for a response; false, or true without a response, leads to the
      // document root.
      if (auto will = delegate->willRespondWithResponse(uri)) {
        if (*will)
          if (auto response = delegate->responseForPath(uri, self, reset)) return response;
        return documentRootLookup(uri);
      }
    }
    auto response =
        KSTNScreenClientResponse::create(lastPathComponent(uri), self, environment, reset);
    if (!response) noteLine("no stream context", "No stream context for this mirroring request");
    return response;
  }
  if (hasPrefix(uri, "/ping")) return std::make_shared<KSTNPingResponse>(self, false);
  if (LiveStream::isCMAFRequest(uri)) {
    // The live screen carries no ID: only the TV being mirrored to may have it.
    const auto current = environment->currentRendererDevice();
    const std::string host = current ? current->host().value_or("") : std::string();
    // The empty host is tested on its own because peerHost_ is empty too when the peer's address
    // is unknown, and the two would match.
    if (host.empty() || host != peerHost_) {
      noteLine("screen refused",
               "Refusing the screen stream to " + peerHost_ + ", which is not the current device");
      refusedStatus_ = 403;
      return nullptr;
    }
    return std::make_shared<KSTNCMAFResponse>(self, uri.find("chunked") != std::string::npos);
  }
  if (hasPrefix(uri, "/dash_streaming")) {
    contentType_ = "application/dash+xml";
    return std::make_shared<HTTPDataResponse>(kDashManifest);
  }
  if (hasPrefix(uri, "/kestrov_streaming")) {
    contentType_ = "application/vnd.apple.mpegurl";
    return std::make_shared<HTTPDataResponse>(KSTNHLSHandler::defaultHLSHandler().playlistText(
        server_ ? server_->serverURL().value_or("") : std::string()));
  }
  return fileRoute(method, uri);
}

// Settles the content type and DLNA features first, then looks for the file among the bundled
// resources, the published files, the delegate's responses and the document root, in that order.
std::shared_ptr<KSTNHTTPResponse> KSTNHTTPConnection::fileRoute(const std::string& method,
                                                                const std::string& uri) {
  (void)method;
  auto environment = this->environment();
  auto& capabilities = KSTNRendererCapabilitiesManager::defaultManager();
  const auto renderer = environment->rendererDeviceWithHost(peerHost_);

  // The mapped path only decides type and features; the look-ups further down use the requested
  // `uri`.
  const std::string mapped = renderer ? capabilities.mappedPath(uri, *renderer) : uri;
  if (mapped != uri)
    noteLine("mapped path", "Mapped path " + redactedURL(withoutQuery(uri)) + " to " +
                                redactedURL(withoutQuery(mapped)));
  const std::string mimeType = KSTNCommon::GetMIMETypeForFileAtPath(withoutQuery(mapped));
  const auto pathFeatures = environment->dlnaExtensionsForFileAtPath(
      mapped, renderer ? renderer->alias().value_or("") : std::string());
  contentType_ = renderer ? capabilities.mappedContentType(mimeType, *renderer) : mimeType;
  // Features found by path describe the file's own type. When the device mapping changed the type,
  // they are looked up for the new one instead.
  contentFeatures_ = *contentType_ == mimeType
                         ? pathFeatures
                         : environment->dlnaExtensionsForContentType(*contentType_);
  const auto workarounds = renderer ? capabilities.getWorkaroundsForDevice(*renderer) : nullptr;
  // With this workaround on, the forced types of the other branch are not consulted, and types
  // other than these two keep the features found above.
  if (workarounds && workarounds->isWorkaroundEnabled("ToshibaSpecificContentFeatures")) {
    if (*contentType_ == "video/mp4")
      contentFeatures_ = "DLNA.ORG_OP=01;DLNA.ORG_FLAGS=01700000000000000000000000000000";
    else if (*contentType_ == "audio/mp4")
      contentFeatures_ =
          "DLNA.ORG_PN=AAC_ISO_320;DLNA.ORG_OP=01;DLNA.ORG_FLAGS=01700000000000000000000000000000";
  } else if (renderer) {
    std::optional<std::string> forcedType, forcedFeatures;
    capabilities.getContentType(forcedType, forcedFeatures, *contentType_, *renderer);
    // Taken only as a pair, so that type and features do not describe different formats.
    if (forcedType && forcedFeatures) {
      contentType_ = forcedType;
      contentFeatures_ = forcedFeatures;
    }
  }

  if (hasPrefix(uri, "/bundle") || hasPrefix(uri, "/_bundle")) {
    const std::string name = lastPathComponent(uri);
    // The name is the last path component and holds no slash. Names that begin with a dot, ".."
    // among them, are turned away.
    if (name.empty() || name.front() == '.') return nullptr;
    // Splits at the last dot: "logo.dark.png" becomes "logo.dark" and "png".
    const size_t dot = name.rfind('.');
    const auto resource = dot == std::string::npos
                              ? paths::resourcePath(name, "")
                              : paths::resourcePath(name.substr(0, dot), name.substr(dot + 1));
    return resource ? HTTPFileResponse::withPath(*resource) : nullptr;
  }
  // A file played from outside the document root, for the one TV it was published to.
  if (const int fd = KSTNPublishedFiles::shared().open(uri, peerHost_); fd >= 0)
    return HTTPFileResponse::withDescriptor(fd);
  if (auto delegate = libraryDelegate())
    if (delegate->willRespondWithResponse(uri).value_or(false))
      if (auto response = delegate->responseForPath(uri, shared_from_this(), false))
        return response;
  return documentRootLookup(uri);
}

std::shared_ptr<KSTNHTTPResponse> KSTNHTTPConnection::documentRootLookup(const std::string& uri) {
  if (!server_ || server_->documentRoot.empty()) return nullptr;
  // The query is cut off before decoding, so an encoded question mark stays part of the file name:
  // "/a%3Fb?x=1" looks for "/a?b".
  const auto decoded = stringByURLDecoding(withoutQuery(uri));
  if (!decoded || !isValidUTF8(*decoded)) return nullptr;
  // The open descriptor is passed on instead of the path, so the name is resolved just once,
  // beneath the root.
  const int fd = openFileBeneath(server_->documentRoot, *decoded);
  if (fd < 0) return nullptr;
  return HTTPFileResponse::withDescriptor(fd);
}

}  // namespace kst
