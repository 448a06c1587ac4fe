#pragma once
// The benchmarks' window: our host's window on the bench's private display, with the
// fonts and style set, and frames drawn as the client draws them; `AppWindow` adds an
// application with no engine behind it.

#include <imgui.h>

#include <chrono>
#include <memory>
#include <optional>

#include "src/ui/host/window_host.h"
#include "src/ui/palette.h"
#include "src/ui/widgets.h"

namespace vokari::ui::bench {

struct BenchWindow {
  std::unique_ptr<host::Host> host;
  std::unique_ptr<host::HostWindow> window;
  std::optional<AtlasFonts> fonts;

  BenchWindow(int width, int height) {
    host = std::move(*host::Host::create());
    window = std::move(*host->open_window({.title = "Vokari", .width = width, .height = height}));
    fonts.emplace(host->fonts());
    set_fonts(&*fonts);
    ImGui::SetCurrentContext(window->context());
    apply_style(ImGui::GetStyle());
  }
  ~BenchWindow() { set_fonts(nullptr); }
  BenchWindow(const BenchWindow&) = delete;
  BenchWindow& operator=(const BenchWindow&) = delete;

  // One frame: `draw` between its start and its end.
  template <class Draw>
  void frame(Draw draw) {
    host->wait(std::chrono::milliseconds(0));
    host->prepare_fonts(window->zoom());
    window->begin_frame();
    draw();
    window->end_frame(kClearRed, kClearGreen, kClearBlue);
  }
  // One frame with `draw` inside a window of the toolkit covering the whole area.
  template <class Draw>
  void covering_frame(const char* name, ImGuiWindowFlags flags, Draw draw) {
    frame([&] {
      ImGui::SetNextWindowPos({0, 0});
      ImGui::SetNextWindowSize(ImGui::GetIO().DisplaySize);
      ImGui::Begin(
          name, nullptr,
          ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoSavedSettings | ImGuiWindowFlags_NoBackground | flags);
      draw();
      ImGui::End();
    });
  }
};

}  // namespace vokari::ui::bench
