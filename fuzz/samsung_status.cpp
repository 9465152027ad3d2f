// A Samsung receiver app's status object handed to its device, whatever JSON
// it is: the device keeps a valid state and posts the report. No sockets; the
// registry is one that does nothing.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>

#include "drivers/receiverapp/ReceiverAppMessages.h"
#include "drivers/samsung/SAMSUNGWSDevice.h"

namespace {

class QuietRegistry : public kst::SamsungRegistry {
 public:
  void addMediaRenderer(const std::shared_ptr<kst::KSTNRendererDevice>&) override {}
  void removeDeviceWithUUID(const std::string&) override {}
  std::optional<std::string> currentDeviceHost() override { return std::nullopt; }
  void unsetCurrentDevice() override {}
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const auto device = [] {
    kst::KSTNRendererDevice renderer;
    renderer.setHost("10.0.0.2");
    renderer.setUuid("uuid:tv");
    kst::SAMSUNGWSDevice::Config config;
    config.appId = "KstRcv0417.KestroviaReceiver";
    config.registry = std::make_shared<QuietRegistry>();
    return kst::SAMSUNGWSDevice::initWithDevice(renderer, {}, config);
  }();
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto envelope = kst::receiverapp::parseEnvelope(text);
  device->processMessage(envelope.inner());
  if (envelope.isObject) device->processMessage(nlohmann::json::parse(text, nullptr, false));
  const auto state = device->playbackState();
  if (state < 0 || state > 7) __builtin_trap();
  return 0;
}
