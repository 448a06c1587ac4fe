#pragma once
// Ink drawn over a shared screen: the painter every window that shows a shared screen
// uses for the strokes stored for it.

#include <imgui.h>

#include <cstdint>
#include <span>
#include <vector>

#include "src/engine/call_state.h"
#include "src/ui/host/painted_layer.h"
#include "src/ui/palette.h"
#include "src/ui/widgets.h"

namespace vokari::ui {

// The ink palette, by colour value mod 6: yellow, red, green, blue, purple, orange.
inline constexpr Rgb kInkPalette[6] = {{255, 214, 10}, {255, 69, 58},  {48, 209, 88},
                                       {10, 132, 255}, {191, 90, 242}, {255, 159, 10}};
inline Rgb ink_colour(std::uint8_t colour) { return kInkPalette[colour % 6]; }

// The widths the strokes take over a target `width` points wide.
struct InkScale {
  float shadow = 0, line = 0, dot = 0, dot_shadow = 0;
};
InkScale ink_scale(float width);

// The strokes over one screen as the painter reads them: the call view's list (shared
// with the engine's record, never copied) or a plain list of them. Refers to the list; the
// view or the list must outlive it.
class StrokeList {
 public:
  StrokeList() = default;
  StrokeList(const engine::InkStrokes& strokes) : shared_(&strokes) {}
  StrokeList(std::span<const engine::AnnotationStroke> strokes) : plain_(strokes) {}
  StrokeList(const std::vector<engine::AnnotationStroke>& strokes) : plain_(strokes) {}

  std::size_t size() const { return shared_ != nullptr ? shared_->size() : plain_.size(); }
  bool empty() const { return size() == 0; }
  const engine::AnnotationStroke& operator[](std::size_t i) const {
    return shared_ != nullptr ? (*shared_)[i] : plain_[i];
  }
  // Calls `f` with the list it refers to (`engine::InkStrokes` or a span), so that a loop
  // over every stroke of every frame indexes that list directly, without asking which
  // kind it holds at each stroke.
  template <class F>
  decltype(auto) visit(F&& f) const {
    if (shared_ != nullptr) return f(*shared_);
    return f(plain_);
  }

 private:
  const engine::InkStrokes* shared_ = nullptr;
  std::span<const engine::AnnotationStroke> plain_;
};

// The strokes over `owner`'s screen in the call's view (none: an empty list).
StrokeList strokes_over(const engine::SharedCallState& call, const engine::PersonKey& owner);

// Paints `strokes` over `target` in list order (later strokes over earlier ones): each
// point at its place across the target (0 = left or top edge, 65535 = right or bottom
// edge), a line with a dark shadow beneath, or a dot for a stroke of one point.
void draw_annotation_strokes(ImDrawList* painter, const Rect& target, StrokeList strokes);

// What is painted into the picture per frame at most, in points of a hand-drawn stroke
// (one more when a piece ends on a stroke's second point). Painting is slow in points,
// not in strokes (about 10 µs a point on the software rasteriser), and the list can hold
// 300 strokes of 4000 points from another person: painted at once it would hold the
// window for seconds. A point costs what its segment fills, which goes with its length:
// one point, or a point for every `kInkPixelsPerPoint` pixels of a longer segment, so that
// strokes zig-zagging from edge to edge cost a frame no more than hand-drawn ones.
inline constexpr std::size_t kInkPointsPerFrame = 1000;
inline constexpr float kInkPixelsPerPoint = 32;

// What painting the segment from `from` to `to` (points as strokes hold them) costs over
// `target`, in points of `kInkPointsPerFrame`: at least one.
float ink_point_cost(const Rect& target, std::uint32_t from, std::uint32_t to);

// The strokes' pictures kept between frames. The shown picture follows strokes that only
// grow (new points at their ends, new strokes after the last), a bounded piece per frame.
// Any other change (a stroke pushed out or taken away, a new size) paints the other
// picture anew, a bounded piece per frame, while the shown one stays until it is done.
struct InkLayer {
  struct Painted {
    engine::PersonKey drawer{};
    std::uint32_t number = 0;
    std::uint8_t colour = 0;
    std::uint32_t first = 0;
    std::size_t points = 0;  // of the stroke's points, those painted
  };
  struct Picture {
    host::PaintedLayer layer;
    std::vector<Painted> painted;  // the first strokes of the list, as far as painted
    float width = 0, height = 0;
    bool shows = false;  // holds a finished drawing of some earlier list
  };
  Picture pictures[2];
  int front = 0;  // the picture shown
  std::size_t points_per_frame = kInkPointsPerFrame;
  std::size_t last_painted = 0;  // points painted in the last frame (tests, benchmarks)
  float last_cost = 0;           // what they cost, in points of `points_per_frame`

  std::uint64_t repaints() const { return pictures[0].layer.repaints() + pictures[1].layer.repaints(); }
};

// The same painting through the pictures kept between frames: a still drawing of any size
// costs one picture per frame, and no frame paints more than `points_per_frame` points'
// cost (see `kInkPixelsPerPoint`).
void draw_annotation_layer(InkLayer& ink, ImDrawList* painter, const Rect& target, StrokeList strokes);

}  // namespace vokari::ui
