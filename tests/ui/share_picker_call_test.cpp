// Sharing a window through the picker in a real call: the client program (its window,
// engine, picker threads and share sender on a private display with openbox) joins a
// headless engine in this process (Ana) through our signalling server and the test media
// server. Beto opens the picker from the bottom bar's "Compartir", takes the Window tab,
// picks a test window of a known colour by its thumbnail and presses "Compartir "; Ana
// receives that window's colour. Or Beto takes "Solo audio" and shares everything his
// machine plays but the program itself: Ana hears another program's tone on his shared
// sound, never her own voice played on his machine, and "Dejar de compartir" in the
// toolbar ends it.

#include <gtest/gtest.h>

#include <boost/asio/thread_pool.hpp>

#include "media/factory/runtime.h"
#include "platform/audio/audio_system.h"
#include "src/engine/peer_messages.h"
#include "room/options.h"
#include "rtc_engine/session.h"
#include "src/engine/engine_loop.h"
#include "src/ui/share_picker.h"
#include "testing/call_demo/headless_media.h"
#include "tests/engine/call_engine_fixture.h"
#include "tests/engine/signal_fixture.h"
#include "tests/support/loopback.h"
#include "tests/support/media_server_process.h"
#include "src/ui/text.h"
#include "tests/ui/frame_driver.h"
// Xlib's macros (None, Status, ...) would clash with names above: its headers come last.
#include "testing/call_demo/screen_painter.h"
#include "tests/support/display.h"
#include "tests/support/sound_recording.h"
#include "tests/support/x_window.h"
#include "tests/ui/peer_call.h"

namespace vokari::ui {
namespace {

using namespace std::chrono_literals;
using vokari::testkit::Pixel;

bool near(Pixel p, Pixel want, int tolerance) {
  return std::abs(p.r - want.r) <= tolerance && std::abs(p.g - want.g) <= tolerance &&
         std::abs(p.b - want.b) <= tolerance;
}

TEST(SharePickerCall, AWindowChosenInThePickerReachesThePeer) {
  vokari::testkit::DisplayRig rig({.window_manager = true, .sound = true});
  ASSERT_TRUE(rig.ok());
  // The window to share: orange, on the client's display.
  const Pixel orange{240, 140, 20};
  Display* d = rig.x();
  const Window target = [&] {
    const auto limit = vokari::testkit::x_round_trip("the orange window's mapping");
    const Window w = XCreateSimpleWindow(d, DefaultRootWindow(d), 1400, 300, 400, 300, 0, 0,
                                         static_cast<unsigned long>(orange.r) << 16 | orange.g << 8 | orange.b);
    XStoreName(d, w, "Naranja");
    XMapWindow(d, w);
    XSync(d, False);
    return w;
  }();

  auto heard = std::make_shared<vokari::testkit::MixerRecording>();
  vokari::testkit::PeerCall call(rig, vokari::testkit::tone_media(440, heard), "selector");
  ASSERT_TRUE(call.ok());
  const Window window = call.window();
  const engine::PersonKey beto = call.beto();
  auto state = [&] { return call.state(); };
  auto at = [&](float x, float y) { return call.at(x, y); };
  auto fail_picture = [&](const char* name) { return call.picture(name); };
  ASSERT_TRUE(rig.focus(window));

  // The tabs' places, measured with the program's fonts.
  float window_tab = 0, window_left = 0;
  {
    testkit::FrameDriver fonts;
    const float screen_w = line_width(medium_font(14), 14, "Pantalla") + 20;
    const float window_w = line_width(medium_font(14), 14, "Ventana") + 20;
    window_left = 10 + screen_w + 4;
    window_tab = window_left + window_w / 2;
  }

  // The bottom bar's "Compartir" opens the picker over the stage (0, 48)–(1180, 672).
  const Pixel chosen_tab{57, 59, 64};
  ASSERT_TRUE(vokari::testkit::wait_until([&] {
    return at(164, 706) == Pixel{241, 241, 242};
  })) << fail_picture("barra");
  ASSERT_TRUE(rig.click(window, 226, 706));
  ASSERT_TRUE(vokari::testkit::wait_until([&] { return at(13, 73) == chosen_tab; })) << fail_picture("abierto");
  ASSERT_TRUE(rig.click(window, window_tab, 73));
  ASSERT_TRUE(vokari::testkit::wait_until([&] { return at(window_left + 3, 73) == chosen_tab; }))
      << fail_picture("pestana");

  // The orange window's thumbnail, among the first cells.
  const PickerGrid grid = picker_grid(true, 1180, 513, 0, 1);
  std::optional<ImVec2> cell;
  ASSERT_TRUE(vokari::testkit::wait_until([&] {
    for (std::size_t i = 0; i < 8 && !cell; ++i) {
      const ImVec2 c = picker_cell_rect(grid, {0, 99}, i).centre();
      if (near(at(c.x, c.y), orange, 2)) cell = c;
    }
    return cell.has_value();
  })) << fail_picture("miniaturas");
  ASSERT_TRUE(rig.click(window, cell->x, cell->y));
  // "Compartir " in the bottom bar of the picker.
  ASSERT_TRUE(vokari::testkit::wait_until([&] {
    return at(1180 - 160, 642) == Pixel{241, 241, 242};
  })) << fail_picture("elegida");
  ASSERT_TRUE(rig.click(window, 1180 - 90, 642));
  EXPECT_TRUE(vokari::testkit::wait_until([&] { return at(13, 73) != chosen_tab; })) << "the picker stayed open";

  // Ana receives the orange window.
  std::optional<vokari::testkit::RgbaPicture> seen;
  const bool orange_arrived = vokari::testkit::eventually(
      [&] {
        for (const auto& r : state().participants) {
          if (r.key != beto || !r.frame_slot) continue;
          seen = vokari::testkit::latest_frame(r.frame_slot);
          if (!seen || seen->width < 100) return false;
          const auto c = seen->at(seen->width / 2, seen->height / 2);
          return near({c.r, c.g, c.b}, orange, 24);
        }
        return false;
      },
      60s);
  EXPECT_TRUE(orange_arrived) << "Ana saw "
                              << (seen ? std::to_string(seen->width) + "x" + std::to_string(seen->height) : "nothing")
                              << "; " << fail_picture("compartido");
  const auto limit = vokari::testkit::x_round_trip("the orange window's end");
  XDestroyWindow(d, target);
  XSync(d, False);
}

// Beto's tracks named `name` at the media server.
std::size_t server_tracks(vokari::testkit::PeerCall& call, std::string_view name) {
  std::size_t n = 0;
  const std::string identity = engine::identity_of(call.beto());
  for (const auto& room : call.media_server().get("/state").value("rooms", nlohmann::json::array()))
    for (const auto& p : room.value("participants", nlohmann::json::array()))
      if (p.value("identity", "") == identity)
        for (const auto& t : p.value("tracks", nlohmann::json::array()))
          if (t.value("name", "") == name) ++n;
  return n;
}

TEST(SharePickerCall, SoundOnlyFromThePickerIsAShareTheToolbarEnds) {
  vokari::testkit::DisplayRig rig({.window_manager = true, .sound = true});
  ASSERT_TRUE(rig.ok());
  ASSERT_TRUE(rig.sound());
  // Another program's tone on Beto's machine; Ana's voice is another tone.
  constexpr double kProgram = 1000, kAnaVoice = 440;
  auto program = rig.sound()->play_tone("out", kProgram, 48'000, /*outside=*/true);
  auto heard = std::make_shared<vokari::testkit::MixerRecording>();
  vokari::testkit::PeerCall call(rig, vokari::testkit::tone_media(kAnaVoice, heard), "solo-audio");
  ASSERT_TRUE(call.ok());
  const Window window = call.window();
  const engine::PersonKey beto = call.beto();
  auto at = [&](float x, float y) { return call.at(x, y); };
  auto beto_row = [&]() -> std::optional<engine::ParticipantRow> {
    for (const auto& r : call.state().participants)
      if (r.key == beto) return r;
    return std::nullopt;
  };
  ASSERT_TRUE(rig.focus(window));

  // The third tab's place, and the toolbar's "Dejar de compartir", with the program's fonts.
  float audio_left = 0, audio_tab = 0, toolbar_stop = 0;
  {
    testkit::FrameDriver fonts;
    float x = 10;
    for (std::string_view text : {"Pantalla", "Ventana"}) x += line_width(medium_font(14), 14, text) + 20 + 4;
    audio_left = x;
    audio_tab = x + (line_width(medium_font(14), 14, "Solo audio") + 20) / 2;
    toolbar_stop = 26 + line_width(medium_font(13), 13, "Compartiendo") + 8 + 68 + 40 + 74;
  }

  // "Compartir", the "Solo audio" tab, its first row "Todo el sonido de la PC" chosen as it
  // opens, and "Compartir " in the picker's bottom bar.
  const Pixel light{241, 241, 242}, chosen_tab{57, 59, 64};
  ASSERT_TRUE(vokari::testkit::wait_until([&] { return at(164, 706) == light; })) << call.picture("barra");
  ASSERT_TRUE(rig.click(window, 226, 706));
  ASSERT_TRUE(vokari::testkit::wait_until([&] { return at(13, 73) == chosen_tab; })) << call.picture("abierto");
  ASSERT_TRUE(rig.click(window, audio_tab, 73));
  ASSERT_TRUE(vokari::testkit::wait_until([&] { return at(audio_left + 3, 73) == chosen_tab; }))
      << call.picture("solo-audio");
  ASSERT_TRUE(vokari::testkit::wait_until([&] { return at(1180 - 160, 642) == light; })) << call.picture("sin-boton");
  ASSERT_TRUE(rig.click(window, 1180 - 90, 642));
  EXPECT_TRUE(vokari::testkit::wait_until([&] { return at(13, 73) != chosen_tab; })) << "the picker stayed open";

  // Ana receives "sistema", with the program's tone and without her own voice, which
  // Beto's machine plays.
  ASSERT_TRUE(vokari::testkit::eventually([&] { return beto_row() && beto_row()->sends_shared_audio; }, 60s))
      << call.picture("sin-sonido");
  EXPECT_EQ(server_tracks(call, "sistema"), 1u);
  auto system = platform::audio::pulse_audio_system();
  // Ana's voice reaches Beto's speakers once its playout has started: a busy machine may
  // take a while, so a second of the output is recorded again until her tone is in it.
  double ana_played = 0;
  const bool beto_plays_ana = vokari::testkit::eventually(
      [&] {
        const auto played = vokari::testkit::record(*system, "out.monitor", 1s);
        ana_played = vokari::testkit::tone_level(played, 48'000, kAnaVoice, 2);
        return ana_played > 0.05;
      },
      45s);
  EXPECT_TRUE(beto_plays_ana) << "Beto's machine does not play Ana (level " << ana_played << ")";
  // On a busy machine Ana's receiving connection can fail and be resumed while she
  // waits (a failure is declared some 30 s after packets stop): the wait covers that
  // resume, and a failure tells whether she was reconnecting.
  std::map<double, double> levels;
  bool ana_reconnected = false;
  const bool right_sound = vokari::testkit::eventually(
      [&] {
        ana_reconnected = ana_reconnected || call.state().reconnecting;
        const auto left = heard->left();
        if (left.size() < 48'000) return false;
        const auto recent = std::span<const std::int16_t>(left).last(48'000);
        for (double hz : {kProgram, kAnaVoice}) levels[hz] = vokari::testkit::tone_level(recent, 48'000, hz);
        return levels[kProgram] > 0.15 && levels[kAnaVoice] < 0.03;
      },
      100s);
  EXPECT_TRUE(right_sound) << "Ana heard the program at " << levels[kProgram] << " and herself at " << levels[kAnaVoice]
                           << (ana_reconnected ? " (her connection was resumed meanwhile)" : "")
                           << (call.state().reconnecting ? "; she is still reconnecting" : "");

  // Another window in front: the toolbar shows, and its "Dejar de compartir" ends the share.
  vokari::testkit::XWindow cover(rig.name(), "Tapa", 300, 200, 0x336699);
  ASSERT_TRUE(rig.focus(cover.id()));
  const auto bar = rig.wait_window("Vokari barra", call.client(), 30s);
  ASSERT_TRUE(bar) << call.picture("sin-barra");
  // Clicked once it is drawn where it stands (the toolbar places itself after it opens).
  ASSERT_TRUE(vokari::testkit::wait_until([&] {
    const auto b = rig.box(*bar);
    return near(rig.pixel(b.x + static_cast<int>(toolbar_stop) - 66, b.y + 12), {229, 83, 75}, 8);
  })) << call.picture("barra-sin-parar");
  ASSERT_TRUE(rig.click(*bar, toolbar_stop, 22));
  EXPECT_TRUE(vokari::testkit::eventually([&] { return server_tracks(call, "sistema") == 0; }))
      << call.picture("sin-parar");
  EXPECT_TRUE(vokari::testkit::eventually([&] { return beto_row() && !beto_row()->sends_shared_audio; }));
  EXPECT_TRUE(vokari::testkit::wait_until([&] { return !rig.find_window("Vokari barra", call.client()); }))
      << "the toolbar outlived the share";
}

}  // namespace
}  // namespace vokari::ui
