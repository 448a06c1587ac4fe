/*
 * Collects changed rectangles in a fixed array and trades precision for space when it fills up.
 * `within` then fits the result to a real picture, building a new area through the same `add`.
 */
#include "utils/changed_area.h"

#include <algorithm>

namespace vokari {

namespace {

AreaRect bounds(const AreaRect& a, const AreaRect& b) {
  // Edges are computed in 64 bits, as left plus width can exceed 32; an extent still too large is
  // clamped.
  const int64_t left = std::min(a.left, b.left), top = std::min(a.top, b.top);
  const int64_t right = std::max(int64_t{a.left} + a.width, int64_t{b.left} + b.width);
  const int64_t bottom = std::max(int64_t{a.top} + a.height, int64_t{b.top} + b.height);
  const auto clamp = [](int64_t v) { return static_cast<int32_t>(std::min<int64_t>(v, INT32_MAX)); };
  return {static_cast<int32_t>(left), static_cast<int32_t>(top), clamp(right - left), clamp(bottom - top)};
}

}  // namespace

void ChangedArea::add(const AreaRect& r) {
  if (everything_ || r.width <= 0 || r.height <= 0) return;
  if (count_ < kMaxRects) {
    rects_[count_++] = r;
    return;
  }
  // The 17th rectangle merges with the 16 kept into one, which frees 15 places for later ones.
  AreaRect all = r;
  for (const AreaRect& kept : rects_) all = bounds(all, kept);
  rects_[0] = all;
  count_ = 1;
}

void ChangedArea::add(const ChangedArea& other) {
  if (other.everything_) return set_everything();
  for (const AreaRect& r : other.rects()) add(r);
}

ChangedArea ChangedArea::within(int32_t width, int32_t height) const {
  // A default-constructed area would mean everything and ignore each `add`.
  ChangedArea out = nothing();
  if (width <= 0 || height <= 0) return out;
  if (everything_) {
    out.add(AreaRect{0, 0, width, height});
    return out;
  }
  for (const AreaRect& r : rects()) {
    // Even edges outward, then inside the picture (whose own edges may be odd).
    const int64_t left = std::max<int64_t>(int64_t{r.left} & ~int64_t{1}, 0);
    const int64_t top = std::max<int64_t>(int64_t{r.top} & ~int64_t{1}, 0);
    // Left 3 and width 4 end at 7, so the edges become 2 and 8; in a picture 7 wide the right one
    // stays 7.
    const int64_t right = std::min<int64_t>((int64_t{r.left} + r.width + 1) & ~int64_t{1}, width);
    const int64_t bottom = std::min<int64_t>((int64_t{r.top} + r.height + 1) & ~int64_t{1}, height);
    // Drops rectangles lying wholly outside the picture.
    if (left >= right || top >= bottom) continue;
    out.add(AreaRect{static_cast<int32_t>(left), static_cast<int32_t>(top), static_cast<int32_t>(right - left),
                     static_cast<int32_t>(bottom - top)});
  }
  return out;
}

}  // namespace vokari
