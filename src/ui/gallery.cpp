/*
 * Draws a fixed sheet of widgets, as many times as asked, one copy below the other. Each copy's
 * places are moved to the current window's corner, and its number goes into the widgets' keys.
 * What the user changes is written back to the one GalleryState, which all copies share.
 */
#include "src/ui/gallery.h"

#include <imgui.h>

#include <array>

namespace vokari::ui {

namespace {
Rect shifted(Rect r, float dy) { return {r.left, r.top + dy, r.right, r.bottom + dy}; }
}  // namespace

void draw_widget_gallery(AnimationStore& store, GalleryState& state, int copies) {
  using namespace gallery;
  ImDrawList* painter = ImGui::GetWindowDrawList();
  const ImVec2 origin = ImGui::GetWindowPos();
  for (int copy = 0; copy < copies; ++copy) {
    // Holds the window's top as well as the copy's shift, because the draw list takes screen
    // coordinates: in copy 2 a top of 120 lands at origin.y + 760.
    const float dy = origin.y + 320.0f * static_cast<float>(copy);
    auto at = [&](Rect r) {
      Rect s = shifted(r, dy);
      s.left += origin.x;
      s.right += origin.x;
      return s;
    };
    const std::uint64_t n = static_cast<std::uint64_t>(copy);
    // The copy's number keeps this button's entry in the store apart from the same button in the
    // other copies.
    text_button(store, {.text = "claro", .number = n}, at(kLightButton), nullptr, "Claro", ButtonStyle::Light);
    text_button(store, {.text = "oscuro", .number = n}, at(kDarkButton), &glyph(GlyphName::Screen), "Oscuro",
                ButtonStyle::Dark);
    text_button(store, {.text = "suave", .number = n}, at(kSubtleButton), nullptr, "Suave", ButtonStyle::Subtle);
    icon_button(store, {.text = "colgar", .number = n}, at(kDangerIcon), glyph(GlyphName::Cross), "Colgar", false,
                colour::danger, 0);
    icon_button(store, {.text = "chat", .number = n}, at(kBadge27), glyph(GlyphName::Chat), "Chat", false, std::nullopt,
                27);
    icon_button(store, {.text = "gente", .number = n}, at(kBadge9), glyph(GlyphName::Chat), "Gente", false,
                std::nullopt, 9);
    const std::string switch_key = "interruptor" + std::to_string(copy);
    // Since the state is shared, a flip shows at once in the copies drawn after this one and in
    // the earlier ones on the next frame.
    if (toggle_switch(store, switch_key, at(kSwitchOn), state.switch_on)) state.switch_on = !state.switch_on;
    // The suffix gives this switch a key of its own; its result is dropped, so it stays off.
    toggle_switch(store, switch_key + "b", at(kSwitchOff), false);
    const ImGuiID slider_id = widget_id("volumen", {.text = "galeria", .number = n});
    auto [changed, value] = volume_slider(store, slider_id, at(kSlider), state.slider, 2.0f, 1.0f, 0.05f);
    if (changed) state.slider = value;
    const std::array<std::string_view, 3> labels{"Automática", "Nitidez", "Fluidez"};
    auto [picked, index] =
        option_selector(store, "calidad" + std::to_string(copy), at(kSelector), labels, state.option);
    if (picked) state.option = index;
    draw_sparkline(state.history, painter, at(kSparkline), 0.0f);
    draw_avatar(painter, at(kAvatar), "ébano", 60.0f * 0.42f);
    draw_tile_placeholder(painter, at(kTile), "straße", " (tú)");
  }
}

}  // namespace vokari::ui
