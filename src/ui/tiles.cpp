#include "src/ui/tiles.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <string>
#include <vector>

#include "src/ui/call_text.h"
#include "src/ui/palette.h"

namespace vokari::ui {

namespace {

constexpr float kMutedVolume = 0.001f;

// The four plain rectangles of a band `width` wide just outside `r` (crisp at any offset).
std::array<Rect, 4> outside_band(Rect r, float width) {
  const Rect o{r.left - width, r.top - width, r.right + width, r.bottom + width};
  return {Rect{o.left, o.top, o.right, r.top}, Rect{o.left, r.bottom, o.right, o.bottom},
          Rect{o.left, r.top, r.left, r.bottom}, Rect{r.right, r.top, o.right, r.bottom}};
}

void outside_border(ImDrawList* painter, Rect r, float width, ImU32 c) {
  for (const Rect& piece : outside_band(r, width)) painter->AddRectFilled(piece.min(), piece.max(), c);
}

// Pixel columns and rows, the right and bottom ones excluded.
struct Pixels {
  int left = 0, top = 0, right = 0, bottom = 0;
  bool empty() const { return right <= left || bottom <= top; }
};

// The pixels the painter fills for `r` at `scale` pixels per point: those whose centre lies
// in it, a centre on the left or the lower edge counting in.
Pixels painted_pixels(Rect r, float scale) {
  return {static_cast<int>(std::ceil(r.left * scale - 0.5f)), static_cast<int>(std::floor(r.top * scale + 0.5f)),
          static_cast<int>(std::ceil(r.right * scale - 0.5f)), static_cast<int>(std::floor(r.bottom * scale + 0.5f))};
}

// The tile's background: the painter's own pixels for `r` (tile edges sit on half points, so
// a rounded clear would leave a seam or cover a border), at points the clear converts exactly.
Rect fill_rect(Rect r) {
  return {std::ceil(r.left - 0.5f), std::floor(r.top + 0.5f), std::ceil(r.right - 0.5f), std::floor(r.bottom + 0.5f)};
}

// The pixels the opaque clear of `r` covers (as the clear rounds points to pixels).
Pixels cleared_pixels(Rect r, float scale) {
  return {static_cast<int>(std::lround(r.left * scale)), static_cast<int>(std::lround(r.top * scale)),
          static_cast<int>(std::lround(r.right * scale)), static_cast<int>(std::lround(r.bottom * scale))};
}

// The speaking ring: a band two points wide (two pixels at least) just inside the tile,
// along the tile's grey line, on whole pixels. Inside the tile it shows on all four sides
// whatever the zoom: outside, the neighbours' backgrounds and lines cover it, and on the
// edges of the tile area it would fall on the bars or across the share picker's panel.
void ring(ImDrawList* painter, Rect r, ImU32 c, float scale) {
  const Pixels p = painted_pixels(r, scale);
  const int w = std::max(2, static_cast<int>(std::lround(2.0f * scale)));
  if (p.right - p.left <= 2 * w || p.bottom - p.top <= 2 * w) return;
  const Pixels bands[4] = {{p.left, p.top, p.right, p.top + w},
                           {p.left, p.bottom - w, p.right, p.bottom},
                           {p.left, p.top + w, p.left + w, p.bottom - w},
                           {p.right - w, p.top + w, p.right, p.bottom - w}};
  for (const Pixels& b : bands) {
    // Edges on whole pixels: the painter fills exactly these.
    painter->AddRectFilled({static_cast<float>(b.left) / scale, static_cast<float>(b.top) / scale},
                           {static_cast<float>(b.right) / scale, static_cast<float>(b.bottom) / scale}, c);
  }
}

// One colour channel of `src` at `alpha` blended over `dst` as the renderer blends it: each
// product scaled by 1/255 as x · 257 / 65536, rounded, then added.
std::uint8_t blend_channel(std::uint32_t src, std::uint32_t alpha, std::uint32_t dst) {
  auto scaled = [](std::uint32_t x) { return (x * 257 + 32768) >> 16; };
  return static_cast<std::uint8_t>(std::min<std::uint32_t>(255, scaled(src * alpha) + scaled(dst * (255 - alpha))));
}

Rgb blend_over(ImU32 c, Rgb dst) {
  const std::uint32_t a = (c >> IM_COL32_A_SHIFT) & 0xff;
  return {blend_channel((c >> IM_COL32_R_SHIFT) & 0xff, a, dst.r),
          blend_channel((c >> IM_COL32_G_SHIFT) & 0xff, a, dst.g),
          blend_channel((c >> IM_COL32_B_SHIFT) & 0xff, a, dst.b)};
}

}  // namespace

std::vector<SparklineBand> sparkline_bands(const SparklineBar& bar, float cy, float baseline_top,
                                           float baseline_bottom) {
  std::vector<SparklineBand> out;
  float ys[6];
  int n = 0;
  if (bar.second != 0) {
    ys[n++] = cy - bar.second_h;
    ys[n++] = cy + bar.second_h;
  }
  if (bar.first != 0) {
    ys[n++] = cy - bar.first_h;
    ys[n++] = cy + bar.first_h;
  }
  if (n == 0) return out;
  ys[n++] = baseline_top;
  ys[n++] = baseline_bottom;
  std::sort(ys, ys + n);
  for (int i = 0; i + 1 < n; ++i) {
    const float top = ys[i], bottom = ys[i + 1];
    if (!(bottom > top)) continue;
    const float mid = (top + bottom) / 2;
    const bool second = bar.second != 0 && mid >= cy - bar.second_h && mid < cy + bar.second_h;
    const bool first = bar.first != 0 && mid >= cy - bar.first_h && mid < cy + bar.first_h;
    if (!second && !first) continue;
    out.push_back({.top = top,
                   .bottom = bottom,
                   .second = second,
                   .first = first,
                   .on_baseline = mid >= baseline_top && mid < baseline_bottom});
  }
  return out;
}

std::vector<SparklineBand> sparkline_pieces(const SparklineBar& bar, float cy) {
  std::vector<SparklineBand> out;
  const bool second = bar.second != 0, first = bar.first != 0;
  if (!second && !first) return out;
  const float h = std::max(second ? bar.second_h : 0.0f, first ? bar.first_h : 0.0f);
  const float low = second && first ? std::min(bar.second_h, bar.first_h) : h;
  out.push_back({.top = cy - low,
                 .bottom = cy + low,
                 .second = second && bar.second_h >= low,
                 .first = first && bar.first_h >= low});
  if (low < h) {
    const SparklineBand outer{.second = second && bar.second_h >= h, .first = first && bar.first_h >= h};
    out.push_back({.top = cy - h, .bottom = cy - low, .second = outer.second, .first = outer.first});
    out.push_back({.top = cy + low, .bottom = cy + h, .second = outer.second, .first = outer.first});
  }
  return out;
}

Rgb sparkline_band_colour(const SparklineBar& bar, const SparklineBand& band, Rgb field) {
  Rgb c = field;
  if (band.second) c = blend_over(bar.second, c);
  if (band.first) c = blend_over(bar.first, c);
  return c;
}

namespace {

// The tile's level graph, as draw_sparkline paints it. Where a bar lies on pixels that hold
// nothing but the tile's cleared background (`cleared`), its colours over that background
// are known: such a bar is painted opaque and unblended in at most three rectangles
// (sparkline_pieces), straight through the baseline's rows. The graph is most of the
// renderer's work in a call, and a thin rectangle costs the software renderer about as
// much whatever its height, so fewer and taller ones are cheaper than stretches cut at the
// baseline. The baseline's rows are then painted back to the background under those bars,
// the baseline drawn, and the bars' pieces on its rows blended over it as the graph paints
// them; so are bars near the tile's edges.
void tile_sparkline(const LevelHistory& history, ImDrawList* painter, Rect rect, float gap, const Pixels& cleared,
                    float scale) {
  const float cy = rect.centre().y;
  thread_local std::vector<SparklineBar> bars;
  thread_local std::vector<std::pair<Rect, ImU32>> flat, blended;
  sparkline_bars(history, rect, gap, bars);
  flat.clear();
  blended.clear();
  // The baseline is a one-point line with a point of fringe on each side (cy − 1 .. cy + 2);
  // a point more on each side is kept out of the flat fills.
  const float baseline_top = cy - 2.0f, baseline_bottom = cy + 3.0f;
  const bool baseline_on_background = std::floor(baseline_top * scale) - 1.0f >= static_cast<float>(cleared.top) &&
                                      std::ceil(baseline_bottom * scale) + 1.0f <= static_cast<float>(cleared.bottom);
  float flat_left = rect.right, flat_right = rect.left;
  for (const SparklineBar& b : bars) {
    const float h = std::max(b.second != 0 ? b.second_h : 0.0f, b.first != 0 ? b.first_h : 0.0f);
    const bool on_background = baseline_on_background &&
                               std::floor((b.x - 2.0f) * scale) - 1.0f >= static_cast<float>(cleared.left) &&
                               std::ceil(b.x * scale) + 1.0f <= static_cast<float>(cleared.right) &&
                               std::floor((cy - h) * scale) - 1.0f >= static_cast<float>(cleared.top) &&
                               std::ceil((cy + h) * scale) + 1.0f <= static_cast<float>(cleared.bottom);
    if (!on_background) {
      if (b.second != 0) blended.push_back({Rect{b.x - 2, cy - b.second_h, b.x, cy + b.second_h}, b.second});
      if (b.first != 0) blended.push_back({Rect{b.x - 2, cy - b.first_h, b.x, cy + b.first_h}, b.first});
      continue;
    }
    for (const SparklineBand& piece : sparkline_pieces(b, cy)) {
      flat.push_back(
          {Rect{b.x - 2, piece.top, b.x, piece.bottom}, opaque(sparkline_band_colour(b, piece, colour::field))});
    }
    flat_left = std::min(flat_left, b.x - 2);
    flat_right = std::max(flat_right, b.x);
    for (const SparklineBand& band : sparkline_bands(b, cy, baseline_top, baseline_bottom)) {
      if (!band.on_baseline) continue;
      if (band.second) blended.push_back({Rect{b.x - 2, band.top, b.x, band.bottom}, b.second});
      if (band.first) blended.push_back({Rect{b.x - 2, band.top, b.x, band.bottom}, b.first});
    }
  }
  if (!flat.empty()) {
    painter->PushClipRect(rect.min(), rect.max(), true);
    host::begin_flat_fills(painter);
    for (const auto& [r, c] : flat) painter->AddRectFilled(r.min(), r.max(), c);
    // The baseline's rows back to the background under those bars.
    painter->AddRectFilled({flat_left, baseline_top}, {flat_right, baseline_bottom}, opaque(colour::field));
    host::end_flat_fills(painter);
    painter->PopClipRect();
  }
  painter->AddLine({rect.left, cy}, {rect.right, cy}, from_premultiplied(66, 66, 66, 14), 1.0f);
  if (!blended.empty()) {
    painter->PushClipRect(rect.min(), rect.max(), true);
    for (const auto& [r, c] : blended) painter->AddRectFilled(r.min(), r.max(), c);
    painter->PopClipRect();
  }
}

void own_tile(TilesApp& app, const CallSnapshot& call, ImDrawList* painter, Rect r, float gap, const Pixels& cleared,
              float scale) {
  if (auto it = app.record.level_histories.find(0); it != app.record.level_histories.end()) {
    tile_sparkline(it->second, painter, r, gap, cleared, scale);
  }
  draw_tile_placeholder(painter, r, call.own_name, " (tú)");
  if (call.mic_open) {
    text_left(painter, font(host::Family::Regular, 12.5f), 12.5f, r.left + 16.0f, r.bottom - 22.0f,
              opaque(colour::muted_text), "Micrófono abierto");
  } else {
    text_left(painter, font(host::Family::Regular, 12.5f), 12.5f, r.left + 16.0f, r.bottom - 22.0f,
              opaque(colour::warm_red), "Silenciado");
    draw_glyph(painter, glyph(GlyphName::MicrophoneOff), {r.right - 24.0f, r.top + 24.0f}, 1.0f / 1.2f, 1.4166666f,
               opaque(colour::warm_red));
  }
}

struct TileEdges {
  // The tile's clip before its cut on the right: its name is fitted to it, and its ring
  // drawn within it.
  ImVec4 clip;
  // The pixels this tile's background covers, and pixels per point.
  Pixels cleared;
  float scale = 1.0f;
};

// Draws a person's tile and returns the opacity of its speaking ring (drawn by the caller
// once the tile's line is drawn).
float person_tile(TilesApp& app, const CallSnapshot& call, const engine::ParticipantRow& row, ImDrawList* painter,
                  Rect r, float gap, const TileEdges& edges, std::vector<engine::CallCommand>& out) {
  const ImGuiID tile = widget_id("panel-persona", {.text = {}, .person = row.key});
  ImGui::PushID(static_cast<int>(tile));

  // 1. Speaking.
  const auto level = call.voice_levels.find(row.key);
  const bool speaks = level != call.voice_levels.end() && level->second > 0.01f;
  const float target = speaks && row.voice_volume > kMutedVolume ? 1.0f : 0.0f;
  const float s = hover_animation(app.hover, ImGui::GetID("habla"), target, speaks ? 30.0f : 6.0f);

  // 2–3. History and placeholder.
  if (auto it = app.record.level_histories.find(level_key(row.key)); it != app.record.level_histories.end()) {
    tile_sparkline(it->second, painter, r, gap, edges.cleared, edges.scale);
  }
  draw_tile_placeholder(painter, r, row.name, "", &edges.clip);

  // 5. Status.
  if (row.in_media_room && row.delay_ms > 0) {
    const std::string text = std::to_string(std::lround(row.delay_ms)) + " ms";
    draw_text(painter, font(host::Family::Plex, 12.0f), 12.0f, {r.left + 16.0f, r.top + 14.0f},
              opaque(colour::muted_text), text, no_clip_rect());
  } else if (!row.in_media_room) {
    draw_text(painter, font(host::Family::Regular, 12.0f), 12.0f, {r.left + 16.0f, r.top + 14.0f},
              opaque(colour::muted_text), "Conectando", no_clip_rect());
  }

  // 6. Mute.
  const bool muted = row.voice_volume <= kMutedVolume;
  if (icon_button(app.hover, {.text = "mute", .person = row.key},
                  {r.left + 10.0f, r.bottom - 36.0f, r.left + 42.0f, r.bottom - 8.0f},
                  glyph(muted ? GlyphName::SpeakerOff : GlyphName::Speaker), muted ? "Volver a oír" : "Silenciar",
                  false, muted ? std::optional<Rgb>(colour::warm_red) : std::nullopt, 0)
          .clicked) {
    std::map<engine::PersonKey, float>& saved_volumes = app.record.saved_voice_volumes;
    if (!muted) {
      saved_volumes[row.key] = row.voice_volume;
      out.push_back(engine::command::SetVoiceVolume{row.key, 0.0f});
    } else {
      const auto saved = saved_volumes.find(row.key);
      out.push_back(engine::command::SetVoiceVolume{
          row.key, unmute_volume(saved == saved_volumes.end() ? std::nullopt : std::optional<float>(saved->second))});
    }
  }

  // 7. Voice volume.
  const float voice_w = std::clamp(0.3f * r.width(), 90.0f, 170.0f);
  const Rect voice{r.left + 48.0f, r.bottom - 33.0f, r.left + 48.0f + voice_w, r.bottom - 11.0f};
  if (auto [changed, v] = volume_slider(app.hover, ImGui::GetID("vol"), voice, row.voice_volume, 2.0f, 1.0f, 0.05f);
      changed) {
    out.push_back(engine::command::SetVoiceVolume{row.key, v});
  }

  // 8. Shared sound.
  if (row.sends_shared_audio) {
    const ImVec2 c{voice.right + 22.0f, r.bottom - 22.0f};
    const float xs[5] = {-6, -3, 0, 3, 6};
    const float hs[5] = {1.5f, 3.75f, 6, 3, 1.5f};
    for (int i = 0; i < 5; ++i) {
      painter->AddLine({c.x + xs[i], c.y - hs[i]}, {c.x + xs[i], c.y + hs[i]}, opaque(colour::soft_text), 1.275f);
    }
    const float shared_w = std::clamp(0.22f * r.width(), 70.0f, 130.0f);
    const Rect shared{voice.right + 34.0f, r.bottom - 33.0f, voice.right + 34.0f + shared_w, r.bottom - 11.0f};
    if (auto [changed, v] =
            volume_slider(app.hover, ImGui::GetID("volc"), shared, row.shared_volume, 1.0f, 1.0f, 0.05f);
        changed) {
      out.push_back(engine::command::SetSharedVolume{row.key, v});
    }
  }
  ImGui::PopID();
  return s;
}

}  // namespace

std::uint64_t level_key(const engine::PersonKey& key) {
  std::uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | key[static_cast<std::size_t>(i)];
  return v | 1;
}

void update_level(LevelHistory& history, float a, float b, float seconds) {
  history.collecting = {std::max(history.collecting.first, a), std::max(history.collecting.second, b)};
  history.clock += seconds * kLevelSamplesPerSecond;
  while (history.clock >= 1.0f) {
    history.clock -= 1.0f;
    history.push(history.collecting);
    history.collecting = {0, 0};
  }
}

void sample_levels(TilesRecord& record, const LevelSources& sources, CallSnapshot& call, float seconds) {
  float own_voice = sources.mic ? static_cast<float>(sources.mic->exchange(0)) / 1000.0f : 0.0f;
  const float own_shared =
      sources.shared_sound ? static_cast<float>(sources.shared_sound->exchange(0)) / 1000.0f : 0.0f;
  if (!call.mic_open) own_voice = 0;
  update_level(record.level_histories[0], own_voice, own_shared, seconds);
  call.voice_levels.clear();
  for (const auto& row : call.participants) {
    const float voice = sources.mixer ? sources.mixer->level(row.voice_source) : 0.0f;
    const float shared = sources.mixer ? sources.mixer->level(row.shared_source) : 0.0f;
    call.voice_levels[row.key] = voice;
    update_level(record.level_histories[level_key(row.key)], voice, shared, seconds);
  }
}

std::vector<Rect> tile_rects(Rect area, std::size_t participants) {
  const std::size_t n = participants;
  const std::size_t tiles = n + 1;
  std::size_t rows = 1, first = tiles;
  if (n == 3) {
    rows = 2;
    first = 2;
  } else if (n >= 4) {
    rows = 2;
    first = 3;
  }
  const float h = area.height() / static_cast<float>(rows);
  std::vector<Rect> out;
  out.reserve(tiles);
  for (std::size_t k = 0; k < tiles; ++k) {
    const bool top_row = k < first;
    const std::size_t row = top_row ? 0 : 1;
    const std::size_t column = top_row ? k : k - first;
    const std::size_t in_row = top_row ? first : tiles - first;
    const float w = area.width() / static_cast<float>(in_row);
    const float x = area.left + static_cast<float>(column) * w;
    const float y = area.top + static_cast<float>(row) * h;
    out.push_back({x + 0.5f, y + 0.5f, x + w - 0.5f, y + h - 0.5f});
  }
  return out;
}

float unmute_volume(std::optional<float> saved) {
  if (!saved) return 1.0f;
  return *saved > 0.05f ? *saved : 0.05f;
}

void draw_tiles(TilesApp& app, const CallSnapshot& call, Rect area, std::vector<engine::CallCommand>& out) {
  ImDrawList* painter = ImGui::GetWindowDrawList();
  const float scale = ImGui::GetIO().DisplayFramebufferScale.x;
  const std::vector<Rect> rects = tile_rects(area, call.participants.size());
  // The backgrounds first, one clear after another: a software renderer finishes what was
  // drawn before each clear that follows other shapes, so clears between shapes cost far more.
  std::vector<Pixels> cleared(rects.size());
  for (std::size_t k = 0; k < rects.size(); ++k) {
    const Rect r = rects[k];
    if (r.width() <= 0 || r.height() <= 0) continue;
    const Rect f = fill_rect(r);
    host::fill_opaque(painter, f.left, f.top, f.right, f.bottom, colour::field.r, colour::field.g, colour::field.b);
    cleared[k] = cleared_pixels(f, scale);
  }
  for (std::size_t k = 0; k < rects.size(); ++k) {
    const Rect r = rects[k];
    if (r.width() <= 0 || r.height() <= 0) continue;
    const float size = std::clamp(std::min(r.width(), 1.4f * r.height()) * 0.22f, 52.0f, 112.0f);
    float speaking = 0.0f;
    if (k == 0) {
      painter->PushClipRect(r.min(), r.max(), true);
      own_tile(app, call, painter, r, size + 120.0f, cleared[k], scale);
    } else {
      // A person's tile paints up to 2 points around it (a long name, a slider
      // wider than a narrow tile).
      painter->PushClipRect({r.left - 2.0f, r.top - 2.0f}, {r.right + 2.0f, r.bottom + 2.0f}, true);
      const TileEdges edges{.clip = painter->_ClipRectStack.back(), .cleared = cleared[k], .scale = scale};
      if (k + 1 < rects.size() && rects[k + 1].top == r.top) {
        // What reaches into the next tile on the row is cut where its background starts,
        // as that clear used to come later and cover it. The clip's columns as the renderer
        // takes them: from the whole pixel at its left, as many as the whole pixels of its
        // width.
        const ImVec4 c = edges.clip;
        const float left = std::trunc(c.x * scale);
        const float end =
            std::min(left + std::trunc(c.z * scale - c.x * scale), static_cast<float>(cleared[k + 1].left));
        painter->PopClipRect();
        painter->PushClipRect({(left + 0.25f) / scale, c.y}, {(end + 0.5f) / scale, c.w});
      }
      speaking = person_tile(app, call, call.participants[k - 1], painter, r, size + 120.0f, edges, out);
    }
    painter->PopClipRect();
    outside_border(painter, r, 1.0f, opaque(colour::line));
    // 4. The green ring, fading with the speaking animation.
    if (speaking > 0.02f) ring(painter, r, with_opacity(colour::good, std::clamp(speaking, 0.0f, 1.0f)), scale);
  }
}

}  // namespace vokari::ui
