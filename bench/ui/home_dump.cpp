// The home, waiting and settings screens' pixels for a set of scenes, written as raw RGBA
// files (rows from the bottom), to compare two builds pixel for pixel: `home_dump DIR`,
// once with each build, then `cmp` the files. Scenes: the empty form, the filled form
// (the light buttons), Connecting, WaitingAdmission, Failed with its line, and the five
// settings pages; windows 1180, 860 and 1400 wide; zoom 1, 1.25 and 1.5; three frames
// each, the meter at a level of its own per scene, the clock still.
#include <GL/gl.h>
#include <imgui.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "bench/ui/bench_app.h"
#include "bench/ui/frame_readback.h"
#include "src/ui/app.h"
#include "tests/support/x_display.h"

using namespace vokari;
using namespace vokari::ui;

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  const std::string dir = argv[1];
  testkit::XDisplay display(false, "1920x1080x24");
  int scenes = 0;
  for (float zoom : {1.0f, 1.25f, 1.5f}) {
    for (int width : {1180, 860, 1400}) {
      for (int scene = 0; scene < 10; ++scene) {
        auto state = engine::SharedCallState::initial({});
        if (scene == 2) state.phase = engine::CallPhase::Connecting;
        if (scene == 3) state.phase = engine::CallPhase::WaitingAdmission;
        if (scene == 4) {
          state.phase = engine::CallPhase::Failed;
          state.failure_text = "No se pudo conectar con el servidor";
        }
        for (int i = 0; i < 4; ++i) {
          state.input_devices.push_back({"entrada" + std::to_string(i), "Micrófono " + std::to_string(i)});
          state.output_devices.push_back({"salida" + std::to_string(i), "Altavoces " + std::to_string(i)});
        }
        state.default_input_name = "Micrófono 0";
        state.default_output_name = "Altavoces 0";
        bench::AppWindow w(std::move(state));
        w.window->set_zoom(zoom);
        if (width != 1180) w.window->set_size(width, 740);
        const auto t0 = std::chrono::steady_clock::now();
        w.app.frame_clock = [t0] { return t0; };
        w.app.facts.started_at = t0;
        w.app.read_clipboard = [] { return std::optional<std::string>(); };
        if (scene == 1 || scene == 4) {
          w.app.display_name = "Ana";
          w.app.home.link_input = "enlace";
        }
        if (scene >= 5) w.app.settings_screen.page = static_cast<std::uint8_t>(scene - 5);
        for (int f = 0; f < 6; ++f) {
          w.app.mic_level->store(static_cast<std::uint32_t>(100 + 80 * scene));
          bench::FrameReadback shot;
          w.frame([&] {
            app_update(w.app, *w.host, *w.window);
            w.app.hover.frame_dt = 1.0f / 60;
            shot.queue();
          });
          if (f < 3) continue;
          char name[128];
          std::snprintf(name, sizeof name, "%s/z%.2f_w%d_s%d_f%d_%dx%d.rgba", dir.c_str(), zoom, width, scene, f,
                        shot.width, shot.height);
          shot.save(name);
          ++scenes;
        }
      }
    }
  }
  std::printf("%d scenes\n", scenes);
  return 0;
}
