// The streaming HTTP server every TV pulls from: it listens on every IPv4
// interface on the first free port from 8080 to 8090, and its serverURL names
// the LAN address KSTNNetworking reports.
//
// Accepts on a thread of its own; each connection runs on its own thread
// (KSTNHTTPConnection). Start and stop from one thread (the service manager).
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "KSTNDLNA/Server/KSTNHTTPConnection.h"
#include "platform/Clock.h"
#include "platform/Result.h"

namespace kst {

class KSTNHTTPServerEnvironment;
struct Notification;

class KSTNHTTPServer {
 public:
  static constexpr uint16_t kFirstPort = 8080;
  static constexpr uint16_t kPortLimit = 8091;  // exclusive
  // Its limits under the servers' one admission rule (ConnectionAdmission.h):
  // more simultaneous connections than this are not served; a newcomer takes
  // the place of a connection that gives nothing, or is closed at once.
  static constexpr size_t kMaxConnections = 64;
  // Kept for the hosts we serve (the current TV, a TV whose start sequence
  // is under way, the one a published file was made for).
  static constexpr size_t kReservedForServed = 16;
  // Connections one host we do not serve may hold.
  static constexpr size_t kMaxConnectionsPerAddress = 8;
  // A reader that takes less than this while an answer waits on it gives nothing.
  static constexpr uint64_t kFloorBytesPerSec = 4096;
  static constexpr int64_t kFloorWindowNs = 10 * kNsPerSec;
  static constexpr const char* kDidStopPlayingContentNotification = "KSTNDidStopPlayingContent";

  // The document root is the per-run "MediaFiles" folder.
  explicit KSTNHTTPServer(std::shared_ptr<KSTNHTTPServerEnvironment> environment = nullptr);
  ~KSTNHTTPServer();
  KSTNHTTPServer(const KSTNHTTPServer&) = delete;
  KSTNHTTPServer& operator=(const KSTNHTTPServer&) = delete;

  // Binds the first free port of the range; the error of the last attempt when none is free.
  Result<void> start();
  // Closes the listening socket and every connection, and waits for their threads.
  bool stop();
  bool isRunning() const;

  // "http://<LAN address>:<port>"; none until an address was known.
  std::optional<std::string> serverURL() const;
  uint16_t port() const;
  const std::filesystem::path& documentRoot() const;
  // The URL of a file below the document root (or in the application's
  // resources, under "/_bundle"); none for a relative path or one outside both.
  std::optional<std::string> URLForLocalPath(const std::filesystem::path& path) const;

  // KSTNNetworkingWiFiIPAddressChangedNotification: serverURL follows the address.
  void didReceiveNotification(const Notification& notification);

  size_t connectionCount() const;

  // Tests: the ports tried, [first, limit); a first port of 0 takes any free port.
  void setPortRange(uint16_t first, uint16_t limit);
  // Tests, before start(): the clock of the connections' time-outs (it must
  // outlive the server), and the time-outs.
  void setClock(Clock& clock);
  void setTimeouts(const HTTPTimeouts& timeouts);

 private:
  struct Impl;
  void updateServerURL(const std::optional<std::string>& address);
  std::unique_ptr<Impl> impl_;
};

}  // namespace kst
