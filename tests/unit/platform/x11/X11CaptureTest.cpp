/*
 * Runs the X11 display, window and capture code against Xvfb servers that the tests start
 * themselves, while EDID parsing and cursor blending are checked on plain buffers. A Painter
 * changes the screen over its own connection, and the code under test reads it over another. X11
 * gives no order between two connections, so every change is followed by XSync before the result
 * is read. The server is declared first in a test, so the clients built on it are destroyed before
 * it.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <thread>

#include "platform/Clock.h"
#include "platform/x11/X11Connection.h"
#include "platform/x11/X11Displays.h"
#include "platform/x11/X11ScreenGrabber.h"
#include "platform/x11/X11WindowGrabber.h"
#include "platform/x11/X11Windows.h"
#include "support/DisplayServers.h"
#include "support/WaitUntil.h"

// Xlib's macros (None, Bool, Status) must come after gtest.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/extensions/Xrandr.h>

namespace kst::x11 {
namespace {

// The test's own client: draws what the capture must see.
class Painter {
 public:
  // XOpenDisplay gives null when no server answers. Only the destructor allows for that; the
  // drawing methods need an open connection.
  explicit Painter(const std::string& display) : dpy_(XOpenDisplay(display.c_str())) {}
  ~Painter() {
    if (dpy_) XCloseDisplay(dpy_);
  }
  Display* dpy() const { return dpy_; }

  void setRootColour(unsigned long rgb) {
    Window root = DefaultRootWindow(dpy_);
    XSetWindowBackground(dpy_, root, rgb);
    // Setting the background does not repaint what is already on screen; clearing the window does.
    XClearWindow(dpy_, root);
    // XSync waits until the server has handled the requests, where a flush would only send them.
    XSync(dpy_, False);
  }
  Window window(int x, int y, int w, int h, unsigned long rgb, const char* title = "test window") {
    // The server fills the window with its background by itself, so no Expose handling is needed.
    // With a border of 0 the window covers exactly w by h pixels.
    Window win = XCreateSimpleWindow(dpy_, DefaultRootWindow(dpy_), x, y, static_cast<unsigned>(w),
                                     static_cast<unsigned>(h), 0, 0, rgb);
    XStoreName(dpy_, win, title);
    // XStoreName sets the older WM_NAME; this adds the title as UTF-8, which non-ASCII titles
    // need. The length is in bytes, without the terminator.
    XChangeProperty(dpy_, win, XInternAtom(dpy_, "_NET_WM_NAME", False),
                    XInternAtom(dpy_, "UTF8_STRING", False), 8, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(title),
                    static_cast<int>(std::strlen(title)));
    XMapRaised(dpy_, win);
    XSync(dpy_, False);
    // The window belongs to this connection, so the server destroys it when the Painter closes.
    return win;
  }

 private:
  Display* dpy_;
};

// Pixels are four bytes in the order blue, green, red, unused: CC 66 33 gives 0x3366CC. The row
// offset is computed in ptrdiff_t so that a large frame cannot overflow an int.
uint32_t pixelAt(const uint8_t* data, int stride, int x, int y) {
  const uint8_t* p = data + static_cast<ptrdiff_t>(y) * stride + x * 4;
  return static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[1]) << 8 | p[0];
}

TEST(X11DisplaysTest, ListsTheScreenWithItsSizeAndDensity) {
  struct Case {
    int width, height, dpi;
    bool highDensity;
  };
  for (const Case& c :
       {Case{1920, 1080, 96, false}, Case{1280, 800, 96, false}, Case{2560, 1600, 220, true}}) {
    SCOPED_TRACE(c.dpi);
    test::XvfbServer xvfb(c.width, c.height, c.dpi, false);
    ASSERT_TRUE(xvfb.running());
    auto conn = X11Connection::open(xvfb.name());
    ASSERT_TRUE(conn.ok()) << conn.error().describe();
    auto displays = listDisplays(**conn);
    ASSERT_EQ(displays.size(), 1u);
    EXPECT_EQ(displays[0].width, c.width);
    EXPECT_EQ(displays[0].height, c.height);
    EXPECT_FALSE(displays[0].name.empty());
    // X11 reports physical sizes in whole millimetres, so the density comes back rounded: 2560
    // pixels at 220 dpi are 295.6 mm, and 296 mm gives 219.7.
    EXPECT_NEAR(displays[0].dpi(), c.dpi, 2.0);
    EXPECT_EQ(displays[0].dpi() >= 192, c.highDensity);
    ASSERT_TRUE(findDisplay(**conn, 0).has_value());
    EXPECT_EQ(findDisplay(**conn, displays[0].id)->width, c.width);
    EXPECT_FALSE(findDisplay(**conn, displays[0].id + 1000).has_value());
  }
}

TEST(X11DisplaysTest, OpeningAMissingDisplayFailsAtOnce) {
  const int64_t start = hostTimeNs();
  auto conn = X11Connection::open(":4077");
  EXPECT_FALSE(conn.ok());
  // One second is the limit, so opening must not wait or retry for long when no server listens.
  EXPECT_LT(hostTimeNs() - start, kNsPerSec);
}

// Builds a 128-byte EDID block with 18-byte descriptors from offset 54. At most four fit, ending
// at 126; a fifth would be written past the end. The checksum byte stays 0, so the names are found
// only if the parser does not insist on a valid checksum.
std::vector<uint8_t> edidWithDescriptors(std::vector<std::vector<uint8_t>> descriptors) {
  std::vector<uint8_t> e(128, 0);
  const uint8_t header[8] = {0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x00};
  std::copy(header, header + 8, e.begin());
  size_t offset = 54;
  for (auto& d : descriptors) {
    // The descriptors were passed by value, so padding them with spaces leaves the caller's arrays
    // alone.
    d.resize(18, 0x20);
    std::copy(d.begin(), d.end(), e.begin() + static_cast<ptrdiff_t>(offset));
    offset += 18;
  }
  return e;
}

TEST(X11DisplaysTest, ReadsTheMonitorNameFromEdid) {
  // The fourth byte tells serial (0xFF) from name (0xFC); the text starts at the sixth byte and
  // ends at 0x0A or after 13 characters.
  const std::vector<uint8_t> serial = {0, 0, 0, 0xFF, 0, 'S', 'N', '1', '2', '3', 0x0A};
  const std::vector<uint8_t> name = {0,   0,   0,   0xFC, 0,   'D', 'E', 'L', 'L',
                                     ' ', 'U', '2', '7',  '2', '0', 'Q', 0x0A};
  const std::vector<uint8_t> longName = {0,   0,   0,   0xFC, 0,   'A', 'B', 'C', 'D',
                                         'E', 'F', 'G', 'H',  'I', 'J', 'K', 'L', 'M'};
  // A descriptor that does not begin with zeros holds a timing, not text, and must be skipped.
  const std::vector<uint8_t> timing = {0x02, 0x3A, 0x80, 0x18, 0x71, 0x38};
  struct Case {
    std::vector<uint8_t> edid;
    std::optional<std::string> name;
  };
  auto badHeader = edidWithDescriptors({name});
  // The name descriptor stays intact, so only the header check can reject this block.
  badHeader[0] = 1;
  const Case cases[] = {
      {edidWithDescriptors({timing, serial, name}), "DELL U2720Q"},
      {edidWithDescriptors({longName}), "ABCDEFGHIJKLM"},  // 13 characters, no terminator
      {edidWithDescriptors({timing, serial}), std::nullopt},
      {badHeader, std::nullopt},
      {std::vector<uint8_t>(64, 0), std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(edidMonitorName(c.edid), c.name);
}

TEST(X11ScreenGrabberTest, GrabsTheRootColourAndDrawsTheCursor) {
  test::XvfbServer xvfb(1280, 720, 96, false);
  ASSERT_TRUE(xvfb.running());
  Painter painter(xvfb.name());
  painter.setRootColour(0x3366CC);
  // With no source window the move is absolute. It puts the pointer in the middle of the 40 by 40
  // square counted below.
  XWarpPointer(painter.dpy(), None, DefaultRootWindow(painter.dpy()), 0, 0, 0, 0, 200, 150);
  XSync(painter.dpy(), False);

  auto grabber = X11ScreenGrabber::create(xvfb.name(), 0, 0, 1280, 720);
  ASSERT_TRUE(grabber.ok()) << grabber.error().describe();
  auto plain = (*grabber)->grab(false);
  ASSERT_TRUE(plain.ok());
  ASSERT_EQ(plain->width, 1280);
  ASSERT_EQ(plain->height, 720);
  int differing = 0;
  for (int y = 130; y < 170; ++y) {
    for (int x = 180; x < 220; ++x)
      differing += pixelAt(plain->data, plain->stride, x, y) != 0x3366CC;
  }
  EXPECT_EQ(differing, 0);
  EXPECT_EQ(pixelAt(plain->data, plain->stride, 0, 0), 0x3366CCu);
  // The last pixel shows up a wrong stride or a short picture that the first pixel would miss.
  EXPECT_EQ(pixelAt(plain->data, plain->stride, 1279, 719), 0x3366CCu);

  // The plain view has been read in full by now, so the test does not depend on its pixels lasting
  // past a second grab.
  auto withCursor = (*grabber)->grab(true);
  ASSERT_TRUE(withCursor.ok());
  differing = 0;
  for (int y = 130; y < 170; ++y) {
    for (int x = 180; x < 220; ++x)
      differing += pixelAt(withCursor->data, withCursor->stride, x, y) != 0x3366CC;
  }
  // The cursor's shape is not fixed, so the test asks for just over 10 changed pixels out of 1600.
  EXPECT_GT(differing, 10) << "the cursor is drawn around the pointer";
  EXPECT_EQ(pixelAt(withCursor->data, withCursor->stride, 1000, 600), 0x3366CCu);
}

TEST(X11ScreenGrabberTest, GrabsAnOffsetRectangle) {
  test::XvfbServer xvfb(800, 600, 96, false);
  Painter painter(xvfb.name());
  painter.setRootColour(0x000000);
  // The window fills exactly the rectangle grabbed below, on a black root, so an origin wrong by
  // one pixel turns a corner black.
  painter.window(100, 50, 200, 100, 0xFF0000);
  auto grabber = X11ScreenGrabber::create(xvfb.name(), 100, 50, 200, 100);
  ASSERT_TRUE(grabber.ok());
  auto view = (*grabber)->grab(false);
  ASSERT_TRUE(view.ok());
  for (auto [x, y] : {std::pair{0, 0}, {199, 0}, {0, 99}, {199, 99}, {100, 50}}) {
    EXPECT_EQ(pixelAt(view->data, view->stride, x, y), 0xFF0000u) << x << "," << y;
  }
}

TEST(X11CursorTest, BlendsPremultipliedPixelsWithClipping) {
  std::vector<uint8_t> frame(4 * 4 * 4, 0);
  for (size_t i = 0; i < frame.size(); i += 4) frame[i] = 200;  // blue background
  // Opaque red, half-transparent white (premultiplied 0x80808080), transparent.
  const uint32_t cursor[3] = {0xFFFF0000, 0x80808080, 0x00000000};
  blendCursor(frame.data(), 4, 4, 16, cursor, 3, 1, 2,
              1);  // the third pixel falls off the right edge
  EXPECT_EQ(pixelAt(frame.data(), 16, 2, 1), 0xFF0000u);
  const uint32_t half = pixelAt(frame.data(), 16, 3, 1);
  EXPECT_EQ(half >> 16, 0x80u);
  // The colour is already multiplied by alpha, so only the background is scaled, by 255 - 128 =
  // 127: 200 * 127 / 255 is 99, and 128 + 99 = 227.
  EXPECT_EQ(half & 0xFF, 0x80u + 200u * 127 / 255);
  EXPECT_EQ(pixelAt(frame.data(), 16, 1, 1), 200u);
  blendCursor(frame.data(), 4, 4, 16, cursor, 3, 1, -5, -5);  // wholly outside: nothing
}

TEST(X11WindowGrabberTest, CapturesACoveredWindowUntilItIsClosed) {
  test::XvfbServer xvfb(800, 600, 96, false);
  Painter painter(xvfb.name());
  Window red = painter.window(50, 40, 300, 200, 0xFF0000, "red");
  auto grabber = X11WindowGrabber::create(xvfb.name(), red);
  ASSERT_TRUE(grabber.ok()) << grabber.error().describe();
  auto first = (*grabber)->grab();
  ASSERT_TRUE(first.ok());
  EXPECT_EQ((*first)->width, 300);
  EXPECT_EQ((*first)->height, 200);
  EXPECT_EQ(pixelAt((*first)->pixels.data(), (*first)->stride, 150, 100), 0xFF0000u);

  // Another window on top does not reach the redirected window's picture.
  painter.window(0, 0, 800, 600, 0x0000FF, "cover");
  // The resize comes while the window is covered. The pixel checked below, 310,205, lies outside
  // the old 300 by 200, so a stale picture cannot pass.
  XResizeWindow(painter.dpy(), red, 320, 210);
  XSync(painter.dpy(), False);
  auto second = (*grabber)->grab();
  ASSERT_TRUE(second.ok());
  EXPECT_EQ((*second)->width, 320);
  EXPECT_EQ(pixelAt((*second)->pixels.data(), (*second)->stride, 310, 205), 0xFF0000u);

  // Minimised: the last picture stands in.
  XUnmapWindow(painter.dpy(), red);
  XSync(painter.dpy(), False);
  auto hidden = (*grabber)->grab();
  ASSERT_TRUE(hidden.ok());
  EXPECT_EQ((*hidden)->width, 320);

  XDestroyWindow(painter.dpy(), red);
  XSync(painter.dpy(), False);
  auto gone = (*grabber)->grab();
  ASSERT_FALSE(gone.ok());
  EXPECT_EQ(gone.error().code, X11WindowGrabber::kErrorWindowGone);
  // Xlib's default handler ends the process on a bad window, so returning an error here also shows
  // that it was caught.
  EXPECT_FALSE(X11WindowGrabber::create(xvfb.name(), red).ok());
}

TEST(X11WindowsTest, ListsClientsFromEwmhOrTheTopLevelWindows) {
  test::XvfbServer xvfb(800, 600, 96, false);
  Painter painter(xvfb.name());
  Window a = painter.window(10, 20, 100, 80, 0x00FF00, "Éditeur – notes");
  Window b = painter.window(200, 20, 100, 80, 0x00FF00, "second");
  auto conn = X11Connection::open(xvfb.name());
  ASSERT_TRUE(conn.ok());
  auto windows = listWindows(**conn);
  ASSERT_EQ(windows.size(), 2u);
  // The first window was created first and lies lowest in the stacking order.
  EXPECT_EQ(windows[0].id, a);
  EXPECT_EQ(windows[0].title, "Éditeur – notes");
  EXPECT_EQ(windows[0].x, 10);
  EXPECT_EQ(windows[0].width, 100);

  // With a window manager's client list only its clients count.
  unsigned long clients[1] = {b};
  XChangeProperty(painter.dpy(), DefaultRootWindow(painter.dpy()),
                  XInternAtom(painter.dpy(), "_NET_CLIENT_LIST", False), XA_WINDOW, 32,
                  PropModeReplace, reinterpret_cast<unsigned char*>(clients), 1);
  XSync(painter.dpy(), False);
  // The first window is still mapped; it drops out only because the list does not name it.
  windows = listWindows(**conn);
  ASSERT_EQ(windows.size(), 1u);
  EXPECT_EQ(windows[0].id, b);
  EXPECT_EQ(windows[0].title, "second");
  EXPECT_FALSE(windowInfo(**conn, 0x7FFFFF).has_value());
}

TEST(X11DisplayWatcherTest, ReportsScreenChanges) {
  test::XvfbServer xvfb(1024, 768, 96, false);
  // Atomic, as the callback may run on another thread. Declared before the watcher, so it outlives
  // the callback that refers to it.
  std::atomic<int> changes{0};
  // The watcher starts before the mode is added, so the change cannot come too early for it.
  auto watcher = X11DisplayWatcher::start(xvfb.name(), [&] { ++changes; });
  ASSERT_TRUE(watcher.ok()) << watcher.error().describe();
  Painter painter(xvfb.name());
  Display* dpy = painter.dpy();
  Window root = DefaultRootWindow(dpy);
  XRRScreenResources* res = XRRGetScreenResourcesCurrent(dpy, root);
  ASSERT_NE(res, nullptr);
  ASSERT_GT(res->noutput, 0);
  // A new mode on the output is a reconfiguration the watcher must see.
  char name[] = "kst-test-mode";
  XRRModeInfo info{};
  info.width = 800;
  info.height = 600;
  // Totals equal to the visible size mean no blanking, so this clock gives 60 Hz.
  info.dotClock = 800 * 600 * 60;
  info.hTotal = 800;
  info.vTotal = 600;
  info.name = name;
  info.nameLength = sizeof name - 1;
  RRMode mode = XRRCreateMode(dpy, root, &info);
  XRRAddOutputMode(dpy, res->outputs[0], mode);
  // The output id is read from these resources, so they are freed only after it has been used.
  XRRFreeScreenResources(res);
  XSync(dpy, False);
  // The wait ends at the first change or after five seconds; the check after it turns a timeout
  // into a failure.
  test::waitUntil([&] { return changes > 0; }, 5 * kNsPerSec);
  EXPECT_GT(changes.load(), 0);
}

}  // namespace
}  // namespace kst::x11

namespace kst::x11 {
namespace {

TEST(X11ScreenGrabberTest, AServerThatGoesAwayFailsTheGrabInsteadOfEndingTheProcess) {
  test::XvfbServer xvfb(640, 480, 96, false);
  auto grabber = X11ScreenGrabber::create(xvfb.name(), 0, 0, 640, 480);
  ASSERT_TRUE(grabber.ok());
  // A successful grab first shows that the later failures come from the stopped server.
  ASSERT_TRUE((*grabber)->grab(true).ok());
  xvfb.stop();
  // Xlib's default reaction to a lost connection is to exit the process. Repeating the grab checks
  // that calls after the first failure also return an error.
  for (int i = 0; i < 3; ++i) EXPECT_FALSE((*grabber)->grab(true).ok());
}

}  // namespace
}  // namespace kst::x11
