// The call screen's top bar, side panel and tile volume in a real call: the client
// program's window (its own engine and frame loop, sound through the rig's PulseAudio)
// joins a headless engine in this process (Ana, speaking a 440 Hz tone) through our
// signalling server and the test media server. Texts are read off the screen against the
// program's own drawing of them; sound is recorded from the window's output device.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "tests/engine/call_engine_fixture.h"
#include "tests/engine/signal_fixture.h"
#include "platform/audio/audio_system.h"
#include "tests/support/sound_recording.h"
#include "src/ui/call_bars.h"
#include "src/ui/call_screen.h"
#include "src/ui/call_text.h"
#include "src/ui/palette.h"
#include "src/ui/share_picker.h"
#include "testing/call_demo/headless_media.h"
// Xlib's macros (None, Status, ...) would clash with names above: its headers come last.
// The call rig (the media library and the room) before the X headers of the display rig,
// whose macros clash with them.
#include "tests/ui/peer_call.h"
#include "tests/support/display.h"
#include "tests/ui/text_probe.h"

namespace vokari::ui {
namespace {

using namespace std::chrono_literals;
using vokari::testkit::Pixel;

Pixel px(Rgb c) { return {c.r, c.g, c.b}; }

constexpr float kPanelLeft = 1180.0f - kSidePanelWidth;

// The window's clock, standing still at the seconds written into a file (see the client
// harness); set before the client starts.
class StillClock {
 public:
  StillClock() : path_(std::filesystem::temp_directory_path() / ("vokari-reloj-" + std::to_string(getpid()))) {
    set(0);
    setenv("VOKARI_TEST_CLOCK_FILE", path_.c_str(), 1);
  }
  ~StillClock() {
    unsetenv("VOKARI_TEST_CLOCK_FILE");
    std::filesystem::remove(path_);
  }
  void set(long long seconds) {
    const std::filesystem::path next = path_.string() + ".nuevo";
    std::ofstream(next) << seconds << "\n";
    std::filesystem::rename(next, path_);
  }

 private:
  std::filesystem::path path_;
};

// The 440 Hz tone's level in what the window plays out during `duration`.
double heard_tone(std::chrono::milliseconds duration) {
  auto system = platform::audio::pulse_audio_system();
  return vokari::testkit::tone_level(vokari::testkit::record(*system, "out.monitor", duration), 48'000, 440, 2);
}

// The side panel's tab `n` (1 Personas, 2 Chat, 3 Conexión): the centre of its label.
ImVec2 tab_centre(testkit::TextProbe& probe, int n) {
  return probe.with_fonts([n] {
    static constexpr std::string_view kLabels[3] = {"Personas", "Chat", "Conexión"};
    float x = kPanelLeft + 6.0f;
    for (int i = 0;; ++i) {
      const float w = line_width(medium_font(13.5f), 13.5f, kLabels[i]) + 22.0f;
      if (i + 1 == n) return ImVec2{x + w / 2, 22.0f};
      x += w;
    }
  });
}

// A figure line of the Conexión tab whose top is `y`: its label, and its value when given.
auto figure_line(float y, std::string_view label, std::string_view value = {}) {
  return [=](ImDrawList* painter) {
    text_left(painter, font(host::Family::Regular, 12.5f), 12.5f, kPanelLeft + 14.0f, y + 13.0f,
              opaque(colour::muted_text), label);
    if (!value.empty())
      text_right(painter, font(host::Family::Plex, 12.0f), 12.0f, 1180.0f - 14.0f, y + 13.0f, opaque(colour::text),
                 value);
  };
}
auto section_header(float y, std::string_view text) {
  return [=](ImDrawList* painter) {
    text_left(painter, medium_font(13.5f), 13.5f, kPanelLeft + 14.0f, y + 12.0f, opaque(colour::text), text);
  };
}

TEST(CallScreenPeers, TimerConnectionFiguresAndTheToneBackAfterUnmuting) {
  vokari::testkit::DisplayRig rig({.window_manager = true, .sound = true});
  ASSERT_TRUE(rig.ok());
  StillClock clock;
  auto heard = std::make_shared<vokari::testkit::MixerRecording>();
  vokari::testkit::PeerCall call(rig, vokari::testkit::tone_media(440, heard), "pantalla-llamada");
  ASSERT_TRUE(call.ok());
  const Window window = call.window();
  auto at = [&](float x, float y) { return call.at(x, y); };
  testkit::TextProbe probe;
  auto shows = [&](const std::function<void(ImDrawList*)>& draw, std::chrono::milliseconds limit = 60s) {
    testkit::TextMatch m;
    const bool seen = vokari::testkit::wait_until([&] { return (m = probe.match(rig, window, draw)).shows(); }, limit);
    if (!seen) ADD_FAILURE() << m;
    return seen;
  };

  // The timer beside the title: the window's clock stands at the call's start, then at
  // 3723 s past it.
  const float timer_x = 30.0f + probe.with_fonts([] { return line_width(medium_font(14.0f), 14.0f, "Vokari"); });
  auto timer = [&](std::uint64_t seconds) {
    return [=](ImDrawList* painter) {
      text_left(painter, font(host::Family::Plex, 12.5f), 12.5f, timer_x, 24.0f, opaque(colour::muted_text),
                call_timer_text(seconds));
    };
  };
  ASSERT_TRUE(vokari::testkit::wait_until([&] { return at(589, 300) == px(colour::line); })) << call.picture("mosaico");
  EXPECT_TRUE(shows(timer(0))) << call.picture("reloj-0");
  clock.set(3723);
  EXPECT_TRUE(shows(timer(3723))) << call.picture("reloj");
  // The probe tells one second from the next.
  EXPECT_FALSE(probe.match(rig, window, timer(3724)).shows());
  EXPECT_FALSE(probe.match(rig, window, timer(3722)).shows());

  // Ana's tone plays out; muting her tile silences it, un-muting brings it back.
  EXPECT_TRUE(vokari::testkit::wait_until([&] { return heard_tone(500ms) > 0.05; }))
      << "no tone before muting: " << heard_tone(500ms);
  ASSERT_TRUE(rig.click(window, 590.5f + 26, 671.5f - 22));
  EXPECT_TRUE(vokari::testkit::wait_until([&] { return heard_tone(500ms) < 0.005; }))
      << "still heard while muted: " << heard_tone(500ms);
  ASSERT_TRUE(rig.click(window, 590.5f + 26, 671.5f - 22));
  EXPECT_TRUE(vokari::testkit::wait_until([&] { return heard_tone(500ms) > 0.05; }))
      << "silent after un-muting: " << heard_tone(500ms) << " " << call.picture("sin-tono");

  // Conexión, from the top bar's Personas button and then the tab: Ana's figures (she
  // sends no picture), then the user's route.
  // The panel slides in from the right: its tab is clicked only once the panel stands at
  // its place (its left edge at 1180 - 318 = 862), not while it is still on its way.
  ASSERT_TRUE(rig.click(window, 1068, 24));
  ASSERT_TRUE(vokari::testkit::wait_until([&] {
    return at(866, 400) == px(colour::panel) && at(1000, 400) == px(colour::panel);
  })) << call.picture("panel");
  const ImVec2 tab = tab_centre(probe, 3);
  ASSERT_TRUE(rig.click(window, tab.x, tab.y));
  EXPECT_TRUE(shows(section_header(53, "Ana"))) << call.picture("conexion");
  EXPECT_TRUE(shows(figure_line(79, "Bajada")));
  EXPECT_TRUE(shows(figure_line(106, "Perdidos")));
  EXPECT_TRUE(shows(figure_line(133, "Retraso")));
  EXPECT_TRUE(shows(section_header(168, "Tu conexión")));
  EXPECT_TRUE(shows(figure_line(194, "Ruta", "Servidor")));
  EXPECT_TRUE(shows(figure_line(221, "Cifrado", "De punta a punta")));
  EXPECT_FALSE(probe.match(rig, window, figure_line(221, "Ruta", "Servidor")).shows());
}

TEST(CallScreenPeers, WhileSharingTheMouseIsGivenAndTakenBackAsThePeerSees) {
  vokari::testkit::DisplayRig rig({.window_manager = true, .sound = true});
  ASSERT_TRUE(rig.ok());
  auto heard = std::make_shared<vokari::testkit::MixerRecording>();
  vokari::testkit::PeerCall call(rig, vokari::testkit::tone_media(440, heard), "raton");
  ASSERT_TRUE(call.ok());
  const Window window = call.window();
  const engine::PersonKey beto = call.beto();
  auto at = [&](float x, float y) { return call.at(x, y); };
  testkit::TextProbe probe;
  const Pixel light = px(colour::light);
  // The buttons' two styles, hovered (the pointer stays where it clicked) or not.
  auto is_light = [&](Pixel p) { return p == light || p == Pixel{255, 255, 255}; };
  auto is_dark = [&](Pixel p) { return p == px(colour::raised) || p == Pixel{57, 59, 64}; };
  ASSERT_TRUE(rig.focus(window));

  // Beto shares his screen: "Compartir", the first screen's picture, "Compartir ".
  ASSERT_TRUE(vokari::testkit::wait_until([&] { return at(164, 706) == light; })) << call.picture("barra");
  ASSERT_TRUE(rig.click(window, 226, 706));
  const Rect screen_cell = picker_cell_rect(picker_grid(false, 1180, 513, 1, 1), {0, 99}, 0);
  const ImVec2 screen = screen_cell.centre();
  // The screen's picture has come once its corner shows the bare screen around the window
  // (the centre shows the window itself, whose panel colour the empty cell also has).
  const ImVec2 corner{screen_cell.left + screen_cell.width() * 0.05f, screen_cell.top + screen_cell.height() * 0.05f};
  ASSERT_TRUE(vokari::testkit::wait_until([&] { return at(corner.x, corner.y) != px(colour::panel); }))
      << call.picture("selector");
  ASSERT_TRUE(rig.click(window, screen.x, screen.y));
  ASSERT_TRUE(vokari::testkit::wait_until([&] { return at(1180 - 160, 642) == light; })) << call.picture("elegida");
  // The window's next frame comes late (its process held, as a busy machine may hold it):
  // the click on "Compartir " and the next one, on Personas, both reach it before it draws
  // again, and each must act where it was made.
  kill(call.client(), SIGSTOP);
  const bool clicked = rig.click(window, 1180 - 90, 642) && rig.click(window, 1068, 24);
  // The server has sent both clicks to the held process before it runs again.
  rig.server_round_trip();
  kill(call.client(), SIGCONT);
  ASSERT_TRUE(clicked);

  // What Ana sees of Beto's grant to her.
  auto granted = [&](std::array<std::uint8_t, 4> flags) {
    return vokari::testkit::eventually([&] {
      for (const auto& r : call.state().participants)
        if (r.key == beto) return r.granted_to_me == flags;
      return false;
    });
  };

  // Personas: Ana's row has "Ratón" and "Teclado" while Beto shares; "Ratón" gives her the
  // mouse alone and lights up, a second click takes it back.
  const float raton_x = kPanelLeft + 50, raton_y = 45 + 74 + 14;
  const float raton_edge = kPanelLeft + 18;  // inside the button, clear of its label
  // The panel slides in from the right: the button passes under the pointer's place before
  // the panel stands at its own (its left edge at kPanelLeft), so it is clicked only then.
  ASSERT_TRUE(vokari::testkit::wait_until(
      [&] { return at(kPanelLeft + 2, 400) == px(colour::panel) && is_dark(at(raton_edge, raton_y)); }, 60s))
      << at(kPanelLeft + 2, 400) << " " << at(raton_edge, raton_y) << " " << call.picture("personas");
  ASSERT_TRUE(rig.click(window, raton_x, raton_y));
  EXPECT_TRUE(granted({1, 0, 0, 0})) << call.picture("dado");
  EXPECT_TRUE(vokari::testkit::wait_until([&] { return is_light(at(raton_edge, raton_y)); }))
      << at(raton_edge, raton_y);
  ASSERT_TRUE(rig.click(window, raton_x, raton_y));
  EXPECT_TRUE(granted({0, 0, 0, 0})) << call.picture("quitado");
  EXPECT_TRUE(vokari::testkit::wait_until([&] { return is_dark(at(raton_edge, raton_y)); })) << at(raton_edge, raton_y);

  // Conexión opens with what Beto sends.
  const ImVec2 tab = tab_centre(probe, 3);
  ASSERT_TRUE(rig.click(window, tab.x, tab.y));
  testkit::TextMatch m;
  EXPECT_TRUE(vokari::testkit::wait_until([&] {
    return (m = probe.match(rig, window, section_header(53, "Enviando"))).shows();
  })) << m
      << " " << call.picture("enviando");
  for (const auto& [y, label] :
       {std::pair{79.0f, "Imagen"}, {106.0f, "Cuadros"}, {133.0f, "Video"}, {160.0f, "Codificador"}}) {
    EXPECT_TRUE((m = probe.match(rig, window, figure_line(y, label))).shows()) << label << ": " << m;
  }
}

}  // namespace
}  // namespace vokari::ui
