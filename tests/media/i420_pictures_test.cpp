#include "media/video/i420_pictures.h"

#include <gtest/gtest.h>

#include <deque>
#include <random>
#include <vector>

#include "libyuv/convert_from_argb.h"

namespace vokari::media {
namespace {

struct Picture {
  uint32_t width, height, stride;
  std::vector<uint8_t> pixels;
};

// The picture's whole conversion, Y then U then V rows packed.
std::vector<uint8_t> whole(const Picture& p) {
  const uint32_t cw = p.width / 2, ch = p.height / 2;
  std::vector<uint8_t> out(std::size_t{p.width} * p.height + 2 * std::size_t{cw} * ch);
  uint8_t* u = out.data() + std::size_t{p.width} * p.height;
  libyuv::ARGBToI420(p.pixels.data(), static_cast<int>(p.stride), out.data(), static_cast<int>(p.width), u,
                     static_cast<int>(cw), u + std::size_t{cw} * ch, static_cast<int>(cw), static_cast<int>(p.width),
                     static_cast<int>(p.height));
  return out;
}

// The buffer's pixels, packed as `whole` packs them.
std::vector<uint8_t> read(const I420Buffer& b) {
  const I420Planes planes = b.planes();
  const I420Strides strides = b.strides();
  const uint32_t w = b.width(), h = b.height();
  std::vector<uint8_t> out;
  for (uint32_t y = 0; y < h; ++y)
    out.insert(out.end(), planes.y.begin() + y * strides.y, planes.y.begin() + y * strides.y + w);
  for (auto [plane, stride] : {std::pair{planes.u, strides.u}, std::pair{planes.v, strides.v}})
    for (uint32_t y = 0; y < h / 2; ++y)
      out.insert(out.end(), plane.begin() + y * stride, plane.begin() + y * stride + w / 2);
  return out;
}

// Paints a rectangle at any place (odd edges included) with a random colour per pixel
// and returns it.
AreaRect paint(Picture& p, std::mt19937& rng) {
  std::uniform_int_distribution<int32_t> x(0, static_cast<int32_t>(p.width) - 1),
      y(0, static_cast<int32_t>(p.height) - 1);
  const int32_t l = x(rng), t = y(rng);
  const int32_t w = std::uniform_int_distribution<int32_t>(1, static_cast<int32_t>(p.width) - l)(rng);
  const int32_t h = std::uniform_int_distribution<int32_t>(1, static_cast<int32_t>(p.height) - t)(rng);
  for (int32_t row = t; row < t + h; ++row)
    for (int32_t col = l; col < l + w; ++col)
      for (int c = 0; c < 4; ++c) p.pixels[std::size_t(row) * p.stride + std::size_t(col) * 4 + c] = uint8_t(rng());
  return {l, t, w, h};
}

Picture noise(uint32_t width, uint32_t height, std::mt19937& rng) {
  Picture p{width, height, width * 4 + 12, {}};
  p.pixels.resize(std::size_t{p.stride} * height);
  for (auto& b : p.pixels) b = uint8_t(rng());
  return p;
}

// Pictures that each name only what changed, some buffers held by "the library" for a
// few pictures: every buffer handed out must be the picture's whole conversion, and a
// held buffer must still show its own picture when it is let go.
TEST(I420Pictures, HeldBuffersAreNeverWrittenAndEachPictureComesOutWhole) {
  std::mt19937 rng(7);
  I420Pictures pictures;
  Picture p = noise(66, 50, rng);
  struct Held {
    I420Buffer buffer;
    std::vector<uint8_t> expected;
    int until;
    int index;
  };
  std::deque<Held> held;
  ChangedArea changed;  // everything, for the first
  for (int i = 0; i < 200; ++i) {
    I420Buffer out = pictures.convert(p.pixels, p.stride, p.width, p.height, changed);
    const auto expected = whole(p);
    ASSERT_EQ(read(out), expected) << "picture " << i;
    // Held for 0 to 6 more pictures, at most five at a time: sometimes every kept buffer
    // is in use.
    const int hold = std::uniform_int_distribution<int>(0, 6)(rng);
    if (hold > 0 && held.size() < 5) held.push_back({std::move(out), expected, i + hold, i});
    std::erase_if(held, [&](const Held& h) {
      if (h.until > i) return false;
      EXPECT_EQ(read(h.buffer), h.expected) << "the buffer of picture " << h.index << " was written while held";
      return true;
    });
    changed = ChangedArea::nothing();
    const int rects = std::uniform_int_distribution<int>(0, 3)(rng);
    for (int r = 0; r < rects; ++r) changed.add(paint(p, rng));
  }
  EXPECT_GT(pictures.unkept(), 0u) << "never were all kept buffers held: the case is not covered";
}

// A new size starts over: the first picture of the new size is whole though it names
// no change, and then the old size again is whole too.
TEST(I420Pictures, ANewSizeConvertsEverything) {
  std::mt19937 rng(11);
  I420Pictures pictures;
  Picture big = noise(64, 48, rng), small = noise(32, 16, rng);
  for (int i = 0; i < 6; ++i) (void)pictures.convert(big.pixels, big.stride, 64, 48, ChangedArea());
  EXPECT_EQ(read(pictures.convert(small.pixels, small.stride, 32, 16, ChangedArea::nothing())), whole(small));
  paint(big, rng);
  EXPECT_EQ(read(pictures.convert(big.pixels, big.stride, 64, 48, ChangedArea::nothing())), whole(big));
}

}  // namespace
}  // namespace vokari::media
