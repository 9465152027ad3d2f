/*
 * Checks where the program keeps and finds its files, how it opens them, and the random hex
 * strings it draws. Folder lookups are compared with paths under the test home. What depends on a
 * process's life or location is tested by running small probe programs through the shell and
 * reading the folder they print on their first line. Tests that write files start from a directory
 * of their own, so leftovers of one do not reach another.
 */
#include "platform/Paths.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>

#include "platform/SecureRandom.h"
#include "support/Commands.h"
#include "support/TestEnvironment.h"

namespace kst {
namespace {

TEST(PathsTest, FoldersFollowTheXdgVariables) {
  const auto& home = test::testHome();
  EXPECT_EQ(paths::logDirectory(), home / "state" / "kestrovia");
  EXPECT_EQ(paths::libraryDirectory(), home / "data" / "kestrovia");
  EXPECT_EQ(paths::capabilityCacheDirectory(), home / "cache" / "kestrovia" / "KSTNDLNA");
  EXPECT_EQ(paths::settingsDirectory(), home / "config" / "kestrovia");
}

TEST(PathsTest, TemporaryDirectoryIsPrivateAndStable) {
  const auto dir = paths::temporaryDirectory();
  ASSERT_FALSE(dir.empty());
  // A second call must return the folder already made, not make another.
  EXPECT_EQ(dir, paths::temporaryDirectory());
  EXPECT_EQ(dir.parent_path(), test::testHome() / "run");
  struct stat st {};
  ASSERT_EQ(stat(dir.c_str(), &st), 0);
  // The mask drops the file type bits that st_mode also carries, leaving the permissions: 0700
  // lets in the owner alone.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

// The probe's folder in `runDir`, run as `mode` with its stdout in `out`.
std::string probeCommand(const std::filesystem::path& runDir, const std::string& mode) {
  // The assignment in front of the command sets the variable for the probe alone, not for the test
  // process. KST_RUN_FOLDER_PROBE must be a string literal, as it is joined to its neighbours at
  // compile time.
  return "XDG_RUNTIME_DIR=" + test::shellQuote(runDir.string()) + " " KST_RUN_FOLDER_PROBE " " +
         mode;
}

// Without a newline find gives npos and the whole string comes back, so empty output stays empty
// and the callers' empty checks catch a probe that printed nothing.
std::string firstLine(const std::string& s) { return s.substr(0, s.find('\n')); }

TEST(PathsTest, RunFoldersGoAtExitAndThoseOfDeadRunsAtTheNextStart) {
  const auto runDir = test::freshDirectory("runs");
  // A run that dies leaves its folder; the next run's start removes it.
  const std::filesystem::path dead = firstLine(test::runShell(probeCommand(runDir, "die")).output);
  ASSERT_FALSE(dead.empty());
  EXPECT_TRUE(std::filesystem::exists(dead));

  // A live run's folder stays, whoever else starts.
  const auto heldOut = runDir / "held.txt";
  // popen connects one direction only: "w" makes the test the writer of the probe's stdin, so the
  // probe's stdout goes to a file to be read from there.
  FILE* held = popen((probeCommand(runDir, "hold") + " > " + heldOut.string()).c_str(), "w");
  ASSERT_NE(held, nullptr);
  std::string heldDir;
  // The probe runs alongside the test, so its file may be missing or still empty: up to 500 tries
  // 10 ms apart, about five seconds.
  for (int i = 0; i < 500 && heldDir.empty(); ++i) {
    heldDir = firstLine(paths::readFile(heldOut).value_or(""));
    if (heldDir.empty()) usleep(10'000);
  }
  ASSERT_FALSE(heldDir.empty());

  // This one run serves three checks: its start clears the dead run's folder, its end removes its
  // own, and the held folder must survive both.
  const std::filesystem::path clean =
      firstLine(test::runShell(probeCommand(runDir, "exit")).output);
  ASSERT_FALSE(clean.empty());
  EXPECT_FALSE(std::filesystem::exists(clean)) << "removed at exit";
  EXPECT_FALSE(std::filesystem::exists(dead)) << "left by a dead run";
  EXPECT_TRUE(std::filesystem::exists(heldDir)) << "owned by a live run";

  // pclose closes the probe's stdin and waits for it to end, so the check below looks only after
  // its exit.
  pclose(held);
  EXPECT_FALSE(std::filesystem::exists(heldDir));
  // Nothing else of ours is left in the folder.
  for (const auto& e : std::filesystem::directory_iterator(runDir))
    EXPECT_FALSE(e.path().filename().string().starts_with("kestrovia-")) << e.path();
}

TEST(PathsTest, ResourcesAreFoundThroughTheBuildTree) {
  EXPECT_TRUE(paths::resourcePath("base", "html").has_value());
  EXPECT_FALSE(paths::resourcePath("no-such-resource", "plist").has_value());
}

// Only a regular file is opened, and open() never waits: a FIFO without a
// writer is refused at once (a blocking open would wait for ever).
TEST(PathsTest, OpenRegularFileRefusesWhatIsNoRegularFile) {
  const auto dir = test::freshDirectory("open-regular");
  ASSERT_TRUE(paths::writeFileAtomically(dir / "file.ts", "bytes"));
  ASSERT_EQ(::mkfifo((dir / "fifo.ts").c_str(), 0600), 0);
  std::filesystem::create_directory(dir / "folder");
  std::filesystem::create_symlink(dir / "file.ts", dir / "link.ts");
  const struct {
    const char* name;
    int flags;
    int error;  // 0: opened
  } rows[] = {
      {"file.ts", 0, 0}, {"fifo.ts", 0, EINVAL},         {"folder", 0, EINVAL},
      {"link.ts", 0, 0}, {"link.ts", O_NOFOLLOW, ELOOP}, {"missing.ts", 0, ENOENT},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(std::string(row.name) + (row.flags ? " O_NOFOLLOW" : ""));
    // Cleared so that an error left by an earlier row cannot pass for this one's.
    errno = 0;
    const int fd = paths::openRegularFile(dir / row.name, row.flags);
    if (row.error) {
      EXPECT_EQ(fd, -1);
      EXPECT_EQ(errno, row.error);
      continue;
    }
    ASSERT_GE(fd, 0);
    char buffer[8] = {};
    // The file holds the five characters of "bytes", so the eight-byte buffer is filled only in
    // part.
    EXPECT_EQ(::read(fd, buffer, sizeof buffer), 5);
    // Not waiting applies to the open alone: the descriptor handed back must be in blocking mode
    // again.
    EXPECT_EQ(::fcntl(fd, F_GETFL) & O_NONBLOCK, 0);
    EXPECT_NE(::fcntl(fd, F_GETFD) & FD_CLOEXEC, 0);
    ::close(fd);
  }
  // Relative to a folder's descriptor.
  const int folder = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(folder, 0);
  // The bare name is looked up in the folder behind the descriptor, not in the working directory.
  const int fd = paths::openRegularFile("file.ts", O_NOFOLLOW, folder);
  EXPECT_GE(fd, 0);
  EXPECT_EQ(paths::openRegularFile("fifo.ts", O_NOFOLLOW, folder), -1);
  // The checks above are EXPECTs, so a failure still gets here and both descriptors are closed.
  if (fd >= 0) ::close(fd);
  ::close(folder);
}

// Where a program finds its bundled resources, run from the build tree, from
// an installed tree (through a link too) and from nowhere in particular, with
// and without $KESTROVIA_RESOURCE_DIR: the probe prints the folder it takes.
TEST(PathsTest, ProgramsFindTheirResourcesWhereverTheyRun) {
  namespace fs = std::filesystem;
  const fs::path root = test::freshDirectory("trees");
  const fs::path prefix = root / "prefix", lone = root / "lone", links = root / "links";
  for (const fs::path& dir : {prefix / "bin", prefix / "share" / "kestrovia", lone, links})
    fs::create_directories(dir);
  // Real copies, so that each program truly lies in its tree; only the entry in links leads
  // elsewhere and has to be followed back to the prefix.
  fs::copy_file(KST_RESOURCE_PROBE, prefix / "bin" / "probe");
  fs::copy_file(KST_RESOURCE_PROBE, lone / "probe");
  fs::create_symlink(prefix / "bin" / "probe", links / "probe");
  const fs::path own = test::freshDirectory("own-resources");
  const struct {
    const char* what;
    fs::path program;
    std::string variable;  // empty: unset
    fs::path found;
  } cases[] = {
      {"the build tree", KST_RESOURCE_PROBE, "", KST_BUILD_RESOURCE_DIR},
      {"an installed tree", prefix / "bin" / "probe", "", prefix / "share" / "kestrovia"},
      {"a link into an installed tree", links / "probe", "", prefix / "share" / "kestrovia"},
      {"the variable first", prefix / "bin" / "probe", own.string(), own},
      {"a relative variable is ignored", prefix / "bin" / "probe", "share",
       prefix / "share" / "kestrovia"},
      {"no tree: the configured folder", lone / "probe", "", KST_RESOURCE_INSTALL_DIR},
  };
  for (const auto& c : cases) {
    // -u removes the variable even if the test's own environment has it, so the unset cases do not
    // depend on who runs them.
    const std::string variable =
        c.variable.empty() ? "-u KESTROVIA_RESOURCE_DIR" : "KESTROVIA_RESOURCE_DIR=" + c.variable;
    const auto run = test::runShell("env " + variable + " " + test::shellQuote(c.program.string()));
    EXPECT_EQ(run.status, 0) << c.what;
    EXPECT_EQ(firstLine(run.output), c.found.string()) << c.what << "\n" << run.output;
  }
}

TEST(SecureRandomTest, HexOfTheAskedLengthAndDistinct) {
  const std::string a = secureRandomHex(40), b = secureRandomHex(40);
  EXPECT_EQ(a.size(), 40u);
  EXPECT_EQ(a.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_NE(a, b);
  // A byte gives two hex digits, so an odd length shows that the count is of characters and not
  // rounded to whole bytes.
  EXPECT_EQ(secureRandomHex(7).size(), 7u);
}

}  // namespace
}  // namespace kst
