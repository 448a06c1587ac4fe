#pragma once
// The interface's own widgets, each drawn at a rectangle its caller computed (in points),
// registered with the toolkit as an interactive area so hovering, clicking, dragging,
// tooltips and the pointer shape work as usual. Every widget animates through one shared
// store; identities come from a fixed Spanish word and the caller's key bytes, never from
// outside text.

#include <imgui.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "src/ui/glyphs.h"
#include "src/ui/host/fonts.h"
#include "src/ui/palette.h"

namespace vokari::ui {

// The animation store: one value per widget identity, this frame's step and whether an
// animation still runs (the frame loop then asks for the next frame at once).
struct AnimationStore {
  std::unordered_map<ImGuiID, float> values;
  float frame_dt = 0;
  bool animating = false;
  // Something that changes at a pace of its own (a level meter that moves) asks for the
  // next frame after this long instead of at once; the shortest asked for holds.
  std::optional<std::chrono::milliseconds> paced;
  // A level that rests: the loop looks at it now and then without drawing, and draws
  // when it is no longer zero (it is read, not taken).
  const std::atomic<std::uint32_t>* watched_level = nullptr;
};

// Asks for the next frame after `after` (see `AnimationStore::paced`).
inline void ask_frame_after(AnimationStore& store, std::chrono::milliseconds after) {
  if (!store.paced || after < *store.paced) store.paced = after;
}

// Advances the identity's value towards `target` and returns it; the first time an
// identity is seen its value is the target.
float hover_animation(AnimationStore& store, ImGuiID id, float target, float rate);

enum class ButtonStyle : std::uint8_t { Light = 0, Dark = 1, Subtle = 2, Danger = 3 };

// What the toolkit reports for a widget's area this frame.
struct ButtonResponse {
  bool hovered = false;
  bool held = false;
  bool clicked = false;  // primary button, or the keyboard while focused
  int click_count = 0;   // 2 for a double click
  bool dragged = false;
  ImVec2 pointer{};
  bool enabled = true;
  bool activated() const { return clicked; }
};

struct Rect {
  float left = 0, top = 0, right = 0, bottom = 0;
  float width() const { return right - left; }
  float height() const { return bottom - top; }
  ImVec2 min() const { return {left, top}; }
  ImVec2 max() const { return {right, bottom}; }
  ImVec2 centre() const { return {(left + right) / 2, (top + bottom) / 2}; }
  bool contains(float x, float y) const { return x >= left && x < right && y >= top && y < bottom; }
};

// Tooltips: padded, and placed beside the area they explain rather than at the pointer,
// so that they cover neither it nor the buttons next to it. Below the area when there is
// room in `display`, else above it, else left or right of `keep_clear` (the area with the
// buttons around it), vertically centred on the area; the top-left corner for a tooltip
// of `size`.
inline const ImVec2 kTooltipPadding{8.0f, 5.0f};
ImVec2 tooltip_position(ImVec2 size, Rect area, Rect keep_clear, Rect display);
// Shows `text` as the tooltip of `area` this frame (one line, the current font).
void show_tooltip(Rect area, std::string_view text);
// While one lives, tooltips also keep clear of `group` (a row of buttons with no room above
// or below it, as in the sharing toolbar).
class TooltipKeepClear {
 public:
  explicit TooltipKeepClear(Rect group);
  ~TooltipKeepClear();
  TooltipKeepClear(const TooltipKeepClear&) = delete;
  TooltipKeepClear& operator=(const TooltipKeepClear&) = delete;

 private:
  std::optional<Rect> before_;
};

// A widget key: a text and, where there is one widget per person or per number, the
// person's 32-byte key or the number.
struct WidgetKey {
  std::string_view text;
  std::span<const std::uint8_t> person{};
  std::optional<std::uint64_t> number{};
};

// Registers `rect` as an interactive area with the identity `id` and reads the toolkit's
// response (a click is a primary press and release on it); `hand`: the pointer shows a
// hand while it hovers.
ButtonResponse interactive_area(ImGuiID id, Rect rect, bool hand = true);

// A filled rectangle with rounded corners, the same pixels as the toolkit's own, but with
// its inside cut into the corners' small fans and a few large triangles: the toolkit
// fans the whole shape out from one corner, long slivers that cost a software
// rasteriser several times their area.
void fill_rounded(ImDrawList* painter, ImVec2 min, ImVec2 max, ImU32 colour, float rounding, ImDrawFlags flags = 0);

// The identity of (`word`, `key`) in the current toolkit area.
ImGuiID widget_id(std::string_view word, const WidgetKey& key);

// The families as the screens choose them.
class Fonts {
 public:
  virtual ~Fonts() = default;
  virtual ImFont* get(host::Family family, float size) = 0;
};
// The families of a font set.
class AtlasFonts final : public Fonts {
 public:
  explicit AtlasFonts(host::FontSet& set) : set_(set) {}
  ImFont* get(host::Family family, float size) override { return set_.get(family, size); }

 private:
  host::FontSet& set_;
};
// The fonts of the running window (set by the frame).
void set_fonts(Fonts* fonts);
ImFont* font(host::Family family, float size);
inline ImFont* medium_font(float size) { return font(host::Family::Medium, size); }

ButtonResponse text_button(AnimationStore& store, const WidgetKey& key, Rect rect, const Glyph* glyph,
                           std::string_view label, ButtonStyle style);
ButtonResponse icon_button(AnimationStore& store, const WidgetKey& key, Rect rect, const Glyph& glyph,
                           std::string_view tooltip, bool active, std::optional<Rgb> tint, std::uint32_t badge);
std::pair<bool, float> volume_slider(AnimationStore& store, ImGuiID id, Rect rect, float value, float max, float def,
                                     float step);
bool toggle_switch(AnimationStore& store, std::string_view key, Rect rect, bool on);
std::pair<bool, std::size_t> option_selector(AnimationStore& store, std::string_view key, Rect rect,
                                             std::span<const std::string_view> labels, std::size_t selected);

void draw_avatar(ImDrawList* painter, Rect rect, std::string_view name, float letter_size);
// The name is fitted to and cut by `text_clip` (by default the painter's clip).
void draw_tile_placeholder(ImDrawList* painter, Rect rect, std::string_view name, std::string_view suffix,
                           const ImVec4* text_clip = nullptr);

// A level graph's history: at most 900 pairs, newest last, with the sample being
// collected and the fractional sample clock.
struct LevelHistory {
  std::vector<std::pair<float, float>> ring;
  std::pair<float, float> collecting{0, 0};
  float clock = 0;
  LevelHistory() { ring.reserve(1000); }
  void push(std::pair<float, float> sample) {
    if (ring.size() >= 900) ring.erase(ring.begin());
    ring.push_back(sample);
  }
};
// The half-height of a level in a graph `height` high.
float sparkline_half_height(float level, float height);
void draw_sparkline(const LevelHistory& history, ImDrawList* painter, Rect rect, float gap);
// One sample of a level graph as drawn: the bars span x − 2 .. x and cy − h .. cy + h; the
// second value's bar first, the first value's over it; a colour of 0 draws nothing.
struct SparklineBar {
  float x = 0;
  float second_h = 0;
  ImU32 second = 0;
  float first_h = 0;
  ImU32 first = 0;
};
// The bars `draw_sparkline` paints in `rect` (with its baseline and clip), newest first.
void sparkline_bars(const LevelHistory& history, Rect rect, float gap, std::vector<SparklineBar>& out);

struct DeviceEntry {
  std::string id;
  std::string name;
};
// The body of a device chooser's pop-up; writes the chosen device (none: the default).
// Rows are `device_list_row_height(font size)` high, the text `kDeviceRowPadding` below
// a row's top; the current row is filled with the selection's colour, the hovered one
// with `kHoveredLine`.
inline constexpr float kDeviceRowPadding = 5.0f;
// The border of a hovered or open widget (the line colour at rest).
inline constexpr Rgb kHoveredLine{71, 73, 79};
float device_list_row_height(float font_size);
void device_choice_list(std::string_view default_label, const std::optional<std::string>& current,
                        std::span<const DeviceEntry> devices, std::optional<std::optional<std::string>>& output);

// The label text of a volume slider's tooltip: value / default × 100 with no decimals and " %".
std::string percent_text(float value, float def);

}  // namespace vokari::ui
