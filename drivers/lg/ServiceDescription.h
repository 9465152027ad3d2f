// The record of one webOS TV found by the webOS SSDP search; the LG device is
// built from it. A plain value: copies are independent and may cross threads.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace kst {

struct ServiceDescription {
  std::optional<std::string> address;    // sender of the SSDP message that created it
  std::optional<std::string> serviceId;  // "webOS TV"
  uint64_t port = 0;                     // 3001
  std::optional<std::string> UUID;
  std::optional<std::string> type;
  std::optional<std::string> version;  // not set by the search
  std::optional<std::string> friendlyName, manufacturer, modelName, modelDescription, modelNumber;
  std::optional<std::string> commandURL;  // the final URL of the description response
  std::optional<std::string> locationXML;
  // One JSON object per `service` element: its child elements' texts.
  std::optional<nlohmann::json> serviceList;
  std::optional<std::vector<std::pair<std::string, std::string>>> locationResponseHeaders;
  double lastDetection = 0;  // seconds since 1970

  ServiceDescription() = default;
  // `port` 0, `lastDetection` now.
  ServiceDescription(std::optional<std::string> address, std::optional<std::string> uuid);

  // Every field but `lastDetection`.
  bool operator==(const ServiceDescription& other) const;

  // "serviceId", "address", "port" (when not 0), "UUID", "type", "version",
  // "friendlyName", "manufacturer", "modelName", "modelDescription",
  // "modelNumber", "commandURL", each only when set.
  nlohmann::json toJSONObject() const;
  static ServiceDescription initWithJSONObject(const nlohmann::json& object);

  static double now();
};

}  // namespace kst
