// The list of application windows: the window manager's EWMH
// _NET_CLIENT_LIST, or the mapped top-level windows when no manager runs.
#pragma once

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

std::vector<WindowInfo> listWindows(X11Connection& connection);
std::optional<WindowInfo> windowInfo(X11Connection& connection, uint64_t window);

}  // namespace kst::x11
