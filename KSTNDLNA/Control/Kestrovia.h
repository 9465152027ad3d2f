// The casting library's entry points: class operations that forward to the
// library core (KestroviaPrivate).
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "KSTNCommon/FeatureProtocol.h"
#include "KSTNCommon/KestroviaDelegate.h"

namespace kst {

class Kestrovia {
 public:
  // Library status: 0 not started, 7 Wi-Fi lost, 8 starting, 9 running.
  static constexpr int kStatusNotStarted = 0;
  static constexpr int kStatusWiFiLost = 7;
  static constexpr int kStatusStarting = 8;
  static constexpr int kStatusRunning = 9;

  // Once per process; later calls only log. The delegate is held weakly.
  static void startWithDelegate(std::weak_ptr<KestroviaDelegate> delegate,
                                std::shared_ptr<FeatureProtocol> features);
  static void startWithDocumentRoot(const std::string& documentRoot,
                                    std::weak_ptr<KestroviaDelegate> delegate,
                                    std::shared_ptr<FeatureProtocol> features);
  static void startWithDelegateAndAppName(std::weak_ptr<KestroviaDelegate> delegate,
                                          const std::string& name,
                                          std::shared_ptr<FeatureProtocol> features);
  static void startWithDelegateChromecastAppID(std::weak_ptr<KestroviaDelegate> delegate,
                                               const std::string& id,
                                               std::shared_ptr<FeatureProtocol> features);
  static void startWithDelegateRokuChannelID(std::weak_ptr<KestroviaDelegate> delegate,
                                             const std::string& id,
                                             std::shared_ptr<FeatureProtocol> features);

  // None while there is no HTTP server.
  static std::optional<std::string> HttpServerURL();
  static int status();
  static std::shared_ptr<KestroviaDelegate> delegate();
  static std::shared_ptr<FeatureProtocol> features();
  static std::string SDKVersion() { return "not defined"; }
  static void reloadDevices();
  static void loadDevices();
  static void refreshServices();
  static void enterBackground();
  static void setExtension(bool extension);
  static bool isExtension();
  static void setPreferredDeviceUUID(const std::string& uuid);
  static void connectToOONSession(const std::string& sessionID);
};

}  // namespace kst
