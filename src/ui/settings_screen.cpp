#include "src/ui/settings_screen.h"

#include <GLFW/glfw3.h>
#include <imgui.h>
#include <imgui_internal.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>

#include "src/shell/layout.h"
#include "src/mixer/mixer.h"
#include "src/ui/home_rules.h"
#include "src/ui/text.h"

namespace vokari::ui {

namespace {

constexpr Rgb kWarning{220, 167, 63};

ImVec4 no_clip() { return {-1e9f, -1e9f, 1e9f, 1e9f}; }

void own_text(ImDrawList* painter, host::Family family, float size, ImVec2 pos, Rgb c, std::string_view text) {
  draw_text(painter, font(family, size), size, pos, opaque(c), text, no_clip());
}

// A line of text `size` high whose middle is at `centre`.
void centred_text(ImDrawList* painter, host::Family family, float size, float left, float centre, Rgb c,
                  std::string_view text) {
  own_text(painter, family, size, {left, centre - size / 2 - 1.0f}, c, text);
}

// "<level> dB · lo baja <depth> dB", whole numbers.
std::string profile_text(float level, float depth) {
  char buffer[96];
  std::snprintf(buffer, sizeof buffer, "%.0f dB · lo baja %.0f dB", static_cast<double>(level),
                static_cast<double>(depth));
  return buffer;
}

// "+<gain> dB", a whole number.
std::string gain_text(float db) {
  char buffer[48];
  std::snprintf(buffer, sizeof buffer, "+%.0f dB", static_cast<double>(db));
  return buffer;
}

bool escape_pressed(std::span<const host::RawEvent> events) {
  return std::ranges::any_of(events, [](const host::RawEvent& e) {
    return e.kind == host::RawEvent::Kind::Key && e.pressed && e.key == GLFW_KEY_ESCAPE;
  });
}

// The content's columns and rows.
struct Page {
  ImDrawList* painter = nullptr;
  float label_x = 0;    // L
  float control_x = 0;  // C
  float end_x = 0;      // R
  float first_row = 0;

  float row_top(int i) const { return first_row + 52.0f * static_cast<float>(i); }
  float row_middle(int i) const { return row_top(i) + 26.0f; }
  // The label and the closing line of row `i` (`extra` points taller than the others).
  void row(int i, std::string_view label, float extra = 0.0f) const {
    centred_text(painter, host::Family::Regular, 13.5f, label_x, row_middle(i), colour::soft_text, label);
    const float bottom = row_top(i) + 52.0f + extra;
    painter->AddLine({label_x, bottom}, {end_x, bottom}, opaque(colour::line), 1.0f);
  }
  Rect switch_rect(int i) const { return {control_x, row_middle(i) - 10.0f, control_x + 36.0f, row_middle(i) + 10.0f}; }
  void secondary(int i, float x, std::string_view text, Rgb c = colour::muted_text) const {
    centred_text(painter, host::Family::Plex, 12.5f, x, row_middle(i), c, text);
  }
};

// A switch row: a click inverts `value`; whether it did.
bool switch_row(SettingsScreenApp& app, const Page& p, int i, std::string_view label, std::string_view key,
                bool& value) {
  p.row(i, label);
  if (!toggle_switch(app.hover, key, p.switch_rect(i), value)) return false;
  value = !value;
  return true;
}

// The smallest height of a device chooser's control.
constexpr float kChooserControlHeight = 32.0f;

// Where a device chooser at `rect` ends on the screen.
float chooser_bottom(Rect rect) { return rect.top + std::max(rect.height(), kChooserControlHeight); }

// The room above the first and below the last row of a device chooser's list.
constexpr float kListPadding = 4.0f;

void audio_page(SettingsScreenApp& app, const Page& page, const engine::SharedCallState& shared,
                std::vector<engine::CallCommand>& out, SettingsScreenResult& result) {
  Settings& s = app.settings;
  Page p = page;
  const float C = p.control_x, R = p.end_x;
  bool changed = false;

  const Rect mic{C, p.row_top(0) + 5.0f, R, p.row_top(0) + 33.0f};
  const bool warned = audio_device_chooser(shared, "a-mic", mic, DeviceDirection::Input, out);
  // The chooser's control is taller than its 28-point row (32 at least): the meter keeps
  // its 6 points below what is drawn, not below the rectangle.
  const float meter_top = chooser_bottom(mic) + 6.0f;
  const Rect meter{C, meter_top, R, meter_top + 6.0f};
  draw_live_meter(app.hover, app.mic_level, "med2", meter);
  // The warning goes under the meter, and the row grows by its line: the rows below move
  // down while it shows.
  const float grown = warned ? draw_loopback_warning(meter) - p.row_top(1) + 4.0f : 0.0f;
  p.row(0, "Micrófono", std::max(grown, 0.0f));
  p.first_row += std::max(grown, 0.0f);

  p.row(1, "Salida");
  audio_device_chooser(shared, "a-out", {C, p.row_top(1) + 12.0f, R - 130.0f, p.row_top(1) + 40.0f},
                       DeviceDirection::Output, out);
  if (text_button(app.hover, {.text = "probar2"}, {R - 120.0f, p.row_top(1) + 11.0f, R, p.row_top(1) + 41.0f}, nullptr,
                  "Probar sonido", ButtonStyle::Dark)
          .clicked) {
    result.chime = true;
  }

  if (switch_row(app, p, 2, "Reducir ruido", "ruido", s.ruido)) {
    out.push_back(engine::command::SetNoiseReduction{s.ruido});
    changed = true;
  }

  p.row(3, "Tu ruido");
  if (!shared.measuring) {
    if (text_button(app.hover, {.text = "medir"}, {C, p.row_top(3) + 11.0f, C + 130.0f, p.row_top(3) + 41.0f}, nullptr,
                    "Medir mi ruido", ButtonStyle::Dark)
            .clicked) {
      out.push_back(engine::command::StartNoiseMeasure{});
    }
    const auto& profile = shared.noise_profile;
    if (profile.state == ruido::NoiseProfileState::Valid) {
      p.secondary(3, C + 142.0f, profile_text(profile.level_db, profile.depth_db));
    } else if (profile.state == ruido::NoiseProfileState::Rejected) {
      centred_text(p.painter, host::Family::Regular, 13.0f, C + 142.0f, p.row_middle(3), kWarning,
                   "Hubo voz o golpes: repite en silencio");
    }
  } else {
    centred_text(p.painter, host::Family::Medium, 13.5f, C, p.row_middle(3), colour::text, "Midiendo: guarda silencio");
    app.hover.animating = true;
  }

  if (switch_row(app, p, 4, "Cancelar eco", "eco", s.eco)) {
    out.push_back(engine::command::SetEchoCancel{s.eco});
    changed = true;
  }
  if (switch_row(app, p, 5, "Nivelar mi voz", "nivel", s.nivelar2)) {
    out.push_back(engine::command::SetVoiceLeveling{s.nivelar2});
    changed = true;
  }
  if (switch_row(app, p, 6, "Pulsar para hablar", "ptt", s.ptt)) {
    out.push_back(engine::command::SetPushToTalk{s.ptt});
    changed = true;
  }
  p.secondary(6, C + 50.0f, "Ctrl + Espacio");

  p.row(7, "Volumen de las voces");
  const auto [moved, value] =
      volume_slider(app.hover, ImGui::GetID("boost"), {C, p.row_top(7) + 15.0f, C + 240.0f, p.row_top(7) + 37.0f},
                    s.voces_db, 12.0f, 6.0f, 1.0f);
  // Held on the rail the slider reports every frame; only a new value is a change.
  if (moved && value != s.voces_db) {
    s.voces_db = value;
    result.voices_db = s.voces_db;
    changed = true;
  }
  p.secondary(7, C + 252.0f, gain_text(s.voces_db));

  if (changed) save_settings(app.data_folder, s);
}

void video_page(SettingsScreenApp& app, const Page& p, const engine::SharedCallState& shared,
                std::vector<engine::CallCommand>& out) {
  Settings& s = app.settings;
  const float C = p.control_x;
  bool changed = false;
  p.row(0, "Calidad al compartir");
  static constexpr std::array<std::string_view, 3> kQualities = {"Automática", "Nitidez", "Fluidez"};
  const auto [picked, index] = option_selector(
      app.hover, "cal", {C, p.row_top(0) + 10.0f, C + 300.0f, p.row_top(0) + 42.0f}, kQualities, s.calidad);
  if (picked && index != s.calidad) {
    s.calidad = static_cast<std::uint32_t>(index);
    out.push_back(engine::command::SetShareQuality{s.calidad});
    changed = true;
  }
  if (switch_row(app, p, 1, "Codificar con la gráfica (experimental)", "s-g", s.grafica)) {
    out.push_back(engine::command::SetHardwareEncoding{s.grafica});
    changed = true;
  }
  p.row(2, "Codificador");
  const std::string encoder = shared.encoder_name.empty() ? std::string("H.264") : clean_utf8(shared.encoder_name);
  draw_outside_text(p.painter, font(host::Family::Plex, 12.5f), 12.5f, {C, p.row_middle(2) - 12.5f / 2 - 1.0f},
                    opaque(colour::muted_text), encoder, {C, -1e9f, p.end_x, 1e9f});
  if (changed) save_settings(app.data_folder, s);
}

void shortcuts_page(const Page& p) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 6> kRows = {{
      {"Micrófono", "Ctrl + Shift + M"},
      {"Dejar de compartir", "Ctrl + Shift + S"},
      {"Abrir Vokari", "Ctrl + Shift + E"},
      {"Colgar", "Ctrl + Shift + H"},
      {"Cortar control remoto", "Ctrl + Alt + F12"},
      {"Pulsar para hablar", "Ctrl + Espacio"},
  }};
  for (int i = 0; i < static_cast<int>(kRows.size()); ++i) {
    p.row(i, kRows[static_cast<std::size_t>(i)].first);
    p.secondary(i, p.control_x, kRows[static_cast<std::size_t>(i)].second, colour::text);
  }
}

void notices_page(SettingsScreenApp& app, const Page& p) {
  Settings& s = app.settings;
  bool changed = false;
  changed |= switch_row(app, p, 0, "Aviso encima de todo", "s-a", s.aviso);
  changed |= switch_row(app, p, 1, "Sonido", "s-s", s.sonido);
  changed |= switch_row(app, p, 2, "Parpadear en la barra de tareas", "s-p", s.parpadeo);
  if (changed) save_settings(app.data_folder, s);
}

void privacy_page(SettingsScreenApp& app, const Page& p, Instant now) {
  const float C = p.control_x;
  p.row(0, "Tu llave");
  const std::string& key = app.key_text;
  const std::string shortened = key.size() >= 12 ? key.substr(0, 6) + "…" + key.substr(key.size() - 6) : key;
  p.secondary(0, C, shortened, colour::text);
  const std::optional<Instant>& copied_at = app.record.copied_at;
  const bool copied = copied_at && now - *copied_at < std::chrono::seconds(2);
  if (text_button(app.hover, {.text = "cop-llave"},
                  {C + 140.0f, p.row_top(0) + 11.0f, C + 230.0f, p.row_top(0) + 41.0f}, nullptr,
                  copied ? "Copiada" : "Copiar", ButtonStyle::Dark)
          .clicked) {
    ImGui::SetClipboardText(key.c_str());
    app.record.copied_at = now;
  }
  if (copied) app.hover.animating = true;  // "Copiar" comes back on its own
  p.row(1, "Cifrado");
  centred_text(p.painter, host::Family::Regular, 13.5f, C, p.row_middle(1), colour::text, "De punta a punta");
  p.row(2, "Versión");
  centred_text(p.painter, host::Family::Regular, 13.5f, C, p.row_middle(2), colour::text, shell::kClientVersion);
}

}  // namespace

void mic_level_meter(ImDrawList* painter, Rect rect, float level, bool on_field) {
  if (!on_field) fill_rounded(painter, rect.min(), rect.max(), opaque(colour::field), 2.0f);
  if (!(level >= 0.0008f)) return;
  const float f = std::clamp((20.0f * std::log10(level) + 60.0f) / 60.0f, 0.0f, 1.0f);
  if (f <= 0.0f) return;
  fill_rounded(painter, rect.min(), {rect.left + f * rect.width(), rect.bottom}, opaque(colour::good), 2.0f);
}

void draw_live_meter(AnimationStore& hover, std::atomic<std::uint32_t>& mic_level, std::string_view id, Rect rect,
                     bool on_field) {
  const float level = static_cast<float>(mic_level.exchange(0)) / 1000.0f;
  // The bar eases towards the level, but asks for frames only at the pace the level can
  // change, and only while something shows or moves; a resting bar is looked at, not drawn.
  const bool animating = hover.animating;
  const float shown = hover_animation(hover, ImGui::GetID(id.data(), id.data() + id.size()), level, 30.0f);
  hover.animating = animating;
  mic_level_meter(ImGui::GetWindowDrawList(), rect, shown, on_field);
  if (meter_rests(level, shown)) {
    hover.watched_level = &mic_level;
  } else {
    ask_frame_after(hover, kMeterFrameEvery);
  }
}

float draw_loopback_warning(Rect meter) {
  constexpr float kSize = 12.0f;
  const float top = meter.bottom + 4.0f;
  own_text(ImGui::GetWindowDrawList(), host::Family::Regular, kSize, {meter.left, top}, kWarning,
           "Este dispositivo envía lo que suena en tu equipo, no tu voz");
  return top + kSize;
}

bool audio_device_chooser(const engine::SharedCallState& call, std::string_view id, Rect rect,
                          DeviceDirection direction, std::vector<engine::CallCommand>& out, bool on_field) {
  const bool input = direction == DeviceDirection::Input;
  const std::vector<wasapi::AudioDevice>& devices = input ? call.input_devices : call.output_devices;
  const std::optional<std::string>& chosen = input ? call.chosen_input : call.chosen_output;
  const std::string& default_name = input ? call.default_input_name : call.default_output_name;
  const std::string default_row = default_device_row(clean_utf8(default_name));
  const std::string shown = clean_utf8(shown_device_text(devices, chosen, default_row));
  const bool warned = input && looks_like_loopback(shown);

  // The toolkit's drop-down in a child area over the rectangle; its button shows nothing
  // of its own: the device name is outside text and is drawn plainly over it.
  const std::string word(id);
  ImGui::SetCursorScreenPos(rect.min());
  ImGui::PushID(word.c_str());
  ImGui::BeginChild("area", {rect.width(), std::max(rect.height(), 33.0f)}, false,
                    ImGuiWindowFlags_NoScrollbar | ImGuiWindowFlags_NoScrollWithMouse | ImGuiWindowFlags_NoBackground);
  const float size = 13.5f;
  ImGui::PushFont(font(host::Family::Regular, size));
  ImGui::PushStyleVar(ImGuiStyleVar_FramePadding, ImVec2(10.0f, std::max(7.0f, (kChooserControlHeight - size) / 2)));
  ImGui::SetNextItemWidth(rect.width() - 20.0f);
  const ImVec2 button_at = ImGui::GetCursorScreenPos();
  ImGui::SetNextWindowSizeConstraints({0, 0}, {FLT_MAX, 280.0f});
  std::optional<std::optional<std::string>> picked;
  const std::string combo_label = "##" + word;
  const ImVec2 frame_max{button_at.x + rect.width() - 20.0f, button_at.y + ImGui::GetFrameHeight()};
  // At rest the control and its arrow are of the field colour: one rounded fill of our
  // own (none over a ground of that colour) in place of the toolkit's two; hovered or
  // open, the toolkit's arrow colour shows over it as before.
  if (!on_field) {
    fill_rounded(ImGui::GetWindowDrawList(), button_at, frame_max, opaque(colour::field),
                 ImGui::GetStyle().FrameRounding);
  }
  ImGui::PushStyleColor(ImGuiCol_FrameBg, IM_COL32(0, 0, 0, 0));
  ImGui::PushStyleColor(ImGuiCol_FrameBgHovered, IM_COL32(0, 0, 0, 0));
  ImGui::PushStyleColor(ImGuiCol_Button, IM_COL32(0, 0, 0, 0));
  // The border: the line colour at rest, lighter while hovered or open (the list, begun
  // inside the drop-down, is open only then and keeps the floating windows' border).
  const bool was_open =
      ImGui::IsPopupOpen(ImHashStr("##ComboPopup", 0, ImGui::GetID(combo_label.c_str())), ImGuiPopupFlags_None);
  const bool lit = was_open || (ImGui::IsWindowHovered() && ImGui::IsMouseHoveringRect(button_at, frame_max));
  ImGui::PushStyleColor(ImGuiCol_Border, opaque(lit ? kHoveredLine : colour::line));
  // The list's rows end a few points above its border, as they begin below it.
  ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(0.0f, kListPadding));
  // The name goes on the box's own layer: once the list opens, the current window is the
  // list, whose clip would hide the name and whose layer would lay it over other windows.
  ImDrawList* child_painter = ImGui::GetWindowDrawList();
  const bool open = ImGui::BeginCombo(combo_label.c_str(), "", 0);
  ImGui::PopStyleVar();
  ImGui::PopStyleColor(4);
  {
    const ImGuiStyle& style = ImGui::GetStyle();
    const float arrow = ImGui::GetFrameHeight();
    draw_outside_text(child_painter, ImGui::GetFont(), size,
                      {button_at.x + style.FramePadding.x, button_at.y + style.FramePadding.y}, opaque(colour::text),
                      shown, {button_at.x, button_at.y, frame_max.x - arrow, frame_max.y});
  }
  if (open) {
    // Opening the list reads the devices anew: the system's default (its first row) may
    // have changed since they were read.
    if (ImGui::IsWindowAppearing()) out.push_back(engine::command::RefreshAudioSettings{});
    std::vector<DeviceEntry> entries;
    entries.reserve(devices.size());
    for (const auto& d : devices) entries.push_back({d.id, clean_utf8(d.name)});
    device_choice_list(default_row, chosen, entries, picked);
    ImGui::EndCombo();
  }
  ImGui::PopStyleVar();
  ImGui::PopFont();
  ImGui::EndChild();
  ImGui::PopID();

  if (picked) {
    if (input) {
      out.push_back(engine::command::SetInputDevice{*picked});
    } else {
      out.push_back(engine::command::SetOutputDevice{*picked});
    }
  }
  return warned;
}

SettingsScreenResult draw_settings_screen(SettingsScreenApp& app, const SettingsScreenInput& in,
                                          std::vector<engine::CallCommand>& out) {
  SettingsScreenResult result;
  ImDrawList* painter = ImGui::GetWindowDrawList();
  const ImVec2 size = ImGui::GetIO().DisplaySize;
  const float left = 0, top = 0, right = size.x, bottom = size.y;

  const engine::SharedCallState& shared_values = in.call;
  std::uint8_t& page = app.record.page;
  // The microphone is heard on the Audio page and while the noise is measured.
  if (auto change = mic_preview_change(page == 0 || shared_values.measuring, app.mic_preview_sent)) {
    out.push_back(engine::command::SetMicPreview{*change});
  }

  // 1. Header.
  const bool back = icon_button(app.hover, {.text = "volver"}, {left + 8.0f, top + 6.0f, left + 48.0f, top + 42.0f},
                                glyph(GlyphName::BackArrow), "Volver", false, std::nullopt, 0)
                        .clicked;
  centred_text(painter, host::Family::Medium, 15.0f, left + 58.0f, top + 24.0f, colour::text, "Ajustes");
  painter->AddLine({left, top + 48.0f}, {right, top + 48.0f}, opaque(colour::line), 1.0f);

  // 2. Closing.
  if (back || escape_pressed(in.events)) {
    page = 255;
    return result;
  }

  // 3. Navigation.
  painter->AddLine({left + 200.0f, top + 48.0f}, {left + 200.0f, bottom}, opaque(colour::line), 1.0f);
  static constexpr std::array<std::string_view, 5> kSections = {"Audio", "Video", "Atajos", "Avisos", "Privacidad"};
  for (std::size_t i = 0; i < kSections.size(); ++i) {
    const float y = top + 58.0f + 36.0f * static_cast<float>(i);
    const Rect entry{left, y, left + 184.0f, y + 34.0f};
    const ImGuiID entry_id = widget_id("seccion", {.text = kSections[i]});
    const ImRect bb(entry.min(), entry.max());
    bool hovered = false, held = false, clicked = false;
    if (ImGui::ItemAdd(bb, entry_id)) clicked = ImGui::ButtonBehavior(bb, entry_id, &hovered, &held);
    const bool current = page == i;
    if (current) {
      fill_rounded(painter, entry.min(), entry.max(), opaque(colour::raised), 5.0f);
    } else if (hovered) {
      fill_rounded(painter, entry.min(), entry.max(), opaque(colour::field), 5.0f);
    }
    centred_text(painter, host::Family::Regular, 13.5f, left + 11.0f, entry.centre().y,
                 current ? colour::text : colour::soft_text, kSections[i]);
    if (clicked) page = static_cast<std::uint8_t>(i);
  }

  // 4. Content.
  Page p;
  p.painter = painter;
  p.label_x = left + 228.0f;
  p.control_x = p.label_x + 210.0f;
  p.end_x = std::min(p.label_x + 680.0f, right - 20.0f);
  p.first_row = top + 56.0f;
  switch (page) {
    case 0: audio_page(app, p, shared_values, out, result); break;
    case 1: video_page(app, p, shared_values, out); break;
    case 2: shortcuts_page(p); break;
    case 3: notices_page(app, p); break;
    case 4: privacy_page(app, p, in.frame.now); break;
    default: break;
  }
  return result;
}

}  // namespace vokari::ui
