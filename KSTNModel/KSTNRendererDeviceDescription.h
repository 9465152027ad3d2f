// A read-only summary of a UPnP device-description record, built once the
// renderer's protocol information has arrived.
//
// Built on the UPnP layer's thread and handed, complete, to the registry on
// the main queue; not changed after the hand-over.
#pragma once

#include <string>
#include <vector>

#include "KSTNModel/DeviceDataSource.h"

namespace kst {

class KSTNRendererDeviceDescription {
 public:
  explicit KSTNRendererDeviceDescription(const DeviceDataSource& deviceData);

  const std::string& uuid() const { return uuid_; }
  const std::string& deviceType() const { return deviceType_; }
  // The model number, or "0" when it is empty.
  std::string getModelNumber() const { return modelNumber_.empty() ? "0" : modelNumber_; }
  const std::string& modelDescription() const { return modelDescription_; }
  const std::string& modelName() const { return modelName_; }
  const std::string& modelURL() const { return modelURL_; }
  const std::string& manufacturer() const { return manufacturer_; }
  const std::string& friendlyName() const { return friendlyName_; }
  // Service types in the record's order.
  const std::vector<std::string>& services() const { return services_; }
  // The renderer's GetProtocolInfo sink entries; empty until the media controller sets them.
  const std::vector<std::string>& supportedFormats() const { return supportedFormats_; }
  void setSupportedFormats(std::vector<std::string> formats) {
    supportedFormats_ = std::move(formats);
  }

 private:
  std::string uuid_, deviceType_, modelNumber_, modelDescription_, modelName_, modelURL_,
      manufacturer_, friendlyName_;
  std::vector<std::string> services_;
  std::vector<std::string> supportedFormats_;
};

}  // namespace kst
