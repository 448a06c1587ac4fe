#include "media/video/desktop_capturer.h"

#include <gtest/gtest.h>

#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <chrono>
#include <thread>

#include "tests/support/wait_limit.h"
#include "tests/support/x_display.h"

namespace vokari::media {
namespace {

class DesktopCaptureTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { display_ = new testkit::XDisplay(true); }
  static void TearDownTestSuite() {
    delete display_;
    display_ = nullptr;
  }
  static testkit::XDisplay* display_;
};
testkit::XDisplay* DesktopCaptureTest::display_ = nullptr;

std::optional<DesktopFrame> capture_one(DesktopCapturer& capturer, std::optional<DesktopSource> source) {
  std::optional<DesktopFrame> got;
  int calls = 0;
  capturer.start_capture(std::move(source), [&](CaptureResult r) {
    ++calls;
    if (auto* f = std::get_if<DesktopFrame>(&r)) got.emplace(std::move(*f));
  });
  // The first request of a capturer may report a temporary error while it sets up (for
  // milliseconds; a minute only a fault takes).
  for (const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
       !got && std::chrono::steady_clock::now() < end;) {
    int before = calls;
    capturer.capture_frame();
    EXPECT_EQ(calls, before + 1) << "the callback runs inside capture_frame";
    if (!got) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return got;
}

TEST_F(DesktopCaptureTest, ListsAndCapturesTheScreen) {
  ASSERT_TRUE(display_->ok());
  auto capturer = DesktopCapturer::create({.source_type = 0});
  ASSERT_TRUE(capturer.has_value());
  std::vector<DesktopSource> screens = capturer->source_list();
  ASSERT_FALSE(screens.empty());
  auto frame = capture_one(*capturer, screens.front());
  ASSERT_TRUE(frame.has_value());
  EXPECT_EQ(frame->width(), 640);
  EXPECT_EQ(frame->height(), 480);
  EXPECT_GE(frame->stride(), 640u * 4);
  EXPECT_EQ(frame->data().size(), std::size_t{frame->stride()} * 480);
  // Starting with no source captures the default one.
  auto other = DesktopCapturer::create({.source_type = 0});
  ASSERT_TRUE(other.has_value());
  EXPECT_TRUE(capture_one(*other, std::nullopt).has_value());
}

TEST_F(DesktopCaptureTest, ListsAndCapturesAWindow) {
  ASSERT_TRUE(display_->ok());
  Display* x = nullptr;
  Window w = 0;
  Atom wm_state = 0;
  {
    const auto limit = testkit::x_round_trip("the test window's making");
    x = XOpenDisplay(display_->name().c_str());
    ASSERT_NE(x, nullptr);
    w = XCreateSimpleWindow(x, DefaultRootWindow(x), 10, 10, 200, 120, 0, 0, WhitePixel(x, DefaultScreen(x)));
    XStoreName(x, w, "ventana de prueba");
    wm_state = XInternAtom(x, "WM_STATE", False);
  }
  // A window mapped while the window manager is still starting may never be managed:
  // map it again until the manager has taken it (WM_STATE set).
  auto managed = [&] {
    const auto limit = testkit::x_round_trip("WM_STATE");
    Atom type;
    int format;
    unsigned long count = 0, after;
    unsigned char* data = nullptr;
    XGetWindowProperty(x, w, wm_state, 0, 2, False, AnyPropertyType, &type, &format, &count, &after, &data);
    if (data) XFree(data);
    return count > 0;
  };
  auto map_deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!managed() && std::chrono::steady_clock::now() < map_deadline) {
    {
      const auto limit = testkit::x_round_trip("the test window's mapping");
      XUnmapWindow(x, w);
      XMapWindow(x, w);
      XSync(x, False);
    }
    for (int i = 0; i < 25 && !managed(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_TRUE(managed()) << "the window manager took the window";

  auto capturer = DesktopCapturer::create({.source_type = 1});
  ASSERT_TRUE(capturer.has_value());
  std::optional<DesktopSource> ours;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!ours && std::chrono::steady_clock::now() < deadline) {
    for (auto& s : capturer->source_list())
      if (s.title == "ventana de prueba") ours = s;
    if (!ours) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ASSERT_TRUE(ours.has_value()) << "our window is in the list";
  auto frame = capture_one(*capturer, ours);
  ASSERT_TRUE(frame.has_value());
  EXPECT_EQ(frame->width(), 200);
  EXPECT_EQ(frame->height(), 120);
  // A white window: B, G, R all 255.
  EXPECT_EQ(frame->data()[0], 255);
  EXPECT_EQ(frame->data()[1], 255);
  EXPECT_EQ(frame->data()[2], 255);
  const auto limit = testkit::x_round_trip("the test window's end");
  XDestroyWindow(x, w);
  XCloseDisplay(x);
}

// Asking a capturer that was never started for a frame is a fault of the caller: a fault
// stop with its text, not a crash inside the media library.
TEST_F(DesktopCaptureTest, CaptureBeforeStartIsAFaultStop) {
  ASSERT_TRUE(display_->ok());
  EXPECT_DEATH(
      {
        auto capturer = DesktopCapturer::create({.source_type = 0});
        if (capturer) capturer->capture_frame();
      },
      "capture_frame on a DesktopCapturer that was not started");
}

TEST(DesktopCapture, UnknownSourceTypeGivesNoCapturer) {
  EXPECT_FALSE(DesktopCapturer::create({.source_type = 3}).has_value());
  EXPECT_FALSE(DesktopCapturer::create({.source_type = 2}).has_value());
}

}  // namespace
}  // namespace vokari::media
