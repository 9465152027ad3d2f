/*
 * Checks that a reader of a growing transport stream starts at the last packet boundary, waits for
 * missing bytes, and gives up when stopped or when the file doesn't exist.
 */
#include "KSTNDLNA/Server/FileStreamSource.h"

#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include "support/TestEnvironment.h"

namespace kst {
namespace {

std::string packet(char fill) {
  std::string p(188, fill);
  p[0] = 0x47;
  return p;
}

TEST(FileStreamSource, StartsAtTheLiveEndOfAGrowingFile) {
  const auto file = test::freshDirectory("fss") / "live.ts";
  std::ofstream out(file, std::ios::binary);
  // Two old packets and the first 100 bytes of the one being written.
  out << packet('a') << packet('b') << packet('c').substr(0, 100) << std::flush;

  // The file holds 2 * 188 + 100 = 476 bytes here, so reading has to start at 376, the beginning
  // of the unfinished packet, and skip the two old ones.
  FileStreamSource source(file);
  std::thread writer([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    out << packet('c').substr(100) << packet('d') << std::flush;
  });
  auto packets = source.nextTsPackets(2);  // waits for the writer
  writer.join();
  ASSERT_TRUE(packets);
  EXPECT_EQ(*packets, packet('c') + packet('d'));

  std::thread stopper([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    source.stop();
  });
  EXPECT_EQ(source.nextTsPackets(1), std::nullopt);
  stopper.join();
  EXPECT_EQ(FileStreamSource("/no/such/file.ts").nextTsPackets(1), std::nullopt);
}

}  // namespace
}  // namespace kst
