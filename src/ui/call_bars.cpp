/*
 * Draws the strips above and below the stage into the current ImGui window's draw list, and turns
 * clicks into changes of the window's fields, held by reference, or into commands appended to
 * `out`. The layout is worked out again from the given edges on each call, so what must last
 * between frames lives in the caller's records. The text, label and colour helpers keep no state.
 * The panel buttons of the top bar share one `side_tab` value, where clicking the open panel's
 * button closes it. Below, the stage animation chooses between a compact row of buttons and the
 * control bar.
 */
#include "src/ui/call_bars.h"

#include <imgui.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>

#include "src/ui/call_text.h"
#include "src/ui/control_bar.h"

namespace vokari::ui {

namespace {

constexpr Rgb kOff{57, 59, 64};
constexpr Rgb kStatus{220, 167, 63};

// Stores the frame's instant, the one `invite_label` compares against. The caller has already
// fetched its label when the click is seen, so the new wording appears on the next frame.
void copy_link(TopBarRecord& record, const std::string& link, Instant now) {
  ImGui::SetClipboardText(link.c_str());
  record.link_copied_at = now;
}

}  // namespace

// 3725 gives "01:02:05" and 360000 gives "100:00:00". The largest 64-bit count has 16 digits of
// hours, 22 characters in all, so the buffer cannot cut the text.
std::string call_timer_text(std::uint64_t seconds) {
  char buffer[48];
  std::snprintf(buffer, sizeof buffer, "%02llu:%02llu:%02llu", static_cast<unsigned long long>(seconds / 3600),
                static_cast<unsigned long long>(seconds / 60 % 60), static_cast<unsigned long long>(seconds % 60));
  return buffer;
}

// The first bar is lit whatever the delay. The comparisons are strict: 149 ms lights three bars,
// 150 ms two and 300 ms one.
SignalColours signal_colours(float d) {
  return {{colour::good, d < 300.0f ? colour::good : kOff, d < 150.0f ? colour::good : kOff}};
}

std::string_view invite_label(const std::optional<Instant>& copied_at, Instant now) {
  if (copied_at) {
    // A clock that went back cannot tell: the copy counts as recent.
    if (now < *copied_at) return "Enlace copiado";
    // The cast drops the fraction, so 1.9 s counts as 1 and still reads as copied; the label
    // reverts at exactly 2 s.
    if (std::chrono::duration_cast<std::chrono::seconds>(now - *copied_at).count() < 2) return "Enlace copiado";
  }
  return "Copiar enlace";
}

// Fills the bar from both ends: title, timer and delay from the left, buttons in numbered slots
// from the right. The early returns rely on this order, as each leaves out only what comes after
// it: a bar too low drops the buttons, an empty link just the invitation.
TopBarResult draw_top_bar(TopBarApp& app, const CallSnapshot& call, const TopBarInput& in,
                          std::vector<engine::CallCommand>& out) {
  TopBarResult result;
  const float x0 = in.x0, y0 = in.y0, xr = in.xr, T = in.height;
  const std::uint64_t seconds = in.seconds;
  ImDrawList* painter = ImGui::GetWindowDrawList();
  // Measured from the bar's lower edge, so the contents slide up with it as it shrinks instead of
  // being squeezed. At the full height of 48 this is the middle, y0 + 24; at 20 it is y0 - 4.
  const float cy = y0 + T - 24.0f;
  painter->AddRectFilled({x0, y0 + T}, {xr, y0 + T + 1.0f}, opaque(colour::line));

  ImFont* title_font = medium_font(14.0f);
  const float title_w = line_width(title_font, 14.0f, "Vokari");
  text_left(painter, title_font, 14.0f, x0 + 16.0f, cy, opaque(colour::text), "Vokari");
  text_left(painter, font(host::Family::Plex, 12.5f), 12.5f, x0 + 30.0f + title_w, cy, opaque(colour::muted_text),
            call_timer_text(seconds));

  // The slowest participant decides. With nobody listed, or no delay above zero, d stays 0 and the
  // whole indicator is left out.
  float d = 0;
  for (const auto& row : call.participants) d = std::max(d, row.delay_ms);
  if (d > 0) {
    const float xs = x0 + 116.0f + title_w;
    const Rect area{xs, cy - 14.0f, xs + 82.0f, cy + 14.0f};
    const ImGuiID id = widget_id("senal", {});
    ImGui::SetCursorScreenPos(area.min());
    ImGui::PushID(static_cast<int>(id));
    // The click area is placed before anything is painted, because the hover background has to lie
    // under the bars and the figure.
    const bool clicked = ImGui::InvisibleButton("senal", {area.width(), area.height()});
    const bool hovered = ImGui::IsItemHovered();
    ImGui::PopID();
    if (hovered) {
      painter->AddRectFilled(area.min(), area.max(), opaque(colour::raised), 5.0f);
      ImGui::SetMouseCursor(ImGuiMouseCursor_Hand);
    }
    const SignalColours bars = signal_colours(d);
    const float heights[3] = {5, 9, 13};
    // The bars share a baseline at cy + 6 and grow upwards, 3 wide and 5 apart. Colour and height
    // use the same index, so the shortest bar is the one that stays lit.
    for (int i = 0; i < 3; ++i) {
      const float x = xs + 8.0f + 5.0f * static_cast<float>(i);
      painter->AddRectFilled({x, cy + 6.0f - heights[i]}, {x + 3.0f, cy + 6.0f}, opaque(bars.bars[i]), 1.0f);
    }
    text_left(painter, font(host::Family::Regular, 12.5f), 12.5f, xs + 30.0f, cy, opaque(colour::muted_text),
              std::to_string(std::lround(d)) + " ms");
    if (clicked) app.side_tab = app.side_tab == 3 ? 0 : 3;
  }

  // While the bar slides away its buttons go first: the slots are 36 high, and below this height
  // they would reach past the bar and still take clicks.
  if (T <= 40.0f) return result;
  // Slots count from 1 at the right edge, each 40 wide with a gap of 2: slot 1 spans xr - 48 to xr
  // - 8, slot 2 xr - 90 to xr - 50.
  auto slot = [&](int order) {
    const float right = xr - 8.0f - 42.0f * static_cast<float>(order - 1);
    return Rect{right - 40.0f, cy - 18.0f, right, cy + 18.0f};
  };
  if (icon_button(app.store, {.text = "ajustes"}, slot(1), glyph(GlyphName::Gear), "Ajustes", false, std::nullopt, 0)
          .clicked) {
    result.open_settings = true;
    out.emplace_back(engine::command::RefreshAudioSettings{});
  }
  const std::uint64_t chat_length = call.chat_length;
  // Unread messages: a length of 12 with 9 seen shows 3. The open chat shows none, and neither
  // does a chat shorter than the seen count, where the unsigned subtraction would wrap round to a
  // huge number. The cap keeps the value within 32 bits.
  const std::uint32_t badge =
      app.side_tab == 2 || chat_length < app.chat_seen
          ? 0
          : static_cast<std::uint32_t>(std::min<std::uint64_t>(chat_length - app.chat_seen, 0xffffffffu));
  if (icon_button(app.store, {.text = "chat"}, slot(2), glyph(GlyphName::Chat), "Chat", app.side_tab == 2, std::nullopt,
                  badge)
          .clicked) {
    app.side_tab = app.side_tab == 2 ? 0 : 2;
  }
  if (icon_button(app.store, {.text = "personas"}, slot(3), glyph(GlyphName::People), "Personas", app.side_tab == 1,
                  std::nullopt, 0)
          .clicked) {
    app.side_tab = app.side_tab == 1 ? 0 : 1;
  }
  if (call.invite_link.empty()) return result;
  const std::string_view label = invite_label(app.record.link_copied_at, in.frame.now);
  // With participants listed the invitation is one more icon in slot 4. With none it is a labelled
  // button 146 wide that ends at that slot's right edge and grows to the left.
  if (!call.participants.empty()) {
    if (icon_button(app.store, {.text = "invitar2"}, slot(4), glyph(GlyphName::Link), label, false, std::nullopt, 0)
            .clicked) {
      copy_link(app.record, call.invite_link, in.frame.now);
    }
  } else {
    const float right = slot(4).right;
    if (text_button(app.store, {.text = "invitar"}, {right - 146.0f, cy - 17.0f, right, cy + 17.0f},
                    &glyph(GlyphName::Link), label, ButtonStyle::Light)
            .clicked) {
      copy_link(app.record, call.invite_link, in.frame.now);
    }
  }
  return result;
}

void draw_bottom_bar(ControlBarApp& app, const CallSnapshot& call, Rect bar, float e,
                     std::vector<engine::CallCommand>& out) {
  ImDrawList* painter = ImGui::GetWindowDrawList();
  painter->AddRectFilled({bar.left, bar.top}, {bar.right, bar.top + 1.0f}, opaque(colour::line));
  // A hard switch, so just one of the two bars takes clicks in a frame. With the heights from
  // `call_regions` the bar is still 57 high at one half, enough for the compact row, which ends at
  // 56.
  if (e > 0.5f) {
    const ControlBarInput in{.bar = bar,
                             .mic_open = call.mic_open,
                             .sharing = call.sharing(),
                             .participants = call.participants,
                             .levels = &call.voice_levels,
                             .shown = call.selected_row(),
                             .chat_length = call.chat_length,
                             .call = &call.view->call};
    // The bar changes `app.full_screen` itself; the frame applies it to the window.
    (void)draw_control_bar(app, in, out);
    return;
  }
  const float x0 = bar.left, xr = bar.right, yb = bar.top;
  auto row = [&](float left, float width) { return Rect{left, yb + 12.0f, left + width, yb + 56.0f}; };
  if (text_button(app.store, {.text = "mic"}, row(x0 + 14.0f, 138.0f),
                  &glyph(call.mic_open ? GlyphName::Microphone : GlyphName::MicrophoneOff),
                  call.mic_open ? "Micrófono" : "Silenciado", call.mic_open ? ButtonStyle::Dark : ButtonStyle::Danger)
          .clicked) {
    out.emplace_back(engine::command::ToggleMute{});
  }
  // Right edge of the last share button, from which the status text starts. Both branches must set
  // it: x0 + 294 when not sharing, x0 + 442 when sharing.
  float last_right = 0;
  if (!call.sharing()) {
    const Rect r = row(x0 + 158.0f, 136.0f);
    if (text_button(app.store, {.text = "compartir"}, r, &glyph(GlyphName::Screen), "Compartir", ButtonStyle::Light)
            .clicked) {
      toggle_share_picker(app.picker, call.view->call, out);
    }
    last_right = r.right;
  } else {
    if (text_button(app.store, {.text = "parar"}, row(x0 + 158.0f, 182.0f), &glyph(GlyphName::Screen),
                    "Dejar de compartir", ButtonStyle::Danger)
            .clicked) {
      out.emplace_back(engine::command::StopShare{});
    }
    const Rect r = row(x0 + 346.0f, 96.0f);
    // Toggles the same picker as "Compartir" and sends no `StopShare` itself.
    if (text_button(app.store, {.text = "cambiar"}, r, nullptr, "Cambiar", ButtonStyle::Subtle).clicked) {
      toggle_share_picker(app.picker, call.view->call, out);
    }
    last_right = r.right;
  }
  if (text_button(app.store, {.text = "colgar"}, {xr - 118.0f, yb + 12.0f, xr - 14.0f, yb + 56.0f},
                  &glyph(GlyphName::Phone), "Colgar", ButtonStyle::Danger)
          .clicked) {
    // An empty start time makes `draw_call_screen` treat its next frame as the first of a call,
    // restarting the timer and dropping the old chat layout. The picker and side panel are closed
    // too, so that neither is still open then.
    app.call_started_at.reset();
    app.picker.open = false;
    app.side_tab = 0;
    out.emplace_back(engine::command::HangUp{});
  }
  // The warning about silent shared audio takes precedence; while it holds, the call's notice is
  // not shown.
  const std::string_view status = call.shared_audio_silent ? std::string_view("Llega silencio del audio compartido")
                                                           : std::string_view(call.notice);
  if (!status.empty()) {
    // The rectangle passed along ends at xr - 120, just short of the "Colgar" button, which begins
    // at xr - 118.
    text_left(painter, medium_font(13.0f), 13.0f, last_right + 16.0f, bar.centre().y,
              IM_COL32(kStatus.r, kStatus.g, kStatus.b, 255), status,
              {last_right + 16.0f, bar.top, xr - 120.0f, bar.bottom});
  }
}

}  // namespace vokari::ui
