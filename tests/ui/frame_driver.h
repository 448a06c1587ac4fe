#pragma once
// A toolkit context without a window: the program's fonts baked into an atlas, a display
// of a given size in points, and frames driven with a scripted pointer.

#include <imgui.h>

#include <functional>

#include "src/ui/host/fonts.h"
#include "src/ui/widgets.h"

namespace vokari::ui::testkit {

class FrameDriver : public Fonts {
 public:
  explicit FrameDriver(ImVec2 display = {800, 600}) {
    fonts_.rebuild(1.0f);
    context_ = ImGui::CreateContext(fonts_.atlas());
    ImGui::SetCurrentContext(context_);
    ImGuiIO& io = ImGui::GetIO();
    io.IniFilename = nullptr;
    io.DisplaySize = display;
    unsigned char* pixels = nullptr;
    int w = 0, h = 0;
    io.Fonts->GetTexDataAsRGBA32(&pixels, &w, &h);
    set_fonts(this);
  }
  ~FrameDriver() override {
    set_fonts(nullptr);
    ImGui::DestroyContext(context_);
  }
  ImFont* get(host::Family family, float size) override { return fonts_.get(family, size); }
  // Back to this context and these fonts after another driver came and went.
  void make_current() {
    ImGui::SetCurrentContext(context_);
    set_fonts(this);
  }
  host::FontSet& fonts() { return fonts_; }

  // One frame with the pointer at `mouse` (button down or not, the wheel turned by
  // `wheel` notches, positive away from the user), `draw` inside a full-size area at (0, 0).
  void frame(const std::function<void()>& draw, ImVec2 mouse = {-1, -1}, bool down = false, float dt = 1.0f / 60,
             float wheel = 0) {
    ImGuiIO& io = ImGui::GetIO();
    io.DeltaTime = dt;
    io.MousePos = mouse.x < 0 ? ImVec2(-FLT_MAX, -FLT_MAX) : mouse;
    io.MouseDown[0] = down;
    io.MouseWheel = wheel;
    ImGui::NewFrame();
    ImGui::SetNextWindowPos({0, 0});
    ImGui::SetNextWindowSize(io.DisplaySize);
    ImGui::Begin("central", nullptr, ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoSavedSettings);
    draw();
    ImGui::End();
    ImGui::Render();
  }
  // A click: down, then up, at `at`.
  void click(const std::function<void()>& draw, ImVec2 at) {
    frame(draw, at, false);
    frame(draw, at, true);
    frame(draw, at, false);
  }

 private:
  host::FontSet fonts_;
  ImGuiContext* context_ = nullptr;
};

}  // namespace vokari::ui::testkit
