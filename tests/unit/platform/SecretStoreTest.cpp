// The secret store: its private fallback file, and the Secret Service of a
// private D-Bus session (dbus-run-session with gnome-keyring-daemon), read
// back by secret-tool. The session and the keyring end with the test's child.
#include <sys/stat.h>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "platform/SecretStore.h"
#include "support/Commands.h"
#include "support/TestEnvironment.h"
#include "support/WaitUntil.h"

namespace kst {
namespace {

namespace fs = std::filesystem;

// Set to 1 for the rerun inside the session, so that runInSession can tell the child from the
// parent. Without it the child would start a session of its own, and so on without end.
constexpr const char* kChildMode = "KST_SECRET_STORE_CHILD";

// The mask drops the file type: a private regular file has mode 0100600, which gives 0600.
mode_t modeOf(const fs::path& p) {
  struct stat st {};
  ::stat(p.c_str(), &st);
  return st.st_mode & 0777;
}

TEST(SecretStore, FallbackFileIsPrivateAndWrittenWhole) {
  // The inner "Secrets" folder is not made here, so the store has to create it, with mode 0700, on
  // its first write.
  const auto file = test::freshDirectory("secrets") / "Secrets" / "secrets.json";
  SecretStore store(file, false);
  EXPECT_FALSE(store.get("key_for_tv"));
  EXPECT_TRUE(store.remove("key_for_tv"));  // nothing to remove is no failure
  // Reading and removing must not create the file.
  EXPECT_FALSE(fs::exists(file));

  ASSERT_TRUE(store.set("key_for_tv", "K-1"));
  // The second key shows later that removing one entry leaves its neighbour in place.
  ASSERT_TRUE(store.set("key_for_other", "K-2"));
  EXPECT_EQ(store.get("key_for_tv"), "K-1");
  EXPECT_EQ(modeOf(file), 0600u);
  EXPECT_EQ(modeOf(file.parent_path()), 0700u);
  size_t entries = 0;
  for (const auto& e : fs::directory_iterator(file.parent_path())) {
    (void)e;
    ++entries;
  }
  EXPECT_EQ(entries, 1u) << "no temporary file is left behind";

  ASSERT_TRUE(store.remove("key_for_tv"));
  EXPECT_FALSE(store.get("key_for_tv"));
  EXPECT_EQ(store.get("key_for_other"), "K-2");

  // A damaged file reads as empty and is replaced by the next write.
  std::ofstream(file) << "{not json";
  // This key was still held before the damage, so an answer kept in memory would show up here as
  // K-2.
  EXPECT_FALSE(store.get("key_for_other"));
  ASSERT_TRUE(store.set("key_for_tv", "K-3"));
  EXPECT_EQ(store.get("key_for_tv"), "K-3");
  EXPECT_EQ(modeOf(file), 0600u);

  // A folder someone widened is narrowed again.
  ::chmod(file.parent_path().c_str(), 0755);
  ASSERT_TRUE(store.set("key_for_tv", "K-4"));
  EXPECT_EQ(modeOf(file.parent_path()), 0700u);
}

TEST(SecretStore, WithoutASessionBusTheFileServes) {
  const char* bus = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  const std::string saved = bus ? bus : "";
  // Cleared before the store is built, so that the store finds no bus address whenever it looks.
  unsetenv("DBUS_SESSION_BUS_ADDRESS");
  const auto file = test::freshDirectory("no-bus") / "secrets.json";
  SecretStore store(file, true);
  ASSERT_TRUE(store.set("key_for_tv", "K-5"));
  EXPECT_EQ(store.get("key_for_tv"), "K-5");
  // The value alone would not tell where it was kept; the file does.
  EXPECT_TRUE(fs::exists(file));
  // A variable that was unset stays unset rather than becoming empty.
  if (bus) setenv("DBUS_SESSION_BUS_ADDRESS", saved.c_str(), 1);
}

// The command lines of the processes that run with HOME=`home`.
std::vector<std::string> processesWithHome(const fs::path& home) {
  std::vector<std::string> out;
  // Whole entries are compared, so a home that merely begins with the same path does not match.
  const std::string wanted = "HOME=" + home.string();
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename();
    // Processes are the entries whose names are all digits; "self" or "meminfo" is passed over.
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream environ(entry.path() / "environ");
    bool match = false;
    // Entries in environ end with a zero byte. A process that cannot be read yields no entries,
    // and so no match.
    for (std::string var; std::getline(environ, var, '\0');) match = match || var == wanted;
    if (!match) continue;
    std::ifstream cmdline(entry.path() / "cmdline");
    std::string command;
    // Stops at the first zero byte, which leaves the program's name without its arguments.
    std::getline(cmdline, command, '\0');
    out.push_back(command);
  }
  return out;
}

// Runs this test again inside `dbus-run-session`, with an unlocked keyring.
// True in the child; false in the parent once the child passed.
bool runInSession() {
  if (std::getenv(kChildMode)) return true;
  // A missing tool fails the test instead of skipping it.
  for (const char* tool : {"dbus-run-session", "gnome-keyring-daemon", "secret-tool"}) {
    if (test::runShell(std::string("command -v ") + tool + " >/dev/null").status != 0) {
      ADD_FAILURE() << tool << " is missing (scripts/setup installs it)";
      return false;
    }
  }
  const auto home = test::freshDirectory("keyring-home");
  fs::create_directories(home / "run");
  // Runtime folders must be open to their owner alone.
  fs::permissions(home / "run", fs::perms::owner_all);
  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  // Names the running test, so the child runs this one and no other.
  const std::string filter = std::string(info->test_suite_name()) + "." + info->name();
  // HOME also marks the session's processes: processesWithHome finds them by it after the run.
  const std::string env = "HOME=" + test::shellQuote(home.string()) +
                          " XDG_DATA_HOME=" + test::shellQuote((home / "data").string()) +
                          " XDG_RUNTIME_DIR=" + test::shellQuote((home / "run").string()) + " " +
                          kChildMode + "=1";
  // The daemon reads the password from standard input, and -n keeps a newline out of it.
  const std::string keyring =
      "echo -n test | gnome-keyring-daemon --unlock --components=secrets >/dev/null 2>&1; ";
  // The path holds the parent's process number because "self" would mean the shell there. The
  // parent waits for the command, so the link stays valid. With exec the test replaces the shell
  // and its exit status becomes the session's; timeout ends a hung run after 120 seconds.
  const auto r =
      test::runShell("env " + env + " timeout 120 dbus-run-session -- sh -c " +
                     test::shellQuote(keyring + "exec /proc/" + std::to_string(getpid()) +
                                      "/exe --gtest_filter=" + filter) +
                     " 2>&1");
  EXPECT_EQ(r.status, 0) << r.output;
  // The bus and the keyring end with the session.
  EXPECT_TRUE(test::waitUntil([&] { return processesWithHome(home).empty(); }))
      << processesWithHome(home).front();
  return false;
}

TEST(SecretStore, TheSecretServiceHoldsTheKeyWhenOneAnswers) {
  if (!runInSession()) return;
  const auto file = test::freshDirectory("with-keyring") / "secrets.json";
  SecretStore store(file, true);
  ASSERT_TRUE(store.set("key_for_webos-tv-1", "K-SERVICE-1"));
  EXPECT_FALSE(fs::exists(file)) << "nothing goes to the file while the service answers";
  EXPECT_EQ(store.get("key_for_webos-tv-1"), "K-SERVICE-1");
  // secret-tool is a separate client, so this also pins the attribute name, "key", under which the
  // store files its entries.
  const auto lookup = test::runShell("secret-tool lookup key key_for_webos-tv-1");
  EXPECT_EQ(lookup.status, 0);
  EXPECT_EQ(lookup.output, "K-SERVICE-1");
  ASSERT_TRUE(store.remove("key_for_webos-tv-1"));
  EXPECT_FALSE(store.get("key_for_webos-tv-1"));
  // A lookup that finds nothing ends with a non-zero status.
  EXPECT_NE(test::runShell("secret-tool lookup key key_for_webos-tv-1").status, 0);
}

}  // namespace
}  // namespace kst
