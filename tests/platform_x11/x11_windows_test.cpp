#include "platform/x11/x11_windows.h"

#include <gtest/gtest.h>

#include "tests/support/x_display_suite.h"
#include "tests/support/x_window.h"

namespace vokari::platform {
namespace {

using testkit::eventually;

class X11WindowsTest : public testkit::XDisplaySuite {
 protected:
  void SetUp() override {
    ASSERT_TRUE(display_->ok());
    windows_ = x11_window_system(display_->name());
  }
  std::shared_ptr<WindowSystem> windows_;
};

struct Bgr {
  uint8_t b, g, r;
  bool operator==(const Bgr&) const = default;
};
// left, right, top, bottom as the window manager set them.
std::vector<long> extents(const testkit::XWindow& w) {
  Atom type;
  int format;
  unsigned long count = 0, after;
  unsigned char* data = nullptr;
  std::vector<long> out;
  XGetWindowProperty(w.display(), w.id(), XInternAtom(w.display(), "_NET_FRAME_EXTENTS", False), 0, 4, False,
                     XA_CARDINAL, &type, &format, &count, &after, &data);
  if (data != nullptr) {
    out.assign(reinterpret_cast<long*>(data), reinterpret_cast<long*>(data) + count);
    XFree(data);
  }
  return out;
}

// The client's top-left corner on the root window.
std::pair<int, int> client_origin(const testkit::XWindow& w) {
  int x = 0, y = 0;
  Window child;
  XTranslateCoordinates(w.display(), w.id(), DefaultRootWindow(w.display()), 0, 0, &x, &y, &child);
  return {x, y};
}

Bgr pixel(const WindowPixels& p, uint32_t x, uint32_t y) {
  const uint8_t* q = &p.pixels[y * p.stride + x * 4];
  return {q[0], q[1], q[2]};
}

TEST_F(X11WindowsTest, WindowFacts) {
  ASSERT_TRUE(windows_);
  testkit::XWindow w(display_->name(), "hechos", 160, 90, 0x336699);
  ASSERT_TRUE(w.managed());
  EXPECT_TRUE(windows_->exists(w.id()));
  EXPECT_EQ(windows_->owner_pid(w.id()), static_cast<uint32_t>(getpid()));
  EXPECT_FALSE(windows_->minimised(w.id()));
  // The frame's corner lies left of and above the client by the decoration's extents.
  const auto [x, y] = client_origin(w);
  const auto [left, top] = windows_->frame_origin(w.id());
  EXPECT_LE(left, x);
  EXPECT_LT(top, y) << "openbox draws a title bar";

  w.iconify();
  EXPECT_TRUE(eventually([&] { return windows_->minimised(w.id()); }));
  const uint64_t id = w.id();
  w.destroy();
  EXPECT_FALSE(windows_->exists(id));
  EXPECT_FALSE(windows_->minimised(id));
  EXPECT_EQ(windows_->owner_pid(id), 0u);
}

TEST_F(X11WindowsTest, CapturesTheFrameAndFollowsChangesAndResizes) {
  ASSERT_TRUE(windows_);
  testkit::XWindow w(display_->name(), "captura", 200, 120, 0x3366cc);
  ASSERT_TRUE(w.managed());
  auto started = windows_->start_capture(w.id(), false);
  ASSERT_TRUE(started.has_value()) << started.error();
  WindowCaptureSession& s = **started;
  EXPECT_FALSE(s.current().has_value());
  const bool shared_memory = x11_reads_shared_memory(s);

  const auto [left, top] = windows_->frame_origin(w.id());
  const auto [x, y] = client_origin(w);
  const uint32_t dx = static_cast<uint32_t>(x - left), dy = static_cast<uint32_t>(y - top);
  const std::vector<long> e = extents(w);
  ASSERT_EQ(e.size(), 4u);
  EXPECT_EQ(dx, static_cast<uint32_t>(e[0]));
  EXPECT_EQ(dy, static_cast<uint32_t>(e[2]));
  // The picture is the whole frame: the client plus the decorations around it (the
  // window manager may still be sizing its frame when the first frames arrive).
  ASSERT_TRUE(eventually([&] {
    (void)s.next();
    return s.current() && s.current()->width == 200u + e[0] + e[1] && s.current()->height == 120u + e[2] + e[3];
  })) << (s.current() ? std::to_string(s.current()->width) + "x" + std::to_string(s.current()->height) : "none")
      << " extents " << e[0] << "," << e[1] << "," << e[2] << "," << e[3];
  std::optional<WindowPixels> first = s.current();
  ASSERT_TRUE(first) << "no frame";
  EXPECT_LE(std::size_t{first->stride} * first->height, first->pixels.size());
  EXPECT_EQ(pixel(*first, dx + 10, dy + 10), (Bgr{0xcc, 0x66, 0x33}));
  EXPECT_EQ(pixel(*first, dx + 199, dy + 119), (Bgr{0xcc, 0x66, 0x33}));

  // Nothing changed: no new frame, and the current one stays. Reports of the window's
  // first drawing may still come in, and the window manager, a program of its own, may draw
  // its decorations (part of the picture) whenever it gets to run: once a round trip through
  // the server (which sends what it made before answering) is followed by no new frame, the
  // capture is quiet; one that makes frames of an unchanged window never is.
  int fresh = 0;
  EXPECT_TRUE(eventually([&] {
    {
      const auto limit = testkit::x_round_trip("the window's XSync");
      XSync(w.display(), False);
    }
    fresh = 0;
    while (fresh < 16 && s.next().value_or(false)) ++fresh;
    return fresh == 0;
  })) << "new frames of an unchanged window ("
      << fresh << " after the last round trip)";
  EXPECT_TRUE(s.current().has_value());

  // The staging copy holds the same pixels, and a second call copies nothing new.
  auto staged = s.to_staging();
  ASSERT_TRUE(staged.has_value() && staged->has_value());
  EXPECT_EQ(pixel(**staged, dx + 10, dy + 10), (Bgr{0xcc, 0x66, 0x33}));
  auto again = s.to_staging();
  EXPECT_EQ((*again)->pixels.data(), (*staged)->pixels.data());

  // New content arrives as a new frame.
  w.fill(0x00ff00);
  ASSERT_TRUE(eventually([&] {
    return s.next().value_or(false) && pixel(*s.current(), dx + 10, dy + 10) == Bgr{0, 0xff, 0};
  }));

  // A resize names a new pixmap of the new size.
  const uint32_t pools = x11_pool_recreations(s);
  w.resize(300, 150);
  ASSERT_TRUE(eventually([&] {
    (void)s.next();
    return s.current() && s.current()->width == 300u + e[0] + e[1] && s.current()->height == 150u + e[2] + e[3] &&
           pixel(*s.current(), dx + 290, dy + 140) == Bgr{0, 0xff, 0};
  }));
  EXPECT_GT(x11_pool_recreations(s), pools);
  EXPECT_EQ(x11_reads_shared_memory(s), shared_memory) << "the segment follows the new size";
  EXPECT_TRUE(shared_memory) << "the test server offers MIT-SHM";

  // A window that goes away makes the next take fail.
  w.destroy();
  EXPECT_TRUE(eventually([&] { return !s.next().has_value(); }));
  s.close();
}

TEST_F(X11WindowsTest, WindowKeptOutOfCapturesIsRefused) {
  ASSERT_TRUE(windows_);
  testkit::XWindow w(display_->name(), "propia", 120, 80, 0x102030);
  ASSERT_TRUE(w.managed());
  EXPECT_FALSE(windows_->capture_excluded(w.id()));
  ASSERT_TRUE(windows_->set_capture_excluded(w.id(), true));
  // Another connection (another thread of the program) sees the mark on the window.
  auto other = x11_window_system(display_->name());
  EXPECT_TRUE(other->capture_excluded(w.id()));
  EXPECT_FALSE(other->start_capture(w.id(), false).has_value());
  ASSERT_TRUE(windows_->set_capture_excluded(w.id(), false));
  EXPECT_TRUE(other->start_capture(w.id(), false).has_value());
}

TEST_F(X11WindowsTest, StartingOnAMissingWindowFails) {
  ASSERT_TRUE(windows_);
  EXPECT_FALSE(windows_->start_capture(0x7ffffff0, false).has_value());
  EXPECT_FALSE(windows_->exists(0x7ffffff0));
}

}  // namespace
}  // namespace vokari::platform
