// Downloaded driver lists into the list parser, then what the keeper reads of
// a parsed list: validity by OS bounds, the best driver and its support page.
#include <cstddef>
#include <cstdint>
#include <string>

#include "engine/AudioDriverManager.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto list = kst::AudioDriverManager::driversListFromJSONData(
      std::string(reinterpret_cast<const char*>(data), size));
  if (!list) return 0;
  static kst::AudioDriverManager* manager = [] {
    kst::AudioDriverManager::Options options;
    options.loadOnInit = false;
    options.systemVersion = "6.1.0-18-amd64";
    return new kst::AudioDriverManager(options);
  }();
  (void)kst::AudioDriverManager::driverlist(list, list);
  manager->setDriversList(std::move(list));
  (void)manager->validDrivers();
  (void)manager->bestDriver();
  (void)manager->supportPageURLBestAudioDriver();
  return 0;
}
