// Grabs a rectangle of the root window through MIT-SHM, with the cursor drawn
// in (XFixes). One grabber per capture thread; not thread-safe.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "platform/Result.h"

namespace kst::x11 {

class X11Connection;

// 32-bit BGRX pixels, row by row. Borrowed: valid until the next grab.
struct BgraView {
  const uint8_t* data = nullptr;
  int width = 0;
  int height = 0;
  int stride = 0;  // bytes per row
};

class X11ScreenGrabber {
 public:
  // The rectangle in root-window pixels; fails when the server lacks MIT-SHM
  // or a 32-bit TrueColor root.
  static Result<std::unique_ptr<X11ScreenGrabber>> create(const std::string& displayName, int x,
                                                          int y, int width, int height);
  ~X11ScreenGrabber();
  X11ScreenGrabber(const X11ScreenGrabber&) = delete;
  X11ScreenGrabber& operator=(const X11ScreenGrabber&) = delete;

  Result<BgraView> grab(bool withCursor);

 private:
  struct Impl;
  explicit X11ScreenGrabber(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// Draws an ARGB cursor image (premultiplied, as XFixes gives it) onto BGRX
// pixels at (x, y), clipped to the picture.
void blendCursor(uint8_t* pixels, int width, int height, int stride, const uint32_t* cursor,
                 int cursorWidth, int cursorHeight, int x, int y);

}  // namespace kst::x11
