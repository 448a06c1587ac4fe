// The call screen in a real window under a private X display, drawn through the
// application's own frame (the main screen dispatches to it while the phase is InCall),
// from a call record the test writes: the tile grid's borders, the speaking ring, a shared
// screen's colour bars through the real conversion and GL upload, the signal bars, and full
// screen through the window manager. A failed test leaves a picture of the screen.

#include <gtest/gtest.h>

#include <X11/Xatom.h>

#include <chrono>
#include <cmath>
#include <filesystem>
#include <sstream>
#include <thread>

#include "media/video/colour.h"
#include "src/engine/media_tasks.h"
#include "src/ui/app.h"
#include "src/ui/call_bars.h"
#include "src/ui/call_screen.h"
#include "src/ui/host/window_host.h"
#include "src/ui/palette.h"
#include "src/ui/text.h"
#include "src/ui/tiles.h"
#include "tests/support/display.h"
#include "tests/ui/call_people.h"

namespace vokari::ui {
namespace {

using vokari::testkit::DisplayRig;
using vokari::testkit::Pixel;
using namespace std::chrono_literals;

Pixel px(Rgb c) { return {c.r, c.g, c.b}; }

using testkit::person;

// Person `n` in the media room, with a voice of their own.
engine::ParticipantRow row_of(std::uint8_t n, std::string name) {
  engine::ParticipantRow r = testkit::row_of(n, std::move(name));
  r.voice_source = 100 + n;
  return r;
}

// White, yellow, cyan, green, magenta, red, blue, black.
const Rgb kBars[8] = {{255, 255, 255}, {255, 255, 0}, {0, 255, 255}, {0, 255, 0},
                      {255, 0, 255},   {255, 0, 0},   {0, 0, 255},   {0, 0, 0}};

// Eight vertical bars as an I420 frame, through the project's own conversion.
std::unique_ptr<engine::ScreenPicture> bars_frame(std::uint32_t w, std::uint32_t h) {
  std::vector<std::uint8_t> bgra(std::size_t{w} * h * 4);
  for (std::uint32_t y = 0; y < h; ++y) {
    for (std::uint32_t x = 0; x < w; ++x) {
      const Rgb c = kBars[x * 8 / w];
      std::uint8_t* p = &bgra[(std::size_t{y} * w + x) * 4];
      p[0] = c.b, p[1] = c.g, p[2] = c.r, p[3] = 255;
    }
  }
  const std::uint32_t cw = (w + 1) / 2;
  media::I420Buffer buffer = media::I420Buffer::create(w, h, w, cw, cw);
  const media::I420Planes planes = buffer.planes();
  media::packed_to_i420(bgra, w * 4, planes.y, w, planes.u, cw, planes.v, cw, static_cast<std::int32_t>(w),
                        static_cast<std::int32_t>(h));
  media::VideoFrame frame;
  frame.buffer = std::make_unique<media::I420Buffer>(std::move(buffer));
  return engine::screen_picture_of(std::move(frame));
}

// The main window titled "Vokari" with an application whose call record the test writes.
class CallWindow {
 public:
  CallWindow() {
    auto h = host::Host::create();
    if (!h) return;
    host_ = std::move(*h);
    auto w = host_->open_window({.title = std::string(kMainTitle), .width = 1180, .height = 740});
    if (!w) return;
    window_ = std::move(*w);
    fonts_.emplace(host_->fonts());
    set_fonts(&*fonts_);
    ImGui::SetCurrentContext(window_->context());
    apply_style(ImGui::GetStyle());
    auto [tx, rx] = rt::make_queue<engine::CallCommand>();
    app.commands = tx;
    receiver.emplace(std::move(rx));
    auto state = engine::SharedCallState::initial(person(200));
    state.phase = engine::CallPhase::InCall;
    state.own_name = "Marta";
    app.shared = std::make_shared<engine::SharedCall>(std::move(state));
    app.mixer = std::make_shared<mixer::Mixer>();
    app.mic_level = std::make_shared<std::atomic<std::uint32_t>>(0);
    app.shared_sound_level = std::make_shared<std::atomic<std::uint32_t>>(0);
    app.title_bar_done = true;
  }
  ~CallWindow() { set_fonts(nullptr); }
  bool ok() const { return window_ != nullptr; }

  void frame() {
    host_->wait(std::chrono::milliseconds(0));
    host_->prepare_fonts(window_->zoom());
    window_->begin_frame();
    app_update(app, *host_, *window_);
    window_->end_frame(kClearRed, kClearGreen, kClearBlue);
  }
  // A frame of the call screen alone at `zoom` pixels per point (the application's frame
  // would take the zoom from the window's width).
  void call_frame(float zoom) {
    host_->wait(std::chrono::milliseconds(0));
    window_->set_zoom(zoom);
    host_->prepare_fonts(zoom);
    window_->begin_frame();
    app.facts.now = std::chrono::steady_clock::now();
    app.hover.frame_dt = 1.0f / 60;
    app.hover.animating = false;
    app.call_view = app.shared->view();  // as the frame takes it
    const ImGuiIO& io = ImGui::GetIO();
    ImGui::SetNextWindowPos({0, 0});
    ImGui::SetNextWindowSize(io.DisplaySize);
    ImGui::Begin("central", nullptr, ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoSavedSettings);
    draw_call(app, {});
    ImGui::End();
    window_->end_frame(kClearRed, kClearGreen, kClearBlue);
  }
  template <class F>
  void edit(F f) {
    auto st = app.shared->lock();
    f(*st);
  }

  std::unique_ptr<host::Host> host_;
  std::unique_ptr<host::HostWindow> window_;
  std::optional<AtlasFonts> fonts_;
  ClientApp app;
  std::optional<rt::QueueReceiver<engine::CallCommand>> receiver;
};

class CallDisplay : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { rig_ = new DisplayRig({.window_manager = true}); }
  static void TearDownTestSuite() {
    delete rig_;
    rig_ = nullptr;
  }
  void SetUp() override {
    ASSERT_TRUE(rig_->ok());
    w_ = std::make_unique<CallWindow>();
    ASSERT_TRUE(w_->ok());
    const auto found = rig_->wait_window(std::string(kMainTitle), getpid());
    ASSERT_TRUE(found);
    window_ = *found;
  }
  void TearDown() override {
    if (HasFailure() && rig_ && rig_->ok()) {
      std::fprintf(stderr, "screen saved to %s\n", rig_->picture("fallo").c_str());
    }
    w_.reset();
  }
  Pixel at(float x, float y) {
    const auto b = rig_->box(window_);
    return rig_->pixel(b.x + static_cast<int>(x), b.y + static_cast<int>(y));
  }
  // Draws until `probe` holds (or gives up after a while).
  bool settle(const std::function<bool()>& probe, std::chrono::milliseconds limit = 20s) {
    return vokari::testkit::wait_until(
        [&] {
          w_->frame();
          return probe();
        },
        limit);
  }

  static inline DisplayRig* rig_ = nullptr;
  std::unique_ptr<CallWindow> w_;
  Window window_ = 0;
};

TEST_F(CallDisplay, AloneOneTileThreePeopleTwoByTwo) {
  const Pixel field = px(colour::field), line = px(colour::line);
  // Alone: one tile over the whole stage (0, 48)–(1180, 672).
  ASSERT_TRUE(settle([&] { return at(10, 60) == field && at(1170, 660) == field && at(590, 200) == field; }))
      << at(10, 60) << at(1170, 660) << at(590, 200);
  // Three others: a 2 × 2 grid. The cells meet at x = 590 and y = 48 + 312; each tile is
  // its cell less half a point all round with a 1-wide line outside, so the divider is the
  // pixel whose centre lies between the two tiles' edges (589.5 .. 590.5).
  w_->edit([](engine::SharedCallState& s) {
    s.participants = {row_of(1, "Ana"), row_of(2, "Beto"), row_of(3, "Carla")};
  });
  EXPECT_TRUE(settle([&] { return at(589, 200) == line; })) << at(589, 200);
  EXPECT_EQ(at(588, 200), field);
  EXPECT_EQ(at(590, 200), field);
  EXPECT_EQ(at(589, 500), line);
  // Rows count their edges the other way up: the divider is row 360.
  EXPECT_EQ(at(300, 360), line);
  EXPECT_EQ(at(900, 360), line);
  EXPECT_EQ(at(300, 359), field);
  EXPECT_EQ(at(300, 361), field);
}

TEST_F(CallDisplay, GreenRingAroundTheSpeakerOnlyWhileHeard) {
  const Pixel green = px(colour::good), field = px(colour::field);
  auto speaker = row_of(1, "Ana");
  w_->edit([&](engine::SharedCallState& s) { s.participants = {speaker, row_of(2, "Beto")}; });
  w_->app.mixer->add_source(speaker.voice_source, true);
  const std::vector<std::int16_t> loud(480, 20000);
  auto speak_frame = [&] {
    w_->app.mixer->push_samples(speaker.voice_source, loud, 1);
    w_->frame();
  };
  // Three tiles of 393.3 in one row: Ana's is the second, from x = 393.8. Her ring is 2
  // wide inside the tile, along its grey line (pixel 393).
  const float left = 1180.0f / 3 + 0.5f;
  const float ring_x = std::ceil(left - 0.5f);
  auto ring_left = [&] { return at(ring_x, 300); };
  ASSERT_TRUE(vokari::testkit::wait_until([&] {
    speak_frame();
    return ring_left() == green;
  })) << ring_left();
  // None around Beto's tile.
  EXPECT_NE(at(std::ceil(2 * 1180.0f / 3 + 0.5f - 0.5f), 300), green);
  // At volume 0 the same voice makes no ring.
  w_->edit([&](engine::SharedCallState& s) { s.participants[0].voice_volume = 0; });
  EXPECT_TRUE(vokari::testkit::wait_until([&] {
    speak_frame();
    return ring_left() == field;
  })) << ring_left();
  for (int i = 0; i < 20; ++i) speak_frame();
  EXPECT_EQ(ring_left(), field);
}

// The ring of every speaker shows on all four sides of the tile at any zoom, the sides on
// the tile area's edges included, and nothing of it falls outside the tile (onto the bars,
// or across the share picker's panel over the stage).
TEST_F(CallDisplay, SpeakingRingOnAllFourSidesAtEveryZoom) {
  const Pixel green = px(colour::good);
  std::vector<engine::ParticipantRow> rows = {row_of(1, "Ana"), row_of(2, "Beto"), row_of(3, "Carla")};
  w_->edit([&](engine::SharedCallState& s) { s.participants = rows; });
  for (const auto& r : rows) w_->app.mixer->add_source(r.voice_source, true);
  const std::vector<std::int16_t> loud(480, 20000);
  const auto b = rig_->box(window_);
  for (const float zoom : {1.0f, 1.14f, 1.5f}) {
    // The 2 × 2 grid in the tile area below the top bar and above the bottom bar, in points.
    const float w = static_cast<float>(b.width) / zoom, h = static_cast<float>(b.height) / zoom;
    const std::vector<Rect> tiles = tile_rects({0, 48, w, h - 68}, rows.size());
    // A pixel's place in the window and what the painter fills for an edge: the pixels
    // whose centre lies in the rectangle (a centre on the left or lower edge counting in).
    auto pixel = [&](int x, int y) { return rig_->pixel(b.x + x, b.y + y); };
    auto first_in = [&](float edge) { return static_cast<int>(std::ceil(edge * zoom - 0.5f)); };
    auto first_row_in = [&](float edge) { return static_cast<int>(std::floor(edge * zoom + 0.5f)); };
    struct Probe {
      std::size_t tile;
      const char* side;
      int x, y;
    };
    // The ring's inner pixel on each side: it is two points wide, two pixels at least (the
    // outer one may share the bars' lines at a fractional zoom).
    const int inner = std::max(2, static_cast<int>(std::lround(2.0f * zoom))) - 1;
    std::vector<Probe> probes;
    for (std::size_t t = 1; t < tiles.size(); ++t) {
      const Rect& r = tiles[t];
      const int mx = static_cast<int>(r.centre().x * zoom), my = static_cast<int>((r.top + r.height() / 4) * zoom);
      probes.push_back({t, "izquierda", first_in(r.left) + inner, my});
      probes.push_back({t, "derecha", first_in(r.right) - 1 - inner, my});
      probes.push_back({t, "arriba", mx, first_row_in(r.top) + inner});
      probes.push_back({t, "abajo", mx, first_row_in(r.bottom) - 1 - inner});
    }
    std::string missing;
    const bool all = vokari::testkit::wait_until(
        [&] {
          for (const auto& r : rows) w_->app.mixer->push_samples(r.voice_source, loud, 1);
          w_->call_frame(zoom);
          missing.clear();
          for (const Probe& p : probes) {
            if (pixel(p.x, p.y) != green) {
              std::ostringstream o;
              o << " tile " << p.tile << " " << p.side << " " << pixel(p.x, p.y);
              missing += o.str();
            }
          }
          return missing.empty();
        },
        20s);
    EXPECT_TRUE(all) << "zoom " << zoom << ":" << missing;
    // Just outside: the own tile's line towards Ana, the top bar above Ana's tile, the
    // bottom bar below Carla's.
    const Rect &own = tiles[0], &ana = tiles[1], &carla = tiles[3];
    const int ana_x = static_cast<int>(ana.centre().x * zoom);
    EXPECT_NE(pixel(first_in(own.right) - 1, static_cast<int>(own.centre().y * zoom)), green) << "zoom " << zoom;
    EXPECT_NE(pixel(ana_x, first_row_in(ana.top) - 2), green) << "zoom " << zoom;
    EXPECT_NE(pixel(static_cast<int>(carla.centre().x * zoom), first_row_in(carla.bottom) + 1), green)
        << "zoom " << zoom;
    rig_->keep_picture("zoom-" + std::to_string(static_cast<int>(zoom * 100)));
  }
}

// While the user shares a screen, a person's request for control shows as a banner over
// the stage, with "Dar ratón" and "No" (the window in front gets no notice card).
TEST_F(CallDisplay, AControlRequestShowsOverTheStageWhileSharing) {
  auto ana = row_of(1, "Ana");
  ana.asks_control = true;
  w_->edit([&](engine::SharedCallState& s) {
    s.participants = {ana};
    s.sharing_target = 7;
  });
  // The card under the top bar, 50 high once grown: "Dar ratón" (light) from
  // right − 170, "No" (dark) from right − 66, both from 10 below its top.
  const Pixel light = px(colour::light), raised = px(colour::raised);
  EXPECT_TRUE(settle([&] { return at(1180 - 166, 48 + 14) == light && at(1180 - 62, 48 + 14) == raised; }))
      << at(1180 - 166, 48 + 14) << at(1180 - 62, 48 + 14);
  rig_->keep_picture("pide-control");
  // Not sharing: no banner, the stage starts under the top bar.
  w_->edit([&](engine::SharedCallState& s) { s.sharing_target.reset(); });
  EXPECT_TRUE(settle([&] { return at(1180 - 166, 48 + 14) == px(colour::field); })) << at(1180 - 166, 48 + 14);
}

TEST_F(CallDisplay, SharedScreenShowsItsBarsWhereTheFitPutsThem) {
  auto ana = row_of(1, "Ana");
  ana.shares_screen = ana.selected = true;
  ana.frame_slot = std::make_shared<engine::ScreenFrameSlot>();
  w_->edit([&](engine::SharedCallState& s) { s.participants = {ana}; });
  // No frame yet: the black view.
  ASSERT_TRUE(settle([&] { return at(20, 20) == Pixel{0, 0, 0}; }));
  {
    std::lock_guard lock(ana.frame_slot->mutex);
    ana.frame_slot->frame = bars_frame(1920, 1080);
  }
  // The view is (0, 0)–(1180, 694); the picture 1180 × 663.75 centred in it.
  const float k = 1180.0f / 1920.0f;
  const float top = (694.0f - 1080.0f * k) / 2;
  auto close_to = [](Pixel p, Rgb c) {
    return std::abs(p.r - c.r) <= 4 && std::abs(p.g - c.g) <= 4 && std::abs(p.b - c.b) <= 4;
  };
  ASSERT_TRUE(settle([&] { return close_to(at(1180.0f / 16, top + 100), kBars[0]); }));
  for (int i = 0; i < 8; ++i) {
    const Pixel p = at((static_cast<float>(i) + 0.5f) * 1180.0f / 8, top + 1080.0f * k / 4);
    EXPECT_TRUE(close_to(p, kBars[i])) << "bar " << i << ": " << p;
  }
  // Above and below the picture: black bands.
  EXPECT_EQ(at(300, top - 3), (Pixel{0, 0, 0}));
  EXPECT_EQ(at(300, top + 1080.0f * k + 3), (Pixel{0, 0, 0}));
}

TEST_F(CallDisplay, SignalBarsByTheLargestDelay) {
  const float title = line_width(w_->fonts_->get(host::Family::Medium, 14.0f), 14.0f, "Vokari");
  const float xs = 116.0f + title;
  auto bar = [&](int i) {
    // The middle pixel of the 3-wide bar, 3 above its foot at y = 30.
    return at(std::floor(xs + 8.0f + 5.0f * static_cast<float>(i) + 1.5f), 27);
  };
  const Pixel g = px(colour::good), off{57, 59, 64};
  struct Case {
    float d;
    Pixel a, b, c;
  };
  for (const Case& c : {Case{120, g, g, g}, Case{200, g, g, off}, Case{400, g, off, off}}) {
    w_->edit([&](engine::SharedCallState& s) {
      s.participants = {row_of(1, "Ana"), row_of(2, "Beto")};
      s.participants[0].delay_ms = 20;
      s.participants[1].delay_ms = c.d;
    });
    EXPECT_TRUE(settle([&] { return bar(0) == c.a && bar(1) == c.b && bar(2) == c.c; }, 10s))
        << c.d << ": " << bar(0) << bar(1) << bar(2);
  }
}

bool full_screen_state(Display* x, Window w) {
  const auto limit = vokari::testkit::x_round_trip("_NET_WM_STATE");
  Atom type = 0;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  bool found = false;
  if (XGetWindowProperty(x, w, XInternAtom(x, "_NET_WM_STATE", False), 0, 64, False, XA_ATOM, &type, &format, &count,
                         &after, &data) == Success &&
      data != nullptr) {
    const Atom full = XInternAtom(x, "_NET_WM_STATE_FULLSCREEN", False);
    const auto* atoms = reinterpret_cast<const Atom*>(data);
    for (unsigned long i = 0; i < count; ++i) found = found || atoms[i] == full;
    XFree(data);
  }
  return found;
}

TEST_F(CallDisplay, FullScreenByF11EscapeAndDoubleClick) {
  auto ana = row_of(1, "Ana");
  ana.shares_screen = ana.selected = true;
  ana.frame_slot = std::make_shared<engine::ScreenFrameSlot>();
  ana.frame_slot->frame = bars_frame(640, 360);
  w_->edit([&](engine::SharedCallState& s) { s.participants = {ana}; });
  // The picture is up: white at the top left, below the black band above it.
  ASSERT_TRUE(settle([&] { return at(20, 100) == Pixel{255, 255, 255}; })) << at(20, 100);
  ASSERT_TRUE(rig_->focus(window_));
  auto in_full = [&](bool want, std::chrono::milliseconds limit = 20s) {
    return settle([&] { return full_screen_state(rig_->x(), window_) == want; }, limit);
  };
  // The window asks and the window manager applies: which one did not.
  auto why = [&](bool want) {
    return w_->app.full_screen == want ? "the window asked; the window manager did not apply it"
                                       : "the window did not ask (the key or the clicks did not reach it)";
  };
  ASSERT_TRUE(rig_->key("F11"));
  EXPECT_TRUE(in_full(true)) << why(true);
  ASSERT_TRUE(rig_->key("Escape"));
  EXPECT_TRUE(in_full(false)) << why(false);
  // A double click on the view.
  const auto b = rig_->box(window_);
  ASSERT_TRUE(rig_->move_pointer(b.x + 400, b.y + 300));
  settle([] { return false; }, 300ms);
  // The window keeps drawing while the two clicks come, as the program's loop does.
  std::atomic<bool> clicked{false};
  std::thread clicker([&] {
    rig_->xdotool({"click", "--repeat", "2", "--delay", "80", "1"});
    clicked = true;
  });
  while (!clicked) w_->frame();
  clicker.join();
  EXPECT_TRUE(in_full(true)) << why(true);
  ASSERT_TRUE(rig_->key("F11"));
  EXPECT_TRUE(in_full(false)) << why(false);
  // While controlling, F11 belongs to the other side.
  w_->app.control.controlling = true;
  w_->edit([&](engine::SharedCallState& s) { s.participants[0].granted_to_me = {1, 1, 0, 0}; });
  settle([] { return false; }, 300ms);
  ASSERT_TRUE(rig_->key("F11"));
  EXPECT_FALSE(in_full(true, 3s));
}

}  // namespace
}  // namespace vokari::ui
