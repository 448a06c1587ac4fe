/*
 * Opens a GLFW window with an OpenGL 3.3 core context and an ImGui context, and runs empty frames
 * in it. The constructor brings up GLFW, the window and then ImGui with its backends; the
 * destructor takes them down in reverse. A failure to open the window aborts the program, so a
 * constructed object has one. Closing ends GLFW for the whole process, so no other GLFW window can
 * outlive this one.
 */
#pragma once
// The benchmarks' yardstick: a bare GLFW + toolkit window (the toolkit's default font,
// nothing drawn) whose frame the program's own windows are measured against.

#include <GL/gl.h>
#include <GLFW/glfw3.h>
#include <backends/imgui_impl_glfw.h>
#include <backends/imgui_impl_opengl3.h>
#include <imgui.h>

#include <cstdio>
#include <cstdlib>

#include "tests/support/wait_limit.h"

namespace vokari::testkit {

struct BareWindow {
  GLFWwindow* window = nullptr;
  ImGuiContext* context = nullptr;
  BareWindow(int width, int height) {
    const auto limit = x_round_trip("the bare window's opening");
    if (glfwInit() != GLFW_TRUE) {
      const char* description = nullptr;
      glfwGetError(&description);
      std::fprintf(stderr, "GLFW de la ventana desnuda: %s\n", description ? description : "?");
      std::abort();
    }
    glfwWindowHint(GLFW_CONTEXT_VERSION_MAJOR, 3);
    glfwWindowHint(GLFW_CONTEXT_VERSION_MINOR, 3);
    glfwWindowHint(GLFW_OPENGL_PROFILE, GLFW_OPENGL_CORE_PROFILE);
    window = glfwCreateWindow(width, height, "desnuda", nullptr, nullptr);
    if (window == nullptr) {
      const char* description = nullptr;
      glfwGetError(&description);
      std::fprintf(stderr, "ventana desnuda: %s\n", description ? description : "?");
      std::abort();
    }
    glfwMakeContextCurrent(window);
    // Without this, a buffer swap could wait for the display's refresh and hide the frame's own
    // cost.
    glfwSwapInterval(0);
    context = ImGui::CreateContext();
    // Keeps ImGui from saving its settings file, which would carry state between runs.
    ImGui::GetIO().IniFilename = nullptr;
    ImGui_ImplGlfw_InitForOpenGL(window, true);
    ImGui_ImplOpenGL3_Init("#version 330 core");
  }
  ~BareWindow() {
    const auto limit = x_round_trip("the bare window's closing");
    // The backends go first, while the contexts they release resources from still exist.
    ImGui_ImplOpenGL3_Shutdown();
    ImGui_ImplGlfw_Shutdown();
    ImGui::DestroyContext(context);
    glfwDestroyWindow(window);
    glfwTerminate();
  }
  BareWindow(const BareWindow&) = delete;
  BareWindow& operator=(const BareWindow&) = delete;
  void frame() {
    glfwPollEvents();
    ImGui_ImplOpenGL3_NewFrame();
    ImGui_ImplGlfw_NewFrame();
    ImGui::NewFrame();
    ImGui::Render();
    int w, h;
    glfwGetFramebufferSize(window, &w, &h);
    glViewport(0, 0, w, h);
    glClearColor(0.1f, 0.1f, 0.1f, 1);
    glClear(GL_COLOR_BUFFER_BIT);
    ImGui_ImplOpenGL3_RenderDrawData(ImGui::GetDrawData());
    glfwSwapBuffers(window);
  }
};

}  // namespace vokari::testkit
