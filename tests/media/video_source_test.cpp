#include "media/video/video_source.h"
#include "media/core/native.h"

#include <gtest/gtest.h>

#include "api/video/video_frame.h"
#include "media/video/capture_key.h"
#include "media/video/encoded_buffer.h"
#include "media/core/media_track.h"
#include "tests/media/fake_frame.h"
#include "tests/support/recording_sink.h"

namespace vokari::media {
namespace {

using Sink = ::vokari::testkit::RecordingVideoSink;

I420VideoFrame frame(int64_t timestamp_us, std::optional<FrameMetadata> metadata) {
  return {VideoRotation::Rotation180, timestamp_us, std::move(metadata), I420Buffer::create(4, 2, 4, 2, 2)};
}

TEST(VideoSource, RawFramesKeepTheirTimeOrTakeNow) {
  NativeVideoSource source({1920, 1080}, true);
  EXPECT_TRUE(handle_of(source)->is_screencast());
  EXPECT_EQ(source.resolution().width, 1920u);
  Sink sink;
  handle_of(source)->AddOrUpdateSink(&sink, rtc::VideoSinkWants());

  EXPECT_TRUE(source.capture_frame(frame(123, std::nullopt)));
  EXPECT_EQ(source.last_pushed()->timestamp_us, 123);
  EXPECT_EQ(source.last_pushed()->record, FrameMetadataRecord{});

  const int64_t before = wall_clock_us();
  EXPECT_TRUE(source.capture_frame(frame(0, FrameMetadata{.user_timestamp = {}, .frame_id = 7, .payload = {}})));
  const int64_t after = wall_clock_us();
  EXPECT_GE(source.last_pushed()->timestamp_us, before);
  EXPECT_LE(source.last_pushed()->timestamp_us, after);
  EXPECT_EQ(source.last_pushed()->record, (FrameMetadataRecord{true, 0, 7, {}}));

  ASSERT_EQ(sink.frames.size(), 2u);
  EXPECT_EQ(sink.frames[0].rotation(), webrtc::kVideoRotation_180);
  EXPECT_EQ(sink.frames[0].width(), 4);
  // The NTP capture times that key the sender-side metadata strictly increase.
  EXPECT_GT(sink.frames[1].ntp_time_ms(), sink.frames[0].ntp_time_ms());
  handle_of(source)->RemoveSink(&sink);
}

TEST(VideoSource, EncodedFramesTravelAsNativeBuffers) {
  NativeVideoSource source({1280, 720}, false);
  Sink sink;
  handle_of(source)->AddOrUpdateSink(&sink, rtc::VideoSinkWants());
  const uint8_t unit[] = {0, 0, 0, 1, 0x65, 0x88};
  EXPECT_TRUE(source.capture_encoded_frame({std::nullopt, unit, 55, 1280, 720, true, EncodedVideoCodec::H264}));
  ASSERT_EQ(sink.frames.size(), 1u);
  auto buffer = sink.frames[0].video_frame_buffer();
  ASSERT_EQ(buffer->type(), webrtc::VideoFrameBuffer::Type::kNative);
  auto* au = static_cast<EncodedAccessUnitBuffer*>(buffer.get());
  EXPECT_EQ(au->codec(), EncodedVideoCodec::H264);
  EXPECT_TRUE(au->key_frame());
  EXPECT_EQ(au->width(), 1280);
  EXPECT_EQ(au->height(), 720);
  EXPECT_EQ(au->data(), std::vector<uint8_t>(std::begin(unit), std::end(unit)));
  EXPECT_EQ(sink.frames[0].timestamp_us(), 55);

  // Wrapped as the native kind, it still answers its size and converts to I420.
  auto wrapped = video_buffer_from_native(buffer);
  EXPECT_EQ(wrapped->buffer_type(), VideoBufferType::Native);
  EXPECT_EQ(wrapped->debug_string(), "VideoFrameBuffer { width: 1280, height: 720 }");
  EXPECT_EQ(wrapped->to_i420().width(), 1280u);
  handle_of(source)->RemoveSink(&sink);
}

TEST(VideoSource, TrailerHandlerKeepsMetadataUnderTheCaptureKey) {
  NativeVideoSource source({640, 480}, false);
  Sink sink;
  handle_of(source)->AddOrUpdateSink(&sink, rtc::VideoSinkWants());
  PacketTrailerHandler handler = PacketTrailerHandler::detached(FrameDirection::Send);
  std::vector<FrameTimingRecord> timings;
  handler.set_send_callback([&](const FrameTimingRecord& r) { timings.push_back(r); });
  source.set_packet_trailer_handler(handler);
  EXPECT_TRUE(source.capture_frame(frame(0, FrameMetadata{9, 8, std::nullopt})));
  ASSERT_EQ(timings.size(), 1u);
  EXPECT_EQ(timings[0].stage, 0);
  EXPECT_EQ(timings[0].user_timestamp, 9u);

  // The encoder reports the RTP timestamp derived from the frame's NTP time; the
  // sender's trailer step finds the metadata by it.
  testkit::FakeFrame encoded({1, 2}, 0);
  {
    ScopedCaptureKey key(capture_key_from_ntp_ms(sink.frames.at(0).ntp_time_ms()));
    handler.chain()->run_stages(encoded);
  }
  auto parsed = parse_trailer(encoded.data());
  ASSERT_TRUE(parsed.has_value());
  EXPECT_EQ(parsed->record, (FrameMetadataRecord{true, 9, 8, {}}));
  handle_of(source)->RemoveSink(&sink);
}

}  // namespace
}  // namespace vokari::media
