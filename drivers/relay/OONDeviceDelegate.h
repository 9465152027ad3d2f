// The transport through which relay devices, their uploaders and the LG and
// Fire TV devices reached through the relay send messages; the relay client
// answers it. Implementations never wait: a send is queued or dropped.
#pragma once

#include <cstddef>

#include <nlohmann/json.hpp>

namespace kst {

class OONDeviceDelegate {
 public:
  virtual ~OONDeviceDelegate() = default;
  // Any thread.
  virtual void sendMesageDict(const nlohmann::json& message) = 0;
  // Bytes of messages sent and not yet written to the relay (any thread).
  virtual size_t unsentBytes() const { return 0; }
};

}  // namespace kst
