// What the receiver-app server tests share: a device that writes down what the
// server hands it, finders that answer from a table, receiver apps (the
// python3-websockets client of tests/support) started in the renderer
// namespace from an address of their own, and the server started on en0.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "KSTNCommon/KSTNLogger.h"
#include "KSTNCommon/KSTNNetworking.h"
#include "KSTNModel/KSTNRendererDevice.h"
#include "KSTNModel/KSTNRendererDeviceList.h"
#include "drivers/receiverapp/ReceiverAppDevice.h"
#include "drivers/receiverapp/WSServer.h"
#include "platform/MainQueue.h"
#include "platform/Settings.h"
#include "support/Commands.h"
#include "support/LogBounds.h"
#include "support/PrivateNetwork.h"
#include "support/TestEnvironment.h"
#include "support/WaitUntil.h"

namespace kst::test {

// A receiver-app device that records every call of the server.
class RecordingAppDevice : public KSTNRendererDevice, public ReceiverAppDevice {
 public:
  RecordingAppDevice(ReceiverAppFamily family, std::string uuid, std::string host, int32_t type)
      : family_(family) {
    setUuid(uuid);
    setHost(host);
    setMrType(type);
    setIsActive(true);
  }
  int32_t mrType() const override { return storedMrType(); }
  bool isActive() const override { return storedIsActive(); }
  ReceiverAppFamily receiverAppFamily() const override { return family_; }
  void processMessage(const nlohmann::json& message) override {
    std::lock_guard lock(mutex_);
    messages_.push_back(message);
  }
  void wsServerSocketClosed() override { ++socketClosedCalls; }
  std::function<void()> socketServerReady() const override {
    if (!storeReady) return nullptr;
    return [this] { ++readyCalls; };
  }
  std::optional<std::string> alternateHost() const override {
    std::lock_guard lock(mutex_);
    return alternateHost_;
  }
  void setAlternateHost(const std::string& host) override {
    std::lock_guard lock(mutex_);
    alternateHost_ = host;
  }
  bool isReceiverAppLaunched() const override { return launched; }
  bool sendAppInformationUpdate(const nlohmann::json& information) override {
    std::lock_guard lock(mutex_);
    updates_.push_back(information);
    return true;
  }

  std::vector<nlohmann::json> messages() const {
    std::lock_guard lock(mutex_);
    return messages_;
  }
  std::vector<nlohmann::json> updates() const {
    std::lock_guard lock(mutex_);
    return updates_;
  }

  std::atomic<int> socketClosedCalls{0};
  mutable std::atomic<int> readyCalls{0};
  std::atomic<bool> storeReady{false}, launched{false};

 private:
  const ReceiverAppFamily family_;
  mutable std::mutex mutex_;
  std::vector<nlohmann::json> messages_, updates_;
  std::optional<std::string> alternateHost_;
};

// Finders that answer from what the test put in them.
class TableFinders : public ReceiverAppFinders {
 public:
  std::shared_ptr<KSTNRendererDevice> lgDeviceWithHost(const std::string& host) override {
    return find(lgByHost, host);
  }
  void lgDeviceDidBecomeActive(const std::shared_ptr<KSTNRendererDevice>& device) override {
    device->setIsActive(true);
    ++activations;
  }
  void setCurrentDeviceWithUUID(const std::string& uuid) override { selected.push_back(uuid); }
  std::shared_ptr<KSTNRendererDevice> fireTVDeviceWithUUID(const std::string& uuid) override {
    return find(fireTVByUUID, uuid);
  }
  std::shared_ptr<KSTNRendererDevice> fireTVDeviceWithHost(const std::string& host) override {
    return find(fireTVByHost, host);
  }

  std::map<std::string, std::shared_ptr<KSTNRendererDevice>> lgByHost, fireTVByUUID, fireTVByHost;
  int activations = 0;
  std::vector<std::string> selected;

 private:
  static std::shared_ptr<KSTNRendererDevice> find(
      const std::map<std::string, std::shared_ptr<KSTNRendererDevice>>& table,
      const std::string& key) {
    auto it = table.find(key);
    return it == table.end() ? nullptr : it->second;
  }
};

// The current device as the registry publishes it for other threads.
// Installed, the provider shares it: a read under way as the test ends
// finds it alive.
class PublishedDevice {
 public:
  PublishedDevice() {
    KSTNRendererDevice::setCurrentDeviceProvider([state = state_] { return state->read(); });
  }
  ~PublishedDevice() { KSTNRendererDevice::setCurrentDeviceProvider(nullptr); }
  PublishedDevice(const PublishedDevice&) = delete;
  PublishedDevice& operator=(const PublishedDevice&) = delete;

  void publish(std::shared_ptr<KSTNRendererDevice> device) {
    std::lock_guard lock(state_->mutex);
    state_->device = std::move(device);
  }
  // The next read on the main queue takes the published device away: its
  // copy is then the device's last hold, as when another thread changes the
  // selection right after that read.
  void dropAfterTheNextMainRead() { state_->drop = true; }

 private:
  struct State {
    std::shared_ptr<KSTNRendererDevice> read() {
      std::lock_guard lock(mutex);
      if (MainQueue::isMainThread() && drop.exchange(false)) return std::exchange(device, nullptr);
      return device;
    }
    std::mutex mutex;
    std::shared_ptr<KSTNRendererDevice> device;
    std::atomic<bool> drop{false};
  };
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

// The registry's selection as the model keeps it, changed on the main queue
// and published for other threads (the server's accepts read it), as the
// registry does.
class CurrentDeviceTable {
 public:
  // None clears the selection.
  void select(const std::shared_ptr<KSTNRendererDevice>& device) {
    MainQueue::sync([&] {
      list_.setCurrentDeviceIndex(-1);
      if (device) {
        if (list_.indexOfDeviceWithUUID(*device->uuid()) < 0) list_.addDevice(device);
        list_.setCurrentDeviceWithUUID(*device->uuid());
      }
      published_.publish(list_.deviceAtIndex(list_.getCurrentDeviceIndex()));
    });
  }

 private:
  KSTNRendererDeviceList list_;  // main queue
  PublishedDevice published_;
};

inline std::string logText() {
  KSTNLogger::instance().flushQueue();
  return KSTNLogger::instance().logContentsOfURL(KSTNLogger::instance().currentLogURL());
}

inline bool ip(const std::vector<std::string>& args) {
  std::vector<std::string> argv{"ip"};
  argv.insert(argv.end(), args.begin(), args.end());
  return runCommand(argv).status == 0;
}

// Another address on the renderer side's rn0, for a second app.
inline bool addAppAddress(const std::string& address) {
  return ip({"-n", RendererNamespace(), "addr", "add", address + "/24", "dev", kRendererInterface});
}

// One receiver app: the client script in the renderer namespace.
class AppClient {
 public:
  AppClient(const std::string& url, const std::string& source,
            const std::vector<std::string>& frames) {
    static int counter = 0;
    out_ = freshDirectory("app-" + std::to_string(++counter)) / "events";
    std::string command =
        "/usr/bin/python3 " +
        shellQuote(std::string(KST_TEST_SOURCE_DIR) + "/tests/support/receiver_app_client.py") +
        " " + shellQuote(url) + " " + shellQuote(source) + " " + shellQuote(out_.string());
    for (const auto& f : frames) command += " " + shellQuote(f);
    pid_ = SpawnInRendererNamespace(command);
  }
  ~AppClient() {
    if (pid_ > 0) StopProcess(pid_, 500);
  }
  AppClient(const AppClient&) = delete;
  AppClient& operator=(const AppClient&) = delete;

  std::vector<std::string> events() const {
    std::vector<std::string> lines;
    std::ifstream in(out_);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }
  std::vector<std::string> received() const {
    std::vector<std::string> texts;
    for (const auto& e : events())
      if (e.rfind("recv ", 0) == 0) texts.push_back(e.substr(5));
    return texts;
  }
  bool has(const std::string& event) const {
    for (const auto& e : events())
      if (e == event) return true;
    return false;
  }
  bool waitFor(const std::string& event, int64_t timeoutNs = kDefaultWaitNs) const {
    return waitUntil([&] { return has(event); }, timeoutNs, 10 * kNsPerMs);
  }
  // The file whose creation lets a "file:" frame go on.
  std::filesystem::path trigger() const { return out_.parent_path() / "go"; }
  void go() const { std::ofstream(trigger()) << "go"; }

 private:
  std::filesystem::path out_;
  pid_t pid_ = -1;
};

// Holds a port on any address, as another program would.
class PortHolder {
 public:
  explicit PortHolder(uint16_t port) : acceptor_(io_) {
    using boost::asio::ip::tcp;
    boost::system::error_code ec;
    acceptor_.open(tcp::v4(), ec);
    if (!ec) acceptor_.bind(tcp::endpoint(tcp::v4(), port), ec);
    if (!ec) acceptor_.listen(16, ec);
    ok_ = !ec;
  }
  bool ok() const { return ok_; }

 private:
  boost::asio::io_context io_;
  boost::asio::ip::tcp::acceptor acceptor_;
  bool ok_ = false;
};

// The monitor on en0 and the server on its address; in a private-network child.
inline WSServer& startServer() {
  Settings::standard().set(KSTNNetworking::kInterfaceSettingKey, kControlInterface);
  KSTNLogger::instance().prepare();
  MainQueue::sync([] { KSTNNetworking::instance().start(); });
  return WSServer::sharedInstance();
}

inline void drainMainQueue() {
  MainQueue::sync([] {});
  MainQueue::sync([] {});
}

}  // namespace kst::test
