/*
 * Reads a window's off-screen pixmap and keeps a private copy, reading again only when something
 * may have changed. create redirects the window and sets up a damage object; grab first drains the
 * events, which set the dirty flag, then decides between the kept copy and a new read. The window
 * belongs to another program and can vanish between any two requests, so the requests on it run
 * inside an error trap, and a failure there is reported as the window being gone.
 */
#include "platform/x11/X11WindowGrabber.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/Xcomposite.h>
#include <X11/extensions/Xdamage.h>

#include <cstring>

#include "platform/x11/X11Connection.h"

namespace kst::x11 {

// dirty starts true so that the first grab of a visible window reads it.
struct X11WindowGrabber::Impl {
  std::unique_ptr<X11Connection> connection;
  Window window = None;
  Damage damage = None;
  int damageEventBase = 0;
  bool dirty = true;
  BgraImage image;

  // Also runs when create fails part-way or the window has already been destroyed. The requests
  // may then name something that does not exist, and the trap absorbs the errors.
  ~Impl() {
    Display* dpy = connection->display();
    X11ErrorTrap trap(*connection);
    if (damage != None) XDamageDestroy(dpy, damage);
    XCompositeUnredirectWindow(dpy, window, CompositeRedirectAutomatic);
  }

  // Reads pending events; true when the window is still there.
  bool pumpEvents() {
    Display* dpy = connection->display();
    bool alive = true;
    while (XPending(dpy)) {
      XEvent event;
      XNextEvent(dpy, &event);
      // The damage object reports only its change from empty to non-empty, so one event can stand
      // for many drawings. No further one comes until grab empties it.
      if (event.type == damageEventBase + XDamageNotify) {
        dirty = true;
      } else if (event.type == DestroyNotify && event.xdestroywindow.window == window) {
        // Noted only by the call that reads the event. Later grabs find out from
        // XGetWindowAttributes, which fails for a destroyed window.
        alive = false;
      } else if (event.type == ConfigureNotify && event.xconfigure.window == window) {
        // Moving a window sends this event too, which costs one extra read but does no harm to the
        // picture.
        dirty = true;
      }
    }
    return alive;
  }
};

Result<std::unique_ptr<X11WindowGrabber>> X11WindowGrabber::create(const std::string& displayName,
                                                                   uint64_t window) {
  auto connection = X11Connection::open(displayName);
  if (!connection) return connection.error();
  auto impl = std::make_unique<Impl>();
  impl->connection = std::move(*connection);
  impl->window = static_cast<Window>(window);
  Display* dpy = impl->connection->display();
  int eventBase = 0, errorBase = 0, major = 0, minor = 2;
  // Naming a window's pixmap, which grab depends on, came with Composite 0.2. minor goes in as the
  // version we ask for and comes back as the one the server supports.
  if (!XCompositeQueryExtension(dpy, &eventBase, &errorBase) ||
      !XCompositeQueryVersion(dpy, &major, &minor) || (major == 0 && minor < 2)) {
    return Error{X11Connection::kErrorDomain, 21, "the X server has no Composite 0.2"};
  }
  if (!XDamageQueryExtension(dpy, &impl->damageEventBase, &errorBase)) {
    return Error{X11Connection::kErrorDomain, 22, "the X server has no DAMAGE"};
  }
  X11ErrorTrap trap(*impl->connection);
  XWindowAttributes attrs;
  if (!XGetWindowAttributes(dpy, impl->window, &attrs) || trap.failed()) {
    return Error{X11Connection::kErrorDomain, kErrorWindowGone,
                 "no window " + std::to_string(window)};
  }
  // Delivers the DestroyNotify and ConfigureNotify events that pumpEvents looks for.
  XSelectInput(dpy, impl->window, StructureNotifyMask);
  // Automatic redirection gives the window storage of its own while the server goes on painting it
  // to the screen. Several clients may ask for it at once, so a running compositor is not in the
  // way.
  XCompositeRedirectWindow(dpy, impl->window, CompositeRedirectAutomatic);
  impl->damage = XDamageCreate(dpy, impl->window, XDamageReportNonEmpty);
  // None of the three requests above waits for a reply; the sync in failed() brings in the errors
  // of all of them.
  if (trap.failed()) {
    return Error{X11Connection::kErrorDomain, kErrorWindowGone,
                 "cannot redirect window " + std::to_string(window)};
  }
  return std::unique_ptr<X11WindowGrabber>(new X11WindowGrabber(std::move(impl)));
}

X11WindowGrabber::X11WindowGrabber(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
X11WindowGrabber::~X11WindowGrabber() = default;

uint64_t X11WindowGrabber::window() const { return impl_->window; }

Result<const BgraImage*> X11WindowGrabber::grab() {
  Impl& m = *impl_;
  Display* dpy = m.connection->display();
  const Error gone{X11Connection::kErrorDomain, kErrorWindowGone,
                   "window " + std::to_string(m.window) + " is gone"};
  if (!m.pumpEvents()) return gone;
  X11ErrorTrap trap(*m.connection);
  XWindowAttributes attrs;
  if (!XGetWindowAttributes(dpy, m.window, &attrs) || trap.failed()) return gone;
  // A minimised (unmapped) window has no picture: its last one stands in.
  if (attrs.map_state != IsViewable) {
    // With no earlier picture to hand out, an unmapped window gives the same error as a destroyed
    // one.
    if (m.image.pixels.empty()) return gone;
    // Forces a fresh read once the window is mapped again, even if no damage event arrives.
    m.dirty = true;
    return &m.image;
  }
  // The size check catches a resize that happened after the events were drained.
  if (!m.dirty && attrs.width == m.image.width && attrs.height == m.image.height) return &m.image;

  // Take the damage first: a change during the read marks the next grab dirty.
  XDamageSubtract(dpy, m.damage, None, None);
  m.dirty = false;
  // Named anew for each read: the server allocates new storage when the window is resized or
  // mapped again, and an old name would keep showing the old contents.
  Pixmap pixmap = XCompositeNameWindowPixmap(dpy, m.window);
  XImage* img = XGetImage(dpy, pixmap, 0, 0, static_cast<unsigned>(attrs.width),
                          static_cast<unsigned>(attrs.height), AllPlanes, ZPixmap);
  // Checked while the trap is open, which also covers the free below: if naming failed, the pixmap
  // id is invalid and freeing it raises another error.
  const bool failed = trap.failed();
  XFreePixmap(dpy, pixmap);
  if (!img || failed) {
    if (img) XDestroyImage(img);
    return gone;
  }
  if (img->bits_per_pixel != 32) {
    XDestroyImage(img);
    return Error{X11Connection::kErrorDomain, 23, "window pixels are not 32-bit"};
  }
  m.image.width = img->width;
  m.image.height = img->height;
  // Our rows are packed, while the server's may be padded, so the copy steps through each side by
  // its own stride. A window 100 pixels wide gets a stride of 400.
  m.image.stride = img->width * 4;
  m.image.pixels.resize(static_cast<size_t>(m.image.stride) * img->height);
  for (int row = 0; row < img->height; ++row) {
    uint8_t* dst = m.image.pixels.data() + static_cast<size_t>(row) * m.image.stride;
    std::memcpy(dst, img->data + static_cast<ptrdiff_t>(row) * img->bytes_per_line,
                static_cast<size_t>(m.image.stride));
    // Depth-24 windows leave the fourth byte undefined; depth-32 ones carry alpha we do not blend.
    for (int x = 0; x < img->width; ++x) dst[x * 4 + 3] = 0xFF;
  }
  XDestroyImage(img);
  return &m.image;
}

}  // namespace kst::x11
