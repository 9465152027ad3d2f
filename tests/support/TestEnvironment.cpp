#include "support/TestEnvironment.h"

#include <stdlib.h>
#include <unistd.h>

#include <thread>

#include "platform/Settings.h"
#include "support/WaitUntil.h"

namespace kst::test {
namespace {

std::filesystem::path makeHome() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "kst-test-XXXXXX").string();
  if (!mkdtemp(tmpl.data())) std::abort();
  std::filesystem::path home = tmpl;
  setenv("HOME", home.c_str(), 1);
  setenv("XDG_CONFIG_HOME", (home / "config").c_str(), 1);
  setenv("XDG_DATA_HOME", (home / "data").c_str(), 1);
  setenv("XDG_STATE_HOME", (home / "state").c_str(), 1);
  setenv("XDG_CACHE_HOME", (home / "cache").c_str(), 1);
  setenv("XDG_RUNTIME_DIR", (home / "run").c_str(), 1);
  std::filesystem::create_directories(home / "run");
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
  void TearDown() override {
    std::error_code ec;
    if (!getenv("KST_KEEP_TEST_HOME")) std::filesystem::remove_all(gHome, ec);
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
