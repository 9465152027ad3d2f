#pragma once

#include <functional>
#include <string>
#include <vector>

#include "KSTNDLNA/Control/Kestrovia_DevicesAndMedia.h"

namespace kst::test {

// Renderer control as the engine sees it: lists `devices`, takes every request
// and records plays ("play <url>") and stops ("stop").
struct RecordingBackend : Kestrovia_DevicesAndMedia::Backend {
  using DevicePtr = Kestrovia_DevicesAndMedia::DevicePtr;
  using OptionsPtr = Kestrovia_DevicesAndMedia::OptionsPtr;

  std::vector<std::string> calls;
  std::vector<DevicePtr> devices;
  // Called with each play, before it is recorded.
  std::function<void(const std::string& url)> onPlay;

  void transferPlaybackToCurrentRenderer(const KSTNPlayRequest& request) override {
    if (onPlay) onPlay(request.url);
    calls.push_back("play " + request.url);
  }
  void stop() override { calls.emplace_back("stop"); }
  std::vector<DevicePtr> knownDevices() override { return devices; }
};

}  // namespace kst::test
