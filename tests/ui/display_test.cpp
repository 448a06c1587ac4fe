// The window host under a private X display: the widget gallery's pixels at known points,
// input through the real event path, the repaint handle around the window's end, and the
// client program's main window.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <imgui.h>
#include <imgui_stdlib.h>

#include "platform/x11/window_helpers.h"
#include "src/ui/app.h"
#include "src/ui/gallery.h"
#include "src/ui/host/window_host.h"
#include "src/ui/host/window_icon.h"
#include "src/ui/palette.h"
#include "tests/support/build_paths.h"
#include "tests/support/display.h"
#include "tests/support/window_icon_probe.h"

namespace vokari::ui {
namespace {

using testkit::icon_property_of;
using testkit::window_icon_property;

using testkit::DisplayRig;
using testkit::Pixel;

Pixel px(Rgb c) { return {c.r, c.g, c.b}; }

// The gallery in its own window, drawn on demand.
class GalleryWindow {
 public:
  explicit GalleryWindow(const std::string& title) {
    auto h = host::Host::create();
    if (!h) return;
    host_ = std::move(*h);
    auto w = host_->open_window({.title = title, .width = 1180, .height = 740});
    if (!w) return;
    window_ = std::move(*w);
    fonts_.emplace(host_->fonts());
    set_fonts(&*fonts_);
    ImGui::SetCurrentContext(window_->context());
    apply_style(ImGui::GetStyle());
  }
  ~GalleryWindow() { set_fonts(nullptr); }
  bool ok() const { return window_ != nullptr; }

  // Drawn instead of the gallery, when set.
  std::function<void()> draw;

  void frame() {
    host_->wait(std::chrono::milliseconds(0));
    host_->prepare_fonts(window_->zoom());
    window_->begin_frame();
    store.frame_dt = 1.0f / 60;
    store.animating = false;
    const ImGuiIO& io = ImGui::GetIO();
    ImGui::SetNextWindowPos({0, 0});
    ImGui::SetNextWindowSize(io.DisplaySize);
    ImGui::Begin("galeria", nullptr,
                 ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoSavedSettings | ImGuiWindowFlags_NoBackground);
    if (draw) {
      draw();
    } else {
      draw_widget_gallery(store, state, 1);
    }
    ImGui::End();
    window_->end_frame(kClearRed, kClearGreen, kClearBlue);
  }

  // Every input event the X server made before this call is in the window's queue (the
  // server answers a round trip only after the events it made before it): input sent by a
  // program that has ended reaches the next frame.
  void take_sent_input() {
    const auto limit = vokari::testkit::x_round_trip("the window's XSync");
    XSync(static_cast<::Display*>(window_->native_display()), False);
  }

  std::unique_ptr<host::Host> host_;
  std::unique_ptr<host::HostWindow> window_;
  std::optional<AtlasFonts> fonts_;
  AnimationStore store;
  GalleryState state;
};

class Display : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { rig_ = new DisplayRig({.window_manager = false, .sound = true}); }
  static void TearDownTestSuite() {
    delete rig_;
    rig_ = nullptr;
  }
  void TearDown() override {
    if (HasFailure() && rig_ && rig_->ok()) {
      std::fprintf(stderr, "screen saved to %s\n", rig_->picture("fallo").c_str());
    }
  }
  static inline DisplayRig* rig_ = nullptr;
};

TEST_F(Display, GalleryPixels) {
  ASSERT_TRUE(rig_->ok());
  GalleryWindow g("Vokari galería");
  ASSERT_TRUE(g.ok());
  const auto w = rig_->wait_window("Vokari galería", getpid());
  ASSERT_TRUE(w);
  // Draw until the screen shows the light button.
  const testkit::WindowBox box = rig_->box(*w);
  auto at = [&](float x, float y) { return rig_->pixel(box.x + static_cast<int>(x), box.y + static_cast<int>(y)); };
  using namespace gallery;
  ASSERT_TRUE(testkit::wait_until([&] {
    g.frame();
    return at(kLightButton.left + 6, kLightButton.centre().y) == px(colour::light);
  }));
  // The light button, away from its label and corners.
  EXPECT_EQ(at(kLightButton.left + 6, kLightButton.centre().y), px(colour::light));
  // The danger icon: red background, a white pixel of its glyph near the centre.
  EXPECT_EQ(at(kDangerIcon.left + 3, kDangerIcon.centre().y), px(colour::danger));
  bool white = false;
  for (int dy = -3; dy <= 3; ++dy)
    for (int dx = -3; dx <= 3; ++dx)
      white = white || at(kDangerIcon.centre().x + dx, kDangerIcon.centre().y + dy) == px(colour::white);
  EXPECT_TRUE(white);
  // The badge of 27 shows exactly what the badge of 9 shows, and it shows something.
  const auto badge27 =
      rig_->grab(box.x + static_cast<int>(kBadge27.right) - 17, box.y + static_cast<int>(kBadge27.top) + 1, 16, 16);
  const auto badge9 =
      rig_->grab(box.x + static_cast<int>(kBadge9.right) - 17, box.y + static_cast<int>(kBadge9.top) + 1, 16, 16);
  EXPECT_EQ(badge27, badge9);
  int dark = 0;
  for (std::uint32_t v : badge27) dark += ((v >> 16) & 0xff) < 120;
  EXPECT_GT(dark, 3);
  // The switch that is on: its track is light.
  EXPECT_EQ(at(kSwitchOn.left + 8, kSwitchOn.centre().y), px(colour::light));
  EXPECT_EQ(at(kSwitchOff.left + kSwitchOff.width() - 8, kSwitchOff.centre().y), px(colour::active));
  // The sparkline's level 1.0 fills 42 % of the height above and below the centre line.
  const float cx = kSparkline.right - 1, cy = kSparkline.centre().y;
  EXPECT_NE(at(cx, cy - 40), px(colour::panel));
  EXPECT_NE(at(cx, cy + 40), px(colour::panel));
  EXPECT_EQ(at(cx, cy - 44), px(colour::panel));
  EXPECT_EQ(at(cx, cy + 44), px(colour::panel));
}

// Every window draws with the one font texture: a second window that opens, draws and
// closes leaves the first one's text and shapes exactly as they were.
TEST_F(Display, ASecondWindowComingAndGoingLeavesTheFirstAsItWas) {
  ASSERT_TRUE(rig_->ok());
  GalleryWindow g("Vokari primera");
  ASSERT_TRUE(g.ok());
  const auto w = rig_->wait_window("Vokari primera", getpid());
  ASSERT_TRUE(w);
  const testkit::WindowBox box = rig_->box(*w);
  using namespace gallery;
  const auto light_shown = [&] {
    return rig_->pixel(box.x + static_cast<int>(kLightButton.left + 6),
                       box.y + static_cast<int>(kLightButton.centre().y)) == px(colour::light);
  };
  ASSERT_TRUE(testkit::wait_until([&] {
    g.frame();
    return light_shown();
  }));
  const auto before = rig_->grab(box.x, box.y, box.width, box.height);
  {
    auto second = g.host_->open_window({.title = "Vokari segunda", .width = 300, .height = 200});
    ASSERT_TRUE(second);
    (*second)->begin_frame();
    ImGui::GetForegroundDrawList()->AddText({10, 10}, IM_COL32_WHITE, "segunda");
    (*second)->end_frame(kClearRed, kClearGreen, kClearBlue);
  }
  g.frame();
  ASSERT_TRUE(testkit::wait_until([&] {
    g.frame();
    return light_shown();
  })) << "the first window lost its shapes";
  const auto after = rig_->grab(box.x, box.y, box.width, box.height);
  long differing = 0;
  for (std::size_t i = 0; i < before.size() && i < after.size(); ++i) differing += before[i] != after[i];
  EXPECT_EQ(differing, 0) << "the first window's text or shapes changed";
}

// The cheaper rounded fill draws exactly the toolkit's pixels: the shapes of the table
// drawn with `fill_rounded` in one frame and with the toolkit's own fill in the next, at
// three zooms. Straight and fractional edges, thin bars, pills, one-sided rounding, a
// translucent fill and a pressed button's scaled rectangle; a cleared inside that reached
// a fringe pixel, or a part left out around it, shows here.
TEST_F(Display, RoundedFillsDrawTheToolkitsPixels) {
  ASSERT_TRUE(rig_->ok());
  GalleryWindow g("Vokari rellenos");
  ASSERT_TRUE(g.ok());
  const auto w = rig_->wait_window("Vokari rellenos", getpid());
  ASSERT_TRUE(w);
  const testkit::WindowBox box = rig_->box(*w);
  struct Shape {
    float x, y, width, height, rounding;
    ImDrawFlags flags;
    ImU32 colour;
  };
  const ImU32 field = opaque(colour::field), light = opaque(colour::light), dark = IM_COL32(43, 44, 48, 255);
  const Shape shapes[] = {
      {12.6f, 20.5f, 340.8f, 41.5f, 6, 0, field},
      {12, 70, 340, 44, 6, 0, light},
      {20.3f, 120.5f, 300, 30, 6, 0, dark},
      {12, 160, 360, 8, 2, 0, opaque(colour::good)},
      {12, 175, 5, 8, 2, 0, opaque(colour::good)},
      {12, 190, 184, 34, 5, 0, opaque(colour::raised)},
      {12.4f, 230, 330, 32, 6, ImDrawFlags_RoundCornersLeft, field},
      {200.25f, 272, 150, 32, 6, ImDrawFlags_RoundCornersRight, light},
      {12, 272, 36, 20, 10, 0, light},
      {12, 310, 300, 60, 10, ImDrawFlags_RoundCornersTop, opaque(colour::danger)},
      {400, 20, 300, 40, 6, 0, IM_COL32(255, 255, 255, 120)},
      {400.3f, 70.7f, 250.5f, 50.2f, 7, 0, opaque(colour::active)},
      {404.1f, 130.4f, 335.8f, 43.1f, 6, 0, dark},
      {400, 190, 380, 300, 12, 0, light},
  };
  // The shapes, with a mark that tells which of the two frames is on the screen.
  bool own = true;
  g.draw = [&] {
    ImDrawList* painter = ImGui::GetWindowDrawList();
    for (const Shape& s : shapes) {
      const ImVec2 min{s.x, s.y}, max{s.x + s.width, s.y + s.height};
      if (own) {
        fill_rounded(painter, min, max, s.colour, s.rounding, s.flags);
      } else {
        painter->AddRectFilled(min, max, s.colour, s.rounding, s.flags);
      }
    }
    painter->AddRectFilled({2, 2}, {6, 6}, own ? opaque(colour::white) : opaque(colour::good));
  };
  for (const float zoom : {1.0f, 1.25f, 1.5f}) {
    g.window_->set_zoom(zoom);
    std::vector<std::uint32_t> grabs[2];
    for (const bool which : {true, false}) {
      own = which;
      ASSERT_TRUE(testkit::wait_until([&] {
        g.frame();
        return rig_->pixel(box.x + static_cast<int>(4 * zoom), box.y + static_cast<int>(4 * zoom)) ==
               px(which ? colour::white : colour::good);
      })) << "zoom "
          << zoom;
      g.frame();
      grabs[which ? 0 : 1] = rig_->grab(box.x, box.y + 12, box.width, box.height - 12);
    }
    ASSERT_EQ(grabs[0].size(), grabs[1].size());
    long differing = 0;
    std::string first;
    for (std::size_t i = 0; i < grabs[0].size(); ++i) {
      if (grabs[0][i] == grabs[1][i]) continue;
      if (differing++ == 0) {
        std::ostringstream where;
        where << "first at (" << i % static_cast<std::size_t>(box.width) << ", "
              << 12 + i / static_cast<std::size_t>(box.width) << "): " << std::hex << grabs[0][i] << " against "
              << grabs[1][i];
        first = where.str();
      }
    }
    EXPECT_EQ(differing, 0) << "zoom " << zoom << ", " << first;
  }
}

TEST_F(Display, SliderThroughRealInput) {
  ASSERT_TRUE(rig_->ok());
  GalleryWindow g("Vokari deslizador");
  ASSERT_TRUE(g.ok());
  const auto w = rig_->wait_window("Vokari deslizador", getpid());
  ASSERT_TRUE(w);
  g.state.slider = 0.3f;
  for (int i = 0; i < 3; ++i) g.frame();
  using gallery::kSlider;
  std::atomic<bool> clicked{false};
  std::thread input([&] {
    rig_->click(*w, kSlider.left + 85, kSlider.centre().y);
    clicked = true;
  });
  ASSERT_TRUE(testkit::wait_until([&] {
    g.frame();
    return clicked.load() && g.state.slider == 1.0f;
  }));
  input.join();
  // The raw event list saw the press and the release, in order.
  g.state.slider = 0.3f;
  std::vector<host::RawEvent> seen;
  std::thread again([&] { rig_->click(*w, kSlider.left + 20, kSlider.centre().y); });
  testkit::wait_until([&] {
    g.frame();
    for (const auto& e : g.window_->events()) seen.push_back(e);
    return seen.size() >= 2;
  });
  again.join();
  ASSERT_GE(seen.size(), 2u);
  EXPECT_EQ(seen[0].kind, host::RawEvent::Kind::Button);
  EXPECT_TRUE(seen[0].pressed);
  EXPECT_FALSE(seen[1].pressed);
  EXPECT_NEAR(seen[0].x, kSlider.left + 20, 1.0f);
}

// Clicks made while the window runs no frame (a busy machine) each reach the toolkit where
// they were made, one after the other: none lands where the pointer went afterwards, and
// two are not taken as one.
TEST_F(Display, ClicksMadeBeforeALateFrameEachLandWhereTheyWereMade) {
  ASSERT_TRUE(rig_->ok());
  GalleryWindow g("Vokari clics");
  ASSERT_TRUE(g.ok());
  const auto w = rig_->wait_window("Vokari clics", getpid());
  ASSERT_TRUE(w);
  const Rect a{100, 100, 300, 200}, b{700, 400, 900, 500};
  std::array<int, 2> clicks{};
  g.draw = [&] {
    if (interactive_area(widget_id("a", {}), a).clicked) ++clicks[0];
    if (interactive_area(widget_id("b", {}), b).clicked) ++clicks[1];
  };
  for (int i = 0; i < 3; ++i) g.frame();
  for (const Rect& r : {a, b, a}) ASSERT_TRUE(rig_->click(*w, r.centre().x, r.centre().y));
  g.take_sent_input();
  testkit::wait_until(
      [&] {
        g.frame();
        return clicks[0] + clicks[1] >= 3;
      },
      std::chrono::seconds(5));
  for (int i = 0; i < 3; ++i) g.frame();
  EXPECT_EQ(clicks, (std::array<int, 2>{2, 1}));
}

// A drag made while the window runs no frame (a busy machine) is held to where it ended:
// the release does not come before the pointer's last stretch (a pen stroke ending short).
TEST_F(Display, ADragMadeBeforeALateFrameIsHeldToItsEnd) {
  ASSERT_TRUE(rig_->ok());
  GalleryWindow g("Vokari arrastre");
  ASSERT_TRUE(g.ok());
  const auto w = rig_->wait_window("Vokari arrastre", getpid());
  ASSERT_TRUE(w);
  const Rect area{100, 100, 900, 600};
  std::vector<ImVec2> held;
  bool released = false;
  g.draw = [&] {
    const ButtonResponse r = interactive_area(widget_id("lienzo", {}), area);
    if (r.held) held.push_back(ImGui::GetIO().MousePos);
    released = !r.held && !held.empty();
  };
  for (int i = 0; i < 3; ++i) g.frame();
  const auto box = rig_->box(*w);
  ASSERT_TRUE(rig_->move_pointer(box.x + 200, box.y + 300));
  ASSERT_TRUE(rig_->xdotool({"mousedown", "1"}));
  for (const int x : {300, 400, 500}) ASSERT_TRUE(rig_->move_pointer(box.x + x, box.y + 300));
  ASSERT_TRUE(rig_->xdotool({"mouseup", "1"}));
  g.take_sent_input();
  const bool ended = testkit::wait_until(
      [&] {
        g.frame();
        return released;
      },
      std::chrono::seconds(5));
  ASSERT_TRUE(ended) << held.size() << " frames held";
  ASSERT_FALSE(held.empty());
  EXPECT_EQ(held.front().x, 200);
  EXPECT_EQ(held.back().x, 500) << "the drag was held " << held.size() << " frames";
  for (const ImVec2& p : held) EXPECT_EQ(p.y, 300);
}

// Typing while the window runs no frame (a busy machine) reaches a field in the order it
// was typed: a key pressed and let go before the next frame (Backspace, Enter) is not
// lost, and Enter sends the text typed before it, all of it.
TEST_F(Display, KeysTypedBeforeALateFrameReachTheFieldInOrder) {
  ASSERT_TRUE(rig_->ok());
  GalleryWindow g("Vokari escribir");
  ASSERT_TRUE(g.ok());
  const auto w = rig_->wait_window("Vokari escribir", getpid());
  ASSERT_TRUE(w);
  std::string field;
  std::vector<std::string> sent;
  g.draw = [&] {
    if (!ImGui::IsAnyItemActive()) ImGui::SetKeyboardFocusHere();
    if (ImGui::InputText("##campo", &field, ImGuiInputTextFlags_EnterReturnsTrue)) {
      sent.push_back(field);
      field.clear();
    }
  };
  for (int i = 0; i < 3; ++i) g.frame();
  ASSERT_TRUE(rig_->xdotool({"windowfocus", "--sync", std::to_string(*w)}));
  for (int i = 0; i < 3; ++i) g.frame();
  ASSERT_TRUE(rig_->type("ab") && rig_->key("BackSpace") && rig_->type("c") && rig_->key("Return"));
  g.take_sent_input();
  testkit::wait_until(
      [&] {
        g.frame();
        return !sent.empty();
      },
      std::chrono::seconds(5));
  for (int i = 0; i < 3; ++i) g.frame();
  EXPECT_EQ(sent, std::vector<std::string>{"ac"});
  EXPECT_EQ(field, "");
}

TEST_F(Display, KeysTheToolkitDoesNotKnowReachTheRawList) {
  ASSERT_TRUE(rig_->ok());
  GalleryWindow g("Vokari teclas");
  ASSERT_TRUE(g.ok());
  const auto w = rig_->wait_window("Vokari teclas", getpid());
  ASSERT_TRUE(w);
  for (int i = 0; i < 3; ++i) g.frame();
  ASSERT_TRUE(rig_->xdotool({"windowfocus", "--sync", std::to_string(*w)}));
  std::vector<host::RawEvent> keys;
  std::thread input([&] { rig_->xdotool({"key", "F11", "Escape", "Return"}); });
  testkit::wait_until([&] {
    g.frame();
    for (const auto& e : g.window_->events())
      if (e.kind == host::RawEvent::Kind::Key) keys.push_back(e);
    return keys.size() >= 6;
  });
  input.join();
  ASSERT_GE(keys.size(), 6u);
  // In arrival order, each pressed then released, with the physical key.
  const int expected[] = {300 /* F11 */, 256 /* Escape */, 257 /* Enter */};
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(keys[2 * i].key, expected[i]);
    EXPECT_TRUE(keys[2 * i].pressed);
    EXPECT_FALSE(keys[2 * i].repeat);
    EXPECT_EQ(keys[2 * i + 1].key, expected[i]);
    EXPECT_FALSE(keys[2 * i + 1].pressed);
    EXPECT_NE(keys[2 * i].scancode, 0);
  }
}

TEST_F(Display, TheRigOwnsTheClipboard) {
  ASSERT_TRUE(rig_->ok());
  const std::string text = "vokari://j/ñandú·×…";  // text xdotool could not type
  ASSERT_TRUE(rig_->own_clipboard(text));
  EXPECT_EQ(platform::read_clipboard_text({.display = rig_->name(), .pid = std::nullopt}), text);
  ASSERT_TRUE(rig_->own_clipboard("otro"));
  EXPECT_EQ(platform::read_clipboard_text({.display = rig_->name(), .pid = std::nullopt}), "otro");
  // An owner that never answers: the read gives up, and the rig still replaces it.
  ASSERT_TRUE(rig_->own_clipboard("mudo", false));
  EXPECT_EQ(platform::read_clipboard_text({.display = rig_->name(), .pid = std::nullopt}), std::nullopt);
  ASSERT_TRUE(rig_->own_clipboard("tercero"));
  EXPECT_EQ(platform::read_clipboard_text({.display = rig_->name(), .pid = std::nullopt}), "tercero");
}

// A window that goes away while the rig looks at it (a client closing while its windows are
// searched) is "not there" for the rig, not the end of the test program.
TEST_F(Display, TheRigTakesAWindowThatIsGoneAsNotThere) {
  ASSERT_TRUE(rig_->ok());
  const Window gone = [&]() -> Window {
    const auto limit = vokari::testkit::x_round_trip("a window made and destroyed on a second connection");
    ::Display* other = XOpenDisplay(rig_->name().c_str());
    if (other == nullptr) return 0;
    const Window w = XCreateSimpleWindow(other, DefaultRootWindow(other), 0, 0, 10, 10, 0, 0, 0);
    XSync(other, False);
    XDestroyWindow(other, w);
    XSync(other, False);
    XCloseDisplay(other);
    return w;
  }();
  ASSERT_NE(gone, 0u) << "no second connection";
  const testkit::WindowBox b = rig_->box(gone);
  EXPECT_EQ(b.width, 0);
  EXPECT_FALSE(rig_->find_window("Vokari", getpid()).has_value());
}

TEST_F(Display, RepaintHandleOutlivesTheWindow) {
  ASSERT_TRUE(rig_->ok());
  host::RepaintHandle handle;
  std::atomic<bool> stop{false};
  std::thread caller;
  {
    auto h = host::Host::create();
    ASSERT_TRUE(h);
    auto w = (*h)->open_window({.title = "Vokari repintado", .width = 300, .height = 200});
    ASSERT_TRUE(w);
    handle = (*h)->repaint_handle();
    // Another thread keeps asking for frames while the window and GLFW go away.
    caller = std::thread([&stop, copy = handle] {
      while (!stop) copy();
    });
    handle();
    (*h)->wait(std::chrono::milliseconds(100));
    EXPECT_TRUE((*h)->take_repaint_request());
    w->reset();
  }  // glfwTerminate
  handle();
  handle.once();
  stop = true;
  caller.join();
}

// The first font bake runs beside GLFW's start: whichever use comes first finds it whole,
// a host that never opens a window still ends cleanly, and a host made while another
// toolkit context is current bakes on its own thread of use.
TEST_F(Display, TheFirstBakeIsWholeForItsFirstUse) {
  ASSERT_TRUE(rig_->ok());
  enum class First : std::uint8_t { Window, Fonts, Nothing, WithContextCurrent };
  for (const First first : {First::Window, First::Fonts, First::Nothing, First::WithContextCurrent}) {
    SCOPED_TRACE(static_cast<int>(first));
    ImGuiContext* other = first == First::WithContextCurrent ? ImGui::CreateContext() : nullptr;
    {
      auto h = host::Host::create();
      ASSERT_TRUE(h);
      host::Host& host = **h;
      if (first == First::Nothing) continue;  // the host ends with the bake perhaps running
      if (first == First::Fonts) {
        ImFontAtlas* atlas = host.fonts().atlas();
        EXPECT_TRUE(atlas->IsBuilt());
        EXPECT_EQ(atlas->Fonts.Size, static_cast<int>(host.fonts().font_count()));
      }
      auto w = host.open_window({.title = "Vokari fuentes", .width = 300, .height = 200});
      ASSERT_TRUE(w);
      EXPECT_EQ(host.atlas_generation(), 1u);
      EXPECT_TRUE(host.fonts().atlas()->IsBuilt());
      // Baked beside GLFW's start, not in the first frame, and sent as one channel: no
      // four-channel copy is made of it.
      if (first != First::WithContextCurrent) {
        EXPECT_NE(host.fonts().atlas()->TexPixelsAlpha8, nullptr);
        EXPECT_EQ(host.fonts().atlas()->TexPixelsRGBA32, nullptr);
      }
      EXPECT_EQ(host.fonts().atlas()->Fonts.Size, static_cast<int>(host.fonts().font_count()));
      host.prepare_fonts(1.0f);
      (*w)->begin_frame();
      (*w)->end_frame(0, 0, 0);
      EXPECT_EQ(host.atlas_generation(), 1u);  // nothing baked twice
    }
    if (other != nullptr) ImGui::DestroyContext(other);
  }
}

// A window opened with an icon carries it for the window system; one whose PNG did not
// decode opens all the same, without an icon.
TEST_F(Display, TheIconReachesTheWindowAndABadOneLeavesNone) {
  ASSERT_TRUE(rig_->ok());
  auto h = host::Host::create();
  ASSERT_TRUE(h);
  const auto good = host::embedded_icon_png();
  std::vector<std::uint8_t> garbled(good.begin(), good.begin() + static_cast<long>(good.size() / 2));
  auto bad = (*h)->open_window(
      {.title = "Vokari sin icono", .width = 300, .height = 200, .icon = host::load_window_icon(garbled)});
  ASSERT_TRUE(bad) << "a bad icon stopped the window";
  const host::WindowIcon icon = host::load_window_icon(good);
  auto with_icon = (*h)->open_window({.title = "Vokari con icono", .width = 300, .height = 200, .icon = icon});
  ASSERT_TRUE(with_icon);
  (*h)->wait(std::chrono::milliseconds(0));
  const Window bad_id = static_cast<Window>((*bad)->native_window());
  const Window good_id = static_cast<Window>((*with_icon)->native_window());
  std::optional<std::vector<unsigned long>> seen;
  ASSERT_TRUE(testkit::wait_until([&] { return (seen = window_icon_property(rig_->x(), good_id)).has_value(); }));
  EXPECT_TRUE(*seen == icon_property_of(icon)) << "the icon's pixels are not the PNG's";
  EXPECT_FALSE(window_icon_property(rig_->x(), bad_id).has_value());
}

// The client program itself, with its real engine.
class ClientProgram : public Display {
 protected:
  void SetUp() override {
    home_ = std::filesystem::temp_directory_path() / ("vokari-cliente-" + std::to_string(getpid()));
    std::filesystem::remove_all(home_);
    std::filesystem::create_directories(home_ / "appdata");
  }
  void TearDown() override {
    Display::TearDown();
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      int status;
      waitpid(pid_, &status, 0);
    }
    std::filesystem::remove_all(home_);
  }
  pid_t start_client() {
    const std::string appdata = "XDG_DATA_HOME=" + (home_ / "appdata").string();
    const std::string home = "HOME=" + home_.string();
    pid_ = fork();
    if (pid_ == 0) {
      prctl(PR_SET_PDEATHSIG, SIGKILL);
      putenv(const_cast<char*>(appdata.c_str()));
      putenv(const_cast<char*>(home.c_str()));
      execl(VOKARI_CLIENT_PATH, VOKARI_CLIENT_PATH, static_cast<char*>(nullptr));
      _exit(127);
    }
    return pid_;
  }
  std::filesystem::path home_;
  pid_t pid_ = -1;
};

TEST_F(ClientProgram, MainWindowSizeLimitsAndZoom) {
  ASSERT_TRUE(rig_->ok());
  const pid_t pid = start_client();
  const auto w = rig_->wait_window("Vokari", pid);
  ASSERT_TRUE(w) << "no window titled Vokari of the client";
  ASSERT_TRUE(testkit::wait_until([&] {
    const auto b = rig_->box(*w);
    return b.width == 1180 && b.height == 740;
  }));
  std::optional<std::pair<int, int>> limits;
  ASSERT_TRUE(testkit::wait_until([&] { return (limits = rig_->min_size(*w)).has_value(); }));
  EXPECT_EQ(limits->first, 860);
  EXPECT_EQ(limits->second, 560);

  // The home screen's "Abrir una sala" button (dark: no name yet) at 1180 × 740.
  auto button_box = [](float width_px, float height_px, float z) {
    const float w = width_px / z, h = height_px / z;
    const float half = w / 2, middle = h / 2;
    const float c = std::clamp(half * 0.72f, 300.0f, 460.0f);
    const float x0 = (half - c) / 2;
    const float y0 = middle - 96;
    return std::array<float, 4>{x0 * z, (y0 + 56) * z, (x0 + c) * z, (y0 + 100) * z};
  };
  const auto b0 = button_box(1180, 740, 1.0f);
  const auto box0 = rig_->box(*w);
  const Pixel dark = px(colour::raised);
  ASSERT_TRUE(testkit::wait_until([&] {
    return rig_->pixel(box0.x + static_cast<int>(b0[0]) + 3, box0.y + static_cast<int>((b0[1] + b0[3]) / 2)) == dark;
  })) << "the home screen's button is not where the layout puts it";

  // 1600 wide: zoom 1.033. The button's right edge moves to where the zoomed layout puts
  // it: past where an unzoomed layout (or the old frame) ends it.
  ASSERT_TRUE(rig_->resize(*w, 1600, 740));
  const float z = 1.0f + (1600.0f - 1500.0f) / 1060.0f * 0.35f;
  const auto zoomed = button_box(1600, 740, z);
  const auto plain = button_box(1600, 740, 1.0f);
  ASSERT_GT(zoomed[2] - plain[2], 6.0f);
  ASSERT_GT(zoomed[2] - b0[2], 6.0f);
  const int probe_x = static_cast<int>((zoomed[2] + plain[2]) / 2);
  const int probe_y = static_cast<int>((zoomed[1] + zoomed[3]) / 2);
  EXPECT_TRUE(testkit::wait_until([&] {
    const auto b = rig_->box(*w);
    return b.width == 1600 && rig_->pixel(b.x + probe_x, b.y + probe_y) == dark;
  })) << "the layout did not zoom";
}

// The program's own main window carries the embedded icon: one 256 × 256 entry whose
// pixels are the PNG's.
TEST_F(ClientProgram, MainWindowCarriesTheProgramsIcon) {
  ASSERT_TRUE(rig_->ok());
  const pid_t pid = start_client();
  const auto w = rig_->wait_window("Vokari", pid);
  ASSERT_TRUE(w) << "no window titled Vokari of the client";
  std::optional<std::vector<unsigned long>> seen;
  ASSERT_TRUE(testkit::wait_until([&] { return (seen = window_icon_property(rig_->x(), *w)).has_value(); }))
      << "the main window has no _NET_WM_ICON";
  ASSERT_EQ(seen->size(), 2u + 256u * 256u) << "not exactly one 256 px entry";
  EXPECT_EQ((*seen)[0], 256u);
  EXPECT_EQ((*seen)[1], 256u);
  const auto expected = icon_property_of(host::load_window_icon(host::embedded_icon_png()));
  long differing = 0;
  for (std::size_t i = 0; i < expected.size(); ++i) differing += (*seen)[i] != expected[i];
  EXPECT_EQ(differing, 0) << "pixels of the window's icon differ from the embedded PNG";
}

// The client starts without the codec libraries: they and what they pull in are opened
// when a call first decodes or encodes H.264.
TEST_F(ClientProgram, StartsWithoutTheCodecLibraries) {
  ASSERT_TRUE(rig_->ok());
  const pid_t pid = start_client();
  ASSERT_TRUE(rig_->wait_window("Vokari", pid)) << "no window titled Vokari of the client";
  std::ifstream maps("/proc/" + std::to_string(pid) + "/maps");
  std::stringstream text;
  text << maps.rdbuf();
  ASSERT_NE(text.str().find("libglfw"), std::string::npos) << "not the client's memory map";
  EXPECT_EQ(text.str().find("libavcodec"), std::string::npos);
  EXPECT_EQ(text.str().find("libavutil"), std::string::npos);
}

}  // namespace
}  // namespace vokari::ui
