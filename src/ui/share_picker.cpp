/*
 * Draws the panel where the user picks a screen, a window or only sound to share, and turns that
 * choice into commands for the engine. draw_share_picker runs once a frame: it refreshes the level
 * graphs and drops stale choices first, then draws the tab's content and the bottom bar through
 * Frame, whose methods write to the lasting PickerState. A double click or the share button only
 * raises a flag; after drawing, share_choice compares the choice with what is already running and
 * queues just the differences. Textures stay in PickerState between frames until
 * release_share_picker hands them back to the store.
 */
#include "src/ui/share_picker.h"

#include <imgui.h>
#include <imgui_internal.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <set>

#include "src/ui/call_text.h"
#include "src/ui/remote_view.h"
#include "src/ui/text.h"
#include "src/ui/tiles.h"
#include "utils/utf8.h"

namespace vokari::ui {

namespace {

using engine::AudioApp;
using engine::PickerPreview;
using engine::PreviewKey;
using engine::SharedAudioMode;
using engine::ShareSource;

// No thumbnail the preview threads make is wider than a screen's.
constexpr std::uint32_t kWidestThumbnail = 1440;
// The picker's level graphs take 70 × 0.25 samples a second, as the tiles' do.
static_assert(kLevelSamplesPerSecond == 70.0f * 0.25f);
// Window titles in a tooltip: one line, at most this wide.
constexpr float kTooltipWidth = 640.0f;

constexpr Rgb kLine = colour::line;

// In the order of PickerTab's values: tabs() casts the index of a text straight to the tab, so the
// two must change together.
constexpr std::array<std::string_view, 3> kTabTexts = {"Pantalla", "Ventana", "Solo audio"};

ImFont* plain(float size) { return font(host::Family::Regular, size); }

// Our own colours fade with the toolkit's disabled state, as its widgets do.
ImU32 tone(Rgb c) {
  // Colours handed straight to a draw list skip the style's alpha, which BeginDisabled lowers, so
  // it is put in by hand: an alpha of 0.6 gives 153 of 255.
  const float a = std::clamp(ImGui::GetStyle().Alpha, 0.0f, 1.0f);
  return IM_COL32(c.r, c.g, c.b, static_cast<int>(255.0f * a));
}

void hline(ImDrawList* painter, float left, float right, float y) {
  painter->AddRectFilled({left, y}, {right, y + 1.0f}, tone(kLine));
}

// Our own text centred on (cx, cy).
void text_centred(ImDrawList* painter, ImFont* f, float size, ImVec2 c, ImU32 colour, std::string_view text,
                  const ImVec4& clip = no_clip_rect()) {
  const float w = line_width(f, size, text);
  draw_text(painter, f, size, {c.x - w / 2, line_top(c.y, size)}, colour, text, clip);
}

// One line of an outside text as a tooltip: cleaned, cut before layout and at a width.
void outside_tooltip(Rect area, std::string_view text) {
  // The byte cut can fall inside a character, so cleaning comes after it. `clean` owns the bytes
  // that `line` views and has to live until the tooltip is shown.
  const std::string clean = clean_utf8(text.substr(0, kMaxLineBytes));
  std::string_view line = std::string_view(clean).substr(0, clean.find('\n'));
  ImFont* f = ImGui::GetFont();
  line = fit_prefix(f, ImGui::GetFontSize(), line, kTooltipWidth);
  show_tooltip(area, line);
}

// The first `n` characters of valid UTF-8 `text`.
std::string_view first_characters(std::string_view text, std::size_t n) {
  // Steps by whole sequences, so a character is never split: with n = 2, "é1x" gives the three
  // bytes of "é1". Text shorter than `n` characters comes back whole.
  std::size_t i = 0;
  for (std::size_t k = 0; k < n && i < text.size(); ++k) {
    const Utf8Sequence seq = utf8_sequence_at(text, i);
    // A length of zero still moves on by one byte, or a bad byte would be counted again and again
    // without getting past it.
    i += seq.length > 0 ? seq.length : 1;
  }
  return text.substr(0, std::min(i, text.size()));
}

// The kind is compared along with the id, so a screen and a window with the same number stay
// apart. The pointer leads into the caller's list and is good only as long as that list; null
// means the source is gone.
const ShareSource* find_source(std::span<const ShareSource> sources, bool is_window, std::uint64_t id) {
  for (const ShareSource& s : sources) {
    if (s.is_window == is_window && s.id == id) return &s;
  }
  return nullptr;
}

// The shared-audio mode and process id a tab's sound choice stands for.
std::pair<SharedAudioMode, std::uint32_t> audio_for(PickerTab tab, PickerAudio choice, const ShareSource* window) {
  // The process id matters only for OneProgram and is 0 otherwise. ThisWindow needs the Window
  // tab, a source and a known process; without one of them it becomes all the sound but our own,
  // the same as AllSound.
  switch (choice.kind) {
    case PickerAudio::None: return {SharedAudioMode::None, 0};
    case PickerAudio::AllSound: return {SharedAudioMode::AllButThis, 0};
    case PickerAudio::ThisWindow:
      if (tab == PickerTab::Window && window != nullptr && window->pid != 0)
        return {SharedAudioMode::OneProgram, window->pid};
      return {SharedAudioMode::AllButThis, 0};
    case PickerAudio::App: return {SharedAudioMode::OneProgram, choice.pid};
  }
  return {SharedAudioMode::None, 0};
}

// Process ids count only when both modes are OneProgram, so a leftover id under another mode
// doesn't pass for a change and cause a needless command.
bool same_audio(SharedAudioMode a, std::uint32_t a_pid, SharedAudioMode b, std::uint32_t b_pid) {
  if (a != b) return false;
  return a != SharedAudioMode::OneProgram || a_pid == b_pid;
}

// Held to 0..1 because the result is used as a mixing weight for colours.
float smooth(AnimationStore& store, ImGuiID id, float target, float rate) {
  return std::clamp(hover_animation(store, id, target, rate), 0.0f, 1.0f);
}

// Hashed from the current window's "picker" id. The flag adds one more byte, so the grids of
// screens and of windows get different ids and each keeps its own scroll position.
ImGuiID area_id(std::string_view word, std::optional<bool> flag = std::nullopt) {
  ImGuiID id = ImHashStr(word.data(), word.size(), ImGui::GetID("picker"));
  if (flag) {
    const std::uint8_t b = *flag ? 1 : 0;
    id = ImHashData(&b, 1, id);
  }
  return id;
}

// A scroll area at `rect` whose content is `height` high; `draw` gets the content's
// top-left on the screen (scrolling included).
template <typename Draw>
void scroll_area(ImGuiID id, Rect rect, float height, Draw&& draw) {
  ImGui::SetCursorScreenPos(rect.min());
  ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, {0, 0});
  ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, {0, 0});
  // ImGui reads a child size of zero or less as a share of the space left, so a collapsed area is
  // held to one pixel instead.
  const ImVec2 size{std::max(1.0f, rect.width()), std::max(1.0f, rect.height())};
  if (ImGui::BeginChild(id, size, false, ImGuiWindowFlags_NoBackground)) {
    const ImVec2 origin = ImGui::GetCursorScreenPos();
    draw(origin);
    // `draw` places its items at absolute positions and may leave the cursor anywhere. Going back
    // to the origin and laying one Dummy of the full height gives the child its scroll range.
    ImGui::SetCursorScreenPos(origin);
    ImGui::Dummy({1.0f, std::max(1.0f, height)});
  }
  // EndChild is due even when BeginChild returned false; only the content is skipped then. The pop
  // matches the two pushes above.
  ImGui::EndChild();
  ImGui::PopStyleVar(2);
}

// The working data of one draw_share_picker call: references to the caller's records, the panel's
// edges and the share request. Nothing here outlives the frame; whatever must last goes into
// `app.picker`.
struct Frame {
  Frame(PickerApp& a, const PickerInput& i, std::vector<engine::CallCommand>& o) : app(a), in(i), out(o) {}
  PickerApp& app;
  const PickerInput& in;
  std::vector<engine::CallCommand>& out;
  ImDrawList* painter = nullptr;
  float left = 0, top = 0, right = 0, bottom = 0;
  Rect content;
  bool share_now = false;

  PickerState& picker() { return app.picker; }
  // Each tab has its own sound choice, found by the tab's number, so changing tabs brings back
  // what was chosen there.
  PickerAudio& audio() { return app.picker.audio[static_cast<std::size_t>(app.picker.tab)]; }

  // Marks the picker closed and tells the engine in one go; a change to only one of them would
  // leave the two disagreeing about whether it is open.
  void close() {
    picker().open = false;
    picker().apps_open = false;
    out.emplace_back(engine::command::SetPickerOpen{.open = false});
  }

  void tabs() {
    float x = left + 10.0f;
    ImFont* f = medium_font(14.0f);
    for (std::size_t i = 0; i < kTabTexts.size(); ++i) {
      const std::string_view text = kTabTexts[i];
      const float w = line_width(f, 14.0f, text) + 20.0f;
      const Rect r{x, top + 9.0f, x + w, top + 41.0f};
      const std::string key = "pestana " + std::string(text);
      // The area is registered before its background is painted, because the colours below depend
      // on this frame's hover.
      const ButtonResponse b = interactive_area(widget_id(key, {}), r);
      const bool selected = static_cast<std::size_t>(picker().tab) == i;
      if (selected) painter->AddRectFilled(r.min(), r.max(), tone(colour::active), 5.0f);
      const Rgb c = selected ? colour::text : b.hovered ? colour::soft_text : colour::muted_text;
      text_centred(painter, f, 14.0f, r.centre(), tone(c), text);
      if (b.clicked) {
        picker().tab = static_cast<PickerTab>(i);
        // The program list writes to the sound choice of the tab in view, so it doesn't stay open
        // across a change of tab.
        picker().apps_open = false;
      }
      x += w + 4.0f;
    }
  }

  void close_button() {
    const Rect r{right - 48.0f, top + 7.0f, right - 8.0f, top + 43.0f};
    if (icon_button(app.store, {.text = "cerrar-panel"}, r, glyph(GlyphName::Cross), "Cerrar (Esc)", false,
                    std::nullopt, 0)
            .clicked) {
      close();
    }
  }

  // Row 0 stands for all the sound and has key 0; the rest are the programs, keyed by process id.
  // The same keys index `levels`, where feed_picker_levels keeps the loudest program under 0, so a
  // row finds its graph by its key.
  void sound_list() {
    const std::size_t rows = in.apps.size() + 1;
    scroll_area(area_id("audio-solo"), content, 54.0f * static_cast<float>(rows), [&](ImVec2 origin) {
      ImDrawList* p = ImGui::GetWindowDrawList();
      for (std::size_t i = 0; i < rows; ++i) {
        const bool all = i == 0;
        const std::uint32_t key = all ? 0 : in.apps[i - 1].pid;
        const Rect row{origin.x, origin.y + 54.0f * static_cast<float>(i), origin.x + content.width(),
                       origin.y + 54.0f * static_cast<float>(i + 1)};
        const ImGuiID id = widget_id("fila", {.text = "", .number = key});
        const ButtonResponse b = interactive_area(id, row);
        const bool selected =
            all ? audio().kind == PickerAudio::AllSound : audio().kind == PickerAudio::App && audio().pid == key;
        const float h = smooth(app.store, id, b.hovered ? 1.0f : 0.0f, 24.0f);
        // A second animation under an id derived from the row's, so hover and selection fade apart
        // from each other.
        const float s = smooth(app.store, ImHashStr("sel", 3, id), selected ? 1.0f : 0.0f, 20.0f);
        auto lerp = [s](float a, float b2) { return a + (b2 - a) * s; };
        // Red goes from 28 at rest to 33 under the pointer, and to 43 when selected. At full
        // selection the hover part has no weight left, so a selected row doesn't change under the
        // pointer.
        const Rgb fill{channel(lerp(28 + 5 * h, 43)), channel(lerp(29 + 5 * h, 44)), channel(lerp(31 + 6 * h, 48))};
        p->AddRectFilled(row.min(), row.max(), tone(fill));
        p->AddRectFilled({row.left, row.bottom - 1.0f}, {row.right, row.bottom}, tone(kLine));
        const std::string_view label = all ? std::string_view("Todo el sonido de la PC") : in.apps[i - 1].name;
        // Clipped 280 from the row's left, short of the graph, which begins at 292.
        text_left(p, medium_font(14.0f), 14.0f, row.left + 16.0f, row.centre().y,
                  tone(selected ? colour::text : colour::soft_text), label,
                  {row.left, row.top, row.left + 280.0f, row.bottom});
        if (const auto it = picker().levels.find(key); it != picker().levels.end()) {
          draw_sparkline(it->second, p, {row.left + 292.0f, row.top + 8.0f, row.right - 16.0f, row.bottom - 8.0f}, 0);
        }
        if (b.clicked) audio() = all ? PickerAudio{PickerAudio::AllSound, 0} : PickerAudio{PickerAudio::App, key};
      }
    });
    // A chosen program that left the list falls back to all the sound.
    if (audio().kind == PickerAudio::App &&
        std::none_of(in.apps.begin(), in.apps.end(), [&](const AudioApp& a) { return a.pid == audio().pid; })) {
      // The rows are already drawn by now, so the highlight reaches the first row in the next
      // frame.
      audio() = {PickerAudio::AllSound, 0};
    }
  }

  // Lays out the sources of the tab's kind as cells, each an image with a 30 high caption. Choices
  // go to `picker().screen` or `picker().window`; keep_choices_valid has run before, so a chosen
  // id is still in the list.
  void grid() {
    const bool windows = picker().tab == PickerTab::Window;
    std::vector<const ShareSource*> cells;
    std::size_t screens = 0;
    for (const ShareSource& s : in.sources) {
      screens += s.is_window ? 0 : 1;
      if (s.is_window == windows) cells.push_back(&s);
    }
    if (cells.empty()) {
      // "No hay ventanas abiertas" needs proof that the list has arrived: some source is there,
      // but no window. With an empty list it still says "Buscando".
      const std::string_view text =
          windows && !in.sources.empty() ? std::string_view("No hay ventanas abiertas") : std::string_view("Buscando");
      text_centred(painter, plain(15.0f), 15.0f, content.centre(), tone(colour::muted_text), text);
      return;
    }
    // The previews of the cells, as the frame's view holds them.
    std::vector<std::pair<PreviewKey, std::shared_ptr<const PickerPreview>>> previews;
    for (const ShareSource* s : cells) {
      const auto it = app.call.previews.find({s->is_window, s->id});
      if (it != app.call.previews.end() && it->second) previews.emplace_back(it->first, it->second);
    }
    // Done before the cells are drawn, so a new preview shows in this same frame. The shared
    // pointers in `previews` keep the pixels alive during the upload. Without a store no texture
    // is made or changed.
    if (app.textures) update_picker_textures(*app.textures, picker().textures, previews);
    auto preview_of = [&](const ShareSource& s) -> const PickerPreview* {
      for (const auto& [k, p] : previews) {
        if (k.is_window == s.is_window && k.id == s.id) return p.get();
      }
      return nullptr;
    };

    const PickerGrid g = picker_grid(windows, content.width(), content.height(), screens, cells.size());
    scroll_area(area_id("rejilla", windows), content, g.scrolled_height, [&](ImVec2 origin) {
      ImDrawList* p = ImGui::GetWindowDrawList();
      for (std::size_t i = 0; i < cells.size(); ++i) {
        const ShareSource& s = *cells[i];
        const Rect img = picker_cell_rect(g, origin, i);
        // The caption belongs to the clickable cell, while picker_cell_rect gives the image alone.
        const Rect cell{img.left, img.top, img.right, img.bottom + 30.0f};
        // The letter keeps a window and a screen with the same number from sharing a widget id,
        // and with it their animations.
        const ImGuiID id = widget_id("celda", {.text = windows ? "v" : "p", .number = s.id});
        const ButtonResponse b = interactive_area(id, cell);
        const std::optional<std::uint64_t>& chosen = windows ? picker().window : picker().screen;
        // An empty choice equals no id, so no cell is selected then.
        const bool selected = chosen == s.id;
        const float sel = hover_animation(app.store, ImHashStr("sel", 3, id), selected ? 1.0f : 0.0f, 20.0f);
        const float hov = hover_animation(app.store, id, b.hovered ? 1.0f : 0.0f, 24.0f);

        p->AddRectFilled(img.min(), img.max(), tone({0, 0, 0}), 4.0f);
        const auto t = picker().textures.find({s.is_window, s.id});
        // The black ground is already painted, so a source without a texture stays black, and a
        // minimised one says so. An image of another shape is fitted inside and the ground shows
        // around it.
        if (t != picker().textures.end() && t->second.texture != 0) {
          const Rect fitted = fit_image(img, t->second.width, t->second.height);
          p->AddImage(reinterpret_cast<ImTextureID>(static_cast<std::intptr_t>(t->second.texture)), fitted.min(),
                      fitted.max(), {0, 0}, {1, 1}, tone(colour::white));
        } else if (s.minimised) {
          text_centred(p, medium_font(13.0f), 13.0f, img.centre(), tone(colour::muted_text), "Minimizada");
        }
        if (sel > 0.02f) {
          // Selection takes the border over from hover once above 0.02. At k = 1 the colour is
          // 241, 241, 242 and the line is 2 thick, against 1 for hover.
          const float k = std::min(sel, 1.0f);
          p->AddRect(img.min(), img.max(), tone({channel(51 + 190 * k), channel(52 + 189 * k), channel(57 + 185 * k)}),
                     4.0f, 0, k + 1.0f);
        } else {
          const float k = std::clamp(hov, 0.0f, 1.0f);
          p->AddRect(img.min(), img.max(), tone({channel(51 + 97 * k), channel(52 + 98 * k), channel(57 + 99 * k)}),
                     4.0f, 0, 1.0f);
        }

        const float strip = img.bottom + 15.0f + 2.0f;
        const ImVec4 clip{cell.left + 2.0f, cell.top, cell.right - 2.0f, cell.bottom};
        ImFont* f = medium_font(13.0f);
        text_left(p, f, 13.0f, cell.left + 2.0f, strip, tone(selected ? colour::text : colour::soft_text), s.label,
                  clip);
        if (!windows) {
          if (const PickerPreview* pv = preview_of(s); pv != nullptr && pv->source_width > 0 && pv->source_height > 0) {
            // The source's own size, not the thumbnail's, joined by the two UTF-8 bytes of the
            // multiplication sign.
            const std::string size = std::to_string(pv->source_width) + "\xC3\x97" + std::to_string(pv->source_height);
            // Measures the name with the same byte limit and cleaning, at most a cell wide, so the
            // size can follow it. After a long name the size starts at or past the cell's edge and
            // the clip cuts it off.
            const float lw = line_width(f, 13.0f, clean_utf8(s.label.substr(0, kMaxLineBytes)), cell.width());
            draw_text(p, plain(12.0f), 12.0f, {cell.left + lw + 10.0f, line_top(strip, 12.0f)},
                      tone(colour::muted_text), size, clip);
          }
        }
        if (b.hovered && windows) outside_tooltip(cell, s.label);
        if (b.clicked) {
          (windows ? picker().window : picker().screen) = s.id;
          // The first click of a pair has already chosen the source. Only the flag is set here:
          // the commands wait until the whole panel is drawn.
          if (b.click_count == 2) share_now = true;
        }
      }
    });
  }

  // The sound choice and the image quality of the Screen and Window tabs.
  void image_bar(float cy) {
    const bool windows = picker().tab == PickerTab::Window;
    text_left(painter, plain(13.0f), 13.0f, left + 16.0f, cy, tone(colour::muted_text), "Audio");
    const std::string app_label = app_option_label(picker(), audio());
    std::vector<std::string_view> labels;
    std::size_t shown = 0;
    if (windows) {
      labels = {"Sin audio", "Esta ventana", "Todo el sonido", app_label};
      // Maps the choice's kind, by its number, to its place among the labels, which run in another
      // order: AllSound is the third option here and ThisWindow the second. A new or moved kind
      // needs both tables changed.
      constexpr std::array<std::size_t, 4> kIndex = {0, 2, 1, 3};
      shown = kIndex[audio().kind];
    } else {
      labels = {"Sin audio", "Todo el sonido", app_label};
      constexpr std::array<std::size_t, 4> kIndex = {0, 1, 1, 2};
      shown = kIndex[audio().kind];
    }
    const float sl = left + 60.0f;
    const Rect sel{sl, cy - 17.0f, sl + 112.0f * static_cast<float>(labels.size()), cy + 17.0f};
    const auto [picked, index] = option_selector(app.store, windows ? "audio-v" : "audio-p", sel, labels, shown);
    if (picked) {
      // The last option doesn't choose anything itself: it opens or closes the program list, and
      // the sound changes only when a row there is clicked. It is also why the index below stays
      // inside kScreen and kWindow.
      if (index + 1 == labels.size()) {
        picker().apps_open = !picker().apps_open;
      } else {
        static constexpr std::array<PickerAudio::Kind, 2> kScreen = {PickerAudio::None, PickerAudio::AllSound};
        static constexpr std::array<PickerAudio::Kind, 3> kWindow = {PickerAudio::None, PickerAudio::ThisWindow,
                                                                     PickerAudio::AllSound};
        audio() = {windows ? kWindow[index] : kScreen[index], 0};
        picker().apps_open = false;
      }
    }
    if (picker().apps_open) apps_popup(sel);

    // The image quality with its label, where both fit beside the share button.
    const Rect q{sel.right + 74.0f, cy - 17.0f, sel.right + 74.0f + 270.0f, cy + 17.0f};
    // With four options the sound selector ends at left + 508 and this one at left + 852, so the
    // Window tab shows it only in a panel wider than 1002. The Screen tab, with three options,
    // needs more than 890.
    if (right - q.right > 150.0f) {
      text_left(painter, plain(13.0f), 13.0f, sel.right + 22.0f, cy, tone(colour::muted_text), "Imagen");
      static constexpr std::array<std::string_view, 3> kQualities = {"Automática", "Nitidez", "Fluidez"};
      // A stored quality above 2 is shown as the last option rather than as an index outside the
      // three texts.
      const auto [changed, quality] =
          option_selector(app.store, "calidad", q, kQualities, std::min<std::size_t>(app.quality, 2));
      if (changed && quality != app.quality) {
        // The record changes first, because both the saving and the command go by the new value.
        app.quality = static_cast<std::uint32_t>(quality);
        if (app.save_settings) app.save_settings();
        out.emplace_back(engine::command::SetShareQuality{app.quality});
      }
    }
  }

  // The list of programs playing sound, above the selector, over everything else.
  void apps_popup(const Rect& sel) {
    // Ten rows at most, and the height of one even when empty, for the message. The box is 32 per
    // row plus 4 above and below, so three programs make it 104 high, ending 8 above the selector.
    const std::size_t rows = std::min<std::size_t>(in.apps.size(), 10);
    const float n = static_cast<float>(std::max<std::size_t>(rows, 1));
    const Rect box{sel.right - 280.0f, sel.top - 16.0f - 32.0f * n, sel.right, sel.top - 8.0f};
    ImGui::SetNextWindowPos(box.min());
    ImGui::SetNextWindowSize({box.width(), box.height()});
    ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, {0, 0});
    ImGui::PushStyleVar(ImGuiStyleVar_WindowBorderSize, 0.0f);
    const ImGuiWindowFlags flags = ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoSavedSettings |
                                   ImGuiWindowFlags_NoMove | ImGuiWindowFlags_NoBackground | ImGuiWindowFlags_NoNav |
                                   ImGuiWindowFlags_NoFocusOnAppearing;
    if (ImGui::Begin("apps", nullptr, flags)) {
      // Being a window of its own, the list isn't clipped by the panel; it is raised each frame so
      // that nothing drawn in other windows covers it.
      ImGui::BringWindowToDisplayFront(ImGui::GetCurrentWindow());
      ImDrawList* p = ImGui::GetWindowDrawList();
      p->AddRectFilled(box.min(), box.max(), tone(colour::raised), 6.0f);
      p->AddRect(box.min(), box.max(), tone({71, 73, 79}), 6.0f, 0, 1.0f);
      if (rows == 0) {
        text_centred(p, plain(13.0f), 13.0f, box.centre(), tone(colour::muted_text), "Ninguna app tiene audio");
      }
      for (std::size_t i = 0; i < rows; ++i) {
        const AudioApp& a = in.apps[i];
        const Rect row{box.left + 4.0f, box.top + 4.0f + 32.0f * static_cast<float>(i), box.left + 276.0f,
                       box.top + 36.0f + 32.0f * static_cast<float>(i)};
        const ButtonResponse b = interactive_area(widget_id("app", {.text = "", .number = a.pid}), row);
        if (b.hovered) p->AddRectFilled(row.min(), row.max(), tone(colour::active), 5.0f);
        text_left(p, plain(13.5f), 13.5f, row.left + 10.0f, row.centre().y, tone(colour::text), a.name,
                  {row.left, row.top, row.right, row.bottom});
        if (b.clicked) {
          audio() = {PickerAudio::App, a.pid};
          picker().apps_open = false;
        }
      }
    }
    // End is due whatever Begin returned, and the pop matches the two style pushes.
    ImGui::End();
    ImGui::PopStyleVar(2);
  }

  void share_button(float cy) {
    const Rect r{right - 164.0f, cy - 20.0f, right - 16.0f, cy + 20.0f};
    // The sound-only tab needs no source, so its button can be pressed at once. The other two get
    // a plain box with a hint, which takes no clicks, until something is chosen.
    const bool nothing = (picker().tab == PickerTab::Screen && !picker().screen) ||
                         (picker().tab == PickerTab::Window && !picker().window);
    if (nothing) {
      painter->AddRectFilled(r.min(), r.max(), tone(colour::field), 6.0f);
      text_centred(painter, medium_font(13.0f), 13.0f, r.centre(), tone(colour::muted_text), "Elige una ventana");
      return;
    }
    if (text_button(app.store, {.text = "confirmar"}, r, &glyph(GlyphName::Screen), kShareLabel, ButtonStyle::Light)
            .clicked) {
      share_now = true;
    }
  }
};

}  // namespace

// Works out the grid from the content's size alone, without drawing. At least one column comes out
// in both branches, which the divisions here and in picker_cell_rect rely on.
PickerGrid picker_grid(bool windows, float content_width, float content_height, std::size_t screens,
                       std::size_t cells) {
  PickerGrid g;
  const float W = content_width - 32.0f, H = content_height;
  if (windows) {
    // As many columns as fit with cells of 250 or more and gaps of 14. A content width of 1000
    // leaves 968: 982 / 264 is 3.7, so 3 columns, each (968 − 28) / 3 = 313.3 wide.
    g.columns = static_cast<std::size_t>(std::max(1.0f, std::floor((W + 14.0f) / 264.0f)));
    g.cell_width = (W - 14.0f * static_cast<float>(g.columns - 1)) / static_cast<float>(g.columns);
  } else {
    g.columns = screens == 0 ? 1 : std::min<std::size_t>(screens, 3);
    // Up to three screens share one row. The second bound keeps a 16:9 image, its caption and the
    // margins within the height: at 500 high the image is at most 438, and the row's 498 needs no
    // scrolling.
    g.cell_width = std::min((W - 14.0f * static_cast<float>(g.columns - 1)) / static_cast<float>(g.columns),
                            (H - 32.0f - 30.0f) * 16.0f / 9.0f);
  }
  g.image_height = g.cell_width * 9.0f / 16.0f;
  // Rounded up, so that 7 cells in 3 columns take 3 rows.
  const std::size_t rows = (cells + g.columns - 1) / g.columns;
  g.scrolled_height = static_cast<float>(rows) * (g.image_height + 30.0f + 14.0f) + 16.0f;
  return g;
}

// Counts row by row: with 3 columns, cell 4 is in column 1 of row 1. `origin` already includes the
// scrolling, so the result is in screen coordinates.
Rect picker_cell_rect(const PickerGrid& g, ImVec2 origin, std::size_t i) {
  const auto column = static_cast<float>(i % g.columns), row = static_cast<float>(i / g.columns);
  const float x = origin.x + 16.0f + (g.cell_width + 14.0f) * column;
  const float y = origin.y + 16.0f + (g.image_height + 30.0f + 14.0f) * row;
  return {x, y, x + g.cell_width, y + g.image_height};
}

// Guards the upload: neither side may be zero or over its limit, and the buffer must hold four
// bytes for each pixel, 230400 for 320 × 180. A longer buffer passes, as the upload takes only the
// part it needs.
bool usable_preview(const PickerPreview& preview, std::uint32_t max_size) {
  const std::uint32_t w = preview.width, h = preview.height;
  if (w == 0 || h == 0 || w > kWidestThumbnail || h > max_size) return false;
  // Both sides are bounded, so the product cannot overflow.
  return preview.pixels.size() >= std::size_t{w} * h * 4;
}

// Brings the textures up to the previews' versions. A preview that can't be used, or a texture
// that can't be made, leaves the old image and its version in place, so the next frame tries
// again. Entries without a preview in the list are left as they are.
void update_picker_textures(TextureStore& store, std::map<PreviewKey, PickerTexture>& textures,
                            std::span<const std::pair<PreviewKey, std::shared_ptr<const PickerPreview>>> previews) {
  for (const auto& [key, preview] : previews) {
    if (!preview) continue;
    auto it = textures.find(key);
    if (it != textures.end() && it->second.version == preview->version) continue;
    if (!usable_preview(*preview, store.max_size())) continue;
    const std::span<const std::uint8_t> rgba(preview->pixels.data(), std::size_t{preview->width} * preview->height * 4);
    if (it != textures.end() && it->second.texture != 0 && it->second.width == preview->width &&
        it->second.height == preview->height) {
      // At the same size the texture is rewritten in place and keeps its handle, which avoids
      // making a new one for each new picture.
      store.replace(it->second.texture, preview->width, preview->height, rgba, false);
      it->second.version = preview->version;
      continue;
    }
    const std::uint32_t made = store.create(preview->width, preview->height, rgba, false);
    if (made == 0) continue;
    // The old texture goes only after the new one exists, so a failure doesn't leave the cell
    // without an image. It must go before the entry is overwritten, or its handle would be lost.
    if (it != textures.end() && it->second.texture != 0) store.release(it->second.texture);
    textures[key] = {made, preview->width, preview->height, preview->version};
  }
}

void release_picker_textures(TextureStore& store, std::map<PreviewKey, PickerTexture>& textures) {
  for (const auto& [key, t] : textures) {
    if (t.texture != 0) store.release(t.texture);
  }
  textures.clear();
}

// Adds this frame's levels to the histories. Key 0 gets the loudest program, not the sum, and
// takes part even when the list is empty. Names are kept after a program leaves, so
// app_option_label can still show them.
void feed_picker_levels(PickerState& picker, std::span<const AudioApp> apps, float frame_dt) {
  std::set<std::uint32_t> touched;
  float loudest = 0;
  for (const AudioApp& a : apps) {
    picker.app_names[a.pid] = clean_utf8(a.name.substr(0, kMaxLineBytes));
    LevelHistory& h = picker.levels[a.pid];
    h.collecting.second = std::max(h.collecting.second, a.level);
    loudest = std::max(loudest, a.level);
    touched.insert(a.pid);
  }
  LevelHistory& all = picker.levels[0];
  all.collecting.second = std::max(all.collecting.second, loudest);
  touched.insert(0);
  // Goes through the set rather than the list, so a process id that comes up twice moves its graph
  // on only once per frame.
  for (const std::uint32_t key : touched) update_level(picker.levels[key], 0, 0, frame_dt);
}

// A missing or vanished screen is replaced by the first in the list, so the Screen tab has a
// choice as soon as there is a screen. A vanished window is only cleared: putting another in its
// place could share something the user didn't pick.
void keep_choices_valid(PickerState& picker, std::span<const ShareSource> sources) {
  if (!picker.screen || !find_source(sources, false, *picker.screen)) {
    picker.screen.reset();
    for (const ShareSource& s : sources) {
      if (!s.is_window) {
        picker.screen = s.id;
        break;
      }
    }
  }
  if (picker.window && !find_source(sources, true, *picker.window)) picker.window.reset();
}

CurrentShare read_current_share(const engine::SharedCallState& call) {
  return {call.current_share, call.shared_audio_mode, call.shared_audio_pid};
}

// Queues what separates the running share from the choice, then closes the picker. False means
// that no valid source was chosen; nothing has been queued or changed then. Picking new sound for
// a window already shared sends only SetShareAudio and SetPickerOpen.
bool share_choice(PickerState& picker, std::span<const ShareSource> sources, const CurrentShare& current,
                  std::vector<engine::CallCommand>& out) {
  using namespace engine::command;
  const PickerTab tab = picker.tab;
  const ShareSource* source = nullptr;
  if (tab != PickerTab::AudioOnly) {
    const std::optional<std::uint64_t>& chosen = tab == PickerTab::Window ? picker.window : picker.screen;
    if (!chosen) return false;
    source = find_source(sources, tab == PickerTab::Window, *chosen);
    if (source == nullptr) return false;
  }
  const auto [mode, pid] = audio_for(tab, picker.audio[static_cast<std::size_t>(tab)], source);
  if (source != nullptr) {
    // A source that is already running isn't started again, so changing only its sound doesn't
    // interrupt the image.
    const bool running =
        current.image && current.image->is_window == source->is_window && current.image->id == source->id;
    if (!running) {
      engine::ShareChoice choice = *source;
      choice.is_window = tab == PickerTab::Window;
      out.emplace_back(StartShare{choice});
    }
  } else if (current.image) {
    // Sound only, while an image is running: StartShare goes out without a source. With no image
    // there is nothing to send.
    out.emplace_back(StartShare{std::nullopt});
  }
  if (!same_audio(mode, pid, current.mode, current.pid)) out.emplace_back(SetShareAudio{mode, pid});
  picker.open = false;
  picker.apps_open = false;
  out.emplace_back(SetPickerOpen{.open = false});
  return true;
}

std::string app_option_label(const PickerState& picker, PickerAudio choice) {
  if (choice.kind == PickerAudio::App) {
    if (const auto it = picker.app_names.find(choice.pid); it != picker.app_names.end()) {
      // Cut by characters, not bytes, so an accented letter at the limit stays whole. A program
      // whose name was never seen gets the general text below.
      return std::string(first_characters(it->second, 14));
    }
  }
  return "Una app";
}

// The order matters: names, levels and choices are brought up to date before the content and the
// bar read them, and the share itself comes last, because it closes the picker. The clip and the
// disabled state must each be ended before returning.
void draw_share_picker(PickerApp& app, const PickerInput& in, std::vector<engine::CallCommand>& out) {
  Frame f{app, in, out};
  f.painter = ImGui::GetWindowDrawList();
  f.left = in.layout.left;
  f.top = in.layout.top;
  f.right = in.layout.right;
  f.bottom = in.layout.bottom;
  PickerState& picker = app.picker;

  // 1. Clipped to the visible part; no input until the panel is mostly in.
  const Rect& bg = in.background;
  f.painter->PushClipRect(bg.min(), bg.max(), true);
  const bool disabled = !picker.open || in.progress < 0.6f;
  ImGui::BeginDisabled(disabled);

  // 2-5. Background, tabs, close button, the line under them.
  f.painter->AddRectFilled(bg.min(), bg.max(), opaque(colour::panel));
  hline(f.painter, bg.left, bg.right, bg.top);
  f.tabs();
  f.close_button();
  hline(f.painter, f.left, f.right, f.top + 50.0f);

  // 6. The preview threads look at the tab in view: the engine is told when it changes.
  if (const bool windows = picker.tab == PickerTab::Window; windows != picker.told_windows_tab) {
    // Sound only counts as "not windows": going there from Screen sends nothing, from Window it
    // sends false. Remembering what was told keeps this to one command per change.
    out.emplace_back(engine::command::SetPickerTab{.windows = windows});
    picker.told_windows_tab = windows;
  }

  // 7-8. Level graphs and valid choices.
  feed_picker_levels(picker, in.apps, in.frame_dt);
  // Runs before the grid and the button, so a window that has just closed loses its mark and the
  // button its action in this same frame.
  keep_choices_valid(picker, in.sources);

  // 9. The content.
  f.content = {f.left, f.top + 51.0f, f.right, f.bottom - 60.0f};
  if (picker.tab == PickerTab::AudioOnly) {
    f.sound_list();
  } else {
    f.grid();
  }

  // 10. The bottom bar.
  hline(f.painter, f.left, f.right, f.bottom - 60.0f);
  const float cy = f.bottom - 30.0f;
  if (picker.tab == PickerTab::AudioOnly) {
    text_left(f.painter, plain(13.0f), 13.0f, f.left + 16.0f, cy, tone(colour::muted_text), "Estéreo · hasta 510 kbps");
  } else {
    f.image_bar(cy);
  }
  f.share_button(cy);

  ImGui::EndDisabled();
  f.painter->PopClipRect();

  // The close button may have closed the picker earlier in this frame; checking `open` again keeps
  // a share from going out after that.
  if (f.share_now && picker.open) share_choice(picker, in.sources, read_current_share(app.call), out);
}

// Puts the panel in a child window of its own, without scrolling or background, since
// draw_share_picker paints into whichever window is current and the lists inside scroll by
// themselves.
void draw_share_picker_panel(PickerApp& app, const PickerInput& in, std::vector<engine::CallCommand>& out) {
  const Rect& bg = in.background;
  ImGui::SetCursorScreenPos(bg.min());
  ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, {0, 0});
  if (ImGui::BeginChild(
          "panel-compartir", {std::max(1.0f, bg.width()), std::max(1.0f, bg.height())}, false,
          ImGuiWindowFlags_NoScrollbar | ImGuiWindowFlags_NoScrollWithMouse | ImGuiWindowFlags_NoBackground)) {
    draw_share_picker(app, in, out);
  }
  ImGui::EndChild();
  ImGui::PopStyleVar();
}

// Without a store the texture entries stay in the map, as their handles couldn't be given back;
// the level histories go in either case.
void release_share_picker(PickerState& picker, TextureStore* store) {
  if (store != nullptr) release_picker_textures(*store, picker.textures);
  picker.levels.clear();
  // If Window is still the tab in view, the next draw sees a difference and tells the engine
  // again.
  picker.told_windows_tab = false;  // as the record after the call
}

}  // namespace vokari::ui
