// Remote-control input replayed through XTest on a private X server with a window
// manager, recorded by what reaches test windows; and the arithmetic underneath it.

// gtest first: the X headers define macros (None) that clash with its names.
#include <gtest/gtest.h>

#include "platform/x11/x11_input.h"
#include "tests/support/x_display_suite.h"
#include "tests/support/x_input_desk.h"

namespace vokari::platform {
namespace {

using proto::Key;
using proto::MouseButton;
using proto::MouseButtonKind;
using proto::MouseMove;
using proto::Wheel;
using testkit::eventually;

TEST(RemoteInputArithmetic, PositionsLandOnTheAreasPixels) {
  struct Case {
    std::uint16_t x, y;
    ScreenRect area;
    DesktopPoint at;
  };
  const Case cases[] = {
      {65535, 65535, {1920, 0, 1920, 1080}, {3839, 1079}},  // the second monitor's last pixel
      {0, 0, {1920, 0, 1920, 1080}, {1920, 0}},
      {32768, 32768, {-100, -50, 201, 101}, {0, 0}},
      {65535, 65535, {10, 20, 1, 0}, {10, 20}},  // below two pixels the area is its corner
  };
  for (const auto& c : cases) EXPECT_EQ(map_to_area(c.x, c.y, c.area), c.at) << c.x << "," << c.y;
}

TEST(RemoteInputArithmetic, ScanCodesAsKeycodes) {
  struct Case {
    std::uint16_t scan;
    bool extended;
    std::optional<std::uint8_t> keycode;
  };
  const Case cases[] = {
      {0x1E, false, 38},   // A
      {0x1C, false, 36},   // Enter
      {0x1C, true, 104},   // keypad Enter
      {0x1D, false, 37},   // left Ctrl
      {0x1D, true, 105},   // right Ctrl
      {0x48, true, 111},   // Up
      {0x48, false, 80},   // keypad 8
      {0x53, true, 119},   // Delete
      {0x5B, true, std::nullopt},  // the system key is not in the table
      {0x01, true, std::nullopt},
      {0, false, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(x_keycode(c.scan, c.extended), c.keycode) << c.scan << " " << c.extended;
}

TEST(RemoteInputArithmetic, WheelNotchesAndTheirRemainder) {
  using Clicks = std::vector<std::pair<std::uint8_t, int>>;
  WheelClicks w;
  EXPECT_EQ(w.take(0, 0), Clicks{});
  EXPECT_EQ(w.take(120, -240), (Clicks{{5, 2}, {7, 1}})) << "vertical first";
  EXPECT_EQ(w.take(-60, 60), Clicks{}) << "half notches wait";
  EXPECT_EQ(w.take(-70, 70), (Clicks{{4, 1}, {6, 1}})) << "and add up";
  EXPECT_EQ(w.take(0, -20), Clicks{}) << "10 carried up, 20 down";
  EXPECT_EQ(w.take(0, -110), (Clicks{{5, 1}}));
}

TEST(PointerReports, ChangesAtOnceTheSameAgainAfterASecond) {
  const ScreenRect area{100, 50, 200, 100};
  PointerReporter r;
  using namespace std::chrono_literals;
  const ThreadClock::Time t0{};
  auto at = [](int x, int y, bool down = false) { return std::optional<PointerState>{{{x, y}, down}}; };
  struct Step {
    const char* what;
    ScreenRect area;
    std::optional<PointerState> pointer;
    std::chrono::milliseconds when;
    std::optional<PointerReport> sent;
  };
  const std::uint32_t middle = 32767u | 32767u << 16;
  const Step steps[] = {
      {"no picture yet", {100, 50, 0, 100}, at(150, 75), 0ms, std::nullopt},
      {"pointer unknown", area, std::nullopt, 0ms, std::nullopt},
      {"first report", area, at(200, 100), 33ms, PointerReport{middle, true, false}},
      {"resting", area, at(200, 100), 1033ms, std::nullopt},
      {"resting a second", area, at(200, 100), 1066ms, PointerReport{middle, true, false}},
      {"pressed inside", area, at(100, 50, true), 1099ms, PointerReport{0, true, true}},
      {"the last pixel", area, at(299, 149, true), 1132ms, PointerReport{65207u | 64879u << 16, true, true}},
      {"left the picture: clamped, never pressed", area, at(400, 10, true), 1165ms,
       PointerReport{65535u, false, false}},
  };
  for (const auto& s : steps) EXPECT_EQ(r.pass(s.area, s.pointer, t0 + s.when), s.sent) << s.what;
}

TEST(PointerReports, TheThreadEndsWithAHiddenPointer) {
  struct Scripted final : PointerSource {
    std::atomic<bool>* stop = nullptr;
    int reads = 0;
    std::optional<PointerState> read() override {
      if (++reads == 3) stop->store(true);
      return PointerState{{10 + reads, 10}, false};
    }
  };
  std::atomic<bool> stop{false};
  Scripted source;
  source.stop = &stop;
  ManualThreadClock clock;
  std::vector<PointerReport> sent;
  mouse_poll_thread(stop, [] { return ScreenRect{0, 0, 100, 100}; }, source,
                    [&](const PointerReport& r) { sent.push_back(r); }, clock);
  ASSERT_EQ(sent.size(), 4u);
  EXPECT_TRUE(sent[0].visible);
  EXPECT_EQ(sent.back(), PointerReport{}) << "position 0, not visible, not pressed";
  EXPECT_EQ(clock.sleeps, std::vector<std::chrono::microseconds>(3, kPointerPass));
}

// ---- on the display ---------------------------------------------------------------------

constexpr std::uint32_t kOwnPid = 0x7ABCDE;  // the program's process, as the injector sees it

class X11InputTest : public testkit::XDisplaySuite {
 protected:
  void SetUp() override {
    ASSERT_TRUE(display_->ok());
    desk_ = std::make_unique<testkit::XInputDesk>(display_->name());
    ASSERT_TRUE(desk_->ok());
    injector_ = x11_input_injector(OwnWindows{kOwnPid, {"Vokari", "Vokari barra"}}, display_->name());
    ASSERT_NE(injector_, nullptr);
  }
  // Shorthands of the desk.
  auto window(const char* title, int x, int y, int w, int h) {
    auto win = desk_->window(title, x, y, w, h);
    EXPECT_NE(win, nullptr) << title;
    return win;
  }
  ScreenRect client_rect(const testkit::XWindow& w) { return desk_->client_rect(w); }
  DesktopPoint pointer() { return desk_->pointer(); }
  void focus(const testkit::XWindow& w) { ASSERT_TRUE(desk_->focus(w)); }
  void warp(DesktopPoint p) { desk_->warp(p); }
  using Seen = testkit::XInputDesk::Seen;
  static std::vector<Seen> wait_for(testkit::XWindow& w, std::size_t count) {
    return testkit::XInputDesk::wait_for(w, count);
  }

  std::unique_ptr<testkit::XInputDesk> desk_;
  std::shared_ptr<InputInjector> injector_;
};

const InputScope kScreen{};

TEST_F(X11InputTest, PointerButtonsWheelAndKeysReachTheWindow) {
  auto w = window("destino", 100, 80, 200, 150);
  const ScreenRect area = client_rect(*w);

  EXPECT_TRUE(injector_->inject_input(MouseMove{65535, 65535}, area, kScreen));
  EXPECT_EQ(pointer(), (DesktopPoint{area.left + 199, area.top + 149})) << "the area's last pixel";
  EXPECT_TRUE(injector_->inject_input(MouseMove{0, 0}, area, kScreen));
  EXPECT_EQ(pointer(), (DesktopPoint{area.left, area.top}));
  EXPECT_TRUE(injector_->inject_input(MouseMove{32768, 32768}, area, kScreen));

  for (auto b : {MouseButtonKind::Left, MouseButtonKind::Right, MouseButtonKind::Middle}) {
    EXPECT_TRUE(injector_->inject_input(MouseButton{b, true}, area, kScreen));
    EXPECT_TRUE(injector_->inject_input(MouseButton{b, false}, area, kScreen));
  }
  EXPECT_TRUE(injector_->inject_input(Wheel{-120, 240}, area, kScreen));
  focus(*w);
  EXPECT_TRUE(injector_->inject_input(Key{0x1E, false, true}, area, kScreen));
  EXPECT_TRUE(injector_->inject_input(Key{0x1E, false, false}, area, kScreen));
  EXPECT_TRUE(injector_->inject_input(Key{0x1D, true, true}, area, kScreen));
  EXPECT_TRUE(injector_->inject_input(Key{0x1D, true, false}, area, kScreen));

  const std::vector<Seen> expected{
      {ButtonPress, 1}, {ButtonRelease, 1}, {ButtonPress, 3}, {ButtonRelease, 3}, {ButtonPress, 2},
      {ButtonRelease, 2}, {ButtonPress, 4}, {ButtonRelease, 4}, {ButtonPress, 4}, {ButtonRelease, 4},
      {ButtonPress, 6}, {ButtonRelease, 6}, {KeyPress, 38}, {KeyRelease, 38}, {KeyPress, 105}, {KeyRelease, 105}};
  EXPECT_EQ(testkit::XInputDesk::per_device(wait_for(*w, expected.size())), expected);
}

TEST_F(X11InputTest, AWindowShareReachesOnlyTheSharedWindow) {
  auto shared = window("compartida", 100, 80, 300, 200);
  const ScreenRect area = client_rect(*shared);
  const InputScope scope{shared->id()};
  auto cover = window("encima", 150, 100, 120, 100);  // over the shared window's middle

  // Over the covering window nothing moves, clicks or types.
  warp({20, 20});
  EXPECT_FALSE(injector_->inject_input(MouseMove{32768, 32768}, area, scope));
  EXPECT_EQ(pointer(), (DesktopPoint{20, 20}));
  warp({area.left + 150, area.top + 100});
  EXPECT_FALSE(injector_->inject_input(MouseButton{MouseButtonKind::Left, true}, area, scope));
  EXPECT_FALSE(injector_->inject_input(Wheel{0, 120}, area, scope));
  focus(*cover);
  EXPECT_FALSE(injector_->inject_input(Key{0x1E, false, true}, area, scope));
  // A release always goes out, so nothing can stay held.
  EXPECT_TRUE(injector_->inject_input(Key{0x1E, false, false}, area, scope));

  // Outside the covered part the shared window takes it all.
  EXPECT_TRUE(injector_->inject_input(MouseMove{65535, 65535}, area, scope));
  EXPECT_EQ(pointer(), (DesktopPoint{area.left + 299, area.top + 199}));
  EXPECT_TRUE(injector_->inject_input(MouseButton{MouseButtonKind::Left, true}, area, scope));
  EXPECT_TRUE(injector_->inject_input(MouseButton{MouseButtonKind::Left, false}, area, scope));
  focus(*shared);
  EXPECT_TRUE(injector_->inject_input(Key{0x30, false, true}, area, scope));
  EXPECT_TRUE(injector_->inject_input(Key{0x30, false, false}, area, scope));
  // The covering window gone, its part of the shared window is reachable.
  cover.reset();
  EXPECT_TRUE(eventually([&] { return injector_->inject_input(MouseMove{32768, 32768}, area, scope); }));

  const std::vector<Seen> expected{{ButtonPress, 1}, {ButtonRelease, 1}, {KeyPress, 0x30 + 8}, {KeyRelease, 0x30 + 8}};
  EXPECT_EQ(testkit::XInputDesk::per_device(wait_for(*shared, expected.size())), expected)
      << "the refused inputs never arrived";
}

TEST_F(X11InputTest, TheProgramsOwnWindowsAreNeverReached) {
  auto other = window("otra", 60, 60, 200, 150);
  auto by_title = window("Vokari", 320, 60, 200, 150);
  auto by_pid = window("cualquiera", 320, 260, 200, 150);
  long pid = kOwnPid;
  Display* d = desk_->display();
  XChangeProperty(d, by_pid->id(), XInternAtom(d, "_NET_WM_PID", False), XA_CARDINAL, 32, PropModeReplace,
                  reinterpret_cast<unsigned char*>(&pid), 1);
  XSync(d, False);
  const ScreenRect screen = desk_->screen();
  auto at = [&](const testkit::XWindow& w) {
    const ScreenRect r = client_rect(w);
    return MouseMove{static_cast<std::uint16_t>((r.left + 10) * 65535 / (screen.width - 1)),
                     static_cast<std::uint16_t>((r.top + 10) * 65535 / (screen.height - 1))};
  };

  for (const testkit::XWindow* own : {by_title.get(), by_pid.get()}) {
    warp({5, 5});
    EXPECT_FALSE(injector_->inject_input(at(*own), screen, kScreen));
    EXPECT_EQ(pointer(), (DesktopPoint{5, 5}));
    const ScreenRect r = client_rect(*own);
    warp({r.left + 10, r.top + 10});
    EXPECT_FALSE(injector_->inject_input(MouseButton{MouseButtonKind::Left, true}, screen, kScreen));
    focus(*own);
    EXPECT_FALSE(injector_->inject_input(Key{0x1C, false, true}, screen, kScreen));
    // Not even a window share of the program's own window reaches it.
    EXPECT_FALSE(injector_->inject_input(Key{0x1C, false, true}, screen, InputScope{own->id()}));
  }

  EXPECT_TRUE(injector_->inject_input(at(*other), screen, kScreen));
  EXPECT_TRUE(injector_->inject_input(MouseButton{MouseButtonKind::Right, true}, screen, kScreen));
  EXPECT_TRUE(injector_->inject_input(MouseButton{MouseButtonKind::Right, false}, screen, kScreen));
  const std::vector<Seen> expected{{ButtonPress, 3}, {ButtonRelease, 3}};
  EXPECT_EQ(wait_for(*other, expected.size()), expected);
  EXPECT_TRUE(wait_for(*by_title, 0).empty());
  EXPECT_TRUE(wait_for(*by_pid, 0).empty());
}

TEST_F(X11InputTest, ThePointerAndItsLeftButton) {
  auto source = x11_pointer_source(display_->name());
  ASSERT_NE(source, nullptr);
  warp({123, 45});
  auto p = source->read();
  ASSERT_TRUE(p);
  EXPECT_EQ(p->at, (DesktopPoint{123, 45}));
  EXPECT_FALSE(p->left_down);
  XTestFakeButtonEvent(desk_->display(), 1, True, CurrentTime);
  XSync(desk_->display(), False);
  EXPECT_TRUE(source->read()->left_down);
}

TEST(X11Input, NoDisplayNothing) {
  EXPECT_EQ(x11_input_injector(OwnWindows{}, ":9999"), nullptr);
  EXPECT_EQ(x11_pointer_source(":9999"), nullptr);
}

}  // namespace
}  // namespace vokari::platform
