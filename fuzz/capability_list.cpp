// Downloaded renderer capability lists (property lists, XML or binary) into
// the capability database, then what the database answers from an applied
// list for a device: its alias by the pattern tables, its capabilities,
// sequences, work-arounds, time-outs, settings and mappings.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "KSTNModel/KSTNRendererCapabilitiesManager.h"
#include "KSTNModel/KSTNRendererDevice.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  static auto manager = std::make_shared<kst::KSTNRendererCapabilitiesManager>();
  if (!manager->setDevicesListFromData(bytes)) return 0;

  for (const char* model : {"UE55KS7000", "OLED55C9PLA", "Renderer"}) {
    kst::KSTNRendererDevice device;
    device.setModelName(std::string(model));
    device.setManufacturer(std::string("Samsung Electronics"));
    device.setFriendlyName(std::string("[TV] Living Room"));
    (void)manager->isMediaRendererSupported(device);
    (void)manager->getCapabilitiesForDevice(device);
    (void)manager->getSequencesForDevice(device);
    (void)manager->getWorkaroundsForDevice(device);
    (void)manager->getResponseTimeoutsForDevice(device);
    (void)manager->keyValueSettingsForDevice(device);
    (void)manager->mappedPath("/media/photo.png", device);
    (void)manager->mappedContentType("image/png", device);
  }
  return 0;
}
