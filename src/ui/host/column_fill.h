#pragma once
// Many thin axis-aligned bars (level graphs) drawn as one shape per graph. A software
// renderer shades whole 4 × 4 pixel blocks for every triangle touching them, so a bar two
// pixels wide drawn as two triangles costs four to eight times its pixels; here each
// graph is one rectangle whose fragments look their column up in a small texture and
// keep the pixel when it lies within that column's rows.
//
// The pixels are exactly those the painter fills for the same rectangles: `painted_box`
// places the edges as the renderer does (the toolkit's projection, the viewport, edges
// snapped to 1/256 pixel, a centre on the left or the lower edge counting in).

#include <imgui.h>

#include <cstdint>
#include <deque>
#include <span>
#include <vector>

namespace vokari::ui::host {

// Pixel columns [left, right) and rows [top, bottom), rows counted from the top.
struct PixelBox {
  int left = 0, top = 0, right = 0, bottom = 0;
  bool empty() const { return right <= left || bottom <= top; }
};

// One pixel column's filled rows [top, bottom) and its colour (the painter's straight
// alpha, blended as the painter blends); top == bottom: nothing.
struct ColumnSpan {
  std::uint16_t top = 0, bottom = 0;
  ImU32 colour = 0;
};

// The pixels the painter fills for the rectangle (min, max) in points, in the current
// toolkit frame.
PixelBox painted_box(ImVec2 min, ImVec2 max);

// A window's column fills: this frame's columns (uploaded once, at the first draw) and
// the GL objects, made in the window's own context on first use.
class ColumnFills {
 public:
  ColumnFills() = default;
  ~ColumnFills();  // the window's context must be current
  ColumnFills(const ColumnFills&) = delete;
  ColumnFills& operator=(const ColumnFills&) = delete;

  void begin_frame();
  // Queues the columns `first_column`, `first_column + 1`, … as one draw command in `painter`.
  void add(ImDrawList* painter, int first_column, std::span<const ColumnSpan> columns);
  // What this frame draws (for the window's unchanged-frame check).
  std::span<const std::uint32_t> texels() const { return texels_; }

 private:
  struct Pass {
    ColumnFills* owner = nullptr;
    int offset = 0;  // first texel
    int first_column = 0, count = 0, top = 0, bottom = 0;
  };
  static void draw(const ImDrawList*, const ImDrawCmd* cmd);
  void upload();

  std::vector<std::uint32_t> texels_;  // two per column: rows (top | bottom << 16), colour
  std::deque<Pass> passes_;
  bool uploaded_ = false;
  unsigned program_ = 0, texture_ = 0, vertex_array_ = 0;
  int u_first_ = -1, u_left_ = -1, u_height_ = -1, u_box_ = -1, u_columns_ = -1;
};

}  // namespace vokari::ui::host
