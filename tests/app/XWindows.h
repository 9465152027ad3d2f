// The windows a test's private X server shows, as another X client (xdotool) sees them.
#pragma once

#include <xcb/xcb.h>

#include <QRect>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "support/Commands.h"

namespace kst::test {

// Every visible window that `xdotool search --onlyvisible <search>` finds (e.g.
// "--pid 42", "--class kestrovia"), with its place and size on the screen.
inline std::vector<QRect> visibleWindows(const std::string& search) {
  const auto out = runShell("for w in $(xdotool search --onlyvisible " + search +
                            " 2>/dev/null); do xdotool getwindowgeometry --shell $w; done");
  std::vector<QRect> windows;
  std::istringstream lines(out.output);
  std::string line;
  int x = 0, y = 0, w = 0;
  while (std::getline(lines, line)) {
    if (line.rfind("X=", 0) == 0) x = std::stoi(line.substr(2));
    if (line.rfind("Y=", 0) == 0) y = std::stoi(line.substr(2));
    if (line.rfind("WIDTH=", 0) == 0) w = std::stoi(line.substr(6));
    if (line.rfind("HEIGHT=", 0) == 0) windows.emplace_back(x, y, w, std::stoi(line.substr(7)));
  }
  return windows;
}

// The title of the window that has the keyboard focus; empty without one.
inline std::string activeWindowName() {
  auto name = runShell("xdotool getactivewindow getwindowname 2>/dev/null").output;
  while (!name.empty() && (name.back() == '\n' || name.back() == '\r')) name.pop_back();
  return name;
}

// Whether a tray owns the tray selection of the first screen of $DISPLAY.
inline bool traySelectionOwned() {
  xcb_connection_t* connection = xcb_connect(nullptr, nullptr);
  bool owned = false;
  if (!xcb_connection_has_error(connection)) {
    const char name[] = "_NET_SYSTEM_TRAY_S0";
    xcb_intern_atom_reply_t* atom = xcb_intern_atom_reply(
        connection, xcb_intern_atom(connection, 0, sizeof name - 1, name), nullptr);
    if (atom) {
      xcb_get_selection_owner_reply_t* owner = xcb_get_selection_owner_reply(
          connection, xcb_get_selection_owner(connection, atom->atom), nullptr);
      owned = owner && owner->owner != XCB_NONE;
      std::free(owner);
      std::free(atom);
    }
  }
  xcb_disconnect(connection);
  return owned;
}

// Whether trayer is up to dock icons: it owns the tray selection and shows its
// window. An icon that asks before both holds is never docked.
inline bool trayerReady() {
  return traySelectionOwned() && !visibleWindows("--class trayer").empty();
}

}  // namespace kst::test
