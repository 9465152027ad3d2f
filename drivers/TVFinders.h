// The drivers' side of the registry's finder interface: the calls of the
// registry, the UPnP bridge, the playback tasks and the façade reach the
// families' finders through it. Whoever links the drivers installs it once
// at start (TVFinders::install()).
#pragma once

#include <memory>
#include <string>

#include "KSTNDLNA/Control/KSTNTVFinders.h"

namespace kst {

class RokuFinder;

class TVFinders : public KSTNTVFinders {
 public:
  explicit TVFinders(std::shared_ptr<RokuFinder> roku);
  // Installs the finders over the process's single instances.
  static void install();

  void rokuSetChannelID(const std::string& id) override;
  void addRokuDevice(const DevicePtr& device) override;
  void rokuStopMediaOnDevice(const DevicePtr& device) override;
  void rokuPlayMedia(const std::string& url, const std::string& contentType,
                     const DevicePtr& device) override;
  void rokuResetDeviceList() override;
  void rokuPauseMediaOnDevice(const DevicePtr& device) override;
  void rokuSeekMedia(uint64_t seconds, const DevicePtr& device) override;
  bool rokuIsLimitedAccess(const DevicePtr& device) override;
  void rokuInstallPlayerOnDevice(const DevicePtr& device) override;

 private:
  std::shared_ptr<RokuFinder> roku_;
};

}  // namespace kst
