/*
 * Runs the listening side of the media proxy and keeps the two sets of state behind it: contexts,
 * looked up by token, and open connections. start() binds a port and gives the io_context its own
 * thread, where accept() takes newcomers one at a time, applies the admission rule and opens those
 * let in. createContextForMediaItem() registers an item under a random token and contextForToken()
 * turns that token back into the context. Three mutexes split the shared state: the table's for
 * contexts, connectionsMutex for connections, and mutex for address and settings. stop() must go
 * in order: bar newcomers, close connections, drain the connection queue, then end the thread.
 */
#include "KSTNDLNA/Server/KSTNProxyService.h"

#include <algorithm>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <cctype>
#include <thread>

#include "KSTNCommon/ConnectionAdmission.h"
#include "KSTNCommon/KSTNLog.h"
#include "KSTNCommon/KSTNNetworking.h"
#include "KSTNCommon/KSTNNotifications.h"
#include "KSTNCommon/LogThrottle.h"
#include "KSTNDLNA/Server/KSTNProxyConnection.h"
#include "KSTNModel/KSTNStartingTVs.h"
#include "platform/EventLoop.h"
#include "platform/NotificationCenter.h"
#include "platform/SecureRandom.h"
#include "platform/StringFormat.h"
#include "platform/Thread.h"

namespace kst {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

// ---- chunks ----

std::shared_ptr<KSTNProxyDataChunk> KSTNProxyDataChunk::headerChunkWithData(SharedBytes data) {
  auto chunk = std::make_shared<KSTNProxyDataChunk>();
  chunk->data = std::move(data);
  chunk->type = kHeader;
  return chunk;
}

// Built through headerChunkWithData(), so both kinds start alike, with position 0; only the type
// is replaced.
std::shared_ptr<KSTNProxyDataChunk> KSTNProxyDataChunk::bodyChunkWithData(SharedBytes data) {
  auto chunk = headerChunkWithData(std::move(data));
  chunk->type = kBody;
  return chunk;
}

std::string KSTNProxyDataChunk::description() const {
  // The last offset is inclusive: 50 bytes at position 100 read as 100-149. An empty chunk shows
  // its position twice, since subtracting 1 at position 0 would wrap around to the largest 64-bit
  // number.
  const uint64_t last = data.empty() ? position : position + data.size() - 1;
  return strprintf("[chunk %llu-%llu]", static_cast<unsigned long long>(position),
                   static_cast<unsigned long long>(last));
}

// ---- contexts ----

KSTNProxyContext::KSTNProxyContext(std::string token, std::shared_ptr<KSTNMediaItem> item,
                                   std::weak_ptr<KSTNProxyContextTable> table)
    : token_(std::move(token)),
      url_(item ? item->uri().value_or("") : std::string()),
      applicationType_(item ? item->appType() : KSTNAppTypeGeneric),
      mediaItem_(std::move(item)),
      table_(std::move(table)) {}

// The table is held weakly, so a context that outlives the service finds no table and has nothing
// to remove. The destructor takes the table's mutex, so whoever drops the last reference to a
// context must not be holding that mutex.
KSTNProxyContext::~KSTNProxyContext() {
  if (auto table = table_.lock()) {
    std::lock_guard lock(table->mutex);
    auto it = table->byToken.find(token_);
    // This context's own weak entry has already expired by the time its destructor runs. An entry
    // that still locks belongs to another context under the same token and stays.
    if (it != table->byToken.end() && it->second.expired()) table->byToken.erase(it);
  }
}

// Returns a shared copy made under the lock, so the caller's device stays alive even if another
// thread sets a new one meanwhile.
std::shared_ptr<KSTNRendererDevice> KSTNProxyContext::requestingRendererDevice() const {
  std::lock_guard lock(mutex_);
  return requestingRendererDevice_;
}

void KSTNProxyContext::setRequestingRendererDevice(std::shared_ptr<KSTNRendererDevice> device) {
  std::lock_guard lock(mutex_);
  requestingRendererDevice_ = std::move(device);
}

// ---- service ----

namespace {

// The throttle's intervals run on the proxy's clock: a test's clock has a
// queue of its own for them.
LogThrottle makeLines(const KSTNProxyService* owner, Executor* timers) {
  if (!timers) return LogThrottle(owner);
  return LogThrottle(
      [sender = LogSender(owner)](const std::string& line) { KSTNLog(sender, line); }, {}, *timers);
}

}  // namespace

// The order of the members is part of the design: they are built from top to bottom and destroyed
// from bottom to top. lineTimers comes before lines, because makeLines() is handed its pointer and
// the throttle goes on using that queue.
struct KSTNProxyService::Impl {
  Impl(Clock& clock, const KSTNProxyService* owner)
      : lineTimers(clock.isManual() ? std::make_unique<SerialQueue>("kst-proxy-lines", clock)
                                    : nullptr),
        lines(makeLines(owner, lineTimers.get())),
        connectionQueue(std::make_shared<SerialQueue>("com.kestrovia.proxyconnection", clock)) {}

  std::unique_ptr<SerialQueue> lineTimers;  // on a test's clock only
  // Early, so it goes late: the connections' closing lines reach it to the end.
  LogThrottle lines;

  // The only lasting strong reference to the table; contexts keep weak ones.
  std::shared_ptr<KSTNProxyContextTable> table = std::make_shared<KSTNProxyContextTable>();
  // What keeps a context alive after its maker lets go, since byToken holds weak references only.
  // Oldest first, at most kContextPoolSize once an insertion is done.
  std::deque<std::shared_ptr<KSTNProxyContext>> pool;  // under table->mutex

  // Accepting and socket I/O ("com.kestrovia.proxy").
  asio::io_context io;
  // Keeps io.run() from returning while no socket operation is pending. stop() resets it so that
  // the thread can finish.
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work;
  // Filled by start() before the socket thread exists, used on that thread while it runs, and
  // emptied by stop() after the join.
  std::optional<tcp::acceptor> acceptor;
  std::thread ioThread;
  bool accepting = false;  // under connectionsMutex

  // Declared after io: destroyed first, so connections its tasks still hold
  // close their sockets while the io_context exists.
  std::shared_ptr<SerialQueue> connectionQueue;

  // Guards connections and accepting together, so a newcomer is either in the list before stop()
  // empties it or turned away.
  mutable std::mutex connectionsMutex;
  std::vector<std::shared_ptr<KSTNProxyConnection>> connections;

  mutable std::mutex mutex;  // address, port, test settings
  std::string ip;
  uint16_t port = kFirstPort;
  uint16_t firstPort = kFirstPort, portLimit = kPortLimit;
  std::string listenAddress = "0.0.0.0";
  std::vector<std::string> allowed;
  std::function<void()> stopHook;
};

KSTNProxyService& KSTNProxyService::sharedInstance() {
  // Created once, never destroyed: connections may outlive any owner's scope.
  static KSTNProxyService* instance = new KSTNProxyService();
  return *instance;
}

KSTNProxyService::KSTNProxyService(Clock& clock) : impl_(std::make_unique<Impl>(clock, this)) {}

LogThrottle& KSTNProxyService::repeatedLines() { return impl_->lines; }

// stop() returns at once if the proxy isn't running, so the queue is stopped here in either case,
// before Impl's members go.
KSTNProxyService::~KSTNProxyService() {
  stop();
  impl_->connectionQueue->stop();
}

// A second call while running changes nothing and returns true. On failure the observer is taken
// out again, so a later call can start afresh.
bool KSTNProxyService::start() {
  if (running_) {
    KSTNLog(this, "Proxy already running.");
    return true;
  }
  // Having no Wi-Fi address doesn't prevent the start: the IP stays empty until an address change
  // brings one through didReceiveNotification().
  const std::string ip = KSTNNetworking::instance().wifiIPAddress().value_or("");
  {
    std::lock_guard lock(impl_->mutex);
    impl_->ip = ip;
  }
  KSTNLogf(this, "Proxy IP is: %s", ip.c_str());
  KSTNNotifications::RegisterObserver(
      this, KSTNNetworking::kAddressChangedNotification,
      [this](const Notification& notification) { didReceiveNotification(notification); });

  uint16_t first, limit;
  std::string address;
  {
    // Copied out so that the mutex is free during the binding below, which locks it again to store
    // the port; std::mutex can't be locked twice by one thread.
    std::lock_guard lock(impl_->mutex);
    first = impl_->firstPort;
    limit = impl_->portLimit;
    address = impl_->listenAddress;
  }
  boost::system::error_code ec;
  // An address that doesn't parse sets ec, which keeps the loop from running at all, and start()
  // fails as if no port had been free.
  const auto listenOn = asio::ip::make_address(address, ec);
  // A first port of 0 tries once, for any free port.
  const uint32_t end = first == 0 ? 1 : limit;
  // With first 8081 and limit 8091 this tries 8081 to 8090. With first 0 the end is 1, so there is
  // one pass, in which the system picks the port. A limit at or below a nonzero first tries
  // nothing and fails.
  for (uint32_t port = first; !ec && port < end; ++port) {
    // A new acceptor for each port: one that fails partway is closed as it leaves the loop body.
    // Each step below runs only if the one before it succeeded.
    tcp::acceptor acceptor(impl_->io);
    const tcp::endpoint endpoint(listenOn, static_cast<uint16_t>(port));
    boost::system::error_code bindError;
    acceptor.open(endpoint.protocol(), bindError);
    if (!bindError) acceptor.set_option(tcp::acceptor::reuse_address(true), bindError);
    if (!bindError) acceptor.bind(endpoint, bindError);
    if (!bindError) acceptor.listen(asio::socket_base::max_listen_connections, bindError);
    if (bindError) continue;
    {
      std::lock_guard lock(impl_->mutex);
      // Asked of the socket rather than copied from the loop, because a bind to port 0 gets its
      // real number from the system.
      impl_->port = acceptor.local_endpoint().port();
    }
    impl_->acceptor.emplace(std::move(acceptor));
    running_ = true;
    break;
  }
  if (!running_) {
    KSTNLog(this, "ERROR: Proxy couldn't start!");
    KSTNNotifications::UnregisterObserver(this);
    return false;
  }
  {
    std::lock_guard lock(impl_->connectionsMutex);
    // Set before accept() is first posted; otherwise the first newcomer would be dropped and
    // accept() would not listen again.
    impl_->accepting = true;
  }
  // After an earlier stop() the io_context ran out of work and is marked stopped. Without
  // restart() the next run() would return at once.
  impl_->io.restart();
  // Must be in place before the thread calls run(), which could otherwise find nothing to do and
  // return before accept() is posted.
  impl_->work.emplace(impl_->io.get_executor());
  impl_->ioThread = std::thread([this] {
    setCurrentThreadName("kst-proxy");
    impl_->io.run();
  });
  // Posted rather than called, so that the acceptor is worked on the socket thread from the start.
  asio::post(impl_->io, [this] { accept(); });
  KSTNLogf(this, "Proxy started on port: %lu", static_cast<unsigned long>(portNumber()));
  return true;
}

// Blocks until the socket thread has ended, so it must not be called on that thread. Does nothing
// when the proxy isn't running.
void KSTNProxyService::stop() {
  if (!running_) return;
  {
    // No newcomer from here on: one added while the others close would keep
    // its socket, and the socket thread, running.
    std::lock_guard lock(impl_->connectionsMutex);
    impl_->accepting = false;
  }
  closeAllConnections();
  // Each close runs on the connection queue and then closes its socket on
  // the socket thread: wait for the queue, then let the socket thread end
  // once the last completions of those sockets have run. What they hand to
  // the queue holds no connection.
  impl_->connectionQueue->sync([] {});
  if (impl_->stopHook) impl_->stopHook();
  // Closing the acceptor on its own thread ends the pending async_accept with operation_aborted,
  // so accept() isn't armed again. With the work guard gone too, run() returns once the remaining
  // handlers have finished.
  asio::post(impl_->io, [this] {
    boost::system::error_code ec;
    if (impl_->acceptor) impl_->acceptor->close(ec);
    impl_->work.reset();
  });
  // Only after the join may this thread touch the acceptor, since no handler can be using it any
  // more.
  impl_->ioThread.join();
  impl_->acceptor.reset();
  running_ = false;
  KSTNNotifications::UnregisterObserver(this);
  KSTNLog(this, "Proxy stopped");
}

// Keeps one async_accept pending at a time: the handler deals with one newcomer and then calls
// accept() again. Runs on the socket thread.
void KSTNProxyService::accept() {
  if (!impl_->acceptor || !impl_->acceptor->is_open()) return;
  impl_->acceptor->async_accept([this](boost::system::error_code ec, tcp::socket socket) {
    // These cases end the chain for good. Any other accept error skips only the connection work
    // and goes on to listen again.
    if (ec == asio::error::operation_aborted || !impl_->acceptor || !impl_->acceptor->is_open())
      return;
    if (!ec) {
      auto connection = std::make_shared<KSTNProxyConnection>(std::move(socket), *this);
      const std::string& host = connection->requestingHost();
      bool admitted = false;
      std::shared_ptr<KSTNProxyConnection> evicted;
      // Gathered before connectionsMutex is taken, so that the table's mutex is never locked
      // inside it here.
      const auto served = servedHosts();
      auto isServed = [&](const std::string& h) {
        // An empty host never counts as served, even if a renderer reports an empty host as well.
        return !h.empty() && std::find(served.begin(), served.end(), h) != served.end();
      };
      {
        std::lock_guard lock(impl_->connectionsMutex);
        // A stop is under way: the newcomer goes unopened, with its socket.
        if (!impl_->accepting) return;
        std::vector<HeldConnection> held;
        // Maps positions in held back to positions in connections, as closed ones are skipped.
        // With connections [closed, A, B], held is [A, B] and at is [1, 2], so an answer to evict
        // 1 means connections[2], which is B.
        std::vector<size_t> at;
        for (size_t i = 0; i < impl_->connections.size(); ++i) {
          const auto& c = impl_->connections[i];
          // A closed connection can stay listed until closeProxyConnection() removes it; it must
          // not use up a place or be picked for eviction.
          if (c->isClosed()) continue;
          held.push_back(
              {c->requestingHost(), isServed(c->requestingHost()), c->awaitingRequestSince()});
          at.push_back(i);
        }
        const auto answer =
            admitConnection({kMaxConnections, kReservedForServed, kMaxConnectionsPerHost}, held,
                            host, isServed(host));
        if (answer.admitted()) {
          if (answer.evict) evicted = impl_->connections[at[*answer.evict]];
          // Added under the same lock as the decision, so the list can't change in between. An
          // evicted connection stays listed beside it until closeProxyConnection() below.
          impl_->connections.push_back(connection);
          admitted = true;
        }
        // Closed before the lock lets a stop by, so the stop's wait for the
        // connection queue finds these closes there.
        if (evicted) evicted->close();
        if (!admitted) connection->close("Too many connections");
      }
      if (evicted) {
        impl_->lines.note(host, "making room",
                          strprintf("Closing a waiting proxy connection of %s to make room for %s",
                                    evicted->requestingHost().c_str(), host.c_str()));
        // Called only after the lock is released, because it locks connectionsMutex itself to take
        // the connection off the list.
        closeProxyConnection(evicted);
      }
      if (admitted) {
        impl_->lines.note(host, "connected",
                          "[KSTNProxyService] new proxy connection from: " + host);
        // The connection gets its URL before open() lets it begin work.
        connection->setProxyURL(URLString());
        connection->open();
      } else {
        impl_->lines.note(host, "refused",
                          strprintf("Too many proxy connections from %s: closed", host.c_str()));
      }
    }
    accept();
  });
}

// The hosts that admission favours: TVs being started, the current renderer and the renderers of
// pooled contexts. A host may appear more than once, which doesn't matter to the search in
// accept().
std::vector<std::string> KSTNProxyService::servedHosts() const {
  std::vector<std::string> hosts = KSTNStartingTVs::hosts();
  if (auto current = KSTNRendererDevice::currentDevice())
    if (auto h = current->host()) hosts.push_back(*h);
  // Declared outside the lock on purpose: if the pool drops a context meanwhile, this copy may be
  // the last reference, and its destructor needs the table's mutex.
  std::vector<std::shared_ptr<KSTNProxyContext>> live;
  {
    std::lock_guard lock(impl_->table->mutex);
    live.assign(impl_->pool.begin(), impl_->pool.end());
  }
  for (const auto& context : live)
    if (auto device = context->requestingRendererDevice())
      if (auto h = device->host()) hosts.push_back(*h);
  return hosts;
}

std::string KSTNProxyService::IP() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->ip;
}

uint16_t KSTNProxyService::portNumber() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->port;
}

std::string KSTNProxyService::URLString() const {
  std::lock_guard lock(impl_->mutex);
  // Address and port are read under one lock, so the URL never mixes an old address with a new
  // port.
  return strprintf("http://%s:%lu", impl_->ip.c_str(), static_cast<unsigned long>(impl_->port));
}

namespace {

// The extension of a file name as it may appear in a URL path: letters and
// digits only; anything else gives no extension.
std::string safeExtension(const std::string& filename) {
  const size_t slash = filename.find_last_of('/');
  const std::string name = slash == std::string::npos ? filename : filename.substr(slash + 1);
  const size_t dot = name.rfind('.');
  // No extension for a name without a dot, one whose only dot comes first (".hidden"), or one
  // ending in a dot ("clip.").
  if (dot == std::string::npos || dot == 0 || dot + 1 >= name.size()) return {};
  std::string ext = name.substr(dot + 1);
  const size_t query = ext.find_first_of("?#;");
  // Cuts off what a URL carries after the name: "film.mp4?x=1" first gives "mp4?x=1" and then
  // "mp4".
  if (query != std::string::npos) ext.resize(query);
  if (ext.empty() || ext.size() > 10) return {};
  // The cast matters: isalnum() is undefined for negative values, which bytes above 127 become
  // where char is signed.
  for (char c : ext)
    if (!std::isalnum(static_cast<unsigned char>(c))) return {};
  return ext;
}

}  // namespace

std::shared_ptr<KSTNProxyContext> KSTNProxyService::createContextForMediaItem(
    std::shared_ptr<KSTNMediaItem> item) {
  if (!item) return nullptr;
  // Unguessable: 32 random hexadecimal digits, so two contexts for one URI differ too.
  std::string token = secureRandomHex(32);
  const std::string ext = safeExtension(item->filename().value_or(""));
  // The extension becomes part of the token, so a lookup must give the digits and the extension
  // together.
  if (!ext.empty()) token += "." + ext;

  auto context = std::make_shared<KSTNProxyContext>(token, std::move(item), impl_->table);
  // Fixed with the address and port of this moment; a later address change doesn't rewrite it.
  context->setProxyURL(strprintf("%s/%s/%s", URLString().c_str(), "proxy", token.c_str()));
  std::shared_ptr<KSTNProxyContext> dropped;
  {
    std::lock_guard lock(impl_->table->mutex);
    impl_->table->byToken[token] = context;
    impl_->pool.push_back(context);
    // With a pool size of 20, the 21st context pushes out the oldest. Its token goes on resolving
    // while someone else still holds that context.
    if (impl_->pool.size() > kContextPoolSize) {
      // Released outside the lock: its destructor takes the lock to remove its token.
      dropped = std::move(impl_->pool.front());
      impl_->pool.pop_front();
    }
  }
  return context;
}

std::shared_ptr<KSTNProxyContext> KSTNProxyService::contextForToken(
    const std::string& token) const {
  std::lock_guard lock(impl_->table->mutex);
  auto it = impl_->table->byToken.find(token);
  // Null for an unknown token, and also for a context whose last reference is gone but whose
  // destructor hasn't erased the entry yet. A context returned is kept alive by the caller's
  // reference.
  return it == impl_->table->byToken.end() ? nullptr : it->second.lock();
}

void KSTNProxyService::closeAllConnections() {
  std::vector<std::shared_ptr<KSTNProxyConnection>> all;
  {
    std::lock_guard lock(impl_->connectionsMutex);
    // The swap empties the list in one step, and the closes then run without the lock. A later
    // closeProxyConnection() for one of these finds nothing left to erase.
    all.swap(impl_->connections);
  }
  for (const auto& c : all) c->close("All connections closed");
}

// Hosts are compared as exact strings. Matches leave the list under the lock and are closed after
// it is released.
void KSTNProxyService::closeAllConnectionsFromHost(const std::string& host) {
  std::vector<std::shared_ptr<KSTNProxyConnection>> matching;
  {
    std::lock_guard lock(impl_->connectionsMutex);
    auto& list = impl_->connections;
    for (auto it = list.begin(); it != list.end();) {
      if ((*it)->requestingHost() == host) {
        matching.push_back(*it);
        it = list.erase(it);
      } else {
        ++it;
      }
    }
  }
  for (const auto& c : matching) c->close("Connections from " + host + " closed");
}

// Closes first, then removes. Erasing a connection that is no longer listed has no effect, and
// open counts those left after the removal.
void KSTNProxyService::closeProxyConnection(
    const std::shared_ptr<KSTNProxyConnection>& connection) {
  if (!connection) return;
  connection->close();
  size_t open = 0;
  {
    std::lock_guard lock(impl_->connectionsMutex);
    auto& list = impl_->connections;
    std::erase(list, connection);
    open = list.size();
  }
  // One that never had its request is counted by its own closing line.
  if (connection->awaitingRequestSince() == 0)
    impl_->lines.note(
        connection->requestingHost(), "closed",
        strprintf("Proxy connection closed: %s (open connections: %lu)",
                  connection->requestingHost().c_str(), static_cast<unsigned long>(open)));
}

std::vector<std::shared_ptr<KSTNProxyConnection>> KSTNProxyService::connections() const {
  std::lock_guard lock(impl_->connectionsMutex);
  return impl_->connections;
}

void KSTNProxyService::didReceiveNotification(const Notification& notification) {
  if (notification.name != KSTNNetworking::kAddressChangedNotification) return;
  // Looked up before locking, so that readers of the address don't wait for the query. An address
  // that is gone leaves the IP empty.
  const std::string ip = KSTNNetworking::instance().wifiIPAddress().value_or("");
  std::lock_guard lock(impl_->mutex);
  impl_->ip = ip;
}

std::optional<std::string> KSTNProxyService::mangledUrlForRealUrl(const std::string& url) const {
  (void)url;
  KSTNLog(this, "The generic proxy form is not offered");
  return std::nullopt;
}

std::shared_ptr<EventLoop> KSTNProxyService::connectionQueue() { return impl_->connectionQueue; }

asio::io_context& KSTNProxyService::socketContext() { return impl_->io; }

std::vector<std::string> KSTNProxyService::allowedDestinations() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->allowed;
}

// The new range is used by the next start(); a running proxy keeps its socket and its port.
void KSTNProxyService::setPortRange(uint16_t first, uint16_t limit) {
  std::lock_guard lock(impl_->mutex);
  impl_->firstPort = first;
  impl_->portLimit = limit;
  // Before a start, portNumber() shows the first port to be tried. With 0 the real port isn't
  // known yet, so the previous number stays.
  if (!running_) impl_->port = first ? first : impl_->port;
}

// Kept as text until the next start() parses it, so a malformed address shows up there as a failed
// start.
void KSTNProxyService::setListenAddress(std::string address) {
  std::lock_guard lock(impl_->mutex);
  impl_->listenAddress = std::move(address);
}

void KSTNProxyService::setStopHook(std::function<void()> hook) {
  impl_->stopHook = std::move(hook);
}

// Replaces the whole list. allowedDestinations() hands out copies, so a copy taken earlier doesn't
// change.
void KSTNProxyService::setAllowedDestinations(std::vector<std::string> destinations) {
  std::lock_guard lock(impl_->mutex);
  impl_->allowed = std::move(destinations);
}

}  // namespace kst
