// One connection to an X server, with X errors trapped instead of ending the
// process. Each capture object opens its own connection and uses it from one
// thread at a time.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "platform/Result.h"

struct _XDisplay;

namespace kst::x11 {

class X11Connection {
 public:
  static constexpr const char* kErrorDomain = "X11";

  // displayName "" means $DISPLAY. Fails at once when no server answers.
  static Result<std::unique_ptr<X11Connection>> open(const std::string& displayName = {});
  ~X11Connection();
  X11Connection(const X11Connection&) = delete;
  X11Connection& operator=(const X11Connection&) = delete;

  _XDisplay* display() const { return display_; }
  unsigned long rootWindow() const;
  const std::string& name() const { return name_; }

 private:
  X11Connection(_XDisplay* display, std::string name) : display_(display), name_(std::move(name)) {}
  _XDisplay* display_;
  std::string name_;
};

// Collects X errors raised on this thread while it lives; X calls made inside
// it never end the process. Call failed() after the calls (it syncs first).
class X11ErrorTrap {
 public:
  explicit X11ErrorTrap(X11Connection& connection);
  ~X11ErrorTrap();
  X11ErrorTrap(const X11ErrorTrap&) = delete;
  X11ErrorTrap& operator=(const X11ErrorTrap&) = delete;

  // True when an error arrived; its X error code in errorCode().
  bool failed();
  int errorCode() const;

 private:
  X11Connection& connection_;
  int previousCode_;
  bool previousActive_;
};

}  // namespace kst::x11
