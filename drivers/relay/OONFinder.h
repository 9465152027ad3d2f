// The relay client: one secure WebSocket connection to the relay service
// (OONConnection), the sessions this run joined, the table of relay devices by
// connection ID, and the hand-offs of described devices to the renderer
// registry and to the LG and Fire TV finders. It is the transport through
// which every relay message leaves (OONDeviceDelegate).
//
// Inert until configured: with no endpoint in the setting "relayEndpoint" it
// opens nothing (one log line); only wss endpoints are taken.
//
// Threads: received messages are handled on the connection's strand
// ("queue_identifier"), one after the other; registry hand-offs go to the main
// queue with MainQueue::sync from there (the main queue never waits for the
// strand). Sends come from any thread and never wait. The device table is
// guarded by the finder's lock.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <nlohmann/json.hpp>

#include "drivers/relay/OONCMAFStreamer.h"
#include "drivers/relay/OONConnection.h"
#include "drivers/relay/OONDeviceDelegate.h"

namespace kst {

class KSTNFamilyDriver;

class KSTNMediaControllerWrapper;
class KSTNRendererDevice;
class OONDevice;
class Settings;

class OONFinder : public OONDeviceDelegate, public std::enable_shared_from_this<OONFinder> {
 public:
  using DevicePtr = std::shared_ptr<OONDevice>;
  static constexpr const char* kEndpointSettingKey = "relayEndpoint";
  static constexpr const char* kSessionsKey = "ONN.sessions";
  static constexpr const char* kFireTVModelName = "Kestrovia FireTV DLNA DMR";

  struct Config {
    // The relay's wss URL; empty: no connection.
    std::string endpoint;
    // Null: the library's network context.
    boost::asio::io_context* io = nullptr;
    // Null: the process's registry.
    KSTNMediaControllerWrapper* registry = nullptr;
    // Null: the shared settings suite.
    Settings* sharedSettings = nullptr;
    bool isExtension = false;
    // The LG and Fire TV finders' addDeviceFromOON; none: not handed over.
    std::function<void(const DevicePtr&)> lgAddDeviceFromOON;
    std::function<void(const DevicePtr&)> fireTVAddDeviceFromOON;
    OONCMAFStreamer::Config streamer;
    // How long a message may wait for the relay to take it (see OONConnection).
    int64_t writeTimeoutMs = OONConnection::kWriteTimeoutMs;
  };

  // The process's relay client, made on first use from the settings.
  static std::shared_ptr<OONFinder> onlyInstance();
  // Where the drivers hook the LG and Fire TV finders in before the first use.
  static void setProcessHandOffs(std::function<void(const DevicePtr&)> lg,
                                 std::function<void(const DevicePtr&)> fireTV);
  static std::shared_ptr<OONFinder> make(Config config);
  ~OONFinder() override;
  OONFinder(const OONFinder&) = delete;
  OONFinder& operator=(const OONFinder&) = delete;

  // ---- connection ----
  void disconnectWS();
  void stopAll();
  bool isConnected() const;
  int connectionAttempts() const;
  // The host time from the first connection attempt to the latest.
  int64_t connectionAttemptSpanNs() const;

  // ---- sending (any thread, never waits) ----
  void sendMesageDict(const nlohmann::json& message) override;
  size_t unsentBytes() const override;
  void sendMessageString(std::string text);

  // ---- sessions ----
  void connectToDeviceWithSessionID(const std::string& sessionID);
  void rememberSessionID(const std::string& sessionID);
  void connectToPreviousSessions();
  void clearPreviousSessionIDs();
  void requestNearbySessionsIDs();
  std::vector<std::string> joinedSessions() const;

  // ---- device table ----
  void foundNewDevice(const DevicePtr& device);
  void lostDevice(const DevicePtr& device);
  DevicePtr deviceForRemoteID(const std::string& remoteID) const;
  DevicePtr deviceWithUUID(const std::string& uuid) const;
  DevicePtr deviceWithProxyID(const std::string& proxyID) const;
  DevicePtr deviceWithSessionID(const std::string& sessionID) const;
  std::vector<DevicePtr> devices() const;
  void reloadDevices();

  // ---- registry hand-off (waits for the main queue) ----
  void addMediaRenderer(const DevicePtr& device);
  void removeMediaRenderer(const DevicePtr& device);

  // ---- playback (renderer control, main queue) ----
  void playMedia(const std::string& url, const std::string& contentType,
                 const std::shared_ptr<KSTNRendererDevice>& device);
  void stopMediaOnDevice(const std::shared_ptr<KSTNRendererDevice>& device);
  void pauseMediaOnDevice(const std::shared_ptr<KSTNRendererDevice>& device);
  void resumeMediaOnDevice(const std::shared_ptr<KSTNRendererDevice>& device);
  void seekMedia(uint64_t position, const std::shared_ptr<KSTNRendererDevice>& device);
  void getPositionFromDevice(const std::shared_ptr<KSTNRendererDevice>& device);

  // ---- received messages (the strand; tests and the fuzzer call them directly) ----
  void receivedText(const std::string& text);
  virtual void parseReceivedData(const nlohmann::json& object);

 protected:
  explicit OONFinder(Config config);
  void start();
  const Config& config() const { return config_; }

 private:
  void setupInitialConnection();
  void connectionOpened(bool reopened);
  Settings& sharedSettings() const;
  KSTNMediaControllerWrapper& registry() const;
  DevicePtr tableDevice(const std::shared_ptr<KSTNRendererDevice>& device) const;
  void newPlayer(const nlohmann::json& peer, const std::string& sessionID);

  Config config_;
  std::shared_ptr<OONConnection> connection_;
  mutable std::mutex mutex_;
  std::map<std::string, DevicePtr> OONDevices_;
  std::vector<std::string> sessions_;  // joined in this run, rejoined on reconnect
  [[maybe_unused]] int64_t lastReceiveLogNs_ = 0;
};

// The family's driver over `finder` (null: the process's).
std::shared_ptr<KSTNFamilyDriver> makeRelayDriver(std::shared_ptr<OONFinder> finder = nullptr);

}  // namespace kst
