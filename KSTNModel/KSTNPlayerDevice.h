// How media filtering sees a player: its name, identity and what it plays.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "KSTNModel/KSTNCodec.h"

namespace kst {

// A renderer's accepted protocol-info entries, in the order the renderer gave them.
using ProtocolInfo = std::vector<std::string>;

class KSTNPlayerDevice {
 public:
  // `deviceType` answers.
  static constexpr int kDeviceTypeHostPlatform = 1;  // a phone or tablet of the host platform
  static constexpr int kDeviceTypeRenderer = 2;

  virtual ~KSTNPlayerDevice() = default;

  virtual std::optional<std::string> name() const = 0;
  virtual std::optional<std::string> uuid() const = 0;
  virtual std::vector<const KSTNCodec*> supportedCodecs() const = 0;
  virtual std::vector<std::string> supportedContainers() const = 0;
  virtual std::vector<std::string> supportedProtocols() const = 0;
  virtual int deviceType() const = 0;
  virtual std::optional<ProtocolInfo> protocolInfo() const = 0;
};

}  // namespace kst
