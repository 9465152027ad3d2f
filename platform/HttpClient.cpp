/*
 * Makes HTTP requests through libcurl in two ways. perform() blocks its thread on one easy handle
 * and collects the body up to a cap, and performAsync() wraps it in a pooled job. stream() gives
 * the transfer to a service tied to the io_context, which turns libcurl's socket and timer
 * requests into asio waits and reports head, data and end to the handlers. Both ways share
 * configure() and transferError(). Streaming work on libcurl's multi handle belongs to the network
 * thread, so HttpStream's methods post to it.
 */
#include "platform/HttpClient.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <strings.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>

#include "platform/MainQueue.h"

namespace kst {

namespace asio = boost::asio;

// transferError() passes libcurl's codes through unchanged, so these constants must equal them or
// callers would miss time-outs and aborts.
static_assert(HttpClient::kErrorTimedOut == CURLE_OPERATION_TIMEDOUT);
static_assert(HttpClient::kErrorAborted == CURLE_ABORTED_BY_CALLBACK);

namespace {

void globalInit() {
  // Requests may start on several threads at once; the later ones wait here until the first has
  // finished the global set-up.
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct Transfer {
  HttpResponse response;
  size_t cap = 0;
  bool tooLarge = false;
};

size_t onBody(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t len = size * n;
  // With a cap of 10 and 8 bytes held, 2 more are kept but 3 more give 11 and end the transfer;
  // the piece that crosses the cap is not stored.
  if (t->response.body.size() + len > t->cap) {
    t->tooLarge = true;
    return 0;  // aborts the transfer
  }
  t->response.body.append(data, len);
  return len;
}

int onProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  const auto* abort = static_cast<const std::atomic<bool>*>(user);
  // Any value but 0 makes libcurl give up with CURLE_ABORTED_BY_CALLBACK, which callers see as
  // kErrorAborted.
  return abort->load() ? 1 : 0;
}

std::string trimmed(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() &&
         (s.back() == '\r' || s.back() == '\n' || s.back() == ' ' || s.back() == '\t'))
    s.remove_suffix(1);
  return std::string(s);
}

// One header line into `headers`; a status line starts a new response
// (redirects, 100 Continue), so only the last one's fields stay.
void takeHeaderLine(std::string_view line, HeaderList& headers) {
  if (line.rfind("HTTP/", 0) == 0) {
    headers.clear();
    return;
  }
  // Splits at the first colon, so "Host: a:80" gives "Host" and "a:80". The blank line that ends a
  // head has no colon and is skipped.
  auto colon = line.find(':');
  if (colon == std::string_view::npos) return;
  headers.emplace_back(trimmed(line.substr(0, colon)), trimmed(line.substr(colon + 1)));
}

size_t onHeader(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t len = size * n;
  takeHeaderLine(std::string_view(data, len), t->response.headers);
  return len;
}

// The destination rule, as libcurl's pre-request callback: it runs once the
// connection of a hop (redirects included) is made, before the request goes out.
struct DestinationCheck {
  const HttpRequest* request = nullptr;
  bool refused = false;
  std::string refusedAddress;
};

int onPreRequest(void* user, char* remoteIp, char*, int remotePort, int) {
  auto* check = static_cast<DestinationCheck*>(user);
  const std::string ip = remoteIp ? remoteIp : "";
  if (HttpClient::destinationAllowed(*check->request, ip, static_cast<uint16_t>(remotePort)))
    return CURL_PREREQFUNC_OK;
  // Noted here because libcurl reports only a general callback abort; transferError() uses this to
  // tell a refusal from a caller's abort.
  check->refused = true;
  check->refusedAddress = ip + ":" + std::to_string(remotePort);
  return CURL_PREREQFUNC_ABORT;
}

using SlistPtr = std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)>;

std::mutex testCAMutex;
std::string testCAFile;  // guarded by testCAMutex

std::string testCertificateAuthorities() {
  // Returns a copy made under the lock, so a later change of the path cannot touch a string in
  // use.
  std::lock_guard lock(testCAMutex);
  return testCAFile;
}

// The options every transfer shares: schemes, TLS, time-outs, method, headers.
SlistPtr configure(CURL* h, const HttpRequest& request, DestinationCheck& check, char* errbuf) {
  // libcurl keeps pointers to this list, to the request's body, to `check` and to `errbuf` without
  // copying them. The caller must keep all of them, and the returned owner, in place until the
  // transfer is over.
  curl_slist* headers = nullptr;
  for (const auto& [k, v] : request.headers) {
    std::string line = k;
    line += ": ";
    line += v;
    headers = curl_slist_append(headers, line.c_str());
  }
  SlistPtr owner(headers, curl_slist_free_all);

  curl_easy_setopt(h, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
  // The request's own file wins, then the test file; with neither, libcurl's default authorities
  // apply.
  const std::string caFile = request.caFile.empty() ? testCertificateAuthorities() : request.caFile;
  if (!caFile.empty()) curl_easy_setopt(h, CURLOPT_CAINFO, caFile.c_str());
  curl_easy_setopt(h, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
  // Without this libcurl may use signals for time-outs, which does not suit a process with many
  // threads.
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(request.connectTimeoutMs));
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(request.timeoutMs));
  // Less than one byte per second over lowSpeedTimeSec counts as a stall and fails as a time-out,
  // even if the total limit is still far off.
  curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME, static_cast<long>(request.lowSpeedTimeSec));
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, request.followRedirects ? 1L : 0L);
  curl_easy_setopt(h, CURLOPT_MAXREDIRS, static_cast<long>(request.maxRedirects));
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);
  // No proxy from the environment: requests go where their URL says.
  curl_easy_setopt(h, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(h, CURLOPT_HTTP09_ALLOWED, request.allowHttp09 ? 1L : 0L);
  if (request.restrictDestinations) {
    check.request = &request;
    curl_easy_setopt(h, CURLOPT_PREREQFUNCTION, onPreRequest);
    curl_easy_setopt(h, CURLOPT_PREREQDATA, &check);
  }
  if (request.abort) {
    curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, onProgress);
    curl_easy_setopt(h, CURLOPT_XFERINFODATA, const_cast<std::atomic<bool>*>(request.abort));
    // Progress callbacks are off by default, so without this the abort flag would not be looked
    // at.
    curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
  }

  if (request.method == "GET") {
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  } else if (request.method == "HEAD") {
    // NOBODY rather than a custom method word: libcurl would otherwise wait for a body that a HEAD
    // answer does not carry.
    curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
  } else {
    curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, request.method.c_str());
    // POST and PUT send a body even when it is empty, so the length 0 is stated; another method,
    // such as DELETE, gets one only if there are bytes to send. The explicit size lets the body
    // hold zero bytes.
    if (!request.body.empty() || request.method == "POST" || request.method == "PUT") {
      curl_easy_setopt(h, CURLOPT_POSTFIELDS, request.body.data());
      curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE,
                       static_cast<curl_off_t>(request.body.size()));
    }
  }
  return owner;
}

Error transferError(CURLcode rc, const DestinationCheck& check, const char* errbuf) {
  // Must come first: a refusal arrives with the same code as a caller's abort and would be taken
  // for one.
  if (check.refused)
    return Error{HttpClient::kErrorDomain, HttpClient::kErrorDestinationRefused,
                 "destination refused: " + check.refusedAddress};
  return Error{HttpClient::kErrorDomain, static_cast<int>(rc),
               errbuf[0] ? errbuf : curl_easy_strerror(rc)};
}

// The strings belong to the easy handle, so they are copied here while it is still alive.
void readConnectionInfo(CURL* h, HttpResponse& response) {
  char* effective = nullptr;
  curl_easy_getinfo(h, CURLINFO_EFFECTIVE_URL, &effective);
  if (effective) response.effectiveUrl = effective;
  char* ip = nullptr;
  long port = 0;
  if (curl_easy_getinfo(h, CURLINFO_PRIMARY_IP, &ip) == CURLE_OK && ip) response.remoteAddress = ip;
  if (curl_easy_getinfo(h, CURLINFO_PRIMARY_PORT, &port) == CURLE_OK)
    response.remotePort = static_cast<uint16_t>(port);
  ip = nullptr;
  if (curl_easy_getinfo(h, CURLINFO_LOCAL_IP, &ip) == CURLE_OK && ip) response.localAddress = ip;
  if (curl_easy_getinfo(h, CURLINFO_LOCAL_PORT, &port) == CURLE_OK)
    response.localPort = static_cast<uint16_t>(port);
}

// `location` resolved against `base`; none when it makes no URL.
std::optional<std::string> resolveLocation(const std::string& base, const std::string& location) {
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> u(curl_url(), curl_url_cleanup);
  // Setting a second URL on the same handle resolves it against the first: a base path of /a/b and
  // the location "c" give /a/c.
  if (!u || curl_url_set(u.get(), CURLUPART_URL, base.c_str(), 0) != CURLUE_OK ||
      curl_url_set(u.get(), CURLUPART_URL, location.c_str(), 0) != CURLUE_OK)
    return std::nullopt;
  char* out = nullptr;
  if (curl_url_get(u.get(), CURLUPART_URL, &out, 0) != CURLUE_OK || !out) return std::nullopt;
  std::string result(out);
  curl_free(out);
  return result;
}

}  // namespace

std::optional<std::string> HttpResponse::header(std::string_view name) const {
  // Names match without regard to case, and the first of several equal fields wins. Sizes are
  // compared first because a string_view need not end in a zero byte.
  for (const auto& [k, v] : headers)
    if (k.size() == name.size() && strncasecmp(k.data(), name.data(), name.size()) == 0) return v;
  return std::nullopt;
}

// True for addresses that need an explicit entry in the allowed list. Private network ranges are
// not among them, and text that parses as neither IPv4 nor IPv6 counts as restricted.
bool HttpClient::isRestrictedAddress(const std::string& address) {
  in_addr v4{};
  in6_addr v6{};
  uint32_t ip = 0;
  if (inet_pton(AF_INET, address.c_str(), &v4) == 1) {
    ip = ntohl(v4.s_addr);
  } else if (inet_pton(AF_INET6, address.c_str(), &v6) == 1) {
    const uint8_t* b = v6.s6_addr;
    static const uint8_t kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    if (memcmp(b, kMapped, 12) != 0) {
      static const uint8_t kZero[16] = {};
      if (memcmp(b, kZero, 15) == 0 && (b[15] == 0 || b[15] == 1)) return true;  // :: and ::1
      // The mask keeps the top two bits of the second byte, so fe80 to febf match: 0xbf & 0xc0 is
      // 0x80, while 0xc0 & 0xc0 is not.
      if (b[0] == 0xfe && (b[1] & 0xc0) == 0x80) return true;                    // fe80::/10
      if (b[0] == 0xff) return true;                                             // ff00::/8
      return false;
    }
    // An IPv4 address mapped into IPv6 is judged by the IPv4 rules. Last bytes of 127, 0, 0, 1
    // give 0x7f000001, whose first byte is 127, so it is loopback here too.
    ip = (uint32_t{b[12]} << 24) | (uint32_t{b[13]} << 16) | (uint32_t{b[14]} << 8) | b[15];
  } else {
    return true;
  }
  const uint32_t first = ip >> 24;
  return first == 0 || first == 127 ||  // unspecified "this network", loopback
         (ip >> 16) == 0xa9fe ||        // 169.254/16 link-local
         (first & 0xf0) == 0xe0 ||      // 224/4 multicast
         ip == 0xffffffffu;             // limited broadcast
}

bool HttpClient::destinationAllowed(const HttpRequest& request, const std::string& address,
                                    uint16_t port) {
  // Without restrictDestinations every address passes. Otherwise a restricted one needs an entry
  // equal to its text, which opens all ports, or to "address:port" for that port alone; IPv6 is
  // written without brackets, as in "::1:8080".
  if (!request.restrictDestinations || !isRestrictedAddress(address)) return true;
  const std::string withPort = address + ":" + std::to_string(port);
  for (const auto& allowed : request.allowedDestinations)
    if (allowed == address || allowed == withPort) return true;
  return false;
}

void HttpClient::setTestCertificateAuthorities(std::string pemFile) {
  // Takes effect for transfers configured from now on; those already set up keep their file.
  std::lock_guard lock(testCAMutex);
  testCAFile = std::move(pemFile);
}

// Blocks until the transfer is over. An HTTP status such as 404 is still a result, not an Error,
// so callers must look at the status themselves.
Result<HttpResponse> HttpClient::perform(const HttpRequest& request) {
  globalInit();
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), curl_easy_cleanup);
  if (!curl) return Error{kErrorDomain, CURLE_FAILED_INIT, "curl_easy_init failed"};
  CURL* h = curl.get();

  Transfer t;
  t.cap = request.maxResponseBytes;
  char errbuf[CURL_ERROR_SIZE] = {0};
  DestinationCheck check;
  auto headerOwner = configure(h, request, check, errbuf);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, onBody);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, onHeader);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &t);

  CURLcode rc = curl_easy_perform(h);
  // Checked before rc, which would only say that writing the body failed.
  if (t.tooLarge)
    return Error{kErrorDomain, kErrorBodyTooLarge, "response body exceeds the size cap"};
  if (rc != CURLE_OK) return transferError(rc, check, errbuf);

  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &t.response.status);
  readConnectionInfo(h, t.response);
  return std::move(t.response);
}

void HttpClient::performAsync(HttpRequest request,
                              std::function<void(Result<HttpResponse>)> completion) {
  WorkerPool::post([request = std::move(request), completion = std::move(completion)] {
    // The completion runs in this same job, straight after the blocking call, and is not sent back
    // to the caller's thread.
    auto result = perform(request);
    if (completion) completion(std::move(result));
  });
}

// ---- streaming transfers: one curl multi handle per io_context ----

namespace {

class CurlMultiService;

}  // namespace

// State of one streaming transfer, shared by the handle, the service's map and posted jobs.
// libcurl holds raw pointers into it, so it stays at one address for its whole life.
struct HttpStream::Impl {
  CurlMultiService* service = nullptr;
  asio::io_context* io = nullptr;
  HttpRequest request;
  HttpStreamHandlers handlers;
  CURL* easy = nullptr;
  SlistPtr headers{nullptr, curl_slist_free_all};
  DestinationCheck check;
  char errbuf[CURL_ERROR_SIZE] = {0};
  HttpResponse head;
  bool headDone = false;
  bool stopped = false;  // a callback answered Stop
  bool paused = false;   // network thread only
  // Set from whichever thread cancels and read by the callbacks on the network thread, hence
  // atomic.
  std::atomic<bool> cancelled{false};

  ~Impl() {
    // Runs before the members are destroyed, so the header list, the body and the error buffer
    // outlive the easy handle that points at them.
    if (easy) curl_easy_cleanup(easy);
  }
};

namespace {

// The sockets libcurl asks to watch, as descriptors of the io_context. A
// descriptor is released (never closed) when libcurl lets go: libcurl owns the socket.
struct SocketWatch {
  // Pending waits share ownership, so a watch can outlive its map entry; `removed` then tells the
  // late handler to do nothing.
  explicit SocketWatch(asio::io_context& io, curl_socket_t fd) : descriptor(io, fd), fd(fd) {}
  asio::posix::stream_descriptor descriptor;
  curl_socket_t fd;
  int what = 0;
  bool readArmed = false, writeArmed = false, removed = false;
};

// asio keeps one instance per io_context, so all streams on that context share a multi handle.
// There is no lock: its methods and libcurl's callbacks must run on the network thread.
class CurlMultiService : public asio::io_context::service {
 public:
  static inline asio::io_context::id id;

  explicit CurlMultiService(asio::io_context& io)
      : asio::io_context::service(io), io_(io), timer_(io) {
    globalInit();
    multi_ = curl_multi_init();
    curl_multi_setopt(multi_, CURLMOPT_SOCKETFUNCTION, onSocket);
    curl_multi_setopt(multi_, CURLMOPT_SOCKETDATA, this);
    curl_multi_setopt(multi_, CURLMOPT_TIMERFUNCTION, onTimer);
    curl_multi_setopt(multi_, CURLMOPT_TIMERDATA, this);
  }

  // The io_context is going away: drop every transfer without calling anyone.
  void shutdown() override {
    timer_.cancel();
    for (auto& [easy, impl] : transfers_) {
      curl_multi_remove_handle(multi_, easy);
      impl->cancelled = true;
    }
    transfers_.clear();
    for (auto& [fd, watch] : sockets_) {
      watch->removed = true;
      // Released before the watch goes, because a descriptor that still held the socket would
      // close it under libcurl.
      watch->descriptor.release();
    }
    sockets_.clear();
    if (multi_) curl_multi_cleanup(multi_);
    // Null marks the service as shut down; handlers that still arrive test it and return.
    multi_ = nullptr;
  }

  asio::io_context& io() { return io_; }

  // Network thread.
  void add(const std::shared_ptr<HttpStream::Impl>& impl) {
    if (impl->cancelled || !multi_) return;
    transfers_[impl->easy] = impl;
    // If libcurl does not take the handle, the map entry is withdrawn and the caller learns of it
    // through onEnd.
    if (curl_multi_add_handle(multi_, impl->easy) != CURLM_OK) {
      transfers_.erase(impl->easy);
      finish(impl, CURLE_FAILED_INIT);
    }
  }

  void remove(const std::shared_ptr<HttpStream::Impl>& impl) {
    // The erase finds nothing once the transfer has ended, which keeps the handle from being
    // removed from libcurl twice.
    if (transfers_.erase(impl->easy) && multi_) curl_multi_remove_handle(multi_, impl->easy);
  }

  void unpause(const std::shared_ptr<HttpStream::Impl>& impl) {
    if (impl->cancelled || !impl->paused || !transfers_.count(impl->easy)) return;
    // Cleared before the call below, since onData may run inside it and answer Pause again;
    // clearing it afterwards would lose that new pause.
    impl->paused = false;
    // May hand the kept piece over at once; libcurl sets its own timer to go on.
    curl_easy_pause(impl->easy, CURLPAUSE_CONT);
    checkDone();
  }

 private:
  static int onSocket(CURL*, curl_socket_t fd, int what, void* user, void*) {
    auto* self = static_cast<CurlMultiService*>(user);
    if (what == CURL_POLL_REMOVE) {
      auto it = self->sockets_.find(fd);
      if (it != self->sockets_.end()) {
        it->second->removed = true;
        it->second->descriptor.release();
        self->sockets_.erase(it);
      }
      return 0;
    }
    auto& watch = self->sockets_[fd];
    if (!watch) watch = std::make_shared<SocketWatch>(self->io_, fd);
    watch->what = what;
    self->arm(watch);
    return 0;
  }

  static int onTimer(CURLM*, long timeoutMs, void* user) {
    auto* self = static_cast<CurlMultiService*>(user);
    // Each call replaces the earlier deadline, and a negative time means none. A time of 0 also
    // goes through the timer, because libcurl must not be re-entered from its own callback.
    self->timer_.cancel();
    if (timeoutMs < 0) return 0;
    self->timer_.expires_after(std::chrono::milliseconds(timeoutMs));
    self->timer_.async_wait([self](boost::system::error_code ec) {
      if (ec || !self->multi_) return;
      int running = 0;
      curl_multi_socket_action(self->multi_, CURL_SOCKET_TIMEOUT, 0, &running);
      self->checkDone();
    });
    return 0;
  }

  // An asio wait fires once. The armed flags keep at most one wait per direction pending, although
  // both onSocket() and ready() call this.
  void arm(const std::shared_ptr<SocketWatch>& watch) {
    if ((watch->what & CURL_POLL_IN) && !watch->readArmed) {
      watch->readArmed = true;
      watch->descriptor.async_wait(asio::posix::stream_descriptor::wait_read,
                                   [this, watch](boost::system::error_code ec) {
                                     watch->readArmed = false;
                                     ready(watch, ec, CURL_POLL_IN, CURL_CSELECT_IN);
                                   });
    }
    if ((watch->what & CURL_POLL_OUT) && !watch->writeArmed) {
      watch->writeArmed = true;
      watch->descriptor.async_wait(asio::posix::stream_descriptor::wait_write,
                                   [this, watch](boost::system::error_code ec) {
                                     watch->writeArmed = false;
                                     ready(watch, ec, CURL_POLL_OUT, CURL_CSELECT_OUT);
                                   });
    }
  }

  void ready(const std::shared_ptr<SocketWatch>& watch, boost::system::error_code ec, int poll,
             int select) {
    if (watch->removed || !multi_ || ec == asio::error::operation_aborted) return;
    // libcurl may have lost interest in this direction while the wait was pending; onSocket() arms
    // it again when wanted.
    if (!(watch->what & poll)) return;
    int running = 0;
    curl_multi_socket_action(multi_, watch->fd, ec ? CURL_CSELECT_ERR : select, &running);
    checkDone();
    // libcurl speaks up only when its interest changes, so the next wait must be armed here,
    // unless the call above made it let go of the socket.
    if (!watch->removed) arm(watch);
  }

  void checkDone() {
    if (!multi_) return;
    int left = 0;
    while (CURLMsg* msg = curl_multi_info_read(multi_, &left)) {
      if (msg->msg != CURLMSG_DONE) continue;
      auto it = transfers_.find(msg->easy_handle);
      if (it == transfers_.end()) continue;
      auto impl = it->second;
      // Read before the handle is removed below, as that call makes `msg` invalid. The shared
      // pointer taken above keeps the transfer alive after its map entry is gone.
      const CURLcode rc = msg->data.result;
      transfers_.erase(it);
      curl_multi_remove_handle(multi_, impl->easy);
      finish(impl, rc);
    }
  }

  void finish(const std::shared_ptr<HttpStream::Impl>& impl, CURLcode rc) {
    // A cancelled stream ends silently, without onEnd.
    if (impl->cancelled) return;
    // Moved out first, so the other handlers and what they capture are let go before onEnd runs,
    // and a second end finds nothing to call.
    auto onEnd = std::move(impl->handlers.onEnd);
    impl->handlers = {};
    if (!onEnd) return;
    if (impl->stopped) {
      // The caller cut it off: it still hears that the transfer is over.
      onEnd(Error{HttpClient::kErrorDomain, HttpClient::kErrorStopped,
                  "transfer stopped by its handler"});
      return;
    }
    if (rc == CURLE_OK && !impl->headDone) {
      // A HEAD answer or an empty body can end before the blank line was seen.
      onEnd(Error{HttpClient::kErrorDomain, CURLE_GOT_NOTHING, "no response head"});
      return;
    }
    onEnd(rc == CURLE_OK ? std::nullopt
                         : std::optional<Error>(transferError(rc, impl->check, impl->errbuf)));
  }

  asio::io_context& io_;
  asio::steady_timer timer_;
  CURLM* multi_ = nullptr;
  std::map<curl_socket_t, std::shared_ptr<SocketWatch>> sockets_;
  std::map<CURL*, std::shared_ptr<HttpStream::Impl>> transfers_;
};

size_t onStreamHeader(char* data, size_t size, size_t n, void* user) {
  // Gathers header lines until the blank one, then reports a followed redirect through onRedirect
  // or the final head through onHead. Returning 0 instead of the length makes libcurl end the
  // transfer.
  auto* impl = static_cast<HttpStream::Impl*>(user);
  const size_t len = size * n;
  if (impl->cancelled) return 0;
  std::string_view line(data, len);
  if (line.rfind("HTTP/", 0) == 0) impl->head.headers.clear();
  if (line != "\r\n" && line != "\n") {
    takeHeaderLine(line, impl->head.headers);
    return len;
  }
  // The blank line ends a head: an interim answer, a redirect being followed, or the final one.
  long status = 0;
  curl_easy_getinfo(impl->easy, CURLINFO_RESPONSE_CODE, &status);
  if (status >= 100 && status < 200) return len;
  const auto location = impl->head.header("Location");
  // With followRedirects off, or without a Location, a 3xx answer falls through and is reported as
  // the final head.
  if (status >= 300 && status < 400 && location && impl->request.followRedirects) {
    char* current = nullptr;
    curl_easy_getinfo(impl->easy, CURLINFO_EFFECTIVE_URL, &current);
    // A Location that cannot be resolved is passed on as it was received.
    const auto target = resolveLocation(current ? current : impl->request.url, *location);
    if (impl->handlers.onRedirect) impl->handlers.onRedirect(status, target.value_or(*location));
    return impl->cancelled ? 0 : len;
  }
  impl->head.status = status;
  readConnectionInfo(impl->easy, impl->head);
  impl->headDone = true;
  if (impl->handlers.onHead && impl->handlers.onHead(impl->head) == HttpStreamAction::Stop) {
    impl->stopped = true;
    return 0;
  }
  return impl->cancelled ? 0 : len;
}

size_t onStreamBody(char* data, size_t size, size_t n, void* user) {
  auto* impl = static_cast<HttpStream::Impl*>(user);
  const size_t len = size * n;
  if (impl->cancelled || impl->stopped) return 0;
  if (!impl->headDone) {
    // An HTTP/0.9 answer has no head: it counts as a 200 without fields.
    impl->head.status = 200;
    impl->head.headers.clear();
    readConnectionInfo(impl->easy, impl->head);
    impl->headDone = true;
    if (impl->handlers.onHead && impl->handlers.onHead(impl->head) == HttpStreamAction::Stop) {
      impl->stopped = true;
      return 0;
    }
    if (impl->cancelled) return 0;
  }
  // Without an onData handler the body is read and dropped, and the transfer still runs to its
  // end.
  if (!impl->handlers.onData || len == 0) return len;
  switch (impl->handlers.onData(data, len)) {
    case HttpStreamAction::Continue:
      return impl->cancelled ? 0 : len;
    case HttpStreamAction::Pause:
      impl->paused = true;
      // libcurl keeps this whole piece and delivers it again after resume(), so a handler that
      // answers Pause must not have used any of it.
      return CURL_WRITEFUNC_PAUSE;
    case HttpStreamAction::Stop:
      impl->stopped = true;
      return 0;
  }
  return 0;
}

}  // namespace

HttpStream::HttpStream(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

HttpStream::~HttpStream() { cancel(); }

void HttpStream::cancel() {
  // The flag takes effect at once and lets only the first call go on. The rest is posted, since
  // the handle must leave libcurl on the network thread and outside its callbacks.
  if (!impl_ || impl_->cancelled.exchange(true)) return;
  asio::post(*impl_->io, [impl = impl_] {
    impl->service->remove(impl);
    impl->handlers = {};
  });
}

void HttpStream::pause() {
  // Takes effect when the job runs, so onData may still be called after pause() returns.
  asio::post(*impl_->io, [impl = impl_] {
    if (impl->cancelled || impl->paused || !impl->easy) return;
    impl->paused = true;
    curl_easy_pause(impl->easy, CURLPAUSE_RECV);
  });
}

void HttpStream::resume() {
  asio::post(*impl_->io, [impl = impl_] { impl->service->unpause(impl); });
}

std::shared_ptr<HttpStream> HttpClient::stream(asio::io_context& network, HttpRequest request,
                                               HttpStreamHandlers handlers) {
  auto impl = std::make_shared<HttpStream::Impl>();
  impl->service = &asio::use_service<CurlMultiService>(network);
  impl->io = &network;
  impl->request = std::move(request);
  impl->handlers = std::move(handlers);
  globalInit();
  impl->easy = curl_easy_init();
  // The handle is returned even if libcurl gave no easy handle. That error is posted to onEnd, so
  // handlers do not run before stream() has returned.
  auto handle = std::make_shared<HttpStream>(impl);
  if (!impl->easy) {
    asio::post(network, [impl] {
      if (impl->cancelled || !impl->handlers.onEnd) return;
      impl->handlers.onEnd(Error{kErrorDomain, CURLE_FAILED_INIT, "curl_easy_init failed"});
    });
    return handle;
  }
  // Works on the request stored in impl, not on the parameter, because libcurl goes on pointing at
  // the body after this function returns.
  impl->headers = configure(impl->easy, impl->request, impl->check, impl->errbuf);
  curl_easy_setopt(impl->easy, CURLOPT_HEADERFUNCTION, onStreamHeader);
  curl_easy_setopt(impl->easy, CURLOPT_HEADERDATA, impl.get());
  curl_easy_setopt(impl->easy, CURLOPT_WRITEFUNCTION, onStreamBody);
  curl_easy_setopt(impl->easy, CURLOPT_WRITEDATA, impl.get());
  // Larger reads: fewer callbacks and hand-offs per megabyte.
  curl_easy_setopt(impl->easy, CURLOPT_BUFFERSIZE, 512L * 1024);
  curl_easy_setopt(impl->easy, CURLOPT_PRIVATE, impl.get());
  // The job holds impl until add() puts it in the service's map, so the raw pointers given to
  // libcurl above stay valid throughout.
  asio::post(network, [impl] { impl->service->add(impl); });
  return handle;
}

}  // namespace kst
