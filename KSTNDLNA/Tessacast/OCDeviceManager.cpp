/*
 * Runs one TLS connection to a Cast receiver and routes text messages between it and the
 * registered channels. connect() queues openConnection, which goes through TCP connect and
 * handshake, announces itself, then keeps one read outstanding. Received bytes pass through the
 * frame reader to deliverFrame, which picks a channel by namespace. Outgoing messages are framed,
 * queued on the current Connection and written one at a time by writeNext. Socket state is touched
 * on the strand without a lock, while the channel table and the delegate are guarded by mutex_,
 * which is released before any channel or delegate is called.
 */
#include "KSTNDLNA/Tessacast/OCDeviceManager.h"

#include <openssl/ssl.h>

#include <array>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/write.hpp>
#include <cassert>
#include <deque>
#include <future>
#include <nlohmann/json.hpp>

#include "KSTNCommon/KSTNLog.h"
#include "KSTNCommon/KSTNNetworking.h"
#include "KSTNDLNA/Tessacast/OCCastFraming.h"

namespace kst {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

// One TLS connection; a later connect() makes a new one, so the handlers of
// an old one find it is no longer current and stop.
struct OCDeviceManager::Connection {
  explicit Connection(asio::io_context& context)
      : tls(asio::ssl::context::tls_client), stream(context, makeContext(tls)) {}

  // Hands back the context it was given, so the settings are applied inside the initializer list,
  // before the stream creates its SSL object. That object copies its settings from the context
  // when it is made, so changing them later would not reach it.
  static asio::ssl::context& makeContext(asio::ssl::context& tls) {
    SSL_CTX_set_min_proto_version(tls.native_handle(), TLS1_2_VERSION);
    // Receivers present self-signed certificates that they rotate: nothing to verify against.
    tls.set_verify_mode(asio::ssl::verify_none);
    return tls;
  }

  // Must stay declared before stream: members are built in this order, and stream is constructed
  // from this context.
  asio::ssl::context tls;
  asio::ssl::stream<tcp::socket> stream;
  cast::CastFrameReader reader;
  // One read hands over at most 16384 bytes, so a longer frame arrives over several reads. The
  // array has to outlive the pending read, which the c captured by the read handler ensures.
  std::array<uint8_t, 16 * 1024> readBuffer{};
  // Whole frames, oldest first. The front one is the buffer of the write in progress, and
  // push_back on a deque leaves references to existing elements valid, so more can be queued
  // meanwhile.
  std::deque<std::string> writes;
  // True while an async_write is outstanding. It keeps a second one from starting, since two
  // overlapping writes on one stream could mix their bytes.
  bool writing = false;
  bool open = false;  // handshake done and not closed
  // Set once and not cleared. Handlers that complete after the close test it and return.
  bool closed = false;
  // stopAll while messages were still queued: closed once they are written.
  bool closeWhenWritten = false;
};

std::shared_ptr<OCDeviceManager> OCDeviceManager::create(std::shared_ptr<OCDevice> device,
                                                         const std::string& clientPackageName) {
  return create(std::move(device), clientPackageName, KSTNNetworking::networkContext());
}

std::shared_ptr<OCDeviceManager> OCDeviceManager::create(std::shared_ptr<OCDevice> device,
                                                         const std::string&,
                                                         asio::io_context& context) {
  // The constructor is private, so make_shared cannot reach it. The manager must be owned by a
  // shared_ptr, because connect, stopAll and the sends call shared_from_this.
  return std::shared_ptr<OCDeviceManager>(new OCDeviceManager(std::move(device), context));
}

OCDeviceManager::OCDeviceManager(std::shared_ptr<OCDevice> device, asio::io_context& context)
    : device_(std::move(device)), context_(context), strand_(asio::make_strand(context)) {}

// Queued work and pending socket handlers hold a shared pointer to the manager, so this runs after
// the last of them is gone. An open connection, with its read outstanding, therefore keeps the
// manager alive until it is stopped or the stream ends.
OCDeviceManager::~OCDeviceManager() = default;

void OCDeviceManager::setDelegate(std::weak_ptr<OCDeviceManagerDelegate> delegate) {
  std::lock_guard lock(mutex_);
  delegate_ = std::move(delegate);
}

// Turns the weak pointer into a strong one under the lock and gives null when the delegate is
// gone. Callers use the result with the lock released, so the delegate can call back into methods
// that take mutex_.
std::shared_ptr<OCDeviceManagerDelegate> OCDeviceManager::delegate() const {
  std::lock_guard lock(mutex_);
  return delegate_.lock();
}

// post does not run the work inline, even when called on the strand. A send made from a channel
// callback therefore runs after the current handler has returned.
void OCDeviceManager::executeWork(std::function<void()> work) {
  assert(work);
  asio::post(strand_, std::move(work));
}

void OCDeviceManager::executeWorkAndWait(const std::function<void()>& work) {
  assert(work && !strand_.running_in_this_thread());
  std::promise<void> done;
  // Capturing by reference works because the caller's frame stays in place until the wait below
  // returns. Something must be running the io_context, or the wait does not end.
  asio::post(strand_, [&] {
    work();
    done.set_value();
  });
  done.get_future().wait();
}

void OCDeviceManager::connect() {
  executeWork([self = shared_from_this()] { self->openConnection(); });
}

// Runs on the strand. The previous connection is closed and replaced first, so its late handlers
// fail the comparison with current_ and do not touch the new one.
void OCDeviceManager::openConnection() {
  if (current_) closeConnection(current_);
  auto c = std::make_shared<Connection>(context_);
  current_ = c;
  boost::system::error_code ec;
  const auto address = asio::ip::make_address(device_ ? device_->ipAddress() : "", ec);
  // !device_ is tested before the port is read, so a null device stops here. The range check has
  // to precede the cast to 16 bits below: port 70000 would otherwise wrap to 4464. Only numeric
  // addresses get this far, as make_address does no name lookup.
  if (ec || !device_ || device_->servicePort() == 0 || device_->servicePort() > 65535) {
    KSTNLog(this, "Cast: no usable address for the receiver");
    streamError(c);
    return;
  }
  const tcp::endpoint endpoint(address, static_cast<uint16_t>(device_->servicePort()));
  // The handlers hold both the manager and the connection, so neither is destroyed while an
  // operation is pending. The stream was made on the plain io_context, so it is bind_executor that
  // puts its handlers on the strand.
  auto self = shared_from_this();
  c->stream.lowest_layer().async_connect(
      endpoint, asio::bind_executor(strand_, [self, c](const boost::system::error_code& error) {
        // Tested before the error: closing a socket makes its pending operation fail, and a
        // deliberate stop or reconnect would otherwise be reported to the delegate as a stream
        // error.
        if (c != self->current_ || c->closed) return;
        if (error) return self->streamError(c);
        c->stream.async_handshake(
            asio::ssl::stream_base::client,
            asio::bind_executor(self->strand_, [self, c](const boost::system::error_code& error) {
              if (c != self->current_ || c->closed) return;
              if (error) return self->streamError(c);
              // Set before the messages below are queued. Their work runs after this handler
              // returns, and sendTextMessage drops a message that finds either flag false.
              c->open = true;
              self->connected_ = true;
              // The heartbeat's PING is queued before CONNECT.
              self->prepareBaseChannels();
              self->sendTextMessage(R"({"type":"CONNECT"})", cast::kConnectionNamespace);
              if (auto d = self->delegate()) d->deviceManagerDidConnect(*self);
              // Reading starts after the delegate was told, so channels it adds in
              // deviceManagerDidConnect are in the table before the first frame is delivered.
              self->startRead(c);
            }));
      }));
}

// Starts one read; its handler feeds the bytes to the reader and calls this again. The loop ends
// when the connection is closed or replaced, on an error, or on an oversized frame.
void OCDeviceManager::startRead(const std::shared_ptr<Connection>& c) {
  auto self = shared_from_this();
  c->stream.async_read_some(
      asio::buffer(c->readBuffer),
      asio::bind_executor(strand_, [self, c](const boost::system::error_code& error, size_t n) {
        if (c != self->current_ || c->closed) return;
        if (error) {
          // A peer that drops TCP without the TLS closing message gives stream_truncated. It
          // counts as an ordinary end, like eof, so the delegate gets no Error; other read
          // failures go to streamError.
          if (error == asio::error::eof || error == asio::ssl::error::stream_truncated)
            return self->endOfStream(c);
          return self->streamError(c);
        }
        // The stream has no message boundaries: a read may complete no frame, one or several, and
        // the callback delivers them in turn.
        const auto status = c->reader.feed(
            c->readBuffer.data(), n, [&](std::string_view frame) { self->deliverFrame(frame); });
        if (c != self->current_ || c->closed) return;
        if (status == cast::CastFrameReader::Status::kTooLarge) {
          KSTNLogf(self.get(),
                   "Cast: a frame announces %u bytes, more than %u: closing the connection",
                   c->reader.announcedLength(), cast::kMaxFrameBytes);
          return self->endOfStream(c);
        }
        self->startRead(c);
      }));
}

void OCDeviceManager::deliverFrame(std::string_view bytes) {
  const auto message =
      cast::DecodeCastMessage(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
  // The lookup returns its own shared pointer and releases mutex_, so the channel stays alive if
  // another thread removes it now, and it may call addChannel or removeChannel while handling the
  // message.
  auto channel = channelForNamespace(message.ns);
  if (!channel) return;
  // A payload that is not UTF-8 is no text for a channel to read.
  if (!cast::IsValidUtf8(message.payloadUtf8)) return;
  channel->didReceiveTextMessage(message.payloadUtf8);
}

// Common end for a bad address, a failed connect, a failed handshake and a failed read. The
// delegate gets the same Error for these; the actual cause is not passed on.
void OCDeviceManager::streamError(const std::shared_ptr<Connection>& c) {
  // The socket is gone either way; `connected` stays until stopAll.
  closeConnection(c);
  if (auto d = delegate())
    d->deviceManager(*this, Error{kStreamErrorDomain, kStreamErrorCode, kStreamErrorMessage});
}

void OCDeviceManager::endOfStream(const std::shared_ptr<Connection>& c) {
  closeConnection(c);
  if (auto d = delegate()) d->deviceManager(*this, std::nullopt);
}

// Does nothing the second time. closed is set before the socket is shut, so handlers woken by the
// close see it. current_ keeps pointing at the closed connection, where open is false and sends
// are dropped. Socket errors are ignored because it may not have been connected yet.
void OCDeviceManager::closeConnection(const std::shared_ptr<Connection>& c) {
  if (c->closed) return;
  c->closed = true;
  c->open = false;
  c->writes.clear();
  boost::system::error_code ignored;
  c->stream.lowest_layer().shutdown(tcp::socket::shutdown_both, ignored);
  c->stream.lowest_layer().close(ignored);
}

void OCDeviceManager::stopAll() {
  executeWork([self = shared_from_this()] {
    auto c = self->current_;
    self->connected_ = false;
    if (!c) return;
    // What was sent before the stop (a disconnect's STOP) still leaves.
    if (c->open && c->writing && !c->writes.empty()) {
      // connected_ is already false, so no further message joins the queue and it can only shrink.
      // With three frames left, writeNext sends them in turn and closes when it finds the queue
      // empty. A connect() that runs before then closes at once and drops the rest.
      c->closeWhenWritten = true;
      return;
    }
    self->closeConnection(c);
  });
}

// stopAll only queues its work, so connected() may still be true and the socket open while the
// delegate is being called.
void OCDeviceManager::disconnect() {
  stopAll();
  if (auto d = delegate()) d->deviceManagerDidDisconnectWithError(*this, std::nullopt);
}

bool OCDeviceManager::sendTextMessage(const std::string& message, const std::string& ns) {
  return sendTextMessage(message, ns, cast::kDefaultSourceId, cast::kDefaultDestinationId);
}

bool OCDeviceManager::sendTextMessage(const std::string& message, const std::string& ns,
                                      const std::string& sourceId,
                                      const std::string& destinationId) {
  // The strings are copied into the work, as the caller's may be gone when it runs.
  executeWork([self = shared_from_this(), message, ns, sourceId, destinationId] {
    auto c = self->current_;
    // connected_ stays true from an earlier connection until stopAll, so open is needed too:
    // during a reconnect's handshake the first is true and the second false.
    if (!self->connected_ || !c || !c->open) return;
    c->writes.push_back(
        cast::FrameCastMessage(cast::EncodeCastMessage(sourceId, destinationId, ns, message)));
    // With a write in progress, its handler picks the new frame up.
    if (!c->writing) self->writeNext(c);
  });
  return true;
}

// Sends the front frame, then calls itself from the handler until the queue is empty. For A and B
// queued together: A is written and popped, B is written and popped, and the third call clears
// writing and closes if a stop was waiting.
void OCDeviceManager::writeNext(const std::shared_ptr<Connection>& c) {
  if (c->writes.empty() || c->closed) {
    c->writing = false;
    if (c->closeWhenWritten) closeConnection(c);
    return;
  }
  c->writing = true;
  auto self = shared_from_this();
  // async_write: the whole frame goes out, however the socket takes it.
  asio::async_write(
      c->stream, asio::buffer(c->writes.front()),
      asio::bind_executor(strand_, [self, c](const boost::system::error_code& error, size_t) {
        // closeConnection has emptied the queue by now, and pop_front on an empty deque is
        // undefined.
        if (c->closed) return;
        if (error) {
          // The read side reports the broken stream.
          c->writing = false;
          c->writes.clear();
          // A waiting stop would not see the queue drain through writeNext after an error, so it
          // is completed here.
          if (c->closeWhenWritten) self->closeConnection(c);
          return;
        }
        c->writes.pop_front();
        self->writeNext(c);
      }));
}

// emplace leaves an existing entry alone, so the first channel of a namespace keeps its place.
bool OCDeviceManager::addChannel(const std::shared_ptr<OCCastChannel>& channel) {
  if (!channel) return false;
  {
    std::lock_guard lock(mutex_);
    if (!channels_.emplace(channel->protocolNamespace(), channel).second) return false;
  }
  // The manager is set before didConnect so that the channel can already send from there. It gets
  // a weak pointer, since the manager owns its channels and a strong one back would form a cycle.
  channel->setDeviceManager(weak_from_this());
  channel->didConnect();
  return true;
}

// Looks up by namespace, so the channel that is told is the one the table held, which need not be
// the object passed in.
bool OCDeviceManager::removeChannel(const std::shared_ptr<OCCastChannel>& channel) {
  if (!channel) return false;
  std::shared_ptr<OCCastChannel> removed;
  {
    std::lock_guard lock(mutex_);
    auto it = channels_.find(channel->protocolNamespace());
    if (it == channels_.end()) return false;
    removed = std::move(it->second);
    channels_.erase(it);
  }
  // The reverse of addChannel: the link to the manager is cleared last, so the channel still has
  // it in didDisconnect.
  removed->didDisconnect();
  removed->setDeviceManager({});
  return true;
}

std::shared_ptr<OCCastChannel> OCDeviceManager::channelForNamespace(const std::string& ns) const {
  std::lock_guard lock(mutex_);
  auto it = channels_.find(ns);
  return it == channels_.end() ? nullptr : it->second;
}

// Closing a connection does not empty the table. On a later connect an earlier heartbeat channel
// that was not removed keeps its place, and the new one is refused.
void OCDeviceManager::prepareBaseChannels() { addChannel(std::make_shared<OCHeartbeatChannel>()); }

// prepareBaseChannels does not register the receiver channel; until someone adds one, the commands
// below answer false.
bool OCDeviceManager::sendOnReceiverChannel(const std::string& text) {
  auto receiver = channelForNamespace(cast::kReceiverNamespace);
  if (!receiver) return false;
  return receiver->sendTextMessage(text);
}

namespace {
// Takes the next number of the heartbeat channel's counter. An empty result means that channel is
// missing, which the callers turn into false.
std::optional<int64_t> heartbeatRequestId(const OCDeviceManager& manager) {
  auto heartbeat = manager.channelForNamespace(cast::kHeartbeatNamespace);
  if (!heartbeat) return std::nullopt;
  return heartbeat->generateRequestID();
}
}  // namespace

// True means that the message was handed to the receiver channel, not that the application
// started. The id is used up even when there is no receiver channel.
bool OCDeviceManager::launchApplication(const std::string& applicationId) {
  const auto id = heartbeatRequestId(*this);
  if (!id) return false;
  const auto text = cast::WriteJson({{"type", "LAUNCH"},
                                     {"appId", applicationId},
                                     {"parameters", {{"relaunchIfRunning", 0}}},
                                     {"requestId", *id}});
  return text && sendOnReceiverChannel(*text);
}

bool OCDeviceManager::launchApplication(const std::string&, bool) { return false; }
bool OCDeviceManager::joinApplication(const std::string&) { return false; }
bool OCDeviceManager::joinApplication(const std::string&, const std::string&) { return false; }
bool OCDeviceManager::leaveApplication() { return false; }

// Carries no session id, unlike stopApplicationWithSessionID, which names the session to stop.
bool OCDeviceManager::stopApplication() {
  const auto id = heartbeatRequestId(*this);
  if (!id) return false;
  const auto text = cast::WriteJson({{"type", "STOP"}, {"requestId", *id}});
  return text && sendOnReceiverChannel(*text);
}

bool OCDeviceManager::stopApplicationWithSessionID(const std::string& sessionId) {
  const auto id = heartbeatRequestId(*this);
  if (!id) return false;
  const auto text =
      cast::WriteJson({{"type", "STOP"}, {"sessionId", sessionId}, {"requestId", *id}});
  return text && sendOnReceiverChannel(*text);
}

// Sends the level alone, and setMuted the mute flag alone, so neither states a value for the
// other. There is no request id, so both work without the heartbeat channel. The level is passed
// on without clamping.
bool OCDeviceManager::setVolume(float level) {
  const auto text = cast::WriteJson({{"type", "SET_VOLUME"}, {"volume", {{"level", level}}}});
  return text && sendOnReceiverChannel(*text);
}

bool OCDeviceManager::setMuted(bool muted) {
  const auto text = cast::WriteJson({{"type", "SET_VOLUME"}, {"volume", {{"muted", muted}}}});
  return text && sendOnReceiverChannel(*text);
}

bool OCDeviceManager::requestDeviceStatus() {
  return sendOnReceiverChannel(R"({"type":"GET_STATUS"})");
}

}  // namespace kst
