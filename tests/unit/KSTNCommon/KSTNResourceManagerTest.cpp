/*
 * Checks that resources are looked up in the Library first and in the bundle second, and that a
 * Library write cut short leaves a complete file. The fixture points the bundle at a fresh
 * directory through an environment variable, while the Library is the one the shared manager uses.
 * Files written there outlast a test, so TearDown removes them.
 */
#include "KSTNCommon/KSTNResourceManager.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "platform/Paths.h"
#include "platform/PropertyList.h"
#include "support/TestEnvironment.h"

namespace kst {
namespace {

namespace fs = std::filesystem;

class KSTNResourceManagerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    bundle_ = test::freshDirectory("bundle");
    previousBundle_ = getenv("KESTROVIA_RESOURCE_DIR") ? getenv("KESTROVIA_RESOURCE_DIR") : "";
    setenv("KESTROVIA_RESOURCE_DIR", bundle_.c_str(), 1);
  }
  void TearDown() override {
    setenv("KESTROVIA_RESOURCE_DIR", previousBundle_.c_str(), 1);
    std::error_code ec;
    // A leftover copy would win over the bundle in the next run and break the first check. The
    // error_code overload keeps a failed removal from throwing.
    fs::remove(resources().pathForResourceInLibrary("Sample", "plist"), ec);
    fs::remove(resources().pathForResourceInLibrary("Blob", "bin"), ec);
  }
  static KSTNResourceManager& resources() { return KSTNResourceManager::sharedResourceManager(); }

  fs::path bundle_;
  std::string previousBundle_;
};

TEST_F(KSTNResourceManagerTest, BundleOnlyResourceReadsFromTheBundleThenTheLibraryCopyWins) {
  const nlohmann::json bundled = {{"from", "bundle"}};
  ASSERT_TRUE(paths::writeFileAtomically(bundle_ / "Sample.plist", plist::toXml(bundled)));
  EXPECT_EQ(resources().propertyListWithContentsOfResource("Sample"), bundled);
  EXPECT_EQ(resources().dataFromResource("Sample", "plist"), plist::toXml(bundled));
  EXPECT_FALSE(resources().dataFromResource("Missing", "plist"));

  const nlohmann::json updated = {{"from", "library"}, {"n", 2}};
  EXPECT_TRUE(resources().updateResource("Sample", updated));
  const auto stored = paths::readFile(resources().pathForResourceInLibrary("Sample", "plist"));
  ASSERT_TRUE(stored);
  // The bundle file was XML, but updateResource stores binary. Both forms must read back to equal
  // values.
  EXPECT_EQ(stored->substr(0, 8), "bplist00");  // binary
  EXPECT_EQ(resources().propertyListWithContentsOfResource("Sample"), updated);

  // Nothing given, nothing written; an unparsable Library copy reads as none.
  EXPECT_FALSE(resources().updateResource("Sample", "plist", std::nullopt));
  EXPECT_TRUE(resources().updateResource("Sample", "plist", std::string("not a plist")));
  // The broken Library copy still hides the bundle's good one: there is no falling back.
  EXPECT_FALSE(resources().propertyListWithContentsOfResource("Sample"));
}

TEST_F(KSTNResourceManagerTest, AKilledWriteLeavesAWholeFile) {
  // At 4 MiB each, a write takes long enough for the kill to have a fair chance of landing inside
  // one.
  const std::string a(4 << 20, 'a'), b(4 << 20, 'b');
  ASSERT_TRUE(resources().updateResource("Blob", "bin", a));
  const auto path = resources().pathForResourceInLibrary("Blob", "bin");
  for (int round = 0; round < 5; ++round) {
    const pid_t child = fork();
    if (child == 0) {
      // The child loops until it is killed, so it never returns into the test framework's code.
      for (;;) {
        resources().updateResource("Blob", "bin", b);
        resources().updateResource("Blob", "bin", a);
      }
    }
    ASSERT_GT(child, 0);
    // The delay grows from 20 to 72 ms over the five rounds, so the kill hits different points of
    // the write.
    std::this_thread::sleep_for(std::chrono::milliseconds(20 + round * 13));
    kill(child, SIGKILL);
    // Waiting for the child's end makes sure that nothing is still writing when the file is read.
    waitpid(child, nullptr, 0);
    const auto contents = paths::readFile(path);
    ASSERT_TRUE(contents);
    EXPECT_TRUE(*contents == a || *contents == b) << "round " << round << ": a part was read";
  }
}

}  // namespace
}  // namespace kst
