#pragma once
// Where a picture differs from the one before it in the same run of pictures (one screen
// capture's, one encoder's input): anywhere, or inside a few rectangles. Used to redo only
// the changed part of the work done on each picture (a screen's conversion for the
// encoder). Never smaller than the truth: rectangles past the limit are merged into the
// one rectangle that bounds them all, and an area that is not known is everything.
// No allocation: the rectangles live in the object.

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

namespace vokari {

struct AreaRect {
  int32_t left = 0;
  int32_t top = 0;
  int32_t width = 0;
  int32_t height = 0;
  friend bool operator==(const AreaRect&, const AreaRect&) = default;
};

class ChangedArea {
 public:
  static constexpr std::size_t kMaxRects = 16;

  // Everything.
  ChangedArea() = default;
  static ChangedArea nothing() {
    ChangedArea a;
    a.everything_ = false;
    return a;
  }

  bool everything() const { return everything_; }
  // Nothing changed.
  bool none() const { return !everything_ && count_ == 0; }
  // The rectangles (none when everything changed); they may overlap.
  std::span<const AreaRect> rects() const { return {rects_.data(), everything_ ? 0 : count_}; }

  void set_everything() {
    everything_ = true;
    count_ = 0;
  }
  void clear() {
    everything_ = false;
    count_ = 0;
  }
  // Rectangles without area are left out.
  void add(const AreaRect& r);
  void add(const ChangedArea& other);

  // This area inside a picture of width x height, each rectangle grown to even edges (a
  // picture with 2x2 chroma samples changes by whole samples); everything becomes the
  // whole picture's one rectangle. Width and height at or below 0: nothing.
  ChangedArea within(int32_t width, int32_t height) const;

 private:
  bool everything_ = true;
  std::size_t count_ = 0;
  std::array<AreaRect, kMaxRects> rects_{};
};

}  // namespace vokari
