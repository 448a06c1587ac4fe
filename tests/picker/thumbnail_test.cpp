#include <gtest/gtest.h>

#include "src/picker/share_source.h"

namespace vokari::picker {
namespace {

// B, G, R, A pixels whose red is (x mod 4) x 60, green 7, blue 9.
std::vector<uint8_t> columns(uint32_t width, uint32_t height) {
  std::vector<uint8_t> p(std::size_t{width} * height * 4);
  for (uint32_t y = 0; y < height; ++y)
    for (uint32_t x = 0; x < width; ++x) {
      uint8_t* q = &p[(std::size_t{y} * width + x) * 4];
      q[0] = 9;
      q[1] = 7;
      q[2] = static_cast<uint8_t>((x % 4) * 60);
      q[3] = 0;
    }
  return p;
}

TEST(Thumbnail, SizeAndSamplesPerPixel) {
  struct Case {
    uint32_t width, height, max;
    uint32_t want_w, want_h;
    uint8_t first_red;  // the first output pixel averages k source columns
  } cases[] = {
      {1920, 1080, 1440, 1440, 810, 30},  // k = 2: columns 0 and 1
      {3840, 2160, 1440, 1440, 810, 60},  // k = 3: columns 0, 1 and 2
      {300, 200, 640, 300, 200, 0},       // k = 1: the pixel itself
      {2000, 1, 320, 320, 1, 90},         // k = 4 (limit of 1..4 over 6.25)
      {5, 1000, 640, 5, 1000, 0},
  };
  uint64_t last_version = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height));
    const std::vector<uint8_t> src = columns(c.width, c.height);
    auto t = make_thumbnail(src.data(), src.size(), c.width * 4, c.width, c.height, c.max);
    EXPECT_EQ(t->width, c.want_w);
    EXPECT_EQ(t->height, c.want_h);
    EXPECT_EQ(t->source_width, c.width);
    EXPECT_EQ(t->source_height, c.height);
    ASSERT_EQ(t->pixels.size(), std::size_t{c.want_w} * c.want_h * 4);
    // R, G, B, A in memory, alpha always opaque.
    EXPECT_EQ(t->pixels[0], c.first_red);
    EXPECT_EQ(t->pixels[1], 7);
    EXPECT_EQ(t->pixels[2], 9);
    EXPECT_EQ(t->pixels[3], 255);
    if (c.width == 300) {
      EXPECT_EQ(t->pixels[4 * 3], 180) << "column 3 kept as it is";
    }
    if (last_version != 0) {
      EXPECT_GT(t->version, last_version);
    }
    last_version = t->version;
  }
}

TEST(Thumbnail, PointsOutsideTheBufferAreBlackAndZeroSizesGiveOnePixel) {
  // Two rows declared, only the first one present.
  const std::vector<uint8_t> src = columns(4, 1);
  auto t = make_thumbnail(src.data(), src.size(), 16, 4, 2, 640);
  ASSERT_EQ(t->height, 2u);
  EXPECT_EQ(t->pixels[16 + 1], 0) << "second row black";
  EXPECT_EQ(t->pixels[16 + 3], 255);
  auto empty = make_thumbnail(nullptr, 0, 0, 0, 0, 640);
  EXPECT_EQ(empty->width, 1u);
  EXPECT_EQ(empty->height, 1u);
  EXPECT_EQ(empty->pixels, (std::vector<uint8_t>{0, 0, 0, 255}));
}

}  // namespace
}  // namespace vokari::picker
