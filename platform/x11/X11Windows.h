// The list of application windows: the window manager's EWMH
// _NET_CLIENT_LIST, or the mapped top-level windows when no manager runs.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/x11/X11Connection.h"

namespace kst::x11 {

struct WindowInfo {
  uint64_t id = 0;
  std::string title;  // _NET_WM_NAME (UTF-8), else WM_NAME; shown as plain text
  int x = 0, y = 0, width = 0, height = 0;
  // An application's own window: _NET_WM_WINDOW_TYPE_NORMAL, or no type at all.
  bool isNormal = true;
  int pid = 0;        // _NET_WM_PID; 0 when the window does not say
  std::string owner;  // the WM_CLASS class, else the pid's command name; may be empty
};

// One image of a window's _NET_WM_ICON: pixels as 0xAARRGGBB, row by row.
struct WindowIcon {
  int width = 0, height = 0;
  std::vector<uint32_t> argb;
};

// From a _NET_WM_ICON value (width, height, then width × height pixels, for
// each image in turn) the smallest image at least `size` on both sides, else
// the largest. The value comes from another program: an entry that does not
// fit what is left, or has a side of 0 or over 1024, ends the reading.
std::optional<WindowIcon> pickWindowIcon(const unsigned long* values, size_t count, int size);
// The window's icon as pickWindowIcon chooses it; none when it has none.
std::optional<WindowIcon> windowIcon(X11Connection& connection, uint64_t window, int size);

std::vector<WindowInfo> listWindows(X11Connection& connection);
std::optional<WindowInfo> windowInfo(X11Connection& connection, uint64_t window);

}  // namespace kst::x11
