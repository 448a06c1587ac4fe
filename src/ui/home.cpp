#include "src/ui/home.h"

#include <imgui.h>
#include <imgui_stdlib.h>

#include <algorithm>
#include <cmath>

#include "src/ui/app.h"
#include "src/ui/call_screen.h"
#include "src/ui/text.h"
#include "src/ui/widgets.h"

namespace vokari::ui {

namespace {

ImVec4 no_clip() { return {-1e9f, -1e9f, 1e9f, 1e9f}; }

void own_text(ImDrawList* painter, host::Family family, float size, ImVec2 pos, Rgb c, std::string_view text) {
  draw_text(painter, font(family, size), size, pos, opaque(c), text, no_clip());
}

// Clip rectangle of a column.
ImVec4 column(float left, float right) { return {left, -1e9f, right, 1e9f}; }

}  // namespace

bool text_field(std::string_view id, float left, float top, float right, float bottom, std::string_view label,
                std::string_view hint, std::string& text) {
  ImDrawList* painter = ImGui::GetWindowDrawList();
  own_text(painter, host::Family::Regular, 13.0f, {left, top - 21.0f}, colour::muted_text, label);
  painter->AddRectFilled({left, top}, {right, bottom}, opaque(colour::field), 6.0f);
  ImGui::SetCursorScreenPos({left + 12.0f, top + 11.0f});
  ImGui::PushFont(font(host::Family::Regular, 15.0f));
  ImGui::PushStyleVar(ImGuiStyleVar_FrameBorderSize, 0.0f);
  ImGui::PushStyleVar(ImGuiStyleVar_FramePadding, ImVec2(0, 0));
  ImGui::PushStyleColor(ImGuiCol_FrameBg, IM_COL32(0, 0, 0, 0));
  ImGui::PushStyleColor(ImGuiCol_FrameBgHovered, IM_COL32(0, 0, 0, 0));
  ImGui::PushStyleColor(ImGuiCol_FrameBgActive, IM_COL32(0, 0, 0, 0));
  ImGui::SetNextItemWidth(right - left - 24.0f);
  // The label is ours: "##" and the field's fixed word.
  const std::string widget_label = "##" + std::string(id);
  const std::string hint_text(hint);
  const bool changed = ImGui::InputTextWithHint(widget_label.c_str(), hint_text.c_str(), &text);
  const bool focused = ImGui::IsItemActive();
  ImGui::PopStyleColor(3);
  ImGui::PopStyleVar(2);
  ImGui::PopFont();
  painter->AddRect({left, top}, {right, bottom}, opaque(focused ? colour::soft_text : colour::line), 6.0f, 0, 1.0f);
  return changed;
}

void draw_main_screen(ClientApp& app, engine::CallPhase phase, const std::string& failure,
                      const std::vector<host::RawEvent>& events) {
  (void)events;
  ImDrawList* painter = ImGui::GetWindowDrawList();
  const ImVec2 size = ImGui::GetIO().DisplaySize;
  const float left = 0, top = 0, right = size.x, bottom = size.y;
  const float half = (right - left) / 2;
  const float middle = (top + bottom) / 2;
  const float c = std::clamp(half * 0.72f, 300.0f, 460.0f);
  const float x0 = left + (half - c) / 2;
  const float x1 = left + half + (half - c) / 2;

  if (phase == engine::CallPhase::InCall) {
    draw_call_screen(app, events);
    return;
  }
  app.call_started_at.reset();
  app.knock_count_seen = 0;

  // The right half and its divide.
  host::fill_opaque(painter, left + half, top, right, bottom, colour::field.r, colour::field.g, colour::field.b);
  painter->AddLine({left + half, top}, {left + half, bottom}, opaque(colour::line), 1.0f);

  own_text(painter, host::Family::Semi, 26.0f, {x0, middle - 170.0f}, colour::text, "Vokari");
  const float y0 = middle - 96.0f;
  text_field("nombre", x0, y0, x0 + c, y0 + 42.0f, "Tu nombre", "", app.display_name);
  const std::string name = trim_unicode_space(app.display_name);

  if (phase == engine::CallPhase::Connecting || phase == engine::CallPhase::WaitingAdmission) {
    const float y2 = y0 + 56.0f;
    const float t = std::chrono::duration<float>(std::chrono::steady_clock::now() - app.started_at).count();
    const float b = (std::sin(2.6f * t) * 0.5f + 0.5f) * 0.65f + 0.35f;
    painter->AddCircleFilled({x0 + 5.0f, y2 + 14.0f}, 4.0f,
                             IM_COL32(channel(237 * b), channel(237 * b), channel(238 * b), 255), 16);
    app.hover.animating = true;
    own_text(painter, host::Family::Medium, 15.0f, {x0 + 20.0f, y2 + 14.0f - 8.5f}, colour::text,
             phase == engine::CallPhase::Connecting ? "Conectando" : "Esperando que te admitan");
    if (text_button(app.hover, {.text = "cancelar"}, {x0, y2 + 40.0f, x0 + 104.0f, y2 + 76.0f}, nullptr, "Cancelar",
                    ButtonStyle::Dark)
            .clicked) {
      send_command(app, engine::command::HangUp{});
    }
  } else {
    const bool ready = !name.empty();
    if (text_button(app.hover, {.text = "abrir"}, {x0, y0 + 56.0f, x0 + c, y0 + 100.0f}, nullptr, "Abrir una sala",
                    ready ? ButtonStyle::Light : ButtonStyle::Dark)
            .clicked &&
        ready) {
      save_display_name(app.data_folder, app.display_name);
      send_command(app, engine::command::OpenRoom{app.display_name});
    }
    text_field("invitacion", x0, y0 + 136.0f, x0 + c - 92.0f, y0 + 178.0f, "Invitación", "Pega el enlace",
               app.link_input);
    const bool link_ok = !trim_unicode_space(app.link_input).empty();
    if (text_button(app.hover, {.text = "entrar"}, {x0 + c - 84.0f, y0 + 136.0f, x0 + c, y0 + 178.0f}, nullptr,
                    "Entrar", link_ok && ready ? ButtonStyle::Light : ButtonStyle::Dark)
            .clicked &&
        link_ok && ready) {
      save_display_name(app.data_folder, app.display_name);
      send_command(app, engine::command::JoinLink{app.link_input, app.display_name});
    }
    std::string message;
    if (phase == engine::CallPhase::Rejected) message = "No te admitieron.";
    if (phase == engine::CallPhase::Failed) message = failure;
    if (!message.empty()) {
      draw_outside_text(painter, medium_font(14.0f), 14.0f, {x0, y0 + 226.0f}, opaque(colour::warm_red), message,
                        column(x0, x0 + c));
    }
  }

  // The right column: the microphone and the output.
  const float y1 = middle - 90.0f;
  draw_glyph(painter, glyph(GlyphName::Microphone), {x1 + 10.0f, y1 + 10.0f}, 0.8333333f, 1.4166666f,
             opaque(colour::soft_text));
  own_text(painter, host::Family::Regular, 13.5f, {x1 + 28.0f, y1 + 10.0f - 9.0f}, colour::soft_text, "Micrófono");
  const float level = static_cast<float>(app.mic_level->exchange(0)) / 1000.0f;
  const float shown = hover_animation(app.hover, ImGui::GetID("med"), level, 30.0f);
  painter->AddRectFilled({x1, y1 + 66.0f}, {x1 + c, y1 + 74.0f}, opaque(colour::active), 4.0f);
  if (shown > 0.001f) {
    painter->AddRectFilled({x1, y1 + 66.0f}, {x1 + c * std::min(shown, 1.0f), y1 + 74.0f}, opaque(colour::good),
                           4.0f);
  }
  draw_glyph(painter, glyph(GlyphName::Speaker), {x1 + 10.0f, y1 + 110.0f}, 0.8333333f, 1.4166666f,
             opaque(colour::soft_text));
  own_text(painter, host::Family::Regular, 13.5f, {x1 + 28.0f, y1 + 110.0f - 9.0f}, colour::soft_text, "Salida");
  if (text_button(app.hover, {.text = "probar"}, {x1, y1 + 170.0f, x1 + 128.0f, y1 + 202.0f}, nullptr,
                  "Probar sonido", ButtonStyle::Dark)
          .clicked) {
    app.mixer->play_chime(true);
  }
  icon_button(app.hover, {.text = "ajustes-inicio"}, {right - 48.0f, top + 8.0f, right - 8.0f, top + 44.0f},
              glyph(GlyphName::Gear), "Ajustes", false, std::nullopt, 0);
}

}  // namespace vokari::ui
