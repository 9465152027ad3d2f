/*
 * Copies a rectangle of the root window into memory shared with the X server and optionally blends
 * the cursor over it. create checks the pixel format, sizes an image, backs it with a shared
 * segment and has the server attach that segment; each grab then refills the same memory. The
 * returned view points straight into the segment, so the next grab overwrites it and destroying
 * the grabber unmaps it. The cursor is drawn into that copy, not on the screen.
 */
#include "platform/x11/X11ScreenGrabber.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XShm.h>
#include <X11/extensions/Xfixes.h>
#include <sys/ipc.h>
#include <sys/shm.h>

#include <vector>

#include "platform/x11/X11Connection.h"

namespace kst::x11 {

// x and y place the cursor's top-left corner and may be negative: rows and columns outside the
// picture are skipped one by one, so a cursor half off the edge is drawn in part.
void blendCursor(uint8_t* pixels, int width, int height, int stride, const uint32_t* cursor,
                 int cursorWidth, int cursorHeight, int x, int y) {
  for (int cy = 0; cy < cursorHeight; ++cy) {
    const int py = y + cy;
    if (py < 0 || py >= height) continue;
    uint8_t* row = pixels + static_cast<ptrdiff_t>(py) * stride;
    for (int cx = 0; cx < cursorWidth; ++cx) {
      const int px = x + cx;
      if (px < 0 || px >= width) continue;
      const uint32_t argb = cursor[cy * cursorWidth + cx];
      const uint32_t a = argb >> 24;
      if (a == 0) continue;
      // Premultiplied colours do not exceed their alpha, so the sums stay within 255. With alpha
      // 128, source 100 and destination 200 the result is 100 + 200 * 127 / 255 = 199. The fourth
      // byte is left as it was.
      uint8_t* p = row + px * 4;
      // Premultiplied "over": dst = src + dst * (1 - a).
      p[0] = static_cast<uint8_t>((argb & 0xFF) + p[0] * (255 - a) / 255);
      p[1] = static_cast<uint8_t>(((argb >> 8) & 0xFF) + p[1] * (255 - a) / 255);
      p[2] = static_cast<uint8_t>(((argb >> 16) & 0xFF) + p[2] * (255 - a) / 255);
    }
  }
}

// Owns the segment, the image that describes it and the connection. It is also destroyed
// half-built when create returns early, so each resource has a state that means "not acquired
// yet".
struct X11ScreenGrabber::Impl {
  std::unique_ptr<X11Connection> connection;
  XShmSegmentInfo shm{};
  XImage* image = nullptr;
  bool attached = false;
  bool hasXFixes = false;
  int x = 0, y = 0;
  std::vector<uint32_t> cursorPixels;

  ~Impl() {
    Display* dpy = connection->display();
    // Set only after the server has accepted the segment; detaching one it never attached would
    // raise an X error.
    if (attached) XShmDetach(dpy, &shm);
    if (image) {
      image->data = nullptr;  // the segment is not Xlib's to free
      XDestroyImage(image);
    }
    if (shm.shmaddr && shm.shmaddr != reinterpret_cast<char*>(-1)) shmdt(shm.shmaddr);
    // Has the server carry out the detach before the connection member closes.
    XSync(dpy, False);
  }
};

Result<std::unique_ptr<X11ScreenGrabber>> X11ScreenGrabber::create(const std::string& displayName,
                                                                   int x, int y, int width,
                                                                   int height) {
  auto connection = X11Connection::open(displayName);
  if (!connection) return connection.error();
  auto impl = std::make_unique<Impl>();
  impl->connection = std::move(*connection);
  impl->x = x;
  impl->y = y;
  Display* dpy = impl->connection->display();
  if (!XShmQueryExtension(dpy))
    return Error{X11Connection::kErrorDomain, 10, "the X server has no MIT-SHM"};
  const int screen = DefaultScreen(dpy);
  Visual* visual = DefaultVisual(dpy, screen);
  // Red in bits 16 to 23 and blue in bits 0 to 7 give the bytes B, G, R, X in little-endian order,
  // which is the layout blendCursor writes and BgraView promises.
  if (DefaultDepth(dpy, screen) < 24 || visual->c_class != TrueColor ||
      visual->red_mask != 0xFF0000 || visual->blue_mask != 0xFF) {
    return Error{X11Connection::kErrorDomain, 11, "the root window is not 24-bit BGRX TrueColor"};
  }
  if (width <= 0 || height <= 0)
    return Error{X11Connection::kErrorDomain, 12, "empty capture rectangle"};
  // Created without data: the size of the segment depends on the bytes_per_line that Xlib works
  // out here.
  impl->image =
      XShmCreateImage(dpy, visual, DefaultDepth(dpy, screen), ZPixmap, nullptr, &impl->shm,
                      static_cast<unsigned>(width), static_cast<unsigned>(height));
  if (!impl->image || impl->image->bits_per_pixel != 32) {
    return Error{X11Connection::kErrorDomain, 13, "cannot make a 32-bit shared image"};
  }
  // IPC_PRIVATE and removed at once: the segment goes away with its last user.
  impl->shm.shmid = shmget(IPC_PRIVATE, static_cast<size_t>(impl->image->bytes_per_line) * height,
                           IPC_CREAT | 0600);
  if (impl->shm.shmid < 0) return Error{X11Connection::kErrorDomain, 14, "shmget failed"};
  impl->shm.shmaddr = impl->image->data = static_cast<char*>(shmat(impl->shm.shmid, nullptr, 0));
  // Must follow shmat: our own mapping keeps the removed segment alive, and Linux still lets the
  // server attach it by its id.
  shmctl(impl->shm.shmid, IPC_RMID, nullptr);
  if (impl->shm.shmaddr == reinterpret_cast<char*>(-1))
    return Error{X11Connection::kErrorDomain, 15, "shmat failed"};
  impl->shm.readOnly = False;
  {
    X11ErrorTrap trap(*impl->connection);
    // The request has no reply, so a refusal, for example from a server on another machine, shows
    // up only when failed() syncs.
    XShmAttach(dpy, &impl->shm);
    if (trap.failed())
      return Error{X11Connection::kErrorDomain, 16, "the X server cannot attach shared memory"};
  }
  impl->attached = true;
  int eventBase = 0, errorBase = 0;
  // XFixes is optional: without it grab still works and leaves the cursor out.
  impl->hasXFixes = XFixesQueryExtension(dpy, &eventBase, &errorBase);
  return std::unique_ptr<X11ScreenGrabber>(new X11ScreenGrabber(std::move(impl)));
}

X11ScreenGrabber::X11ScreenGrabber(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
X11ScreenGrabber::~X11ScreenGrabber() = default;

// XShmGetImage waits for the server's reply, so the pixels are complete when it returns. A
// rectangle that reaches outside the root window, say after the screen shrank, makes it fail.
Result<BgraView> X11ScreenGrabber::grab(bool withCursor) {
  Impl& m = *impl_;
  Display* dpy = m.connection->display();
  XImage* img = m.image;
  if (!XShmGetImage(dpy, m.connection->rootWindow(), img, m.x, m.y, AllPlanes)) {
    return Error{X11Connection::kErrorDomain, 17, "XShmGetImage failed"};
  }
  auto* pixels = reinterpret_cast<uint8_t*>(img->data);
  if (withCursor && m.hasXFixes) {
    if (XFixesCursorImage* cursor = XFixesGetCursorImage(dpy)) {
      // XFixes hands the pixels as longs, 32 significant bits each.
      const size_t n = static_cast<size_t>(cursor->width) * cursor->height;
      // The buffer is kept between grabs so that a cursor of the same size needs no new
      // allocation.
      m.cursorPixels.resize(n);
      for (size_t i = 0; i < n; ++i) m.cursorPixels[i] = static_cast<uint32_t>(cursor->pixels[i]);
      // The reported position is that of the hotspot on the root window. With the cursor at 500, a
      // hotspot of 4 and a rectangle starting at 300, the image goes to column 196.
      blendCursor(pixels, img->width, img->height, img->bytes_per_line, m.cursorPixels.data(),
                  cursor->width, cursor->height, cursor->x - cursor->xhot - m.x,
                  cursor->y - cursor->yhot - m.y);
      XFree(cursor);
    }
  }
  return BgraView{pixels, img->width, img->height, img->bytes_per_line};
}

}  // namespace kst::x11
