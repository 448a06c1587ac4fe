/*
 * Draws the home screen anew each frame and turns its clicks into engine commands or flags for the
 * window. `draw_home_screen` lays out two columns, sends any pending preview change, then draws
 * the name field and, by call phase, either the waiting panel or the form under it; the devices,
 * the gear and the update offer follow. What must outlast a frame lives behind the references in
 * `HomeScreenApp`. Each field is drawn before its text is judged, so a button already reflects
 * what was typed in the same frame.
 */
#include "src/ui/home.h"

#include <imgui.h>
#include <imgui_stdlib.h>

#include <algorithm>
#include <cmath>

#include "src/ui/home_rules.h"
#include "src/ui/settings_screen.h"
#include "src/ui/text.h"
#include "src/ui/widgets.h"

namespace vokari::ui {

namespace {

// A rectangle far larger than any window, for text that must not be cut at a column's edge.
ImVec4 no_clip() { return {-1e9f, -1e9f, 1e9f, 1e9f}; }

void own_text(ImDrawList* painter, host::Family family, float size, ImVec2 pos, Rgb c, std::string_view text) {
  draw_text(painter, font(family, size), size, pos, opaque(c), text, no_clip());
}

// Clip rectangle of a column.
ImVec4 column(float left, float right) { return {left, -1e9f, right, 1e9f}; }

// The top of a line of text `size` high whose middle is at `centre`.
float centred_top(float centre, float size) { return centre - size / 2 - 1.0f; }

// Stands in for the form while a call is being set up, so no second call can be started from here;
// the one command it can give is HangUp.
void draw_waiting_panel(HomeScreenApp& app, const HomeScreenInput& in, ImDrawList* painter, const HomeLayout& l,
                        std::vector<engine::CallCommand>& out) {
  const engine::CallPhase phase = in.phase;
  const float y2 = l.y0 + 56.0f;
  const float t = std::chrono::duration<float>(in.frame.now - in.frame.started_at).count();
  // The dot's brightness follows the clock: the sine is brought to 0 .. 1, then to 0.35 .. 1, so
  // the dot dims but never goes black. One pulse lasts 2π / 2.6, about 2.4 s.
  const float b = (std::sin(2.6f * t) * 0.5f + 0.5f) * 0.65f + 0.35f;
  painter->AddCircleFilled({l.x0 + 5.0f, y2 + 14.0f}, 4.0f,
                           IM_COL32(channel(237 * b), channel(237 * b), channel(238 * b), 255), 16);
  // The dot changes with time alone, without any input, so the store is marked as animating in
  // every frame that shows the panel.
  app.hover.animating = true;
  own_text(painter, host::Family::Medium, 15.0f, {l.x0 + 20.0f, centred_top(y2 + 14.0f, 15.0f)}, colour::text,
           phase == engine::CallPhase::Connecting ? "Conectando" : "Esperando que te admitan");
  if (text_button(app.hover, {.text = "cancelar"}, {l.x0, y2 + 40.0f, l.x0 + 104.0f, y2 + 76.0f}, nullptr, "Cancelar",
                  ButtonStyle::Dark)
          .clicked) {
    out.push_back(engine::command::HangUp{});
  }
}

// Both ways into a call need a name. A button that isn't ready is only drawn dark and can still
// report a click, hence the readiness test beside each `clicked`.
void draw_form(HomeScreenApp& app, const HomeScreenInput& in, ImDrawList* painter, const HomeLayout& l, bool name_ready,
               std::vector<engine::CallCommand>& out) {
  const engine::CallPhase phase = in.phase;
  const float x0 = l.x0, c = l.c, y0 = l.y0;
  if (text_button(app.hover, {.text = "abrir"}, {x0, y0 + 56.0f, x0 + c, y0 + 100.0f}, nullptr, "Abrir una sala",
                  name_ready ? ButtonStyle::Light : ButtonStyle::Dark)
          .clicked &&
      name_ready) {
    // The name is saved only here and on joining, not at every keystroke. It is stored and sent as
    // typed: trimming serves only to tell whether it is blank.
    save_display_name(app.data_folder, app.display_name);
    out.push_back(engine::command::OpenRoom{app.display_name});
  }
  // The field stops 92 short of the column's right edge and the button starts 84 short of it,
  // which leaves a gap of 8 between them.
  const FieldResponse link_field = text_field("invitacion", x0, y0 + 136.0f, x0 + c - 92.0f, y0 + 178.0f, "Invitación",
                                              "Pega el enlace", app.record.link_input);
  // Must follow the field: `changed` tells the check to parse again, and in the other frames the
  // remembered answer is used.
  const bool link_ok = app.record.link_check.valid(app.record.link_input, link_field.changed);
  const bool ready = link_ok && name_ready;
  if (text_button(app.hover, {.text = "entrar"}, {x0 + c - 84.0f, y0 + 136.0f, x0 + c, y0 + 178.0f}, nullptr, "Entrar",
                  ready ? ButtonStyle::Light : ButtonStyle::Dark)
          .clicked &&
      ready) {
    save_display_name(app.data_folder, app.display_name);
    out.push_back(engine::command::JoinLink{app.record.link_input, app.display_name});
  }
  std::string_view message;
  // The form also serves the phases after an unsuccessful attempt, so the reason appears under the
  // fields and the user can try again at once. A failure with an empty text draws nothing.
  if (phase == engine::CallPhase::Rejected) message = "No te admitieron.";
  if (phase == engine::CallPhase::Failed) message = in.failure;
  if (!message.empty()) {
    draw_outside_text(painter, medium_font(14.0f), 14.0f, {x0, y0 + 226.0f}, opaque(colour::warm_red), message,
                      column(x0, l.x1 - 20.0f));
  }
}

// The microphone and the output, to choose and try before a call.
void draw_devices_column(HomeScreenApp& app, const HomeScreenInput& in, ImDrawList* painter, const HomeLayout& l,
                         std::vector<engine::CallCommand>& out, HomeScreenResult& result) {
  const float x1 = l.x1, c = l.c, y1 = l.y1;
  draw_glyph(painter, glyph(GlyphName::Microphone), {x1 + 10.0f, y1 + 10.0f}, 0.8333333f, 1.4166666f,
             opaque(colour::soft_text));
  own_text(painter, host::Family::Regular, 13.5f, {x1 + 28.0f, centred_top(y1 + 10.0f, 13.5f)}, colour::soft_text,
           "Micrófono");
  const Rect mic{x1, y1 + 28.0f, x1 + c, y1 + 58.0f};
  // The column stands on the right half's field colour.
  const bool warned = audio_device_chooser(in.call, "h-mic", mic, DeviceDirection::Input, out, true);
  // The meter lies 8 below the chooser; its rectangle also tells the loopback warning where to go.
  const Rect meter{x1, y1 + 66.0f, x1 + c, y1 + 74.0f};
  draw_live_meter(app.hover, app.mic_level, "med", meter, true);
  if (warned) draw_loopback_warning(meter);

  draw_glyph(painter, glyph(GlyphName::Speaker), {x1 + 10.0f, y1 + 110.0f}, 0.8333333f, 1.4166666f,
             opaque(colour::soft_text));
  own_text(painter, host::Family::Regular, 13.5f, {x1 + 28.0f, centred_top(y1 + 110.0f, 13.5f)}, colour::soft_text,
           "Salida");
  // The result is dropped here: the loopback warning concerns only the input device.
  audio_device_chooser(in.call, "h-out", {x1, y1 + 128.0f, x1 + c, y1 + 158.0f}, DeviceDirection::Output, out, true);
  if (text_button(app.hover, {.text = "probar"}, {x1, y1 + 170.0f, x1 + 128.0f, y1 + 202.0f}, nullptr, "Probar sonido",
                  ButtonStyle::Dark)
          .clicked) {
    result.chime = true;
  }
}

// The offer of a newer version, while there is one.
void draw_update_offer(HomeScreenApp& app, const UpdateOffer& offer, ImDrawList* painter, float right, float top,
                       HomeScreenResult& result) {
  const std::optional<std::string>& offered = offer.version;
  const bool updating = offer.updating;
  const std::string& status = offer.status;
  // Without an offer nothing is drawn, not even a status that is still set.
  if (!offered) return;
  const std::string label = updating ? std::string("Actualizando") : "Actualizar a la " + clean_utf8(*offered);
  // While an update runs the button stays in place with its other label, but its clicks are
  // ignored, so the update can't be accepted twice.
  if (text_button(app.hover, {.text = "actualizar"}, {right - 250.0f, top + 8.0f, right - 56.0f, top + 44.0f}, nullptr,
                  label, ButtonStyle::Dark)
          .clicked &&
      !updating) {
    result.accept_update = true;
  }
  if (!status.empty()) {
    ImFont* f = font(host::Family::Regular, 12.5f);
    // Measured first so that the line can be set flush right, ending 12 from the window's edge
    // whatever its length.
    const float w = line_width(f, 12.5f, clean_utf8(status), right);
    draw_outside_text(painter, f, 12.5f, {right - 12.0f - w, top + 52.0f}, opaque(colour::warm_red), status, no_clip());
  }
}

}  // namespace

// Commands are appended to `out`, which is not cleared here; a preview change goes in ahead of
// whatever this frame's buttons add.
HomeScreenResult draw_home_screen(HomeScreenApp& app, const HomeScreenInput& in,
                                  std::vector<engine::CallCommand>& out) {
  HomeScreenResult result;
  const engine::CallPhase phase = in.phase;
  ImDrawList* painter = ImGui::GetWindowDrawList();
  const ImVec2 size = ImGui::GetIO().DisplaySize;
  const float left = 0, top = 0, right = size.x, bottom = size.y;
  const HomeLayout l = home_layout(left, top, right, bottom);

  // The clipboard, once per process: a link there fills an empty invitation field.
  if (!app.record.seeded) {
    // Set before the clipboard is read, so an empty or unsuitable clipboard isn't asked again in
    // the next frame.
    app.record.seeded = true;
    if (seed_link_from_clipboard(app.record.link_input, app.read_clipboard,
                                 [&](std::string_view text) { return invite_link_parses(text, app.link_hosts); })) {
      // The text was set behind the field's back, so the field won't report a change; without this
      // an earlier answer for the empty text would stand.
      app.record.link_check.forget();
    }
  }
  // This screen always wants the preview, so the command goes out in the first frame drawn and
  // again only after `mic_preview_sent` has been set back to false elsewhere.
  if (auto change = mic_preview_change(true, app.mic_preview_sent)) {
    out.push_back(engine::command::SetMicPreview{*change});
  }

  // The right half and its divide.
  host::fill_opaque(painter, left + l.half, top, right, bottom, colour::field.r, colour::field.g, colour::field.b);
  painter->AddLine({left + l.half, top}, {left + l.half, bottom}, opaque(colour::line), 1.0f);

  own_text(painter, host::Family::Semi, 26.0f, {l.x0, l.middle - 170.0f}, colour::text, "Vokari");
  text_field("nombre", l.x0, l.y0, l.x0 + l.c, l.y0 + 42.0f, "Tu nombre", "", app.display_name);
  // A name made only of Unicode spaces counts as no name.
  const bool name_ready = !trim_unicode_space(app.display_name).empty();

  if (phase == engine::CallPhase::Connecting || phase == engine::CallPhase::WaitingAdmission) {
    draw_waiting_panel(app, in, painter, l, out);
  } else {
    draw_form(app, in, painter, l, name_ready, out);
  }
  draw_devices_column(app, in, painter, l, out, result);

  if (icon_button(app.hover, {.text = "ajustes-inicio"}, {right - 48.0f, top + 8.0f, right - 8.0f, top + 44.0f},
                  glyph(GlyphName::Gear), "Ajustes", false, std::nullopt, 0)
          .clicked) {
    result.open_settings = true;
  }
  draw_update_offer(app, in.update, painter, right, top, result);
  return result;
}

// The label is drawn 21 above `top`, outside the given box, so callers must leave room for it: the
// invitation field at y0 + 136 has its label at y0 + 115, below the button that ends at y0 + 100.
FieldResponse text_field(std::string_view id, float left, float top, float right, float bottom, std::string_view label,
                         std::string_view hint, std::string& text) {
  ImDrawList* painter = ImGui::GetWindowDrawList();
  own_text(painter, host::Family::Regular, 13.0f, {left, top - 21.0f}, colour::muted_text, label);
  fill_rounded(painter, {left, top}, {right, bottom}, opaque(colour::field), 6.0f);
  ImGui::SetCursorScreenPos({left + 12.0f, top + 11.0f});
  ImGui::PushFont(font(host::Family::Regular, 15.0f));
  ImGui::PushStyleVar(ImGuiStyleVar_FrameBorderSize, 0.0f);
  ImGui::PushStyleVar(ImGuiStyleVar_FramePadding, ImVec2(0, 0));
  // The input's own background is made transparent in all three states so that the rounded box
  // painted above shows through.
  ImGui::PushStyleColor(ImGuiCol_FrameBg, IM_COL32(0, 0, 0, 0));
  ImGui::PushStyleColor(ImGuiCol_FrameBgHovered, IM_COL32(0, 0, 0, 0));
  ImGui::PushStyleColor(ImGuiCol_FrameBgActive, IM_COL32(0, 0, 0, 0));
  // 12 of inset on each side, matching the cursor's offset.
  ImGui::SetNextItemWidth(right - left - 24.0f);
  // The label is ours: "##" and the field's fixed word. The text itself is never a label.
  const std::string widget_label = "##" + std::string(id);
  // Copied because a string view need not end in a null character, which the toolkit's C strings
  // require.
  const std::string hint_text(hint);
  FieldResponse r;
  r.changed = ImGui::InputTextWithHint(widget_label.c_str(), hint_text.c_str(), &text);
  // Asks about the last item submitted, so it must stay directly after the input.
  r.focused = ImGui::IsItemActive();
  // The counts must match the three colours and two style variables pushed above, or the style
  // leaks into later widgets.
  ImGui::PopStyleColor(3);
  ImGui::PopStyleVar(2);
  ImGui::PopFont();
  // Drawn last because its colour depends on whether the input is active in this very frame.
  painter->AddRect({left, top}, {right, bottom}, opaque(r.focused ? colour::soft_text : colour::line), 6.0f, 0, 1.0f);
  return r;
}

}  // namespace vokari::ui
