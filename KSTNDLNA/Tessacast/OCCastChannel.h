// The base of every Cast namespace channel: its namespace, the two ends of
// its virtual connection and its own request counter.
//
// A channel is registered with one OCDeviceManager (addChannel) and receives
// that connection's messages of its namespace on the connection's strand.
// Commands may come from any thread: the ids and the counter are safe to
// share.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

namespace kst {

class OCDeviceManager;

class OCCastChannel : public std::enable_shared_from_this<OCCastChannel> {
 public:
  explicit OCCastChannel(std::string protocolNamespace);
  virtual ~OCCastChannel() = default;
  OCCastChannel(const OCCastChannel&) = delete;
  OCCastChannel& operator=(const OCCastChannel&) = delete;

  // Hooks, empty here: a received payload text; registered; removed.
  virtual void didReceiveTextMessage(const std::string& message);
  virtual void didConnect();
  virtual void didDisconnect();

  // Hands the text to the connection with this channel's namespace and ids;
  // false when the channel is not registered with a connection.
  bool sendTextMessage(const std::string& message);

  // Answers the next request id and advances the counter by one.
  int64_t generateRequestID() { return nextRequestID_.fetch_add(1); }
  int64_t nextRequestID() const { return nextRequestID_.load(); }
  void setNextRequestID(int64_t id) { nextRequestID_.store(id); }

  const std::string& protocolNamespace() const { return protocolNamespace_; }
  bool isConnected() const { return false; }
  std::string sourceId() const;
  void setSourceId(std::string id);
  std::string destinationId() const;
  void setDestinationId(std::string id);

  std::shared_ptr<OCDeviceManager> deviceManager() const;
  void setDeviceManager(std::weak_ptr<OCDeviceManager> manager);

 private:
  const std::string protocolNamespace_;
  mutable std::mutex mutex_;
  std::string sourceId_;
  std::string destinationId_;
  std::weak_ptr<OCDeviceManager> deviceManager_;
  std::atomic<int64_t> nextRequestID_{1};
};

// The heartbeat namespace: one PING when registered, a PONG for every PING.
class OCHeartbeatChannel : public OCCastChannel {
 public:
  OCHeartbeatChannel();
  void didReceiveTextMessage(const std::string& message) override;
  void didConnect() override;
};

}  // namespace kst
