// For discovery tests inside a kVethPair run (binaries that link the
// library): gmediarender as the real renderer, started in the renderer
// namespace (never in the machine's own) with fake sinks, and the library
// started in this process on the control side.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "KSTNCommon/FeatureFlags.h"
#include "KSTNCommon/FeatureProtocol.h"
#include "KSTNCommon/KSTNLogger.h"
#include "KSTNCommon/KSTNNetworking.h"
#include "KSTNDLNA/Control/KSTNMediaControllerWrapper.h"
#include "KSTNDLNA/Control/Kestrovia.h"
#include "KSTNDLNA/UPnP/PLT_SsdpNetwork.h"
#include "KSTNModel/KSTNRendererCapabilitiesManager.h"
#include "platform/MainQueue.h"
#include "platform/Settings.h"
#include "support/Gmediarender.h"
#include "support/PrivateNetwork.h"
#include "support/TestEnvironment.h"
#include "support/WaitUntil.h"
#include "unit/KSTNDLNA/UPnP/SsdpTestPeers.h"

namespace kst::test {

// The TV families given on, with our companion apps' ids where a driver needs them.
struct CompanionApps {
  std::string roku{}, lgNative{}, samsungNative{}, samsungNativeWAS{}, fireTVDial{};
};
class FamilyFeatures final : public FeatureProtocol {
 public:
  explicit FamilyFeatures(FeatureFamilies families, CompanionApps apps = {})
      : families_(families), apps_(std::move(apps)) {}

  bool ROKU_SUPPORT() const override { return families_.roku; }
  std::string rokuAppID() const override { return apps_.roku; }
  bool CHROMECAST_SUPPORT() const override { return families_.chromecast; }
  std::string CCAppID() const override { return {}; }
  bool LGNATIVE_SUPPORT() const override { return families_.lgNative; }
  std::string LGNativeID() const override { return apps_.lgNative; }
  bool SAMSUNGNATIVE_SUPPORT() const override { return families_.samsungNative; }
  std::string SamsungNativeID() const override { return apps_.samsungNative; }
  std::string SamsungNativeIDWAS() const override { return apps_.samsungNativeWAS; }
  bool FIRETV_SUPPORT() const override { return families_.fireTV; }
  std::string FireTVID() const override { return {}; }
  std::string FireTVDialID() const override { return apps_.fireTVDial; }
  std::string FireTVFlingPackageName() const override { return {}; }
  std::string FireTVFlingASIN() const override { return {}; }
  bool OON_SUPPORT() const override { return families_.relay; }

 private:
  FeatureFamilies families_;
  CompanionApps apps_;
};

// Polls pred every 20 ms for up to `ms` of real time.
inline bool WaitForMs(const std::function<bool()>& pred, int ms) {
  return waitUntil(pred, int64_t{ms} * kNsPerMs, 20 * kNsPerMs);
}

// The value of a header of an SSDP message (empty when absent).
inline std::string SsdpHeader(const std::string& message, const std::string& name) {
  const std::string key = "\r\n" + name + ":";
  auto at = message.find(key);
  if (at == std::string::npos) return {};
  at += key.size();
  while (at < message.size() && message[at] == ' ') ++at;
  return message.substr(at, message.find("\r\n", at) - at);
}

// Port 1900 on the renderer address, made in the renderer namespace, and a
// thread answering each M-SEARCH there with what `answers` gives for its ST.
class SsdpSearchResponder {
 public:
  using Answers = std::function<std::vector<std::string>(const std::string& st)>;

  // Sockets belong to the namespace of the thread that makes them: the
  // caller's peers are made in `inNamespace` on the same thread as the socket.
  explicit SsdpSearchResponder(const std::function<void()>& inNamespace = {}) {
    std::thread([&] {
      EnterNamespace renderer(RendererNamespace());
      if (!renderer.ok()) return;
      if (inNamespace) inNamespace();
      ssdp_ = std::make_unique<upnp::test::UdpPeer>(1900, kRendererAddress);
    }).join();
  }
  ~SsdpSearchResponder() {
    stop_ = true;
    if (responder_.joinable()) responder_.join();
  }
  bool ok() const { return ssdp_ != nullptr; }
  // Starts answering; the answers may read what the constructor made.
  void start(Answers answers) {
    responder_ = std::thread([this, answers = std::move(answers)] {
      while (!stop_) {
        auto datagram = ssdp_->receive(100);
        if (!datagram || datagram->payload.rfind("M-SEARCH", 0) != 0) continue;
        for (const auto& a : answers(SsdpHeader(datagram->payload, "ST")))
          ssdp_->sendTo(a, datagram->from, datagram->fromPort);
      }
    });
  }

 private:
  std::unique_ptr<upnp::test::UdpPeer> ssdp_;
  std::atomic<bool> stop_{false};
  std::thread responder_;
};

// The library registry's entry with that UUID, or none.
inline std::shared_ptr<KSTNRendererDevice> RegisteredDevice(const std::string& uuid) {
  for (const auto& d : KSTNMediaControllerWrapper::defaultWrapper().rendererDevices())
    if (d->uuid() == uuid) return d;
  return nullptr;
}

// Whether the device of that UUID ever left the registry's list since this
// was made (told by the registry's list observers, not polled).
class LeaveWatch {
 public:
  explicit LeaveWatch(std::string uuid) : uuid_(std::move(uuid)) {
    MainQueue::sync([&] {
      subscription_ =
          KSTNMediaControllerWrapper::defaultWrapper().observeDevicesList([this](bool will) {
            if (!will && !RegisteredDevice(uuid_)) left_ = true;
          });
    });
  }
  ~LeaveWatch() {
    MainQueue::sync([&] { subscription_.reset(); });
  }
  bool left() const { return left_; }

 private:
  std::string uuid_;
  std::atomic<bool> left_{false};
  Subscription subscription_;
};

// gmediarender on rn0 with this friendly name, HTTP port and UUID, once it is
// ready for actions (see Gmediarender.h); its pid, or -1.
inline pid_t SpawnGmediarender(const std::string& name, int port, const std::string& uuid) {
  const auto log = testHome() / ("gmediarender-" + std::to_string(port) + "-" + uuid + ".log");
  const pid_t pid = SpawnInRendererNamespace(
      "gmediarender -I " + std::string(kRendererInterface) + " -p " + std::to_string(port) +
      " -u " + uuid + " -f '" + name +
      "' --gstout-videopipe 'fakesink sync=true' --gstout-audiopipe 'fakesink sync=true' 2>" +
      shellQuote(log.string()));
  if (pid > 0 && !WaitUntilGmediarenderReady(log)) {
    ADD_FAILURE() << "gmediarender did not get ready:\n" << paths::readFile(log).value_or("");
    return -1;
  }
  return pid;
}

// Waits (real time) until address:port takes TCP connections; no request is sent.
inline bool WaitUntilListening(const std::string& address, int port,
                               int64_t timeoutNs = kPeerStartNs) {
  return waitUntil(
      [&] {
        const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0) return false;
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(static_cast<uint16_t>(port));
        inet_pton(AF_INET, address.c_str(), &to.sin_addr);
        const bool ok = connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0;
        close(fd);
        return ok;
      },
      timeoutNs, 50 * kNsPerMs);
}

// Starts the library in this process on en0 with every TV family off (or
// the given features), as library_host does: no capability-list download,
// no remote log.
inline void StartLibraryOnControlInterface(std::shared_ptr<FeatureProtocol> features = nullptr,
                                           std::shared_ptr<KestroviaDelegate> delegate = nullptr) {
  if (!features) features = std::make_shared<FeatureFlags>();
  // The library holds its delegate weakly: kept for the process.
  static std::shared_ptr<KestroviaDelegate> held;
  held = delegate ? std::move(delegate) : std::make_shared<KestroviaDelegate>();
  auto& settings = Settings::standard();
  settings.set(KSTNRendererCapabilitiesManager::kDownloadURLKey, "");
  settings.set(KSTNLogger::kRemoteLogURLKey, "");
  settings.set(KSTNNetworking::kInterfaceSettingKey, kControlInterface);
  settings.set(upnp::kSsdpInterfaceAllowListKey, nlohmann::json::array({kControlInterface}));
  MainQueue::sync([&] { Kestrovia::startWithDelegate(held, features); });
}

}  // namespace kst::test
