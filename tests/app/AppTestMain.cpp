// The entry of the app test binaries. A screen a test shows starts the casting
// library, whose threads (the UPnP search, reachability, the network thread)
// run until the process ends, as in the application. Static destructors run
// under those threads crash the process after the tests passed, so the run
// ends as the application does: with _Exit, after the leak check that a normal
// exit would have made. The process runs in a network namespace of its own
// (support/OwnNetwork.h): no screen's library reaches the machine's network.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>

#include "../support/OwnNetwork.h"
#include "../support/Sanitizers.h"

#if KST_ASAN
#include <sanitizer/lsan_interface.h>
#endif

int main(int argc, char** argv) {
  std::string why;
  if (!kst::test::enterOwnNetwork(&why)) {
    std::fprintf(stderr, "no network namespace of our own (%s): the tests do not run\n",
                 why.c_str());
    return 1;
  }
  testing::InitGoogleTest(&argc, argv);
  const int status = RUN_ALL_TESTS();
  std::fflush(nullptr);
#if KST_ASAN
  // Reports and ends the process with LSan's exit code when something leaked.
  __lsan_do_leak_check();
#endif
  std::_Exit(status);
}
