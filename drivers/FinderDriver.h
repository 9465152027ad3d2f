// A family's driver over the family's finder: the process's, or one given
// (tests bring their own). A file goes to the finder's device as it is.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "KSTNDLNA/Control/KSTNFamilyDriver.h"

namespace kst {

template <class Finder, std::shared_ptr<Finder> (*kProcessFinder)()>
class FinderDriver : public KSTNFamilyDriver {
 public:
  // A null finder: the process's.
  explicit FinderDriver(std::shared_ptr<Finder> finder = nullptr) : finder_(std::move(finder)) {}

  std::optional<std::string> play(const KSTNFamilyPlay& play) override {
    toFinder(play.device)(play.url, play.contentType);
    return std::nullopt;
  }

 protected:
  std::shared_ptr<Finder> finder() const { return finder_ ? finder_ : kProcessFinder(); }
  // Plays what it is given on `device`, whenever that comes.
  KSTNFamilyPlay::Deliver toFinder(const DevicePtr& device) const {
    return [finder = finder(), device](const std::string& url, const std::string& contentType) {
      finder->playMedia(url, contentType, device);
    };
  }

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
