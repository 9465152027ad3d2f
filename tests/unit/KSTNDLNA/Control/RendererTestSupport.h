// What the renderer-control tests share: relay devices (their controllers
// need no UPnP record and never poll), a task that starts and then waits, and
// a host delegate that records what the library tells it.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "KSTNCommon/KestroviaDelegate.h"
#include "KSTNDLNA/Control/KSTNMediaRenderer.h"
#include "KSTNDLNA/Control/KSTNMediaRendererTask.h"
#include "KSTNModel/KSTNRendererDevice.h"

namespace kst::test {

struct RelayDevice : KSTNRendererDevice {
  int32_t mrType() const override { return 7; }
};

inline std::shared_ptr<KSTNRendererDevice> relay(const std::string& uuid, const std::string& name) {
  auto d = std::make_shared<RelayDevice>();
  d->setUuid(uuid);
  d->setFriendlyName(name);
  d->setHost("10.0.0." + std::to_string(uuid.size()));
  return d;
}

// A task of any kind that starts and then waits; with `sendsAll` it declares
// its actions sent at once, as a playback task waiting for its effect does.
class HeldTask : public KSTNMediaRendererTask {
 public:
  HeldTask(const std::shared_ptr<KSTNMediaRenderer>& r, KSTNTaskType type, bool sendsAll)
      : KSTNMediaRendererTask(r), type_(type), sendsAll_(sendsAll) {}
  KSTNTaskType taskType() const override { return type_; }
  void start() override {
    KSTNMediaRendererTask::start();
    if (sendsAll_) actionsSent();
  }

 private:
  KSTNTaskType type_;
  bool sendsAll_;
};

class AlertDelegate : public KestroviaDelegate {
 public:
  std::optional<bool> showSDKAlertForType(int) override { return false; }
  bool alertFromSDK(const std::string& title, const std::string& message, int type) override {
    alerts.push_back(std::to_string(type) + "|" + title + "|" + message);
    return true;
  }
  void playbackFailedWithError(int code) override { failures.push_back(code); }
  void updateTransportStatus(int status) override { statuses.push_back(status); }
  bool willStartPlayURL() override {
    ++willStart;
    return true;
  }
  std::vector<std::string> alerts;
  std::vector<int> failures;
  std::vector<int> statuses;
  int willStart = 0;
};

}  // namespace kst::test
