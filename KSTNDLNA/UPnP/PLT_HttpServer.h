// The control point's event server: a small HTTP/1.1 server that hands each
// request to one handler (GENA NOTIFY requests, in practice). Our own
// implementation of the UPnP library's HTTP server, on Boost.Asio/Beast.
//
// It listens only on the addresses it is told (the LAN address through which
// a subscribed device was reached), never on every interface. Requests are
// bounded (header and body sizes, a read time-out), and connections under the
// servers' one admission rule (KSTNCommon/ConnectionAdmission.h): at most
// kMaxConnections, kReservedForServed of them kept for the hosts whose events
// we wait for, kMaxConnectionsPerAddress for each other host; a connection
// still waiting for its request makes room for a newcomer. Its answers are a
// few bytes, so no floor rate is measured.
//
// Threads: one thread of its own runs every connection; the handler is
// called there. Stop() only asks that thread to end, so it may be called
// with locks held that the handler also takes; Wait() (called without such
// locks) waits for the end.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "KSTNDLNA/UPnP/PLT_HttpClientTask.h"
#include "KSTNDLNA/UPnP/PltResult.h"

namespace kst::upnp {

class PLT_HttpServer {
 public:
  static constexpr size_t kMaxConnections = 50;
  static constexpr size_t kReservedForServed = 20;
  static constexpr size_t kMaxConnectionsPerAddress = 4;
  static constexpr size_t kMaxHeaderBytes = 8 * 1024;
  static constexpr size_t kMaxBodyBytes = 256 * 1024;
  static constexpr int64_t kReadTimeoutMs = 30'000;

  // `response` starts as 200 with no body; the handler may change it.
  using Handler =
      std::function<NPT_Result(const NPT_HttpRequest& request,
                               const NPT_HttpRequestContext& context, NPT_HttpResponse& response)>;

  // Whether a peer's numeric address is a host whose events we wait for;
  // asked on the server's thread at each accept.
  using ServedHosts = std::function<bool(const std::string& host)>;

  explicit PLT_HttpServer(Handler handler, ServedHosts served = {});
  ~PLT_HttpServer();  // Stop() and Wait()
  PLT_HttpServer(const PLT_HttpServer&) = delete;
  PLT_HttpServer& operator=(const PLT_HttpServer&) = delete;

  // Listens on `address` (IPv4 or IPv6 text) at a port the system picks, or
  // gives the port already open there. NPT_ERROR_INVALID_STATE after Stop,
  // NPT_ERROR_INVALID_PARAMETERS for an unusable address, NPT_FAILURE when
  // the socket cannot be bound.
  NPT_Result Listen(std::string_view address, uint16_t& port);
  // 0 when not listening on `address`.
  uint16_t GetPort(std::string_view address) const;

  void Stop();
  void Wait();
  // True once the server's thread has ended (never blocks).
  bool IsFinished() const;

  // The server's state, shared with its thread (defined in the .cpp).
  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace kst::upnp
