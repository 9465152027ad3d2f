// One Cast v2 connection to one receiver: a TLS stream, length-prefixed
// CastMessage frames, a table of namespace channels, the virtual connection
// and the receiver-namespace commands.
//
// Threads: every socket operation, every delivery to a channel and every
// delegate call made from the stream runs on the connection's strand (the
// "Tessacast Device Manager" queue) on the io_context given at creation.
// connect, stopAll and the sends may be called from any thread; they queue
// work on the strand, so messages leave in the order they were sent.
//
// Trust: receivers show self-signed certificates that they rotate, so the
// channel is encrypted (TLS 1.2 or newer) but the peer is not verified.
// Nothing secret is ever sent over it.
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "KSTNDLNA/Tessacast/OCCastChannel.h"
#include "KSTNDLNA/Tessacast/OCDevice.h"
#include "platform/Result.h"

namespace kst {

class OCDeviceManager;

// Called on the connection's strand, except deviceManagerDidDisconnectWithError
// (on the thread that called disconnect). Every operation has an empty default.
class OCDeviceManagerDelegate {
 public:
  virtual ~OCDeviceManagerDelegate() = default;
  // The TLS handshake is done; the heartbeat channel and CONNECT are queued.
  virtual void deviceManagerDidConnect(OCDeviceManager&) {}
  // A stream error (domain "stream", code 8), or none at the end of the stream.
  virtual void deviceManager(OCDeviceManager&,
                             const std::optional<Error>& /*didFailToConnectWithError*/) {}
  virtual void deviceManagerDidDisconnectWithError(OCDeviceManager&, const std::optional<Error>&) {}
};

class OCDeviceManager : public std::enable_shared_from_this<OCDeviceManager> {
 public:
  static constexpr const char* kStreamErrorDomain = "stream";
  static constexpr int kStreamErrorCode = 8;
  static constexpr const char* kStreamErrorMessage = "Failed to open stream";

  // The package name is not kept. The io_context is the library's network
  // context unless one is given (tests).
  static std::shared_ptr<OCDeviceManager> create(std::shared_ptr<OCDevice> device,
                                                 const std::string& clientPackageName);
  static std::shared_ptr<OCDeviceManager> create(std::shared_ptr<OCDevice> device,
                                                 const std::string& clientPackageName,
                                                 boost::asio::io_context& context);
  ~OCDeviceManager();
  OCDeviceManager(const OCDeviceManager&) = delete;
  OCDeviceManager& operator=(const OCDeviceManager&) = delete;

  void setDelegate(std::weak_ptr<OCDeviceManagerDelegate> delegate);
  const std::shared_ptr<OCDevice>& device() const { return device_; }
  bool connected() const { return connected_.load(); }

  // Opens a new TLS connection to the device (queued; answers at once).
  void connect();
  // Closes the connection (queued) and clears `connected`.
  void stopAll();
  // stopAll, then at once deviceManagerDidDisconnectWithError with no error.
  void disconnect();

  // Queue one message; always true. A message that finds the connection not
  // connected when its turn comes is dropped.
  bool sendTextMessage(const std::string& message, const std::string& ns);
  bool sendTextMessage(const std::string& message, const std::string& ns,
                       const std::string& sourceId, const std::string& destinationId);

  // False when a channel already holds the namespace (its didConnect is then
  // not called).
  bool addChannel(const std::shared_ptr<OCCastChannel>& channel);
  bool removeChannel(const std::shared_ptr<OCCastChannel>& channel);
  std::shared_ptr<OCCastChannel> channelForNamespace(const std::string& ns) const;

  // Receiver-namespace commands. LAUNCH and the STOPs need the heartbeat
  // channel (their request id comes from its counter); all need a channel
  // registered under the receiver namespace, through which they are sent.
  bool launchApplication(const std::string& applicationId);
  // Not used by the sender: each does nothing and answers false.
  bool launchApplication(const std::string& applicationId, bool relaunchIfRunning);
  bool joinApplication(const std::string& applicationId);
  bool joinApplication(const std::string& applicationId, const std::string& sessionID);
  bool leaveApplication();
  bool stopApplication();
  bool stopApplicationWithSessionID(const std::string& sessionId);
  bool setVolume(float level);
  bool setMuted(bool muted);
  bool requestDeviceStatus();

  // Registers a new heartbeat channel (which queues its PING).
  void prepareBaseChannels();

  // Runs work on the connection's strand; the second waits for it (never
  // call it from the strand itself).
  void executeWork(std::function<void()> work);
  void executeWorkAndWait(const std::function<void()>& work);

  // One received frame's message bytes, handed to the channel of its
  // namespace (dropped when none). On the strand; the receive path after the
  // frame reader, public so that it is fuzzed without a socket.
  void deliverFrame(std::string_view bytes);

 private:
  struct Connection;
  OCDeviceManager(std::shared_ptr<OCDevice> device, boost::asio::io_context& context);

  void openConnection();
  void startRead(const std::shared_ptr<Connection>& c);
  void writeNext(const std::shared_ptr<Connection>& c);
  void streamError(const std::shared_ptr<Connection>& c);
  void endOfStream(const std::shared_ptr<Connection>& c);
  void closeConnection(const std::shared_ptr<Connection>& c);
  bool sendOnReceiverChannel(const std::string& text);
  std::shared_ptr<OCDeviceManagerDelegate> delegate() const;

  const std::shared_ptr<OCDevice> device_;
  boost::asio::io_context& context_;
  boost::asio::strand<boost::asio::io_context::executor_type> strand_;
  std::atomic<bool> connected_{false};

  mutable std::mutex mutex_;  // the channel table and the delegate
  std::map<std::string, std::shared_ptr<OCCastChannel>> channels_;
  std::weak_ptr<OCDeviceManagerDelegate> delegate_;

  // Only on the strand: the connection in use (each connect makes a new one).
  std::shared_ptr<Connection> current_;
};

}  // namespace kst
