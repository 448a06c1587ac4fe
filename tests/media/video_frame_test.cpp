/*
 * Checks pixel buffers at three levels: plane layout and copying of I420Buffer, colour conversion
 * into a caller's byte array, and the wrapping of native WebRTC buffers. Expected values are
 * worked out by hand from small frames with flat colours, so one sample or pixel stands for the
 * whole plane. Wrapped buffers are compared with the native object they came from and then
 * converted to I420, the format they share. Inputs that break a precondition are expected to end
 * the process with a message.
 */
#include "media/video/video_frame.h"
#include "media/factory/native.h"

#include <gtest/gtest.h>

#include <array>

#include "api/video/i010_buffer.h"
#include "api/video/i210_buffer.h"
#include "api/video/i420_buffer.h"
#include "api/video/i444_buffer.h"
#include "api/video/nv12_buffer.h"

namespace vokari::media {
namespace {

// Strides equal the plane widths, with chroma rounded up, so the planes have no row padding: 2x2
// gives strides 2, 1, 1. The planes are views, so filling them writes into b.
I420Buffer filled(uint32_t w, uint32_t h, uint8_t y, uint8_t u, uint8_t v) {
  I420Buffer b = I420Buffer::create(w, h, w, (w + 1) / 2, (w + 1) / 2);
  I420Planes p = b.planes();
  std::fill(p.y.begin(), p.y.end(), y);
  std::fill(p.u.begin(), p.u.end(), u);
  std::fill(p.v.begin(), p.v.end(), v);
  return b;
}

TEST(VideoFrame, PlaneSizesFollowHeightRoundedUp) {
  // Each pair is a height and its chroma rows, (h + 1) / 2: height 5 gives 3, so U holds 4 * 3 =
  // 12 bytes and V 15. The strides all differ, which exposes swapped planes.
  for (auto [h, chroma] : std::array<std::pair<uint32_t, uint32_t>, 3>{{{1, 1}, {5, 3}, {4, 2}}}) {
    I420Buffer b = I420Buffer::create(6, h, 8, 4, 5);
    I420Planes p = b.planes();
    EXPECT_EQ(p.y.size(), 8u * h);
    EXPECT_EQ(p.u.size(), 4u * chroma);
    EXPECT_EQ(p.v.size(), 5u * chroma);
    I420Strides s = b.strides();
    EXPECT_EQ(s.y, 8u);
    EXPECT_EQ(s.u, 4u);
    EXPECT_EQ(s.v, 5u);
  }
}

TEST(VideoFrame, ToI420OfI420IsAnIndependentCopy) {
  I420Buffer source = filled(4, 4, 100, 128, 128);
  I420Buffer copy = source.to_i420();
  std::fill(copy.planes().y.begin(), copy.planes().y.end(), 7);
  EXPECT_EQ(source.planes().y[0], 100);
  EXPECT_EQ(copy.planes().y[0], 7);
}

TEST(VideoFrame, ToArgbAbgrWritesRgbaBytes) {
  I420Buffer b = filled(2, 2, 82, 90, 240);  // red
  std::array<uint8_t, 16> dst{};
  // ABGR names a little-endian word, so memory order is R, G, B, A. A row takes 2 * 4 = 8 bytes.
  b.to_argb(VideoFormatType::ABGR, dst, 8, 2, 2);
  for (int px = 0; px < 4; ++px) {
    EXPECT_EQ(dst[px * 4 + 0], 255);
    EXPECT_EQ(dst[px * 4 + 1], 1);
    EXPECT_EQ(dst[px * 4 + 2], 1);
    EXPECT_EQ(dst[px * 4 + 3], 255);
  }
}

// GoogleTest runs suites whose names end in DeathTest before the others.
TEST(VideoFrameDeathTest, ToArgbIntoShortDestinationStops) {
  I420Buffer b = filled(2, 2, 82, 90, 240);
  // Two rows of 8 bytes need 16, so this is one byte short.
  std::array<uint8_t, 15> dst{};
  EXPECT_DEATH(b.to_argb(VideoFormatType::ABGR, dst, 8, 2, 2), "isn't large enough");
}

TEST(VideoFrame, WrapsEveryKindByTheLibrarysNumbering) {
  struct Case {
    rtc::scoped_refptr<webrtc::VideoFrameBuffer> native;
    VideoBufferType type;
    const char* debug;
  };
  auto nv12 = webrtc::NV12Buffer::Create(640, 360);
  std::fill(nv12->MutableDataY(), nv12->MutableDataY() + nv12->StrideY() * 360, 16);
  std::fill(nv12->MutableDataUV(), nv12->MutableDataUV() + nv12->StrideUV() * 180, 128);
  auto i210 = webrtc::I210Buffer::Create(6, 4);
  std::fill(i210->MutableDataY(), i210->MutableDataY() + i210->StrideY() * 4, 1023);
  // 4:2:2 halves chroma only horizontally, hence 4 rows here against 180 for the 360-line NV12
  // frame.
  std::fill(i210->MutableDataU(), i210->MutableDataU() + i210->StrideU() * 4, 512);
  std::fill(i210->MutableDataV(), i210->MutableDataV() + i210->StrideV() * 4, 512);
  auto i444 = webrtc::I444Buffer::Create(1280, 720);
  auto i010 = webrtc::I010Buffer::Create(4, 2);
  const Case cases[] = {
      {nv12, VideoBufferType::NV12, "NV12Buffer { width: 640, height: 360 }"},
      {i210, VideoBufferType::I210, "I210Buffer { width: 6, height: 4 }"},
      {i444, VideoBufferType::I444, "I444Buffer { width: 1280, height: 720 }"},
      {i010, VideoBufferType::I010, "I010Buffer { width: 4, height: 2 }"},
      {webrtc::I420Buffer::Create(2, 2), VideoBufferType::I420, "I420Buffer { width: 2, height: 2 }"},
  };
  for (const Case& c : cases) {
    std::unique_ptr<VideoBuffer> b = video_buffer_from_native(c.native);
    EXPECT_EQ(b->buffer_type(), c.type);
    EXPECT_EQ(b->debug_string(), c.debug);
    // Pointer equality shows that the wrapper refers to the same native object, not a copy.
    EXPECT_EQ(native_handle_of(*b).get(), c.native.get());
    I420Buffer i420 = b->to_i420();
    EXPECT_EQ(i420.width(), b->width());
    EXPECT_EQ(i420.height(), b->height());
  }
  // The 10-bit 4:2:2 kind converts through the library's own conversion: full-scale
  // luma becomes 8-bit white.
  std::unique_ptr<VideoBuffer> b = video_buffer_from_native(i210);
  ASSERT_NE(b->as_i210(), nullptr);
  EXPECT_EQ(b->as_nv12(), nullptr);
  EXPECT_EQ(b->to_i420().planes().y[0], 255);
  EXPECT_NE(video_buffer_from_native(nv12)->as_nv12(), nullptr);
}

TEST(VideoFrameDeathTest, UnknownRotationStops) {
  EXPECT_EQ(video_rotation_from_native(270), VideoRotation::Rotation270);
  // Rotations are given in degrees, and 45 is not a quarter turn.
  EXPECT_DEATH(video_rotation_from_native(45), "invalid VideoRotation");
}

}  // namespace
}  // namespace vokari::media
