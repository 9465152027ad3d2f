/*
 * Turns RandR state into a list of displays and watches that state for changes. listDisplays walks
 * the outputs, names each one from its EDID block where it can, and falls back to the whole X
 * screen, so its result is never empty; findDisplay relies on that. The watcher is independent of
 * both: it opens a connection of its own, and its thread sleeps in poll on the X socket and on a
 * pipe. The destructor writes to that pipe to end the thread.
 */
#include "platform/x11/X11Displays.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/extensions/Xrandr.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <thread>

#include "platform/Thread.h"

namespace kst::x11 {

// Checks the length and the fixed 8-byte header, then returns the first non-blank name. The loop
// visits offsets 54, 72, 90 and 108; the last descriptor ends at 126, inside the 128 bytes checked
// here.
std::optional<std::string> edidMonitorName(std::span<const uint8_t> edid) {
  static constexpr uint8_t kHeader[8] = {0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x00};
  if (edid.size() < 128 || !std::equal(kHeader, kHeader + 8, edid.begin())) return std::nullopt;
  // Four 18-byte descriptors at 54; a display descriptor starts 00 00 00 <tag> 00.
  for (size_t offset = 54; offset + 18 <= 126; offset += 18) {
    const uint8_t* d = edid.data() + offset;
    if (d[0] != 0 || d[1] != 0 || d[2] != 0 || d[3] != 0xFC) continue;
    std::string name;
    // The text fills bytes 5 to 17, so a name has at most 13 characters; a newline or a zero ends
    // it early. Bytes outside printable ASCII become '?', and the padding spaces are cut off
    // below.
    for (size_t i = 5; i < 18 && d[i] != 0x0A && d[i] != 0; ++i) {
      name += (d[i] >= 0x20 && d[i] < 0x7F) ? static_cast<char>(d[i]) : '?';
    }
    while (!name.empty() && name.back() == ' ') name.pop_back();
    // A blank name does not end the search: a later descriptor may still hold one.
    if (!name.empty()) return name;
  }
  return std::nullopt;
}

namespace {

std::optional<std::string> outputEdidName(Display* dpy, RROutput output) {
  // True means look up only: None says that no client has ever made this atom, so no output can
  // carry the property.
  Atom edidAtom = XInternAtom(dpy, RR_PROPERTY_RANDR_EDID, True);
  if (edidAtom == None) return std::nullopt;
  Atom type = None;
  int format = 0;
  unsigned long count = 0, remaining = 0;
  unsigned char* data = nullptr;
  // The length counts 32-bit units, so 128 asks for up to 512 bytes, more than the 128-byte base
  // block the parser needs.
  if (XRRGetOutputProperty(dpy, output, edidAtom, 0, 128, False, False, AnyPropertyType, &type,
                           &format, &count, &remaining, &data) != Success) {
    return std::nullopt;
  }
  std::optional<std::string> name;
  // Only with format 8 is count a number of bytes. Xlib allocated data, so it is freed whether or
  // not a name was found.
  if (data && format == 8) name = edidMonitorName({data, count});
  if (data) XFree(data);
  return name;
}

}  // namespace

// An output can vanish between two of these calls. The trap is there to swallow the resulting
// errors and is not queried: an output whose query returns null is skipped and the rest are kept.
std::vector<DisplayInfo> listDisplays(X11Connection& connection) {
  Display* dpy = connection.display();
  Window root = connection.rootWindow();
  std::vector<DisplayInfo> displays;
  X11ErrorTrap trap(connection);
  int eventBase = 0, errorBase = 0;
  if (XRRQueryExtension(dpy, &eventBase, &errorBase)) {
    // The Current variant returns the configuration the server already holds, without the slow
    // probing of the hardware for new monitors.
    if (XRRScreenResources* res = XRRGetScreenResourcesCurrent(dpy, root)) {
      RROutput primary = XRRGetOutputPrimary(dpy, root);
      for (int i = 0; i < res->noutput; ++i) {
        XRROutputInfo* out = XRRGetOutputInfo(dpy, res, res->outputs[i]);
        if (!out) continue;
        if (out->connection == RR_Connected && out->crtc != None) {
          if (XRRCrtcInfo* crtc = XRRGetCrtcInfo(dpy, res, out->crtc)) {
            DisplayInfo d;
            d.id = static_cast<uint32_t>(res->outputs[i]);
            d.name =
                outputEdidName(dpy, res->outputs[i]).value_or(std::string(out->name, out->nameLen));
            // The CRTC size already has the rotation applied, unlike the millimetres below. A
            // 1920x1080 panel of 527x296 mm turned by 90 degrees arrives as 1080x1920 pixels and
            // must become 296x527 mm.
            d.x = crtc->x;
            d.y = crtc->y;
            d.width = static_cast<int>(crtc->width);
            d.height = static_cast<int>(crtc->height);
            // A rotated output reports its physical size unrotated.
            const bool rotated = crtc->rotation & (RR_Rotate_90 | RR_Rotate_270);
            d.widthMm = static_cast<int>(rotated ? out->mm_height : out->mm_width);
            d.heightMm = static_cast<int>(rotated ? out->mm_width : out->mm_height);
            if (d.widthMm <= 0 || d.heightMm <= 0) {
              // Virtual outputs (Xvfb, some VMs) give no size: take the screen's density.
              Screen* screen = DefaultScreenOfDisplay(dpy);
              // For example, a 960-pixel-wide display on a 1920-pixel screen of 508 mm gets 508 *
              // 960 / 1920 = 254 mm. The max keeps a zero screen size from dividing by zero.
              d.widthMm = WidthMMOfScreen(screen) * d.width / std::max(1, WidthOfScreen(screen));
              d.heightMm =
                  HeightMMOfScreen(screen) * d.height / std::max(1, HeightOfScreen(screen));
            }
            d.primary = res->outputs[i] == primary;
            if (d.width > 0 && d.height > 0) displays.push_back(std::move(d));
            XRRFreeCrtcInfo(crtc);
          }
        }
        XRRFreeOutputInfo(out);
      }
      XRRFreeScreenResources(res);
    }
  }
  // Reached without RandR and also when no output is lit. The id stays 0, which findDisplay treats
  // as a request for the first display.
  if (displays.empty()) {
    Screen* screen = DefaultScreenOfDisplay(dpy);
    DisplayInfo d;
    d.name = "X screen";
    d.width = WidthOfScreen(screen);
    d.height = HeightOfScreen(screen);
    d.widthMm = WidthMMOfScreen(screen);
    d.heightMm = HeightMMOfScreen(screen);
    d.primary = true;
    displays.push_back(std::move(d));
  }
  // Stable, so the other displays keep the server's order. If no output is primary, the list is
  // left as it was.
  std::stable_partition(displays.begin(), displays.end(),
                        [](const DisplayInfo& d) { return d.primary; });
  return displays;
}

// Lists the displays afresh on each call, so an output that has been unplugged or switched off
// since gives no result.
std::optional<DisplayInfo> findDisplay(X11Connection& connection, uint32_t id) {
  auto displays = listDisplays(connection);
  if (id == 0) return displays.front();
  for (auto& d : displays) {
    if (d.id == id) return d;
  }
  return std::nullopt;
}

// The thread holds a raw pointer to this struct, so it must stay at one address and outlive the
// thread. Moving the owning unique_ptr does not move it.
struct X11DisplayWatcher::Impl {
  std::unique_ptr<X11Connection> connection;
  std::function<void()> onChange;
  int eventBase = 0;
  int wakePipe[2] = {-1, -1};
  std::thread thread;

  void run() {
    setCurrentThreadName("kst-x11-watch");
    Display* dpy = connection->display();
    pollfd fds[2] = {{ConnectionNumber(dpy), POLLIN, 0}, {wakePipe[0], POLLIN, 0}};
    for (;;) {
      // Drain Xlib's queue before sleeping: events that Xlib has already read from the socket no
      // longer make it readable, and poll would sleep on them.
      while (XPending(dpy)) {
        XEvent event;
        XNextEvent(dpy, &event);
        // Refreshes the screen size Xlib caches for this connection, which it does not do by
        // itself.
        XRRUpdateConfiguration(&event);
        // Extension events are numbered from a base the server assigns. One reconfiguration can
        // send several of them, so onChange may run several times for it.
        const int type = event.type - eventBase;
        if (type == RRScreenChangeNotify || type == RRNotify) onChange();
      }
      if (poll(fds, 2, -1) < 0 && errno != EINTR) return;
      if (fds[1].revents) return;
      // The server has closed the connection. The thread ends, but the destructor still has to
      // join it.
      if (fds[0].revents & (POLLHUP | POLLERR)) return;
    }
  }
};

// Everything that can fail comes before the thread starts, and the watcher object is made last.
// Its destructor can therefore count on an open pipe and a running thread.
Result<std::unique_ptr<X11DisplayWatcher>> X11DisplayWatcher::start(
    const std::string& displayName, std::function<void()> onChange) {
  auto connection = X11Connection::open(displayName);
  if (!connection) return connection.error();
  auto impl = std::make_unique<Impl>();
  impl->connection = std::move(*connection);
  impl->onChange = std::move(onChange);
  Display* dpy = impl->connection->display();
  int errorBase = 0;
  if (!XRRQueryExtension(dpy, &impl->eventBase, &errorBase)) {
    return Error{X11Connection::kErrorDomain, 2, "the X server has no RandR extension"};
  }
  XRRSelectInput(dpy, impl->connection->rootWindow(),
                 RRScreenChangeNotifyMask | RRCrtcChangeNotifyMask | RROutputChangeNotifyMask);
  // Sends the event selection now instead of leaving it in Xlib's output buffer.
  XFlush(dpy);
  if (pipe(impl->wakePipe) != 0) return Error{X11Connection::kErrorDomain, 3, "cannot make a pipe"};
  impl->thread = std::thread([raw = impl.get()] { raw->run(); });
  return std::unique_ptr<X11DisplayWatcher>(new X11DisplayWatcher(std::move(impl)));
}

X11DisplayWatcher::X11DisplayWatcher(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

// onChange must not destroy the watcher: it runs on the very thread that is joined here.
X11DisplayWatcher::~X11DisplayWatcher() {
  // Wake the poll, join, then close: the thread owns the connection while it runs.
  [[maybe_unused]] auto n = write(impl_->wakePipe[1], "x", 1);
  impl_->thread.join();
  close(impl_->wakePipe[0]);
  close(impl_->wakePipe[1]);
}

}  // namespace kst::x11
