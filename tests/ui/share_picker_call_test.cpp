// Sharing a window through the picker in a real call: the client program (its window,
// engine, picker threads and share sender on a private display with openbox) joins a
// headless engine in this process (Ana) through our signalling server and the test media
// server. Beto opens the picker from the bottom bar's "Compartir", takes the Window tab,
// picks a test window of a known colour by its thumbnail and presses "Compartir "; Ana
// receives that window's colour.

#include <gtest/gtest.h>

#include <boost/asio/thread_pool.hpp>

#include "media/factory/runtime.h"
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
  const Window target = XCreateSimpleWindow(d, DefaultRootWindow(d), 1400, 300, 400, 300, 0, 0,
                                            static_cast<unsigned long>(orange.r) << 16 | orange.g << 8 | orange.b);
  XStoreName(d, target, "Naranja");
  XMapWindow(d, target);
  XSync(d, False);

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
  ASSERT_TRUE(vokari::testkit::wait_until(
      [&] {
        return at(164, 706) == Pixel{241, 241, 242};
      },
      30s))
      << fail_picture("barra");
  ASSERT_TRUE(rig.click(window, 226, 706));
  ASSERT_TRUE(vokari::testkit::wait_until([&] { return at(13, 73) == chosen_tab; }, 20s)) << fail_picture("abierto");
  ASSERT_TRUE(rig.click(window, window_tab, 73));
  ASSERT_TRUE(vokari::testkit::wait_until([&] { return at(window_left + 3, 73) == chosen_tab; }, 20s))
      << fail_picture("pestana");

  // The orange window's thumbnail, among the first cells.
  const PickerGrid grid = picker_grid(true, 1180, 513, 0, 1);
  std::optional<ImVec2> cell;
  ASSERT_TRUE(vokari::testkit::wait_until(
      [&] {
        for (std::size_t i = 0; i < 8 && !cell; ++i) {
          const ImVec2 c = picker_cell_rect(grid, {0, 99}, i).centre();
          if (near(at(c.x, c.y), orange, 2)) cell = c;
        }
        return cell.has_value();
      },
      30s))
      << fail_picture("miniaturas");
  ASSERT_TRUE(rig.click(window, cell->x, cell->y));
  // "Compartir " in the bottom bar of the picker.
  ASSERT_TRUE(vokari::testkit::wait_until(
      [&] {
        return at(1180 - 160, 642) == Pixel{241, 241, 242};
      },
      10s))
      << fail_picture("elegida");
  ASSERT_TRUE(rig.click(window, 1180 - 90, 642));
  EXPECT_TRUE(vokari::testkit::wait_until([&] { return at(13, 73) != chosen_tab; }, 10s)) << "the picker stayed open";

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
  XDestroyWindow(d, target);
  XSync(d, False);
}

}  // namespace
}  // namespace vokari::ui
