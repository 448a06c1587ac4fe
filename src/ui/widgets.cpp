#include "src/ui/widgets.h"

#include <imgui_internal.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <optional>
#include <vector>

#include "src/ui/host/window_host.h"
#include "src/ui/text.h"

namespace vokari::ui {

namespace {

Fonts* g_fonts = nullptr;

constexpr float kGlyphScale = 0.8333333f;
constexpr float kGlyphWidth = 1.4166666f;

ImVec4 clip_of(ImDrawList* painter) {
  return painter->_ClipRectStack.empty() ? ImVec4(-1e9f, -1e9f, 1e9f, 1e9f) : painter->_ClipRectStack.back();
}

ButtonResponse interact(ImGuiID id, Rect rect) { return interactive_area(id, rect, true); }

thread_local std::optional<Rect> g_tooltip_keep_clear;

void tooltip(const ButtonResponse& r, Rect area, std::string_view text) {
  if (!r.hovered || !r.enabled || text.empty()) return;
  show_tooltip(area, text);
}

ImU32 rgb(float r, float g, float b) { return IM_COL32(channel(r), channel(g), channel(b), 255); }

bool painter_visible() { return ImGui::GetStyle().Alpha > 0.0f; }

}  // namespace

namespace {

// Triangles, as index triples into `pts`, covering the convex polygon `pts` (n points,
// n - 2 triangles): a fan for each run of closely spaced points (a rounded corner) and
// one fan over the runs' ends, so that no long sliver crosses the shape.
void cut_convex(std::span<const ImVec2> pts, std::vector<int>& out) {
  const int n = static_cast<int>(pts.size());
  if (n < 3) return;
  const auto at = [&](int i) { return pts[static_cast<std::size_t>(i % n)]; };
  constexpr float kLong = 8.0f;        // an outline edge longer than this ends a run
  const auto long_edge = [&](int i) {  // the edge from point i to point i + 1
    const ImVec2 a = at(i), b = at(i + 1);
    return (b.x - a.x) * (b.x - a.x) + (b.y - a.y) * (b.y - a.y) > kLong * kLong;
  };
  int start = -1;  // the first point after a long edge
  for (int i = 0; i < n && start < 0; ++i) {
    if (long_edge(i)) start = (i + 1) % n;
  }
  if (start < 0) {
    for (int k = 1; k + 1 < n; ++k) out.insert(out.end(), {0, k, k + 1});
    return;
  }
  std::vector<int> ends;
  for (int i = start, done = 0; done < n;) {
    int length = 1;
    while (done + length < n && !long_edge(i + length - 1)) ++length;
    for (int k = 1; k + 1 < length; ++k) out.insert(out.end(), {i % n, (i + k) % n, (i + k + 1) % n});
    ends.push_back(i % n);
    if (length > 1) ends.push_back((i + length - 1) % n);
    i += length;
    done += length;
  }
  for (std::size_t k = 1; k + 1 < ends.size(); ++k) out.insert(out.end(), {ends[0], ends[k], ends[k + 1]});
}

// The part of the convex polygon `pts` on one side of the line x = `value` (`vertical`)
// or y = `value`: the side below the value when `below`.
std::vector<ImVec2> clip_convex(const std::vector<ImVec2>& pts, bool vertical, float value, bool below) {
  std::vector<ImVec2> out;
  const std::size_t n = pts.size();
  const auto side = [&](ImVec2 p) { return (vertical ? p.x : p.y) - value; };
  const auto inside = [&](ImVec2 p) { return below ? side(p) <= 0 : side(p) >= 0; };
  for (std::size_t i = 0; i < n; ++i) {
    const ImVec2 a = pts[i], b = pts[(i + 1) % n];
    if (inside(a)) out.push_back(a);
    const float sa = side(a), sb = side(b);
    if ((sa < 0 && sb > 0) || (sa > 0 && sb < 0)) {
      const float t = sa / (sa - sb);
      ImVec2 p{a.x + (b.x - a.x) * t, a.y + (b.y - a.y) * t};
      (vertical ? p.x : p.y) = value;
      out.push_back(p);
    }
  }
  return out;
}

// The toolkit's anti-aliased convex fill whose indices start at `first`, when the last
// shape of `painter` is one: n outline points, inner and outer vertices alternating,
// (n - 2) fan triangles over the inner ones, then n fringe quads. Its first inner vertex
// (relative to the current command's vertex offset) and n.
std::optional<std::pair<ImDrawIdx, int>> convex_fill_at(const ImDrawList* painter, int first) {
  const int indices = painter->IdxBuffer.Size - first;
  if (indices < 9 * 3 - 6 || (indices + 6) % 9 != 0) return std::nullopt;
  const ImDrawIdx* fan = painter->IdxBuffer.Data + first;
  const ImDrawIdx inner = fan[0];
  if (fan[1] != inner + 2 || fan[2] != inner + 4) return std::nullopt;
  return std::pair{inner, (indices + 6) / 9};
}

// The fill's inner outline points.
std::vector<ImVec2> inner_points(const ImDrawList* painter, ImDrawIdx inner, int n) {
  const ImDrawVert* v = painter->VtxBuffer.Data + painter->_CmdHeader.VtxOffset;
  std::vector<ImVec2> pts(static_cast<std::size_t>(n));
  for (int i = 0; i < n; ++i) pts[static_cast<std::size_t>(i)] = v[inner + 2 * i].pos;
  return pts;
}

// Rewrites the fill's fan in place with `cut_convex`'s triangles (as many).
void recut_convex_fill(ImDrawList* painter, int first) {
  const auto fill = convex_fill_at(painter, first);
  if (!fill) return;
  const auto [inner, n] = *fill;
  std::vector<int> triangles;
  cut_convex(inner_points(painter, inner, n), triangles);
  if (static_cast<int>(triangles.size()) != (n - 2) * 3) return;
  ImDrawIdx* out = painter->IdxBuffer.Data + first;
  for (const int i : triangles) *out++ = static_cast<ImDrawIdx>(inner + 2 * i);
}

// Pixels of a shape's inside below which a clear does not pay.
constexpr float kSmallestClear = 1200.0f;

// For an opaque fill whose top and bottom outlines are straight: the pixels whose centres
// lie between the two straight edges (where the fill is the colour itself, the fringe
// not reaching them) become a scissored clear, and the fan is replaced by the parts of
// the inside around them; the top fringe goes when, on whole pixels, it touches no
// pixel centre but at its transparent edge. Same pixels, far fewer shaded on a software
// renderer. False when the shape does not lend itself (the fill is then unchanged).
bool clear_inside(ImDrawList* painter, int first, ImU32 colour) {
  const auto fill = convex_fill_at(painter, first);
  if (!fill || painter->CmdBuffer.Size == 0 || painter->CmdBuffer.back().UserCallback != nullptr) return false;
  const auto [inner, n] = *fill;
  const std::vector<ImVec2> pts = inner_points(painter, inner, n);
  float top = FLT_MAX, bottom = -FLT_MAX;
  for (const ImVec2& p : pts) {
    top = std::min(top, p.y);
    bottom = std::max(bottom, p.y);
  }
  // The straight top and bottom edges' spans.
  constexpr float kSame = 1e-3f;
  float top_left = FLT_MAX, top_right = -FLT_MAX, bottom_left = FLT_MAX, bottom_right = -FLT_MAX;
  for (const ImVec2& p : pts) {
    if (std::fabs(p.y - top) < kSame) {
      top_left = std::min(top_left, p.x);
      top_right = std::max(top_right, p.x);
    }
    if (std::fabs(p.y - bottom) < kSame) {
      bottom_left = std::min(bottom_left, p.x);
      bottom_right = std::max(bottom_right, p.x);
    }
  }
  const float left = std::max(top_left, bottom_left), right = std::min(top_right, bottom_right);
  // In pixels: columns whose centres lie strictly between the spans' ends, rows whose
  // centres lie from the top edge to the bottom edge.
  const ImVec2 scale = ImGui::GetIO().DisplayFramebufferScale;
  const float sx = scale.x > 0 ? scale.x : 1.0f, sy = scale.y > 0 ? scale.y : 1.0f;
  constexpr float kEps = 1e-3f;
  const float c0 = std::ceil(left * sx - 0.5f + kEps), c1 = std::floor(right * sx - 0.5f - kEps) + 1;
  const float r0 = std::ceil(top * sy - 0.5f - kEps), r1 = std::floor(bottom * sy - 0.5f + kEps) + 1;
  if (c1 <= c0 || r1 <= r0 || (c1 - c0) * (r1 - r0) < kSmallestClear) return false;
  const float kx0 = c0 / sx, kx1 = c1 / sx, ky0 = r0 / sy, ky1 = r1 / sy;

  // The inside around the cleared rectangle: left and right of it, and above and below
  // it between them.
  std::vector<std::vector<ImVec2>> parts;
  parts.push_back(clip_convex(pts, true, kx0, true));
  parts.push_back(clip_convex(pts, true, kx1, false));
  const std::vector<ImVec2> middle = clip_convex(clip_convex(pts, true, kx0, false), true, kx1, true);
  parts.push_back(clip_convex(middle, false, ky0, true));
  parts.push_back(clip_convex(middle, false, ky1, false));

  // The fan goes; so do the straight top and bottom fringe quads where they lie on whole
  // pixels. The top one's inner edge then runs through the first row's centres, which
  // the inside covers, and its outer edge, of no opacity, through the row above. The
  // bottom one's inner edge runs through the last row's centres, all of them in the
  // cleared rectangle when the two straight edges span the same columns and no column's
  // centre falls on either end; its outer edge, of no opacity, through the row below.
  const int fan_indices = (n - 2) * 3;
  ImDrawIdx* idx = painter->IdxBuffer.Data + first;
  int kept = 0;
  const auto whole = [&](float v) { return std::fabs(v - std::round(v)) < kEps; };
  const auto off_centre = [&](float x) { return std::fabs(x * sx - 0.5f - std::round(x * sx - 0.5f)) > 2 * kEps; };
  const bool whole_top = sy == 1.0f && whole(top - 0.5f);
  const bool whole_bottom = sy == 1.0f && whole(bottom + 0.5f) && std::fabs(left - bottom_left) < kSame &&
                            std::fabs(right - bottom_right) < kSame && off_centre(bottom_left) &&
                            off_centre(bottom_right);
  for (int q = 0; q < n; ++q) {
    const ImDrawIdx* quad = idx + fan_indices + 6 * q;
    // The quad's two inner vertices: quad[0] (point i1) and quad[1] (point i0).
    const ImVec2 a = painter->VtxBuffer.Data[painter->_CmdHeader.VtxOffset + quad[0]].pos;
    const ImVec2 b = painter->VtxBuffer.Data[painter->_CmdHeader.VtxOffset + quad[1]].pos;
    const bool straight = std::fabs(a.y - b.y) < kSame && std::fabs(a.x - b.x) > 1.0f;
    if (straight && whole_top && std::fabs(a.y - top) < kSame) continue;
    if (straight && whole_bottom && std::fabs(a.y - bottom) < kSame) continue;
    std::copy(quad, quad + 6, idx + kept);
    kept += 6;
  }
  const int removed = fan_indices + 6 * n - kept;
  painter->IdxBuffer.resize(painter->IdxBuffer.Size - removed);
  painter->CmdBuffer.back().ElemCount -= static_cast<unsigned int>(removed);
  painter->_IdxWritePtr = painter->IdxBuffer.Data + painter->IdxBuffer.Size;

  // The parts, in the fill's colour.
  std::vector<int> triangles;
  for (const auto& part : parts) {
    if (part.size() < 3) continue;
    triangles.clear();
    cut_convex(part, triangles);
    const ImVec2 uv = painter->_Data->TexUvWhitePixel;
    painter->PrimReserve(static_cast<int>(triangles.size()), static_cast<int>(part.size()));
    const auto base = static_cast<ImDrawIdx>(painter->_VtxCurrentIdx);
    for (const ImVec2& p : part) {
      painter->_VtxWritePtr->pos = p;
      painter->_VtxWritePtr->uv = uv;
      painter->_VtxWritePtr->col = colour;
      ++painter->_VtxWritePtr;
    }
    for (const int i : triangles) *painter->_IdxWritePtr++ = static_cast<ImDrawIdx>(base + i);
    painter->_VtxCurrentIdx += static_cast<unsigned int>(part.size());
  }
  host::fill_opaque(painter, kx0, ky0, kx1, ky1, static_cast<std::uint8_t>(colour >> IM_COL32_R_SHIFT),
                    static_cast<std::uint8_t>(colour >> IM_COL32_G_SHIFT),
                    static_cast<std::uint8_t>(colour >> IM_COL32_B_SHIFT));
  return true;
}

}  // namespace

void fill_rounded(ImDrawList* painter, ImVec2 min, ImVec2 max, ImU32 colour, float rounding, ImDrawFlags flags) {
  const int first = painter->IdxBuffer.Size;
  painter->AddRectFilled(min, max, colour, rounding, flags);
  if ((painter->Flags & ImDrawListFlags_AntiAliasedFill) == 0) return;
  if ((colour >> IM_COL32_A_SHIFT) == 255 && clear_inside(painter, first, colour)) return;
  recut_convex_fill(painter, first);
}

ButtonResponse interactive_area(ImGuiID id, Rect rect, bool hand) {
  ButtonResponse r;
  const ImRect bb(rect.min(), rect.max());
  if (!ImGui::ItemAdd(bb, id)) return r;
  // A press held on the area (a drag) lasts only while the area says it is still there.
  ImGui::KeepAliveID(id);
  r.clicked = ImGui::ButtonBehavior(bb, id, &r.hovered, &r.held, 0);
  r.click_count = r.clicked ? ImGui::GetIO().MouseClickedLastCount[0] : 0;
  r.dragged = r.held && ImGui::IsMouseDragging(ImGuiMouseButton_Left, 0.0f);
  r.pointer = ImGui::GetIO().MousePos;
  r.enabled = (ImGui::GetItemFlags() & ImGuiItemFlags_Disabled) == 0;
  if (r.hovered && hand) ImGui::SetMouseCursor(ImGuiMouseCursor_Hand);
  return r;
}

ImVec2 tooltip_position(ImVec2 size, Rect area, Rect keep_clear, Rect display) {
  constexpr float kGap = 6.0f;
  const Rect clear{std::min(area.left, keep_clear.left), std::min(area.top, keep_clear.top),
                   std::max(area.right, keep_clear.right), std::max(area.bottom, keep_clear.bottom)};
  const auto within = [&](float lo, float extent, float min, float max) {
    return std::max(min, std::min(lo, max - extent));
  };
  const float x = within(area.centre().x - size.x / 2, size.x, display.left, display.right);
  const float y = within(area.centre().y - size.y / 2, size.y, display.top, display.bottom);
  if (clear.bottom + kGap + size.y <= display.bottom) return {x, clear.bottom + kGap};
  if (clear.top - kGap - size.y >= display.top) return {x, clear.top - kGap - size.y};
  if (clear.left - kGap - size.x >= display.left) return {clear.left - kGap - size.x, y};
  if (clear.right + kGap + size.x <= display.right) return {clear.right + kGap, y};
  // Nowhere clear: below, kept inside.
  return {x, within(clear.bottom + kGap, size.y, display.top, display.bottom)};
}

void show_tooltip(Rect area, std::string_view text) {
  if (text.empty()) return;
  const ImVec2 t = ImGui::CalcTextSize(text.data(), text.data() + text.size());
  const ImVec2 size{t.x + 2 * kTooltipPadding.x, t.y + 2 * kTooltipPadding.y};
  const ImVec2 display = ImGui::GetIO().DisplaySize;
  ImGui::SetNextWindowPos(
      tooltip_position(size, area, g_tooltip_keep_clear.value_or(area), {0, 0, display.x, display.y}));
  ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, kTooltipPadding);
  ImGui::BeginTooltip();
  ImGui::TextUnformatted(text.data(), text.data() + text.size());
  ImGui::EndTooltip();
  ImGui::PopStyleVar();
}

TooltipKeepClear::TooltipKeepClear(Rect group) : before_(g_tooltip_keep_clear) { g_tooltip_keep_clear = group; }
TooltipKeepClear::~TooltipKeepClear() { g_tooltip_keep_clear = before_; }

float hover_animation(AnimationStore& store, ImGuiID id, float target, float rate) {
  auto [it, fresh] = store.values.try_emplace(id, target);
  if (fresh) return target;
  float v = it->second;
  v += (target - v) * (1.0f - std::exp(-rate * store.frame_dt));
  if (std::fabs(v - target) < 0.002f) {
    v = target;
  } else {
    store.animating = true;
  }
  it->second = v;
  return v;
}

ImGuiID widget_id(std::string_view word, const WidgetKey& key) {
  ImGuiWindow* window = ImGui::GetCurrentWindow();
  ImGuiID seed = window->IDStack.back();
  // The word is ours; the key's bytes are hashed as bytes, so "##" or "###" in a key
  // means nothing special.
  seed = ImHashStr(word.data(), word.size(), seed);
  seed = ImHashData(key.text.data(), key.text.size(), seed);
  const std::uint8_t text_end = 0xff;  // keeps ("ab", person) and ("a", "b"+person) apart
  seed = ImHashData(&text_end, 1, seed);
  if (!key.person.empty()) seed = ImHashData(key.person.data(), key.person.size(), seed);
  if (key.number) seed = ImHashData(&*key.number, sizeof(std::uint64_t), seed);
  return seed == 0 ? 1 : seed;
}

void set_fonts(Fonts* fonts) { g_fonts = fonts; }

ImFont* font(host::Family family, float size) {
  if (g_fonts != nullptr) {
    if (ImFont* f = g_fonts->get(family, size)) return f;
  }
  return ImGui::GetFont();
}

ButtonResponse text_button(AnimationStore& store, const WidgetKey& key, Rect rect, const Glyph* glyph,
                           std::string_view label, ButtonStyle style) {
  const ImGuiID id = widget_id("boton", key);
  ButtonResponse r = interact(id, rect);
  const float t = std::clamp(hover_animation(store, id, r.hovered ? 1.0f : 0.0f, 24.0f), 0.0f, 1.0f);
  ImU32 background = 0, fore = 0;
  switch (style) {
    case ButtonStyle::Light:
      background = rgb(241 + 14 * t, 241 + 14 * t, 242 + 13 * t);
      fore = opaque(colour::dark_text);
      break;
    case ButtonStyle::Dark:
      background = rgb(43 + 14 * t, 44 + 15 * t, 48 + 16 * t);
      fore = opaque(colour::text);
      break;
    case ButtonStyle::Subtle:
      background = rgb(28 + 15 * t, 29 + 15 * t, 31 + 17 * t);
      fore = rgb(196 + 41 * t, 197 + 40 * t, 201 + 37 * t);
      break;
    case ButtonStyle::Danger:
      background = rgb(229 + 11 * t, 83 + 18 * t, 75 + 18 * t);
      fore = opaque(colour::white);
      break;
  }
  if (!painter_visible()) return r;
  ImDrawList* painter = ImGui::GetWindowDrawList();
  const ImVec2 c = rect.centre();
  const float s = r.held ? 0.98f : 1.0f;
  const float hw = rect.width() / 2 * s, hh = rect.height() / 2 * s;
  fill_rounded(painter, {c.x - hw, c.y - hh}, {c.x + hw, c.y + hh}, background, 6.0f);
  ImFont* f = medium_font(13.5f);
  const float label_w = line_width(f, 13.5f, label);
  const float content = glyph ? label_w + 27.0f : label_w;
  const float start = c.x - content / 2;
  if (glyph) draw_glyph(painter, *glyph, {start + 10.0f, c.y}, kGlyphScale, kGlyphWidth, fore);
  if (!label.empty()) {
    const float x = glyph ? start + 27.0f : start;
    draw_outside_text(painter, f, 13.5f, {x, c.y - 13.5f / 2 - 1.0f}, fore, label, clip_of(painter));
  }
  return r;
}

ButtonResponse icon_button(AnimationStore& store, const WidgetKey& key, Rect rect, const Glyph& glyph,
                           std::string_view tip, bool active, std::optional<Rgb> tint, std::uint32_t badge) {
  const ImGuiID id = widget_id("icono", key);
  ButtonResponse r = interact(id, rect);
  const float t = std::clamp(hover_animation(store, id, r.hovered ? 1.0f : 0.0f, 24.0f), 0.0f, 1.0f);
  ImU32 background = 0, fore = 0;
  if (tint && *tint == colour::danger) {
    background = rgb(229 + 11 * t, 83 + 18 * t, 75 + 18 * t);
    fore = opaque(colour::white);
  } else if (tint) {
    background = rgb(28 + 15 * t, 29 + 15 * t, 31 + 17 * t);
    fore = opaque(*tint);
  } else if (active) {
    background = opaque(colour::active);
    fore = opaque(colour::text);
  } else {
    background = with_opacity(colour::raised, t);
    fore = rgb(196 + 41 * t, 197 + 40 * t, 201 + 37 * t);
  }
  tooltip(r, rect, tip);
  if (!painter_visible()) return r;
  ImDrawList* painter = ImGui::GetWindowDrawList();
  if ((background >> IM_COL32_A_SHIFT) != 0) fill_rounded(painter, rect.min(), rect.max(), background, 6.0f);
  draw_glyph(painter, glyph, rect.centre(), kGlyphScale, kGlyphWidth, fore);
  if (badge > 0) {
    const ImVec2 bc{rect.right - 9.0f, rect.top + 9.0f};
    painter->AddCircleFilled(bc, 7.0f, opaque(colour::light), 24);
    const char digit[2] = {static_cast<char>('0' + std::min<std::uint32_t>(badge, 9)), 0};
    ImFont* f = font(host::Family::Semi, 10.0f);
    const float w = line_width(f, 10.0f, digit);
    painter->AddText(f, 10.0f, {bc.x - w / 2, bc.y - 10.0f / 2 - 1.0f}, opaque(colour::dark_text), digit, digit + 1);
  }
  return r;
}

std::string percent_text(float value, float def) {
  char buffer[48];
  const double percent = def != 0 ? static_cast<double>(value) / static_cast<double>(def) * 100.0 : 0.0;
  std::snprintf(buffer, sizeof buffer, "%.0f %%", percent);
  return buffer;
}

std::pair<bool, float> volume_slider(AnimationStore& store, ImGuiID id, Rect rect, float value, float max, float def,
                                     float step) {
  ButtonResponse r = interact(id, rect);
  bool changed = false;
  float v = value;
  if (r.held || r.clicked) {
    const float fraction = std::clamp((r.pointer.x - rect.left - 5.0f) / (rect.width() - 10.0f), 0.0f, 1.0f);
    v = std::round(fraction * max / step) * step;
    changed = true;
  }
  if (r.clicked && r.click_count == 2) {
    v = def;
    changed = true;
  }
  const float k = hover_animation(store, ImHashStr("v", 1, id), v, 26.0f);
  if (r.hovered && r.enabled) {
    const std::string tip = percent_text(v, def);
    tooltip(r, rect, tip);
  }
  if (!painter_visible()) return {changed, v};
  ImDrawList* painter = ImGui::GetWindowDrawList();
  const float cy = rect.centre().y;
  const float xk = rect.left + 5.0f + (max != 0 ? k / max : 0.0f) * (rect.width() - 10.0f);
  painter->AddLine({rect.left + 5.0f, cy}, {rect.right - 5.0f, cy}, opaque(colour::active), 3.0f);
  painter->AddLine({rect.left + 5.0f, cy}, {xk, cy}, opaque(colour::soft_text), 3.0f);
  painter->AddCircleFilled({xk, cy}, (r.hovered || r.held) ? 7.0f : 6.0f, opaque(colour::text), 24);
  return {changed, v};
}

bool toggle_switch(AnimationStore& store, std::string_view key, Rect rect, bool on) {
  const ImGuiID id = widget_id("interruptor", {.text = key});
  ButtonResponse r = interact(id, rect);
  const float v = hover_animation(store, id, on ? 1.0f : 0.0f, 22.0f);
  const float a = std::clamp(v, 0.0f, 1.0f);
  if (painter_visible()) {
    ImDrawList* painter = ImGui::GetWindowDrawList();
    const float h = rect.height();
    painter->AddRectFilled(rect.min(), rect.max(), rgb(57 + 184 * a, 59 + 182 * a, 64 + 178 * a),
                           std::clamp(h / 2, 0.0f, 255.0f));
    const ImVec2 knob{rect.left + h / 2 + v * (rect.width() - h), rect.centre().y};
    painter->AddCircleFilled(knob, h / 2 - 2.0f, rgb(237 - 214 * a, 237 - 213 * a, 238 - 212 * a), 24);
  }
  return r.clicked;
}

std::pair<bool, std::size_t> option_selector(AnimationStore& store, std::string_view key, Rect rect,
                                             std::span<const std::string_view> labels, std::size_t selected) {
  const std::size_t n = labels.size();
  if (n == 0) return {false, selected};
  const ImGuiID id = widget_id("opciones", {.text = key});
  const float w = rect.width() / static_cast<float>(n);
  const float m = hover_animation(store, id, static_cast<float>(selected), 20.0f);
  ImDrawList* painter = ImGui::GetWindowDrawList();
  const bool visible = painter_visible();
  if (visible) {
    painter->AddRectFilled(rect.min(), rect.max(), opaque(colour::field), 6.0f);
    painter->AddRectFilled({rect.left + m * w + 2, rect.top + 2}, {rect.left + m * w + w - 2, rect.bottom - 2},
                           opaque(colour::active), 5.0f);
  }
  std::pair<bool, std::size_t> result{false, selected};
  for (std::size_t i = 0; i < n; ++i) {
    const Rect seg{rect.left + static_cast<float>(i) * w, rect.top, rect.left + static_cast<float>(i + 1) * w,
                   rect.bottom};
    const ImGuiID seg_id = ImHashData(&i, sizeof i, id);
    ButtonResponse r = interact(seg_id, seg);
    if (r.clicked) result = {true, i};
    if (!visible) continue;
    const ImU32 c = i == selected ? opaque(colour::text)
                    : r.hovered   ? opaque(colour::soft_text)
                                  : opaque(colour::muted_text);
    ImFont* f = medium_font(13.0f);
    const ImVec4 clip{seg.left + 4, seg.top, seg.right - 4, seg.bottom};
    const float lw = line_width(f, 13.0f, labels[i], seg.width());
    draw_outside_text(painter, f, 13.0f, {seg.centre().x - lw / 2, seg.centre().y - 13.0f / 2 - 1.0f}, c, labels[i],
                      clip);
  }
  return result;
}

void draw_avatar(ImDrawList* painter, Rect rect, std::string_view name, float letter_size) {
  painter->AddRectFilled(rect.min(), rect.max(), opaque(colour::active), std::clamp(rect.width() * 0.13f, 4.0f, 10.0f));
  const std::string letter = avatar_letter(name);
  // Large letters come from one large bake, scaled (a tile's avatar changes size with the
  // window); small ones from a bake of their own size: the large one shrunk more than twice
  // loses its thin strokes ("A" read as "Λ").
  ImFont* f = medium_font(letter_size < host::kLargeBake / 2.4f ? letter_size : host::kLargeBake);
  const float w = line_width(f, letter_size, letter);
  const ImVec2 c = rect.centre();
  painter->AddText(f, letter_size, {c.x - w / 2, c.y - letter_size / 2 - letter_size * 0.07f}, opaque(colour::text),
                   letter.data(), letter.data() + letter.size());
}

void draw_tile_placeholder(ImDrawList* painter, Rect rect, std::string_view name, std::string_view suffix,
                           const ImVec4* text_clip) {
  const float s = std::clamp(std::min(rect.width(), rect.height() * 1.4f) * 0.22f, 52.0f, 112.0f);
  const ImVec2 c = rect.centre();
  const Rect avatar{c.x - s / 2, c.y - 16 - s / 2, c.x + s / 2, c.y - 16 + s / 2};
  draw_avatar(painter, avatar, name, s * 0.42f);
  std::string text = clean_utf8(name.substr(0, std::min<std::size_t>(name.size(), 4096)));
  text += suffix;
  ImFont* f = medium_font(17.0f);
  const ImVec4 clip = text_clip ? *text_clip : clip_of(painter);
  const float w = line_width(f, 17.0f, text, clip.z - clip.x);
  draw_outside_text(painter, f, 17.0f, {c.x - w / 2, avatar.bottom + 14.0f}, opaque(colour::text), text, clip);
}

float sparkline_half_height(float level, float height) {
  if (!(level >= 0.0008f)) return 0.0f;
  const float x = std::clamp((20.0f * std::log10(level) + 60.0f) / 60.0f, 0.0f, 1.0f);
  return std::pow(x, 1.6f) * (height * 0.42f);
}

namespace {
std::uint8_t srgb_encode_byte(float linear) {
  const float s = linear <= 0.0031308f ? 12.92f * linear : 1.055f * std::pow(linear, 1.0f / 2.4f) - 0.055f;
  return static_cast<std::uint8_t>(std::clamp(std::lround(s * 255.0f), 0L, 255L));
}
}  // namespace

void sparkline_bars(const LevelHistory& history, Rect rect, float gap, std::vector<SparklineBar>& out) {
  out.clear();
  const float cx = rect.centre().x;
  for (std::size_t a = 0; a < history.ring.size(); ++a) {
    const auto& sample = history.ring[history.ring.size() - 1 - a];
    const float x = rect.right - 4.0f * history.clock - 4.0f * static_cast<float>(a);
    if (x < rect.left - 4.0f) break;
    float d = std::clamp((x - rect.left) / (rect.width() * 0.25f), 0.0f, 1.0f);
    if (gap > 0) {
      d *= std::clamp((std::fabs(x - cx) - gap / 2) / 60.0f, 0.0f, 1.0f);
      if (d <= 0.01f) continue;
    }
    SparklineBar bar{.x = x};
    const float h2 = sparkline_half_height(sample.second, rect.height());
    if (h2 > 0.5f) {
      bar.second_h = h2;
      bar.second = with_opacity(colour::good, 0.3f * d);
    }
    const float h1 = sparkline_half_height(sample.first, rect.height());
    if (h1 > 0.5f) {
      const auto alpha = static_cast<std::uint8_t>(std::clamp(34.0f * d, 0.0f, 255.0f));
      // White at linear opacity alpha/255, stored as sRGB-encoded premultiplied channels;
      // the straight-alpha painter draws white at that encoded strength.
      const std::uint8_t c = srgb_encode_byte(static_cast<float>(alpha) / 255.0f);
      if (alpha > 0) {
        bar.first_h = h1;
        bar.first = IM_COL32(255, 255, 255, c);
      }
    }
    out.push_back(bar);
  }
}

void draw_sparkline(const LevelHistory& history, ImDrawList* painter, Rect rect, float gap) {
  const float cy = rect.centre().y;
  painter->AddLine({rect.left, cy}, {rect.right, cy}, from_premultiplied(66, 66, 66, 14), 1.0f);
  painter->PushClipRect(rect.min(), rect.max(), true);
  thread_local std::vector<SparklineBar> bars;
  sparkline_bars(history, rect, gap, bars);
  for (const SparklineBar& b : bars) {
    if (b.second != 0) painter->AddRectFilled({b.x - 2, cy - b.second_h}, {b.x, cy + b.second_h}, b.second);
    if (b.first != 0) painter->AddRectFilled({b.x - 2, cy - b.first_h}, {b.x, cy + b.first_h}, b.first);
  }
  painter->PopClipRect();
}

// Whole pixels, so that rows follow each other without a gap or an overlap.
float device_list_row_height(float font_size) { return std::ceil(font_size + 2 * kDeviceRowPadding); }

void device_choice_list(std::string_view default_label, const std::optional<std::string>& current,
                        std::span<const DeviceEntry> devices, std::optional<std::optional<std::string>>& output) {
  ImGui::PushID("lista");
  // The current row keeps the selection's fill, the row under the pointer a fill of its
  // own: both must show on the list's raised ground, which the toolkit's header colours
  // share. Rows touch: the whole row answers the pointer and nothing is cut at the end.
  ImGui::PushStyleColor(ImGuiCol_Header, opaque(colour::active));
  ImGui::PushStyleColor(ImGuiCol_HeaderHovered, opaque(kHoveredLine));
  ImGui::PushStyleColor(ImGuiCol_HeaderActive, opaque(kHoveredLine));
  ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, ImVec2(ImGui::GetStyle().ItemSpacing.x, 0.0f));
  const float row = device_list_row_height(ImGui::GetFontSize());
  auto entry = [row](int index, std::string_view text, bool selected) {
    ImGui::PushID(index);
    // The entry's label is empty; its text is drawn plainly over it.
    const ImVec2 pos = ImGui::GetCursorScreenPos();
    const bool chosen = ImGui::Selectable("##e", selected, 0, ImVec2(0.0f, row));
    const bool lit = selected || ImGui::IsItemHovered();
    ImDrawList* painter = ImGui::GetWindowDrawList();
    const float size = ImGui::GetFontSize();
    draw_outside_text(painter, ImGui::GetFont(), size, {pos.x, pos.y + kDeviceRowPadding},
                      opaque(lit ? colour::text : colour::soft_text), text, clip_of(painter));
    ImGui::PopID();
    return chosen;
  };
  if (entry(0, default_label, !current.has_value())) output = std::optional<std::string>();
  int index = 1;
  for (const auto& d : devices) {
    if (entry(index++, d.name, current && *current == d.id)) output = std::optional<std::string>(d.id);
  }
  ImGui::PopStyleVar();
  ImGui::PopStyleColor(3);
  ImGui::PopID();
}

}  // namespace vokari::ui
