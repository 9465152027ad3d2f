// A family's driver over the family's finder: the process's, or one given
// (tests bring their own).
#pragma once

#include <memory>
#include <utility>

#include "KSTNDLNA/Control/KSTNFamilyDriver.h"

namespace kst {

template <class Finder, std::shared_ptr<Finder> (*kProcessFinder)()>
class FinderDriver : public KSTNFamilyDriver {
 public:
  // A null finder: the process's.
  explicit FinderDriver(std::shared_ptr<Finder> finder = nullptr) : finder_(std::move(finder)) {}

 protected:
  std::shared_ptr<Finder> finder() const { return finder_ ? finder_ : kProcessFinder(); }

 private:
  std::shared_ptr<Finder> finder_;
};

// One whose finder pauses and seeks (by whole seconds) the device it is given.
template <class Finder, std::shared_ptr<Finder> (*kProcessFinder)()>
class PausingFinderDriver : public FinderDriver<Finder, kProcessFinder> {
 public:
  using FinderDriver<Finder, kProcessFinder>::FinderDriver;
  using DevicePtr = KSTNFamilyDriver::DevicePtr;

  void pause(const DevicePtr& device) override { this->finder()->pauseMediaOnDevice(device); }
  void seek(const DevicePtr& device, double seconds) override {
    this->finder()->seekMedia(KSTNFamilyDriver::wholeSeconds(seconds), device);
  }
};

}  // namespace kst
