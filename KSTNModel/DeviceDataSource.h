// What the renderer device model reads of a UPnP device-description record.
//
// The record itself (PLT_DeviceData) belongs to the UPnP layer above this
// library; it answers this interface so the model never links upwards.
#pragma once

#include <string>
#include <vector>

namespace kst {

class DeviceDataSource {
 public:
  virtual ~DeviceDataSource() = default;

  virtual std::string uuid() const = 0;  // the UDN without "uuid:"
  virtual std::string deviceType() const = 0;
  virtual std::string friendlyName() const = 0;
  virtual std::string modelDescription() const = 0;
  virtual std::string modelName() const = 0;
  virtual std::string modelNumber() const = 0;
  virtual std::string modelURL() const = 0;
  virtual std::string manufacturer() const = 0;
  // Each service's service type, in list order.
  virtual std::vector<std::string> serviceTypes() const = 0;
  // "X_ScreenResolution", "*" when absent.
  virtual std::string screenResolution() const = 0;
  // "ProductCap".
  virtual std::string productCap() const = 0;
  // The description response's "Application-URL" header, empty when absent.
  virtual std::string dialApplicationURL() const = 0;
};

}  // namespace kst
