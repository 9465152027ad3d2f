// The windows a test's private X server shows, as another X client (xdotool) sees them.
#pragma once

#include <QRect>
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

}  // namespace kst::test
