/*
 * Puts one yes/no question on screen in a small GLFW window drawn with Dear ImGui over OpenGL 3.3,
 * and blocks until it has an answer. The public function owns the whole lifetime: library, window,
 * GL context, ImGui context, fonts and backends come up in that order and are gone again when it
 * returns. Its loop draws one full frame per pass and ends once an optional answer holds a value.
 * The fonts are loaded once before the loop and handed down to the drawing helpers by reference.
 */
#include "src/ui/uninstall_question.h"

#include <GLFW/glfw3.h>
#include <imgui.h>
#include <backends/imgui_impl_glfw.h>
#include <backends/imgui_impl_opengl3.h>

#include <cfloat>
#include <optional>
#include <string_view>

#include "src/ui/host/fonts.h"
#include "src/ui/host/window_icon.h"
#include "src/ui/palette.h"

namespace vokari::ui {
namespace {

constexpr int kWidth = 440;
constexpr int kHeight = 168;
constexpr float kPad = 20.0f;
constexpr float kButtonWidth = 96.0f;
constexpr float kButtonHeight = 32.0f;
constexpr float kTitleSize = 16.0f;
constexpr float kBodySize = 13.5f;

// The program's faces at the question's sizes.
struct QuestionFonts {
  // Null when the face has no embedded data; the drawing code then falls back to ImGui's current
  // font.
  ImFont* title = nullptr;
  ImFont* body = nullptr;
  ImFont* label = nullptr;
};

QuestionFonts load_fonts(ImFontAtlas& atlas) {
  auto add = [&atlas](host::Family family, float size) -> ImFont* {
    const auto data = host::font_data(family);
    if (data.empty()) return nullptr;
    ImFontConfig config;
    config.FontDataOwnedByAtlas = false;  // the bytes are the program's own, embedded
    // The atlas keeps the pointer to the glyph ranges and reads it when it is built, so the ranges
    // must outlive this call.
    return atlas.AddFontFromMemoryTTF(const_cast<unsigned char*>(data.data()), static_cast<int>(data.size()), size,
                                      &config, host::glyph_ranges());
  };
  QuestionFonts fonts;
  // The body face goes in first because ImGui uses the atlas's first font wherever none is pushed.
  fonts.body = add(host::Family::Regular, kBodySize);
  fonts.title = add(host::Family::Medium, kTitleSize);
  fonts.label = add(host::Family::Medium, kBodySize);
  return fonts;
}

ImU32 rgb(float r, float g, float b) { return IM_COL32(channel(r), channel(g), channel(b), 255); }

// A button as the program draws its own: a rounded fill that lightens under the pointer,
// the label centred. True when clicked.
bool button(const char* id, ImVec2 at, std::string_view label, bool danger, ImFont* font) {
  ImGui::SetCursorPos(at);
  // Reports a click when the mouse is released over the area where it was pressed, so one click
  // spans several frames.
  const bool clicked = ImGui::InvisibleButton(id, ImVec2(kButtonWidth, kButtonHeight));
  const bool hovered = ImGui::IsItemHovered();
  if (hovered) ImGui::SetMouseCursor(ImGuiMouseCursor_Hand);
  // Either 0 or 1, with no fade between: the danger fill goes from (229, 83, 75) straight to (240,
  // 101, 93).
  const float t = hovered ? 1.0f : 0.0f;
  const ImVec2 a = ImGui::GetItemRectMin(), b = ImGui::GetItemRectMax();
  ImDrawList* painter = ImGui::GetWindowDrawList();
  const ImU32 fill = danger ? rgb(229 + 11 * t, 83 + 18 * t, 75 + 18 * t) : rgb(43 + 14 * t, 44 + 15 * t, 48 + 16 * t);
  painter->AddRectFilled(a, b, fill, 6.0f);
  const ImU32 ink = opaque(danger ? colour::white : colour::text);
  if (font == nullptr) font = ImGui::GetFont();
  const ImVec2 extent = font->CalcTextSizeA(kBodySize, FLT_MAX, 0.0f, label.data(), label.data() + label.size());
  painter->AddText(font, kBodySize, ImVec2((a.x + b.x - extent.x) / 2, (a.y + b.y - extent.y) / 2), ink, label.data(),
                   label.data() + label.size());
  return clicked;
}

// One frame of the question; the answer once the user gave one.
std::optional<bool> draw_question(const QuestionFonts& fonts) {
  const ImVec2 size = ImGui::GetIO().DisplaySize;
  ImGui::SetNextWindowPos(ImVec2(0, 0));
  ImGui::SetNextWindowSize(size);
  ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(kPad, kPad));
  ImGui::PushStyleVar(ImGuiStyleVar_WindowBorderSize, 0.0f);
  ImGui::PushStyleColor(ImGuiCol_WindowBg, opaque(colour::panel));
  ImGui::Begin("##pregunta", nullptr,
               ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoMove | ImGuiWindowFlags_NoSavedSettings);
  // The first line is the question itself; the rest explains it.
  const std::string_view text = kUninstallQuestion;
  // Without a blank line the whole text becomes the title and the rest stays empty; otherwise the
  // 2 added below skips both newlines.
  const std::size_t split = text.find("\n\n");
  const std::string_view question = text.substr(0, split);
  const std::string_view rest = split == std::string_view::npos ? std::string_view() : text.substr(split + 2);
  if (fonts.title != nullptr) ImGui::PushFont(fonts.title);
  ImGui::PushStyleColor(ImGuiCol_Text, opaque(colour::text));
  ImGui::TextUnformatted(question.data(), question.data() + question.size());
  ImGui::PopStyleColor();
  if (fonts.title != nullptr) ImGui::PopFont();
  ImGui::Dummy(ImVec2(0, 4));
  if (fonts.body != nullptr) ImGui::PushFont(fonts.body);
  ImGui::PushStyleColor(ImGuiCol_Text, opaque(colour::soft_text));
  // The wrap position is a window x coordinate, not a width: 440 - 20 puts it at 420.
  ImGui::PushTextWrapPos(size.x - kPad);
  ImGui::TextUnformatted(rest.data(), rest.data() + rest.size());
  ImGui::PopTextWrapPos();
  ImGui::PopStyleColor();
  if (fonts.body != nullptr) ImGui::PopFont();
  std::optional<bool> answer;
  const float top = size.y - kPad - kButtonHeight;
  // In a 440 by 168 window this button spans x 220 to 316 and the other 324 to 420, both from y
  // 116, leaving 8 between them and 20 at the edges.
  if (button("##si", ImVec2(size.x - kPad - 2 * kButtonWidth - 8.0f, top), kUninstallYes, true, fonts.label)) {
    answer = true;
  }
  if (button("##no", ImVec2(size.x - kPad - kButtonWidth, top), kUninstallNo, false, fonts.label)) {
    answer = false;
  }
  // Checked after the buttons, so Escape wins over a click in the same frame.
  if (ImGui::IsKeyPressed(ImGui::GetKeyIndex(ImGuiKey_Escape), false)) answer = false;
  ImGui::End();
  ImGui::PopStyleColor();
  ImGui::PopStyleVar(2);
  return answer;
}

}  // namespace

// Call it on the main thread, as GLFW requires, and while nothing else uses GLFW: terminating the
// library destroys every window it still has.
bool ask_uninstall_question() {
  if (glfwInit() != GLFW_TRUE) return false;
  glfwWindowHint(GLFW_CONTEXT_VERSION_MAJOR, 3);
  glfwWindowHint(GLFW_CONTEXT_VERSION_MINOR, 3);
  glfwWindowHint(GLFW_OPENGL_PROFILE, GLFW_OPENGL_CORE_PROFILE);
  glfwWindowHint(GLFW_RESIZABLE, GLFW_FALSE);
  const std::string title(kUninstallTitle);
  GLFWwindow* window = glfwCreateWindow(kWidth, kHeight, title.c_str(), nullptr, nullptr);
  if (window == nullptr) {
    glfwTerminate();
    return false;
  }
  // The program's icon, as its main window carries it.
  if (const host::WindowIcon& icon = host::program_icon(); !icon.empty()) {
    GLFWimage image{icon.width, icon.height, const_cast<unsigned char*>(icon.rgba.data())};
    glfwSetWindowIcon(window, 1, &image);
  }
  // The swap interval and the OpenGL backend below both act on the current context, so this must
  // come first.
  glfwMakeContextCurrent(window);
  glfwSwapInterval(1);
  ImGuiContext* context = ImGui::CreateContext();
  ImGui::GetIO().IniFilename = nullptr;
  ImGui::StyleColorsDark();
  const QuestionFonts fonts = load_fonts(*ImGui::GetIO().Fonts);
  ImGui_ImplGlfw_InitForOpenGL(window, true);
  ImGui_ImplOpenGL3_Init("#version 330");

  std::optional<bool> answer;
  while (!answer) {
    // Frames only while something happens; a click's release is seen on the frame after
    // its press, which the timeout brings even when no further event comes.
    glfwWaitEventsTimeout(0.1);
    if (glfwWindowShouldClose(window)) answer = false;
    ImGui_ImplOpenGL3_NewFrame();
    ImGui_ImplGlfw_NewFrame();
    ImGui::NewFrame();
    // Assigned only when the frame gave an answer, so an empty result cannot erase the one set by
    // closing the window.
    if (auto given = draw_question(fonts)) answer = given;
    ImGui::Render();
    int width = 0, height = 0;
    // The viewport needs pixels, which can outnumber window units on a scaled display: at a factor
    // of two, 440 by 168 becomes 880 by 336.
    glfwGetFramebufferSize(window, &width, &height);
    glViewport(0, 0, width, height);
    glClearColor(kClearRed, kClearGreen, kClearBlue, 1.0f);
    glClear(GL_COLOR_BUFFER_BIT);
    ImGui_ImplOpenGL3_RenderDrawData(ImGui::GetDrawData());
    glfwSwapBuffers(window);
  }

  // The backends go first, while the ImGui context holding their data and the GL context holding
  // their objects still exist.
  ImGui_ImplOpenGL3_Shutdown();
  ImGui_ImplGlfw_Shutdown();
  ImGui::DestroyContext(context);
  glfwDestroyWindow(window);
  glfwTerminate();
  return *answer;
}

}  // namespace vokari::ui
