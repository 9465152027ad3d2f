/*
 * Finds the application windows on a screen and describes each one from the properties its program
 * and the window manager set. listWindows gets the ids from clientList and passes each to
 * windowInfo, which gives nothing for a window that has gone. windowIcon reads the icon property
 * and leaves the choice of image to pickWindowIcon, which works on plain memory without a server.
 * Property contents come from other programs, so type, format and length are checked before use.
 */
#include "platform/x11/X11Windows.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <cstdint>
#include <fstream>

namespace kst::x11 {
namespace {

// Titles come from other programs: bounded.
constexpr long kMaxTitleLongs = 256;
// Property lengths are counted in 32-bit units: this is 4096 window ids, and the title limit above
// is 1024 bytes.
constexpr long kMaxClients = 4096;
// Keeps width * height at or below 2^20, so the product cannot overflow even where long has 32
// bits.
constexpr unsigned long kMaxIconSide = 1024;
// A few images of up to 512 × 512; a larger value is read only that far.
constexpr long kMaxIconLongs = 1 << 20;

// Gives nothing when the property is missing or has another type, but an empty string when it
// exists and is empty. windowInfo tries the older title property only in the first case.
std::optional<std::string> stringProperty(Display* dpy, Window w, Atom property, Atom type) {
  Atom actualType = None;
  int format = 0;
  unsigned long count = 0, remaining = 0;
  unsigned char* data = nullptr;
  if (XGetWindowProperty(dpy, w, property, 0, kMaxTitleLongs, False, type, &actualType, &format,
                         &count, &remaining, &data) != Success) {
    return std::nullopt;
  }
  std::optional<std::string> value;
  if (data && actualType == type && format == 8)
    value = std::string(reinterpret_cast<char*>(data), count);
  if (data) XFree(data);
  return value;
}

// Reads at most 64 items; the callers here use only the first. A missing property or one of
// another type gives an empty list.
std::vector<long> longsProperty(Display* dpy, Window w, Atom property, Atom type) {
  Atom actualType = None;
  int format = 0;
  unsigned long count = 0, remaining = 0;
  unsigned char* data = nullptr;
  std::vector<long> values;
  if (XGetWindowProperty(dpy, w, property, 0, 64, False, type, &actualType, &format, &count,
                         &remaining, &data) == Success &&
      data && actualType == type && format == 32) {
    auto* longs = reinterpret_cast<long*>(data);  // format 32 arrives as longs
    // count is in items, not bytes: Xlib widens each 32-bit item to a long, 8 bytes on 64-bit
    // Linux.
    values.assign(longs, longs + count);
  }
  if (data) XFree(data);
  return values;
}

// Gives an empty string when the process has ended or its entry cannot be read. The kernel cuts
// this name to 15 characters.
std::string commandName(int pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/comm");
  std::string name;
  std::getline(in, name);
  return name;
}

// Prefers the list a window manager publishes on the root window. Without one, or when it is
// empty, the root's own children are searched.
std::vector<Window> clientList(Display* dpy, Window root) {
  std::vector<Window> windows;
  Atom clientListAtom = XInternAtom(dpy, "_NET_CLIENT_LIST", True);
  if (clientListAtom != None) {
    Atom type = None;
    int format = 0;
    unsigned long count = 0, remaining = 0;
    unsigned char* data = nullptr;
    if (XGetWindowProperty(dpy, root, clientListAtom, 0, kMaxClients, False, XA_WINDOW, &type,
                           &format, &count, &remaining, &data) == Success &&
        data && type == XA_WINDOW && format == 32) {
      auto* ids = reinterpret_cast<unsigned long*>(data);  // format 32 arrives as longs
      windows.assign(ids, ids + count);
    }
    if (data) XFree(data);
    if (!windows.empty()) return windows;
  }
  Window rootReturn = None, parent = None, *children = nullptr;
  unsigned int n = 0;
  if (XQueryTree(dpy, root, &rootReturn, &parent, &children, &n)) {
    for (unsigned int i = 0; i < n; ++i) {
      XWindowAttributes attrs;
      // Keeps only what looks like an application window: visible, able to show a picture, and not
      // one that bypasses the window manager, as menus and tooltips do. A child that vanished
      // meanwhile fails the first test and is skipped.
      if (XGetWindowAttributes(dpy, children[i], &attrs) && attrs.map_state == IsViewable &&
          attrs.c_class == InputOutput && !attrs.override_redirect) {
        windows.push_back(children[i]);
      }
    }
    if (children) XFree(children);
  }
  return windows;
}

}  // namespace

// Gathers everything under one trap and checks it twice: early, to leave at once when the window
// does not exist, and at the end, to drop a description that was cut short.
std::optional<WindowInfo> windowInfo(X11Connection& connection, uint64_t id) {
  Display* dpy = connection.display();
  X11ErrorTrap trap(connection);
  const auto w = static_cast<Window>(id);
  XWindowAttributes attrs;
  if (!XGetWindowAttributes(dpy, w, &attrs) || trap.failed()) return std::nullopt;
  WindowInfo info;
  info.id = id;
  Window child = None;
  // attrs.x and attrs.y are relative to the parent, often a frame added by the window manager, so
  // the window's own corner is translated to root coordinates.
  XTranslateCoordinates(dpy, w, connection.rootWindow(), 0, 0, &info.x, &info.y, &child);
  info.width = attrs.width;
  info.height = attrs.height;
  Atom netWmName = XInternAtom(dpy, "_NET_WM_NAME", False);
  Atom utf8 = XInternAtom(dpy, "UTF8_STRING", False);
  auto title = stringProperty(dpy, w, netWmName, utf8);
  if (!title) title = stringProperty(dpy, w, XA_WM_NAME, XA_STRING);
  info.title = title.value_or("");
  const auto types = longsProperty(dpy, w, XInternAtom(dpy, "_NET_WM_WINDOW_TYPE", False), XA_ATOM);
  if (!types.empty()) {
    const auto normal = static_cast<long>(XInternAtom(dpy, "_NET_WM_WINDOW_TYPE_NORMAL", False));
    // A window may list several types in order of preference; only the first one counts here.
    // Without the property isNormal keeps its initial value.
    info.isNormal = types.front() == normal;
  }
  const auto pids = longsProperty(dpy, w, XInternAtom(dpy, "_NET_WM_PID", False), XA_CARDINAL);
  if (!pids.empty() && pids.front() > 0 && pids.front() <= INT32_MAX)
    info.pid = static_cast<int>(pids.front());
  XClassHint hint{nullptr, nullptr};
  // Both strings are allocated by Xlib and have to be freed separately, even though only the class
  // is used.
  if (XGetClassHint(dpy, w, &hint)) {
    if (hint.res_class) info.owner = hint.res_class;
    if (hint.res_name) XFree(hint.res_name);
    if (hint.res_class) XFree(hint.res_class);
  }
  if (info.owner.empty() && info.pid > 0) info.owner = commandName(info.pid);
  // The window may have been destroyed during the queries above, which would leave some fields
  // unfilled.
  if (trap.failed()) return std::nullopt;
  return info;
}

// The data is a run of images, each a width, a height and then width * height pixels. For size 48
// and images of 16, 32, 64 and 128 the choice is 64, the smallest that covers it; for size 256 it
// is 128, the largest there is.
std::optional<WindowIcon> pickWindowIcon(const unsigned long* values, size_t count, int size) {
  // A size of zero or less becomes 1, so every image fits and the smallest one wins.
  const unsigned long want = size > 0 ? static_cast<unsigned long>(size) : 1;
  const unsigned long* best = nullptr;
  unsigned long bestWidth = 0, bestHeight = 0;
  size_t at = 0;
  // at never passes count, so the unsigned subtraction cannot wrap.
  while (values && count - at >= 2) {
    // On 64-bit systems the upper half of each long carries no data and may be filled with sign
    // bits, so it is masked off.
    const unsigned long width = values[at] & 0xffffffffUL, height = values[at + 1] & 0xffffffffUL;
    // Stops instead of skipping: without a believable size there is no telling where the next
    // image starts. Images already seen stay in the running.
    if (width == 0 || height == 0 || width > kMaxIconSide || height > kMaxIconSide) break;
    // The last image may be cut off by the read limit. With 300 values, a 16x16 image takes 258,
    // leaving 40 after the next header, too few for the 1024 pixels of a 32x32 one.
    if (width * height > count - at - 2) break;
    const bool fits = width >= want && height >= want;
    const bool bestFits = best && bestWidth >= want && bestHeight >= want;
    // A fitting image beats a smaller one; among fitting ones the smallest wins.
    const bool better = !best || (fits && !bestFits) ||
                        (fits && bestFits && width * height < bestWidth * bestHeight) ||
                        (!fits && !bestFits && width * height > bestWidth * bestHeight);
    if (better) {
      // Points into the caller's data; the pixels are copied out before returning, so windowIcon
      // can free the property afterwards.
      best = values + at + 2;
      bestWidth = width;
      bestHeight = height;
    }
    at += 2 + width * height;
  }
  if (!best) return std::nullopt;
  WindowIcon icon;
  icon.width = static_cast<int>(bestWidth);
  icon.height = static_cast<int>(bestHeight);
  icon.argb.reserve(bestWidth * bestHeight);
  for (size_t i = 0; i < bestWidth * bestHeight; ++i)
    icon.argb.push_back(static_cast<uint32_t>(best[i] & 0xffffffffUL));
  return icon;
}

// Gives nothing when the window has no icon, when no complete image was read, or when the window
// vanished during the call.
std::optional<WindowIcon> windowIcon(X11Connection& connection, uint64_t window, int size) {
  Display* dpy = connection.display();
  X11ErrorTrap trap(connection);
  const Atom property = XInternAtom(dpy, "_NET_WM_ICON", True);
  if (property == None) return std::nullopt;
  Atom actualType = None;
  int format = 0;
  unsigned long count = 0, remaining = 0;
  unsigned char* data = nullptr;
  std::optional<WindowIcon> icon;
  if (XGetWindowProperty(dpy, static_cast<Window>(window), property, 0, kMaxIconLongs, False,
                         XA_CARDINAL, &actualType, &format, &count, &remaining, &data) == Success &&
      data && actualType == XA_CARDINAL && format == 32) {
    // Format 32 arrives as longs.
    icon = pickWindowIcon(reinterpret_cast<const unsigned long*>(data), count, size);
  }
  if (data) XFree(data);
  if (trap.failed()) return std::nullopt;
  return icon;
}

// Keeps the order of clientList. The first trap covers only the search for ids, as windowInfo
// opens its own for each window; one that closed in between is left out.
std::vector<WindowInfo> listWindows(X11Connection& connection) {
  std::vector<Window> ids;
  {
    X11ErrorTrap trap(connection);
    ids = clientList(connection.display(), connection.rootWindow());
  }
  std::vector<WindowInfo> windows;
  for (Window w : ids) {
    if (auto info = windowInfo(connection, w)) windows.push_back(std::move(*info));
  }
  return windows;
}

}  // namespace kst::x11
