/*
 * Builds line icons as lists of points and strokes them at any size. The shapes are written in a
 * box centred on (12, 12) with y pointing down; arc and arc3 turn curves into short segments, and
 * build joins them into polylines. glyph builds the whole set once and hands out references to it.
 * At drawing time draw_glyph sends each line through place_stroke, which drops the points that
 * make no visible difference at that scale and moves the rest to their place on the screen.
 */
#include "src/ui/glyphs.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <numbers>

namespace vokari::ui {

namespace {

constexpr float kPi = std::numbers::pi_v<float>;

// Points of a circular arc from angle a0 to a1 (radians, y down), about one segment per
// half point of arc; the first point is included, the last too.
Polyline arc(float cx, float cy, float r, float a0, float a1) {
  // The count grows with the arc's length: a quarter circle of radius 3 is 4.71 long, so it gets
  // 10 segments and 11 points. The sign of a1 - a0 sets the direction; with y down, growing angles
  // turn clockwise on the screen.
  const int n = std::max(2, static_cast<int>(std::ceil(std::fabs(a1 - a0) * r / 0.5f)));
  Polyline p;
  for (int i = 0; i <= n; ++i) {
    const float a = a0 + (a1 - a0) * static_cast<float>(i) / static_cast<float>(n);
    p.push_back({cx + r * std::cos(a), cy + r * std::sin(a)});
  }
  return p;
}

// The result lies between -pi and pi, so a caller that wants to sweep past pi has to add a full
// turn itself.
float angle(float cx, float cy, float x, float y) { return std::atan2(y - cy, x - cx); }

void append(Polyline& to, const Polyline& from) { to.insert(to.end(), from.begin(), from.end()); }

// An arc through three points.
Polyline arc3(ImVec2 a, ImVec2 b, ImVec2 c) {
  // The centre is the point equally far from all three, found in closed form. The points must not
  // lie on one line: d is then 0 and there is no such circle.
  const float d = 2 * (a.x * (b.y - c.y) + b.x * (c.y - a.y) + c.x * (a.y - b.y));
  const float ux = ((a.x * a.x + a.y * a.y) * (b.y - c.y) + (b.x * b.x + b.y * b.y) * (c.y - a.y) +
                    (c.x * c.x + c.y * c.y) * (a.y - b.y)) /
                   d;
  const float uy = ((a.x * a.x + a.y * a.y) * (c.x - b.x) + (b.x * b.x + b.y * b.y) * (a.x - c.x) +
                    (c.x * c.x + c.y * c.y) * (b.x - a.x)) /
                   d;
  const float r = std::hypot(a.x - ux, a.y - uy);
  float a0 = angle(ux, uy, a.x, a.y), am = angle(ux, uy, b.x, b.y), a1 = angle(ux, uy, c.x, c.y);
  // Go the way that passes through b.
  auto norm = [](float v) {
    while (v < 0) v += 2 * kPi;
    while (v >= 2 * kPi) v -= 2 * kPi;
    return v;
  };
  // Both are measured from a0 with growing angles. If b comes before c that way is right,
  // otherwise the arc runs backwards. For (14.5, 13.7), (12, 13.32), (9.5, 13.7), m is about 5.98
  // and e about 5.68, so the sweep is about -0.60, over the top from right to left.
  const float m = norm(am - a0), e = norm(a1 - a0);
  if (m <= e) return arc(ux, uy, r, a0, a0 + e);
  return arc(ux, uy, r, a0, a0 - (2 * kPi - e));
}

Glyph build(GlyphName name) {
  switch (name) {
    case GlyphName::Microphone: {
      // A closed outline: each arc starts where the line before it ended, and the last one comes
      // back to (12, 3). The points doubled at the joints do no harm, as place_stroke leaves them
      // out.
      Polyline capsule{{12, 3}};
      append(capsule, arc(12, 6, 3, -kPi / 2, 0));
      capsule.push_back({15, 12});
      append(capsule, arc(12, 12, 3, 0, kPi));
      capsule.push_back({9, 6});
      append(capsule, arc(12, 6, 3, kPi, 1.5f * kPi));
      // The angle falls from pi to 0, which takes the arc through the bottom; growing from pi to 2
      // pi would take it over the top.
      return {capsule, arc(12, 11, 7, kPi, 0) /* through (12,18) */, {{12, 18}, {12, 21}}};
    }
    case GlyphName::MicrophoneOff: {
      Polyline a{{9, 9}, {9, 6}};
      // The angle of (14.9, 5.2) is about -0.27. The full turn added makes the arc grow from pi
      // over the top; without it the arc would run back through the bottom.
      append(a, arc(12, 6, 3, kPi, 2 * kPi + angle(12, 6, 14.9f, 5.2f)));
      Polyline b{{15, 11}, {15, 12}};
      append(b, arc(12, 12, 3, 0, angle(12, 12, 10.4f, 14.5f)));
      return {a,
              b,
              arc(12, 11, 7, kPi, angle(12, 11, 16, 16.7f)),
              arc(12, 11, 7, 0, angle(12, 11, 18.4f, 13.8f)),
              {{12, 18}, {12, 21}},
              {{4, 4}, {20, 20}}};
    }
    case GlyphName::Screen: {
      // Clockwise from the top left, with a quarter circle of radius 1.5 at each corner; each
      // arc's end angle is the next one's start.
      Polyline r{{4.5f, 4}, {19.5f, 4}};
      append(r, arc(19.5f, 5.5f, 1.5f, -kPi / 2, 0));
      r.push_back({21, 15.5f});
      append(r, arc(19.5f, 15.5f, 1.5f, 0, kPi / 2));
      r.push_back({4.5f, 17});
      append(r, arc(4.5f, 15.5f, 1.5f, kPi / 2, kPi));
      r.push_back({3, 5.5f});
      append(r, arc(4.5f, 5.5f, 1.5f, kPi, 1.5f * kPi));
      return {r, {{8, 21}, {16, 21}}, {{12, 17}, {12, 21}}};
    }
    case GlyphName::Phone: {
      // The outline is one closed line, so each arc3 has to start at the point pushed just before
      // it.
      Polyline p = arc3({3, 15}, {12, 11.25f}, {21, 15});
      p.push_back({18.5f, 17.8f});
      append(p, arc3({18.5f, 17.8f}, {17.6f, 18.2f}, {16.8f, 17.9f}));
      p.push_back({14.8f, 16.3f});
      append(p, arc3({14.8f, 16.3f}, {14.4f, 15.7f}, {14.3f, 15}));
      p.push_back({14.5f, 13.7f});
      append(p, arc3({14.5f, 13.7f}, {12, 13.32f}, {9.5f, 13.7f}));
      p.push_back({9.7f, 15});
      append(p, arc3({9.7f, 15}, {9.6f, 15.7f}, {9.2f, 16.3f}));
      p.push_back({7.2f, 17.9f});
      append(p, arc3({7.2f, 17.9f}, {6.4f, 18.2f}, {5.5f, 17.8f}));
      p.push_back({3, 15});
      return {p};
    }
    case GlyphName::Gear:
      // The slanted teeth use 5.6 and 7.4 so that they start and end about as far from the centre
      // as the straight ones, near 9 and 6.5.
      return {arc(12, 12, 3, 0, 2 * kPi),       {{12, 3}, {12, 5.5f}},
              {{12, 18.5f}, {12, 21}},          {{3, 12}, {5.5f, 12}},
              {{18.5f, 12}, {21, 12}},          {{5.6f, 5.6f}, {7.4f, 7.4f}},
              {{16.6f, 16.6f}, {18.4f, 18.4f}}, {{5.6f, 18.4f}, {7.4f, 16.6f}},
              {{16.6f, 7.4f}, {18.4f, 5.6f}}};
    case GlyphName::Pen:
      return {{{4, 20}, {8.5f, 19}, {19.5f, 8}, {16, 4.5f}, {5, 15.5f}, {4, 20}}, {{14, 6.5f}, {17.5f, 10}}};
    case GlyphName::Eraser:
      return {{{8.5f, 20}, {3.5f, 15}, {13.5f, 5}, {20, 11.5f}, {11.5f, 20}, {8.5f, 20}},
              {{7.5f, 11}, {13, 16.5f}},
              {{11.5f, 20}, {20.5f, 20}}};
    case GlyphName::FullScreen:
      return {{{4, 9}, {4, 4}, {9, 4}},
              {{20, 9}, {20, 4}, {15, 4}},
              {{4, 15}, {4, 20}, {9, 20}},
              {{20, 15}, {20, 20}, {15, 20}}};
    case GlyphName::Chat: return {{{4, 5}, {20, 5}, {20, 16}, {9, 16}, {4, 20}, {4, 5}}};
    case GlyphName::People: {
      Polyline shoulders;
      // Quarter ellipse up from (3,20) to (9,14.4), then down to (15,20).
      for (int i = 0; i <= 24; ++i) {
        const float a = kPi + (kPi / 2) * static_cast<float>(i) / 24.0f;
        shoulders.push_back({9 + 6 * std::cos(a), 20 + 5.6f * std::sin(a)});
      }
      // Starts at 1 because the first loop already ended on the top point (9, 14.4).
      for (int i = 1; i <= 24; ++i) {
        const float a = 1.5f * kPi + (kPi / 2) * static_cast<float>(i) / 24.0f;
        shoulders.push_back({9 + 6 * std::cos(a), 20 + 5.6f * std::sin(a)});
      }
      return {arc(9, 8, 3.2f, 0, 2 * kPi), shoulders, arc3({16, 5.2f}, {17.95f, 8.15f}, {16, 11.1f}),
              arc3({18, 14.8f}, {20.2f, 16.6f}, {21, 20})};
    }
    case GlyphName::Pointer: return {{{5, 3}, {11.5f, 20}, {14, 13}, {21, 10.5f}, {5, 3}}};
    case GlyphName::Link: {
      Polyline a{{10, 14}};
      append(a, arc3({10, 14}, {12.85f, 15.19f}, {15.7f, 14}));
      a.push_back({18.7f, 11});
      append(a, arc3({18.7f, 11}, {19.88f, 8.28f}, {15.72f, 4.12f}));
      append(a, arc3({15.72f, 4.12f}, {14.2f, 4.4f}, {13, 5.3f}));
      a.push_back({12, 6.3f});
      // The second half is the first turned half way round (12, 12): each point (x, y) becomes (24
      // - x, 24 - y), so a change to one half belongs in the other too.
      Polyline b{{14, 10}};
      append(b, arc3({14, 10}, {11.15f, 8.81f}, {8.3f, 10}));
      b.push_back({5.3f, 13});
      append(b, arc3({5.3f, 13}, {4.12f, 15.72f}, {8.28f, 19.88f}));
      append(b, arc3({8.28f, 19.88f}, {9.8f, 19.6f}, {11, 18.7f}));
      b.push_back({12, 17.7f});
      return {a, b};
    }
    case GlyphName::Cross: return {{{6, 6}, {18, 18}}, {{18, 6}, {6, 18}}};
    case GlyphName::Speaker:
      return {{{4, 9.5f}, {4, 14.5f}, {7.5f, 14.5f}, {12, 18.5f}, {12, 5.5f}, {7.5f, 9.5f}, {4, 9.5f}},
              arc3({15.5f, 9}, {16.75f, 12}, {15.5f, 15}),
              arc3({18, 6.5f}, {20.27f, 12}, {18, 17.5f})};
    case GlyphName::SpeakerOff:
      return {{{4, 9.5f}, {4, 14.5f}, {7.5f, 14.5f}, {12, 18.5f}, {12, 5.5f}, {7.5f, 9.5f}, {4, 9.5f}},
              {{16, 9.5f}, {21, 14.5f}},
              {{21, 9.5f}, {16, 14.5f}}};
    case GlyphName::ChevronDown: return {{{5, 8}, {12, 15}, {19, 8}}};
    case GlyphName::ChevronUp: return {{{5, 15}, {12, 8}, {19, 15}}};
    case GlyphName::OpenWindow:
      return {{{14, 4}, {20, 4}, {20, 10}}, {{20, 4}, {12, 12}}, {{18, 14}, {18, 20}, {4, 20}, {4, 6}, {10, 6}}};
    case GlyphName::BackArrow: return {{{19, 12}, {5, 12}}, {{11, 6}, {5, 12}, {11, 18}}};
  }
  // A value without a case gives a glyph with no lines, for which draw_glyph draws nothing.
  return {};
}

}  // namespace

const Glyph& glyph(GlyphName name) {
  // Built on the first call and kept until the program ends, so the references handed out stay
  // valid. The names must run from 0 to kGlyphCount - 1, as they index the array directly.
  static const std::array<Glyph, kGlyphCount> all = [] {
    std::array<Glyph, kGlyphCount> a;
    for (int i = 0; i < kGlyphCount; ++i) a[static_cast<std::size_t>(i)] = build(static_cast<GlyphName>(i));
    return a;
  }();
  return all[static_cast<std::size_t>(name)];
}

namespace {

// How far (px) from the point it skips the stroke of a left-out point may pass.
constexpr float kStrokeTolerance = 0.08f;

float squared_distance_to_segment(ImVec2 p, ImVec2 a, ImVec2 b) {
  const float dx = b.x - a.x, dy = b.y - a.y;
  const float len2 = dx * dx + dy * dy;
  // Clamping measures to the nearer end when p lies beyond the segment, so a line that doubles
  // back keeps its turning point. With both ends equal, as on a closed outline, it is the distance
  // to that one point.
  const float t = len2 > 0 ? std::clamp(((p.x - a.x) * dx + (p.y - a.y) * dy) / len2, 0.0f, 1.0f) : 0.0f;
  const float ex = p.x - (a.x + t * dx), ey = p.y - (a.y + t * dy);
  return ex * ex + ey * ey;
}

}  // namespace

void place_stroke(const Polyline& line, ImVec2 centre, float scale, std::vector<ImVec2>& out) {
  out.clear();
  const std::size_t n = line.size();
  if (n == 0) return;
  const auto place = [&](ImVec2 p) {
    return ImVec2{(p.x - 12.0f) * scale + centre.x, (p.y - 12.0f) * scale + centre.y};
  };
  // Placing scales every distance alike, so the points are chosen in the glyph's own box,
  // against the tolerance in its units, and only the kept ones are placed.
  const float tolerance = kStrokeTolerance / scale;
  const float limit = tolerance * tolerance;
  out.push_back(place(line[0]));
  // From the last kept point, reach as far along as the chord stays within the tolerance
  // of every point it passes over; keep the point where it would not.
  std::size_t from = 0;
  for (std::size_t to = 1; to < n; ++to) {
    // The last point has no chord to test and is always kept, so a stroke ends exactly where its
    // line does. At scale 1 a quarter circle of radius 3 goes from 11 points to 5: the chords pass
    // over two points at a time, and a third would lie 0.15 off.
    if (to + 1 < n) {
      bool near = true;
      for (std::size_t i = from + 1; i <= to && near; ++i)
        near = squared_distance_to_segment(line[i], line[from], line[to + 1]) <= limit;
      if (near) continue;
    }
    out.push_back(place(line[to]));
    from = to;
  }
}

void draw_glyph(ImDrawList* painter, const Glyph& g, ImVec2 centre, float scale, float width, ImU32 colour) {
  std::vector<ImVec2> points;
  for (const auto& line : g) {
    place_stroke(line, centre, scale, points);
    // Flags of 0 leave the line open, which is why the closed shapes repeat their first point. A
    // line of one point has nothing to stroke.
    if (points.size() >= 2) painter->AddPolyline(points.data(), static_cast<int>(points.size()), colour, 0, width);
  }
}

}  // namespace vokari::ui
