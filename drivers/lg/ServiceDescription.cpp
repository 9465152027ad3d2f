/*
 * Converts the record of a found TV to and from JSON and compares two records. One key table
 * drives both directions, with a lookup turning each key into a pointer to the matching optional
 * member; the port is handled apart because it is a number. The location XML, service list and
 * response headers are not written, so a record holding any of them does not compare equal after a
 * round trip.
 */
#include "drivers/lg/ServiceDescription.h"

#include <chrono>

namespace kst {

namespace {

constexpr const char* kTextKeys[] = {"serviceId",    "address",   "UUID",
                                     "type",         "version",   "friendlyName",
                                     "manufacturer", "modelName", "modelDescription",
                                     "modelNumber",  "commandURL"};

// Expects a key from kTextKeys: any other falls through to commandURL, so a key added to the table
// needs its own branch here.
std::optional<std::string> ServiceDescription::*textField(const std::string& key) {
  if (key == "serviceId") return &ServiceDescription::serviceId;
  if (key == "address") return &ServiceDescription::address;
  if (key == "UUID") return &ServiceDescription::UUID;
  if (key == "type") return &ServiceDescription::type;
  if (key == "version") return &ServiceDescription::version;
  if (key == "friendlyName") return &ServiceDescription::friendlyName;
  if (key == "manufacturer") return &ServiceDescription::manufacturer;
  if (key == "modelName") return &ServiceDescription::modelName;
  if (key == "modelDescription") return &ServiceDescription::modelDescription;
  if (key == "modelNumber") return &ServiceDescription::modelNumber;
  return &ServiceDescription::commandURL;
}

}  // namespace

ServiceDescription::ServiceDescription(std::optional<std::string> address,
                                       std::optional<std::string> uuid)
    : address(std::move(address)), UUID(std::move(uuid)), lastDetection(now()) {}

double ServiceDescription::now() {
  using namespace std::chrono;
  // Wall-clock time, so a clock adjustment can make a later reading smaller than an earlier one.
  return duration<double>(system_clock::now().time_since_epoch()).count();
}

bool ServiceDescription::operator==(const ServiceDescription& o) const {
  // An unset optional differs from one holding an empty string.
  return address == o.address && serviceId == o.serviceId && UUID == o.UUID && type == o.type &&
         version == o.version && friendlyName == o.friendlyName && manufacturer == o.manufacturer &&
         modelName == o.modelName && modelDescription == o.modelDescription &&
         modelNumber == o.modelNumber && locationXML == o.locationXML && port == o.port &&
         commandURL == o.commandURL && serviceList == o.serviceList &&
         locationResponseHeaders == o.locationResponseHeaders;
}

nlohmann::json ServiceDescription::toJSONObject() const {
  nlohmann::json out = nlohmann::json::object();
  for (const char* key : kTextKeys) {
    // An empty string is still written; only an unset field is left out.
    if (const auto& value = this->*textField(key)) out[key] = *value;
  }
  if (port != 0) out["port"] = port;
  return out;
}

ServiceDescription ServiceDescription::initWithJSONObject(const nlohmann::json& object) {
  ServiceDescription out;
  out.lastDetection = now();
  if (!object.is_object()) return out;
  for (const char* key : kTextKeys) {
    const auto it = object.find(key);
    // A missing key, a null or a number leaves the field unset instead of throwing.
    if (it != object.end() && it->is_string()) out.*textField(key) = it->get<std::string>();
  }
  const auto port = object.find("port");
  // A parsed 3001 is accepted, while -1, 3001.5 or "3001" leaves the port at 0.
  if (port != object.end() && port->is_number_unsigned()) out.port = port->get<uint64_t>();
  return out;
}

}  // namespace kst
