// The receiver-app WebSocket server: the companion apps on Samsung, LG and
// Fire TV devices connect back to it, send their status messages and get the
// drivers' commands. It listens on any local IPv4 address on one port of
// 9001-9010 and advertises the network monitor's address; an address change
// restarts it on 9001.
//
// Threads: state changes and every callback of the socket server run on the
// MainQueue (the address notification is delivered there too); the sockets
// live on the library's network thread. The flags, `port`, `ipadress` and
// `socket` may be read from any thread. The one instance lives until the
// process ends.
//
// Peer check: the apps claim who they are ("uuid", "host"); a claim that is an
// IP literal is believed only from that address, and commands for a device go
// to the newest open connection from its address.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "KSTNCommon/LogThrottle.h"
#include "drivers/receiverapp/ReceiverAppDevice.h"
#include "drivers/receiverapp/ReceiverAppSocketServer.h"

namespace kst {

class KSTNRendererDevice;
struct Notification;

class WSServer final : private ReceiverAppSocketServerDelegate {
 public:
  static constexpr const char* kStartedNotification = "WSServerStarted";
  static constexpr int32_t kMinPort = 9001;
  static constexpr int32_t kMaxPort = 9010;
  // mrType of a device reached through its receiver app.
  static constexpr int32_t kReceiverAppType = 5;

  // Created once, on first use from any thread.
  static WSServer& sharedInstance();

  // ---- main queue ----
  void start();
  void stop();
  void restartServer();
  void handleFail(const std::string& error);
  void updateServerURLWithIPAddress(const std::optional<std::string>& address);
  void didReceiveNotification(const Notification& notification);
  // The LG and Fire TV finders' look-ups. Static, so installing them does not
  // make the server (which reads the network state) before the library starts.
  static void setFinders(std::shared_ptr<ReceiverAppFinders> finders);

  // ---- any thread ----
  int32_t minPort() const { return kMinPort; }
  int32_t maxPort() const { return kMaxPort; }
  bool connectionEstablished() const { return connectionEstablished_; }
  bool started() const { return started_; }
  bool restartOnFail() const { return restartOnFail_; }
  bool startAfterStop() const { return startAfterStop_; }
  int32_t port() const { return port_; }
  std::optional<std::string> ipadress() const;
  // "ws://<ipadress>:<port>"; empty without an address.
  std::string serverURL() const;
  // The most recently opened connection.
  std::shared_ptr<ReceiverAppSocket> socket() const;

  // The connection a device's commands go to: the newest open one from its
  // host, else from its LG alternate host; `socket` only when that host is no
  // IP literal.
  std::shared_ptr<ReceiverAppSocket> connectionForDevice(const KSTNRendererDevice& device) const;
  // Sends while connectionEstablished is YES; false when nothing was sent.
  bool sendText(const KSTNRendererDevice& device, std::string text);
  bool sendCommand(const KSTNRendererDevice& device, const nlohmann::json& command);

 private:
  WSServer();
  void initialUpdate();
  bool isCurrent(const ReceiverAppSocketServer& server) const;
  void route(const std::shared_ptr<ReceiverAppSocket>& connection, const std::string& text);
  bool routeToFinders(const std::string& uuid, const nlohmann::json& inner,
                      const std::string& from);

  // ReceiverAppSocketServerDelegate, main queue.
  void serverDidStart(ReceiverAppSocketServer& server) override;
  void serverDidStop(ReceiverAppSocketServer& server) override;
  void serverDidFail(ReceiverAppSocketServer& server, const std::string& error) override;
  void serverShouldAcceptRequest(ReceiverAppSocketServer& server,
                                 const std::string& request) override;
  void socketDidOpen(ReceiverAppSocketServer& server,
                     const std::shared_ptr<ReceiverAppSocket>& socket) override;
  void socketDidReceiveText(ReceiverAppSocketServer& server,
                            const std::shared_ptr<ReceiverAppSocket>& socket,
                            const std::string& text) override;
  void socketDidClose(ReceiverAppSocketServer& server,
                      const std::shared_ptr<ReceiverAppSocket>& socket, int code,
                      const std::string& reason, bool wasClean) override;
  void socketDidFail(ReceiverAppSocketServer& server,
                     const std::shared_ptr<ReceiverAppSocket>& socket,
                     const std::string& error) override;
  // Network thread: the hosts of the current device and of those whose start
  // sequence is under way. Not an app's learned other address: any host may
  // claim that with the first "init", so it keeps an ordinary host's bound.
  std::vector<std::string> servedTVAddresses() override;

  std::atomic<bool> connectionEstablished_{false};
  std::atomic<bool> started_{false};
  std::atomic<bool> restartOnFail_{false};
  std::atomic<bool> startAfterStop_{false};
  std::atomic<int32_t> port_{kMinPort};

  // The lines of each connection (its upgrade request, opening, closing):
  // a few per host and kind an interval, however often a host reconnects.
  LogThrottle lines_{LogSender::forClass("WSServer")};

  std::shared_ptr<ReceiverAppSocketServer> server_;            // main queue
  static inline std::shared_ptr<ReceiverAppFinders> finders_;  // main queue

  mutable std::mutex mutex_;  // the fields below
  std::optional<std::string> ipadress_;
  std::shared_ptr<ReceiverAppSocket> socket_;
  // Open connections of the current server, oldest first.
  std::vector<std::shared_ptr<ReceiverAppSocket>> connections_;
};

}  // namespace kst
