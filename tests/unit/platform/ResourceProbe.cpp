// Prints the folder this program takes its bundled resources from, then every
// folder it looks in, one a line: run from wherever a test puts a copy of it.
#include <cstdio>

#include "platform/Paths.h"

int main() {
  std::printf("%s\n", kst::paths::resourceDirectory().c_str());
  for (const auto& dir : kst::paths::resourceDirectories()) std::printf("%s\n", dir.c_str());
  return 0;
}
