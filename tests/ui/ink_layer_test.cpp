// Ink through the layer kept between frames, in a real window on a private X display: the
// strokes land where the painter puts them (not upside down), in the palette's colour,
// and are painted again only when they change.

#include <gtest/gtest.h>

#include "src/ui/annotations.h"
#include "src/ui/host/window_host.h"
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

TEST(InkLayer, StrokesLandInPlaceAndRepaintOnlyOnChange) {
  testkit::XDisplay display(false, "800x600x24");
  ASSERT_TRUE(display.ok());
  auto host = host::Host::create();
  ASSERT_TRUE(host) << host.error();
  auto window = (*host)->open_window({.title = "tinta", .width = 400, .height = 300});
  ASSERT_TRUE(window) << window.error();
  AtlasFonts fonts((*host)->fonts());
  set_fonts(&fonts);
  InkLayer ink;
  // A red line across the upper quarter, a green dot low on the right.
  std::vector<engine::AnnotationStroke> strokes = {
      {.points = {at(6553, 16384), at(58981, 16384)}, .colour = 1},
      {.points = {at(49151, 52428)}, .colour = 2},
  };
  auto frame = [&](bool cached) {
    (*host)->wait(std::chrono::milliseconds(0));
    (*host)->prepare_fonts((*window)->zoom());
    (*window)->begin_frame();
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
    (*window)->end_frame(0.110f, 0.114f, 0.122f);
  };
  Display* x = XOpenDisplay(display.name().c_str());
  ASSERT_NE(x, nullptr);
  const Window w = glfwGetX11Window((*window)->glfw());
  auto pixel = [&](int px, int py) {
    XImage* image = XGetImage(x, w, px, py, 1, 1, AllPlanes, ZPixmap);
    if (image == nullptr) return Pixel{-1, -1, -1};
    const unsigned long v = XGetPixel(image, 0, 0);
    XDestroyImage(image);
    return Pixel{static_cast<int>(v >> 16 & 255), static_cast<int>(v >> 8 & 255), static_cast<int>(v & 255)};
  };
  for (int i = 0; i < 5; ++i) frame(true);
  EXPECT_EQ(ink.layer.repaints(), 1u);
  const Pixel red{255, 69, 58}, green{48, 209, 88}, clear{28, 29, 31};
  EXPECT_EQ(pixel(200, 75), red);
  EXPECT_EQ(pixel(200, 225), clear);  // upside down it would be here
  EXPECT_EQ(pixel(300, 240), green);
  EXPECT_EQ(pixel(300, 60), clear);
  // Drawn directly: the same pixels.
  frame(false);
  EXPECT_EQ(pixel(200, 75), red);
  EXPECT_EQ(pixel(300, 240), green);

  // A batch extends the line downwards: painted over the picture, once.
  strokes[0].points.push_back(at(58981, 45000));
  frame(true);
  frame(true);
  EXPECT_EQ(ink.layer.repaints(), 2u);
  EXPECT_EQ(pixel(360, 150), red);
  EXPECT_EQ(pixel(200, 75), red);
  EXPECT_EQ(pixel(300, 240), green);
  // The oldest stroke pushed out: painted anew, without it.
  strokes.erase(strokes.begin());
  frame(true);
  EXPECT_EQ(ink.layer.repaints(), 3u);
  EXPECT_EQ(pixel(200, 75), clear);
  EXPECT_EQ(pixel(360, 150), clear);
  EXPECT_EQ(pixel(300, 240), green);
  // Cleared: nothing is shown.
  strokes.clear();
  frame(true);
  EXPECT_EQ(pixel(200, 75), clear);
  XCloseDisplay(x);
  set_fonts(nullptr);
}

}  // namespace
}  // namespace vokari::ui
