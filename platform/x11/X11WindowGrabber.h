// Captures one top-level window through XComposite, whatever covers it;
// XDamage tells when its contents changed, so an unchanged window is not
// read again. Not thread-safe: one caller at a time.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/Result.h"

namespace kst::x11 {

// An owned BGRX picture.
struct BgraImage {
  std::vector<uint8_t> pixels;
  int width = 0;
  int height = 0;
  int stride = 0;
};

class X11WindowGrabber {
 public:
  static constexpr int kErrorWindowGone = 20;

  // Fails when the server lacks Composite or the window does not exist.
  static Result<std::unique_ptr<X11WindowGrabber>> create(const std::string& displayName,
                                                          uint64_t window);
  ~X11WindowGrabber();
  X11WindowGrabber(const X11WindowGrabber&) = delete;
  X11WindowGrabber& operator=(const X11WindowGrabber&) = delete;

  uint64_t window() const;
  // The window's current picture at its own size (its last one while it is
  // unmapped); kErrorWindowGone once the window was destroyed. Borrowed:
  // valid until the next grab.
  Result<const BgraImage*> grab();

 private:
  struct Impl;
  explicit X11WindowGrabber(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace kst::x11
