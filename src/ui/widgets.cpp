#include "src/ui/widgets.h"

#include <imgui_internal.h>

#include <algorithm>
#include <cmath>
#include <cstdio>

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

void tooltip(const ButtonResponse& r, std::string_view text) {
  if (!r.hovered || !r.enabled || text.empty()) return;
  ImGui::BeginTooltip();
  ImGui::TextUnformatted(text.data(), text.data() + text.size());
  ImGui::EndTooltip();
}

ImU32 rgb(float r, float g, float b) { return IM_COL32(channel(r), channel(g), channel(b), 255); }

bool painter_visible() { return ImGui::GetStyle().Alpha > 0.0f; }

}  // namespace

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
  painter->AddRectFilled({c.x - hw, c.y - hh}, {c.x + hw, c.y + hh}, background, 6.0f);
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
  tooltip(r, tip);
  if (!painter_visible()) return r;
  ImDrawList* painter = ImGui::GetWindowDrawList();
  if ((background >> IM_COL32_A_SHIFT) != 0) painter->AddRectFilled(rect.min(), rect.max(), background, 6.0f);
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
    tooltip(r, tip);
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
  ImFont* f = medium_font(host::kLargeBake);  // one large bake, scaled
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

void device_choice_list(std::string_view default_label, const std::optional<std::string>& current,
                        std::span<const DeviceEntry> devices, std::optional<std::optional<std::string>>& output) {
  ImGui::PushID("lista");
  auto entry = [](int index, std::string_view text, bool selected) {
    ImGui::PushID(index);
    // The entry's label is empty; its text is drawn plainly over it.
    const ImVec2 pos = ImGui::GetCursorScreenPos();
    const bool chosen = ImGui::Selectable("##e", selected);
    ImDrawList* painter = ImGui::GetWindowDrawList();
    const float size = ImGui::GetFontSize();
    draw_outside_text(painter, ImGui::GetFont(), size, pos, ImGui::GetColorU32(ImGuiCol_Text), text, clip_of(painter));
    ImGui::PopID();
    return chosen;
  };
  if (entry(0, default_label, !current.has_value())) output = std::optional<std::string>();
  int index = 1;
  for (const auto& d : devices) {
    if (entry(index++, d.name, current && *current == d.id)) output = std::optional<std::string>(d.id);
  }
  ImGui::PopID();
}

}  // namespace vokari::ui
