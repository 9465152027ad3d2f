/*
 * Checks how a text of three parts separated by slashes becomes a KSTNCodec and how that object
 * turns back into text. The lookup by text hands out a raw pointer, null for a rejected text and
 * the same object again for a repeated one, so the tests compare addresses as well as values.
 * Archiving, list conversion and equality are then checked against those shared objects.
 */
#include <gtest/gtest.h>

#include <set>
#include <thread>

#include "KSTNModel/KSTNCodec.h"
#include "LogCapture.h"
#include "support/TestEnvironment.h"

namespace kst {
namespace {

TEST(KSTNCodecTest, TextsParseLikeANumberScanner) {
  struct Case {
    const char* text;
    bool valid;
    int64_t video, audio, container;
  } cases[] = {
      {"0/0/0", true, 0, 0, 0},
      {"2/13/1", true, 2, 13, 1},
      {"2/x/1", true, 2, 0, 1},          // a part without a number reads 0
      {" 7/-3/+4", true, 7, -3, 4},      // leading blanks and signs
      {"12abc/5.9/3 ", true, 12, 5, 3},  // reading stops at the first other character
      {"x/y/9", true, 0, 0, 9},          // one number is enough
      {"99999999999999999999/1/1", true, INT64_MAX, 1, 1},
      {"h264/aac/mp4", false, 0, 0, 0},  // no part starts with a number
      {"2/13", false, 0, 0, 0},          // two parts
      {"1/2/3/4", false, 0, 0, 0},
      {"", false, 0, 0, 0},
      {"//", false, 0, 0, 0},
  };
  for (const auto& c : cases) {
    const KSTNCodec* codec = KSTNCodec::codecWithServerString(c.text);
    ASSERT_EQ(codec != nullptr, c.valid) << c.text;
    // A rejected text gives a null pointer, so there are no fields to read.
    if (!codec) continue;
    EXPECT_EQ(codec->videoCodec(), c.video) << c.text;
    EXPECT_EQ(codec->audioCodec(), c.audio) << c.text;
    EXPECT_EQ(codec->container(), c.container) << c.text;
    // The text must come back as it was given, not rebuilt from the numbers: "2/x/1" reads as 2, 0
    // and 1 but still returns "2/x/1", not "2/0/1".
    EXPECT_EQ(codec->serverString(), c.text);
    EXPECT_EQ(codec->description(), c.text);
  }
}

TEST(KSTNCodecTest, OneObjectPerTextAcrossThreads) {
  const KSTNCodec* first = KSTNCodec::codecWithServerString("2/13/1");
  EXPECT_EQ(KSTNCodec::codecWithServerString("2/13/1"), first);
  EXPECT_EQ(KSTNCodec::unarchive(first->archive()), first);
  EXPECT_EQ(first->hash(), std::hash<std::string>{}("2/13/1"));

  // Concurrent first registrations of one text still give one codec.
  std::vector<const KSTNCodec*> seen(8);
  // Each thread writes only its own element of the already sized vector, so the results need no
  // lock. The vector must not be resized while the threads run.
  std::vector<std::thread> threads;
  for (size_t t = 0; t < seen.size(); ++t)
    threads.emplace_back([&seen, t] { seen[t] = KSTNCodec::codecWithServerString("5/6/7"); });
  for (auto& th : threads) th.join();
  // Equal pointers collapse in the set, so a second object made for "5/6/7" would raise the size
  // to 2.
  EXPECT_EQ(std::set<const KSTNCodec*>(seen.begin(), seen.end()).size(), 1u);
  EXPECT_NE(seen[0], first);
  EXPECT_FALSE(first->isEqual(seen[0]));
  EXPECT_TRUE(first->isEqual(first));
}

TEST(KSTNCodecTest, ComparedWithItsTextIsEqualAndLogs) {
  const KSTNCodec* codec = KSTNCodec::codecWithServerString("1/2/3");
  test::LogCapture log;
  EXPECT_TRUE(codec->isEqual(std::string_view("1/2/3")));
  EXPECT_FALSE(codec->isEqual(std::string_view("1/2/4")));
  // The returned null is ignored here; only the error it logs matters.
  KSTNCodec::codecWithServerString("h264/aac/mp4");
  EXPECT_TRUE(log.contains("FIXME: CODEC AS STRING!!"));
  EXPECT_TRUE(
      log.contains("[Codec]: Error while parsing codec information from the server (invalid "
                   "string: h264/aac/mp4)"));
}

TEST(KSTNCodecTest, ListsKeepOrderAndSkipInvalidTexts) {
  auto codecs = KSTNCodec::codecsArrayWithArray({"3/2/1", "bad", "0/0/0", "3/2/1"});
  // "bad" is dropped, so four texts give three codecs. The indexes below rely on this size, hence
  // an assertion that ends the test.
  ASSERT_EQ(codecs.size(), 3u);
  EXPECT_EQ(codecs[0], codecs[2]);
  EXPECT_EQ(codecs[1], KSTNCodec::defaultCodec());
  EXPECT_EQ(KSTNCodec::codecStringsArrayWithCodecArray(codecs),
            (std::vector<std::string>{"3/2/1", "0/0/0", "3/2/1"}));
  EXPECT_TRUE(KSTNCodec::codecsArrayWithArray({}).empty());
}

}  // namespace
}  // namespace kst
