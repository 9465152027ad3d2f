/*
 * Ties one protocol namespace to a connection: outgoing text is stamped with the namespace and the
 * channel's two ids and passed to the device manager, while incoming text and registration events
 * arrive through virtual hooks. The ids and the manager pointer share one mutex. The manager is
 * held weakly, so a channel does not keep its connection alive.
 */
#include "KSTNDLNA/Tessacast/OCCastChannel.h"

#include "KSTNDLNA/Tessacast/OCCastFraming.h"
#include "KSTNDLNA/Tessacast/OCDeviceManager.h"

namespace kst {

OCCastChannel::OCCastChannel(std::string protocolNamespace)
    : protocolNamespace_(std::move(protocolNamespace)),
      sourceId_(cast::kDefaultSourceId),
      destinationId_(cast::kDefaultDestinationId) {}

void OCCastChannel::didReceiveTextMessage(const std::string&) {}
void OCCastChannel::didConnect() {}
void OCCastChannel::didDisconnect() {}

// The strong pointer keeps the manager alive for the whole call. Each accessor takes and releases
// mutex_ itself; the mutex is not recursive, so a caller must not already hold it.
bool OCCastChannel::sendTextMessage(const std::string& message) {
  auto manager = deviceManager();
  if (!manager) return false;
  return manager->sendTextMessage(message, protocolNamespace_, sourceId(), destinationId());
}

std::string OCCastChannel::sourceId() const {
  std::lock_guard lock(mutex_);
  return sourceId_;
}

void OCCastChannel::setSourceId(std::string id) {
  std::lock_guard lock(mutex_);
  sourceId_ = std::move(id);
}

std::string OCCastChannel::destinationId() const {
  std::lock_guard lock(mutex_);
  return destinationId_;
}

void OCCastChannel::setDestinationId(std::string id) {
  std::lock_guard lock(mutex_);
  destinationId_ = std::move(id);
}

std::shared_ptr<OCDeviceManager> OCCastChannel::deviceManager() const {
  std::lock_guard lock(mutex_);
  return deviceManager_.lock();
}

void OCCastChannel::setDeviceManager(std::weak_ptr<OCDeviceManager> manager) {
  std::lock_guard lock(mutex_);
  deviceManager_ = std::move(manager);
}

OCHeartbeatChannel::OCHeartbeatChannel() : OCCastChannel(cast::kHeartbeatNamespace) {}

void OCHeartbeatChannel::didConnect() { sendTextMessage(R"({"type":"PING"})"); }

void OCHeartbeatChannel::didReceiveTextMessage(const std::string& message) {
  // A receiver's PONG carries no "PING"; anything that does is answered.
  if (message.find("PING") != std::string::npos) sendTextMessage(R"({"type":"PONG"})");
}

}  // namespace kst
