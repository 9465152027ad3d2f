// Choosing one image of a window's _NET_WM_ICON value, which another program wrote.
#include <gtest/gtest.h>

#include <vector>

#include "platform/x11/X11Windows.h"

namespace kst::x11 {
namespace {

// An icon entry: its size, then its pixels, all of one colour.
void add(std::vector<unsigned long>& value, unsigned long w, unsigned long h, uint32_t colour) {
  value.push_back(w);
  value.push_back(h);
  value.insert(value.end(), w * h, colour);
}

TEST(X11WindowIconTest, PicksTheSmallestFittingImageElseTheLargestAndStopsAtABrokenEntry) {
  struct Case {
    const char* what;
    std::vector<unsigned long> value;
    int size;
    int width;  // 0: none
    uint32_t colour;
  };
  std::vector<Case> cases;
  {
    std::vector<unsigned long> v;
    add(v, 48, 48, 1);
    add(v, 16, 16, 2);
    add(v, 32, 32, 3);
    cases.push_back({"the smallest at least 16", v, 16, 16, 2});
    cases.push_back({"the smallest at least 20", v, 20, 32, 3});
    cases.push_back({"none fits 64: the largest", v, 64, 48, 1});
  }
  cases.push_back({"empty", {}, 16, 0, 0});
  cases.push_back({"a size without pixels", {16}, 16, 0, 0});
  {
    std::vector<unsigned long> v;
    add(v, 8, 8, 1);
    v.insert(v.end(), {32, 32, 5, 5});  // promises 1024 pixels, holds two
    cases.push_back({"a truncated entry ends the reading", v, 16, 8, 1});
  }
  {
    std::vector<unsigned long> v;
    add(v, 8, 8, 1);
    v.insert(v.end(), {0, 16});
    add(v, 16, 16, 2);
    cases.push_back({"a zero side ends the reading", v, 16, 8, 1});
  }
  {
    std::vector<unsigned long> v{2000, 1};
    v.insert(v.end(), 2000, 7);
    add(v, 16, 16, 2);
    cases.push_back({"a side over 1024 ends the reading", v, 16, 0, 0});
  }
  {
    // Xlib hands format-32 values in longs: only the low 32 bits count.
    std::vector<unsigned long> v{(1UL << 40) | 2, 2, 0xdeadbeef00000000UL | 0x80ff0000, 9, 9, 9};
    cases.push_back({"high bits are ignored", v, 16, 2, 0x80ff0000});
  }
  {
    // Two sides whose product wraps a 32-bit count.
    std::vector<unsigned long> v{65536, 65536, 1, 2, 3};
    cases.push_back({"a huge entry is refused", v, 16, 0, 0});
  }
  for (const Case& c : cases) {
    const auto icon = pickWindowIcon(c.value.data(), c.value.size(), c.size);
    if (c.width == 0) {
      EXPECT_FALSE(icon) << c.what;
      continue;
    }
    ASSERT_TRUE(icon) << c.what;
    EXPECT_EQ(icon->width, c.width) << c.what;
    EXPECT_EQ(icon->argb.size(), size_t(icon->width) * size_t(icon->height)) << c.what;
    EXPECT_EQ(icon->argb.front(), c.colour) << c.what;
  }
  EXPECT_FALSE(pickWindowIcon(nullptr, 0, 16));
}

}  // namespace
}  // namespace kst::x11
