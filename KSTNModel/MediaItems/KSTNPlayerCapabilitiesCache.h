// Codecs, containers and protocols per player device, kept across runs in the
// binary property list "CodecCache" in the user's Library folder.
//
// Process-wide and never destroyed; every read and write of the map is
// guarded, so it may be used from any thread.
#pragma once

#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "KSTNModel/KSTNCodec.h"
#include "KSTNModel/KSTNPlayerDevice.h"

namespace kst {

class KSTNPlayerCapabilitiesCache {
 public:
  static constexpr const char* kResourceName = "CodecCache";
  static constexpr const char* kCodecs = "codecs";
  static constexpr const char* kContainers = "containers";
  static constexpr const char* kProtocols = "protocols";

  static KSTNPlayerCapabilitiesCache& sharedPlayerCapabilitiesCache();
  KSTNPlayerCapabilitiesCache(const KSTNPlayerCapabilitiesCache&) = delete;
  KSTNPlayerCapabilitiesCache& operator=(const KSTNPlayerCapabilitiesCache&) = delete;

  // Empty when nothing is cached.
  std::vector<const KSTNCodec*> codecsForPlayerDevice(const KSTNPlayerDevice& device) const;
  // None when nothing is cached.
  std::optional<std::vector<std::string>> containersForPlayerDevice(
      const KSTNPlayerDevice& device) const;
  std::optional<std::vector<std::string>> protocolsForPlayerDevice(
      const KSTNPlayerDevice& device) const;
  void updateCodecs(const std::vector<std::string>& codecs, const KSTNPlayerDevice& device);
  void updateContainers(const std::vector<std::string>& containers, const KSTNPlayerDevice& device);
  void updateProtocols(const std::vector<std::string>& protocols, const KSTNPlayerDevice& device);
  // Writes the whole cache as "CodecCache.plist", atomically.
  void writeCache() const;

  // "iDevice" for a phone or tablet, "Unknown" for anything but a renderer
  // record, else the renderer's alias or "Unsupported".
  static std::string playerDeviceName(const KSTNPlayerDevice& device);
  static std::string keyPathForPlayerDeviceWithName(const std::string& name,
                                                    const std::string& capsType) {
    return name + "." + capsType;
  }
  void setCacheValue(const nlohmann::json& value, const std::string& name,
                     const std::string& capsType);
  std::optional<nlohmann::json> cachedValueForPlayerDeviceWithName(
      const std::string& name, const std::string& capsType) const;

 private:
  KSTNPlayerCapabilitiesCache();
  std::optional<std::vector<std::string>> stringsFor(const KSTNPlayerDevice& device,
                                                     const char* capsType) const;

  mutable std::mutex mutex_;  // guards cache_
  nlohmann::json cache_ = nlohmann::json::object();
};

}  // namespace kst
