// What the LG device tests share: the scripted webOS TV (tests/support/
// webos_tv_peer.py over TLS on loopback), a finder stand-in that writes down
// what the device tells it, and a fixture that gives each test its own key
// store, pin settings and receiver app id.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "LGTestCertificates.h"
#include "drivers/lg/LGTVWSDevice.h"
#include "drivers/lg/LGTVWSFinder.h"
#include "platform/MainQueue.h"
#include "platform/SecretStore.h"
#include "platform/Settings.h"
#include "support/Commands.h"
#include "support/PrivateNetwork.h"
#include "support/TestEnvironment.h"
#include "support/WaitUntil.h"

namespace kst::test {

inline constexpr const char* kReceiverApp = "com.kestrovia.receiver";
inline constexpr const char* kTVUUID = "webos-tv-uuid-1";

inline std::string readText(const std::filesystem::path& p) {
  std::ifstream in(p);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The finder as the device sees it.
class FinderStandIn : public LGTVWSDeviceDelegate {
 public:
  void LGTVWSDeviceDidBecomeActive(const std::shared_ptr<LGTVWSDevice>&) override { ++active; }
  bool isVersionAvailableForNativeApp(double version) override {
    versions.push_back(version);
    return versionAvailable;
  }
  int active = 0;
  std::vector<double> versions;
  bool versionAvailable = true;
};

// The scripted TV, started in the current namespace on 127.0.0.1.
class WebOSTVPeer {
 public:
  WebOSTVPeer(const TestCertificate& cert, const nlohmann::json& script,
              const std::string& name = "tv") {
    dir_ = freshDirectory("webos-" + name);
    log_ = dir_ / "tv.log";
    pid_ = startProcess(
        {"/usr/bin/python3", std::string(KST_TEST_SOURCE_DIR) + "/tests/support/webos_tv_peer.py",
         "--cert", cert.cert.string(), "--key", cert.key.string(), "--script", script.dump()},
        log_.string());
  }
  ~WebOSTVPeer() {
    if (pid_ > 0) StopProcess(pid_);
  }
  WebOSTVPeer(const WebOSTVPeer&) = delete;
  WebOSTVPeer& operator=(const WebOSTVPeer&) = delete;

  std::string log() const { return readText(log_); }
  // 0 until the peer listens.
  uint16_t port() const {
    const std::string text = log();
    const auto at = text.find("PORT ");
    return at == std::string::npos ? 0 : static_cast<uint16_t>(std::stoi(text.substr(at + 5)));
  }
  // Every frame the TV got, as sent.
  std::vector<std::string> frames() const {
    std::vector<std::string> out;
    std::istringstream in(log());
    for (std::string line; std::getline(in, line);) {
      if (line.rfind("FRAME ", 0) == 0) out.push_back(line.substr(6));
    }
    return out;
  }
  std::vector<nlohmann::json> framesAsJSON() const {
    std::vector<nlohmann::json> out;
    for (const auto& f : frames()) out.push_back(nlohmann::json::parse(f, nullptr, false));
    return out;
  }
  // Frames whose "uri" (or "type" for register) is `what`.
  size_t count(const std::string& what) const {
    size_t n = 0;
    for (const auto& f : framesAsJSON()) {
      if (f.is_object() && (f.value("uri", "") == what || f.value("type", "") == what)) ++n;
    }
    return n;
  }
  // The text of the last frame whose "uri" (or "type") is `what`; empty when none.
  std::string last(const std::string& what) const {
    std::string out;
    for (const auto& f : frames()) {
      const auto j = nlohmann::json::parse(f, nullptr, false);
      if (j.is_object() && (j.value("uri", "") == what || j.value("type", "") == what)) out = f;
    }
    return out;
  }
  nlohmann::json lastJSON(const std::string& what) const {
    return nlohmann::json::parse(last(what), nullptr, false);
  }
  // How many answers with this id the TV has sent.
  size_t answers(const std::string& id) const {
    size_t n = 0;
    std::istringstream in(log());
    for (std::string line; std::getline(in, line);) {
      if (line.rfind("ANSWER " + id + " ", 0) == 0) ++n;
    }
    return n;
  }
  // The connections open at the TV now.
  int openConnections() const {
    int n = 0;
    std::istringstream in(log());
    for (std::string line; std::getline(in, line);) {
      if (line.rfind("CONNECT ", 0) == 0 || line.rfind("GONE ", 0) == 0)
        n = std::stoi(line.substr(line.find(' ') + 1));
    }
    return n;
  }

 private:
  std::filesystem::path dir_, log_;
  pid_t pid_ = -1;
};

// In a kVethPair run: the scripted webOS TV in the renderer namespace, on the
// renderer address and port 3001, its output in `log`; with an SSDP UUID it
// also answers the webOS search on rn0. Its pid, or -1.
inline pid_t SpawnWebOSTV(const TestCertificate& cert, const nlohmann::json& script,
                          const std::filesystem::path& log, const std::string& ssdpUUID = "") {
  std::string command =
      "/usr/bin/python3 " +
      shellQuote(std::string(KST_TEST_SOURCE_DIR) + "/tests/support/webos_tv_peer.py") +
      " --cert " + shellQuote(cert.cert.string()) + " --key " + shellQuote(cert.key.string()) +
      " --address " + kRendererAddress + " --port 3001";
  if (!ssdpUUID.empty())
    command += std::string(" --ssdp-iface ") + kRendererInterface + " --ssdp-uuid " + ssdpUUID;
  return SpawnInRendererNamespace(command + " --script " + shellQuote(script.dump()) + " > " +
                                  shellQuote(log.string()) + " 2>&1");
}

// In a kVethPair run whose main queue has a thread of its own: the scripted
// webOS TV (SpawnWebOSTV) announced to the LG finder as `serviceUUID`, and its
// device, paired earlier and with its SSAP socket open. The TV stops with it.
class ConnectedWebOSTV {
 public:
  ConnectedWebOSTV(const std::string& name, const nlohmann::json& script, std::filesystem::path log,
                   const std::string& serviceUUID)
      : log_(std::move(log)), pid_(SpawnWebOSTV(makeSelfSigned(name, "webOS TV"), script, log_)) {
    if (pid_ <= 0 || !waitUntil([&] { return text().find("PORT 3001") != std::string::npos; }))
      return;
    auto& finder = LGTVWSFinder::onlyInstance();
    ServiceDescription found(std::string(kRendererAddress), serviceUUID);
    found.serviceId = "webOS TV";
    found.port = 3001;
    MainQueue::sync([&] { finder.didFindWebOSService(found); });
    auto device = finder.deviceWithHost(kRendererAddress);
    if (!device) return;
    MainQueue::sync([&] {
      device->setTVConnectionState(1);  // paired earlier
      device->setTVInstallationState(1);
    });
    if (waitUntil([&] { return device->socketOpened(); })) device_ = std::move(device);
  }
  ~ConnectedWebOSTV() {
    if (pid_ > 0) StopProcess(pid_);
  }
  ConnectedWebOSTV(const ConnectedWebOSTV&) = delete;
  ConnectedWebOSTV& operator=(const ConnectedWebOSTV&) = delete;

  // Null when the TV did not start, was not found or never opened its socket.
  std::shared_ptr<LGTVWSDevice>& device() { return device_; }
  // What the TV wrote so far.
  std::string text() const { return readText(log_); }

 private:
  std::filesystem::path log_;
  pid_t pid_;
  std::shared_ptr<LGTVWSDevice> device_;
};

// The lower-case hex SHA-256 of a certificate's key, as the pins hold it.
inline std::string keySHA256(const TestCertificate& cert) {
  const auto r = runShell("openssl x509 -in " + shellQuote(cert.cert.string()) +
                          " -pubkey -noout | openssl pkey -pubin -outform DER | sha256sum");
  return r.output.substr(0, 64);
}

class LGTVWSDeviceFixture : public MainQueueTest {
 protected:
  void SetUp() override {
    MainQueueTest::SetUp();
    const auto dir = freshDirectory("lg-device");
    secrets_ = std::make_unique<SecretStore>(dir / "Secrets" / "secrets.json", false);
    settings_ = std::make_unique<Settings>(dir / "settings.json");
    LGTVWSDevice::setReceiverAppId(kReceiverApp);
    finder_ = std::make_shared<FinderStandIn>();
  }
  void TearDown() override {
    for (auto& d : devices_) d.reset();
    drain();
    LGTVWSDevice::setEnvironment({});
    MainQueueTest::TearDown();
  }
  void useTV(uint16_t port) {
    LGTVWSDevice::setEnvironment({secrets_.get(), settings_.get(), port});
  }
  std::shared_ptr<LGTVWSDevice> makeDevice(const std::string& uuid = kTVUUID) {
    auto device = LGTVWSDevice::initWithDictionary({{"serviceId", "webOS TV"},
                                                    {"address", "127.0.0.1"},
                                                    {"UUID", uuid},
                                                    {"friendlyName", "Living room"},
                                                    {"modelName", "OLED55C1"},
                                                    {"OON", "false"}},
                                                   finder_);
    devices_.push_back(device);
    return device;
  }
  bool waitFor(const std::function<bool()>& pred, int realMs = 15000) {
    return runUntil(pred, realMs);
  }
  std::unique_ptr<WebOSTVPeer> startTV(const TestCertificate& cert, const nlohmann::json& script,
                                       const std::string& name = "tv") {
    auto tv = std::make_unique<WebOSTVPeer>(cert, script, name);
    EXPECT_TRUE(waitFor([&] { return tv->port() != 0; })) << tv->log();
    useTV(tv->port());
    return tv;
  }

  std::unique_ptr<SecretStore> secrets_;
  std::unique_ptr<Settings> settings_;
  std::shared_ptr<FinderStandIn> finder_;
  std::vector<std::shared_ptr<LGTVWSDevice>> devices_;
};

}  // namespace kst::test
