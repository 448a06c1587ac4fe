#include "platform/x11/x11_screen_capture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include "tests/support/x_display.h"
#include "tests/support/x_window.h"

namespace vokari::platform {
namespace {

using testkit::eventually;

struct ScreenBgr {
  uint8_t b, g, r;
  bool operator==(const ScreenBgr&) const = default;
};

ScreenBgr pixel(const ScreenPixels& p, uint32_t x, uint32_t y) {
  const uint8_t* q = &p.pixels[std::size_t{y} * p.stride + std::size_t{x} * 4];
  return {q[0], q[1], q[2]};
}

// A plain window at (20, 30) that no window manager moves.
struct PlainWindow {
  PlainWindow(const std::string& display, unsigned long rgb) {
    const auto limit = testkit::x_round_trip("the plain window's mapping");
    d = XOpenDisplay(display.c_str());
    XSetWindowAttributes attrs{};
    attrs.override_redirect = True;
    attrs.background_pixel = rgb;
    w = XCreateWindow(d, DefaultRootWindow(d), 20, 30, 100, 80, 0, CopyFromParent, InputOutput, CopyFromParent,
                      CWOverrideRedirect | CWBackPixel, &attrs);
    XMapRaised(d, w);
    XSync(d, False);
  }
  ~PlainWindow() {
    const auto limit = testkit::x_round_trip("the plain window's end");
    XDestroyWindow(d, w);
    XCloseDisplay(d);
  }
  void fill(unsigned long rgb) {
    const auto limit = testkit::x_round_trip("the plain window's new colour");
    XSetWindowBackground(d, w, rgb);
    XClearWindow(d, w);
    XSync(d, False);
  }
  Display* d = nullptr;
  Window w = 0;
};

// Reports of the window's own mapping may still come in after the first grabs: the capture
// has taken them once a grab made after a round trip through the server (which sends what
// it made before answering) reads nothing new.
bool settled(X11ScreenCapture& capture, const PlainWindow& window) {
  return eventually([&] {
    const uint64_t before = capture.reads();
    {
      const auto limit = testkit::x_round_trip("the window's XSync");
      XSync(window.d, False);
    }
    return capture.grab() && capture.reads() == before;
  });
}

TEST(X11ScreenCapture, ReadsTheScreenThroughSharedMemoryOnlyWhenSomethingChanged) {
  testkit::XDisplay display(false, "320x240x24");
  ASSERT_TRUE(display.ok());
  PlainWindow window(display.name(), 0x00ff00);
  auto capture = x11_screen_capture(display.name());
  ASSERT_TRUE(capture);
  EXPECT_TRUE(capture->shared_memory());
  ASSERT_TRUE(capture->damage_driven());

  // The first grab reads; the picture is the whole screen, exact.
  ASSERT_TRUE(eventually([&] {
    auto g = capture->grab();
    return g && pixel(*g, 60, 60) == (ScreenBgr{0, 255, 0});
  }));
  auto first = capture->grab();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->width, 320u);
  EXPECT_EQ(first->height, 240u);
  EXPECT_GE(first->stride, 320u * 4);
  EXPECT_EQ(pixel(*first, 60, 60), (ScreenBgr{0, 255, 0}));
  ASSERT_TRUE(settled(*capture, window));
  const uint64_t quiet_reads = capture->reads();

  // Nothing changes: the same picture again, without asking the server.
  for (int i = 0; i < 20; ++i) {
    auto again = capture->grab();
    ASSERT_TRUE(again);
    EXPECT_FALSE(again->fresh);
    EXPECT_EQ(pixel(*again, 60, 60), (ScreenBgr{0, 255, 0}));
  }
  EXPECT_EQ(capture->reads(), quiet_reads);

  // A change is read at the next grab after the server reported it.
  window.fill(0x0000ff);
  ASSERT_TRUE(eventually([&] {
    auto g = capture->grab();
    return g && g->fresh && pixel(*g, 60, 60) == (ScreenBgr{255, 0, 0});
  }));
  const uint64_t reads = capture->reads();
  EXPECT_GE(reads, 2u);
  // And quiet again.
  for (int i = 0; i < 10; ++i) ASSERT_TRUE(capture->grab());
  EXPECT_LE(capture->reads(), reads + 1);  // at most one late report of the same change
}

// Each picture says where it differs from the one before: everything at the first read,
// the window that was painted again after a change (not the whole screen), nothing when
// nothing changed.
TEST(X11ScreenCapture, EachPictureSaysWhereItChanged) {
  testkit::XDisplay display(false, "320x240x24");
  ASSERT_TRUE(display.ok());
  PlainWindow window(display.name(), 0x00ff00);
  auto capture = x11_screen_capture(display.name());
  ASSERT_TRUE(capture);
  ASSERT_TRUE(capture->damage_driven());
  auto first = capture->grab();
  ASSERT_TRUE(first);
  EXPECT_TRUE(first->changed.everything());
  ASSERT_TRUE(settled(*capture, window));
  auto quiet = capture->grab();
  ASSERT_TRUE(quiet);
  EXPECT_TRUE(quiet->changed.none());

  // Every picture's area, from the change on, until the window's new colour is read: the
  // window lies inside what they name together, and they name far less than the screen.
  window.fill(0x0000ff);
  ChangedArea seen = ChangedArea::nothing();
  ASSERT_TRUE(eventually([&] {
    auto g = capture->grab();
    if (!g) return false;
    seen.add(g->changed);
    return pixel(*g, 60, 60) == (ScreenBgr{255, 0, 0});
  }));
  ASSERT_FALSE(seen.everything());
  int64_t area = 0;
  for (const AreaRect& r : seen.rects()) area += int64_t{r.width} * r.height;
  EXPECT_LT(area, 320 * 240 / 2);
  for (int y = 30; y < 110; y += 5) {
    for (int x = 20; x < 120; x += 5) {
      const bool inside = std::ranges::any_of(seen.rects(), [&](const AreaRect& r) {
        return x >= r.left && x < r.left + r.width && y >= r.top && y < r.top + r.height;
      });
      ASSERT_TRUE(inside) << "(" << x << ", " << y << ") changed but is in no reported area";
    }
  }
}

TEST(X11ScreenCapture, NoneWithoutADisplay) { EXPECT_EQ(x11_screen_capture(std::string(":4097")), nullptr); }

}  // namespace
}  // namespace vokari::platform
