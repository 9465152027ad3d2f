// The displays of an X screen, from XRandR: one per connected output that
// shows a picture, with its position, size, physical size and name.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "platform/x11/X11Connection.h"

namespace kst::x11 {

struct DisplayInfo {
  uint32_t id = 0;   // the RandR output, stable while the server runs
  std::string name;  // the monitor name from EDID, else the output name
  int x = 0, y = 0;  // position on the root window, pixels
  int width = 0, height = 0;
  int widthMm = 0, heightMm = 0;  // 0 when the output does not say
  bool primary = false;

  // Horizontal pixels per inch; 0 when the physical size is unknown.
  double dpi() const { return widthMm > 0 ? width * 25.4 / widthMm : 0; }
};

// Connected outputs with an active CRTC, the primary one first. A server
// without RandR outputs gives one display covering the root window (id 0).
std::vector<DisplayInfo> listDisplays(X11Connection& connection);
// The display with that id; id 0 is the primary (or first) display.
std::optional<DisplayInfo> findDisplay(X11Connection& connection, uint32_t id);

// The monitor name descriptor (tag 0xFC) of an EDID base block; none when
// the block is too short, has a bad header or no name.
std::optional<std::string> edidMonitorName(std::span<const uint8_t> edid);

// Calls onChange on a thread of its own whenever the screen's outputs,
// CRTCs or size change (RandR notify events), until destroyed.
class X11DisplayWatcher {
 public:
  static Result<std::unique_ptr<X11DisplayWatcher>> start(const std::string& displayName,
                                                          std::function<void()> onChange);
  ~X11DisplayWatcher();
  X11DisplayWatcher(const X11DisplayWatcher&) = delete;
  X11DisplayWatcher& operator=(const X11DisplayWatcher&) = delete;

 private:
  struct Impl;
  explicit X11DisplayWatcher(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace kst::x11
