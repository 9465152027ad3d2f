// The media proxy: renderers that cannot fetch a remote item themselves (or
// that renderer control decides to help) are handed a URL on this proxy,
// "http://<LAN address>:<port>/proxy/<token>", and the proxy fetches the item
// for them (KSTNProxyConnection).
//
// It listens on every IPv4 interface on the first free port from 8081 to
// 8090. Only "/proxy/<token>" paths resolve: a token is 32 random hexadecimal
// digits and the item's extension, and it answers only to the host of its
// context's requestingRendererDevice. Nothing else is ever fetched.
//
// Threads: accepting and socket I/O run on the proxy's own thread
// ("com.kestrovia.proxy"); connection state on the serial queue
// "com.kestrovia.proxyconnection"; downloads on the library's network
// thread. Contexts are made on the main queue. start() and stop() come from
// one thread (the service manager).
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "KSTNModel/KSTNRendererDevice.h"
#include "KSTNModel/MediaItems/KSTNMediaItem.h"
#include "platform/Clock.h"
#include "platform/SharedBytes.h"

namespace boost::asio {
class io_context;
}

namespace kst {

class EventLoop;
class Executor;
class KSTNProxyConnection;
class LogThrottle;
struct Notification;

// A unit of a connection's send queue.
struct KSTNProxyDataChunk {
  enum Type : int { kHeader = 0, kBody = 1 };

  SharedBytes data;
  Type type = kBody;
  uint64_t position = 0;  // offset in the proxied resource, set when queued

  static std::shared_ptr<KSTNProxyDataChunk> headerChunkWithData(SharedBytes data);
  static std::shared_ptr<KSTNProxyDataChunk> bodyChunkWithData(SharedBytes data);
  // "[chunk first-last]"
  std::string description() const;
};

// The lookup table of live contexts, shared with the contexts so that a
// released context takes its token out even after the service is gone.
struct KSTNProxyContextTable {
  std::mutex mutex;
  std::map<std::string, std::weak_ptr<class KSTNProxyContext>> byToken;
};

// One proxied media item. Made on the main queue; read by connections.
class KSTNProxyContext {
 public:
  KSTNProxyContext(std::string token, std::shared_ptr<KSTNMediaItem> item,
                   std::weak_ptr<KSTNProxyContextTable> table);
  ~KSTNProxyContext();
  KSTNProxyContext(const KSTNProxyContext&) = delete;
  KSTNProxyContext& operator=(const KSTNProxyContext&) = delete;

  const std::string& token() const { return token_; }
  const std::string& proxyURL() const { return proxyURL_; }
  void setProxyURL(std::string url) { proxyURL_ = std::move(url); }
  // The item's real URI.
  const std::string& URL() const { return url_; }
  KSTNAppType applicationType() const { return applicationType_; }
  const std::shared_ptr<KSTNMediaItem>& mediaItem() const { return mediaItem_; }

  // The renderer that will play the item; only its host may fetch the token.
  std::shared_ptr<KSTNRendererDevice> requestingRendererDevice() const;
  void setRequestingRendererDevice(std::shared_ptr<KSTNRendererDevice> device);

 private:
  const std::string token_;
  std::string proxyURL_;
  const std::string url_;
  const KSTNAppType applicationType_;
  const std::shared_ptr<KSTNMediaItem> mediaItem_;
  mutable std::mutex mutex_;
  std::shared_ptr<KSTNRendererDevice> requestingRendererDevice_;
  const std::weak_ptr<KSTNProxyContextTable> table_;
};

class KSTNProxyService {
 public:
  static constexpr uint16_t kFirstPort = 8081;
  static constexpr uint16_t kPortLimit = 8091;  // exclusive
  static constexpr size_t kContextPoolSize = 20;
  // Its limits under the servers' one admission rule (ConnectionAdmission.h):
  // connections in all; kept for the hosts we serve (the renderers of the
  // live contexts, the current TV, a TV whose start sequence is under way);
  // for each other host. A connection whose request has not come makes room
  // for a newcomer. Past its request a connection is a served renderer's (a
  // token answers no other host), so no floor rate is measured.
  static constexpr size_t kMaxConnections = 64;
  static constexpr size_t kReservedForServed = 16;
  static constexpr size_t kMaxConnectionsPerHost = 8;

  // The process's proxy, started by the service manager.
  static KSTNProxyService& sharedInstance();

  // `clock` drives the connections' timers (tests pass a ManualClock).
  explicit KSTNProxyService(Clock& clock = Clock::system());
  ~KSTNProxyService();
  KSTNProxyService(const KSTNProxyService&) = delete;
  KSTNProxyService& operator=(const KSTNProxyService&) = delete;

  // Listens on the first free port of the range; logs "ERROR: Proxy couldn't
  // start!" and returns false when none binds.
  bool start();
  // Closes every connection and the listening socket.
  void stop();
  bool running() const { return running_; }

  std::string IP() const;
  uint16_t portNumber() const;
  // "http://<IP>:<port>"
  std::string URLString() const;

  // Main queue (the playback task). The caller then sets the context's
  // requestingRendererDevice and hands its proxyURL to the TV.
  std::shared_ptr<KSTNProxyContext> createContextForMediaItem(std::shared_ptr<KSTNMediaItem> item);
  std::shared_ptr<KSTNProxyContext> contextForToken(const std::string& token) const;

  void closeAllConnections();
  // Closes the connections whose renderer address equals `host`.
  void closeAllConnectionsFromHost(const std::string& host);
  void closeProxyConnection(const std::shared_ptr<KSTNProxyConnection>& connection);
  std::vector<std::shared_ptr<KSTNProxyConnection>> connections() const;

  // KSTNNetworkingWiFiIPAddressChangedNotification: URLs name the new address.
  void didReceiveNotification(const Notification& notification);

  // The generic "any URL" form would make an open proxy: never offered.
  std::optional<std::string> mangledUrlForRealUrl(const std::string& url) const;

  // ---- what connections use ----
  std::shared_ptr<EventLoop> connectionQueue();
  boost::asio::io_context& socketContext();
  // The lines of what a peer can repeat fast (refusals, evictions, time-outs,
  // each connection's request, errors and close): a few per host and kind an
  // interval. Its intervals run on the proxy's clock.
  LogThrottle& repeatedLines();
  // The destinations the proxy may fetch although they are loopback or
  // link-local (tests allow their own origin).
  std::vector<std::string> allowedDestinations() const;

  // ---- tests ----
  // The ports tried, [first, limit); a first port of 0 takes any free port.
  void setPortRange(uint16_t first, uint16_t limit);
  // The address listened on (every interface by default).
  void setListenAddress(std::string address);
  void setAllowedDestinations(std::vector<std::string> destinations);
  // Called by stop() on its thread once the connections' closes have run on
  // the connection queue, while the socket thread may still deliver the
  // last completions of their sockets.
  void setStopHook(std::function<void()> hook);

 private:
  struct Impl;
  void accept();
  std::vector<std::string> servedHosts() const;
  std::unique_ptr<Impl> impl_;
  std::atomic<bool> running_{false};
};

}  // namespace kst
