// One Cast receiver found by discovery: where its Cast service listens and
// the name it advertises. Passed by reference (shared_ptr); two devices are
// the same device only when they are the same object.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace kst {

class OCDevice {
 public:
  OCDevice(std::string ipAddress, uint32_t servicePort)
      : ipAddress_(std::move(ipAddress)), servicePort_(servicePort) {}
  OCDevice(const OCDevice&) = delete;
  OCDevice& operator=(const OCDevice&) = delete;

  const std::string& ipAddress() const { return ipAddress_; }
  uint32_t servicePort() const { return servicePort_; }

  // Not filled by discovery but for the name; the renderer device sets them.
  std::string deviceID;
  std::string friendlyName;  // the service instance name
  std::string manufacturer;
  std::string modelName;
  std::vector<std::string> icons;

 private:
  const std::string ipAddress_;
  const uint32_t servicePort_;
};

}  // namespace kst
