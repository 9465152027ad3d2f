/*
 * Checks that slices of SharedBytes point into the original storage, stay within its bounds and
 * keep it alive.
 */
#include "platform/SharedBytes.h"

#include <gtest/gtest.h>

namespace kst {
namespace {

TEST(SharedBytesTest, SlicesShareTheStorageAndClampToTheEnd) {
  const SharedBytes whole = SharedBytes::adopt({1, 2, 3, 4, 5});
  struct Row {
    size_t offset, length;
    std::vector<uint8_t> expected;
  };
  // With five bytes, offset 3 and length 100 leave 5 - 3 = 2 bytes. Offsets 5 and 9 give an empty
  // slice.
  const Row rows[] = {
      {0, SharedBytes::npos, {1, 2, 3, 4, 5}},
      {1, 2, {2, 3}},
      {3, 100, {4, 5}},
      {5, 1, {}},
      {9, 1, {}},
  };
  for (const auto& r : rows) {
    const SharedBytes s = whole.slice(r.offset, r.length);
    EXPECT_EQ(s.toVector(), r.expected) << r.offset << "+" << r.length;
    // Empty slices are left out, since offset 9 would form a pointer outside the storage.
    if (!s.empty()) {
      EXPECT_EQ(s.data(), whole.data() + r.offset) << "no copy";
    }
  }
}

TEST(SharedBytesTest, ASliceKeepsItsStorageAliveAfterTheOriginalGoes) {
  SharedBytes tail;
  {
    const SharedBytes whole = SharedBytes::copyOf("abcdef", 6);
    tail = whole.slice(4);
  }
  EXPECT_TRUE(tail.contentEquals(std::vector<uint8_t>{'e', 'f'}));
  // A matching beginning is not enough; the lengths must agree too.
  EXPECT_FALSE(tail.contentEquals(std::vector<uint8_t>{'e'}));
  EXPECT_TRUE(SharedBytes().empty());
  EXPECT_EQ(SharedBytes().data(), nullptr);
}

}  // namespace
}  // namespace kst
