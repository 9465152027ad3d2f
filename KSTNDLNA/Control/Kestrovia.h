// The casting library's entry points.
//
// The start hands the library its host delegate and feature flags and
// prepares the log; the service manager that brings up discovery and the
// streaming server joins here when renderer control is built.
#pragma once

#include <atomic>
#include <memory>
#include <string>

#include "KSTNCommon/FeatureProtocol.h"
#include "KSTNCommon/KestroviaDelegate.h"

namespace kst {

class Kestrovia {
 public:
  // Library status: 7 Wi-Fi lost, 8 starting, 9 running.
  static constexpr int kStatusWiFiLost = 7;
  static constexpr int kStatusStarting = 8;
  static constexpr int kStatusRunning = 9;

  // Once per process; later calls only log.
  static void startWithDelegate(std::weak_ptr<KestroviaDelegate> delegate,
                                std::shared_ptr<FeatureProtocol> features);
  static std::shared_ptr<KestroviaDelegate> delegate();
  static std::shared_ptr<FeatureProtocol> features();
  static std::string SDKVersion() { return "not defined"; }
  static void setExtension(bool extension);
  static bool isExtension();
  static int status();
};

}  // namespace kst
