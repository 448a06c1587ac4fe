#include "src/ui/uninstall_question.h"

#include <GLFW/glfw3.h>
#include <imgui.h>
#include <backends/imgui_impl_glfw.h>
#include <backends/imgui_impl_opengl3.h>

#include <optional>

#include "src/main/uninstall.h"
#include "src/ui/host/window_icon.h"

namespace vokari::ui {
namespace {

constexpr int kWidth = 440;
constexpr int kHeight = 160;
constexpr float kPad = 16.0f;
constexpr float kButtonWidth = 96.0f;
constexpr float kButtonHeight = 30.0f;

// One frame of the question; the answer once the user gave one.
std::optional<bool> draw_question() {
  const ImVec2 size = ImGui::GetIO().DisplaySize;
  ImGui::SetNextWindowPos(ImVec2(0, 0));
  ImGui::SetNextWindowSize(size);
  ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(kPad, kPad));
  ImGui::Begin("##pregunta", nullptr,
               ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoMove | ImGuiWindowFlags_NoSavedSettings);
  ImGui::PushTextWrapPos(size.x - kPad);
  const std::string_view text = shell::kUninstallQuestion;
  ImGui::TextUnformatted(text.data(), text.data() + text.size());
  ImGui::PopTextWrapPos();
  std::optional<bool> answer;
  const float top = size.y - kPad - kButtonHeight;
  ImGui::SetCursorPos(ImVec2(size.x - kPad - 2 * kButtonWidth - 8.0f, top));
  if (ImGui::Button("Sí", ImVec2(kButtonWidth, kButtonHeight))) answer = true;
  ImGui::SetCursorPos(ImVec2(size.x - kPad - kButtonWidth, top));
  if (ImGui::Button("No", ImVec2(kButtonWidth, kButtonHeight))) answer = false;
  if (ImGui::IsKeyPressed(ImGui::GetKeyIndex(ImGuiKey_Escape), false)) answer = false;
  ImGui::End();
  ImGui::PopStyleVar();
  return answer;
}

}  // namespace

bool ask_uninstall_question() {
  if (glfwInit() != GLFW_TRUE) return false;
  glfwWindowHint(GLFW_CONTEXT_VERSION_MAJOR, 3);
  glfwWindowHint(GLFW_CONTEXT_VERSION_MINOR, 3);
  glfwWindowHint(GLFW_OPENGL_PROFILE, GLFW_OPENGL_CORE_PROFILE);
  glfwWindowHint(GLFW_RESIZABLE, GLFW_FALSE);
  const std::string title(shell::kUninstallTitle);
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
  glfwMakeContextCurrent(window);
  glfwSwapInterval(1);
  ImGuiContext* context = ImGui::CreateContext();
  ImGui::GetIO().IniFilename = nullptr;
  ImGui::StyleColorsDark();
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
    if (auto given = draw_question()) answer = given;
    ImGui::Render();
    int width = 0, height = 0;
    glfwGetFramebufferSize(window, &width, &height);
    glViewport(0, 0, width, height);
    glClearColor(0.110f, 0.114f, 0.122f, 1.0f);
    glClear(GL_COLOR_BUFFER_BIT);
    ImGui_ImplOpenGL3_RenderDrawData(ImGui::GetDrawData());
    glfwSwapBuffers(window);
  }

  ImGui_ImplOpenGL3_Shutdown();
  ImGui_ImplGlfw_Shutdown();
  ImGui::DestroyContext(context);
  glfwDestroyWindow(window);
  glfwTerminate();
  return *answer;
}

}  // namespace vokari::ui
