// Makes the per-run temporary folder, prints it, and ends as told: "exit"
// (a normal exit), "die" (ends without any exit handler, as a crash would) or
// "hold" (lives until its standard input closes, then exits normally).
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "platform/Paths.h"

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  std::printf("%s\n", kst::paths::temporaryDirectory().c_str());
  std::fflush(stdout);
  if (std::strcmp(argv[1], "die") == 0) _exit(0);
  if (std::strcmp(argv[1], "hold") == 0) {
    char c;
    while (::read(0, &c, 1) > 0) {
    }
  }
  return 0;
}
