#include "src/ui/annotations.h"

#include <algorithm>
#include <cmath>
#include <vector>

namespace vokari::ui {

InkScale ink_scale(float width) {
  const float s = std::min(std::max(width / 640.0f, 1.6f), 4.0f);
  return {.shadow = 2.6f * s, .line = 1.6f * s, .dot = 1.1f * s, .dot_shadow = 1.6f * s};
}

namespace {

struct InkPens {
  InkScale scale;
  float kx = 0, ky = 0;
};

InkPens ink_pens(const Rect& target) {
  return {.scale = ink_scale(target.width()), .kx = target.width() / 65535.0f, .ky = target.height() / 65535.0f};
}

// Paints `points` of a stroke in `colour`: a line with its shadow, or a dot when `dot`
// (the stroke has one point). `line` is scratch space.
void paint_points(ImDrawList* painter, const Rect& target, const InkPens& pens, std::span<const std::uint32_t> points,
                  std::uint8_t colour, bool dot, std::vector<ImVec2>& line) {
  if (points.empty()) return;
  const ImU32 ink = opaque(ink_colour(colour));
  // Points closer than half a point to the last one kept add nothing visible; a
  // stroke of thousands of points then costs what its drawn length does.
  constexpr float kNear = 0.25f;
  line.clear();
  line.reserve(points.size());
  for (std::size_t i = 0; i < points.size(); ++i) {
    const std::uint32_t p = points[i];
    const ImVec2 v{target.left + static_cast<float>(p & 0xffff) * pens.kx,
                   target.top + static_cast<float>(p >> 16) * pens.ky};
    if (!line.empty() && i + 1 != points.size()) {
      const float dx = v.x - line.back().x, dy = v.y - line.back().y;
      if (dx * dx + dy * dy < kNear) continue;
    }
    line.push_back(v);
  }
  if (dot) {
    painter->AddCircleFilled(line[0], pens.scale.dot_shadow, IM_COL32(0, 0, 0, 150), 16);
    painter->AddCircleFilled(line[0], pens.scale.dot, ink, 16);
    return;
  }
  const int n = static_cast<int>(line.size());
  painter->AddPolyline(line.data(), n, IM_COL32(0, 0, 0, 140), ImDrawFlags_None, pens.scale.shadow);
  painter->AddPolyline(line.data(), n, ink, ImDrawFlags_None, pens.scale.line);
}

InkLayer::Painted summary(const engine::AnnotationStroke& s, std::size_t points) {
  return {.drawer = s.drawer,
          .number = s.number,
          .colour = s.colour,
          .first = s.points.empty() ? 0u : s.points.front(),
          .points = points};
}

// Whether `strokes` only grew from what `picture` holds, at the same size. `Strokes`: the
// list a `StrokeList` refers to (see StrokeList::visit).
template <class Strokes>
bool only_grew(const InkLayer::Picture& picture, const Rect& target, const Strokes& strokes) {
  if (picture.painted.empty()) return true;
  if (target.width() != picture.width || target.height() != picture.height) return false;
  if (picture.painted.size() > strokes.size()) return false;
  for (std::size_t i = 0; i < picture.painted.size(); ++i) {
    const InkLayer::Painted& p = picture.painted[i];
    const engine::AnnotationStroke& s = strokes[i];
    if (p.drawer != s.drawer || p.number != s.number || p.colour != s.colour || s.points.size() < p.points) {
      return false;
    }
    if (p.points > 0 && s.points.front() != p.first) return false;
  }
  return true;
}

// What was painted in a frame: points, and their cost in points of the budget.
struct PaintedShare {
  std::size_t points = 0;
  float cost = 0;
};

// Paints into `picture` what it lacks of `strokes` in list order, points costing at most
// `budget` (always one point, and one more to give a stroke's first piece a line); returns
// what was painted and sets `done` when nothing is left.
template <class Strokes>
PaintedShare paint_missing(InkLayer::Picture& picture, const Rect& target, const Strokes& strokes, std::size_t budget,
                           bool& done) {
  struct Piece {
    std::size_t stroke, from, to;
  };
  std::vector<Piece> pieces;
  const bool clear = picture.painted.empty();
  float left = static_cast<float>(budget);
  PaintedShare painted;
  done = true;
  for (std::size_t i = 0; i < strokes.size(); ++i) {
    const std::vector<std::uint32_t>& points = strokes[i].points;
    const std::size_t size = points.size();
    const std::size_t from = i < picture.painted.size() ? picture.painted[i].points : 0;
    if (from < size) {
      if (left <= 0) {
        done = false;
        break;
      }
      std::size_t to = from;
      float cost = 0;
      while (to < size) {
        const float c = to == 0 ? 1.0f : ink_point_cost(target, points[to - 1], points[to]);
        // A frame paints at least a point, and a stroke's first piece is a line.
        const bool needed = (painted.points == 0 && to == from) || (from == 0 && to == 1);
        if (c > left && !needed) break;
        left -= c;
        cost += c;
        ++to;
      }
      pieces.push_back({i, from, to});
      if (to < size) done = false;
      painted.points += to - from;
      painted.cost += cost;
    }
    const std::size_t now = pieces.empty() || pieces.back().stroke != i ? from : pieces.back().to;
    if (i < picture.painted.size()) {
      picture.painted[i] = summary(strokes[i], now);
    } else {
      picture.painted.push_back(summary(strokes[i], now));
    }
  }
  if (!pieces.empty() || clear) {
    picture.layer.paint(
        target.min(), target.max(),
        [&](ImDrawList* list) {
          const InkPens pens = ink_pens(target);
          std::vector<ImVec2> line;
          for (const Piece& piece : pieces) {
            const engine::AnnotationStroke& s = strokes[piece.stroke];
            // A piece after the first goes on from the last point painted.
            const std::size_t start = piece.from > 0 ? piece.from - 1 : 0;
            paint_points(list, target, pens, std::span<const std::uint32_t>(s.points).subspan(start, piece.to - start),
                         s.colour, s.points.size() == 1, line);
          }
        },
        clear);
  }
  picture.width = target.width();
  picture.height = target.height();
  return painted;
}

}  // namespace

float ink_point_cost(const Rect& target, std::uint32_t from, std::uint32_t to) {
  const float dx = (static_cast<float>(to & 0xffff) - static_cast<float>(from & 0xffff)) * target.width() / 65535.0f;
  const float dy = (static_cast<float>(to >> 16) - static_cast<float>(from >> 16)) * target.height() / 65535.0f;
  return std::max(1.0f, std::sqrt(dx * dx + dy * dy) / kInkPixelsPerPoint);
}

StrokeList strokes_over(const engine::SharedCallState& call, const engine::PersonKey& owner) {
  const auto it = call.annotations.find(owner);
  if (it == call.annotations.end()) return {};
  return it->second;
}

void draw_annotation_strokes(ImDrawList* painter, const Rect& target, StrokeList strokes) {
  if (strokes.empty()) return;
  const InkPens pens = ink_pens(target);
  std::vector<ImVec2> line;
  for (std::size_t i = 0; i < strokes.size(); ++i) {
    const engine::AnnotationStroke& stroke = strokes[i];
    paint_points(painter, target, pens, stroke.points, stroke.colour, stroke.points.size() == 1, line);
  }
}

namespace {

template <class Strokes>
void draw_layer(InkLayer& ink, ImDrawList* painter, const Rect& target, const Strokes& strokes) {
  ink.last_painted = 0;
  ink.last_cost = 0;
  InkLayer::Picture& shown = ink.pictures[ink.front];
  InkLayer::Picture& other = ink.pictures[1 - ink.front];
  if (strokes.empty()) {
    for (InkLayer::Picture& p : ink.pictures) {
      p.painted.clear();
      p.shows = false;
    }
    return;
  }
  bool done = false;
  if (only_grew(shown, target, strokes)) {
    // Carry on the shown picture; a repaint under way is no longer needed.
    other.painted.clear();
    other.shows = false;
    const PaintedShare share = paint_missing(shown, target, strokes, ink.points_per_frame, done);
    ink.last_painted = share.points;
    ink.last_cost = share.cost;
    shown.shows = true;
    shown.layer.show(painter, target.min(), target.max());
    return;
  }
  if (!only_grew(other, target, strokes)) other.painted.clear();
  const PaintedShare share = paint_missing(other, target, strokes, ink.points_per_frame, done);
  ink.last_painted = share.points;
  ink.last_cost = share.cost;
  if (done) {
    // The new picture is whole: it takes the shown one's place.
    other.shows = true;
    shown.painted.clear();
    shown.shows = false;
    ink.front = 1 - ink.front;
    other.layer.show(painter, target.min(), target.max());
  } else if (shown.shows) {
    shown.layer.show(painter, target.min(), target.max());
  } else {
    other.layer.show(painter, target.min(), target.max());
  }
}

}  // namespace

void draw_annotation_layer(InkLayer& ink, ImDrawList* painter, const Rect& target, StrokeList strokes) {
  strokes.visit([&](const auto& list) { draw_layer(ink, painter, target, list); });
}

}  // namespace vokari::ui
