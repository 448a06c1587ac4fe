// The sender's outputs into the binding's two sources of the track "pantalla".

#include <gtest/gtest.h>

#include "api/video/video_frame.h"
#include "media/factory/native.h"
#include "media/video/encoded_buffer.h"
#include "src/engine/share_sender.h"
#include "tests/support/recording_sink.h"

namespace vokari::engine {
namespace {

using Sink = ::vokari::testkit::RecordingVideoSink;

// Each source has its own sink, and the two pushes differ in timestamp and size, so a frame sent
// down the wrong path fails the checks.
TEST(MediaShareOutput, FeedsTheRawAndThePreEncodedSource) {
  media::NativeVideoSource raw({1920, 1080}, true);
  media::NativeVideoSource encoded({1920, 1080}, true);
  Sink raw_sink, encoded_sink;
  handle_of(raw)->AddOrUpdateSink(&raw_sink, rtc::VideoSinkWants());
  handle_of(encoded)->AddOrUpdateSink(&encoded_sink, rtc::VideoSinkWants());
  MediaShareOutput out(raw, encoded);

  out.push_raw({media::VideoRotation::Rotation0, 5'000, std::nullopt, media::I420Buffer::create(64, 32, 64, 32, 32)});
  // The packet carries no picture size: 640 x 360 goes beside it and must come back from the
  // buffer the sink receives.
  out.push({{0, 0, 0, 1, 0x65, 0x88}, 7'000, true}, 640, 360);

  ASSERT_EQ(raw_sink.frames.size(), 1u);
  EXPECT_EQ(raw_sink.frames[0].width(), 64);
  EXPECT_EQ(raw.last_pushed()->timestamp_us, 5'000);
  ASSERT_EQ(encoded_sink.frames.size(), 1u);
  EXPECT_EQ(encoded.last_pushed()->timestamp_us, 7'000);
  // The cast itself checks nothing; the pointer is read only after the next line has asserted a
  // native buffer.
  auto* unit = static_cast<media::EncodedAccessUnitBuffer*>(encoded_sink.frames[0].video_frame_buffer().get());
  ASSERT_EQ(encoded_sink.frames[0].video_frame_buffer()->type(), webrtc::VideoFrameBuffer::Type::kNative);
  EXPECT_EQ(unit->data(), (std::vector<uint8_t>{0, 0, 0, 1, 0x65, 0x88}));
  EXPECT_TRUE(unit->key_frame());
  EXPECT_EQ(unit->width(), 640);
  EXPECT_EQ(unit->height(), 360);
  EXPECT_EQ(unit->codec(), media::EncodedVideoCodec::H264);

  // The sources were given plain pointers to sinks that, declared later, are destroyed first, so
  // they are detached here.
  handle_of(raw)->RemoveSink(&raw_sink);
  handle_of(encoded)->RemoveSink(&encoded_sink);
}

}  // namespace
}  // namespace vokari::engine
