#include "media/video/video_source.h"
#include "media/factory/native.h"

#include <gtest/gtest.h>

#include "api/video/video_frame.h"
#include "media/transform/capture_key.h"
#include "media/video/encoded_buffer.h"
#include "media/video/video_encoder.h"
#include "modules/video_coding/include/video_codec_interface.h"
#include "media/core/media_track.h"
#include "tests/media/fake_frame.h"
#include "tests/support/recording_sink.h"

namespace vokari::media {
namespace {

using Sink = ::vokari::testkit::RecordingVideoSink;

I420VideoFrame frame(int64_t timestamp_us, std::optional<FrameMetadata> metadata) {
  return {VideoRotation::Rotation180, timestamp_us, std::move(metadata), I420Buffer::create(4, 2, 4, 2, 2)};
}

TEST(VideoSource, RawFramesKeepTheirTimeOrTakeTheClocksTime) {
  const auto clock = std::make_shared<rt::ManualClock>(rt::WallTime(std::chrono::microseconds(1'700'000'000'000'042)));
  NativeVideoSource source({1920, 1080}, true, clock);
  EXPECT_TRUE(handle_of(source)->is_screencast());
  EXPECT_EQ(source.resolution().width, 1920u);
  Sink sink;
  handle_of(source)->AddOrUpdateSink(&sink, rtc::VideoSinkWants());

  EXPECT_TRUE(source.capture_frame(frame(123, std::nullopt)));
  EXPECT_EQ(source.last_pushed()->timestamp_us, 123);
  EXPECT_EQ(source.last_pushed()->record, FrameMetadataRecord{});

  // No time of its own: the injected clock's, not the system's.
  EXPECT_TRUE(source.capture_frame(frame(0, FrameMetadata{.user_timestamp = {}, .frame_id = 7, .payload = {}})));
  EXPECT_EQ(source.last_pushed()->timestamp_us, 1'700'000'000'000'042);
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

// The sender's encoder of a pre-encoded track tells the track's source what only it knows:
// the bit rate the congestion control allows, and that a key unit is wanted (a receiver
// asked, or a delta unit came before any key unit and could not be sent). Without this a
// share on our own encoder never learns a receiver needs a key frame.
TEST(VideoSource, PreEncodedUnitsCarryTheSendersBitRateAndKeyFrameRequestsBack) {
  NativeVideoSource source({1920, 1080}, true);
  EXPECT_EQ(source.bitrate_target(), std::nullopt);
  EXPECT_FALSE(source.take_keyframe_request());
  Sink sink;
  handle_of(source)->AddOrUpdateSink(&sink, rtc::VideoSinkWants());
  const std::vector<uint8_t> bytes = {0, 0, 0, 1, 0x41, 0x9a};
  auto push = [&](bool key) {
    EncodedVideoFrame f;
    f.data = bytes;
    f.width = 64;
    f.height = 64;
    f.is_keyframe = key;
    ASSERT_TRUE(source.capture_encoded_frame(f));
  };

  auto factory = create_video_encoder_factory();
  auto encoder = factory->CreateVideoEncoder(webrtc::SdpVideoFormat("H264", {{"packetization-mode", "1"}}));
  webrtc::VideoCodec codec;
  codec.codecType = webrtc::kVideoCodecH264;
  codec.width = 64;
  codec.height = 64;
  codec.startBitrate = 300;
  codec.maxBitrate = 2000;
  codec.maxFramerate = 30;
  ASSERT_EQ(
      encoder->InitEncode(&codec, webrtc::VideoEncoder::Settings(webrtc::VideoEncoder::Capabilities(false), 1, 1200)),
      WEBRTC_VIDEO_CODEC_OK);
  struct Counting final : webrtc::EncodedImageCallback {
    Result OnEncodedImage(const webrtc::EncodedImage&, const webrtc::CodecSpecificInfo*) override {
      ++sent;
      return Result(Result::OK);
    }
    int sent = 0;
  } out;
  encoder->RegisterEncodeCompleteCallback(&out);
  webrtc::VideoBitrateAllocation allocation;
  allocation.SetBitrate(0, 0, 750'000);
  encoder->SetRates(webrtc::VideoEncoder::RateControlParameters(allocation, 30.0));

  const std::vector<webrtc::VideoFrameType> delta = {webrtc::VideoFrameType::kVideoFrameDelta};
  const std::vector<webrtc::VideoFrameType> key = {webrtc::VideoFrameType::kVideoFrameKey};
  // A delta unit before any key unit: not sent, and a key unit is asked for.
  push(false);
  ASSERT_EQ(sink.frames.size(), 1u);
  encoder->Encode(sink.frames.back(), &delta);
  EXPECT_EQ(out.sent, 0);
  EXPECT_TRUE(source.take_keyframe_request());
  EXPECT_FALSE(source.take_keyframe_request());  // reading cleared it
  EXPECT_EQ(source.bitrate_target(), 750'000u);

  push(true);
  encoder->Encode(sink.frames.back(), &delta);
  EXPECT_EQ(out.sent, 1);
  EXPECT_FALSE(source.take_keyframe_request());

  // A receiver's request arrives with a delta unit: it is sent, and the request reaches
  // the source for the next unit to be a key unit.
  push(false);
  encoder->Encode(sink.frames.back(), &key);
  EXPECT_EQ(out.sent, 2);
  EXPECT_TRUE(source.take_keyframe_request());
  encoder->Release();
}

}  // namespace
}  // namespace vokari::media
