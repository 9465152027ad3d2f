#include "support/TestEnvironment.h"

#include <limits.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdlib>
#include <thread>

#include "platform/Settings.h"
#include "support/WaitUntil.h"

namespace kst::test {
namespace {

// Plain storage: the removal runs after every static object is gone.
char gHomeAtExit[PATH_MAX];

void removeHomeAtExit() {
  std::error_code ec;
  if (!getenv("KST_KEEP_TEST_HOME")) std::filesystem::remove_all(gHomeAtExit, ec);
}

std::filesystem::path makeHome() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "kst-test-XXXXXX").string();
  if (tmpl.size() >= sizeof gHomeAtExit || !mkdtemp(tmpl.data())) std::abort();
  std::filesystem::path home = tmpl;
  // Registered before anything the tests start, so it runs after their own
  // exit work, such as the settings written back at exit; a listing of the
  // tests, which runs no environment, leaves nothing behind either.
  tmpl.copy(gHomeAtExit, tmpl.size());
  std::atexit(removeHomeAtExit);
  setenv("HOME", home.c_str(), 1);
  setenv("XDG_CONFIG_HOME", (home / "config").c_str(), 1);
  setenv("XDG_DATA_HOME", (home / "data").c_str(), 1);
  setenv("XDG_STATE_HOME", (home / "state").c_str(), 1);
  setenv("XDG_CACHE_HOME", (home / "cache").c_str(), 1);
  setenv("XDG_RUNTIME_DIR", (home / "run").c_str(), 1);
  std::filesystem::create_directories(home / "run");
  // GStreamer's peers (gmediarender) scan every plug-in when their registry
  // is missing, a CPU-second each start: one registry per build instead.
  setenv("GST_REGISTRY", KST_TEST_BUILD_DIR "/gstreamer-registry.bin", 0);
  return home;
}

// Before main: nothing may see the developer's own folders.
const std::filesystem::path gHome = makeHome();

class Environment : public ::testing::Environment {
 public:
  void SetUp() override {
    // Tests never talk to the real log collector or the capability-list server.
    Settings::standard().set("KSTNRemoteLogURL", "");
    Settings::standard().set("KSTNCapabilitiesListURL", "");
  }
};

[[maybe_unused]] const auto* gEnvironment = ::testing::AddGlobalTestEnvironment(new Environment);

}  // namespace

const std::filesystem::path& testHome() { return gHome; }

std::filesystem::path freshDirectory(const std::string& name) {
  static int counter = 0;
  auto dir = gHome / "dirs" / (name + "-" + std::to_string(++counter));
  std::filesystem::create_directories(dir);
  return dir;
}

bool MainQueueTest::runUntil(const std::function<bool()>& pred, int realMs) {
  return waitUntil(
      pred, [this] { return loop_->runUntilIdle(); }, int64_t{realMs} * kNsPerMs);
}

}  // namespace kst::test
