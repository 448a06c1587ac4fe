#include "src/ui/palette.h"

namespace vokari::ui {

namespace {
ImVec4 f(Rgb c) { return ImVec4(c.r / 255.0f, c.g / 255.0f, c.b / 255.0f, 1.0f); }
}  // namespace

void apply_style(ImGuiStyle& style) {
  style = ImGuiStyle();
  ImGui::StyleColorsDark(&style);
  ImVec4* c = style.Colors;
  c[ImGuiCol_WindowBg] = f(colour::panel);
  c[ImGuiCol_ChildBg] = f(colour::panel);
  c[ImGuiCol_PopupBg] = f(colour::raised);
  c[ImGuiCol_Border] = f({71, 73, 79});
  style.PopupBorderSize = 1.0f;
  style.WindowBorderSize = 0.0f;
  // The deep background behind text inputs and scroll areas.
  c[ImGuiCol_FrameBg] = f(colour::field);
  c[ImGuiCol_ScrollbarBg] = f(colour::field);
  // Selection and the text cursor.
  c[ImGuiCol_TextSelectedBg] = f(colour::active);
  c[ImGuiCol_NavHighlight] = f(colour::text);
  // Labels and interactive text.
  c[ImGuiCol_Text] = f(colour::text);
  // Buttons and drop-down buttons: at rest, hovered, pressed; the open state as hovered.
  c[ImGuiCol_Button] = f(colour::field);
  c[ImGuiCol_ButtonHovered] = f(colour::raised);
  c[ImGuiCol_ButtonActive] = f(colour::active);
  c[ImGuiCol_Header] = f(colour::raised);
  c[ImGuiCol_HeaderHovered] = f(colour::raised);
  c[ImGuiCol_HeaderActive] = f(colour::active);
  c[ImGuiCol_FrameBgHovered] = f(colour::field);
  c[ImGuiCol_FrameBgActive] = f(colour::field);
  style.FrameBorderSize = 1.0f;
  style.FrameRounding = 6.0f;
  style.PopupRounding = 6.0f;
  style.GrabRounding = 6.0f;
  style.WindowPadding = ImVec2(0, 0);
  style.WindowRounding = 0.0f;
  style.AntiAliasedLines = true;
  style.AntiAliasedFill = true;
}

}  // namespace vokari::ui
