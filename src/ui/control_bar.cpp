/*
 * Lays out and draws the call's control bar, and turns clicks on it into engine commands or into
 * changes of the window's own state. Fixed buttons take numbered slots counted from the right
 * edge; the leftmost reserved slot sets a free edge, which the optional pills then push further
 * left, and participant chips fill from the left up to whatever edge remains. That narrowing makes
 * the order of the drawing steps matter. Call state is read only: a click on mute or share appends
 * a command, and the button changes once the call state passed in says so. Side tab, full screen
 * and the share picker change at once through references, the picker being filled from the running
 * share as it opens.
 */
#include "src/ui/control_bar.h"

#include <imgui_internal.h>

#include <algorithm>
#include <cstdio>

#include "src/ui/annotations.h"
#include "src/ui/glyphs.h"
#include "src/ui/palette.h"
#include "src/ui/text.h"

namespace vokari::ui {

namespace {

using namespace engine::command;

// Offset of the first chip from the bar's left edge, just past the separator line at 88.5. The
// pills also measure their free room from here.
constexpr float kChipStart = 90;

// The n-th 38-point slot from the right edge leftwards, 3 points apart.
Rect slot(const Rect& bar, int n) {
  // 41 is the 38-point width plus the gap of 3. Slot 0 ends 6 points inside the bar, and slot 2
  // runs from bar.right - 126 to bar.right - 88.
  const float right = bar.right - 6 - 41.0f * static_cast<float>(n);
  return {right - 38, bar.top + 6, right, bar.bottom - 6};
}

// One non-zero entry is enough; which entry it is makes no difference to the bar.
bool any_granted(const engine::ParticipantRow& row) {
  return std::any_of(row.granted_to_me.begin(), row.granted_to_me.end(), [](std::uint8_t g) { return g != 0; });
}

// Top-left corner for text of this size centred on `mid`, raised one point as `line_top` does:
// size 12 around 26 starts at 19.
ImVec2 bar_centred(float x, float mid, float size) { return {x, mid - size / 2 - 1.0f}; }

}  // namespace

// A height of 1080, 29.97 frames and 4500 kbps give "1080p · 30 · 4.5 Mbps". Anything beyond the
// buffer would be cut, not overrun.
std::string figures_text(const engine::ParticipantRow& row) {
  char buffer[96];
  std::snprintf(buffer, sizeof buffer, "%up · %.0f · %.1f Mbps", row.video_height,
                static_cast<double>(row.received_fps), static_cast<double>(row.download_kbps) / 1000.0);
  return buffer;
}

ControlBarResult draw_control_bar(ControlBarApp& app, const ControlBarInput& in,
                                  std::vector<engine::CallCommand>& out) {
  // Filled as the bar is drawn: the rectangles of its widgets, the free edge left for the chips,
  // and the full screen wish only when its button was pressed.
  ControlBarResult result;
  ImDrawList* painter = ImGui::GetWindowDrawList();
  const Rect& bar = in.bar;
  const float yc = (bar.top + bar.bottom) / 2;
  auto note = [&](std::string word, Rect r) { result.items.push_back({std::move(word), r}); };
  const engine::ParticipantRow* shown = in.shown;
  // The pen button exists only while a remote screen is shown, so pen mode is ended here when that
  // screen goes; otherwise the user would have no button to leave it.
  if (shown == nullptr && app.control.pen_mode) set_pen_mode(app.control, false, out);

  // The user's key and the strokes' facts, from the frame's view.
  const engine::SharedCallState& call = *in.call;
  const engine::PersonKey own_key = call.own_key;
  // True when at least one stroke over the shown person's screen was drawn by the user. It decides
  // whether the button erasing only one's own strokes appears.
  bool mine_on_shown = false;
  if (shown != nullptr) {
    const StrokeList strokes = strokes_over(call, shown->key);
    for (std::size_t i = 0; i < strokes.size() && !mine_on_shown; ++i) mine_on_shown = strokes[i].drawer == own_key;
  }
  // Strokes lying over the user's own screen, whoever drew them; the opposite direction from
  // `mine_on_shown`.
  const bool own_strokes = !strokes_over(call, own_key).empty();

  // Left: microphone, share, a line.
  const Rect mic{bar.left + 6, bar.top + 6, bar.left + 44, bar.bottom - 6};
  note("mic2", mic);
  if (in.mic_open) {
    if (icon_button(app.store, {.text = "mic2"}, mic, glyph(GlyphName::Microphone), "Silenciar", false, std::nullopt, 0)
            .activated()) {
      out.emplace_back(ToggleMute{});
    }
  } else if (icon_button(app.store, {.text = "mic2"}, mic, glyph(GlyphName::MicrophoneOff), "Abrir micrófono", false,
                         colour::danger, 0)
                 .activated()) {
    // Both states send the same toggle and share one widget key; `in.mic_open` alone picks the
    // icon and colour.
    out.emplace_back(ToggleMute{});
  }
  const Rect share{bar.left + 46, bar.top + 6, bar.left + 84, bar.bottom - 6};
  if (in.sharing) {
    note("parar2", share);
    if (icon_button(app.store, {.text = "parar2"}, share, glyph(GlyphName::Screen), "Dejar de compartir", false,
                    colour::danger, 0)
            .activated()) {
      out.emplace_back(StopShare{});
    }
  } else {
    note("compartir2", share);
    if (icon_button(app.store, {.text = "compartir2"}, share, glyph(GlyphName::Screen), "Compartir", app.picker.open,
                    std::nullopt, 0)
            .activated()) {
      // Sharing does not start here: the press only opens or closes the picker, which is why the
      // button is drawn held while the picker is open.
      toggle_share_picker(app.picker, call, out);
    }
  }
  painter->AddLine({bar.left + 88.5f, bar.top + 12}, {bar.left + 88.5f, bar.bottom - 12}, opaque(colour::line), 1.0f);

  // Right: settings, the annotation buttons, then the fixed group.
  const Rect settings = slot(bar, 2);
  note("ajustes2", settings);
  if (icon_button(app.store, {.text = "ajustes2"}, settings, glyph(GlyphName::Gear), "Ajustes", false, std::nullopt, 0)
          .activated()) {
    app.settings_page = 0;
    out.emplace_back(RefreshAudioSettings{});
  }
  // Highest slot number in use, counted from the right. It starts at the last button that is
  // present in every call and grows with the optional ones.
  int leftmost = 4;  // "Personas"
  if (shown != nullptr) {
    // Slot 7 stays reserved even when there is nothing to erase, so pills and chips don't jump
    // when the user's first stroke appears.
    leftmost = 7;  // "Pedir control", the pen and the erase-mine slot are reserved
    const Rect pen = slot(bar, 6);
    note("lapiz", pen);
    const bool on = app.control.pen_mode;
    if (icon_button(app.store, {.text = "lapiz"}, pen, glyph(GlyphName::Pen),
                    on ? "Dejar de anotar" : "Anotar sobre la pantalla", on,
                    on ? std::optional<Rgb>(ink_colour(own_key[0])) : std::nullopt, 0)
            .activated()) {
      set_pen_mode(app.control, !on, out);
    }
    if (mine_on_shown) {
      const Rect erase = slot(bar, 7);
      note("borrar", erase);
      if (icon_button(app.store, {.text = "borrar"}, erase, glyph(GlyphName::Eraser), "Borrar mis anotaciones", false,
                      std::nullopt, 0)
              .activated()) {
        // The owner names whose screen the strokes lie on, not who drew them; `all = false` limits
        // the erasing to the user's own.
        out.emplace_back(ClearAnnotations{.all = false, .owner = shown->key});
      }
    }
  }
  if (in.sharing && own_strokes) {
    // Beyond the three slots of a shown screen, or, with none shown, slot 6, which leaves slot 5
    // empty.
    const int n = shown != nullptr ? 8 : 6;
    leftmost = n;
    const Rect erase_all = slot(bar, n);
    note("borrar-todo", erase_all);
    if (icon_button(app.store, {.text = "borrar-todo"}, erase_all, glyph(GlyphName::Eraser),
                    "Borrar todas las anotaciones", false, std::nullopt, 0)
            .activated()) {
      out.emplace_back(ClearAnnotations{.all = true, .owner = own_key});
    }
  }
  // The right limit for everything flexible, 3 points left of the last reserved slot: bar.right -
  // 211 with slot 4, bar.right - 334 with slot 7. Each pill drawn below moves it further left.
  float x_free = slot(bar, leftmost).left - 3;

  const Rect hang_up = slot(bar, 0);
  note("colgar2", hang_up);
  if (icon_button(app.store, {.text = "colgar2"}, hang_up, glyph(GlyphName::Phone), "Colgar", false, colour::danger, 0)
          .activated()) {
    // The window's own call state is reset at the press, without waiting for the engine to report
    // the call's end.
    app.call_started_at.reset();
    app.picker.open = false;
    app.side_tab = 0;
    out.emplace_back(HangUp{});
  }
  const Rect full = slot(bar, 1);
  note("completa", full);
  if (icon_button(app.store, {.text = "completa"}, full, glyph(GlyphName::FullScreen), "Pantalla completa (F11)",
                  app.full_screen, std::nullopt, 0)
          .activated()) {
    app.full_screen = !app.full_screen;
    result.full_screen = app.full_screen;
  }
  const Rect chat = slot(bar, 3);
  note("chat2", chat);
  // Lines added since the user last saw the chat: length 12 with 9 seen gives 3. An open chat tab
  // counts as read, and a length below the seen mark gives 0 because the unsigned subtraction
  // would wrap to a huge number.
  const std::uint64_t unread = app.side_tab == 2 || in.chat_length < app.chat_seen ? 0 : in.chat_length - app.chat_seen;
  if (icon_button(app.store, {.text = "chat2"}, chat, glyph(GlyphName::Chat), "Chat", app.side_tab == 2, std::nullopt,
                  static_cast<std::uint32_t>(std::min<std::uint64_t>(unread, UINT32_MAX)))
          .activated()) {
    // One value holds the open tab, so opening the chat replaces another open tab, and pressing
    // again closes the panel.
    app.side_tab = app.side_tab == 2 ? 0 : 2;
  }
  const Rect people = slot(bar, 4);
  note("personas2", people);
  if (icon_button(app.store, {.text = "personas2"}, people, glyph(GlyphName::People), "Personas", app.side_tab == 1,
                  std::nullopt, 0)
          .activated()) {
    app.side_tab = app.side_tab == 1 ? 0 : 1;
  }

  if (shown != nullptr) {
    const Rect ask = slot(bar, 5);
    note("pedir", ask);
    // With control granted the button is only a status light and its press is ignored: control is
    // taken by clicking the image, as the tooltip says. Green means available, red means
    // controlling.
    if (any_granted(*shown)) {
      const bool on = app.control.controlling;
      icon_button(app.store, {.text = "pedir", .person = shown->key}, ask, glyph(GlyphName::Pointer),
                  on ? "Controlando: clic fuera para soltar" : "Clic en la imagen para controlar", false,
                  on ? colour::warm_red : colour::good, 0);
    } else if (shown->control_asked) {
      // Asked, no answer yet: shown held, and asking again sends nothing.
      icon_button(app.store, {.text = "pedir", .person = shown->key}, ask, glyph(GlyphName::Pointer), kControlAskedTip,
                  true, std::nullopt, 0);
    } else if (icon_button(app.store, {.text = "pedir", .person = shown->key}, ask, glyph(GlyphName::Pointer),
                           "Pedir control", false, std::nullopt, 0)
                   .activated()) {
      out.emplace_back(RequestControl{.person = shown->key});
    }

    // The pills, right to left.
    if (shown->video_width != 0 && x_free - (bar.left + kChipStart) > 560) {
      ImFont* mono = font(host::Family::Plex, 12);
      const std::string text = figures_text(*shown);
      const float width = line_width(mono, 12, text) + 18;
      const Rect pill{x_free - 6 - width, bar.top + 6, x_free - 6, bar.bottom - 6};
      note("cifra", pill);
      const ButtonResponse r = interactive_area(widget_id("cifra", {}), pill);
      if (r.hovered) painter->AddRectFilled(pill.min(), pill.max(), opaque(colour::raised), 6);
      draw_text(painter, mono, 12, bar_centred(pill.left + 9, yc, 12), opaque(colour::muted_text), text,
                {-1e9f, -1e9f, 1e9f, 1e9f});
      if (r.activated()) app.side_tab = app.side_tab == 3 ? 0 : 3;
      x_free = pill.left;
    }
    if (shown->sends_shared_audio) {
      ImFont* label_font = font(host::Family::Regular, 12.5f);
      // Measured after the figures pill has taken its share, so that pill can cost this one its
      // label. The speaker and the slider are drawn either way.
      const bool labelled = x_free - (bar.left + kChipStart) > 480;
      const std::string label = "Audio de " + clean_utf8(shown->name);
      const float lw = labelled ? std::min(line_width(label_font, 12.5f, label, 400), 400.0f) + 6 : 0;
      // 30 for the speaker, the label if any, then the 90-point slider with 6 points of margin.
      const float width = 30 + lw + 96;
      const Rect pill{x_free - 6 - width, bar.top + 6, x_free - 6, bar.bottom - 6};
      note("compartido", pill);
      painter->AddRectFilled(pill.min(), pill.max(), opaque(colour::raised), 6);
      const float xp = pill.left;
      const ImGuiID speaker_id = widget_id("compartido", {.text = {}, .person = shown->key});
      const Rect speaker{xp, bar.top + 6, xp + 30, bar.bottom - 6};
      const ButtonResponse r = interactive_area(speaker_id, speaker);
      // A small threshold rather than an exact zero, so a volume that is nearly nothing also
      // counts as silenced.
      const bool silent = shown->shared_volume <= 0.001f;
      if (silent) {
        draw_glyph(painter, glyph(GlyphName::SpeakerOff), {xp + 15, yc}, 0.75f, 1.275f, opaque(colour::warm_red));
      } else {
        // Fixed bar positions and half-heights: a drawn sound wave, not a live level.
        const float offsets[] = {-6, -3, 0, 3, 6}, halves[] = {1.5f, 3.75f, 6, 3, 1.5f};
        for (int i = 0; i < 5; ++i) {
          painter->AddLine({xp + 15 + offsets[i], yc - halves[i]}, {xp + 15 + offsets[i], yc + halves[i]},
                           opaque(colour::soft_text), 1.275f);
        }
      }
      if (r.hovered && r.enabled) show_tooltip(speaker, silent ? "Volver a oír" : "Silenciar lo compartido");
      // The earlier volume is not remembered: unmuting goes to full gain, even if the slider stood
      // at 0.4 before.
      if (r.activated()) out.emplace_back(SetSharedVolume{.person = shown->key, .gain = silent ? 1.0f : 0.0f});
      if (labelled) {
        draw_outside_text(painter, label_font, 12.5f, bar_centred(xp + 30, yc, 12.5f), opaque(colour::soft_text), label,
                          {xp + 30, bar.top, xp + 30 + lw, bar.bottom});
      }
      // The slider's id is seeded with the speaker's, which includes the person, so its state is
      // not mixed up with another sharer's.
      const auto [changed, value] = volume_slider(app.store, ImHashStr("n", 1, speaker_id),
                                                  {xp + 30 + lw, bar.top + 12, xp + 30 + lw + 90, bar.bottom - 12},
                                                  shown->shared_volume, 1.0f, 1.0f, 0.05f);
      if (changed) out.emplace_back(SetSharedVolume{.person = shown->key, .gain = value});
      x_free = xp;
    }
  }
  result.x_free = x_free;

  // The chips, left to right, as many as fit.
  float x = bar.left + kChipStart;
  ImFont* name_font = medium_font(13);
  for (const engine::ParticipantRow& row : in.participants) {
    const std::string name = clean_utf8(row.name);
    // 40 points cover the icon and margins, up to 160 in all: a name 100 wide gives a chip of 140,
    // and one 150 wide is held at 160 and clipped 6 points before the edge.
    const float cw = std::min(line_width(name_font, 13, name, 200) + 40, 160.0f);
    // Stops at the first chip that doesn't fit instead of trying narrower ones later, so the row
    // is an unbroken start of the participant list.
    if (x + cw > x_free - 8) break;
    const Rect chip{x, bar.top + 6, x + cw, bar.bottom - 6};
    note("persona", chip);
    const ImGuiID id = widget_id("persona", {.text = {}, .person = row.key});
    const ButtonResponse r = interactive_area(id, chip);
    // Clamped because it scales colour channels: the fill runs from 43, 44, 48 at rest to 57, 59,
    // 64 under the pointer.
    const float t = std::clamp(hover_animation(app.store, id, r.hovered ? 1.0f : 0.0f, 24), 0.0f, 1.0f);
    painter->AddRectFilled(chip.min(), chip.max(),
                           IM_COL32(channel(43 + 14 * t), channel(44 + 15 * t), channel(48 + 16 * t), 255), 6);
    float level = 0;
    if (in.levels != nullptr) {
      // Someone without a reading this frame counts as silent, and the meter eases down instead of
      // vanishing.
      if (auto it = in.levels->find(row.key); it != in.levels->end()) level = it->second;
    }
    // The meter is full from a level of one sixth; 0.1 settles at 0.6, which is 84 points of a
    // 140-point chip. Its derived id keeps this animation apart from the chip's hover.
    const float m = hover_animation(app.store, ImHashStr("nivel", 5, id), std::min(6 * level, 1.0f), 18);
    if (m > 0.02f) painter->AddRectFilled({x, chip.bottom - 2}, {x + m * cw, chip.bottom}, opaque(colour::good));
    if (row.voice_volume <= 0.001f) {
      draw_glyph(painter, glyph(GlyphName::SpeakerOff), {x + 15, yc}, 0.7083333f, 1.25f, opaque(colour::warm_red));
    } else {
      draw_glyph(painter, glyph(GlyphName::Speaker), {x + 15, yc}, 0.7083333f, 1.25f, opaque(colour::soft_text));
    }
    draw_outside_text(painter, name_font, 13, bar_centred(x + 30, yc, 13), opaque(colour::text), name,
                      {x + 28, bar.top, x + cw - 6, bar.bottom});
    if (r.activated()) {
      app.side_tab = 1;
      // The press always opens "Personas", but asks for the screen only when there is one to show
      // and it isn't already selected.
      if (row.shares_screen && !row.selected) out.emplace_back(SelectRemoteScreen{.person = row.key});
    }
    x += cw + 4;
  }
  return result;
}

// Opening the picker first copies the running share into its choices, so it shows what is being
// sent now. Both directions also tell the engine through `SetPickerOpen`.
void toggle_share_picker(PickerState& picker, const engine::SharedCallState& call,
                         std::vector<engine::CallCommand>& out) {
  if (picker.open) {
    picker.open = picker.apps_open = false;
    out.emplace_back(SetPickerOpen{.open = false});
    return;
  }
  picker.apps_open = false;
  {
    const engine::SharedCallState* state = &call;
    const engine::SharedAudioMode mode = state->shared_audio_mode;
    const std::uint32_t pid = state->shared_audio_pid;
    const bool one_app = mode == engine::SharedAudioMode::OneProgram;
    const bool none = mode == engine::SharedAudioMode::None;
    // Sound without a picture selects the audio-only tab. With nothing shared at all, the tab and
    // choices stay as the picker last had them.
    if (!state->current_share) {
      if (!none) {
        picker.tab = PickerTab::AudioOnly;
        // `audio` holds one choice per tab: 0 for a screen, 1 for a window, 2 for audio only. Only
        // the entry of the tab in use is overwritten.
        picker.audio[2] = one_app ? PickerAudio{PickerAudio::App, pid} : PickerAudio{PickerAudio::AllSound, 0};
      }
    } else if (state->current_share->is_window) {
      picker.tab = PickerTab::Window;
      picker.window = state->current_share->id;
      // One program's sound reads as "this window" when the process ids match: window and sound
      // both 4200 give ThisWindow, while sound from 5100 gives App with 5100. A mode that is
      // neither none nor one program falls to AllSound.
      picker.audio[1] = none      ? PickerAudio{PickerAudio::None, 0}
                        : one_app ? (pid == state->current_share->pid ? PickerAudio{PickerAudio::ThisWindow, 0}
                                                                      : PickerAudio{PickerAudio::App, pid})
                                  : PickerAudio{PickerAudio::AllSound, 0};
    } else {
      picker.tab = PickerTab::Screen;
      picker.screen = state->current_share->id;
      // A screen belongs to no single process, so one program's sound is always shown as that app
      // here.
      picker.audio[0] = none      ? PickerAudio{PickerAudio::None, 0}
                        : one_app ? PickerAudio{PickerAudio::App, pid}
                                  : PickerAudio{PickerAudio::AllSound, 0};
    }
  }
  picker.open = true;
  out.emplace_back(SetPickerOpen{.open = true});
}

}  // namespace vokari::ui
