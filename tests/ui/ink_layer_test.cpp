// Ink through the pictures kept between frames, in a real window on a private X display:
// the strokes land where the painter puts them (not upside down), in the palette's
// colour, are painted again only when they change, and no frame paints more than its
// share of points, however large the list another person sent.

#include <gtest/gtest.h>

#include "src/ui/annotations.h"
#include "src/ui/host/window_host.h"
#include "tests/support/wait_limit.h"
#include "tests/support/x_display.h"

// The X headers last: their macros (None, Status) clash with names above.
#include <GLFW/glfw3.h>
#define GLFW_EXPOSE_NATIVE_X11
#include <GLFW/glfw3native.h>
#include <X11/Xutil.h>

namespace vokari::ui {
namespace {

std::uint32_t at(std::uint16_t x, std::uint16_t y) { return x | static_cast<std::uint32_t>(y) << 16; }

struct Pixel {
  int r, g, b;
  bool operator==(const Pixel&) const = default;
};
std::ostream& operator<<(std::ostream& o, const Pixel& p) { return o << p.r << "," << p.g << "," << p.b; }

const Pixel kClear{28, 29, 31};
Pixel px(Rgb c) { return {c.r, c.g, c.b}; }

// A 400 × 300 window whose whole area is the ink's target.
class InkWindow : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(display_.ok());
    auto host = host::Host::create();
    ASSERT_TRUE(host) << host.error();
    host_ = std::move(*host);
    auto window = host_->open_window({.title = "tinta", .width = 400, .height = 300});
    ASSERT_TRUE(window) << window.error();
    window_ = std::move(*window);
    fonts_.emplace(host_->fonts());
    set_fonts(&*fonts_);
    {
      const auto limit = vokari::testkit::x_round_trip("the test's connection");
      x_ = XOpenDisplay(display_.name().c_str());
    }
    ASSERT_NE(x_, nullptr);
  }
  void TearDown() override {
    if (x_ != nullptr) {
      const auto limit = vokari::testkit::x_round_trip("the test's closing");
      XCloseDisplay(x_);
    }
    set_fonts(nullptr);
  }

  // One frame showing `strokes` through the pictures, or painted directly.
  void frame(std::span<const engine::AnnotationStroke> strokes, bool cached = true) {
    host_->wait(std::chrono::milliseconds(0));
    host_->prepare_fonts(window_->zoom());
    window_->begin_frame();
    ImGui::SetNextWindowPos({0, 0});
    ImGui::SetNextWindowSize(ImGui::GetIO().DisplaySize);
    ImGui::Begin("t", nullptr, ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoBackground);
    const Rect target{0, 0, 400, 300};
    if (cached) {
      draw_annotation_layer(ink, ImGui::GetWindowDrawList(), target, strokes);
    } else {
      draw_annotation_strokes(ImGui::GetWindowDrawList(), target, strokes);
    }
    ImGui::End();
    window_->end_frame(0.110f, 0.114f, 0.122f);
  }

  Pixel pixel(int px, int py) {
    const auto limit = vokari::testkit::x_round_trip("XGetImage");
    XImage* image = XGetImage(x_, glfwGetX11Window(window_->glfw()), px, py, 1, 1, AllPlanes, ZPixmap);
    if (image == nullptr) return Pixel{-1, -1, -1};
    const unsigned long v = XGetPixel(image, 0, 0);
    XDestroyImage(image);
    return Pixel{static_cast<int>(v >> 16 & 255), static_cast<int>(v >> 8 & 255), static_cast<int>(v & 255)};
  }

  InkLayer ink;

 private:
  testkit::XDisplay display_{false, "800x600x24"};
  std::unique_ptr<host::Host> host_;
  std::unique_ptr<host::HostWindow> window_;
  std::optional<AtlasFonts> fonts_;
  Display* x_ = nullptr;
};

TEST_F(InkWindow, StrokesLandInPlaceAndRepaintOnlyOnChange) {
  // A red line across the upper quarter, a green dot low on the right.
  std::vector<engine::AnnotationStroke> strokes = {
      {.points = {at(6553, 16384), at(58981, 16384)}, .colour = 1},
      {.points = {at(49151, 52428)}, .colour = 2},
  };
  for (int i = 0; i < 5; ++i) frame(strokes);
  EXPECT_EQ(ink.repaints(), 1u);
  const Pixel red{255, 69, 58}, green{48, 209, 88};
  EXPECT_EQ(pixel(200, 75), red);
  EXPECT_EQ(pixel(200, 225), kClear);  // upside down it would be here
  EXPECT_EQ(pixel(300, 240), green);
  EXPECT_EQ(pixel(300, 60), kClear);
  // Drawn directly: the same pixels.
  frame(strokes, false);
  EXPECT_EQ(pixel(200, 75), red);
  EXPECT_EQ(pixel(300, 240), green);

  // A batch extends the line downwards: painted over the picture, once.
  strokes[0].points.push_back(at(58981, 45000));
  frame(strokes);
  frame(strokes);
  EXPECT_EQ(ink.repaints(), 2u);
  EXPECT_EQ(pixel(360, 150), red);
  EXPECT_EQ(pixel(200, 75), red);
  EXPECT_EQ(pixel(300, 240), green);
  // The oldest stroke pushed out: painted anew, without it.
  strokes.erase(strokes.begin());
  frame(strokes);
  EXPECT_EQ(ink.repaints(), 3u);
  EXPECT_EQ(pixel(200, 75), kClear);
  EXPECT_EQ(pixel(360, 150), kClear);
  EXPECT_EQ(pixel(300, 240), green);
  // Cleared: nothing is shown.
  strokes.clear();
  frame(strokes);
  EXPECT_EQ(pixel(200, 75), kClear);
}

// Strokes as the most another person can send: 300 of 4000 points, each a walk of small
// steps. Painting them at once held the window for seconds; every frame, the first and
// those after the oldest stroke was pushed out, paints at most its share.
TEST_F(InkWindow, TheLargestListIsPaintedAPieceAFrame) {
  std::vector<engine::AnnotationStroke> strokes(300);
  for (std::size_t s = 0; s < strokes.size(); ++s) {
    strokes[s].number = static_cast<std::uint32_t>(s);
    strokes[s].colour = static_cast<std::uint8_t>(s);
    for (std::uint32_t i = 0; i < 4000; ++i) {
      strokes[s].points.push_back(at(static_cast<std::uint16_t>(1000 + i * 15), static_cast<std::uint16_t>(200 * s)));
    }
  }
  for (int i = 0; i < 4; ++i) {
    frame(strokes);
    EXPECT_GT(ink.last_painted, 0u);
    EXPECT_LE(ink.last_painted, kInkPointsPerFrame + 1) << "frame " << i;
  }
  strokes.erase(strokes.begin());
  strokes.push_back(strokes.front());
  strokes.back().number = 300;
  for (int i = 0; i < 4; ++i) {
    frame(strokes);
    EXPECT_LE(ink.last_painted, kInkPointsPerFrame + 1) << "frame " << i << " after the push-out";
  }
}

// Strokes that zig-zag from edge to edge: every segment crosses the picture and costs the
// rasteriser what its length fills, so a frame paints far fewer such points, and what it
// paints costs at most its share; short segments cost a point each, as before.
TEST_F(InkWindow, LongSegmentsAreBudgetedByTheirLength) {
  const Rect target{0, 0, 400, 300};
  const float crossing = ink_point_cost(target, at(0, 0), at(65535, 0));
  EXPECT_FLOAT_EQ(crossing, 400 / kInkPixelsPerPoint);
  EXPECT_FLOAT_EQ(ink_point_cost(target, at(0, 0), at(65535, 65535)), 500 / kInkPixelsPerPoint);
  EXPECT_FLOAT_EQ(ink_point_cost(target, at(1000, 1000), at(1500, 1300)), 1.0f);
  EXPECT_FLOAT_EQ(ink_point_cost(target, at(5, 5), at(5, 5)), 1.0f);

  std::vector<engine::AnnotationStroke> strokes(300);
  for (std::size_t s = 0; s < strokes.size(); ++s) {
    strokes[s].number = static_cast<std::uint32_t>(s);
    strokes[s].colour = static_cast<std::uint8_t>(s);
    for (std::uint32_t i = 0; i < 4000; ++i) {
      strokes[s].points.push_back(at(i % 2 ? 65535 : 0, static_cast<std::uint16_t>(i * 16)));
    }
  }
  const auto most_points = static_cast<std::size_t>(static_cast<float>(kInkPointsPerFrame) / crossing) + 2;
  for (int i = 0; i < 6; ++i) {
    frame(strokes);
    EXPECT_GT(ink.last_painted, 0u) << "frame " << i;
    EXPECT_LE(ink.last_painted, most_points) << "frame " << i;
    EXPECT_LE(ink.last_cost, static_cast<float>(kInkPointsPerFrame) + crossing) << "frame " << i;
  }
}

// A repaint spread over frames with a small share: while it runs the picture from before
// stays whole (no flicker), strokes keep growing into the new one, and once it is done the
// window shows the new list as the painter draws it.
TEST_F(InkWindow, ARepaintOverFramesKeepsTheOldPictureUntilDone) {
  ink.points_per_frame = 25;
  // Ten horizontal lines of 40 points, 25 points apart, in the palette's order.
  std::vector<engine::AnnotationStroke> strokes(10);
  for (std::size_t s = 0; s < strokes.size(); ++s) {
    strokes[s].number = static_cast<std::uint32_t>(s);
    strokes[s].colour = static_cast<std::uint8_t>(s);
    for (std::uint32_t i = 0; i < 40; ++i) {
      strokes[s].points.push_back(
          at(static_cast<std::uint16_t>(6000 + i * 1400), static_cast<std::uint16_t>(4000 + s * 5500)));
    }
  }
  const auto row = [](std::size_t s) { return static_cast<int>((4000 + s * 5500) * 300 / 65535); };
  int frames = 0;
  do {
    frame(strokes);
    ++frames;
    EXPECT_LE(ink.last_painted, 26u);
  } while (ink.last_painted > 0);
  EXPECT_EQ(frames, 400 / 25 + 1);
  for (std::size_t s = 0; s < strokes.size(); ++s)
    EXPECT_EQ(pixel(200, row(s)), px(ink_colour(strokes[s].colour))) << s;

  // The oldest pushed out by an eleventh line: the old picture shows until the new is whole.
  strokes.erase(strokes.begin());
  strokes.push_back(strokes.back());
  strokes.back().number = 10;
  strokes.back().colour = 4;
  for (auto& p : strokes.back().points) p = (p & 0xffff) | at(0, 60000);
  const int last_row = static_cast<int>(60000 * 300 / 65535);
  const int shown = ink.front;
  frames = 0;
  for (; frames < 100; ++frames) {
    if (frames == 3) strokes[2].points.push_back(at(62000, 4000 + 3 * 5500));  // grows while painting
    frame(strokes);
    EXPECT_LE(ink.last_painted, 26u);
    if (ink.front != shown) break;
    // Not done: the first line (pushed out) still shows and the new one not yet.
    ASSERT_EQ(pixel(200, row(0)), px(ink_colour(0))) << "frame " << frames;
    ASSERT_EQ(pixel(200, last_row), kClear) << "frame " << frames;
  }
  EXPECT_EQ(frames, 401 / 25);
  EXPECT_EQ(pixel(200, row(0)), kClear);
  for (std::size_t s = 0; s + 1 < strokes.size(); ++s) {
    EXPECT_EQ(pixel(200, row(s + 1)), px(ink_colour(strokes[s].colour))) << s;
  }
  EXPECT_EQ(pixel(200, last_row), px(ink_colour(4)));
  EXPECT_EQ(pixel(375, row(3)), px(ink_colour(3)));  // the grown point's segment
  // Drawn directly: the same pixels.
  frame(strokes, false);
  EXPECT_EQ(pixel(200, row(0)), kClear);
  EXPECT_EQ(pixel(200, last_row), px(ink_colour(4)));
  EXPECT_EQ(pixel(375, row(3)), px(ink_colour(3)));
}

}  // namespace
}  // namespace vokari::ui
