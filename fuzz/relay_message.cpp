// Texts received from the relay service (one per line of the input), through the relay client's
// five steps: players created, described, registered, proxied, forgotten. No sockets (no endpoint:
// sends go nowhere); the registry is one of our own and the main queue runs inline on this thread.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>

#include "KSTNDLNA/Control/KSTNMediaControllerWrapper.h"
#include "KSTNModel/KSTNPlayerPresentation.h"
#include "drivers/relay/OONDevice.h"
#include "drivers/relay/OONFinder.h"
#include "platform/EventLoop.h"
#include "platform/MainQueue.h"
#include "platform/Settings.h"

namespace {

struct World {
  World() {
    setenv(kst::KSTNMediaControllerWrapper::kShowAllDevicesSwitch, "1", 1);
    loop->bindToCurrentThread();
    kst::MainQueue::install(loop);
    registry = std::make_unique<kst::KSTNMediaControllerWrapper>(nullptr);
    kst::OONFinder::Config config;
    config.registry = registry.get();
    config.sharedSettings = &settings;
    config.lgAddDeviceFromOON = [](const kst::OONFinder::DevicePtr&) {};
    config.fireTVAddDeviceFromOON = [](const kst::OONFinder::DevicePtr&) {};
    config.streamer.engine = [] { return std::shared_ptr<kst::KestroviaDelegate>(); };
    config.streamer.timer = loop;  // never run: nothing is sent
    finder = kst::OONFinder::make(config);
  }
  std::shared_ptr<kst::EventLoop> loop = std::make_shared<kst::EventLoop>("fuzz-main");
  kst::Settings settings{std::filesystem::temp_directory_path() / "kst-fuzz-relay.json"};
  std::unique_ptr<kst::KSTNMediaControllerWrapper> registry;
  std::shared_ptr<kst::OONFinder> finder;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static World world;
  const std::string input(reinterpret_cast<const char*>(data), size);
  for (size_t start = 0; start <= input.size();) {
    size_t end = input.find('\n', start);
    if (end == std::string::npos) end = input.size();
    world.finder->receivedText(input.substr(start, end - start));
    start = end + 1;
  }
  for (const auto& device : world.finder->devices()) {
    const int state = device->playbackState();
    if (state < 0 || state > 7) __builtin_trap();
    if (device->mrType() != kst::KSTNMediaRendererTypeRelay) __builtin_trap();
    // Forget it again, so the table stays small across inputs.
    world.finder->parseReceivedData({{"LOST_CONNECTION", device->remoteID()}});
  }
  world.loop->runUntilIdle();
  return 0;
}
