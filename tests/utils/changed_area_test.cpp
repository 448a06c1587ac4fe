/*
 * Exercises a record of changed picture regions that is in one of three states: everything
 * changed, nothing changed, or a list of rectangles. A default-constructed value means everything,
 * so tests that need a list start from nothing() and add to it. Adding only widens the record, and
 * clear() takes it back to nothing. within() then turns the record into rectangles that fit a
 * picture of a given size.
 */
#include "utils/changed_area.h"

#include <gtest/gtest.h>

#include <vector>

namespace vokari {
namespace {

std::vector<AreaRect> rects(const ChangedArea& a) { return {a.rects().begin(), a.rects().end()}; }

TEST(ChangedArea, EverythingNothingAndAdding) {
  ChangedArea unknown;
  EXPECT_TRUE(unknown.everything());
  unknown.add(AreaRect{1, 2, 3, 4});
  EXPECT_TRUE(unknown.everything()) << "adding to everything stays everything";
  EXPECT_TRUE(unknown.rects().empty());

  ChangedArea a = ChangedArea::nothing();
  EXPECT_TRUE(a.none());
  a.add(AreaRect{5, 5, 0, 10});   // no width
  a.add(AreaRect{5, 5, 10, -1});  // no height
  EXPECT_TRUE(a.none());
  a.add(AreaRect{5, 6, 7, 8});
  ChangedArea b = ChangedArea::nothing();
  b.add(AreaRect{100, 0, 1, 1});
  a.add(b);
  EXPECT_EQ(rects(a), (std::vector<AreaRect>{{5, 6, 7, 8}, {100, 0, 1, 1}}));
  a.add(ChangedArea{});
  EXPECT_TRUE(a.everything()) << "an unknown change makes everything changed";
  a.clear();
  EXPECT_TRUE(a.none());
}

// Past the limit the rectangles become the one that bounds them all: never less than
// what changed.
TEST(ChangedArea, ManyRectanglesMergeIntoTheirBounds) {
  ChangedArea a = ChangedArea::nothing();
  for (int i = 0; i < static_cast<int>(ChangedArea::kMaxRects); ++i) a.add(AreaRect{10 * i, 3, 2, 2});
  EXPECT_EQ(a.rects().size(), ChangedArea::kMaxRects);
  a.add(AreaRect{-4, 50, 1, 1});
  // Sixteen rectangles end at x = 10 * 15 + 2 = 152, and the extra one starts at -4, so the width
  // is 156. Vertically they span 3 to 51, which gives 48. The literal 15 ties this to kMaxRects
  // being 16.
  EXPECT_EQ(rects(a), (std::vector<AreaRect>{{-4, 3, 10 * 15 + 2 + 4, 48}}));
}

// Edges move outward to even numbers: {3, 5, 3, 3} covers x 3 to 6 and y 5 to 8, so it becomes 2
// to 6 and 4 to 8.
TEST(ChangedArea, WithinAPictureGrowsToEvenEdgesAndClips) {
  struct Case {
    const char* what;
    AreaRect in;
    int32_t width, height;
    std::vector<AreaRect> want;
  } cases[] = {
      {"even edges stay", {2, 4, 6, 8}, 100, 100, {{2, 4, 6, 8}}},
      {"odd edges grow outward", {3, 5, 3, 3}, 100, 100, {{2, 4, 4, 4}}},
      {"one pixel becomes its 2x2 sample", {7, 7, 1, 1}, 100, 100, {{6, 6, 2, 2}}},
      {"clipped to the picture", {-10, 90, 30, 30}, 100, 96, {{0, 90, 20, 6}}},
      {"wholly outside", {200, 0, 10, 10}, 100, 100, {}},
      {"no picture", {0, 0, 10, 10}, 0, 100, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ChangedArea a = ChangedArea::nothing();
    a.add(c.in);
    EXPECT_EQ(rects(a.within(c.width, c.height)), c.want);
  }
  // Everything has no rectangles of its own, so within() has to supply the whole picture.
  EXPECT_EQ(rects(ChangedArea{}.within(64, 48)), (std::vector<AreaRect>{{0, 0, 64, 48}}));
}

}  // namespace
}  // namespace vokari
