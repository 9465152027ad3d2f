// What the Samsung driver tests share: a registry that writes down what the
// driver asks of it (and reads the finder back inside each call, so a call
// made with the finder's lock held would hang), Tizen renderers, the TV's
// REST peer and a recorder of the driver's notifications.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "KSTNModel/KSTNRendererDevice.h"
#include "drivers/samsung/SAMSUNGWSDevice.h"
#include "platform/NotificationCenter.h"
#include "support/LoopbackHttpServer.h"
#include "support/PrivateNetwork.h"

namespace kst::test {

inline constexpr const char* kAppId = "KstRcv0417.KestroviaReceiver";
inline constexpr const char* kAppIdWAS = "3202411029931";

struct RegisteredFace {
  std::string alias, uuid;
  int32_t type = 0;
};

class RecordingRegistry : public SamsungRegistry {
 public:
  void addMediaRenderer(const std::shared_ptr<KSTNRendererDevice>& device) override {
    if (probe) probe();
    std::lock_guard lock(mutex_);
    adds.push_back({device->alias().value_or(""), device->uuid().value_or(""), device->mrType()});
  }
  void removeDeviceWithUUID(const std::string& uuid) override {
    if (probe) probe();
    std::lock_guard lock(mutex_);
    removes.push_back(uuid);
  }
  std::optional<std::string> currentDeviceHost() override {
    std::lock_guard lock(mutex_);
    return currentHost;
  }
  void unsetCurrentDevice() override {
    std::lock_guard lock(mutex_);
    ++unsets;
    currentHost.reset();
  }
  std::vector<RegisteredFace> addsSnapshot() const {
    std::lock_guard lock(mutex_);
    return adds;
  }
  std::vector<std::string> removesSnapshot() const {
    std::lock_guard lock(mutex_);
    return removes;
  }

  // Run inside every registry call (tests read the finder there).
  std::function<void()> probe;
  std::optional<std::string> currentHost;
  std::vector<RegisteredFace> adds;
  std::vector<std::string> removes;
  int unsets = 0;

 private:
  mutable std::mutex mutex_;
};

inline std::shared_ptr<KSTNRendererDevice> tizenRenderer(const std::string& uuid,
                                                         const std::string& host,
                                                         const std::string& productCap) {
  auto r = std::make_shared<KSTNRendererDevice>();
  r->setUuid(uuid);
  r->setHost(host);
  r->setFriendlyName("Living Room TV");
  r->setManufacturer("Samsung Electronics");
  r->setModelNumber("UE55RU7400");
  r->setProductCap(productCap);
  return r;
}

inline SAMSUNGWSDevice::Config deviceConfig(std::shared_ptr<RecordingRegistry> registry,
                                            std::string appId = kAppId) {
  SAMSUNGWSDevice::Config c;
  c.appId = std::move(appId);
  c.appIdWAS = kAppIdWAS;
  c.registry = std::move(registry);
  return c;
}

// The TV's REST interface (kRendererAddress:8001) in the renderer namespace.
inline std::unique_ptr<LoopbackHttpServer> restPeerOnTheTV(LoopbackHttpServer::Handler handler) {
  EnterNamespace renderer(RendererNamespace());
  return std::make_unique<LoopbackHttpServer>(
      std::move(handler),
      ServerOptions{.address = kRendererAddress, .port = SAMSUNGWSDevice::kRESTPort});
}

// Every notification of the given names, in order, with its user info as JSON.
class NotificationLog {
 public:
  explicit NotificationLog(std::vector<std::string> names) {
    for (const auto& name : names)
      NotificationCenter::defaultCenter().addObserver(this, name, [this](const Notification& n) {
        nlohmann::json info = nlohmann::json::object();
        for (const auto& [key, value] : n.userInfo) {
          if (auto* j = std::any_cast<nlohmann::json>(&value))
            info[key] = *j;
          else if (auto* i = std::any_cast<int>(&value))
            info[key] = *i;
          else if (auto* s = std::any_cast<std::string>(&value))
            info[key] = *s;
        }
        entries.push_back({n.name, info});
      });
  }
  ~NotificationLog() { NotificationCenter::defaultCenter().removeObserver(this); }
  std::vector<std::pair<std::string, nlohmann::json>> entries;
  std::vector<nlohmann::json> named(const std::string& name) const {
    std::vector<nlohmann::json> out;
    for (const auto& [n, info] : entries)
      if (n == name) out.push_back(info);
    return out;
  }
};

}  // namespace kst::test
