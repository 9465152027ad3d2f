// The LG receiver app's reports as its device takes them: the envelope the
// server parses, then the device's status handling and the skip question the
// engine asks, on a main queue whose virtual clock moves a quarter second per
// input. The first byte picks the TV's release (CMAF or TS).
#include <stdlib.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string_view>

#include "drivers/lg/LGTVWSDevice.h"
#include "drivers/receiverapp/ReceiverAppMessages.h"
#include "platform/Clock.h"
#include "platform/EventLoop.h"
#include "platform/MainQueue.h"
#include "platform/SecretStore.h"
#include "platform/Settings.h"

namespace {

// The bench's folder, removed when the fuzzer exits (the bench itself is never
// destroyed).
char gFolder[] = "/tmp/kst-fuzz-lg-XXXXXX";

void removeFolder() {
  std::error_code ec;
  std::filesystem::remove_all(gFolder, ec);
}

struct Bench {
  Bench() {
    if (mkdtemp(gFolder)) {
      dir = gFolder;
      std::atexit(removeFolder);
    } else {
      dir = "/tmp";
    }
    loop = std::make_shared<kst::EventLoop>("fuzz-main", clock);
    loop->bindToCurrentThread();
    kst::MainQueue::install(loop);
    secrets = std::make_unique<kst::SecretStore>(dir / "secrets.json", false);
    settings = std::make_unique<kst::Settings>(dir / "settings.json");
    kst::LGTVWSDevice::setReceiverAppId("com.kestrovia.receiver");
    // Port 1 on loopback: the device's SSAP socket is refused, nothing leaves the host.
    kst::LGTVWSDevice::setEnvironment({secrets.get(), settings.get(), 1});
    device = kst::LGTVWSDevice::initWithDictionary({{"serviceId", "webOS TV"},
                                                    {"address", "127.0.0.1"},
                                                    {"UUID", "fuzz-tv"},
                                                    {"friendlyName", "Fuzz"},
                                                    {"modelName", "OLED"},
                                                    {"OON", "false"}},
                                                   {});
    loop->runUntilIdle();
  }

  kst::ManualClock clock;
  std::filesystem::path dir;
  std::shared_ptr<kst::EventLoop> loop;
  std::unique_ptr<kst::SecretStore> secrets;
  std::unique_ptr<kst::Settings> settings;
  std::shared_ptr<kst::LGTVWSDevice> device;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Bench* bench = new Bench();  // lives as long as the process
  if (size == 0 || !bench->device) return 0;
  bench->device->setDeviceOSReleaseVersionForTests(data[0] & 1 ? 4.10 : 3.4);
  const std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
  bench->device->processMessage(kst::receiverapp::parseEnvelope(text).inner());
  const auto now = static_cast<uint64_t>(bench->clock.nowNs());
  (void)bench->device->durationToSkipFrameInNanoSec(now - 5'000'000'000, 0, 30, 60);
  (void)bench->device->durationToSkipFrameInNanoSec(0, now, 60, 120);
  bench->clock.advance(250'000'000);
  bench->loop->runUntilIdle();
  return 0;
}
