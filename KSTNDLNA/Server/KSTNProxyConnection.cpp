/*
 * Relays one renderer's request to a remote server and streams the answer back under a header
 * rewritten for that renderer. The connection queue owns the state; the socket thread reads the
 * request and finishes writes that did not fit at once, and the network thread delivers the
 * download. Control runs from open() through requestReceived() and openRemote() to startLoad();
 * body bytes come back through an inbox to didReceiveData(), enqueue() and send(). The Backlog,
 * shared by the threads, pauses the download while too many bytes are held. Each download has a
 * number, and events carrying an old one are ignored, which is what lets a download be replaced
 * under way.
 */
#include "KSTNDLNA/Server/KSTNProxyConnection.h"

#include <strings.h>

#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include <boost/asio/post.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/http/status.hpp>
#include <boost/url/parse.hpp>
#include <chrono>

#include "KSTNCommon/KSTNCommon.h"
#include "KSTNCommon/KSTNLog.h"
#include "KSTNCommon/KSTNLogRedaction.h"
#include "KSTNCommon/KSTNNetworking.h"
#include "KSTNCommon/KSTNNotifications.h"
#include "KSTNCommon/KSTNStringUtils.h"
#include "KSTNCommon/LogThrottle.h"
#include "KSTNDLNA/Server/KSTNProxyService.h"
#include "KSTNModel/KSTNRendererCapabilitiesManager.h"
#include "platform/EventLoop.h"
#include "platform/StringFormat.h"

namespace kst {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace {

// Incremented before use, so the first connection of the process gets 1 and no two share a number.
std::atomic<int64_t> gAcceptOrder{0};

// Removes every field of that name in any letter case, repeated ones included.
void removeHeader(HeaderList& headers, std::string_view name) {
  std::erase_if(headers, [&](const auto& field) { return equalsIgnoringCase(field.first, name); });
}

// Leaves exactly one field of the name, at the end of the list.
void setHeader(HeaderList& headers, const std::string& name, const std::string& value) {
  removeHeader(headers, name);
  headers.emplace_back(name, value);
}

// The first match wins when a field is repeated.
std::optional<std::string> findHeader(const HeaderList& headers, std::string_view name) {
  for (const auto& [k, v] : headers)
    if (equalsIgnoringCase(k, name)) return v;
  return std::nullopt;
}

// "host" or "host:port", as the URL names them; none for no URL.
std::optional<std::string> hostField(const std::string& url) {
  // parse_uri wants a scheme, so a relative reference gives none.
  auto parsed = boost::urls::parse_uri(url);
  if (!parsed || parsed->host().empty()) return std::nullopt;
  // The encoded form keeps the brackets of an IPv6 literal, without which the port could not be
  // told from the address.
  std::string host(parsed->encoded_host());
  if (parsed->has_port()) host += ":" + std::string(parsed->port());
  return host;
}

bool isShoutcastURL(const std::string& url) {
  const auto name = KSTNMediaItem::defaultFilenameForAppType(KSTNAppTypeShoutcast);
  if (!name) return false;
  const std::string suffix = ";" + *name;
  // The length test comes first because the subtraction would wrap round for a URL shorter than
  // the suffix.
  return url.size() >= suffix.size() &&
         url.compare(url.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// 0 gives no text, which makes the range open: "bytes=500-".
std::string rangeEndText(uint64_t rangeEnd) {
  return rangeEnd ? std::to_string(rangeEnd) : std::string();
}

}  // namespace

// Only spare pages can be left by now: each HeldBytes holds a reference to the backlog until it
// has handed its own pages back.
KSTNProxyConnection::Backlog::~Backlog() {
  for (void* pages : spare) ::munmap(pages, kInboxBatchBytes);
}

// Prefers a spare block to a new mapping, and maps outside the lock so the other threads need not
// wait for the system. Null when the mapping fails; HeldBytes then falls back to the heap.
void* KSTNProxyConnection::Backlog::takePages() {
  {
    std::lock_guard lock(mutex);
    if (!spare.empty()) {
      void* pages = spare.back();
      spare.pop_back();
      return pages;
    }
  }
  void* pages =
      ::mmap(nullptr, kInboxBatchBytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  return pages == MAP_FAILED ? nullptr : pages;
}

// Keeps at most kMaxSpare blocks for reuse and unmaps the others at once.
void KSTNProxyConnection::Backlog::givePages(void* pages) {
  {
    std::lock_guard lock(mutex);
    if (spare.size() < kMaxSpare) {
      spare.push_back(pages);
      return;
    }
  }
  ::munmap(pages, kInboxBatchBytes);
}

// Asked on the network thread before a piece is stored. False means the piece must not be stored,
// either because its load was replaced or because the backlog is full; true has already counted
// its `n` bytes, so they have to end up in a HeldBytes, whose destructor counts them out.
bool KSTNProxyConnection::Backlog::take(uint64_t load, uint64_t n) {
  bool first = false;
  {
    std::lock_guard lock(mutex);
    // A piece a replaced load was handing over as it was cancelled.
    if (load != current) return false;
    // The bytes already held are tested, not the sum: one byte below the limit a 16 KiB piece is
    // still accepted and goes 16383 bytes past it. An empty backlog thus takes a piece of any
    // size.
    if (bytes < kQueueLimit) {
      bytes += n;
      return true;
    }
    // Only the step from running to paused is logged, and after the lock is released.
    first = !paused;
    paused = true;
    // Survives the resume, so wasPaused() can still tell that this load was held up at some time.
    pausedLoad = load;
  }
  if (first) KSTNLog(sender, "Queue full.");
  return false;
}

// Called as buffers are freed, on whichever thread drops the last reference. Resuming waits for a
// threshold of its own, not for the first byte below the limit, which would switch the download on
// and off for every piece.
void KSTNProxyConnection::Backlog::release(uint64_t n) {
  std::shared_ptr<HttpStream> resume;
  {
    std::lock_guard lock(mutex);
    bytes -= n;
    if (paused && bytes < kResumeThreshold) {
      paused = false;
      resume = load.lock();
      // The load paused before its handle was here: setStream resumes it.
      resumeOnStream = !resume;
    }
  }
  // The stream is resumed without the lock, so that a resume leading back into take() cannot block
  // on it.
  if (!resume) return;
  KSTNLog(sender, "Resuming download.");
  resume->resume();
}

// Has to run before the stream starts, because take() refuses pieces whose number is not current.
// `bytes` is left alone: buffers of the replaced load still take memory and count themselves out
// when freed.
void KSTNProxyConnection::Backlog::setLoad(uint64_t number) {
  std::lock_guard lock(mutex);
  current = number;
  load.reset();
  paused = false;
  resumeOnStream = false;
}

// Hands over the stream handle, which exists only after the download has started. If the backlog
// filled and drained before that, the resume could not be given and is made up for here.
void KSTNProxyConnection::Backlog::setStream(uint64_t number,
                                             const std::shared_ptr<HttpStream>& stream) {
  {
    std::lock_guard lock(mutex);
    // A later load has taken over; its own handle must not be replaced by this one.
    if (number != current) return;
    load = stream;
    if (!std::exchange(resumeOnStream, false)) return;
  }
  KSTNLog(sender, "Resuming download.");
  stream->resume();
}

bool KSTNProxyConnection::Backlog::isPaused() const {
  std::lock_guard lock(mutex);
  return paused;
}

// Stays true after the resume, which is how didFinish() recognises a download that the origin
// dropped after a pause. Load numbers only rise, so a new load never matches by chance.
bool KSTNProxyConnection::Backlog::wasPaused(uint64_t loadNumber) const {
  std::lock_guard lock(mutex);
  return pausedLoad == loadNumber;
}

namespace {

// An inbox buffer of kInboxBatchBytes, in pages of its own rather than the
// heap's: once a connection ends they go back to the system, whatever the
// heap would keep (a process once held a renderer's worth of freed buffers
// for good). It counts itself out of the backlog when freed.
class HeldBytes {
 public:
  explicit HeldBytes(std::shared_ptr<KSTNProxyConnection::Backlog> backlog)
      : backlog_(std::move(backlog)),
        pages_(static_cast<uint8_t*>(backlog_->takePages())),
        capacity_(KSTNProxyConnection::kInboxBatchBytes) {
    // Without pages the whole capacity is allocated here, so append() need not care which storage
    // it writes to.
    if (!pages_) heap_.resize(capacity_);
  }
  // Runs when the last SharedBytes on this buffer is gone, so bytes count against the backlog
  // until they have been written or dropped.
  ~HeldBytes() {
    if (pages_) backlog_->givePages(pages_);
    backlog_->release(size_);
  }
  HeldBytes(const HeldBytes&) = delete;
  HeldBytes& operator=(const HeldBytes&) = delete;

  const uint8_t* data() const { return pages_ ? pages_ : heap_.data(); }
  size_t size() const { return size_; }
  size_t room() const { return capacity_ - size_; }
  // Does not check for space: the caller keeps `n` within room().
  void append(const char* bytes, size_t n) {
    std::memcpy((pages_ ? pages_ : heap_.data()) + size_, bytes, n);
    size_ += n;
  }
  // A small batch of a trickle keeps only its own bytes.
  void shrink() {
    // Copies to the heap only below half the capacity: of 256 KiB, a batch of 100 KiB is moved and
    // one of 128 KiB keeps its pages. The bytes change address, so this must come before anyone is
    // given data().
    if (!pages_ || size_ >= capacity_ / 2) return;
    heap_.assign(pages_, pages_ + size_);
    backlog_->givePages(pages_);
    pages_ = nullptr;
    // Leaves room() at zero, so nothing can be appended afterwards.
    capacity_ = size_;
  }

 private:
  // Must stay declared before pages_, which is initialised through it.
  const std::shared_ptr<KSTNProxyConnection::Backlog> backlog_;
  uint8_t* pages_;             // none: heap_ holds the bytes
  std::vector<uint8_t> heap_;  // when no pages could be had, or after shrink()
  size_t capacity_;
  size_t size_ = 0;
};

}  // namespace

KSTNProxyConnection::KSTNProxyConnection(tcp::socket socket, KSTNProxyService& service)
    : service_(service),
      queue_(service.connectionQueue()),
      socket_(std::move(socket)),
      acceptOrder_(++gAcceptOrder),
      backlog_(std::make_shared<Backlog>(LogSender(this))) {
  boost::system::error_code ec;
  const auto endpoint = socket_.remote_endpoint(ec);
  if (!ec) requestingHost_ = endpoint.address().to_string();
  // Kept apart so send() can write from the queue; after construction socket_ itself is used on
  // the socket thread only.
  fd_ = socket_.native_handle();
}

KSTNProxyConnection::~KSTNProxyConnection() = default;

// Returns a copy made under the lock, so other threads may ask while openRemote() stores a new
// target.
std::string KSTNProxyConnection::reqURL() const {
  std::lock_guard lock(reqURLMutex_);
  return reqURL_;
}

// Needs an owning shared_ptr, so it cannot be called from the constructor. The timers hold weak
// references and do not keep a finished connection alive.
void KSTNProxyConnection::open() {
  std::weak_ptr<KSTNProxyConnection> weak = shared_from_this();
  queue_->post([weak] {
    auto self = weak.lock();
    if (!self || self->closed_) return;
    // Speed timer: first after 5 s, then every 2 s.
    self->speedStartTimer_ = self->queue_->postAfter(kSpeedTimerFirstNs, [weak] {
      auto self = weak.lock();
      if (!self || self->closed_) return;
      self->speedTimer_ = self->queue_->repeat(kSpeedTimerIntervalNs, [weak] {
        if (auto self = weak.lock()) self->speedTick();
      });
      self->speedTick();
    });
    self->requestTimer_ = self->queue_->postAfter(kRequestHeaderTimeoutNs, [weak] {
      auto self = weak.lock();
      // Cancelling cannot take back a time-out that is already queued; the flag makes such a late
      // one do nothing.
      if (self && !self->requestArrived_) {
        self->service_.repeatedLines().note(
            self->requestingHost_, "request time-out",
            "No request header within 1.0 s from " + self->requestingHost_);
        self->closureReason_ = "Request header timed out";
        self->service_.closeProxyConnection(self);
      }
    });
    self->readRequest();
  });
}

// The pending read holds a strong reference, so the connection lives at least until the request
// arrives or its socket is closed.
void KSTNProxyConnection::readRequest() {
  auto self = shared_from_this();
  asio::post(service_.socketContext(), [self] {
    if (!self->socket_.is_open()) return;
    // The size limit is what ends an oversized head: async_read_until reports not_found when the
    // buffer is full without a blank line.
    auto buffer = std::make_shared<asio::streambuf>(HTTPRequestParser::kMaxHeaderBytes);
    asio::async_read_until(
        self->socket_, *buffer, "\r\n\r\n", [self, buffer](boost::system::error_code ec, size_t) {
          if (!self->socket_.is_open()) return;
          std::string bytes(asio::buffers_begin(buffer->data()), asio::buffers_end(buffer->data()));
          self->toQueue([ec, bytes = std::move(bytes)](KSTNProxyConnection& c) {
            if (ec) {
              c.socketFailed(ec == asio::error::not_found ? "Request header too large"
                                                          : ec.message());
              return;
            }
            c.requestReceived(bytes);
          });
          // Watching begins only after a good read; on an error the queue has already been told.
          if (!ec) self->watchSocket();
        });
  });
}

// Brings an event from the socket thread to the queue. It is dropped if the connection has closed
// or gone by the time its turn comes, so handlers passed here may assume an open one.
void KSTNProxyConnection::toQueue(std::function<void(KSTNProxyConnection&)> event) {
  std::weak_ptr<KSTNProxyConnection> weak = shared_from_this();
  queue_->post([weak, event = std::move(event)] {
    auto self = weak.lock();
    if (self && !self->closed_) event(*self);
  });
}

// Socket thread. Only one request is served; reading on tells us when the
// renderer goes away while nothing is being written.
void KSTNProxyConnection::watchSocket() {
  if (!socket_.is_open()) return;
  auto self = shared_from_this();
  socket_.async_read_some(asio::buffer(readSink_), [self](boost::system::error_code ec, size_t) {
    if (!self->socket_.is_open() || ec == asio::error::operation_aborted) return;
    if (!ec) {
      // What was read is discarded and the next read overwrites it.
      self->watchSocket();
      return;
    }
    // The end of the renderer's sending side does not mean that it stopped reading, so the answer
    // goes on; a real break shows up in the next write.
    if (ec == asio::error::eof) {
      self->noteLine("read stream closed", "Read stream closed on socket.");
      return;
    }
    self->toQueue([message = ec.message()](KSTNProxyConnection& c) { c.socketFailed(message); });
  });
}

void KSTNProxyConnection::noteLine(std::string_view kind, const std::string& line) {
  service_.repeatedLines().note(requestingHost_, kind, requestingHost_ + ": " + line);
}

void KSTNProxyConnection::socketFailed(const std::string& reason) {
  if (closed_) return;
  if (requestArrived_)
    noteLine("socket error", "Socket disconnected with error: " + reason);
  else
    service_.repeatedLines().note(requestingHost_, "socket error before its request",
                                  strprintf("Socket of %s disconnected with error: %s",
                                            requestingHost_.c_str(), reason.c_str()));
  // Stored before the service is told, because doClose() prefers it to the reason it is passed.
  closureReason_ = reason;
  service_.closeProxyConnection(shared_from_this());
}

void KSTNProxyConnection::requestReceived(const std::string& bytes) {
  // Set even if the head turns out to be malformed: it stops the time-out and selects which log
  // lines later events write.
  requestArrived_ = true;
  requestTimer_.cancel();
  HTTPRequestParser parser;
  parser.put(bytes);
  if (parser.state() != HTTPRequestParser::State::Done) {
    noteLine("incomplete request", "Header incomplete");
    // A head the parser rejected gets the parser's status; one that is merely unfinished gets 400.
    answerWithStatus(parser.state() == HTTPRequestParser::State::Error ? parser.errorStatus()
                                                                       : 400);
    return;
  }
  const HTTPRequest request = parser.take();
  // A prefix of the head: a peer's head may be 16 KiB, and it may send many.
  noteLine("request", requestHeadForLog(request.head));
  // Only the exact value "1" counts. didReceiveData() uses it to decide which header a Shoutcast
  // answer goes out with.
  if (auto icy = request.header("icy-metadata"); icy && *icy == "1") icyMetadataRequested_ = true;
  method_ = request.method;
  if (load_) KSTNLog(this, "FIXME: the support for pipelined requests is unstable");
  openRemote(request);
}

// Maps "/proxy/<token>" to the URL registered for that token, or none for anything else.
// "/proxy/abc?x=1" is cut at the "?" and gives "/", "proxy", "abc".
std::optional<std::string> KSTNProxyConnection::URLFromProxyPath(const std::string& target) {
  std::string path = target.substr(0, target.find_first_of("?#"));
  std::vector<std::string> components{"/"};
  for (size_t at = 1; at <= path.size();) {
    const size_t slash = std::min(path.find('/', at), path.size());
    // Empty parts are skipped, so "/proxy//abc/" gives the same three components.
    if (slash > at) components.push_back(path.substr(at, slash - at));
    at = slash + 1;
  }
  if (path.empty() || path[0] != '/' || components.size() < 2) return std::nullopt;
  // Only our own tokens resolve: the generic "/<scheme>/<host>/…" form
  // would fetch any URL for anyone.
  if (components[1] != "proxy" || components.size() != 3) return std::nullopt;
  auto context = service_.contextForToken(components[2]);
  if (!context) return std::nullopt;
  const auto device = context->requestingRendererDevice();
  const auto host = device ? device->host() : std::nullopt;
  // A token answers only the host of the renderer it was made for; with no device or no host known
  // it is refused.
  if (!host || *host != requestingHost_) {
    service_.repeatedLines().note(
        requestingHost_, "token of another renderer",
        strprintf("Token asked from %s, not from its renderer", requestingHost_.c_str()));
    return std::nullopt;
  }
  // Stored only after the token and the host have been accepted; typeAndFeatures() reads the
  // renderer and the media item from it.
  context_ = std::move(context);
  return context_->URL();
}

void KSTNProxyConnection::openRemote(const HTTPRequest& request) {
  HeaderList headers(request.headers.begin(), request.headers.end());
  {
    std::lock_guard lock(reqURLMutex_);
    reqURL_ = request.target;
  }
  const auto url = URLFromProxyPath(request.target);
  if (!url) {
    noteLine("invalid URL", "Invalid URL. Sending 404 response.");
    answerWithStatus(404);
    return;
  }
  KSTNNotifications::Post(kStartedNotification, std::any(shared_from_this()), true);
  // An earlier request on this connection may still be downloading; it has to end before its
  // stream handle is dropped.
  if (load_) load_->cancel();
  load_.reset();

  HttpRequest upstream;
  upstream.url = *url;
  shoutcast_ =
      (context_ && context_->applicationType() == KSTNAppTypeShoutcast) || isShoutcastURL(*url);
  if (shoutcast_) {
    // A Shoutcast stream is treated as one without positions: no range goes out here, and
    // restart() adds none either.
    removeHeader(headers, "Range");
    removeHeader(headers, "X-REMOVED");
    // Asked with GET even for a HEAD, as the Shoutcast header comes as body bytes. method_ keeps
    // what the renderer asked, and didReceiveData() stops after the header for a HEAD.
    upstream.method = "GET";
  } else {
    upstream.method = method_;
    removeHeader(headers, "X-REMOVED");
    if (!backlog_->isPaused())
      if (auto range = findHeader(headers, "Range")) parseRange(*range);
  }
  // Replaces the renderer's own value. Host is replaced too, since the renderer's names this
  // proxy.
  setHeader(headers, "User-Agent", kUserAgent);
  if (auto host = hostField(*url)) setHeader(headers, "Host", *host);
  // A request body is never relayed.
  removeHeader(headers, "Content-Length");
  removeHeader(headers, "Transfer-Encoding");
  upstream.headers = std::move(headers);
  upstream.connectTimeoutMs = kRemoteTimeoutSec * 1000;
  upstream.timeoutMs = 0;
  upstream.lowSpeedTimeSec = kRemoteTimeoutSec;
  upstream.maxRedirects = 10;
  upstream.allowHttp09 = true;  // Shoutcast servers answer "ICY 200 OK"
  upstream.restrictDestinations = true;
  upstream.allowedDestinations = service_.allowedDestinations();
  effectiveRequest_ = std::move(upstream);
  // Counts down in restart() and is refilled whenever body bytes arrive.
  retryCounter_ = kRetries;
  startLoad();
}

// Notes where the answer will start, for resuming later: "bytes=1000-1999" sets filePosition_ to
// 1000 and rangeEnd_ to 1999, while "bytes=1000-" leaves rangeEnd_ as it was. The header itself is
// not altered, so a value that cannot be read here still goes to the remote server.
void KSTNProxyConnection::parseRange(const std::string& value) {
  std::string v = value;
  while (!v.empty() && v.front() == ' ') v.erase(v.begin());
  if (v.size() < 6 || strncasecmp(v.c_str(), "bytes=", 6) != 0) return;
  std::string ranges = v.substr(6);
  if (ranges.find(',') != std::string::npos) {
    KSTNLog(this,
            "WARNING: MULTIPLE RANGES REQUESTED! This is very rare and therefore unhandled by the "
            "proxy");
    // Only the first range is noted.
    ranges.resize(ranges.find(','));
  }
  const size_t dash = ranges.find('-');
  if (dash == std::string::npos) return;
  auto number = [](std::string s) -> std::optional<uint64_t> {
    while (!s.empty() && s.front() == ' ') s.erase(s.begin());
    while (!s.empty() && s.back() == ' ') s.pop_back();
    // Nineteen digits at most keep std::stoull from throwing: 9999999999999999999 still fits in 64
    // bits, whereas a twenty-digit number may not.
    if (s.empty() || s.size() > 19 || s.find_first_not_of("0123456789") != std::string::npos)
      return std::nullopt;
    return std::stoull(s);
  };
  const auto first = number(ranges.substr(0, dash));
  if (!first) return;  // a suffix range ("-500") names no start we could resume from
  filePosition_ = *first;
  if (auto last = number(ranges.substr(dash + 1))) rangeEnd_ = *last;
  KSTNLogf(this, "Requested range %llu-%llu", static_cast<unsigned long long>(filePosition_),
           static_cast<unsigned long long>(rangeEnd_));
}

// Starts effectiveRequest_ as a new numbered download and ties its callbacks, which run on the
// network thread, to the connection's queue.
void KSTNProxyConnection::startLoad() {
  firstRequest_ = effectiveRequest_;
  // Every callback below carries this number by value; raising it is enough to make the previous
  // load's late events harmless.
  const uint64_t load = ++loadNumber_;
  // Comes before the stream is created, or its first pieces would be refused as belonging to
  // another load.
  backlog_->setLoad(load);
  std::weak_ptr<KSTNProxyConnection> weak = shared_from_this();
  // The callbacks capture the queue itself, so they can post without first reaching the
  // connection.
  auto queue = queue_;
  HttpStreamHandlers handlers;
  handlers.onRedirect = [weak, queue, load](long status, const std::string& location) {
    queue->post([weak, load, status, location] {
      if (auto self = weak.lock()) self->didRedirect(load, status, location);
    });
  };
  handlers.onHead = [weak, queue, load](const HttpResponse& head) {
    // The head is copied into the posted function, since the reference is only good during the
    // callback.
    queue->post([weak, load, head] {
      if (auto self = weak.lock()) self->didReceiveResponse(load, head);
    });
    return HttpStreamAction::Continue;
  };
  // Body pieces gather in an inbox on the network thread, in buffers of
  // 256 KiB that are never grown (one copy per byte), and go to the queue a
  // batch at a time: when a buffer is full, or 2 ms after the first piece of
  // a slow trickle. One hop per batch, not per 16 KiB piece that libcurl
  // hands over. The end flushes the inbox first, so it never overtakes the
  // last bytes. A piece that would go beyond the backlog's limit is left to
  // libcurl, which stops reading from the origin until the backlog resumes it.
  struct Inbox {
    Inbox(asio::io_context& io, std::shared_ptr<Backlog> backlog)
        : timer(io), backlog(std::move(backlog)) {}
    // Guards the two flags and both buffers between the network thread, which fills, and the
    // queue, which drains.
    std::mutex mutex;
    std::vector<SharedBytes> ready;
    std::shared_ptr<HeldBytes> filling;
    bool timerArmed = false, drainPending = false;
    asio::steady_timer timer;  // network thread only
    const std::shared_ptr<Backlog> backlog;

    // Under the lock.
    void closeFilling() {
      // Moves the buffer being filled to the ready list and leaves `filling` empty, so the next
      // piece starts a new one. The SharedBytes made here owns the buffer and the bytes are not
      // copied again.
      if (!filling || filling->size() == 0) return;
      auto full = std::move(filling);
      full->shrink();
      ready.emplace_back(full, full->data(), full->size());
    }
  };
  auto& network = KSTNNetworking::networkContext();
  auto inbox = std::make_shared<Inbox>(network, backlog_);
  // Runs on the queue: takes everything gathered so far under the lock, then hands it on after
  // releasing it, so the network thread is not held up by sending.
  auto drain = [weak, load, inbox] {
    std::vector<SharedBytes> batch;
    {
      std::lock_guard lock(inbox->mutex);
      inbox->closeFilling();
      batch.swap(inbox->ready);
      // Cleared in the same locked step that empties the inbox, so a piece arriving later posts a
      // drain of its own and none is left lying.
      inbox->drainPending = false;
    }
    // If the connection has gone, the batch is simply freed, and that counts it out of the
    // backlog.
    auto self = weak.lock();
    for (auto& bytes : batch)
      if (self) self->didReceiveData(load, std::move(bytes));
  };
  // Under the inbox's lock.
  auto postDrain = [queue, inbox, drain] {
    // One waiting drain is enough, as it takes whatever has arrived by the time it runs.
    if (inbox->drainPending) return;
    if (inbox->ready.empty() && (!inbox->filling || inbox->filling->size() == 0)) return;
    inbox->drainPending = true;
    queue->post(drain);
  };
  handlers.onData = [weak, inbox, postDrain, load](const char* data, size_t size) {
    if (weak.expired()) return HttpStreamAction::Stop;
    // Decided for the whole piece before any of it is stored: libcurl delivers a paused piece
    // again in full, so a part kept now would appear twice.
    if (!inbox->backlog->take(load, size)) return HttpStreamAction::Pause;
    std::lock_guard lock(inbox->mutex);
    // A piece may span two buffers: with 250 of 256 KiB filled, a 16 KiB piece puts 6 KiB into the
    // first, which becomes ready, and 10 KiB into a new one.
    while (size > 0) {
      if (!inbox->filling) inbox->filling = std::make_shared<HeldBytes>(inbox->backlog);
      HeldBytes& buffer = *inbox->filling;
      const size_t n = std::min(size, buffer.room());
      buffer.append(data, n);
      data += n;
      size -= n;
      if (buffer.room() == 0) inbox->closeFilling();
    }
    // A full buffer is worth a hop at once, and the drain takes the partly filled one along.
    // Otherwise a single timer serves all the pieces that come before it fires.
    if (!inbox->ready.empty()) {
      postDrain();
    } else if (!inbox->timerArmed) {
      inbox->timerArmed = true;
      inbox->timer.expires_after(std::chrono::milliseconds(2));
      inbox->timer.async_wait([inbox, postDrain](boost::system::error_code) {
        std::lock_guard lock(inbox->mutex);
        inbox->timerArmed = false;
        postDrain();
      });
    }
    return HttpStreamAction::Continue;
  };
  handlers.onEnd = [weak, queue, load, inbox, postDrain](const std::optional<Error>& error) {
    {
      // If a drain is waiting already, it stands before the end in the queue and takes the last
      // bytes; otherwise this posts one first.
      std::lock_guard lock(inbox->mutex);
      postDrain();
    }
    queue->post([weak, load, error] {
      if (auto self = weak.lock()) self->didFinish(load, error);
    });
  };
  load_ =
      HttpClient::stream(KSTNNetworking::networkContext(), effectiveRequest_, std::move(handlers));
  // The network thread may have filled the backlog before stream() returned, and setStream()
  // settles that case.
  backlog_->setStream(load, load_);
}

// Replaces the current download, spending one retry; false, with the load untouched, when none is
// left. Before the header has gone out the same request is simply repeated. Afterwards, with
// filePosition_ 5000 and rangeEnd_ 9999, it asks for "bytes=5000-9999".
bool KSTNProxyConnection::restart() {
  if (retryCounter_ <= 0) return false;
  // Spent before the new load is known to work; only body bytes arriving restore the budget.
  --retryCounter_;
  if (load_) load_->cancel();
  load_.reset();
  // Once body bytes went out, the renderer must not get them twice: go on
  // from the next byte it has not been given.
  if (headerSent_ && !shoutcast_)
    setHeader(effectiveRequest_.headers, "Range",
              strprintf("bytes=%llu-%s", static_cast<unsigned long long>(filePosition_),
                        rangeEndText(rangeEnd_).c_str()));
  startLoad();
  return true;
}

void KSTNProxyConnection::didRedirect(uint64_t load, long status, const std::string& location) {
  // The same guard opens each download event: the number rejects a replaced load, and closed_
  // covers events queued before the close.
  if (load != loadNumber_ || closed_) return;
  KSTNLogf(this, "Following redirection (%ld) to %s", status, redactedURL(location).c_str());
  // Later restarts and resumes go straight to the new URL, with its own Host.
  effectiveRequest_.url = location;
  if (auto host = hostField(location)) setHeader(effectiveRequest_.headers, "Host", *host);
}

// Chooses the content type and DLNA features the renderer is told. The media item's own type comes
// first, mapped for the device; only without one is the type derived from a file name.
void KSTNProxyConnection::typeAndFeatures(std::optional<std::string>& type,
                                          std::optional<std::string>& features) {
  auto& capabilities = KSTNRendererCapabilitiesManager::defaultManager();
  const auto device = context_ ? context_->requestingRendererDevice() : nullptr;
  const auto& item = context_ ? context_->mediaItem() : nullptr;
  const auto resource = item ? item->mainResource() : nullptr;
  if (resource && resource->contentType() && !resource->contentType()->empty()) {
    const std::string& original = *resource->contentType();
    type = device ? capabilities.mappedContentType(original, *device) : original;
    std::optional<std::string> forcedType, forcedFeatures;
    if (device) capabilities.getContentType(forcedType, forcedFeatures, *type, *device);
    // A forced pair counts only when complete, so a forced type is never combined with features
    // meant for another.
    if (forcedType && forcedFeatures) {
      type = forcedType;
      features = forcedFeatures;
    } else if (*type == original && resource->DLNA_PN()) {
      // The resource's DLNA_PN describes its original type, so it is used only if the mapping left
      // that type unchanged.
      features = resource->DLNA_PN();
    } else {
      features = KSTNMediaItem::dlnaExtensionsForContentType(*type);
    }
    return;
  }
  std::string filename;
  if (item) {
    filename = item->filename().value_or("");
  } else if (auto parsed = boost::urls::parse_uri(effectiveRequest_.url)) {
    // For Shoutcast the whole URL serves as the name, so its end, by which such streams are
    // recognised, is kept; otherwise the decoded path alone, without the query.
    filename = shoutcast_ ? effectiveRequest_.url : std::string(parsed->path());
  }
  const std::string mapped = device ? capabilities.mappedPath(filename, *device) : filename;
  type = KSTNCommon::GetMIMETypeForFileAtPath(mapped);
  features =
      KSTNMediaItem::dlnaExtensionsForFileAtPath(mapped, device ? device->alias() : std::nullopt);
}

// Starts from the remote server's fields and replaces those the renderer depends on, so fields
// unknown here pass through unchanged.
std::string KSTNProxyConnection::rewrittenHeader(const HttpResponse& head) {
  std::optional<std::string> type, features;
  typeAndFeatures(type, features);
  const long status = head.status;
  HeaderList fields = head.headers;
  // Decides further down whether ranges are offered: a body of unknown length gets no
  // Accept-Ranges field, even if the remote server sent one.
  const bool hasLength = findHeader(fields, "Content-length").has_value();
  // The body is relayed as libcurl decoded it: never with the remote chunked framing.
  removeHeader(fields, "Transfer-Encoding");
  if (type)
    setHeader(fields, "Content-type", *type);
  else
    removeHeader(fields, "Content-type");
  if (features)
    setHeader(fields, "contentFeatures.dlna.org", *features);
  else
    removeHeader(fields, "contentFeatures.dlna.org");
  setHeader(fields, "transferMode.dlna.org", "Streaming");
  setHeader(fields, "Connection", "Keep-Alive");
  setHeader(fields, "Date", KSTNCommon::dateAsString(std::chrono::system_clock::now()));
  removeHeader(fields, "Etag");
  if (hasLength)
    setHeader(fields, "Accept-Ranges", "bytes");
  else
    removeHeader(fields, "Accept-Ranges");

  const auto reason = boost::beast::http::obsolete_reason(
      static_cast<boost::beast::http::status>(static_cast<unsigned>(status)));
  // The reason text is a view without a terminating zero, hence the explicit length.
  std::string out =
      strprintf("HTTP/1.1 %ld %.*s\r\n", status, static_cast<int>(reason.size()), reason.data());
  for (const auto& [k, v] : fields) {
    out += k;
    out += ": ";
    out += v;
    out += "\r\n";
  }
  out += "\r\n";
  return out;
}

// Prepares the header but normally does not send it: the first body bytes may turn out to be a
// Shoutcast header, and until something has gone out a restart stays invisible to the renderer.
void KSTNProxyConnection::didReceiveResponse(uint64_t load, const HttpResponse& head) {
  if (load != loadNumber_ || closed_) return;
  if (headerSent_) {
    // A resumed download must continue where the renderer is; a server that
    // answers the range with the whole resource cannot be spliced in.
    const bool ranged = findHeader(effectiveRequest_.headers, "Range").has_value();
    // After "bytes=5000-" a 200 would begin again at byte 0 in the middle of the renderer's
    // stream, so anything but 206 ends the connection once the queue has gone out.
    if (ranged && !shoutcast_ && head.status != 206) {
      KSTNLogf(this, "The remote server answered %ld to a resumed download", head.status);
      if (load_) load_->cancel();
      load_.reset();
      closeAfterSending("Resume refused by the remote server");
      send();
    }
    return;
  }
  pendingHeader_ = rewrittenHeader(head);
  // A HEAD gets no body to wait for, so its header goes now. Shoutcast requests never come here as
  // HEAD, because openRemote() turns them into GET.
  if (effectiveRequest_.method == "HEAD") {
    KSTNLog(this, LogLevel::kInfo, pendingHeader_);  // the remote server's text
    headerSent_ = true;
    enqueue(KSTNProxyDataChunk::headerChunkWithData(
                SharedBytes::copyOf(pendingHeader_.data(), pendingHeader_.size())),
            true);
  }
}

// Before the header has gone out, the first bytes decide which header to send; after that every
// batch is queued as body.
void KSTNProxyConnection::didReceiveData(uint64_t load, SharedBytes data) {
  if (load != loadNumber_ || closed_) return;
  // Bytes again after a pause or a restart: the next time the origin drops a
  // paused download (a long pause) has the whole budget, however many came before.
  if (!data.empty()) retryCounter_ = kRetries;
  if (headerSent_) {
    // The connection is only emptying its queue, so new bytes are dropped.
    if (shouldClose_) {
      send();
      return;
    }
    enqueue(KSTNProxyDataChunk::bodyChunkWithData(std::move(data)), true);
    return;
  }
  // A Shoutcast server answers "ICY 200 OK" and its own fields, which arrive
  // as the first body bytes (an HTTP/0.9 answer to the transfer), possibly
  // in several pieces: they are gathered up to the blank line.
  const bool icy =
      !icyPending_.empty() || (data.size() >= 4 && memcmp(data.data(), "ICY ", 4) == 0);
  if (icy) {
    icyPending_.append(reinterpret_cast<const char*>(data.data()), data.size());
    // Starts behind the "ICY " mark. Until the blank line is found the bytes only gather, up to
    // kMaxShoutcastHeaderBytes.
    const size_t end = icyPending_.find("\r\n\r\n", 4);
    if (end == std::string::npos && icyPending_.size() < kMaxShoutcastHeaderBytes) return;
    KSTNLog(this, "Shoutcast response detected.");
    if (end == std::string::npos) {
      KSTNLog(this, "ERROR! Shoutcast response header does not end in this chunk!");
      // At the size limit all the gathered bytes are taken as header, and the body begins with the
      // next batch.
      icyHeader_ = std::move(icyPending_);
      data = SharedBytes();
    } else {
      // Adding 4 keeps the blank line in the header: found at 200, the header is bytes 0 to 203
      // and the body starts at 204.
      icyHeader_ = icyPending_.substr(0, end + 4);
      data = SharedBytes::copyOf(icyPending_.data() + end + 4, icyPending_.size() - end - 4);
    }
    icyPending_.clear();
  }
  // A renderer that did not ask for ICY metadata gets the rewritten HTTP header even from a
  // Shoutcast server.
  const std::string& header = icy && icyMetadataRequested_ ? icyHeader_ : pendingHeader_;
  KSTNLog(this, LogLevel::kInfo, header);  // begins with the remote server's text
  headerSent_ = true;
  // Queued without sending, so the header and the first body bytes can leave in one write.
  enqueue(
      KSTNProxyDataChunk::headerChunkWithData(SharedBytes::copyOf(header.data(), header.size())),
      false);
  if (method_ == "HEAD") {
    // Here a HEAD was sent on as GET, so the download has to be stopped by hand.
    if (load_) load_->cancel();
    load_.reset();
    closeAfterSending("Closing after sending HTTP header");
    send();
    return;
  }
  // The tag is queued as a header chunk, so it does not move filePosition_ or count as downloaded.
  if (icy)
    enqueue(KSTNProxyDataChunk::headerChunkWithData(
                SharedBytes::copyOf(kDummyID3Tag, sizeof kDummyID3Tag)),
            false);
  // Nothing may follow the header in this batch; send() then starts what has been queued so far.
  if (data.empty())
    send();
  else
    enqueue(KSTNProxyDataChunk::bodyChunkWithData(std::move(data)), true);
}

void KSTNProxyConnection::didFinish(uint64_t load, std::optional<Error> error) {
  if (load != loadNumber_ || closed_) return;
  load_.reset();
  if (!error) {
    // Lets send() close once the queue is empty and keeps speedTick() from taking the silence for
    // a stall.
    finished_ = true;
    // An answer without a body (an error page, 204, 304) still gets its header.
    if (!headerSent_ && !pendingHeader_.empty()) {
      KSTNLog(this, LogLevel::kInfo, pendingHeader_);
      headerSent_ = true;
      enqueue(KSTNProxyDataChunk::headerChunkWithData(
                  SharedBytes::copyOf(pendingHeader_.data(), pendingHeader_.size())),
              false);
    }
    closeAfterSending("Finished loading data");
    send();
    return;
  }
  KSTNLogf(this, "An error occurred while trying to get %s : %s (%d)",
           redactedURL(effectiveRequest_.url).c_str(), error->message.c_str(), error->code);
  // A paused download the origin gave up on goes on from the next byte the
  // renderer has not been given, as after a time-out.
  if ((error->code == HttpClient::kErrorTimedOut || backlog_->wasPaused(load)) && restart()) return;
  // A status answer only before the header; after it, the renderer keeps
  // what it has and the connection closes once the queue is drained.
  if (!headerSent_)
    answerWithStatus(500);
  else {
    closeAfterSending("Download failed: " + error->message);
    send();
  }
}

// Ends the request with a status and no body. Valid only while no header has gone out, since it
// sends one of its own.
void KSTNProxyConnection::answerWithStatus(int status) {
  if (load_) load_->cancel();
  load_.reset();
  // Raised so that events already queued by the cancelled download cannot add a second header.
  ++loadNumber_;
  const auto reason = boost::beast::http::obsolete_reason(
      static_cast<boost::beast::http::status>(static_cast<unsigned>(status)));
  const std::string head =
      strprintf("HTTP/1.1 %d %.*s\r\nContent-Length: 0\r\nConnection: close\r\n\r\n", status,
                static_cast<int>(reason.size()), reason.data());
  headerSent_ = true;
  enqueue(KSTNProxyDataChunk::headerChunkWithData(SharedBytes::copyOf(head.data(), head.size())),
          false);
  closeAfterSending(strprintf("Sent %d response", status));
  send();
}

void KSTNProxyConnection::enqueue(const ChunkPtr& chunk, bool startSending) {
  if (closed_) return;
  // A chunk records the position before its own bytes: at filePosition_ 1000 a body chunk of 500
  // bytes gets 1000 and the next one 1500. Header chunks advance nothing.
  chunk->position = filePosition_;
  sendQueue_.push_back(chunk);
  if (chunk->type == KSTNProxyDataChunk::kBody) {
    const uint64_t n = chunk->data.size();
    // Counts bytes when queued, not when sent. restart() resumes from here, which is right because
    // the queue survives a restart.
    filePosition_ += n;
    bytesReceived_ += n;
    intervalBytesReceived_ += n;
    bytesQueued_ += n;
  }
  if (startSending) send();
}

// Only marks the connection; the caller follows with send(), which does the closing when
// everything queued has been written.
void KSTNProxyConnection::closeAfterSending(const std::string& reason) {
  closureReason_ = reason;
  shouldClose_ = true;
}

// Writes the queue in batches for as long as the socket takes them at once. Called again whenever
// something was queued, a write finished or a close was asked for.
void KSTNProxyConnection::send() {
  while (!closed_) {
    if (sendQueue_.empty() && inFlight_.empty() && (shouldClose_ || finished_)) {
      service_.closeProxyConnection(shared_from_this());
      return;
    }
    // One batch at a time: with a write still under way on the socket thread, another would mix
    // its bytes into it.
    if (!inFlight_.empty() || sendQueue_.empty()) return;
    // The chunks at the head of the queue go out in one gathered write, in order.
    size_t batchBytes = 0;
    // The size is tested before a chunk is added, so a batch may exceed kMaxWriteBytes by part of
    // its last chunk, and a chunk larger than the limit still goes out.
    while (!sendQueue_.empty() && batchBytes < kMaxWriteBytes &&
           inFlight_.size() < kMaxWriteChunks) {
      ChunkPtr chunk = sendQueue_.front();
      sendQueue_.pop_front();
      batchBytes += chunk->data.size();
      inFlight_.push_back(chunk);
      if (chunk->type == KSTNProxyDataChunk::kBody) bytesQueued_ -= chunk->data.size();
    }
    // Most writes fit in the socket's buffer at once: written here, without
    // the trip through the socket thread; the rest waits there for room.
    std::vector<iovec> iov;
    iov.reserve(inFlight_.size());
    // The entries point into the chunks' own memory, which inFlight_ keeps alive; the cast is
    // needed because iovec has no const form, and sending only reads.
    for (const auto& chunk : inFlight_)
      iov.push_back({const_cast<uint8_t*>(chunk->data.data()), chunk->data.size()});
    size_t written = 0;
    while (written < batchBytes) {
      msghdr message{};
      message.msg_iov = iov.data();
      message.msg_iovlen = iov.size();
      // MSG_DONTWAIT keeps a slow renderer from blocking the queue, and MSG_NOSIGNAL turns a
      // broken connection into EPIPE where the process would otherwise get SIGPIPE.
      const ssize_t n = ::sendmsg(fd_, &message, MSG_DONTWAIT | MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      // The socket's buffer is full: what is left in `iov` goes to the socket thread.
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
      if (n <= 0) {
        socketFailed(std::strerror(n < 0 ? errno : EPIPE));
        return;
      }
      written += static_cast<size_t>(n);
      size_t skip = static_cast<size_t>(n);
      // Drops what was written: with entries of 100 and 300 bytes and 250 written, the first goes
      // and the second starts 150 bytes in with 150 left.
      while (!iov.empty() && skip >= iov.front().iov_len) {
        skip -= iov.front().iov_len;
        iov.erase(iov.begin());
      }
      if (!iov.empty()) {
        iov.front().iov_base = static_cast<uint8_t*>(iov.front().iov_base) + skip;
        iov.front().iov_len -= skip;
      }
    }
    if (written == batchBytes) {
      batchSent();
      continue;
    }
    auto self = shared_from_this();
    // This copy keeps the chunks alive while asio reads them, and writeCompleted() compares it
    // with the batch in flight.
    auto batch = std::make_shared<std::vector<ChunkPtr>>(inFlight_);
    auto rest = std::make_shared<std::vector<iovec>>(std::move(iov));
    asio::post(service_.socketContext(), [self, batch, rest] {
      if (!self->socket_.is_open()) return;
      std::vector<asio::const_buffer> buffers;
      buffers.reserve(rest->size());
      for (const auto& v : *rest) buffers.emplace_back(v.iov_base, v.iov_len);
      asio::async_write(
          self->socket_, buffers, [self, batch](boost::system::error_code ec, size_t) {
            if (!self->socket_.is_open()) return;
            self->toQueue([batch, ec](KSTNProxyConnection& c) { c.writeCompleted(*batch, ec); });
          });
    });
    return;
  }
}

void KSTNProxyConnection::writeCompleted(const std::vector<ChunkPtr>& batch,
                                         boost::system::error_code ec) {
  if (closed_) return;
  if (ec) {
    socketFailed(ec.message());
    return;
  }
  // Compares the chunk pointers, so a completion that does not belong to the batch in flight
  // changes nothing.
  if (batch != inFlight_) return;
  batchSent();
  send();
}

// Sent means taken over by the system's socket buffer, not received by the renderer.
void KSTNProxyConnection::batchSent() {
  for (const auto& chunk : inFlight_) {
    if (chunk->type != KSTNProxyDataChunk::kBody) continue;
    totalBytesSent_ += chunk->data.size();
    intervalBytesSent_ += chunk->data.size();
  }
  if (localStallWarning_) {
    KSTNLog(this, "Sending data to the MediaRenderer is working again.");
    localStallWarning_ = false;
  }
  // Frees the chunks; when the last reference to a buffer goes, the backlog shrinks and a paused
  // download may resume.
  inFlight_.clear();
}

// Watches both directions over the last interval: bytes going to the renderer, bytes coming from
// the remote server, and whether the network thread still answers.
void KSTNProxyConnection::speedTick() {
  if (closed_) return;
  if (intervalBytesSent_ > 0) {
    intervalsWithoutSending_ = 0;
    if (localStalled_) KSTNLog(this, "Connection to the MediaRenderer is working again!");
    localStalled_ = false;
  } else if (++intervalsWithoutSending_ > 2) {  // "more than 2.5 intervals": the third
    if (!localStalled_) {
      KSTNLog(this, "There seems to be a problem with sending data to the MediaRenderer.");
      localStallWarning_ = true;
    }
    localStalled_ = true;
    // Does nothing while a write is in flight, as send() returns at once then.
    send();
  }

  // A finished or closing download is not stalled: there is nothing left to receive.
  const bool stalled = !finished_ && !shouldClose_ && requestArrived_ && !closed_ &&
                       !((intervalBytesReceived_ > 0 && headerSent_) || backlog_->isPaused());
  // The first stalled tick only warns and a second in a row restarts. The flag stays set, so each
  // further stalled tick spends another retry until bytes flow or none is left. A paused backlog
  // is no stall, since the silence is our own doing.
  if (stalled && internetStallWarning_) {
    restart();
  } else if (stalled) {
    KSTNLog(this, headerSent_ ? "There seems to be a problem downloading data from the remote "
                                "server!"
                              : "Didn't receive a response from the remote server. Still waiting.");
    internetStallWarning_ = true;
  } else if (internetStallWarning_) {
    KSTNLog(this, "Connection to the remote server is working again!");
    internetStallWarning_ = false;
  }

  // Divided by the interval's 2 seconds: 204800 bytes received are logged as 100.00 kB/s.
  KSTNLogf(this, "DL %.2fkB/s, UL %.2fkB/s [sent: %llu bytes, buffer: %llu bytes (%lu chunks)]",
           static_cast<double>(intervalBytesReceived_) / 1024 / 2,
           static_cast<double>(intervalBytesSent_) / 1024 / 2,
           static_cast<unsigned long long>(totalBytesSent_),
           static_cast<unsigned long long>(bytesQueued_),
           static_cast<unsigned long>(sendQueue_.size()));
  // Cleared last, after the stall tests and the log line have used them.
  intervalBytesReceived_ = 0;
  intervalBytesSent_ = 0;

  // The network thread must answer within one interval.
  if (watchdogState_ == 0) {
    // 0 is idle, 1 waits for an answer and 2 has reported a missing one. The question goes through
    // the network thread and back to the queue. State 2 is never left, so the message appears once
    // per connection.
    watchdogState_ = 1;
    std::weak_ptr<KSTNProxyConnection> weak = shared_from_this();
    asio::post(KSTNNetworking::networkContext(), [weak, queue = queue_] {
      queue->post([weak] {
        if (auto self = weak.lock(); self && self->watchdogState_ == 1) self->watchdogState_ = 0;
      });
    });
  } else if (watchdogState_ == 1) {
    KSTNLog(this, "Networking run loop didn't respond!");
    watchdogState_ = 2;
  }
}

// May be called from any thread, and only the first call counts. On the queue it closes before
// returning; from elsewhere the posted function keeps the connection alive until it has run.
void KSTNProxyConnection::close(const std::string& reason) {
  if (closing_.exchange(true)) return;
  auto self = shared_from_this();
  auto run = [self, reason] { self->doClose(reason); };
  if (queue_->isCurrent())
    run();
  else
    queue_->post(run);
}

void KSTNProxyConnection::doClose(const std::string& reason) {
  if (closed_) return;
  requestTimer_.cancel();
  speedStartTimer_.cancel();
  speedTimer_.cancel();
  if (load_) load_->cancel();
  load_.reset();
  // Makes events the cancelled download has already queued look outdated.
  ++loadNumber_;
  sendQueue_.clear();
  // Set on the queue before the socket thread closes the descriptor, so send() cannot write to a
  // number the system has since given to another socket.
  closed_ = true;
  // Closed, not freed: completions already queued for it still run, find it
  // closed and stop; it goes with the connection once the last has let go.
  auto self = shared_from_this();
  asio::post(service_.socketContext(), [self] {
    if (!self->socket_.is_open()) return;
    boost::system::error_code ec;
    // Done on the socket thread, where the pending reads and writes live. Closing ends them, and
    // with them the references they hold to this connection.
    self->socket_.shutdown(tcp::socket::shutdown_both, ec);
    self->socket_.close(ec);
  });
  // A reason noted where the trouble arose is more exact than the caller's, so it wins when there
  // is one.
  const std::string& why = closureReason_.empty() ? reason : closureReason_;
  if (!requestArrived_) {
    service_.repeatedLines().note(
        requestingHost_, "closed before its request",
        strprintf("Connection of %s closed before its request. Reason: %s", requestingHost_.c_str(),
                  why.c_str()));
    return;
  }
  noteLine("connection closed",
           strprintf("Connection closed. Reason: %s. Downloaded: %llu bytes, uploaded: %llu bytes",
                     why.c_str(), static_cast<unsigned long long>(filePosition_),
                     static_cast<unsigned long long>(totalBytesSent_)));
}

}  // namespace kst
