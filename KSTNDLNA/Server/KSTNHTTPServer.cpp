/*
 * Accepts TVs' connections, gives each one a thread of its own, and turns local file paths into
 * the URLs they can be fetched from. start() binds a port and runs one io_context on an accept
 * thread; every accepted socket passes through admit(), which asks the admission rule under the
 * registry's lock and may close another connection to make room. The registry keeps the open
 * connections apart from the number of running threads, because a connection leaves the map when
 * it dies while its thread may still be finishing. stop() therefore works in order: end accepting,
 * wake the connections, then wait for the thread count to reach zero.
 */
#include "KSTNDLNA/Server/KSTNHTTPServer.h"

#include <algorithm>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "KSTNCommon/AppDelegate.h"
#include "KSTNCommon/ConnectionAdmission.h"
#include "KSTNCommon/KSTNLog.h"
#include "KSTNCommon/KSTNNetworking.h"
#include "KSTNCommon/KSTNNotifications.h"
#include "KSTNCommon/KSTNStringUtils.h"
#include "KSTNDLNA/Server/KSTNHTTPConnection.h"
#include "KSTNDLNA/Server/KSTNHTTPServerEnvironment.h"
#include "KSTNDLNA/Server/KSTNPublishedFiles.h"
#include "KSTNModel/KSTNStartingTVs.h"
#include "platform/NotificationCenter.h"
#include "platform/Paths.h"
#include "platform/StringFormat.h"
#include "platform/Thread.h"

namespace kst {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace {

// Filled by position, so the order here has to follow the one ConnectionLimits expects.
constexpr ConnectionLimits kLimits{
    KSTNHTTPServer::kMaxConnections, KSTNHTTPServer::kReservedForServed,
    KSTNHTTPServer::kMaxConnectionsPerAddress, KSTNHTTPServer::kFloorBytesPerSec,
    KSTNHTTPServer::kFloorWindowNs};

// The open connections and their threads; shared with the connections so a
// connection ending after the server object is gone finds it still there.
struct ConnectionRegistry {
  // Guards both `connections` and `threads`, and is the mutex that `ended` waits with.
  std::mutex mutex;
  std::condition_variable ended;
  // Keyed by address so that connectionDidDie can erase an entry from the bare reference it
  // receives; the value keeps the connection alive until then.
  std::map<const KSTNHTTPConnection*, std::shared_ptr<KSTNHTTPConnection>> connections;
  // Raised in admit() before a thread starts and lowered as that thread's last act, so zero means
  // no connection code is still running.
  size_t threads = 0;
};

// Drops the root and the empty part a trailing slash leaves: "/srv/media/" and "/srv/media" both
// give "srv", "media". "." and ".." are kept, and URLForLocalPath() relies on seeing them.
std::vector<std::string> components(const std::filesystem::path& path) {
  std::vector<std::string> out;
  for (const auto& part : path) {
    const std::string s = part.string();
    if (!s.empty() && s != "/") out.push_back(s);
  }
  return out;
}

// The components of `path` after those of `base`, when base is a prefix of it.
std::optional<std::vector<std::string>> relativeComponents(const std::filesystem::path& path,
                                                           const std::filesystem::path& base) {
  // An empty base has no components and would count as a prefix of every path, so a missing
  // document root must match nothing.
  if (base.empty()) return std::nullopt;
  const auto p = components(path), b = components(base);
  if (b.size() > p.size()) return std::nullopt;
  // Whole components are compared, not characters: "/srv/media2/a" is not below "/srv/media".
  for (size_t i = 0; i < b.size(); ++i)
    if (p[i] != b[i]) return std::nullopt;
  // With base "/srv/media", "/srv/media/a/b.mp4" gives "a", "b.mp4". The base itself gives an
  // empty list, which is a match and differs from none.
  return std::vector<std::string>(p.begin() + static_cast<long>(b.size()), p.end());
}

}  // namespace

struct KSTNHTTPServer::Impl {
  std::shared_ptr<KSTNHTTPServerEnvironment> environment;
  std::shared_ptr<HTTPServerShared> shared = std::make_shared<HTTPServerShared>();
  // Shared with the detached connection threads, which still lock it after their connection has
  // gone.
  std::shared_ptr<ConnectionRegistry> registry = std::make_shared<ConnectionRegistry>();

  asio::io_context io;
  // Set by start() before the accept thread exists and reset by stop() after joining it; in
  // between only that thread touches it.
  std::optional<tcp::acceptor> acceptor;
  std::thread acceptThread;

  uint16_t firstPort = kFirstPort, portLimit = kPortLimit;
  mutable std::mutex mutex;  // port and url
  uint16_t port = kFirstPort;
  std::optional<std::string> url;
  // Under `mutex` too, like the port range above.
  bool running = false;

  // Keeps one accept outstanding and asks for the next after admitting, so admissions happen one
  // at a time on the accept thread. An error other than the abort costs only that socket. When it
  // does not ask again, io.run() is out of work and returns, which is what stop() joins on.
  void accept() {
    acceptor->async_accept([this](boost::system::error_code ec, tcp::socket socket) {
      // Closing the acceptor aborts a waiting accept; the is_open() test covers one that had
      // already succeeded when the close ran.
      if (ec == asio::error::operation_aborted || !acceptor || !acceptor->is_open()) return;
      if (!ec) admit(std::move(socket));
      accept();
    });
  }

  // The hosts whose connections keep the reserved share.
  std::vector<std::string> servedHosts() const {
    // Gathered anew for every newcomer, because the current TV changes. A host named twice does no
    // harm: the list is only searched.
    std::vector<std::string> hosts = KSTNStartingTVs::hosts();
    if (const auto current = environment->currentRendererDevice())
      if (auto host = current->host(); host && !host->empty()) hosts.push_back(*host);
    if (auto host = KSTNPublishedFiles::shared().host()) hosts.push_back(*host);
    return hosts;
  }

  // Whether a connection from `peer` may be added; may close one that gives
  // nothing to make room.
  bool makeRoomLocked(const std::string& peer) {
    const auto served = servedHosts();
    // A peer whose address could not be read has an empty host and never counts as served.
    auto isServed = [&](const std::string& host) {
      return !host.empty() && std::find(served.begin(), served.end(), host) != served.end();
    };
    // `open` and `held` are filled in step, so the index the admission rule answers with names the
    // same connection in both.
    std::vector<KSTNHTTPConnection*> open;
    std::vector<HeldConnection> held;
    for (auto& [key, c] : registry->connections) {
      // One that is dying takes no place in the count and cannot be picked for closing a second
      // time.
      if (c->isDead()) continue;  // closing already
      open.push_back(c.get());
      const auto rate = c->readerRate();
      held.push_back({c->peerHost(), isServed(c->peerHost()), c->awaitingRequestSince(),
                      rate.belowFloor, rate.bytesPerSec});
    }
    const auto answer = admitConnection(kLimits, held, peer, isServed(peer));
    auto& lines = shared->lines;
    switch (answer.refusal) {
      case Admission::Refusal::kPerAddress:
        lines.note(peer, "refused",
                   "HTTP server: too many connections from " + peer + ", closing a new one");
        return false;
      case Admission::Refusal::kKeptForTV:
        lines.note(peer, "refused",
                   "HTTP server: the connections left are kept for the TV, closing a new one "
                   "from " +
                       peer);
        return false;
      case Admission::Refusal::kFull:
        lines.note(peer, "refused",
                   "HTTP server: too many connections, closing a new one from " + peer);
        return false;
      case Admission::Refusal::kNone:
        break;
    }
    if (answer.evict) {
      // A bare pointer is enough: the caller holds the registry's lock, so the map entry cannot go
      // away here.
      KSTNHTTPConnection* evict = open[*answer.evict];
      lines.note(
          peer, "making room",
          std::string("HTTP server: closing ") +
              (held[*answer.evict].awaitingRequestSince ? "an idle connection" : "a slow reader") +
              " of " + evict->peerHost() + " to make room for " + peer);
      // The registry's lock is held here and connectionDidDie takes it as well, so die() must not
      // reach that callback on this thread: std::mutex is not recursive.
      evict->die();
    }
    return true;
  }

  void admit(tcp::socket socket) {
    // A local copy for the thread to capture, so that the thread uses the registry without going
    // through Impl.
    auto registry = this->registry;
    boost::system::error_code peerError;
    const auto endpoint = socket.remote_endpoint(peerError);
    const std::string peer = peerError ? std::string() : endpoint.address().to_string();
    // Held from the decision to the insertion, so the connections the rule counted are still the
    // ones in the map when the new one joins.
    std::unique_lock lock(registry->mutex);
    if (!makeRoomLocked(peer)) return;  // the socket closes as it goes
    boost::system::error_code ignored;
    socket.non_blocking(true, ignored);
    // release() takes the descriptor out of asio's ownership, so the local socket no longer closes
    // it at the end of this function.
    auto connection = std::make_shared<KSTNHTTPConnection>(socket.release(), shared);
    registry->connections.emplace(connection.get(), connection);
    // Counted before the thread exists, so a stop cannot see zero while a thread is about to run.
    ++registry->threads;
    lock.unlock();
    std::thread([connection, registry]() mutable {
      setCurrentThreadName("kst-http-conn");
      connection->run();
      // Let go before the stop hears that this thread has ended.
      connection.reset();
      // The captured pointer outlives this lock, so the mutex and the condition variable exist
      // until the thread has finished with both.
      std::lock_guard done(registry->mutex);
      --registry->threads;
      registry->ended.notify_all();
    }).detach();
  }
};

KSTNHTTPServer::KSTNHTTPServer(std::shared_ptr<KSTNHTTPServerEnvironment> environment)
    : impl_(std::make_unique<Impl>()) {
  // A null argument is replaced by the defaults, so the rest of the code can use the environment
  // without a test.
  impl_->environment =
      environment ? std::move(environment) : std::make_shared<KSTNHTTPServerEnvironment>();
  impl_->shared->environment = impl_->environment;
  impl_->shared->documentRoot = AppDelegate::httpServerRootDirectory();
  // Weak, since a strong reference could close a circle: the registry holds connections that are
  // given the same `shared` this callback is stored in.
  std::weak_ptr<ConnectionRegistry> weakRegistry = impl_->registry;
  auto environmentRef = impl_->environment;
  impl_->shared->connectionDidDie = [weakRegistry, environmentRef](KSTNHTTPConnection& connection) {
    auto registry = weakRegistry.lock();
    if (!registry) return;
    size_t left;
    {
      // The count is taken under the lock but the notification is posted after it, so an observer
      // may call connectionCount(), which needs the same lock.
      std::lock_guard lock(registry->mutex);
      registry->connections.erase(&connection);
      left = registry->connections.size();
    }
    if (left == 0 && !environmentRef->chromecastSupport()) {
      KSTNLog(nullptr, "we now he zero connections");
      NotificationCenter::defaultCenter().post(
          Notification{kDidStopPlayingContentNotification, {}, {}});
    }
  };
}

// The accept thread's handlers use Impl, so it has to be joined before Impl is freed; without a
// running server stop() returns at once.
KSTNHTTPServer::~KSTNHTTPServer() { stop(); }

void KSTNHTTPServer::setClock(Clock& clock) { impl_->shared->clock = &clock; }

void KSTNHTTPServer::setTimeouts(const HTTPTimeouts& timeouts) {
  impl_->shared->timeouts = timeouts;
}

void KSTNHTTPServer::setPortRange(uint16_t first, uint16_t limit) {
  std::lock_guard lock(impl_->mutex);
  impl_->firstPort = first;
  impl_->portLimit = limit;
}

// Tries the range from its first port upwards and keeps the first one that binds and listens.
// Calling it while running changes nothing and reports success.
Result<void> KSTNHTTPServer::start() {
  KSTNLog(this, "Webserver startstop: Start");
  if (isRunning()) return {};
  uint16_t first, limit;
  {
    std::lock_guard lock(impl_->mutex);
    first = impl_->firstPort;
    limit = impl_->portLimit;
    impl_->port = first;
  }
  KSTNNotifications::RegisterObserver(this, KSTNNetworking::kAddressChangedNotification,
                                      [this](const Notification& n) { didReceiveNotification(n); });
  // Gives a provisional URL with the first port of the range; once a socket is bound the URL is
  // built again, so with 8080 taken it ends up naming 8081.
  updateServerURL(KSTNNetworking::instance().wifiIPAddress());
  if (impl_->shared->documentRoot.empty()) KSTNLog(this, "The HTTP server has no document root");

  // Returned as it stands when the range is empty, since the loop then never runs.
  Error lastError{"KSTNHTTPServer", 0, "no port to try"};
  for (uint32_t port = first; port < limit; ++port) {
    // A fresh acceptor for each port: a failed one closes as it leaves the loop body. Each step
    // below runs only if the one before succeeded, so `ec` holds the first failure.
    tcp::acceptor acceptor(impl_->io);
    boost::system::error_code ec;
    acceptor.open(tcp::v4(), ec);
    if (!ec) acceptor.set_option(asio::socket_base::reuse_address(true), ec);
    if (!ec)
      acceptor.bind(tcp::endpoint(asio::ip::address_v4::any(), static_cast<uint16_t>(port)), ec);
    if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) {
      lastError =
          Error{"KSTNHTTPServer", ec.value(), strprintf("port %u: %s", port, ec.message().c_str())};
      continue;
    }
    // Read back from the socket because port 0 lets the system choose the number.
    const uint16_t bound = acceptor.local_endpoint().port();
    impl_->acceptor.emplace(std::move(acceptor));
    {
      std::lock_guard lock(impl_->mutex);
      impl_->port = bound;
      impl_->running = true;
    }
    updateServerURL(KSTNNetworking::instance().wifiIPAddress());
    KSTNLogf(this, "Webserver started on port %u", bound);
    // An io_context that ran out of work stays stopped, so after an earlier stop() run() would
    // return at once without this. The accept has to be queued before the thread starts for the
    // same reason.
    impl_->io.restart();
    impl_->accept();
    impl_->acceptThread = std::thread([this] {
      setCurrentThreadName("kst-http-accept");
      impl_->io.run();
    });
    return {};
  }
  KSTNLog(this, "Webserver failed to start: " + lastError.message);
  KSTNNotifications::UnregisterObserver(this);
  return lastError;
}

// Returns false when there was nothing to stop. The flag is tested and cleared under one lock, so
// the accept thread is joined only once.
bool KSTNHTTPServer::stop() {
  KSTNNotifications::UnregisterObserver(this);
  {
    std::lock_guard lock(impl_->mutex);
    if (!impl_->running) return false;
    impl_->running = false;
  }
  KSTNLog(this, "Webserver startstop: Stop");
  // Stop accepting first, so no connection is added while the others end.
  asio::post(impl_->io, [this] {
    boost::system::error_code ignored;
    // Runs on the accept thread, because an asio acceptor must not be used from two threads at a
    // time.
    impl_->acceptor->close(ignored);
  });
  impl_->acceptThread.join();
  impl_->acceptor.reset();

  // Wake every connection; a thread blocked inside the engine's pull ends
  // when the pull returns.
  auto registry = impl_->registry;
  // Copied under the lock and woken without it, since connectionDidDie needs that lock to remove
  // each one. The copies keep them alive meanwhile.
  std::vector<std::shared_ptr<KSTNHTTPConnection>> open;
  {
    std::lock_guard lock(registry->mutex);
    for (auto& [key, c] : registry->connections) open.push_back(c);
  }
  for (auto& c : open) c->die();
  // Dropped before the wait so this list holds no connection beyond its own thread.
  open.clear();
  std::unique_lock lock(registry->mutex);
  // Waits without a time limit, on threads and not on map entries.
  registry->ended.wait(lock, [&] { return registry->threads == 0; });
  return true;
}

bool KSTNHTTPServer::isRunning() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->running;
}

std::optional<std::string> KSTNHTTPServer::serverURL() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->url;
}

uint16_t KSTNHTTPServer::port() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->port;
}

const std::filesystem::path& KSTNHTTPServer::documentRoot() const {
  return impl_->shared->documentRoot;
}

size_t KSTNHTTPServer::connectionCount() const {
  std::lock_guard lock(impl_->registry->mutex);
  return impl_->registry->connections.size();
}

// Without an address the last URL stays as it was. An unset url differs from any string, so the
// first address is always taken.
void KSTNHTTPServer::updateServerURL(const std::optional<std::string>& address) {
  if (!address) return;
  std::lock_guard lock(impl_->mutex);
  std::string url = strprintf("http://%s:%d", address->c_str(), impl_->port);
  if (impl_->url != url) {
    impl_->shared->setServerURL(url);
    impl_->url = std::move(url);
  }
}

void KSTNHTTPServer::didReceiveNotification(const Notification& notification) {
  if (notification.name == KSTNNetworking::kAddressChangedNotification)
    updateServerURL(KSTNNetworking::instance().wifiIPAddress());
}

std::optional<std::string> KSTNHTTPServer::URLForLocalPath(
    const std::filesystem::path& path) const {
  if (!path.is_absolute()) return std::nullopt;
  auto base = serverURL();
  if (!base) return std::nullopt;
  // Each component is escaped by itself, which leaves the separating slashes as they are.
  auto join = [&](std::string url, const std::vector<std::string>& parts) {
    for (const auto& p : parts) url += "/" + legacyURLEscape(p);
    return url;
  };
  // The prefix test compares names only, so "<root>/../x" would pass it; this check has to come
  // first.
  for (const auto& part : components(path))
    if (part == "." || part == "..") return std::nullopt;  // could name something outside
  // The document root goes first, so a file below both folders gets its plain URL and not the
  // "/_bundle" one.
  if (auto rel = relativeComponents(path, documentRoot())) return join(*base, *rel);
  if (auto rel = relativeComponents(path, paths::resourceDirectory()))
    return join(*base + "/_bundle", *rel);
  return std::nullopt;
}

}  // namespace kst
