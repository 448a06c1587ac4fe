/*
 * Keeps up to three windows floating over the desktop during a call: a toolbar while sharing, a
 * stack of knocks and notices, and a see-through layer for ink. On each update the input says
 * which windows are wanted and where; they are opened, resized or dropped to match, and each body
 * is drawn inside its own window's frame. Clicks become engine commands in `out`, while wishes
 * about windows, such as raising the main one or dragging the toolbar, travel in FloatingRequests
 * and are acted on after drawing. A window that cannot be opened sets its "inside" flag, and the
 * fallback pass then draws the same body within the main window. The FloatingWindows record
 * carries windows, drag and flags from one frame to the next.
 */
#include "src/ui/floating_windows.h"

#include <imgui.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>

#include "platform/x11/floating_windows.h"
#include "platform/x11/window_helpers.h"
#include "src/ui/annotations.h"
#include "src/ui/call_bars.h"
#include "src/ui/call_text.h"
#include "src/ui/glyphs.h"
#include "src/ui/palette.h"
#include "src/ui/remote_view.h"
#include "src/ui/text.h"

namespace vokari::ui {

namespace {

using namespace engine::command;

constexpr std::string_view kToolbarTitle = "Vokari barra";
constexpr std::string_view kNoticesTitle = "Vokari avisos";
constexpr std::string_view kOverlayTitle = "Vokari anotaciones";

// NoBackground because the bodies paint their own panel, or none at all for the ink, which must
// stay see-through. NoMove keeps the toolkit from shifting a body inside its window; the toolbar
// moves as a whole window in follow_drag.
constexpr ImGuiWindowFlags kBodyFlags = ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoMove |
                                        ImGuiWindowFlags_NoSavedSettings | ImGuiWindowFlags_NoScrollWithMouse |
                                        ImGuiWindowFlags_NoBackground;

// The half-point inset centres the one-point line on a row of points and keeps all of it inside
// `area`.
void border(ImDrawList* painter, Rect area) {
  painter->AddRect({area.left + 0.5f, area.top + 0.5f}, {area.right - 0.5f, area.bottom - 0.5f}, opaque({71, 73, 79}),
                   0, 0, 1.0f);
}

void separator(ImDrawList* painter, Rect area, float y) {
  painter->AddLine({area.left, y + 0.5f}, {area.right, y + 0.5f}, opaque(colour::line), 1.0f);
}

// The self-preview into "mi-pantalla" when its version is new: replaced in place at the
// same size, else a new texture. A preview whose pixels do not cover its size is skipped.
void upload_preview(std::shared_ptr<TextureStore>& textures, std::optional<ToolbarTexture>& held,
                    const engine::PickerPreview& preview) {
  // Without this test the whole picture would be uploaded again on every frame, although its
  // version had not changed.
  if (held && held->version == preview.version && held->texture != 0) return;
  // The first factor is widened so that the whole product is worked out in 64 bits. A 1920 × 1080
  // picture needs 1920 × 1080 × 4 = 8294400 bytes.
  const std::uint64_t need = static_cast<std::uint64_t>(preview.width) * preview.height * 4;
  // Returning here leaves `held` as it was, so the last good picture stays on show and the next
  // frame tries again.
  if (preview.width == 0 || preview.height == 0 || preview.pixels.size() < need) return;
  if (!textures) textures = gl_texture_store();
  TextureStore& store = *textures;
  if (preview.width > store.max_size() || preview.height > store.max_size()) return;
  const std::span<const std::uint8_t> rgba(preview.pixels.data(), static_cast<std::size_t>(need));
  if (held && held->texture != 0 && held->width == preview.width && held->height == preview.height) {
    store.replace(held->texture, preview.width, preview.height, rgba, false);
  } else {
    // The old texture is released before `held` is overwritten, because its id is lost here
    // afterwards.
    if (held && held->texture != 0) store.release(held->texture);
    held = ToolbarTexture{.texture = store.create(preview.width, preview.height, rgba, false),
                          .width = preview.width,
                          .height = preview.height};
  }
  // Written for a replaced texture as well as a new one: update_floating_windows compares this
  // number before and after drawing to learn that the pixels changed under the same id.
  held->version = preview.version;
}

// Starts a body filling the current toolkit context's whole display.
void begin_body(const char* name, bool panel) {
  // The size comes from whichever context is current, so the floating window's frame must have
  // begun already. The caller closes the body with ImGui::End.
  const ImGuiIO& io = ImGui::GetIO();
  ImGui::SetNextWindowPos({0, 0});
  ImGui::SetNextWindowSize(io.DisplaySize);
  ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, {0, 0});
  ImGui::PushStyleVar(ImGuiStyleVar_WindowBorderSize, 0);
  ImGui::Begin(name, nullptr, kBodyFlags);
  // Begin has already read both values, so they are popped at once and do not reach anything drawn
  // within the body.
  ImGui::PopStyleVar(2);
  if (panel) {
    const ImVec2 size = io.DisplaySize;
    host::fill_opaque(ImGui::GetWindowDrawList(), 0, 0, size.x, size.y, colour::panel.r, colour::panel.g,
                      colour::panel.b);
  }
}

}  // namespace

// Lays the bar out from `area` rather than from the origin, since the same code draws in the
// toolbar's own window and inside the main one. The numbers in the comments name the parts and are
// not the order of drawing: the drag handle, part 2, has to follow the buttons.
void draw_toolbar_overlay(ToolbarApp& app, const FrameFacts& frame, Rect area, const ToolbarInputs& in,
                          FloatingRequests& requests, std::vector<engine::CallCommand>& out) {
  ImDrawList* painter = ImGui::GetWindowDrawList();
  AnimationStore& store = app.hover;
  const float left = area.left, top = area.top, right = area.right;
  const float cy = top + 22;

  // 1. Border.
  border(painter, area);
  // 3. The live dot, pulsing.
  // In steps of a tenth: the frames between two steps show nothing new and are not drawn
  // again (the toolbar is the one floating window that changes while nothing happens).
  const float s = std::chrono::duration<float>(frame.now - frame.started_at).count();
  // The opacity swings between 0.4 and 1.0 about every 2.1 seconds. With a sine of 0.4 it is 0.7 +
  // 0.12 = 0.82, shown as 0.8, so there are only seven different levels.
  const float pulse = std::round((0.7f + 0.3f * std::sin(3 * s)) * 10.0f) / 10.0f;
  painter->AddCircleFilled({left + 14, cy}, 4, with_opacity(colour::danger, pulse), 16);
  // The pulse depends on time alone and not on input, so the store is marked as animating whenever
  // the bar is drawn.
  app.hover.animating = true;
  // 4–5. "Compartiendo" and the running time.
  ImFont* medium = font(host::Family::Medium, 13);
  text_left(painter, medium, 13, left + 26, cy, opaque(colour::text), "Compartiendo");
  const float time_x = left + 26 + line_width(medium, 13, "Compartiendo") + 8;
  text_left(painter, font(host::Family::Plex, 12), 12, time_x, cy, opaque(colour::muted_text),
            call_timer_text(in.running_seconds));
  // 6. Microphone.
  const float x = time_x + 68;
  // The time gets a fixed 68 points, so the buttons do not shift as its digits change. The left
  // group is placed from `x`, the right group back from the right edge, with 2 points between its
  // buttons. All five rectangles are worked out first because the press test below needs them
  // together.
  const Rect mic{x, top + 5, x + 36, top + 39};
  const Rect stop{x + 40, top + 5, x + 188, top + 39};
  const Rect preview{right - 37, top + 5, right - 5, top + 39};
  const Rect hang_up{right - 71, top + 5, right - 39, top + 39};
  const Rect open_main{right - 105, top + 5, right - 73, top + 39};
  // Both states use the id "b-mic", so it stays one button whose glyph, tip and colour change with
  // the call's state.
  const bool mic_click = in.mic_open ? icon_button(store, {.text = "b-mic"}, mic, glyph(GlyphName::Microphone),
                                                   "Silenciar", false, std::nullopt, 0)
                                           .activated()
                                     : icon_button(store, {.text = "b-mic"}, mic, glyph(GlyphName::MicrophoneOff),
                                                   "Abrir micrófono", false, colour::danger, 0)
                                           .activated();
  // Only the command is sent; the glyph changes once the call state reports the microphone
  // differently.
  if (mic_click) out.emplace_back(ToggleMute{});
  // 7. "Dejar de compartir".
  if (text_button(store, {.text = "b-parar"}, stop, nullptr, "Dejar de compartir", ButtonStyle::Danger).activated()) {
    out.emplace_back(StopShare{});
  }
  // 8. The first four people, outlined while they speak.
  for (std::size_t i = 0; i < in.people.size() && i < 4; ++i) {
    // Squares of 24 points stand 28 apart, leaving gaps of 4. The first begins at x + 194, 6
    // points after the stop button.
    const float c = x + 206 + 28.0f * static_cast<float>(i);
    const Rect square{c - 12, cy - 12, c + 12, cy + 12};
    draw_avatar(painter, square, in.people[i].name, 11.5f);
    const auto level = in.levels.find(in.people[i].key);
    // A person without an entry in `levels` counts as silent, and so does a level of 0.01 or less.
    if (level != in.levels.end() && level->second > 0.01f) {
      painter->AddRect(square.min(), square.max(), opaque(colour::good), 4, 0, 2);
    }
  }
  // 9. Right-hand buttons: their tooltips keep clear of all three (the bar has no room
  // below them while the preview is closed).
  std::optional<TooltipKeepClear> right_group(std::in_place, Rect{open_main.left, top + 5, preview.right, top + 39});
  if (icon_button(store, {.text = "b-prev"}, preview,
                  glyph(app.preview_open ? GlyphName::ChevronUp : GlyphName::ChevronDown), "Vista previa",
                  app.preview_open, std::nullopt, 0)
          .activated()) {
    app.preview_open = !app.preview_open;
  }
  if (icon_button(store, {.text = "b-colgar"}, hang_up, glyph(GlyphName::Phone), "Colgar", false, colour::warm_red, 0)
          .activated()) {
    // The window's own record of the call is cleared with the click, without waiting for the
    // engine to act on HangUp: the timer's start, the share picker and the side panel.
    app.call_started_at.reset();
    app.picker_open = false;
    app.side_tab = 0;
    out.emplace_back(HangUp{});
  }
  // The badge is capped before it is narrowed to 32 bits; a plain cast would turn 4294967296 into
  // 0 and hide it.
  if (icon_button(store, {.text = "b-abrir"}, open_main, glyph(GlyphName::OpenWindow), "Abrir Vokari", false,
                  std::nullopt, static_cast<std::uint32_t>(std::min<std::uint64_t>(in.badge, 0xffffffff)))
          .activated()) {
    requests.bring_main = true;
  }
  // The area ends here and not at the end of the function, so it applies to the three buttons
  // above alone.
  right_group.reset();
  // 2. The drag handle, after the buttons: they keep their own clicks where they lie over it.
  const Rect handle{left, top, right, top + 44};
  (void)interactive_area(widget_id("arrastre", {.text = {}, .person = {}, .number = {}}), handle, false);
  // The drag starts where the button went down, read from the window's input rather than
  // from where the pointer is by this frame: a frame that comes late (a busy machine) must
  // neither miss the press nor lose the travel made meanwhile.
  for (const host::RawEvent& e : in.events) {
    // Only a left press within the 44-point strip can start a drag; the preview part below the
    // strip does not move the window.
    if (e.kind != host::RawEvent::Kind::Button || !e.pressed || e.button != 0 || !handle.contains(e.x, e.y)) continue;
    const std::array<Rect, 5> buttons{mic, stop, preview, hang_up, open_main};
    // The handle covers the buttons too, so a press on one of them has to be ruled out here, or
    // clicking a button would also drag the toolbar.
    const bool on_button =
        std::any_of(buttons.begin(), buttons.end(), [&](const Rect& b) { return b.contains(e.x, e.y); });
    if (!on_button) requests.handle_press = std::pair{e.x, e.y};
  }
  if (requests.handle_press) {
    // Let go again in the same frame: where.
    bool after_press = false;
    // A second pass pairs the press with its release. Pressing at (100, 20) and letting go at
    // (140, 20) within one frame stores (140, 20), and follow_drag then makes the whole move at
    // once.
    for (const host::RawEvent& e : in.events) {
      if (e.kind != host::RawEvent::Kind::Button || e.button != 0) continue;
      if (e.pressed) {
        after_press = std::pair{e.x, e.y} == *requests.handle_press;
        // A later press drops the release found so far, so that only one that follows the chosen
        // press can count.
        requests.handle_release.reset();
      } else if (after_press) {
        requests.handle_release = std::pair{e.x, e.y};
      }
    }
  }

  if (app.preview_open) {
    // 10. The preview box.
    const Rect box{left + 8, top + 50, left + 264, top + 194};
    host::fill_opaque(painter, box.left, box.top, box.right, box.bottom, 0, 0, 0);
    std::optional<ToolbarTexture>& held = app.preview_texture;
    // The upload happens only while the preview is open, so a closed one costs nothing. The black
    // box behind shows wherever the fitted picture leaves room.
    if (in.image_shared && in.self_preview) upload_preview(app.textures, held, *in.self_preview);
    if (in.image_shared && in.self_preview && held && held->texture != 0) {
      const Rect r = fit_image(box, held->width, held->height);
      painter->AddImage(reinterpret_cast<ImTextureID>(static_cast<std::uintptr_t>(held->texture)), r.min(), r.max());
    } else {
      ImFont* plain = font(host::Family::Regular, 13);
      const float w = line_width(plain, 13, "Solo audio");
      text_left(painter, plain, 13, box.centre().x - w / 2, box.centre().y, opaque(colour::muted_text), "Solo audio");
    }
    // 11. The figures.
    std::string names;
    // Each name is cut, and joining stops once the line is over the limit, so a crowded call does
    // not build an ever longer text that would be clipped anyway.
    for (const auto& p : in.people) {
      if (!names.empty()) names += ", ";
      names += p.name.substr(0, kMaxLineBytes);
      if (names.size() > kMaxLineBytes) break;
    }
    char buffer[64];
    std::string values[5];
    values[0] = std::to_string(in.share_width) + "×" + std::to_string(in.share_height);
    std::snprintf(buffer, sizeof buffer, "%.1f/s", static_cast<double>(in.send_fps));
    values[1] = buffer;
    std::snprintf(buffer, sizeof buffer, "%.1f Mbps", static_cast<double>(in.send_mbps));
    values[2] = buffer;
    values[3] = in.encoder_name;
    values[4] = names.empty() ? std::string("Nadie aún") : names;
    static constexpr std::string_view kLabels[5] = {"Imagen", "Cuadros", "Video", "Codificador", "La ven"};
    ImFont* label_font = font(host::Family::Regular, 12.5f);
    ImFont* mono = font(host::Family::Plex, 12);
    for (int i = 0; i < 5; ++i) {
      // Five rows 26 points apart run from top + 62 to top + 166, beside the preview box that ends
      // at top + 194.
      const float row = top + 62 + 26.0f * static_cast<float>(i);
      text_left(painter, label_font, 12.5f, left + 278, row, opaque(colour::muted_text), kLabels[i]);
      // The labels keep a column of 74 points. Values are aligned to the right edge, and a long
      // one is cut at this column instead of running over its label.
      const ImVec4 clip{left + 278 + 74, row - 10, right - 14, row + 10};
      text_right(painter, mono, 12, right - 14, row, opaque(colour::text), values[i], clip);
    }
  }
}

// Draws the avatar and two lines of text only. Both lines lie above y0 + 56, where the callers put
// their buttons, and the clip stops 10 points short of the right edge.
void draw_notice_toast(ImDrawList* painter, float x0, float x1, float y0, std::string_view title,
                       std::string_view text) {
  draw_avatar(painter, {x0 + 12, y0 + 12, x0 + 44, y0 + 44}, clean_utf8(title.substr(0, kMaxLineBytes)), 14);
  const ImVec4 clip{x0, y0, x1 - 10, y0 + 96};
  text_left(painter, font(host::Family::Medium, 14), 14, x0 + 54, y0 + 19, opaque(colour::text), title, clip);
  text_left(painter, font(host::Family::Regular, 13), 13, x0 + 54, y0 + 38, opaque(colour::soft_text), text, clip);
}

// Stacks knocks first and cards below them, with `y` moving down by 96 points for an entry with
// buttons and 62 for one without. A knock followed by a plain card, starting at 0, puts the
// separators at 96 and 158. What `place` leaves out is told as "+N" at the end.
void draw_requests_overlay(RequestsApp& app, Rect area, std::span<const engine::KnockEntry> knocking,
                           const NoticesPlace& place, FloatingRequests& requests,
                           std::vector<engine::CallCommand>& out) {
  ImDrawList* painter = ImGui::GetWindowDrawList();
  AnimationStore& store = app.hover;
  const float left = area.left, right = area.right;
  float y = area.top;
  border(painter, area);
  // Both limits are needed: `place` is handed in ready-made, and the index must still stay within
  // the list as it is now.
  for (std::size_t i = 0; i < knocking.size() && i < place.shown_knocking; ++i) {
    const engine::KnockEntry& k = knocking[i];
    draw_notice_toast(painter, left, right, y, k.name, "quiere entrar");
    // The person's key is part of the id, so the same button on two knocks is told apart.
    if (text_button(store, {.text = "t-adm", .person = k.key}, {left + 54, y + 56, left + 144, y + 86}, nullptr,
                    "Admitir", ButtonStyle::Light)
            .activated()) {
      // The knock is not taken off the list here, as the cards are below: `knocking` is read-only
      // and comes from the call state.
      out.emplace_back(AdmitPerson{k.key});
    }
    if (text_button(store, {.text = "t-no", .person = k.key}, {left + 150, y + 56, left + 206, y + 86}, nullptr, "No",
                    ButtonStyle::Dark)
            .activated()) {
      out.emplace_back(RejectPerson{k.key});
    }
    y += 96;
    separator(painter, area, y);
  }
  // Answered cards are noted by sequence number and erased after the loop. Erasing at once would
  // shift the indexes and leave `card` dangling while it is still being read.
  std::vector<std::uint64_t> removed;
  for (std::size_t i = 0; i < app.notices.size() && i < place.shown_cards; ++i) {
    const NoticeCard& card = app.notices[i];
    draw_notice_toast(painter, left, right, y, card.title, card.text);
    const std::uint64_t seq = card.sequence;
    switch (card.kind) {
      case CardKind::ControlRequest:
        if (text_button(store, {.text = "t-dar", .number = seq}, {left + 54, y + 56, left + 150, y + 86}, nullptr,
                        "Dar ratón", ButtonStyle::Light)
                .activated()) {
          // Of the four flags only the first is set, for the button that gives the mouse; the
          // refusal below sends the same command with all four at zero.
          out.emplace_back(GrantControl{.flags = {1, 0, 0, 0}, .person = card.peer});
          removed.push_back(seq);
        }
        // "No" answers with no permission, as the card in the stage does, so the asker's
        // button stops waiting.
        if (text_button(store, {.text = "t-neg", .number = seq}, {left + 156, y + 56, left + 212, y + 86}, nullptr,
                        "No", ButtonStyle::Dark)
                .activated()) {
          out.emplace_back(GrantControl{.flags = {0, 0, 0, 0}, .person = card.peer});
          removed.push_back(seq);
        }
        y += 96;
        break;
      case CardKind::SpeakRequest:
        if (text_button(store, {.text = "t-hablar", .number = seq}, {left + 54, y + 56, left + 190, y + 86},
                        &glyph(GlyphName::Microphone), "Abrir micrófono", ButtonStyle::Light)
                .activated()) {
          // The answer carries only yes or no. Either one takes the card away.
          out.emplace_back(AnswerSpeakRequest{true});
          removed.push_back(seq);
        }
        if (text_button(store, {.text = "t-callar", .number = seq}, {left + 196, y + 56, left + 280, y + 86}, nullptr,
                        "Ahora no", ButtonStyle::Dark)
                .activated()) {
          out.emplace_back(AnswerSpeakRequest{false});
          removed.push_back(seq);
        }
        y += 96;
        break;
      case CardKind::Plain:
      case CardKind::Message:
        // These cards have no buttons: the whole 62-point strip is one click area, told apart by
        // the card's sequence number.
        if (interactive_area(widget_id("toque", {.text = {}, .person = {}, .number = seq}), {left, y, right, y + 62})
                .activated()) {
          // A message also opens the chat tab, so the main window comes forward with the
          // conversation on show; a plain notice only brings it forward.
          if (card.kind == CardKind::Message) app.side_tab = 2;
          requests.bring_main = true;
          removed.push_back(seq);
        }
        y += 62;
        break;
    }
    separator(painter, area, y);
  }
  if (place.left_out > 0) {
    const std::string more = "+" + std::to_string(place.left_out);
    text_left(painter, font(host::Family::Medium, 13), 13, left + 14, y + kMoreLineHeight / 2,
              opaque(colour::muted_text), more);
  }
  std::erase_if(app.notices, [&](const NoticeCard& c) {
    return std::find(removed.begin(), removed.end(), c.sequence) != removed.end();
  });
}

namespace {

// Opens a floating window of `title` at `x`, `y` pixels, `width` × `height` pixels; none
// when the window system refuses.
std::unique_ptr<host::HostWindow> open_floating(host::Host& host, std::string_view title, int x, int y, int width,
                                                int height, bool transparent) {
  // The window is made hidden so that its style, its marking as floating and its click-through are
  // in place before anyone sees it. Sizes are held to at least one pixel.
  auto made = host.open_window({.title = std::string(title),
                                .width = std::max(width, 1),
                                .height = std::max(height, 1),
                                .visible = false,
                                .floating = true,
                                .transparent = transparent,
                                .position = std::pair{x, y},
                                .icon = host::program_icon()});
  if (!made) return nullptr;
  std::unique_ptr<host::HostWindow> w = std::move(*made);
  // apply_style changes the current context's style, so the new window's context is made current
  // for a moment. The earlier one must be put back, because the caller may be in the middle of
  // using it.
  ImGuiContext* previous = ImGui::GetCurrentContext();
  ImGui::SetCurrentContext(w->context());
  apply_style(ImGui::GetStyle());
  ImGui::SetCurrentContext(previous);
  platform::mark_floating_window(w->native_display(), w->native_window());
  // The ink layer lies over the user's own screen; if it took clicks, nothing underneath could be
  // used.
  if (transparent) platform::make_click_through(w->native_display(), w->native_window());
  w->show();
  return w;
}

// Starts a frame of a floating window: its zoom, on its first showing the exclusion from
// captures, and its body "name" over the whole window.
void begin_floating_frame(host::HostWindow& w, float scale, bool& shown, const char* name, bool panel) {
  w.set_zoom(scale);
  w.begin_frame();
  // `shown` is kept by the application, so the exclusion is asked for once and not on every frame.
  // It must be false again for a newly made window to get it.
  if (!shown) {
    platform::set_capture_exclusion(platform::NativeWindow{w.native_window()}, true);
    shown = true;
  }
  // The body stays open on return: the caller draws, calls ImGui::End and then ends the window's
  // frame.
  begin_body(name, panel);
}

// Right only between a floating window's begin and end of frame, while its context is the current
// one.
Rect whole_display() {
  const ImVec2 size = ImGui::GetIO().DisplaySize;
  return {0, 0, size.x, size.y};
}

// Rounds to the nearest pixel: 33 points at a scale of 1.25 are 41.25, so 41.
int px(float points, float scale) { return static_cast<int>(std::lround(points * scale)); }

// The toolbar's and the notices' fields of the window, and what the toolbar is drawn from.
ToolbarApp toolbar_app(FloatingApp& app) {
  // The drawing changes these fields and the result outlives the temporary record: the update
  // reads the texture's version from `app.windows` afterwards. A copied field would lose its
  // change.
  return {.hover = app.hover,
          .preview_open = app.toolbar_preview,
          .preview_texture = app.windows.toolbar_texture,
          .textures = app.textures,
          .call_started_at = app.call_started_at,
          .picker_open = app.picker_open,
          .side_tab = app.side_tab};
}
RequestsApp requests_app(FloatingApp& app) {
  return {.hover = app.hover, .notices = app.notices, .side_tab = app.side_tab};
}
// Shared by the floating toolbar and its fallback, so both show the same facts.
ToolbarSources toolbar_sources(const FloatingApp& app, const FloatingInput& in) {
  return {.view = in.view,
          .frame = in.frame,
          .mixer = in.mixer,
          .chat_seen = in.chat_seen,
          .call_started_at = app.call_started_at};
}

// Keeps `slot` open at the place (points × `scale`) and size; whether it is open. A window
// that cannot be opened leaves `inside` set.
bool keep_open(host::Host& host, std::unique_ptr<host::HostWindow>& slot, bool& inside, std::string_view title, float x,
               float y, float width, float height, float scale, bool transparent, bool place_each_frame) {
  const int w = std::max(px(width, scale), 1), h = std::max(px(height, scale), 1);
  if (!slot) {
    slot = open_floating(host, title, px(x, scale), px(y, scale), w, h, transparent);
    // With the flag set, the update stops calling this for the window and the fallback draws it
    // instead. Opening is therefore not tried again on every frame, only after the window has been
    // unwanted for a while.
    inside = slot == nullptr;
    return slot != nullptr;
  }
  // The size follows on every frame, as the toolbar grows and shrinks with its preview.
  slot->set_size(w, h);
  // Off for the toolbar, whose place is used only at opening: setting it each frame would undo the
  // user's drag.
  if (place_each_frame) {
    const std::pair<int, int> want{px(x, scale), px(y, scale)};
    // The window system is asked only when the place differs.
    if (slot->position() != want) slot->set_position(want.first, want.second);
  }
  return true;
}

}  // namespace

ToolbarInputs toolbar_inputs(const ToolbarSources& from) {
  ToolbarInputs in;
  const engine::SharedCallState& call = from.view->call;
  in.mic_open = call.mic_open;
  in.people = call.participants;
  // Without a shared screen or window the toolbar writes "Solo audio" where the preview would be.
  in.image_shared = call.sharing_target.has_value();
  in.share_width = call.share_width;
  in.share_height = call.share_height;
  in.send_fps = call.send_fps;
  in.send_mbps = call.send_mbps;
  in.encoder_name = call.encoder_name;
  in.self_preview = call.self_preview;
  const std::uint64_t chat = from.view->chat_length;
  const std::size_t knocking = call.knocking.size();
  // With no mixer everyone gets level 0, so nobody is outlined as speaking.
  for (const auto& p : in.people) in.levels[p.key] = from.mixer ? from.mixer->level(p.voice_source) : 0.0f;
  // The comparison guards an unsigned subtraction. Two knocks, 10 messages and 7 seen give 5; with
  // 0 messages and 7 seen the badge is 2, where a bare subtraction would wrap to a huge number.
  in.badge = knocking + (chat > from.chat_seen ? chat - from.chat_seen : 0);
  if (from.call_started_at) {
    const auto running =
        std::chrono::duration_cast<std::chrono::seconds>(from.frame.now - *from.call_started_at).count();
    // A start later than this frame's time counts as 0 seconds, since a negative number would
    // become a huge one when made unsigned.
    in.running_seconds = running > 0 ? static_cast<std::uint64_t>(running) : 0;
  }
  return in;
}

namespace {

void bring_main_forward(host::HostWindow& main) {
  main.restore_and_focus();
  platform::activate_window(main.native_display(), main.native_window());
}

// The toolbar's move: the window manager's, else by the pointer's travel since the press.
void follow_drag(FloatingWindows& f, const FloatingRequests& requests) {
  // Call only while the toolbar window is open. The press and release are in the body's points,
  // the window and the pointer in root pixels.
  host::HostWindow& w = *f.toolbar;
  int rx = 0, ry = 0;
  bool held = false;
  // When the pointer cannot be read nothing moves in this frame, and a running drag is kept for
  // the next.
  if (!platform::pointer_on_root(w.native_display(), rx, ry, held)) return;
  if (requests.handle_press) {
    const std::pair<int, int> origin = w.position();
    // Turns a point of the body into a root pixel. With the window at (100, 50) and a zoom of 1.5,
    // the point (20, 10) becomes (130, 65).
    auto on_root = [&](std::pair<float, float> p) {
      return std::pair{origin.first + static_cast<int>(std::lround(p.first * w.zoom())),
                       origin.second + static_cast<int>(std::lround(p.second * w.zoom()))};
    };
    const std::pair<int, int> pressed = on_root(*requests.handle_press);
    if (!held) {
      // Pressed and let go again before this frame: the whole travel at once, to where the
      // button went up (a click moves nothing), else to where the pointer is.
      f.drag.reset();
      const std::pair<int, int> up = requests.handle_release ? on_root(*requests.handle_release) : std::pair{rx, ry};
      // The window moves by the travel alone: from (100, 50), pressed at (130, 65) and released at
      // (170, 65), it goes to (140, 50).
      if (up != pressed)
        w.set_position(origin.first + up.first - pressed.first, origin.second + up.second - pressed.second);
      return;
    }
    // Noted before the manager is asked, so if it declines, the frames that follow can move the
    // window themselves from this press and origin.
    f.drag = std::pair{pressed, origin};
    // The manager moves the window by the pointer's travel from the press, made before its
    // move begins or after.
    if (platform::begin_window_move(w.native_display(), w.native_window(), pressed.first, pressed.second)) {
      // Marks the move as the manager's: later frames set no position, which would fight with it,
      // and only wait for the button to go up.
      f.drag->first = {-1, -1};
    }
    return;
  }
  if (!f.drag) return;
  if (f.drag->first.first >= 0) {
    // Worked out from the start of the drag and not from the last frame, so late frames and
    // rounding do not add up. Origin (100, 50), press (130, 65) and pointer (160, 70) give (130,
    // 55).
    w.set_position(f.drag->second.first + rx - f.drag->first.first, f.drag->second.second + ry - f.drag->first.second);
  }
  // Tested after the move, so the frame that sees the release still takes the window to the
  // pointer's last place.
  if (!held) f.drag.reset();
}

}  // namespace

FloatingResult update_floating_windows(FloatingApp& app, const FloatingInput& in, host::Host& host,
                                       host::HostWindow& main, std::vector<engine::CallCommand>& out) {
  FloatingWindows& f = app.windows;
  // The main window's scale serves all three, turning places and sizes in points into pixels.
  const float scale = main.content_scale();
  bool bring_main = false;

  // The ink overlay: only over a compositing manager, which shows it transparent (without
  // one it would paint black over the shared screen).
  const bool overlay =
      in.overlay_wanted && f.overlay_inside == false && platform::compositor_running(main.native_display());
  if (!overlay) {
    f.overlay.reset();
    // While the ink is still wanted the flag stays, as it is what makes the fallback draw the
    // strokes; once unwanted it is cleared so that the next showing tries a window again.
    if (!in.overlay_wanted) f.overlay_inside = false;
    // The next overlay will be a new window, which has to be excluded from captures anew.
    app.annotations_shown = false;
  } else {
    const OverlayPlace& p = *in.overlay_wanted;
    if (keep_open(host, f.overlay, f.overlay_inside, kOverlayTitle, p.x, p.y, p.width, p.height, scale, true, true)) {
      // The window manager frames the window after it appears: the frame lets clicks
      // through once it is there.
      platform::make_click_through(f.overlay->native_display(), f.overlay->native_window());
      begin_floating_frame(*f.overlay, scale, app.annotations_shown, "tinta", false);
      draw_annotation_strokes(ImGui::GetWindowDrawList(), whole_display(),
                              strokes_over(in.view->call, in.view->call.own_key));
      ImGui::End();
      // Cleared to zero in all four values, so that whatever the strokes do not cover stays
      // transparent.
      f.overlay->end_frame_if_changed(0, 0, 0, 0);
    }
  }

  // The toolbar.
  if (!in.toolbar_wanted || !in.toolbar_pos) {
    f.toolbar.reset();
    // The drag's origin belongs to the window just closed and would throw a new one to the wrong
    // place.
    f.drag.reset();
    f.toolbar_inside = false;
  } else if (!f.toolbar_inside) {
    const ToolbarPlace& p = *in.toolbar_wanted;
    if (keep_open(host, f.toolbar, f.toolbar_inside, kToolbarTitle, in.toolbar_pos->first, in.toolbar_pos->second,
                  p.width, p.height, scale, false, false)) {
      begin_floating_frame(*f.toolbar, scale, app.toolbar_shown, "barra", true);
      ToolbarInputs bar = toolbar_inputs(toolbar_sources(app, in));
      // Only here does the body get the window's raw input. The fallback passes none, so no drag
      // starts there, where no separate window exists to be moved.
      bar.events = f.toolbar->events();
      FloatingRequests requests;
      // Taken before drawing, because upload_preview may raise it while the body is drawn.
      const std::uint64_t preview = f.toolbar_texture ? f.toolbar_texture->version : 0;
      ToolbarApp toolbar = toolbar_app(app);
      draw_toolbar_overlay(toolbar, in.frame, whole_display(), bar, requests, out);
      ImGui::End();
      // A new preview may have gone into the same texture: the frame is new all the same.
      if ((f.toolbar_texture ? f.toolbar_texture->version : 0) != preview) f.toolbar->request_repaint();
      f.toolbar->end_frame_if_changed(kClearRed, kClearGreen, kClearBlue);
      // Moving comes after the frame has ended, once the body has filled in the press and release.
      follow_drag(f, requests);
      bring_main = bring_main || requests.bring_main;
    }
  }

  // The notices.
  if (!in.notices_wanted) {
    f.notices.reset();
    f.notices_inside = false;
  } else if (!f.notices_inside) {
    const NoticesPlace& p = *in.notices_wanted;
    if (keep_open(host, f.notices, f.notices_inside, kNoticesTitle, p.x, p.y, p.width, p.height, scale, false, true)) {
      const std::vector<engine::KnockEntry>& knocking = in.view->call.knocking;
      begin_floating_frame(*f.notices, scale, app.notices_shown, "avisos", true);
      FloatingRequests requests;
      RequestsApp cards = requests_app(app);
      draw_requests_overlay(cards, whole_display(), knocking, p, requests, out);
      ImGui::End();
      f.notices->end_frame_if_changed(kClearRed, kClearGreen, kClearBlue);
      bring_main = bring_main || requests.bring_main;
    }
  }
  // Left until the floating frames have ended, and done once even when the toolbar and the notices
  // both ask for it.
  if (bring_main) bring_main_forward(main);
  return {.bring_main = bring_main};
}

// Draws into the current context, so it has to run within the main window's own frame. Only bodies
// whose window failed to open, and which are still wanted, appear here.
FloatingResult draw_floating_fallbacks(FloatingApp& app, const FloatingInput& in, host::HostWindow& main,
                                       std::vector<engine::CallCommand>& out) {
  FloatingWindows& f = app.windows;
  FloatingRequests requests;
  // Opens the body and returns its rectangle for drawing; each use must be closed with ImGui::End.
  auto panel = [](const char* name, float x, float y, float w, float h, bool fill) {
    ImGui::SetNextWindowPos({x, y});
    ImGui::SetNextWindowSize({w, h});
    ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, {0, 0});
    ImGui::Begin(name, nullptr, kBodyFlags);
    ImGui::PopStyleVar();
    if (fill)
      host::fill_opaque(ImGui::GetWindowDrawList(), x, y, x + w, y + h, colour::panel.r, colour::panel.g,
                        colour::panel.b);
    return Rect{x, y, x + w, y + h};
  };
  const ImVec2 display = ImGui::GetIO().DisplaySize;
  if (f.overlay_inside && in.overlay_wanted) {
    // Covers the whole main window without a fill, so the call screen remains visible under the
    // strokes.
    const Rect r = panel("tinta", 0, 0, display.x, display.y, false);
    draw_annotation_strokes(ImGui::GetWindowDrawList(), r, strokes_over(in.view->call, in.view->call.own_key));
    ImGui::End();
  }
  if (f.toolbar_inside && in.toolbar_wanted) {
    const ToolbarPlace& p = *in.toolbar_wanted;
    // Centred, but never left of the window: a bar of 900 points in a display of 800 starts at 0
    // instead of -50.
    const Rect r = panel("barra", std::max(0.0f, (display.x - p.width) / 2), 10, p.width, p.height, true);
    ToolbarApp toolbar = toolbar_app(app);
    draw_toolbar_overlay(toolbar, in.frame, r, toolbar_inputs(toolbar_sources(app, in)), requests, out);
    ImGui::End();
  }
  if (f.notices_inside && in.notices_wanted) {
    const NoticesPlace& p = *in.notices_wanted;
    const std::vector<engine::KnockEntry>& knocking = in.view->call.knocking;
    // A stack taller than the window is cut to its height. It sits 14 points from the bottom right
    // corner: 300 × 200 in a display of 1000 × 700 lands at (686, 486).
    const float h = std::min(p.height, display.y);
    const Rect r =
        panel("avisos", std::max(0.0f, display.x - p.width - 14), std::max(0.0f, display.y - h - 14), p.width, h, true);
    RequestsApp cards = requests_app(app);
    draw_requests_overlay(cards, r, knocking, p, requests, out);
    ImGui::End();
  }
  if (requests.bring_main) bring_main_forward(main);
  return {.bring_main = requests.bring_main};
}

// The ink overlay is not asked, as it lets clicks through and has nothing to react to.
bool floating_woken(const FloatingWindows& f) {
  return (f.toolbar && f.toolbar->woken()) || (f.notices && f.notices->woken());
}

// Empties the three slots, which destroys the windows. An empty slot is what makes keep_open open
// a new one, so a later update brings back whatever is still wanted.
void close_floating_windows(FloatingWindows& windows) {
  windows.overlay.reset();
  windows.toolbar.reset();
  windows.notices.reset();
}

}  // namespace vokari::ui
