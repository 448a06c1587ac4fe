// The call screen of the real client in a real call: our signalling server and the test
// media server on loopback, a headless engine in this process as the other person (Ana: she
// opens the room, speaks a 440 Hz tone and shares a second private display painted with
// colour bars through the real share sender), and the client program's window (its own
// engine, sound through a private PulseAudio) joining her. What the window shows is read
// from the screen.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>

#include <boost/asio/thread_pool.hpp>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "media/factory/runtime.h"
#include "room/options.h"
#include "rtc_engine/session.h"
#include "src/engine/engine_loop.h"
#include "src/engine/share_media.h"
#include "src/ui/annotations.h"
#include "src/ui/palette.h"
#include "testing/call_demo/headless_media.h"
#include "tests/engine/call_engine_fixture.h"
#include "tests/engine/signal_fixture.h"
#include "tests/support/engine_inputs.h"
#include "tests/support/loopback.h"
#include "tests/support/media_server_process.h"
// Xlib's macros (None, Status, ...) would clash with names above: its headers come last.
#include "testing/call_demo/screen_painter.h"
#include "tests/support/display.h"
#include "tests/ui/ana_with_a_screen.h"
#include "tests/ui/peer_call.h"

namespace vokari::ui {
namespace {

using namespace std::chrono_literals;
using testkit::Pixel;

Pixel px(Rgb c) { return {c.r, c.g, c.b}; }

// What Ana's engine lets through to her desktop from the people she granted control: the
// real gate of the sharer, with the replay recorded instead of done.
class AdmittedInput final : public platform::InputInjector {
 public:
  bool inject_input(const platform::InputEvent& input, const platform::ScreenRect&,
                    const platform::InputScope&) override {
    std::lock_guard lock(mutex_);
    seen_.push_back(input);
    return true;
  }
  void release_all() override {}
  std::vector<platform::InputEvent> seen() const {
    std::lock_guard lock(mutex_);
    return seen_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<platform::InputEvent> seen_;
};

TEST(CallPeers, TilesRingMuteChatAndASharedScreen) {
  testkit::AnaWithAScreen ana;
  ASSERT_TRUE(ana.ok());
  testkit::DisplayRig& rig = ana.rig;
  auto admitted = std::make_shared<AdmittedInput>();
  testkit::PeerCall call(rig, std::move(ana.media), "pares", admitted);
  ASSERT_TRUE(call.ok());
  auto state = [&] { return call.state(); };
  auto& ana_tx = call.ana();
  const Window window = call.window();
  auto at = [&](float x, float y) { return call.at(x, y); };
  auto fail_picture = [&](const char* name) { return call.picture(name); };
  const engine::PersonKey beto = call.beto();

  // Two tiles: Beto's own, then Ana's from x = 590.5 (the divider is pixel 589); Ana's tone
  // rings her tile green (the ring is pixels 590 and 591, inside her tile).
  const Pixel field = px(colour::field), line = px(colour::line), green = px(colour::good);
  EXPECT_TRUE(testkit::wait_until([&] { return at(589, 300) == line; })) << fail_picture("mosaico");
  // The ring's opacity follows the voice level, so a tone a little under full scale shows it
  // a little under full green: a ring is the field mixed at least halfway to green.
  auto ringed = [&](Pixel p) {
    auto halfway = [](int got, int from, int to) { return std::abs(got - to) * 2 <= std::abs(to - from); };
    return halfway(p.r, field.r, green.r) && halfway(p.g, field.g, green.g) && halfway(p.b, field.b, green.b);
  };
  EXPECT_TRUE(testkit::wait_until([&] { return ringed(at(591, 300)); })) << fail_picture("anillo");

  // Muting Ana from her tile: the engine takes volume 0 and the ring goes; un-muting
  // brings both back.
  ASSERT_TRUE(rig.click(window, 590.5f + 26, 671.5f - 22));
  EXPECT_TRUE(testkit::wait_until([&] { return at(591, 300) == field; })) << fail_picture("silencio");
  ASSERT_TRUE(rig.click(window, 590.5f + 26, 671.5f - 22));
  EXPECT_TRUE(testkit::wait_until([&] { return ringed(at(591, 300)); })) << fail_picture("vuelve");

  // The chat: the top bar's chat button, the field, Enter; the second line without a click.
  // The panel slides in from the right: the field is clicked only once the panel stands at
  // its place (its left edge at 1180 - 318 = 862), and each line is sent only once the
  // field shows it, so a slow machine is waited for and a lost click or key is a failure.
  ASSERT_TRUE(rig.click(window, 1110, 24));
  ASSERT_TRUE(testkit::wait_until([&] {
    return at(866, 400) == px(colour::panel) && at(1000, 400) == px(colour::panel);
  })) << fail_picture("panel");
  ASSERT_TRUE(rig.click(window, 900, 740 - 30));
  const auto field_shows_text = [&] {
    const auto b = rig.box(window);
    const std::uint32_t text =
        std::uint32_t{colour::text.r} << 16 | std::uint32_t{colour::text.g} << 8 | colour::text.b;
    return std::ranges::count(rig.grab(b.x + 882, b.y + 740 - 39, 270, 18), text) > 0;
  };
  const auto type_line = [&](const std::string& line) {
    ASSERT_TRUE(rig.type(line));
    ASSERT_TRUE(testkit::wait_until(field_shows_text))
        << "the field never showed " << line << " " << fail_picture("campo");
    ASSERT_TRUE(rig.key("Return"));
  };
  auto ana_got = [&](const std::string& text) {
    return testkit::eventually([&] {
      for (const auto& e : state().chat)
        if (!e.mine && e.text == text) return true;
      return false;
    });
  };
  ASSERT_NO_FATAL_FAILURE(type_line("hola"));
  EXPECT_TRUE(ana_got("hola")) << fail_picture("hola");
  // Sent, the field is empty again before the next line goes in.
  EXPECT_TRUE(testkit::wait_until([&] { return !field_shows_text(); })) << fail_picture("vacio");
  ASSERT_NO_FATAL_FAILURE(type_line("otra"));
  EXPECT_TRUE(ana_got("otra")) << "the field lost the keyboard after sending; Ana has " << [&] {
    std::string all;
    for (const auto& e : state().chat) all += "[" + e.text + "]";
    return all;
  }() << " " << fail_picture("chat");

  // Ana shares her screen: Beto's window selects it and shows the bars, fitted into the view
  // (0, 0)–(862, 694) left of the open panel.
  (void)ana_tx.send(engine::command::SetShareQuality{.quality = 1});
  (void)ana_tx.send(engine::command::StartShare{
      .choice = engine::ShareChoice{.label = "Pantalla 1", .id = 0, .pid = 0, .is_window = false, .minimised = false}});
  const float k = std::min(862.0f / 640.0f, 694.0f / 480.0f);
  const float top = (694.0f - 480.0f * k) / 2;
  auto bars_shown = [&] {
    std::size_t n = 0;
    for (std::size_t i = 0; i < testkit::bar_colours().size(); ++i) {
      const Pixel p = at((static_cast<float>(i) + 0.5f) * 640.0f / 8 * k, top + 480.0f / 4 * k);
      const auto want = testkit::bar_colours()[i];
      n += std::abs(p.r - want.r) <= 24 && std::abs(p.g - want.g) <= 24 && std::abs(p.b - want.b) <= 24;
    }
    return n;
  };
  EXPECT_TRUE(testkit::wait_until([&] { return bars_shown() == 8; }, 60s))
      << bars_shown() << " bars; " << fail_picture("pantalla");

  // Ana draws on her screen: a green line across its lower quarter shows over the view.
  const float bottom_row = top + 480.0f * 3 / 4 * k;
  {
    engine::command::AnnotationStroke stroke{.points = {}, .owner = state().own_key, .stroke_id = 1, .colour = 2};
    for (std::uint32_t x = 4000; x <= 61000; x += 3000) stroke.points.push_back(x | 49151u << 16);
    (void)ana_tx.send(std::move(stroke));
  }
  EXPECT_TRUE(testkit::wait_until([&] { return at(431, bottom_row) == px(kInkPalette[2]); }))
      << at(431, bottom_row) << " " << fail_picture("tinta");

  // Control of Ana's screen: a click into the view before she grants it reaches nothing;
  // after her grant (mouse and keyboard) the click takes control, and the pointer, a click
  // and a key arrive as her engine admits them, at the place across her screen. A chat line
  // typed after the first click goes her way behind it (the window's commands to its engine
  // in order, then her engine's sealed messages in order), so once she has the line, what
  // the click sent has come too.
  ASSERT_TRUE(rig.click(window, 200, top + 200));
  ASSERT_TRUE(rig.click(window, 900, 740 - 30));
  ASSERT_NO_FATAL_FAILURE(type_line("antes"));
  ASSERT_TRUE(ana_got("antes")) << fail_picture("antes");
  EXPECT_TRUE(admitted->seen().empty()) << admitted->seen().size() << " inputs before the grant";
  (void)ana_tx.send(engine::command::GrantControl{.flags = {1, 1, 0, 0}, .person = beto});
  const float image_width = 640.0f * k, image_height = 480.0f * k;
  const std::uint16_t want_x = static_cast<std::uint16_t>(300.0f / image_width * 65535.0f);
  const std::uint16_t want_y = static_cast<std::uint16_t>(250.0f / image_height * 65535.0f);
  auto arrived = [&](const platform::InputEvent& want, bool near) {
    for (const platform::InputEvent& e : admitted->seen()) {
      if (!near && e == want) return true;
      const auto* m = std::get_if<platform::PointerMove>(&e);
      const auto* w = std::get_if<platform::PointerMove>(&want);
      if (near && m != nullptr && w != nullptr && std::abs(m->x - w->x) <= 200 && std::abs(m->y - w->y) <= 200) {
        return true;
      }
    }
    return false;
  };
  EXPECT_TRUE(testkit::wait_until([&] {
    (void)rig.click(window, 300, top + 250);  // the first click takes control once the grant is in
    return arrived(platform::PointerMove{want_x, want_y}, true);
  })) << admitted->seen().size()
      << " inputs";
  // A click or key made while the call is reconnecting is dropped (input means nothing once
  // its moment has passed), and an overloaded machine can lose the connection for seconds:
  // one that has not arrived in ten seconds is made again.
  auto made_until = [&](const std::function<bool()>& make, const std::function<bool()>& arrived_both) {
    for (int attempt = 0; attempt < 6 && !arrived_both(); ++attempt) {
      if (!make()) return false;
      (void)testkit::eventually(arrived_both, 10s);
    }
    return arrived_both();
  };
  EXPECT_TRUE(made_until(
      [&] { return rig.click(window, 300, top + 250); },
      [&] {
        return arrived(platform::ButtonEvent{.button = platform::PointerButton::Left, .pressed = true}, false) &&
               arrived(platform::ButtonEvent{.button = platform::PointerButton::Left, .pressed = false}, false);
      }))
      << admitted->seen().size() << " inputs";
  EXPECT_TRUE(
      made_until([&] { return rig.key("a"); },
                 [&] {
                   return arrived(platform::KeyEvent{.scan_code = 0x1e, .extended = false, .pressed = true}, false) &&
                          arrived(platform::KeyEvent{.scan_code = 0x1e, .extended = false, .pressed = false}, false);
                 }))
      << admitted->seen().size() << " inputs";
  // The click made before the grant came through neither then nor later (her input thread
  // replays in order, so a late one would stand before these).
  const std::uint16_t early_x = static_cast<std::uint16_t>(200.0f / image_width * 65535.0f);
  const std::uint16_t early_y = static_cast<std::uint16_t>(200.0f / image_height * 65535.0f);
  EXPECT_FALSE(arrived(platform::PointerMove{early_x, early_y}, true)) << "the click before the grant arrived";
  rig.keep_picture("final");
}

}  // namespace
}  // namespace vokari::ui
