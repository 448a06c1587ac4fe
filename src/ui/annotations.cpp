#include "src/ui/annotations.h"

#include <algorithm>
#include <cmath>
#include <vector>

namespace vokari::ui {

InkScale ink_scale(float width) {
  const float s = std::min(std::max(width / 640.0f, 1.6f), 4.0f);
  return {.shadow = 2.6f * s, .line = 1.6f * s, .dot = 1.1f * s, .dot_shadow = 1.6f * s};
}

void draw_annotation_strokes(ImDrawList* painter, const Rect& target,
                             std::span<const engine::AnnotationStroke> strokes) {
  if (strokes.empty()) return;
  const InkScale scale = ink_scale(target.width());
  const float kx = target.width() / 65535.0f;
  const float ky = target.height() / 65535.0f;
  const ImU32 shadow = IM_COL32(0, 0, 0, 140);
  const ImU32 dot_shadow = IM_COL32(0, 0, 0, 150);
  // Points closer than half a point to the last one kept add nothing visible; a
  // stroke of thousands of points then costs what its drawn length does.
  constexpr float kNear = 0.25f;
  std::vector<ImVec2> line;
  for (const engine::AnnotationStroke& stroke : strokes) {
    if (stroke.points.empty()) continue;
    const ImU32 ink = opaque(ink_colour(stroke.colour));
    line.clear();
    line.reserve(stroke.points.size());
    for (std::uint32_t p : stroke.points) {
      const ImVec2 v{target.left + static_cast<float>(p & 0xffff) * kx, target.top + static_cast<float>(p >> 16) * ky};
      if (!line.empty()) {
        const float dx = v.x - line.back().x, dy = v.y - line.back().y;
        if (dx * dx + dy * dy < kNear && &p != &stroke.points.back()) continue;
      }
      line.push_back(v);
    }
    if (stroke.points.size() == 1) {
      painter->AddCircleFilled(line[0], scale.dot_shadow, dot_shadow, 16);
      painter->AddCircleFilled(line[0], scale.dot, ink, 16);
      continue;
    }
    painter->AddPolyline(line.data(), static_cast<int>(line.size()), shadow, ImDrawFlags_None, scale.shadow);
    painter->AddPolyline(line.data(), static_cast<int>(line.size()), ink, ImDrawFlags_None, scale.line);
  }
}

std::uint64_t strokes_version(std::span<const engine::AnnotationStroke> strokes) {
  std::uint64_t h = 0xcbf29ce484222325ull;
  auto mix = [&h](std::uint64_t v) {
    h ^= v;
    h *= 0x100000001b3ull;
    h ^= h >> 29;
  };
  mix(strokes.size());
  for (const engine::AnnotationStroke& s : strokes) {
    std::uint64_t drawer = 0;
    for (std::size_t i = 0; i < 8; ++i) drawer = drawer << 8 | s.drawer[i];
    mix(drawer);
    mix(static_cast<std::uint64_t>(s.number) << 8 | s.colour);
    mix(s.points.size());
    if (!s.points.empty()) mix(static_cast<std::uint64_t>(s.points.front()) << 32 | s.points.back());
  }
  return h;
}

void draw_annotation_layer(InkLayer& ink, ImDrawList* painter, const Rect& target,
                           std::span<const engine::AnnotationStroke> strokes) {
  if (strokes.empty()) {
    ink.painted.clear();
    return;
  }
  auto summary = [](const engine::AnnotationStroke& s) {
    return InkLayer::Painted{.drawer = s.drawer, .number = s.number, .colour = s.colour,
                             .first = s.points.empty() ? 0u : s.points.front(), .points = s.points.size()};
  };
  // Did the strokes only grow since the picture was painted?
  bool grew = target.width() == ink.width && target.height() == ink.height && !ink.painted.empty() &&
              ink.painted.size() <= strokes.size();
  bool changed = ink.painted.size() != strokes.size();
  for (std::size_t i = 0; grew && i < ink.painted.size(); ++i) {
    const InkLayer::Painted& p = ink.painted[i];
    const engine::AnnotationStroke& s = strokes[i];
    const bool same = p.drawer == s.drawer && p.number == s.number && p.colour == s.colour &&
                      s.points.size() >= p.points && (p.points == 0 || s.points.front() == p.first);
    grew = same;
    changed = changed || s.points.size() != p.points;
  }
  if (grew && !changed) {
    ink.layer.draw(painter, target.min(), target.max(), ink.version, [](ImDrawList*) {});
    return;
  }
  ++ink.version;
  if (grew) {
    // Only what is new: each grown stroke from its last painted point on, then the new strokes.
    std::vector<engine::AnnotationStroke> tails;
    for (std::size_t i = 0; i < strokes.size(); ++i) {
      const std::size_t from = i < ink.painted.size() ? ink.painted[i].points : 0;
      if (from == strokes[i].points.size()) continue;
      engine::AnnotationStroke tail{.points = {}, .drawer = strokes[i].drawer, .number = strokes[i].number,
                                    .colour = strokes[i].colour};
      tail.points.assign(strokes[i].points.begin() + static_cast<std::ptrdiff_t>(from > 0 ? from - 1 : 0),
                         strokes[i].points.end());
      tails.push_back(std::move(tail));
    }
    ink.layer.draw(painter, target.min(), target.max(), ink.version,
                   [&](ImDrawList* list) { draw_annotation_strokes(list, target, tails); }, true);
  } else {
    ink.layer.draw(painter, target.min(), target.max(), ink.version,
                   [&](ImDrawList* list) { draw_annotation_strokes(list, target, strokes); });
  }
  ink.painted.clear();
  for (const auto& s : strokes) ink.painted.push_back(summary(s));
  ink.width = target.width();
  ink.height = target.height();
}

}  // namespace vokari::ui
