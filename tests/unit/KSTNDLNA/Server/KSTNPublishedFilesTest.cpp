#include "KSTNDLNA/Server/KSTNPublishedFiles.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <string>

#include "support/TestEnvironment.h"

namespace kst {
namespace {

namespace fs = std::filesystem;

std::string readAll(int fd) {
  std::string out(64, '\0');
  const ssize_t n = ::read(fd, out.data(), out.size());
  ::close(fd);
  out.resize(n > 0 ? static_cast<size_t>(n) : 0);
  return out;
}

// One file, for one host, under an unguessable path; never a link, a folder
// or a relative path.
TEST(KSTNPublishedFiles, PublishesOneFileForOneHost) {
  auto& files = KSTNPublishedFiles::shared();
  const auto dir = test::freshDirectory("published");
  std::ofstream(dir / "my clip.mp4") << "clip bytes";
  std::ofstream(dir / "other.mp4") << "other bytes";
  fs::create_directory(dir / "sub");
  fs::create_symlink(dir / "other.mp4", dir / "link.mp4");

  const auto path = files.publish(dir / "my clip.mp4", "10.0.0.7");
  ASSERT_TRUE(path) << path.error().message;
  ASSERT_EQ(path->size(), 42u + std::string("my%20clip.mp4").size()) << *path;
  EXPECT_EQ(path->substr(42), "my%20clip.mp4");
  EXPECT_EQ(path->substr(1, 40).find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(readAll(files.open(*path, "10.0.0.7")), "clip bytes");
  EXPECT_EQ(readAll(files.open(*path + "?x=1", "10.0.0.7")), "clip bytes");
  EXPECT_EQ(files.open(*path, "10.0.0.8"), -1);
  EXPECT_EQ(files.open(*path, ""), -1);
  const std::string id = path->substr(0, 42);
  EXPECT_EQ(files.open(id + "other.mp4", "10.0.0.7"), -1);
  EXPECT_EQ(files.open(id + "../other.mp4", "10.0.0.7"), -1);

  // A second play replaces the first publication.
  const auto second = files.publish(dir / "other.mp4", "10.0.0.7");
  ASSERT_TRUE(second);
  EXPECT_NE(second->substr(0, 42), id);
  EXPECT_EQ(files.open(*path, "10.0.0.7"), -1);
  files.withdraw();
  EXPECT_EQ(files.open(*second, "10.0.0.7"), -1);

  for (const fs::path& refused : {fs::path("clip.mp4"), dir / "sub", dir / "link.mp4",
                                  dir / "sub" / ".." / "other.mp4", dir / "missing.mp4"})
    EXPECT_FALSE(files.publish(refused, "10.0.0.7")) << refused;
  EXPECT_FALSE(files.publish(dir / "other.mp4", ""));

  // A linked folder the user went through is resolved once; swapped later, nothing is served.
  fs::create_directory(dir / "real");
  std::ofstream(dir / "real" / "clip.mp4") << "real bytes";
  fs::create_directory_symlink(dir / "real", dir / "via");
  const auto through = files.publish(dir / "via" / "clip.mp4", "10.0.0.7");
  ASSERT_TRUE(through);
  EXPECT_EQ(readAll(files.open(*through, "10.0.0.7")), "real bytes");
  fs::rename(dir / "real", dir / "moved");
  fs::create_directory_symlink(dir / "moved", dir / "real");
  EXPECT_EQ(files.open(*through, "10.0.0.7"), -1);
  files.withdraw();
}

// A FIFO is refused with its own error, at once: its open() would wait for a
// writer, on the main queue that publishes it.
TEST(KSTNPublishedFiles, RefusesAPipeWithoutWaitingForAWriter) {
  auto& files = KSTNPublishedFiles::shared();
  const auto dir = test::freshDirectory("published-fifo");
  const auto fifo = dir / "clip.mp4";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  auto answer = std::async(std::launch::async, [&] { return files.publish(fifo, "10.0.0.7"); });
  if (answer.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
    ADD_FAILURE() << "publish() waits in open()";
    const int writer = ::open(fifo.c_str(), O_WRONLY | O_CLOEXEC);  // sets it free
    answer.wait();
    ::close(writer);
    return;
  }
  const auto published = answer.get();
  ASSERT_FALSE(published);
  EXPECT_EQ(published.error().code, 5);
  EXPECT_NE(published.error().message.find("Only a regular file can be played"), std::string::npos);
}

}  // namespace
}  // namespace kst
