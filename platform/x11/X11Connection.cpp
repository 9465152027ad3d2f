#include "platform/x11/X11Connection.h"

#include <X11/Xlib.h>

#include <mutex>

namespace kst::x11 {
namespace {

// Errors are reported on the thread that made the call, so the trap is per thread.
thread_local int tErrorCode = 0;
thread_local bool tTrapActive = false;

int onXError(Display*, XErrorEvent* event) {
  if (tTrapActive && tErrorCode == 0) tErrorCode = event->error_code;
  return 0;
}

// A lost server would otherwise exit the process: note it and let the call fail.
int onXIOError(Display*) { return 0; }
void onXIOErrorExit(Display*, void*) {}

void initOnce() {
  static std::once_flag once;
  std::call_once(once, [] {
    XInitThreads();
    // The default handler exits the process; ours records the code. Errors
    // outside a trap are dropped: every call that can fail on a window that
    // went away runs inside one.
    XSetErrorHandler(onXError);
    XSetIOErrorHandler(onXIOError);
  });
}

}  // namespace

Result<std::unique_ptr<X11Connection>> X11Connection::open(const std::string& displayName) {
  initOnce();
  Display* display = XOpenDisplay(displayName.empty() ? nullptr : displayName.c_str());
  if (!display) {
    const char* env = displayName.empty() ? getenv("DISPLAY") : displayName.c_str();
    return Error{kErrorDomain, 1,
                 std::string("cannot open the X display \"") + (env ? env : "") + "\""};
  }
  XSetIOErrorExitHandler(display, onXIOErrorExit, nullptr);
  return std::unique_ptr<X11Connection>(new X11Connection(display, DisplayString(display)));
}

X11Connection::~X11Connection() { XCloseDisplay(display_); }

unsigned long X11Connection::rootWindow() const { return DefaultRootWindow(display_); }

X11ErrorTrap::X11ErrorTrap(X11Connection& connection)
    : connection_(connection), previousCode_(tErrorCode), previousActive_(tTrapActive) {
  XSync(connection_.display(), False);
  tErrorCode = 0;
  tTrapActive = true;
}

X11ErrorTrap::~X11ErrorTrap() {
  XSync(connection_.display(), False);
  tErrorCode = previousCode_;
  tTrapActive = previousActive_;
}

bool X11ErrorTrap::failed() {
  XSync(connection_.display(), False);
  return tErrorCode != 0;
}

int X11ErrorTrap::errorCode() const { return tErrorCode; }

}  // namespace kst::x11
