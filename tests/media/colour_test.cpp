/*
 * Checks the conversions between I420 and packed four-byte pixels against measured numbers, in
 * both directions. One table drives the four output layouts through a common function type, and
 * small images of 2 x 2 or 1 x 3 pixels make each expected byte easy to work out by hand. Further
 * tests cover flipping by a negative height, the loss of a round trip, and the size checks, which
 * end the process with a text naming the buffer that is too short.
 */
#include "media/video/colour.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdlib>
#include <vector>

namespace vokari::media {
namespace {

using I420ToPackedFn = void (*)(std::span<const uint8_t>, uint32_t, std::span<const uint8_t>, uint32_t,
                                std::span<const uint8_t>, uint32_t, std::span<uint8_t>, uint32_t, int32_t, int32_t);

// All four converters share one signature, so a single loop can run them and only the byte
// positions differ.
struct Layout {
  const char* name;
  I420ToPackedFn fn;
  // Where R, G, B and A land in the four bytes of one pixel in memory.
  int r, g, b, a;
};

// The names read from the high byte of a little-endian 32-bit word, so memory holds them
// backwards: ARGB lies as B, G, R, A, which puts R at offset 2 and A at offset 3.
const Layout kLayouts[] = {
    {"ARGB", &i420_to_argb, 2, 1, 0, 3},
    {"BGRA", &i420_to_bgra, 1, 2, 3, 0},
    {"ABGR", &i420_to_abgr, 0, 1, 2, 3},
    {"RGBA", &i420_to_rgba, 3, 2, 1, 0},
};

// Y, U, V in, and the R, G, B that libyuv's BT.601 limited-range tables give back,
// measured on this build.
struct Sample {
  uint8_t y, u, v;
  uint8_t r, g, b;
};
const Sample kSamples[] = {
    {16, 128, 128, 0, 0, 0},         // black
    {235, 128, 128, 255, 255, 255},  // white
    {126, 128, 128, 128, 128, 128},  // mid grey
    {82, 90, 240, 255, 1, 1},        // red
    {145, 54, 34, 0, 255, 2},        // green
    {41, 240, 110, 0, 0, 253},       // blue
};

TEST(Colour, I420ToPackedLayoutsMatchMeasuredValues) {
  for (const Layout& layout : kLayouts) {
    for (const Sample& s : kSamples) {
      SCOPED_TRACE(std::string(layout.name) + " y=" + std::to_string(s.y));
      // A 2 x 2 image has four luma samples but shares one U and one V, so all four pixels must
      // come out in the same colour.
      std::array<uint8_t, 4> y{s.y, s.y, s.y, s.y};
      std::array<uint8_t, 1> u{s.u}, v{s.v};
      std::array<uint8_t, 16> dst{};
      layout.fn(y, 2, u, 1, v, 1, dst, 8, 2, 2);
      for (int px = 0; px < 4; ++px) {
        const uint8_t* p = dst.data() + px * 4;
        EXPECT_EQ(p[layout.r], s.r);
        EXPECT_EQ(p[layout.g], s.g);
        EXPECT_EQ(p[layout.b], s.b);
        // I420 carries no alpha, so the conversion has to fill it in as opaque.
        EXPECT_EQ(p[layout.a], 255);
      }
    }
  }
}

TEST(Colour, NegativeHeightFlipsAndNeedsTheSameSizes) {
  // 1 x 3 image, rows of distinct luma, grey chroma: 2 chroma rows.
  std::array<uint8_t, 3> y{16, 126, 235};
  std::array<uint8_t, 2> u{128, 128}, v{128, 128};
  std::array<uint8_t, 12> up{}, down{};
  // With one pixel per row and a stride of 4, the rows start at bytes 0, 4 and 8. Luma 16 becomes
  // 0 and 235 becomes 255, so the first and last rows tell which way up the result is.
  i420_to_abgr(y, 1, u, 1, v, 1, up, 4, 1, 3);
  i420_to_abgr(y, 1, u, 1, v, 1, down, 4, 1, -3);
  EXPECT_EQ(up[0], 0);
  EXPECT_EQ(up[8], 255);
  EXPECT_EQ(down[0], 255);
  EXPECT_EQ(down[8], 0);
  // The middle row of three stays in place when the image is flipped.
  EXPECT_EQ(up[4], down[4]);
}

TEST(Colour, RoundTripThroughI420StaysWithinFour) {
  // A 16 x 8 BGRA image of smooth colours, to I420 and back.
  constexpr int w = 16, h = 8;
  // The gradients stay away from the extremes (B 40 to 160, G 60 to 144, R 140 to 200), so
  // clamping does not add to the measured loss.
  std::vector<uint8_t> src(w * h * 4);
  for (int row = 0; row < h; ++row) {
    for (int col = 0; col < w; ++col) {
      uint8_t* p = &src[(row * w + col) * 4];
      p[0] = static_cast<uint8_t>(40 + col * 8);   // B
      p[1] = static_cast<uint8_t>(60 + row * 12);  // G
      p[2] = static_cast<uint8_t>(200 - col * 4);  // R
      p[3] = 255;
    }
  }
  // Constant colour per 2 x 2 block so chroma subsampling loses nothing.
  for (int row = 0; row < h; ++row)
    for (int col = 0; col < w; ++col)
      for (int c = 0; c < 4; ++c) src[(row * w + col) * 4 + c] = src[((row & ~1) * w + (col & ~1)) * 4 + c];
  // Chroma is halved both ways, so each plane holds 16 * 8 / 4 = 32 samples in rows of 8.
  std::vector<uint8_t> y(w * h), u(w * h / 4), v(w * h / 4), back(w * h * 4);
  packed_to_i420(src, w * 4, y, w, u, w / 2, v, w / 2, w, h);
  // The ARGB converter writes B, G, R, A in memory, the same order as `src`, so the bytes can be
  // compared one by one.
  i420_to_argb(y, w, u, w / 2, v, w / 2, back, w * 4, w, h);
  for (std::size_t i = 0; i < src.size(); ++i) EXPECT_LE(std::abs(int(src[i]) - int(back[i])), 4) << "byte " << i;
}

// The results are not the exact inverse of the samples above: red gives V 239 here against the 240
// used there, and green gives Y 144 against 145. Keep the two tables separate.
TEST(Colour, PackedToI420MeasuredValues) {
  struct Case {
    uint8_t r, g, b;
    uint8_t y, u, v;
  };
  const Case cases[] = {
      {255, 0, 0, 82, 90, 239},       {0, 255, 0, 144, 54, 34}, {0, 0, 255, 41, 239, 110},
      {255, 255, 255, 235, 128, 128}, {0, 0, 0, 16, 128, 128},
  };
  for (const Case& c : cases) {
    std::array<uint8_t, 16> src{};
    for (int px = 0; px < 4; ++px) {
      src[px * 4 + 0] = c.b;
      src[px * 4 + 1] = c.g;
      src[px * 4 + 2] = c.r;
      src[px * 4 + 3] = 255;
    }
    std::array<uint8_t, 4> y{};
    std::array<uint8_t, 1> u{}, v{};
    packed_to_i420(src, 8, y, 2, u, 1, v, 1, 2, 2);
    EXPECT_EQ(y[0], c.y);
    // The last luma sample shows that the second row was converted too.
    EXPECT_EQ(y[3], c.y);
    EXPECT_EQ(u[0], c.u);
    EXPECT_EQ(v[0], c.v);
  }
}

using ColourDeathTest = ::testing::Test;

// Each check gets one buffer that is too short while the others fit, so the text proves which
// argument was refused. A 2 x 2 image at stride 8 needs 16 bytes, and `short_dst` has 15.
TEST_F(ColourDeathTest, SizeChecksStopWithTheirTexts) {
  std::array<uint8_t, 4> y{};
  std::array<uint8_t, 1> u{}, v{};
  std::array<uint8_t, 16> dst{};
  std::span<uint8_t> short_dst(dst.data(), 15);
  std::span<const uint8_t> short_y(y.data(), 3);
  std::span<const uint8_t> no_u, no_v;
  EXPECT_DEATH(i420_to_abgr(y, 2, u, 1, v, 1, short_dst, 8, 2, 2), "dst isn't large enough");
  EXPECT_DEATH(i420_to_abgr(short_y, 2, u, 1, v, 1, dst, 8, 2, 2), "src_y isn't large enough");
  EXPECT_DEATH(i420_to_argb(y, 2, no_u, 1, v, 1, dst, 8, 2, 2), "src_u isn't large enough");
  EXPECT_DEATH(i420_to_rgba(y, 2, u, 1, no_v, 1, dst, 8, 2, 2), "src_v isn't large enough");
  // Height 3 needs two chroma rows.
  std::array<uint8_t, 6> y3{};
  std::array<uint8_t, 24> dst3{};
  EXPECT_DEATH(i420_to_bgra(y3, 2, u, 1, v, 1, dst3, 8, 2, 3), "src_u isn't large enough");
  EXPECT_DEATH(i420_to_bgra(y3, 2, u, 1, v, 1, dst3, 8, 2, -3), "src_u isn't large enough");

  // For 4 x 2 pixels at stride 16 the source needs 32 bytes and the luma plane 8; the calls below
  // pass 31 and 7.
  std::array<uint8_t, 32> packed{};
  std::array<uint8_t, 8> py{};
  std::array<uint8_t, 2> pu{}, pv{};
  EXPECT_DEATH(packed_to_i420(std::span<const uint8_t>(packed.data(), 31), 16, py, 4, pu, 2, pv, 2, 4, 2),
               "src isn't large enough");
  EXPECT_DEATH(packed_to_i420(packed, 16, std::span<uint8_t>(py.data(), 7), 4, pu, 2, pv, 2, 4, 2),
               "dst_y isn't large enough");
  // libyuv refuses a width of zero.
  EXPECT_DEATH(i420_to_abgr(y, 2, u, 1, v, 1, dst, 8, 0, 2), "libyuv error: -1");
}

}  // namespace
}  // namespace vokari::media
