#include "src/hwenc/nv12_convert.h"

#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "libyuv/convert_from_argb.h"

namespace vokari::hwenc {
namespace {

// An NV12 picture with padded rows, as an encoder's frames have them.
struct Nv12 {
  Nv12(uint32_t w, uint32_t h)
      : y_stride(static_cast<int>(w) + 32),
        uv_stride(static_cast<int>(w) + 32),
        y(std::size_t(y_stride) * h, 0),
        uv(std::size_t(uv_stride) * h / 2, 0) {}
  Nv12Planes planes() { return {y.data(), y_stride, uv.data(), uv_stride}; }
  int y_stride, uv_stride;
  std::vector<uint8_t> y, uv;
};

// Whether the visible parts of two pictures of width x height agree.
bool same(const Nv12& a, const Nv12& b, uint32_t w, uint32_t h) {
  for (uint32_t row = 0; row < h; ++row)
    if (!std::equal(a.y.begin() + row * a.y_stride, a.y.begin() + row * a.y_stride + w, b.y.begin() + row * b.y_stride))
      return false;
  for (uint32_t row = 0; row < h / 2; ++row)
    if (!std::equal(a.uv.begin() + row * a.uv_stride, a.uv.begin() + row * a.uv_stride + w,
                    b.uv.begin() + row * b.uv_stride))
      return false;
  return true;
}

// A screen that changes in a few random rectangles (odd edges and sizes included) from one
// picture to the next, each picture converted into the next of four rotating frames with
// only what that frame lacks: every frame must equal the whole conversion of its picture.
// The picture is larger than the encoder (it is cropped from the top-left corner).
TEST(Nv12Convert, RotatingFramesTakeOnlyWhatChangedAndMatchAWholeConversion) {
  constexpr uint32_t kW = 96, kH = 64, kPicW = 101, kPicH = 67, kStride = kPicW * 4 + 12;
  std::mt19937 rng(7);
  std::vector<uint8_t> screen(std::size_t{kStride} * kPicH);
  for (uint8_t& b : screen) b = static_cast<uint8_t>(rng());
  std::vector<Nv12> ring(4, Nv12(kW, kH));
  ChangedSince<4> owed;
  for (int i = 0; i < 60; ++i) {
    ChangedArea change = ChangedArea::nothing();
    if (i == 0) change.set_everything();
    const int rects = static_cast<int>(rng() % 4);  // none at all now and then
    for (int r = 0; r < rects; ++r) {
      const int32_t left = static_cast<int32_t>(rng() % kPicW), top = static_cast<int32_t>(rng() % kPicH);
      const int32_t w = 1 + static_cast<int32_t>(rng() % 20), h = 1 + static_cast<int32_t>(rng() % 20);
      for (int32_t y = top; y < std::min<int32_t>(top + h, kPicH); ++y)
        for (int32_t x = left; x < std::min<int32_t>(left + w, kPicW); ++x)
          for (int c = 0; c < 4; ++c)
            screen[std::size_t(y) * kStride + std::size_t(x) * 4 + c] = static_cast<uint8_t>(rng());
      change.add(AreaRect{left, top, w, h});
    }
    const BgraPicture picture{screen, kStride, kPicW, kPicH, change};
    const std::size_t slot = static_cast<std::size_t>(i) % ring.size();
    convert_to_nv12(picture, owed.take(slot, picture.changed), ring[slot].planes(), kW, kH);

    Nv12 whole(kW, kH);
    libyuv::ARGBToNV12(screen.data(), static_cast<int>(kStride), whole.y.data(), whole.y_stride, whole.uv.data(),
                       whole.uv_stride, static_cast<int>(kW), static_cast<int>(kH));
    ASSERT_TRUE(same(ring[slot], whole, kW, kH)) << "picture " << i << " in frame " << slot;
  }
}

// A frame whose picture was lost (a new buffer) owes everything again; the others keep
// what they owe.
TEST(Nv12Convert, AForgottenFrameOwesEverything) {
  ChangedSince<2> owed;
  (void)owed.take(0, ChangedArea{});
  (void)owed.take(1, ChangedArea{});
  ChangedArea small = ChangedArea::nothing();
  small.add(AreaRect{4, 4, 2, 2});
  owed.owe(small);
  owed.forget(0);
  EXPECT_TRUE(owed.take(0, ChangedArea::nothing()).everything());
  const ChangedArea one = owed.take(1, ChangedArea::nothing());
  ASSERT_EQ(one.rects().size(), 1u);
  EXPECT_EQ(one.rects()[0], (AreaRect{4, 4, 2, 2}));
}

}  // namespace
}  // namespace vokari::hwenc
