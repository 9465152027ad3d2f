/*
 * Serves one wrapped remote URL, either from a finished text or from a running transfer. A
 * playlist is fetched and rewritten before create returns; other resources fill the queue from
 * network callbacks, which wake the connection to read. Both paths meet in the same fields, so the
 * reading methods need not know which one ran. The mutex guards those fields and is released
 * before the stream or the connection is called.
 */
#include "KSTNDLNA/Server/KSTNCCHLSProxyResponse.h"

#include <boost/url/parse.hpp>

#include "KSTNCommon/KSTNLog.h"
#include "KSTNCommon/KSTNNetworking.h"
#include "KSTNDLNA/Server/HLSm3u8Proxy.h"
#include "KSTNDLNA/Server/KSTNHLSClient.h"
#include "KSTNDLNA/Server/KSTNHLSPlaylist.h"
#include "KSTNDLNA/Server/KSTNHTTPConnection.h"
#include "platform/HttpClient.h"

namespace kst {

namespace {

// A literal address the destination rule refuses is refused before any
// fetch; a name is checked by the client once it resolves.
bool literalTargetRefused(const std::string& remote) {
  // A URL that does not parse counts as refused, so a failure here never leads to a fetch.
  auto parsed = boost::urls::parse_uri(remote);
  if (!parsed) return true;
  const auto type = parsed->host_type();
  if (type != boost::urls::host_type::ipv4 && type != boost::urls::host_type::ipv6) return false;
  std::string address = parsed->host_address();
  if (!address.empty() && address.front() == '[') address = address.substr(1, address.size() - 2);
  uint16_t port = parsed->port_number();
  // The rule is asked about a concrete port, so a URL without one gets its scheme's default: 443
  // for https, otherwise 80.
  if (!parsed->has_port()) port = parsed->scheme_id() == boost::urls::scheme::https ? 443 : 80;
  return !HttpClient::destinationAllowed(KSTNHLSClient::requestForURL(remote), address, port);
}

}  // namespace

std::shared_ptr<KSTNCCHLSProxyResponse> KSTNCCHLSProxyResponse::create(
    const std::string& uri, std::weak_ptr<KSTNHTTPConnection> connection,
    const std::string& serverURL) {
  // Both checks come before the response exists, so a refused URL starts no transfer and leaves
  // nothing to cancel.
  auto remote = HLSm3u8Proxy::decodeTORemoteURL(uri);
  if (!remote) {
    KSTNLog(nullptr, "Refusing an HLS wrapper URL that is not ours");
    return nullptr;
  }
  if (literalTargetRefused(*remote)) {
    KSTNLog(nullptr, "Refusing an HLS wrapper URL whose target is not allowed");
    return nullptr;
  }
  auto response = std::make_shared<KSTNCCHLSProxyResponse>();
  response->encodedURL_ = uri;
  response->connection_ = std::move(connection);
  if (HLSProxyDataProvider::isPlayListOrManifest(*remote))
    response->fetchPlaylist(*remote, serverURL);
  else
    response->streamResource(*remote);
  return response;
}

// Cancels a transfer still running when the last owner lets go. Callbacks hold only weak pointers,
// so from here on they find no response and stop.
KSTNCCHLSProxyResponse::~KSTNCCHLSProxyResponse() { connectionDidClose(); }

void KSTNCCHLSProxyResponse::fetchPlaylist(const std::string& remote,
                                           const std::string& serverURL) {
  // On the connection's own thread: only this request waits.
  HttpRequest request = KSTNHLSClient::requestForURL(remote);
  request.timeoutMs = kPlaylistTimeoutMs;
  request.maxResponseBytes = KSTNHLSPlaylist::kMaxBytes;
  auto answer = HttpClient::perform(request);
  // Taken only after the blocking fetch, so the other methods are not held up for the length of
  // the timeout.
  std::lock_guard lock(mutex_);
  // Set on failure as well: a 502 then has its head ready, length 0 and an empty queue, which
  // already counts as done.
  headReady_ = true;
  ended_ = true;
  if (!answer || !answer->isSuccess()) {
    KSTNLog(this, "The remote playlist could not be fetched");
    status_ = 502;
    length_ = 0;
    return;
  }
  std::string text = HLSm3u8Proxy::rewritePlaylist(answer->body, remote, serverURL);
  // The length is that of the rewritten text, since wrapping the URIs changes the remote size. It
  // is read before the text is moved away.
  length_ = text.size();
  queuedBytes_ = text.size();
  queued_.push_back(sharedBytesOf(std::move(text)));
}

void KSTNCCHLSProxyResponse::streamResource(const std::string& remote) {
  // The handlers must not own the response: it holds the stream, and a strong pointer would keep a
  // response alive after its connection dropped it. This needs an object already owned by a
  // shared_ptr, as create makes it.
  std::weak_ptr<KSTNCCHLSProxyResponse> weak = weak_from_this();
  auto wake = [weak] {
    auto self = weak.lock();
    if (!self) return;
    if (auto connection = self->connection_.lock())
      connection->responseHasAvailableData(self.get());
  };
  HttpStreamHandlers handlers;
  handlers.onHead = [weak, wake](const HttpResponse& head) {
    auto self = weak.lock();
    if (!self) return HttpStreamAction::Stop;
    {
      std::lock_guard lock(self->mutex_);
      self->headReady_ = true;
      if (!head.isSuccess()) {
        self->status_ = 502;
        self->length_ = 0;
        self->ended_ = true;
      } else if (auto length = head.header("Content-Length")) {
        // A length that does not parse leaves length_ empty, and the answer goes out chunked.
        try {
          self->length_ = std::stoull(*length);
        } catch (...) {
        }
      }
      // Judges the length the remote server announced, before any of the body is queued.
      if (self->length_ && *self->length_ > kMaxSegmentBytes) {
        self->status_ = 502;
        self->length_ = 0;
        self->ended_ = true;
      }
    }
    // Called outside the lock: mutex_ is not recursive, and a connection that reads from this
    // response on the same thread would block on it.
    wake();
    // ended_ is set here when the remote answer failed or was too large, so the transfer stops
    // instead of delivering a body nobody will read.
    std::lock_guard lock(self->mutex_);
    return self->ended_ ? HttpStreamAction::Stop : HttpStreamAction::Continue;
  };
  handlers.onData = [weak, wake](const char* data, size_t size) {
    auto self = weak.lock();
    if (!self) return HttpStreamAction::Stop;
    {
      std::lock_guard lock(self->mutex_);
      // Checked before the block is added, so the queue may pass the limit by up to one block. On
      // a pause the block is neither queued nor counted as skipped.
      if (self->queuedBytes_ >= kMaxQueuedBytes) {
        self->paused_ = true;
        return HttpStreamAction::Pause;
      }
      // With 1500 bytes to skip and blocks of 1000, the first is dropped whole, and the second
      // loses 500 and queues the other 500.
      size_t skip = static_cast<size_t>(std::min<uint64_t>(self->bytesToSkip_, size));
      self->bytesToSkip_ -= skip;
      if (size > skip) {
        self->queued_.push_back(SharedBytes::copyOf(data + skip, size - skip));
        self->queuedBytes_ += size - skip;
      }
    }
    wake();
    return HttpStreamAction::Continue;
  };
  handlers.onEnd = [weak, wake](std::optional<Error> error) {
    auto self = weak.lock();
    if (!self) return;
    {
      std::lock_guard lock(self->mutex_);
      // Only an error before the head can still change the status. Later the head may have been
      // sent, so the body just ends where it is.
      if (error && !self->headReady_) {
        self->status_ = 502;
        self->length_ = 0;
        if (error->code == HttpClient::kErrorDestinationRefused) self->status_ = 403;
      }
      self->headReady_ = true;
      self->ended_ = true;
    }
    wake();
  };
  auto stream = HttpClient::stream(KSTNNetworking::networkContext(),
                                   KSTNHLSClient::requestForURL(remote), std::move(handlers));
  std::lock_guard lock(mutex_);
  stream_ = std::move(stream);
}

uint64_t KSTNCCHLSProxyResponse::contentLength() {
  std::lock_guard lock(mutex_);
  return length_.value_or(kUnknownLength);
}

void KSTNCCHLSProxyResponse::setOffset(uint64_t offset) {
  std::lock_guard lock(mutex_);
  // A whole playlist is in the queue already: drop its first bytes.
  while (offset > 0 && !queued_.empty()) {
    // Whatever the queue cannot cover is left to onData: offset 5000 with 3000 bytes queued
    // empties the queue and leaves 2000 to skip.
    SharedBytes& front = queued_.front();
    const size_t n = static_cast<size_t>(std::min<uint64_t>(offset, front.size()));
    front = front.slice(n);
    queuedBytes_ -= n;
    offset -= n;
    if (front.empty()) queued_.pop_front();
  }
  bytesToSkip_ = offset;
}

std::optional<SharedBytes> KSTNCCHLSProxyResponse::readDataOfLength(size_t length) {
  std::shared_ptr<HttpStream> resume;
  std::optional<SharedBytes> out;
  {
    std::lock_guard lock(mutex_);
    // Empty means either that data is still to come or that the transfer has ended; isDone tells
    // the two apart.
    if (queued_.empty()) return std::nullopt;
    SharedBytes& front = queued_.front();
    // Hands out at most one queued block, even when length would cover several, so the counts
    // below use the size actually taken.
    out = front.slice(0, length);
    front = front.slice(out->size());
    if (front.empty()) queued_.pop_front();
    queuedBytes_ -= out->size();
    // Resumes below half the limit, 1 MiB of 2 MiB, not just under it, so the transfer does not
    // stop and start with every read.
    if (paused_ && queuedBytes_ < kMaxQueuedBytes / 2) {
      paused_ = false;
      resume = stream_;
    }
  }
  if (resume) resume->resume();
  return out;
}

bool KSTNCCHLSProxyResponse::isDone() {
  std::lock_guard lock(mutex_);
  // The end of the transfer is not enough: blocks that arrived before it may still wait to be
  // read.
  return ended_ && queued_.empty();
}

bool KSTNCCHLSProxyResponse::isChunked() {
  std::lock_guard lock(mutex_);
  return !length_.has_value();
}

int KSTNCCHLSProxyResponse::status() {
  std::lock_guard lock(mutex_);
  return status_;
}

bool KSTNCCHLSProxyResponse::delayResponeHeaders() {
  std::lock_guard lock(mutex_);
  return !headReady_;
}

void KSTNCCHLSProxyResponse::connectionDidClose() {
  std::shared_ptr<HttpStream> stream;
  {
    std::lock_guard lock(mutex_);
    connection_.reset();
    // Swapped out under the lock, so a second call, such as the destructor's, finds no stream and
    // cancels nothing.
    stream.swap(stream_);
  }
  if (stream) stream->cancel();
}

}  // namespace kst
