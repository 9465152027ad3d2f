// For a driver's finder tests: the main queue in virtual time and a renderer
// registry of the test's own that lists every device; the subclass makes the
// family's finder over it in SetUp. The finder goes before the registry.
#pragma once

#include <cstdlib>
#include <memory>
#include <string>

#include "KSTNDLNA/Control/KSTNMediaControllerWrapper.h"
#include "tests/support/TestEnvironment.h"

namespace kst::test {

template <class Finder>
class OwnRegistryTest : public MainQueueTest {
 protected:
  void SetUp() override {
    MainQueueTest::SetUp();
    setenv(KSTNMediaControllerWrapper::kShowAllDevicesSwitch, "1", 1);
    registry = std::make_unique<KSTNMediaControllerWrapper>(nullptr);
  }
  void TearDown() override {
    finder.reset();
    drain();
    registry.reset();
    unsetenv(KSTNMediaControllerWrapper::kShowAllDevicesSwitch);
    MainQueueTest::TearDown();
  }
  // The registry's entry with that UUID, or none.
  KSTNMediaControllerWrapper::DevicePtr registered(const std::string& uuid) const {
    for (const auto& d : registry->rendererDevices())
      if (d->uuid() == uuid) return d;
    return nullptr;
  }

  std::unique_ptr<KSTNMediaControllerWrapper> registry;
  std::shared_ptr<Finder> finder;
};

}  // namespace kst::test
