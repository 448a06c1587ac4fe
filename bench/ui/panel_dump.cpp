// The call screen's pixels with its side panel, chat, bars and share picker in a set of
// scenes, written as raw RGBA files (rows from the bottom), to compare two builds pixel for
// pixel: `panel_dump DIR`, once with each build, then `cmp` the files. Scenes: each tab
// of the side panel (the people with the host's and the sharer's buttons, a chat with long
// and own lines, the figures), the picker on each of its tabs, the control bar under a
// shown screen with the chat open, and the invitation button just after a copy; twelve
// frames each at a fixed step (the panels slide in), the 3rd and the 12th written.
#include <imgui.h>

#include <cstdio>
#include <string>
#include <vector>

#include "bench/ui/bench_app.h"
#include "bench/ui/frame_readback.h"
#include "src/ui/app.h"
#include "src/ui/call_screen.h"
#include "tests/support/x_display.h"

using namespace vokari;
using namespace vokari::ui;

namespace {

struct Scene {
  const char* name;
  int people = 3;
  std::uint8_t tab = 0;
  bool host = false;
  bool sharing = false;
  int chat = 0;
  bool picker = false;
  PickerTab picker_tab = PickerTab::Screen;
  bool shown = false;
  bool copied = false;
};

void fill(engine::SharedCallState& st, const Scene& s) {
  for (int i = 1; i <= s.people; ++i) {
    engine::ParticipantRow r;
    r.key = bench::person(static_cast<std::size_t>(i));
    r.name = i == 3 ? std::string(50, 'W') + " larguísimo" : "Persona " + std::to_string(i);
    r.in_media_room = true;
    r.delay_ms = 40.0f + 70.0f * static_cast<float>(i);
    r.sends_shared_audio = i % 2 == 0;
    r.voice_volume = 0.5f * static_cast<float>(i);
    r.shared_volume = 0.7f;
    r.video_width = i == 1 ? 1920 : 0;
    r.video_height = i == 1 ? 1080 : 0;
    r.received_fps = 29.5f;
    r.codec = "VP8";
    r.download_kbps = 2400;
    r.packets_lost = 7;
    r.granted_by_me[0] = i == 2 ? 1 : 0;
    r.shares_screen = s.shown && i == 1;
    r.selected = s.shown && i == 1;
    st.participants.push_back(r);
  }
  st.is_host = s.host;
  if (s.sharing) {
    st.sharing_target = 7;
    st.share_width = 2560;
    st.share_height = 1440;
    st.send_fps = 24.5f;
    st.send_mbps = 3.25f;
    st.encoder_name = "libx264";
    st.limitation = "Cpu";
  }
  for (int i = 0; i < s.chat; ++i) {
    engine::ChatEntry e;
    e.author = i % 4 == 1 ? std::string(80, 'A') : "Persona " + std::to_string(i % 3 + 1);
    e.text = i % 5 == 2 ? std::string(300, 'x') + " fin" : "mensaje número " + std::to_string(i);
    e.mine = i % 3 == 0;
    e.delivery = i == s.chat - 1 ? engine::ChatDelivery::Waiting
                 : i % 7 == 0    ? engine::ChatDelivery::NotSent
                                 : engine::ChatDelivery::Sent;
    e.serial = e.mine ? static_cast<std::uint64_t>(i + 1) : 0;
    st.chat.push_back(std::move(e));
  }
  st.share_sources = {{"Pantalla 1", 1, 0, false, false},
                      {"Pantalla 2", 2, 0, false, false},
                      {"Editor — informe.txt", 11, 400, true, false},
                      {std::string(200, 'T'), 12, 401, true, true},
                      {"Navegador", 13, 402, true, false}};
  st.audio_apps = {{"Reproductor", 400, 0.5f}, {"Navegador", 402, 0.1f}};
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  const std::string dir = argv[1];
  testkit::XDisplay display(false, "1920x1080x24");
  const std::vector<Scene> scenes = {
      {.name = "personas", .tab = 1},
      {.name = "personas_anfitrion", .tab = 1, .host = true, .sharing = true},
      {.name = "chat", .tab = 2, .chat = 40},
      {.name = "conexion", .tab = 3, .sharing = true},
      {.name = "picker_pantalla", .picker = true},
      {.name = "picker_ventana", .picker = true, .picker_tab = PickerTab::Window},
      {.name = "picker_audio", .picker = true, .picker_tab = PickerTab::AudioOnly},
      {.name = "mostrada_chat", .tab = 2, .chat = 12, .shown = true},
      {.name = "copiado_solo", .people = 0, .copied = true},
      {.name = "copiado", .copied = true},
  };
  int written = 0;
  for (const Scene& s : scenes) {
    bench::AppWindow w(bench::in_call());
    {
      auto st = w.app.shared->lock();
      fill(*st, s);
    }
    w.app.facts.now = Instant{} + std::chrono::hours(1000);
    w.app.side_tab = s.tab;
    w.app.side_panel.chat_input = s.chat > 0 ? "hola" : "";
    if (s.copied) w.app.top_bar.link_copied_at = w.app.facts.now;
    if (s.picker) {
      w.app.picker.open = true;
      w.app.picker.tab = s.picker_tab;
    }
    std::vector<host::RawEvent> events;
    for (int f = 0; f < 12; ++f) {
      bench::FrameReadback shot;
      w.app.hover.frame_dt = 1.0f / 60;
      w.covering_frame("central", ImGuiWindowFlags_NoScrollWithMouse, [&] {
        w.app.call_view = w.app.shared->view();
        draw_call(w.app, events);
        shot.queue();
      });
      if (f != 2 && f != 11) continue;
      char name[160];
      std::snprintf(name, sizeof name, "%s/%s_f%d_%dx%d.rgba", dir.c_str(), s.name, f, shot.width, shot.height);
      shot.save(name);
      ++written;
    }
  }
  std::printf("%d frames\n", written);
}
