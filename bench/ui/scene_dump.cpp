// The call screen's pixels for a set of scenes, written as raw RGBA files (rows from the
// bottom), to compare two builds pixel for pixel: `scene_dump DIR`, once with each build,
// then `cmp` the files. Scenes: 1, 2, 3, 4, 5, 10 and 16 tiles (every third name far too
// long for its tile), windows 1180 and 700 wide, zoom 1 and 1.25, eight frames each with
// other level histories (random levels, silences among them) and other frame times (the
// graphs' scroll).
#include <GL/gl.h>
#include <imgui.h>
#include <cstdio>
#include <fstream>
#include <random>
#include <string>
#include <vector>
#include "bench/ui/bench_app.h"
#include "bench/ui/frame_readback.h"
#include "src/ui/app.h"
#include "src/ui/call_screen.h"
#include "src/ui/tiles.h"
#include "tests/support/x_display.h"

using namespace vokari;
using namespace vokari::ui;

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  const std::string dir = argv[1];
  testkit::XDisplay display(false, "1920x1080x24");
  int scenes = 0;
  for (float zoom : {1.0f, 1.25f}) {
    for (int n : {1, 2, 3, 4, 5, 10, 16}) {
      for (int width : {1180, 700}) {
        bench::AppWindow w(bench::in_call());
        w.window->set_zoom(zoom);
        if (width != 1180) w.window->set_size(width, 740);
        std::mt19937 rnd(static_cast<unsigned>(n * 100 + width + static_cast<int>(zoom * 8)));
        std::uniform_real_distribution<float> u(0, 1);
        {
          auto st = w.app.shared->lock();
          for (int i = 1; i < n; ++i) {
            engine::ParticipantRow r;
            for (std::size_t k = 0; k < r.key.size(); ++k) r.key[k] = static_cast<std::uint8_t>(i * 7 + k);
            r.name =
                i % 3 == 0 ? std::string(60, 'W') + " larguísimo " + std::to_string(i) : "Persona " + std::to_string(i);
            r.in_media_room = true;
            r.delay_ms = 40.0f + static_cast<float>(i);
            r.sends_shared_audio = i % 2 == 0;
            st->participants.push_back(r);
            w.app.tiles.level_histories[level_key(r.key)];
          }
        }
        w.app.tiles.level_histories[0];
        std::vector<host::RawEvent> events;
        for (int f = 0; f < 8; ++f) {
          for (auto& [key, h] : w.app.tiles.level_histories) {
            h.ring.resize(900);
            for (auto& s : h.ring) {
              const float a = u(rnd), b = u(rnd);
              s = {a < 0.15f ? 0.0f : a, b < 0.4f ? 0.0f : b * (key == 0 ? 0.0f : 1.0f)};
            }
          }
          bench::FrameReadback shot;
          w.app.hover.frame_dt = 1.0f / 60 + 0.0137f * static_cast<float>(f);
          w.covering_frame("central", ImGuiWindowFlags_NoScrollWithMouse, [&] {
            w.app.call_view = w.app.shared->view();
            draw_call(w.app, events);
            shot.queue();
          });
          char name[128];
          std::snprintf(name, sizeof name, "%s/z%.2f_n%d_w%d_f%d_%dx%d.rgba", dir.c_str(), zoom, n, width, f,
                        shot.width, shot.height);
          shot.save(name);
          ++scenes;
        }
      }
    }
  }
  std::printf("%d frames\n", scenes);
}
